#include "SesviraKit/platform/hub/HubPath.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(HubPath, SafeNamesAreRelativeWithPlainComponents) {
    const std::pair<QString, bool> cases[] = {
        {"model.safetensors", true},
        {"sub/dir/config.json", true},
        {"..hidden/x", true},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/./x", false},
        {"a//x", false},
        {"a/", false},
        {"a\\x", false},
        {QString("a") + QChar(0x1b) + "x", false},
        {QString("a") + QChar(0x7f), false},
        {".sesvira-hub/files.json", false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(HubPath::isSafe(name), safe) << name.toStdString();
    }
}

TEST(HubPath, RepositoriesAreOwnerSlashName) {
    EXPECT_TRUE(HubPath::isValidRepository("mlx-community/Qwen3-4B-Instruct-2507-4bit"));
    EXPECT_TRUE(HubPath::isValidRepository("ggerganov/whisper.cpp"));
    for (const char* bad : {"model", "a/b/c", "../b", "a/..", "a/.b", "/b", "a/", "a b/c", "a/b?x"}) {
        EXPECT_FALSE(HubPath::isValidRepository(bad)) << bad;
    }
}

TEST(HubPath, PatternsMatchLikeTheHubsOwnTools) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"*.json", "config.json", true},
        {"*.json", "sub/config.json", true}, // "*" crosses folders
        {"*.json", "config.json.bak", false},
        {"*.safetensors", "model-00001-of-00002.safetensors", true},
        {"model-?\?\?\?\?-of-*.safetensors", "model-00001-of-00002.safetensors", true},
        {"ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin", true},
        {"ggml-large-v3-turbo.bin", "ggml-large-v3.bin", false},
        {"*.[jt]son", "a.json", true},
        {"*.[!j]son", "a.json", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"[", "[", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HubPath::matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    }
}
