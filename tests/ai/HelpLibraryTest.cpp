/*
 * Checks how help text becomes a searchable document and how a library chooses between a shipped
 * copy, a cached copy and a download. The HelpDocument tests feed Markdown strings to parseHelp
 * and read back sections, search hits and context text. The library tests write files into a
 * temporary folder, construct a HelpLibrary on them and pump the event loop while it downloads
 * from a local server. The time of the last check lives in QSettings, outside that folder, so it
 * outlasts a library object and must be cleared or moved before another request can be expected.
 */
#include "SesviraKit/ai/HelpLibrary.h"
#include "support/HttpTestServer.h"
#include "support/ThreadCpuTime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;

namespace {

// Builds a valid document with three sections, the fewest parseHelp accepts. An extra section
// makes four, so the count tells apart two documents with the same date.
QString documentText(const QString& date, const QString& extra = QString()) {
    return QStringLiteral("---\ntitle: Hilfe\nupdated: ") + date +
           QStringLiteral("\n---\nEinleitung.\n\n## Aufnahme\nStarten und stoppen.\n"
                          "## Transkription\nEngines laden.\n## Export\nText und PDF.\n") +
           extra;
}

// WriteOnly truncates, so a second call for the same path replaces the old text. A failed ASSERT
// leaves this helper but not the calling test.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class HelpLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.filePath(name); }

    // Runs one refresh against the server and waits for it to end.
    void refresh(HelpLibrary& library) {
        bool finished = false;
        library.refreshHelp(nullptr, [&] { finished = true; });
        QElapsedTimer timer;
        timer.start();
        // The download needs a running event loop, so blocking here would stall it. The completion
        // must also come when no request is sent, as on a second refresh the same day; otherwise
        // the wait ends at 20 seconds and fails.
        while (!finished && timer.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ASSERT_TRUE(finished);
    }

    QTemporaryDir dir;
};

} // namespace

TEST(HelpDocument, ParsesFrontMatterAndSections) {
    struct Case {
        const char* name;
        QString text;
        const char* updated; // nullptr: invalid
    };
    const QString sections = QStringLiteral("## A\na\n## B\nb\n## C\nc\n");
    // The date may stand in single, double or no quotes and needs no blank after the colon; if the
    // key occurs twice, the last one counts. The key is case-sensitive, and month and day need two
    // digits. In the "closing line last" case the sections stand before the second ---, so nothing
    // is left to follow the front matter.
    const Case cases[] = {
        {"quoted date", QStringLiteral("---\nupdated: '2025-05-02'\n---\n") + sections, "2025-05-02"},
        {"no blank", QStringLiteral("---\nupdated:2025-05-02\n---\n") + sections, "2025-05-02"},
        {"double quotes, last wins",
         QStringLiteral("---\nupdated: 2025-01-01\nupdated: \"2025-05-03\"\n---\n") + sections, "2025-05-03"},
        {"capital U", QStringLiteral("---\nUpdated: 2025-05-02\n---\n") + sections, nullptr},
        {"short date", QStringLiteral("---\nupdated: 2025-5-2\n---\n") + sections, nullptr},
        {"no front matter", sections, nullptr},
        {"two sections", QStringLiteral("---\nupdated: 2025-05-02\n---\n## A\na\n## B\nb\n"), nullptr},
        {"closing line last", QStringLiteral("---\nupdated: 2025-05-02\n") + sections + QStringLiteral("---"),
         nullptr},
        {"windows line breaks",
         QStringLiteral("---\r\nupdated: 2025-05-02\r\n---\r\n## A\r\na\r\n## B\r\nb\r\n## C\r\nc\r\n"),
         "2025-05-02"},
    };
    for (const Case& c : cases) {
        const auto document = parseHelp(c.text);
        EXPECT_EQ(document.has_value(), c.updated != nullptr) << c.name;
        if (document && c.updated) {
            EXPECT_EQ(document->updated, QString::fromUtf8(c.updated)) << c.name;
            EXPECT_EQ(document->sections.size(), 3) << c.name;
            // The Windows case passes only if carriage returns are dropped: the body is "a", not
            // "a\r".
            EXPECT_EQ(document->sections[0].body, QStringLiteral("a")) << c.name;
        }
    }

    // A section starts with two hashes and a blank, so "### Details" and "##Kein Titel" stay in
    // the first body as text. "## Leer" has nothing under it but still counts, which brings the
    // number to the required three.
    const auto document =
        parseHelp(QStringLiteral("---\nupdated: 2025-05-02\n---\n\n Vorwort \n\n## \tErste  \nText\n"
                                 "### Details\nmehr\n##Kein Titel\n## Leer\n## Letzte\nEnde\n"));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->intro, QStringLiteral("Vorwort"));
    ASSERT_EQ(document->sections.size(), 3);
    EXPECT_EQ(document->sections[0].title, QStringLiteral("Erste"));
    EXPECT_EQ(document->sections[0].body, QStringLiteral("Text\n### Details\nmehr\n##Kein Titel"));
    EXPECT_EQ(document->sections[1].body, QString());
    // markdown() puts an empty line between title and body though the source has none, so its
    // length differs from that of the source text.
    EXPECT_EQ(document->sections[2].markdown(), QStringLiteral("## Letzte\n\nEnde"));
}

TEST(HelpDocument, SearchScoresTitlesThreeAndBodiesOne) {
    const auto document = parseHelp(QStringLiteral("---\nupdated: 2025-05-02\n---\n"
                                                   "## Export\nPDF und Text.\n"
                                                   "## Aufnahme\nDie Aufnahme startet mit einem Klick.\n"
                                                   "## Ordner\nWo die Aufnahme liegt.\n"
                                                   "## Notizen\nNotizen zur Aufnahme.\n"));
    ASSERT_TRUE(document);
    // Aufnahme scores 3 + 1 = 4, Ordner and Notizen score 1 each for their bodies, and Export
    // matches nothing and is left out.
    const auto hits = document->search(QStringLiteral("Wie starte ich eine Aufnahme?"), 10);
    ASSERT_EQ(hits.size(), 3);
    // "aufna" in the title counts 3 (not 4 with the body); "start" in the body 1.
    EXPECT_EQ(hits[0].title, QStringLiteral("Aufnahme"));
    EXPECT_EQ(hits[1].title, QStringLiteral("Ordner")); // ties keep document order
    EXPECT_EQ(hits[2].title, QStringLiteral("Notizen"));
    EXPECT_EQ(document->search(QStringLiteral("Aufnahme"), 1).size(), 1);
    EXPECT_TRUE(document->search(QStringLiteral("Was ist das?"), 5).isEmpty());
    EXPECT_TRUE(document->helpContext(QStringLiteral("Was ist das?"), 5000).first.isEmpty());

    // The first hit is too long for the budget, the second fits.
    const HelpSection first = hits[0];
    const HelpSection second = hits[1];
    // The 2 is the length of the empty-line separator. Ordner's Markdown has 33 characters, so the
    // budget is 35: Aufnahme with 50 is passed over, Ordner fits, and Notizen, again 33, no longer
    // does. A hit that is too long is skipped and does not end the selection.
    const qsizetype secondCost = second.markdown().size() + 2;
    const auto [text, taken] =
        document->helpContext(QStringLiteral("Wie starte ich eine Aufnahme?"), secondCost);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken[0], second);
    EXPECT_EQ(text, second.markdown());
    // With room for everything, the hits follow in rank order, with no separator after the last.
    const auto all = document->helpContext(QStringLiteral("Aufnahme"), 100000);
    EXPECT_EQ(all.first, first.markdown() + QStringLiteral("\n\n") + second.markdown() +
                             QStringLiteral("\n\n") + hits[2].markdown());
    EXPECT_TRUE(document->helpContext(QStringLiteral("Aufnahme"), 0).second.isEmpty());
}

TEST(HelpDocument, TitleHitScoresThree) {
    // With the question's three terms: "Plan" scores 1 + 1 + 1 in its body, "Budget" 3 for its
    // title (its body adds nothing), "Termine" 2. A title worth more than 3 would come first.
    const auto document = parseHelp(QStringLiteral("---\nupdated: 2025-05-02\n---\n"
                                                   "## Termine\nProtokoll und Zahlen.\n"
                                                   "## Plan\nBudget, Protokoll und Zahlen.\n"
                                                   "## Budget\nDas Budget.\n"));
    ASSERT_TRUE(document);
    // The order also rules out a lower title weight: at 2, Budget would tie with Termine, which
    // stands earlier in the document, and the last two hits would swap.
    const auto hits = document->search(QStringLiteral("Budget Protokoll Zahlen"), 5);
    ASSERT_EQ(hits.size(), 3);
    EXPECT_EQ(hits[0].title, QStringLiteral("Plan"));
    EXPECT_EQ(hits[1].title, QStringLiteral("Budget"));
    EXPECT_EQ(hits[2].title, QStringLiteral("Termine"));
}

TEST_F(HelpLibraryTest, ShippedCopyWinsUnlessTheCacheIsStrictlyNewer) {
    write(path("bundled.md"), documentText("2025-05-01").toUtf8());
    // Same date as the shipped copy, so the tie goes to the shipped one; a result with four
    // sections would mean the cache was used.
    write(path("cache.md"), documentText("2025-05-01", "## Anders\nanders\n").toUtf8());
    const QUrl remote(QStringLiteral("http://127.0.0.1:9/hilfe.md"));
    {
        HelpLibrary library(path("bundled.md"), remote, path("cache.md"));
        ASSERT_TRUE(library.document());
        EXPECT_EQ(library.document()->sections.size(), 3);
    }
    write(path("cache.md"), documentText("2025-05-02", "## Anders\nanders\n").toUtf8());
    {
        HelpLibrary library(path("bundled.md"), remote, path("cache.md"));
        EXPECT_EQ(library.document()->updated, QStringLiteral("2025-05-02"));
    }
    // Three headings but no front matter, so the cache does not parse. Without a shipped copy
    // there is then no document; with one, the unreadable cache is ignored.
    write(path("cache.md"), "## no front matter\n## b\n## c\n");
    {
        HelpLibrary library(std::nullopt, remote, path("cache.md"));
        EXPECT_FALSE(library.document());
        HelpLibrary shippedOnly(path("bundled.md"), remote, path("cache.md"));
        EXPECT_EQ(shippedOnly.document()->updated, QStringLiteral("2025-05-01"));
    }
}

TEST_F(HelpLibraryTest, ShippedDocumentsAreValid) {
    for (const bool english : {false, true}) {
        // The caller owns the returned library and deletes it.
        HelpLibrary* library = HelpLibrary::forLanguage(english);
        ASSERT_TRUE(library->bundled()) << english;
        ASSERT_TRUE(library->document()) << english;
        // The parser alone would accept three sections; the higher floor catches a shipped text
        // that lost much of its content.
        EXPECT_GE(library->document()->sections.size(), 8);
        EXPECT_TRUE(library->cache().endsWith(english ? "/Help/help.md" : "/Help/hilfe.md"));
        EXPECT_FALSE(library->document()->search(english ? "transcription" : "Transkription", 3).isEmpty());
        delete library;
    }
}

TEST_F(HelpLibraryTest, ChecksKeysFollowTheDocument) {
    QSettings().setValue("helpBaseURL", "https://help.example.org/sesvira");
    EXPECT_EQ(HelpLibrary::germanURL().toString(),
              QStringLiteral("https://help.example.org/sesvira/hilfe.md"));
    // The plain key belongs to hilfe.md; for help.md the file name is appended. The two languages
    // thus keep separate check times, and checking one does not hold back the other.
    EXPECT_EQ(HelpLibrary(std::nullopt, HelpLibrary::germanURL(), path("c")).checkedKey(),
              QStringLiteral("helpChecked"));
    EXPECT_EQ(HelpLibrary(std::nullopt, HelpLibrary::englishURL(), path("c")).checkedKey(),
              QStringLiteral("helpChecked-help.md"));
}

TEST_F(HelpLibraryTest, DownloadsOnceADayAndTakesOnlyNewerDocuments) {
    // The server's handler captures this by reference, so assigning new text later changes the
    // next answer.
    QByteArray served = documentText("2025-06-01", "## Neu\nneu\n").toUtf8();
    HttpTestServer server([&served](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.body = served;
        return response;
    });
    write(path("bundled.md"), documentText("2025-05-01").toUtf8());
    // Help/sub does not exist yet; it has to be created before the download can be stored.
    HelpLibrary library(path("bundled.md"), QUrl(server.baseUrl() + "hilfe.md"), path("Help/sub/hilfe.md"));
    QSignalSpy changed(&library, &HelpLibrary::documentChanged);

    refresh(library);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, QByteArray("/hilfe.md"));
    EXPECT_EQ(server.requests()[0].headers.value("accept"), QByteArray("text/markdown, text/plain"));
    EXPECT_EQ(library.document()->updated, QStringLiteral("2025-06-01"));
    EXPECT_EQ(changed.count(), 1);
    QFile cache(path("Help/sub/hilfe.md"));
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    // The cache holds the bytes as served, not a text rebuilt from the parsed document.
    EXPECT_EQ(cache.readAll(), served);

    // Opened again the same day: no request.
    refresh(library);
    EXPECT_EQ(server.requests().size(), 1);

    // 25 hours later: asked again; same date with other text is not taken, the cache stays.
    served = documentText("2025-06-01", "## Anders\nanders\n").toUtf8();
    // Moving the stored time back replaces the wait; 25 hours is past both a 24-hour span and a
    // calendar day.
    QSettings().setValue(library.checkedKey(), QDateTime::currentDateTimeUtc().addSecs(-25 * 3600));
    refresh(library);
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(library.document()->sections.size(), 4);
    // The old and the new text both have four sections, so the last title has to tell them apart.
    EXPECT_EQ(library.document()->sections[3].title, QStringLiteral("Neu"));
    EXPECT_EQ(changed.count(), 1);

    // A stored date in the future does not stop the check.
    QSettings().setValue(library.checkedKey(), QDateTime::currentDateTimeUtc().addDays(3));
    refresh(library);
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(HelpLibraryTest, FailedOrOversizedDownloadsChangeNothingAndCountAsTheDaysCheck) {
    write(path("bundled.md"), documentText("2025-05-01").toUtf8());
    const QByteArray newer = documentText("2025-06-01").toUtf8();
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        bool taken;
    };
    // The 404 and 500 answers carry a valid newer document, so the status alone must reject them.
    // The size limit is exclusive: padded to 1,000,000 bytes the document is refused, at 999,999
    // it is taken. The bytes 0xFF 0xFE cannot occur in UTF-8, so they spoil the whole download
    // although the text before them is valid.
    const Case cases[] = {
        {"not modified", 304, QByteArray(), false},
        {"not found", 404, newer, false},
        {"server error", 500, newer, false},
        {"exactly the limit", 200, newer + QByteArray(1000000 - newer.size(), ' '), false},
        {"one byte less", 200, newer + QByteArray(999999 - newer.size(), ' '), true},
        {"not UTF-8", 200, newer + "\xff\xfe", false},
        {"not a document", 200, "<html>Wartung</html>", false},
    };
    for (const Case& c : cases) {
        // The cases share one settings key, as their URLs end in the same file name. Without
        // clearing it, the previous case's check time would suppress this case's request.
        QSettings().clear();
        HttpTestServer server([&c](const HttpTestServer::Request&) {
            HttpTestServer::Response response;
            response.status = c.status;
            response.body = c.body;
            return response;
        });
        // Several cases have status 200, so the name is needed to keep one case from finding
        // another's cache file.
        const QString cachePath =
            path(QStringLiteral("cache-%1.md").arg(c.status) + QString::fromUtf8(c.name));
        HelpLibrary library(path("bundled.md"), QUrl(server.baseUrl() + "hilfe.md"), cachePath);
        refresh(library);
        EXPECT_EQ(library.document()->updated, QString::fromUtf8(c.taken ? "2025-06-01" : "2025-05-01"))
            << c.name;
        EXPECT_EQ(QFileInfo::exists(cachePath), c.taken) << c.name;
        refresh(library);
        EXPECT_EQ(server.requests().size(), 1) << c.name << ": no second attempt the same day";
    }

    // No server at all.
    QSettings().clear();
    // Nothing is expected to listen on port 1, so the connection fails without an HTTP status. The
    // check time is stored even so.
    HelpLibrary offline(path("bundled.md"), QUrl(QStringLiteral("http://127.0.0.1:1/hilfe.md")),
                        path("x.md"));
    refresh(offline);
    EXPECT_EQ(offline.document()->updated, QStringLiteral("2025-05-01"));
    EXPECT_TRUE(QSettings().contains(offline.checkedKey()));
}

// A question pasted into the help window can be a megabyte of anything: the search over the shipped
// document answers within a second, whatever the text is made of.
TEST_F(HelpLibraryTest, APastedMegabyteIsSearchedQuickly) {
    HelpLibrary* library = HelpLibrary::forLanguage(false);
    ASSERT_TRUE(library->document());
    const HelpDocument document = *library->document();
    delete library;
    QString words;
    // 7919 and 100003 are primes, so the numbers do not repeat within 100003 rounds: i = 1 gives
    // 7919, i = 13 gives 102947 - 100003 = 2944. At about 33 characters a round the loop ends
    // after some 30,000 rounds, where i * 7919 is near 240 million and fits an int.
    for (int i = 0; words.size() < 1000000; ++i) {
        words += QStringLiteral("Wort%1 Aufnahme Transkription ").arg(i * 7919 % 100003);
    }
    // Sizes count UTF-16 units and come to about a million each: an emoji takes two units, so
    // 500,000 are enough. Texts without spaces cannot be cut into short words at blanks. In the
    // last text U+0323 has a lower combining class than U+0301, so Unicode normalization must
    // reorder the whole run, which takes quadratic time if done by swapping neighbours.
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"German sentences",
         QStringLiteral("Wie starte ich eine Aufnahme und exportiere sie? ").repeated(20000)},
        {"a hundred thousand different words", words},
        {"one word of a million letters", QString(1000000, QLatin1Char('a'))},
        {"one word of a million umlauts", QString(1000000, QChar(u'ä'))},
        {"Cyrillic without spaces", QString::fromUtf8("привет").repeated(170000)},
        {"emoji", QString::fromUtf8("😀").repeated(500000)},
        {"combining marks", QString::fromUtf8("a\u0308\u0301").repeated(330000)},
        {"ideographs", QString::fromUtf8("录音转写").repeated(250000)},
        {"Hangul without spaces", QString::fromUtf8("녹음기록").repeated(250000)},
        {"Greek with accents", QString::fromUtf8("ἀρχή").repeated(250000)},
        {"Vietnamese", QString::fromUtf8("Việt Nam ghi âm ").repeated(62000)},
        {"Devanagari", QString::fromUtf8("रिकॉर्डिंग").repeated(100000)},
        {"marks alone", QString::fromUtf8("\u0301").repeated(1000000)},
        {"Hangul jamo", QString::fromUtf8("\u1100\u1161\u11A8").repeated(330000)},
        {"one letter with a million marks of two classes",
         QStringLiteral("a") + QString::fromUtf8("\u0301\u0323").repeated(500000)},
    };
    for (const auto& c : cases) {
        // Started before both calls, so the bound covers the search and the context together.
        const SesviraTest::ThreadCpuTime cpu;
        const auto hits = document.search(c.text, 3);
        const auto context = document.helpContext(c.text, 4000);
        // A generous bound on the thread's processor time, which a busy machine does not stretch:
        // the search takes a few hundred milliseconds at most.
        EXPECT_LT(cpu.elapsedMs(), 3000) << c.what;
        std::printf("%s: %lld ms, %lld hits\n", c.what, cpu.elapsedMs(), qlonglong(hits.size()));
        // Flushed per case, so earlier timings are already out if a later case hangs and the run
        // is killed.
        std::fflush(stdout);
    }
}
