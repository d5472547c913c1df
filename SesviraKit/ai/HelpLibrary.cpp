#include "SesviraKit/ai/HelpLibrary.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/SaveFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStringDecoder>
#include <QTimer>

#ifndef SESVIRA_HELP_BASE_URL
#define SESVIRA_HELP_BASE_URL ""
#endif

// The shipped help files live in the framework's resources; a static library needs them pulled in.
static void initHelpResources() {
    Q_INIT_RESOURCE(sesvirakit_help);
}

namespace SesviraKit {

namespace {

std::optional<HelpDocument> readDocument(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return parseHelp(QString::fromUtf8(file.readAll()));
}

QUrl helpURL(const QString& fileName) {
    QString base = QSettings()
                       .value(QStringLiteral("helpBaseURL"), QString::fromUtf8(SESVIRA_HELP_BASE_URL))
                       .toString()
                       .trimmed();
    if (base.isEmpty()) {
        return {};
    }
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    return QUrl(base).resolved(QUrl(fileName));
}

} // namespace

HelpLibrary::HelpLibrary(const std::optional<QString>& bundled, const QUrl& remote, const QString& cache,
                         QObject* parent)
    : QObject(parent)
    , bundled_(bundled)
    , cache_(cache)
    , remote_(remote) {
    checkedKey_ = remote == germanURL() ? QStringLiteral("helpChecked")
                                        : QStringLiteral("helpChecked-") + remote.fileName();
    std::optional<HelpDocument> shipped;
    if (bundled_) {
        shipped = readDocument(*bundled_);
    }
    const std::optional<HelpDocument> cached = readDocument(cache_);
    if (shipped && cached) {
        document_ = cached->isLaterThan(*shipped) ? cached : shipped;
    } else {
        document_ = shipped ? shipped : cached;
    }
}

HelpLibrary* HelpLibrary::forLanguage(bool english, QObject* parent) {
    const QString name = english ? QStringLiteral("help.md") : QStringLiteral("hilfe.md");
    const QString bundled = bundledPath(english);
    return new HelpLibrary(QFileInfo::exists(bundled) ? std::optional<QString>(bundled) : std::nullopt,
                           english ? englishURL() : germanURL(),
                           QDir(AppSupport::folder()).filePath(QStringLiteral("Help/") + name), parent);
}

QUrl HelpLibrary::germanURL() {
    return helpURL(QStringLiteral("hilfe.md"));
}

QUrl HelpLibrary::englishURL() {
    return helpURL(QStringLiteral("help.md"));
}

QString HelpLibrary::bundledPath(bool english) {
    initHelpResources();
    return english ? QStringLiteral(":/help/help.md") : QStringLiteral(":/help/hilfe.md");
}

void HelpLibrary::setDocument(const std::optional<HelpDocument>& document) {
    if (document != document_) {
        document_ = document;
        emit documentChanged();
    }
}

void HelpLibrary::refreshHelp(QNetworkAccessManager* session, std::function<void()> finished) {
    const auto done = [finished] {
        if (finished) {
            finished();
        }
    };
    if (!remote_.isValid() || remote_.isEmpty()) {
        done();
        return;
    }
    QSettings defaults;
    const QVariant stored = defaults.value(checkedKey_);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (stored.typeId() == QMetaType::QDateTime) {
        const qint64 elapsed = stored.toDateTime().secsTo(now);
        if (elapsed >= 0 && elapsed < 86400) {
            done();
            return;
        }
    }
    // Counted before the request, so a failed attempt is the day's check too.
    defaults.setValue(checkedKey_, now);
    defaults.sync();

    if (!session) {
        if (!ownSession_) {
            ownSession_ = new QNetworkAccessManager(this);
        }
        session = ownSession_;
    }
    QNetworkRequest request(remote_);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Accept", "text/markdown, text/plain");
    request.setTransferTimeout(downloadTimeoutMs);
    QNetworkReply* reply = session->get(request);
    pending_ = reply;

    struct State {
        QByteArray body;
        bool tooLarge = false;
    };
    auto state = std::make_shared<State>();
    // The limit holds while reading: nothing beyond it is kept.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        if (state->tooLarge) {
            return;
        }
        state->body += reply->read(downloadLimit - state->body.size());
        if (state->body.size() >= downloadLimit || reply->bytesAvailable() > 0) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start(downloadTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, done] {
        reply->deleteLater();
        if (pending_ == reply) {
            pending_.clear();
        }
        if (!state->tooLarge && reply->isOpen()) {
            state->body += reply->read(downloadLimit - state->body.size());
            state->tooLarge = state->body.size() >= downloadLimit || reply->bytesAvailable() > 0;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->error() == QNetworkReply::NoError && !state->tooLarge && status.isValid() &&
            status.toInt() == 200) {
            accept(state->body);
        }
        done();
    });
}

void HelpLibrary::cancelRefresh() {
    if (pending_) {
        pending_->abort();
    }
}

void HelpLibrary::accept(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    if (decoder.hasError()) {
        return;
    }
    const auto downloaded = parseHelp(text);
    if (!downloaded || (document_ && !downloaded->isLaterThan(*document_))) {
        return;
    }
    QDir().mkpath(QFileInfo(cache_).absolutePath());
    SaveFile file(cache_);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(body);
        file.commit();
    }
    setDocument(downloaded);
}

} // namespace SesviraKit
