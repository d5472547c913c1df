/*
 * Polls every 20 ms for a visible modal message box, copies its texts into a shared record and
 * closes it, so a test can run code that blocks in a modal loop and read the record afterwards.
 * Polling lasts as long as the owner, and a later box overwrites the texts while the count grows.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <memory>

// Answers the next modal alert by clicking the button with the given text, and remembers what it said.
struct SeenAlert {
    QString text;
    QString informativeText;
    QStringList buttons;
    int count = 0;
};

inline std::shared_ptr<SeenAlert> answerAlerts(const QString& button, QObject* owner) {
    auto seen = std::make_shared<SeenAlert>();
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [seen, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        seen->text = box->text();
        seen->informativeText = box->informativeText();
        seen->buttons.clear();
        // Stays null unless a button's text matches exactly; the box is then rejected, so the
        // modal loop ends.
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            seen->buttons << b->text();
            if (b->text() == button) {
                target = b;
            }
        }
        ++seen->count;
        if (target) {
            target->click();
        } else {
            box->reject();
        }
    });
    timer->start();
    return seen;
}
