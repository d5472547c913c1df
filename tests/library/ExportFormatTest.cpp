/*
 * Pins down the export formats and the paths derived from an audio file's path. The checks work on
 * strings alone, so none of the named files has to exist.
 */
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/SummaryPDF.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(ExportFormat, CasesTitlesAndRawValuesInOrder) {
    const auto& cases = ExportFormat::allCases();
    // Fatal, because the lines below index both elements.
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0], ExportFormat::txt);
    EXPECT_EQ(cases[1], ExportFormat::pdf);
    EXPECT_EQ(cases[0].title(), QStringLiteral("Text (.txt)"));
    EXPECT_EQ(cases[1].title(), QStringLiteral("PDF (.pdf)"));
    EXPECT_EQ(cases[0].id(), QStringLiteral("txt"));
    EXPECT_EQ(cases[1].rawValue(), QStringLiteral("pdf"));
    // The repeated txt must collapse into one element, which needs equality and hashing to agree.
    QSet<ExportFormat> set{ExportFormat::txt, ExportFormat::pdf, ExportFormat::txt};
    EXPECT_EQ(set.size(), 2);
}

TEST(ExportFormat, FromRawValueIsExact) {
    EXPECT_EQ(ExportFormat::fromRawValue(QStringLiteral("txt")), ExportFormat(ExportFormat::txt));
    EXPECT_EQ(ExportFormat::fromRawValue(QStringLiteral("pdf")), ExportFormat(ExportFormat::pdf));
    // Case and surrounding blanks are not forgiven: "Pdf" and " pdf" yield no format.
    for (const char* raw : {"TXT", "md", "", " pdf", "Pdf"}) {
        EXPECT_FALSE(ExportFormat::fromRawValue(QString::fromUtf8(raw)).has_value()) << raw;
    }
}

TEST(ExportFormat, UrlsReplaceOnlyTheLastExtension) {
    struct Case {
        const char* audio;
        const char* txt;
        const char* summary;
    };
    // "a.b.m4a" loses only ".m4a". In "/m.d/Team" the dot belongs to the folder, so the ending is
    // appended instead of cutting the path there.
    const Case cases[] = {
        {"/m/Team.m4a", "/m/Team.txt", "/m/Team – Zusammenfassung.pdf"},
        {"/m/a.b.m4a", "/m/a.b.txt", "/m/a.b – Zusammenfassung.pdf"},
        {"/m.d/Team", "/m.d/Team.txt", "/m.d/Team – Zusammenfassung.pdf"},
        {"/m/2025-12-18 14.03 Zoom.m4a", "/m/2025-12-18 14.03 Zoom.txt",
         "/m/2025-12-18 14.03 Zoom – Zusammenfassung.pdf"},
    };
    for (const Case& c : cases) {
        // Decoded as UTF-8, since the expected summary names contain a dash outside ASCII.
        const QString audio = QString::fromUtf8(c.audio);
        EXPECT_EQ(ExportFormat(ExportFormat::txt).path(audio), QString::fromUtf8(c.txt)) << c.audio;
        EXPECT_EQ(SummaryPDF::path(audio), QString::fromUtf8(c.summary)) << c.audio;
    }
    // The PDF format's path differs from the summary's, so the two files can lie side by side.
    EXPECT_EQ(ExportFormat(ExportFormat::pdf).path(QStringLiteral("/m/Team.m4a")),
              QStringLiteral("/m/Team.pdf"));
    // The dash is an en dash (U+2013) between two blanks.
    EXPECT_TRUE(SummaryPDF::path(QStringLiteral("/m/Team.m4a")).contains(QChar(0x2013)));
}
