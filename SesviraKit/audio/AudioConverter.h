#pragma once

#include "SesviraKit/audio/AudioFormat.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace SesviraKit {

// A persistent sample-rate and channel converter from one capture format to interleaved 32-bit
// float at a chosen rate and channel count. Its resampler history carries over from one call to
// the next, so a stream cut into buffers converts as one stream. Fewer output channels downmix.
// Not thread-safe; one converter belongs to one queue.
class AudioConverter final {
public:
    // Throws SesviraError "Audioformat nicht wandelbar: <format>" when no conversion exists.
    AudioConverter(const AudioFormat& input, double outputRate, uint32_t outputChannels);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    double outputRate() const { return outputRate_; }
    uint32_t outputChannels() const { return outputChannels_; }

    // Output frames a conversion of `frames` input frames may yield at most:
    // ceil(frames × output rate / input rate) + 64.
    int64_t outputCapacity(uint32_t frames) const;

    // Converts `frames` frames laid out as the input format describes and appends the interleaved
    // output to `out`. Returns the frames appended (may be fewer than the input while the
    // resampler fills its history). Throws SesviraError "Wandlung fehlgeschlagen".
    int64_t convert(const AudioBufferList& buffers, uint32_t frames, std::vector<float>& out);

    // Drains what the resampler still holds (end of stream) into `out`.
    int64_t flush(std::vector<float>& out);

private:
    AudioFormat input_;
    double outputRate_;
    uint32_t outputChannels_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace SesviraKit
