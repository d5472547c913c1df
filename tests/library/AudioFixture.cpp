/*
 * Encodes a generated sine tone to AAC and muxes it into an MP4-family file with FFmpeg. Samples
 * go to the encoder one frame at a time, and after each one the finished packets are drained into
 * the muxer. A success flag runs through the steps, so a failure skips the remaining work but
 * still reaches the shared cleanup.
 */
#include "AudioFixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QFile>

#include <cmath>

namespace LibraryTest {

namespace {

// Writes out the packets the encoder has ready. EAGAIN (it wants more input) and EOF (it is fully
// flushed) are the normal ends; other codes are errors.
bool drain(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVPacket* packet) {
    int status = 0;
    while ((status = avcodec_receive_packet(codec, packet)) == 0) {
        // The muxer may choose another time base when it writes the header, so the encoder's
        // 1/48000 ticks are converted.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(format, packet) < 0) {
            return false;
        }
    }
    return status == AVERROR(EAGAIN) || status == AVERROR_EOF;
}

} // namespace

bool writeM4A(const QString& path, int frames) {
    const QByteArray name = QFile::encodeName(path);
    AVFormatContext* format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, "ipod", name.constData()) < 0) {
        return false;
    }
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = 48000;
    av_channel_layout_default(&codec->ch_layout, 1);
    codec->bit_rate = 64000;
    codec->time_base = AVRational{1, 48000};
    // Has to be set before the encoder is opened, since opening it creates the header data.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) {
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
              avcodec_parameters_from_context(stream->codecpar, codec) >= 0 &&
              avio_open(&format->pb, name.constData(), AVIO_FLAG_WRITE) >= 0;
    stream->time_base = codec->time_base;
    ok = ok && avformat_write_header(format, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int written = 0;
    while (ok && written < frames) {
        // frame_size is known only once the encoder is open. With 1024, 4800 samples make four
        // full frames and a last one of 704.
        const int count = std::min(codec->frame_size, frames - written);
        frame->nb_samples = count;
        frame->format = codec->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
        frame->sample_rate = 48000;
        ok = av_frame_get_buffer(frame, 0) >= 0;
        if (!ok) {
            break;
        }
        auto* samples = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < count; ++i) {
            samples[i] = 0.2f * float(std::sin(2 * M_PI * 440 * (written + i) / 48000.0));
        }
        // Counted in samples, which matches the time base of 1/48000.
        frame->pts = written;
        written += count;
        ok = avcodec_send_frame(codec, frame) >= 0 && drain(codec, format, stream, packet);
        // Drops the buffer and resets the fields, which is why they are set again in each pass.
        av_frame_unref(frame);
    }
    if (ok) {
        // A null frame starts the flush, which releases packets the encoder still holds back.
        avcodec_send_frame(codec, nullptr);
        ok = drain(codec, format, stream, packet) && av_write_trailer(format) >= 0;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    // Freeing the format context does not close the file, and pb is null when opening failed.
    if (format->pb) {
        avio_closep(&format->pb);
    }
    avformat_free_context(format);
    return ok;
}

} // namespace LibraryTest
