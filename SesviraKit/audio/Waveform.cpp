/*
 * Reduces a recording to a row of level bars and keeps them in a JSON cache. `load` ties the steps
 * together: it returns the cached entry if that decodes and still matches the recording's size and
 * modification time; otherwise it scans the audio with `peaks`, stamps the result through `entry`
 * and writes the cache again. A missing, damaged or stale cache thus costs a new scan and is not
 * an error.
 */
#include "SesviraKit/audio/Waveform.h"

#include "SesviraKit/audio/MonoReader.h"
#include "SesviraKit/core/SaveFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace SesviraKit::Waveform {

namespace {

constexpr double barRate = 8000.0;
// Seconds between 1970-01-01 and 2001-01-01, the reference date of the cache's date numbers.
constexpr double referenceOffset = 978307200.0;

} // namespace

std::vector<float> peaks(const QString& audioPath, int64_t bars) {
    MonoReader reader(audioPath, barRate);
    int64_t expected = 0;
    if (reader.fileSampleRate() > 0) {
        expected = int64_t(double(reader.fileLength()) * barRate / reader.fileSampleRate());
    }
    // 60 s at 48 kHz are 2880000 frames, or 480000 samples at 8 kHz, so 1000 bars take 480 samples
    // each. Rounding down can give more bars than asked for: 10 samples for 4 bars make 2 per bar
    // and 5 bars. An unknown length gives one bar per sample.
    const int64_t perBar = std::max<int64_t>(1, expected / std::max<int64_t>(1, bars));

    std::vector<float> result;
    float maximum = 0;
    int64_t inRun = 0;
    while (auto buffer = reader.read(16384)) {
        for (float sample : *buffer) {
            const float level = std::fabs(sample);
            // False for a NaN sample, which therefore leaves the bar unchanged.
            if (level >= maximum) {
                maximum = level;
            }
            if (++inRun == perBar) {
                result.push_back(maximum);
                maximum = 0;
                inRun = 0;
            }
        }
    }
    if (inRun > 0) {
        result.push_back(maximum);
    }
    float highest = 0;
    for (float bar : result) {
        highest = std::max(highest, bar);
    }
    // Scales the highest bar to 1, the upper limit `decodeEntry` accepts. A silent recording keeps
    // its zeros, as there is nothing to divide by.
    if (highest > 0) {
        for (float& bar : result) {
            bar /= highest;
        }
    }
    return result;
}

std::optional<Entry> entry(const QString& audioPath, std::vector<float> bars) {
    const QFileInfo info(audioPath);
    if (!info.exists() || !info.isFile()) {
        return std::nullopt;
    }
    const QDateTime modified = info.fileTime(QFileDevice::FileModificationTime);
    if (!modified.isValid()) {
        return std::nullopt;
    }
    return Entry{info.size(), modified, defaultBars, std::move(bars)};
}

bool isFresh(const Entry& cached, const QString& audioPath) {
    // The bars stay empty because just the file's current size and time are needed here.
    const auto current = entry(audioPath, {});
    if (!current) {
        return false;
    }
    const double apart = std::fabs(
        double(cached.modified.toMSecsSinceEpoch() - current->modified.toMSecsSinceEpoch()) / 1000.0);
    // Times 0.4 s apart still match if the sizes are equal. The bar count is compared too, so
    // changing `defaultBars` makes older caches stale.
    return cached.size == current->size && apart < 1.0 && cached.bars == defaultBars;
}

QByteArray encodeEntry(const Entry& e) {
    QJsonArray bars;
    for (float p : e.peaks) {
        bars.append(double(p));
    }
    QJsonObject object;
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, so the size survives
    // the round trip. A modification time of 978307201500 ms becomes 1.5 below.
    object.insert(QStringLiteral("size"), double(e.size));
    object.insert(QStringLiteral("modified"),
                  double(e.modified.toMSecsSinceEpoch()) / 1000.0 - referenceOffset);
    object.insert(QStringLiteral("bars"), double(e.bars));
    object.insert(QStringLiteral("peaks"), bars);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Entry> decodeEntry(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject o = document.object();
    const QJsonValue size = o.value(QStringLiteral("size"));
    const QJsonValue modified = o.value(QStringLiteral("modified"));
    const QJsonValue bars = o.value(QStringLiteral("bars"));
    const QJsonValue peaks = o.value(QStringLiteral("peaks"));
    // Bounded so that the conversions below stay defined for a damaged file.
    const auto integral = [](const QJsonValue& v) {
        return v.isDouble() && std::fabs(v.toDouble()) <= 9.0e15 && v.toDouble() == std::floor(v.toDouble());
    };
    // A missing key yields a value that is not a number and is refused here as well. The limit on
    // the date keeps its milliseconds well inside 64 bits.
    if (!integral(size) || !integral(bars) || !modified.isDouble() ||
        !(std::fabs(modified.toDouble()) <= 1.0e12) || !peaks.isArray()) {
        return std::nullopt;
    }
    Entry e;
    e.size = int64_t(size.toDouble());
    e.bars = int64_t(bars.toDouble());
    e.modified = QDateTime::fromMSecsSinceEpoch(
        qint64(std::llround((modified.toDouble() + referenceOffset) * 1000.0)), Qt::UTC);
    for (const QJsonValue& p : peaks.toArray()) {
        // Bars are normalised; anything else is a damaged file, rebuilt rather than drawn.
        if (!p.isDouble() || !(p.toDouble() >= 0.0 && p.toDouble() <= 1.0)) {
            return std::nullopt;
        }
        e.peaks.push_back(float(p.toDouble()));
    }
    return e;
}

std::optional<Entry> load(const QString& audioPath, const QString& cache) {
    QFile existing(cache);
    if (!cache.isEmpty() && existing.open(QIODevice::ReadOnly)) {
        if (const auto cached = decodeEntry(existing.readAll()); cached && isFresh(*cached, audioPath)) {
            return cached;
        }
    }
    std::vector<float> bars;
    try {
        bars = peaks(audioPath, defaultBars);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto made = entry(audioPath, std::move(bars));
    if (!made) {
        return std::nullopt;
    }
    // An infinite sample makes the highest bar infinite, and scaling turns that bar into inf / inf
    // = NaN, which JSON cannot hold.
    for (float p : made->peaks) {
        if (!std::isfinite(p)) {
            return made; // not encodable; shown but not cached
        }
    }
    // The results of writing are not checked: if it fails, the caller still gets the bars and a
    // later call scans again. An empty `cache` skips this step.
    if (!cache.isEmpty() && QDir().mkpath(QFileInfo(cache).absolutePath())) {
        SaveFile file(cache);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(encodeEntry(*made));
            file.commit();
        }
    }
    return made;
}

} // namespace SesviraKit::Waveform
