/*
 * Declares a notification service for tests whose public slots are its D-Bus methods, with a log
 * of the received calls and a local signal for each. Test code reads the log directly, while
 * clients reach the slots over the bus.
 */
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Owns "org.freedesktop.Notifications" on a bus, records every Notify call and answers with fresh
// ids; announces the capabilities it is given.
class TestNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        // The id given in answer to this call, not an argument of it.
        uint id = 0;
    };

    TestNotificationServer(QDBusConnection connection, QStringList capabilities);
    ~TestNotificationServer() override;

    bool isRegistered() const { return registered_; }
    // Refers to the live list, which grows with later calls; copy it to keep a snapshot.
    const QList<Call>& calls() const { return calls_; }

public slots:
    // Slot names and parameter types form the D-Bus signatures, so changing them breaks callers.
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

signals:
    void notified();

private:
    QDBusConnection connection_;
    QStringList capabilities_;
    QList<Call> calls_;
    uint nextId_ = 1;
    bool registered_ = false;
};
