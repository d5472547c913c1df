#include "Sesvira/NotesPanel.h"

#include "Sesvira/AppModel.h"
#include "Sesvira/FloatingPanel.h"
#include "Sesvira/views/panels/NotesPanelView.h"

#include <QVBoxLayout>

namespace Sesvira {

NotesPanel::NotesPanel(AppModel* owner)
    : model(owner)
{
}

void NotesPanel::show()
{
    NotesPanelView* view = nullptr;
    if (!panel) {
        panel = new FloatingPanel(true);
        panel->setObjectName(QStringLiteral("notes"));
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        if (model) {
            view = new NotesPanelView(*model, panel);
            layout->addWidget(view);
        }
    } else {
        view = panel->findChild<NotesPanelView*>();
    }
    panel->present();
    panel->activateWindow();
    if (view) {
        view->focusNoteField();
    }
}

void NotesPanel::hide()
{
    if (panel) {
        panel->hide();
    }
}

bool NotesPanel::isVisible() const { return panel && panel->isVisible(); }

} // namespace Sesvira
