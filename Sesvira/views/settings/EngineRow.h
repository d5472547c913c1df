#pragma once

#include "Sesvira/views/settings/InstallRow.h"
#include "SesviraKit/transcription/EngineInfo.h"

namespace Sesvira {

class AppModel;

// One local speech engine: selection, texts, the last install error, and install, update or
// removal through the engine manager. Removal and update wait while recordings are transcribed.
class EngineRow : public InstallRow {
    Q_OBJECT
public:
    EngineRow(AppModel& model, const SesviraKit::EngineInfo& engine, QWidget* parent = nullptr);

    const SesviraKit::EngineInfo& engine() const { return engine_; }
    void refresh();

private:
    AppModel& model_;
    SesviraKit::EngineInfo engine_;
};

// The speaker-separation models: a busy indicator while they are prepared, no update.
class DiarizerRow : public InstallRow {
    Q_OBJECT
public:
    explicit DiarizerRow(AppModel& model, QWidget* parent = nullptr);

    // "ca. 30 MB · Apache-2.0 (<runtime>), Modelle von pyannote/WeSpeaker".
    static QString captionText();
    void refresh();

private:
    AppModel& model_;
};

} // namespace Sesvira
