/*
 * Tests the Markdown view from its parser up to the widget. Lines are first sorted into kinds,
 * then their text is split into styled spans, and render() turns both into blocks of a
 * QTextDocument; each of these steps is tested without a window. The later tests show the widget
 * and click links, copy text with the keyboard and save screenshots. One test feeds the span
 * parser very long, badly nested input and limits the processor time it may take.
 */
#include "Sesvira/views/common/MarkdownText.h"

#include "SesviraKit/ai/SummaryText.h"
#include "program/views/DetailTestSupport.h"
#include "support/ThreadCpuTime.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

using Sesvira::MarkdownText;
using Line = MarkdownText::Line;
using Span = MarkdownText::Span;

namespace {

// One input line with the kind, the done flag and the remaining text it should give.
struct LineCase {
    QString input;
    Line expected;
};

TEST(MarkdownTextTest, ClassifiesEachLineByItsTrimmedPrefix) {
    // Headings need no space after the hashes, but a bullet does: "-a" stays plain. Just the
    // marker is cut off after trimming: "\t-  zwei" becomes "-  zwei", loses "- " and keeps "
    // zwei" with one space. A task keeps the space after its bracket in the same way. The capital
    // X does not make a task, so "- [X] a" is a bullet with the text "[X] a".
    const std::vector<LineCase> cases = {
        {QStringLiteral("  ## Titel  "), {Line::heading, false, QStringLiteral("Titel")}},
        {QStringLiteral("#Titel"), {Line::heading, false, QStringLiteral("Titel")}},
        {QStringLiteral("##Titel"), {Line::heading, false, QStringLiteral("Titel")}},
        {QStringLiteral("### Titel"), {Line::heading, false, QStringLiteral("Titel")}},
        {QStringLiteral("#"), {Line::heading, false, QString()}},
        {QStringLiteral("###"), {Line::heading, false, QString()}},
        {QStringLiteral("- [x] Erledigt"), {Line::task, true, QStringLiteral(" Erledigt")}},
        {QStringLiteral("- [ ] Offen"), {Line::task, false, QStringLiteral(" Offen")}},
        {QStringLiteral("- [X] a"), {Line::bullet, false, QStringLiteral("[X] a")}},
        {QStringLiteral("* a"), {Line::bullet, false, QStringLiteral("a")}},
        {QStringLiteral("- a"), {Line::bullet, false, QStringLiteral("a")}},
        {QStringLiteral("\t-  zwei"), {Line::bullet, false, QStringLiteral(" zwei")}},
        {QStringLiteral("-a"), {Line::plain, false, QStringLiteral("-a")}},
        {QStringLiteral("*kursiv*"), {Line::plain, false, QStringLiteral("*kursiv*")}},
        {QStringLiteral(" \t "), {Line::nothing}},
        {QString(), {Line::nothing}},
        {QStringLiteral("1. Punkt"), {Line::plain, false, QStringLiteral("1. Punkt")}},
        {QStringLiteral("> Zitat"), {Line::plain, false, QStringLiteral("> Zitat")}},
        {QStringLiteral("---"), {Line::plain, false, QStringLiteral("---")}},
        {QStringLiteral("| a | b |"), {Line::plain, false, QStringLiteral("| a | b |")}},
        {QStringLiteral("    eingerückt"), {Line::plain, false, QStringLiteral("eingerückt")}},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(MarkdownText::line(c.input), c.expected) << c.input.toStdString();
    }
}

// A span with no style flag and no link set. Text that matches no marker is expected in this form.
Span plain(const QString& text) {
    return Span{text};
}

// Checks the exact list of spans for each input, so it also shows where neighbouring text must be
// merged: "**offen" has to come back as one plain span, not as stars and a word apart.
TEST(MarkdownTextTest, ParsesInlineElementsAndLeavesTheRestAsTyped) {
    Span italic{QStringLiteral("kursiv")};
    italic.emphasis = true;
    Span bold{QStringLiteral("fett")};
    bold.strong = true;
    Span code{QStringLiteral("code")};
    code.code = true;
    Span gone{QStringLiteral("weg")};
    gone.strikethrough = true;
    Span both{QStringLiteral("beides")};
    both.strong = true;
    both.emphasis = true;
    Span link{QStringLiteral("Seite")};
    link.link = QStringLiteral("https://example.org");
    Span starsInCode{QStringLiteral("a*b*")};
    starsInCode.code = true;
    Span underscored{QStringLiteral("a")};
    underscored.emphasis = true;

    // Combined markers set two flags on one span, as in "***beides***". Markers inside code stay
    // text, a backslash removes the meaning of the next marker and is itself dropped, and HTML
    // tags and repeated spaces are left as typed. Underscores within a word and stars with spaces
    // on both sides open nothing.
    const std::vector<std::pair<QString, std::vector<Span>>> cases = {
        {QStringLiteral("*kursiv*"), {italic}},
        {QStringLiteral("_a_"), {underscored}},
        {QStringLiteral("**fett** und `code`"), {bold, plain(QStringLiteral(" und ")), code}},
        {QStringLiteral("~~weg~~"), {gone}},
        {QStringLiteral("***beides***"), {both}},
        {QStringLiteral("`a*b*`"), {starsInCode}},
        {QStringLiteral("[Seite](https://example.org)"), {link}},
        {QStringLiteral("<b>x</b>"), {plain(QStringLiteral("<b>x</b>"))}},
        {QStringLiteral("a   b\tc"), {plain(QStringLiteral("a   b\tc"))}},
        {QStringLiteral("\\*kein\\* \\`Code\\`"), {plain(QStringLiteral("*kein* `Code`"))}},
        {QStringLiteral("**offen"), {plain(QStringLiteral("**offen"))}},
        {QStringLiteral("snake_case_name"), {plain(QStringLiteral("snake_case_name"))}},
        {QStringLiteral("2 * 3 * 4"), {plain(QStringLiteral("2 * 3 * 4"))}},
        {QStringLiteral("[kein Link] (x)"), {plain(QStringLiteral("[kein Link] (x)"))}},
        {QStringLiteral("`offen"), {plain(QStringLiteral("`offen"))}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(MarkdownText::inlineSpans(input), expected) << input.toStdString();
    }
}

// Text that a server or a model may send, made to stall a parser that looks back or ahead for
// every delimiter: each parses in one pass, as typed where nothing matches.
TEST(MarkdownTextTest, HostileInlineTextParsesInOnePass) {
    QString backtickRuns; // runs of 1, 2, 3 … backticks, none of them closed
    // Each run has a length of its own, so no run can close another. A loop up to length n gives
    // n(n + 3) / 2 characters; 705 gives 249,570, so it stops after length 706 with 250,277.
    for (int length = 1; backtickRuns.size() < 250000; ++length) {
        backtickRuns += QString(length, QLatin1Char('`')) + QLatin1Char('a');
    }
    // A link cannot contain another link, so just the innermost pair becomes one. Of 10,000 nested
    // pairs, 9,999 opening brackets stay as text before it and 9,999 endings after it.
    Span innermost{QStringLiteral("a")};
    innermost.link = QStringLiteral("u");
    // 100,000 stars on each side make 50,000 nested pairs of strong emphasis. They collapse into
    // one span, because strong is a flag and has no depth.
    Span deepStrong{QStringLiteral("a")};
    deepStrong.strong = true;
    struct Case {
        const char* what;
        QString input;
        std::vector<Span> expected; // empty: the input as typed
    };
    const std::vector<Case> cases = {
        {"links nested 10,000 deep",
         QString("[").repeated(10000) + "a" + QString("](u)").repeated(10000),
         {plain(QString("[").repeated(9999)), innermost, plain(QString("](u)").repeated(9999))}},
        {"links nested 100,000 deep",
         QString("[").repeated(100000) + "a" + QString("](u)").repeated(100000),
         {plain(QString("[").repeated(99999)), innermost, plain(QString("](u)").repeated(99999))}},
        {"_a* 100,000 times", QString("_a*").repeated(100000), {}},
        {"[ 200,000 times", QString("[").repeated(200000), {}},
        {"[a]( 100,000 times", QString("[a](").repeated(100000), {}},
        {"[a](< 60,000 times", QString("[a](<").repeated(60000), {}},
        {"[a](b \" 50,000 times", QString("[a](b \"").repeated(50000), {}},
        {"<a: 100,000 times", QString("<a:").repeated(100000), {}},
        {"backtick runs that never close", backtickRuns, {}},
        {"strong emphasis nested 50,000 deep",
         QString("*").repeated(100000) + "a" + QString("*").repeated(100000),
         {deepStrong}},
        {"openers and closers that cannot meet", QString("*a_ ").repeated(75000), {}},
    };
    for (const Case& c : cases) {
        // Starts counting just before the parse. The time is read before the spans are compared,
        // so the comparison is not charged to the parser.
        const SesviraTest::ThreadCpuTime cpu;
        const std::vector<Span> spans = MarkdownText::inlineSpans(c.input);
        // The thread's own processor time, which waiting for a core on a busy machine leaves alone;
        // looking back or ahead took seconds to minutes of it here.
        EXPECT_LT(cpu.elapsedMs(), 1000) << c.what;
        // An empty expected list stands for the whole input as a single plain span, which saves
        // writing the long strings twice.
        EXPECT_EQ(spans, c.expected.empty() ? std::vector<Span>{plain(c.input)} : c.expected) << c.what;
    }
}

TEST(MarkdownTextTest, BuildsOneEntryPerShownLine) {
    QTextDocument document;
    const QFont font = QApplication::font();
    MarkdownText::render(&document,
                         {QStringLiteral("  ## Titel  "), QString(), QString(),
                          QStringLiteral("- [x] Erledigt"), QStringLiteral("- [ ] Offen"),
                          QStringLiteral("* a"), QStringLiteral(" \t "),
                          QStringLiteral("**fett** und `code`"), QStringLiteral("<b>x</b>")},
                         font, QApplication::palette());

    // Nine lines go in; the two empty ones and the one of blanks drop out, which leaves six
    // blocks. The check is fatal because the steps below walk from block to block.
    ASSERT_EQ(document.blockCount(), 6) << "empty lines add no entry";
    const QTextBlock heading = document.firstBlock();
    EXPECT_EQ(heading.text(), QStringLiteral("Titel"));
    // The font is read from the first text fragment, since weight and size are set on the
    // characters and not on the block.
    const QTextCharFormat headingFormat = heading.begin().fragment().charFormat();
    EXPECT_EQ(headingFormat.fontWeight(), QFont::Bold);
    EXPECT_GT(headingFormat.font().pointSizeF(), font.pointSizeF());
    EXPECT_EQ(heading.blockFormat().topMargin(), 8);

    const QTextBlock done = heading.next();
    // The box replaces "- [x]", and the space after it comes from the line's own text. A bullet
    // gets a tab after its sign instead.
    EXPECT_EQ(done.text(), QString(QChar(0x2611)) + QStringLiteral(" Erledigt"));
    EXPECT_EQ(done.blockFormat().topMargin(), 4) << "two empty lines leave no gap";
    EXPECT_EQ(done.next().text(), QString(QChar(0x2610)) + QStringLiteral(" Offen"));
    EXPECT_EQ(done.next().next().text(), QString(QChar(0x2022)) + QStringLiteral("\ta"));

    const QTextBlock styled = done.next().next().next();
    EXPECT_EQ(styled.text(), QStringLiteral("fett und code"));
    std::vector<QTextCharFormat> formats;
    // A block's iterator moves over stretches of equal format, so this line yields three: "fett",
    // " und " and "code".
    for (auto it = styled.begin(); !it.atEnd(); ++it) {
        formats.push_back(it.fragment().charFormat());
    }
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].fontWeight(), QFont::Bold);
    EXPECT_NE(formats[1].fontWeight(), QFont::Bold);
    EXPECT_TRUE(formats[2].fontFixedPitch());
    EXPECT_EQ(styled.next().text(), QStringLiteral("<b>x</b>"));
}

// The point of the middle of the first character of `text` in the widget's viewport.
QPoint pointOf(MarkdownText& view, const QString& text) {
    // The search starts at the top of the document and takes the first match, so the text passed
    // in must not occur earlier. Setting the position also drops the selection that find() made.
    QTextCursor cursor = view.document()->find(text);
    cursor.setPosition(cursor.selectionStart() + 1);
    return view.cursorRect(cursor).center();
}

// Clicks one web link and two links with other schemes. The recorders take the place of the
// programs that the desktop would start, so the test can count what was opened. The smb and file
// schemes share one recorder, which has to stay empty.
TEST(MarkdownTextTest, OpensOnlyWebLinks) {
    DetailTest::UrlRecorder web;
    DetailTest::UrlRecorder other;
    // Qt looks up the slot by its name, so the string must match the recorder's open().
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &web, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("smb"), &other, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &other, "open");

    MarkdownText view;
    view.resize(400, 200);
    view.setLines({QStringLiteral("[Seite](https://example.org) und [x](smb://server/a)"),
                   QStringLiteral("[lokal](file:///etc/passwd)")});
    view.show();
    // The click positions come from the text layout, so the view has to be on screen at its final
    // size first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pointOf(view, QStringLiteral("Seite")));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pointOf(view, QStringLiteral("x")));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pointOf(view, QStringLiteral("lokal")));

    ASSERT_EQ(web.urls.size(), 1u);
    EXPECT_EQ(web.urls[0], QUrl(QStringLiteral("https://example.org")));
    EXPECT_TRUE(other.urls.empty());
    // The handlers belong to the whole process while the recorders are locals, so they are taken
    // out before the recorders go.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("smb"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Uses the real shortcuts, Ctrl+A and Ctrl+C, so the key handling of the view is tested along with
// the text.
TEST(MarkdownTextTest, CopiesTheRenderedTextWithoutMarkers) {
    MarkdownText view;
    view.resize(500, 300);
    view.setLines({QStringLiteral("## Ergebnis"), QStringLiteral("**fett** und `code` und *schräg*"),
                   QStringLiteral("- [ ] Aufgabe")});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The view takes the focus as it would for a reader who clicks into it before pressing the
    // keys.
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    // Blocks are joined by a line break. Hashes, stars and backticks are gone, but the box is part
    // of the document's text and is copied with it.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Ergebnis\nfett und code und schräg\n") +
                                                     QChar(0x2610) + QStringLiteral(" Aufgabe"));
}

// Saves two pictures for a person to look at; nothing in them is compared here. The first holds a
// mix of known and unknown markers.
TEST(MarkdownTextTest, Screenshot) {
    MarkdownText view;
    view.resize(520, 420);
    view.setMarkdown(QStringLiteral(
        "## Überblick\nDas Team bespricht den **Zeitplan** und die `API`-Änderungen.\n\n## Beschlüsse\n"
        "- Der Start wird auf *Montag* verschoben, weil die Tests noch nicht stabil laufen und das Team "
        "mehr Zeit für die Abnahme braucht.\n* ~~Alte Variante~~ entfällt\n- [X] kein Task\n\n## Aufgaben\n"
        "- [x] Protokoll verschicken\n- [ ] Angebot bei [Lieferant](https://example.org) anfragen\n"
        "1. Punkt\n> Zitat\n<b>x</b>   drei Leerzeichen"));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    SesviraTest::saveScreenshot(view, QStringLiteral("summary-markdown"));

    // Emphasis inside emphasis and links, and the end of a summary cut to its length.
    const QString line = QStringLiteral("- ***Wichtig:*** __Budget__ und _Plan_ mit `a*b*` und "
                                        "[Seite *kursiv*](https://example.org), *offen\n");
    // The line is repeated 3,000 times to go past the length limit. Each copy ends in "*offen", a
    // star that nothing closes, so such text also stands near the cut.
    view.setMarkdown(SesviraKit::SummaryText::cutToLength(line.repeated(3000)));
    // The effect of the cut is at the end of the text, so the view scrolls there before the
    // picture is taken.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    QApplication::processEvents();
    SesviraTest::saveScreenshot(view, QStringLiteral("summary-markdown-cut"));
}

} // namespace
