/*
 * Turns audio files into float samples, gathered in one vector or handed on block by block. Both
 * forms of summed() run through summedBlocks(), which seeks to the first frame and adds the
 * channels itself. mono() leaves the downmix to MonoReader, so its levels can differ from those of
 * summed().
 */
#include "SesviraKit/audio/AudioSamples.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/MonoReader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace SesviraKit::AudioSamples {

namespace {

// Blocks of the channels' sums from `first` up to `last`, handed to `consume` until it returns false.
void summedBlocks(const QString& path, double sampleRate, int64_t first, int64_t last,
                  const std::function<bool(const float*, size_t)>& consume) {
    AudioFile file(path);
    const uint32_t channels = std::max<uint32_t>(1, file.channelCount());
    // The rate is converted but the file's own channel count is kept, so the loop below can add
    // the channels itself.
    file.setOutputFormat(sampleRate, channels);
    std::vector<float> block, sums;
    // Start where asked instead of decoding everything before it.
    file.seek(first);
    int64_t position = first;
    constexpr int64_t blockFrames = 1 << 16;
    while (position < last) {
        block.clear();
        // The last request is cut to what is left: for 100000 frames, 65536 are asked for first,
        // then 34464.
        const int64_t got = file.read(block, std::min(blockFrames, last - position));
        if (got <= 0)
            break;
        sums.clear();
        for (int64_t f = 0; f < got; ++f, ++position) {
            if (position < first)
                continue;
            // A plain sum, not an average: two channels at 0.5 give 1.0, so results can go beyond
            // 1.0.
            float sum = 0;
            for (uint32_t c = 0; c < channels; ++c)
                sum += block[size_t(f) * channels + c];
            sums.push_back(sum);
        }
        if (!sums.empty() && !consume(sums.data(), sums.size()))
            break;
    }
}

} // namespace

std::vector<float> summed(const QString& path, double sampleRate, std::optional<double> start,
                          std::optional<double> end) {
    // Seconds are rounded to frame numbers: 1.5 s at 16000 Hz is frame 24000. A negative start
    // counts as 0.
    const int64_t first = start ? std::max<int64_t>(0, int64_t(std::llround(*start * sampleRate))) : 0;
    const int64_t last = end ? int64_t(std::llround(*end * sampleRate)) : std::numeric_limits<int64_t>::max();
    std::vector<float> out;
    summedBlocks(path, sampleRate, first, last, [&out](const float* samples, size_t count) {
        out.insert(out.end(), samples, samples + count);
        return true;
    });
    return out;
}

void summed(const QString& path, double sampleRate,
            const std::function<bool(const float*, size_t)>& consume) {
    summedBlocks(path, sampleRate, 0, std::numeric_limits<int64_t>::max(), consume);
}

std::vector<float> mono(const QString& path, double sampleRate) {
    MonoReader reader(path, sampleRate);
    std::vector<float> samples;
    while (const std::optional<std::vector<float>> block = reader.read(1 << 16))
        samples.insert(samples.end(), block->begin(), block->end());
    return samples;
}

} // namespace SesviraKit::AudioSamples
