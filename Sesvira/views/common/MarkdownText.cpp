/*
 * Shows lines of simple Markdown in a text browser. Each line is sorted by its leading marker, the
 * rest goes through the inline parser, and the resulting spans are inserted as formatted text. The
 * parser cuts a text into pieces, records matched emphasis and links as styles over ranges of
 * piece indexes, and lays those styles over the pieces at the end. Pieces are appended and never
 * erased, so recorded indexes stay valid. A later set of lines, a font change or a palette change
 * renders the whole document again and then restores the reading place.
 */
#include "Sesvira/views/common/MarkdownText.h"

#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/common/TextPlace.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <cctype>
#include <unordered_map>

namespace Sesvira {

namespace {

// Spaces, tabs and the other horizontal blanks; line breaks are not among them.
bool isHorizontalSpace(QChar c) {
    // Unicode files the tab under control characters, not space separators, so it needs its own
    // test.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isHorizontalSpace(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin).toString();
}

bool isAsciiPunctuation(QChar c) {
    // The bound comes first because std::ispunct is undefined for values that do not fit an
    // unsigned char.
    return c.unicode() < 128 && std::ispunct(c.unicode());
}
bool isPunctuation(QChar c) {
    // Symbols count as well, so a "€" next to a delimiter run acts on it as a bracket or a quote
    // would.
    return isAsciiPunctuation(c) || c.isPunct() || c.isSymbol();
}

// Joins a span to the one before it when style and link agree, and drops empty ones, such as a
// delimiter run that was fully used. "2 * 3" arrives as "2 ", "*" and " 3" and leaves as one span.
void appendSpan(std::vector<MarkdownText::Span>& spans, MarkdownText::Span span) {
    if (span.text.isEmpty()) {
        return;
    }
    if (!spans.empty()) {
        MarkdownText::Span& last = spans.back();
        if (last.strong == span.strong && last.emphasis == span.emphasis &&
            last.strikethrough == span.strikethrough && last.code == span.code && last.link == span.link) {
            last.text += span.text;
            return;
        }
    }
    spans.push_back(std::move(span));
}

// A Styled carries one of these at a time; the value 0 is left for links, and collect tells them
// apart by it.
enum Flag : unsigned { strongFlag = 1, emphasisFlag = 2, strikeFlag = 4 };

// The inline parser follows CommonMark's algorithm: one pass over the text that keeps a stack of
// emphasis delimiters and one of link openers, so that its work stays linear in the text
// whatever a model or a server writes. Links never hold links, so they nest one level deep.

// One piece of the text in order: plain text, a run of delimiter characters (of which `count`
// are left unmatched and show), a code span, or a "[" that opened a link and does not show.
struct Piece {
    enum Kind { plainText, delimiterRun, codeSpan, linkOpener };
    Kind kind = plainText;
    QString text;
    // Set when the link closes. A "[" whose link never comes about stays visible as ordinary text.
    bool hidden = false;
    // The address of an "<address>" link, empty for other pieces; it takes precedence over a link
    // around it.
    QString autolink;
};

// An entry of a doubly linked list kept inside a vector: `previous` and `next` are indexes, -1 at
// the ends. `count` shrinks as characters are matched, while `original` keeps the written length
// for the rule of three.
struct Delimiter {
    qsizetype piece;
    QChar character;
    int count;
    int original;
    bool canOpen;
    bool canClose;
    qsizetype previous = -1;
    qsizetype next = -1;
};

struct Bracket {
    qsizetype piece;
    qsizetype delimitersBelow; // the top of the delimiter stack when it opened
    int linksBefore;           // links made before it: a later link makes it inactive
};

// A style over the pieces from `first` to `last`.
struct Styled {
    // `first` may exceed `last`: the link "[](x)" covers no piece, and collect skips it.
    qsizetype first;
    qsizetype last;
    unsigned flag;
    QString link;
};

qsizetype runLength(const QString& s, qsizetype i) {
    qsizetype end = i;
    while (end < s.size() && s[end] == s[i]) {
        ++end;
    }
    return end - i;
}

// Every maximal run of backticks by its length, for finding the run that closes a code span
// without looking at the same text twice.
class BacktickRuns {
public:
    explicit BacktickRuns(const QString& s) {
        for (qsizetype i = 0; i < s.size();) {
            if (s[i] != QLatin1Char('`')) {
                ++i;
                continue;
            }
            const qsizetype run = runLength(s, i);
            runs_[run].starts.push_back(i);
            i += run;
        }
    }
    // The start of the first run of exactly `length` at or after `from`, or -1.
    qsizetype next(qsizetype length, qsizetype from) {
        const auto found = runs_.find(length);
        if (found == runs_.end()) {
            return -1;
        }
        Runs& runs = found->second;
        // The cursor never moves back, so calls for one length must come with a `from` that does
        // not fall. The scan runs left to right and ensures this; each start is passed over once
        // at most.
        while (runs.cursor < runs.starts.size() && runs.starts[runs.cursor] < from) {
            ++runs.cursor;
        }
        return runs.cursor < runs.starts.size() ? runs.starts[runs.cursor] : -1;
    }

private:
    struct Runs {
        std::vector<qsizetype> starts;
        size_t cursor = 0;
    };
    std::unordered_map<qsizetype, Runs> runs_;
};

// Drops a backslash only before ASCII punctuation: "a\_b" becomes "a_b", while "a\b" and a
// backslash at the end stay as they are. Of a doubled backslash one remains.
QString unescaped(QStringView s) {
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('\\') && i + 1 < s.size() && isAsciiPunctuation(s[i + 1])) {
            ++i;
        }
        out += s[i];
    }
    return out;
}

// Line breaks are left out, so none can stand between a link's destination and its title.
bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// The "(destination "title")" of an inline link that starts at `i`: its destination and the index
// after the closing parenthesis. Parentheses in a destination nest at most 32 deep, as in
// CommonMark's reference parser; that also bounds how far a failing attempt reads.
bool parseDestination(const QString& s, qsizetype i, QString& href, qsizetype& next) {
    const qsizetype n = s.size();
    if (i >= n || s[i] != QLatin1Char('(')) {
        return false;
    }
    qsizetype j = i + 1;
    while (j < n && isBlank(s[j])) {
        ++j;
    }
    QStringView destination;
    if (j < n && s[j] == QLatin1Char('<')) {
        qsizetype k = j + 1;
        while (k < n && s[k] != QLatin1Char('>') && s[k] != QLatin1Char('<') && s[k] != QLatin1Char('\n')) {
            // Steps over an escaped character, so that "\>" does not end the destination. The
            // check on k + 1 keeps the double step from going past n.
            k += s[k] == QLatin1Char('\\') && k + 1 < n ? 2 : 1;
        }
        if (k >= n || s[k] != QLatin1Char('>')) {
            return false;
        }
        destination = QStringView(s).mid(j + 1, k - j - 1);
        j = k + 1;
    } else {
        const qsizetype start = j;
        int parens = 0;
        // Reads a destination without angle brackets up to a space, a control character or the
        // first ")" that has no partner. In "(a(b)c)" the inner pair takes `parens` to 1 and back
        // to 0, the last ")" ends the loop, and "a(b)c" is left.
        while (j < n && !s[j].isSpace() && s[j].category() != QChar::Other_Control) {
            const QChar c = s[j];
            if (c == QLatin1Char('\\') && j + 1 < n && isAsciiPunctuation(s[j + 1])) {
                j += 2;
                continue;
            }
            if (c == QLatin1Char('(')) {
                if (++parens > 32) {
                    return false;
                }
            } else if (c == QLatin1Char(')')) {
                if (parens == 0) {
                    break;
                }
                --parens;
            }
            ++j;
        }
        if (parens != 0) {
            return false;
        }
        destination = QStringView(s).mid(start, j - start);
    }
    const qsizetype afterDestination = j;
    while (j < n && isBlank(s[j])) {
        ++j;
    }
    // A title needs a blank before it; in "(<a>"t")" the quote fails the test for ")" further down
    // and there is no link. The title is read past and its text is not kept.
    if (j > afterDestination && j < n &&
        (s[j] == QLatin1Char('"') || s[j] == QLatin1Char('\'') || s[j] == QLatin1Char('('))) {
        const QChar open = s[j];
        const QChar close = open == QLatin1Char('(') ? QLatin1Char(')') : open;
        qsizetype k = j + 1;
        while (k < n && s[k] != close) {
            if (open == QLatin1Char('(') && s[k] == QLatin1Char('(')) {
                return false;
            }
            k += s[k] == QLatin1Char('\\') && k + 1 < n ? 2 : 1;
        }
        if (k >= n) {
            return false;
        }
        j = k + 1;
        while (j < n && isBlank(s[j])) {
            ++j;
        }
    }
    if (j >= n || s[j] != QLatin1Char(')')) {
        return false;
    }
    // The results are written only on success. An empty destination passes too: "[a]()" loses its
    // brackets, and its span has an empty link, which insertSpans shows as plain text.
    href = unescaped(destination);
    next = j + 1;
    return true;
}

// Parses one text, once: a second call of spans() would append the pieces again. It keeps a
// reference to the text, which must outlive it.
class InlineParser {
public:
    explicit InlineParser(const QString& s)
        : s_(s)
        , backticks_(s) {}

    // The order matters. The scan settles emphasis inside each link as the link closes, the call
    // with -1 pairs what is left in the whole text, and only then are all styles known to collect.
    std::vector<MarkdownText::Span> spans() {
        scan();
        processEmphasis(-1);
        return collect();
    }

private:
    // Extends the last piece if it is plain text and not below mergeFloor_. In "[a](x)b" the link
    // covers piece 1 and sets the floor to 2; without it "b" would join "a" and become part of the
    // link.
    void appendText(QStringView text) {
        // Text after a link or an autolink starts a piece of its own.
        if (qsizetype(pieces_.size()) > mergeFloor_ && pieces_.back().kind == Piece::plainText) {
            pieces_.back().text += text;
        } else {
            pieces_.push_back(Piece{Piece::plainText, text.toString()});
        }
    }

    void scan() {
        const QString& s = s_;
        qsizetype i = 0;
        while (i < s.size()) {
            const QChar c = s[i];
            if (c == QLatin1Char('\\') && i + 1 < s.size() && isAsciiPunctuation(s[i + 1])) {
                appendText(QStringView(s).mid(i + 1, 1));
                i += 2;
            } else if (c == QLatin1Char('`')) {
                const qsizetype run = runLength(s, i);
                // Only a run of the same length closes a code span: in "``a`b``" the single
                // backtick belongs to the code, which is "a`b".
                const qsizetype end = backticks_.next(run, i + run);
                if (end < 0) {
                    // The whole run becomes text at once; its tail is not tried as a shorter
                    // opener.
                    appendText(QStringView(s).mid(i, run));
                    i += run;
                    continue;
                }
                QString code = s.mid(i + run, end - i - run);
                code.replace(QLatin1Char('\n'), QLatin1Char(' '));
                // One space comes off each end, so code can begin or end with a backtick: "` `` `"
                // gives "``". Code made up of blanks alone keeps them.
                if (code.size() >= 2 && code.startsWith(QLatin1Char(' ')) &&
                    code.endsWith(QLatin1Char(' ')) && !code.trimmed().isEmpty()) {
                    code = code.mid(1, code.size() - 2);
                }
                pieces_.push_back(Piece{Piece::codeSpan, code});
                i = end + run;
            } else if (c == QLatin1Char('*') || c == QLatin1Char('_') || c == QLatin1Char('~')) {
                const qsizetype run = runLength(s, i);
                // Longer runs are plain text, so a tilde delimiter has a count of 1 or 2.
                if (c == QLatin1Char('~') && run > 2) {
                    appendText(QStringView(s).mid(i, run));
                    i += run;
                    continue;
                }
                pushDelimiter(i, run);
                i += run;
            } else if (c == QLatin1Char('[')) {
                pieces_.push_back(Piece{Piece::linkOpener, QStringLiteral("[")});
                // Notes the delimiter stack and the link count as they are now, before anything
                // inside the brackets changes them; closeBracket relies on both.
                brackets_.push_back(Bracket{qsizetype(pieces_.size()) - 1, top_, links_});
                ++i;
            } else if (c == QLatin1Char(']')) {
                i = closeBracket(i);
            } else if (c == QLatin1Char('<')) {
                const qsizetype end = autolinkEnd(i);
                if (end > 0) {
                    // `end` lies after the ">", so both brackets come off the length: for "<ab:c>"
                    // at 0, `end` is 6 and the 4 characters "ab:c" remain.
                    const QString address = s.mid(i + 1, end - i - 2);
                    pieces_.push_back(Piece{Piece::plainText, address, false, address});
                    mergeFloor_ = qsizetype(pieces_.size());
                    i = end;
                } else {
                    appendText(QStringView(s).mid(i, 1));
                    ++i;
                }
            } else {
                // Begins one further on because a backslash that escapes nothing can stand at `i`.
                // It is special, and starting at `i` would take no text and loop forever.
                qsizetype end = i + 1;
                while (end < s.size() && !isSpecial(s[end])) {
                    ++end;
                }
                appendText(QStringView(s).mid(i, end - i));
                i = end;
            }
        }
    }

    // "<scheme:address>" at `i`: the index after its ">", or -1. A scheme has 2 to 32 letters,
    // digits, "+", "." or "-" and starts with a letter; the address has no blanks and no "<".
    qsizetype autolinkEnd(qsizetype i) const {
        const QString& s = s_;
        const auto isLetter = [](QChar c) {
            return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                   (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
        };
        qsizetype j = i + 1;
        if (j >= s.size() || !isLetter(s[j])) {
            return -1;
        }
        ++j;
        while (j < s.size() && j - i - 1 < 32 &&
               (isLetter(s[j]) || (s[j] >= QLatin1Char('0') && s[j] <= QLatin1Char('9')) ||
                s[j] == QLatin1Char('+') || s[j] == QLatin1Char('.') || s[j] == QLatin1Char('-'))) {
            ++j;
        }
        // The loop stops after 32 characters, so a longer scheme meets something other than ":"
        // here and fails.
        if (j - i - 1 < 2 || j >= s.size() || s[j] != QLatin1Char(':')) {
            return -1;
        }
        for (++j; j < s.size(); ++j) {
            const QChar c = s[j];
            if (c == QLatin1Char('>')) {
                return j + 1;
            }
            if (c == QLatin1Char('<') || c.isSpace()) {
                return -1;
            }
        }
        return -1;
    }

    // Must name every character that has a branch of its own in scan; one left out would be
    // swallowed by the plain text before it.
    static bool isSpecial(QChar c) {
        switch (c.unicode()) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '~':
        case '[':
        case ']':
        case '<':
            return true;
        default:
            return false;
        }
    }

    // Decides from the characters on either side whether a run can open or close emphasis, then
    // puts it on top of the stack. The ends of the text count as white space.
    void pushDelimiter(qsizetype i, qsizetype run) {
        const QString& s = s_;
        const QChar c = s[i];
        const bool startOfText = i == 0;
        const bool endOfText = i + run >= s.size();
        const QChar before = startOfText ? QChar() : s[i - 1];
        const QChar after = endOfText ? QChar() : s[i + run];
        const bool spaceBefore = startOfText || before.isSpace();
        const bool spaceAfter = endOfText || after.isSpace();
        const bool punctBefore = !startOfText && isPunctuation(before);
        const bool punctAfter = !endOfText && isPunctuation(after);
        // A run opens towards text that follows it directly. If punctuation follows, a space or
        // punctuation must also come before: in a*"b"* the first star has a letter before and a
        // quote after, so it cannot open.
        const bool leftFlanking = !spaceAfter && (!punctAfter || spaceBefore || punctBefore);
        const bool rightFlanking = !spaceBefore && (!punctBefore || spaceAfter || punctAfter);
        Delimiter d{qsizetype(pieces_.size()), c, int(run), int(run), leftFlanking, rightFlanking};
        if (c == QLatin1Char('_')) {
            // Underscores inside a word do nothing: in "snake_case" the run leans on both sides
            // with no punctuation around it, so it can neither open nor close. A star in that
            // place could do both.
            d.canOpen = leftFlanking && (!rightFlanking || punctBefore);
            d.canClose = rightFlanking && (!leftFlanking || punctAfter);
        }
        // Fills the very index that `d` took from pieces_.size() above, so no other piece may be
        // pushed in between.
        pieces_.push_back(Piece{Piece::delimiterRun, s.mid(i, run)});
        d.previous = top_;
        delimiters_.push_back(d);
        const qsizetype index = qsizetype(delimiters_.size()) - 1;
        if (top_ >= 0) {
            delimiters_[size_t(top_)].next = index;
        }
        top_ = index;
    }

    // Unlinks the entry but leaves it in the vector, since indexes held by neighbours and open
    // brackets must keep their meaning.
    void removeDelimiter(qsizetype index) {
        Delimiter& d = delimiters_[size_t(index)];
        if (d.previous >= 0) {
            delimiters_[size_t(d.previous)].next = d.next;
        }
        if (d.next >= 0) {
            delimiters_[size_t(d.next)].previous = d.previous;
        }
        if (top_ == index) {
            top_ = d.previous;
        }
    }

    // The first delimiter above `bottom` (-1: the whole stack), or -1.
    qsizetype firstAbove(qsizetype bottom) const {
        // The delimiter a bracket remembers is still linked when the bracket closes: links inside
        // it remove only delimiters above their own bottom, which is never lower.
        if (bottom >= 0) {
            return delimiters_[size_t(bottom)].next;
        }
        qsizetype first = top_;
        while (first >= 0 && delimiters_[size_t(first)].previous >= 0) {
            first = delimiters_[size_t(first)].previous;
        }
        return first;
    }

    static size_t bottomSlot(const Delimiter& d) {
        const size_t character = d.character == QLatin1Char('*')   ? 0
                                 : d.character == QLatin1Char('_') ? 1
                                                                   : 2;
        // Gives each mix of character, ability to open and length modulo 3 its own slot, 3 * 2 * 3
        // = 18 in all. A "_" of length 1 that can also open gets (1 * 2 + 1) * 3 + 1 = 10.
        return (character * 2 + (d.canOpen ? 1 : 0)) * 3 + size_t(d.original % 3);
    }

    // Walks the delimiters above `bottom` from left to right and pairs each closer with the
    // nearest opener that fits. Closing a link passes the delimiter below its "[", so in
    // "*[a*](x)" the inner star cannot reach the outer one. Afterwards the stack ends at `bottom`.
    void processEmphasis(qsizetype bottom) {
        // Below these no opener for a closer of that kind was found before: never look again.
        std::array<qsizetype, 18> openersBottom;
        openersBottom.fill(bottom);
        qsizetype current = firstAbove(bottom);
        while (current >= 0) {
            Delimiter& closer = delimiters_[size_t(current)];
            if (!closer.canClose) {
                current = closer.next;
                continue;
            }
            const size_t slot = bottomSlot(closer);
            qsizetype found = -1;
            // Indexes grow with the position in the text, so comparing them is enough to tell
            // which delimiter lies deeper.
            for (qsizetype k = closer.previous; k >= 0 && k > bottom && k > openersBottom[slot];
                 k = delimiters_[size_t(k)].previous) {
                const Delimiter& opener = delimiters_[size_t(k)];
                if (!opener.canOpen || opener.character != closer.character) {
                    continue;
                }
                if (closer.character == QLatin1Char('~')) {
                    if (opener.count != closer.count) {
                        // Tildes pair only in equal numbers; "~~a~" stays text.
                        continue;
                    }
                } else if ((opener.canClose || closer.canOpen) &&
                           (opener.original + closer.original) % 3 == 0 &&
                           !(opener.original % 3 == 0 && closer.original % 3 == 0)) {
                    // The rule of three. In "*a**b*" the middle run can both open and close, and 1
                    // + 2 is divisible by 3, so it pairs with neither star. The outer stars pair
                    // with each other, and "a**b" is emphasized.
                    continue;
                }
                found = k;
                break;
            }
            if (found < 0) {
                // Later closers of the same kind need not search below this point again, which
                // keeps long rows of unmatched delimiters from costing quadratic time.
                openersBottom[slot] = closer.previous;
                const qsizetype next = closer.next;
                // A run that can also open stays in the list, as a later closer may still use it.
                if (!closer.canOpen) {
                    removeDelimiter(current);
                }
                current = next;
                continue;
            }
            Delimiter& opener = delimiters_[size_t(found)];
            const bool tilde = closer.character == QLatin1Char('~');
            // Two characters make strong, one makes emphasis. "***a***" first uses 2 on each side;
            // the closer has 1 left, stays current and pairs once more, so "a" is both strong and
            // emphasized.
            const int use = tilde ? closer.count : (opener.count >= 2 && closer.count >= 2 ? 2 : 1);
            styles_.push_back(Styled{opener.piece + 1,
                                     closer.piece - 1,
                                     tilde      ? strikeFlag
                                     : use == 2 ? strongFlag
                                                : emphasisFlag,
                                     {}});
            opener.count -= use;
            closer.count -= use;
            // Characters left over remain in the piece and show: "**a*" gives a literal "*"
            // followed by an emphasized "a".
            pieces_[size_t(opener.piece)].text.chop(use);
            pieces_[size_t(closer.piece)].text.chop(use);
            // Delimiters between the two can no longer match anything.
            opener.next = current;
            closer.previous = found;
            if (opener.count == 0) {
                removeDelimiter(found);
            }
            if (closer.count == 0) {
                const qsizetype next = closer.next;
                removeDelimiter(current);
                current = next;
            }
        }
        // Whatever is left above the bottom stays text.
        if (bottom >= 0) {
            // Cuts off the removed entries; otherwise a later firstAbove could step from `bottom`
            // into delimiters that are already dealt with.
            delimiters_[size_t(bottom)].next = -1;
        }
        top_ = bottom;
    }

    // Handles "]" and returns where the scan goes on. The innermost open "[" is used up either
    // way; if no link results, both brackets show as text and the scan continues right after the
    // "]".
    qsizetype closeBracket(qsizetype i) {
        if (brackets_.empty()) {
            appendText(QStringView(s_).mid(i, 1));
            return i + 1;
        }
        const Bracket opener = brackets_.back();
        brackets_.pop_back();
        QString href;
        qsizetype next = 0;
        // A changed count means a link was made after this "[". In "[a [b](x) c](y)" the inner
        // link raises links_ from 0 to 1, so the outer pair, which noted 0, stays text.
        if (opener.linksBefore != links_ || !parseDestination(s_, i + 1, href, next)) {
            appendText(QStringView(s_).mid(i, 1));
            return i + 1;
        }
        // Has to run while the stack still holds just the link's own delimiters above the
        // remembered one; text after the link would add more.
        processEmphasis(opener.delimitersBelow);
        pieces_[size_t(opener.piece)].hidden = true;
        styles_.push_back(Styled{opener.piece + 1, qsizetype(pieces_.size()) - 1, 0, href});
        ++links_;
        mergeFloor_ = qsizetype(pieces_.size());
        return next;
    }

    std::vector<MarkdownText::Span> collect() const {
        // A sweep over the pieces: each style adds one where it starts and takes one away after
        // it ends.
        const size_t n = pieces_.size();
        // One slot more than there are pieces, because a style that ends at the last piece is
        // taken away at index n.
        std::vector<std::array<int, 3>> changes(n + 1, std::array<int, 3>{0, 0, 0});
        std::vector<const QString*> linkStarts(n + 1, nullptr);
        std::vector<bool> linkEnds(n + 1, false);
        for (const Styled& style : styles_) {
            if (style.first > style.last) {
                continue;
            }
            if (style.flag == 0) {
                // Points into styles_, which no longer grows once collect runs.
                linkStarts[size_t(style.first)] = &style.link;
                linkEnds[size_t(style.last) + 1] = true;
                continue;
            }
            const size_t which = style.flag == strongFlag ? 0 : style.flag == emphasisFlag ? 1 : 2;
            ++changes[size_t(style.first)][which];
            --changes[size_t(style.last) + 1][which];
        }
        std::vector<MarkdownText::Span> spans;
        std::array<int, 3> active{0, 0, 0};
        const QString* link = nullptr;
        for (size_t k = 0; k < n; ++k) {
            if (linkEnds[k]) {
                link = nullptr;
            }
            if (linkStarts[k]) {
                link = linkStarts[k];
            }
            for (size_t f = 0; f < 3; ++f) {
                // Counts instead of switches, because a style can nest in itself: in "*a *b* c*"
                // the count goes 1, 2, 1, and " c" stays emphasized after the inner pair ends.
                active[f] += changes[k][f];
            }
            const Piece& piece = pieces_[k];
            if (piece.hidden) {
                continue;
            }
            MarkdownText::Span span{piece.text};
            span.strong = active[0] > 0;
            span.emphasis = active[1] > 0;
            span.strikethrough = active[2] > 0;
            span.code = piece.kind == Piece::codeSpan;
            if (!piece.autolink.isEmpty()) {
                span.link = piece.autolink;
            } else if (link) {
                span.link = *link;
            }
            appendSpan(spans, std::move(span));
        }
        return spans;
    }

    const QString& s_;
    BacktickRuns backticks_;
    std::vector<Piece> pieces_;
    std::vector<Delimiter> delimiters_;
    qsizetype top_ = -1;
    std::vector<Bracket> brackets_;
    int links_ = 0;
    // Pieces below this index take no more text.
    qsizetype mergeFloor_ = 0;
    std::vector<Styled> styles_;
};

std::vector<MarkdownText::Span> parse(const QString& s) {
    return InlineParser(s).spans();
}

const QChar bulletCharacter(0x2022);
const QChar emptyBox(0x2610);
const QChar tickedBox(0x2611);

void insertSpans(QTextCursor& cursor, const std::vector<MarkdownText::Span>& spans,
                 const QTextCharFormat& base, const QPalette& palette) {
    for (const MarkdownText::Span& span : spans) {
        // Each span starts from `base` again, so no style carries over into the next one.
        QTextCharFormat format = base;
        if (span.strong) {
            format.setFontWeight(QFont::Bold);
        }
        if (span.emphasis) {
            format.setFontItalic(true);
        }
        if (span.strikethrough) {
            format.setFontStrikeOut(true);
        }
        if (span.code) {
            // Takes only the families of the system's fixed font; size and weight stay, so code in
            // a heading keeps the heading's size.
            format.setFontFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
            format.setFontFixedPitch(true);
        }
        if (!span.link.isEmpty()) {
            format.setAnchor(true);
            format.setAnchorHref(span.link);
            format.setForeground(palette.color(QPalette::Link));
            format.setFontUnderline(true);
        }
        cursor.insertText(span.text, format);
    }
}

} // namespace

MarkdownText::MarkdownText(QWidget* parent)
    : QTextBrowser(parent) {
    // Keeps the browser from loading a clicked link into itself in place of the text. The signal
    // anchorClicked still comes, and openLink decides.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setUndoRedoEnabled(false);
    viewport()->setAutoFillBackground(false);
    document()->setUndoRedoEnabled(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openLink(url); });
}

// The first call starts at the top; later ones keep the reader's place. The lines are stored
// because a font or palette change has to render them again.
void MarkdownText::setLines(const QStringList& lines) {
    lines_ = lines;
    if (hasLines_) {
        rebuild();
    } else {
        hasLines_ = true;
        render(document(), lines_, font(), palette());
        TextPlace::toTop(*this);
    }
}

void MarkdownText::rebuild() {
    // Taken before render, which clears the document and with it the position.
    const TextPlace place = TextPlace::of(*this);
    render(document(), lines_, font(), palette());
    place.restore(*this);
}

void MarkdownText::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    // Fonts and colours are written into the document's formats by render, so existing text would
    // not follow a change by itself.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        rebuild();
    }
}

void MarkdownText::showEvent(QShowEvent* event) {
    // Shown for the first time, a text view scrolls its cursor into view before it has its size;
    // the reader's place holds instead.
    const int scroll = verticalScrollBar()->value();
    QTextBrowser::showEvent(event);
    verticalScrollBar()->setValue(scroll);
}

QSize MarkdownText::sizeHint() const {
    return QSize(400, 200);
}

MarkdownText::Line MarkdownText::line(const QString& text) {
    const QString t = trimmedHorizontally(text);
    if (t.startsWith(QLatin1Char('#'))) {
        qsizetype i = 0;
        while (i < t.size() && t[i] == QLatin1Char('#')) {
            ++i;
        }
        // All levels look alike, and no space is needed: "#tag" is a heading "tag". A line of "#"
        // alone still yields an empty heading.
        return Line{Line::heading, false, trimmedHorizontally(QStringView(t).mid(i))};
    }
    // Tested before the bullet, whose "- " matches these lines too. From "- [x] Done" the text is
    // " Done"; its space separates it from the box. "[X]" with a capital is not matched and
    // becomes a bullet.
    if (t.startsWith(QLatin1String("- [ ]")) || t.startsWith(QLatin1String("- [x]"))) {
        return Line{Line::task, t[3] == QLatin1Char('x'), t.mid(5)};
    }
    if (t.startsWith(QLatin1String("- ")) || t.startsWith(QLatin1String("* "))) {
        return Line{Line::bullet, false, t.mid(2)};
    }
    if (t.isEmpty()) {
        return Line{Line::nothing};
    }
    return Line{Line::plain, false, t};
}

std::vector<MarkdownText::Span> MarkdownText::inlineSpans(const QString& text) {
    return parse(text);
}

void MarkdownText::render(QTextDocument* document, const QStringList& lines, const QFont& font,
                          const QPalette& palette) {
    document->clear();
    document->setDefaultFont(font);
    QTextCursor cursor(document);
    // Groups all the insertions, so the document is laid out once at the end and not after each
    // step.
    cursor.beginEditBlock();
    QTextCharFormat base;
    base.setFont(font);
    base.setForeground(palette.color(QPalette::Text));
    const QFontMetricsF metrics(font);
    bool first = true;
    for (const QString& text : lines) {
        const Line entry = line(text);
        if (entry.kind == Line::nothing) {
            continue;
        }
        QTextBlockFormat block;
        // The first entry gets no gap unless it is a heading, which gets 8; later entries get 4,
        // later headings 12.
        block.setTopMargin((first ? 0 : 4) + (entry.kind == Line::heading ? 8 : 0));
        if (entry.kind == Line::bullet || entry.kind == Line::task) {
            // A hanging indent keeps wrapped lines of an entry beside its marker.
            const QChar marker = entry.kind == Line::bullet ? bulletCharacter
                                 : entry.done               ? tickedBox
                                                            : emptyBox;
            const qreal indent = metrics.horizontalAdvance(marker) + (entry.kind == Line::bullet ? 6 : 0);
            block.setLeftMargin(indent);
            // The first line moves back by the margin, so the marker starts at 0. With a bullet 7
            // wide the indent is 13, and the tab after the bullet carries the text there.
            block.setTextIndent(-indent);
            block.setTabPositions({QTextOption::Tab(indent, QTextOption::LeftTab)});
        }
        if (first) {
            // A cleared document still has one empty block; inserting another for the first entry
            // would leave a blank line on top.
            cursor.setBlockFormat(block);
        } else {
            cursor.insertBlock(block);
        }
        first = false;
        QTextCharFormat format = base;
        switch (entry.kind) {
        case Line::heading:
            format.setFont(DetailStyle::headlineFont(font));
            break;
        case Line::task:
            // The marker takes `base`, so styles within the entry do not reach it.
            cursor.insertText(QString(entry.done ? tickedBox : emptyBox), base);
            break;
        case Line::bullet:
            cursor.insertText(QString(bulletCharacter) + QLatin1Char('\t'), base);
            break;
        case Line::plain:
        case Line::nothing:
            break;
        }
        insertSpans(cursor, inlineSpans(entry.text), format, palette);
    }
    cursor.endEditBlock();
}

// Opens web addresses only. The parser accepts other schemes, so "<mailto:a>" is drawn as a link
// but a click on it does nothing; a link without a scheme is refused as well.
bool MarkdownText::openLink(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace Sesvira
