// Every file of a model folder is read only as a regular file within its size limit: a pipe in its
// place would block the install check for ever, a link to a device would read without end.

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationModelFiles.h"
#include "SesviraKit/inference/llm/LanguageModelConfig.h"
#include "SesviraKit/inference/neural/SafetensorsFile.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/tokenizer/Tokenizer.h"
#include "SesviraKit/inference/whisper/WhisperModelFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace SesviraKit;

namespace {

enum class Kind { pipe, device };

void plant(const QString& path, Kind kind) {
    QFile::remove(path);
    if (kind == Kind::pipe) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path));
    }
}

// What the step ended with: its error text, "" when it succeeded, or none when it did not return.
// A step that hangs is left on its thread, which dies with the test process.
std::optional<QString> outcome(std::function<void()> step) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<QString> result;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread([shared, step = std::move(step)] {
        QString result;
        try {
            step();
        } catch (const SesviraError& error) {
            result = error.errorDescription();
        } catch (const std::exception& error) {
            result = QStringLiteral("(other error) ") + QString::fromUtf8(error.what());
        }
        const std::lock_guard lock(shared->mutex);
        shared->result = result;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // Only a step that waits for ever runs this long; a busy machine reads these files in far less.
    shared->done.wait_for(lock, std::chrono::minutes(2), [&] { return shared->result.has_value(); });
    return shared->result;
}

QString tokenizerFolders() {
    static QTemporaryDir dir;
    static const bool written = [] {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(SESVIRA_SOURCE_DIR "/tests/inference/tokenizer/write_tokenizers.py"),
                      dir.path()});
        return python.waitForFinished(60000) && python.exitCode() == 0;
    }();
    EXPECT_TRUE(written);
    return dir.path();
}

void copyFolder(const QString& from, const QString& to) {
    QDir().mkpath(to);
    for (const QString& name : QDir(from).entryList(QDir::Files)) {
        ASSERT_TRUE(QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name));
    }
}

} // namespace

// A tokenizer file that is no regular file counts as missing: a required one is named as missing,
// an optional one is passed over for the next place of its content.
TEST(ModelFolderFiles, TokenizerFilesThatAreNoRegularFilesCountAsMissing) {
    struct Case {
        const char* base;
        const char* file;
        QString error;
    };
    const QString missing = QStringLiteral("Im Modellordner fehlt „tokenizer.json“.");
    const Case cases[] = {
        {"sentencepiece", "tokenizer.json", missing},
        {"sentencepiece", "tokenizer_config.json", QString()},
        {"sentencepiece", "chat_template.jinja", QString()},
        {"sentencepiece", "chat_template.json", QString()},
        {"sentencepiece", "special_tokens_map.json", QString()},
        {"tekken-only", "tekken.json", missing},
    };
    for (const Kind kind : {Kind::pipe, Kind::device}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (kind == Kind::pipe ? " (pipe)" : " (device)"));
            QTemporaryDir dir;
            copyFolder(tokenizerFolders() + QLatin1Char('/') + QLatin1String(c.base), dir.path());
            plant(dir.filePath(QLatin1String(c.file)), kind);
            EXPECT_EQ(outcome([&] { Tokenizer::load(dir.path()); }), c.error);
        }
    }
}

// The other readers of a model folder: the language model's configuration, Parakeet's, the speaker
// separation's, the weights and Whisper's model file each fail with their text.
TEST(ModelFolderFiles, OtherModelFilesThatAreNoRegularFilesAreRefused) {
    struct Case {
        const char* file;
        std::function<void(const QString& folder)> read;
        QString error;
    };
    const Case cases[] = {
        {"config.json", [](const QString& folder) { LanguageModelConfig::read(folder); },
         QStringLiteral("Im Modellordner fehlt „config.json“.")},
        {"config.json", [](const QString& folder) { ParakeetModel::inspect(folder); },
         QStringLiteral("Die Einstellungen des Parakeet-Modells fehlen oder lassen sich nicht lesen.")},
        {"config.json", [](const QString& folder) { Diarization::ModelFiles::readConfig(folder); },
         QString()},
        {"model.safetensors",
         [](const QString& folder) { SafetensorsFile::open(folder + QStringLiteral("/model.safetensors")); },
         QStringLiteral("Die Modelldatei „model.safetensors“ lässt sich nicht öffnen.")},
        {"ggml-base.bin",
         [](const QString& folder) { WhisperModelFile::read(folder + QStringLiteral("/ggml-base.bin")); },
         QStringLiteral("Die Whisper-Modelldatei „ggml-base.bin“ lässt sich nicht öffnen.")},
    };
    for (const Kind kind : {Kind::pipe, Kind::device}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (kind == Kind::pipe ? " (pipe)" : " (device)"));
            QTemporaryDir dir;
            plant(dir.filePath(QLatin1String(c.file)), kind);
            const auto result = outcome([&] { c.read(dir.path()); });
            ASSERT_TRUE(result.has_value());
            if (c.error.isEmpty()) {
                EXPECT_TRUE(result->contains(QStringLiteral("„config.json“ fehlt.")))
                    << result->toStdString();
            } else {
                EXPECT_EQ(*result, c.error);
            }
        }
    }
}
