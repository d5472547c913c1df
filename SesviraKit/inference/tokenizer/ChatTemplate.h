#pragma once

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
    static constexpr int64_t maxSourceBytes = 1 << 20;
    // Levels of statements and expressions in the source, chains such as a.b.c included.
    static constexpr int maxNesting = 256;
    // Levels while rendering: statements, expressions and calls, and the levels of every value
    // printed or compared.
    static constexpr int maxEvaluationDepth = 512;
    static constexpr int maxCallDepth = 64;
    // Loop iterations, calls, filters, tests and the items that filters and comparisons visit.
    static constexpr int64_t maxSteps = 1'000'000;
    // Every string, list and object the render holds at one time, its output included.
    static constexpr int64_t maxMemoryBytes = int64_t(128) << 20;
    static constexpr int64_t maxOutputBytes = 8 << 20;
    static constexpr int64_t maxRenderMilliseconds = 10000;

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
