/*
 * Stands in for the Parakeet backend so that the manager's dispatch and install paths can be
 * tested without a model or a network. Downloads run synchronously and leave a real folder under
 * `root`, while transcriptions answer later through the event loop. The public fields serve both
 * as script and as record, so a test sets `root` before the first download and reads the records
 * afterwards.
 */
#pragma once

#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/ParakeetBackend.h"

#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace EngineTest {

// A Parakeet backend that answers at once: a scripted transcription (with a language the dispatch
// must drop), downloads that create their folder or fail, and a record of what it was asked.
class FakeParakeet : public SesviraKit::ParakeetBackend {
public:
    QString root;
    std::vector<bool> forces;
    QStringList dropped;
    std::optional<QString> languageSeen;
    bool failDownload = false;

    QString cacheFolder(SesviraKit::ParakeetVersion version) const override {
        return QDir(root).filePath(version == SesviraKit::ParakeetVersion::v3 ? "v3" : "ultra");
    }
    QString download(SesviraKit::ParakeetVersion version, bool force,
                     const std::function<void(double)>& progress, const SesviraKit::CancelToken&) override {
        // Recorded before the failure check, so failed downloads count as well.
        forces.push_back(force);
        progress(0.5);
        if (failDownload) {
            throw SesviraKit::SesviraError::message("Parakeet-Download fehlgeschlagen");
        }
        // The folder exists before 1.0 is reported, so a listener reacting to completion already
        // finds it.
        QDir().mkpath(cacheFolder(version));
        progress(1.0);
        return cacheFolder(version);
    }
    void transcribeParakeet(SesviraKit::EngineManager& manager, const QString&, const SesviraKit::EngineInfo&,
                            SesviraKit::ParakeetVersion, const QString& speaker, double offset,
                            const std::optional<QString>& language, std::function<void(double)> progress,
                            std::function<void(SesviraKit::Outcome<SesviraKit::TrackTranscription>)> done,
                            SesviraKit::CancelToken) override {
        languageSeen = language;
        // Answers from the event loop after this method has returned. The manager is the context
        // object, so the answer is dropped if the manager is destroyed first; the captures are
        // copies because the parameters are gone by then.
        QTimer::singleShot(0, &manager, [=] {
            progress(0.0);
            SesviraKit::TrackTranscription result;
            // The segment lasts one second from the track's offset: an offset of 100 gives 100 to
            // 101.
            result.segments.emplace_back(offset, offset + 1, speaker, QStringLiteral("Hallo"));
            result.language = QStringLiteral("de");
            done(SesviraKit::Outcome<SesviraKit::TrackTranscription>(result));
        });
    }
    void dropRecognizer(const QString& engineID) override { dropped << engineID; }
};

} // namespace EngineTest
