/*
 * Runs transcriptions and keeps their job table in step. transcribe checks the engine, builds the
 * configuration, begins a job and starts the pipeline, whose callbacks report progress, set a note
 * or complete the job. Completion saves the transcript, may repeat the job on a local engine and
 * may go on to the summary. Recordings that had to wait for an engine enter through
 * transcribeWaiting.
 */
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

// A clock given in the services replaces the system time, and with it job durations and estimates.
QDateTime AppModel::now() const {
    return services_.clock ? services_.clock() : QDateTime::currentDateTimeUtc();
}

// Each pair holds the code kept in the settings and the label to show. The list is built at the
// first call, so the labels keep the translation in force at that moment.
const QList<QPair<QString, QString>>& AppModel::transcriptionLanguages() {
    static const QList<QPair<QString, QString>> languages{
        {QStringLiteral("de"), QCoreApplication::translate("Sesvira", "Deutsch")},
        {QStringLiteral("en"), QCoreApplication::translate("Sesvira", "Englisch")},
        {QStringLiteral("auto"),
         QCoreApplication::translate("Sesvira", "Automatisch erkennen (nur Whisper)")},
    };
    return languages;
}

// A language passed in applies to this run only and wins over the setting. Returns silently if the
// file is being cleaned, no engine is ready or a job for this audio path is running.
void AppModel::transcribe(const Recording& recording, const std::optional<QString>& language) {
    const QString path = recording.audio();
    const QString chosen = language.value_or(settings_->language_);
    if (transcriptFiles_->cleaning().contains(path)) {
        return;
    }
    const std::optional<SesviraKit::EngineInfo> engine = engines_->selected();
    if (!engine || !engines_->isReady(*engine) || transcriptions_->isRunning(path)) {
        return;
    }

    SesviraKit::TranscriptionConfig config;
    config.engine = *engine;
    // "auto" is not a language code for the engine: the option is left at its default instead.
    if (chosen != QLatin1String("auto")) {
        config.options.language = chosen;
    }
    config.vocabulary = SesviraKit::Vocabulary::parse(settings_->vocabulary_);
    config.separateSpeakers = settings_->separateSpeakers_;
    config.recognizeVoices = settings_->recognizeVoices_;

    const CancelToken token;
    // The job is begun before the pipeline starts, so the first report finds it and a second call
    // for the same path is refused.
    transcriptions_->begin(path, token);
    // Reports that arrive after the job's end never touch the tables again.
    const auto ended = std::make_shared<bool>(false);
    QPointer<AppModel> self(this);

    const auto progress = [self, path, ended](double value) {
        if (!self || *ended) {
            return;
        }
        // The time goes along with the value, as the basis for the estimate in transcriptionETA.
        self->transcriptions_->report(path, value, self->now());
    };
    // A step that failed without failing the transcript (speaker separation): a note beside it.
    const auto status = [self, path, ended](QString text) {
        if (!self || *ended) {
            return;
        }
        self->transcriptions_->setNote(path, text);
    };
    // Noted now, because another engine may be selected by the time the job is done.
    const bool remote = engine->isRemote();
    // Acts once, guarded by ended. It captures the language argument rather than the resolved one,
    // so a repeat resolves it in the same way as the first run.
    const auto done = [self, recording, path, token, ended, remote, language](Outcome<Transcript> outcome) {
        if (!self || *ended) {
            return;
        }
        *ended = true;
        bool saved = false;
        std::exception_ptr error;
        // Cancellation is tested before the outcome, so a transcript that arrives after a cancel
        // is not saved.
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
            self->transcriptions_->setNote(path, std::nullopt);
            if (const auto text = logJobFailure(error, QStringLiteral("Transkription"), recording.name())) {
                // The server turned out unable to transcribe and the selection moved to an engine
                // on this computer: this recording goes there too, without a stale error.
                const auto now = self->engines_->selected();
                // A repeat needs a remote engine before and a ready local one now. The repeated
                // run begins with the local engine, so its own remote flag is false and it cannot
                // repeat again.
                retry = remote && now && !now->isRemote() && self->engines_->isReady(*now);
                if (!retry) {
                    self->transcriptions_->fail(path, *text);
                }
            }
        }
        // Has to come before the repeat below: transcribe returns at once while a job for this
        // path is still running.
        self->transcriptions_->end(path);
        self->transcriptFiles_->setVersion(self->transcriptFiles_->version() + 1);
        if (retry) {
            SV_LOG() << QStringLiteral("Transkription mit %1 nachgeholt: %2")
                            .arg(self->engines_->selected()->name, recording.name());
            self->transcribe(recording, language);
            return;
        }
        // The summary reads the transcript back from disk, so it starts only after a successful
        // save.
        if (saved && self->settings_->autoSummarize_) {
            self->summarize(recording);
        }
    };

    // A transcriber given in the services takes the place of the built-in one; both get the same
    // callbacks and token.
    const TranscribeRecording pipeline = services_.transcriber
                                             ? services_.transcriber
                                             : TranscribeRecording(SesviraKit::Transcriber::transcribe);
    pipeline(recording, config, *engines_, *voices_, progress, status, done, token);
}

// The engine is checked before the waiting table is taken. The other order would empty the table
// and lose the recordings while no engine is ready.
void AppModel::transcribeWaiting() {
    const std::optional<SesviraKit::EngineInfo> engine = engines_->selected();
    if (!engine || !engines_->isReady(*engine)) {
        return;
    }
    const RecordingTable taken = transcriptions_->takeWaiting();
    for (const Recording& recording : taken) {
        // The audio may have been moved or deleted while it waited. Such an entry is dropped, as
        // it has already left the table.
        if (!QFileInfo::exists(recording.audio())) {
            continue;
        }
        SV_LOG() << QStringLiteral("Transkription nachgeholt: %1").arg(recording.name());
        transcribe(recording);
    }
}

std::optional<double> AppModel::transcriptionETA(const QString& audio) const {
    return transcriptions_->eta(audio, now());
}

} // namespace Sesvira
