#include "Sesvira/recording/MeetingDetector.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/platform/pulse/PulseContext.h"

#include <QMetaObject>
#include <QObject>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <mutex>

namespace Sesvira {

namespace {

// The serial queue of every detector: one thread at low priority.
QThreadPool& detectorQueue() {
    static QThreadPool* pool = [] {
        auto* queue = new QThreadPool();
        queue->setObjectName(QStringLiteral("sesvira.detector"));
        queue->setMaxThreadCount(1);
        queue->setThreadPriority(QThread::LowPriority);
        queue->setExpiryTimeout(-1);
        return queue;
    }();
    return *pool;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Meet's web address; any window showing a page of it counts.
const QString meetHost = QStringLiteral("meet.google.com");

} // namespace

struct MeetingDetector::Delivery {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

const QSet<QString>& MeetingDetector::defaultEnabled() {
    static const QSet<QString> prefixes = {QStringLiteral("com.microsoft.teams"), QStringLiteral("us.zoom."),
                                           QStringLiteral("Cisco-Systems.Spark")};
    return prefixes;
}

MeetingDetector::MeetingDetector(std::shared_ptr<MeetingSources> sources)
    : clock(&steadySeconds)
    , sources_(sources ? std::move(sources)
                       : std::shared_ptr<MeetingSources>(
                             makeSystemMeetingSources(SesviraKit::Pulse::Context::shared())))
    , receiver_(std::make_unique<QObject>())
    , delivery_(std::make_shared<Delivery>()) {
    delivery_->receiver = receiver_.get();
}

MeetingDetector::~MeetingDetector() {
    std::lock_guard lock(delivery_->mutex);
    delivery_->receiver = nullptr;
}

void MeetingDetector::start() {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(1000);
    QObject::connect(timer_.get(), &QTimer::timeout, receiver_.get(), [this] { poll(); });
    timer_->start();
}

void MeetingDetector::stop() {
    timer_.reset();
}

bool MeetingDetector::isPolling() const {
    return timer_ && timer_->isActive();
}

void MeetingDetector::poll() {
    if (polling_) {
        return;
    }
    polling_ = true;
    // The scan works on copies; the sources are shared with it, the result comes back through receiver_.
    const QSet<QString> enabledCopy = enabled;
    const bool meetOnlyCopy = meetOnly;
    const std::optional<MeetingApp> currentCopy = current_;
    std::shared_ptr<MeetingSources> sources = sources_;
    std::shared_ptr<Delivery> delivery = delivery_;
    detectorQueue().start([=, this] {
        const QStringList raw = sources->audioInputApps();
        // Whether the titles can be read is only asked while the title test is wanted.
        const bool checkTitles = meetOnlyCopy && sources->titlesAvailable();
        const std::optional<MeetingApp> found =
            findMeeting(raw, enabledCopy, checkTitles, currentCopy, [&](const MeetingApp& app) {
                for (const QString& title : sources->windowTitles(app)) {
                    if (isMeetTitle(title)) {
                        return true;
                    }
                }
                return false;
            });
        std::lock_guard lock(delivery->mutex);
        if (delivery->receiver) {
            QMetaObject::invokeMethod(
                delivery->receiver,
                [this, raw, found] {
                    polling_ = false;
                    handleScan(raw, found);
                },
                Qt::QueuedConnection);
        }
    });
}

std::optional<MeetingApp>
MeetingDetector::findMeeting(const QStringList& ids, const QSet<QString>& enabled, bool checkTitles,
                             const std::optional<MeetingApp>& current,
                             const std::function<bool(const MeetingApp&)>& browserShowsMeet) {
    if (current) {
        for (const QString& id : ids) {
            if (current->matches(id)) {
                return current;
            }
        }
    }
    for (const MeetingApp& row : MeetingApp::knownApps()) {
        if (!enabled.contains(row.keyPrefix)) {
            continue;
        }
        bool matched = false;
        for (const QString& id : ids) {
            if (row.matches(id)) {
                matched = true;
                break;
            }
        }
        if (!matched) {
            continue;
        }
        if (!row.isBrowser || !checkTitles) {
            return row;
        }
        if (browserShowsMeet(row)) {
            return MeetingApp{
                QStringLiteral("Google Meet"), row.keyPrefix, row.otherPrefixes, {}, true, false};
        }
    }
    return std::nullopt;
}

bool MeetingDetector::isMeetTitle(const QString& title) {
    static const QRegularExpression code(QStringLiteral("\\b[a-z]{3}-[a-z]{4}-[a-z]{3}\\b"));
    const QString lower = title.toLower();
    return lower.startsWith(QLatin1String("meet ")) || lower.contains(QLatin1String("google meet")) ||
           lower.contains(meetHost) || code.match(lower).hasMatch();
}

void MeetingDetector::handleScan(const QStringList& raw, const std::optional<MeetingApp>& found) {
    activeInputs_ = raw;
    if (onPoll) {
        onPoll(raw);
    }
    const double now = clock();
    if (found) {
        lastSeen_ = now;
        if (current_) {
            return;
        }
        current_ = found;
        SV_LOG()
            << QStringLiteral("Meeting erkannt: %1 (%2)").arg(found->name, raw.join(QStringLiteral(", ")));
        if (onStart) {
            onStart(*found);
        }
        return;
    }
    if (!current_ || !(now - lastSeen_ > endDelay)) {
        return;
    }
    SV_LOG() << QStringLiteral("Meeting beendet: %1").arg(current_->name);
    current_.reset();
    if (onEnd) {
        onEnd();
    }
}

} // namespace Sesvira
