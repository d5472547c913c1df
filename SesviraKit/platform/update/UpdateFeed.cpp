#include "SesviraKit/platform/update/UpdateFeed.h"

#include "SesviraKit/core/SesviraError.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QXmlStreamReader>

#include <memory>

namespace SesviraKit {

namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::exception_ptr failure(const QString& text) {
    return std::make_exception_ptr(SesviraError::message(text));
}

} // namespace

QString UpdateFeed::damagedText() {
    return QStringLiteral("Die Update-Liste ist beschädigt.");
}

std::vector<UpdateItem> UpdateFeed::parse(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<UpdateItem> items;
    std::optional<UpdateItem> item;
    bool sawRss = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            throw SesviraError::message(damagedText());
        }
        if (token == QXmlStreamReader::StartElement) {
            const auto name = reader.name();
            if (name == QLatin1String("rss")) {
                sawRss = true;
            } else if (name == QLatin1String("item")) {
                item = UpdateItem{};
            } else if (item && name == QLatin1String("enclosure")) {
                for (const auto& attribute : reader.attributes()) {
                    if (attribute.name() == QLatin1String("version") && item->build.isEmpty()) {
                        item->build = attribute.value().toString().trimmed();
                    } else if (attribute.name() == QLatin1String("shortVersionString") &&
                               item->displayVersion.isEmpty()) {
                        item->displayVersion = attribute.value().toString().trimmed();
                    }
                }
            } else if (item && name == QLatin1String("version")) {
                item->build = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (item && name == QLatin1String("shortVersionString")) {
                item->displayVersion = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (item && name == QLatin1String("link")) {
                item->page = QUrl(reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("item") && item) {
            if (!item->build.isEmpty()) {
                if (item->displayVersion.isEmpty()) {
                    item->displayVersion = item->build;
                }
                items.push_back(*item);
            }
            item.reset();
        }
    }
    if (reader.hasError() || !sawRss) {
        throw SesviraError::message(damagedText());
    }
    return items;
}

int UpdateFeed::compareVersions(const QString& a, const QString& b) {
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QString l = i < left.size() ? left[i] : QStringLiteral("0");
        const QString r = i < right.size() ? right[i] : QStringLiteral("0");
        bool lNumber = false;
        bool rNumber = false;
        const qulonglong ln = l.toULongLong(&lNumber);
        const qulonglong rn = r.toULongLong(&rNumber);
        if (lNumber && rNumber) {
            if (ln != rn) {
                return ln < rn ? -1 : 1;
            }
        } else if (lNumber != rNumber) {
            return lNumber ? -1 : 1;
        } else if (const int text = QString::compare(l, r); text != 0) {
            return text < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<UpdateItem> UpdateFeed::newest(const std::vector<UpdateItem>& items, const QString& current) {
    std::optional<UpdateItem> best;
    for (const auto& item : items) {
        if (!isAllowedPage(item.page) || compareVersions(item.build, current) <= 0) {
            continue;
        }
        if (!best || compareVersions(item.build, best->build) > 0) {
            best = item;
        }
    }
    return best;
}

bool UpdateFeed::isAllowedFeedURL(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool UpdateFeed::isAllowedPage(const QUrl& url) {
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

void UpdateFeed::check(QNetworkAccessManager& network, const QUrl& feed, const QString& current,
                       const CancelToken& cancel, QObject* context, std::function<void(const Result&)> done,
                       int deadline) {
    QPointer<QObject> receiver(context);
    const auto finish = [receiver, done](const Result& result) {
        if (receiver) {
            done(result);
        }
    };
    if (!isAllowedFeedURL(feed)) {
        finish(Result::failure(failure(QStringLiteral("Die Update-Adresse muss mit https:// beginnen."))));
        return;
    }
    QNetworkRequest request(feed);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Sesvira"));
    QNetworkReply* reply = network.get(request);

    struct State {
        QByteArray body;
        bool tooLarge = false;
        bool redirectRefused = false;
        bool late = false;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    const bool secureStart = feed.scheme().toLower() == QLatin1String("https");

    QObject::connect(
        reply, &QNetworkReply::redirected, reply, [reply, state, secureStart](const QUrl& target) {
            const bool downgrade = secureStart && target.scheme().toLower() != QLatin1String("https");
            if (downgrade || !isAllowedFeedURL(target)) {
                state->redirectRefused = true;
                reply->abort();
                return;
            }
            emit reply->redirectAllowed();
        });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        if (state->tooLarge) {
            return;
        }
        state->body += reply->read(maxBytes + 1 - state->body.size());
        if (state->body.size() > maxBytes) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    cancel.onCancel(reply, [reply] { reply->abort(); });
    // The transfer timeout starts again with every byte; this one ends the check as a whole.
    QTimer::singleShot(deadline, reply, [reply, state] {
        state->late = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, cancel, current, finish] {
        reply->deleteLater();
        if (state->finished) {
            return;
        }
        state->finished = true;
        if (cancel.isCancelled()) {
            finish(Result::failure(std::make_exception_ptr(CancellationError())));
            return;
        }
        if (state->tooLarge) {
            finish(Result::failure(failure(damagedText())));
            return;
        }
        if (state->late) {
            finish(Result::failure(failure(QStringLiteral("Der Update-Server antwortet zu langsam."))));
            return;
        }
        if (state->redirectRefused) {
            finish(Result::failure(
                failure(QStringLiteral("Die Update-Adresse leitet auf eine unsichere Adresse um."))));
            return;
        }
        if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
            finish(
                Result::failure(failure(QStringLiteral("Das Zertifikat des Update-Servers ist ungültig (%1).")
                                            .arg(reply->errorString()))));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            finish(Result::failure(failure(reply->errorString())));
            return;
        }
        state->body += reply->readAll();
        if (state->body.size() > maxBytes) {
            finish(Result::failure(failure(damagedText())));
            return;
        }
        try {
            finish(Result(newest(parse(state->body), current)));
        } catch (...) {
            finish(Result::failure(std::current_exception()));
        }
    });
}

} // namespace SesviraKit
