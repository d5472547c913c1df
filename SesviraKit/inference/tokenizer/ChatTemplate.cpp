/*
 * Parses a chat template once into a shared, immutable program and renders that program against a
 * JSON context as often as needed. The constructor and render both catch the interpreter's
 * exceptions and rethrow them as SesviraError messages.
 */
#include "ChatTemplate.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/jinja/Interpreter.h"
#include "SesviraKit/inference/jinja/Parser.h"

#include <QJsonObject>

namespace SesviraKit {

namespace {

// The text goes in last, so a %1 inside it stays as it is.
QString located(int line, const QString& text) {
    return QStringLiteral("Chat-Vorlage fehlerhaft (Zeile %1): %2").arg(line).arg(text);
}

} // namespace

struct ChatTemplate::Program {
    Jinja::Body body;
};

ChatTemplate::ChatTemplate(const QString& source) {
    const std::string src = source.toStdString();
    // Counts UTF-8 bytes, not characters: a text of umlauts reaches the limit at half the length.
    if (int64_t(src.size()) > maxSourceBytes)
        throw SesviraError::message(located(1, QStringLiteral("die Vorlage ist größer als 1 MB")));
    try {
        auto program = std::make_shared<Program>();
        program->body = Jinja::parse(src);
        program_ = std::move(program);
    } catch (const Jinja::TemplateError& e) {
        throw SesviraError::message(located(e.line, e.text));
    }
}

ChatTemplate::~ChatTemplate() = default;
// A moved-from template holds no program and must not be rendered.
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

QString ChatTemplate::render(const QJsonObject& context) const {
    try {
        return QString::fromStdString(Jinja::render(program_->body, context));
    } catch (const Jinja::TemplateError& e) {
        throw SesviraError::message(located(e.line, e.text));
    } catch (const Jinja::RaisedError& e) {
        throw SesviraError::message(QStringLiteral("Die Chat-Vorlage meldet: %1").arg(e.text));
    }
}

} // namespace SesviraKit
