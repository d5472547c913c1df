#pragma once

#include <QPointer>

namespace Sesvira {

class AppModel;
class FloatingPanel;

// The controller of the floating notes window; the window is made on first use.
class NotesPanel {
public:
    explicit NotesPanel(AppModel* model);

    // Shows, raises and activates the window; a visible one only comes to the front.
    void show();
    void hide();
    bool isVisible() const;

    QPointer<AppModel> model;
    FloatingPanel* panel = nullptr; // never deleted before the process ends
};

} // namespace Sesvira
