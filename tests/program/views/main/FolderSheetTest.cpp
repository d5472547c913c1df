/*
 * Drives the sheet that asks for a recordings folder while the current one still lies in the
 * sandboxed build's data. Most tests build the sheet on its own with a start of a recording
 * waiting behind it, then press its buttons or keys and compare the folder, the recordings and the
 * waiting start before and after. The folder chooser is modal and blocks the test that opened it,
 * so a timer object created beforehand answers it from within. The last test lets the main window
 * present the sheet and checks that the model's request and the shown sheet go together.
 */
#include "program/LibraryFixture.h"
#include "program/views/MainWindowFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/views/main/FolderSheet.h"
#include "support/LogCatcher.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using Sesvira::AppModel;
using Sesvira::FolderSheet;

namespace {

// Answers the folder chooser as the user would, once it is up: picks `folder`, or cancels when none.
class ChooserAnswer : public QObject {
public:
    // Must exist before the click or key that opens the chooser, since that call returns only
    // after the chooser has closed. The timer looks every 20 ms and goes on after an answer, so a
    // second chooser would be answered too and raise the count to 2.
    explicit ChooserAnswer(std::optional<QString> folder)
        : folder_(std::move(folder)) {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // With no modal widget the cast gives null and the next tick tries again. The object
            // name keeps other dialogs from being answered by mistake.
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->objectName() != QStringLiteral("recordingsFolderChooser")) {
                return;
            }
            ++shown;
            // The properties are copied while the dialog is up, because the test can compare them
            // only after it has closed.
            title = dialog->windowTitle();
            acceptLabel = dialog->labelText(QFileDialog::Accept);
            start = dialog->directory().absolutePath();
            folders =
                dialog->fileMode() == QFileDialog::Directory && dialog->testOption(QFileDialog::ShowDirsOnly);
            // A chooser that is not read-only lets the user create a folder, which its title
            // invites to do.
            canCreate = !dialog->testOption(QFileDialog::ReadOnly);
            qtDialog = dialog->testOption(QFileDialog::DontUseNativeDialog);
            if (!screenshot.isEmpty()) {
                SesviraTest::saveScreenshot(*dialog, screenshot);
                // Emptied after use, so a later chooser does not overwrite the picture.
                screenshot.clear();
            }
            if (folder_) {
                // Opened, with nothing typed: the dialog answers with the folder it shows.
                dialog->setDirectory(*folder_);
                dialog->selectFile(QString());
                // accept() is protected in QFileDialog and public in QDialog, hence the cast. The
                // call is virtual, so the file dialog's own version still runs.
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        timer_.start();
    }

    // Stays 0 when the chooser never came up; the other fields then keep their defaults.
    int shown = 0;
    QString title;
    QString acceptLabel;
    QString start;
    bool folders = false;
    bool canCreate = false;
    bool qtDialog = false;
    QString screenshot;

private:
    std::optional<QString> folder_;
    QTimer timer_;
};

// The recordings folder in the sandboxed build's data (the one folder that is not the user's choice)
// and the model started on it.
QString sandboxedFolder(const QString& home) {
    return Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen");
}

// Takes the start as a function because two fixtures, one with and one without a window, each
// bring their own start(). The folder is stored first, so the model finds it when it starts, and
// the home must be the one the folder was built from.
AppModel& startInSandbox(const std::function<AppModel&(Sesvira::ModelServices)>& start, const QString& home) {
    appSettings().setValue(QStringLiteral("folder"), sandboxedFolder(home));
    Sesvira::ModelServices services;
    services.flatpakHome = home;
    return start(services);
}

class FolderSheetTest : public LibraryTest {
protected:
    QString sandboxed() const { return sandboxedFolder(path(QStringLiteral("home"))); }

    // The sandboxed folder with `count` recordings; a waiting automatic start of Zoom.
    FolderSheet& open(int count) {
        // The recordings are made before the model starts. Names count from 1, so open(1) makes
        // "Alt 1", the file that a later test looks for after the move.
        for (int k = 0; k < count; ++k) {
            makeRecording(sandboxed(), QStringLiteral("Alt %1").arg(k + 1));
        }
        AppModel& m =
            startInSandbox([this](Sesvira::ModelServices services) -> AppModel& { return start(services); },
                           path(QStringLiteral("home")));
        // The true marks the waiting start as an automatic one; the tests follow this flag to
        // where it ends up.
        m.recorder().setStartAfterFolderForTesting(Sesvira::StartAfterFolder{QStringLiteral("Zoom"), true});
        m.windows().setSheet(Sesvira::Sheet::folder);
        sheet = std::make_unique<FolderSheet>(m);
        sheet->show();
        QCoreApplication::processEvents();
        return *sheet;
    }

    // Built on the model, so the loops reset the sheet first and the model after it.
    std::unique_ptr<FolderSheet> sheet;
};

} // namespace

TEST_F(FolderSheetTest, TheMoveLineCountsTheRecordingsThatMove) {
    struct Case {
        int count;
        QString line;
        const char* screenshot;
    };
    const Case cases[] = {
        {0, QString(), "folder-sheet-empty"},
        {1, QStringLiteral("Deine bisherige Aufnahme zieht mit um."), "folder-sheet-one"},
        {5, QStringLiteral("Deine bisherigen 5 Aufnahmen ziehen mit um."), "folder-sheet-five"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        sheet.reset();
        model.reset();
        // Takes away the recordings of the round before, so each count starts from none.
        QDir(sandboxed()).removeRecursively();
        // Set up before open(), so it also catches what is logged while the sheet is built and
        // laid out.
        LogCatcher log;
        FolderSheet& s = open(c.count);
        EXPECT_FALSE(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Negative sizes")));
        // With nothing to move, the line is hidden as well as empty.
        EXPECT_EQ(s.moveLabel()->isVisible(), !c.line.isEmpty());
        EXPECT_EQ(s.moveLabel()->text(), c.line);
        // The width is the same for all three texts, so the line does not stretch the sheet.
        EXPECT_EQ(s.width(), 460);
        // The default button is the one that Return presses, which the test of the Return key
        // relies on.
        EXPECT_TRUE(s.chooseButton()->isDefault());
        SesviraTest::saveScreenshot(s, QString::fromLatin1(c.screenshot));
    }
}

TEST_F(FolderSheetTest, ACancelledChooserKeepsTheSheetAndTheWaitingStart) {
    FolderSheet& s = open(1);
    ChooserAnswer chooser(std::nullopt);
    chooser.screenshot = QStringLiteral("folder-sheet-chooser");
    QTest::mouseClick(s.chooseButton(), Qt::LeftButton);
    // Proves that the chooser came up and was cancelled; without it the unchanged state below
    // would mean nothing.
    EXPECT_EQ(chooser.shown, 1);
    EXPECT_EQ(chooser.title,
              QStringLiteral("Ordner für Aufnahmen wählen, bei Bedarf mit „Neuer Ordner“ anlegen"));
    EXPECT_EQ(chooser.acceptLabel, QStringLiteral("Auswählen"));
    // The chooser opens at the user's documents and not at the sandboxed folder that is to be
    // left.
    EXPECT_EQ(chooser.start, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    EXPECT_TRUE(chooser.folders);
    EXPECT_TRUE(chooser.canCreate);
    EXPECT_TRUE(chooser.qtDialog);

    EXPECT_TRUE(s.isVisible());
    // Cancelling the chooser is not cancelling the sheet: the start goes on waiting, the folder
    // stays and the recording is still counted there.
    EXPECT_EQ(model->recorder().startAfterFolder(),
              (Sesvira::StartAfterFolder{QStringLiteral("Zoom"), true}));
    EXPECT_EQ(model->settings().folder(), sandboxed());
    EXPECT_EQ(model->containerRecordingCount(), 1);
}

// Return is "Ordner wählen …": the chosen folder becomes the recordings folder, the recording moves
// along, the waiting start is taken, and the sheet closes.
TEST_F(FolderSheetTest, ReturnChoosesAFolderAndTheRecordingsMoveAlong) {
    FolderSheet& s = open(1);
    // The start itself is the recording control's; a recorder that is not idle lets it return at once.
    model->recorder().setState(Sesvira::RecorderState::finishing());
    const QString chosen = path(QStringLiteral("Meine Aufnahmen"));
    // The folder has to exist before the chooser is pointed at it.
    QDir().mkpath(chosen);
    ChooserAnswer chooser(chosen);
    // The key goes to the sheet itself and reaches the chooser through the default button.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_EQ(chooser.shown, 1);
    EXPECT_FALSE(s.isVisible());
    EXPECT_EQ(s.result(), QDialog::Accepted);
    EXPECT_EQ(model->settings().folder(), chosen);
    // Comparing the content shows that the recording itself arrived and not just a file of its
    // name.
    EXPECT_EQ(readFile(chosen + QStringLiteral("/Alt 1.m4a")), QByteArray("audio Alt 1"));
    // The waiting start is used up, and its true is now the recorder's automatic flag.
    EXPECT_FALSE(model->recorder().startAfterFolder().has_value());
    EXPECT_TRUE(model->recorder().autoStarted()) << "the start was handed on as the automatic one it was";
}

// However the sheet closes without a folder, the waiting start and its automatic flag end with it.
TEST_F(FolderSheetTest, ClosingWithoutAFolderEndsTheWaitingStart) {
    const std::pair<const char*, std::function<void(FolderSheet&)>> ways[] = {
        {"Abbrechen", [](FolderSheet& s) { QTest::mouseClick(s.cancelButton(), Qt::LeftButton); }},
        {"Escape", [](FolderSheet& s) { QTest::keyClick(&s, Qt::Key_Escape); }},
        {"window closed", [](FolderSheet& s) { s.close(); }},
    };
    for (const auto& [name, close] : ways) {
        SCOPED_TRACE(name);
        // Each way needs a new sheet and model, since the one before has already ended its waiting
        // start.
        sheet.reset();
        model.reset();
        FolderSheet& s = open(0);
        // Set by hand so that the false below can only come from closing the sheet.
        model->recorder().setAutoStartedForTesting(true);
        close(s);
        QCoreApplication::processEvents();
        EXPECT_FALSE(s.isVisible());
        EXPECT_FALSE(model->recorder().startAfterFolder().has_value());
        EXPECT_FALSE(model->recorder().autoStarted());
        // The waiting start is dropped and not carried out: no recording has begun.
        EXPECT_TRUE(model->recorder().state().isIdle());
        EXPECT_EQ(model->settings().folder(), sandboxed());
    }
}

namespace {

// A suite of its own on the window fixture, since the sheet is presented by the main window here
// and not built by the test.
class FolderSheetInWindow : public MainWindowTest {};

} // namespace

// The main window presents the folder sheet whenever the model asks for it, as the window opens or
// later; closing it there ends the waiting start too, and the model's sheet is none again.
TEST_F(FolderSheetInWindow, TheMainWindowPresentsIt) {
    const QString home = path(QStringLiteral("home"));
    addRecording(sandboxedFolder(home), QStringLiteral("Alt"));
    startInSandbox([this](Sesvira::ModelServices services) -> AppModel& { return start(services); }, home);
    // The model asks for the sheet before there is a window, so open() has to pick up a request
    // that already stands.
    model->checkFolderOnLaunch();
    open();
    // The cast gives null both for no sheet and for a sheet of another kind, and the assertion
    // stops the test before it is used.
    auto* shown = qobject_cast<FolderSheet*>(window->sheets()->current());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->moveLabel()->text(), QStringLiteral("Deine bisherige Aufnahme zieht mit um."));
    SesviraTest::saveScreenshot(*shown, QStringLiteral("folder-sheet-in-window"));

    // This waiting start names no app and is not automatic, unlike the one in the other tests; it
    // has to end just the same.
    model->recorder().setStartAfterFolderForTesting(Sesvira::StartAfterFolder{std::nullopt, false});
    QTest::mouseClick(shown->cancelButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->windows().sheet(), std::nullopt);
    EXPECT_EQ(window->sheets()->current(), nullptr);
    EXPECT_FALSE(model->recorder().startAfterFolder().has_value());

    // The folder is still the sandboxed one, so the answer is no and the sheet is asked for again,
    // this time with the window already open. No events are processed in between, so it has to be
    // up when the call returns.
    EXPECT_FALSE(model->ensureFolder());
    EXPECT_NE(qobject_cast<FolderSheet*>(window->sheets()->current()), nullptr);
}
