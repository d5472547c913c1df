#pragma once

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace SesviraKit {

// One stretch of one speaker as the offline diarizer finds it, in seconds from the file's start.
struct DiarizationSegment {
    QString speakerId;
    std::vector<float> embedding; // may be empty
    float start = 0;
    float end = 0;
};

struct DiarizationResult {
    std::vector<DiarizationSegment> segments;
    // Speaker id to its normalised voice centroid, when the diarizer keeps one.
    std::optional<std::map<QString, std::vector<float>>> speakerDatabase;
};

} // namespace SesviraKit
