#include "SesviraKit/models/LatestRevision.h"

#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/platform/hub/HubClient.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace SesviraKit {

std::optional<QString> fetchLatestRevision(const QString& repository) {
    HubClient client;
    client.setAnswerTimeout(30000);
    return client.lookupRevision(repository, QStringLiteral("main"), 1 << 20);
}

void latestRevision(const QString& repository, QObject* context,
                    std::function<void(Outcome<std::optional<QString>>)> done) {
    QPointer<QObject> guard(context);
    runLongJob([repository, guard, done = std::move(done)] {
        std::optional<Outcome<std::optional<QString>>> outcome;
        try {
            outcome.emplace(fetchLatestRevision(repository));
        } catch (...) {
            outcome.emplace(Outcome<std::optional<QString>>::failure(std::current_exception()));
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done, result = *outcome] {
                if (guard) {
                    done(result);
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace SesviraKit
