#include "support/AppModelFixture.h"

#include "Sesvira/services/SingleInstance.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/MainWindow.h"
#include "Sesvira/views/main/RecorderBar.h"
#include "Sesvira/views/main/SearchField.h"
#include "support/PrivateSessionBus.h"
#include "support/Screenshot.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"

#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using Sesvira::AppModel;
using Sesvira::SingleInstance;

namespace {

// The program itself, started the way a launcher or a terminal would start it again.
struct Start {
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
};

Start startProgram(const QStringList& arguments, const QProcessEnvironment& environment,
                   const QString& workingFolder = QString()) {
    QProcess program;
    program.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty()) {
        program.setWorkingDirectory(workingFolder);
    }
    program.start(QStringLiteral(SESVIRA_PROGRAM), arguments);
    Start result;
    if (!program.waitForStarted(30000)) {
        result.err = program.errorString();
        return result;
    }
    // The running instance answers from this thread's event loop, so the wait keeps it turning.
    result.finished = waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60000);
    if (!result.finished) {
        program.kill();
        program.waitForFinished(10000);
    }
    result.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    result.out = QString::fromLocal8Bit(program.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(program.readAllStandardError());
    return result;
}

// A running Sesvira in this process, its window hidden, answering later starts with the bus or without.
struct Running {
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<Sesvira::AppDelegate> delegate;
};

class SingleInstanceTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        ASSERT_TRUE(runtime.isValid());
        QFile::setPermissions(runtime.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        useTempFolder();
    }

    // A later start: the private bus (or none) and the runtime folder of this "session".
    QProcessEnvironment laterStart(bool withBus) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           withBus ? bus.address()
                                   : QStringLiteral("unix:path=") + runtime.filePath("no-bus"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    // Serves `first` from a running program's delegate, runs `meanwhile`, and checks that a later
    // start (with the bus or without) shows that program's window and ends.
    void expectHandOver(SingleInstance& first, bool withBus, const std::function<void()>& meanwhile = {}) {
        Sesvira::ModelServices services;
        services.meetingSources = sources;
        Sesvira::AppDelegate delegate(services);
        delegate.serve(first);
        delegate.mainWindow().hide();
        if (meanwhile) {
            meanwhile();
        }
        const Start later = startProgram({}, laterStart(withBus));
        EXPECT_TRUE(later.finished) << "a later start ends by itself";
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return delegate.mainWindow().isVisible(); }))
            << "the running window shows";
    }

    QDBusConnection noBus() {
        return QDBusConnection::connectToBus(runtime.filePath("no-bus"), QStringLiteral("none"));
    }

    // None when the instance could not become the first.
    std::optional<Running> runFirst(bool withBus) {
        Running running;
        running.instance = std::make_unique<SingleInstance>(
            withBus ? bus.connect(QStringLiteral("first")) : noBus(), runtime.path());
        if (running.instance->claim() != SingleInstance::Claim::first) {
            return std::nullopt;
        }
        Sesvira::ModelServices services;
        services.meetingSources = sources;
        running.delegate = std::make_unique<Sesvira::AppDelegate>(services);
        running.delegate->serve(*running.instance);
        running.delegate->mainWindow().hide();
        return running;
    }

    PrivateSessionBus bus;
    QTemporaryDir runtime;
};

} // namespace

TEST_F(SingleInstanceTest, ALaterStartShowsTheRunningWindowAndEnds) {
    // With a session bus the name carries the request; without one, the lock file's socket.
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "session bus" : "no session bus");
        SingleInstance first(withBus ? bus.connect(QStringLiteral("first")) : noBus(), runtime.path());
        ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
        if (withBus) {
            EXPECT_TRUE(bus.connect(QStringLiteral("peer"))
                            .interface()
                            ->isServiceRegistered(QLatin1String(SingleInstance::busName)));
        }
        expectHandOver(first, withBus);
    }
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsFilesToTheRunningOneWhichAddsThem) {
    // A file manager's "Öffnen mit" runs `sesvira %F`: relative to the later start's own folder.
    const QString downloads = path(QStringLiteral("Downloads"));
    QDir().mkpath(downloads);
    for (const char* name : {"Telefonat Müller.m4a", "Kundengespräch.wav"}) {
        QFile file(downloads + QLatin1Char('/') + QString::fromUtf8(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, '\1'));
    }
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "session bus" : "no session bus");
        QDir(path(QStringLiteral("Aufnahmen"))).removeRecursively();
        SingleInstance first(withBus ? bus.connect(QStringLiteral("first")) : noBus(), runtime.path());
        ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
        Sesvira::ModelServices services;
        services.meetingSources = sources;
        Sesvira::AppDelegate delegate(services);
        delegate.serve(first);
        delegate.mainWindow().hide();

        const Start later =
            startProgram({QStringLiteral("Telefonat Müller.m4a"), QStringLiteral("Kundengespräch.wav")},
                         laterStart(withBus), downloads);
        EXPECT_TRUE(later.finished);
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return delegate.model().listing().recordings().size() == 2; }))
            << "both files were added as the import menu adds them";
        EXPECT_TRUE(delegate.mainWindow().isVisible());
        QStringList names;
        for (const auto& recording : delegate.model().listing().recordings()) {
            names << recording.name();
        }
        names.sort();
        EXPECT_EQ(names, (QStringList{QStringLiteral("Kundengespräch"), QStringLiteral("Telefonat Müller")}));
        EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("Aufnahmen/Telefonat Müller.m4a"))));
        EXPECT_TRUE(QFileInfo::exists(downloads + QStringLiteral("/Telefonat Müller.m4a")))
            << "copied, not moved";
    }
}

TEST_F(SingleInstanceTest, ARunningInstanceThatDoesNotAnswerIsNotStartedTwice) {
    // The name is held by a connection without the program's object: the call fails at once.
    QDBusConnection squatter = bus.connect(QStringLiteral("squatter"));
    ASSERT_TRUE(squatter.registerService(QLatin1String(SingleInstance::busName)));
    const Start later = startProgram({}, laterStart(true));
    EXPECT_TRUE(later.finished);
    EXPECT_EQ(later.exitCode, 1);
    EXPECT_TRUE(later.err.contains(QStringLiteral("Sesvira läuft schon, antwortet aber nicht")))
        << later.err.toStdString();
}

TEST_F(SingleInstanceTest, HelpAndVersionAnswerWithoutDisplayOrRunningInstance) {
    SingleInstance first(bus.connect(QStringLiteral("first")), runtime.path());
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activateRequested, [&] { ++activations; });
    QProcessEnvironment environment = laterStart(true);
    // No display and no platform named: a start that reached Qt would fail.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    struct Case {
        QStringList arguments;
        QString begins;
    };
    for (const Case& c :
         {Case{{QStringLiteral("--help")}, QStringLiteral("Aufruf: sesvira [OPTION] [DATEI …]\n")},
          Case{{QStringLiteral("-h")}, QStringLiteral("Aufruf: sesvira [OPTION] [DATEI …]\n")},
          Case{{QStringLiteral("--version")}, QStringLiteral("Sesvira " SESVIRA_VERSION "\n")},
          Case{{QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--version")},
               QStringLiteral("Sesvira " SESVIRA_VERSION "\n")}}) {
        const Start start = startProgram(c.arguments, environment);
        EXPECT_TRUE(start.finished) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(start.exitCode, 0) << start.err.toStdString();
        EXPECT_TRUE(start.out.startsWith(c.begins)) << start.out.toStdString();
        EXPECT_TRUE(start.err.isEmpty()) << start.err.toStdString();
    }
    const Start help = startProgram({QStringLiteral("--help")}, environment);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--version  die Version zeigen und beenden")))
        << help.out.toStdString();
    // An option nobody knows is refused in German on the error output, before any window or bus.
    const Start bogus = startProgram({QStringLiteral("--bogus")}, environment);
    EXPECT_TRUE(bogus.finished);
    EXPECT_EQ(bogus.exitCode, 2);
    EXPECT_TRUE(bogus.out.isEmpty()) << bogus.out.toStdString();
    EXPECT_TRUE(bogus.err.startsWith(QStringLiteral("sesvira: unbekannte Option „--bogus“\n")))
        << bogus.err.toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(activations, 0) << "the running instance was not asked";
}

namespace {

// The folder made read-only where it lies (a bind mount onto itself; the tests run as root), so that
// not even root writes into it; unmounted when it goes. Empty when nothing can be mounted here.
struct ReadOnly {
    explicit ReadOnly(const QString& folder)
        : path(folder) {
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}) != 0) {
            path.clear();
            return;
        }
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-o"), QStringLiteral("remount,ro,bind"), folder}) != 0) {
            QProcess::execute(QStringLiteral("umount"), {folder});
            path.clear();
        }
    }
    ~ReadOnly() {
        if (!path.isEmpty()) {
            QProcess::execute(QStringLiteral("umount"), {path});
        }
    }
    QString path;
};

} // namespace

// Without a session bus and with a runtime folder that cannot be written, the lock and the socket
// lie in the state folder: a later start still hands over instead of running a second copy.
TEST_F(SingleInstanceTest, AReadOnlyRuntimeFolderWithoutABusStillHandsOver) {
    ASSERT_TRUE(QFile(runtime.filePath("da")).open(QIODevice::WriteOnly));
    const ReadOnly readOnly(runtime.path());
    if (readOnly.path.isEmpty()) {
        GTEST_SKIP() << "no folder can be mounted read-only here (mount needs root)";
    }
    ASSERT_FALSE(QFile(runtime.filePath("neu")).open(QIODevice::WriteOnly))
        << "the runtime folder is read-only";
    SingleInstance first(noBus(), runtime.path());
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    EXPECT_EQ(first.lockFolder(), SesviraKit::stateFolder());
    expectHandOver(first, false);
}

// Peers of the socket that connect and say nothing are let go after a moment, and only a few wait at
// once: three thousand of them (more than the descriptors a process may open) do not keep a later
// start from handing over.
TEST_F(SingleInstanceTest, SilentPeersOfTheSocketDoNotStopALaterStart) {
    SingleInstance first(noBus(), runtime.path());
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    // This process (the server) may open the usual 1,024 descriptors; the peers live in another.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit before = limit;
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    QProcess peers;
    expectHandOver(first, false, [&] {
        peers.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"),
                     QStringLiteral("import resource, socket, sys\n"
                                    "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                                    "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                                    "held = []\n"
                                    "for i in range(3000):\n"
                                    "    s = socket.socket(socket.AF_UNIX)\n"
                                    "    s.connect(sys.argv[1])\n"
                                    "    held.append(s)\n"
                                    "print('connected', flush=True)\n"
                                    "sys.stdin.read()\n"),
                     runtime.filePath("com.kestrova.sesvira.socket")});
        EXPECT_TRUE(peers.waitForStarted(10000));
        // The server accepts (and turns away) while the peers connect.
        EXPECT_TRUE(waitUntil(
            [&] {
                return peers.readAllStandardOutput().contains("connected") ||
                       peers.state() == QProcess::NotRunning;
            },
            60000));
    });
    peers.closeWriteChannel();
    peers.waitForFinished(10000);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// When the lock holder does not answer (a stranger holds lock and socket, the socket's path is a
// folder, a connection holds the bus name), a later start ends after a few seconds with a German
// text that names the process and says what to do; it never runs as a second copy.
TEST_F(SingleInstanceTest, AHolderThatDoesNotAnswerIsNamedWithWhatToDo) {
    const QString pid = QString::number(QCoreApplication::applicationPid());
    struct Case {
        const char* what;
        bool bus;
        bool socketIsFolder;
    };
    for (const Case& c :
         {Case{"a stranger holds the lock", false, false}, Case{"the socket's path is a folder", false, true},
          Case{"a connection holds the bus name", true, false}}) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        runtime.swap(folder);
        QFile::setPermissions(runtime.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile lock(runtime.filePath("com.kestrova.sesvira.lock"));
        ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
        ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        lock.write(pid.toLatin1() + '\n');
        lock.flush();
        if (c.socketIsFolder) {
            ASSERT_TRUE(QDir().mkpath(runtime.filePath("com.kestrova.sesvira.socket")));
        }
        QDBusConnection squatter = c.bus ? bus.connect(QStringLiteral("squatter")) : noBus();
        if (c.bus) {
            ASSERT_TRUE(squatter.registerService(QLatin1String(SingleInstance::busName)));
        }
        QElapsedTimer timer;
        timer.start();
        const Start later = startProgram({}, laterStart(c.bus));
        EXPECT_TRUE(later.finished);
        EXPECT_EQ(later.exitCode, 1);
        EXPECT_TRUE(later.err.contains(QStringLiteral("Sesvira läuft schon, antwortet aber nicht (Prozess ") +
                                       pid + QStringLiteral(")")))
            << later.err.toStdString();
        EXPECT_TRUE(later.err.contains(QStringLiteral("beenden (etwa mit „kill ") + pid +
                                       QStringLiteral("“) und neu starten")))
            << later.err.toStdString();
        // A generous bound: the start gives up after five seconds.
        EXPECT_LT(timer.elapsed(), 20000);
        if (c.bus) {
            squatter.unregisterService(QLatin1String(SingleInstance::busName));
        }
    }
}

namespace {

// Holds the copy of one named file at its start until the test lets it go (at the latest after a
// minute, so that a copy on the window's own thread ends too); the copies run on behind it.
class CopyGate {
public:
    explicit CopyGate(const QString& fileName)
        : step_(QStringLiteral("kopieren ") + fileName) {
        SesviraKit::FileSystem::setStepObserver([this](const QString& step) {
            if (step != step_) {
                return;
            }
            std::unique_lock lock(mutex_);
            reached_ = true;
            opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
        });
    }
    ~CopyGate() {
        release();
        SesviraKit::FileSystem::setStepObserver({});
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    QString step_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool reached_ = false;
    bool open_ = false;
};

int filesIn(const QString& folder) {
    return int(QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot).size());
}

} // namespace

// "sesvira gross.wav klein-0001.wav …" beside a running Sesvira: the later start ends with 0 as soon
// as the running one has the files, while that one still copies (here held at the large file); its
// window answers meanwhile and shows how far the copies are, and every file arrives.
TEST_F(SingleInstanceTest, ALaterStartEndsAtOnceWhileTheRunningOneCopiesInTheBackground) {
    const QString downloads = path(QStringLiteral("Downloads"));
    QDir().mkpath(downloads);
    QStringList arguments;
    for (int i = 1; i <= 2000; ++i) {
        const QString name = QStringLiteral("klein-%1.wav").arg(i, 4, 10, QLatin1Char('0'));
        QFile file(downloads + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, '\1'));
        arguments << name;
        if (i == 2) {
            arguments << QStringLiteral("gross.wav");
        }
    }
    {
        QFile large(downloads + QStringLiteral("/gross.wav"));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(qint64(32) << 20));
    }
    const QString recordings = path(QStringLiteral("Aufnahmen"));
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "session bus" : "no session bus");
        QDir(recordings).removeRecursively();
        const auto running = runFirst(withBus);
        ASSERT_TRUE(running);
        Sesvira::AppDelegate& delegate = *running->delegate;
        CopyGate gate(QStringLiteral("gross.wav"));

        const Start later = startProgram(arguments, laterStart(withBus), downloads);
        EXPECT_TRUE(later.finished);
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(later.err.isEmpty()) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return gate.reached(); }, 60000)) << "the large file's copy began";
        EXPECT_LT(filesIn(recordings), 2001) << "the copies were still under way when it ended";

        // The running one answers while it copies: another start, and typing into its window.
        const Start again = startProgram({}, laterStart(withBus));
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        Sesvira::ContentView& content = *delegate.mainWindow().content();
        EXPECT_TRUE(waitUntil([&] { return delegate.mainWindow().isVisible(); }));
        QTest::keyClicks(content.searchField()->edit(), QStringLiteral("klein"));
        EXPECT_EQ(content.searchField()->edit()->text(), QStringLiteral("klein"));
        content.searchField()->edit()->clear();
        Sesvira::RecorderBar& bar = *content.recorderBar();
        EXPECT_TRUE(waitUntil([&] { return bar.importSection()->isVisible(); })) << "its progress shows";
        EXPECT_TRUE(bar.importLabel()->text().startsWith(QStringLiteral("Dateien werden hinzugefügt")))
            << bar.importLabel()->text().toStdString();
        EXPECT_TRUE(waitUntil([&] {
            return bar.importLabel()->text().contains(QStringLiteral("2 von 2.001"));
        })) << bar.importLabel()->text().toStdString();
        if (withBus) {
            delegate.mainWindow().resize(980, 640);
            SesviraTest::saveScreenshot(delegate.mainWindow(), QStringLiteral("import-progress"));
        }

        gate.release();
        EXPECT_TRUE(waitUntil([&] { return delegate.model().listing().recordings().size() == 2001; }, 180000))
            << delegate.model().listing().recordings().size() << " listed";
        EXPECT_EQ(filesIn(recordings), 2001);
        EXPECT_EQ(QFileInfo(recordings + QStringLiteral("/gross.wav")).size(), qint64(32) << 20);
        EXPECT_TRUE(waitUntil([&] { return !bar.importSection()->isVisible(); })) << "and goes when done";
        EXPECT_FALSE(delegate.model().windows().lastError().has_value())
            << delegate.model().windows().lastError()->toStdString();
    }
}

// Without a session bus the request goes over the socket in pieces: five thousand files with long
// names (more than a megabyte of addresses) all arrive.
TEST_F(SingleInstanceTest, WithoutABusFiveThousandFilesWithLongNamesAllArrive) {
    const QString downloads = path(QStringLiteral("Downloads"));
    QDir().mkpath(downloads);
    QStringList arguments;
    for (int i = 1; i <= 5000; ++i) {
        QString name = QStringLiteral("Besprechung %1 ").arg(i, 4, 10, QLatin1Char('0'));
        name = name.leftJustified(210, QLatin1Char('x')) + QStringLiteral(".wav");
        ASSERT_EQ(name.toUtf8().size(), 214);
        QFile file(downloads + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(512, '\1'));
        arguments << name;
    }
    const auto running = runFirst(false);
    ASSERT_TRUE(running);
    Sesvira::AppDelegate& delegate = *running->delegate;

    const Start later = startProgram(arguments, laterStart(false), downloads);
    EXPECT_TRUE(later.finished);
    EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return delegate.model().listing().recordings().size() == 5000; }, 300000))
        << delegate.model().listing().recordings().size() << " listed";
    EXPECT_EQ(filesIn(path(QStringLiteral("Aufnahmen"))), 5000);
}

namespace {

QString writeDownload(const QString& folder, const QString& name) {
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, '\1'));
    return file.fileName();
}

} // namespace

// A file manager names a file "file://localhost/…", and an old meeting's file keeps its date: both
// handed-over files arrive, the old one listed on its own day.
TEST_F(SingleInstanceTest, HandedOverFilesArriveWithTheirDate) {
    const QString downloads = path(QStringLiteral("Downloads"));
    const QString old = writeDownload(downloads, QStringLiteral("Altes Treffen.wav"));
    const QDateTime day(QDate(2020, 3, 4), QTime(10, 30));
    {
        QFile file(old);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(day, QFileDevice::FileModificationTime));
    }
    const QString far = writeDownload(downloads, QStringLiteral("Über Land.m4a"));
    const QString recordings = path(QStringLiteral("Aufnahmen"));
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "session bus" : "no session bus");
        QDir(recordings).removeRecursively();
        const auto running = runFirst(withBus);
        ASSERT_TRUE(running);
        Sesvira::AppDelegate& delegate = *running->delegate;

        const Start later =
            startProgram({QStringLiteral("Altes Treffen.wav"),
                          QStringLiteral("file://localhost") +
                              QString::fromLatin1(QUrl::fromLocalFile(far).toEncoded().mid(7))},
                         laterStart(withBus), downloads);
        EXPECT_TRUE(later.finished);
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return delegate.model().listing().recordings().size() == 2; }, 30000));
        EXPECT_TRUE(QFileInfo::exists(recordings + QStringLiteral("/Über Land.m4a")));
        EXPECT_EQ(QFileInfo(recordings + QStringLiteral("/Altes Treffen.wav")).lastModified(), day);
        for (const auto& recording : delegate.model().listing().recordings()) {
            if (recording.name() == QStringLiteral("Altes Treffen")) {
                EXPECT_EQ(recording.created().toLocalTime(), day) << "listed on its meeting's day";
            }
        }
        EXPECT_FALSE(delegate.model().windows().lastError().has_value());
    }
}

// What a later start hands over is answered per file: a file that is missing, no audio file or not
// readable is refused at once, in German on the error output and in the running window, and the
// start ends with 1 when nothing could be added.
TEST_F(SingleInstanceTest, ALaterStartLearnsWhichFilesWereNotAddedAndWhy) {
    const QString downloads = path(QStringLiteral("Downloads"));
    writeDownload(downloads, QStringLiteral("notiz.txt"));
    writeDownload(downloads, QStringLiteral("Treffen.wav"));
    QFile::setPermissions(writeDownload(downloads, QStringLiteral("Gesperrt.wav")),
                          QFileDevice::Permissions());
    // Root reads every file: there the locked one is added.
    const bool rootReadsAll = ::geteuid() == 0;

    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        QStringList errors; // lines on the error output
        QString shown;      // the window's error line ("" for none)
        int added;
    };
    const Case cases[] = {
        {"a file that is not there",
         {QStringLiteral("/fehlt/gibtsnicht.wav")},
         1,
         {QStringLiteral("sesvira: „gibtsnicht.wav“ nicht hinzugefügt: nicht gefunden")},
         QStringLiteral("Nicht hinzugefügt: gibtsnicht.wav (nicht gefunden)"),
         0},
        {"no audio file",
         {QStringLiteral("notiz.txt")},
         1,
         {QStringLiteral("sesvira: „notiz.txt“ nicht hinzugefügt: keine Audiodatei")},
         QStringLiteral("Nicht hinzugefügt: notiz.txt (keine Audiodatei)"),
         0},
        {"one added, two refused",
         {QStringLiteral("fehlt.mp3"), QStringLiteral("Treffen.wav"), QStringLiteral("notiz.txt")},
         0,
         {QStringLiteral("sesvira: „fehlt.mp3“ nicht hinzugefügt: nicht gefunden"),
          QStringLiteral("sesvira: „notiz.txt“ nicht hinzugefügt: keine Audiodatei")},
         QStringLiteral("Nicht hinzugefügt: fehlt.mp3 (nicht gefunden), notiz.txt (keine Audiodatei)"),
         1},
        {"not readable",
         {QStringLiteral("Gesperrt.wav")},
         rootReadsAll ? 0 : 1,
         rootReadsAll
             ? QStringList()
             : QStringList{QStringLiteral("sesvira: „Gesperrt.wav“ nicht hinzugefügt: kein Zugriff")},
         rootReadsAll ? QString() : QStringLiteral("Nicht hinzugefügt: Gesperrt.wav (kein Zugriff)"),
         rootReadsAll ? 1 : 0},
    };
    const QString recordings = path(QStringLiteral("Aufnahmen"));
    for (const bool withBus : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(withBus ? "session bus: " : "no session bus: ") + c.what);
            QDir(recordings).removeRecursively();
            const auto running = runFirst(withBus);
            ASSERT_TRUE(running);
            Sesvira::AppDelegate& delegate = *running->delegate;

            const Start later = startProgram(c.arguments, laterStart(withBus), downloads);
            EXPECT_TRUE(later.finished);
            EXPECT_EQ(later.exitCode, c.exitCode) << later.err.toStdString();
            EXPECT_EQ(later.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts), c.errors)
                << later.err.toStdString();
            EXPECT_TRUE(waitUntil([&] {
                return delegate.mainWindow().isVisible() && !delegate.model().imports().progress() &&
                       delegate.model().windows().lastError().value_or(QString()) == c.shown;
            })) << delegate.model().windows().lastError().value_or(QString()).toStdString();
            EXPECT_TRUE(
                waitUntil([&] { return delegate.model().listing().recordings().size() == size_t(c.added); }));
            if (withBus && c.added == 0 && c.arguments.first().startsWith(QLatin1Char('/'))) {
                delegate.mainWindow().resize(980, 640);
                SesviraTest::saveScreenshot(delegate.mainWindow(), QStringLiteral("import-not-added-reason"));
            }
        }
    }
}
