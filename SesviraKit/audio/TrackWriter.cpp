/*
 * Moves captured buffers from the capture thread to a writing thread, so that file work does not
 * hold up the capture. A buffer becomes a Copy, travels in a Job through a fixed ring, is
 * converted to the file's rate and channels, is written behind silence for a larger gap, and
 * returns to a pool. Two locks split the shared state: one for the pool, meters and error text,
 * one for the ring. Closing is a job in the same ring, so it takes effect after the buffers queued
 * before it; a separate stop job ends the thread.
 */
#include "SesviraKit/audio/TrackWriter.h"

#include "SesviraKit/audio/AudioConverter.h"
#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/Locked.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

namespace SesviraKit {

namespace {

constexpr size_t poolLimit = 32;
// In frames. Allocating at least this many lets a copy made for 480 frames also serve a later
// buffer of 4096.
constexpr uint32_t minimumCapacity = 8192;
// Writes waiting for the queue; a queue that falls this far behind drops buffers, and the gap
// filling later puts silence in their place.
constexpr size_t queueLimit = 512;
// In frames at 48 kHz, so 0.25 s. A track that lags by no more than this gets no silence, which
// keeps small timing jitter from breaking up running sound.
constexpr int64_t gapThreshold = 12000;
constexpr int64_t silenceChunk = 48000;

// A captured buffer copied out of the capture's own memory, in the capture's format.
struct Copy {
    AudioFormat format;
    uint32_t capacity = 0;
    uint32_t frameLength = 0;
    // One block with the planes laid end to end, owned through a raw pointer. A Copy is therefore
    // handed on by pointer and has one holder at a time, such as the pool or a queued job.
    uint8_t* storage = nullptr;

    ~Copy() { std::free(storage); }

    size_t planeBytes() const { return size_t(capacity) * format.bytesPerFrame(); }
    // Planes are spaced by capacity, not by frameLength: with 8192 frames of 4 bytes, plane 1
    // starts at byte 32768 even if 480 frames are filled.
    uint8_t* plane(uint32_t index) const { return storage + size_t(index) * planeBytes(); }

    // Called on the capture thread, so a failed allocation comes back as null, not as an
    // exception. Format and capacity are set before the malloc because `planeBytes` needs them.
    static Copy* make(const AudioFormat& format, uint32_t capacity) noexcept {
        Copy* copy = new (std::nothrow) Copy;
        if (!copy) {
            return nullptr;
        }
        copy->format = format;
        copy->capacity = capacity;
        copy->storage = static_cast<uint8_t*>(std::malloc(copy->planeBytes() * format.bufferCount()));
        if (!copy->storage) {
            delete copy;
            return nullptr;
        }
        return copy;
    }
};

// A write job owns its copy until `write` recycles it. `firstHostTime` travels along so that the
// queue can work out a gap without taking `lock` for it.
struct Job {
    enum class Kind { write, finish, stop };
    Kind kind = Kind::write;
    Copy* copy = nullptr;
    uint64_t hostTime = 0;
    uint64_t firstHostTime = 0;
};

// Looks at every 16th value of a plane to stay cheap on the capture thread: 480 mono frames take
// 30 looks. Integers are scaled to full range, so an int16 of -32768 gives 1.0 and 16384 gives
// 0.5.
float measurePeak(const Copy& copy) {
    const AudioFormat& format = copy.format;
    const size_t perPlane = size_t(copy.frameLength) * (format.interleaved ? format.channels : 1);
    float peak = 0;
    for (uint32_t p = 0; p < format.bufferCount(); ++p) {
        const uint8_t* plane = copy.plane(p);
        for (size_t i = 0; i < perPlane; i += 16) {
            float value = 0;
            switch (format.sampleType) {
            case AudioFormat::SampleType::float32:
                value = std::fabs(reinterpret_cast<const float*>(plane)[i]);
                break;
            case AudioFormat::SampleType::int16:
                value = std::fabs(float(reinterpret_cast<const int16_t*>(plane)[i]) / 32768.0f);
                break;
            case AudioFormat::SampleType::int32:
                value = std::fabs(float(double(reinterpret_cast<const int32_t*>(plane)[i]) / 2147483648.0));
                break;
            }
            peak = std::max(peak, value);
        }
    }
    return peak;
}

} // namespace

struct TrackWriter::Impl {
    QString name;
    uint32_t fileChannels = 1;

    // The queue's own state.
    std::unique_ptr<AudioFileWriter> file;
    std::unique_ptr<AudioConverter> converter;
    // Survives a converter that could not be built, so a format change is logged once and not
    // again on the next try.
    std::optional<AudioFormat> lastInputFormat;
    std::vector<float> converted;
    std::vector<float> silence;
    std::vector<Copy*> spare; // swapped with the pool when the format changes
    std::atomic<int64_t> frames{0};

    // Guarded by `lock`: bookkeeping only, never held during file work, copying or the peak scan.
    mutable UnfairLock lock;
    std::vector<Copy*> pool;
    std::optional<AudioFormat> poolFormat;
    uint64_t firstHostTime = 0;
    float peak = 0;
    uint64_t lastBuffer = 0;
    std::optional<QString> writeError;

    // The serial queue: a fixed ring, so handing over a write never allocates.
    UnfairLock ringLock;
    Job ring[queueLimit];
    size_t ringHead = 0;
    size_t ringCount = 0;
    std::counting_semaphore<> jobsWaiting{0};
    std::binary_semaphore finished{0};
    bool finishRequested = false; // main thread only
    std::thread thread;

    // Needs no locks, because the thread has been joined or was not started. Finish and stop jobs
    // carry a null copy, which delete ignores.
    ~Impl() {
        for (size_t i = 0; i < ringCount; ++i) {
            delete ring[(ringHead + i) % queueLimit].copy;
        }
        for (Copy* copy : pool) {
            delete copy;
        }
    }

    // On false the ring is full and the caller still owns the copy. The slot is filled before the
    // semaphore is released, so the queue does not wake to an empty ring. With head 510 and 5
    // jobs, the next slot is 515 % 512 = 3.
    bool enqueue(const Job& job) {
        ringLock.lock();
        if (ringCount == queueLimit) {
            ringLock.unlock();
            return false;
        }
        ring[(ringHead + ringCount) % queueLimit] = job;
        ++ringCount;
        ringLock.unlock();
        jobsWaiting.release();
        return true;
    }

    // For finish and stop jobs, which must not be dropped as a buffer may be. It can block while
    // the ring is full, so `append` uses plain `enqueue`.
    void enqueueWaiting(const Job& job) {
        while (!enqueue(job)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Job dequeue() {
        jobsWaiting.acquire();
        ringLock.lock();
        const Job job = ring[ringHead];
        ringHead = (ringHead + 1) % queueLimit;
        --ringCount;
        ringLock.unlock();
        return job;
    }

    void run(const QString& label) {
        // Linux takes at most 15 bytes plus the terminator as a thread name; with a longer one the
        // call fails and sets nothing.
        const QByteArray threadName = label.toUtf8().left(15);
        pthread_setname_np(pthread_self(), threadName.constData());
        for (;;) {
            const Job job = dequeue();
            switch (job.kind) {
            case Job::Kind::write:
                write(job);
                break;
            case Job::Kind::finish:
                closeFile();
                // Released after closing, so that an error from the close is already recorded when
                // `finish` returns.
                finished.release();
                break;
            case Job::Kind::stop:
                return;
            }
        }
    }

    // Capture side: back into the pool when it fits, else let go.
    void giveBack(Copy* copy) {
        lock.lock();
        const bool kept = poolFormat && *poolFormat == copy->format && pool.size() < poolLimit;
        if (kept) {
            pool.push_back(copy);
        }
        lock.unlock();
        if (!kept) {
            delete copy;
        }
    }

    // Queue side: the pool follows the format of the latest copies.
    void recycle(Copy* copy) {
        Copy* extra = nullptr;
        lock.lock();
        // The swap moves copies of the old format into `spare`, which is empty here because this
        // method clears it at its end. They are deleted after the unlock, so the capture thread
        // does not wait for that.
        if (!poolFormat || *poolFormat != copy->format) {
            std::swap(pool, spare);
            poolFormat = copy->format;
        }
        if (pool.size() < poolLimit) {
            pool.push_back(copy);
        } else {
            extra = copy;
        }
        lock.unlock();
        delete extra;
        for (Copy* old : spare) {
            delete old;
        }
        spare.clear();
    }

    // Keeps the newest text but logs just the step from working to failing, so a lasting fault
    // does not log a line per buffer. The replaced string is destroyed through `old`, outside the
    // lock.
    void recordFailure(const QString& text) {
        std::optional<QString> old = text;
        lock.lock();
        const bool wasWorking = !writeError.has_value();
        std::swap(writeError, old);
        lock.unlock();
        if (wasWorking) {
            SV_LOG_ERROR() << QStringLiteral("Schreibfehler %1: %2").arg(name, text);
        }
    }

    void recordSuccess() {
        std::optional<QString> old;
        lock.lock();
        std::swap(writeError, old);
        lock.unlock();
        if (old) {
            SV_LOG() << QStringLiteral("Schreiben %1 geht wieder").arg(name);
        }
    }

    bool hasWriteError() const {
        lock.lock();
        const bool failing = writeError.has_value();
        lock.unlock();
        return failing;
    }

    // Converts the copy into `converted`; returns its frames (0: nothing to write).
    int64_t convert(const Copy& copy) {
        if (!converter || converter->inputFormat() != copy.format) {
            if (lastInputFormat && *lastInputFormat != copy.format) {
                SV_LOG() << QStringLiteral("Format %1: %2 -> %3")
                                .arg(name, lastInputFormat->description(), copy.format.description());
            }
            lastInputFormat = copy.format;
            // Dropped first, so that `converter` is null if building the new one throws, and the
            // next buffer tries again.
            converter.reset();
            converter = std::make_unique<AudioConverter>(copy.format, sampleRate, fileChannels);
        }
        AudioBufferList list;
        list.count = copy.format.bufferCount();
        for (uint32_t i = 0; i < list.count; ++i) {
            list.buffers[i] = {copy.plane(i),
                               uint32_t(size_t(copy.frameLength) * copy.format.bytesPerFrame())};
        }
        converted.clear();
        return converter->convert(list, copy.frameLength, converted);
    }

    // Silence for the time the track has fallen behind the host clock since its first buffer.
    void fillGap(uint64_t hostTime, uint64_t first) {
        // The first buffer has `hostTime` equal to `first` and nothing to fill. The check also
        // keeps the unsigned subtraction below from wrapping for a buffer timed before the first.
        if (!file || hostTime <= first) {
            return;
        }
        // After 10 s, 480000 frames are expected. With 460000 written, the 20000 missing are
        // filled; with 470000 written, the 10000 missing stay below the threshold.
        const int64_t expected = int64_t(HostTime::seconds(hostTime - first) * sampleRate);
        int64_t missing = expected - frames.load();
        if (missing <= gapThreshold) {
            return;
        }
        // While writes throw, `frames` stands still and the same gap returns with the next buffer,
        // so its message is held back.
        if (!hasWriteError()) {
            SV_LOG() << QStringLiteral("Lücke %1: %2 s Stille eingefügt")
                            .arg(name)
                            .arg(double(missing) / sampleRate, 0, 'f', 6);
        }
        if (silence.empty()) {
            silence.assign(size_t(silenceChunk) * fileChannels, 0.0f);
        }
        // Counted piece by piece: if a write throws, the pieces already written stay counted and a
        // later buffer fills the rest. A gap of 100000 goes out as 48000, 48000 and 4000.
        while (missing > 0) {
            const int64_t chunk = std::min(missing, silenceChunk);
            file->write(silence.data(), chunk);
            frames += chunk;
            missing -= chunk;
        }
    }

    void write(const Job& job) {
        Copy* copy = job.copy;
        if (!file) {
            recycle(copy);
            return;
        }
        try {
            const int64_t count = convert(*copy);
            if (count > 0) {
                // Comes before the buffer's own write, since the silence belongs in front of it. A
                // buffer that converts to no frames leaves the gap to the next one.
                fillGap(job.hostTime, job.firstHostTime);
                file->write(converted.data(), count);
                frames += count;
                // Refused bytes wait in memory and count as written, so the track stays aligned.
                if (const std::optional<QString> refused = file->deferredError()) {
                    throw SesviraError::message(*refused);
                }
                recordSuccess();
            }
        } catch (const std::exception& error) {
            recordFailure(describe(error));
        }
        recycle(copy);
    }

    void closeFile() {
        if (!file) {
            return;
        }
        try {
            file->close();
        } catch (const std::exception& error) {
            recordFailure(describe(error));
        }
        // Reset even after a failed close, so that `write` discards later buffers and does not use
        // the file again.
        file.reset();
    }
};

// The file is opened before the thread starts: if that throws, there is no running thread to join.
// The thread comes last because it uses the members set up before it.
TrackWriter::TrackWriter(const QString& path, uint32_t channels, const QString& name)
    : name_(name)
    , impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.name = name;
    d.fileChannels = channels <= 1 ? 1 : 2;
    AudioFileWriter::Options options;
    options.sampleRate = sampleRate;
    options.channels = d.fileChannels;
    options.bitRate = d.fileChannels == 1 ? 128000 : 192000;
    options.fragmented = true;
    options.fragmentSeconds = 1.0;
    options.syncToDisk = true;
    d.file = std::make_unique<AudioFileWriter>(path, options);
    d.pool.reserve(poolLimit);
    d.spare.reserve(poolLimit);
    d.lastBuffer = HostTime::now();
    d.thread = std::thread([&d, label = queueLabel()] { d.run(label); });
}

// `finish` closes the file but leaves the thread waiting for jobs, so a stop job has to follow.
// The join must come before Impl is destroyed, and the capture must have ended its appends by
// then.
TrackWriter::~TrackWriter() {
    finish();
    impl_->enqueueWaiting(Job{Job::Kind::stop});
    impl_->thread.join();
}

QString TrackWriter::queueLabel() const {
    return QStringLiteral("sesvira.track.") + name_;
}

uint32_t TrackWriter::channels() const {
    return impl_->fileChannels;
}

void TrackWriter::append(const AudioBufferList& buffers, uint32_t frameCount, const AudioFormat& format,
                         uint64_t hostTime) {
    Impl& d = *impl_;
    if (frameCount == 0) {
        return;
    }
    const uint32_t planes = format.bufferCount();
    // `convert` fills one AudioBufferList entry per plane, so a format with more planes than the
    // list holds must not get into the ring.
    if (planes == 0 || planes > AudioBufferList::maxBuffers || format.channels == 0) {
        return;
    }

    Copy* copy = nullptr;
    d.lock.lock();
    if (d.poolFormat && *d.poolFormat == format && !d.pool.empty() && d.pool.back()->capacity >= frameCount) {
        copy = d.pool.back();
        d.pool.pop_back();
    }
    d.lock.unlock();
    if (!copy) {
        copy = Copy::make(format, std::max(frameCount, minimumCapacity));
        if (!copy) {
            return; // the gap filling covers the lost time if it grows long enough
        }
    }

    copy->frameLength = frameCount;
    const size_t bytes = size_t(frameCount) * format.bytesPerFrame();
    for (uint32_t i = 0; i < planes; ++i) {
        uint8_t* target = copy->plane(i);
        size_t copied = 0;
        if (i < buffers.count && buffers.buffers[i].data) {
            copied = std::min<size_t>(buffers.buffers[i].bytes, bytes);
            std::memcpy(target, buffers.buffers[i].data, copied);
        }
        // A short or missing source buffer must not leave old samples behind.
        std::memset(target + copied, 0, bytes - copied);
    }
    const float peak = measurePeak(*copy);
    const uint64_t now = HostTime::now();

    d.lock.lock();
    // Set even if the full ring then refuses this buffer, so the track's time starts here and the
    // loss counts as a gap.
    if (d.firstHostTime == 0) {
        d.firstHostTime = hostTime;
    }
    d.peak = std::max(d.peak, peak);
    d.lastBuffer = now;
    const uint64_t first = d.firstHostTime;
    d.lock.unlock();

    if (!d.enqueue(Job{Job::Kind::write, copy, hostTime, first})) {
        d.giveBack(copy);
    }
}

void TrackWriter::finish() {
    Impl& d = *impl_;
    // `finished` is released once, so a second wait would hang. The flag lets the destructor call
    // this again after the owner did.
    if (d.finishRequested) {
        return;
    }
    d.finishRequested = true;
    d.enqueueWaiting(Job{Job::Kind::finish});
    d.finished.acquire();
}

// Reading and resetting under one lock keeps a peak that `append` stores in between from being
// lost.
float TrackWriter::takePeak() {
    Impl& d = *impl_;
    d.lock.lock();
    const float peak = d.peak;
    d.peak = 0;
    d.lock.unlock();
    return peak;
}

uint64_t TrackWriter::firstHostTime() const {
    Impl& d = *impl_;
    d.lock.lock();
    const uint64_t first = d.firstHostTime;
    d.lock.unlock();
    return first;
}

std::optional<QString> TrackWriter::writeError() const {
    Impl& d = *impl_;
    d.lock.lock();
    std::optional<QString> error = d.writeError;
    d.lock.unlock();
    return error;
}

double TrackWriter::secondsSinceLastBuffer() const {
    Impl& d = *impl_;
    d.lock.lock();
    const uint64_t last = d.lastBuffer;
    d.lock.unlock();
    const uint64_t now = HostTime::now();
    return now > last ? HostTime::seconds(now - last) : 0.0;
}

int64_t TrackWriter::frames() const {
    return impl_->frames.load();
}

} // namespace SesviraKit
