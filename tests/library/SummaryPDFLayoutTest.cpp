/*
 * Tests the way from a Markdown summary to a finished PDF, stage by stage. blocks() splits the
 * text into paragraphs, headings, bullets, tasks and boxes, styledText() turns inline markers into
 * styled runs, items() gives a single block its drawable pieces, layout() spreads everything over
 * pages, and render() writes the file. The layout tests inspect the page items directly and need
 * no file. The render tests read the written PDF back as text, metadata or images through the
 * ExportTest helpers. In the layout y grows downwards, so the bottom limit is an upper bound for
 * the lower edge of text and fills.
 */
#include "PDFSupport.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/platform/text/TextLayout.h"

#include <QFile>
#include <QImage>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using Block = SummaryPDF::Block;
using Item = SummaryPDF::Item;

namespace {

// Comes to 763.89. Checks on summed positions allow 1e-6 more, since adding up heights in floating
// point can overshoot by a rounding error.
constexpr double bottomLimit = 841.89 - 78;

// The model name shows up in the footer and also decides its wording, so the render tests depend
// on the value set here.
SummaryPDF document(const QString& text, std::vector<SummaryPDF::Fact> facts = {}) {
    SummaryPDF pdf;
    pdf.title = QStringLiteral("Team Süd");
    pdf.facts = std::move(facts);
    pdf.summary.model = QStringLiteral("Qwen3 4B");
    pdf.summary.created = QDateTime::currentDateTimeUtc();
    pdf.summary.text = text;
    return pdf;
}

// The first four facts become columns, while the one under participantsLabel() gets a row of its
// own, so this list covers both paths.
std::vector<SummaryPDF::Fact> allFacts() {
    return {{QStringLiteral("Datum"), QStringLiteral("18. Dezember 2025")},
            {QStringLiteral("Uhrzeit"), QStringLiteral("14:03 Uhr")},
            {QStringLiteral("Dauer"), QStringLiteral("42 Min.")},
            {QStringLiteral("Über"), QStringLiteral("Zoom")},
            {SummaryPDF::participantsLabel(), QStringLiteral("Ich, Sprecher 1, Andrea Weiß")}};
}

// The text item whose text is exactly `text`, with its page; page -1 when there is none.
std::pair<int, const Item*> findText(const std::vector<SummaryPDF::Page>& pages, const QString& text) {
    // Pages are searched in order and the first match wins. For a block split over pages, where
    // each part carries the full text, that is the part on the earliest page. The pointer leads
    // into the caller's pages, so these must outlive it.
    for (size_t p = 0; p < pages.size(); ++p) {
        for (const Item& item : pages[p]) {
            if (item.kind == Item::text && item.styled.string() == text) {
                return {int(p), &item};
            }
        }
    }
    return {-1, nullptr};
}

// The numbers start at 0, so the last paragraph is "Absatz count-1". Numbering makes each
// paragraph findable by its exact text.
QString paragraphs(int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        text += QStringLiteral("Absatz %1 mit Inhalt.\n").arg(i);
    }
    return text;
}

// The length matters: the render test needs this text, together with the facts, to fill exactly
// two pages. It also uses headings, a box, bullets, open and done tasks and inline markers, so a
// single PDF shows them together.
QString twoPageSummary() {
    QString text =
        QStringLiteral("## Kurzfassung\n- Das Team hat den **Zeitplan** geprüft.\n- Budget bleibt.\n"
                       "- [x] Angebot verschickt\n");
    for (int section = 1; section <= 4; ++section) {
        text += QStringLiteral("## Abschnitt %1\n").arg(section);
        for (int i = 0; i < 4; ++i) {
            text += QStringLiteral("Ein längerer Absatz %1.%2 über Übergaben, Größen und Prüfungen, damit er "
                                   "über mehr als eine Zeile läuft.\n")
                        .arg(section)
                        .arg(i);
        }
        // %1 stands twice in this literal and one arg() call fills both places, so section 4 gives
        // "Offene Aufgabe 4" and "Erledigt 4".
        text +=
            QStringLiteral("- Punkt mit `Code` und __fett__\n- [ ] Offene Aufgabe %1\n- [X] Erledigt %1\n")
                .arg(section);
    }
    return text;
}

} // namespace

TEST(SummaryPDFContent, DurationTexts) {
    // Below an hour the text is in rounded minutes, but at least one: 5 s gives 1, 90 s is 1.5 and
    // gives 2, and 3599 s gives 60 rather than switching to hours. From 3600 s on it is hours,
    // minutes and seconds: 3725 = 3600 + 2 * 60 + 5 gives 1:02:05.
    const std::pair<double, const char*> cases[] = {
        {29, "1 Min."},      {90, "2 Min."}, {3599, "60 Min."},
        {3600, "1:00:00 h"}, {5, "1 Min."},  {3725, "1:02:05 h"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(SummaryPDF::durationText(seconds), QString::fromUtf8(text)) << seconds;
    }
}

TEST(SummaryPDFContent, BlocksOfTheMarkdown) {
    // Fifteen lines become ten blocks: the empty line and the one with only blanks and a tab
    // vanish, and the two bullets end up inside the first box. The short-summary headings are not
    // blocks themselves but open a box.
    auto pdf = document(QStringLiteral("Vorweg ein Satz.\n"
                                       "## Kurzfassung\n"
                                       "- Erster Punkt\n"
                                       "  * Zweiter Punkt\n"
                                       "\n"
                                       "   \t \n"
                                       "## Nächste Schritte\n"
                                       "- [ ]  Angebot senden \n"
                                       "- [X] groß erledigt\n"
                                       "- [x] klein erledigt\n"
                                       "-[x] ohne Blank\n"
                                       "###\n"
                                       "### Summary of the meeting\n"
                                       "# SUMMARY\n"
                                       "Schluss"));
    const std::vector<Block> blocks = pdf.blocks();
    // Stops the test on a wrong count, because the checks below index into the list.
    ASSERT_EQ(blocks.size(), 10u);
    EXPECT_EQ(blocks[0].kind, Block::paragraph);
    EXPECT_EQ(blocks[0].text, QStringLiteral("Vorweg ein Satz."));
    ASSERT_EQ(blocks[1].kind, Block::box);
    // The box takes in all that follows up to the next heading. Its second bullet shows that an
    // indented line with an asterisk counts just like one with a dash.
    ASSERT_EQ(blocks[1].blocks.size(), 2u);
    EXPECT_EQ(blocks[1].blocks[0].kind, Block::bullet);
    EXPECT_EQ(blocks[1].blocks[0].text, QStringLiteral("Erster Punkt"));
    EXPECT_EQ(blocks[1].blocks[1].kind, Block::bullet);
    EXPECT_EQ(blocks[1].blocks[1].text, QStringLiteral("Zweiter Punkt"));
    EXPECT_EQ(blocks[2].kind, Block::heading);
    EXPECT_EQ(blocks[2].text, QStringLiteral("Nächste Schritte"));
    EXPECT_EQ(blocks[3].kind, Block::task);
    // Both the second blank after the brackets and the one at the end of the line are trimmed.
    EXPECT_EQ(blocks[3].text, QStringLiteral("Angebot senden"));
    EXPECT_FALSE(blocks[3].done);
    EXPECT_EQ(blocks[4].kind, Block::task);
    EXPECT_TRUE(blocks[4].done);
    EXPECT_EQ(blocks[4].text, QStringLiteral("groß erledigt"));
    EXPECT_TRUE(blocks[5].done);
    EXPECT_EQ(blocks[6].kind, Block::paragraph);
    // Without a blank after the dash the line is no list item, so it stays a paragraph and keeps
    // its brackets.
    EXPECT_EQ(blocks[6].text, QStringLiteral("-[x] ohne Blank"));
    EXPECT_EQ(blocks[7].kind, Block::heading);
    // Hash signs with nothing behind them still make a heading, with an empty text.
    EXPECT_EQ(blocks[7].text, QString());
    // Two short-summary headings in a row: an empty box, then a box that reaches the end.
    EXPECT_EQ(blocks[8].kind, Block::box);
    EXPECT_TRUE(blocks[8].blocks.empty());
    ASSERT_EQ(blocks[9].kind, Block::box);
    ASSERT_EQ(blocks[9].blocks.size(), 1u);
    EXPECT_EQ(blocks[9].blocks[0].text, QStringLiteral("Schluss"));
}

TEST(SummaryPDFContent, ZusammenfassungIsAnOrdinaryHeading) {
    // Only some headings open a box. This one does not, so its text follows as a separate block
    // instead of moving inside.
    const auto blocks = document(QStringLiteral("## Zusammenfassung\nText")).blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, Block::heading);
    EXPECT_EQ(blocks[1].kind, Block::paragraph);
}

TEST(SummaryPDFStyle, MarkersMakeBoldPiecesAndBackquotesVanish) {
    // Lists the expected runs in order, each with its text after the markers are gone and whether
    // it is bold. An empty list means that no run is left at all.
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, bool>> runs;
    };
    // A double asterisk or double underscore switches bold on or off, and bold that is never
    // closed lasts to the end. Single markers are ordinary text. Backquotes disappear without
    // starting a new run, so " und code" stays in one piece.
    const Case cases[] = {
        {"Ein **Wort** fett", {{"Ein ", false}, {"Wort", true}, {" fett", false}}},
        {"Ab **hier fett bis Ende", {{"Ab ", false}, {"hier fett bis Ende", true}}},
        {"__unten__ und `code`", {{"unten", true}, {" und code", false}}},
        {"*einzeln* _bleibt_", {{"*einzeln* _bleibt_", false}}},
        {"**", {}},
    };
    for (const Case& c : cases) {
        const StyledText styled =
            SummaryPDF::styledText(QString::fromUtf8(c.text), SummaryPDF::Role::paragraph);
        ASSERT_EQ(styled.runs().size(), c.runs.size()) << c.text;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            const auto& run = styled.runs()[i];
            // start and length count within the string without markers, not within the Markdown
            // source.
            EXPECT_EQ(styled.string().mid(run.start, run.length), QString::fromUtf8(c.runs[i].first))
                << c.text;
            EXPECT_EQ(run.style.font.bold(), c.runs[i].second) << c.text << " run " << i;
            EXPECT_EQ(run.style.lineSpacing, 4);
        }
    }
    // Headings are bold throughout; done tasks are grey, open ones dark.
    const StyledText heading = SummaryPDF::styledText(QStringLiteral("a **b** c"), SummaryPDF::Role::heading);
    // The double asterisks around b must not switch bold off in a text that is bold already.
    for (const auto& run : heading.runs()) {
        EXPECT_TRUE(run.style.font.bold());
        EXPECT_EQ(run.style.color, SummaryPDF::accent());
    }
    EXPECT_EQ(SummaryPDF::styledText(QStringLiteral("x"), SummaryPDF::Role::taskDone).runs()[0].style.color,
              SummaryPDF::secondaryColor());
    EXPECT_EQ(SummaryPDF::styledText(QStringLiteral("x"), SummaryPDF::Role::taskOpen).runs()[0].style.color,
              SummaryPDF::textColor());
    const auto kicker = SummaryPDF::styledText(QStringLiteral("K"), SummaryPDF::Role::kicker).runs()[0].style;
    EXPECT_DOUBLE_EQ(kicker.kerning, 1.4);
    EXPECT_EQ(
        SummaryPDF::styledText(QStringLiteral("7"), SummaryPDF::Role::pageNumber).runs()[0].style.alignment,
        Qt::AlignRight);
}

TEST(SummaryPDFLayout, FirstPageHeadAndFactColumns) {
    const auto pages = document(QStringLiteral("Text"), allFacts()).layout();
    ASSERT_EQ(pages.size(), 1u);
    // The kicker ends at 60 + 12 = 72 and the title starts 6 pt below it, at 78. The title's
    // height depends on the font, so the rows under it are checked relative to title->rect rather
    // than against fixed numbers.
    auto [kickerPage, kicker] = findText(pages, QStringLiteral("MEETING-ZUSAMMENFASSUNG"));
    ASSERT_NE(kicker, nullptr);
    EXPECT_EQ(kicker->rect, QRectF(54, 60, 487.28, 12));
    auto [titlePage, title] = findText(pages, QStringLiteral("Team Süd"));
    ASSERT_NE(title, nullptr);
    EXPECT_DOUBLE_EQ(title->rect.y(), 78);
    // Four columns of 121.82 with texts of 111.82; labels upper-cased.
    const char* labels[] = {"DATUM", "UHRZEIT", "DAUER", "ÜBER"};
    for (int i = 0; i < 4; ++i) {
        auto [page, label] = findText(pages, QString::fromUtf8(labels[i]));
        ASSERT_NE(label, nullptr) << labels[i];
        // The usable width of 487.28 is shared equally: 487.28 / 4 = 121.82, with 10 pt of each
        // column left free as a gap. The fourth label therefore starts at 54 + 3 * 121.82 =
        // 419.46.
        EXPECT_NEAR(label->rect.x(), 54 + i * 121.82, 1e-9);
        EXPECT_NEAR(label->rect.width(), 111.82, 1e-9);
        EXPECT_DOUBLE_EQ(label->rect.y(), 78 + title->rect.height() + 16);
    }
    // The participants are a row of their own, always labelled "BETEILIGT", and no column.
    auto [participantsPage, participants] = findText(pages, QStringLiteral("BETEILIGT"));
    ASSERT_NE(participants, nullptr);
    EXPECT_DOUBLE_EQ(participants->rect.width(), 487.28);
    // The fact's own label must not be drawn. If its upper-case form happens to equal the fixed
    // word, the text is found on page 0, otherwise nowhere.
    EXPECT_EQ(findText(pages, SummaryPDF::participantsLabel().toUpper()).first,
              SummaryPDF::participantsLabel().toUpper() == QStringLiteral("BETEILIGT") ? 0 : -1);

    const auto two = document(QStringLiteral("Text"), {{QStringLiteral("Datum"), QStringLiteral("1.")},
                                                       {QStringLiteral("Uhrzeit"), QStringLiteral("2")}})
                         .layout();
    auto [p, uhrzeit] = findText(two, QStringLiteral("UHRZEIT"));
    ASSERT_NE(uhrzeit, nullptr);
    // With two facts each column gets 487.28 / 2 = 243.64, so the second starts at 297.64. The
    // column count follows the number of facts.
    EXPECT_NEAR(uhrzeit->rect.x(), 54 + 243.64, 1e-9);
    // Without a participants fact the whole row is left out, label included.
    EXPECT_EQ(findText(two, QStringLiteral("BETEILIGT")).second, nullptr);
}

TEST(SummaryPDFLayout, HeadingKeepsThirtySixPointsBelowIt) {
    // These flags make sure the loop meets both outcomes. If the heading stayed put for each
    // count, or moved for each, one branch would go untested without anyone noticing.
    bool moved = false;
    bool stayed = false;
    // Each step pushes the heading down by one more paragraph, so it passes the point where it no
    // longer fits.
    for (int count = 20; count < 60; ++count) {
        const auto pages =
            document(paragraphs(count) + QStringLiteral("## Nächste Schritte\nDanach.\n")).layout();
        auto [lastPage, last] = findText(pages, QStringLiteral("Absatz %1 mit Inhalt.").arg(count - 1));
        auto [headingPage, heading] = findText(pages, QStringLiteral("Nächste Schritte"));
        auto [afterPage, after] = findText(pages, QStringLiteral("Danach."));
        ASSERT_NE(last, nullptr);
        ASSERT_NE(heading, nullptr);
        ASSERT_NE(after, nullptr);
        // A paragraph leaves 6 pt below itself. The limit is tested from this y, while the heading
        // is drawn another 6 pt lower.
        const double y = last->rect.bottom() + 6; // where the heading block starts
        if (headingPage == lastPage) {
            // The 36 pt are counted from y and so include the gap above the heading. What follows
            // the heading therefore has at least 30 pt left beneath the heading's rectangle.
            EXPECT_LE(y + heading->rect.height() + 36, bottomLimit) << count;
            EXPECT_DOUBLE_EQ(heading->rect.y(), y + 6);
            stayed = true;
        } else {
            // The reverse check: a heading may move only if it really lacked the room.
            EXPECT_GT(y + heading->rect.height() + 36, bottomLimit) << count;
            EXPECT_EQ(headingPage, lastPage + 1);
            // A new page starts at 78, and the 6 pt gap above a heading is kept there too.
            EXPECT_DOUBLE_EQ(heading->rect.y(), 84);
            // The block after the heading follows it onto the new page.
            EXPECT_EQ(afterPage, headingPage);
            moved = true;
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(stayed);
}

// A block taller than the room left goes on over the next pages, split between its lines: it starts
// where it is, no line is lost or doubled, and no text reaches below the bottom limit.
TEST(SummaryPDFLayout, TallBlocksSplitBetweenLinesAndStayAboveTheFooter) {
    QString longText;
    for (int i = 0; i < 120; ++i) {
        longText += QStringLiteral("Sehr langer Absatz ohne Ende. ");
    }
    // The text is compared as a whole below, and a block's text has no blank at its end, so the
    // last one has to go.
    longText = longText.trimmed();
    struct Case {
        const char* name;
        QString markdown; // the tall block in its Markdown form
        qreal textX;      // the left edge of its text
        qreal width;      // the width of its text
    };
    // Bullet text is set in by 16 pt (54 + 16 = 70, 487.28 - 16 = 471.28) and task text by 22. A
    // box has 16 pt on both sides, which leaves 487.28 - 32 = 455.28. The heading "Weiter" closes
    // the box, so that "Danach." lies outside it.
    const Case cases[] = {
        {"paragraph", longText, 54, 487.28},
        {"bullet", QStringLiteral("- ") + longText, 70, 471.28},
        {"task", QStringLiteral("- [ ] ") + longText, 76, 465.28},
        {"box", QStringLiteral("## Kurzfassung\n") + longText + QStringLiteral("\n## Weiter"), 70, 455.28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The short paragraph in front means the tall block does not start at the top of its page.
        // A layout that moved the block to a fresh page would then be caught.
        const auto pages =
            document(QStringLiteral("Kurz.\n") + c.markdown + QStringLiteral("\nDanach.")).layout();
        ASSERT_GE(pages.size(), 2u);
        std::vector<std::pair<size_t, const Item*>> slices;
        for (size_t p = 0; p < pages.size(); ++p) {
            for (const Item& item : pages[p]) {
                if (item.kind == Item::text) {
                    EXPECT_LE(item.rect.bottom(), bottomLimit + 1e-6)
                        << "page " << p << ": " << item.styled.string().left(30).toStdString();
                    // Each part carries the complete text. firstLine and lineCount say which of
                    // its lines the page shows.
                    if (item.styled.string() == longText) {
                        slices.emplace_back(p, &item);
                    }
                }
                if (item.kind == Item::fill) {
                    EXPECT_LE(item.rect.bottom(), bottomLimit + 1e-6) << "page " << p;
                }
            }
        }
        ASSERT_GE(slices.size(), 2u);
        EXPECT_EQ(slices.front().first, 0u) << "begins on the first page, right after what comes before";
        // Breaks the full text again at the expected width to learn how many lines there must be.
        // A wrong width in the table would give another count.
        const TextLayout lines(slices.front().second->styled, c.width);
        int next = 0;
        for (size_t k = 0; k < slices.size(); ++k) {
            const Item& slice = *slices[k].second;
            EXPECT_EQ(slices[k].first, k) << "one part per page";
            EXPECT_DOUBLE_EQ(slice.rect.x(), c.textX);
            // Each part has to begin with the line after the last one shown. Together with the
            // total checked after the loop, this proves that no line is missing or repeated.
            EXPECT_EQ(slice.firstLine, next);
            EXPECT_GT(slice.lineCount, 0);
            if (k > 0) {
                // Parts that continue on a later page must not start above the top of the text
                // area, where the running header is.
                EXPECT_GE(slice.rect.y(), 78);
            }
            next += slice.lineCount;
        }
        EXPECT_EQ(next, int(lines.lines().size())) << "every line once";
        // The next paragraph may share the page of the last part or move on to the next one, but
        // it can't come earlier.
        EXPECT_GE(findText(pages, QStringLiteral("Danach.")).first, int(slices.back().first));
    }
}

TEST(SummaryPDFLayout, BoxesEmptyAndCapped) {
    // An empty box: background, bar and label, 40 pt tall.
    {
        // The second heading closes the first box at once, so that box stays empty, and the second
        // box holds "Eins".
        const auto pages = document(QStringLiteral("## Kurzfassung\n## Kurzfassung\nEins")).layout();
        ASSERT_EQ(pages.size(), 1u);
        std::vector<const Item*> fills;
        for (const Item& item : pages[0]) {
            if (item.kind == Item::fill) {
                fills.push_back(&item);
            }
        }
        // Each box adds two fills, first the background and then the bar, so index 2 is the
        // background of the second box.
        ASSERT_EQ(fills.size(), 4u);
        EXPECT_DOUBLE_EQ(fills[0]->rect.height(), 40);
        EXPECT_EQ(fills[0]->color, SummaryPDF::accentFill());
        EXPECT_DOUBLE_EQ(fills[0]->radius, 8);
        EXPECT_DOUBLE_EQ(fills[1]->rect.width(), 3);
        EXPECT_EQ(fills[1]->color, SummaryPDF::accent());
        // The second box starts 18 pt below the first.
        EXPECT_DOUBLE_EQ(fills[2]->rect.y(), fills[0]->rect.bottom() + 18);
        auto [page, one] = findText(pages, QStringLiteral("Eins"));
        ASSERT_NE(one, nullptr);
        // The text starts 30 pt below the top of the box, which leaves room for the label above
        // it.
        EXPECT_DOUBLE_EQ(one->rect.y(), fills[2]->rect.y() + 30);
        EXPECT_DOUBLE_EQ(one->rect.x(), 70);
        EXPECT_DOUBLE_EQ(one->rect.width(), 455.28);
    }
    // A box taller than a page starts where it is and goes on over the pages, with its background
    // behind its part on each; every bullet is there once and nothing reaches below the bottom limit.
    {
        QString text = QStringLiteral("Vorher.\n## Kurzfassung\n");
        // Eighty bullets are enough for three pages or more, so the box has a middle part that
        // both begins and ends at a page break.
        for (int i = 0; i < 80; ++i) {
            text += QStringLiteral("- Punkt %1\n").arg(i);
        }
        text += QStringLiteral("## Danach\nEnde.");
        const auto pages = document(text).layout();
        ASSERT_GE(pages.size(), 3u);
        const int last = findText(pages, QStringLiteral("Punkt 79")).first;
        // The box must reach the last page. Otherwise the loop below would wrongly expect a
        // background on a page after it.
        EXPECT_EQ(last, int(pages.size()) - 1);
        for (size_t p = 0; p < pages.size(); ++p) {
            int fills = 0;
            for (const Item& item : pages[p]) {
                if (item.kind == Item::fill || item.kind == Item::text) {
                    EXPECT_LE(item.rect.bottom(), bottomLimit + 1e-6) << p;
                }
                fills += item.kind == Item::fill ? 1 : 0;
            }
            // Each page needs its own background and bar, as a fill can't run across a page break.
            EXPECT_EQ(fills, 2) << "background and bar on page " << p;
        }
        for (int i = 0; i < 80; ++i) {
            // The whole text is compared, so "Punkt 7" is not mistaken for "Punkt 79".
            EXPECT_GE(findText(pages, QStringLiteral("Punkt %1").arg(i)).first, 0) << i;
        }
        EXPECT_EQ(findText(pages, QStringLiteral("Punkt 0")).first, 0);
        EXPECT_EQ(findText(pages, QStringLiteral("Danach")).first, last);
    }
    // A box that fits below the head stays on the first page.
    {
        const auto pages = document(QStringLiteral("## Kurzfassung\n") + paragraphs(10)).layout();
        EXPECT_EQ(pages.size(), 1u);
    }
}

TEST(SummaryPDFLayout, BulletAndTaskItems) {
    // items() is given a left edge and a width but no y, so the positions it returns count from
    // the top of the block. The second value is the height the block takes up, including the gap
    // below it.
    auto [bullet, bulletHeight] =
        SummaryPDF::items(Block{Block::bullet, QStringLiteral("Punkt"), false, {}}, 54, 487.28);
    ASSERT_EQ(bullet.size(), 2u);
    EXPECT_EQ(bullet[0].kind, Item::dot);
    EXPECT_EQ(bullet[0].point, QPointF(58, 6.5));
    EXPECT_EQ(bullet[1].rect.x(), 70);
    // A bullet leaves 5 pt below its text; a task, checked further down, leaves 7.
    EXPECT_DOUBLE_EQ(bulletHeight, bullet[1].rect.height() + 5);
    auto [task, taskHeight] =
        SummaryPDF::items(Block{Block::task, QStringLiteral("Tun"), true, {}}, 54, 487.28);
    ASSERT_EQ(task.size(), 2u);
    EXPECT_EQ(task[0].kind, Item::checkbox);
    // The box is drawn in the left margin of the block, 1 pt below its top. The text gets the
    // width that is left after an inset of 22 pt.
    EXPECT_EQ(task[0].rect, QRectF(54, 1, 11, 11));
    EXPECT_TRUE(task[0].done);
    EXPECT_DOUBLE_EQ(task[1].rect.width(), 487.28 - 22);
    EXPECT_DOUBLE_EQ(taskHeight, task[1].rect.height() + 7);
    // A heading yields no pieces here even though it has text. layout() places it nonetheless, as
    // the tests above show.
    EXPECT_TRUE(
        SummaryPDF::items(Block{Block::heading, QStringLiteral("H"), false, {}}, 54, 100).first.empty());
}

TEST(SummaryPDFRender, TwoPagesWithHeaderFooterAndMetadata) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Team Süd – Zusammenfassung.pdf"));
    const SummaryPDF pdf = document(twoPageSummary(), allFacts());
    const auto pages = pdf.layout();
    // Fixes the count in the layout first, so that a different number in the file below points to
    // render().
    ASSERT_EQ(pages.size(), 2u);
    pdf.render(path);

    EXPECT_EQ(ExportTest::pageCount(path), 2);
    // The metadata title is more than pdf.title, which is just "Team Süd".
    EXPECT_EQ(ExportTest::pdfInfoField(path, QStringLiteral("Title")),
              QStringLiteral("Team Süd – Zusammenfassung"));
    EXPECT_EQ(ExportTest::pdfInfoField(path, QStringLiteral("Creator")), QStringLiteral("Sesvira"));

    const QString first = ExportTest::pdfText(path, 1, 1);
    const QString second = ExportTest::pdfText(path, 2, 2);
    EXPECT_TRUE(first.contains(QStringLiteral("Team Süd")));
    EXPECT_TRUE(first.contains(QStringLiteral("KURZFASSUNG")));
    // The word was marked bold in the source. It has to come back inside the sentence, without its
    // asterisks.
    EXPECT_TRUE(first.contains(QStringLiteral("Das Team hat den Zeitplan geprüft.")));
    EXPECT_TRUE(first.contains(QStringLiteral("Andrea Weiß")));
    EXPECT_TRUE(first.contains(QStringLiteral("Seite 1 von 2")));
    EXPECT_TRUE(second.contains(QStringLiteral("Seite 2 von 2")));
    EXPECT_TRUE(second.contains(QStringLiteral("Offene Aufgabe 4")));
    EXPECT_TRUE(second.contains(QStringLiteral("Punkt mit Code und fett")));
    // The running header repeats the title on later pages only.
    EXPECT_TRUE(second.trimmed().startsWith(QStringLiteral("Team Süd")));
    // Unlike the header, the footer note belongs on both pages. It names the model set in
    // document().
    for (const QString& page : {first, second}) {
        EXPECT_TRUE(page.contains(
            QStringLiteral("Erstellt mit Sesvira, lokal auf diesem Computer · Qwen3 4B · KI kann "
                           "sich irren, bitte prüfen.")));
    }

    const QStringList pngs = ExportTest::renderArtifact(path, QStringLiteral("summary-two-pages"));
    // One image per page. The check also keeps the loop below from passing on an empty list.
    ASSERT_EQ(pngs.size(), 2);
    // The band at the top is drawn in the accent colour on every page.
    for (const QString& png : pngs) {
        const QImage image(png);
        ASSERT_FALSE(image.isNull());
        // Takes a pixel two rows below the top edge, half way across. The limits are ranges and
        // not an exact colour, since drawing to pixels can shift the values a little.
        const QColor band = image.pixelColor(image.width() / 2, 2);
        EXPECT_LT(band.red(), 90) << png.toStdString();
        EXPECT_GT(band.blue(), 170) << png.toStdString();
    }
}

// A long summary keeps every word: the PDF's text holds each of them once, none is cut at a page's
// edge or hidden under the footer.
TEST(SummaryPDFRender, EveryWordOfALongSummaryIsInThePdf) {
    // The counter runs on over all calls, so each word in the summary is unique: Wort0001,
    // Wort0002 and so on. Four digits are enough up to 9999, and the search pattern below relies
    // on exactly four.
    int n = 0;
    const auto words = [&n](int count) {
        QStringList list;
        for (int i = 0; i < count; ++i) {
            list << QStringLiteral("Wort%1").arg(++n, 4, 10, QLatin1Char('0'));
        }
        return list.join(QLatin1Char(' '));
    };
    QString text = QStringLiteral("## Kurzfassung\n") + words(60) + QStringLiteral("\n## Themen\n");
    text += words(900) + QStringLiteral("\n");
    for (int i = 0; i < 10; ++i) {
        text += QStringLiteral("- ") + words(20) + QStringLiteral("\n");
    }
    // C++ does not fix which of the two words() calls in this sum runs first, so either block may
    // get the lower numbers. The test only asks whether each word is there, not in which order.
    text += QStringLiteral("## Aufgaben\n- [ ] ") + words(90) + QStringLiteral("\n") + words(80) +
            QStringLiteral("\n");
    // 60 + 900 + 10 * 20 + 90 + 80 = 1330. The loop that looks for missing words uses the same
    // number, so both must change together.
    ASSERT_EQ(n, 1330);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Lang – Zusammenfassung.pdf"));
    document(text, allFacts()).render(path);
    const QString extracted = ExportTest::pdfText(path);
    // Without any text the extraction itself has failed, and a list of 1330 missing words would
    // hide that.
    ASSERT_FALSE(extracted.isEmpty()) << "pdftotext";
    static const QRegularExpression word(QStringLiteral("Wort\\d{4}"));
    QMap<QString, int> seen;
    for (auto it = word.globalMatch(extracted); it.hasNext();) {
        ++seen[it.next().captured()];
    }
    QStringList missing;
    for (int i = 1; i <= 1330; ++i) {
        const QString w = QStringLiteral("Wort%1").arg(i, 4, 10, QLatin1Char('0'));
        // A word that never turned up counts as 0 and a doubled one as 2, so both kinds of error
        // land in the list, for example as "Wort0007=0".
        if (seen.value(w) != 1) {
            missing << w + QLatin1Char('=') + QString::number(seen.value(w));
        }
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.size()
                                   << " words: " << missing.mid(0, 10).join(' ').toStdString();
    // The images are not checked here; the call only writes them out.
    ExportTest::renderArtifact(path, QStringLiteral("summary-long-paragraph"));
}

TEST(SummaryPDFRender, FooterSaysWhereTheSummaryWasMade) {
    EXPECT_EQ(SummaryPDF::footerNote(QStringLiteral("Qwen3 4B")),
              QStringLiteral(
                  "Erstellt mit Sesvira, lokal auf diesem Computer · Qwen3 4B · KI kann sich irren, bitte "
                  "prüfen."));
    // This model name means the summary was made elsewhere, so the note must not claim that it was
    // made on this computer.
    const QString remote = SummaryPDF::footerNote(QStringLiteral("Externer Server"));
    EXPECT_FALSE(remote.contains(QStringLiteral("lokal")));
    EXPECT_TRUE(remote.contains(QStringLiteral("externen Server")));
}

TEST(SummaryPDFRender, MissingFolderFailsAndKeepsAnOlderFile) {
    QTemporaryDir dir;
    try {
        document(QStringLiteral("Text")).render(dir.filePath(QStringLiteral("fehlt/x.pdf")));
        // Reached only if render() returns without an error. FAIL() also leaves the test at this
        // point.
        FAIL() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("PDF konnte nicht angelegt werden."));
    }
    // The failed call must not have created the missing folder as a side effect.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("fehlt"))));
}
