#include "SesviraKit/ai/HelpAssistant.h"

#include "SesviraKit/ai/SummaryText.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace SesviraKit::HelpAssistant {

QString instructions(bool english) {
    if (english) {
        return QStringLiteral(
            "You are the built-in help of the desktop app Sesvira. Sesvira records meetings, transcribes "
            "them and "
            "summarizes them. You answer two kinds of questions: about using Sesvira, from the help sections "
            "and "
            "the state of Sesvira, and about the user's meetings, from the excerpts of their recordings. The "
            "help "
            "sections may be in German, the excerpts come from automatic transcripts and may contain "
            "mishearings. "
            "Answer in English, short and concrete: at most six sentences or a short list. For questions "
            "about "
            "using Sesvira: if the state shows the cause, name it first. Translate the names of settings and "
            "buttons into English. For questions about meetings: after each statement name the recording as "
            "[number], with date and people if they are in the excerpts. Do not invent anything, no menus, "
            "features, prices or deadlines either. If the answer is neither in the help nor in the excerpts, "
            "write only: \"I don't know anything about that.\"");
    }
    return QStringLiteral(
        "Du bist die eingebaute Hilfe der Desktop-App Sesvira. Sesvira nimmt Meetings auf, transkribiert sie "
        "und "
        "fasst sie zusammen. Du beantwortest zwei Arten von Fragen: zur Bedienung von Sesvira aus den "
        "Hilfe-Abschnitten und dem Zustand von Sesvira, und zu den Besprechungen des Nutzers aus den "
        "Auszügen "
        "seiner Aufnahmen. Die Auszüge stammen aus automatischen Transkripten und können Hörfehler "
        "enthalten. "
        "Antworte auf Deutsch, per du, kurz und konkret: höchstens sechs Sätze oder eine kurze Liste. Bei "
        "Fragen "
        "zur Bedienung: Zeigt der Zustand die Ursache, nenne sie zuerst. Nenne Einstellungen und Knöpfe "
        "genau so, "
        "wie sie in der Hilfe stehen. Bei Fragen zu Besprechungen: Nenne nach jeder Aussage die Aufnahme als "
        "[Nummer], dazu Datum und Personen, wenn sie in den Auszügen stehen. Erfinde nichts, auch keine "
        "Menüs, "
        "Funktionen, Preise oder Fristen. Steht die Antwort weder in der Hilfe noch in den Auszügen, schreib "
        "nur: "
        "„Dazu weiß ich nichts.“");
}

QString prompt(bool english, const QString& question, const QString& help, const QString& state,
               const std::optional<QString>& excerpts) {
    QString text =
        (english ? QStringLiteral("Help sections:\n") : QStringLiteral("Hilfe-Abschnitte:\n")) + help;
    text += (english ? QStringLiteral("\n\nState of Sesvira on this computer:\n")
                     : QStringLiteral("\n\nZustand von Sesvira auf diesem Computer:\n")) +
            state;
    if (excerpts) {
        text += (english ? QStringLiteral("\n\nExcerpts from the user's recordings:\n")
                         : QStringLiteral("\n\nAuszüge aus den Aufnahmen des Nutzers:\n")) +
                *excerpts;
    }
    text += (english ? QStringLiteral("\n\nQuestion: ") : QStringLiteral("\n\nFrage: ")) + question;
    return text;
}

int64_t askCharacters(const SummaryModelInfo& model) {
    return std::max<int64_t>(model.chunkCharacters - 2000, 3000);
}

std::optional<SummaryModelInfo> assistantModel(const QString& selectedId,
                                               const std::function<bool(const SummaryModelInfo&)>& isReady) {
    if (const auto selected = SummaryModelInfo::find(selectedId); selected && isReady(*selected)) {
        return selected;
    }
    for (const SummaryModelInfo& model : SummaryModelInfo::local()) {
        if (isReady(model)) {
            return model;
        }
    }
    return std::nullopt;
}

std::exception_ptr cannotAnswer(const QString& name) {
    return std::make_exception_ptr(SesviraError::message(
        QCoreApplication::translate("SesviraKit", "„%1“ kann hier nicht antworten.").arg(name)));
}

void ask(const QString& question, const QString& help, const QString& state,
         const std::optional<QString>& excerpts, const SummaryModelInfo& model, RemoteAI& remote,
         std::function<void(Outcome<QString>)> done, CancelToken token,
         std::function<void(const SummaryModelInfo&, const QString&, const QString&,
                            std::function<void(Outcome<QString>)>, CancelToken)>
             localReply) {
    // One reading of the language switch decides the prompt, a second one the instructions.
    const QString text = prompt(SummaryText::prefersEnglish(), question, help, state, excerpts);
    const QString system = instructions(SummaryText::prefersEnglish());
    const bool isSystemModel = std::holds_alternative<SummaryModelInfo::SystemModel>(model.kind);
    auto finish = [done, isSystemModel](Outcome<QString> reply) {
        if (!reply.ok()) {
            done(std::move(reply));
            return;
        }
        done(Outcome<QString>(SummaryText::cutToLength(
            isSystemModel ? reply.value() : SummaryText::stripThinking(reply.value()))));
    };
    if (model.isRemote()) {
        remote.chat(system, text, temperature, maxTokens, finish, token);
        return;
    }
    if (localReply) {
        localReply(model, system, text, finish, token);
        return;
    }
    QMetaObject::invokeMethod(
        &remote, [done, error = cannotAnswer(model.name)] { done(Outcome<QString>::failure(error)); },
        Qt::QueuedConnection);
}

} // namespace SesviraKit::HelpAssistant
