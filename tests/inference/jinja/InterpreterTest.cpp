/*
 * Renders small Jinja templates and compares the text, or the error, with what is expected. Each
 * source is parsed and rendered against the same JSON context, and errors are turned into strings,
 * so successes and failures fit into one table of source and output. The tables go from loops
 * through scopes, macros, filters and printing of values to error lines, and the last test watches
 * the memory limit.
 */
#include "SesviraKit/inference/jinja/Interpreter.h"
#include "SesviraKit/inference/jinja/Parser.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>

using namespace SesviraKit::Jinja;

namespace {

// The tools are listed with both name and rank descending, so sorting visibly changes them.
// "nothing" is a null that exists, unlike a name that is undefined, and "big" has 1 << 20 =
// 1048576 characters. QJsonObject keeps its keys sorted, which is why content is printed before
// role although role is written first here.
QJsonObject context() {
    return QJsonObject{
        {"messages", QJsonArray{QJsonObject{{"role", "system"}, {"content", "Sei kurz."}},
                                QJsonObject{{"role", "user"}, {"content", "Hallo"}},
                                QJsonObject{{"role", "assistant"}, {"content", "Grüß dich"}},
                                QJsonObject{{"role", "user"}, {"content", "Fasse zusammen"}}}},
        {"tools", QJsonArray{QJsonObject{{"name", "b"}, {"meta", QJsonObject{{"rank", 2}}}},
                             QJsonObject{{"name", "a"}, {"meta", QJsonObject{{"rank", 1}}}}}},
        {"big", QString(1 << 20, 'x')},
        {"nothing", QJsonValue::Null},
    };
}

// The output, or the error as "error LINE: text", or "raised: text".
std::string rendered(const std::string& source) {
    // Parsing stands inside the try as well, so syntax errors take the same form as errors found
    // while rendering. An error from raise_exception has its own type and is shown without a line.
    try {
        return render(parse(source), context());
    } catch (const TemplateError& e) {
        return "error " + std::to_string(e.line) + ": " + e.text.toStdString();
    } catch (const RaisedError& e) {
        return "raised: " + e.text.toStdString();
    }
}

// Both strings are UTF-8; output holds either the rendered text or one of the error forms that
// rendered() builds.
struct Case {
    const char* source;
    const char* output;
};

void expectAll(const std::vector<Case>& cases) {
    // EXPECT_EQ does not stop at a failure, so one run shows all the rows that differ, each with
    // its template source.
    for (const Case& c : cases)
        EXPECT_EQ(rendered(c.source), c.output) << c.source;
}

} // namespace

TEST(JinjaInterpreter, loopsWithTheirLoopVariableElseAndControl) {
    // In the first row 'b' has index 2, index0 1, revindex 2 and revindex0 1, hence
    // "2121falsefalse3". In the nested loops the break ends only the inner one, after which loop
    // means the outer again: "11x" is followed by that loop's index 1. A null or undefined value
    // runs like an empty list and a number is refused.
    expectAll({
        {"{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
         "{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}",
         "1032truefalse3|2121falsefalse3|3210falsetrue3|"},
        {"{% for x in [1, 2, 3] %}{{ loop.previtem is defined }}{{ loop.previtem }}<{{ x }}>"
         "{{ loop.nextitem }}{{ loop.nextitem is defined }} {% endfor %}",
         "false<1>2true true1<2>3true true2<3>false "},
        // The filter runs before the loop: the loop variable counts only what it keeps.
        {"{% for x in range(10) if x is odd %}{{ loop.index }}/{{ loop.length }}:{{ x }} {% endfor %}",
         "1/5:1 2/5:3 3/5:5 4/5:7 5/5:9 "},
        {"{% for x in [] %}a{% else %}leer{% endfor %}|{% for x in [0] if x %}a{% else %}leer{% endfor %}",
         "leer|leer"},
        {"{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 5 %}{% break %}"
         "{% endif %}{{ x }}{% endfor %}",
         "0134"},
        {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }}{% break %}{% endfor %}"
         "{{ loop.index }};{% endfor %}",
         "11x1;12x2;"},
        {"{% for k, v in {'a': 1, 'b': 2}.items() %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
        {"{% for k in {'a': 1, 'b': 2} %}{{ k }}{% endfor %}", "ab"},
        // A break inside a captured block ends the loop and leaves the block unassigned.
        {"{% for x in [1, 2] %}a{% set s %}{{ x }}{% break %}{% endset %}{{ s }}{% endfor %}|", "a|"},
        {"{% for x in nothing %}a{% else %}b{% endfor %}{% for x in undefined_name %}c{% endfor %}", "b"},
        {"{% for x in 3 %}{% endfor %}", "error 1: über diesen Wert lässt sich nicht laufen"},
    });
}

// What a loop, a macro or a block sets stays inside; a namespace carries values out.
TEST(JinjaInterpreter, scopesNamespacesAndAssignments) {
    // In the first row the loop prints its own 2, then the outer x is still 1 and i is gone and
    // prints nothing, giving "21". An if block opens no scope of its own, so what it sets remains.
    // Dotted assignment works on a namespace only; a plain object is refused.
    expectAll({
        {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}{{ i }}", "21"},
        {"{% set ns = namespace(n=0, last='') %}{% for m in messages %}{% set ns.n = ns.n + 1 %}"
         "{% set ns.last = m.role %}{% endfor %}{{ ns.n }} {{ ns.last }}",
         "4 user"},
        {"{% set ns = namespace() %}{% set ns.a = 'x' %}{{ ns.a }}{{ ns.missing is defined }}", "xfalse"},
        {"{% set d = {} %}{% set d.x = 1 %}", "error 1: „d“ ist kein namespace"},
        {"{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
        {"\n{% set a, b = [1, 2, 3] %}", "error 2: die Zahl der Werte passt nicht zu den Namen"},
        {"{% set s %}x{{ 1 + 1 }}{% endset %}[{{ s }}]{{ s is string }}", "[x2]true"},
        {"{% if true %}{% set inner = 'i' %}{% endif %}{{ inner }}", "i"},
    });
}

TEST(JinjaInterpreter, macrosTakeArgumentsAndSeeOnlyTheTemplatesTopLevel) {
    // Positional and named arguments may be mixed up in order: m(b=3, a=4) prints "43", and an
    // argument left out without a default prints nothing. A macro finds top-level names, itself
    // included, which is what makes the recursion to "321" work.
    expectAll({
        {"{% macro m(a, b='x') %}[{{ a }}{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, 2) }}{{ m(b=3, a=4) }}{{ "
         "m() }}",
         "[1x][12][43][x]"},
        // Defaults are evaluated in the macro: earlier parameters, not the caller's variables.
        {"{% macro m(a, c=a ~ '!') %}{{ c }}{% endmacro %}{% for a in ['caller'] %}{{ m(1) }}{{ m(2, 'c') }}"
         "{% endfor %}",
         "1!c"},
        // The caller's loop variables are not the macro's.
        {"{% set g = 'G' %}{% macro m() %}{{ g }}{{ x is defined }}{% endmacro %}"
         "{% for x in [1] %}{% set g = 'L' %}{{ m() }}{% endfor %}",
         "Gfalse"},
        // Its output is its value, not the caller's output.
        {"a{% macro m() %}M{% endmacro %}{% set v = m() %}b{{ v }}{{ v|length }}", "abM1"},
        {"{% macro m(n) %}{% if n > 0 %}{{ n }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(3) }}", "321"},
        {"{% set ns = namespace() %}{% macro f() %}F{% endmacro %}{% set ns.f = f %}{{ ns.f() }}", "F"},
        {"{{ nothing() }}", "error 1: „nothing“ lässt sich nicht aufrufen"},
        {"{{ [1].append(2) }}", "error 1: „append“ lässt sich nicht aufrufen"},
    });
}

TEST(JinjaInterpreter, filtersTestsAndMethodsOnTheMessages) {
    // For default, only undefined counts as missing: null and '' stay and print nothing, and ''
    // gives way to 'd' once the second argument is true, so the row yields "dd". Length counts
    // characters, so 'Grüß' has 4 although its UTF-8 form takes 6 bytes. Splitting at whitespace
    // with a limit of 1 skips the leading blank but leaves the rest untouched, as in "b c ".
    expectAll({
        {"{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(' / ') }}",
         "Hallo / Fasse zusammen"},
        {"{{ messages|rejectattr('role', 'in', ['system', 'user'])|map(attribute='role')|list }}",
         "[\"assistant\"]"},
        {"{{ tools|sort(attribute='meta.rank')|map(attribute='name')|join }}"
         "{{ tools|sort(attribute='name', reverse=true)|map(attribute='name')|join }}",
         "abba"},
        {"{{ messages|first|tojson }}|{{ (messages|last).content }}|{{ 'abc'|reverse }}|{{ [1, 2]|reverse }}",
         "{\"content\": \"Sei kurz.\", \"role\": \"system\"}|Fasse zusammen|cba|[2, 1]"},
        {"{{ tools[0]|tojson(indent=2) }}", "{\n  \"meta\": {\n    \"rank\": 2\n  },\n  \"name\": \"b\"\n}"},
        {"{{ undefined_name|default('d') }}{{ nothing|default('d') }}{{ ''|default('d') }}"
         "{{ ''|default('d', true) }}",
         "dd"},
        {"{{ 'Grüß'|length }} {{ messages|length }} {{ {'a': 1}|length }} {{ '3.7'|int + '12'|int }}",
         "4 4 1 15"},
        {"{{ '  a b  '|trim }}|{{ 'xxaxx'.strip('x') }}|{{ 'hallo welt'.title() }}|{{ 'hALLO'.capitalize() "
         "}}",
         "a b|a|Hallo Welt|Hallo"},
        {"{{ 'a,b,,c'.split(',') }} {{ ' a  b c '.split(none, 1) }} {{ 'a-b-c'.split('-', 1) }}",
         "[\"a\", \"b\", \"\", \"c\"] [\"a\", \"b c \"] [\"a\", \"b-c\"]"},
        {"{{ 'xax'.replace('x', 'yy') }} {{ 'ab'.startswith(['x', 'a']) }} {{ 'ab'.endswith('b') }}",
         "yyayy true true"},
        {"{{ messages[0].get('role') }} {{ messages[0].get('x', 'y') }} {{ messages[0].get('x') is none }}",
         "system y true"},
        {"{{ 3 is odd }}{{ 4 is even }}{{ 'a' is string }}{{ messages is sequence }}{{ tools[0] is mapping }}"
         "{{ 1 is number }}{{ 1.5 is float }}{{ nothing is none }}{{ x is undefined }}{{ 'a' is in 'cat' }}",
         "truetruetruetruetruetruetruetruetruetrue"},
        {"{{ 1 is eq 1.0 }} {{ [1, [2]] == [1, [2.0]] }} {{ {'a': 1} == {'a': 1} }} {{ 'b' in {'a': 1} }}",
         "true true true false"},
        {"{{ 'x'|shout }}", "error 1: unbekannter Filter „shout“"},
        {"{{ 'x' is shouting }}", "error 1: unbekannter Test „shouting“"},
        {"{{ 'x'.shout() }}", "error 1: unbekannte Methode „shout“ einer Zeichenkette"},
        {"{{ tools[0].shout() }}", "error 1: unbekannte Methode „shout“"},
        {"{{ [1]|map('upper') }}", "error 1: map wird nur mit attribute= unterstützt"},
    });
}

TEST(JinjaInterpreter, valuesPrintAndCompareAsTemplatesExpect) {
    // Floor division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4, -7 % 3
    // is 2. A float stays one in print, so 7.5 // 2 shows 3.0. None prints as nothing alone or
    // after ~, but as null inside a list. Strings compare as text, so '2' < '10' is false, and
    // "and" and "or" return one of their operands.
    expectAll({
        {"{{ 1 }} {{ 1.0 }} {{ 2.5e-1 }} {{ 1e20 }} {{ true }} {{ none }}|{{ undefined_name }}|{{ [1, 'a', "
         "none] }}",
         "1 1.0 0.25 1e+20 true ||[1, \"a\", null]"},
        {"{{ 7 / 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7.5 // 2 }} {{ 2 * 3.0 }} {{ 'ab' + 'c' }} {{ [1] + [2] "
         "}}",
         "3.5 -4 2 3.0 6.0 abc [1, 2]"},
        {"{{ 'a' ~ 1 ~ none ~ true }} {{ 'b' < 'c' }} {{ 2 < 10 }} {{ '2' < '10' }}",
         "a1true true true false"},
        {"{{ 'abcdef'[1:4] }} {{ 'äbc'[-1] }} {{ [1, 2, 3, 4][::-2] }} {{ [1, 2][5] is defined }}",
         "bcd c [4, 2] false"},
        {"{{ messages[1]['content'] }} {{ messages[-1].role }} {{ messages.role is defined }}",
         "Hallo user false"},
        {"{{ 'yes' if messages else 'no' }}{{ 'never' if false }}|{{ nothing or 'fallback' }}{{ 0 and 1 }}",
         "yes|fallback0"},
    });
}

TEST(JinjaInterpreter, errorsNameTheirLine) {
    expectAll({
        {"a\n\n{{ 1 / 0 }}", "error 3: Division durch null"},
        {"{% for m in messages %}\n{% if m.role == 'assistant' %}{{ m.content + 1 }}{% endif %}{% endfor %}",
         "error 2: „+“ verlangt Zahlen"},
        {"\n{{ 'a' < 1 }}", "error 2: diese Werte lassen sich nicht vergleichen"},
        {"{{ -'a' }}", "error 1: nur Zahlen lassen sich verneinen"},
        {"{{ 'abc'[::0] }}", "error 1: die Schrittweite eines Ausschnitts darf nicht 0 sein"},
        {"{{ 'abc'['a':] }}", "error 1: Ausschnittgrenzen müssen ganze Zahlen sein"},
        {"{{ 5[1:] }}", "error 1: dieser Wert lässt sich nicht ausschneiden"},
        {"{{ 1 in 2 }}", "error 1: „in“ braucht eine Liste, ein Objekt oder eine Zeichenkette"},
        {"{{ range(1, 'a') }}", "error 1: range verlangt ganze Zahlen"},
        {"{{ range(1, 5, 0) }}", "error 1: range mit Schrittweite 0"},
        {"{{ ''.split('') }}", "error 1: split mit leerem Trennzeichen"},
        {"x{% if messages|length > 3 %}{{ raise_exception('zu lang: ' ~ messages|length) }}{% endif %}",
         "raised: zu lang: 4"},
    });
}

// What the render holds is charged while it lives and refunded when it goes: a megabyte made and
// dropped two hundred times stays within the 128 MB, kept it does not.
TEST(JinjaInterpreter, memoryIsRefundedWhenValuesGo) {
    // Each pass builds 1048576 + 1 characters and lets go of the previous value, so two hundred
    // passes produce more than the limit in total while little is held at once. The length is
    // printed in the last pass only.
    EXPECT_EQ(
        rendered("{% for i in range(200) %}{% set s = big ~ 'x' %}{% if loop.last %}{{ s|length }}{% endif %}"
                 "{% endfor %}"),
        "1048577");
    // Here the namespace outlives the passes and its list holds on to each new string, so the same
    // amount of work has to run into the limit before the loop ends.
    EXPECT_EQ(rendered("{% set ns = namespace(all=[]) %}{% for i in range(200) %}"
                       "{% set ns.all = ns.all + [big ~ i] %}{% endfor %}"),
              "error 1: die Vorlage braucht mehr als 128 MB Speicher");
    // Captured output is its own value: capturing a megabyte two hundred times does not add up.
    EXPECT_EQ(rendered("{% for i in range(200) %}{% set s %}{{ big }}{% endset %}{% endfor %}ok"), "ok");
}
