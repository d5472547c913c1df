#pragma once

#include "Sesvira/model/AppModel.h"
#include "Sesvira/services/AppIcons.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace Sesvira {

// The status icon with its menu: the recorder state and its start or stop item, the notes window,
// automatic recording, and the way into the main window, the update check and quitting. A left click
// on the icon opens the window. The menu changes in place and only where something shows: the
// finishing percentage is brought up to date while the menu is open and when it opens, so a stop does
// not flood the panel with updates it cannot show.
class TrayMenu : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> openMainWindow;
        std::function<void()> quit;
        // Brings the program to the front: its window when open.
        std::function<void()> activate;
    };

    TrayMenu(AppModel& model, Actions actions, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }
    // The symbol of the state: "record.circle.fill" while recording, else "waveform".
    QString iconName() const { return iconName_; }
    // The full-colour icon shown for the state.
    AppIcons::Tray iconKind() const { return iconKind_; }

    // The menu's texts in order, as the menu shows them when it opens; separators as "".
    QStringList itemTexts();
    QAction* action(const QString& text) const;

    static QString recordingLine(const RecorderState& state);
    static QString finishingLine(const std::optional<Finishing>& finishing);

private:
    QAction* addButton(const QString& text, std::function<void()> action);
    QAction* makeButton(const QString& text, std::function<void()> action);
    QAction* makeLine();
    void followState();
    void followAutoRecord();
    void showLines();

    AppModel& model_;
    Actions actions_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    QString iconName_;
    AppIcons::Tray iconKind_ = AppIcons::Tray::idle;
    bool iconSet_ = false;
    bool open_ = false;
    // The state block at the top and the separator it stands before.
    QAction* start_ = nullptr;
    QAction* recordingLine_ = nullptr;
    QAction* notes_ = nullptr;
    QAction* stop_ = nullptr;
    QAction* finishingLine_ = nullptr;
    QAction* blockEnd_ = nullptr;
    QAction* autoRecord_ = nullptr;
    std::vector<QAction*> block_;
};

} // namespace Sesvira
