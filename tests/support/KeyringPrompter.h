#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <memory>

namespace SesviraTest {

// Stands in for the desktop's keyring prompt on a private bus: gnome-keyring asks it for the
// password of a locked keyring. After `delayMs` it either types `password` or cancels.
class KeyringPrompter : public QDBusVirtualObject {
public:
    enum class Answer { password, cancel };
    KeyringPrompter(QDBusConnection connection, Answer answer, QByteArray password, int delayMs);
    ~KeyringPrompter() override;

    bool isRegistered() const { return registered_; }
    // How the prompts from now on are answered.
    void setAnswer(Answer answer) { answer_ = answer; }
    // How many password prompts arrived and how many were answered.
    int prompts() const { return prompts_; }
    int answered() const { return answered_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    struct Exchange;
    void ready(const QString& caller, const QString& path, const QString& reply, const QString& exchange);

    QDBusConnection connection_;
    Answer answer_;
    QByteArray password_;
    int delayMs_;
    bool registered_ = false;
    int prompts_ = 0;
    int answered_ = 0;
    std::unique_ptr<Exchange> exchange_;
};

} // namespace SesviraTest
