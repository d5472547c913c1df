#pragma once

#include "Sesvira/model/AppModel.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QDialog;
class QWidget;

namespace Sesvira {

// Makes the dialog of one sheet, afresh each time the sheet opens. The views of each sheet register
// theirs; a sheet without one is closed again at once.
using SheetFactory = std::function<QDialog*(AppModel& model, QWidget* parent)>;
void registerSheet(Sheet sheet, SheetFactory factory);

// Shows `AppModel.sheet` as a window-modal dialog of the main window: one at a time, a new case
// replaces the shown one, and every close sets the sheet to none.
class SheetRouter : public QObject {
    Q_OBJECT
public:
    SheetRouter(AppModel& model, QWidget* window);

    // The dialog shown, or null.
    QDialog* current() const { return current_; }

    // Presents the model's sheet now (the main window calls this when it opens).
    void present();

private:
    AppModel& model_;
    QWidget* window_;
    QPointer<QDialog> current_;
    std::optional<Sheet> shown_;
};

} // namespace Sesvira
