/*
 * Pins the engine catalogue: ids and their order, names, kinds, repositories, sizes and licences,
 * then lookup by id and equality. Other tests lean on this order, for instance when a removed
 * engine is replaced by the first installed one, so a change here is also a change in behaviour.
 */
#include "SesviraKit/transcription/EngineInfo.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// Accepts any container whose entries have an id, and keeps their order so that the comparison
// covers it too.
QStringList ids(const auto& entries) {
    QStringList list;
    for (const auto& entry : entries) {
        list << entry.id;
    }
    return list;
}

} // namespace

TEST(EngineCatalogue, LocalIsTheFourDeviceEnginesAndAllEndsWithTheServer) {
    EXPECT_EQ(ids(EngineInfo::local()),
              (QStringList{"whisper-large-v3-turbo", "whisper-large-v3", "parakeet-v3", "parakeet-ultra"}));
    EXPECT_EQ(ids(EngineInfo::all()), ids(EngineInfo::local()) << "remote");
    for (const EngineInfo& engine : EngineInfo::all()) {
        // Checked in both directions: the entry "remote" is remote, and no other entry is.
        EXPECT_EQ(engine.isRemote(), engine.id == "remote") << engine.id.toStdString();
    }

    const auto& all = EngineInfo::all();
    // Stops the test before the fixed indexes below could run past the end.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, "Whisper large-v3 turbo");
    EXPECT_EQ(all[0].kind, EngineInfo::Kind(EngineInfo::Whisper{"openai_whisper-large-v3-v20240930_turbo"}));
    EXPECT_EQ(all[1].kind, EngineInfo::Kind(EngineInfo::Whisper{"openai_whisper-large-v3"}));
    EXPECT_EQ(all[0].repo, "ggerganov/whisper.cpp");
    EXPECT_EQ(all[1].repo, all[0].repo);
    EXPECT_EQ(all[2].kind, EngineInfo::Kind(EngineInfo::Parakeet{ParakeetVersion::v3}));
    EXPECT_EQ(all[3].kind, EngineInfo::Kind(EngineInfo::Parakeet{ParakeetVersion::ultra}));
    // The sizes of the files a download fetches (F32 MLX conversion; F32/F16 transformers checkpoint).
    EXPECT_EQ(all[2].size, "ca. 2,5 GB");
    EXPECT_EQ(all[3].size, "ca. 1,3 GB");
    EXPECT_EQ(all[0].license, "MIT (Modell OpenAI, " + EngineInfo::whisperRuntimeName() + ")");
    EXPECT_TRUE(all[2].license.endsWith("), Modell CC-BY-4.0 (NVIDIA)"));
    EXPECT_TRUE(all[3].license.endsWith("), Modell CC-BY-4.0"));
    EXPECT_EQ(all[4].name, "Externer Server");
    EXPECT_EQ(all[4].summary, "Schickt das Audio an den Server unter Einstellungen › Externe KI.");
    // The server has nothing to download, so its size, licence and repository stay empty.
    EXPECT_TRUE(all[4].size.isEmpty() && all[4].license.isEmpty() && all[4].repo.isEmpty());
}

TEST(EngineCatalogue, FindingByIdNeverFallsBackToASimilarId) {
    EXPECT_EQ(EngineInfo::find("parakeet-v3")->name, "Parakeet TDT v3");
    // These are near misses: a shortened id, another letter case, a trailing space, an empty
    // string and a bare family name. Each must find nothing.
    for (const char* id : {"whisper-large", "Whisper-large-v3", "remote ", "", "parakeet"}) {
        EXPECT_FALSE(EngineInfo::find(id)) << id;
    }
}

TEST(EngineCatalogue, EqualityTakesEveryFieldAndTheKindsPayload) {
    const EngineInfo first = EngineInfo::all()[0];
    EngineInfo renamed = first;
    renamed.summary = "anders";
    EngineInfo otherVariant = first;
    // The kind stays Whisper and only the model name inside it changes, so comparing the
    // alternative alone would miss the difference.
    otherVariant.kind = EngineInfo::Whisper{"openai_whisper-large-v3"};
    EXPECT_NE(renamed, first);
    EXPECT_NE(otherVariant, first);
    EXPECT_EQ(EngineInfo(first), first);
    // Equal values must hash alike, or lookups in a QHash or QSet would fail.
    EXPECT_EQ(qHash(EngineInfo(first)), qHash(first));
    EXPECT_NE(EngineInfo::Kind(EngineInfo::Parakeet{ParakeetVersion::v3}),
              EngineInfo::Kind(EngineInfo::Parakeet{ParakeetVersion::ultra}));
}
