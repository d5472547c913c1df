/*
 * Connects two kinds of install rows, one for a speech engine and one for the speaker separation,
 * to the engine manager. A click only calls the manager; the row does not change its own look
 * there. The manager's signals and the running transcriptions then call refresh(), which reads
 * everything again into a new State and hands it to apply().
 */
#include "Sesvira/views/settings/EngineRow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "SesviraKit/transcription/EngineManager.h"

namespace Sesvira {

using SesviraKit::EngineManager;

namespace {

// Every table change of the manager and the transcription set redraw `row`.
template <typename Row> void followEngines(Row* row, AppModel& model) {
    EngineManager& engines = model.engines();
    // The braced list needs all its signals to have the same type, so one with other parameters
    // has to be connected separately.
    for (auto signal :
         {&EngineManager::installedChanged, &EngineManager::progressChanged, &EngineManager::latestChanged,
          &EngineManager::errorsChanged, &EngineManager::selectedIDChanged}) {
        // With the row as receiver, the connection ends when the row is deleted.
        QObject::connect(&engines, signal, row, &Row::refresh);
    }
    // Needed because the permission to remove or update depends on running transcriptions, which
    // the manager's signals do not report.
    QObject::connect(&model.transcriptionJobs(), &TranscriptionJobs::runningChanged, row, &Row::refresh);
}

} // namespace

EngineRow::EngineRow(AppModel& model, const SesviraKit::EngineInfo& engine, QWidget* parent)
    : InstallRow(engine.id, engine.name, engine.summary, engine.size + QStringLiteral(" · ") + engine.license,
                 true, parent)
    , model_(model)
    , engine_(engine) {
    connect(this, &InstallRow::selectClicked, this, [this] { model_.engines().setSelectedID(engine_.id); });
    // Install and update share one call; the last argument, true for an update, tells them apart.
    connect(this, &InstallRow::installClicked, this, [this] { model_.engines().install(engine_, false); });
    connect(this, &InstallRow::updateClicked, this, [this] { model_.engines().install(engine_, true); });
    connect(this, &InstallRow::removeClicked, this, [this] { model_.engines().remove(engine_); });
    followEngines(this, model_);
    // Signals report only changes, so the first state is read here.
    refresh();
}

void EngineRow::refresh() {
    const EngineManager& engines = model_.engines();
    State state;
    state.selected = engines.selectedID() == engine_.id;
    state.progress = progressOf(engines, engine_.id);
    state.installed = engines.isReady(engine_);
    state.hasUpdate = engines.hasUpdate(engine_);
    // A single running transcription blocks both update and removal.
    const bool idle = !model_.transcriptionJobs().anyRunning();
    state.updateAllowed = idle;
    state.removeAllowed = idle;
    state.notes = errorNote(engines, engine_.id);
    apply(state);
}

DiarizerRow::DiarizerRow(AppModel& model, QWidget* parent)
    : InstallRow(
          QString::fromLatin1(EngineManager::diarizerID),
          QStringLiteral("pyannote segmentation-3.0 + WeSpeaker ResNet34"),
          QStringLiteral("Erkennt, wer wann spricht. Liefert außerdem Stimmabdrücke zum Wiedererkennen. Wird "
                         "beim ersten Transkribieren mit Sprechertrennung automatisch geladen."),
          captionText(), false, parent)
    , model_(model) {
    connect(this, &InstallRow::installClicked, this, [this] { model_.engines().installDiarizer(); });
    connect(this, &InstallRow::removeClicked, this, [this] { model_.engines().removeDiarizer(); });
    followEngines(this, model_);
    refresh();
}

QString DiarizerRow::captionText() {
    return QStringLiteral("ca. 30 MB · Apache-2.0 (%1), Modelle von pyannote/WeSpeaker")
        .arg(SesviraKit::EngineManager::diarizerRuntimeName());
}

void DiarizerRow::refresh() {
    const EngineManager& engines = model_.engines();
    const QString id = QString::fromLatin1(EngineManager::diarizerID);
    // Fields not set below, such as the selection and the update, keep the defaults of State,
    // since this row offers neither.
    State state;
    state.progress = progressOf(engines, id);
    state.indeterminate = true;
    state.installed = engines.isDiarizerInstalled();
    state.removeAllowed = !model_.transcriptionJobs().anyRunning();
    state.notes = errorNote(engines, id);
    apply(state);
}

} // namespace Sesvira
