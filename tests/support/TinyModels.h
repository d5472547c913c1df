#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

// The tiny models of write_models.py, written once per test program into a temporary folder,
// with the NumPy reference of each.
namespace TinyModels {

QString folder(const char* name); // qwen3, llama, ministral3, qwen3_moe

struct Reference {
    std::vector<int32_t> prompt;
    std::vector<std::vector<double>> logits; // every prompt position
    std::vector<int32_t> greedy;
};
Reference reference(const char* name);

// Copies a model folder so a test may change or remove it.
QString copy(const char* name, const QString& into);

} // namespace TinyModels
