/*
 * Opens a model folder and hands out its tensors and configuration values after checking them.
 * `open` reads the configuration first and then the weight files; the tensor readers go through
 * `find`, the configuration readers through `lookup`. Problems detected here end in an exception
 * whose text is built by `damaged`, mostly by way of `fail`. Absent configuration entries are not
 * errors: they come back as nullopt, and the caller decides what that means.
 */
#include "SesviraKit/inference/diarization/DiarizationModelFiles.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace SesviraKit::Diarization {

QString ModelFiles::damaged(const QString& folder, const QString& detail) {
    // Both arguments are filled in by one call, so a "%2" inside the folder name is not mistaken
    // for a placeholder.
    return QStringLiteral("Das Sprechertrennungsmodell in „%1“ ist beschädigt: %2").arg(folder, detail);
}

QStringList ModelFiles::weightFiles(const QString& folder) {
    // Bare file names without the folder, sorted by name and not searched for in subfolders. The
    // sorting fixes the order in which `find` looks through the files.
    return QDir(folder).entryList({QStringLiteral("*.safetensors")}, QDir::Files, QDir::Name);
}

QJsonObject ModelFiles::readConfig(const QString& folder) {
    // A configuration is a few hundred bytes; anything far larger is not one.
    FileSystem::ReadFailure failure{};
    const auto bytes =
        FileSystem::readRegular(QDir(folder).filePath(QStringLiteral("config.json")), 1 << 20, &failure);
    // Size is tested first because the next branch reports whatever other read failure occurred as
    // a missing file.
    if (!bytes && failure == FileSystem::ReadFailure::tooLarge) {
        throw SesviraError::message(damaged(folder, QStringLiteral("„config.json“ ist zu groß.")));
    }
    if (!bytes) {
        throw SesviraError::message(damaged(folder, QStringLiteral("„config.json“ fehlt.")));
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    // Text that does not parse yields a null document, so malformed JSON and a top-level array end
    // in the same message.
    if (!document.isObject()) {
        throw SesviraError::message(damaged(folder, QStringLiteral("„config.json“ ist kein JSON-Objekt.")));
    }
    return document.object();
}

ModelFiles ModelFiles::open(const QString& folder) {
    ModelFiles files;
    // Set before anything can fail, because `fail` names this folder in its text.
    files.folder_ = folder;
    files.config_ = readConfig(folder);
    const QStringList names = weightFiles(folder);
    if (names.isEmpty()) {
        files.fail(QStringLiteral("Es gibt keine Gewichtsdatei."));
    }
    for (const QString& name : names) {
        files.files_.push_back(SafetensorsFile::open(QDir(folder).filePath(name)));
    }
    return files;
}

void ModelFiles::fail(const QString& detail) const {
    throw SesviraError::message(damaged(folder_, detail));
}

const SafetensorsFile::Tensor* ModelFiles::find(const std::string& name) const {
    // The first file that holds the name wins: a tensor present in both "a.safetensors" and
    // "b.safetensors" is taken from "a.safetensors".
    for (const SafetensorsFile& file : files_) {
        if (const SafetensorsFile::Tensor* tensor = file.find(name)) {
            return tensor;
        }
    }
    return nullptr;
}

const std::vector<int64_t>& ModelFiles::shape(const std::string& name) const {
    const SafetensorsFile::Tensor* tensor = find(name);
    if (!tensor) {
        // `fail` throws, so the null pointer is not dereferenced below. The result is a reference
        // to the tensor's own shape, not a copy.
        fail(QStringLiteral("Der Tensor „%1“ fehlt.").arg(QString::fromStdString(name)));
    }
    return tensor->shape;
}

std::vector<float> ModelFiles::values(const std::string& name, const std::vector<int64_t>& expected) const {
    const std::vector<int64_t>& actual = shape(name);
    // Rank, sizes and their order must all match: [2, 3] is refused where [3, 2] is expected.
    // Comparing before the conversion means no data is converted for a tensor of the wrong shape.
    if (actual != expected) {
        fail(QStringLiteral("Der Tensor „%1“ hat die Form %2 statt %3.")
                 .arg(QString::fromStdString(name), shapeText(actual), shapeText(expected)));
    }
    // Cannot be null here, since `shape` has already failed for a missing name.
    const SafetensorsFile::Tensor& tensor = *find(name);
    using T = SafetensorsFile::DType;
    // Integer tensors are refused rather than converted; the three accepted types all come out as
    // float32.
    if (tensor.dtype != T::f32 && tensor.dtype != T::f16 && tensor.dtype != T::bf16) {
        fail(QStringLiteral("Der Tensor „%1“ hat den Typ %2 statt Gleitkommazahlen.")
                 .arg(QString::fromStdString(name), SafetensorsFile::typeName(tensor.dtype)));
    }
    std::vector<float> out = SafetensorsFile::toFloat(tensor);
    // A single NaN or infinity rejects the tensor, as it would spread through whatever is computed
    // from it.
    for (float v : out) {
        if (!std::isfinite(v)) {
            fail(QStringLiteral("Der Tensor „%1“ enthält ungültige Zahlen.")
                     .arg(QString::fromStdString(name)));
        }
    }
    return out;
}

QJsonValue ModelFiles::lookup(const QStringList& path) const {
    // Starts at the whole configuration and descends one key at a time. With {"a": {"b": 5}}, the
    // path a, b gives 5, while a, b, c gives Undefined because 5 is not an object. A missing key
    // also gives Undefined, so callers need just one test for absence.
    QJsonValue value = config_;
    for (const QString& key : path) {
        if (!value.isObject()) {
            return QJsonValue(QJsonValue::Undefined);
        }
        value = value.toObject().value(key);
    }
    return value;
}

std::optional<int64_t> ModelFiles::integer(const QStringList& path, int64_t minimum, int64_t maximum) const {
    const QJsonValue value = lookup(path);
    // An explicit JSON null counts as absent, just like a missing key; the other readers below
    // treat it the same way.
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    const auto out = Json::wholeWithin(value, minimum, maximum);
    if (!out) {
        fail(QStringLiteral("„%1“ in „config.json“ ist keine ganze Zahl von %2 bis %3.")
                 .arg(path.join(u'.'))
                 .arg(minimum)
                 .arg(maximum));
    }
    return out;
}

std::optional<std::vector<int64_t>> ModelFiles::integers(const QStringList& path, int64_t minimum,
                                                         int64_t maximum) const {
    const QJsonValue value = lookup(path);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    // Shared by the two failure cases. It does not return, because `fail` throws, and the
    // dereference of `n` below depends on that.
    const auto bad = [&] {
        fail(QStringLiteral("„%1“ in „config.json“ ist keine Liste ganzer Zahlen von %2 bis %3.")
                 .arg(path.join(u'.'))
                 .arg(minimum)
                 .arg(maximum));
    };
    if (!value.isArray()) {
        bad();
    }
    std::vector<int64_t> out;
    // One unsuitable item fails the whole list. An empty array gives an empty list, which differs
    // from the nullopt of an absent entry.
    for (const QJsonValue& item : value.toArray()) {
        const auto n = Json::wholeWithin(item, minimum, maximum);
        if (!n) {
            bad();
        }
        out.push_back(*n);
    }
    return out;
}

std::optional<double> ModelFiles::number(const QStringList& path) const {
    const QJsonValue value = lookup(path);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    // JSON does not separate whole numbers from fractions, so 3 is accepted and read as 3.0. No
    // range is checked here; a caller that needs limits must apply them.
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        fail(QStringLiteral("„%1“ in „config.json“ ist keine Zahl.").arg(path.join(u'.')));
    }
    return value.toDouble();
}

std::optional<bool> ModelFiles::flag(const QStringList& path) const {
    const QJsonValue value = lookup(path);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    // Just the JSON literals true and false pass; 0, 1 or "true" in quotes fail.
    if (!value.isBool()) {
        fail(QStringLiteral("„%1“ in „config.json“ ist kein Wahrheitswert.").arg(path.join(u'.')));
    }
    return value.toBool();
}

QString shapeText(const std::vector<int64_t>& shape) {
    QStringList parts;
    for (int64_t d : shape) {
        parts << QString::number(d);
    }
    // A shape without dimensions, that of a scalar, gives "[]".
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

} // namespace SesviraKit::Diarization
