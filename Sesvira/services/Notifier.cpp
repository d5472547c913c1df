/*
 * Sends desktop notifications whose body format depends on what the server reports it can do. The
 * constructor starts the query; until its answer arrives, notify queues title and body, and the
 * answer's handler sends the queue in order before it emits ready. From then on notify sends
 * directly. Replies arrive through the event loop of the object's thread, so without a running
 * loop the queue is not sent.
 */
#include "Sesvira/services/Notifier.h"

#include "Sesvira/services/AppIcons.h"
#include "SesviraKit/core/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace Sesvira {

Notifier::Notifier(QObject* parent)
    : Notifier(QDBusConnection::sessionBus(), parent) {}

Notifier::Notifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , bus_(bus) {
    const QDBusMessage probe =
        QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path), QLatin1String(service),
                                       QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(probe), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        // An error is stored as an empty list, not as no value: queued and later notifications
        // then go out with a plain body instead of waiting on. It must be set before the loop,
        // since send dereferences it.
        capabilities_ = reply.isError() ? QStringList() : reply.value();
        auto waiting = std::exchange(waiting_, {});
        for (const auto& [title, body] : waiting) {
            send(title, body);
        }
        emit ready();
    });
}

// Works character by character, so the "&" of an inserted entity is not escaped again.
QString Notifier::escapeMarkup(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') {
            escaped += QStringLiteral("&amp;");
        } else if (c == u'<') {
            escaped += QStringLiteral("&lt;");
        } else if (c == u'>') {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void Notifier::notify(const QString& title, const QString& body) {
    if (!capabilities_) {
        waiting_.emplace_back(title, body);
        return;
    }
    send(title, body);
}

void Notifier::send(const QString& title, const QString& body) {
    // Escaping is for servers that parse markup; others would show the entities literally. The
    // title is passed unescaped in both cases.
    const bool markup = capabilities_->contains(QStringLiteral("body-markup"));
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path),
                                                       QLatin1String(service), QStringLiteral("Notify"));
    // The icon and the desktop entry let the server show the program's icon and group its notices.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(AppIcons::appId)}};
    // The casts fix the D-Bus types, since the server expects an unsigned id and a signed timeout.
    call << QStringLiteral("Sesvira") << quint32(0) << QLatin1String(AppIcons::appId) << title
         << (markup ? escapeMarkup(body) : body) << QStringList() << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        if (pending->isError()) {
            const QDBusError error = pending->error();
            SV_LOG_ERROR() << QStringLiteral("Mitteilung nicht gezeigt: %1")
                                  .arg(error.message().isEmpty() ? error.name() : error.message());
        }
    });
}

} // namespace Sesvira
