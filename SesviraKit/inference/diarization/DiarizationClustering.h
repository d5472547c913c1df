#pragma once

#include <array>
#include <cstddef>
#include <vector>

// The model-free parts of the offline diarizer: powerset decoding of the segmentation output,
// the frames a local speaker's embedding pools over, clustering of the window embeddings into
// speakers and the reconstruction of per-frame speakers from overlapping windows.
namespace SesviraKit::Diarization {

constexpr int localSpeakers = 3;
constexpr int powersetClasses = 7;

// Class k of the segmentation output as the set of local speakers it stands for:
// none, 1, 2, 3, 1+2, 1+3, 2+3.
using SpeakerSet = std::array<bool, localSpeakers>;
const std::array<SpeakerSet, powersetClasses>& powersetTable();

// frames × localSpeakers, 1 where the speaker talks.
struct LocalActivity {
    size_t frames = 0;
    std::vector<float> values; // frame-major

    float at(size_t frame, int speaker) const { return values[frame * localSpeakers + speaker]; }
};

// Arg-max class per frame of `logits` [frames × 7], as local speaker activity.
LocalActivity decodePowerset(const float* logits, size_t frames);

// Frames where only `speaker` talks; all its frames when fewer than `minimumFrames` of those exist.
// Empty when the speaker never talks.
std::vector<bool> embeddingMask(const LocalActivity& activity, int speaker, size_t minimumFrames);

struct ClusteringOptions {
    float threshold = 0.7f;        // cosine distance at which merging stops
    size_t minimumClusterSize = 2; // smaller clusters join the nearest larger one
};

// Agglomerative clustering on cosine distance with centroid linkage. `window[i]` is the window
// embedding i came from: two embeddings of one window never end in one cluster. Returns one label
// per embedding, numbered in order of first appearance.
std::vector<int> clusterEmbeddings(const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<size_t>& window, const ClusteringOptions& options = {});

// One window's local activity placed on the global frame grid, with the global speaker (cluster)
// of each local speaker, -1 where the local speaker is not used.
struct PlacedWindow {
    size_t startFrame = 0;
    LocalActivity activity;
    std::array<int, localSpeakers> speaker{-1, -1, -1};
};

struct SpeakerRun {
    int speaker = 0;
    size_t startFrame = 0;
    size_t endFrame = 0; // exclusive
};

// Per global frame the speakers with the highest activity averaged over the windows covering it,
// as many as the rounded average number of active local speakers there; returned as runs sorted by
// start frame, then speaker.
std::vector<SpeakerRun> reconstruct(const std::vector<PlacedWindow>& windows, size_t totalFrames,
                                    int speakers);

// x / |x|; a zero vector stays zero.
void normalize(std::vector<float>& x);

} // namespace SesviraKit::Diarization
