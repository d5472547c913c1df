#pragma once

#include "Sesvira/services/Updater.h"
#include "Sesvira/shell/UpdateWindow.h"

#include <QObject>
#include <QPointer>

namespace Sesvira {

// Shows the user's update checks of one Updater: one window for the whole run, made at the first
// check, brought to the front at every check; closing only hides it. Background checks open nothing.
class UpdatePrompt : public QObject {
    Q_OBJECT

public:
    explicit UpdatePrompt(Updater& updater, QObject* parent = nullptr);
    ~UpdatePrompt() override;

    // The window once a check has made it.
    UpdateWindow* window() const { return window_; }

private:
    void present();
    void showStage(const Updater::UserCheck& check);

    QPointer<UpdateWindow> window_;
};

} // namespace Sesvira
