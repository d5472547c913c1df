/*
 * Answers for a system without a language model: availability gives a translated reason, and
 * respond delivers that reason as a failed outcome through the event loop, leaving instructions
 * and prompt unused.
 */
#include "SesviraKit/platform/systemmodel/SystemLanguageModel.h"

#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace SesviraKit::SystemLanguageModel {

Availability availability() {
    return Availability{
        false, QCoreApplication::translate(
                   "SesviraKit", "Auf diesem Computer gibt es kein Sprachmodell des Betriebssystems.")};
}

void respond(const QString& instructions, const QString& prompt, QObject* context,
             std::function<void(Outcome<QString>)> done) {
    Q_UNUSED(instructions);
    Q_UNUSED(prompt);
    const Availability state = availability();
    QPointer<QObject> guard(context);
    // Queued even on the same thread, so done does not run inside this call. With a null context
    // it runs on the application's thread.
    QMetaObject::invokeMethod(
        context ? context : QCoreApplication::instance(),
        [guard, hadContext = context != nullptr, done = std::move(done), reason = state.reason] {
            // hadContext tells a context destroyed meanwhile, where done is skipped, from one that
            // was null from the start.
            if (hadContext && !guard) {
                return;
            }
            done(Outcome<QString>::failure(std::make_exception_ptr(SesviraError::message(reason))));
        },
        Qt::QueuedConnection);
}

} // namespace SesviraKit::SystemLanguageModel
