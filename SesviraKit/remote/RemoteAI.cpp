/*
 * Connects the app to a server whose address, models and key come from settings, and answers
 * through callbacks holding an Outcome. makeRequest builds a request from the address and key,
 * send decides whether and when it may leave, and dispatch runs the network exchange and turns its
 * end into data or an error; models and chat then read the JSON. The key lives in the system
 * keyring and is read asynchronously, so keyRead_, keyWaitOver_ and keyLocked_ together decide if
 * send goes on, queues the request or fails it. Changes to these flags must come before
 * releaseKeyWaiters, because the queued requests look at them again.
 */
#include "SesviraKit/remote/RemoteAI.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/core/TextUnits.h"
#include "SesviraKit/platform/keyring/LockedItem.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace SesviraKit {

namespace {

// Names under which the values are stored in the settings. Renaming one loses what users saved:
// the constructor would then read false or an empty text.
const char* const enabledKey = "remoteEnabled";
const char* const baseURLKey = "remoteBaseURL";
const char* const chatModelKey = "remoteChatModel";
const char* const transcriptionModelKey = "remoteTranscriptionModel";
// QtKeychain needs an entry name; the service alone identifies the item.
const char* const keychainEntry = "api-key";

// The German source text is the lookup key, so it also appears when no translation is installed.
QString localized(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

// Takes the address in host byte order, as QHostAddress::toIPv4Address returns it, with the first
// octet in the highest byte.
bool isPrivateIPv4(quint32 a) {
    // Compares the leading bits alone. For the 12-bit block both sides shift by 20: 0xAC140101
    // gives 0xAC1, equal to 0xAC100000 shifted, so it is inside; 0xAC200001 gives 0xAC2 and is
    // outside. bits must stay between 1 and 32, since shifting a 32-bit value by 32 is undefined.
    const auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8)      // 127/8 loopback
           || in(0x0A000000, 8)   // 10/8
           || in(0xAC100000, 12)  // 172.16/12
           || in(0xC0A80000, 16)  // 192.168/16
           || in(0xA9FE0000, 16)  // 169.254/16 link-local
           || in(0x64400000, 10); // 100.64/10 shared (carrier-grade NAT, Tailscale)
}

// The request body, readable once: when a connection drops before the answer, the network layer
// rewinds the body to send the request again, which a POST must not do (a transcription part or a
// chat would run twice on the server). Refusing the rewind makes the request fail instead.
class SingleUseBody : public QIODevice {
public:
    // Takes over the bytes and opens itself, so the network layer gets a device that is ready to
    // read.
    explicit SingleUseBody(QByteArray data)
        : data_(std::move(data)) {
        open(QIODevice::ReadOnly);
    }
    // Reporting random access lets the network layer take the length from size(). A sequential
    // device would be buffered by it first, and a repeat could then be served from that buffer
    // without asking seek.
    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    bool seek(qint64 position) override {
        // Before the first byte is read any seek may pass, and a seek to the current position
        // always may; after that, moving is what a second sending would need and is refused.
        if (started_ && position != pos()) {
            return false;
        }
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char* out, qint64 maximum) override {
        // Hands out what is left at most: with 10 bytes, position 8 and room for 16, count is 2.
        // At the end it is 0.
        const qint64 count = std::min(maximum, data_.size() - pos());
        if (count <= 0) {
            return 0;
        }
        std::memcpy(out, data_.constData() + pos(), size_t(count));
        // Set once bytes have really been handed out, so an empty body or a read at the end does
        // not block a seek.
        started_ = true;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    bool started_ = false;
};

// Failures where the server dropped the connection without a status: a server that refuses an
// upload at once (a wrong key) closes before the client has sent it, and the answer is lost.
bool isInterrupted(QNetworkReply::NetworkError error) {
    // ContentReSendError is what the network layer reports when SingleUseBody refuses to be
    // rewound. dispatch asks this only when no HTTP status arrived.
    return error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError ||
           error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::ProtocolFailure;
}

// Values that come from settings end up in form lines; a line break there would forge fields.
QString withoutLineBreaks(QString text) {
    // The API key passes through here too before it goes into the Authorization header, where a
    // line break would end the header.
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

QString describeNetworkError(QNetworkReply* reply) {
    // OperationCanceledError can read as a timeout here because dispatch has already handled the
    // aborts it knows of: cancellation, an oversized answer and its own deadline.
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return localized("Verbindung abgelehnt.");
    case QNetworkReply::RemoteHostClosedError:
        return localized("Der Server hat die Verbindung geschlossen.");
    case QNetworkReply::ContentReSendError:
        return localized("Der Server hat die Verbindung geschlossen, ohne zu antworten.");
    case QNetworkReply::UnknownNetworkError:
        return localized("Die Verbindung ist abgebrochen.");
    case QNetworkReply::HostNotFoundError:
        return localized("Der Server wurde nicht gefunden.");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return localized("Zeitüberschreitung.");
    case QNetworkReply::SslHandshakeFailedError:
        return localized("Die sichere Verbindung (TLS) ist fehlgeschlagen.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return localized("Keine Netzwerkverbindung.");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return localized("Der Proxy ist nicht erreichbar.");
    default:
        // The network layer's own text is English: only inside a German sentence.
        return localized("Netzwerkfehler (%1).").arg(reply->errorString());
    }
}

// Spelled as UTF-8 bytes because redactedBytes puts it into raw data; it is 9 bytes long.
const QByteArray blanked = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"; // "•••"

// RemoteAI::redacted on raw bytes, which need not be UTF-8.
QByteArray redactedBytes(QByteArray data, const QByteArray& secret) {
    // An empty secret would be found at every position, and the loop below would insert bullets
    // without end.
    if (secret.isEmpty()) {
        return data;
    }
    // Each search resumes behind the bullets just inserted, so replaced text is not scanned again
    // and the loop moves towards the end of the data.
    for (qsizetype at = data.indexOf(secret); at >= 0; at = data.indexOf(secret, at)) {
        qsizetype from = at;
        qsizetype blank = at;
        while (blank > 0 && (data[blank - 1] == ' ' || data[blank - 1] == '\t')) {
            --blank;
        }
        // Takes the scheme word along when at least one blank separates it from the key. For
        // "Bearer abc" with the secret "abc", at is 7, blank is 6 and from becomes 0, so the whole
        // text turns into bullets; in "bearerabc" the last three bytes alone are replaced.
        if (blank < at && blank >= 6 && data.mid(blank - 6, 6).compare("bearer", Qt::CaseInsensitive) == 0) {
            from = blank - 6;
        }
        data.replace(from, at + secret.size() - from, blanked);
        at = from + blanked.size();
    }
    return data;
}

// The text given here ends up in the parentheses of unexpectedReply, once models or sendChat has
// caught the error.
Json::DecodeError shapeError(const QString& what) {
    return Json::DecodeError(what.toStdString());
}

// Wraps a decoding error in a sentence for the user, keeping its technical text in parentheses.
SesviraError unexpectedReply(const std::exception& error) {
    return SesviraError::message(localized("Die Antwort des Servers hat ein unerwartetes Format (%1).")
                                     .arg(QString::fromUtf8(error.what())));
}

// Valid JSON is not enough: an array such as [1] throws as well, because the callers look up named
// fields.
QJsonObject parseObject(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw shapeError(parseError.errorString());
    }
    if (!document.isObject()) {
        throw shapeError(QStringLiteral("no object"));
    }
    return document.object();
}

template <typename T>
void deliver(QObject* context, const std::function<void(Outcome<T>)>& done, Outcome<T> outcome) {
    // Queued, so done runs in a later turn of context's event loop and the caller has returned
    // before its callback starts. If context is destroyed first, the callback is dropped.
    QMetaObject::invokeMethod(
        context, [done, outcome = std::move(outcome)] { done(outcome); }, Qt::QueuedConnection);
}

// A float as the shortest decimal that reads back as it, so 0.3f is sent as 0.3.
double jsonNumber(float value) {
    // A plain cast to double would put 0.30000001192092896 into the JSON for 0.3f. The shortest
    // form of a float is far below 32 characters, which leaves room for the terminator written
    // below.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

} // namespace

// MARK: errors

RemoteAI::RemoteError::RemoteError(std::variant<Status, Unreachable> payload)
    : payload_(std::move(payload))
    , what_(errorDescription().toStdString()) {}

// The constructor calls this to fill what_, so it may rely on payload_ alone, which has to be
// initialized before what_.
QString RemoteAI::RemoteError::errorDescription() const {
    // German first; the server's own words follow in quotes, as it sent them.
    QString text;
    QString message;
    // The payload is either a status, meaning the server answered, or Unreachable. The branches go
    // from specific to general: 401, 403 and 404 win over a reported context overflow, and the
    // overflow wins over the remaining codes. A 400 with contextExceeded and a size of 4096 thus
    // names the limit of 4096 tokens instead of the code.
    if (const auto* status = statusPayload()) {
        message = status->message;
        if (status->code == 401 || status->code == 403) {
            text = localized("Der Server lehnt den API-Schlüssel ab (%1)").arg(status->code);
        } else if (status->code == 404) {
            text = localized("Adresse oder Modell gibt es auf dem Server nicht (404)");
        } else if (status->contextExceeded && status->contextSize) {
            text =
                localized("Die Anfrage ist zu lang für den Kontext des Modells auf dem Server (höchstens %1 "
                          "Tokens)")
                    .arg(*status->contextSize);
        } else if (status->contextExceeded) {
            text = localized("Die Anfrage ist zu lang für den Kontext des Modells auf dem Server");
        } else if (status->code == 501) {
            text = localized("Das bietet der Server nicht an (501)");
        } else {
            text = localized("Der Server meldet einen Fehler (%1)").arg(status->code);
        }
        // Ends with a full stop when the server said nothing, else with its words in quotes. arg
        // works on the short literal alone, so a percent sign in the server's text is not taken
        // for a placeholder.
        return message.isEmpty() ? text + QLatin1Char('.') : text + QStringLiteral(": „%1“").arg(message);
    }
    const Unreachable& unreachable = std::get<Unreachable>(payload_);
    // A missed deadline has its own wording with the seconds waited and does not use the message.
    if (unreachable.slow) {
        return tooSlowText(unreachable.seconds);
    }
    message = unreachable.message;
    // Our own German description of the failure.
    return localized("Der Server ist nicht erreichbar: %1").arg(message).trimmed();
}

// Recovers the concrete error from an exception_ptr by throwing it and catching by type. Anything
// that is not a RemoteError gives nothing, so callers can test without their own try block.
std::optional<RemoteAI::RemoteError> RemoteAI::RemoteError::from(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered here.
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const RemoteError& remote) {
        return remote;
    } catch (...) {
        return std::nullopt;
    }
}

// False also for a null error and for an unreachable server, since neither has a status to
// compare.
bool RemoteAI::RemoteError::hasStatus(const std::exception_ptr& error, std::initializer_list<int> codes) {
    const auto remote = from(error);
    return remote && remote->statusPayload() &&
           std::find(codes.begin(), codes.end(), remote->statusPayload()->code) != codes.end();
}

// MARK: settings

RemoteAI::RemoteAI(QObject* parent, const QString& keychainService)
    : QObject(parent)
    , session_(new QNetworkAccessManager(this))
    , keychainService_(keychainService) {
    // The fields are filled directly and not through the setters, so loading writes nothing back
    // and emits no signal.
    enabled_ = defaults_.value(QLatin1String(enabledKey), false).toBool();
    baseURL_ = defaults_.value(QLatin1String(baseURLKey), QString()).toString();
    chatModel_ = defaults_.value(QLatin1String(chatModelKey), QString()).toString();
    transcriptionModel_ = defaults_.value(QLatin1String(transcriptionModelKey), QString()).toString();
    transcriptionLearned_ = readLearned(transcriptionAbilityKey);
    chatLearned_ = readLearned(chatAbilityKey);

    // Creation does not wait for the keyring (a locked one asks the user first, and the program's
    // window must not wait for that answer): the key arrives when the keyring answers, and requests
    // made before then wait for it, up to keyWaitLimitMs.
    askKeyringAgain();
}

void RemoteAI::askKeyringAgain() {
    // A read is still open when keyRead_ is false and the timer exists, and a second one would
    // show the user another prompt. The constructor's first call passes because it finds no timer
    // yet.
    if (!keyRead_ && keyLimit_) {
        return;
    }
    // Both flags go back to the waiting state, so requests sent from now on queue in keyWaiters_
    // until an answer or the time limit.
    keyRead_ = false;
    keyWaitOver_ = false;
    if (!keyLimit_) {
        // Made once and reused by later reads. Its existence also tells the check above that a
        // read has been started before.
        keyLimit_ = new QTimer(this);
        keyLimit_->setSingleShot(true);
        connect(keyLimit_, &QTimer::timeout, this,
                [this] {
                    // The answer may have arrived just before the timeout was handled; then there
                    // is nothing left to release.
                    if (!keyRead_ && !keyWaitOver_) {
                        SV_LOG_ERROR()
                            << "Externe KI: Schlüsselbund antwortet nicht, Anfragen gehen ohne API-Schlüssel";
                        // Gives up waiting, not reading: the job stays open, and takeReadKey still
                        // accepts a key that comes late.
                        releaseKeyWaiters(true);
                    }
                });
    }
    // Started before the read so that finishKeyRead, through releaseKeyWaiters, finds a running
    // timer to stop.
    keyLimit_->start(keyWaitLimitMs);
    startKeyRead();
}

// Shared with RemoteError::errorDescription, which passes the deadline in whole seconds.
QString RemoteAI::tooSlowText(int seconds) {
    return localized(
               "Der Server antwortet zu langsam: keine vollständige Antwort nach %1 s. Vielleicht ist er "
               "ausgelastet; versuche es später noch einmal.")
        .arg(seconds);
}

QString RemoteAI::keyringLockedText() {
    return localized("Der Schlüsselbund ist gesperrt – entsperre ihn, damit Sesvira den API-Schlüssel "
                     "lesen kann.");
}

// Without its key the server would only refuse the request (401).
void RemoteAI::failLocked(const std::function<void(Outcome<QByteArray>)>& done) {
    // Goes through deliver like the other early failures of send, so done does not run inside the
    // call that started the request.
    deliver<QByteArray>(
        this, done,
        Outcome<QByteArray>::failure(std::make_exception_ptr(SesviraError::message(keyringLockedText()))));
}

void RemoteAI::setKeyLocked(bool locked) {
    // Signals on a real change alone, so repeated reads with the same result do not disturb
    // listeners.
    if (locked != keyLocked_) {
        keyLocked_ = locked;
        emit keyLockedChanged();
    }
}

void RemoteAI::setKeyWaitLimit(int milliseconds) {
    // Restarts the current wait with the new length, counted from now. Without a running wait it
    // has no effect, and a later read starts with keyWaitLimitMs again.
    if (keyLimit_ && keyLimit_->isActive()) {
        keyLimit_->start(milliseconds);
    }
}

void RemoteAI::releaseKeyWaiters(bool gaveUp) {
    // Stays true once set, until askKeyringAgain resets it. finishKeyRead passes false because it
    // has already set keyRead_, and either flag is enough to let send go on.
    keyWaitOver_ = keyWaitOver_ || gaveUp;
    if (keyLimit_) {
        keyLimit_->stop();
    }
    // In the order the requests were made; a waiter may add none, since the wait is over.
    std::vector<std::function<void()>> waiting;
    // The list is moved out before anything runs, because a waiter calls send, which can append to
    // keyWaiters_, and a vector must not grow while it is walked.
    waiting.swap(keyWaiters_);
    for (const auto& resume : waiting) {
        resume();
    }
}

void RemoteAI::addKey(QNetworkRequest& request) const {
    // Only to the server itself, as makeRequest does.
    const auto base = serverURL();
    // Needed for requests that were built before the keyring answered and so carry no key; the
    // waiters in send call this just before sending.
    const QString key = withoutLineBreaks(apiKey_.trimmed());
    // An existing header is kept. Scheme, host and port must all match the configured server,
    // which may have been changed while the request waited. A port that is not written counts as
    // -1, so a written 443 and a missing port are different.
    if (key.isEmpty() || !base || request.hasRawHeader("Authorization") ||
        request.url().scheme().compare(base->scheme(), Qt::CaseInsensitive) != 0 ||
        request.url().host().compare(base->host(), Qt::CaseInsensitive) != 0 ||
        request.url().port(-1) != base->port(-1)) {
        return;
    }
    request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
}

RemoteAI::~RemoteAI() = default;

RemoteAI& RemoteAI::shared() {
    // Created on first use and kept until the process ends. The initialization of a local static
    // runs once even when several threads arrive together.
    static RemoteAI* instance = [] {
        auto* made = new RemoteAI();
        // The first caller may be on another thread. Moving the object takes its children along,
        // the network manager and the timer, so their events are handled by the application's
        // event loop.
        if (QCoreApplication::instance() && made->thread() != QCoreApplication::instance()->thread()) {
            made->moveToThread(QCoreApplication::instance()->thread());
        }
        return made;
    }();
    return *instance;
}

void RemoteAI::setEnabled(bool value) {
    // Compared before the field is overwritten. The value is stored even when it is unchanged, and
    // the signals come last so that a slot asking back sees the new state.
    const bool changed = value != enabled_;
    enabled_ = value;
    defaults_.setValue(QLatin1String(enabledKey), value);
    defaults_.sync();
    if (changed) {
        emit enabledChanged();
        emit readinessChanged();
    }
}

void RemoteAI::setText(QString& field, const QString& value, const char* key, void (RemoteAI::*changed)()) {
    // Common path of the three text settings: field, settings, then signals, in that order. The
    // text is kept as typed; spaces are trimmed where it is used, as in chatBody and canChat.
    const bool differs = value != field;
    field = value;
    defaults_.setValue(QLatin1String(key), value);
    defaults_.sync();
    if (differs) {
        emit(this->*changed)();
        emit readinessChanged();
        // A different address or model can change what the server is able to do, so listeners have
        // to ask again.
        emit abilitiesChanged();
    }
}

void RemoteAI::setBaseURL(const QString& value) {
    setText(baseURL_, value, baseURLKey, &RemoteAI::baseURLChanged);
}

void RemoteAI::setChatModel(const QString& value) {
    setText(chatModel_, value, chatModelKey, &RemoteAI::chatModelChanged);
}

void RemoteAI::setTranscriptionModel(const QString& value) {
    setText(transcriptionModel_, value, transcriptionModelKey, &RemoteAI::transcriptionModelChanged);
}

void RemoteAI::setApiKey(const QString& value) {
    // Set first, because a keyring read may still be open: takeReadKey sees the flag and leaves
    // the typed key alone. It is not reset, so the typed key also wins over later reads.
    keyAssigned_ = true;
    // A typed key makes the locked one in the keyring unnecessary, so requests need not fail
    // because of it any more.
    setKeyLocked(false);
    const bool changed = value != apiKey_;
    apiKey_ = value;
    saveAPIKey(value);
    if (changed) {
        emit apiKeyChanged();
    }
}

void RemoteAI::setKeychainError(const QString& text) {
    if (text != keychainError_) {
        keychainError_ = text;
        emit keychainErrorChanged();
    }
}

void RemoteAI::startKeyRead() {
    // Without a parent and deleted by itself once it has answered: the keyring library calls back
    // into the job whenever the answer comes (an unlock prompt waits for the user), so the job must
    // outlive both the wait above and this object.
    auto* job = new QKeychain::ReadPasswordJob(keychainService_);
    job->setAutoDelete(true);
    // Without this fallback the library reports an error when no keyring is available, instead of
    // using a plain text store.
    job->setInsecureFallback(false);
    job->setKey(QLatin1String(keychainEntry));
    // Tying the connection to this object cuts it when the object goes, while the job, which has
    // no parent, can still finish and delete itself.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* finished) {
        const auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        takeReadKey(read->error(), read->textData(), read->errorString());
    });
    job->start();
}

void RemoteAI::takeReadKey(int error, const QString& key, const QString& errorText) {
    // Whichever way the read ends, the path leads to finishKeyRead; without that the queued
    // requests would wait for the time limit.
    if (error == QKeychain::NoError) {
        // A key typed meanwhile is newer than the stored one.
        if (!keyAssigned_ && key != apiKey_) {
            apiKey_ = key;
            if (keyWaitOver_) {
                SV_LOG_INFO() << "Externe KI: API-Schlüssel kam spät aus dem Schlüsselbund";
            }
            emit apiKeyChanged();
        }
        // Comes after apiKey_ is set, because the requests released by it take their key from
        // there.
        finishKeyRead(false);
        return;
    }
    // No entry is the normal state before a key has been saved, so it is not logged as an error.
    if (error != QKeychain::EntryNotFound) {
        SV_LOG_ERROR() << "Externe KI: API-Schlüssel nicht lesbar:" << errorText;
    }
    // With a key typed meanwhile it no longer matters whether a stored one lies locked.
    if (keyAssigned_) {
        finishKeyRead(false);
        return;
    }
    // A cancelled unlock prompt reads as "no entry": the service tells whether one lies locked.
    Keyring::isStoredButLocked({{QStringLiteral("user"), QLatin1String(keychainEntry)},
                                {QStringLiteral("server"), keychainService_}},
                               this, [this](bool locked) {
                                   if (locked) {
                                       SV_LOG_INFO()
                                           << "Externe KI: API-Schlüssel gespeichert, Schlüsselbund "
                                              "gesperrt";
                                   }
                                   // keyAssigned_ is checked again because this answer comes
                                   // later, and the user may have typed a key since the check
                                   // above.
                                   finishKeyRead(locked && !keyAssigned_);
                               });
}

void RemoteAI::finishKeyRead(bool locked) {
    // Both flags must be settled before the release: a waiter looks at keyLocked_ to fail or go
    // on, and send looks at keyRead_ so that the request is not queued again.
    keyRead_ = true;
    setKeyLocked(locked);
    releaseKeyWaiters(false);
}

void RemoteAI::saveAPIKey(const QString& key) {
    // Writes run one at a time; while one runs only the newest value waits, so the keyring ends
    // with the last value typed.
    pendingKey_ = key;
    if (!keyJobRunning_) {
        startKeyJob();
    }
}

void RemoteAI::startKeyJob() {
    // pendingKey_ must hold a value here. It is taken out before the job starts, so a value found
    // there at the end is a newer one.
    const QString key = *pendingKey_;
    pendingKey_.reset();
    keyJobRunning_ = true;
    QKeychain::Job* job = nullptr;
    // An empty key removes the entry instead of storing an empty password.
    if (key.isEmpty()) {
        job = new QKeychain::DeletePasswordJob(keychainService_);
    } else {
        auto* write = new QKeychain::WritePasswordJob(keychainService_);
        write->setTextData(key);
        job = write;
    }
    // Like the read, the job lives until the keyring answers, also when this object goes first.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QLatin1String(keychainEntry));
    const bool deleting = key.isEmpty();
    connect(job, &QKeychain::Job::finished, this, [this, deleting](QKeychain::Job* finished) {
        // Deleting an entry that does not exist has reached its goal and counts as success.
        // Success also clears the message of an earlier failure.
        if (finished->error() == QKeychain::NoError ||
            (deleting && finished->error() == QKeychain::EntryNotFound)) {
            setKeychainError({});
        } else {
            SV_LOG_ERROR() << "Externe KI: API-Schlüssel nicht gespeichert:" << finished->errorString();
            // apiKey_ keeps its value after a failed write, so requests go on using the key until
            // the program ends.
            setKeychainError(localized("Der API-Schlüssel konnte nicht im Schlüsselbund gespeichert werden "
                                       "(%1). Er gilt nur bis "
                                       "zum Beenden.")
                                 .arg(finished->errorString()));
        }
        // keyJobRunning_ stays true while the next job is chained, so saveAPIKey cannot start a
        // second one beside it. keySaved comes when no value waits any more, also after a failed
        // write.
        if (pendingKey_) {
            startKeyJob();
        } else {
            keyJobRunning_ = false;
            emit keySaved();
        }
    });
    job->start();
}

std::optional<QUrl> RemoteAI::normalizedBaseURL(const QString& text) {
    QString trimmed = text.trimmed();
    // makeRequest adds its own slash, so an address ending in /v1// has to come back ending in
    // /v1.
    while (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    // Strict parsing rejects malformed text where the tolerant mode would repair it into an
    // address the user did not type.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return std::nullopt;
    }
    // A text with a scheme but no host can still parse as a valid URL, yet there would be nothing
    // to connect to.
    if (url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

bool RemoteAI::isOwnNetworkAddress(const QHostAddress& address) {
    bool isV4 = false;
    // Mapped addresses must be decided by the IPv4 ranges; judged by their IPv6 bytes they would
    // match none of the prefixes below.
    const quint32 v4 = address.toIPv4Address(&isV4); // also an IPv4-mapped IPv6 address
    if (isV4) {
        return isPrivateIPv4(v4);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return false;
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    // The first mask keeps the top two bits of the second byte: 0x9A becomes 0x80 and matches,
    // 0xC0 does not. The second drops the lowest bit of the first byte, so 0xFC and 0xFD both
    // match.
    return address.isLoopback() || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) // fe80::/10
           || (bytes[0] & 0xFE) == 0xFC;                                           // fc00::/7
}

std::optional<QString> RemoteAI::transportRefusal(const QUrl& url,
                                                  const std::optional<QList<QHostAddress>>& addresses) {
    // No result means there is no objection so far; a text is the reason to show the user.
    // Encrypted connections pass whatever the address.
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    QHostAddress literal;
    bool allowed = false;
    // A host written as an IP address is decided at once, and addresses is ignored for it.
    if (literal.setAddress(url.host())) {
        allowed = isOwnNetworkAddress(literal);
    } else if (!addresses) {
        return std::nullopt;
    } else {
        // The empty list needs its own check, because all_of is true for it. A single public
        // address among private ones refuses the name, since the connection could pick that one.
        allowed =
            !addresses->isEmpty() && std::all_of(addresses->begin(), addresses->end(), &isOwnNetworkAddress);
    }
    if (allowed) {
        return std::nullopt;
    }
    return localized(
               "Ohne Verschlüsselung (http) spricht Sesvira nur mit Servern im eigenen Netz. Für „%1“ bitte "
               "eine https-Adresse eintragen.")
        .arg(url.host());
}

std::optional<QString> RemoteAI::serverHost() const {
    const auto url = serverURL();
    if (!url) {
        return std::nullopt;
    }
    // Gives the encoded form, in which an international domain name appears in its ASCII spelling.
    return url->host(QUrl::FullyEncoded);
}

bool RemoteAI::canTranscribe() const {
    const auto url = serverURL();
    // Asks without looked-up addresses, so a plain http name counts as usable here and is decided
    // in send. An ability not yet known also counts: it takes a clear no to switch this off.
    return enabled_ && url && !transportRefusal(*url) && !transcriptionModel_.trimmed().isEmpty() &&
           transcriptionAbility() != Ability::no;
}

bool RemoteAI::canChat() const {
    const auto url = serverURL();
    // The same conditions as canTranscribe, with the chat model and the chat ability.
    return enabled_ && url && !transportRefusal(*url) && !chatModel_.trimmed().isEmpty() &&
           chatAbility() != Ability::no;
}

// MARK: requests

QNetworkRequest RemoteAI::makeRequest(const QString& path, double timeoutSeconds) const {
    // Throws when the address is missing or refused. Callers catch this and pass it to their
    // callback, so the error reaches users in the same way as a network failure.
    const auto base = serverURL();
    if (!base) {
        throw SesviraError::message(
            localized("Unter Einstellungen › Externe KI fehlt die Adresse des Servers."));
    }
    // Without addresses this rejects plain http to a public IP literal; a host name passes and is
    // checked in send after the lookup.
    if (const auto refusal = transportRefusal(*base)) {
        throw SesviraError::message(*refusal);
    }
    QUrl url = *base;
    // Appends to the path of the base address, so /v1 and models give /v1/models. Reading the path
    // encoded and setting it in tolerant mode keeps existing percent escapes from being encoded
    // twice.
    url.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/') + path, QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Converts to milliseconds within the range of int: 600 s become 600000, and 2.0e9 stays below
    // 2147483647. The lower bound is 1 because 0 would switch the timeout off.
    request.setTransferTimeout(int(std::clamp(timeoutSeconds * 1000.0, 1.0, 2.0e9)));
    // A redirect to another origin would carry the key along.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const QString key = withoutLineBreaks(apiKey_.trimmed());
    // The key may still be on its way from the keyring; then the header is left out here and
    // addKey supplies it later.
    if (!key.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    }
    return request;
}

void RemoteAI::send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                    std::function<void(Outcome<QByteArray>)> done, CancelToken token, qint64 maxBytes,
                    UploadProgress onUpload) {
    // The checks run from cheapest to slowest: cancellation, the state of the key, then the
    // address, which may need a lookup. A failure on the way goes through deliver and nothing is
    // sent.
    if (token.isCancelled()) {
        deliver<QByteArray>(this, done,
                            Outcome<QByteArray>::failure(std::make_exception_ptr(CancellationError())));
        return;
    }
    // After the new read is started keyRead_ is false, so this same request falls into the waiting
    // branch below and gets the result.
    if (keyLocked_ && keyRead_) {
        // The user may have unlocked the keyring since; else it asks for its password again.
        askKeyringAgain();
    }
    if (!keyRead_ && !keyWaitOver_) {
        // The request goes once the keyring has answered, with the key it gave; a cancellation
        // meanwhile answers at once.
        auto pending = std::make_shared<bool>(true);
        token.onCancel(this, [this, pending, done] {
            // The cancellation and the waiter share this flag; whichever comes first sets it to
            // false and the other does nothing, so done is called once.
            if (std::exchange(*pending, false)) {
                deliver<QByteArray>(
                    this, done, Outcome<QByteArray>::failure(std::make_exception_ptr(CancellationError())));
            }
        });
        keyWaiters_.push_back([this, pending, request, verb, body, done, token, maxBytes] {
            if (std::exchange(*pending, false)) {
                if (keyLocked_) {
                    // Still locked after the read: sending again would only ask the keyring anew.
                    failLocked(done);
                    return;
                }
                // The stored request was built before the key was known, so the header goes onto a
                // copy.
                QNetworkRequest withKey = request;
                addKey(withKey);
                send(withKey, verb, body, done, token, maxBytes);
            }
        });
        return;
    }
    // Reached when a repeated read has passed its time limit: keyWaitOver_ is true while the lock
    // noted by the earlier read still stands.
    if (keyLocked_) {
        failLocked(done);
        return;
    }
    const QUrl url = request.url();
    QHostAddress literal;
    // These cases need no lookup: another scheme than http is not judged by address, and a literal
    // already is one.
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 ||
        literal.setAddress(url.host())) {
        if (const auto refusal = transportRefusal(url)) {
            deliver<QByteArray>(
                this, done,
                Outcome<QByteArray>::failure(std::make_exception_ptr(SesviraError::message(*refusal))));
            return;
        }
        dispatch(request, verb, body, std::move(done), token, maxBytes, std::move(onUpload));
        return;
    }
    // A name: plain http only when every address it has now is one of the own network.
    QPointer<RemoteAI> self(this);
    // Handed to a lookup that can answer late, so it holds the object through a QPointer and
    // copies everything else it needs.
    auto resolved = [self, request, verb, body, done, token, maxBytes,
                     onUpload](const QList<QHostAddress>& addresses) {
        if (!self) {
            return;
        }
        // The lookup takes time, and a cancellation during it must not start a request.
        if (token.isCancelled()) {
            deliver<QByteArray>(self, done,
                                Outcome<QByteArray>::failure(std::make_exception_ptr(CancellationError())));
        } else if (const auto refusal = transportRefusal(request.url(), addresses)) {
            deliver<QByteArray>(
                self, done,
                Outcome<QByteArray>::failure(std::make_exception_ptr(SesviraError::message(*refusal))));
        } else {
            self->dispatch(request, verb, body, done, token, maxBytes, onUpload);
        }
    };
    // A resolver set on this object takes the place of the system lookup and feeds the same
    // continuation.
    if (resolver_) {
        resolver_(url.host(), resolved);
        return;
    }
    QHostInfo::lookupHost(url.host(), this, [resolved](const QHostInfo& info) {
        // A failed lookup passes an empty list, which transportRefusal refuses, so an unresolved
        // name does not get a plain http request.
        resolved(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

void RemoteAI::dispatch(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                        std::function<void(Outcome<QByteArray>)> done, CancelToken token, qint64 maxBytes,
                        UploadProgress onUpload, int redirectsLeft) {
    // Shared by the handlers below. The flags record why the reply was aborted, because the reply
    // itself reports the same cancellation error for each of those reasons.
    struct State {
        QByteArray data;
        bool tooLarge = false;
        bool cancelled = false;
        bool timedOut = false;
    };
    auto state = std::make_shared<State>();
    // The key this request carries: whatever the server says back is cleaned of it.
    const QByteArray authorization = request.rawHeader("Authorization");
    // Taken from the request and not from apiKey_, which may have changed by the time the answer
    // is here. The 7 skipped characters are "Bearer " with its space.
    const QString secret =
        authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
    // Qt's transfer timeout restarts with every byte; the deadline below does not.
    int deadline = request.transferTimeout();
    // The shorter limit wins, and a limit of 0 means none: a chat with 600000 ms under a limit of
    // 5000 gets 5000, and a request without its own timeout gets the limit.
    if (deadlineLimitMs_ > 0 && (deadline <= 0 || deadline > deadlineLimitMs_)) {
        deadline = deadlineLimitMs_;
    }
    QNetworkRequest sent = request;
    sent.setTransferTimeout(0);
    sent.setMaximumRedirectsAllowed(maximumRedirects);
    QNetworkReply* reply = nullptr;
    if (verb == "GET") {
        reply = session_->get(sent);
    } else {
        // The body has to live until the upload is over, so it becomes a child of the reply, which
        // exists only after the call.
        auto* device = new SingleUseBody(body);
        reply =
            verb == "POST" ? session_->post(sent, device) : session_->sendCustomRequest(sent, verb, device);
        device->setParent(reply);
    }
    if (onUpload) {
        connect(reply, &QNetworkReply::uploadProgress, reply, [onUpload](qint64 sent, qint64 total) {
            // Without a body or with an unknown length total is not positive, and a share could
            // not be computed from it.
            if (total > 0) {
                onUpload(sent, total);
            }
        });
    }
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBytes] {
        if (state->tooLarge) {
            return;
        }
        // Collected piece by piece, so an answer beyond maxBytes is stopped early and not held in
        // memory whole.
        state->data += reply->readAll();
        if (state->data.size() > maxBytes) {
            // Set before abort, because abort leads to the finished handler, which reads the flag
            // to choose the error.
            state->tooLarge = true;
            state->data.clear();
            reply->abort();
        }
    });
    if (deadline > 0) {
        // A child of the reply, so it goes away with it and cannot fire for a finished request.
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, reply, [reply, state] {
            state->timedOut = true;
            reply->abort();
        });
        timer->start(deadline);
    }
    token.onCancel(reply, [reply, state] {
        state->cancelled = true;
        reply->abort();
    });
    const QString path = request.url().path();
    connect(
        reply, &QNetworkReply::finished, this,
        [this, reply, state, token, done, maxBytes, secret, path, verb, request, body, onUpload,
         redirectsLeft, deadline] {
            // Deleted later because this code runs inside a signal of the reply itself.
            reply->deleteLater();
            if (!state->tooLarge) {
                // Fetches bytes that arrived after the last readyRead; the size is checked once
                // more below for that reason.
                state->data += reply->readAll();
            }
            std::exception_ptr error;
            const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Comes before the other outcomes, so a cancelled request reports the cancellation
            // even if it also failed or succeeded, and it is not logged.
            if (state->cancelled || token.isCancelled()) {
                done(Outcome<QByteArray>::failure(std::make_exception_ptr(CancellationError())));
                return;
            }
            bool interrupted = false;
            if (state->tooLarge || state->data.size() > maxBytes) {
                error = std::make_exception_ptr(
                    SesviraError::message(localized("Die Antwort des Servers ist zu groß (mehr als %1 MB).")
                                              .arg(maxBytes / (1024 * 1024))));
            } else if (state->timedOut) {
                // Rounds up to whole seconds: 600000 ms give 600, and 1500 ms give 2.
                error = std::make_exception_ptr(RemoteError::tooSlow((deadline + 999) / 1000));
            } else if (reply->error() == QNetworkReply::TooManyRedirectsError) {
                error =
                    std::make_exception_ptr(RemoteError::unreachable(localized("Zu viele Weiterleitungen.")));
            } else if (statusValue.isValid()) {
                const int code = statusValue.toInt();
                // A body that cannot be rewound is not carried along a redirect by the network layer;
                // 307 and 308 ask for the same request at another address of the same server.
                const QUrl target = request.url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
                // Scheme, host and port must be unchanged, since the repeated request carries the
                // key in its header. A GET has no body, and the network layer follows it by
                // itself.
                if ((code == 307 || code == 308) && verb != "GET" && target.isValid() &&
                    target.scheme() == request.url().scheme() && target.host() == request.url().host() &&
                    target.port() == request.url().port()) {
                    // Each hop lowers the counter, which ends a circle of redirects. The new
                    // exchange starts with a fresh deadline.
                    if (redirectsLeft > 0) {
                        QNetworkRequest next = request;
                        next.setUrl(target);
                        dispatch(next, verb, body, done, token, maxBytes, onUpload, redirectsLeft - 1);
                        return;
                    }
                    error = std::make_exception_ptr(
                        RemoteError::unreachable(localized("Zu viele Weiterleitungen.")));
                    done(Outcome<QByteArray>::failure(error));
                    return;
                }
                // Both tests are needed: a connection lost in the middle of the body still has its
                // 200, but the reply then carries an error.
                if (code >= 200 && code <= 299 && reply->error() == QNetworkReply::NoError) {
                    done(Outcome<QByteArray>(state->data));
                    return;
                }
                if (code >= 200 && code <= 299) {
                    // The answer began but broke off: what arrived is not the server's whole answer.
                    error = std::make_exception_ptr(RemoteError::unreachable(
                        localized("Die Verbindung brach ab, bevor die Antwort vollständig war.")));
                } else {
                    error = std::make_exception_ptr(statusError(code, state->data, secret));
                }
            } else if (reply->error() != QNetworkReply::NoError) {
                // Left false when a status arrived, because the server has then explained itself.
                interrupted = isInterrupted(reply->error());
                error = std::make_exception_ptr(
                    RemoteError::unreachable(redacted(describeNetworkError(reply), secret)));
            } else {
                // The reply ended with neither status nor error; code 0 marks an answer without an
                // HTTP status.
                error = std::make_exception_ptr(statusError(0, state->data, secret));
            }
            auto failure = Outcome<QByteArray>::failure(error);
            SV_LOG_ERROR()
                << QStringLiteral("Externe KI: %1 fehlgeschlagen: %2").arg(path, failure.errorDescription());
            // The probe is sent as GET, so its own interruption cannot start another probe.
            if (interrupted && verb == "POST") {
                explainInterruptedPost(error, done, token);
                return;
            }
            done(std::move(failure));
        });
}

void RemoteAI::explainInterruptedPost(std::exception_ptr failure,
                                      std::function<void(Outcome<QByteArray>)> done, CancelToken token) {
    // The model list is cheap and carries the same key: a refused key shows there with its status.
    QNetworkRequest probe;
    try {
        // The settings may have changed since the failed request; if no probe can be built, the
        // first failure is reported.
        probe = makeRequest(QStringLiteral("models"), 20);
    } catch (...) {
        done(Outcome<QByteArray>::failure(failure));
        return;
    }
    send(
        probe, "GET", {},
        [failure, done](Outcome<QByteArray> answer) {
            if (!answer.ok()) {
                try {
                    std::rethrow_exception(answer.error());
                } catch (const RemoteError& error) {
                    // A refused key replaces the vague connection error. Any other outcome, a
                    // working model list included, says nothing about the POST, and the first
                    // failure is passed on.
                    if (error.statusPayload() &&
                        (error.statusPayload()->code == 401 || error.statusPayload()->code == 403)) {
                        done(std::move(answer));
                        return;
                    }
                } catch (...) {
                }
            }
            done(Outcome<QByteArray>::failure(failure));
        },
        token);
}

QString RemoteAI::redacted(const QString& text, const QString& secret) {
    if (secret.isEmpty()) {
        return text;
    }
    // The key is escaped so that its characters are matched literally. Case is ignored for the
    // scheme word but not for the key.
    const QRegularExpression pattern(QStringLiteral("(?:(?i:bearer)\\s+)?") +
                                     QRegularExpression::escape(secret));
    return QString(text).replace(pattern, QStringLiteral("•••"));
}

namespace {

// What a failed reply's JSON says about itself. Servers differ: OpenAI and llama.cpp send an
// "error" object (with "message", "type" and "code"), whisper.cpp an "error" text, FastAPI a
// "detail" text.
struct ErrorBody {
    std::optional<QString> message;
    QString type;
    // Stays empty when the server does not state a usable size; contextExceeded can be true
    // without it.
    std::optional<int> contextSize;
    bool contextExceeded = false;
};

ErrorBody readErrorBody(const QByteArray& body) {
    ErrorBody read;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // A body that is no JSON object gives the empty defaults, and errorMessage then falls back to
    // the raw text.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return read;
    }
    const QJsonObject object = document.object();
    const QJsonValue error = object.value(QLatin1String("error"));
    const QJsonValue detail = object.value(QLatin1String("detail"));
    QString code;
    if (error.isObject()) {
        const QJsonObject details = error.toObject();
        if (details.value(QLatin1String("message")).isString()) {
            read.message = details.value(QLatin1String("message")).toString();
        }
        // toString gives an empty text for other JSON types, so a numeric "code" is ignored here
        // and does not pass for a type.
        read.type = details.value(QLatin1String("type")).toString();
        code = details.value(QLatin1String("code")).toString();
        const QJsonValue size = details.value(QLatin1String("n_ctx"));
        // The bounds keep the conversion to int defined and drop sizes such as 0 or a negative
        // number.
        if (size.isDouble() && size.toDouble() >= 1 && size.toDouble() < 1e9) {
            read.contextSize = int(size.toDouble());
        }
    } else if (error.isString()) {
        read.message = error.toString();
    }
    // "detail" is the last choice, used when "error" gave no message.
    if (!read.message && detail.isString()) {
        read.message = detail.toString();
    }
    const QString message = read.message.value_or(QString());
    // Servers mark an overflow by type, by code or just in the wording, and one sign is enough.
    // sendChat relies on this to skip a pointless second try.
    read.contextExceeded = read.type == QLatin1String("exceed_context_size_error") ||
                           code == QLatin1String("context_length_exceeded") ||
                           message.contains(QLatin1String("exceeds the available context size")) ||
                           message.contains(QLatin1String("maximum context length is"));
    if (read.contextExceeded && !read.contextSize) {
        // The size as the message states it (llama.cpp's and OpenAI's wording).
        static const QRegularExpression stated(
            QStringLiteral("(?:available context size \\((\\d{1,9}) tokens\\)|maximum context length is "
                           "(\\d{1,9}) tokens)"));
        // One of the two groups is filled, depending on the wording: "available context size (4096
        // tokens)" fills the first. At most nine digits are accepted, so the number fits into an
        // int.
        const auto match = stated.match(message);
        if (match.hasMatch()) {
            const QString digits = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
            read.contextSize = digits.toInt();
        }
    }
    // Done after the overflow check, so that check still sees type and code apart.
    if (read.type.isEmpty()) {
        read.type = code;
    }
    return read;
}

} // namespace

QString RemoteAI::errorMessage(const QByteArray& body, const QString& secret) {
    std::optional<QString> message = readErrorBody(body).message;
    if (!message) {
        // Cleaned before the cut, so no piece of the key can stay behind at the end.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString raw = decoder(redactedBytes(body, secret.toUtf8()).left(300));
        // Bytes that are not valid UTF-8 are not quoted at all; the error text then ends after its
        // German part.
        message = decoder.hasError() ? QString() : raw;
    }
    // A message out of the JSON is cleaned here for the first time, again before it is shortened.
    return TextUnits::prefix(redacted(*message, secret).trimmed(), 300);
}

RemoteAI::RemoteError RemoteAI::statusError(int code, const QByteArray& body, const QString& secret) {
    const ErrorBody read = readErrorBody(body);
    RemoteError::Status status;
    status.code = code;
    status.message = errorMessage(body, secret);
    // The type is also the server's own text and might repeat the key, so it is cleaned before the
    // cut as well.
    status.type = redacted(read.type, secret).left(100);
    status.contextSize = read.contextSize;
    status.contextExceeded = read.contextExceeded;
    return RemoteError::status(std::move(status));
}

void RemoteAI::models(std::function<void(Outcome<QStringList>)> done, CancelToken token) {
    QNetworkRequest request;
    try {
        request = makeRequest(QStringLiteral("models"), 20);
    } catch (...) {
        // Delivered later, so the callback behaves the same whether the request was refused here
        // or failed on the network.
        deliver<QStringList>(this, done, Outcome<QStringList>::failure(std::current_exception()));
        return;
    }
    send(
        request, "GET", {},
        [done](Outcome<QByteArray> reply) {
            if (!reply.ok()) {
                done(Outcome<QStringList>::failure(reply.error()));
                return;
            }
            QStringList ids;
            try {
                // One entry without a text "id" fails the whole list, so a partial list is not
                // shown as complete.
                const QJsonArray data = Json::requireArray(parseObject(reply.value()), "data");
                for (const QJsonValue& model : data) {
                    ids.append(Json::requireString(Json::object(model, "model"), "id"));
                }
            } catch (const std::exception& error) {
                done(Outcome<QStringList>::failure(std::make_exception_ptr(unexpectedReply(error))));
                return;
            }
            // Compares composed forms by code point: an accented letter sorts the same whether it
            // is stored as one or two code points, and characters beyond 16 bits are not ordered
            // by their surrogates.
            std::sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) {
                return a.normalized(QString::NormalizationForm_C).toUcs4() <
                       b.normalized(QString::NormalizationForm_C).toUcs4();
            });
            done(Outcome<QStringList>(ids));
        },
        token);
}

QByteArray RemoteAI::chatBody(const QString& system, const QString& user, std::optional<float> temperature,
                              int maxTokens) const {
    QJsonObject body;
    body.insert(QStringLiteral("model"), chatModel_.trimmed());
    body.insert(QStringLiteral("messages"),
                QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                       {QStringLiteral("content"), system}},
                           QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                       {QStringLiteral("content"), user}}});
    // Left out entirely without a value, which sendChat uses for its second try.
    if (temperature) {
        body.insert(QStringLiteral("temperature"), jsonNumber(*temperature));
    }
    body.insert(QStringLiteral("max_tokens"), maxTokens);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

void RemoteAI::chat(const QString& system, const QString& user, float temperature, int maxTokens,
                    std::function<void(Outcome<QString>)> done, CancelToken token) {
    QNetworkRequest request;
    try {
        request = makeRequest(QStringLiteral("chat/completions"), 600);
    } catch (...) {
        deliver<QString>(this, done, Outcome<QString>::failure(std::current_exception()));
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // false marks the first try. The texts go along beside the finished body because a second try
    // has to build a new one.
    sendChat(request, chatBody(system, user, temperature, maxTokens), false, system, user, maxTokens, done,
             token);
}

void RemoteAI::sendChat(const QNetworkRequest& request, const QByteArray& body, bool retried,
                        const QString& system, const QString& user, int maxTokens,
                        std::function<void(Outcome<QString>)> done, CancelToken token) {
    send(
        request, "POST", body,
        [this, request, retried, system, user, maxTokens, done, token](Outcome<QByteArray> reply) {
            if (!reply.ok()) {
                // Gives nothing for failures without a RemoteError, such as a cancellation, and
                // these are then passed on unchanged.
                const auto error = RemoteError::from(reply.error());
                // A request too long for the context stays too long without the temperature.
                const bool badRequest = error && error->statusPayload() &&
                                        error->statusPayload()->code == 400 && !error->isContextExceeded();
                // The flag limits this to one repeat: a second 400 finds retried true and reaches
                // the caller.
                if (badRequest && !retried) {
                    // Some servers refuse the temperature of certain models; ask once without it.
                    sendChat(request, chatBody(system, user, std::nullopt, maxTokens), true, system, user,
                             maxTokens, done, token);
                    return;
                }
                done(Outcome<QString>::failure(reply.error()));
                return;
            }
            std::optional<QString> content;
            try {
                const QJsonArray choices = Json::requireArray(parseObject(reply.value()), "choices");
                // The shape of every choice is checked, but the text comes from the first one.
                for (qsizetype i = 0; i < choices.size(); ++i) {
                    const QJsonObject message =
                        Json::requireObject(Json::object(choices.at(i), "choice"), "message");
                    const auto text = Json::optionalString(message, "content");
                    if (i == 0) {
                        content = text;
                    }
                }
            } catch (const std::exception& error) {
                done(Outcome<QString>::failure(std::make_exception_ptr(unexpectedReply(error))));
                return;
            }
            // Also reached when "choices" is an empty array, since the loop then sets nothing.
            if (!content) {
                done(Outcome<QString>::failure(std::make_exception_ptr(
                    SesviraError::message(localized("Der Server hat keinen Text geliefert.")))));
                return;
            }
            done(Outcome<QString>(*content));
        },
        token);
}

} // namespace SesviraKit
