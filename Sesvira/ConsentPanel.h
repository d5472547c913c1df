#pragma once

#include <QPointer>

namespace Sesvira {

class AppModel;
class FloatingPanel;

// The controller of the floating consent prompt; the window is made on first use.
class ConsentPanel {
public:
    explicit ConsentPanel(AppModel* model);

    // Shows the prompt without taking the focus; a visible prompt keeps its place.
    void show();
    void hide();
    bool isVisible() const;

    QPointer<AppModel> model;
    FloatingPanel* panel = nullptr; // never deleted before the process ends
};

} // namespace Sesvira
