/*
 * Pins the model catalogue: its order, the values of each entry and how entries compare. The first
 * test compares the id lists and then looks up each expected row, and the second changes one copy
 * of an entry to test equality and hash.
 */
#include "SesviraKit/ai/SummaryModelInfo.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

QStringList ids(const auto& entries) {
    QStringList list;
    for (const auto& entry : entries) {
        list << entry.id;
    }
    return list;
}

} // namespace

TEST(SummaryModelCatalogue, FiveEntriesInOrderAndLocalLeavesOutTheServer) {
    // No system language model on Linux: the catalogue does not offer one.
    EXPECT_EQ(ids(SummaryModelInfo::all()),
              (QStringList{"qwen3-4b", "ministral3-8b", "eurollm-22b", "qwen3-30b", "remote"}));
    EXPECT_EQ(ids(SummaryModelInfo::local()),
              (QStringList{"qwen3-4b", "ministral3-8b", "eurollm-22b", "qwen3-30b"}));
    EXPECT_FALSE(SummaryModelInfo::find(QStringLiteral("apple")));
    // The address is compared, not the content: `all()` must hand out one shared table.
    EXPECT_EQ(&SummaryModelInfo::all(), &SummaryModelInfo::all());

    struct Row {
        const char* id;
        int64_t minMemory;
        int64_t chunk;
        const char* repo; // "" for none
    };
    const Row rows[] = {
        {"qwen3-4b", 8, 40000, "mlx-community/Qwen3-4B-Instruct-2507-4bit"},
        {"ministral3-8b", 16, 40000, "mlx-community/Ministral-3-8B-Instruct-2512-4bit"},
        {"eurollm-22b", 24, 40000, "mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit"},
        {"qwen3-30b", 32, 60000, "mlx-community/Qwen3-30B-A3B-Instruct-2507-4bit"},
        {"remote", 0, 60000, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const auto model = SummaryModelInfo::find(row.id);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->minMemory, row.minMemory);
        EXPECT_EQ(model->chunkCharacters, row.chunk);
        // A missing repository becomes a marker, so an entry that holds an empty string instead of
        // none would fail here.
        EXPECT_EQ(model->repo().value_or("<none>"), *row.repo ? QString(row.repo) : QString("<none>"));
        EXPECT_EQ(model->isRemote(), QString(row.id) == "remote");
    }
    const auto remote = SummaryModelInfo::find("remote");
    // Qt tells an empty string from a null one; these fields must be set to the former.
    EXPECT_TRUE(remote->size.isEmpty() && !remote->size.isNull());
    EXPECT_TRUE(remote->license.isEmpty() && !remote->license.isNull());
    EXPECT_EQ(remote->name, "Externer Server");
    // A lookup needs the whole id, not the beginning of one.
    EXPECT_FALSE(SummaryModelInfo::find("qwen3"));
}

TEST(SummaryModelCatalogue, EqualityIncludesTheRepository) {
    SummaryModelInfo model = *SummaryModelInfo::find("qwen3-4b");
    SummaryModelInfo other = model;
    // Only the repository differs now, while id and name stay the same, so both checks depend on
    // it alone.
    other.kind = SummaryModelInfo::Mlx{"mlx-community/other"};
    EXPECT_NE(model, other);
    EXPECT_EQ(model, *SummaryModelInfo::find("qwen3-4b"));
    EXPECT_NE(qHash(model), qHash(other));
}
