#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Tiny Parakeet models in the real folder layout, written by the NumPy reference, and the
// reference's own results for comparison.
namespace TinyParakeet {

// Runs tests/inference/parakeet/parakeet_reference.py with the arguments.
bool reference(const QStringList& arguments);
// Writes config.json and model.safetensors of a tiny model into `folder`.
bool writeModel(const QString& folder, int seed = 3);
// Tones of changing pitch in 0.4 s steps, every fourth step nearly silent.
std::vector<float> signal(double seconds);

} // namespace TinyParakeet
