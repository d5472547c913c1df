// Files reach the library three ways, each as "Audiodatei hinzufügen" adds them: the import dialog
// (Qt's own, in German, opening where the files go), a drop anywhere on the list, and the command line
// of the real program, at its first start and handed over by a later one.
#include "program/views/MainWindowFixture.h"

#include "Sesvira/services/GermanLocale.h"
#include "support/PrivateSessionBus.h"
#include "support/Screenshot.h"
#include "support/TestEnvironment.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

using Sesvira::AppModel;

namespace {

// Adds what the import tests share: the listed names and a source file outside the library.
class OpenFilesTest : public MainWindowTest {
protected:
    // The tests depend on a display: two wait until their window is exposed, and the third starts
    // the program on X.
    void SetUp() override {
        MainWindowTest::SetUp();
        SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    }

    // Sorted, so comparisons don't depend on the list's order. It reads what the model has listed
    // and does not look at the folder itself.
    QStringList names() const {
        QStringList list;
        for (const auto& recording : model->listing().recordings()) {
            list << recording.name();
        }
        list.sort();
        return list;
    }

    // A file somewhere outside the library, as a download or another program leaves it.
    QString outsideFile(const QString& name) {
        const QString where = path(QStringLiteral("Downloads"));
        QDir().mkpath(where);
        // The content is filler and not real audio; the tests look only at the file's name and
        // whether it arrives.
        writeFile(QDir(where).filePath(name), QByteArray(4096, '\1'));
        return QDir(where).filePath(name);
    }
};

// The whole screen of the X display, with the windows of every process on it.
void shootScreen(const QString& name) {
    // Resolved from the test program's own folder, so the working directory doesn't matter.
    const QString folder = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../screenshots");
    QDir().mkpath(folder);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(folder).absoluteFilePath(name + ".png"));
}

} // namespace

// addAudioFiles() doesn't return while its dialog is open. A timer started beforehand therefore
// inspects the dialog from inside its event loop, stores what it saw and closes it.
TEST_F(OpenFilesTest, TheImportDialogIsGermanAndOpensInTheRecordingsFolder) {
    // Has to come before the dialog is built, because its texts are translated as it is made.
    ASSERT_TRUE(Sesvira::installGermanLocale());
    // Gives the dialog one row whose date can be read.
    addRecording(folder(), QStringLiteral("2026-12-18 10.00 Teams"));
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Filled by the timer and checked after the dialog has closed. A failed ASSERT inside the
    // lambda would leave only the lambda and keep the dialog open.
    QString directory;
    QStringList columns;
    QStringList buttons;
    QString dateShown;
    bool seen = false;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The wait below runs the event loop, so this timer fires again during its 600 ms. Setting
        // the flag before the wait makes those calls return here.
        if (!dialog || !dialog->isVisible() || seen) {
            return;
        }
        seen = true;
        // The column headings exist only in the detail view.
        dialog->setViewMode(QFileDialog::Detail);
        dialog->resize(760, 460);
        QTest::qWait(600); // the folder is listed in the background
        directory = dialog->directory().absolutePath();
        // The object name Qt gives this view inside its own dialog; a native dialog has no such
        // child.
        auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (tree) {
            for (int column = 0; column < tree->model()->columnCount(); ++column) {
                columns << tree->model()->headerData(column, Qt::Horizontal).toString();
            }
            // The folder's files are children of this index, not top-level rows of the model.
            const QModelIndex root = tree->rootIndex();
            for (int row = 0; row < tree->model()->rowCount(root); ++row) {
                if (tree->model()
                        ->index(row, 0, root)
                        .data()
                        .toString()
                        .startsWith(QStringLiteral("2026-12-18"))) {
                    // Column 3 holds the modification date in Qt's file model, after name, size
                    // and type.
                    dateShown = tree->model()->index(row, 3, root).data().toString();
                }
            }
        }
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->isVisible()) {
                // The ampersand marks the shortcut letter and would spoil the comparison.
                buttons << button->text().remove(QLatin1Char('&'));
            }
        }
        SesviraTest::saveScreenshot(*dialog, QStringLiteral("import-dialog-german"));
        // Ends addAudioFiles() without importing anything.
        dialog->reject();
    });
    poll.start();
    content().addAudioFiles();
    poll.stop();

    // If the timer never saw the dialog, every value below would be empty and the later failures
    // misleading.
    ASSERT_TRUE(seen) << "the dialog opened";
    EXPECT_EQ(directory, QDir(folder()).absolutePath()) << "opens where the files go";
    EXPECT_TRUE(buttons.contains(QStringLiteral("Hinzufügen"))) << buttons.join(", ").toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("Abbrechen"))) << buttons.join(", ").toStdString();
    // Also guards the access to columns[1] below.
    ASSERT_EQ(columns.size(), 4);
    for (const char* english : {"Size", "Type", "Kind", "Date Modified"}) {
        EXPECT_FALSE(columns.contains(QString::fromLatin1(english))) << columns.join(", ").toStdString();
    }
    EXPECT_EQ(columns[1], QStringLiteral("Größe")) << columns.join(", ").toStdString();
    // The date as a German date: day, month and year with dots, the time with a colon.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{2}\\.\\d{2}\\.\\d{2,4},? \\d{2}:\\d{2}"))
                    .match(dateShown)
                    .hasMatch())
        << dateShown.toStdString();
}

TEST_F(OpenFilesTest, ADropOnEmptyListSpaceImportsInBothLayouts) {
    for (const Sesvira::ListLayout layout : {Sesvira::ListLayout::tree, Sesvira::ListLayout::columns}) {
        SCOPED_TRACE(layout == Sesvira::ListLayout::tree ? "tree" : "columns");
        // The pass before left its imported file here, and the list must be empty again for the
        // placeholder and the free space.
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        setLayout(layout);
        open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The model outlives the window, so it has to read the emptied folder again.
        model->reloadRecordings();
        QCoreApplication::processEvents();
        Sesvira::RecordingListView* list = content().recordingList();
        ASSERT_TRUE(list);
        // Below the last row (here: the empty list with its placeholder).
        const QPoint empty(list->viewport()->width() / 2, list->viewport()->height() - 20);
        // Makes sure that the point hits no row, or the test would show a drop on a row instead.
        ASSERT_FALSE(list->indexAt(empty).isValid());
        shoot(layout == Sesvira::ListLayout::tree ? QStringLiteral("drop-target-empty-tree")
                                                  : QStringLiteral("drop-target-empty-columns"));

        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(outsideFile(QStringLiteral("Kundentermin.mp3")))});
        // Sent by hand in the order of a real drag: enter, move, drop. They go to the viewport,
        // which receives a scroll area's drag events, and all three point to the same data, which
        // must outlive them.
        QDragEnterEvent enter(empty, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &enter);
        EXPECT_TRUE(enter.isAccepted()) << "the list takes the drag anywhere";
        QDragMoveEvent move(empty, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        EXPECT_TRUE(move.isAccepted());
        QDropEvent drop(QPointF(empty), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &drop);
        // The import may finish after the drop event returns, so the list is polled.
        EXPECT_TRUE(waitUntil([&] { return names() == QStringList{QStringLiteral("Kundentermin")}; }))
            << names().join(", ").toStdString();
        EXPECT_TRUE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Kundentermin.mp3"))));
        shoot(layout == Sesvira::ListLayout::tree ? QStringLiteral("dropped-on-empty-tree")
                                                  : QStringLiteral("dropped-on-empty-columns"));
        window.reset();
    }
}

// The real program: `sesvira FILE` adds the file at its first start, and a second `sesvira FILE`
// hands its file to the running one, which adds it and shows its window.
TEST_F(OpenFilesTest, TheProgramAddsFilesFromItsCommandLineAtTheFirstAndALaterStart) {
    // Both starts find each other on this bus, apart from any copy running in the user's session.
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    QTemporaryDir runtime;
    // A runtime directory must belong to its user alone, with no access for others.
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Keeps the started program from recording on its own during the test.
    appSettings().setValue(QStringLiteral("autoRecord"), false);
    // The other process reads the settings from disk, so they have to be written out before it
    // starts.
    appSettings().sync();
    outsideFile(QStringLiteral("Erstgespräch.m4a"));
    // A space and an umlaut in the name, so splitting or wrongly encoding the argument would show.
    outsideFile(QStringLiteral("Nachfrage Müller.wav"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Both processes use X, whatever platform the test itself runs on, so that the screen picture
    // can contain their windows.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(environment);
    // The argument is a bare file name and is found only from this folder.
    program.setWorkingDirectory(path(QStringLiteral("Downloads")));
    // The program's output goes straight to the test's log and can't fill a pipe that nobody
    // reads.
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(SESVIRA_PROGRAM), {QStringLiteral("Erstgespräch.m4a")});
    ASSERT_TRUE(program.waitForStarted(30000));
    const QString first = QDir(folder()).filePath(QStringLiteral("Erstgespräch.m4a"));
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(first); }, 60000)) << "added at the first start";

    QProcess later;
    // The same bus address lets this start find the running program.
    later.setProcessEnvironment(environment);
    later.setWorkingDirectory(path(QStringLiteral("Downloads")));
    later.start(QStringLiteral(SESVIRA_PROGRAM), {QStringLiteral("Nachfrage Müller.wav")});
    // The second process has to end by itself after handing over its file; one that kept running
    // as a second program fails here.
    EXPECT_TRUE(later.waitForFinished(60000));
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Nachfrage Müller.wav"))); },
        30000))
        << "the running one added the later start's file";
    // The first process must survive the hand-over, as it is the one that adds the file.
    EXPECT_EQ(program.state(), QProcess::Running);
    // Leaves the window time to appear and draw before the picture.
    QTest::qWait(1500);
    shootScreen(QStringLiteral("program-after-command-line-files"));

    program.terminate();
    // Asks politely first and kills only after 30 seconds. Waiting matters, as the bus and the
    // runtime folder go away when the test ends.
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished(10000);
    }
}
