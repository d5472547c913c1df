#pragma once

#include "SesviraKit/library/Recording.h"

#include <QToolButton>

class QMenu;

namespace Sesvira {

class AppModel;

// "Exportieren": text, PDF or both, the summary as PDF and the transcript clean-up. The entries
// are made each time the menu opens, so the summary entry follows "summary.json" on disk.
class ExportMenu : public QToolButton {
    Q_OBJECT
public:
    ExportMenu(AppModel& model, SesviraKit::Recording recording, QWidget* parent = nullptr);

    QMenu* entries() const { return menu_; }
    void populate();

private:
    AppModel& model_;
    SesviraKit::Recording recording_;
    QMenu* menu_;
};

} // namespace Sesvira
