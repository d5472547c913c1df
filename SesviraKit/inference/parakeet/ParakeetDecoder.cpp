/*
 * Turns encoder frames into tokens by greedy search, taking the best token and the best duration
 * separately at each step. The frames are projected once up front; each step adds the projected
 * prediction to a frame, and the output layer gives the logits. Only an emitted token advances the
 * LSTM, so a blank leaves the state untouched. That state belongs to the caller and links
 * successive calls, while the decoder itself holds just references to the configuration and
 * weights, which must outlive it.
 */
#include "SesviraKit/inference/parakeet/ParakeetDecoder.h"

#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/parakeet/ParakeetWeights.h"

#include <algorithm>
#include <cmath>

namespace SesviraKit {

using Neural::matmulTransposed;
using Parakeet::applyLinear;
using Parakeet::sigmoid;

// Leaves started false and projected empty: decode sees the first and runs the start step, which
// fills the second.
ParakeetDecoderState ParakeetDecoder::makeDecoderState() const {
    ParakeetDecoderState state;
    const size_t h = size_t(config_.predictionWidth);
    state.hidden.assign(size_t(config_.predictionLayers), std::vector<float>(h, 0.0f));
    state.cell = state.hidden;
    state.output.assign(h, 0.0f);
    return state;
}

void ParakeetDecoder::predict(ParakeetDecoderState& state, int token) const {
    const ParakeetWeights& w = weights_;
    const size_t h = size_t(config_.predictionWidth);
    // A default-constructed state has no layers yet; any mismatch in their number resets the whole
    // state to zeros.
    if (state.hidden.size() != size_t(config_.predictionLayers))
        state = makeDecoderState();
    std::vector<float> x(h, 0.0f), gates(4 * h);
    const int blank = config_.vocabularySize;
    // The blank's row follows the last token's in the embedding and is read only if the weights
    // say so. Otherwise, and for ids out of range, x stays zero.
    if (token >= 0 && (token < blank || (token == blank && w.blankRowOpens)))
        std::copy_n(w.embed.data + size_t(token) * h, h, x.begin());
    for (size_t l = 0; l < state.hidden.size(); ++l) {
        matmulTransposed(x.data(), w.lstmX[l].weight.data, gates.data(), 1, 4 * h, h, w.lstmX[l].bias.data);
        // Shares the gates buffer with the product above, so each gate sums an input term and a
        // state term; the bias goes in once, with the first.
        matmulTransposed(state.hidden[l].data(), w.lstmH[l].weight.data, gates.data(), 1, 4 * h, h, nullptr,
                         0, 0, 0, true);
        for (size_t i = 0; i < h; ++i) {
            // gates holds four runs of h values: input, forget, cell candidate, output. With h =
            // 640, the forget gate of unit 5 is at 645.
            const float in = sigmoid(gates[i]), forget = sigmoid(gates[h + i]);
            const float cell = std::tanh(gates[2 * h + i]), out = sigmoid(gates[3 * h + i]);
            state.cell[l][i] = forget * state.cell[l][i] + in * cell;
            // Needs the cell value just updated, so the two assignments can't be swapped.
            state.hidden[l][i] = out * std::tanh(state.cell[l][i]);
        }
        x = state.hidden[l];
    }
    state.output = x;
    state.projected.resize(size_t(config_.jointWidth));
    applyLinear(w.jointPred, state.output.data(), state.projected.data(), 1);
    state.started = true;
}

std::vector<float> ParakeetDecoder::projectEncoder(const std::vector<float>& encoded, size_t frames) const {
    const Neural::PackedWhileUsed::Use packing(&weights_.packing);
    std::vector<float> out(frames * size_t(config_.jointWidth));
    applyLinear(weights_.jointEnc, encoded.data(), out.data(), frames);
    return out;
}

namespace {

// z = ReLU(projected frame + projected prediction) for `rows` consecutive frames.
void jointInput(const float* frames, const float* prediction, size_t rows, size_t width, float* z) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t i = 0; i < width; ++i)
            z[r * width + i] = std::max(0.0f, prediction[i] + frames[r * width + i]);
}

} // namespace

std::vector<float> ParakeetDecoder::joint(const float* projectedFrame,
                                          const ParakeetDecoderState& state) const {
    const ParakeetWeights& w = weights_;
    const size_t j = size_t(config_.jointWidth);
    std::vector<float> prediction = state.projected;
    // The state is const here, so a projection it lacks is formed in the local copy and not kept.
    if (prediction.size() != j) {
        prediction.resize(j);
        applyLinear(w.jointPred, state.output.data(), prediction.data(), 1);
    }
    std::vector<float> z(j);
    jointInput(projectedFrame, prediction.data(), 1, j, z.data());
    std::vector<float> logits(size_t(config_.vocabularySize + 1) + config_.durations.size());
    applyLinear(w.jointOut, z.data(), logits.data(), 1);
    return logits;
}

std::vector<ParakeetToken> ParakeetDecoder::decode(const std::vector<float>& encoded, size_t frames,
                                                   ParakeetDecoderState& state) const {
    // A fresh state needs this step before any frame, as the joint network adds a prediction to
    // each one.
    if (!state.started)
        predict(state, blank());
    if (state.projected.size() != size_t(config_.jointWidth)) {
        state.projected.resize(size_t(config_.jointWidth));
        applyLinear(weights_.jointPred, state.output.data(), state.projected.data(), 1);
    }
    const std::vector<float> projected = projectEncoder(encoded, frames);
    const size_t classes = size_t(config_.vocabularySize + 1), j = size_t(config_.jointWidth);
    const size_t outputs = classes + config_.durations.size();
    // The joint output product reads its whole weight matrix for each step. Blanks leave the
    // prediction as it is, so after a run of blanks the logits of the next few frames are formed
    // together, reading the weights once; each row comes out exactly as it would alone.
    constexpr size_t maxLookahead = 8;
    std::vector<float> z(maxLookahead * j), logits(maxLookahead * outputs);
    size_t batchFirst = 0, batchRows = 0, blanks = 0;
    std::vector<ParakeetToken> tokens;
    size_t t = 0;
    int steps = 0;
    while (t < frames) {
        // A duration can jump past the rows formed ahead, and batchRows = 0 makes this true for
        // any t.
        if (t < batchFirst || t >= batchFirst + batchRows) {
            batchFirst = t;
            // Grows with the run of blanks: one row after a token, four after three blanks, eight
            // at most. With five blanks and two frames left it is min(8, 6, 2) = 2.
            batchRows = std::min({maxLookahead, blanks + 1, frames - t});
            jointInput(projected.data() + t * j, state.projected.data(), batchRows, j, z.data());
            applyLinear(weights_.jointOut, z.data(), logits.data(), batchRows);
        }
        const float* row = logits.data() + (t - batchFirst) * outputs;
        // On a tie the first maximum wins, so a token beats the blank, which comes last.
        const int best = int(std::max_element(row, row + classes) - row);
        const int durationIndex = int(std::max_element(row + classes, row + outputs) - row - long(classes));
        const int duration = config_.durations[size_t(durationIndex)];
        if (best != blank()) {
            double sum = 0;
            // Softmax probability of the chosen token among the token classes alone, without the
            // durations. Subtracting the top logit keeps each exponent at or below zero, so exp
            // can't overflow; two equal logits and nothing else near give 1 / (1 + 1) = 0.5.
            const float top = row[best];
            for (size_t i = 0; i < classes; ++i)
                sum += std::exp(double(row[i] - top));
            tokens.push_back({best, int(t), duration, float(1.0 / sum)});
            predict(state, best);
            // predict has changed the projection, so rows formed ahead with the old one are stale,
            // even for this same frame when the duration is 0.
            batchRows = 0;
            blanks = 0;
        } else {
            ++blanks;
        }
        if (duration > 0) {
            t += size_t(duration);
            // maxSymbols limits the steps spent on one frame, so the count restarts whenever t
            // moves.
            steps = 0;
        } else if (++steps >= config_.maxSymbols) {
            // Without this forced step, a run of zero durations would hold the loop on one frame
            // forever: a blank changes nothing, so the same row would give the same choice again.
            t += 1;
            steps = 0;
        }
    }
    return tokens;
}

} // namespace SesviraKit
