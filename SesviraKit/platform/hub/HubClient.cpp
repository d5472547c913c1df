/*
 * Downloads repository files from a model hub into a local folder and answers what commit a
 * revision stands for. A fetch reads the listing, picks and checks the wanted files, skips those
 * already held, and loads the rest one by one into part files that are verified before they are
 * renamed into place. Network traffic goes through runGet, which blocks the calling thread in a
 * nested event loop and enforces limits, cancellation and redirects. A JSON list in the
 * bookkeeping folder records finished files, and part files left by a failed run let the next one
 * resume. Failures surface as exceptions with German messages.
 */
#include "SesviraKit/platform/hub/HubClient.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/hub/HubPath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>

namespace SesviraKit {

namespace {

QString quoted(const QString& text) {
    return QStringLiteral("„%1“").arg(text);
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// https everywhere; plain http only towards this computer.
bool isAllowedTransferURL(const QUrl& url) {
    // Applied to the configured endpoint and again to each redirect target, so a hop from https to
    // plain http on another computer is turned down before a request goes out.
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool isCommitId(const QString& text) {
    // Seven to 64 characters. The check runs on text from the hub before it becomes a segment of a
    // file URL, so an empty or slash-separated value is refused.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z]{7,64}$"));
    return pattern.match(text).hasMatch();
}

bool isRevisionName(const QString& text) {
    // Branch and tag names as the hub accepts them; no "..", no leading "/".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-][A-Za-z0-9._/-]{0,199}$"));
    // The pattern lets dots and slashes through, so ".." and a trailing slash need their own
    // tests: "refs/pr/1" passes, "a/../b" and "main/" do not.
    return pattern.match(text).hasMatch() && !text.contains(QLatin1String("..")) &&
           !text.endsWith(QLatin1Char('/'));
}

// Encodes each segment on its own so the slashes between them survive: "a b/c#d" becomes
// "a%20b/c%23d". Encoding the whole path would turn the slashes into %2F.
QByteArray encodedPath(const QString& path) {
    QByteArrayList parts;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        parts << QUrl::toPercentEncoding(part);
    }
    return parts.join('/');
}

// Outcome of the last hop runGet made. The flags matter because aborting a reply makes Qt report a
// cancelled operation, which by itself does not tell whether the user, a limit or a callback ended
// it.
struct GetResult {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool cancelled = false;
    bool timedOut = false; // past the deadline, or nothing at all within the window
    bool tooSlow = false;  // something came, but less than the window's minimum
    bool redirectRefused = false;
    bool tooManyRedirects = false;
    // Body bytes read, including those of a body that onStart chose to ignore.
    qint64 received = 0;
};

// How long a transfer may take. `totalMs` is a deadline from the start that no trickle of bytes
// can push out; `windowMs` and `windowMinimum` fail a transfer that receives less than that many
// bytes in any span of that length (long downloads have no deadline, only this rule).
struct Limits {
    // Zero or less turns the deadline off.
    int totalMs = 0;
    // Zero or less turns the window rule off, and windowMinimum then has no effect.
    int windowMs = 0;
    qint64 windowMinimum = 0;
};

// The answer of onStart: take hands each chunk to onData, ignore reads and counts the body but
// drops it, stop aborts the reply at once.
enum class BodyUse { take, ignore, stop };

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET on the calling thread, to the end. `onStart` sees the final reply once its headers are
// there and says what becomes of the body; returning false from `onData` stops the transfer
// (answer too large, disk full). Redirects are followed here, not by Qt, so that every hop is
// checked and counted and the limits span all of them.
GetResult runGet(QNetworkAccessManager& manager, const QUrl& url,
                 const QList<QPair<QByteArray, QByteArray>>& headers, const Limits& limits,
                 const CancelToken& cancellation, const std::function<BodyUse(QNetworkReply&)>& onStart,
                 const std::function<bool(const QByteArray&)>& onData) {
    // Hops 0 to 9 may each redirect, which makes ten redirects followed; a redirect answered to
    // hop 10 ends the transfer with tooManyRedirects.
    constexpr int maximumRedirects = 10;
    GetResult result;
    QElapsedTimer sinceStart;
    // Started once, outside the hop loop, so a chain of redirects cannot renew the deadline or the
    // window.
    sinceStart.start();
    // Byte counts at the moments they changed, reaching back one window.
    std::deque<std::pair<qint64, qint64>> counts{{0, 0}};
    QUrl current = url;

    for (int hop = 0;; ++hop) {
        QNetworkRequest request(current);
        // Qt must not follow redirects by itself, otherwise a target would be contacted before
        // isAllowedTransferURL has seen it.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Sesvira"));
        // Sent again on each hop, so a Range header also reaches the server that finally delivers
        // the file.
        for (const auto& [name, value] : headers) {
            request.setRawHeader(name, value);
        }

        QNetworkReply* reply = manager.get(request);
        // We drain on every readyRead; the bound only matters when the disk is slower than the network.
        reply->setReadBufferSize(8 << 20);
        // While this loop runs, other events of the calling thread are delivered too, so code
        // there can be re-entered during a transfer.
        QEventLoop loop;
        bool started = false;
        bool wantBody = false;
        bool stopping = false;
        std::optional<QUrl> redirect;

        const auto stop = [&] {
            // The flag is set before abort() because abort() emits finished synchronously; a
            // nested call of stop or drain then returns at once. Through finished it also ends the
            // event loop.
            if (!stopping) {
                stopping = true;
                reply->abort();
            }
        };
        // Shared by readyRead, the redirect shortcut and the final call after the loop. The first
        // call judges status and headers, and later ones only move bytes.
        const auto drain = [&] {
            if (stopping) {
                return;
            }
            if (!started) {
                started = true;
                result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
                // A redirect status without a target is not followed; it goes to onStart as the
                // final answer, and the caller judges its status.
                if (isRedirect(result.status) && target.isValid()) {
                    // The target may be relative, so it is resolved against the URL of this hop
                    // and not the first one. The redirect's body is not wanted, hence the abort.
                    redirect = current.resolved(target);
                    stop();
                    return;
                }
                const BodyUse use = onStart(*reply);
                if (use == BodyUse::stop) {
                    stop();
                    return;
                }
                wantBody = use == BodyUse::take;
            }
            // Read even when the body is ignored: the read buffer is bounded, so unread bytes
            // would fill it and stall the reply before it finishes.
            const QByteArray chunk = reply->readAll();
            if (chunk.isEmpty()) {
                return;
            }
            result.received += chunk.size();
            // When onData refuses a chunk, the reason is kept in the caller's own variables.
            // GetResult then shows just Qt's abort error, so callers must test their flags before
            // transportFailure.
            if (wantBody && !onData(chunk)) {
                stop();
                return;
            }
            if (cancellation.isCancelled()) {
                result.cancelled = true;
                stop();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
            // A redirect often has no body, so readyRead may never come for it.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Other answers wait for readyRead or the final drain, so onStart is not called from
            // here for them.
            if (isRedirect(status)) {
                drain();
            }
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

        QTimer watch;
        // The interval bounds how long a cancel or an expired limit goes unnoticed while no data
        // arrives, and it is also the resolution of the byte counts.
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            const qint64 now = sinceStart.elapsed();
            if (cancellation.isCancelled()) {
                result.cancelled = true;
                stop();
                return;
            }
            if (limits.totalMs > 0 && now > limits.totalMs) {
                result.timedOut = true;
                stop();
                return;
            }
            if (limits.windowMs <= 0) {
                return;
            }
            // At most one entry per tick, and none while the count stands still, so the queue
            // stays bounded by the number of ticks in a window.
            if (counts.back().second != result.received) {
                counts.emplace_back(now, result.received);
            }
            // Drops entries until the front is the newest count that is at least one window old.
            // The size test keeps one entry in place, since front() is read right after.
            while (counts.size() > 1 && counts[1].first <= now - limits.windowMs) {
                counts.pop_front();
            }
            // With a window of 30000 ms and a minimum of 1000 bytes, take 2000 bytes counted at
            // 5000 ms and 2500 at 20000 ms. At 35000 ms the front is the entry from 5000 ms, 2500
            // - 2000 = 500 is below the minimum, and because something did arrive the result is
            // tooSlow. With no byte since the front it would be timedOut. Before one full window
            // has passed nothing is judged.
            if (now >= limits.windowMs && result.received - counts.front().second < limits.windowMinimum) {
                (result.received > counts.front().second ? result.tooSlow : result.timedOut) = true;
                stop();
            }
        });
        watch.start();
        // A reply that is already finished has emitted its signal, and exec() would then wait for
        // a quit that does not come.
        if (!reply->isFinished()) {
            loop.exec();
        }
        watch.stop();
        // Picks up bytes that came with the end of the reply, and gives onStart its call when an
        // answer had no body and readyRead never fired. After a stop it does nothing.
        drain();
        // Stopped before the first drain, for example by the deadline; headers may have arrived
        // all the same.
        if (!started) {
            result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        }
        result.error = reply->error();
        result.errorText = reply->errorString();
        // Deleted directly, since the loop has returned and no slot of this reply is on the stack.
        // Error and text had to be copied out before.
        delete reply;
        if (cancellation.isCancelled()) {
            result.cancelled = true;
        }
        // A limit or a cancel that struck on a redirecting hop wins over following the redirect.
        if (!redirect || result.cancelled || result.timedOut || result.tooSlow) {
            return result;
        }
        if (!isAllowedTransferURL(*redirect)) {
            result.redirectRefused = true;
            return result;
        }
        if (hop + 1 > maximumRedirects) {
            result.tooManyRedirects = true;
            return result;
        }
        current = *redirect;
        const qint64 received = result.received;
        // Clears status and abort error of the redirect so they do not look like the outcome of
        // the next hop. The byte count is carried over because the entries in counts are measured
        // against it.
        result = GetResult();
        result.received = received;
    }
}

// A reply's transport failure as a German text; nothing when the transfer itself worked
// (the HTTP status is judged by the caller).
std::optional<QString> transportFailure(const GetResult& result) {
    // The flags come before the Qt error, because each of these cases also left an abort or
    // redirect state behind that would read as a plain network error. Cancellation is not handled
    // here, so callers test it first.
    if (result.redirectRefused) {
        return QStringLiteral("Der Modell-Hub leitet auf eine unsichere Adresse um.");
    }
    if (result.timedOut) {
        return QStringLiteral("Der Modell-Hub antwortet nicht mehr (Zeitüberschreitung).");
    }
    if (result.tooSlow) {
        return QStringLiteral("Der Modell-Hub liefert zu langsam.");
    }
    if (result.tooManyRedirects) {
        return QStringLiteral("Zu viele Weiterleitungen.");
    }
    if (result.error == QNetworkReply::NoError || result.status >= 400) {
        // Qt reports 4xx and 5xx as errors too; those have a status to judge.
        return std::nullopt;
    }
    // German first; the network layer's own (English) words follow in quotes.
    QString what;
    switch (result.error) {
    case QNetworkReply::ConnectionRefusedError:
        what = QStringLiteral("Verbindung abgelehnt");
        break;
    case QNetworkReply::HostNotFoundError:
        what = QStringLiteral("Der Name des Servers ist unbekannt (offline?)");
        break;
    case QNetworkReply::RemoteHostClosedError:
        what = QStringLiteral("Der Server hat die Verbindung geschlossen");
        break;
    case QNetworkReply::TimeoutError:
        what = QStringLiteral("Zeitüberschreitung");
        break;
    case QNetworkReply::SslHandshakeFailedError:
        what = QStringLiteral("Die sichere Verbindung (TLS) ist fehlgeschlagen");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        what = QStringLiteral("Keine Netzwerkverbindung");
        break;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        what = QStringLiteral("Der Proxy ist nicht erreichbar");
        break;
    default:
        what = QStringLiteral("Netzwerkfehler");
        break;
    }
    // Both texts go in through one arg() call, so a percent sign in Qt's error text is not taken
    // for a placeholder.
    return result.errorText.isEmpty() ? QStringLiteral("Der Modell-Hub ist nicht erreichbar: %1.").arg(what)
                                      : QStringLiteral("Der Modell-Hub ist nicht erreichbar: %1 („%2“).")
                                            .arg(what, result.errorText);
}

// A parsed answer together with its HTTP status, which getJSON does not judge; callers that care
// pass it to checkStatus.
struct JsonAnswer {
    int status = 0;
    QJsonValue value;
};

JsonAnswer getJSON(const QUrl& url, qint64 limit, int timeoutMs,
                   const CancelToken& cancellation = CancelToken()) {
    // Lives for one request, on the calling thread. Only the total deadline applies here, as the
    // answers are small and bounded by the limit.
    QNetworkAccessManager manager;
    QByteArray body;
    bool tooLarge = false;
    const GetResult result = runGet(
        manager, url, {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}},
        Limits{timeoutMs, 0, 0}, cancellation,
        [&](QNetworkReply& reply) {
            // An announced length over the limit ends the transfer before the body is read. The
            // header may be absent, so the chunk handler counts as well.
            const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > limit) {
                tooLarge = true;
                return BodyUse::stop;
            }
            return BodyUse::take;
        },
        [&](const QByteArray& chunk) {
            // Tested before appending, so the body in memory does not grow past the limit.
            if (tooLarge || body.size() + chunk.size() > limit) {
                tooLarge = true;
                return false;
            }
            body.append(chunk);
            return true;
        });
    // The order matters: a cancel and the size limit both abort the reply, and transportFailure
    // would describe either one as a network error.
    if (result.cancelled) {
        throw CancellationError();
    }
    if (tooLarge) {
        throw SesviraError::message(QStringLiteral("Die Antwort des Modell-Hubs ist zu groß."));
    }
    if (const auto failure = transportFailure(result)) {
        throw SesviraError::message(*failure);
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw SesviraError::message(
            QStringLiteral("Die Antwort des Modell-Hubs ist kein gültiges JSON („%1“).")
                .arg(parseError.errorString()));
    }
    JsonAnswer answer;
    answer.status = result.status;
    // A parsed document is an object or an array. Callers that expect an object get an empty one
    // from toObject() when an array came, and then fail on the missing fields.
    answer.value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    return answer;
}

void checkStatus(int status, const QString& repository) {
    // The three statuses share one message: for the user, a model that needs access and one that
    // does not exist are both unavailable.
    if (status == 401 || status == 403 || status == 404) {
        throw SesviraError::message(
            QStringLiteral("Das Modell %1 gibt es auf dem Modell-Hub nicht.").arg(quoted(repository)));
    }
    if (status < 200 || status >= 300) {
        throw SesviraError::message(
            QStringLiteral("Der Modell-Hub meldet einen Fehler (HTTP %1).").arg(status));
    }
}

std::optional<qint64> optionalSize(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double size = value.toDouble();
    // Up to 9.0e15, just below 2^53, a double holds whole numbers exactly, so the cast loses
    // nothing. A negative number or a fraction such as 1234.5 yields no size.
    if (size < 0 || size > 9.0e15 || size != std::floor(size)) {
        return std::nullopt;
    }
    return static_cast<qint64>(size);
}

std::optional<QString> optionalHex(const QJsonValue& value, qsizetype length) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    // A missing or non-string value becomes an empty text and fails the length test.
    const QString text = value.toString();
    if (text.size() != length || !hex.match(text).hasMatch()) {
        return std::nullopt;
    }
    // Lower case, because sha256OfFile returns lower-case hex and the two are compared as plain
    // strings.
    return text.toLower();
}

// Running byte count of one download, reported as a fraction that never goes back.
class ProgressMeter {
public:
    ProgressMeter(qint64 total, const HubClient::Progress& callback)
        : total_(total)
        , callback_(callback) {}

    void setDone(qint64 done, bool force = false) {
        if (!callback_) {
            return;
        }
        // A total of zero would divide by zero, so it counts as no progress until finish().
        double fraction = total_ > 0 ? double(done) / double(total_) : 0.0;
        // Capped at 0.999 so that 1.0 is left to finish(), after the last file has been checked
        // and moved.
        fraction = std::clamp(fraction, 0.0, 0.999);
        // Small steps are swallowed to spare the callback: with a total of 10000, after 5000 was
        // reported 5005 stays silent and 5020 is reported as 0.502. The starting value of -1 lets
        // the first call through even at zero. When a download starts over, the lower count is not
        // reported.
        if (fraction > reported_ + 0.001 || (force && fraction > reported_) || reported_ < 0) {
            reported_ = std::max(reported_, fraction);
            callback_(reported_);
        }
    }

    void finish() {
        if (callback_ && reported_ < 1.0) {
            reported_ = 1.0;
            callback_(1.0);
        }
    }

private:
    qint64 total_;
    HubClient::Progress callback_;
    double reported_ = -1.0;
};

QString sha256OfFile(const QString& path, const CancelToken& cancellation) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw SesviraError::message(QStringLiteral("%1 kann nicht gelesen werden.").arg(quoted(path)));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Files can be gigabytes, so they are hashed in pieces of 1 MiB, with a look at the
    // cancellation before each piece.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancellation.isCancelled()) {
            throw CancellationError();
        }
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0) {
            throw SesviraError::message(QStringLiteral("%1 kann nicht gelesen werden.").arg(quoted(path)));
        }
        if (n == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool isInside(const QString& canonicalChild, const QString& canonicalRoot) {
    // The slash keeps a sibling out: "/a/bc" starts with "/a/b" but does not lie in it. Both paths
    // must be canonical, otherwise a link or ".." could make the prefix meaningless.
    return canonicalChild == canonicalRoot || canonicalChild.startsWith(canonicalRoot + QLatin1Char('/'));
}

std::optional<qint64> contentRangeStart(const QByteArray& header) {
    // "bytes <start>-<end>/<total>"
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // "bytes 500-999/1000" gives 500. The caller compares this with the part's length, and a
    // missing or malformed header gives nothing, which also counts as unequal.
    return match.captured(1).toLongLong();
}

// Room for the rest of a file plus a margin, checked before it starts.
void requireSpace(const QString& folder, const QString& name, qint64 remaining, qint64 size) {
    QStorageInfo storage(folder);
    storage.refresh();
    // The margin is 5 percent of the whole file, not of the rest: a file of 1000 MB with 400 MB to
    // go needs 400 + 50 = 450 MB.
    const qint64 needed = remaining + size / 20;
    const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
    // When the free space cannot be determined, the value is -1 and the download goes ahead.
    if (available >= 0 && available < needed) {
        const QLocale german(QLocale::German, QLocale::Germany);
        throw SesviraError::message(
            QStringLiteral("Nicht genug Speicherplatz für %1: %2 nötig, %3 frei.")
                .arg(quoted(name), german.formattedDataSize(needed, 1, QLocale::DataSizeSIFormat),
                     german.formattedDataSize(available, 1, QLocale::DataSizeSIFormat)));
    }
}

// The list of finished files and the content each holds.
void writeManifest(const QString& path, const QJsonObject& manifest) {
    try {
        AppSupport::writeJSON(path, manifest);
    } catch (const std::exception& error) {
        // Without the list the next snapshot only checks or loads these files again.
        SV_LOG_ERROR() << QStringLiteral("Modell-Hub: Dateiliste nicht gespeichert: ") << describe(error);
    }
}

// The listed files the selection names; each must have a safe name and a size.
std::vector<HubFile> chosenFiles(const std::vector<HubFile>& files, const QStringList& patterns,
                                 const QString& single, const QString& repository) {
    std::vector<HubFile> wanted;
    for (const HubFile& file : files) {
        // A single name is compared exactly and switches the patterns off; without either, every
        // file is wanted.
        const bool match = single.isEmpty() ? (patterns.isEmpty() || HubPath::matchesAny(patterns, file.path))
                                            : file.path == single;
        if (!match) {
            continue;
        }
        // Names are checked for the selected files, and one bad name fails the whole request
        // instead of leaving a gap in the snapshot.
        if (!HubPath::isSafe(file.path)) {
            SV_LOG_ERROR()
                << QStringLiteral("Modell-Hub: unzulässiger Dateiname in %1 abgelehnt").arg(repository);
            throw SesviraError::message(
                QStringLiteral("Der Modell-Hub nennt einen unzulässigen Dateinamen: %1.")
                    .arg(quoted(file.path)));
        }
        // Without a size nothing bounds the download: an endless answer would fill the disk.
        if (!file.size) {
            throw SesviraError::message(
                QStringLiteral("Die Modellliste nennt für %1 keine gültige Größe.").arg(quoted(file.path)));
        }
        // From here on a chosen file has a size; fetch, isKept and moveIntoPlace dereference it
        // without asking again.
        wanted.push_back(file);
    }
    if (wanted.empty()) {
        if (!single.isEmpty()) {
            throw SesviraError::message(QStringLiteral("Die Datei %1 gibt es im Modell %2 nicht.")
                                            .arg(quoted(single), quoted(repository)));
        }
        throw SesviraError::message(
            QStringLiteral("Das Modell %1 enthält keine passenden Dateien.").arg(quoted(repository)));
    }
    return wanted;
}

// The repository folder with its bookkeeping folder (part files, the list of finished files).
struct DownloadFolder {
    QString root; // canonical
    QString bookkeeping;
    QString manifestPath;
    QJsonObject manifest;
};

DownloadFolder prepareFolder(const QString& folder) {
    DownloadFolder result;
    result.bookkeeping = folder + QLatin1Char('/') + HubPath::bookkeepingFolderName();
    // Creates the repository folder as well, which must exist before the next step, since
    // canonicalFilePath() returns an empty text for a missing path.
    if (!QDir().mkpath(result.bookkeeping)) {
        throw SesviraError::message(
            QStringLiteral("Der Ordner %1 kann nicht angelegt werden.").arg(quoted(folder)));
    }
    result.root = QFileInfo(folder).canonicalFilePath();
    // The bookkeeping folder may itself be a link, so its resolved path must still lie under the
    // root before part files go there.
    if (result.root.isEmpty() || !isInside(QFileInfo(result.bookkeeping).canonicalFilePath(), result.root)) {
        throw SesviraError::message(
            QStringLiteral("Der Ordner %1 kann nicht angelegt werden.").arg(quoted(folder)));
    }
    result.manifestPath = result.bookkeeping + QStringLiteral("/files.json");
    // A missing list, or one that is not an object, becomes an empty one; files are then judged by
    // checksum or loaded again.
    result.manifest = AppSupport::readJSON(result.manifestPath).value_or(QJsonValue()).toObject();
    return result;
}

// Whether the file at `finalPath` already holds this content; a checksum that vouches for it
// enters it into the list.
bool isKept(const HubFile& file, const QString& finalPath, DownloadFolder& folder,
            const CancelToken& cancellation) {
    // A link is not accepted in place of a file, even if its target has the right size. An absent
    // entry in the list reads as an empty text, so an empty identity has to be excluded or it
    // would match.
    const QFileInfo existing(finalPath);
    const bool present = existing.isFile() && !existing.isSymLink() && existing.size() == *file.size;
    // Without an id or checksum from the hub nothing can vouch for a kept file.
    bool complete = present && !file.identity().isEmpty() &&
                    folder.manifest.value(file.path).toString() == file.identity();
    // Hashing reads the entire file, so it is left for the case where the list does not vouch and
    // the size already fits.
    if (present && !complete && file.sha256) {
        // Not in our list (lost, or from an older run), but the checksum can vouch for it: cheaper
        // than loading gigabytes again.
        complete = sha256OfFile(finalPath, cancellation) == *file.sha256;
        if (complete) {
            // Recorded right away, so the next run finds the file in the list and need not hash it
            // again.
            folder.manifest.insert(file.path, file.identity());
            writeManifest(folder.manifestPath, folder.manifest);
        }
    }
    return complete;
}

QString partNameOf(const HubFile& file) {
    // The name is derived from path and identity, so changed content gets another part file and
    // bytes of two versions are not joined by a resume. Hashing also flattens a path with slashes
    // into one file name.
    return QString::fromLatin1(
               QCryptographicHash::hash((file.path + QLatin1Char('\n') + file.identity()).toUtf8(),
                                        QCryptographicHash::Sha1)
                   .toHex()) +
           QStringLiteral(".part");
}

// One file's download into its part file, resumed over attempts until the part has the listed size.
struct PartDownload {
    QNetworkAccessManager& manager;
    QUrl url;
    QString name; // the file's path in the repository
    QString partPath;
    // The listed size. It is the point at which the part is complete and the bound that no write
    // may cross.
    qint64 expected = 0;
    qint64 base = 0; // bytes of the files before this one
    ProgressMeter& meter;
    const CancelToken& cancellation;
    Limits limits;
    // How many fruitless attempts in a row are tolerated, not how many attempts there are in
    // total.
    int retries = 0;

    void run() {
        // Counts attempts in a row that brought nothing usable. It lives here, across attempts,
        // and goesOn changes it.
        int fruitless = 0;
        for (;;) {
            if (cancellation.isCancelled()) {
                throw CancellationError();
            }
            QFile part(partPath);
            // The file on disk is the sole record of progress, so its size is read afresh before
            // each attempt, whether the bytes come from this run or an earlier one.
            qint64 have = part.exists() ? part.size() : 0;
            // More bytes than listed cannot be a beginning of this file, so it starts again from
            // zero.
            if (have > expected) {
                part.remove();
                have = 0;
            }
            if (have == expected) {
                break; // complete from an earlier attempt; the checks after the download decide
            }
            // Append keeps the bytes already there, and writing continues at the end of the part.
            if (!part.open(QIODevice::WriteOnly | QIODevice::Append)) {
                throw SesviraError::message(QStringLiteral("%1 kann nicht gespeichert werden („%2“).")
                                                .arg(quoted(name), part.errorString()));
            }
            meter.setDone(base + have);
            const Attempt attempt = transfer(part, have);
            if (!goesOn(part, attempt, have, fruitless)) {
                break;
            }
        }
    }

private:
    // What transfer() saw, kept apart from the judgement in goesOn. The flags name the reason when
    // a callback stopped the transfer, as GetResult shows only an abort.
    struct Attempt {
        GetResult result;
        bool writeFailed = false;
        bool restart = false; // a range we did not ask for
        bool tooLong = false;
        bool flushed = false;
    };

    // One GET appending to the part from `have` on; `have` follows what was written.
    Attempt transfer(QFile& part, qint64& have) {
        // Compressed transfer would make lengths and offsets count encoded bytes; with identity
        // they match the listed size and the part on disk.
        QList<QPair<QByteArray, QByteArray>> headers{
            {QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity")}};
        if (have > 0) {
            // With 400 bytes present this asks for "bytes=400-", the rest up to the end.
            headers.append({QByteArrayLiteral("Range"), "bytes=" + QByteArray::number(have) + '-'});
        }
        Attempt attempt;
        // Announced lengths beyond the listed size fail before a byte is written.
        const auto announcesTooMuch = [&](QNetworkReply& reply) {
            // Compares with what is still missing and reads have at the time of the call. With
            // 1000 listed and 400 present, a 206 may announce 600; a 200 has set have to 0 by then
            // and may announce 1000.
            const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
            return length.isValid() && length.toLongLong() > expected - have;
        };
        attempt.result = runGet(
            manager, url, headers, limits, cancellation,
            [&](QNetworkReply& reply) {
                const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status == 206) {
                    // Appending a range with another start would corrupt the part, so the attempt
                    // ends before a byte is written.
                    if (contentRangeStart(reply.rawHeader("Content-Range")) != have) {
                        attempt.restart = true;
                        return BodyUse::stop;
                    }
                } else if (status == 200) {
                    if (have > 0) { // the range was ignored: start over
                        part.resize(0);
                        part.seek(0);
                        have = 0;
                    }
                } else {
                    // Neither a full nor a partial file. The body must not reach the part, and
                    // goesOn judges the status.
                    return BodyUse::ignore;
                }
                if (announcesTooMuch(reply)) {
                    attempt.tooLong = true;
                    return BodyUse::stop;
                }
                return BodyUse::take;
            },
            [&](const QByteArray& chunk) {
                // Catches a server that announced no length or sent more than it announced. The
                // chunk is refused whole, before writing.
                if (have + chunk.size() > expected) {
                    attempt.tooLong = true;
                    return false;
                }
                if (part.write(chunk) != chunk.size()) {
                    attempt.writeFailed = true;
                    return false;
                }
                // Advanced after a complete write, so have stays equal to the bytes handed to the
                // part.
                have += chunk.size();
                meter.setDone(base + have);
                return true;
            });
        // QFile buffers writes, so a full disk may show up first here. Closing before goesOn
        // matters because that may remove the part by its path.
        attempt.flushed = part.flush();
        part.close();
        return attempt;
    }

    // Judges an attempt: throws for what another attempt cannot mend, true for another attempt,
    // false when the part is complete.
    bool goesOn(const QFile& part, const Attempt& attempt, qint64 have, int& fruitless) const {
        const GetResult& result = attempt.result;
        // The sequence of tests goes from causes on our side to those of the network, because the
        // former also abort the reply and would otherwise be taken for an interruption and
        // retried.
        if (result.cancelled) {
            throw CancellationError();
        }
        if (attempt.writeFailed || !attempt.flushed) {
            throw SesviraError::message(QStringLiteral("%1 kann nicht gespeichert werden („%2“).")
                                            .arg(quoted(name), part.errorString()));
        }
        if (attempt.tooLong) {
            // What is on disk came from content that does not match the listing, so it is not kept
            // for a resume.
            QFile::remove(partPath);
            SV_LOG_ERROR() << QStringLiteral("Modell-Hub: %1 länger als gelistet, verworfen").arg(name);
            throw SesviraError::message(
                QStringLiteral("%1 ist größer, als die Modellliste angibt; die Datei wurde verworfen.")
                    .arg(quoted(name)));
        }
        const auto failure = transportFailure(result);
        // These depend on the server's configuration, so they fail at once and do not use up
        // retries. Both flags give transportFailure a text, so the dereference holds.
        if (result.redirectRefused || result.tooManyRedirects) {
            throw SesviraError::message(*failure);
        }
        if (result.tooSlow) {
            // A trickle would keep resetting any retry count; the part stays for a later resume.
            throw SesviraError::message(
                QStringLiteral("Der Download von %1 ist abgebrochen: %2").arg(quoted(name), *failure));
        }
        if (attempt.restart || result.status == 416) {
            // A range we did not ask for, or one the server cannot serve: drop the part, once.
            QFile::remove(partPath);
            // With the part gone, run() finds zero bytes and sends the next request without a
            // Range header. Such restarts count as fruitless, which keeps a server that repeats
            // the wrong range from looping forever.
            if (++fruitless > retries) {
                throw SesviraError::message(QStringLiteral("%1 wurde fehlerhaft geladen.").arg(quoted(name)));
            }
            return true;
        }
        // Status 0 means no HTTP answer came and is treated as an interruption below. Statuses
        // under 500 are final; 500 and above fall through to another attempt.
        if (!result.timedOut && result.status != 200 && result.status != 206 && result.status != 0) {
            if (result.status == 404) {
                throw SesviraError::message(
                    QStringLiteral("Die Datei %1 fehlt auf dem Modell-Hub.").arg(quoted(name)));
            }
            if (result.status < 500) {
                throw SesviraError::message(
                    QStringLiteral("Der Modell-Hub meldet einen Fehler (HTTP %1).").arg(result.status));
            }
        }
        // A short part counts as interrupted even without an error, for example when the server
        // ended the answer early.
        const bool interrupted = failure || result.status >= 500 || have < expected;
        if (!interrupted) {
            return false;
        }
        // Bytes from a successful answer reset the counter, so a long download survives many
        // breaks as long as each attempt gains something. The body of an error page does not count
        // as a gain. With retries at 3, the fourth empty attempt in a row throws.
        fruitless = result.received > 0 && result.status != 0 && result.status < 300 ? 0 : fruitless + 1;
        SV_LOG() << QStringLiteral("Modell-Hub: Download von %1 unterbrochen bei %2 Bytes, setze fort")
                        .arg(name)
                        .arg(have);
        if (fruitless > retries) {
            throw SesviraError::message(
                QStringLiteral("Der Download von %1 ist abgebrochen: %2")
                    .arg(quoted(name), failure.value_or(QStringLiteral("unvollständige Antwort"))));
        }
        // Waits 100 ms after the first fruitless attempt, 200 after the second, up to one second,
        // and not at all after one that brought bytes. The thread sleeps through it, and run()
        // looks at the cancellation right afterwards.
        QThread::msleep(std::min(100 * fruitless, 1000));
        return true;
    }
};

// Checks a downloaded part against the listing and moves it to `finalPath`; returns its size.
qint64 moveIntoPlace(const QString& partPath, const QString& finalPath, const HubFile& file,
                     const CancelToken& cancellation) {
    const qint64 size = QFileInfo(partPath).size();
    // The part goes away on a mismatch, otherwise the next run would resume from the same wrong
    // bytes.
    if (size != *file.size) {
        QFile::remove(partPath);
        throw SesviraError::message(QStringLiteral("%1 wurde unvollständig geladen.").arg(quoted(file.path)));
    }
    // Runs while the old file at finalPath is still untouched, so a bad download does not cost the
    // user the previous version. Without a listed checksum the size is the only test.
    if (file.sha256 && sha256OfFile(partPath, cancellation) != *file.sha256) {
        QFile::remove(partPath);
        SV_LOG_ERROR() << QStringLiteral("Modell-Hub: Prüfsumme von %1 falsch, verworfen").arg(file.path);
        throw SesviraError::message(
            QStringLiteral("Die Prüfsumme von %1 stimmt nicht; die Datei wurde verworfen.")
                .arg(quoted(file.path)));
    }
    // QFile::rename does not overwrite, so the target has to go first. isFile() follows links,
    // hence the separate test that also catches a link whose target is missing.
    if (QFileInfo(finalPath).isSymLink() || QFileInfo(finalPath).isFile()) {
        QFile::remove(finalPath);
    }
    if (!QFile::rename(partPath, finalPath)) {
        throw SesviraError::message(
            QStringLiteral("%1 kann nicht gespeichert werden.").arg(quoted(file.path)));
    }
    return size;
}

// Partial files of other contents can never be resumed any more.
void removeStaleParts(const QString& bookkeeping, const QStringList& usedParts) {
    for (const QString& name :
         QDir(bookkeeping).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::System)) {
        // Drops each part this call did not use, including one left by an interrupted download of
        // other files in the same repository.
        if (!usedParts.contains(name)) {
            QFile::remove(bookkeeping + QLatin1Char('/') + name);
        }
    }
}
} // namespace

struct HubClient::Selection {
    QStringList patterns; // used when `single` is empty; empty means every file
    QString single;       // one exact file name
};

HubClient::HubClient(QString downloadBase)
    : HubClient(std::move(downloadBase), configuredEndpointText()) {}

HubClient::HubClient(QString downloadBase, const QString& endpoint)
    : downloadBase_(downloadBase.isEmpty() ? AppSupport::folder() + QStringLiteral("/Engines")
                                           : std::move(downloadBase))
    , endpointText_(endpoint)
    , endpoint_(checkedEndpoint(endpoint)) {}

QString HubClient::settingsKey() {
    return QStringLiteral("modelHubURL");
}

QString HubClient::defaultEndpoint() {
    return QStringLiteral("https://huggingface.co");
}

QString HubClient::configuredEndpointText() {
    const QString stored = QSettings().value(settingsKey()).toString().trimmed();
    // A stored value of nothing but spaces counts as unset.
    return stored.isEmpty() ? defaultEndpoint() : stored;
}

std::optional<QUrl> HubClient::checkedEndpoint(const QString& text) {
    QString trimmed = text.trimmed();
    // Paths are appended with their own leading slash, so trailing ones would double it.
    while (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    // A query or fragment would swallow the path appended later, and user info would put
    // credentials into each request URL.
    if (!isAllowedTransferURL(url) || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

QUrl HubClient::requireEndpoint() const {
    if (!endpoint_) {
        throw SesviraError::message(
            QStringLiteral(
                "Die Adresse des Modell-Hubs %1 ist ungültig (https, http nur auf diesem Computer).")
                .arg(quoted(endpointText_)));
    }
    return *endpoint_;
}

QUrl HubClient::apiURL(const QString& repository, const QString& revision, bool withFiles) const {
    // Checked before the name is joined into the URL, where it is inserted without
    // percent-encoding.
    if (!HubPath::isValidRepository(repository)) {
        throw SesviraError::message(QStringLiteral("Ungültige Modell-Kennung %1.").arg(quoted(repository)));
    }
    if (!isRevisionName(revision)) {
        throw SesviraError::message(QStringLiteral("Ungültige Revision %1.").arg(quoted(revision)));
    }
    const QUrl base = requireEndpoint();
    // Here the slashes of a revision are encoded too, so that "refs/pr/1" becomes the single
    // segment "refs%2Fpr%2F1". The text is assembled in encoded form and parsed as such, which
    // keeps the percent signs from being encoded twice.
    QByteArray text = base.toEncoded() + "/api/models/" + repository.toUtf8() + "/revision/" +
                      QUrl::toPercentEncoding(revision);
    if (withFiles) {
        // Asks the hub to add sizes and content ids to the file entries; listFiles reads them.
        text += "?blobs=true";
    }
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

// Takes the commit id from the listing, not the branch name, so the files of one snapshot belong
// to the same commit even if the branch moves during the download.
QUrl HubClient::fileURL(const QString& repository, const QString& sha, const QString& path) const {
    if (!HubPath::isValidRepository(repository) || !isCommitId(sha) || !HubPath::isSafe(path)) {
        throw SesviraError::message(
            QStringLiteral("Der Modell-Hub nennt einen unzulässigen Dateinamen: %1.").arg(quoted(path)));
    }
    const QUrl base = requireEndpoint();
    return QUrl::fromEncoded(base.toEncoded() + '/' + repository.toUtf8() + "/resolve/" + sha.toLatin1() +
                                 '/' + encodedPath(path),
                             QUrl::StrictMode);
}

QString HubClient::repositoryFolder(const QString& repository) const {
    if (!HubPath::isValidRepository(repository)) {
        throw SesviraError::message(QStringLiteral("Ungültige Modell-Kennung %1.").arg(quoted(repository)));
    }
    // cleanPath works on the text alone and does not resolve links; prepareFolder does that once
    // the folder exists.
    return QDir::cleanPath(downloadBase_ + QLatin1Char('/') + repository);
}

std::optional<QString> HubClient::lookupRevision(const QString& repository, const QString& revision,
                                                 qint64 answerLimit) const {
    // The status is left unjudged: a JSON answer without a text in "sha" gives an empty result,
    // whatever its status. Transport failures and invalid JSON still throw.
    const JsonAnswer answer = getJSON(apiURL(repository, revision, false), answerLimit, answerTimeoutMs_);
    const QJsonValue sha = answer.value.toObject().value(QLatin1String("sha"));
    if (!answer.value.isObject() || !sha.isString()) {
        return std::nullopt;
    }
    return sha.toString();
}

QString HubClient::resolveRevision(const QString& repository, const QString& revision) const {
    // The answer may have at most 1 MiB, as it carries no sizes or checksums of files.
    const JsonAnswer answer = getJSON(apiURL(repository, revision, false), 1 << 20, answerTimeoutMs_);
    checkStatus(answer.status, repository);
    const QString sha = answer.value.toObject().value(QLatin1String("sha")).toString();
    if (!isCommitId(sha)) {
        throw SesviraError::message(
            QStringLiteral("Der Modell-Hub nennt keine gültige Revision für %1.").arg(quoted(repository)));
    }
    return sha;
}

HubClient::Listing HubClient::listFiles(const QString& repository, const QString& revision) const {
    // Allows 16 MiB, since the answer has an entry for each file in the repository.
    const JsonAnswer answer = getJSON(apiURL(repository, revision, true), 16 << 20, answerTimeoutMs_);
    checkStatus(answer.status, repository);
    const QJsonObject object = answer.value.toObject();
    Listing listing;
    listing.sha = object.value(QLatin1String("sha")).toString();
    if (!isCommitId(listing.sha)) {
        throw SesviraError::message(
            QStringLiteral("Der Modell-Hub nennt keine gültige Revision für %1.").arg(quoted(repository)));
    }
    const QJsonValue siblings = object.value(QLatin1String("siblings"));
    if (!siblings.isArray()) {
        throw SesviraError::message(
            QStringLiteral("Der Modell-Hub liefert keine Dateiliste für %1.").arg(quoted(repository)));
    }
    for (const QJsonValue& entry : siblings.toArray()) {
        const QJsonObject item = entry.toObject();
        const QJsonValue name = item.value(QLatin1String("rfilename"));
        // One unusable entry rejects the list, because dropping it would leave the snapshot
        // incomplete without notice.
        if (!name.isString()) {
            throw SesviraError::message(
                QStringLiteral("Der Modell-Hub liefert eine unbrauchbare Dateiliste für %1.")
                    .arg(quoted(repository)));
        }
        HubFile file;
        file.path = name.toString();
        const QJsonObject lfs = item.value(QLatin1String("lfs")).toObject();
        // A size that is there but unusable stays unusable; the large-file entry is only asked
        // when the listing names none.
        const QJsonValue size = item.value(QLatin1String("size"));
        // With a "size" of -1 and a large-file size of 500 the result is no size, not 500.
        // chosenFiles then refuses the file if it is wanted.
        file.size = optionalSize(size.isUndefined() ? lfs.value(QLatin1String("size")) : size);
        // Only the large-file entry carries a SHA-256, so for other files the checksum stays empty
        // and their content is not hashed.
        file.sha256 = optionalHex(lfs.value(QLatin1String("sha256")), 64);
        if (const QString blob = item.value(QLatin1String("blobId")).toString(); isCommitId(blob)) {
            file.blobId = blob;
        }
        listing.files.push_back(file);
    }
    return listing;
}

QString HubClient::snapshot(const QString& repository, const QString& revision, const QStringList& patterns,
                            const Progress& progress, const CancelToken& cancellation) const {
    return fetch(repository, revision, Selection{patterns, QString()}, progress, cancellation);
}

QString HubClient::downloadFile(const QString& repository, const QString& revision, const QString& path,
                                const Progress& progress, const CancelToken& cancellation) const {
    // Uses the same path as a snapshot with one exact name, so checks, resume and the list of
    // finished files apply here too.
    const QString folder = fetch(repository, revision, Selection{{}, path}, progress, cancellation);
    return folder + QLatin1Char('/') + path;
}

QString HubClient::fetch(const QString& repository, const QString& revision, const Selection& selection,
                         const Progress& progress, const CancelToken& cancellation) const {
    // The listing takes no cancellation token; its answer deadline bounds the wait. Choosing the
    // files comes before the folder is made, so a rejected request leaves nothing on disk.
    const Listing listing = listFiles(repository, revision);
    const std::vector<HubFile> wanted =
        chosenFiles(listing.files, selection.patterns, selection.single, repository);
    DownloadFolder folder = prepareFolder(repositoryFolder(repository));

    qint64 total = 0;
    for (const HubFile& file : wanted) {
        total += *file.size;
    }
    ProgressMeter meter(total, progress);
    // Reports zero at the start, so the caller sees activity before the first file is hashed or
    // loaded.
    meter.setDone(0, true);

    // One manager for all files lets Qt reuse open connections to the same host.
    QNetworkAccessManager manager;
    qint64 done = 0;
    QStringList usedParts;
    for (const HubFile& file : wanted) {
        if (cancellation.isCancelled()) {
            throw CancellationError();
        }
        const QString finalPath = folder.root + QLatin1Char('/') + file.path;
        const qint64 expected = *file.size;
        if (isKept(file, finalPath, folder, cancellation)) {
            // Files already held count towards the total, so the fraction refers to the whole
            // selection and not to the bytes loaded now.
            done += expected;
            meter.setDone(done);
            continue;
        }

        // Every parent must resolve to a folder inside the repository folder, also when a link
        // was planted there.
        const QString parent = QFileInfo(finalPath).absolutePath();
        // The folder is created first because a missing path has no canonical form to compare.
        if (!QDir().mkpath(parent) || !isInside(QFileInfo(parent).canonicalFilePath(), folder.root)) {
            throw SesviraError::message(
                QStringLiteral("Der Modell-Hub nennt einen unzulässigen Dateinamen: %1.")
                    .arg(quoted(file.path)));
        }

        const QString partName = partNameOf(file);
        const QString partPath = folder.bookkeeping + QLatin1Char('/') + partName;
        // Noted before the transfer starts, so that removeStaleParts can tell this call's parts
        // from others.
        usedParts << partName;
        // Appending would write through a link into its target; removing takes away the link
        // itself.
        if (QFileInfo(partPath).isSymLink()) {
            QFile::remove(partPath);
        }
        const QUrl url = fileURL(repository, listing.sha, file.path);
        const qint64 fileBase = done;
        // A missing part has size 0, so the whole file is still to come; with 400 of 1000 bytes
        // present, 600 remain. The min() keeps an oversized part from making the rest negative.
        requireSpace(folder.bookkeeping, file.path, expected - std::min(QFileInfo(partPath).size(), expected),
                     expected);
        // No total deadline, since a large file may rightly take hours; the window rule ends a
        // transfer that stalls.
        PartDownload{manager,  url,          file.path,
                     partPath, expected,     fileBase,
                     meter,    cancellation, Limits{0, transferWindowMs_, minimumBytesPerWindow},
                     retries_}
            .run();

        done = fileBase + moveIntoPlace(partPath, finalPath, file, cancellation);
        meter.setDone(done);
        // Entered after the move has succeeded, and saved per file, so a later failure or cancel
        // leaves the finished files listed for the next run.
        folder.manifest.insert(file.path, file.identity());
        writeManifest(folder.manifestPath, folder.manifest);
    }

    // Reached when all wanted files are in place. An exception skips it, which leaves the parts on
    // disk for a resume.
    removeStaleParts(folder.bookkeeping, usedParts);
    meter.finish();
    return folder.root;
}

} // namespace SesviraKit
