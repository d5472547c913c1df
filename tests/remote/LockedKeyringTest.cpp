#include "support/LockedKeyring.h"
#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/KeyringPrompter.h"
#include "support/LogCatcher.h"
#include "support/PrivateSessionBus.h"

#include "SesviraKit/remote/RemoteAI.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace SesviraKit;
using SesviraTest::KeyringPrompter;

namespace {

const QByteArray keyringPassword = SesviraTest::LockedKeyring::password;
const QString storedKey = QStringLiteral("sk-late-from-the-keyring");
const QString secretsName = QString::fromLatin1(SesviraTest::LockedKeyring::secretsName);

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
// answers.
class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keyring.failure().isEmpty()) << keyring.failure().toStdString(); }

    // A login keyring with the program's key item, locked as after a fresh login without unlock.
    void lockedKeyringWithKey() { ASSERT_TRUE(keyring.lockedWithKey(service, storedKey)); }

    SesviraTest::LockedKeyring keyring;
    PrivateSessionBus& bus = keyring.bus();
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

// A cancelled prompt leaves the key stored but locked: requests then say so rather than go without
// the key (which the server answers with 401), and the next request reads the key again, asking for
// the keyring's password once more.
TEST_F(LockedKeyring, ACancelledPromptLeavesTheKeyLockedAndTheNextRequestReadsItAgain) {
    lockedKeyringWithKey();
    KeyringPrompter prompter(bus.connect(QStringLiteral("prompter")), KeyringPrompter::Answer::cancel,
                             keyringPassword, 100);
    ASSERT_TRUE(prompter.isRegistered());
    SesviraTest::HttpTestServer server(
        [](const auto&) { return SesviraTest::HttpTestServer::json(R"({"data":[{"id":"whisper-1"}]})"); });
    auto remote = std::make_unique<RemoteAI>(nullptr, service);
    remote->setBaseURL(server.baseUrl());
    ASSERT_TRUE(waitFor([&] { return !remote->isReadingKey(); }, 40000));
    EXPECT_TRUE(remote->isKeyLocked()) << "a key is stored, though not readable";
    EXPECT_EQ(remote->apiKey(), QString());

    // Cancelled again when the request asks: the request fails with what to do, nothing is sent.
    const int promptsBefore = prompter.prompts();
    SesviraTest::Waiter<QStringList> refused;
    remote->models(refused.callback());
    const auto refusal = refused.wait(40000);
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.errorDescription(), RemoteAI::keyringLockedText());
    EXPECT_GT(prompter.prompts(), promptsBefore) << "the request asked the keyring again";
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(remote->isKeyLocked());

    // Unlocked at the next request: the key arrives and goes along.
    prompter.setAnswer(KeyringPrompter::Answer::password);
    QSignalSpy locked(remote.get(), &RemoteAI::keyLockedChanged);
    SesviraTest::Waiter<QStringList> models;
    remote->models(models.callback());
    const auto answer = models.wait(40000);
    ASSERT_TRUE(answer.ok()) << answer.errorDescription().toStdString();
    EXPECT_FALSE(remote->isKeyLocked());
    EXPECT_EQ(locked.size(), 1);
    EXPECT_EQ(remote->apiKey(), storedKey);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer " + storedKey.toUtf8());
    remote.reset();
    SesviraTest::spin(500);
}

// A keyring without the entry is no locked key: the run goes on without one.
TEST_F(LockedKeyring, AnOpenKeyringWithoutTheEntryIsNoLockedKey) {
    ASSERT_TRUE(keyring.startDaemon(true));
    auto remote = std::make_unique<RemoteAI>(nullptr, service);
    ASSERT_TRUE(waitFor([&] { return !remote->isReadingKey(); }, 20000));
    EXPECT_FALSE(remote->isKeyLocked());
    EXPECT_EQ(remote->apiKey(), QString());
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
