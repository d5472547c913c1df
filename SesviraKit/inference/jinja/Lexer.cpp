/*
 * Cuts the source of a template into text and tags, and the inside of a tag into tokens.
 * splitTemplate walks the whole source once and applies the whitespace rules on the way, so the
 * text it hands on is already trimmed. Two flags set at the end of one tag decide how the text
 * after it begins, and a running count gives the segments their lines. tokenize takes the content
 * of a single tag and knows only the line that tag starts on, which its error texts name. Neither
 * function keeps state between calls.
 */
#include "Lexer.h"

#include "SesviraKit/inference/jinja/Sandbox.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace SesviraKit::Jinja {

namespace {

// Counts on from where the previous call stopped, so the source is counted once however many
// segments it has. Positions must not go backwards: for a smaller pos the loop does not run, and
// the line of the furthest position so far comes back.
int lineAt(const std::string& s, size_t pos, size_t& countedTo, int& line) {
    for (; countedTo < pos && countedTo < s.size(); ++countedTo)
        if (s[countedTo] == '\n')
            ++line;
    return line;
}

} // namespace

std::vector<Segment> splitTemplate(const std::string& source) {
    // As in Jinja (and the reference engines of chat templates), one newline at the very end of
    // the source is not part of the output.
    const size_t newline = source.ends_with("\r\n") ? 2 : source.ends_with('\n') ? 1 : 0;
    const std::string src = source.substr(0, source.size() - newline);
    std::vector<Segment> out;
    size_t pos = 0, counted = 0;
    int line = 1;
    bool stripNext = false, trimNewline = false;
    while (pos <= src.size()) {
        // A brace that opens no tag, as in the text {"a": 1}, is passed over and stays part of the
        // text.
        size_t open = src.find('{', pos);
        while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' &&
               src[open + 1] != '%' && src[open + 1] != '#')
            open = src.find('{', open + 1);
        // A brace as the very last character has no successor to make it a tag, so it counts as
        // text.
        if (open != std::string::npos && open + 1 >= src.size())
            open = std::string::npos;
        std::string text = src.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
        size_t textStart = pos; // where what is left of `text` begins in the source
        // After a block tag or comment without a sign one line break goes, either \n or \r\n.
        // textStart moves along with every cut, because the line number and the indentation check
        // below are taken from it.
        if (trimNewline && !text.empty() && text[0] == '\n') {
            text.erase(0, 1);
            textStart += 1;
        } else if (trimNewline && text.size() >= 2 && text[0] == '\r' && text[1] == '\n') {
            text.erase(0, 2);
            textStart += 2;
        }
        if (stripNext) {
            const size_t first = std::min(text.find_first_not_of(" \t\r\n"), text.size());
            text.erase(0, first);
            textStart += first;
        }
        stripNext = trimNewline = false;
        // Asked for before the line of the tag: lineAt only counts forward, and textStart lies at
        // or before open.
        const int textLine = lineAt(src, textStart, counted, line);
        if (open == std::string::npos) {
            if (!text.empty())
                out.push_back({Segment::Kind::text, text, textLine});
            break;
        }
        const char type = src[open + 1];
        size_t inner = open + 2;
        const int tagLine = lineAt(src, open, counted, line);
        if (inner < src.size() && src[inner] == '-') {
            // The sign right after the opening is a trim mark whatever follows it: {{-1}} has the
            // content 1, while {{ -1 }} keeps its minus. Text of nothing but whitespace goes
            // completely.
            const size_t last = text.find_last_not_of(" \t\r\n");
            text.erase(last == std::string::npos ? 0 : last + 1);
            ++inner;
        } else if (inner < src.size() && src[inner] == '+') {
            ++inner;
        } else if (type != '{') {
            // Indentation before a block tag on its own line goes; spaces after another tag on the
            // same line stay.
            const size_t lineStart = text.find_last_of('\n');
            const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
            // For "{% if a %}\n  {% if b %}" the line break is already cut and the text is two
            // spaces without a newline; only the character before textStart shows that they start
            // a line, so they go. In "{% if a %}  {% if b %}" that character is the closing brace
            // and the spaces stay.
            const bool startsLine =
                lineStart != std::string::npos || textStart == 0 || src[textStart - 1] == '\n';
            if (startsLine && text.find_first_not_of(" \t", from) == std::string::npos)
                text.erase(from);
        }
        if (!text.empty())
            out.push_back({Segment::Kind::text, text, textLine});
        size_t close;
        if (type == '#') {
            close = src.find("#}", inner);
            if (close == std::string::npos)
                fail(tagLine, QStringLiteral("der Kommentar wird nicht geschlossen"));
        } else {
            const char* closer = type == '{' ? "}}" : "%}";
            close = std::string::npos;
            char quote = 0;
            int braces = 0; // dict literals inside the tag
            // A closer counts only outside quotes and dict literals. In {{ {'a': {'b': 1}} }} the
            // braces go 1, 2, 1, 0, so the first pair }} ends the dicts and the second one ends
            // the tag. A string left open can swallow the closer, which then ends in the error
            // below.
            for (size_t i = inner; i + 1 < src.size(); ++i) {
                const char c = src[i];
                if (quote) {
                    if (c == '\\')
                        ++i;
                    else if (c == quote)
                        quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (braces == 0 && c == closer[0] && src[i + 1] == closer[1]) {
                    close = i;
                    break;
                } else if (c == '{') {
                    ++braces;
                } else if (c == '}' && braces > 0) {
                    --braces;
                }
            }
            if (close == std::string::npos)
                fail(tagLine, type == '{' ? QStringLiteral("ein Ausdruck wird nicht mit }} geschlossen")
                                          : QStringLiteral("eine Anweisung wird nicht mit %} geschlossen"));
        }
        size_t contentEnd = close;
        // The check against inner keeps a sign from being used twice: in {%-%} the minus belongs
        // to the opening, and stepping back over it would make the length of the content wrap
        // around.
        if (contentEnd > inner && src[contentEnd - 1] == '-') {
            stripNext = true;
            --contentEnd;
        } else if (contentEnd > inner && src[contentEnd - 1] == '+') {
            --contentEnd;
        } else if (type != '{') {
            // Output tags keep the line break after them; a block tag or comment loses it unless a
            // plus sign asks for it to stay.
            trimNewline = true;
        }
        // A comment yields no segment, but its whitespace flags are set by now and still shape the
        // text that follows.
        if (type != '#')
            out.push_back({type == '{' ? Segment::Kind::output : Segment::Kind::statement,
                           src.substr(inner, contentEnd - inner), tagLine});
        pos = close + 2;
        if (pos > src.size())
            break;
        if (pos == src.size()) {
            break;
        }
    }
    return out;
}

std::vector<Token> tokenize(const std::string& s, int line) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        Token t;
        // The character functions need the cast: a byte of a UTF-8 sequence may be negative as a
        // char, which is outside their domain.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_'))
                ++j;
            t.kind = Token::Kind::name;
            t.text = s.substr(i, j - i);
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                ++j;
            bool fraction = false;
            // The point belongs to the number only with a digit behind it, so 1.5 is one token,
            // while 1.x gives an integer, a point and a name.
            if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
                fraction = true;
                ++j;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                    ++j;
            }
            // An exponent, as in 1e20 or 2.5E-3.
            if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
                // Looks ahead with k so that j stays put if no digit follows: 2em becomes the
                // integer 2 and the name em.
                size_t k = j + 1;
                if (k < s.size() && (s[k] == '+' || s[k] == '-'))
                    ++k;
                if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
                    fraction = true;
                    j = k;
                    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                        ++j;
                }
            }
            const std::string digits = s.substr(i, j - i);
            if (fraction) {
                t.kind = Token::Kind::number;
                t.d = std::strtod(digits.c_str(), nullptr);
            } else {
                t.kind = Token::Kind::integer;
                // Digits beyond the range of int64_t are an error, not a wrapped value. A minus
                // sign is a token of its own and not part of the digits.
                const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
                if (r.ec != std::errc())
                    fail(line, QStringLiteral("die Zahl %1 ist zu groß").arg(QString::fromStdString(digits)));
            }
            i = j;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t j = i + 1;
            for (; j < s.size() && s[j] != c; ++j) {
                if (s[j] == '\\' && j + 1 < s.size()) {
                    const char e = s[++j];
                    switch (e) {
                    case 'n':
                        text += '\n';
                        break;
                    case 't':
                        text += '\t';
                        break;
                    case 'r':
                        text += '\r';
                        break;
                    case '\\':
                    case '\'':
                    case '"':
                        text += e;
                        break;
                    // An escape not listed above keeps its backslash, so \d stays two characters.
                    default:
                        text += '\\';
                        text += e;
                    }
                } else {
                    text += s[j];
                }
            }
            if (j >= s.size())
                fail(line, QStringLiteral("eine Zeichenkette wird nicht geschlossen"));
            t.kind = Token::Kind::string;
            t.text = text;
            i = j + 1;
        } else {
            // Longer operators stand before those they begin with, since the first match wins:
            // with < ahead of <=, the text a<=b would fall apart into < and =.
            static const char* const ops[] = {"//", "==", "!=", "<=", ">=", "**", "+", "-", "*",
                                              "/",  "%",  "~",  "(",  ")",  "[",  "]", "{", "}",
                                              ",",  ":",  ".",  "|",  "=",  "<",  ">"};
            bool matched = false;
            for (const char* op : ops) {
                const size_t n = std::strlen(op);
                if (s.compare(i, n, op) == 0) {
                    t.kind = Token::Kind::op;
                    t.text = op;
                    i += n;
                    matched = true;
                    break;
                }
            }
            if (!matched)
                fail(line, QStringLiteral("unerwartetes Zeichen „%1“").arg(QChar(c)));
        }
        out.push_back(std::move(t));
    }
    // A default token has the kind end. The expression parser relies on it as the last entry,
    // where its lookahead stops.
    out.push_back(Token{});
    return out;
}

} // namespace SesviraKit::Jinja
