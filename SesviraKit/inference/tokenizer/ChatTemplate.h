#pragma once

#include "SesviraKit/inference/jinja/Limits.h"

#include <QJsonValue>
#include <QString>

#include <memory>
#include <string>

namespace SesviraKit {

// A chat template of a downloaded model: a small Jinja dialect, the union of what the chat
// templates of the supported models use. A template is downloaded code, so it runs sandboxed: it
// sees only the context it is given, has no file, network or environment access (strftime_now
// only formats the local time), `include`/`import`/`extends` are errors, and source size,
// nesting, macro call depth, steps, memory, output size and time are limited. Integer arithmetic
// is checked as Python's is exact: what does not fit in 64 bits is an error. Syntax errors and
// violations are SesviraError::message texts "Chat-Vorlage fehlerhaft (Zeile N): …";
// raise_exception(m) gives "Die Chat-Vorlage meldet: m". Blocks trim the newline after them and
// the indentation before them, as chat templates expect.
class ChatTemplate {
public:
    // The limits of a template, explained in jinja/Limits.h.
    static constexpr int64_t maxSourceBytes = Jinja::maxSourceBytes;
    static constexpr int maxNesting = Jinja::maxNesting;
    static constexpr int maxEvaluationDepth = Jinja::maxEvaluationDepth;
    static constexpr int maxCallDepth = Jinja::maxCallDepth;
    static constexpr int64_t maxSteps = Jinja::maxSteps;
    static constexpr int64_t maxMemoryBytes = Jinja::maxMemoryBytes;
    static constexpr int64_t maxOutputBytes = Jinja::maxOutputBytes;
    static constexpr int64_t maxRenderMilliseconds = Jinja::maxRenderMilliseconds;

    // Parses the template; throws on a syntax error or a source over the limit.
    explicit ChatTemplate(const QString& source);
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // Renders with the entries of `context` (a JSON object) as variables.
    QString render(const QJsonObject& context) const;

    struct Program;

private:
    std::shared_ptr<const Program> program_;
};

} // namespace SesviraKit
