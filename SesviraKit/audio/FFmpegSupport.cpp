/*
 * Small helpers around FFmpeg's error texts, log level, resampler mixing and channel layouts.
 */
#include "SesviraKit/audio/FFmpegSupport.h"

#include "SesviraKit/core/FileError.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <mutex>
#include <vector>

namespace SesviraKit::FFmpegSupport {

QString errorText(int code) {
    // A full disk or exhausted quota gets the system's wording; AVUNERROR turns FFmpeg's negated
    // code back into the errno value.
    if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT)) {
        return systemErrorText(AVUNERROR(code));
    }
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

void quietLogging() {
    // The log level is global to the process, so setting it once is enough, whichever thread comes
    // first.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

void setPlainMatrix(SwrContext* swr, int inChannels, int outChannels) {
    if (inChannels <= 0 || outChannels <= 0 || inChannels == outChannels) {
        return;
    }
    // One row per output channel, one column per input channel. Stereo to mono gives {0.5, 0.5},
    // mono to stereo gives {1, 1}.
    std::vector<double> matrix(size_t(inChannels) * size_t(outChannels), 0.0);
    if (outChannels == 1) {
        for (int i = 0; i < inChannels; ++i) {
            matrix[size_t(i)] = 1.0 / inChannels;
        }
    } else if (inChannels == 1) {
        for (int o = 0; o < outChannels; ++o) {
            matrix[size_t(o)] = 1.0;
        }
    } else {
        return;
    }
    swr_set_matrix(swr, matrix.data(), inChannels);
}

AVChannelLayout defaultLayout(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

} // namespace SesviraKit::FFmpegSupport
