#include "support/AppModelFixture.h"

#include "Sesvira/services/SingleInstance.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/views/main/MainWindow.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>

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

    QDBusConnection noBus() {
        return QDBusConnection::connectToBus(runtime.filePath("no-bus"), QStringLiteral("none"));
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
        AppModel::Services services;
        services.meetingSources = sources;
        Sesvira::AppDelegate delegate(services);
        delegate.serve(first);
        delegate.mainWindow().hide();

        const Start later = startProgram({}, laterStart(withBus));
        EXPECT_TRUE(later.finished) << "a later start ends by itself";
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return delegate.mainWindow().isVisible(); }))
            << "the running window shows";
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
        AppModel::Services services;
        services.meetingSources = sources;
        Sesvira::AppDelegate delegate(services);
        delegate.serve(first);
        delegate.mainWindow().hide();

        const Start later =
            startProgram({QStringLiteral("Telefonat Müller.m4a"), QStringLiteral("Kundengespräch.wav")},
                         laterStart(withBus), downloads);
        EXPECT_TRUE(later.finished);
        EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
        EXPECT_TRUE(waitUntil([&] { return delegate.model().recordings().size() == 2; }))
            << "both files were added as the import menu adds them";
        EXPECT_TRUE(delegate.mainWindow().isVisible());
        QStringList names;
        for (const auto& recording : delegate.model().recordings()) {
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
