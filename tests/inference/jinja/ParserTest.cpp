/*
 * Parses templates and compares the resulting tree, written out as text, with an expected string.
 * The show overloads walk the tree: one prints expressions in prefix form, one prints a statement
 * node, and one joins the nodes of a body, calling each other for nested parts. parsed runs parse
 * and show together and turns a TemplateError into "error line: text", so trees and refusals fit
 * in the same kind of table. A change to the printed form therefore touches the expectations of
 * nearly all tests here, even if the parser stays as it is.
 */
#include "SesviraKit/inference/jinja/Parser.h"
#include "SesviraKit/inference/jinja/Sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace SesviraKit::Jinja;

namespace {

// Declared ahead because printing a node needs the printing of bodies, which in turn prints nodes.
std::string show(const Body& body);

// An expression as a prefix form: (op operands…), names bare, literals as they print in JSON.
std::string show(const Expr& e) {
    // Writes the arguments from the given index on, each with a space in front, so an empty list
    // literal comes out as "[ ]". The keyword names run parallel to the arguments: for
    // x|tojson(indent=2) argument 0 is x without a name and argument 1 is 2 with the name
    // "indent", which gives " x indent=2".
    const auto operands = [&](size_t from) {
        std::string out;
        for (size_t i = from; i < e.args.size(); ++i) {
            out += " ";
            // The list of keywords may be shorter than the arguments, so its size is checked
            // before it is read.
            if (i < e.keywords.size() && !e.keywords[i].empty())
                out += e.keywords[i] + "=";
            // A null argument stands for a part left out and must keep its place: x[1:] prints "(:
            // x 1 _ _)", with stop and step missing.
            out += e.args[i] ? show(*e.args[i]) : "_";
        }
        return out;
    };
    switch (e.kind) {
    case Expr::Kind::literal:
        // Strings come out in quotes, which keeps the literal 'a' apart from the name a; none and
        // None both print as null.
        return toJson(e.literal, -1);
    case Expr::Kind::name:
        return e.name;
    case Expr::Kind::attribute:
        return "(. " + show(*e.args[0]) + " " + e.name + ")";
    case Expr::Kind::index:
        return "([]" + operands(0) + ")";
    case Expr::Kind::slice:
        return "(:" + operands(0) + ")";
    case Expr::Kind::call:
        return "(call" + operands(0) + ")";
    case Expr::Kind::filter:
        return "(|" + e.name + operands(0) + ")";
    case Expr::Kind::test:
        // "is not" is a flag on the test, while "not in" is a binary operator with that name. So
        // "a not in b" prints "(not in a b)", but "not a in b" prints "(not (in a b))".
        return std::string(e.negated ? "(is-not " : "(is ") + e.name + operands(0) + ")";
    case Expr::Kind::negate:
        return "(-" + operands(0) + ")";
    case Expr::Kind::binary:
        return "(" + e.name + operands(0) + ")";
    case Expr::Kind::logicalAnd:
        return "(and" + operands(0) + ")";
    case Expr::Kind::logicalOr:
        return "(or" + operands(0) + ")";
    case Expr::Kind::logicalNot:
        return "(not" + operands(0) + ")";
    // The condition is the first operand although it stands in the middle of the source. Without
    // an "else" there are two operands and no "_" for the third.
    case Expr::Kind::conditional:
        return "(if" + operands(0) + ")";
    case Expr::Kind::listLiteral:
        return "[" + operands(0) + " ]";
    // Keys and values alternate in one argument list: {'k': 2} would print { "k" 2 }.
    case Expr::Kind::mapLiteral:
        return "{" + operands(0) + " }";
    }
    // Reached only by a kind that the switch does not name; an added kind prints as "?" until it
    // has its case.
    return "?";
}

// Prints one statement. Output, loop and assignment read the expression without a null check, so
// the parser has to have set it for these kinds; the loop's filter and a parameter's default may
// be null and are tested first.
std::string show(const Node& n) {
    std::string targets;
    for (const std::string& t : n.targets)
        targets += (targets.empty() ? "" : ",") + t;
    switch (n.kind) {
    case Node::Kind::text:
        return "'" + n.text + "'";
    case Node::Kind::output:
        return "{{" + show(*n.expr) + "}}";
    // The branches keep the order of "if" and its "elif"s. The "else" part is printed even when
    // empty, so a plain "if" ends in "else []".
    case Node::Kind::conditional: {
        std::string out = "if";
        for (const auto& [condition, branch] : n.branches)
            out += " " + show(*condition) + " [" + show(branch) + "]";
        return out + " else [" + show(n.otherwise) + "]";
    }
    case Node::Kind::loop:
        return "for " + targets + " in " + show(*n.expr) + (n.filter ? " if " + show(*n.filter) : "") + " [" +
               show(n.body) + "] else [" + show(n.otherwise) + "]";
    case Node::Kind::assign:
        return "set " + targets + (n.attribute.empty() ? "" : "." + n.attribute) + " = " + show(*n.expr);
    case Node::Kind::assignBlock:
        return "set " + targets + " [" + show(n.body) + "]";
    // The macro's name is its target. Each parameter has a space before it and the list closes
    // with " )", so a macro without parameters prints "( )".
    case Node::Kind::macro: {
        std::string params;
        for (const auto& [name, fallback] : n.params)
            params += " " + name + (fallback ? "=" + show(*fallback) : "");
        return "macro " + targets + "(" + params + " ) [" + show(n.body) + "]";
    }
    case Node::Kind::loopBreak:
        return "break";
    case Node::Kind::loopContinue:
        return "continue";
    }
    return "?";
}

std::string show(const Body& body) {
    std::string out;
    for (const auto& node : body)
        out += (out.empty() ? "" : " ") + show(*node);
    return out;
}

// Parses a whole template and gives either its tree or its error as text. A row that expects a
// tree but meets an error thus shows the message in the failed comparison.
std::string parsed(const std::string& source) {
    try {
        return show(parse(source));
    } catch (const TemplateError& e) {
        return "error " + std::to_string(e.line) + ": " + e.text.toStdString();
    }
}

struct Case {
    const char* source;
    const char* parsed;
};

// EXPECT_EQ does not stop at a failure, so the remaining rows still run, and the source is printed
// to tell which row failed.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.source), c.parsed) << c.source;
}

} // namespace

// Precedence and grouping as in Jinja: filters bind before the unary minus, "~" between the sums
// and the products, "not" around a whole comparison.
TEST(JinjaParser, expressionsGroupAsInJinja) {
    // Operators of one level group from the left: 7 // 2 % 3 / 4 starts with 7 // 2. "in" and "=="
    // share a level, so "a not in b == c" compares the result of the membership with c. A unary
    // plus leaves no node, a tuple prints as a list, adjacent strings become one literal, and a
    // comma before a closing bracket is accepted.
    const Case cases[] = {
        {"1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)"},
        {"a ~ b + c ~ d * e", "(+ (~ a b) (~ c (* d e)))"},
        {"7 // 2 % 3 / 4", "(/ (% (// 7 2) 3) 4)"},
        {"-x|abs", "(- (|abs x))"},
        {"--1", "(- (- 1))"},
        {"+x", "x"},
        {"not a in b", "(not (in a b))"},
        {"a not in b == c", "(== (not in a b) c)"},
        {"a or b and not c", "(or a (and b (not c)))"},
        {"x is not defined and y is divisibleby 3", "(and (is-not defined x) (is divisibleby y 3))"},
        {"x is sameas(none)", "(is sameas x null)"},
        {"x|default('d', true)|upper", "(|upper (|default x \"d\" true))"},
        {"x|tojson(indent=2)", "(|tojson x indent=2)"},
        {"a.b[0](1, k=2).c", "(. (call ([] (. a b) 0) 1 k=2) c)"},
        {"x[1:]", "(: x 1 _ _)"},
        {"x[::-1]", "(: x _ _ (- 1))"},
        {"x[:n + 1]", "(: x _ (+ n 1) _)"},
        {"'yes' if a else 'no' if b else 'never'", "(if a \"yes\" (if b \"no\" \"never\"))"},
        {"'yes' if a", "(if a \"yes\")"},
        {"(1, 'a',)", "[ 1 \"a\" ]"},
        {"[1, [2,],]", "[ 1 [ 2 ] ]"},
        {"{'k': [true, None], 1: {},}", "{ \"k\" [ true null ] 1 { } }"},
        {"'con' \"cat\" 'ed'", "\"concated\""},
        {"True or False or none", "(or (or true false) null)"},
    };
    // Each source is put into one output tag, so the expected form gets the same "{{" and "}}"
    // that show writes around an output node.
    for (const Case& c : cases)
        EXPECT_EQ(parsed(std::string("{{ ") + c.source + " }}"), std::string("{{") + c.parsed + "}}")
            << c.source;
}

TEST(JinjaParser, statementsAndTheirBodies) {
    // After a loop's iterable a bare "if" starts the filter, so a conditional expression there
    // needs its parentheses. "recursive" is accepted but leaves no trace in the printed tree.
    // "set" without a "=" takes the body up to "endset" as its value.
    expectAll({
        {"{% if a %}1{% elif b %}2{% elif c %}3{% else %}4{% endif %}",
         "if a ['1'] b ['2'] c ['3'] else ['4']"},
        {"{% for k, v in d.items() if v recursive %}{{ k }}{% else %}-{% endfor %}",
         "for k,v in (call (. d items)) if v [{{k}}] else ['-']"},
        {"{% for x in (a if b else c) %}{% endfor %}", "for x in (if b a c) [] else []"},
        {"{% for x in xs %}{% if x %}{% break %}{% endif %}{% continue %}{% endfor %}",
         "for x in xs [if x [break] else [] continue] else []"},
        {"{% set ns.count = ns.count + 1 %}", "set ns.count = (+ (. ns count) 1)"},
        {"{% set a, b = [1, 2] %}", "set a,b = [ 1 2 ]"},
        {"{% set s %}x{{ y }}{% endset %}", "set s ['x' {{y}}]"},
        {"{% macro m(a, b=1, c='x') %}{{ a }}{% endmacro %}", "macro m( a b=1 c=\"x\" ) [{{a}}]"},
        {"{% macro m() %}{% endmacro %}", "macro m( ) []"},
    });
}

// Malformed templates are refused with the line of the tag and what is wrong.
TEST(JinjaParser, malformedTemplatesAreRefusedAtTheirLine) {
    expectAll({
        {"{{ }}", "error 1: unerwartetes Ende eines Ausdrucks"},
        {"a\n{{ 1 + }}", "error 2: unerwartetes Ende eines Ausdrucks"},
        {"{{ a b }}", "error 1: unerwartetes „b“"},
        {"{{ ) }}", "error 1: unerwartetes „)“"},
        {"{{ f(a=1 }}", "error 1: „,“ erwartet"},
        {"{{ (1 }}", "error 1: „)“ erwartet"},
        {"{{ {'a' 1} }}", "error 1: „:“ erwartet"},
        {"{{ x[1:2:3:4] }}", "error 1: zu viele „:“ im Ausschnitt"},
        {"{{ x[1 2] }}", "error 1: „]“ erwartet"},
        {"{{ x[] }}", "error 1: ein Index erwartet"},
        {"{{ x. }}", "error 1: ein Name erwartet"},
        {"{{ x|'f' }}", "error 1: ein Name erwartet"},
        {"{% %}", "error 1: ein Name erwartet"},
        {"\n\n{% for x on y %}{% endfor %}", "error 3: „in“ erwartet"},
        {"{% for x in y z %}{% endfor %}", "error 1: unerwartetes „z“"},
        {"{% if a %}\n{% endif b %}", "error 2: unerwartetes „b“"},
        {"{% if a %}\nx\n", "error 2: „endif“ fehlt"},
        {"{% for x in y %}{% if x %}{% endfor %}", "error 1: unbekannte Anweisung „endfor“"},
        {"{% endif %}", "error 1: unbekannte Anweisung „endif“"},
        {"{% if a %}{% else %}{% elif b %}{% endif %}", "error 1: unbekannte Anweisung „elif“"},
        {"{% set %}", "error 1: ein Name erwartet"},
        {"{% macro m(a b) %}{% endmacro %}", "error 1: „,“ erwartet"},
        {"{% macro m %}{% endmacro %}", "error 1: „(“ erwartet"},
        {"{% raw %}{% endraw %}", "error 1: unbekannte Anweisung „raw“"},
        {"a\n{% import 'x' as y %}", "error 2: „import“ ist in Chat-Vorlagen nicht erlaubt"},
    });
}

// "break" and "continue" belong to a loop; a macro's body is not inside the loop around its
// definition.
TEST(JinjaParser, loopControlOutsideALoopIsRefused) {
    // The "else" of a loop counts as outside it, while a "set" block inside a loop does not leave
    // it: the last row must parse.
    expectAll({
        {"a{% break %}b", "error 1: „break“ steht außerhalb einer Schleife"},
        {"{% if x %}\n{% continue %}{% endif %}", "error 2: „continue“ steht außerhalb einer Schleife"},
        {"{% for x in y %}{% macro m() %}{% break %}{% endmacro %}{% endfor %}",
         "error 1: „break“ steht außerhalb einer Schleife"},
        {"{% for x in y %}{% endfor %}{% break %}", "error 1: „break“ steht außerhalb einer Schleife"},
        {"{% for x in y %}{% else %}{% break %}{% endfor %}",
         "error 1: „break“ steht außerhalb einer Schleife"},
        {"{% macro m() %}{% for x in y %}{% set s %}{% continue %}{% endset %}{% endfor %}{% endmacro %}",
         "macro m( ) [for x in y [set s [continue]] else []]"},
    });
}

// Statements and the expressions inside them share one bound on nesting.
TEST(JinjaParser, statementsAndExpressionsShareTheNestingBound) {
    // Each part must pass alone, so that only the combination can cause the refusal. 200 blocks
    // and 50 parentheses make 250, still less than 256, so the last check relies on some of the
    // nesting counting for more than one level. Keep that in mind when changing either number.
    std::string ifs, ends;
    for (int i = 0; i < 200; ++i) {
        ifs += "{% if true %}";
        ends += "{% endif %}";
    }
    const std::string deep = "{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}";
    // Parentheses only group and add no node, so fifty of them around 1 print as the bare 1.
    EXPECT_EQ(parsed(deep), "{{1}}");
    // The first eight characters are enough: a refusal would begin with "error 1:" instead of "if
    // true ".
    EXPECT_EQ(parsed(ifs + "{{ 1 }}" + ends).substr(0, 8), "if true ");
    EXPECT_EQ(parsed(ifs + deep + ends), "error 1: die Vorlage ist tiefer als 256 Ebenen verschachtelt");
}
