#pragma once

// Shared helpers of the audio-file layer; only its own .cpp files include this (and FFmpeg).

#include <QString>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace SesviraKit::FFmpegSupport {

// FFmpeg's text for an error code.
QString errorText(int code);

// Keeps FFmpeg's own console output to fatal errors; our errors carry the detail.
void quietLogging();

// Sets plain mixing on an allocated, not yet initialised resampler: a downmix to mono averages
// the channels, mono to stereo copies; other cases keep the library's matrix.
void setPlainMatrix(SwrContext* swr, int inChannels, int outChannels);

// The default layout of `channels` channels.
AVChannelLayout defaultLayout(int channels);

} // namespace SesviraKit::FFmpegSupport
