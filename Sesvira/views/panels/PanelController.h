#pragma once

#include <QPointer>

#include <QString>

#include <functional>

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

    QPointer<AppModel> model;
    FloatingPanel* panel = nullptr;

protected:
    // The window, made with `content` (built only while the model exists) on the first call.
    FloatingPanel* ensurePanel(bool activates, const QString& name,
                               const std::function<QWidget*(AppModel&, QWidget*)>& content);
};

} // namespace Sesvira
