#pragma once

#include "SesviraKit/inference/neural/SafetensorsFile.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SesviraKit::Diarization {

// One network's model folder: "config.json" and the tensors of its safetensors files. The files
// are outside input: every failure is a German SesviraError naming the folder, and values are
// only read after their shapes have been checked.
class ModelFiles {
public:
    // Reads the configuration and every safetensors header of the folder (data mapped, not read).
    static ModelFiles open(const QString& folder);
    static QJsonObject readConfig(const QString& folder);
    static QStringList weightFiles(const QString& folder);
    static QString damaged(const QString& folder, const QString& detail);

    const QString& folder() const { return folder_; }
    const QJsonObject& config() const { return config_; }
    [[noreturn]] void fail(const QString& detail) const;

    bool has(const std::string& name) const { return find(name) != nullptr; }
    const SafetensorsFile::Tensor* find(const std::string& name) const;
    // The tensor's shape; fails when the file lacks it.
    const std::vector<int64_t>& shape(const std::string& name) const;
    // The tensor's values as float32 after its shape is checked against `expected`.
    std::vector<float> values(const std::string& name, const std::vector<int64_t>& expected) const;

    // A whole number of the configuration at `path` (nested keys); absent: nullopt. Present but
    // not a whole number within [minimum, maximum]: fails.
    std::optional<int64_t> integer(const QStringList& path, int64_t minimum, int64_t maximum) const;
    // A list of such numbers; absent: nullopt.
    std::optional<std::vector<int64_t>> integers(const QStringList& path, int64_t minimum,
                                                 int64_t maximum) const;
    std::optional<double> number(const QStringList& path) const;
    std::optional<bool> flag(const QStringList& path) const;

private:
    ModelFiles() = default;
    QJsonValue lookup(const QStringList& path) const;

    QString folder_;
    QJsonObject config_;
    std::vector<SafetensorsFile> files_;
};

// "[a, b, c]" for error texts.
QString shapeText(const std::vector<int64_t>& shape);

} // namespace SesviraKit::Diarization
