#include "SesviraKit/transcription/VoiceStore.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <set>

namespace SesviraKit {

namespace {

// In double, so that neither the squares nor a running average can overflow on the way.
std::vector<float> unitLength(const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) {
        sum += value * value;
    }
    const double norm = sum > 0.0 ? std::sqrt(sum) : 1.0;
    std::vector<float> scaled(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        scaled[i] = float(values[i] / norm);
    }
    return scaled;
}

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

// What the file holds: every voice that decodes, in file order, and whether anything did not (a
// damaged voice, or a file that is no list at all). A missing or unreadable file is whole and empty.
struct ReadVoices {
    QList<Voice> voices;
    bool whole = true;
};

ReadVoices readVoices(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    ReadVoices read;
    QJsonArray items;
    try {
        items = Json::array(AppSupport::decode(file.readAll()), "voices");
    } catch (const std::exception&) {
        read.whole = false;
        return read;
    }
    // One damaged voice must not make every other known voice forgotten.
    for (const QJsonValue& item : items) {
        try {
            read.voices.append(Voice::fromJSON(item));
        } catch (const std::exception&) {
            read.whole = false;
        }
    }
    return read;
}

// Whole seconds, as the file keeps them, so a voice reads back equal to what was stored.
QDateTime nowInSeconds() {
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
}

} // namespace

VoiceStore::VoiceStore(QObject* parent)
    : QObject(parent) {
    // Every voice that decodes; save() keeps a file that did not read back whole.
    voices_ = readVoices(filePath()).voices;
}

QString VoiceStore::filePath() {
    return AppSupport::folder() + QStringLiteral("/voices.json");
}

void VoiceStore::remember(const QString& name, const std::vector<float>& embedding) {
    const QString trimmed = name.trimmed();
    // A value that is not a finite number could never be saved and would block every later save.
    if (trimmed.isEmpty() || embedding.empty() || !allFinite(embedding)) {
        return;
    }
    const std::vector<float> unit = unitLength(std::vector<double>(embedding.begin(), embedding.end()));
    auto found = std::find_if(voices_.begin(), voices_.end(), [&](const Voice& voice) {
        return voice.name.compare(trimmed, Qt::CaseInsensitive) == 0;
    });
    if (found != voices_.end() && found->embedding.size() == unit.size()) {
        const double n = double(found->samples);
        std::vector<double> mean(unit.size());
        for (size_t i = 0; i < unit.size(); ++i) {
            mean[i] = (double(found->embedding[i]) * n + double(unit[i])) / (n + 1.0);
        }
        std::vector<float> averaged = unitLength(mean);
        if (!allFinite(averaged)) {
            // Never store what could not be saved: it would block every later save.
            SV_LOG_ERROR()
                << QStringLiteral("Stimme „%1“ nicht gelernt: ungültiger Mittelwert").arg(found->name);
            return;
        }
        found->embedding = std::move(averaged);
        found->samples += 1;
        found->updated = nowInSeconds();
    } else {
        voices_.append(Voice{QUuid::createUuid(), trimmed, unit, 1, nowInSeconds()});
    }
    emit voicesChanged();
    save();
}

void VoiceStore::rename(const Voice& voice, const QString& name) {
    // The name as the user typed it; only an empty one is refused.
    auto found = std::find(voices_.begin(), voices_.end(), voice);
    if (found == voices_.end() || name.isEmpty()) {
        return;
    }
    found->name = name;
    emit voicesChanged();
    save();
}

void VoiceStore::deleteVoice(const Voice& voice) {
    voices_.removeIf([&](const Voice& stored) { return stored.id == voice.id; });
    emit voicesChanged();
    save();
}

float VoiceStore::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0f;
    }
    float dot = 0.0f;
    float na = 0.0f;
    float nb = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na > 0.0f && nb > 0.0f) {
        return dot / (std::sqrt(na) * std::sqrt(nb));
    }
    return 0.0f;
}

QMap<QString, QString> VoiceStore::match(const QMap<QString, std::vector<float>>& embeddings) const {
    struct Candidate {
        QString label;
        qsizetype voice;
        float score;
    };
    std::vector<Candidate> candidates;
    if (!voices_.isEmpty()) {
        for (auto entry = embeddings.begin(); entry != embeddings.end(); ++entry) {
            const QString& label = entry.key();
            const std::vector<float>& embedding = entry.value();
            std::vector<std::pair<float, qsizetype>> scores;
            for (qsizetype i = 0; i < voices_.size(); ++i) {
                scores.emplace_back(cosineSimilarity(embedding, voices_[i].embedding), i);
            }
            std::stable_sort(scores.begin(), scores.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            const float best = scores[0].first;
            const float second = scores.size() > 1 ? scores[1].first : -1.0f;
            // Written so that a NaN score fails both tests.
            if (best >= minimumSimilarity && best - second >= minimumMargin) {
                candidates.push_back({label, scores[0].second, best});
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    QMap<QString, QString> names;
    std::set<QUuid> taken;
    for (const Candidate& candidate : candidates) {
        const Voice& voice = voices_[candidate.voice];
        if (names.contains(candidate.label) || taken.count(voice.id)) {
            continue;
        }
        names[candidate.label] = voice.name;
        taken.insert(voice.id);
    }
    return names;
}

void VoiceStore::save() const {
    try {
        const QString path = filePath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            throw SesviraError::message(QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.")
                                            .arg(QFileInfo(path).absolutePath()));
        }
        QJsonArray array;
        for (const Voice& voice : voices_) {
            array.append(voice.toJSON());
        }
        const QByteArray bytes = AppSupport::encode(array);
        // A file that did not read back whole is the user's only copy of some voices: set it aside.
        if (const QFileInfo info(path); info.isFile() && info.size() > 0 && !readVoices(path).whole) {
            const QString kept = FileSystem::keepDamaged(path);
            SV_LOG_ERROR() << QStringLiteral("Beschädigte Stimmen aufbewahrt: %1").arg(kept);
        }
        SaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            throw SesviraError::message(
                QStringLiteral("„%1“ kann nicht geschrieben werden: %2").arg(path, file.errorString()));
        }
        // Voice embeddings are biometric data: only the user may read them.
        if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            throw SesviraError::message(
                QStringLiteral("„%1“ kann nicht geschützt werden: %2").arg(path, file.errorString()));
        }
        if (file.write(bytes) != bytes.size() || !file.commit()) {
            throw SesviraError::message(
                QStringLiteral("„%1“ kann nicht geschrieben werden: %2").arg(path, file.errorString()));
        }
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Stimmen nicht gespeichert: %1").arg(describe(error));
    }
}

} // namespace SesviraKit
