/*
 * Checks how InstalledStore saves a table of installed entries as a JSON file in the
 * application-support folder and loads it again. The tests compare the raw bytes as well as the
 * loaded table, then cover damaged records, a save that cannot succeed and the copy kept of a
 * damaged file. They share one folder on disk and delete or overwrite its content, so they must
 * not run at the same time against the same folder.
 */
#include "SesviraKit/models/InstalledStore.h"
#include "SesviraKit/core/AppSupport.h"
#include "support/LogCatcher.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// Dereferences the result unchecked, so the text must be a valid date in the stored form, without
// fractions of a second.
QDateTime at(const char* text) {
    return *AppSupport::decodeDate(QString::fromLatin1(text));
}

// A failed ASSERT leaves only this helper, not the calling test. The file is closed on return, so
// the store can read the bytes right after the call.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives empty bytes both for an empty file and for one that cannot be opened.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt takes a plain function as message handler, which cannot carry state, so the messages are
// gathered in a global list that a test must clear first.
QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    captured << message;
}

} // namespace

TEST(InstalledStore, ARecordWithoutRevisionAndPathIsJustItsDate) {
    const InstalledStore store{"engines.json"};
    EXPECT_EQ(store.path(), AppSupport::folder() + "/engines.json");
    QDir(AppSupport::folder()).removeRecursively();
    ASSERT_FALSE(QDir(AppSupport::folder()).exists()); // saving creates the folder
    const InstalledTable table{
        {"parakeet-v3", InstalledEngine{std::nullopt, at("2025-03-04T05:06:07Z"), std::nullopt}},
        {"whisper-large-v3",
         InstalledEngine{QString("abc123"), at("2025-01-02T03:04:05Z"), QString("/data/Engines/whisper/x")}}};
    store.save(table);
    // Reads the file with Qt's own parser, so that an error shared by save and load cannot hide.
    const QJsonObject written = QJsonDocument::fromJson(readFile(store.path())).object();
    // The whole object is compared, so an absent revision or path must leave no key, not even one
    // with null.
    EXPECT_EQ(written.value("parakeet-v3").toObject(), (QJsonObject{{"installed", "2025-03-04T05:06:07Z"}}));
    EXPECT_EQ(written.value("whisper-large-v3").toObject(),
              (QJsonObject{{"installed", "2025-01-02T03:04:05Z"},
                           {"path", "/data/Engines/whisper/x"},
                           {"revision", "abc123"}}));
    EXPECT_EQ(store.load(), table);
    EXPECT_FALSE(store.load().value("parakeet-v3").revision);
}

TEST(InstalledStore, TwoSavesOfTheSameTableAreByteIdentical) {
    const InstalledStore store{"summary-models.json"};
    InstalledTable one;
    one.insert("qwen3-4b", {QString("r1"), at("2025-01-02T03:04:05Z"), QString("/p/q")});
    one.insert("apple", {std::nullopt, at("2025-01-02T03:04:06Z"), std::nullopt});
    store.save(one);
    const QByteArray first = readFile(store.path());
    // Holds the same entries, inserted in the opposite order. The bytes may depend only on the
    // content, not on how the table was filled.
    InstalledTable two;
    two.insert("apple", one.value("apple"));
    two.insert("qwen3-4b", one.value("qwen3-4b"));
    store.save(two);
    EXPECT_EQ(readFile(store.path()), first);
    EXPECT_TRUE(first.contains("\n    ")); // pretty-printed
    EXPECT_LT(first.indexOf("\"installed\""), first.indexOf("\"path\""));
}

// A damaged record hides only itself: the good one stays installed. A file that is no object gives
// no record at all.
TEST(InstalledStore, OneBadRecordHidesOnlyItself) {
    const InstalledStore store{"engines.json"};
    // Has no outer braces, so that each case can place it before or after a bad record.
    const char* good = R"("parakeet-v3": {"installed": "2025-03-04T05:06:07Z"})";
    // In the last case the bad record comes first, so loading must skip it and go on, not stop
    // there. In the others it follows the good one.
    const QByteArray damagedRecords[] = {
        QByteArray("{") + good + R"(, "x": {"revision": "r"}})",                                // no date
        QByteArray("{") + good + R"(, "x": {"installed": "2025-03-04T05:06:07.250Z"}})",        // fractions
        QByteArray("{") + good + R"(, "x": {"installed": "2025-03-04 05:06:07"}})",             // other form
        QByteArray("{") + good + R"(, "x": {"installed": "2025-03-04T05:06:07Z", "path": 4}})", // wrong kind
        QByteArray("{") + good + R"(, "x": 5})",
        QByteArray(R"({"a": null, )") + good + "}",
    };
    for (const QByteArray& content : damagedRecords) {
        SCOPED_TRACE(content.constData());
        writeFile(store.path(), content);
        const InstalledTable table = store.load();
        EXPECT_EQ(table.keys(), QStringList{"parakeet-v3"});
        EXPECT_EQ(table.value("parakeet-v3").installed, at("2025-03-04T05:06:07Z"));
    }
    // A list, an empty file and a text that breaks off: each has to give an empty table instead of
    // an error.
    for (const QByteArray& content : {QByteArray("[]"), QByteArray(), QByteArray("{\"parakeet-v3\": ")}) {
        SCOPED_TRACE(content.constData());
        writeFile(store.path(), content);
        EXPECT_TRUE(store.load().isEmpty());
    }
    writeFile(store.path(), QByteArray("{") + good + "}");
    EXPECT_EQ(store.load().size(), 1);
    // A missing file is read like an empty one.
    QFile::remove(store.path());
    EXPECT_TRUE(store.load().isEmpty());
}

TEST(InstalledStore, AFailedSaveIsLoggedWithTheFilesName) {
    // A plain file where the application-support folder belongs: nothing can be written below it.
    QDir(AppSupport::folder()).removeRecursively();
    // Creates only the parent, because the path of the folder itself is needed for the plain file.
    QDir().mkpath(QFileInfo(AppSupport::folder()).absolutePath());
    writeFile(AppSupport::folder(), "kein Ordner");
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    const InstalledTable table{
        {"apple", InstalledEngine{std::nullopt, at("2025-03-04T05:06:07Z"), std::nullopt}}};
    // The save reports its failure through the log and does not throw. Two stores are used to show
    // that each message names its own file.
    InstalledStore{"engines.json"}.save(table);
    InstalledStore{"summary-models.json"}.save(table);
    // The old handler is restored before the checks, because a failed ASSERT would leave the test
    // with the capturing one still installed.
    qInstallMessageHandler(previous);
    ASSERT_EQ(captured.size(), 2);
    EXPECT_TRUE(captured[0].startsWith("engines.json nicht gespeichert: ")) << captured[0].toStdString();
    EXPECT_TRUE(captured[1].startsWith("summary-models.json nicht gespeichert: "));
    // A file left at this path would keep later tests from creating the folder.
    QFile::remove(AppSupport::folder());
}

TEST(InstalledStore, ADamagedRecordFileIsSetAsideBeforeTheNextSave) {
    // The damaged record's model is on disk although no record reads: without the copy the next save
    // would forget it for good.
    const QByteArray good = R"("whisper-small": {"installed": "2025-03-04T05:06:07Z", "path": "/m/w"})";
    struct Case {
        const char* file;
        QByteArray content;
    };
    // The first two files still give one good record next to a bad one: a record without a date
    // and one with a date in another form. The third wraps the record in brackets, so nothing in
    // it can be read.
    const Case cases[] = {
        {"engines.json", "{" + good + R"(, "diarizer": {"revision": "r"}})"},
        {"summary-models.json", "{" + good + R"(, "qwen3-4b": {"installed": "2025-03-04 05:06:07"}})"},
        {"engines.json", "[" + good + "]"},
    };
    const InstalledTable goodOnly{
        {"whisper-small", InstalledEngine{std::nullopt, at("2025-03-04T05:06:07Z"), QString("/m/w")}}};
    const InstalledTable table{
        {"parakeet-v3",
         InstalledEngine{std::nullopt, *AppSupport::decodeDate("2025-05-06T07:08:09Z"), std::nullopt}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.constData());
        QDir(AppSupport::folder()).removeRecursively();
        const InstalledStore store{c.file};
        writeFile(store.path(), c.content);
        const InstalledTable read = store.load();
        // Content that starts with a bracket must load as an empty table, the other two as the
        // good record alone.
        EXPECT_EQ(read, c.content.startsWith('[') ? InstalledTable() : goodOnly);
        // Created after load, so the count below covers only what the save logs.
        LogCatcher log;
        store.save(table);
        // The copy takes its name from the file: engines.json is kept as engines-damaged.json.
        const QString kept =
            AppSupport::folder() + "/" + QFileInfo(c.file).completeBaseName() + "-damaged.json";
        // The copy holds the original bytes, bad record included, and not a rewritten form of what
        // could be read.
        EXPECT_EQ(readFile(kept), c.content);
        EXPECT_EQ(log.count("Beschädigte Installationsliste aufbewahrt: " + kept), 1);
        // The save writes just the given table. The good record from the damaged file is not
        // merged in and survives only in the copy.
        EXPECT_EQ(store.load(), table);
    }
}

TEST(InstalledStore, AReadableOrEmptyFileIsSimplyReplaced) {
    const InstalledStore store{"engines.json"};
    const InstalledTable table{
        {"parakeet-v3",
         InstalledEngine{std::nullopt, *AppSupport::decodeDate("2025-05-06T07:08:09Z"), std::nullopt}}};
    // Neither an empty file nor one whose records all read counts as damaged, although the save
    // drops the record "x" here too.
    for (const QByteArray& content :
         {QByteArray(), QByteArray(R"({"x": {"installed": "2025-03-04T05:06:07Z"}})")}) {
        QDir(AppSupport::folder()).removeRecursively();
        writeFile(store.path(), content);
        store.save(table);
        // The exact listing proves that no damaged copy was put beside the file.
        EXPECT_EQ(QDir(AppSupport::folder()).entryList(QDir::Files), QStringList{"engines.json"});
        EXPECT_EQ(store.load(), table);
    }
}
