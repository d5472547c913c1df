#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Whole audio files as float samples for the speech runtimes, which take samples, not files.
namespace SesviraKit::AudioSamples {

// The file's channels added into one at `sampleRate`, from `start` to `end` seconds (whole file when
// absent). Throws SesviraError when the file cannot be opened or decoded.
std::vector<float> summed(const QString& path, double sampleRate, std::optional<double> start = std::nullopt,
                          std::optional<double> end = std::nullopt);

// The same samples of the whole file block by block as they are decoded, each handed to `consume`,
// which returns false to stop the reading there. Throws like `summed`.
void summed(const QString& path, double sampleRate, const std::function<bool(const float*, size_t)>& consume);

// The whole file downmixed to mono by the converter at `sampleRate`. Throws like `summed`.
std::vector<float> mono(const QString& path, double sampleRate);

} // namespace SesviraKit::AudioSamples
