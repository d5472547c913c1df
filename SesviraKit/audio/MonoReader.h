#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace SesviraKit {

class AudioFile;

// Reads any audio file as mono 32-bit float at a sample rate of the caller's choice; several
// channels are downmixed. Used from one thread at a time.
class MonoReader final {
public:
    // Throws SesviraError when the file cannot be opened or converted.
    MonoReader(const QString& path, double sampleRate);
    ~MonoReader();
    MonoReader(const MonoReader&) = delete;
    MonoReader& operator=(const MonoReader&) = delete;

    // The next at most `frames` frames; none at the end of the file, and at every read after it.
    // Throws SesviraError when reading or decoding fails.
    std::optional<std::vector<float>> read(uint32_t frames);

    double sampleRate() const { return sampleRate_; }
    // The file's length in frames at its own rate, and that rate.
    int64_t fileLength();
    double fileSampleRate() const;

private:
    double sampleRate_;
    std::unique_ptr<AudioFile> file_;
    bool finished_ = false;
};

} // namespace SesviraKit
