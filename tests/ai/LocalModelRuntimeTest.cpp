/*
 * Runs LocalModelRuntime on tiny model folders and follows a model through loading, sharing,
 * replacement, replies and release. Results arrive through callbacks, so the helpers start a call
 * and then pump events in waitFor until an optional is filled. The runtime keeps one current
 * container, known by its model id, while handles share ownership and can outlive it. The folder
 * comes separately in an InstalledEngine record, so a test can pair an id with whatever tiny or
 * damaged folder it needs. checkRunnable judges a folder directly, without a callback.
 */
#include "support/TinyModels.h"

#include "SesviraKit/ai/LocalModelRuntime.h"
#include "SesviraKit/ai/SummaryModelInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// The id must be one that find knows, as its result is dereferenced unchecked.
SummaryModelInfo model(const char* id) {
    return *SummaryModelInfo::find(QString::fromUtf8(id));
}

InstalledEngine record(const std::optional<QString>& path) {
    InstalledEngine r;
    r.installed = QDateTime::currentDateTimeUtc();
    r.path = path;
    return r;
}

template <typename Done> void waitFor(const Done& done, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(done()) << "timed out";
}

Outcome<LocalModelHandle> load(LocalModelRuntime& runtime, const char* id,
                               const std::optional<InstalledEngine>& r) {
    std::optional<Outcome<LocalModelHandle>> result;
    bool returned = false;
    // The completion must not run inside loadContainer itself, even when the model is already
    // loaded or has no path, so a caller can finish its own setup first. The optional doubles as
    // the done flag.
    runtime.loadContainer(model(id), r, [&](Outcome<LocalModelHandle> o) {
        EXPECT_TRUE(returned) << "completion before the call returned";
        result.emplace(std::move(o));
    });
    returned = true;
    waitFor([&] { return result.has_value(); });
    return *result;
}

// Rethrows to reach the exception's text. The pointer must not be null, so this is for failed
// outcomes; in the ASSERT messages below it is evaluated only when the assertion has failed.
QString errorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    }
}

struct Reply {
    QStringList pieces;
    std::optional<Outcome<std::monostate>> outcome;
};

std::shared_ptr<Reply> reply(LocalModelRuntime& runtime, LocalModelHandle handle, int maxTokens,
                             CancelToken token = {}) {
    // Both callbacks share ownership of the record, so late pieces still have a valid target if
    // the test has stopped waiting.
    auto r = std::make_shared<Reply>();
    runtime.streamLocalReply(
        std::move(handle), "Fasse zusammen.", "Hallo, wie geht es? Grüße 🙂", maxTokens, 0.7f,
        [r](const QString& piece) {
            EXPECT_FALSE(r->outcome.has_value()) << "piece after completion";
            r->pieces << piece;
        },
        [r](Outcome<std::monostate> o) { r->outcome.emplace(std::move(o)); }, token);
    return r;
}

class LocalModelRuntimeTest : public ::testing::Test {
protected:
    // The target is named after the model, so two calls with the same name in one test aim at the
    // same folder, not at separate copies.
    QString folder(const char* name = "qwen3") { return TinyModels::copy(name, dir_.filePath(name)); }
    QTemporaryDir dir_;
};

} // namespace

TEST_F(LocalModelRuntimeTest, aSecondLoadReadsNothingAndAnotherModelReplacesIt) {
    LocalModelRuntime runtime;
    const QString a = folder();
    const auto first = load(runtime, "qwen3-4b", record(a));
    ASSERT_TRUE(first.ok()) << errorOf(first.error()).toStdString();
    EXPECT_EQ(runtime.loadedID(), "qwen3-4b");
    // The folder is gone: the same container comes back without reading.
    QDir(a).removeRecursively();
    const auto second = load(runtime, "qwen3-4b", record(a));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), first.value());

    // No path: the error, and A stays.
    const auto missing = load(runtime, "ministral3-8b", record(std::nullopt));
    EXPECT_EQ(errorOf(missing.error()), "Ministral 3 8B ist nicht installiert");
    const auto none = load(runtime, "ministral3-8b", std::nullopt);
    EXPECT_EQ(errorOf(none.error()), "Ministral 3 8B ist nicht installiert");
    EXPECT_EQ(runtime.loadedID(), "qwen3-4b");
    EXPECT_EQ(load(runtime, "qwen3-4b", record(a)).value(), first.value());

    // B releases A first; B failing leaves no model (A, whose folder is gone, cannot come back).
    std::weak_ptr<LocalModelContainer> heldA = first.value();
    // This record has a path, so it gets past the "not installed" refusal and A is let go before
    // the missing folder is noticed. Without a path, the refusal above came early enough to keep
    // A.
    const auto failing = load(runtime, "ministral3-8b", record(dir_.filePath("nowhere")));
    EXPECT_EQ(errorOf(failing.error()), "Im Modellordner fehlt „tokenizer.json“.");
    EXPECT_EQ(runtime.loadedID(), std::nullopt);
    // A's container is still alive here through first, but the runtime does not return to it: it
    // reads the folder again and fails.
    EXPECT_FALSE(load(runtime, "qwen3-4b", record(a)).ok());
}

TEST_F(LocalModelRuntimeTest, overlappingLoadsShareOrQueue) {
    LocalModelRuntime runtime;
    const QString a = folder("qwen3");
    std::vector<Outcome<LocalModelHandle>> results;
    // No events are pumped between the three calls, so the second and third arrive while the first
    // is unfinished. Both branches name the same folder, so it is the id that separates the loads.
    // Comparing with a std::string compares the text of id, not its address.
    for (const char* id : {"qwen3-4b", "qwen3-4b", "qwen3-30b"})
        runtime.loadContainer(model(id), record(id == std::string("qwen3-30b") ? dir_.filePath("qwen3") : a),
                              [&](Outcome<LocalModelHandle> o) { results.push_back(std::move(o)); });
    waitFor([&] { return results.size() == 3; });
    ASSERT_TRUE(results[0].ok() && results[1].ok() && results[2].ok());
    EXPECT_EQ(results[0].value(), results[1].value());
    // The other id waited for the first load, then loaded afresh and replaced it.
    EXPECT_NE(results[2].value(), results[0].value());
    EXPECT_EQ(runtime.loadedID(), "qwen3-30b");
}

TEST_F(LocalModelRuntimeTest, repliesStreamInOrderWithThinkingOffAndOutliveARelease) {
    LocalModelRuntime runtime;
    // The fixed seed makes replies repeatable, which the prefix comparison below needs.
    runtime.setSeed(3);
    // Held in an optional so that the outcome can be dropped early: it has a handle of its own,
    // which would keep the container from expiring at the end.
    auto loaded = std::make_optional(load(runtime, "qwen3-4b", record(folder())));
    ASSERT_TRUE(loaded->ok()) << errorOf(loaded->error()).toStdString();
    LocalModelHandle handle = loaded->value();
    loaded.reset();
    // The template refuses to render unless told enable_thinking = false.
    auto first = reply(runtime, handle, 40);
    waitFor([&] { return first->outcome.has_value(); });
    ASSERT_TRUE(first->outcome->ok()) << errorOf(first->outcome->error()).toStdString();

    // Released while replying: the reply keeps its model and finishes.
    std::weak_ptr<LocalModelContainer> weak = handle;
    // Moving the handle leaves the reply and the runtime as owners, and release then drops the
    // runtime's share. The id is gone at once, not when the reply ends.
    auto second = reply(runtime, std::move(handle), 300);
    runtime.release("qwen3-4b");
    EXPECT_EQ(runtime.loadedID(), std::nullopt);
    waitFor([&] { return second->outcome.has_value(); });
    EXPECT_TRUE(second->outcome->ok());
    // Same seed, same prompt: the first 40 tokens' text starts the longer reply.
    EXPECT_TRUE(second->pieces.join("").startsWith(first->pieces.join("")));
    EXPECT_FALSE(second->pieces.isEmpty());
    // Once the reply is over, nothing holds the released model any more.
    QCoreApplication::processEvents();
    EXPECT_TRUE(weak.expired());
}

TEST_F(LocalModelRuntimeTest, cancellingStopsTheReply) {
    LocalModelRuntime runtime;
    const auto loaded = load(runtime, "qwen3-4b", record(folder()));
    ASSERT_TRUE(loaded.ok());
    CancelToken token;
    // The high token limit keeps the reply from reaching it before the cancel takes effect. The
    // token is passed by value, so cancelling the local one works because copies share their
    // state.
    auto r = reply(runtime, loaded.value(), 100000, token);
    QElapsedTimer timer;
    timer.start();
    token.cancel();
    waitFor([&] { return r->outcome.has_value(); });
    // A cancelled reply still calls its completion, with an outcome that can be told from a normal
    // end.
    EXPECT_TRUE(r->outcome->isCancelled());
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(LocalModelRuntimeTest, tokenizerProblemsFailTheLoadOrTheReply) {
    LocalModelRuntime runtime;
    const QString f = folder();
    QFile config(f + "/tokenizer_config.json");
    config.open(QIODevice::ReadOnly);
    QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
    config.close();
    const auto write = [&](const QJsonObject& o) {
        QFile out(f + "/tokenizer_config.json");
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(QJsonDocument(o).toJson());
    };
    // Each variant starts from the untouched object, so it differs from the working configuration
    // in one key.
    QJsonObject foreign = object;
    foreign["tokenizer_class"] = "BertTokenizerFast";
    write(foreign);
    const auto refused = load(runtime, "qwen3-4b", record(f));
    EXPECT_EQ(errorOf(refused.error()), "Tokenizer-Klasse „BertTokenizerFast“ wird nicht unterstützt");
    EXPECT_EQ(runtime.loadedID(), std::nullopt);

    // The template is not needed until a prompt is rendered, so this load succeeds and the reply
    // fails. The refused load left nothing loaded, so the same id reads the changed folder here.
    QJsonObject withoutTemplate = object;
    withoutTemplate.remove("chat_template");
    write(withoutTemplate);
    const auto loaded = load(runtime, "qwen3-4b", record(f));
    ASSERT_TRUE(loaded.ok());
    auto r = reply(runtime, loaded.value(), 10);
    waitFor([&] { return r->outcome.has_value(); });
    EXPECT_EQ(errorOf(r->outcome->error()), "Das Sprachmodell bringt keine Chat-Vorlage mit.");
}

TEST_F(LocalModelRuntimeTest, aFolderItCannotRunIsNamedBeforeItIsInstalled) {
    // What the summary manager asks right after a download: a folder that would load and then fail
    // at its first reply, or not load at all, says so with the text the load or reply would give.
    LocalModelRuntime runtime;
    // Turns the outcome into a string either way: the exception's text, or a marker when the check
    // returns normally.
    const auto errorOfCheck = [&](const QString& folder) {
        try {
            runtime.checkRunnable(folder);
        } catch (const std::exception& e) {
            return describe(e);
        }
        return QStringLiteral("(lauffähig)");
    };
    // Edits a JSON file in place. After readAll the position is at the end; resize(0) empties the
    // file and moves back to the start, so no rest of a longer old text stays behind the new one.
    const auto editJson = [](const QString& path, const std::function<void(QJsonObject&)>& change) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        change(object);
        file.resize(0);
        file.write(QJsonDocument(object).toJson());
    };
    EXPECT_EQ(errorOfCheck(folder("qwen3")), "(lauffähig)");

    const QString withoutTemplate = folder("qwen3");
    editJson(withoutTemplate + "/tokenizer_config.json", [](QJsonObject& o) { o.remove("chat_template"); });
    EXPECT_EQ(errorOfCheck(withoutTemplate), "Das Sprachmodell bringt keine Chat-Vorlage mit.");

    // Ministral 3 with its vocabulary as Mistral's tekken.json alone and no chat template.
    const QString tekkenOnly = folder("ministral3");
    QTemporaryDir tokenizers;
    QProcess python;
    // The vocabulary is generated by a script, so this test needs Python at this path and allows
    // it a minute.
    python.start("/usr/bin/python3",
                 {SESVIRA_SOURCE_DIR "/tests/inference/tokenizer/write_tokenizers.py", tokenizers.path()});
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // QFile::copy does not overwrite, so this fails if the tiny model already contains a
    // tekken.json.
    ASSERT_TRUE(QFile::copy(tokenizers.filePath("tekken-only/tekken.json"), tekkenOnly + "/tekken.json"));
    EXPECT_EQ(errorOfCheck(tekkenOnly), "Das Sprachmodell bringt keine Chat-Vorlage mit.");
    // With a template beside it, it can run.
    QFile jinja(tekkenOnly + "/chat_template.jinja");
    ASSERT_TRUE(jinja.open(QIODevice::WriteOnly));
    jinja.write("{{ bos_token }}{% for m in messages %}[INST]{{ m.content }}[/INST]{% endfor %}");
    // Closed before the check, as the text may still sit in QFile's buffer and the template would
    // look empty.
    jinja.close();
    EXPECT_EQ(errorOfCheck(tekkenOnly), "(lauffähig)");

    const QString windowed = folder("qwen3");
    // The edit touches the model's config.json, not its tokenizer files, so the expected text
    // names the architecture.
    editJson(windowed + "/config.json", [](QJsonObject& o) {
        o["sliding_window"] = 64;
        o["use_sliding_window"] = true;
    });
    EXPECT_EQ(errorOfCheck(windowed),
              "Modellarchitektur „qwen3“ mit gleitendem Aufmerksamkeitsfenster wird nicht "
              "unterstützt");
}
