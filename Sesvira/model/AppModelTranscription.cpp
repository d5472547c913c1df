#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/JobFailure.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/Vocabulary.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <memory>

namespace Sesvira {

using SesviraKit::CancelToken;
using SesviraKit::Outcome;
using SesviraKit::Recording;
using SesviraKit::Transcript;

namespace {

template <typename Table, typename Key> Table without(Table table, const Key& key) {
    table.remove(key);
    return table;
}

} // namespace

QDateTime AppModel::now() const {
    return services_.clock ? services_.clock() : QDateTime::currentDateTimeUtc();
}

const QList<QPair<QString, QString>>& AppModel::transcriptionLanguages() {
    static const QList<QPair<QString, QString>> languages{
        {QStringLiteral("de"), QCoreApplication::translate("Sesvira", "Deutsch")},
        {QStringLiteral("en"), QCoreApplication::translate("Sesvira", "Englisch")},
        {QStringLiteral("auto"),
         QCoreApplication::translate("Sesvira", "Automatisch erkennen (nur Whisper)")},
    };
    return languages;
}

void AppModel::transcribe(const Recording& recording, const std::optional<QString>& language) {
    const QString url = recording.audio();
    const QString chosen = language.value_or(language_);
    if (cleaning_.contains(url)) {
        return;
    }
    const std::optional<SesviraKit::EngineInfo> engine = engines_->selected();
    if (!engine || !engines_->isReady(*engine) || transcribing_.contains(url)) {
        return;
    }

    PathSet running = transcribing_;
    running.insert(url);
    setTranscribing(running);
    setTranscriptErrors(without(transcriptErrors_, url));
    setTranscriptNotes(without(transcriptNotes_, url));
    failedTranscriptions_.remove(url);
    setTranscribeProgress(without(transcribeProgress_, url));
    transcribeBegan_.remove(url);

    SesviraKit::TranscriptionConfig config;
    config.engine = *engine;
    if (chosen != QLatin1String("auto")) {
        config.options.language = chosen;
    }
    config.vocabulary = SesviraKit::Vocabulary::parse(vocabulary_);
    config.separateSpeakers = separateSpeakers_;
    config.recognizeVoices = recognizeVoices_;

    const CancelToken token;
    transcribeTasks_.insert(url, token);
    // Reports that arrive after the job's end never touch the tables again.
    const auto ended = std::make_shared<bool>(false);
    QPointer<AppModel> self(this);

    const auto progress = [self, url, ended](double value) {
        if (!self || *ended) {
            return;
        }
        if (!self->transcribeBegan_.contains(url)) {
            self->transcribeBegan_.insert(url, self->now());
        }
        ProgressTable table = self->transcribeProgress_;
        table.insert(url, value);
        self->setTranscribeProgress(table);
    };
    // A step that failed without failing the transcript (speaker separation): a note beside it.
    const auto status = [self, url, ended](QString text) {
        if (!self || *ended) {
            return;
        }
        TextTable table = self->transcriptNotes_;
        table.insert(url, text);
        self->setTranscriptNotes(table);
    };
    const bool remote = engine->isRemote();
    const auto done = [self, recording, url, token, ended, remote, language](Outcome<Transcript> outcome) {
        if (!self || *ended) {
            return;
        }
        *ended = true;
        bool saved = false;
        std::exception_ptr error;
        if (token.isCancelled()) {
            error = std::make_exception_ptr(SesviraKit::CancellationError());
        } else if (!outcome.ok()) {
            error = outcome.error();
        } else {
            // Backup and save are one attempt: without a backup the new transcript is not written.
            try {
                SesviraKit::backupTranscript(recording);
                recording.saveTranscript(outcome.value());
                saved = true;
            } catch (...) {
                error = std::current_exception();
            }
        }
        bool retry = false;
        if (error) {
            // Without a transcript there is nothing for a note to stand beside.
            self->setTranscriptNotes(without(self->transcriptNotes_, url));
            if (const auto text = logJobFailure(error, QStringLiteral("Transkription"), recording.name())) {
                // The server turned out unable to transcribe and the selection moved to an engine
                // on this computer: this recording goes there too, without a stale error.
                const auto now = self->engines_->selected();
                retry = remote && now && !now->isRemote() && self->engines_->isReady(*now);
                if (!retry) {
                    TextTable table = self->transcriptErrors_;
                    table.insert(url, *text);
                    self->setTranscriptErrors(table);
                    self->failedTranscriptions_.insert(url);
                }
            }
        }
        self->setTranscribing(without(self->transcribing_, url));
        self->setTranscribeProgress(without(self->transcribeProgress_, url));
        self->transcribeBegan_.remove(url);
        self->transcribeTasks_.remove(url);
        self->setTranscriptVersion(self->transcriptVersion_ + 1);
        if (retry) {
            SV_LOG() << QStringLiteral("Transkription mit %1 nachgeholt: %2")
                            .arg(self->engines_->selected()->name, recording.name());
            self->transcribe(recording, language);
            return;
        }
        if (saved && self->autoSummarize_) {
            self->summarize(recording);
        }
    };

    const TranscribeRecording pipeline = services_.transcriber
                                             ? services_.transcriber
                                             : TranscribeRecording(SesviraKit::Transcriber::transcribe);
    pipeline(recording, config, *engines_, *voices_, progress, status, done, token);
}

void AppModel::dropStaleTranscriptionErrors() {
    TextTable errors = transcriptErrors_;
    for (const QString& url : std::as_const(failedTranscriptions_)) {
        errors.remove(url);
    }
    failedTranscriptions_.clear();
    setTranscriptErrors(errors);
}

void AppModel::transcribeWaiting() {
    const std::optional<SesviraKit::EngineInfo> engine = engines_->selected();
    if (!engine || !engines_->isReady(*engine)) {
        return;
    }
    const RecordingTable taken = waitingForEngine_;
    setWaitingForEngine({});
    for (const Recording& recording : taken) {
        if (!QFileInfo::exists(recording.audio())) {
            continue;
        }
        SV_LOG() << QStringLiteral("Transkription nachgeholt: %1").arg(recording.name());
        transcribe(recording);
    }
}

std::optional<double> AppModel::transcriptionETA(const QString& audio) const {
    const auto progress = transcribeProgress_.constFind(audio);
    if (progress == transcribeProgress_.cend() || !(*progress > 0.03)) {
        return std::nullopt;
    }
    const auto began = transcribeBegan_.constFind(audio);
    if (began == transcribeBegan_.cend()) {
        return std::nullopt;
    }
    const double elapsed = double(began->msecsTo(now())) / 1000.0;
    return (1.0 - *progress) * elapsed / *progress;
}

} // namespace Sesvira
