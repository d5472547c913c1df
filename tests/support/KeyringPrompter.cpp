/*
 * Plays the prompter's side of the gnome-keyring prompt protocol on D-Bus. handleMessage() takes
 * the keyring's calls on a virtual object, replies to them at once and sends the real answers as
 * calls back to an object of the caller. BeginPrompting creates an Exchange with a new key pair;
 * on a prompt, derive() computes the shared key, and only after that can send() encrypt the
 * password with it. Prompts are answered from a timer, so the event loop must be running.
 */
#include "support/KeyringPrompter.h"

#include <QCryptographicHash>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantMap>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace SesviraTest {

namespace {

const char* const promptInterface = "org.gnome.keyring.internal.Prompter";
const char* const callbackInterface = "org.gnome.keyring.internal.Prompter.Callback";
const char* const section = "[sx-aes-1]";

QByteArray bytesOf(const BIGNUM* number) {
    QByteArray out(BN_num_bytes(number), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The value of `name=` in the exchange's key-file text.
QByteArray field(const QString& exchange, const char* name) {
    // The '=' belongs to the prefix, so a longer name that merely starts the same does not match.
    // Only the prefix is cut off, which leaves the '=' padding of the Base64 value intact.
    const QString prefix = QString::fromLatin1(name) + QLatin1Char('=');
    for (const QString& line : exchange.split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix)) {
            return QByteArray::fromBase64(line.mid(prefix.size()).trimmed().toLatin1());
        }
    }
    return {};
}

} // namespace

// The keyring's secret exchange: Diffie-Hellman over the 1536-bit group of RFC 3526, HKDF-SHA256
// to an AES-128 key, the password in AES-128-CBC with PKCS#7 padding.
struct KeyringPrompter::Exchange {
    BIGNUM* prime = BN_get_rfc3526_prime_1536(nullptr);
    BIGNUM* secret = BN_new();
    BIGNUM* ours = BN_new();
    BN_CTX* context = BN_CTX_new();
    QByteArray key;

    Exchange() {
        BIGNUM* two = BN_new();
        BN_set_word(two, 2);
        // The private number lies below the prime; the public one is 2 raised to it, modulo the
        // prime.
        BN_rand_range(secret, prime);
        BN_mod_exp(ours, two, secret, prime, context);
        BN_free(two);
    }
    ~Exchange() {
        BN_free(prime);
        // Wiped before it is freed, as is the shared number in derive().
        BN_clear_free(secret);
        BN_free(ours);
        BN_CTX_free(context);
    }

    // The key-file text with our public number. It opens the exchange, accompanies a refusal and
    // forms the start of what send() returns.
    QString begin() const {
        return QString::fromLatin1(section) + QStringLiteral("\npublic=") +
               QString::fromLatin1(bytesOf(ours).toBase64()) + QLatin1Char('\n');
    }

    // Raises the peer's public number to our secret, which gives the same number that the peer
    // gets from ours. Returns false and leaves `key` alone when the text has no public number.
    bool derive(const QString& received) {
        const QByteArray peerBytes = field(received, "public");
        if (peerBytes.isEmpty()) {
            return false;
        }
        BIGNUM* peer = BN_bin2bn(reinterpret_cast<const unsigned char*>(peerBytes.constData()),
                                 int(peerBytes.size()), nullptr);
        BIGNUM* shared = BN_new();
        BN_mod_exp(shared, peer, secret, prime, context);
        const QByteArray input = bytesOf(shared);
        BN_free(peer);
        BN_clear_free(shared);
        // HKDF without salt or info, one block is enough for 16 bytes.
        const QByteArray pseudo =
            QMessageAuthenticationCode::hash(input, QByteArray(32, '\0'), QCryptographicHash::Sha256);
        // With no info, the input of the first HKDF block is just the counter byte 1. Its 32-byte
        // digest is cut to the 16 bytes of an AES-128 key.
        key = QMessageAuthenticationCode::hash(QByteArray(1, '\x01'), pseudo, QCryptographicHash::Sha256)
                  .left(16);
        return true;
    }

    // Needs a `key` from a successful derive(). The result carries our public number, the
    // encrypted password and the IV, the last two in Base64.
    QString send(const QByteArray& password) const {
        QByteArray iv(16, '\0');
        for (char& c : iv) {
            c = char(QRandomGenerator::global()->bounded(256));
        }
        // Padding adds 1 to 16 bytes, so 32 spare ones are enough. For a 20-byte password the
        // update writes 16 bytes and holds 4 back, the final step writes 16 more, and the buffer
        // of 52 is truncated to 32.
        QByteArray out(password.size() + 32, '\0');
        int length = 0;
        int tail = 0;
        EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData()));
        EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(password.constData()), int(password.size()));
        EVP_EncryptFinal_ex(cipher, reinterpret_cast<unsigned char*>(out.data()) + length, &tail);
        EVP_CIPHER_CTX_free(cipher);
        out.truncate(length + tail);
        return begin() + QStringLiteral("secret=") + QString::fromLatin1(out.toBase64()) +
               QStringLiteral("\niv=") + QString::fromLatin1(iv.toBase64()) + QLatin1Char('\n');
    }
};

KeyringPrompter::KeyringPrompter(QDBusConnection connection, Answer answer, QByteArray password, int delayMs)
    : connection_(std::move(connection))
    , answer_(answer)
    , password_(std::move(password))
    , delayMs_(delayMs) {
    // The object comes first, so whoever sees the service name appear also finds the object behind
    // it. If it cannot be registered, the name is not requested.
    registered_ = connection_.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), this) &&
                  connection_.registerService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
}

KeyringPrompter::~KeyringPrompter() {
    connection_.unregisterService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
    connection_.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"));
}

QString KeyringPrompter::introspect(const QString&) const {
    return {};
}

// Sends PromptReady to the caller's callback object: the reply, an empty property map and the
// exchange text. The reply is empty after BeginPrompting, and "yes" or "no" after a prompt.
// Nothing waits for an answer to this call.
void KeyringPrompter::ready(const QString& caller, const QString& path, const QString& reply,
                            const QString& exchange) {
    QDBusMessage call = QDBusMessage::createMethodCall(caller, path, QString::fromLatin1(callbackInterface),
                                                       QStringLiteral("PromptReady"));
    call << reply << QVariant::fromValue(QVariantMap()) << exchange;
    connection_.send(call);
}

// False tells Qt that the message was not handled. Other members of the prompter interface still
// get an empty reply and count as handled.
bool KeyringPrompter::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    if (message.interface() != QLatin1String(promptInterface) || message.arguments().isEmpty()) {
        return false;
    }
    const QString caller = message.service();
    // The first argument names the object in the caller that receives the callbacks.
    const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
    // The reply goes out before any callback, so the caller's own method call is finished when
    // PromptReady or PromptDone arrives.
    connection_.send(message.createReply());
    if (message.member() == QLatin1String("BeginPrompting")) {
        // Replaces an earlier exchange, so each round of prompting has its own secret.
        exchange_ = std::make_unique<Exchange>();
        ready(caller, path, QString(), exchange_->begin());
    } else if (message.member() == QLatin1String("PerformPrompt") && message.arguments().size() >= 4) {
        // Counted on arrival and whatever the prompt's type; answered_ follows when the timer
        // fires, so the two differ during the delay.
        ++prompts_;
        const QString type = message.arguments().at(1).toString();
        const QString received = message.arguments().at(3).toString();
        // The strings are captured by copy because the message is gone by then. answer_ is read
        // when the timer fires, so a change made during the delay still takes effect.
        QTimer::singleShot(delayMs_, [this, caller, path, type, received] {
            ++answered_;
            // The order matters: derive() runs only for a password prompt that is to be answered
            // and has an exchange. If it fails, the prompt is refused like a cancelled one.
            if (!exchange_ || answer_ == Answer::cancel || type != QLatin1String("password") ||
                !exchange_->derive(received)) {
                ready(caller, path, QStringLiteral("no"), exchange_ ? exchange_->begin() : QString());
                return;
            }
            ready(caller, path, QStringLiteral("yes"), exchange_->send(password_));
        });
    } else if (message.member() == QLatin1String("StopPrompting")) {
        connection_.send(QDBusMessage::createMethodCall(caller, path, QString::fromLatin1(callbackInterface),
                                                        QStringLiteral("PromptDone")));
    }
    return true;
}

} // namespace SesviraTest
