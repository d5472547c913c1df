#include "SesviraKit/audio/AudioPlayback.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulsePlaybackStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace SesviraKit {

namespace {

constexpr uint32_t outputRate = 48000;
constexpr int64_t blockFrames = 2048;
constexpr uint32_t bufferFrames = outputRate / 2; // decoded ahead of the stream

// Decoded samples between the decoder thread (writer) and the stream's fill handler on the sound
// server's loop thread (reader); lock-free so the loop thread never waits for decoding.
class SampleRing {
public:
    explicit SampleRing(size_t capacity)
        : data_(capacity) {}
    size_t readable() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    size_t writable() const {
        return data_.size() -
               (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    void push(const float* samples, size_t count) {
        size_t w = write_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < count; ++i, ++w) {
            data_[w % data_.size()] = samples[i];
        }
        write_.store(w, std::memory_order_release);
    }
    size_t pop(float* out, size_t count) {
        count = std::min(count, readable());
        size_t r = read_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < count; ++i, ++r) {
            out[i] = data_[r % data_.size()];
        }
        read_.store(r, std::memory_order_release);
        return count;
    }
    // Only while the reader cannot run (the loop lock is held).
    void clear() { read_.store(write_.load()); }

private:
    std::vector<float> data_;
    std::atomic<size_t> write_{0};
    std::atomic<size_t> read_{0};
};

// Decodes on a worker thread into a ring that a PulseAudio playback stream drains. Pause corks the
// stream, so what was heard stays where it is; a seek clears the ring and the server's buffer.
class FilePlayback final : public AudioPlayback {
public:
    explicit FilePlayback(const QString& path)
        : file_(std::make_unique<AudioFile>(path)) {
        channels_ = std::min<uint32_t>(2, std::max<uint32_t>(1, file_->channelCount()));
        const double rate = file_->sampleRate();
        totalFrames_ = rate > 0 ? int64_t(std::llround(double(file_->length()) * outputRate / rate)) : 0;
        file_->setOutputFormat(outputRate, channels_);
        ring_ = std::make_unique<SampleRing>(size_t(bufferFrames) * channels_);
        // Made here, before any thread exists, so the pointer never changes while the decoder runs;
        // nothing talks to the server until the first play.
        Pulse::PlaybackStream::Options options;
        options.name = QStringLiteral("Wiedergabe");
        options.sampleSpec = Pulse::SampleSpec{outputRate, uint8_t(channels_)};
        options.latencyFrames = outputRate / 10;
        stream_ = std::make_unique<Pulse::PlaybackStream>(
            Pulse::Context::shared(), options,
            [this](float* samples, uint32_t frames) { return fill(samples, frames); },
            [this](Pulse::PlaybackStream::StreamEvent event) { streamEvent(event); });
    }

    ~FilePlayback() override {
        stream_->stop(); // no fill handler runs after this
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (decoder_.joinable()) {
            decoder_.join();
        }
    }

    void prepareToPlay() override {}

    void play() override {
        const bool atEnd = position() >= totalFrames_;
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_ || atEnd) {
            // Playing again after the end starts from the beginning.
            requestSeek(0);
        }
        ended_ = false;
        playing_ = true;
        if (!decoder_.joinable()) {
            decoder_ = std::thread([this] { decode(); });
        }
        wake_.notify_all();
        lock.unlock();
        try {
            if (!stream_->isRunning()) {
                // The first play, or one after a start that failed (no output device then): uncorking
                // a stream that never ran would stay silent.
                stream_->start(false);
            } else {
                stream_->setPaused(false);
            }
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << QStringLiteral("Wiedergabe fehlgeschlagen: %1").arg(describe(error));
            std::lock_guard<std::mutex> guard(mutex_);
            playing_ = false;
        }
    }

    void pause() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!playing_) {
                return;
            }
            playing_ = false;
        }
        stream_->setPaused(true);
    }

    bool isPlaying() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return playing_ && !ended_;
    }

    double currentTime() const override { return double(position()) / outputRate; }

    void setCurrentTime(double seconds) override {
        std::lock_guard<std::mutex> guard(mutex_);
        requestSeek(std::clamp<int64_t>(int64_t(std::llround(seconds * outputRate)), 0, totalFrames_));
        ended_ = false;
        wake_.notify_all();
    }

    double duration() const override { return double(totalFrames_) / outputRate; }

private:
    // Where the listener is: the seek base plus the file frames the stream has taken, less what
    // still waits in the server. Called without mutex_: the server is asked outside it, since its
    // loop thread holds the loop lock when it reports the end and then takes mutex_ (streamEvent).
    int64_t position() const {
        int64_t base = 0;
        int64_t taken = 0;
        uint64_t seeks = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (seekTarget_) {
                return *seekTarget_;
            }
            if (ended_) {
                return totalFrames_;
            }
            base = base_;
            seeks = seeks_;
            taken = consumed_.load(std::memory_order_acquire);
        }
        const int64_t waiting = int64_t(stream_->latencySeconds() * outputRate);
        const int64_t heard = std::clamp<int64_t>(base + taken - waiting, base, totalFrames_);
        // The server's latency figure lags behind what it has just taken, so the sum can step back
        // for a moment; the playhead only moves backwards on a seek.
        std::lock_guard<std::mutex> guard(mutex_);
        if (seeks != seeks_) {
            return heard;
        }
        shown_ = std::max(shown_, heard);
        return shown_;
    }

    void requestSeek(int64_t frame) { seekTarget_ = frame; }

    // The loop thread: never blocks. Silence fills an underrun; only the end of the file returns short.
    uint32_t fill(float* samples, uint32_t frames) {
        const size_t got = ring_->pop(samples, size_t(frames) * channels_) / channels_;
        consumed_.fetch_add(int64_t(got), std::memory_order_release);
        if (got < frames) {
            if (decodedToEnd_.load(std::memory_order_acquire) && ring_->readable() == 0) {
                return uint32_t(got);
            }
            std::memset(samples + got * channels_, 0, (frames - got) * channels_ * sizeof(float));
            return frames;
        }
        return frames;
    }

    void streamEvent(Pulse::PlaybackStream::StreamEvent event) {
        // Loop thread; only flags change here.
        if (event == Pulse::PlaybackStream::StreamEvent::drained ||
            event == Pulse::PlaybackStream::StreamEvent::failed) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!seekTarget_) {
                ended_ = true;
            }
        }
    }

    void decode() {
        std::vector<float> block;
        for (;;) {
            std::optional<int64_t> seek;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return quit_ || seekTarget_; });
                if (quit_) {
                    return;
                }
                seek = seekTarget_;
            }
            try {
                if (seek) {
                    applySeek(*seek);
                    continue;
                }
                // Keep the ring full; the stream takes from it in real time.
                while (!decodedToEnd_.load() && ring_->writable() >= size_t(blockFrames) * channels_) {
                    {
                        std::lock_guard<std::mutex> guard(mutex_);
                        if (quit_ || seekTarget_) {
                            break;
                        }
                    }
                    block.clear();
                    if (file_->read(block, blockFrames) == 0) {
                        decodedToEnd_.store(true, std::memory_order_release);
                        break;
                    }
                    ring_->push(block.data(), block.size());
                }
            } catch (const std::exception& error) {
                SV_LOG_ERROR() << QStringLiteral("Wiedergabe fehlgeschlagen: %1").arg(describe(error));
                decodedToEnd_.store(true, std::memory_order_release);
            }
        }
    }

    void applySeek(int64_t target) {
        file_->seek(target);
        {
            // With the loop lock held the fill handler cannot run while the ring is emptied.
            Pulse::Context::Lock loop(Pulse::Context::shared());
            ring_->clear();
            consumed_.store(0);
            decodedToEnd_.store(false);
        }
        std::vector<float> block;
        while (ring_->writable() >= size_t(blockFrames) * channels_ && !decodedToEnd_.load()) {
            block.clear();
            if (file_->read(block, blockFrames) == 0) {
                decodedToEnd_.store(true);
                break;
            }
            ring_->push(block.data(), block.size());
            if (ring_->readable() >= size_t(outputRate / 5) * channels_) {
                break; // enough to start from
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            base_ = target;
            shown_ = target;
            ++seeks_;
            if (seekTarget_ == target) {
                seekTarget_.reset();
            }
        }
        stream_->flush(); // drop what the server still holds of the old position
    }

    std::unique_ptr<AudioFile> file_;
    uint32_t channels_ = 1;
    int64_t totalFrames_ = 0;
    std::unique_ptr<SampleRing> ring_;
    std::unique_ptr<Pulse::PlaybackStream> stream_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool playing_ = false;
    bool ended_ = false;
    int64_t base_ = 0;
    uint64_t seeks_ = 0;
    mutable int64_t shown_ = 0;
    std::optional<int64_t> seekTarget_;
    std::atomic<int64_t> consumed_{0};
    std::atomic<bool> decodedToEnd_{false};
    std::thread decoder_;
};

} // namespace

std::unique_ptr<AudioPlayback> AudioPlayback::open(const QString& path) {
    try {
        return std::make_unique<FilePlayback>(path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace SesviraKit
