#include "SesviraKit/inference/diarization/DiarizationClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace SesviraKit::Diarization {

const std::array<SpeakerSet, powersetClasses>& powersetTable() {
    static const std::array<SpeakerSet, powersetClasses> table{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};
    return table;
}

LocalActivity decodePowerset(const float* logits, size_t frames) {
    LocalActivity activity;
    activity.frames = frames;
    activity.values.assign(frames * localSpeakers, 0.0f);
    for (size_t f = 0; f < frames; ++f) {
        const float* row = logits + f * powersetClasses;
        const int best = int(std::max_element(row, row + powersetClasses) - row);
        for (int s = 0; s < localSpeakers; ++s) {
            activity.values[f * localSpeakers + s] = powersetTable()[best][s] ? 1.0f : 0.0f;
        }
    }
    return activity;
}

std::vector<bool> embeddingMask(const LocalActivity& activity, int speaker, size_t minimumFrames) {
    std::vector<bool> alone(activity.frames, false);
    std::vector<bool> any(activity.frames, false);
    size_t aloneCount = 0;
    size_t anyCount = 0;
    for (size_t f = 0; f < activity.frames; ++f) {
        if (activity.at(f, speaker) <= 0) {
            continue;
        }
        any[f] = true;
        ++anyCount;
        int others = 0;
        for (int s = 0; s < localSpeakers; ++s) {
            others += (s != speaker && activity.at(f, s) > 0) ? 1 : 0;
        }
        if (others == 0) {
            alone[f] = true;
            ++aloneCount;
        }
    }
    if (anyCount == 0) {
        return {};
    }
    return aloneCount >= minimumFrames ? alone : any;
}

void normalize(std::vector<float>& x) {
    double sum = 0;
    for (float v : x) {
        sum += double(v) * v;
    }
    if (sum <= 0) {
        return;
    }
    const float scale = float(1.0 / std::sqrt(sum));
    for (float& v : x) {
        v *= scale;
    }
}

namespace {

struct Cluster {
    std::vector<double> sum; // of the normalised members; the centroid's direction
    std::set<size_t> windows;
    std::vector<size_t> members;
    bool alive = true;
};

double cosineDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na <= 0 || nb <= 0) {
        return 1.0;
    }
    return 1.0 - dot / std::sqrt(na * nb);
}

bool overlap(const std::set<size_t>& a, const std::set<size_t>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) {
            return true;
        }
        *i < *j ? ++i : ++j;
    }
    return false;
}

void merge(Cluster& into, Cluster& from) {
    for (size_t i = 0; i < into.sum.size() && i < from.sum.size(); ++i) {
        into.sum[i] += from.sum[i];
    }
    into.windows.insert(from.windows.begin(), from.windows.end());
    into.members.insert(into.members.end(), from.members.begin(), from.members.end());
    from.alive = false;
}

constexpr double blocked = std::numeric_limits<double>::infinity();

// Merges the nearest pair of clusters by their centroids until none is nearer than `threshold`.
void agglomerate(std::vector<Cluster>& clusters, double threshold) {
    const size_t n = clusters.size();
    // Pairwise centroid distances; a pair sharing a window may never merge.
    std::vector<float> distance(n * n, float(blocked));
    const auto refresh = [&](size_t a, size_t b) {
        const double d = overlap(clusters[a].windows, clusters[b].windows)
                             ? blocked
                             : cosineDistance(clusters[a].sum, clusters[b].sum);
        distance[a * n + b] = distance[b * n + a] = float(d);
    };
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a + 1; b < n; ++b) {
            refresh(a, b);
        }
    }
    // Each row's nearest partner, so a merge only rescans the rows it touched (an hour of audio
    // gives a few thousand embeddings). Lambdas rather than members: the rows' loops keep the
    // sizes and data in registers.
    std::vector<double> rowMin(n, blocked);
    std::vector<size_t> rowArg(n, 0);
    const auto rescan = [&](size_t a) {
        rowMin[a] = blocked;
        for (size_t b = 0; b < n; ++b) {
            if (b != a && clusters[b].alive && distance[a * n + b] < rowMin[a]) {
                rowMin[a] = distance[a * n + b];
                rowArg[a] = b;
            }
        }
    };
    for (size_t a = 0; a < n; ++a) {
        rescan(a);
    }
    while (true) {
        double best = blocked;
        size_t ba = 0;
        for (size_t a = 0; a < n; ++a) {
            if (clusters[a].alive && rowMin[a] < best) {
                best = rowMin[a];
                ba = a;
            }
        }
        if (best >= threshold) {
            break;
        }
        size_t bb = rowArg[ba];
        if (bb < ba) {
            std::swap(ba, bb);
        }
        merge(clusters[ba], clusters[bb]);
        rowMin[bb] = blocked;
        for (size_t c = 0; c < n; ++c) {
            if (c != ba && clusters[c].alive) {
                refresh(ba, c);
            }
        }
        rescan(ba);
        for (size_t c = 0; c < n; ++c) {
            if (c == ba || !clusters[c].alive) {
                continue;
            }
            if (rowArg[c] == ba || rowArg[c] == bb) {
                rescan(c);
            } else if (distance[c * n + ba] < rowMin[c]) {
                rowMin[c] = distance[c * n + ba];
                rowArg[c] = ba;
            }
        }
    }
}

// Tiny clusters join the nearest large one they do not conflict with, else the nearest large one.
void absorbTinyClusters(std::vector<Cluster>& clusters, size_t minimumSize) {
    const size_t n = clusters.size();
    std::vector<size_t> large;
    for (size_t c = 0; c < n; ++c) {
        if (clusters[c].alive && clusters[c].members.size() >= minimumSize) {
            large.push_back(c);
        }
    }
    if (large.empty()) {
        return;
    }
    for (size_t c = 0; c < n; ++c) {
        if (!clusters[c].alive || clusters[c].members.size() >= minimumSize) {
            continue;
        }
        size_t target = large.front();
        double nearest = blocked;
        bool nearestFree = false;
        for (size_t l : large) {
            const double d = cosineDistance(clusters[c].sum, clusters[l].sum);
            const bool free = !overlap(clusters[c].windows, clusters[l].windows);
            if ((free && !nearestFree) || (free == nearestFree && d < nearest)) {
                nearest = d;
                nearestFree = free;
                target = l;
            }
        }
        if (nearestFree) {
            merge(clusters[target], clusters[c]);
        }
    }
}

// Each embedding's cluster, numbered in the order of the embeddings.
std::vector<int> labelsOf(const std::vector<Cluster>& clusters) {
    const size_t n = clusters.size();
    std::vector<int> labels(n, -1);
    int next = 0;
    std::vector<int> clusterLabel(n, -1);
    std::vector<size_t> owner(n);
    for (size_t c = 0; c < n; ++c) {
        if (clusters[c].alive) {
            for (size_t m : clusters[c].members) {
                owner[m] = c;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (clusterLabel[owner[i]] < 0) {
            clusterLabel[owner[i]] = next++;
        }
        labels[i] = clusterLabel[owner[i]];
    }
    return labels;
}

} // namespace

std::vector<int> clusterEmbeddings(const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<size_t>& window, const ClusteringOptions& options) {
    const size_t n = embeddings.size();
    std::vector<Cluster> clusters(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<float> unit = embeddings[i];
        normalize(unit);
        clusters[i].sum.assign(unit.begin(), unit.end());
        clusters[i].windows.insert(i < window.size() ? window[i] : i);
        clusters[i].members = {i};
    }
    agglomerate(clusters, options.threshold);
    absorbTinyClusters(clusters, options.minimumClusterSize);
    return labelsOf(clusters);
}

std::vector<SpeakerRun> reconstruct(const std::vector<PlacedWindow>& windows, size_t totalFrames,
                                    int speakers) {
    std::vector<double> activity(totalFrames * size_t(std::max(speakers, 0)), 0.0);
    std::vector<double> localCount(totalFrames, 0.0);
    std::vector<int> covering(totalFrames, 0);
    for (const PlacedWindow& w : windows) {
        for (size_t f = 0; f < w.activity.frames; ++f) {
            const size_t g = w.startFrame + f;
            if (g >= totalFrames) {
                break;
            }
            ++covering[g];
            for (int s = 0; s < localSpeakers; ++s) {
                const float a = w.activity.at(f, s);
                localCount[g] += a > 0 ? 1 : 0;
                if (w.speaker[s] >= 0 && w.speaker[s] < speakers) {
                    activity[g * speakers + w.speaker[s]] += a;
                }
            }
        }
    }
    std::vector<SpeakerRun> runs;
    std::vector<long> open(size_t(std::max(speakers, 0)), -1);
    std::vector<int> order(size_t(std::max(speakers, 0)));
    const auto close = [&](int s, size_t end) {
        if (open[s] >= 0) {
            runs.push_back({s, size_t(open[s]), end});
            open[s] = -1;
        }
    };
    for (size_t g = 0; g < totalFrames; ++g) {
        std::vector<bool> active(size_t(std::max(speakers, 0)), false);
        if (covering[g] > 0) {
            const int count = int(std::lround(localCount[g] / covering[g]));
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return activity[g * speakers + a] > activity[g * speakers + b];
            });
            for (int k = 0; k < count && k < speakers; ++k) {
                if (activity[g * speakers + order[k]] > 0) {
                    active[order[k]] = true;
                }
            }
        }
        for (int s = 0; s < speakers; ++s) {
            if (active[s] && open[s] < 0) {
                open[s] = long(g);
            } else if (!active[s]) {
                close(s, g);
            }
        }
    }
    for (int s = 0; s < speakers; ++s) {
        close(s, totalFrames);
    }
    std::sort(runs.begin(), runs.end(), [](const SpeakerRun& a, const SpeakerRun& b) {
        return a.startFrame != b.startFrame ? a.startFrame < b.startFrame : a.speaker < b.speaker;
    });
    return runs;
}

} // namespace SesviraKit::Diarization
