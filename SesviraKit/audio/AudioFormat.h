#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace SesviraKit {

// The sample layout of a PCM stream as the capture side delivers it. Plain value; equality is
// field by field, so a changed rate, channel count or sample type is a format change.
struct AudioFormat {
    enum class SampleType { float32, int16, int32 };

    double sampleRate = 48000.0;
    uint32_t channels = 1;
    SampleType sampleType = SampleType::float32;
    bool interleaved = false;

    // 32-bit float, non-interleaved: the processing format of tracks and readers.
    static AudioFormat processing(double rate, uint32_t channelCount) {
        return AudioFormat{rate, channelCount, SampleType::float32, false};
    }

    size_t bytesPerSample() const { return sampleType == SampleType::int16 ? 2 : 4; }
    // Bytes one frame takes in one buffer of the buffer list.
    size_t bytesPerFrame() const { return bytesPerSample() * (interleaved ? channels : 1); }
    // Buffers in a buffer list of this format: one per channel, or one for interleaved samples.
    uint32_t bufferCount() const { return interleaved ? 1 : channels; }
    bool isFloat() const { return sampleType == SampleType::float32; }

    // For log lines, e.g. "2 ch, 44100 Hz, Float32, interleaved".
    QString description() const;

    bool operator==(const AudioFormat&) const = default;
};

// A borrowed view of PCM samples: one buffer per channel (non-interleaved) or one buffer
// (interleaved). Sizes are in bytes.
struct AudioBufferList {
    static constexpr uint32_t maxBuffers = 8;
    struct Buffer {
        void* data = nullptr;
        uint32_t bytes = 0;
    };
    uint32_t count = 0;
    Buffer buffers[maxBuffers];
};

} // namespace SesviraKit
