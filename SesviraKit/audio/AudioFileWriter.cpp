/*
 * Encodes interleaved float samples with FFmpeg and writes the result to a file descriptor it
 * manages itself. Samples given to write() wait in a queue until they fill an encoder frame;
 * encode() converts that frame, drainPackets() hands the finished packets to the muxer, and the
 * muxer's bytes come back through the avio callbacks to onWrite(). In fragmented files, bytes the
 * disk refuses are held in memory and go out before newer ones, so their order in the file is
 * kept. close() has to run last, because it encodes the queued remainder, empties the encoder and
 * writes the trailer; the destructor calls it too.
 */
#include "SesviraKit/audio/AudioFileWriter.h"

#include "SesviraKit/audio/FFmpegSupport.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace SesviraKit {

namespace {

// Bytes a refused disk may hold back in memory before the file is given up (about an hour of a
// 128 kbit/s track).
constexpr size_t maxDeferredBytes = size_t(64) << 20;
constexpr int ioBufferSize = 1 << 20;

struct Container {
    const char* muxer;
    AVCodecID codec;
};

// Matches without regard to case, so "M4A" and "m4a" give the same pair. For an unknown extension
// it returns false and leaves `result` untouched.
bool containerFor(const QString& extension, Container& result) {
    const QString ext = extension.toLower();
    if (ext == QLatin1String("m4a")) {
        result = {"ipod", AV_CODEC_ID_AAC};
    } else if (ext == QLatin1String("aac")) {
        result = {"adts", AV_CODEC_ID_AAC};
    } else if (ext == QLatin1String("wav")) {
        result = {"wav", AV_CODEC_ID_PCM_F32LE};
    } else if (ext == QLatin1String("flac")) {
        result = {"flac", AV_CODEC_ID_FLAC};
    } else if (ext == QLatin1String("mp3")) {
        result = {"mp3", AV_CODEC_ID_MP3};
    } else {
        return false;
    }
    return true;
}

} // namespace

// Holds the FFmpeg objects, the descriptor and the sample queue. When the constructor throws,
// ~AudioFileWriter does not run, but this object is still destroyed and its destructor frees
// whatever had been set up by then.
struct AudioFileWriter::Impl {
    QString path;
    Options options;
    int fd = -1;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    SwrContext* swr = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;
    // Frames already given to the encoder, while `frames` counts those given to write(). With a
    // frame size of 1024, after 3000 frames `pts` is 2048 and `frames` is 3000; the other 952 are
    // still queued.
    int64_t pts = 0;
    int64_t frames = 0;
    std::vector<float> queued; // interleaved samples waiting for a full encoder frame
    // Index in samples, not frames, of the first one not yet encoded. encode() only advances it
    // and write() erases the used part once per call, so the vector is not shifted for each
    // encoder frame.
    size_t queuedPos = 0;
    bool headerWritten = false;
    bool closed = false;
    bool failed = false; // a hard failure: the encoder or muxer state is not to be trusted

    // Bytes the disk refused (fragmented files only), written before anything newer.
    std::vector<uint8_t> deferred;
    std::optional<QString> deferredError;
    // Set when the refused bytes would exceed maxDeferredBytes and never cleared: that block is
    // dropped, so later output would leave a gap in the file.
    bool brokenForGood = false;
    std::chrono::steady_clock::time_point lastSync{};
    bool unsynced = false;

    ~Impl() { release(); }

    void release() {
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (format) {
            avformat_free_context(format);
            format = nullptr;
        }
        if (io) {
            // Frees the buffer through the context rather than through the pointer once allocated,
            // because avio may have replaced it. avio_context_free does not free the buffer
            // itself.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    QString name() const { return QFileInfo(path).fileName(); }

    [[noreturn]] void fail(int code) {
        failed = true;
        throw SesviraError::message(QStringLiteral("Audiodatei „%1“ lässt sich nicht schreiben: %2")
                                        .arg(name(), FFmpegSupport::errorText(code)));
    }

    QString refusedText(int negativeErrno) const {
        return QStringLiteral("Audiodatei „%1“ lässt sich nicht schreiben: %2")
            .arg(name(), FFmpegSupport::errorText(AVERROR(-negativeErrno)));
    }

    // Writes everything or returns the negative errno; `written` tells how far it got.
    int writeAll(const uint8_t* data, size_t size, size_t& written) {
        written = 0;
        while (written < size) {
            const ssize_t n = ::write(fd, data + written, size - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -errno;
            }
            // Without this a write that makes no progress would keep the loop running forever.
            if (n == 0) {
                return -EIO;
            }
            written += size_t(n);
        }
        unsynced = true;
        return 0;
    }

    bool flushDeferred() {
        if (deferred.empty()) {
            deferredError.reset();
            return true;
        }
        size_t written = 0;
        const int ret = writeAll(deferred.data(), deferred.size(), written);
        // Removes just the accepted part, so a retry goes on at the exact byte. If the disk takes
        // 6 of 10 waiting bytes, the last 4 stay.
        deferred.erase(deferred.begin(), deferred.begin() + std::ptrdiff_t(written));
        if (ret < 0) {
            deferredError = refusedText(ret);
            return false;
        }
        deferredError.reset();
        return true;
    }

    void syncIfDue(bool force) {
        if (!options.syncToDisk || !unsynced || fd < 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (force || now - lastSync >= std::chrono::seconds(1)) {
            ::fdatasync(fd);
            lastSync = now;
            unsynced = false;
        }
    }

    // Returns `size` for a fragmented file even when the disk refused the bytes, since an error
    // would stop the muxer. Other files pass the error on at once.
    int onWrite(const uint8_t* data, int size) {
        if (brokenForGood) {
            return AVERROR(ENOSPC);
        }
        if (!options.fragmented) {
            size_t written = 0;
            const int ret = writeAll(data, size_t(size), written);
            return ret < 0 ? AVERROR(-ret) : size;
        }
        // Fragments are kept in order: nothing new goes out before what the disk refused.
        if (!deferred.empty() && !flushDeferred()) {
            if (deferred.size() + size_t(size) > maxDeferredBytes) {
                brokenForGood = true;
                return AVERROR(ENOSPC);
            }
            deferred.insert(deferred.end(), data, data + size);
            return size;
        }
        size_t written = 0;
        const int ret = writeAll(data, size_t(size), written);
        if (ret < 0) {
            // Keeps only the tail from `written` on; the bytes before it are already in the file
            // and would otherwise appear twice.
            deferred.insert(deferred.end(), data + written, data + size);
            deferredError = refusedText(ret);
        }
        syncIfDue(false);
        return size;
    }

    int64_t onSeek(int64_t offset, int whence) {
        if (!deferred.empty() && !flushDeferred()) {
            return AVERROR(EIO);
        }
        // AVSEEK_SIZE asks for the file size and must not move the position, so it is answered
        // before lseek. AVSEEK_FORCE is masked out below because lseek does not know it.
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
        }
        const off_t result = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : int64_t(result);
    }

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    // From libavformat 61 on, the callback type takes a const data pointer, so the signature has
    // to follow the version.
    static int writeCallback(void* opaque, const uint8_t* data, int size)
#else
    static int writeCallback(void* opaque, uint8_t* data, int size)
#endif
    {
        return static_cast<Impl*>(opaque)->onWrite(data, size);
    }

    static int64_t seekCallback(void* opaque, int64_t offset, int whence) {
        return static_cast<Impl*>(opaque)->onSeek(offset, whence);
    }

    // EAGAIN means the encoder wants more input, EOF that it has been flushed; both end the loop
    // normally.
    void drainPackets() {
        for (;;) {
            int ret = avcodec_receive_packet(encoder, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
                return;
            }
            if (ret < 0) {
                fail(ret);
            }
            // The muxer may have changed the stream's time base when the header was written. A pts
            // of 48000 at 1/48000 becomes 1000 in a stream that counts in 1/1000.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            ret = av_write_frame(format, packet);
            // av_write_frame leaves the reference with the caller, so the packet is released here,
            // before the error check can throw.
            av_packet_unref(packet);
            if (ret < 0) {
                fail(ret);
            }
        }
    }

    void encode(int count) {
        // The encoder may still refer to the buffer of the previous frame; this gives the frame a
        // buffer of its own before it is overwritten.
        int ret = av_frame_make_writable(frame);
        if (ret < 0) {
            fail(ret);
        }
        frame->nb_samples = count;
        const uint8_t* source = reinterpret_cast<const uint8_t*>(queued.data() + queuedPos);
        // Input and output rate are equal, so `count` frames in give `count` frames out and
        // nothing stays behind in the resampler. Only the sample format and its layout in memory
        // change.
        ret = swr_convert(swr, frame->data, count, &source, count);
        if (ret < 0) {
            fail(ret);
        }
        queuedPos += size_t(count) * options.channels;
        frame->pts = pts;
        pts += count;
        ret = avcodec_send_frame(encoder, frame);
        if (ret < 0) {
            fail(ret);
        }
        drainPackets();
    }

    size_t queuedFrames() const {
        return (queued.size() - queuedPos) / options.channels;
    }
};

AudioFileWriter::AudioFileWriter(const QString& path, const Options& options)
    : path_(path)
    , options_(options)
    , impl_(std::make_unique<Impl>()) {
    FFmpegSupport::quietLogging();
    Impl& d = *impl_;
    d.path = path;
    d.options = options;
    // 0 becomes 1 and 6 becomes 2. write() reads this many samples per frame, so callers must lay
    // out their data by the count options() reports.
    d.options.channels = options.channels <= 1 ? 1 : 2;
    options_.channels = d.options.channels;
    const int rate = int(std::lround(options.sampleRate));

    Container container{};
    if (!containerFor(QFileInfo(path).suffix(), container) || rate <= 0) {
        throw SesviraError::message(
            QStringLiteral("Audiodatei „%1“: dieses Format wird nicht geschrieben.").arg(d.name()));
    }
    const AVCodec* codec = avcodec_find_encoder(container.codec);
    const AVOutputFormat* muxer = av_guess_format(container.muxer, nullptr, nullptr);
    if (!codec || !muxer) {
        throw SesviraError::message(QStringLiteral("Für „%1“ fehlt ein passender Encoder.").arg(d.name()));
    }

    // Opening truncates an existing file, so the format and encoder checks come first: an
    // unsupported extension leaves the old file as it was.
    const QByteArray file = QFile::encodeName(path);
    d.fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d.fd < 0) {
        d.fail(AVERROR(errno));
    }

    int ret = avformat_alloc_output_context2(&d.format, muxer, nullptr, file.constData());
    if (ret < 0) {
        d.fail(ret);
    }
    d.encoder = avcodec_alloc_context3(codec);
    d.frame = av_frame_alloc();
    d.packet = av_packet_alloc();
    if (!d.encoder || !d.frame || !d.packet) {
        d.fail(AVERROR(ENOMEM));
    }
    d.encoder->sample_rate = rate;
    d.encoder->time_base = AVRational{1, rate};
    d.encoder->ch_layout = FFmpegSupport::defaultLayout(int(d.options.channels));
    d.encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
    if (container.codec == AV_CODEC_ID_AAC || container.codec == AV_CODEC_ID_MP3) {
        d.encoder->bit_rate = options.bitRate;
    }
    // Such containers keep the codec setup in their header instead of in the packets. The flag
    // must be set before the encoder is opened.
    if (muxer->flags & AVFMT_GLOBALHEADER) {
        d.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    ret = avcodec_open2(d.encoder, codec, nullptr);
    if (ret < 0) {
        d.fail(ret);
    }
    // Encoders without a fixed frame size report 0, as PCM does; blocks of 4096 frames are used
    // then.
    d.frameSize = d.encoder->frame_size > 0 ? d.encoder->frame_size : 4096;

    d.stream = avformat_new_stream(d.format, nullptr);
    if (!d.stream) {
        d.fail(AVERROR(ENOMEM));
    }
    d.stream->time_base = d.encoder->time_base;
    ret = avcodec_parameters_from_context(d.stream->codecpar, d.encoder);
    if (ret < 0) {
        d.fail(ret);
    }

    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(ioBufferSize));
    // A fragmented file gets no seek callback, so its output is strictly appended, which is what
    // lets refused bytes wait in a simple queue. Other containers may need to go back and fill in
    // sizes at the end.
    const bool seekable = !d.options.fragmented;
    d.io = buffer ? avio_alloc_context(buffer, ioBufferSize, 1, &d, nullptr, &Impl::writeCallback,
                                       seekable ? &Impl::seekCallback : nullptr)
                  : nullptr;
    if (!d.io) {
        // The buffer belongs to the avio context only once that exists; until then it has to be
        // freed here.
        av_free(buffer);
        d.fail(AVERROR(ENOMEM));
    }
    d.format->pb = d.io;
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* muxOptions = nullptr;
    if (d.options.fragmented) {
        // The moov goes out with the first fragment, so it can describe the encoder's priming.
        av_dict_set(&muxOptions, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
        // FFmpeg takes microseconds: 1.0 s becomes 1000000, and zero or a negative value becomes
        // 1.
        const int64_t micros = std::max<int64_t>(1, std::llround(options.fragmentSeconds * 1e6));
        av_dict_set_int(&muxOptions, "frag_duration", micros, 0);
        // Without flushing, finished fragments could sit in the 1 MiB avio buffer; at 96000 bit/s
        // that is about 87 seconds of audio.
        d.format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        av_dict_set(&muxOptions, "flush_packets", "1", 0);
    }
    ret = avformat_write_header(d.format, &muxOptions);
    av_dict_free(&muxOptions);
    if (ret < 0) {
        d.fail(ret);
    }
    d.headerWritten = true;

    d.frame->format = d.encoder->sample_fmt;
    d.frame->sample_rate = rate;
    av_channel_layout_copy(&d.frame->ch_layout, &d.encoder->ch_layout);
    // Sets the capacity of the buffer allocated next. encode() may lower nb_samples for a short
    // last frame but must never exceed this size.
    d.frame->nb_samples = d.frameSize;
    ret = av_frame_get_buffer(d.frame, 0);
    if (ret < 0) {
        d.fail(ret);
    }
    AVChannelLayout layout = FFmpegSupport::defaultLayout(int(d.options.channels));
    ret = swr_alloc_set_opts2(&d.swr, &layout, d.encoder->sample_fmt, rate, &layout, AV_SAMPLE_FMT_FLT, rate,
                              0, nullptr);
    av_channel_layout_uninit(&layout);
    if (ret >= 0) {
        ret = swr_init(d.swr);
    }
    if (ret < 0) {
        d.fail(ret);
    }
}

AudioFileWriter::~AudioFileWriter() {
    try {
        close();
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << describe(error);
    }
}

void AudioFileWriter::write(const float* interleaved, int64_t frames) {
    Impl& d = *impl_;
    if (d.closed) {
        throw SesviraError::message(QStringLiteral("Audiodatei „%1“ ist schon geschlossen.").arg(d.name()));
    }
    if (frames <= 0) {
        return;
    }
    if (d.brokenForGood || d.failed) {
        d.fail(AVERROR(ENOSPC));
    }
    if (d.queuedPos > 0) {
        d.queued.erase(d.queued.begin(), d.queued.begin() + std::ptrdiff_t(d.queuedPos));
        d.queuedPos = 0;
    }
    d.queued.insert(d.queued.end(), interleaved, interleaved + size_t(frames) * d.options.channels);
    d.frames += frames;
    while (d.queuedFrames() >= size_t(d.frameSize)) {
        d.encode(d.frameSize);
    }
    // A short call may not fill an encoder frame and so never reach onWrite(), hence the retry
    // here. Its result can be ignored, as refused bytes stay queued and deferredError is updated.
    if (d.options.fragmented && !d.deferred.empty()) {
        d.flushDeferred();
        d.syncIfDue(false);
    }
}

void AudioFileWriter::close() {
    Impl& d = *impl_;
    if (d.closed) {
        return;
    }
    // Set before any work, so that after a failed close() the destructor's call returns at once
    // instead of finishing a released writer.
    d.closed = true;
    // Frees everything on each way out, including the exceptions thrown by fail().
    struct Release {
        Impl& d;
        ~Release() { d.release(); }
    } release{d};
    if (!d.headerWritten || d.failed) {
        return; // what was written before the failure stays as it is
    }
    // The last frame may be short: 952 waiting frames with a frame size of 1024 are encoded as
    // 952, without padding added here.
    while (d.queuedFrames() > 0) {
        d.encode(int(std::min(d.queuedFrames(), size_t(d.frameSize))));
    }
    // A null frame tells the encoder that the input has ended, so that it gives out the packets it
    // still holds. They must reach the muxer before the trailer.
    int ret = avcodec_send_frame(d.encoder, nullptr);
    if (ret < 0) {
        d.fail(ret);
    }
    d.drainPackets();
    ret = av_write_trailer(d.format);
    if (ret < 0) {
        d.fail(ret);
    }
    // Pushes out what avio still buffers. avio_flush returns nothing, so a failed write shows only
    // in the context's error field.
    avio_flush(d.io);
    if (d.io->error < 0) {
        d.fail(d.io->error);
    }
    // The last chance for waiting bytes: release() closes the descriptor next, so a refusal is now
    // an error rather than a delay.
    if (!d.flushDeferred()) {
        d.fail(AVERROR(EIO));
    }
    d.syncIfDue(true);
}

int64_t AudioFileWriter::frames() const {
    return impl_->frames;
}

std::optional<QString> AudioFileWriter::deferredError() const {
    return impl_->deferredError;
}

} // namespace SesviraKit
