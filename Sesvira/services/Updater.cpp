/*
 * Runs two kinds of update check against one feed: the user's, which reports each stage by signal,
 * and a background one, which a timer starts when it is due. Both store the time of a success
 * through recordSuccess(), so a check by the user also postpones the next background one. The
 * flags are read from the settings once, at construction, and kept as members that the setters
 * update along with the store.
 */
#include "Sesvira/services/Updater.h"

#include "Sesvira/services/Notifier.h"
#include "Sesvira/services/SettingsValue.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/platform/update/UpdateFeed.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTimer>

#ifndef SESVIRA_UPDATE_FEED_URL
#define SESVIRA_UPDATE_FEED_URL ""
#endif

namespace Sesvira {

Updater::Updater(QObject* parent)
    : Updater(Services{}, parent) {}

Updater::Updater(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services)) {
    if (!services_.clock) {
        services_.clock = [] { return QDateTime::currentDateTimeUtc(); };
    }
    QSettings store(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
    automaticallyChecks_ = SettingsValue::readBool(store, QLatin1String(checksKey)).value_or(false);
    automaticallyInstalls_ = SettingsValue::readBool(store, QLatin1String(installsKey)).value_or(false);
    // Without `schedule` there is no timer, and background checks run only when checkIfDue() is
    // called from outside.
    if (services_.schedule) {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        // The first timeout comes after 60 s; it turns the single shot into a repeating hourly
        // timer before it tests.
        connect(timer_.get(), &QTimer::timeout, this, [this] {
            timer_->setSingleShot(false);
            timer_->start(dueTestIntervalMs);
            checkIfDue();
        });
        timer_->start(firstDueTestMs);
    }
}

Updater::~Updater() = default;

void Updater::setAutomaticallyChecks(bool value) {
    QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"))
        .setValue(QLatin1String(checksKey), value);
    assignAutomaticallyChecks(value);
}

void Updater::setAutomaticallyInstalls(bool value) {
    QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"))
        .setValue(QLatin1String(installsKey), value);
    assignAutomaticallyInstalls(value);
}

void Updater::assignAutomaticallyChecks(bool value) {
    // The comparison keeps a binding that writes back the same value from causing another change
    // signal.
    if (automaticallyChecks_ != value) {
        automaticallyChecks_ = value;
        emit automaticallyChecksChanged();
    }
}

void Updater::assignAutomaticallyInstalls(bool value) {
    if (automaticallyInstalls_ != value) {
        automaticallyInstalls_ = value;
        emit automaticallyInstallsChanged();
    }
}

std::optional<Updater::Refusal> Updater::permitCheck(CheckKind kind) const {
    // Only background checks can be refused. `isBusy` is a public, replaceable function, so it is
    // tested first: calling an empty std::function throws.
    if (kind == CheckKind::background && isBusy && isBusy()) {
        return Refusal{QStringLiteral("Sesvira"), 1, QStringLiteral("Aufnahme läuft")};
    }
    return std::nullopt;
}

QUrl Updater::feedURL() {
    const QSettings store(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
    // A stored address of nothing but spaces counts as unset and falls through to the build's.
    if (const auto text = SettingsValue::readText(store, QLatin1String(feedKey));
        text && !text->trimmed().isEmpty()) {
        return QUrl(text->trimmed());
    }
    return QUrl(QStringLiteral(SESVIRA_UPDATE_FEED_URL));
}

// Created on the first check, then shared by both kinds; the updater owns it as its parent.
QNetworkAccessManager& Updater::network() {
    if (!network_) {
        network_ = new QNetworkAccessManager(this);
    }
    return *network_;
}

void Updater::recordSuccess() {
    // Stored as UTC text in ISO form, which checkIfDue() parses back with the same format.
    QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"))
        .setValue(QLatin1String(lastCheckKey), services_.clock().toUTC().toString(Qt::ISODate));
}

void Updater::checkForUpdates() {
    emit userCheckBegan();
    const QUrl feed = feedURL();
    if (feed.isEmpty()) {
        emit userCheckChanged(UserCheck{UserCheck::Stage::noFeed, {}, {}, {}, {}});
        return;
    }
    emit userCheckChanged(UserCheck{UserCheck::Stage::searching, {}, {}, {}, {}});
    // A new check replaces one still running.
    userCheck_.cancel();
    // A cancelled token stays cancelled, so the new check needs a fresh one; the member keeps it
    // for the next call to cancel.
    userCheck_ = SesviraKit::CancelToken();
    const SesviraKit::CancelToken cancel = userCheck_;
    const QString installed = QCoreApplication::applicationVersion();
    SesviraKit::UpdateFeed::check(
        network(), feed, installed, cancel, this,
        [this, installed](const SesviraKit::UpdateFeed::Result& result) {
            // The check that replaced this one has already announced its own stages, so a late
            // signal from here would overwrite them.
            if (result.isCancelled()) {
                return;
            }
            if (!result.ok()) {
                emit userCheckChanged(
                    UserCheck{UserCheck::Stage::failed, {}, {}, {}, result.errorDescription()});
                return;
            }
            recordSuccess();
            if (const auto& item = result.value()) {
                emit userCheckChanged(
                    UserCheck{UserCheck::Stage::offer, item->displayVersion, installed, item->page, {}});
            } else {
                emit userCheckChanged(UserCheck{UserCheck::Stage::upToDate, {}, {}, {}, {}});
            }
        });
}

void Updater::checkIfDue() {
    // `backgroundRunning_` keeps an hourly test from starting a second check while a slow one is
    // still pending.
    if (!automaticallyChecks_ || backgroundRunning_ || feedURL().isEmpty()) {
        return;
    }
    const QSettings store(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
    const QDateTime last = QDateTime::fromString(
        SettingsValue::readText(store, QLatin1String(lastCheckKey)).value_or(QString()), Qt::ISODate);
    // With a success at 10:00, a test at 09:30 the next day finds 84600 s, less than 86400, and
    // returns; the one at 10:30 goes on. A missing or unreadable time counts as due.
    if (last.isValid() && last.secsTo(services_.clock()) < checkIntervalSeconds) {
        return;
    }
    // A refusal leaves the stored time alone, so the next hourly test tries again.
    if (const auto refusal = permitCheck(CheckKind::background)) {
        SV_LOG() << QStringLiteral("Update-Prüfung verschoben: %1").arg(refusal->description);
        return;
    }
    runBackgroundCheck();
}

void Updater::runBackgroundCheck() {
    backgroundRunning_ = true;
    SesviraKit::UpdateFeed::check(
        network(), feedURL(), QCoreApplication::applicationVersion(), SesviraKit::CancelToken(), this,
        [this](const SesviraKit::UpdateFeed::Result& result) {
            // Cleared before the outcome is looked at, so a failure does not block later checks. A
            // failure also records no time, which leaves the check due at the next test.
            backgroundRunning_ = false;
            if (!result.ok()) {
                SV_LOG_ERROR()
                    << QStringLiteral("Update-Prüfung fehlgeschlagen: %1").arg(result.errorDescription());
                emit backgroundCheckFinished();
                return;
            }
            recordSuccess();
            const auto& item = result.value();
            QSettings store(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
            // A gentle reminder: no window, one notification per version.
            if (item && services_.notifier &&
                SettingsValue::readText(store, QLatin1String(remindedKey)) != item->build) {
                store.setValue(QLatin1String(remindedKey), item->build);
                services_.notifier->notify(
                    QStringLiteral("Update verfügbar"),
                    QStringLiteral("Sesvira %1 kann über „Nach Updates suchen …“ geladen werden.")
                        .arg(item->displayVersion));
            }
            emit backgroundCheckFinished();
        });
}

} // namespace Sesvira
