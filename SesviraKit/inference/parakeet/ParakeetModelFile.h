#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"
#include "SesviraKit/inference/parakeet/ParakeetWeights.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace SesviraKit {

// A Parakeet model folder in either published layout: NeMo's (config.json with the model's settings
// and vocabulary, as the MLX conversion keeps it) or transformers' ParakeetForTDT (config.json,
// tokenizer.json, the feature extractor's settings, PyTorch tensor names and axes), both with
// model.safetensors, whose tensors come under NeMo's names and in the runtime's order. Every shape
// and setting is checked against the others before anything is allocated; damage gives a German
// SesviraError.
class ParakeetModelFile {
public:
    // Without `mapWeights` only the settings and every tensor's name, type and shape are read (a
    // check on headers alone); with it every weight is read, checked to be finite, and the
    // matrices the encoder's products read packed are left to a Packing.
    static ParakeetModelFile read(const QString& folder, bool mapWeights = true);

    ParakeetConfig config;
    QStringList vocabulary;
    std::unique_ptr<ParakeetWeights> weights;
};

} // namespace SesviraKit
