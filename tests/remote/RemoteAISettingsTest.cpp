/*
 * These tests drive RemoteAI from typed server address to finished request, then through saving
 * its settings and its key. Address and transport checks need no server, while the lookup test
 * sends real requests to a local HTTP server and counts what arrives. Setters write to QSettings,
 * which is shared by the whole process, so a second object can read back what the first one
 * stored. Key writes and reads finish later through the event loop, so the keyring tests wait for
 * them before they check a result or drop the object.
 */
#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/KeyRead.h"
#include "support/TestEnvironment.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace SesviraKit;
using SesviraTest::privateKeychainService;

namespace {

// Turns the optional result into plain text so that a table row can hold either an address or the
// marker for a rejected one. The marker cannot be mistaken for a result, since the accepted rows
// all begin with http.
QString normalized(const QString& text) {
    const auto url = RemoteAI::normalizedBaseURL(text);
    return url ? url->toString() : QStringLiteral("<none>");
}

// Every file below the test process's config and data folders, read as one text.
QByteArray allStoredSettings() {
    // Flushes values that QSettings still holds in memory. Without this the files could lag
    // behind, and a check that a secret is absent would prove nothing about the latest writes.
    QSettings().sync();
    QByteArray text;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        // Hidden files and subfolders are included, because a key that leaked into a dot file
        // would count as well.
        QDirIterator it(qEnvironmentVariable(variable), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) {
                text += file.readAll();
            }
        }
    }
    return text;
}

// Key writes complete through events, so this runs the event loop in slices of at most 20 ms until
// the object reports that it is done. After 10 seconds it gives up and records a failure.
void waitForKeyWrites(RemoteAI& remote) {
    QElapsedTimer timer;
    timer.start();
    while (remote.isSavingKey() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // ASSERT_FALSE only returns from this helper. The calling test goes on with the failure
    // recorded, so its later clean-up still runs.
    ASSERT_FALSE(remote.isSavingKey()) << "keyring write did not finish";
}

} // namespace

TEST(RemoteAISettings, NormalizesTypedAddresses) {
    struct Case {
        const char* typed;
        const char* expected;
    };
    const Case cases[] = {
        // Blanks and trailing slashes go; the platform's URL parser writes schemes in lower case.
        {" HTTP://h:8080// ", "http://h:8080"},
        {"https://api.example.com/v1/", "https://api.example.com/v1"},
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
        {"\n https://Example.COM/Path \t", "https://example.com/Path"},
        {"h:8080", "<none>"},
        {"example.com", "<none>"},
        {"ftp://example.com", "<none>"},
        {"http://", "<none>"},
        {"http:///", "<none>"},
        {"", "<none>"},
        {"   ", "<none>"},
        {"http://exa mple.com", "<none>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalized(QString::fromUtf8(c.typed)), QString::fromUtf8(c.expected)) << c.typed;
    }
}

// One object serves all rows. Each row sets all four values, so nothing carries over from the row
// before.
TEST(RemoteAISettings, HostAndReadiness) {
    RemoteAI remote(nullptr, privateKeychainService());
    remote.setBaseURL(QStringLiteral(" HTTP://h:8080// "));
    EXPECT_EQ(remote.serverHost(), QStringLiteral("h"));
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:8080"));
    EXPECT_EQ(remote.serverHost(), QStringLiteral("127.0.0.1"));

    // Both abilities need the switch on and an acceptable address, and each also needs its own
    // model name. A model of only white space counts as missing: " \n " for chat turns canChat off
    // but leaves canTranscribe on.
    struct Case {
        bool enabled;
        const char* address;
        const char* chatModel;
        const char* transcriptionModel;
        bool canChat;
        bool canTranscribe;
    };
    const Case cases[] = {
        {true, "http://127.0.0.1:8080", "llama", "whisper", true, true},
        {false, "http://127.0.0.1:8080", "llama", "whisper", false, false},
        {true, "http://127.0.0.1:8080", " \n ", "whisper", false, true},
        {true, "http://127.0.0.1:8080", "llama", "\t", true, false},
        {true, "not a url", "llama", "whisper", false, false},
        {true, "https://api.example.com/v1", "gpt", "whisper-1", true, true},
        // Plain http to an address outside the own network is refused; a name is decided by
        // its addresses when a request is made.
        {true, "http://203.0.113.9/v1", "gpt", "whisper-1", false, false},
        {true, "http://fritz.box:8080/v1", "gpt", "whisper-1", true, true},
    };
    for (const Case& c : cases) {
        remote.setEnabled(c.enabled);
        remote.setBaseURL(QString::fromUtf8(c.address));
        remote.setChatModel(QString::fromUtf8(c.chatModel));
        remote.setTranscriptionModel(QString::fromUtf8(c.transcriptionModel));
        EXPECT_EQ(remote.canChat(), c.canChat) << c.address << " chat=" << c.chatModel;
        EXPECT_EQ(remote.canTranscribe(), c.canTranscribe) << c.address << " model=" << c.transcriptionModel;
    }
    remote.setBaseURL(QString());
    // An empty address yields no host at all, which differs from a host that is an empty string.
    EXPECT_FALSE(remote.serverHost().has_value());
}

TEST(RemoteAISettings, PlainHttpOnlyInsideTheOwnNetwork) {
    // Literal addresses are decided as the address is typed; https needs no decision.
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://192.168.1.10:8000/v1", true},
        {"http://10.1.2.3", true},
        {"http://172.20.0.5", true},
        {"http://169.254.10.10", true},
        {"http://100.64.0.1", true},
        {"http://100.127.255.254", true},
        {"http://[::1]:8080", true},
        {"http://[fe80::1]", true},
        {"http://[fd12::5]", true},
        {"http://[::ffff:192.168.0.9]", true},
        {"http://8.8.8.8", false},
        {"http://172.32.0.1", false},
        {"http://100.128.0.1", false},
        {"http://100.63.255.255", false},
        {"http://[2001:db8::1]", false},
        {"http://0.0.0.0", false},
        {"https://api.example.com", true},
        {"HTTPS://8.8.8.8", true},
    };
    RemoteAI remote(nullptr, privateKeychainService());
    for (const Case& c : cases) {
        remote.setBaseURL(QString::fromUtf8(c.address));
        bool refused = false;
        QString text;
        try {
            // Building the request is enough: the refusal is thrown here, before anything goes
            // over the network, so the public addresses in the table are never contacted.
            remote.makeRequest(QStringLiteral("models"), 20);
        } catch (const SesviraError& error) {
            refused = true;
            text = error.errorDescription();
        }
        EXPECT_EQ(refused, !c.allowed) << c.address;
        if (refused) {
            // The message has to point to https. This also tells the refusal apart from the error
            // for a missing address, whose text does not mention it.
            EXPECT_TRUE(text.contains(QStringLiteral("https"))) << text.toStdString();
        }
    }
}

// The resolved addresses are passed in by hand, so no lookup takes place and the invented names
// need not exist.
TEST(RemoteAISettings, AHostNameIsDecidedByTheAddressesItResolvesTo) {
    // Builds the list a lookup would deliver. An empty list stands for a name that did not
    // resolve.
    const auto addresses = [](std::initializer_list<const char*> texts) {
        QList<QHostAddress> list;
        for (const char* text : texts) {
            list.append(QHostAddress(QString::fromLatin1(text)));
        }
        return list;
    };
    struct Case {
        const char* address;
        QList<QHostAddress> resolved;
        bool allowed;
    };
    const Case cases[] = {
        {"http://fritz.box:8080/v1", addresses({"192.168.178.1"}), true},
        {"http://nas.lan", addresses({"10.0.0.5", "fd00::5"}), true},
        {"http://ki.home.arpa", addresses({"172.16.3.4"}), true},
        {"http://server.internal", addresses({"169.254.1.2", "fe80::2"}), true},
        {"http://studio", addresses({"100.101.102.103"}), true}, // a bare name in a shared range
        {"http://localhost:11434", addresses({"127.0.0.1", "::1"}), true},
        {"http://api.example.com", addresses({"93.184.216.34"}), false},
        {"http://split.example", addresses({"192.168.1.2", "203.0.113.7"}), false}, // one public is enough
        {"http://nirgends.lan", addresses({}), false},                              // does not resolve
        {"https://api.example.com", addresses({}), true},
    };
    for (const Case& c : cases) {
        const QUrl url(QString::fromUtf8(c.address));
        const auto refusal = RemoteAI::transportRefusal(url, c.resolved);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.address;
        if (refusal) {
            // The text of a refused plain-http address, also for a name that does not resolve.
            EXPECT_EQ(*refusal,
                      QStringLiteral("Ohne Verschlüsselung (http) spricht Sesvira nur mit Servern im eigenen "
                                     "Netz. Für „%1“ bitte eine https-Adresse eintragen.")
                          .arg(url.host()));
        }
        // Before the lookup a name is not refused yet.
        EXPECT_FALSE(RemoteAI::transportRefusal(url).has_value()) << c.address;
    }
}

TEST(RemoteAISettings, EveryRequestLooksTheNameUpAnew) {
    // A real server on this machine reached by the name "localhost", whose lookup the test answers.
    SesviraTest::HttpTestServer server([](const SesviraTest::HttpTestServer::Request&) {
        // An empty model list is a valid answer, so models() succeeds and the test can look at the
        // lookups alone.
        return SesviraTest::HttpTestServer::json(R"({"data":[]})");
    });
    RemoteAI remote(nullptr, privateKeychainService());
    QList<QHostAddress> answer{QHostAddress::LocalHost};
    QStringList asked;
    // The lambda holds references, so changing "answer" below changes what the next lookup
    // returns, and "asked" records each name. It calls done at once, without a trip through the
    // event loop.
    remote.setResolver([&](const QString& host, std::function<void(QList<QHostAddress>)> done) {
        asked.append(host);
        done(answer);
    });
    remote.setBaseURL(QStringLiteral("http://localhost:%1/v1").arg(server.port()));
    // Starts one model request and waits for its callback. Each call gets a fresh waiter, so an
    // earlier result cannot be taken for the new one.
    const auto list = [&] {
        SesviraTest::Waiter<QStringList> waiter;
        remote.models(waiter.callback());
        return waiter.wait();
    };
    EXPECT_TRUE(list().ok());
    EXPECT_EQ(server.requests().size(), 1);

    // The name that just worked now also has a public address. A result remembered from the first
    // request would let this one through.
    answer = {QHostAddress::LocalHost, QHostAddress(QStringLiteral("198.51.100.20"))};
    auto refused = list();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.errorDescription().startsWith(QStringLiteral("Ohne Verschlüsselung (http)")))
        << refused.errorDescription().toStdString();
    answer.clear();
    refused = list();
    EXPECT_TRUE(refused.errorDescription().startsWith(QStringLiteral("Ohne Verschlüsselung (http)")));
    EXPECT_EQ(server.requests().size(), 1) << "a refused request is not sent";
    // Three calls gave three lookups, including the two that ended in a refusal.
    EXPECT_EQ(asked, (QStringList{"localhost", "localhost", "localhost"}));

    // Without a test resolver the system's lookup decides: "localhost" is this machine.
    RemoteAI system(nullptr, privateKeychainService());
    system.setBaseURL(QStringLiteral("http://localhost:%1/v1").arg(server.port()));
    SesviraTest::Waiter<QStringList> waiter;
    system.models(waiter.callback());
    EXPECT_TRUE(waiter.wait().ok());
    // The count rises from 1 to 2, which shows that the request really reached the server and was
    // not merely allowed.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST(RemoteAISettings, RequestAddressesAndKeyHeader) {
    RemoteAI remote(nullptr, privateKeychainService());
    // The trailing slashes are dropped before the path is joined, so exactly one slash separates
    // "v1" from "chat/completions".
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:9/v1//"));
    EXPECT_EQ(remote.makeRequest(QStringLiteral("chat/completions"), 600).url().toString(),
              QStringLiteral("http://127.0.0.1:9/v1/chat/completions"));
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(remote.makeRequest(QStringLiteral("models"), 20).url().toString(),
              QStringLiteral("http://127.0.0.1:9/models"));

    // The key is trimmed for the header only: " sk-123 \n" is sent as "Bearer sk-123". A key that
    // is blank after trimming sends no header, not an empty "Bearer".
    struct Case {
        const char* key;
        const char* header; // nullptr: no header
    };
    const Case cases[] = {
        {"", nullptr}, {"  \n", nullptr}, {" sk-123 \n", "Bearer sk-123"}, {"sk-a", "Bearer sk-a"}};
    for (const Case& c : cases) {
        // The request is built straight after the setter with no wait for the keyring, so the
        // header has to follow the value in memory.
        remote.setApiKey(QString::fromUtf8(c.key));
        const QNetworkRequest request = remote.makeRequest(QStringLiteral("models"), 20);
        if (c.header) {
            EXPECT_EQ(request.rawHeader("Authorization"), QByteArray(c.header)) << c.key;
        } else {
            EXPECT_FALSE(request.hasRawHeader("Authorization")) << c.key;
        }
    }

    remote.setBaseURL(QStringLiteral("nonsense"));
    try {
        remote.makeRequest(QStringLiteral("models"), 20);
        // Reached only if makeRequest returns normally, so a missing exception cannot pass
        // unnoticed.
        FAIL() << "no error without an address";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(),
                  QStringLiteral("Unter Einstellungen › Externe KI fehlt die Adresse des Servers."));
    }
}

// Storing and notifying are separate: each setter call writes to QSettings, but a signal is sent
// only when the value differs from the current one. The counts assume that nothing was stored
// before.
TEST(RemoteAISettings, WritesThroughEveryTimeAndNotifiesOnChange) {
    RemoteAI remote(nullptr, privateKeychainService());
    QSignalSpy baseSpy(&remote, &RemoteAI::baseURLChanged);
    QSignalSpy enabledSpy(&remote, &RemoteAI::enabledChanged);
    QSignalSpy readySpy(&remote, &RemoteAI::readinessChanged);

    remote.setBaseURL(QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(baseSpy.count(), 1);
    // Removes the stored value behind the object's back. If the setter skipped the write for an
    // unchanged value, the entry would stay missing.
    QSettings().remove(QStringLiteral("remoteBaseURL"));
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(baseSpy.count(), 1) << "the same value notifies nobody";
    EXPECT_EQ(QSettings().value(QStringLiteral("remoteBaseURL")).toString(),
              QStringLiteral("http://127.0.0.1:1"))
        << "but is written again";

    // False is already the default, so no signal is due, yet the key must now exist in the
    // settings.
    remote.setEnabled(false);
    EXPECT_EQ(enabledSpy.count(), 0);
    EXPECT_TRUE(QSettings().contains(QStringLiteral("remoteEnabled")));
    remote.setEnabled(true);
    remote.setChatModel(QStringLiteral("m"));
    remote.setTranscriptionModel(QStringLiteral("t"));
    EXPECT_EQ(enabledSpy.count(), 1);
    // The four changes are the address, the switch to true and the two model names. Repeating the
    // address and setting false again add nothing. The first one counts although the object was
    // still disabled, so the signal follows changed inputs and not a changed canChat.
    EXPECT_EQ(readySpy.count(), 4);

    // A new object has only the settings to read from, so these values prove that the first one
    // stored them.
    RemoteAI second(nullptr, privateKeychainService());
    EXPECT_TRUE(second.enabled());
    EXPECT_EQ(second.baseURL(), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(second.chatModel(), QStringLiteral("m"));
    EXPECT_EQ(second.transcriptionModel(), QStringLiteral("t"));
}

TEST(RemoteAISettings, DefaultsWhenNothingIsStored) {
    RemoteAI remote(nullptr, privateKeychainService());
    EXPECT_FALSE(remote.enabled());
    EXPECT_EQ(remote.baseURL(), QString());
    EXPECT_EQ(remote.chatModel(), QString());
    EXPECT_EQ(remote.transcriptionModel(), QString());
    EXPECT_EQ(remote.apiKey(), QString());
    EXPECT_FALSE(remote.canChat());
    // If creating an object stored the defaults, an untouched setting could no longer be told from
    // a chosen one.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("remoteEnabled"))) << "creation writes nothing back";
}

TEST(RemoteAIKeyring, StoresReadsAndDeletesTheKey) {
    SV_REQUIRE_SERVICE(SesviraTest::sessionBusMissing());
    // The random part keeps an entry left by an earlier run from matching, and makes a hit in the
    // file search below unmistakable.
    const QString secret = QStringLiteral("sk-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // No service name is passed here, so the default entry is used, the same one the
        // secret-tool lookup below asks for. The block ends the object's life, so the next one
        // cannot share its memory.
        RemoteAI remote;
        remote.setApiKey(secret);
        waitForKeyWrites(remote);
        EXPECT_EQ(remote.keychainError(), QString());
    }
    {
        RemoteAI reread;
        // The key arrives some time after construction. Reading apiKey() before this wait could
        // still give an empty string.
        ASSERT_TRUE(SesviraTest::waitForKeyRead(reread));
        EXPECT_EQ(reread.apiKey(), secret);
        // The keyring, not a file, holds it.
        EXPECT_FALSE(allStoredSettings().contains(secret.toUtf8()));
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                                     QStringLiteral("com.kestrova.sesvira.remote-ai")});
        // A second opinion from outside the class. It is optional: if the tool is absent, takes
        // over 5 seconds or reports an error, the comparison is left out.
        if (lookup.waitForFinished(5000) && lookup.exitCode() == 0) {
            EXPECT_EQ(QString::fromUtf8(lookup.readAllStandardOutput()).trimmed(), secret);
        }
        // Setting an empty key deletes the entry. This is also what clears the default service
        // after the test.
        reread.setApiKey(QString());
        waitForKeyWrites(reread);
        EXPECT_EQ(reread.keychainError(), QString());
    }
    RemoteAI afterDelete;
    ASSERT_TRUE(SesviraTest::waitForKeyRead(afterDelete));
    EXPECT_EQ(afterDelete.apiKey(), QString());
}

// The loop sets 11 growing prefixes, from "s" to "sk-abcdefgh", and the final key follows, all
// without waiting. Whatever happens to the writes in between, the last value must be the one that
// remains.
TEST(RemoteAIKeyring, FastTypingLeavesTheLastValue) {
    SV_REQUIRE_SERVICE(SesviraTest::sessionBusMissing());
    // Kept in a variable because both objects must use the same entry.
    const QString service = privateKeychainService();
    {
        RemoteAI remote(nullptr, service);
        QString typed;
        for (const QChar c : QStringLiteral("sk-abcdefgh")) {
            typed += c;
            remote.setApiKey(typed);
        }
        remote.setApiKey(QStringLiteral(" sk-final "));
        waitForKeyWrites(remote);
        EXPECT_EQ(remote.keychainError(), QString());
    }
    RemoteAI reread(nullptr, service);
    ASSERT_TRUE(SesviraTest::waitForKeyRead(reread));
    EXPECT_EQ(reread.apiKey(), QStringLiteral(" sk-final ")) << "stored untrimmed";
    // Removes the entry so that the test leaves nothing behind in the keyring.
    reread.setApiKey(QString());
    waitForKeyWrites(reread);
}

TEST(RemoteAIKeyring, WithoutASecretServiceTheKeyIsNotStoredAnywhere) {
    // No reachable session bus, so no Secret Service: the key must not land in a file instead.
    QTemporaryDir folder;
    // The environment belongs to the whole process, so the value is kept and put back at the end.
    // The checks in this body do not return early, so that last step is reached.
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // The path lies in a new, empty folder, so no socket exists there and connecting must fail.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.filePath(QStringLiteral("no-bus")).toUtf8());
    const QString secret = QStringLiteral("sk-nowhere-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        RemoteAI remote(nullptr, privateKeychainService());
        remote.setApiKey(secret);
        // A failed write has to end the saving state as well, or this wait would run into its
        // limit.
        waitForKeyWrites(remote);
        EXPECT_EQ(remote.apiKey(), secret) << "kept for this run";
        EXPECT_FALSE(remote.keychainError().isEmpty());
        // The error text must not repeat the key, since such text may be displayed or logged.
        EXPECT_FALSE(remote.keychainError().contains(secret));
    }
    // Searched after the object is gone, so anything written during its destruction would be found
    // too.
    EXPECT_FALSE(allStoredSettings().contains(secret.toUtf8()));
    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
}
