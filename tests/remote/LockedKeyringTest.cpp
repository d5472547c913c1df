#include "RemoteTestSupport.h"
#include "remote/KeyringPrompter.h"
#include "support/HttpTestServer.h"
#include "support/LogCatcher.h"
#include "support/PrivateSessionBus.h"

#include "SesviraKit/remote/RemoteAI.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace SesviraKit;
using SesviraTest::KeyringPrompter;

namespace {

const QByteArray keyringPassword = "sesvira-locked";
const QString storedKey = QStringLiteral("sk-late-from-the-keyring");
const QString secretsName = QStringLiteral("org.freedesktop.secrets");

bool waitFor(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < ms) {
        SesviraTest::spin(20);
    }
    return condition();
}

// This process talks to the keyring through a private bus that only the test's services use: the
// real gnome-keyring daemon, a stand-in for the desktop's unlock prompt, or a service that never
// answers. The keyring library connects to the session bus once per process, so the address is
// set before the first RemoteAI is made (each test runs in a process of its own).
class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        ASSERT_TRUE(home.isValid());
        previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        watcher = std::make_unique<QDBusConnection>(bus.connect(QStringLiteral("watcher")));
    }
    void TearDown() override {
        if (daemon && daemon->state() != QProcess::NotRunning) {
            daemon->terminate();
            if (!daemon->waitForFinished(3000)) {
                daemon->kill();
                daemon->waitForFinished(3000);
            }
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus);
    }

    bool secretsOwned() { return watcher->interface()->isServiceRegistered(secretsName).value(); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        return env;
    }

    // gnome-keyring's secrets part on the private bus; with `unlock` it reads the login keyring's
    // password (and creates that keyring) from its input.
    void startDaemon(bool unlock) {
        QDir(home.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        daemon = std::make_unique<QProcess>();
        daemon->setProcessEnvironment(environment());
        daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (unlock) {
            arguments << QStringLiteral("--unlock");
        }
        daemon->start(QStringLiteral("gnome-keyring-daemon"), arguments);
        ASSERT_TRUE(daemon->waitForStarted(5000)) << daemon->errorString().toStdString();
        if (unlock) {
            daemon->write(keyringPassword);
        }
        daemon->closeWriteChannel();
        ASSERT_TRUE(waitFor([&] { return secretsOwned(); }, 10000)) << "the keyring daemon did not start";
    }

    void stopDaemon() {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(5000));
        ASSERT_TRUE(waitFor([&] { return !secretsOwned(); }, 5000));
    }

    // A login keyring with the program's key item, locked as after a fresh login without unlock.
    void lockedKeyringWithKey() {
        startDaemon(true);
        QProcess store;
        store.setProcessEnvironment(environment());
        store.start(QStringLiteral("secret-tool"),
                    {QStringLiteral("store"), QStringLiteral("--label=Sesvira"), QStringLiteral("user"),
                     QStringLiteral("api-key"), QStringLiteral("server"), service, QStringLiteral("type"),
                     QStringLiteral("plaintext")});
        ASSERT_TRUE(store.waitForStarted(5000));
        store.write(storedKey.toUtf8());
        store.closeWriteChannel();
        ASSERT_TRUE(store.waitForFinished(10000) && store.exitCode() == 0)
            << store.readAllStandardError().toStdString();
        stopDaemon();
        startDaemon(false);
    }

    PrivateSessionBus bus;
    QTemporaryDir home;
    QByteArray previousBus;
    std::unique_ptr<QDBusConnection> watcher;
    std::unique_ptr<QProcess> daemon;
    const QString service = SesviraTest::privateKeychainService();
};

// Owns the keyring's bus name and swallows every call without a reply.
class SilentKeyring : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

} // namespace

// Whether making a client ran the event loop (the old wait for the keyring did, for up to 5 s, while
// the program's window was held back).
bool creationSpinsTheEventLoop(std::unique_ptr<RemoteAI>& remote, const QString& service) {
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    remote = std::make_unique<RemoteAI>(nullptr, service);
    const bool spun = ran;
    SesviraTest::spin(50);
    return spun;
}

TEST_F(LockedKeyring, CreationDoesNotWaitAndAnEarlyRequestCarriesTheKeyTheUnlockBrings) {
    lockedKeyringWithKey();
    KeyringPrompter prompter(bus.connect(QStringLiteral("prompter")), KeyringPrompter::Answer::password,
                             keyringPassword, 6000);
    ASSERT_TRUE(prompter.isRegistered());
    SesviraTest::HttpTestServer server(
        [](const auto&) { return SesviraTest::HttpTestServer::json(R"({"data":[{"id":"whisper-1"}]})"); });
    LogCatcher log;
    std::unique_ptr<RemoteAI> remote;
    EXPECT_FALSE(creationSpinsTheEventLoop(remote, service)) << "the keyring is not waited for";
    EXPECT_EQ(remote->apiKey(), QString());
    EXPECT_TRUE(remote->isReadingKey());
    QSignalSpy changed(remote.get(), &RemoteAI::apiKeyChanged);
    // A request made now (a transcription right after the start) waits for the key.
    remote->setBaseURL(server.baseUrl());
    SesviraTest::Waiter<QStringList> models;
    remote->models(models.callback());

    EXPECT_TRUE(waitFor([&] { return prompter.prompts() == 1; }, 20000))
        << "the keyring asked for its password";
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing is sent before the keyring answers";
    ASSERT_TRUE(waitFor([&] { return !remote->isReadingKey(); }, 40000));
    EXPECT_EQ(prompter.answered(), 1);
    EXPECT_EQ(remote->apiKey(), storedKey);
    EXPECT_EQ(changed.size(), 1) << "the settings show the key that came late";
    const auto answer = models.wait();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), QStringList{QStringLiteral("whisper-1")});
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer " + storedKey.toUtf8());
    EXPECT_EQ(log.count(QStringLiteral("Externe KI: Schlüsselbund antwortet nicht")), 0);
    remote.reset();
    SesviraTest::spin(500);
}

TEST_F(LockedKeyring, ACancelledPromptMeansNoKey) {
    lockedKeyringWithKey();
    KeyringPrompter prompter(bus.connect(QStringLiteral("prompter")), KeyringPrompter::Answer::cancel, {},
                             6000);
    ASSERT_TRUE(prompter.isRegistered());
    std::unique_ptr<RemoteAI> remote;
    EXPECT_FALSE(creationSpinsTheEventLoop(remote, service));
    EXPECT_EQ(remote->apiKey(), QString());
    QSignalSpy changed(remote.get(), &RemoteAI::apiKeyChanged);

    // The keyring library may ask twice (the key in two forms); each prompt is cancelled.
    ASSERT_TRUE(waitFor([&] { return !remote->isReadingKey(); }, 40000));
    EXPECT_GE(prompter.answered(), 1);
    EXPECT_EQ(remote->apiKey(), QString());
    EXPECT_TRUE(changed.isEmpty());
    // A key typed now is stored as usual once the keyring is open again.
    remote.reset();
    SesviraTest::spin(500);
}

TEST_F(LockedKeyring, AKeyringThatNeverAnswersOutlivesTheClient) {
    QDBusConnection silent = bus.connect(QStringLiteral("silent"));
    SilentKeyring keyring;
    ASSERT_TRUE(silent.registerVirtualObject(QStringLiteral("/"), &keyring, QDBusConnection::SubPath));
    ASSERT_TRUE(silent.registerService(secretsName));
    SesviraTest::HttpTestServer server(
        [](const auto&) { return SesviraTest::HttpTestServer::json(R"({"data":[{"id":"whisper-1"}]})"); });
    LogCatcher log;
    std::unique_ptr<RemoteAI> remote;
    EXPECT_FALSE(creationSpinsTheEventLoop(remote, service));
    EXPECT_EQ(remote->apiKey(), QString());
    EXPECT_TRUE(remote->isReadingKey());
    // Requests wait only so long for the keyring, then go without a key; a cancelled one ends at once.
    remote->setBaseURL(server.baseUrl());
    SesviraTest::Waiter<QStringList> cancelled;
    SesviraKit::CancelToken token;
    remote->models(cancelled.callback(), token);
    token.cancel();
    EXPECT_FALSE(cancelled.wait(2000).ok());
    EXPECT_TRUE(server.requests().isEmpty());
    remote->setKeyWaitLimit(300);
    SesviraTest::Waiter<QStringList> models;
    remote->models(models.callback());
    ASSERT_TRUE(models.wait().ok());
    EXPECT_EQ(log.count(QStringLiteral(
                  "Externe KI: Schlüsselbund antwortet nicht, Anfragen gehen ohne API-Schlüssel")),
              1);
    ASSERT_EQ(server.requests().size(), 1) << "the cancelled request was never sent";
    EXPECT_FALSE(server.requests()[0].headers.contains("authorization"));
    EXPECT_TRUE(remote->isReadingKey());
    // The client goes while the read still waits; then the service vanishes and the waiting call
    // ends with an error inside the keyring library.
    remote.reset();
    SesviraTest::spin(200);
    silent.unregisterService(secretsName);
    QDBusConnection::disconnectFromBus(QStringLiteral("silent"));
    SesviraTest::spin(3000);
    SUCCEED() << "the process survived the late answer";
}
