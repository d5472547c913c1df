#include "SesviraKit/audio/MonoReader.h"

#include "SesviraKit/audio/AudioFile.h"

namespace SesviraKit {

MonoReader::MonoReader(const QString& path, double sampleRate)
    : sampleRate_(sampleRate)
    , file_(std::make_unique<AudioFile>(path)) {
    file_->setOutputFormat(sampleRate, 1);
}

MonoReader::~MonoReader() = default;

std::optional<std::vector<float>> MonoReader::read(uint32_t frames) {
    if (finished_ || frames == 0) {
        return std::nullopt;
    }
    std::vector<float> samples;
    samples.reserve(frames);
    if (file_->read(samples, frames) == 0) {
        finished_ = true;
        return std::nullopt;
    }
    return samples;
}

int64_t MonoReader::fileLength() {
    return file_->length();
}

double MonoReader::fileSampleRate() const {
    return file_->sampleRate();
}

} // namespace SesviraKit
