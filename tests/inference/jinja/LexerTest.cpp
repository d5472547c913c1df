/*
 * Checks the two steps of the template lexer against tables of inputs and expected strings.
 * splitTemplate cuts a whole template into segments, and tokenize turns the inside of one tag into
 * tokens, taking the tag's line as a second argument so that its errors can name it. The describe
 * overloads flatten either result into one string, so a row compares kind, content and order at
 * once. Failures go through errorOf, which turns a thrown TemplateError into a line and a text.
 * The helpers share no state, so rows can be added or moved freely.
 */
#include "SesviraKit/inference/jinja/Lexer.h"
#include "SesviraKit/inference/jinja/Sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace SesviraKit::Jinja;

namespace {

// A segment as kind, line and content: "T1:a " for text, "O" for {{ … }}, "S" for {% … %}.
std::string describe(const std::vector<Segment>& segments) {
    // The "|" closes each segment, so trailing blanks and newlines show up in a comparison: "T1:a
    // |" differs from "T1:a|".
    std::string out;
    for (const Segment& s : segments) {
        out += s.kind == Segment::Kind::text ? "T" : s.kind == Segment::Kind::output ? "O" : "S";
        out += std::to_string(s.line) + ":" + s.content + "|";
    }
    return out;
}

// A space follows each token, the last one too, which is why the expected strings finish with "end
// " and an empty input gives just that.
std::string describe(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Token::Kind::name:
            out += "name:" + t.text;
            break;
        case Token::Kind::integer:
            out += "int:" + std::to_string(t.i);
            break;
        case Token::Kind::number:
            // std::to_string prints a double with six decimals, so 2.5E-3 appears as 0.002500; a
            // difference beyond the sixth decimal would go unnoticed here.
            out += "num:" + std::to_string(t.d);
            break;
        case Token::Kind::string:
            out += "str:" + t.text;
            break;
        case Token::Kind::op:
            out += "op:" + t.text;
            break;
        case Token::Kind::end:
            out += "end";
            break;
        }
        out += " ";
    }
    return out;
}

// The error of a throwing call as "line: text", or "(no error)".
template <typename F> std::string errorOf(F f) {
    // Another exception type is not caught and fails the test through GoogleTest, so it cannot
    // pass for an expected template error.
    try {
        f();
    } catch (const TemplateError& e) {
        // The text becomes UTF-8 here, which the German literals in the tables have to match byte
        // for byte.
        return std::to_string(e.line) + ": " + e.text.toStdString();
    }
    return "(no error)";
}

// An input and what the lexer makes of it.
struct Case {
    const char* input;
    const char* expected;
};

} // namespace

// How the source is cut into text and tags: the tags' "-" and "+", the blocks' trimming of the
// newline after them and of the indentation before them, comments, and the line each segment
// starts on.
TEST(JinjaLexer, segmentsWithTheirWhitespaceControlAndLines) {
    struct Described {
        const char* what;
        const char* source;
        const char* segments;
    };
    const Described cases[] = {
        {"text and an expression", "a {{ x }} b", "T1:a |O1: x |T1: b|"},
        {"minus strips every whitespace on its side", "a  \n {{- x -}} \n b", "T1:a|O2: x |T3:b|"},
        {"a block eats one newline after it and the indentation of its line",
         "a\n  {% if x %}\nb\n  {% endif %}\nc", "T1:a\n|S2: if x |T3:b\n|S4: endif |T5:c|"},
        {"an expression keeps both", "a\n  {{ x }}\nb", "T1:a\n  |O2: x |T2:\nb|"},
        {"plus keeps the indentation", "a\n  {%+ if x %}b", "T1:a\n  |S2: if x |T2:b|"},
        {"plus keeps the newline", "{% if x +%}\nb", "S1: if x |T1:\nb|"},
        {"a carriage return and its newline go together", "{% if x %}\r\nb", "S1: if x |T2:b|"},
        {"comments go, with their whitespace control", "a {#- note -#} b{# c #}", "T1:a|T1:b|"},
        {"a comment trims like a block", "{# c #}\n  {% if x %}", "S2: if x |"},
        {"only the indentation at the start of a line goes", "{{ x }}  {% if y %}",
         "O1: x |T1:  |S1: if y |"},
        {"nor after a block that kept its newline", "{% if a %}b{% endif %} {% if c %}",
         "S1: if a |T1:b|S1: endif |T1: |S1: if c |"},
        {"at the very start it goes", "  {% if y %}", "S1: if y |"},
        {"one newline at the very end goes", "a\n{{ x }}\n\n", "T1:a\n|O2: x |T2:\n|"},
        {"and a carriage return with it", "{{ x }}\r\n", "O1: x |"},
        {"closers inside strings and dict literals", "{{ {'a': '}}', \"b\": {'c': 1}} }}",
         "O1: {'a': '}}', \"b\": {'c': 1}} |"},
        {"a quote escaped inside a string", R"({{ 'it\'s %} }}' }})", R"(O1: 'it\'s %} }}' |)"},
        {"lone braces are text", "a { b } c {", "T1:a { b } c {|"},
        {"a tag over several lines has the line it starts on", "a\n{{ x\n + y }}\n{% if\nz %}",
         "T1:a\n|O2: x\n + y |T3:\n|S4: if\nz |"},
    };
    for (const Described& c : cases)
        EXPECT_EQ(describe(splitTemplate(c.source)), c.segments) << c.what;
}

TEST(JinjaLexer, unclosedTagsFailAtTheLineTheyOpen) {
    const Case cases[] = {
        {"a\n{# never closed\n\n", "2: der Kommentar wird nicht geschlossen"},
        {"a\n\n{{ x ", "3: ein Ausdruck wird nicht mit }} geschlossen"},
        {"{% if x\n%", "1: eine Anweisung wird nicht mit %} geschlossen"},
        // The closer inside a string does not count.
        {"\n{{ '}}' ", "2: ein Ausdruck wird nicht mit }} geschlossen"},
        {"{{ {'a': 1 }}", "1: ein Ausdruck wird nicht mit }} geschlossen"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { splitTemplate(c.input); }), c.expected) << c.input;
}

// A tag's inside as tokens: names, whole and decimal numbers, strings with their escapes, and the
// longest operator first.
TEST(JinjaLexer, tokensOfATagsInside) {
    // Several rows mark where a token must stop. "7e" has no digits after the "e", so it is 7 and
    // a name; "1.x" is 1, a dot and a name. "g=h" keeps the single "=" that "==" must not swallow.
    // An unknown escape such as "\q" keeps its backslash, and a minus is an operator of its own,
    // never part of the number.
    const Case cases[] = {
        {"a_1 _b x.y", "name:a_1 name:_b name:x op:. name:y end "},
        {"12 3.5 1e3 2.5E-3 7e", "int:12 num:3.500000 num:1000.000000 num:0.002500 int:7 name:e end "},
        {"1.x", "int:1 op:. name:x end "},
        {"a//b**c<=d>=e!=f==g=h", "name:a op:// name:b op:** name:c op:<= name:d op:>= name:e op:!= name:f "
                                  "op:== name:g op:= name:h end "},
        {"(-1)|f[0]:{~}%,",
         "op:( op:- int:1 op:) op:| name:f op:[ int:0 op:] op:: op:{ op:~ op:} op:% op:, end "},
        {R"('a\'b' "c\"d" 'e\\f' "g'h")", R"(str:a'b str:c"d str:e\f str:g'h end )"},
        {R"('t\tn\nr\r' 'x\qy')", "str:t\tn\nr\r str:x\\qy end "},
        {"\t\n x \r\n", "name:x end "},
        {"", "end "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(tokenize(c.input, 1)), c.expected) << c.input;
    // The largest signed 64-bit value must survive exactly; one more is refused in the next test.
    // Reading it through a double would round it.
    EXPECT_EQ(tokenize("9223372036854775807", 1)[0].i, INT64_C(9223372036854775807));
}

TEST(JinjaLexer, badTokensFailAtTheirTagsLine) {
    // The inputs have no newline, so the 4 in the results can come only from the argument passed
    // to tokenize. In the second row the backslash escapes the closing quote, which leaves the
    // string open.
    const Case cases[] = {
        {"'open", "4: eine Zeichenkette wird nicht geschlossen"},
        {"'ends in a backslash\\'", "4: eine Zeichenkette wird nicht geschlossen"},
        {"a ! b", "4: unerwartetes Zeichen „!“"},
        {"a ; b", "4: unerwartetes Zeichen „;“"},
        {"9223372036854775808", "4: die Zahl 9223372036854775808 ist zu groß"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { tokenize(c.input, 4); }), c.expected) << c.input;
}
