/*
 * Builds the application's main window and carries its commands to the model. The constructor
 * makes the content view and the sheet router, registers how each sheet is made, then fills the
 * toolbar and the menus. Commands mostly end in a call on the model or the content view, and
 * results come back through signals: the record entry follows the recorder's state, the layout
 * entries follow a shared layout setting. Menu sheets take one path, openSheet, which brings the
 * window forward before it sets the sheet in the model's window state. The new-project sheet is
 * handled apart from that, by a pointer that allows one at a time.
 */
#include "Sesvira/views/main/MainWindow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/services/Updater.h"
#include "Sesvira/views/common/DiagnosticReport.h"
#include "Sesvira/views/common/ListLayout.h"
#include "Sesvira/views/common/NewProjectSheet.h"
#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/help/FeedbackView.h"
#include "Sesvira/views/help/HelpView.h"
#include "Sesvira/views/help/LicensesView.h"
#include "Sesvira/views/main/AboutView.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/FolderSheet.h"
#include "Sesvira/views/main/SheetRouter.h"
#include "Sesvira/views/settings/SettingsView.h"

#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace Sesvira {

namespace {

// The addresses are optional, so the check belongs here: with no value the click does nothing, and
// callers can pass on what BuildInfo returns without looking at it.
void openOutside(const std::optional<QUrl>& url) {
    if (url) {
        QDesktopServices::openUrl(*url);
    }
}

} // namespace

// The content view and the router exist before the body runs, because the toolbar connects its
// actions straight to content_. buildMenus comes before the recorder is connected, so record_ is
// set by the time updateRecordAction can be called from a signal.
MainWindow::MainWindow(AppModel& model, QWidget* parent)
    : QMainWindow(parent)
    , model_(model)
    , content_(new ContentView(model, this))
    , sheets_(new SheetRouter(model, this)) {
    setWindowTitle(QStringLiteral("Sesvira"));
    setObjectName(QStringLiteral("main"));
    setWindowIcon(Symbols::appIcon());
    setCentralWidget(content_);
    setMinimumSize(820, 520);
    resize(1100, 700);
    registerSheets();
    buildToolbar();
    buildMenus();
    connect(content_, &ContentView::newProjectChanged, this, &MainWindow::showNewProject);
    connect(content_, &ContentView::notesPanelRequested, this, [this] { model_.requestNotes(); });
    connect(&model_.recorder(), &Recorder::stateChanged, this, &MainWindow::updateRecordAction);
}

// The factories capture nothing: each gets the model and the window as arguments when its sheet is
// made. That is why this can be static and does not tie a registration to one window.
void MainWindow::registerSheets() {
    registerSheet(Sheet::about,
                  [](AppModel& sheetModel, QWidget* window) { return new AboutView(sheetModel, window); });
    registerSheet(Sheet::folder,
                  [](AppModel& sheetModel, QWidget* window) { return new FolderSheet(sheetModel, window); });
    registerSheet(Sheet::settings,
                  [](AppModel& sheetModel, QWidget* window) { return new SettingsView(sheetModel, window); });
    registerSheet(Sheet::licenses, [](AppModel&, QWidget* window) { return new LicensesView(window); });
    // FeedbackView is placed in a dialog of its own here, without margins around it. The callback
    // it gets rejects that dialog. The view is a child of the dialog, so it is destroyed along
    // with the dialog it points to.
    registerSheet(Sheet::feedback, [](AppModel& sheetModel, QWidget* window) {
        auto* dialog = new QDialog(window);
        dialog->setWindowTitle(QStringLiteral("Feedback geben"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new FeedbackView(
            sheetModel, [dialog] { dialog->reject(); }, dialog));
        return dialog;
    });
    registerSheet(Sheet::help,
                  [](AppModel& sheetModel, QWidget* window) { return new HelpView(sheetModel, {}, window); });
}

// A minimised window needs showNormal, since show alone would leave it minimised. Raising and
// activating are separate steps: the first changes the stacking order, the second asks for the
// keyboard focus.
void MainWindow::openWindow() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window, and must not move it. placed_ limits the centring to the first show, so a window
    // that is hidden and shown again stays where the user put it.
    if (!placed_ && !event->spontaneous()) {
        // Before the window is mapped: centred on the screen under the pointer, instead of wherever
        // a window manager without a placement of its own (or none) would put it, its top left.
        placed_ = true;
        // screenAt gives null when the pointer is on no known screen. The primary screen then
        // stands in, and if there is none either, the position is left alone.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen) {
            const QRect area = screen->availableGeometry();
            // Centring can push a window that is larger than the screen past the top or left edge,
            // so both are limited to the available area. On an area 1000 wide starting at 0, a
            // frame 1100 wide would get its left edge at -50 and is moved to 0, which keeps the
            // title bar within reach.
            QRect frame = frameGeometry();
            frame.moveCenter(area.center());
            move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
        }
    }
    QMainWindow::showEvent(event);
    // Runs on every show event, not only the first, and after the base class has handled it.
    sheets_->present();
}

void MainWindow::buildToolbar() {
    toolbar_ = addToolBar(QStringLiteral("Symbolleiste"));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    // The toolbar is fixed in place. Preventing the context menu also keeps a right click from
    // reaching the main window, whose standard popup would let the user hide the toolbar.
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    QAction* add =
        toolbar_->addAction(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Audiodatei hinzufügen"),
                            content_, &ContentView::addAudioFiles);
    add->setToolTip(
        QStringLiteral("Audiodateien in den Aufnahme-Ordner kopieren (oder in die Liste ziehen)"));
    QAction* reload =
        toolbar_->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Neu laden"),
                            this, [this] { model_.reloadRecordings(); });
    reload->setToolTip(QString());
    // An empty widget that takes all spare width, which pushes the actions added after it to the
    // right end.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    QAction* ask = toolbar_->addAction(Symbols::icon(QStringLiteral("sparkles")),
                                       QStringLiteral("Frag Sesvira"), content_, &ContentView::ask);
    ask->setToolTip(
        QStringLiteral("Fragen zur Bedienung und zu deinen Aufnahmen, dazu Prüfung von Sesvira (F1)"));
    QAction* settings =
        toolbar_->addAction(Symbols::icon(QStringLiteral("gearshape")), QStringLiteral("Einstellungen"), this,
                            [this] { model_.openSettings(); });
    settings->setToolTip(QStringLiteral("Einstellungen (Strg+,)"));
}

void MainWindow::buildMenus() {
    file_ = menuBar()->addMenu(QStringLiteral("&Datei"));
    record_ = file_->addAction(QStringLiteral("Aufnahme starten"));
    record_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    record_->setShortcutContext(Qt::ApplicationShortcut);
    // The recorder is asked at the moment of the click, not the label. Every state other than
    // recording, finishing included, leads to startRecording, which agrees with the text set by
    // updateRecordAction.
    connect(record_, &QAction::triggered, this, [this] {
        if (model_.recorder().state().isRecording()) {
            model_.stopRecording();
        } else {
            model_.startRecording();
        }
    });
    file_->addSeparator();
    // Unlike the toolbar button, this entry has an application-wide shortcut and can fire while
    // another window is active, so the main window is brought forward first.
    QAction* settings = file_->addAction(QStringLiteral("Einstellungen …"), this, [this] {
        openWindow();
        model_.openSettings();
    });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setShortcutContext(Qt::ApplicationShortcut);
    file_->addSeparator();
    quit_ = file_->addAction(QStringLiteral("Beenden"), this, &MainWindow::quitRequested);
    quit_->setShortcut(QKeySequence::Quit);
    quit_->setMenuRole(QAction::QuitRole);

    view_ = menuBar()->addMenu(QStringLiteral("&Ansicht"));
    view_->addSection(QStringLiteral("Aufnahmen anzeigen als"));
    // In an exclusive group, choosing the entry that is already checked leaves it checked, so a
    // layout stays marked.
    auto* layouts = new QActionGroup(this);
    layouts->setExclusive(true);
    tree_ = view_->addAction(ListLayout(ListLayout::tree).title());
    tree_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_1));
    columns_ = view_->addAction(ListLayout(ListLayout::columns).title());
    columns_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_3));
    for (QAction* action : {tree_, columns_}) {
        action->setCheckable(true);
        action->setShortcutContext(Qt::ApplicationShortcut);
        layouts->addAction(action);
    }
    // setChecked emits toggled but not triggered. Marking the entries after a change of the
    // setting therefore does not call setLayout again.
    const auto markLayout = [this](ListLayout layout) {
        tree_->setChecked(layout == ListLayout::tree);
        columns_->setChecked(layout == ListLayout::columns);
    };
    markLayout(LayoutSetting::shared().layout());
    // The setting is shared and not owned by the window. Passing this as context ends the
    // connection when the window is destroyed.
    connect(&LayoutSetting::shared(), &LayoutSetting::layoutChanged, this, markLayout);
    connect(tree_, &QAction::triggered, this, [] { LayoutSetting::shared().setLayout(ListLayout::tree); });
    connect(columns_, &QAction::triggered, this,
            [] { LayoutSetting::shared().setLayout(ListLayout::columns); });
    view_->addSeparator();

    help_ = menuBar()->addMenu(QStringLiteral("&Hilfe"));
    QAction* helpItem =
        help_->addAction(QStringLiteral("Sesvira-Hilfe"), this, [this] { openSheet(int(Sheet::help)); });
    helpItem->setShortcut(QKeySequence(Qt::Key_F1));
    helpItem->setShortcutContext(Qt::ApplicationShortcut);
    help_->addSeparator();
    help_->addAction(QStringLiteral("Feedback geben …"), this, [this] { openSheet(int(Sheet::feedback)); });
    help_->addAction(QStringLiteral("Diagnose senden …"), this,
                     [this] { Diagnostics::reportAndMail(model_); });
    help_->addAction(QStringLiteral("Lizenzen"), this, [this] { openSheet(int(Sheet::licenses)); });
    QAction* privacy =
        help_->addAction(QStringLiteral("Datenschutz"), this, [] { openOutside(BuildInfo::privacyPage()); });
    help_->addSeparator();
    QAction* mail = help_->addAction(QStringLiteral("Support per E-Mail"), this,
                                     [] { openOutside(BuildInfo::supportMail()); });
    QAction* web =
        help_->addAction(QStringLiteral("Sesvira im Web"), this, [] { openOutside(BuildInfo::site()); });
    help_->addSeparator();
    help_->addAction(QStringLiteral("Nach Updates suchen …"), this, [this] {
        QApplication::setActiveWindow(this);
        model_.updater().checkForUpdates();
    });
    help_->addAction(QStringLiteral("Über Sesvira"), this, [this] { openSheet(int(Sheet::about)); });
    // Addresses can come from the settings: look again whenever the menu opens.
    connect(help_, &QMenu::aboutToShow, this, [privacy, mail, web] {
        privacy->setEnabled(BuildInfo::privacyPage().has_value());
        mail->setEnabled(BuildInfo::supportMail().has_value());
        web->setEnabled(BuildInfo::site().has_value());
    });
    // The menu has not been opened yet, so its signal has not run: this sets the state the entries
    // start with.
    privacy->setEnabled(BuildInfo::privacyPage().has_value());
    mail->setEnabled(BuildInfo::supportMail().has_value());
    web->setEnabled(BuildInfo::site().has_value());
    // A recording may already be running when the menus are built, and stateChanged reports only
    // later changes.
    updateRecordAction();
}

// The parameter is an int, so the header needs no declaration of Sheet. Callers must pass a value
// cast from Sheet, because it is cast back here unchecked.
void MainWindow::openSheet(int sheet) {
    openWindow();
    model_.windows().setSheet(Sheet(sheet));
}

void MainWindow::updateRecordAction() {
    record_->setText(model_.recorder().state().isRecording() ? QStringLiteral("Aufnahme stoppen")
                                                             : QStringLiteral("Aufnahme starten"));
}

void MainWindow::showNewProject(bool shown) {
    // Closing is not done here: a false value is ignored, which also covers the one that may
    // follow from setNewProject(false) below. A second request while the sheet is open is ignored
    // too.
    if (!shown || newProjectSheet_) {
        return;
    }
    newProjectSheet_ = new NewProjectSheet(model_, this);
    newProjectSheet_->setWindowModality(Qt::WindowModal);
    // The sheet is still emitting finished, so it is deleted later and not at once. The pointer is
    // cleared before the content view is told, so that a new request arriving from there passes
    // the check above.
    connect(newProjectSheet_, &QDialog::finished, this, [this] {
        newProjectSheet_->deleteLater();
        newProjectSheet_ = nullptr;
        content_->setNewProject(false);
    });
    // open returns at once; the outcome arrives through finished.
    newProjectSheet_->open();
}

} // namespace Sesvira
