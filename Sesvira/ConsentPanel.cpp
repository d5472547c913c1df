#include "Sesvira/ConsentPanel.h"

#include "Sesvira/AppModel.h"
#include "Sesvira/FloatingPanel.h"
#include "Sesvira/views/panels/ConsentPanelView.h"

#include <QVBoxLayout>

namespace Sesvira {

ConsentPanel::ConsentPanel(AppModel* owner)
    : model(owner)
{
}

void ConsentPanel::show()
{
    if (!panel) {
        panel = new FloatingPanel(false);
        panel->setObjectName(QStringLiteral("consent"));
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        if (model) {
            layout->addWidget(new ConsentPanelView(*model, panel));
        }
    }
    panel->present();
}

void ConsentPanel::hide()
{
    if (panel) {
        panel->hide();
    }
}

bool ConsentPanel::isVisible() const { return panel && panel->isVisible(); }

} // namespace Sesvira
