// What the external server can do: learned by the connection check and by use, kept per address
// and model name.
#include "SesviraKit/remote/RemoteAI.h"

#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <vector>

namespace SesviraKit {

namespace {

QString localized(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

// These words are stored in the settings. If one is changed here, abilityNamed no longer
// recognises entries written earlier.
QString abilityName(RemoteAI::Ability ability) {
    switch (ability) {
    case RemoteAI::Ability::yes:
        return QStringLiteral("yes");
    case RemoteAI::Ability::no:
        return QStringLiteral("no");
    case RemoteAI::Ability::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// The reverse of abilityName. A missing or foreign word counts as unknown, as if nothing had been
// learned.
RemoteAI::Ability abilityNamed(const QString& name) {
    if (name == QLatin1String("yes")) {
        return RemoteAI::Ability::yes;
    }
    if (name == QLatin1String("no")) {
        return RemoteAI::Ability::no;
    }
    return RemoteAI::Ability::unknown;
}

// Half a second of silence as the m4a parts of a real transcription are written, so the probe
// finds out whether the server reads them.
QByteArray silentPart() {
    const QString folder = RemoteAI::makeTemporaryFolderPath();
    QByteArray bytes;
    try {
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("part-1.m4a"));
        AudioFileWriter::Options options;
        options.sampleRate = 16000;
        options.channels = 1;
        // The encoder's own choice, the same setting splitAudio uses for rates below 32 kHz.
        options.bitRate = 0;
        {
            AudioFileWriter writer(path, options);
            // 8000 frames at 16000 Hz are the 0.5 s that judgeTranscription passes on as the
            // duration.
            const std::vector<float> silence(8000, 0.0f);
            writer.write(silence.data(), int64_t(silence.size()));
            // The file has to be complete before it is read back below.
            writer.close();
        }
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            bytes = file.readAll();
        }
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << "Externe KI: Probe-Audio nicht erstellt:" << error.what();
    }
    // Reached after success and after a logged failure alike; in the second case the returned
    // bytes may be empty.
    RemoteAI::removeTemporaryFolder(folder);
    return bytes;
}

// State of one server check, kept alive by the callbacks of its requests. The stages fill in the
// result one after the other, and finish() hands it over.
struct Check {
    RemoteAI::ServerCheck result;
    std::function<void(RemoteAI::ServerCheck)> done;
    CancelToken token;
    // This and the two names are a snapshot from the start of the check, since the settings may
    // change while requests are under way.
    QString address;
    QString transcriptionModel;
    QString chatModel;
    // Whether the findings still count: the address and names are those the check began with.
    std::function<bool()> still;
    // The check's own limit ran out: the stage that was running is too slow.
    bool slow = false;
    // Whole seconds, used only for the text shown to the user.
    int limitSeconds = 0;
    // The timer is a child of the RemoteAI and may be destroyed with it before the check ends,
    // hence the guarded pointer.
    QPointer<QTimer> limit;

    // What a cancelled stage says: too slow when the limit ended it.
    QString cancelledText(const Outcome<QByteArray>& reply) const {
        // A cancelled reply looks the same for the user's cancel and for the time limit; only the
        // flag tells them apart.
        return slow ? RemoteAI::tooSlowText(limitSeconds) : reply.errorDescription();
    }
    // Every way through the check ends here. The timer is stopped first, so the limit cannot
    // strike after the result is delivered.
    void finish() {
        if (limit) {
            limit->stop();
            limit->deleteLater();
        }
        done(result);
    }
};

// A failure that ends the whole check: the server was not reached, or it refused the key.
bool endsTheCheck(const std::exception_ptr& error) {
    const auto remote = RemoteAI::RemoteError::from(error);
    if (!remote) {
        return true; // no usable address, or plain http outside the own network
    }
    // With a 401 or 403 the following probes would be refused for the same reason, so they are not
    // sent.
    return remote->unreachablePayload() || RemoteAI::RemoteError::hasStatus(error, {401, 403});
}

} // namespace

// A missing or unreadable entry yields an empty object, hence empty fields and an unknown ability.
RemoteAI::Learned RemoteAI::readLearned(const char* key) const {
    const QJsonObject object =
        QJsonDocument::fromJson(defaults_.value(QLatin1String(key)).toString().toUtf8()).object();
    Learned learned;
    learned.address = object.value(QLatin1String("address")).toString();
    learned.model = object.value(QLatin1String("model")).toString();
    learned.ability = abilityNamed(object.value(QLatin1String("ability")).toString());
    learned.reason = object.value(QLatin1String("reason")).toString();
    return learned;
}

// The four values are stored as one JSON text under one key, so an ability cannot end up next to
// the address or model of another finding.
void RemoteAI::writeLearned(const char* key, const Learned& learned) {
    const QJsonObject object{{QStringLiteral("address"), learned.address},
                             {QStringLiteral("model"), learned.model},
                             {QStringLiteral("ability"), abilityName(learned.ability)},
                             {QStringLiteral("reason"), learned.reason}};
    defaults_.setValue(QLatin1String(key),
                       QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    defaults_.sync();
}

// Empty when there is no usable address. effective() and learn() take that as having no server to
// know anything about.
QString RemoteAI::addressKey() const {
    const auto url = serverURL();
    return url ? url->toString() : QString();
}

// A finding counts only for the address and model it was made with. It is not erased when the
// settings change, so going back to the old ones makes it count again, unless something newer was
// learned meanwhile.
RemoteAI::Ability RemoteAI::effective(const Learned& learned, const QString& model) const {
    // The test for an empty address is needed: without a server both addresses would be empty and
    // therefore equal.
    if (learned.address.isEmpty() || learned.address != addressKey() || learned.model != model.trimmed()) {
        return Ability::unknown;
    }
    return learned.ability;
}

// Worked out on each call from the current settings, so a changed address or model takes effect
// without any reset.
RemoteAI::Ability RemoteAI::transcriptionAbility() const {
    return effective(transcriptionLearned_, transcriptionModel_);
}

RemoteAI::Ability RemoteAI::chatAbility() const {
    return effective(chatLearned_, chatModel_);
}

// Goes through the ability, not straight to the stored reason, so a refusal by another server or
// model is not shown.
QString RemoteAI::transcriptionRefusal() const {
    return transcriptionAbility() == Ability::no ? transcriptionLearned_.reason : QString();
}

QString RemoteAI::chatRefusal() const {
    return chatAbility() == Ability::no ? chatLearned_.reason : QString();
}

// Common path for both abilities: learned is the member to update and key the settings entry that
// belongs to it.
void RemoteAI::learn(Learned& learned, const char* key, const QString& model, Ability ability,
                     const QString& reason) {
    const QString address = addressKey();
    if (address.isEmpty()) {
        return;
    }
    // The model is trimmed as in effective(), or the comparison there would fail. A reason is kept
    // only with a refusal.
    const Learned next{address, model.trimmed(), ability, ability == Ability::no ? reason : QString()};
    // nextPart reports success after every part, so an unchanged finding must neither write the
    // settings nor emit signals.
    if (next.address == learned.address && next.model == learned.model && next.ability == learned.ability &&
        next.reason == learned.reason) {
        return;
    }
    // Stored before the signals, so a receiver that asks for the ability already gets the new
    // answer.
    learned = next;
    writeLearned(key, learned);
    emit abilitiesChanged();
    emit readinessChanged();
}

void RemoteAI::learnTranscription(Ability ability, const QString& reason) {
    // Logged only when the ability turns to no, not on repeated refusals. This has to come before
    // learn(), which changes the ability being compared.
    if (ability == Ability::no && transcriptionAbility() != Ability::no) {
        SV_LOG_ERROR() << QStringLiteral("Externe KI: Server transkribiert nicht: %1").arg(reason);
    }
    learn(transcriptionLearned_, transcriptionAbilityKey, transcriptionModel_, ability, reason);
}

void RemoteAI::learnChat(Ability ability, const QString& reason) {
    learn(chatLearned_, chatAbilityKey, chatModel_, ability, reason);
}

// Serves real uploads and the probe alike. The text names the code 400, so it fits only failures
// with that status.
QString RemoteAI::unreadableAudioText(const QString& serverMessage) {
    QString text =
        localized("Der Server konnte die Audiodatei (m4a) nicht lesen. Manche lokalen Server lesen nur "
                  "WAV, whisper.cpp zum Beispiel nur mit der Startoption „--convert“ (siehe Hilfe, "
                  "Externe KI).");
    if (!serverMessage.isEmpty()) {
        text += QLatin1Char(' ') + localized("Antwort des Servers (400): „%1“").arg(serverMessage);
    }
    return text;
}

// The server does not offer the function at all. A 400 is left out on purpose: there the endpoint
// exists and refuses only this request, which callers treat separately.
bool RemoteAI::isRefusedAbility(const std::exception_ptr& error) {
    return RemoteError::hasStatus(error, {404, 405, 501});
}

namespace {

// "<opening> (<code>): „<message>“. <advice>", the message only when the server gave one.
QString refusalText(const QString& opening, const RemoteAI::RemoteError& error, const QString& advice) {
    QString text = opening;
    // Example: "Not Found" with 404 gives "(404): „Not Found“. " before the advice, while a
    // message ending in a full stop is followed by just a space.
    bool closed = false;
    if (const auto* status = error.statusPayload()) {
        text += QStringLiteral(" (%1)").arg(status->code);
        if (!status->message.isEmpty()) {
            text += QStringLiteral(": „%1“").arg(status->message);
            // A quote that ends its own sentence needs no second full stop.
            const QChar last = status->message.back();
            closed = last == u'.' || last == u'!' || last == u'?';
        }
    }
    return text + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) + advice;
}

} // namespace

// As a refusal, this text is also stored by learnTranscription and later returned by
// transcriptionRefusal, so it has to make sense without the failed request beside it.
QString RemoteAI::cannotTranscribeText(const RemoteError& error) {
    return refusalText(localized("Der Server kann nicht transkribieren"), error,
                       localized("Wähle unter Einstellungen › Engines eine Engine auf diesem Computer oder "
                                 "trage unter Externe KI einen Server ein, der transkribiert."));
}

QString RemoteAI::cannotChatText(const RemoteError& error) {
    return refusalText(
        localized("Der Server fasst nicht zusammen"), error,
        localized("Wähle unter Einstellungen › Engines ein KI-Modell auf diesem Computer oder "
                  "trage unter Externe KI einen Server und ein Modell ein, die zusammenfassen."));
}

namespace {

// The models the server lists; false when that ends the check.
bool takeModels(RemoteAI::ServerCheck& result, const Outcome<QStringList>& listed) {
    if (listed.ok()) {
        result.models = listed.value();
    } else if (listed.isCancelled() || endsTheCheck(listed.error())) {
        // The only failure that stops the check. Everything below leaves just a note, since a
        // server may transcribe or chat without listing its models.
        result.failure = listed.errorDescription();
        return false;
    } else if (RemoteAI::isRefusedAbility(listed.error())) {
        // Not null here, and with a status: isRefusedAbility is true only for an error that
        // carries one of its codes.
        const auto remote = RemoteAI::RemoteError::from(listed.error());
        const QString message = remote->statusPayload()->message;
        result.modelsNote = localized("Eine Liste der Modelle bietet der Server nicht an (%1)")
                                .arg(remote->statusPayload()->code) +
                            (message.isEmpty() ? QStringLiteral(".") : QStringLiteral(": „%1“").arg(message));
    } else {
        result.modelsNote = listed.errorDescription();
    }
    return true;
}

// The transcription probe's form: half a second of silence and the model name.
QByteArray transcriptionProbeBody(QNetworkRequest& request, const QString& model) {
    const QString boundary =
        QStringLiteral("sesvira-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Set on the caller's request, because header and body must name the same boundary.
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());
    const QString folder = RemoteAI::makeTemporaryFolderPath();
    QDir().mkpath(folder);
    const QString part = QDir(folder).filePath(QStringLiteral("part-1.m4a"));
    QFile file(part);
    if (file.open(QIODevice::WriteOnly)) {
        // silentPart has already removed its own folder. The bytes go into a file again because
        // multipartBody reads its audio from disk.
        file.write(silentPart());
        file.close();
    }
    QByteArray body;
    try {
        // Uses the same function as a real upload, so the probe tests the same form. It asks for
        // "json" at once, which servers without segment timestamps accept too.
        body = RemoteAI::multipartBody(
            {{QStringLiteral("model"), model}, {QStringLiteral("response_format"), QStringLiteral("json")}},
            part, boundary);
    } catch (...) {
        // The folder is removed on this path too before the error goes on to probeTranscription.
        RemoteAI::removeTemporaryFolder(folder);
        throw;
    }
    RemoteAI::removeTemporaryFolder(folder);
    return body;
}

// Sets yes or no only where the reply proves it. In the remaining cases it fills in the text
// alone.
void judgeTranscription(RemoteAI::ServerCheck& result, const Outcome<QByteArray>& reply) {
    if (reply.ok()) {
        try {
            // The pieces are thrown away. What counts is that the reply can be read; silence may
            // well give no text.
            RemoteAI::parsePieces(reply.value(), 0.5);
            result.transcription = RemoteAI::Ability::yes;
        } catch (const std::exception& error) {
            // An unreadable reply does not prove that the server cannot transcribe, so the ability
            // is not set to no.
            result.transcriptionText = describe(error);
        }
    } else if (const auto remote = RemoteAI::RemoteError::from(reply.error());
               remote && RemoteAI::isRefusedAbility(reply.error())) {
        result.transcription = RemoteAI::Ability::no;
        result.transcriptionText = RemoteAI::cannotTranscribeText(*remote);
    } else if (remote && RemoteAI::RemoteError::hasStatus(reply.error(), {400})) {
        // The server has the endpoint but cannot take the part as Sesvira sends it.
        result.transcription = RemoteAI::Ability::no;
        result.transcriptionText = RemoteAI::unreadableAudioText(remote->statusPayload()->message);
    } else {
        // Such as a 500 or a lost connection: these may pass and say nothing lasting about the
        // server.
        result.transcriptionText = reply.errorDescription();
    }
}

void judgeChat(RemoteAI::ServerCheck& result, const Outcome<QByteArray>& reply) {
    // An answer that is no JSON object gives an empty object here and so ends up in the "no
    // choices" branch.
    if (reply.ok()) {
        // A chat answer has choices; anything else is not the chat this server was asked for.
        const QJsonObject answer = QJsonDocument::fromJson(reply.value()).object();
        if (answer.value(QLatin1String("choices")).isArray()) {
            result.chat = RemoteAI::Ability::yes;
        } else {
            result.chatText = localized("Die Antwort des Servers hat ein unerwartetes Format (%1).")
                                  .arg(QStringLiteral("no choices"));
        }
    } else if (reply.isCancelled()) {
        result.chatText = reply.errorDescription();
    } else {
        const auto remote = RemoteAI::RemoteError::from(reply.error());
        const bool refused = remote && RemoteAI::isRefusedAbility(reply.error());
        // Only 404, 405 and 501 count as no. A 400 or 500 may be due to the model name or a
        // passing fault and stays unknown.
        result.chat = refused ? RemoteAI::Ability::no : RemoteAI::Ability::unknown;
        result.chatText = refused ? RemoteAI::cannotChatText(*remote) : reply.errorDescription();
    }
}

// The last stage: a one-word chat answer.
void probeChat(const QPointer<RemoteAI>& self, const std::shared_ptr<Check>& check) {
    RemoteAI::ServerCheck& result = check->result;
    // Without a configured chat model the first one listed is tried, so the user learns whether
    // the server can chat at all.
    result.chatProbeModel = check->chatModel.isEmpty() && result.models && !result.models->isEmpty()
                                ? result.models->first()
                                : check->chatModel;
    if (result.chatProbeModel.isEmpty()) {
        result.chatText = localized("Nicht geprüft: Es ist kein Modell für Zusammenfassungen eingetragen.");
        check->finish();
        return;
    }
    QNetworkRequest request;
    try {
        request = self->makeRequest(QStringLiteral("chat/completions"), 120);
    } catch (...) {
        // The request could not be built, so the check ends here with the reason and the earlier
        // findings intact.
        result.chatText = describe(std::current_exception());
        check->finish();
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QJsonObject body{
        {QStringLiteral("model"), result.chatProbeModel},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                {QStringLiteral("content"), QStringLiteral("Antworte nur mit OK.")}}}},
        {QStringLiteral("max_tokens"), 16}};
    self->send(
        request, "POST", QJsonDocument(body).toJson(QJsonDocument::Compact),
        [self, check](Outcome<QByteArray> reply) {
            RemoteAI::ServerCheck& result = check->result;
            judgeChat(result, reply);
            if (reply.isCancelled()) {
                // Replaces the text judgeChat has just set, so this has to come after it.
                result.chatText = check->cancelledText(reply);
            }
            // Stored only if the settings are unchanged and the probed model is the configured
            // one. An answer by a model merely taken from the list says nothing about the setting.
            if (check->still() && result.chatProbeModel == check->chatModel &&
                result.chat != RemoteAI::Ability::unknown) {
                self->learnChat(result.chat, result.chatText);
            }
            check->finish();
        },
        check->token);
}

// The second stage: a transcription of half a second of silence, then the chat probe.
void probeTranscription(const QPointer<RemoteAI>& self, const std::shared_ptr<Check>& check) {
    RemoteAI::ServerCheck& result = check->result;
    // The configured name comes first, then the first model listed, then "whisper-1", the usual
    // name in OpenAI's interface. The probe thus always has a name to send.
    result.transcriptionProbeModel = !check->transcriptionModel.isEmpty() ? check->transcriptionModel
                                     : result.models && !result.models->isEmpty()
                                         ? result.models->first()
                                         : QStringLiteral("whisper-1");
    QNetworkRequest request;
    QByteArray body;
    try {
        request = self->makeRequest(QStringLiteral("audio/transcriptions"), 120);
        body = transcriptionProbeBody(request, result.transcriptionProbeModel);
    } catch (...) {
        result.transcriptionText = describe(std::current_exception());
        // The chat probe does not depend on this one, so it still runs.
        probeChat(self, check);
        return;
    }
    self->send(
        request, "POST", body,
        [self, check](Outcome<QByteArray> reply) {
            RemoteAI::ServerCheck& result = check->result;
            judgeTranscription(result, reply);
            if (reply.isCancelled()) {
                result.transcriptionText = check->cancelledText(reply);
            }
            // Same rule as for the chat: a finding is kept only for the configured model and
            // unchanged settings.
            if (check->still() && result.transcriptionProbeModel == check->transcriptionModel &&
                result.transcription != RemoteAI::Ability::unknown) {
                self->learnTranscription(result.transcription, result.transcriptionText);
            }
            // Both stages share the token, so after a cancel the chat request would be cancelled
            // as well. Only the time limit leaves a note for the chat; a cancel by the caller does
            // not.
            if (reply.isCancelled()) {
                if (check->slow) {
                    result.chatText = localized("Nicht geprüft: Die Zeit für die Prüfung war um.");
                }
                check->finish();
                return;
            }
            // Also after a refusal: a server that cannot transcribe may still summarise.
            probeChat(self, check);
        },
        check->token, RemoteAI::transcriptionReplyLimit);
}

} // namespace

// Runs three stages in turn, the list of models, the transcription probe and the chat probe, each
// started by the reply to the one before. One time limit covers them all.
void RemoteAI::checkServer(std::function<void(ServerCheck)> done, CancelToken token) {
    auto check = std::make_shared<Check>();
    check->done = std::move(done);
    // The check's own token: the caller's cancel and the limit both end it.
    const CancelToken inner = check->token;
    // A token cancelled before the call still takes the normal path, so the callback is answered
    // by the first stage.
    if (token.isCancelled()) {
        inner.cancel();
    }
    token.onCancel(this, [inner] { inner.cancel(); });
    // Rounded up to whole seconds: 1500 ms are shown as 2, and a limit below one second does not
    // become 0.
    check->limitSeconds = (checkLimitMs_ + 999) / 1000;
    check->limit = new QTimer(this);
    check->limit->setSingleShot(true);
    // The timer holds the check weakly, so it does not keep a finished one alive.
    connect(check->limit, &QTimer::timeout, this, [run = std::weak_ptr<Check>(check), inner] {
        if (const auto alive = run.lock()) {
            // Set before the cancel, because the cancelled stage reads this flag to choose its
            // text.
            alive->slow = true;
        }
        inner.cancel();
    });
    check->limit->start(checkLimitMs_);
    check->address = addressKey();
    check->transcriptionModel = transcriptionModel_.trimmed();
    check->chatModel = chatModel_.trimmed();
    QPointer<RemoteAI> self(this);
    // The check owns the function, so it may hold the check by its address.
    check->still = [self, run = check.get()] {
        // The pointer is tested first: once the RemoteAI is gone, the findings no longer count and
        // nothing is learned.
        return self && self->addressKey() == run->address &&
               self->transcriptionModel_.trimmed() == run->transcriptionModel &&
               self->chatModel_.trimmed() == run->chatModel;
    };

    models(
        [self, check](Outcome<QStringList> listed) {
            if (!takeModels(check->result, listed)) {
                // takeModels has already put the text of the cancellation there; when the limit
                // caused it, the user should read that the server was too slow.
                if (listed.isCancelled() && check->slow) {
                    check->result.failure = tooSlowText(check->limitSeconds);
                }
                check->finish();
                return;
            }
            probeTranscription(self, check);
        },
        inner);
}

} // namespace SesviraKit
