/*
 * Follows the user's checks of one Updater: the start of a check brings the window to the front,
 * and each reported stage chooses what it shows.
 */
#include "Sesvira/shell/UpdatePrompt.h"

namespace Sesvira {

UpdatePrompt::UpdatePrompt(Updater& updater, QObject* parent)
    : QObject(parent) {
    connect(&updater, &Updater::userCheckBegan, this, &UpdatePrompt::present);
    connect(&updater, &Updater::userCheckChanged, this, &UpdatePrompt::showStage);
}

UpdatePrompt::~UpdatePrompt() {
    // The window has no parent, so it is deleted here; if it is already gone, the QPointer is null
    // and delete does nothing.
    delete window_;
}

void UpdatePrompt::present() {
    if (!window_) {
        window_ = new UpdateWindow;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void UpdatePrompt::showStage(const Updater::UserCheck& check) {
    // A stage reported before present() has made the window is dropped.
    if (!window_) {
        return;
    }
    switch (check.stage) {
    case Updater::UserCheck::Stage::searching:
        window_->showSearching();
        break;
    case Updater::UserCheck::Stage::offer:
        window_->showOffer(check.version, check.installed, check.page);
        break;
    case Updater::UserCheck::Stage::upToDate:
        window_->showUpToDate();
        break;
    case Updater::UserCheck::Stage::failed:
        window_->showFailure(check.reason);
        break;
    case Updater::UserCheck::Stage::noFeed:
        window_->showNoFeed();
        break;
    }
}

} // namespace Sesvira
