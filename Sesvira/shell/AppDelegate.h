#pragma once

// Sesvira/shell: the program's shell above the views: the delegate with the model and the main
// window, the tray, quitting, the floating panels and the update window. The desktop services it
// uses are in services/.

#include "Sesvira/model/AppModel.h"

#include <QObject>

#include <memory>

namespace Sesvira {

class MainWindow;
class Panels;
class QuitHandler;
class SingleInstance;
class TrayMenu;
class UpdatePrompt;

// Owns the one AppModel (made before any window), the one main window "main", the tray menu, the
// floating consent and notes panels and the window of the user's update checks.
// Closing the main window hides it (without a tray host it is minimised instead, so the program
// never becomes invisible); recordings and jobs go on. The first close into the tray says so once.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(ModelServices services = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The delegate of this process, for the menu commands.
    static AppDelegate* instance();
    // The program's version from the build.
    static QString buildVersion();

    AppModel& model() const { return *model_; }
    MainWindow& mainWindow() const { return *window_; }
    TrayMenu& tray() const { return *tray_; }
    Panels& panels() const { return *panels_; }
    QuitHandler& quitHandler() const { return *quit_; }
    UpdatePrompt& updatePrompt() const { return *updates_; }

    // Shows, restores from minimised, raises and activates the one window.
    void openMainWindow();
    // The program to the front: its window when open.
    void activate();
    // Shows the window and adds the audio files as "Audiodatei hinzufügen" does (files given on the
    // command line or by a launcher).
    void openFiles(const QStringList& files);
    // Later starts of the program show the window and hand over their files.
    void serve(SingleInstance& instance);

    // Set once the notice that the program goes on in the tray was posted (the first close).
    static const char* const backgroundNoticeKey;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void announceBackground();

    std::unique_ptr<AppModel> model_;
    std::unique_ptr<Panels> panels_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<UpdatePrompt> updates_;
    QuitHandler* quit_ = nullptr;
    TrayMenu* tray_ = nullptr;
};

} // namespace Sesvira
