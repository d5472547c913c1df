#pragma once

#include "MailFakes.h"
#include "support/AppModelFixture.h"

#include "SesviraKit/library/Recording.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <map>

// Recordings as files on disk for the model's folder and project operations.
class LibraryTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        // The default recordings folder lies in this process's documents folder; start it empty.
        QDir(Sesvira::AppModel::defaultFolder()).removeRecursively();
    }

    // The recordings folder "<temp>/Aufnahmen", chosen and made before the model starts.
    QString useChosenFolder() {
        useTempFolder();
        const QString folder = path(QStringLiteral("Aufnahmen"));
        QDir().mkpath(folder);
        return folder;
    }

    // "<folder>/<name>.m4a" with a transcript in its sidecar folder and its Markdown file; the
    // contents name the recording, so a test can tell whose file ended where.
    static SesviraKit::Recording makeRecording(const QString& folder, const QString& name) {
        const SesviraKit::Recording recording(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"), {});
        writeTestFile(recording.audio(), "audio " + name.toUtf8());
        writeTestFile(recording.transcriptPath(), "transcript " + name.toUtf8());
        writeTestFile(recording.markdownPath(), "markdown " + name.toUtf8());
        return recording;
    }

    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Every file below `folder` (hidden ones too) by relative path, with its content.
    static std::map<QString, QByteArray> tree(const QString& folder) {
        std::map<QString, QByteArray> files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            files[QDir(folder).relativeFilePath(file)] = readFile(file);
        }
        return files;
    }

    static QStringList audioOf(const Sesvira::RecordingList& recordings) {
        QStringList audio;
        for (const auto& recording : recordings) {
            audio << recording.audio();
        }
        return audio;
    }
};
