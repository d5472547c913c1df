#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace Sesvira {

// Desktop notifications through org.freedesktop.Notifications. Every call is asynchronous: the main
// thread never waits for the bus. A capability probe at creation stands for the permission request;
// notifications posted before it answered wait for it, so the markup rule always knows the server.
class Notifier : public QObject {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    explicit Notifier(QObject* parent = nullptr); // the session bus
    explicit Notifier(const QDBusConnection& bus, QObject* parent = nullptr);

    // Posts at once: each call is its own notification (replaces id 0), no actions, the server's
    // own timeout, the program's icon and desktop entry. A failure is logged and skipped.
    void notify(const QString& title, const QString& body);

    // The probe's answer; none while it runs.
    const std::optional<QStringList>& capabilities() const { return capabilities_; }

    // "&", "<" and ">" as entities, so outside text is neither lost nor read as markup.
    static QString escapeMarkup(const QString& text);

signals:
    // After the probe answered (also with an error).
    void ready();

private:
    void send(const QString& title, const QString& body);

    QDBusConnection bus_;
    std::optional<QStringList> capabilities_;
    std::vector<std::pair<QString, QString>> waiting_;
};

} // namespace Sesvira
