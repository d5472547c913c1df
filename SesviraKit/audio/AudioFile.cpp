#include "SesviraKit/audio/AudioFile.h"

#include "SesviraKit/audio/FFmpegSupport.h"
#include "SesviraKit/audio/FragmentResync.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace SesviraKit {

namespace {

QString nameOf(const QString& path) {
    return QFileInfo(path).fileName();
}

[[noreturn]] void failOpen(const QString& path, int code) {
    throw SesviraError::message(QStringLiteral("Audiodatei „%1“ lässt sich nicht öffnen: %2")
                                    .arg(nameOf(path), FFmpegSupport::errorText(code)));
}

[[noreturn]] void failRead(const QString& path, int code) {
    throw SesviraError::message(QStringLiteral("Audiodatei „%1“ lässt sich nicht lesen: %2")
                                    .arg(nameOf(path), FFmpegSupport::errorText(code)));
}

// Opens the container and finds the best audio stream; returns its index or throws.
int openContainer(const QString& path, AVFormatContext** context) {
    // The "file:" prefix keeps FFmpeg from taking a protocol name out of the path.
    const QByteArray file = QByteArray("file:") + QFile::encodeName(path);
    int ret = avformat_open_input(context, file.constData(), nullptr, nullptr);
    if (ret < 0) {
        failOpen(path, ret);
    }
    ret = avformat_find_stream_info(*context, nullptr);
    if (ret < 0) {
        avformat_close_input(context);
        failOpen(path, ret);
    }
    const int index = av_find_best_stream(*context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(context);
        throw SesviraError::message(QStringLiteral("„%1“ enthält keine Tonspur.").arg(nameOf(path)));
    }
    return index;
}

} // namespace

struct AudioFile::Impl {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVStream* stream = nullptr;
    int streamIndex = -1;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    // Input side the resampler was set up for; a stream that changes it gets a new one.
    int swrInFormat = -1;
    int swrInRate = 0;
    int swrInChannels = 0;

    double outRate = 0;
    uint32_t outChannels = 0;
    std::vector<float> pending; // decoded, converted, not yet handed out (interleaved)
    size_t pendingPos = 0;      // in samples
    bool demuxEnded = false;
    bool decoderEnded = false;
    bool finished = false;
    int64_t length = -1;
    bool exactLength = false;    // the container's length is exact: decoding stops there
    int64_t emitted = 0;         // output frames handed out
    bool alignAfterSeek = false; // the next decoded frame's timestamp tells where `emitted` stands

    // A damaged stretch (undecodable packets, or fragments the demuxer cannot reach) is skipped and
    // stands as silence of its length, so the track keeps its length and its place beside others.
    QString path;
    bool isMP4 = false;
    int64_t expectedPts = AV_NOPTS_VALUE; // where the next frame should start (stream time base)
    int64_t lastGoodEnd = 0;              // byte after the last packet the decoder took
    int64_t lastSentPos = 0;              // byte offset of the last packet the decoder took
    bool everDamaged = false;             // from then on every frame's timestamp is checked
    bool inStretch = false;
    int64_t stretchAt = 0;    // output frame where the stretch began
    int64_t stretchBytes = 0; // byte offset where it began
    int64_t stretchTicks = 0; // durations of the packets skipped in it
    int64_t lastResync = -1;  // offset of the fragment the demuxer was last reopened at
    int64_t headerEnd = -2;   // first fragment's offset; -2 not looked up, -1 none
    std::unique_ptr<FragmentResync::PatchedInput> patched;
    bool sought = false; // read from a seek target rather than from the start
    bool reportsDamage = true;

    ~Impl() {
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        patched.reset(); // after the context that reads through it
    }

    int64_t outRateInt() const { return std::lround(outRate); }

    void beginDamage() {
        if (!inStretch) {
            inStretch = true;
            stretchAt = emitted + int64_t(pendingFrames());
            stretchBytes = lastGoodEnd;
            stretchTicks = 0;
        }
        everDamaged = true;
        exactLength = false; // the container's length may end at the damage
    }

    // The longest silence a stretch of that many bytes can stand for: even digital silence in AAC
    // takes more than 1 kbit/s. Keeps garbage timestamps from inventing hours of silence.
    int64_t plausibleTicks(int64_t bytes) const {
        const double seconds = double(std::max<int64_t>(0, bytes)) * 8.0 / 1000.0 + 2.0;
        return av_rescale_q(int64_t(seconds * 1000.0), AVRational{1, 1000}, stream->time_base);
    }

    // Ends the stretch with `ticks` of silence and tells the log where and how long.
    void closeStretch(int64_t ticks) {
        inStretch = false;
        const int64_t frames =
            std::max<int64_t>(0, av_rescale_q(ticks, stream->time_base, AVRational{1, int(outRateInt())}));
        if (frames > 0) {
            drainResampler();
            swr_free(&swr);
            swrInFormat = -1;
            compact();
            pending.insert(pending.end(), size_t(frames) * outChannels, 0.0f);
        }
        const double seconds = double(frames) / outRate;
        if (!reportsDamage) {
            return;
        }
        SV_LOG_ERROR() << QStringLiteral("%1: beschädigte Stelle bei %2 übersprungen (%3 s)")
                              .arg(QFileInfo(path).fileName(), Format::time(double(stretchAt) / outRate),
                                   QLocale(QLocale::German).toString(seconds, 'f', 2));
    }

    // Whether a decoded frame fits where the track stands; frames out of a damaged stretch may
    // carry garbage timestamps and are dropped. Closes an open stretch with the gap as silence.
    bool acceptFrame() {
        const int64_t frameTicks = av_rescale_q(
            frame->nb_samples, AVRational{1, std::max(1, frame->sample_rate)}, stream->time_base);
        if (expectedPts == AV_NOPTS_VALUE && everDamaged && !sought) {
            expectedPts = 0; // the first fragments were lost: the track still starts at time zero
        }
        if (!everDamaged || frame->pts == AV_NOPTS_VALUE || expectedPts == AV_NOPTS_VALUE) {
            if (inStretch) {
                closeStretch(stretchTicks);
            }
            expectedPts = frame->pts == AV_NOPTS_VALUE
                              ? (expectedPts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : expectedPts + frameTicks)
                              : frame->pts + frameTicks;
            return true;
        }
        const int64_t gap = frame->pts - expectedPts;
        const int64_t tolerance = av_rescale_q(2, AVRational{1, 1000}, stream->time_base);
        if (gap < -tolerance ||
            gap > plausibleTicks(lastSentPos - (inStretch ? stretchBytes : lastGoodEnd))) {
            beginDamage();
            return false;
        }
        if (gap > tolerance && !inStretch) {
            beginDamage();
        }
        if (inStretch) {
            closeStretch(std::max<int64_t>(gap, 0));
        }
        expectedPts = frame->pts + frameTicks;
        return true;
    }

    // After the demuxer stopped: when an intact fragment lies beyond what it read, go on there.
    bool resync() {
        if (!isMP4) {
            return false;
        }
        if (headerEnd == -2) {
            headerEnd = FragmentResync::firstFragment(path);
        }
        if (headerEnd < 0) {
            return false;
        }
        const int64_t from = std::max({lastGoodEnd, lastResync + 1, headerEnd + 1});
        const int64_t fragment = FragmentResync::nextFragment(path, from);
        if (fragment < 0 || fragment - headerEnd < 16) {
            return false;
        }
        auto input = std::make_unique<FragmentResync::PatchedInput>(path, headerEnd, fragment);
        AVFormatContext* reopened = input->open();
        if (!reopened) {
            return false;
        }
        if (int(reopened->nb_streams) <= streamIndex ||
            reopened->streams[streamIndex]->codecpar->codec_id != stream->codecpar->codec_id) {
            avformat_close_input(&reopened);
            return false;
        }
        discardOtherStreams(reopened);
        beginDamage();
        avformat_close_input(&format);
        format = reopened;
        stream = format->streams[streamIndex];
        patched = std::move(input);
        lastResync = fragment;
        return true;
    }

    // Only our audio stream is demuxed; cover art and the like are skipped cheaply.
    void discardOtherStreams(AVFormatContext* context) const {
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (int(i) != streamIndex) {
                context->streams[i]->discard = AVDISCARD_ALL;
            }
        }
    }

    // Back to the file's own demuxer and a clean slate, before a seek.
    void forgetDamage() {
        if (patched) {
            avformat_close_input(&format);
            patched.reset();
            streamIndex = openContainer(path, &format);
            stream = format->streams[streamIndex];
            discardOtherStreams(format);
        }
        expectedPts = AV_NOPTS_VALUE;
        lastGoodEnd = 0;
        lastSentPos = 0;
        everDamaged = false;
        inStretch = false;
        lastResync = -1;
        sought = true;
    }

    // The container's length was reached. In a fragmented file whose later fragments the demuxer
    // never saw (its length then ends at the damage), decoding goes on.
    bool lengthReached() {
        if (!isMP4 || FragmentResync::nextFragment(path, std::max<int64_t>(lastGoodEnd, 1)) < 0) {
            return true;
        }
        exactLength = false;
        return false;
    }

    // The demuxer has nothing more: the end of the track, unless a later fragment can be reached.
    void endOfInput() {
        if (resync()) {
            return;
        }
        if (inStretch) {
            // Nothing decodable came after the damage: the skipped packets still keep their time.
            closeStretch(std::min(stretchTicks, plausibleTicks(lastSentPos - stretchBytes)));
        }
        demuxEnded = true;
        avcodec_send_packet(decoder, nullptr);
    }

    size_t pendingFrames() const { return (pending.size() - pendingPos) / outChannels; }

    void setUpResampler(const QString& path) {
        AVChannelLayout inLayout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
            inLayout = FFmpegSupport::defaultLayout(std::max(1, frame->ch_layout.nb_channels));
        } else {
            av_channel_layout_copy(&inLayout, &frame->ch_layout);
        }
        AVChannelLayout outLayout = FFmpegSupport::defaultLayout(int(outChannels));
        swr_free(&swr);
        int ret =
            swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, int(std::lround(outRate)), &inLayout,
                                AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        if (ret >= 0) {
            FFmpegSupport::setPlainMatrix(swr, inLayout.nb_channels, int(outChannels));
            ret = swr_init(swr);
        }
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (ret < 0) {
            swr_free(&swr);
            throw SesviraError::message(QStringLiteral("Audioformat nicht wandelbar: %1").arg(nameOf(path)));
        }
        swrInFormat = frame->format;
        swrInRate = frame->sample_rate;
        swrInChannels = frame->ch_layout.nb_channels;
    }

    void compact() {
        if (pendingPos > 0 && pendingPos * 2 >= pending.size()) {
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pendingPos));
            pendingPos = 0;
        }
    }

    void convertFrame(const QString& path) {
        if (!swr || frame->format != swrInFormat || frame->sample_rate != swrInRate ||
            frame->ch_layout.nb_channels != swrInChannels) {
            if (swr) {
                drainResampler();
            }
            setUpResampler(path);
        }
        // Samples before time zero are the encoder's priming, which fragmented MP4 files state in
        // an edit list that the demuxer does not apply to fragments.
        int skip = 0;
        if (frame->pts != AV_NOPTS_VALUE && frame->pts < 0) {
            skip = int(std::min<int64_t>(frame->nb_samples, av_rescale_q(-frame->pts, stream->time_base,
                                                                         AVRational{1, frame->sample_rate})));
        }
        const int count = frame->nb_samples - skip;
        if (count <= 0) {
            return;
        }
        const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        const int planeCount = planar ? frame->ch_layout.nb_channels : 1;
        if (planeCount > AV_NUM_DATA_POINTERS) {
            throw SesviraError::message(QStringLiteral("Audioformat nicht wandelbar: %1").arg(nameOf(path)));
        }
        for (int i = 0; i < planeCount; ++i) {
            planes[i] = frame->extended_data[i] +
                        size_t(skip) * size_t(bytes) * size_t(planar ? 1 : frame->ch_layout.nb_channels);
        }
        const int capacity = swr_get_out_samples(swr, count);
        if (capacity <= 0) {
            return;
        }
        compact();
        const size_t old = pending.size();
        pending.resize(old + size_t(capacity) * outChannels);
        uint8_t* out = reinterpret_cast<uint8_t*>(pending.data() + old);
        const int got = swr_convert(swr, &out, capacity, planes, count);
        if (got < 0) {
            pending.resize(old);
            throw SesviraError::message(QStringLiteral("Wandlung fehlgeschlagen"));
        }
        pending.resize(old + size_t(got) * outChannels);
    }

    void drainResampler() {
        if (!swr) {
            return;
        }
        for (;;) {
            const int capacity = swr_get_out_samples(swr, 0);
            if (capacity <= 0) {
                break;
            }
            compact();
            const size_t old = pending.size();
            pending.resize(old + size_t(capacity) * outChannels);
            uint8_t* out = reinterpret_cast<uint8_t*>(pending.data() + old);
            const int got = swr_convert(swr, &out, capacity, nullptr, 0);
            pending.resize(old + size_t(std::max(got, 0)) * outChannels);
            if (got <= 0) {
                break;
            }
        }
    }

    // One step of decoding: a frame converted, a packet fed, or the end reached.
    void step(const QString& path) {
        int ret = avcodec_receive_frame(decoder, frame);
        if (ret == 0 && !acceptFrame()) {
            av_frame_unref(frame);
            return;
        }
        if (ret == 0) {
            if (alignAfterSeek) {
                if (frame->pts != AV_NOPTS_VALUE) {
                    emitted = av_rescale_q(std::max<int64_t>(frame->pts, 0), stream->time_base,
                                           AVRational{1, int(std::lround(outRate))});
                }
                alignAfterSeek = false;
            }
            convertFrame(path);
            av_frame_unref(frame);
            return;
        }
        if (ret == AVERROR_EOF) {
            drainResampler();
            decoderEnded = true;
            finished = true;
            return;
        }
        if (ret != AVERROR(EAGAIN)) {
            // The decoder refused what it held: part of a damaged stretch.
            beginDamage();
            if (demuxEnded) {
                drainResampler();
                finished = true;
            }
            return;
        }
        if (demuxEnded) {
            // The decoder wants more input after the flush: nothing more will come.
            drainResampler();
            finished = true;
            return;
        }
        ret = av_read_frame(format, packet);
        if (ret == AVERROR_EOF || ret == AVERROR_INVALIDDATA || (ret < 0 && avio_feof(format->pb))) {
            endOfInput();
            return;
        }
        if (ret < 0) {
            failRead(path, ret);
        }
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            return;
        }
        // A packet cut off at the end of the file (a track left by a crash) ends the stream.
        const bool corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const int64_t position = packet->pos;
        const int64_t end = packet->pos >= 0 ? packet->pos + packet->size : -1;
        const int64_t duration = packet->duration;
        ret = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (ret < 0 && ret != AVERROR(EAGAIN)) {
            if (corrupt || (ret == AVERROR_INVALIDDATA && avio_feof(format->pb))) {
                demuxEnded = true;
                avcodec_send_packet(decoder, nullptr);
                return;
            }
            // One undecodable packet is skipped; its time is kept as silence.
            beginDamage();
            stretchTicks += std::max<int64_t>(0, duration);
            return;
        }
        if (position >= 0) {
            lastSentPos = position;
            lastGoodEnd = std::max(lastGoodEnd, end);
        }
    }
};

const QStringList& AudioFile::extensions() {
    static const QStringList list{QStringLiteral("m4a"), QStringLiteral("wav"),  QStringLiteral("mp3"),
                                  QStringLiteral("caf"), QStringLiteral("aiff"), QStringLiteral("aif"),
                                  QStringLiteral("aac"), QStringLiteral("flac")};
    return list;
}

AudioFile::AudioFile(const QString& path)
    : path_(path)
    , impl_(std::make_unique<Impl>()) {
    FFmpegSupport::quietLogging();
    Impl& d = *impl_;
    d.streamIndex = openContainer(path, &d.format);
    d.stream = d.format->streams[d.streamIndex];
    d.discardOtherStreams(d.format);
    const AVCodec* codec = avcodec_find_decoder(d.stream->codecpar->codec_id);
    d.decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!d.decoder || avcodec_parameters_to_context(d.decoder, d.stream->codecpar) < 0 ||
        avcodec_open2(d.decoder, codec, nullptr) < 0) {
        throw SesviraError::message(QStringLiteral("Für „%1“ fehlt ein passender Decoder.").arg(fileName()));
    }
    d.decoder->pkt_timebase = d.stream->time_base;
    d.path = path;
    d.isMP4 = std::strstr(d.format->iformat->name, "mp4") != nullptr;
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame) {
        throw SesviraError::message(QStringLiteral("Kein Speicher für „%1“.").arg(fileName()));
    }
    if (sampleRate() <= 0 || channelCount() == 0) {
        throw SesviraError::message(QStringLiteral("Audioformat nicht wandelbar: %1").arg(fileName()));
    }
    d.outRate = sampleRate();
    d.outChannels = channelCount();
}

AudioFile::~AudioFile() = default;

QString AudioFile::fileName() const {
    return nameOf(path_);
}

double AudioFile::sampleRate() const {
    return impl_->stream->codecpar->sample_rate;
}

uint32_t AudioFile::channelCount() const {
    return uint32_t(std::max(0, impl_->stream->codecpar->ch_layout.nb_channels));
}

int64_t AudioFile::length() {
    Impl& d = *impl_;
    if (d.length >= 0) {
        return d.length;
    }
    const AVRational rateBase{1, int(std::lround(sampleRate()))};
    const bool estimated = d.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (!estimated && d.stream->duration != AV_NOPTS_VALUE && d.stream->duration > 0) {
        // A negative start is priming, counted in the duration of fragmented files.
        int64_t duration = d.stream->duration;
        if (d.stream->start_time != AV_NOPTS_VALUE && d.stream->start_time < 0) {
            duration = std::max<int64_t>(0, duration + d.stream->start_time);
        }
        d.length = av_rescale_q(duration, d.stream->time_base, rateBase);
        d.exactLength = std::strstr(d.format->iformat->name, "mp4") != nullptr;
        return d.length;
    }
    // No trustworthy length in the container (a fragmented track, raw AAC): count the packets.
    AVFormatContext* scan = nullptr;
    const int index = openContainer(path_, &scan);
    AVPacket* packet = av_packet_alloc();
    int64_t ticks = 0;
    int64_t firstPts = AV_NOPTS_VALUE;
    int64_t endPts = AV_NOPTS_VALUE;
    while (packet && av_read_frame(scan, packet) >= 0) {
        if (packet->stream_index == index && !(packet->flags & AV_PKT_FLAG_CORRUPT)) {
            ticks += packet->duration;
            if (packet->pts != AV_NOPTS_VALUE) {
                if (firstPts == AV_NOPTS_VALUE) {
                    firstPts = packet->pts;
                }
                endPts = std::max(endPts, packet->pts + packet->duration);
            }
        }
        av_packet_unref(packet);
    }
    const AVRational base = scan->streams[index]->time_base;
    av_packet_free(&packet);
    avformat_close_input(&scan);
    // Timestamps know about priming samples that start before zero; plain sums do not.
    int64_t span = ticks;
    if (firstPts != AV_NOPTS_VALUE && endPts != AV_NOPTS_VALUE) {
        span = endPts - std::max<int64_t>(firstPts, 0);
        if (span <= 0 || span > ticks) {
            span = ticks;
        }
    }
    d.length = std::max<int64_t>(0, av_rescale_q(span, base, rateBase));
    return d.length;
}

void AudioFile::setOutputFormat(double rate, uint32_t channels) {
    Impl& d = *impl_;
    if (rate <= 0 || channels == 0 || channels > 8) {
        throw SesviraError::message(QStringLiteral("Audioformat nicht wandelbar: %1").arg(fileName()));
    }
    d.outRate = rate;
    d.outChannels = channels;
    swr_free(&d.swr);
    d.swrInFormat = -1;
}

double AudioFile::outputRate() const {
    return impl_->outRate;
}
uint32_t AudioFile::outputChannels() const {
    return impl_->outChannels;
}

int64_t AudioFile::read(std::vector<float>& out, int64_t maxFrames) {
    Impl& d = *impl_;
    if (maxFrames <= 0) {
        return 0;
    }
    if (d.emitted == 0) {
        length(); // decides whether the container's length bounds the decoded stream
    }
    int64_t limit = INT64_MAX;
    if (d.exactLength) {
        // MP4 states the real end; the decoder's last frame runs on with padding.
        limit = std::llround(double(d.length) * d.outRate / sampleRate());
    }
    maxFrames = std::min(maxFrames, std::max<int64_t>(0, limit - d.emitted));
    while (!d.finished && d.pendingFrames() < size_t(maxFrames)) {
        d.step(path_);
    }
    const size_t frames = std::min(d.pendingFrames(), size_t(maxFrames));
    const size_t samples = frames * d.outChannels;
    out.insert(out.end(), d.pending.begin() + std::ptrdiff_t(d.pendingPos),
               d.pending.begin() + std::ptrdiff_t(d.pendingPos + samples));
    d.pendingPos += samples;
    d.emitted += int64_t(frames);
    if (d.exactLength && d.emitted >= limit && d.lengthReached()) {
        d.finished = true;
        d.pendingPos = d.pending.size();
    }
    if (d.pendingPos >= d.pending.size()) {
        d.pending.clear();
        d.pendingPos = 0;
    }
    return int64_t(frames);
}

void AudioFile::seek(int64_t frame) {
    Impl& d = *impl_;
    length();
    d.forgetDamage();
    const AVRational outBase{1, int(std::lround(d.outRate))};
    const int64_t target = std::max<int64_t>(0, frame);
    const int64_t timestamp = av_rescale_q(target, outBase, d.stream->time_base);
    bool aligned = av_seek_frame(d.format, d.streamIndex, timestamp, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!aligned) {
        // Containers without an index (raw AAC): start over and decode up to the target.
        if (avio_seek(d.format->pb, 0, SEEK_SET) < 0) {
            throw SesviraError::message(QStringLiteral("Audiodatei „%1“ ist nicht lesbar.").arg(fileName()));
        }
    }
    avcodec_flush_buffers(d.decoder);
    swr_free(&d.swr);
    d.swrInFormat = -1;
    d.pending.clear();
    d.pendingPos = 0;
    d.demuxEnded = false;
    d.decoderEnded = false;
    d.finished = false;
    d.emitted = 0;
    d.alignAfterSeek = aligned;
    // Decode up to the target and drop what lies before it.
    while (!d.finished && d.emitted + int64_t(d.pendingFrames()) <= target) {
        const size_t before = d.pendingFrames();
        d.step(path_);
        if (d.alignAfterSeek) {
            continue;
        }
        if (d.emitted + int64_t(d.pendingFrames()) <= target && d.pendingFrames() > before) {
            // whole decoded frames before the target go at once
            d.emitted += int64_t(d.pendingFrames());
            d.pending.clear();
            d.pendingPos = 0;
        }
    }
    const int64_t drop = std::clamp<int64_t>(target - d.emitted, 0, int64_t(d.pendingFrames()));
    d.pendingPos += size_t(drop) * d.outChannels;
    d.emitted += drop;
}

void AudioFile::setReportsDamage(bool reports) {
    impl_->reportsDamage = reports;
}

bool AudioFile::atEnd() const {
    return impl_->finished && impl_->pendingFrames() == 0;
}

} // namespace SesviraKit
