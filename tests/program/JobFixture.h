/*
 * Builds an application model whose transcription is a recorded call instead of real work, so a
 * test drives a job by hand: start the model, trigger a job, then invoke the callbacks kept in the
 * last call. startJobs() has to run before readyEngine(), readySummaries() and tables(), which all
 * go through the model. The call list and the clock stay connected to the running model, so a test
 * can read the one and change the other at any later point.
 */
#pragma once

#include "ai/SummaryTestSupport.h"
#include "support/AppModelFixture.h"
#include "support/LogCatcher.h"

#include "Sesvira/model/AppModel.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>

#include <memory>

// The transcription pipeline as the jobs see it: every call is kept, and the test reports its
// progress, status texts and result.
class ScriptedTranscriber {
public:
    struct Call {
        SesviraKit::Recording recording;
        SesviraKit::TranscriptionConfig config;
        std::function<void(double)> progress;
        std::function<void(QString)> status;
        std::function<void(SesviraKit::Outcome<SesviraKit::Transcript>)> done;
        SesviraKit::CancelToken token;
    };

    // Shared, so that the function given to the model appends to the same list the test reads,
    // even if this object is copied.
    std::shared_ptr<QList<Call>> calls = std::make_shared<QList<Call>>();

    // The lambda captures the list and not this object, so it may outlive it. It only appends and
    // never calls done, which leaves the job unfinished until the test reports a result.
    Sesvira::TranscribeRecording function() const {
        auto kept = calls;
        return [kept](const SesviraKit::Recording& recording, const SesviraKit::TranscriptionConfig& config,
                      SesviraKit::TranscriptionEngines&, SesviraKit::VoiceStore&,
                      std::function<void(double)> progress, std::function<void(QString)> status,
                      std::function<void(SesviraKit::Outcome<SesviraKit::Transcript>)> done,
                      SesviraKit::CancelToken token) {
            kept->append(Call{recording, config, progress, status, done, token});
        };
    }
    int count() const { return int(calls->size()); }
    // Needs at least one call. The reference points into the list, so fetch it again after a
    // further call has been appended.
    Call& last() { return calls->last(); }
};

// A model with a scripted pipeline, an injected clock, a ready Whisper engine when asked, and the
// real summary manager running a scripted local model.
class JobTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        useTempFolder();
        // recording() writes into this folder, and QFile does not create missing folders, so it is
        // made here rather than left to the model's start.
        QDir().mkpath(path("Aufnahmen"));
    }

    Sesvira::AppModel& startJobs() {
        Sesvira::ModelServices services;
        services.transcriber = transcriber.function();
        // Reads the member at each call, so assigning `clock` in a test moves the model's time
        // without a restart. The captured fixture has to outlive the model.
        services.clock = [this] { return clock; };
        return start(std::move(services));
    }

    // A recording whose audio file exists (its content does not matter to the jobs).
    SesviraKit::Recording recording(const QString& name = QStringLiteral("2025-03-04 10.00 Zoom")) {
        const QString audio = path(QStringLiteral("Aufnahmen/") + name + QStringLiteral(".m4a"));
        QFile file(audio);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
        // The date is fixed and does not follow the name, so two recordings with different names
        // still share it.
        return SesviraKit::Recording(audio, *SesviraKit::AppSupport::decodeDate("2025-03-04T10:00:00Z"));
    }

    static SesviraKit::Transcript transcript(std::vector<SesviraKit::TranscriptSegment> segments) {
        return SesviraKit::Transcript(QStringLiteral("Whisper large-v3 turbo"),
                                      *SesviraKit::AppSupport::decodeDate("2025-03-04T11:00:00Z"), 12,
                                      std::move(segments));
    }
    static SesviraKit::Transcript simpleTranscript(const QString& text = QStringLiteral("Guten Morgen.")) {
        return transcript({SesviraKit::TranscriptSegment(0, 2, QStringLiteral("Ich"), text)});
    }

    static QByteArray bytes(const QString& file) {
        QFile f(file);
        // The marker keeps a file that cannot be opened apart from an empty one, which gives an
        // empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    void readyEngine() {
        model->engines().setInstalledEntry(
            QStringLiteral("whisper-large-v3-turbo"),
            SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), path("whisper")});
        model->engines().setSelectedID(QStringLiteral("whisper-large-v3-turbo"));
    }

    // "Qwen3 4B" installed, selected, and answered by `backend`.
    void readySummaries() {
        SesviraKit::SummaryManager& summaries = model->summaries();
        summaries.setLocalBackend(backend);
        const SesviraKit::InstalledEngine record{std::nullopt, QDateTime::currentDateTimeUtc(), path("llm")};
        summaries.setInstalledEntry(QStringLiteral("qwen3-4b"), record);
        summaries.setInstalledEntry(QStringLiteral("ministral3-8b"), record);
        summaries.setSelectedID(QStringLiteral("qwen3-4b"));
    }

    // Snapshot of every job table, to show that a call changed nothing.
    struct Tables {
        Sesvira::PathSet transcribing;
        Sesvira::TextTable transcriptErrors;
        Sesvira::TextTable transcriptNotes;
        Sesvira::ProgressTable transcribeProgress;
        Sesvira::RecordingTable waitingForEngine;
        Sesvira::ProgressTable summarizing;
        Sesvira::TextTable summaryErrors;
        QStringList tasks;
        int transcriptVersion = 0;
        // Compares member by member. A table missing here would let a change to it go unnoticed,
        // so a new one belongs both in this struct and in tables().
        bool operator==(const Tables&) const = default;
    };
    Tables tables() const {
        // The values are matched by position, so their order has to follow the declaration. Errors
        // and notes have the same type, and swapping them would still compile.
        return Tables{model->transcriptionJobs().running(),
                      model->transcriptionJobs().errors(),
                      model->transcriptionJobs().notes(),
                      model->transcriptionJobs().progressTable(),
                      model->transcriptionJobs().waiting(),
                      model->summaryJobs().progressTable(),
                      model->summaryJobs().errors(),
                      model->transcriptionJobs().taskPaths() + model->summaryJobs().taskPaths(),
                      model->transcriptFiles().version()};
    }

    static std::exception_ptr cancellation() {
        return std::make_exception_ptr(SesviraKit::CancellationError());
    }

    ScriptedTranscriber transcriber;
    QDateTime clock = *SesviraKit::AppSupport::decodeDate("2025-03-04T12:00:00Z");
    std::shared_ptr<SesviraTest::FakeBackend> backend = std::make_shared<SesviraTest::FakeBackend>();
};
