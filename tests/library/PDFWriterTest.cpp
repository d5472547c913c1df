/*
 * Tests for turning styled text into a paged PDF, from the builder's paragraphs and runs through
 * the split into pages to the file on disk. Page splitting is checked on layouts in memory, with
 * one helper supplying numbered lines and another adding up their heights page by page. Written
 * files are read back with the poppler helpers, so those tests need pdfinfo and pdftotext
 * installed. The failure cases cover a missing target folder and one that cannot be written to.
 */
#include "PDFSupport.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/PDFWriter.h"
#include "SesviraKit/platform/text/TextLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// Numbers run from 0 to count - 1, so the first and last paragraph can be looked up by their own
// text. Each is short enough to stay one line at the frame width.
PDFWriter::Builder bodyLines(int count) {
    PDFWriter::Builder builder;
    for (int i = 0; i < count; ++i) {
        builder.add(QStringLiteral("Zeile %1 über Größe und Übung").arg(i), PDFWriter::Style::body);
    }
    return builder;
}

// Every page's lines stack within the frame, and the next line would not have fitted.
void expectFilledPages(const TextLayout& layout, const std::vector<PDFWriter::Page>& pages) {
    const double frame = PDFWriter::textFrame().height();
    const auto& lines = layout.lines();
    qsizetype position = 0;
    for (size_t p = 0; p < pages.size(); ++p) {
        const auto& page = pages[p];
        // Pages must follow on without a gap or overlap in the text: each starts where the lengths
        // before it end.
        EXPECT_EQ(page.start, position) << "page " << p;
        double y = 0;
        for (int i = page.firstLine; i < page.firstLine + page.lineCount; ++i) {
            // The gap above a page's first line is not counted, so a line that opens a page needs
            // only its own height.
            y += (i == page.firstLine ? 0 : lines[size_t(i)].gapBefore) + lines[size_t(i)].height;
        }
        EXPECT_LE(y, frame + 0.01) << "page " << p;
        const int next = page.firstLine + page.lineCount;
        if (next < int(lines.size())) {
            // Here the next line's gap does count, since it would follow another line on this
            // page. The last page has no next line and may end short.
            EXPECT_GT(y + lines[size_t(next)].gapBefore + lines[size_t(next)].height, frame) << "page " << p;
        }
        position += page.length;
    }
}

} // namespace

TEST(PDFWriter, BuilderParagraphsAndRows) {
    PDFWriter::Builder builder;
    builder.add(QStringLiteral("Titel"), PDFWriter::Style::title);
    builder.addRow(QStringLiteral("0:05"), QStringLiteral("Notiz"), QStringLiteral("Wichtig"), true);
    builder.addRow(QStringLiteral("0:06"), QStringLiteral("Ich"), QStringLiteral("Hallo"), false);
    EXPECT_EQ(builder.text.string(), QStringLiteral("Titel\n0:05   Notiz: Wichtig\n0:06   Ich: Hallo\n"));
    const auto& runs = builder.text.runs();
    // One run for the title and three for each row (time, label, text), so runs[1] to runs[3] are
    // the note and runs[4] to runs[6] the plain row.
    ASSERT_EQ(runs.size(), 7u);
    EXPECT_TRUE(runs[0].style.font.bold());
    EXPECT_DOUBLE_EQ(runs[0].style.font.pointSizeF(), 18);
    // Time grey and small, label bold, note label and text orange.
    EXPECT_DOUBLE_EQ(runs[1].style.font.pointSizeF(), 9);
    EXPECT_EQ(runs[1].style.color, QColor::fromRgbF(0.45f, 0.45f, 0.45f));
    EXPECT_TRUE(runs[2].style.font.bold());
    EXPECT_EQ(runs[2].style.color, QColor::fromRgbF(0.8f, 0.4f, 0.0f));
    EXPECT_FALSE(runs[3].style.font.bold());
    EXPECT_EQ(runs[3].style.color, QColor::fromRgbF(0.8f, 0.4f, 0.0f));
    EXPECT_EQ(runs[6].style.color, QColor(0, 0, 0));
    for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_DOUBLE_EQ(runs[i].style.spaceBefore, 4);
    }
}

TEST(PDFWriter, PaginationFillsPagesWithWholeLines) {
    const auto builder = bodyLines(200);
    const TextLayout layout(builder.text, PDFWriter::textFrame().width());
    ASSERT_EQ(layout.lines().size(), 200u);
    const auto pages = PDFWriter::paginate(layout);
    ASSERT_GE(pages.size(), 3u);
    expectFilledPages(layout, pages);
    EXPECT_EQ(pages.back().start + pages.back().length, builder.text.length());
}

TEST(PDFWriter, ExactlyOneFrameGivesOnePage) {
    // The limit is measured, as it follows from the font's line height. Exactly that many lines
    // must stay on one page, and one more must open a second.
    const int perPage = TextLayout(bodyLines(200).text, PDFWriter::textFrame().width())
                            .fit(0, PDFWriter::textFrame().height());
    ASSERT_GT(perPage, 10);
    for (auto [lines, pages] : {std::pair{1, 1}, std::pair{perPage, 1}, std::pair{perPage + 1, 2}}) {
        const auto builder = bodyLines(lines);
        const TextLayout layout(builder.text, PDFWriter::textFrame().width());
        EXPECT_EQ(PDFWriter::paginate(layout).size(), size_t(pages)) << lines << " lines";
    }
    // Empty text still makes one page.
    EXPECT_EQ(PDFWriter::paginate(TextLayout(StyledText(), 100)).size(), 1u);
}

TEST(PDFWriter, LineTallerThanTheFrameDoesNotDropTheRest) {
    PDFWriter::Builder builder;
    TextStyle huge;
    huge.font = TextStyle::systemFont(800, true);
    builder.text.append(QStringLiteral("W\n"), huge);
    builder.add(QStringLiteral("Danach geht es weiter."), PDFWriter::Style::body);
    const TextLayout layout(builder.text, PDFWriter::textFrame().width());
    ASSERT_GT(layout.lines()[0].height, PDFWriter::textFrame().height());
    const auto pages = PDFWriter::paginate(layout);
    ASSERT_EQ(pages.size(), 2u);
    // An oversized line gets a page to itself; if it were never placed, the split could not move
    // past it.
    EXPECT_EQ(pages[0].lineCount, 1);
    EXPECT_EQ(pages[1].start + pages[1].length, builder.text.length());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gross.pdf"));
    PDFWriter::write(builder.text, path);
    EXPECT_EQ(ExportTest::pageCount(path), 2);
    EXPECT_TRUE(ExportTest::pdfText(path, 2, 2).contains(QStringLiteral("Danach geht es weiter.")));
}

TEST(PDFWriter, WrittenFileHasTextUmlautsFootersAndNoDocumentInfo) {
    const auto builder = bodyLines(130);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Übung.pdf"));
    PDFWriter::write(builder.text, path);
    const int pages = ExportTest::pageCount(path);
    // Also shows that pdfinfo ran: the empty fields checked below would look the same after a
    // failed run.
    ASSERT_GE(pages, 3);
    EXPECT_EQ(ExportTest::pdfInfoField(path, QStringLiteral("Page size")).left(9),
              QStringLiteral("595 x 842"));
    EXPECT_TRUE(ExportTest::pdfInfoField(path, QStringLiteral("Title")).isEmpty());
    EXPECT_TRUE(ExportTest::pdfInfoField(path, QStringLiteral("Creator")).isEmpty());
    const QString all = ExportTest::pdfText(path);
    EXPECT_TRUE(all.contains(QStringLiteral("Zeile 0 über Größe und Übung")));
    EXPECT_TRUE(all.contains(QStringLiteral("Zeile 129 über Größe und Übung")));
    for (int page = 1; page <= pages; ++page) {
        // Asking for one page at a time ties each footer to its own page number.
        EXPECT_TRUE(
            ExportTest::pdfText(path, page, page).contains(QStringLiteral("Seite %1 · Sesvira").arg(page)))
            << page;
    }
}

TEST(PDFWriter, MissingFolderFails) {
    QTemporaryDir dir;
    try {
        PDFWriter::write(bodyLines(1).text, dir.filePath(QStringLiteral("weg/x.pdf")));
        FAIL() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("PDF konnte nicht angelegt werden."));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("weg"))));
}

TEST(PDFWriter, FailedWriteLeavesTheEarlierExport) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("nur-lesen"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/alt.pdf");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("alt");
    }
    // Without write permission no entry in the folder can be created or replaced, though the file
    // itself stays writable. A writer that overwrote it in place would not throw, and the test
    // would fail.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (QFileInfo(folder).isWritable()) {
        // Write permission comes back first, or the temporary folder could not be removed with the
        // file in it.
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    // EXPECT_THROW goes on after a failure, so the permissions below are restored either way.
    EXPECT_THROW(PDFWriter::write(bodyLines(1).text, path), SesviraError);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("alt"));
}
