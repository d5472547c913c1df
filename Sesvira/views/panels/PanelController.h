#pragma once

#include <QPointer>

#include <QList>
#include <QString>

#include <functional>

class QAction;
class QWidget;

namespace Sesvira {

class AppModel;
class FloatingPanel;

// What the consent and notes panel controllers share: a weak model and one floating window, made on
// first use and never deleted before the process ends.
class PanelController {
public:
    explicit PanelController(AppModel* owner);

    void hide();
    bool isVisible() const;
    // Lets `action`'s shortcut work while the panel has the keyboard (the main window's "Beenden").
    void shareAction(QAction* action);

    QPointer<AppModel> model;
    FloatingPanel* panel = nullptr;

private:
    QList<QPointer<QAction>> shared_;

protected:
    // The window, made with `content` (built only while the model exists) on the first call.
    FloatingPanel* ensurePanel(bool activates, const QString& name,
                               const std::function<QWidget*(AppModel&, QWidget*)>& content);
};

} // namespace Sesvira
