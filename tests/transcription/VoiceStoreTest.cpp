/*
 * Exercises a store of named voice embeddings: learning a voice, matching speakers against the
 * known ones, renaming, deleting, and keeping it all in one JSON file. A store reads the file when
 * it is built and writes it again on a change, so the tests build a second store to see what was
 * really saved. That file is the state shared between stores, and a test that does not write or
 * remove it first counts on starting without one. A damaged file is left as it is while loading
 * and copied aside before the next save.
 */
#include "SesviraKit/transcription/VoiceStore.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/Log.h"
#include "support/LogCatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

// A file that cannot be opened looks like an empty one here; readPath() further down tells the two
// apart.
QByteArray fileText() {
    QFile file(VoiceStore::filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that; a failure leaves this helper but not the calling
// test. The file is closed on return, so a store built afterwards reads the full text.
void writeFile(const QByteArray& text) {
    QDir().mkpath(AppSupport::folder());
    QFile file(VoiceStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

// {3, 4} against {1, 0} is 3 / (5 · 1) = 0.6, and opposite vectors give -1 whatever their lengths.
// Different sizes, empty vectors and a zero vector score 0 instead of failing or dividing by zero.
TEST(VoiceStore, CosineSimilarity) {
    EXPECT_FLOAT_EQ(VoiceStore::cosineSimilarity({3, 4}, {1, 0}), 0.6f);
    EXPECT_FLOAT_EQ(VoiceStore::cosineSimilarity({1, 2}, {-2, -4}), -1.0f);
    EXPECT_EQ(VoiceStore::cosineSimilarity({1, 2}, {1, 2, 3}), 0.0f);
    EXPECT_EQ(VoiceStore::cosineSimilarity({}, {}), 0.0f);
    EXPECT_EQ(VoiceStore::cosineSimilarity({0, 0}, {1, 0}), 0.0f);
}

TEST(VoiceStore, MatchNeedsSimilarityAndMarginAndGivesEachVoiceOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<QString, std::vector<float>>> voices;
        QMap<QString, std::vector<float>> speakers;
        QMap<QString, QString> expected;
    };
    // A match needs a score of at least 0.6 and a clear lead over the runner-up: 0.05 is too
    // little, 0.15 is enough. The square roots make unit vectors, so against {1, 0} the first
    // component is the score itself. In the case of the same best voice, S1 scores 0.8 for Anna
    // and 0.6 for Ben; S2 takes Anna with 1.0, and S1 goes without although Ben would reach the
    // threshold.
    const std::vector<Case> cases = {
        {"empty store", {}, {{"S1", {1, 0}}}, {}},
        {"one voice at exactly 0.6", {{"Anna", {1, 0}}}, {{"S1", {3, 4}}}, {{"S1", "Anna"}}},
        {"one voice just below 0.6", {{"Anna", {1, 0}}}, {{"S1", {2.999f, 4}}}, {}},
        {"0.90 against 0.85: margin too small",
         {{"Anna", {0.9f, std::sqrt(1 - 0.81f)}}, {"Ben", {0.85f, -std::sqrt(1 - 0.7225f)}}},
         {{"S1", {1, 0}}},
         {}},
        {"0.90 against 0.75: clear lead",
         {{"Anna", {0.9f, std::sqrt(1 - 0.81f)}}, {"Ben", {0.75f, -std::sqrt(1 - 0.5625f)}}},
         {{"S1", {1, 0}}},
         {{"S1", "Anna"}}},
        {"equal scores: no margin", {{"Anna", {1, 0}}, {"Ben", {2, 0}}}, {{"S1", {1, 0}}}, {}},
        {"other embedding size scores 0",
         {{"Anna", {1, 0, 0}}, {"Ben", {1, 0}}},
         {{"S1", {1, 0}}},
         {{"S1", "Ben"}}},
        {"same best voice: higher score wins, the other gets no second choice",
         {{"Anna", {1, 0, 0}}, {"Ben", {0, 1, 0}}},
         {{"S1", {0.8f, 0.6f, 0}}, {"S2", {1, 0, 0}}},
         {{"S2", "Anna"}}},
        {"two speakers, two voices",
         {{"Anna", {1, 0}}, {"Ben", {0, 1}}},
         {{"S1", {0, 1}}, {"S2", {1, 0.1f}}},
         {{"S1", "Ben"}, {"S2", "Anna"}}},
        {"not a number fails", {{"Anna", {1, 0}}}, {{"S1", {NAN, 1}}}, {}},
    };
    for (const Case& c : cases) {
        // Each store reads the file when built, so voices remembered in the previous case would
        // otherwise join this one.
        QFile::remove(VoiceStore::filePath());
        VoiceStore store;
        for (const auto& [name, embedding] : c.voices) {
            store.remember(name, embedding);
        }
        // Shows that remember() accepted the whole setup, so a wrong match below is not due to a
        // missing voice.
        ASSERT_EQ(store.voices().size(), qsizetype(c.voices.size())) << c.what;
        EXPECT_EQ(store.match(c.speakers), c.expected) << c.what;
    }
}

TEST(VoiceStore, RememberAveragesIntoTheVoiceOfThatName) {
    VoiceStore store;
    // Has to exist before the first change, or the count of 3 further down would be short.
    QSignalSpy changed(&store, &VoiceStore::voicesChanged);
    store.remember(QStringLiteral("anna"), {2, 0});
    ASSERT_EQ(store.voices().size(), 1);
    // Embeddings are stored at unit length: {2, 0} becomes {1, 0}. Loud or long samples therefore
    // weigh no more in the average than others.
    EXPECT_EQ(store.voices()[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(store.voices()[0].samples, 1);

    // The name is found after trimming and without regard to case, and the first spelling stays.
    // {0, 5} is scaled to {0, 1}, averaged with {1, 0} to {0.5, 0.5}, and scaled again to √0.5,
    // about 0.707, in both places.
    store.remember(QStringLiteral(" Anna \n"), {0, 5});
    ASSERT_EQ(store.voices().size(), 1);
    const Voice& anna = store.voices()[0];
    EXPECT_EQ(anna.name, QStringLiteral("anna"));
    EXPECT_EQ(anna.samples, 2);
    ASSERT_EQ(anna.embedding.size(), 2u);
    EXPECT_NEAR(anna.embedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(anna.embedding[1], std::sqrt(0.5f), 1e-6);

    // Another embedding size cannot be averaged: a second voice of that name.
    store.remember(QStringLiteral("ANNA"), {0, 0, 1});
    ASSERT_EQ(store.voices().size(), 2);
    EXPECT_EQ(store.voices()[1].name, QStringLiteral("ANNA"));
    EXPECT_EQ(changed.count(), 3);

    // Blank names and empty embeddings change nothing.
    store.remember(QStringLiteral(" \n"), {1, 0});
    store.remember(QStringLiteral("Ben"), {});
    // Values that are not finite are turned away as well, for a new name as for a known one; a
    // single NaN or infinity would spread through the average and its scaling.
    store.remember(QStringLiteral("Ben"), {1, NAN});
    store.remember(QStringLiteral("anna"), {INFINITY, 0});
    EXPECT_EQ(store.voices().size(), 2);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(VoiceStore().voices(), store.voices()); // still saved as a whole
}

TEST(VoiceStore, FileHasSortedKeysOwnerOnlyAccessAndReadsBack) {
    {
        VoiceStore first;
        first.remember(QStringLiteral("Anna"), {0.25f, -1.5f, 3});
        first.remember(QStringLiteral("Ben"), {1, 1, 1});
    }
    const QByteArray text = fileText();
    // indexOf() finds the first occurrence, so these positions all lie in the first voice. The
    // order has to be read from the bytes, because QJsonObject::keys() below sorts by itself and
    // proves just which keys exist.
    const qsizetype embedding = text.indexOf("\"embedding\"");
    const qsizetype id = text.indexOf("\"id\"");
    const qsizetype name = text.indexOf("\"name\"");
    const qsizetype samples = text.indexOf("\"samples\"");
    const qsizetype updated = text.indexOf("\"updated\"");
    EXPECT_TRUE(embedding >= 0 && embedding < id && id < name && name < samples && samples < updated)
        << text.constData();
    EXPECT_TRUE(text.contains('\n'));
    const QFileDevice::Permissions access = QFileInfo(VoiceStore::filePath()).permissions();
    EXPECT_TRUE(access.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The mask 0x0077 covers read, write and execute for group (0x0070) and others (0x0007).
    EXPECT_EQ(access & 0x0077, 0) << "group or others may read the voices";

    const QJsonArray array = AppSupport::decode(text).toArray();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(array[0].toObject().keys(), (QStringList{"embedding", "id", "name", "samples", "updated"}));
    // A UUID without braces: 32 hex digits and 4 hyphens. The Z below marks the time as UTC.
    EXPECT_EQ(array[0].toObject()["id"].toString().size(), 36);
    EXPECT_TRUE(array[0].toObject()["updated"].toString().endsWith('Z'));

    VoiceStore first; // a fresh store of the same file
    VoiceStore second;
    ASSERT_EQ(second.voices().size(), 2);
    EXPECT_EQ(second.voices()[0].name, QStringLiteral("Anna"));
    EXPECT_EQ(second.voices(), first.voices());
    // Also shows that a voice loaded from disk is found by name and averaged further, and that the
    // new count is written at once.
    second.remember(QStringLiteral("anna"), {0.25f, -1.5f, 3});
    EXPECT_EQ(VoiceStore().voices()[0].samples, 2);
}

TEST(VoiceStore, DamagedFileGivesAnEmptyStoreAndIsLeftAlone) {
    // The key "samples" is absent. As this is the one voice in the file, nothing remains once it
    // is rejected.
    const QByteArray lacking =
        R"([{"embedding":[1],"id":"0F6A4A58-8C3D-4C3A-9F4E-2B8F3A1C7D10","name":"Anna",)"
        R"("updated":"2024-05-01T09:30:00Z"}])";
    // A value beyond the 32-bit range would stay in memory as infinity and make every later save fail.
    const QByteArray outOfRange =
        R"([{"embedding":[1e39],"id":"0F6A4A58-8C3D-4C3A-9F4E-2B8F3A1C7D10","name":"Anna",)"
        R"("samples":1,"updated":"2024-05-01T09:30:00Z"}])";
    // The last two are broken JSON and valid JSON that is no array; both count as damage.
    for (const QByteArray& text : {lacking, outOfRange, QByteArray("[{"), QByteArray("{}")}) {
        writeFile(text);
        VoiceStore store;
        EXPECT_TRUE(store.voices().isEmpty()) << text.constData();
        // Building a store must not write, or the damaged text would be lost before anything was
        // set aside.
        EXPECT_EQ(fileText(), text);
    }
}

TEST(VoiceStore, RenameNeedsTheVoiceAsStoredAndKeepsTheNameAsTyped) {
    VoiceStore store;
    store.remember(QStringLiteral("Anna"), {1, 0});
    // A copy with samples at 1; the next remember() raises the stored voice to 2, which makes this
    // copy stale.
    const Voice before = store.voices()[0];
    store.remember(QStringLiteral("Anna"), {1, 0});

    store.rename(before, QStringLiteral("Ben")); // samples changed since it was read
    EXPECT_EQ(store.voices()[0].name, QStringLiteral("Anna"));

    struct Case {
        QString typed;
        QString stored;
        int notices;
    };
    // The cases build on each other, as a name stored in one round is the starting point of the
    // next. An empty name is ignored without a signal, while blanks and line ends are kept as
    // typed, unlike in remember(), which trims.
    for (const Case& c : {Case{QString(), QStringLiteral("Anna"), 0},
                          Case{QStringLiteral("  Anna Berg "), QStringLiteral("  Anna Berg "), 1},
                          Case{QStringLiteral("   "), QStringLiteral("   "), 1},
                          Case{QStringLiteral("Cara\n"), QStringLiteral("Cara\n"), 1}}) {
        SCOPED_TRACE(c.typed.toStdString());
        QSignalSpy changed(&store, &VoiceStore::voicesChanged);
        // Read anew in each round, because rename() turns down a voice that differs from the
        // stored one, as shown above.
        const Voice current = store.voices()[0];
        store.rename(current, c.typed);
        EXPECT_EQ(store.voices()[0].name, c.stored);
        // A new name is no new sample, so the time of the last update stays.
        EXPECT_EQ(store.voices()[0].updated, current.updated);
        EXPECT_EQ(changed.count(), c.notices);
        EXPECT_EQ(VoiceStore().voices()[0].name, c.stored) << "as saved";
    }
}

TEST(VoiceStore, DeleteRemovesByIdAndAlwaysSaves) {
    VoiceStore store;
    store.remember(QStringLiteral("Anna"), {1, 0});
    store.remember(QStringLiteral("Ben"), {0, 1});
    store.remember(QStringLiteral("Cara"), {1, 1});
    Voice ben = store.voices()[1];
    ben.name = QStringLiteral("anders"); // only the id counts
    store.deleteVoice(ben);
    ASSERT_EQ(store.voices().size(), 2);
    EXPECT_EQ(store.voices()[0].name, QStringLiteral("Anna"));
    EXPECT_EQ(store.voices()[1].name, QStringLiteral("Cara"));

    // With the file gone and ben already deleted, a file found afterwards can only come from this
    // second call. It signals too, though the list stays the same.
    QFile::remove(VoiceStore::filePath());
    QSignalSpy changed(&store, &VoiceStore::voicesChanged);
    store.deleteVoice(ben);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(VoiceStore().voices().size(), 2); // rewritten although nothing was removed
}

TEST(VoiceStore, FailedSaveIsLoggedAndKeepsTheChange) {
    installLogHandler();
    QDir().mkpath(AppSupport::folder());
    // A directory at this path cannot be opened for writing, which makes the save fail without
    // touching permissions.
    QDir().mkpath(VoiceStore::filePath()); // a folder where the file belongs
    VoiceStore store;
    store.remember(QStringLiteral("Anna"), {1, 0});
    EXPECT_EQ(store.voices().size(), 1);
    QFile log(logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(" error com.kestrova.sesvira.app Stimmen nicht gespeichert: "));
    // Puts Qt's default handler back, so messages of later tests do not go to the log file.
    qInstallMessageHandler(nullptr);
}

namespace {

// A good voice, Ben, followed by Anna with both arguments pasted in as raw JSON. Empty samples
// leave the whole key out: voiceFile("[0,1]", "-1") writes "samples":-1, voiceFile("[0,1]", "")
// writes no such key.
QByteArray voiceFile(const QByteArray& embedding, const QByteArray& samples) {
    return R"([{"embedding":[1,0],"id":"1B2C3D4E-0000-4000-8000-000000000001","name":"Ben",)"
           R"("samples":2,"updated":"2024-05-01T09:30:00Z"},)"
           R"({"embedding":)" +
           embedding + R"(,"id":"0F6A4A58-8C3D-4C3A-9F4E-2B8F3A1C7D10","name":"Anna",)" +
           (samples.isEmpty() ? QByteArray() : R"("samples":)" + samples + ",") +
           R"("updated":"2024-05-01T09:30:00Z"}])";
}

QByteArray readPath(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// One damaged voice beside a good one: the good one is known at once, the file is set aside whole
// before the next save, which then keeps both the good voice and the new one.
TEST(VoiceStore, ADamagedVoiceHidesNoOtherAndIsSetAsideBeforeTheNextSave) {
    // Samples of -1 or 0 would divide by zero in the average, values near 3e38 overflow it; either
    // used to turn the embedding into NaN, after which no save could succeed again.
    const std::pair<const char*, QByteArray> cases[] = {
        {"one voice without samples", voiceFile("[0,1]", "")},
        {"samples -1", voiceFile("[0,1]", "-1")},
        {"samples 0", voiceFile("[0,1]", "0")},
        {"values near 3e38", voiceFile("[3e38,3e38]", "2")},
        {"embedding of texts", voiceFile(R"(["a","b"])", "1")},
        {"a voice that is no object",
         R"([{"embedding":[1,0],"id":"1B2C3D4E-0000-4000-8000-000000000001","name":"Ben",)"
         R"("samples":2,"updated":"2024-05-01T09:30:00Z"}, 7])"},
        {"an id that is no UUID",
         R"([{"embedding":[1,0],"id":"1B2C3D4E-0000-4000-8000-000000000001","name":"Ben",)"
         R"("samples":2,"updated":"2024-05-01T09:30:00Z"},)"
         R"({"embedding":[0,1],"id":"anna","name":"Anna","samples":1,"updated":"2024-05-01T09:30:00Z"}])"},
    };
    const QString damaged = AppSupport::folder() + "/voices-damaged.json";
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Clears the copy from the previous round too; with it in place the next copy would get
        // the name voices-damaged-2.json and the check below would read the old one.
        QDir(AppSupport::folder()).removeRecursively();
        writeFile(text);
        LogCatcher log;
        VoiceStore store;
        ASSERT_EQ(store.voices().size(), 1);
        EXPECT_EQ(store.voices()[0].name, QStringLiteral("Ben"));
        EXPECT_EQ(store.voices()[0].samples, 2);
        EXPECT_EQ(fileText(), text); // untouched until a save
        // The first change after loading: it sets the damaged text aside, then saves Ben and the
        // new Anna.
        store.remember(QStringLiteral("Anna"), {0, 2});
        EXPECT_EQ(readPath(damaged), text);
        EXPECT_EQ(log.count("Beschädigte Stimmen aufbewahrt: " + damaged), 1);
        EXPECT_EQ(log.count("Stimmen nicht gespeichert"), 0);
        const QList<Voice> reread = VoiceStore().voices();
        ASSERT_EQ(reread.size(), 2);
        EXPECT_EQ(reread, store.voices());
        EXPECT_EQ(reread[0].name, QStringLiteral("Ben"));
        // {0, 2} scaled to unit length, with one sample: the damaged Anna did not enter the
        // average.
        EXPECT_EQ(reread[1].embedding, (std::vector<float>{0, 1}));
        EXPECT_EQ(reread[1].samples, 1);
    }
}

TEST(VoiceStore, SetAsideCopiesAreNumberedAndAGoodFileIsNeverSetAside) {
    QDir(AppSupport::folder()).removeRecursively();
    const QByteArray first = voiceFile("[0,1]", "-1");
    const QByteArray second = voiceFile("[0,1]", "");
    writeFile(first);
    // This temporary store loads the first damaged text, copies it aside and saves a good file,
    // all before the next line damages the file again.
    VoiceStore().remember(QStringLiteral("Anna"), {1, 0});
    writeFile(second);
    VoiceStore store;
    store.remember(QStringLiteral("Anna"), {1, 0});
    store.remember(QStringLiteral("Anna"), {0, 1}); // the file is good now: no third copy
    EXPECT_EQ(readPath(AppSupport::folder() + "/voices-damaged.json"), first);
    EXPECT_EQ(readPath(AppSupport::folder() + "/voices-damaged-2.json"), second);
    // Sorted by name, where the hyphen comes before the dot, so the copy numbered 2 is first and
    // voices.json last.
    EXPECT_EQ(QDir(AppSupport::folder()).entryList({"voices*"}, QDir::Files),
              (QStringList{"voices-damaged-2.json", "voices-damaged.json", "voices.json"}));
    // value(1) gives a default voice if the list is too short, so the check fails instead of
    // reading past the end.
    EXPECT_EQ(VoiceStore().voices().value(1).name, QStringLiteral("Anna"));
    EXPECT_EQ(VoiceStore().voices().value(1).samples, 2);
}
