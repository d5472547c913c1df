/*
 * Makes one floating window on demand and hands out the same one afterwards; until then hide()
 * does nothing and isVisible() is false. Actions shared before that wait in shared_ and are added
 * by ensurePanel.
 */
#include "Sesvira/views/panels/PanelController.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/panels/FloatingPanel.h"

#include <QAction>
#include <QVBoxLayout>

namespace Sesvira {

PanelController::PanelController(AppModel* owner)
    : model(owner) {}

void PanelController::hide() {
    if (panel) {
        panel->hide();
    }
}

bool PanelController::isVisible() const {
    return panel && panel->isVisible();
}

void PanelController::shareAction(QAction* action) {
    shared_.append(action);
    if (panel) {
        panel->addAction(action);
    }
}

FloatingPanel* PanelController::ensurePanel(bool activates, const QString& name,
                                            const std::function<QWidget*(AppModel&, QWidget*)>& content) {
    if (!panel) {
        panel = new FloatingPanel(activates);
        panel->setObjectName(name);
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        // The model is held weakly; if it is gone, the window is made without content.
        if (model) {
            layout->addWidget(content(*model, panel));
        }
        for (const QPointer<QAction>& action : shared_) {
            // An action deleted since it was shared reads as null here and is skipped.
            if (action) {
                panel->addAction(action);
            }
        }
    }
    return panel;
}

} // namespace Sesvira
