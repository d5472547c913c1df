#include "remote/RemoteTestSupport.h"

#include "SesviraKit/ai/SystemModelSummary.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/systemmodel/SystemLanguageModel.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>

using namespace SesviraKit;
using SesviraTest::Waiter;

namespace {

const QString reason = QStringLiteral("Auf diesem Computer gibt es kein Sprachmodell des Betriebssystems.");

QString messageOf(const Outcome<QString>& outcome) {
    try {
        outcome.value();
    } catch (const SesviraError& error) {
        return error.messagePayload() ? error.messagePayload()->text : QStringLiteral("<not a message>");
    } catch (...) {
        return QStringLiteral("<other error>");
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(SystemLanguageModel, ReportsItselfUnavailableWithTheReasonOnEveryCall) {
    for (int call = 0; call < 2; ++call) {
        const SystemLanguageModel::Availability state = SystemLanguageModel::availability();
        EXPECT_FALSE(state.available);
        EXPECT_EQ(state.reason, reason);
        EXPECT_EQ(SystemModelSummary::unavailableReason(), std::optional<QString>(reason));
    }
}

TEST(SystemLanguageModel, RespondFailsWithTheReasonAfterTheCallReturns) {
    QObject context;
    Waiter<QString> first;
    Waiter<QString> second;
    SystemModelSummary::respond(QStringLiteral("Anweisung"), QStringLiteral("Frage"), &context,
                                first.callback());
    SystemModelSummary::respond(QStringLiteral("Anweisung"), QStringLiteral("Frage"), &context,
                                second.callback());
    EXPECT_EQ(first.calls(), 0); // never inside the call
    const Outcome<QString> outcome = first.wait();
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.isCancelled());
    EXPECT_EQ(messageOf(outcome), reason);
    EXPECT_EQ(outcome.errorDescription(), reason);
    EXPECT_EQ(messageOf(second.wait()), reason); // each call answered on its own
    EXPECT_EQ(first.calls(), 1);
}

TEST(SystemLanguageModel, NoAnswerReachesAContextThatIsGone) {
    auto context = std::make_unique<QObject>();
    Waiter<QString> waiter;
    SystemLanguageModel::respond(QStringLiteral("Anweisung"), QStringLiteral("Frage"), context.get(),
                                 waiter.callback());
    context.reset();
    SesviraTest::spin(100);
    EXPECT_EQ(waiter.calls(), 0);
}
