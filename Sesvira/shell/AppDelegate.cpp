/*
 * Builds the model first, then the panels, the main window, the update prompt, the quit handler
 * and the tray around it, and joins them by signals and callbacks. Quit wishes from the window,
 * the tray and the session manager end in the one QuitHandler. Clicks on the tray icon and later
 * program starts lead to openMainWindow. A close of the window passes through eventFilter, which
 * either minimises it or lets the close go on and then posts the notice about the background once.
 */
#include "Sesvira/shell/AppDelegate.h"

#include "Sesvira/services/AppIcons.h"
#include "Sesvira/services/SingleInstance.h"
#include "Sesvira/shell/Panels.h"
#include "Sesvira/shell/QuitHandler.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/shell/UpdatePrompt.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>

#ifndef SESVIRA_VERSION
#define SESVIRA_VERSION "0"
#endif

namespace Sesvira {

namespace {
// A QPointer clears itself when the delegate is destroyed, so instance() gives null before the
// first delegate and after the last.
QPointer<AppDelegate> current;
} // namespace

const char* const AppDelegate::backgroundNoticeKey = "backgroundNoticeShown";

AppDelegate::AppDelegate(ModelServices services, QObject* parent)
    : QObject(parent)
    , model_(std::make_unique<AppModel>(std::move(services)))
    , panels_(std::make_unique<Panels>(*model_)) {
    // Set before the window and the tray are made, so instance() already answers while they are
    // being built.
    current = this;
    // Panels and task lists find the program's icon through its desktop file and the window's icon.
    QGuiApplication::setDesktopFileName(QLatin1String(AppIcons::appId));
    QGuiApplication::setWindowIcon(AppIcons::app());
    window_ = std::make_unique<MainWindow>(*model_);
    updates_ = std::make_unique<UpdatePrompt>(model_->updater());
    // The filter sees the window's events before the window does, which is what lets eventFilter
    // stop a close.
    window_->installEventFilter(this);
    // Ctrl+Q also while the notes window has the keyboard; the consent prompt never has it.
    panels_->notes().shareAction(window_->quitAction());
    quit_ = new QuitHandler(*model_, this);
    connect(window_.get(), &MainWindow::quitRequested, this, [this] { quit_->requestQuit(); });
    tray_ = new TrayMenu(*model_,
                         TrayMenu::Actions{[this] { openMainWindow(); }, [this] { quit_->requestQuit(); },
                                           [this] { activate(); }},
                         this);
    connect(model_.get(), &AppModel::mainWindowWanted, this, &AppDelegate::activate);
    // The cast gives null when the application object is a plain QCoreApplication; there is no
    // session signal to follow then.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { quit_->requestQuit(); });
    }
}

// Defined here, where the types held by the unique_ptr members are complete; the header only
// declares them.
AppDelegate::~AppDelegate() = default;

AppDelegate* AppDelegate::instance() {
    return current;
}

QString AppDelegate::buildVersion() {
    return QStringLiteral(SESVIRA_VERSION);
}

void AppDelegate::openMainWindow() {
    // show() alone would leave a minimised window minimised.
    if (window_->isMinimized()) {
        window_->showNormal();
    } else {
        window_->show();
    }
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::openFiles(const QStringList& files) {
    openMainWindow();
    window_->content()->importFiles(files);
}

void AppDelegate::serve(SingleInstance& instance) {
    connect(&instance, &SingleInstance::activateRequested, this, &AppDelegate::openMainWindow);
    connect(&instance, &SingleInstance::openRequested, this, &AppDelegate::openFiles);
}

void AppDelegate::announceBackground() {
    QSettings& store = model_->defaults();
    if (store.value(QLatin1String(backgroundNoticeKey)).toBool()) {
        return;
    }
    // Marked before the notice goes out, so every later close returns above, also after a restart
    // if the settings were kept.
    store.setValue(QLatin1String(backgroundNoticeKey), true);
    model_->notify(
        QStringLiteral("Sesvira läuft weiter im Hintergrund"),
        QStringLiteral("Aufnahmen, Transkriptionen und Zusammenfassungen laufen weiter. Über das "
                       "Sesvira-Symbol in der Leiste öffnest du das Fenster wieder oder beendest Sesvira."));
}

void AppDelegate::activate() {
    // A minimised window still counts as visible in Qt and is restored; one closed into the tray
    // stays hidden.
    if (window_->isVisible()) {
        openMainWindow();
    }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close) {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            // Without a tray host the hidden window could not come back.
            event->ignore();
            window_->showMinimized();
            // True ends the event here: the window's own close handling does not run, and the
            // ignored event keeps it open.
            return true;
        }
        // Once the window has gone (the close may still be refused), the first time says where it went.
        QTimer::singleShot(0, this, [this] {
            if (!window_->isVisible()) {
                announceBackground();
            }
        });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Sesvira
