#include "SesviraKit/audio/AudioConverter.h"

#include "SesviraKit/audio/FFmpegSupport.h"
#include "SesviraKit/core/SesviraError.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace SesviraKit {

namespace {

AVSampleFormat sampleFormatOf(const AudioFormat& format) {
    AVSampleFormat packed = AV_SAMPLE_FMT_FLT;
    switch (format.sampleType) {
    case AudioFormat::SampleType::float32:
        packed = AV_SAMPLE_FMT_FLT;
        break;
    case AudioFormat::SampleType::int16:
        packed = AV_SAMPLE_FMT_S16;
        break;
    case AudioFormat::SampleType::int32:
        packed = AV_SAMPLE_FMT_S32;
        break;
    }
    return (format.interleaved || format.channels == 1) ? packed : av_get_planar_sample_fmt(packed);
}

} // namespace

QString AudioFormat::description() const {
    QString type;
    switch (sampleType) {
    case SampleType::float32:
        type = QStringLiteral("Float32");
        break;
    case SampleType::int16:
        type = QStringLiteral("Int16");
        break;
    case SampleType::int32:
        type = QStringLiteral("Int32");
        break;
    }
    return QStringLiteral("%1 ch, %2 Hz, %3, %4")
        .arg(channels)
        .arg(sampleRate, 0, 'g', 10)
        .arg(type, interleaved ? QStringLiteral("interleaved") : QStringLiteral("deinterleaved"));
}

struct AudioConverter::Impl {
    SwrContext* swr = nullptr;
    ~Impl() { swr_free(&swr); }
};

AudioConverter::AudioConverter(const AudioFormat& input, double outputRate, uint32_t outputChannels)
    : input_(input)
    , outputRate_(outputRate)
    , outputChannels_(outputChannels)
    , impl_(std::make_unique<Impl>()) {
    FFmpegSupport::quietLogging();
    const auto fail = [&] {
        return SesviraError::message(
            QStringLiteral("Audioformat nicht wandelbar: %1").arg(input.description()));
    };
    if (input.channels == 0 || input.channels > AudioBufferList::maxBuffers || input.sampleRate < 1 ||
        input.sampleRate > 768000 || outputChannels == 0 || outputChannels > 8 || outputRate < 1) {
        throw fail();
    }
    AVChannelLayout inLayout = FFmpegSupport::defaultLayout(int(input.channels));
    AVChannelLayout outLayout = FFmpegSupport::defaultLayout(int(outputChannels));
    int ret =
        swr_alloc_set_opts2(&impl_->swr, &outLayout, AV_SAMPLE_FMT_FLT, int(std::lround(outputRate)),
                            &inLayout, sampleFormatOf(input), int(std::lround(input.sampleRate)), 0, nullptr);
    if (ret >= 0) {
        FFmpegSupport::setPlainMatrix(impl_->swr, int(input.channels), int(outputChannels));
        ret = swr_init(impl_->swr);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0) {
        throw fail();
    }
}

AudioConverter::~AudioConverter() = default;

int64_t AudioConverter::outputCapacity(uint32_t frames) const {
    return int64_t(std::ceil(double(frames) * outputRate_ / input_.sampleRate)) + 64;
}

int64_t AudioConverter::convert(const AudioBufferList& buffers, uint32_t frames, std::vector<float>& out) {
    const uint32_t needed = input_.bufferCount();
    const uint8_t* planes[AudioBufferList::maxBuffers] = {};
    if (buffers.count < needed) {
        throw SesviraError::message(QStringLiteral("Wandlung fehlgeschlagen"));
    }
    const size_t bytes = size_t(frames) * input_.bytesPerFrame();
    for (uint32_t i = 0; i < needed; ++i) {
        if (!buffers.buffers[i].data || buffers.buffers[i].bytes < bytes) {
            throw SesviraError::message(QStringLiteral("Wandlung fehlgeschlagen"));
        }
        planes[i] = static_cast<const uint8_t*>(buffers.buffers[i].data);
    }
    const int64_t capacity =
        std::max<int64_t>(outputCapacity(frames), swr_get_out_samples(impl_->swr, int(frames)));
    const size_t old = out.size();
    out.resize(old + size_t(capacity) * outputChannels_);
    uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + old);
    const int got = swr_convert(impl_->swr, &target, int(capacity), planes, int(frames));
    if (got < 0) {
        out.resize(old);
        throw SesviraError::message(QStringLiteral("Wandlung fehlgeschlagen"));
    }
    out.resize(old + size_t(got) * outputChannels_);
    return got;
}

int64_t AudioConverter::flush(std::vector<float>& out) {
    int64_t total = 0;
    for (;;) {
        const int capacity = swr_get_out_samples(impl_->swr, 0);
        if (capacity <= 0) {
            return total;
        }
        const size_t old = out.size();
        out.resize(old + size_t(capacity) * outputChannels_);
        uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + old);
        const int got = swr_convert(impl_->swr, &target, capacity, nullptr, 0);
        out.resize(old + size_t(std::max(got, 0)) * outputChannels_);
        if (got <= 0) {
            return total;
        }
        total += got;
    }
}

} // namespace SesviraKit
