#include "SesviraKit/audio/Mixer.h"

#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/audio/MonoReader.h"
#include "SesviraKit/core/SesviraError.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace SesviraKit::Mixer {

namespace {

constexpr size_t blockFrames = 16384;

struct Lane {
    std::unique_ptr<MonoReader> reader;
    int64_t leadIn = 0;         // silence still to put before the track, in frames
    std::vector<float> pending; // samples waiting for a block
    size_t pendingPos = 0;
    bool finished = false;
    float peak = 0;

    size_t available() const { return pending.size() - pendingPos; }

    void compact() {
        if (pendingPos > 0) {
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pendingPos));
            pendingPos = 0;
        }
    }

    // One fill step: silence before the track, or one read from it.
    void fill() {
        compact();
        if (leadIn > 0) {
            const int64_t count = std::min<int64_t>(leadIn, int64_t(blockFrames));
            pending.insert(pending.end(), size_t(count), 0.0f);
            leadIn -= count;
            return;
        }
        auto samples = reader->read(uint32_t(blockFrames));
        if (!samples || samples->empty()) {
            finished = true;
            return;
        }
        for (float s : *samples) {
            peak = std::max(peak, std::fabs(s));
        }
        pending.insert(pending.end(), samples->begin(), samples->end());
    }
};

// A failure while a track is read names that track, so the caller can mix the others.
void fillLane(Lane& lane, size_t index) {
    try {
        lane.fill();
    } catch (const SesviraError& error) {
        throw TrackReadError(error, index);
    } catch (const std::bad_alloc&) {
        throw TrackReadError(
            SesviraError::message(QStringLiteral("Nicht genug Arbeitsspeicher zum Lesen der Spur.")), index);
    }
}

std::vector<float> mixTracks(const TrackList& tracks, const QString& output, const Progress& progress,
                             double sampleRate) {
    std::vector<Lane> lanes;
    lanes.reserve(tracks.size());
    int64_t total = 0;
    for (const TrackEntry& track : tracks) {
        Lane lane;
        lane.reader = std::make_unique<MonoReader>(track.path, sampleRate);
        const double offset = std::isfinite(track.offset) && track.offset > 0 ? track.offset : 0.0;
        lane.leadIn = std::llround(offset * sampleRate);
        const double fileRate = lane.reader->fileSampleRate();
        if (fileRate > 0) {
            const int64_t length = lane.reader->fileLength();
            total = std::max(total, int64_t(double(length) * sampleRate / fileRate) + lane.leadIn);
        }
        lanes.push_back(std::move(lane));
    }

    AudioFileWriter::Options options;
    options.sampleRate = sampleRate;
    options.channels = 1;
    options.bitRate = 96000;
    AudioFileWriter writer(output, options);

    std::vector<float> block;
    block.reserve(blockFrames);
    int64_t last = -1;
    int64_t written = 0;
    for (;;) {
        for (size_t index = 0; index < lanes.size(); ++index) {
            Lane& lane = lanes[index];
            if (!lane.finished && lane.available() < blockFrames) {
                fillLane(lane, index);
            }
        }
        const bool open = std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return !l.finished; });
        if (open && std::any_of(lanes.begin(), lanes.end(),
                                [](const Lane& l) { return !l.finished && l.available() < blockFrames; })) {
            continue;
        }
        size_t length = blockFrames;
        if (!open) {
            length = 0;
            for (const Lane& lane : lanes) {
                length = std::max(length, lane.available());
            }
            length = std::min(length, blockFrames);
            if (length == 0) {
                break;
            }
        }
        block.assign(length, 0.0f);
        for (Lane& lane : lanes) {
            const size_t count = std::min(lane.available(), length);
            const float* source = lane.pending.data() + lane.pendingPos;
            for (size_t i = 0; i < count; ++i) {
                block[i] += source[i];
            }
            lane.pendingPos += count;
        }
        for (float& sample : block) {
            sample = std::clamp(sample, -1.0f, 1.0f);
        }
        writer.write(block.data(), int64_t(length));
        written += int64_t(length);
        if (progress && total > 0) {
            const int64_t percent = written * 100 / total;
            if (percent > last) {
                progress(std::min(double(percent) / 100.0, 1.0));
                last = percent;
            }
        }
    }
    writer.close();

    std::vector<float> peaks;
    peaks.reserve(lanes.size());
    for (const Lane& lane : lanes) {
        peaks.push_back(lane.peak);
    }
    return peaks;
}

} // namespace

std::vector<float> mix(const TrackList& tracks, const QString& output, const Progress& progress,
                       double sampleRate) {
    if (tracks.empty()) {
        throw SesviraError::message(QStringLiteral("Keine Spur zum Mischen."));
    }
    try {
        return mixTracks(tracks, output, progress, sampleRate);
    } catch (const std::bad_alloc&) {
        // A shorter mix would look complete to the user; better to say so and keep the tracks.
        throw SesviraError::message(QStringLiteral("Nicht genug Arbeitsspeicher zum Mischen der Spuren."));
    }
}

} // namespace SesviraKit::Mixer
