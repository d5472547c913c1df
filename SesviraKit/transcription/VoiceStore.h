#pragma once

#include "SesviraKit/transcription/Voice.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QMap>
#include <vector>

namespace SesviraKit {

// The known voices, persisted in "voices.json" after every change. Lives on the main thread.
class VoiceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<SesviraKit::Voice> voices READ voices NOTIFY voicesChanged)

public:
    static constexpr float minimumSimilarity = 0.6f;
    static constexpr float minimumMargin = 0.1f;

    // Loads every voice of "voices.json" that decodes; a missing or unreadable file gives an empty
    // store. A file with anything damaged is set aside as "voices-damaged.json" before the next
    // save writes a new file.
    explicit VoiceStore(QObject* parent = nullptr);

    static QString filePath();

    const QList<Voice>& voices() const { return voices_; }

    // Averages the embedding into the voice of that name (case-insensitive) or adds a new voice.
    void remember(const QString& name, const std::vector<float>& embedding);
    // Only when `voice` is still stored exactly as given; the name is kept as typed, an empty one
    // changes nothing.
    void rename(const Voice& voice, const QString& name);
    // Removes every voice with that id; saves also when nothing was removed.
    void deleteVoice(const Voice& voice);

    // Speaker label → voice name for the labels that clearly belong to one known voice.
    QMap<QString, QString> match(const QMap<QString, std::vector<float>>& embeddings) const;

    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

    // Failures are logged, never reported: the list in memory stays the truth.
    void save() const;

signals:
    void voicesChanged();

private:
    QList<Voice> voices_;
};

} // namespace SesviraKit
