/*
 * Gives export tests a recording in a temporary folder of its own, with helpers to build a
 * transcript, store a summary and read back what was written. The dates are fixed, so exported
 * text can be compared literally.
 */
#pragma once

#include "SesviraKit/library/Recording.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace ExportTest {

// A recording "<name>.m4a" in a temporary folder; the audio file holds a few bytes only, which is
// all the exports need of it.
class RecordingFixture {
public:
    explicit RecordingFixture(const QString& name = QStringLiteral("Team"))
        : recording(dir.filePath(name + QStringLiteral(".m4a")),
                    QDateTime(QDate(2025, 12, 18), QTime(14, 3), Qt::LocalTime)) {
        QFile audio(recording.audio());
        audio.open(QIODevice::WriteOnly);
        audio.write("audio");
    }

    static SesviraKit::Transcript transcript(std::vector<SesviraKit::TranscriptSegment> segments) {
        return SesviraKit::Transcript(QStringLiteral("Whisper Large v3 Turbo"),
                                      QDateTime(QDate(2025, 12, 18), QTime(15, 0), Qt::UTC), 12.5,
                                      std::move(segments));
    }

    // Const although it writes: only files on disk change, not the fixture's members.
    void saveSummary(const QString& text, const QString& model = QStringLiteral("Qwen3 4B")) const {
        recording.saveSummary(
            SesviraKit::Summary{model, QDateTime(QDate(2025, 12, 18), QTime(15, 5), Qt::UTC), 20, text});
    }

    // A file that cannot be opened reads as empty, so a missing export and an empty one look
    // alike.
    QString read(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Must stay declared before the recording, whose path is built from it during construction.
    QTemporaryDir dir;
    SesviraKit::Recording recording;
};

} // namespace ExportTest
