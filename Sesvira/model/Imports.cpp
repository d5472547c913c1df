#include "Sesvira/model/Imports.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <utility>

namespace Sesvira {

namespace {

// ms between two reports of the bytes copied: often enough for a moving bar, seldom enough that the
// pieces of a large file do not flood the window's event loop.
constexpr qint64 reportEvery = 100;

} // namespace

Imports::Imports(QObject* parent)
    : QObject(parent) {
    thread_.setMaxThreadCount(1);
}

Imports::~Imports() {
    token_.cancel();
    thread_.waitForDone();
}

void Imports::add(const SesviraKit::RecordingLibrary& library, const QStringList& files,
                  const std::optional<SesviraKit::Project>& project) {
    if (!progress_) {
        result_ = {};
    }
    ++running_;
    advance({files.size(), 0, 0, 0});
    QPointer<Imports> self(this);
    const auto post = [self](std::function<void(Imports&)> step) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, step] {
                if (self) {
                    step(*self);
                }
            },
            Qt::QueuedConnection);
    };
    thread_.start([library, files, project, post, token = token_] {
        qint64 bytes = 0;
        for (const QString& file : files) {
            const QFileInfo info(file);
            bytes += info.isFile() ? info.size() : 0;
        }
        post([bytes](Imports& imports) { imports.advance({0, 0, bytes, 0}); });
        qsizetype doneSent = 0;
        qint64 copiedSent = 0;
        QElapsedTimer clock;
        clock.start();
        const auto result = library.importFiles(files, project, [&](qsizetype done, qint64 copied) {
            // Each file done at once (a copy held up behind it shows where it stands), the bytes of a
            // large one now and then.
            if (done != doneSent || clock.elapsed() >= reportEvery) {
                clock.restart();
                post([step = Progress{0, done - doneSent, 0, copied - copiedSent}](Imports& imports) {
                    imports.advance(step);
                });
                doneSent = done;
                copiedSent = copied;
            }
            return !token.isCancelled();
        });
        // The refused files' bytes too, so that the bar ends full.
        post([step = Progress{0, files.size() - doneSent, 0, bytes - copiedSent}, result](Imports& imports) {
            imports.advance(step);
            imports.requestDone(result);
        });
    });
}

void Imports::advance(const Progress& step) {
    Progress next = progress_.value_or(Progress{});
    next.files += step.files;
    next.done += step.done;
    next.bytes += step.bytes;
    next.copied += step.copied;
    if (progress_ != next) {
        progress_ = next;
        emit progressChanged();
    }
}

void Imports::requestDone(const SesviraKit::RecordingLibrary::ImportResult& result) {
    result_.added += result.added;
    result_.notAdded += result.notAdded;
    result_.reasons += result.reasons;
    if (--running_ > 0) {
        emit progressChanged();
        return;
    }
    progress_.reset();
    emit progressChanged();
    const auto all = std::exchange(result_, {});
    emit finished(all);
}

} // namespace Sesvira
