/*
 * Renders Jinja chat templates with `ChatTemplate` and compares the output or the German error
 * text with an expected string. The fixtures have no expected output here: they go to a JavaScript
 * engine in one batch through `askOracle`, and its answers are matched to them by position. The
 * other tests carry their expectations in tables and need no oracle. Templates that must fail pass
 * through `renderError`, which turns the thrown `SesviraError` into text. Those driven by a table
 * also pass through `endlessWorkError`, and the processor time of each is bounded as well.
 */
#include "Oracle.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/tokenizer/ChatTemplate.h"
#include "support/ThreadCpuTime.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// The contents are chosen to be awkward: umlauts, quotes, an ampersand, leading spaces and a
// trailing newline make mistakes in trimming, JSON escaping and character counting visible. There
// is no `tools` key, so `tools is defined` is false, while `enable_thinking` is present and false,
// which makes the chat turn fixture write its empty think block.
QJsonObject standardContext() {
    return QJsonObject{
        {"messages",
         QJsonArray{QJsonObject{{"role", "system"}, {"content", "Du fasst zusammen. Kurz & klar."}},
                    QJsonObject{{"role", "user"}, {"content", "  Grüße aus Köln: \"Hallo\"\n"}}}},
        {"add_generation_prompt", true},
        {"enable_thinking", false},
        {"bos_token", "<s>"},
        {"eos_token", "</s>"},
    };
}

// Gives the error text of a template, or the marker "(no error)" when it renders, so a template
// that wrongly succeeds shows up as a plain text mismatch. The rendered output itself is dropped.
QString renderError(const QString& source, const QJsonObject& context = standardContext()) {
    try {
        // Construction and rendering share one try block, so the caller gets the message whichever
        // of the two throws.
        ChatTemplate(source).render(context);
    } catch (const SesviraError& e) {
        return e.errorDescription();
    }
    return QStringLiteral("(no error)");
}

// The error of endless work: the step budget, or the clock where a loaded machine (or a sanitizer
// build) is slow enough that the time limit comes first. Either stops the template.
QString endlessWorkError(const QString& source, const QString& expected) {
    // The template runs once, and its real error is returned unless the exception below applies.
    const QString got = renderError(source);
    // Comparing only the end of the text leaves out the line number, so this works for a template
    // that fails on any line.
    const bool stepsExpected = expected.endsWith(QStringLiteral("Schritte (Schleifen, Aufrufe, Filter)"));
    const bool timeRanOut = got.contains(QStringLiteral("die Vorlage läuft länger als"));
    // A timeout is accepted only where the step limit was expected. A case that expects the
    // memory, output or nesting error still fails when the clock comes first, and a case that
    // expects the timeout itself is compared unchanged.
    return stepsExpected && timeRanOut ? expected : got;
}

// A template and the name printed when it fails. The raw strings start right after `R"(`, so their
// line breaks and indentation are part of what is tested and must not be reformatted. A value that
// changes from day to day may enter only through something constant, as with
// `strftime_now('%Y-%m-%d') | length`, which is 10 for today's four-digit years.
struct Fixture {
    const char* name;
    const char* source;
};

// One template per group of constructs the supported models' templates use.
const Fixture fixtures[] = {
    {"statements, trimming, loops and set",
     R"({#- a comment -#}
{%- set greeting = 'Hallo' %}
{% for message in messages %}
    {%- if loop.first %}[first {{ loop.index0 }}]{% elif loop.last %}[last]{% else %}[mid]{% endif %}
    {{- message.role }}: {{ message.content -}}
    {% if not loop.last %}|{% endif %}
{% endfor %}
  {% if add_generation_prompt %}
{{ greeting }} assistant
  {%- endif %}
tail   )"},
    {"namespace, operators, access and slices",
     R"({%- set ns = namespace(count=0, last='', found=false) %}
{%- for m in messages[::-1] %}{% set ns.count = ns.count + 1 %}{% set ns.last = m['role'] %}{% endfor %}
{{- ns.count }} {{ ns.last }} {{ ns.found }}
{{ 7 - 2 }} {{ 17 % 5 }} {{ 'a' ~ 1 ~ '-' ~ true }} {{ 3 > 2 and not (1 >= 2) or false }}
{{ 2 == 2.0 }} {{ 'ö' != 'o' }} {{ 'lo' in messages[-1].content }} {{ 'x' not in ['y'] }} {{ 'role' in messages[0] }}
{{ messages[1:] | length }} {{ messages[-1]['role'] }} {{ 'abcdef'[1:4] }} {{ 'äbc'[::-1] }} {{ [1, 2, 3][::2] }}
{{ (1 + 2) * 3 }} {{ -4 + 10 // 3 }} {{ 'yes' if messages else 'no' }} {{ {'k': [1, 'zwei', none, false]} }})"},
    {"tests and filters",
     R"({%- set users = messages | selectattr('role', 'equalto', 'user') | list %}
{{- users | length }} {{ messages | length }} {{ 'käse' | length }}
{{ messages | tojson }}
{{ {'name': 'f', 'parameters': {'type': 'object', 'props': ['a', "b\\c", "tab\there"]}} | tojson }}
{{ messages[0] | tojson(indent=2) }}
{{ undefined_thing is defined }} {{ messages is defined }} {{ none is none }} {{ 'x' is string }} {{ 3 is string }}
{{ '<b>' | safe }} {{ 42 | string }}{{ '  trimmed \n' | trim }}|
{% for m in messages | sort(attribute='role') %}{{ m.role }},{% endfor %}
{% for m in messages | selectattr('role') %}{{ loop.index }}{% endfor %})"},
    {"methods and functions",
     R"({%- set text = messages[1].content %}
{{- text.strip() }}|{{ text.lstrip() }}|{{ text.rstrip('\n') }}|{{ text.strip(' \n') }}
{{ text.startswith('  Gr') }} {{ text.endswith('\n') }} {{ 'a,b,,c'.split(',') }} {{ 'x y  z'.split() }}
{{ messages[0].get('role') }} {{ messages[0].get('missing', 'ersatz') }} {{ messages[0].get('nope') is none }}
{{ strftime_now('%Y-%m-%d') | length }}
{%- if messages | length > 5 %}{{ raise_exception('zu viele Nachrichten') }}{% endif %})"},
    {"the context of a chat turn",
     R"({{- bos_token }}
{%- if tools is defined and tools %}TOOLS{% endif %}
{%- for message in messages %}
{%- if message['role'] == 'system' %}<|im_start|>system
{{ message['content'] | trim }}<|im_end|>
{% else %}<|im_start|>{{ message['role'] }}
{{ message['content'] }}<|im_end|>
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% if enable_thinking is defined and enable_thinking is false %}<think>

</think>

{% endif %}{% endif %}{{ eos_token if false }})"},
    {"a mistral-style turn",
     R"({%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- bos_token }}
{%- if system_message is defined %}[SYSTEM_PROMPT]{{ system_message }}[/SYSTEM_PROMPT]{% endif %}
{%- for message in loop_messages %}
    {%- if message['role'] == 'user' %}
        {{- '[INST]' + message['content'] + '[/INST]' }}
    {%- elif message['role'] == 'assistant' %}
        {{- message['content'] + eos_token }}
    {%- else %}
        {{- raise_exception('Only user and assistant roles are supported!') }}
    {%- endif %}
{%- endfor %})"},
};

} // namespace

TEST(ChatTemplate, fixturesRenderLikeTheReferenceEngine) {
    // The skip returns from the function it stands in, so it has to be in the test body; inside a
    // helper the test would carry on.
    SV_SKIP_WITHOUT_ORACLES();
    QJsonArray requests;
    std::vector<std::pair<std::string, QString>> sources;
    // The converted sources are kept so that both engines get the same string, and so that index i
    // means the same fixture in `requests`, `sources` and `outputs`.
    for (const Fixture& f : fixtures)
        sources.emplace_back(f.name, QString::fromUtf8(f.source));
    for (const auto& [name, source] : sources)
        requests.append(QJsonObject{{"template", source}, {"context", standardContext()}});
    QString error;
    // All fixtures travel in one request, so node is started only once.
    const QJsonObject answer = askOracle(QJsonObject{{"render", requests}}, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QJsonArray outputs = answer.value("outputs").toArray();
    // This has to stop the test: an answer without "outputs" gives an empty array, and the loop
    // below would read past its end.
    ASSERT_EQ(outputs.size(), qsizetype(sources.size()));
    for (size_t i = 0; i < sources.size(); ++i) {
        const QJsonObject expected = outputs.at(qsizetype(i)).toObject();
        // A fixture that the reference engine itself rejects has nothing to compare with, so
        // fixtures must be templates that render without raising.
        ASSERT_FALSE(expected.contains("error"))
            << sources[i].first << ": " << expected.value("error").toString().toStdString();
        QString rendered;
        try {
            rendered = ChatTemplate(sources[i].second).render(standardContext());
        } catch (const SesviraError& e) {
            // An error becomes the rendered text, so the comparison below fails with the message
            // in view and the remaining fixtures still run.
            rendered = QStringLiteral("ERROR ") + e.errorDescription();
        }
        EXPECT_EQ(rendered.toStdString(), expected.value("output").toString().toStdString())
            << sources[i].first;
    }
}

TEST(ChatTemplate, sandboxLimitsAndErrorsStopWithTheirTexts) {
    struct Case {
        const char* what;
        const char* source;
        const char* text;
    };
    const Case cases[] = {
        {"endless range", "{% for i in range(100000000000) %}{{ i }}{% endfor %}",
         "Chat-Vorlage fehlerhaft (Zeile 1): mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)"},
        {"nested loops",
         "{% for a in range(1000) %}{% for b in range(1000) %}{% for c in range(10) %}{% endfor %}"
         "{% endfor %}{% endfor %}",
         "Chat-Vorlage fehlerhaft (Zeile 1): mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)"},
        {"self-calling macro", "\n{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}\n{{ f(0) }}",
         "Chat-Vorlage fehlerhaft (Zeile 2): Makros rufen sich tiefer als 64 Ebenen auf"},
        {"output over 8 MB",
         "{% set s = "
         "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xx' %}"
         "{% for i in range(110000) %}{{ s }}{% endfor %}",
         "Chat-Vorlage fehlerhaft (Zeile 1): die Ausgabe ist größer als 8 MB"},
        {"include", "Hallo\n\n{% include 'other.jinja' %}",
         "Chat-Vorlage fehlerhaft (Zeile 3): „include“ ist in "
         "Chat-Vorlagen nicht erlaubt"},
        {"extends", "{% extends 'base' %}",
         "Chat-Vorlage fehlerhaft (Zeile 1): „extends“ ist in Chat-Vorlagen nicht "
         "erlaubt"},
        {"import", "{% from 'x' import y %}",
         "Chat-Vorlage fehlerhaft (Zeile 1): „from“ ist in Chat-Vorlagen nicht "
         "erlaubt"},
        {"unclosed if", "a\n{% if true %}b", "Chat-Vorlage fehlerhaft (Zeile 2): „endif“ fehlt"},
        {"unclosed expression", "a\nb {{ messages ",
         "Chat-Vorlage fehlerhaft (Zeile 2): ein Ausdruck wird nicht mit }} "
         "geschlossen"},
        {"unknown filter", "{{ 1 | shell }}",
         "Chat-Vorlage fehlerhaft (Zeile 1): unbekannter Filter „shell“"},
        {"raised", "{{ raise_exception('Nur user und assistant') }}",
         "Die Chat-Vorlage meldet: Nur user und assistant"},
    };
    // A raised message of 64 MB (2^25 times "ü") is cut to a thousand characters.
    EXPECT_EQ(renderError(QStringLiteral("{% set s = namespace(t='ü') %}{% for i in range(25) %}"
                                         "{% set s.t = s.t ~ s.t %}{% endfor %}{{ raise_exception(s.t) }}"))
                  .toStdString(),
              (QStringLiteral("Die Chat-Vorlage meldet: ") + QString(1000, QChar(u'ü')) + QChar(u'…'))
                  .toStdString());
    for (const Case& c : cases) {
        // Starts before the render, so parsing and rendering both count towards the bound below.
        const SesviraTest::ThreadCpuTime cpu;
        EXPECT_EQ(endlessWorkError(QString::fromUtf8(c.source), QString::fromUtf8(c.text)).toStdString(),
                  std::string(c.text))
            << c.what;
        // The thread's processor time, which a busy machine does not stretch; a sandbox limit that
        // does not hold runs far longer.
        EXPECT_LT(cpu.elapsedMs(), 10000) << c.what;
    }
    // Deep nesting and an oversized source are refused while parsing.
    QString deep;
    // None of the 300 blocks is closed, yet the expected error is the nesting one: the depth limit
    // has to strike on the way down, before the missing „endif“ is noticed.
    for (int i = 0; i < 300; ++i)
        deep += "{% if true %}";
    EXPECT_EQ(renderError(deep),
              "Chat-Vorlage fehlerhaft (Zeile 1): die Vorlage ist tiefer als 256 Ebenen verschachtelt");
    // Each "a" is one byte in UTF-8, so this source is exactly one byte over the limit.
    EXPECT_EQ(renderError(QString(ChatTemplate::maxSourceBytes + 1, 'a')),
              "Chat-Vorlage fehlerhaft (Zeile 1): die Vorlage ist größer als 1 MB");
    // The brackets are balanced, so it is their depth that is refused and not an unclosed
    // expression.
    EXPECT_EQ(renderError(QStringLiteral("{{ ") + QString(2000, '(') + QString(2000, ')') + " }}"),
              "Chat-Vorlage fehlerhaft (Zeile 1): die Vorlage ist tiefer als 256 Ebenen verschachtelt");
}

namespace {

// A string of 2^n "x", doubled in a namespace.
QString doubled(int n) {
    // The doubling goes through a namespace because a plain `set` inside a loop does not outlive
    // its pass. `arg` replaces only `%1`; the other percent signs are not followed by a digit and
    // stay as they are.
    return QStringLiteral(
               "{% set ns = namespace(s='x') %}{% for i in range(%1) %}{% set ns.s = ns.s ~ ns.s %}"
               "{% endfor %}")
        .arg(n);
}

} // namespace

// Templates written to crash, hang or exhaust the machine: each ends with the runtime's own error
// (or, where Python has an answer, that answer), soon and without a crash.
TEST(ChatTemplate, hostileTemplatesEndWithTheirErrors) {
    const QString prefix = QStringLiteral("Chat-Vorlage fehlerhaft (Zeile 1): ");
    const QString overflow = prefix + "Zahlenüberlauf";
    const QString nesting = prefix + "die Vorlage ist tiefer als 256 Ebenen verschachtelt";
    const QString evaluation = prefix + "die Auswertung ist tiefer als 512 Ebenen verschachtelt";
    const QString cycle = prefix + "ein Wert enthält sich selbst";
    const QString steps = prefix + "mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)";
    const QString memory = prefix + "die Vorlage braucht mehr als 128 MB Speicher";
    // f(40) leads to 2^41 - 1 calls but is never more than 41 calls deep, which is below the limit
    // of 64 macro levels. Only the step count can stop it.
    const QString twice = QStringLiteral(
        "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(40) }}");
    const QString selfNamespace = QStringLiteral("{% set ns = namespace() %}{% set ns.me = ns %}");
    // Each pass wraps the list once more, so the depth comes from running the template and not
    // from its source. The parser's nesting limit does not see it, and 300,000 passes fit into the
    // step budget; the error comes when something walks the value.
    const QString deepList = QStringLiteral("{% set ns = namespace(l=[]) %}{% for i in range(300000) %}"
                                            "{% set ns.l = [ns.l] %}{% endfor %}");
    struct Case {
        const char* what;
        QString source;
        QString text;
    };
    // The smallest 64-bit number is written as -9223372036854775807 - 1 because its digits without
    // the sign are already one too large. 4611686018427387904 is 2^62, so doubling it gives 2^63,
    // one past the largest number. The macro with deep lists adds at least 100 levels per call and
    // passes 512 after about five calls, long before 64 macro levels. In the join case one macro
    // result has 80,000 * 100 = 8,000,000 bytes, just under the output limit, and 200 of them
    // would make 1.6 GB.
    const Case cases[] = {
        {"smallest number // -1", "{{ (-9223372036854775807 - 1) // -1 }}", overflow},
        {"negated smallest number", "{{ -(-9223372036854775807 - 1) }}", overflow},
        {"largest number + 1", "{{ 9223372036854775807 + 1 }}", overflow},
        {"product", "{{ 4611686018427387904 * 2 }}", overflow},
        {"1e20|int", "{{ 1e20|int }}", overflow},
        {"a long digit string|int", "{{ '99999999999999999999'|int }}", overflow},
        {"// 0", "{{ 1 // 0 }}", prefix + "Division durch null"},
        {"% 0", "{{ 1 % 0 }}", prefix + "Division durch null"},
        {"a namespace printed inside itself", selfNamespace + "{{ ns }}", cycle},
        {"a namespace inside itself as JSON", selfNamespace + "{{ ns|tojson }}", cycle},
        {"two namespaces inside themselves compared",
         "{% set a = namespace() %}{% set b = namespace() %}{% set a.x = a %}{% set b.x = b %}{{ a == b }}",
         cycle},
        {"a list nested 300,000 deep, printed", deepList + "{{ ns.l }}", evaluation},
        {"a list nested 300,000 deep, compared", deepList + "{{ ns.l == [ns.l] }}", evaluation},
        {"a list literal nested 300,000 deep",
         "{{ " + QString("[").repeated(300000) + QString("]").repeated(300000) + " }}", nesting},
        {"'a'|trim 100,000 times", "{{ 'a'" + QString("|trim").repeated(100000) + " }}", nesting},
        {".a 200,000 times", "{{ x" + QString(".a").repeated(200000) + " }}", nesting},
        {"[0] 100,000 times", "{{ x" + QString("[0]").repeated(100000) + " }}", nesting},
        {"1 + 1 100,000 times", "{{ 1" + QString(" + 1").repeated(100000) + " }}", nesting},
        {"f()() 100,000 times", "{{ f" + QString("()").repeated(100000) + " }}", nesting},
        {"a macro calling itself twice per level", twice, steps},
        {"tojson at every leaf of a doubling macro",
         "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) ~ f(n - 1) }}{% else %}{{ messages|tojson|length }}"
         "{% endif %}{% endmacro %}{{ f(40) }}",
         steps},
        {"a macro evaluating deep lists at every call",
         "{% macro f(n) %}{{ " + QString("[").repeated(100) + "f(n + 1)" + QString("]").repeated(100) +
             " }}{% endmacro %}{{ f(0) }}",
         evaluation},
        {"a string doubled 40 times", doubled(40), memory},
        {"a list doubled 40 times",
         "{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
         memory},
        {"tojson(indent=2000000000)", "{{ messages|tojson(indent=2000000000) }}", memory},
        {"8 MB of macro output joined 200 times",
         "{% macro big() %}{% for i in range(80000) %}" + QString(100, 'x') +
             "{% endfor %}{% endmacro %}{% set b = big() %}{% set ns = namespace(l=[]) %}"
             "{% for i in range(200) %}{% set ns.l = ns.l + [b] %}{% endfor %}{{ ns.l|join }}",
         memory},
        {"8 MB indexed a million times",
         doubled(23) + "{% for i in range(1000000) %}{% set c = ns.s[-1] %}{% endfor %}",
         prefix + "die Vorlage läuft länger als 10 Sekunden"},
    };
    for (const Case& c : cases) {
        // The bound has to lie above ten seconds, since the last case is expected to run until the
        // template's own time limit ends it.
        const SesviraTest::ThreadCpuTime cpu;
        EXPECT_EQ(endlessWorkError(c.source, c.text).toStdString(), c.text.toStdString()) << c.what;
        // The thread's processor time, generous for a sanitizer build; without the limits these run
        // for minutes or take the machine's memory.
        EXPECT_LT(cpu.elapsedMs(), 30000) << c.what;
    }
}

// These templates must render: the operands lie at the ends of the 64-bit range or the values are
// very deep, yet each has a proper result, so an overflow error here would be as wrong as a bad
// number.
TEST(ChatTemplate, edgesOfTheNumbersGiveWhatPythonGives) {
    struct Case {
        QString source;
        const char* output;
    };
    // Division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4 and -7 % 3 is
    // 2. Slices and ranges must end when the next index would leave the 64-bit range: from 0 in
    // steps of 2^62 come 0 and 2^62, and the next would be 2^63. Going down from the largest
    // number by the smallest gives -1 and then stops. In the last case 2^21 "x" and a "b" are
    // sought in 2^22 "x"; a plain search would compare about 2^21 characters at each of 2^21
    // positions, some 2^42 in all.
    const Case cases[] = {
        {"{{ (-9223372036854775807 - 1) % -1 }}", "0"},
        {"{{ 7 // -1 }} {{ -7 // 2 }} {{ -7 % 3 }}", "-7 -4 2"},
        {"{{ 1e3|int }} {{ 2.5e-1 }} {{ -2.9|int }}", "1000 0.25 -2"},
        {"{{ [1, 2, 3][1::9223372036854775807] }}", "[2]"},
        {"{{ [1, 2, 3][::-9223372036854775807 - 1] }}", "[3]"},
        {"{{ 'abc'[-9223372036854775807 - 1:9223372036854775807] }}", "abc"},
        {"{{ 'abc'[9223372036854775807:] }}|{{ [1, 2][-9223372036854775807 - 1] is defined }}", "|false"},
        {"{% for i in range(0, 9223372036854775807, 4611686018427387904) %}{{ i }},{% endfor %}",
         "0,4611686018427387904,"},
        {"{{ range(9223372036854775807, -9223372036854775807 - 1, -9223372036854775807 - 1)|list }}",
         "[9223372036854775807, -1]"},
        {"{{ 'a b c'.split(' ', -9223372036854775807 - 1) }}", "[\"a\", \"b\", \"c\"]"},
        // One and the same namespace equals itself, as in Python, without walking into itself.
        {"{% set ns = namespace() %}{% set ns.me = ns %}{{ ns == ns }}", "true"},
        // Deep values that are never printed go without a crash when the render ends.
        {"{% set ns = namespace(l=[]) %}{% for i in range(300000) %}{% set ns.l = [ns.l] %}{% endfor %}ok",
         "ok"},
        // A search that is quadratic with a plain string search.
        {doubled(22) + "{{ (ns.s[:2097152] ~ 'b') in ns.s }} {{ ns.s.split(ns.s[:2097152] ~ 'b')|length }}",
         "false 1"},
    };
    for (const Case& c : cases) {
        QString rendered;
        try {
            rendered = ChatTemplate(c.source).render(standardContext());
        } catch (const SesviraError& e) {
            // The prefix keeps an error from passing as output, and the loop goes on to the next
            // case.
            rendered = QStringLiteral("ERROR ") + e.errorDescription();
        }
        EXPECT_EQ(rendered.toStdString(), c.output) << c.source.left(200).toStdString();
    }
}
