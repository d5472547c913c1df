#include "SesviraKit/library/TrackProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QFile>

#include <memory>

namespace SesviraKit::TrackProbe {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

bool receivedSamples(AVCodecContext* codec, AVFrame* frame) {
    while (avcodec_receive_frame(codec, frame) == 0) {
        const bool some = frame->nb_samples > 0;
        av_frame_unref(frame);
        if (some) {
            return true;
        }
    }
    return false;
}

} // namespace

bool hasFrames(const QString& path) {
    if (!QFile::exists(path)) {
        return false;
    }
    // The "file:" prefix keeps FFmpeg from reading a protocol name out of the path.
    const QByteArray url = QByteArray("file:") + QFile::encodeName(path);
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, url.constData(), nullptr, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        return false;
    }
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) {
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) {
        return false;
    }
    // Decoding stops at the first frame with samples, so a long track costs a few packets.
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == stream;
        const bool sent = ours && avcodec_send_packet(codec.get(), packet.get()) >= 0;
        av_packet_unref(packet.get());
        if (sent && receivedSamples(codec.get(), frame.get())) {
            return true;
        }
    }
    avcodec_send_packet(codec.get(), nullptr);
    return receivedSamples(codec.get(), frame.get());
}

} // namespace SesviraKit::TrackProbe
