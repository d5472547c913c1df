#pragma once

#include "SesviraKit/core/CancelToken.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace Sesvira {

class Notifier;

// The program's update checking: two observable flags for the settings, a busy test that refuses
// background checks while a recording runs or is being finished, the user's check, whose stages the
// shell shows in a window of its own, and the background schedule. It only ever offers the release
// page; installing is the package manager's job.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE assignAutomaticallyChecks NOTIFY
                   automaticallyChecksChanged)
    Q_PROPERTY(bool automaticallyInstalls READ automaticallyInstalls WRITE assignAutomaticallyInstalls NOTIFY
                   automaticallyInstallsChanged)

public:
    static constexpr const char* checksKey = "automaticallyChecksForUpdates";
    static constexpr const char* installsKey = "automaticallyDownloadsUpdates";
    static constexpr const char* lastCheckKey = "lastUpdateCheck";
    static constexpr const char* feedKey = "updateFeedURL";
    static constexpr const char* remindedKey = "lastUpdateReminder";
    static constexpr int firstDueTestMs = 60 * 1000;
    static constexpr int dueTestIntervalMs = 60 * 60 * 1000;
    static constexpr qint64 checkIntervalSeconds = 24 * 60 * 60;

    enum class CheckKind { background, user, probe };

    // The error a refused check carries.
    struct Refusal {
        QString domain;
        int code = 0;
        QString description;
    };

    // What the user's check has come to.
    struct UserCheck {
        enum class Stage { searching, offer, upToDate, failed, noFeed };
        Stage stage = Stage::searching;
        // An offer: the version found, the one installed and its release page.
        QString version;
        QString installed;
        QUrl page;
        // A failure: why.
        QString reason;
    };

    struct Services {
        // The wall clock of the schedule.
        std::function<QDateTime()> clock;
        // Posts the reminder of a background check; none: no reminder.
        Notifier* notifier = nullptr;
        // Runs the due test 60 s after start and hourly.
        bool schedule = true;
    };

    explicit Updater(QObject* parent = nullptr);
    explicit Updater(Services services, QObject* parent = nullptr);
    ~Updater() override;

    bool automaticallyChecks() const { return automaticallyChecks_; }
    bool automaticallyInstalls() const { return automaticallyInstalls_; }
    // Write the stored flag, then set the mirror (which notifies only on change).
    void setAutomaticallyChecks(bool value);
    void setAutomaticallyInstalls(bool value);
    // The mirrors alone.
    void assignAutomaticallyChecks(bool value);
    void assignAutomaticallyInstalls(bool value);

    // Replaced by the application model; until then nothing is busy.
    std::function<bool()> isBusy = [] { return false; };

    // None: the check may run.
    std::optional<Refusal> permitCheck(CheckKind kind) const;

    // The user's check; never refused. It announces `userCheckBegan`, then each stage.
    void checkForUpdates();
    // The scheduler's test: runs a background check when checking is on, the last successful check
    // is 24 h old and the busy test allows it.
    void checkIfDue();

    // "updateFeedURL", else the build's address; empty: no check can run.
    static QUrl feedURL();

signals:
    void automaticallyChecksChanged();
    void automaticallyInstallsChanged();
    // A background check finished (found or not, or failed).
    void backgroundCheckFinished();
    // The user asked for a check: its window comes to the front.
    void userCheckBegan();
    void userCheckChanged(const Sesvira::Updater::UserCheck& check);

private:
    void runBackgroundCheck();
    QNetworkAccessManager& network();
    // A check that reached the feed, whatever it found.
    void recordSuccess();

    Services services_;
    bool automaticallyChecks_ = false;
    bool automaticallyInstalls_ = false;
    std::unique_ptr<QTimer> timer_;
    QNetworkAccessManager* network_ = nullptr;
    bool backgroundRunning_ = false;
    SesviraKit::CancelToken userCheck_;
};

} // namespace Sesvira
