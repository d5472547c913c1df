// A model repository is outside input: a small "tekken.json" must not make the program build
// gigabytes of merges or control tokens from it. Each file is loaded in a child process that
// reports how far its memory grew and how long it took.

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/tokenizer/Tokenizer.h"
#include "support/TestChild.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

using namespace SesviraKit;

namespace {

const char* const folderVariable = "SESVIRA_TEKKEN_BOMB";

// A line of /proc/self/status in kilobytes: "VmRSS" now, "VmHWM" the peak since the last reset
// (getrusage would report the peak of the process the child was forked from).
long statusKilobytes(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key) + ':')) {
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

// A tekken.json with the 256 byte tokens, then `extra` tokens, and the three listed control
// tokens; the sizes as given.
QByteArray tekken(const std::vector<QByteArray>& extra, int64_t vocabularySize, int64_t specials) {
    QJsonArray vocab;
    int rank = 0;
    const auto add = [&](const QByteArray& bytes) {
        vocab.append(QJsonObject{{"rank", rank++},
                                 {"token_bytes", QString::fromLatin1(bytes.toBase64())},
                                 {"token_str", QString::fromLatin1(bytes)}});
    };
    for (int b = 0; b < 256; ++b) {
        add(QByteArray(1, char(b)));
    }
    for (const QByteArray& token : extra) {
        add(token);
    }
    const QJsonArray listed{QJsonObject{{"rank", 0}, {"token_str", "<unk>"}, {"is_control", true}},
                            QJsonObject{{"rank", 1}, {"token_str", "<s>"}, {"is_control", true}},
                            QJsonObject{{"rank", 2}, {"token_str", "</s>"}, {"is_control", true}}};
    const QJsonObject config{{"pattern", "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},
                             {"num_vocab_tokens", rank},
                             {"default_vocab_size", double(vocabularySize)},
                             {"default_num_special_tokens", double(specials)},
                             {"version", "v7"}};
    return QJsonDocument(QJsonObject{{"config", config}, {"vocab", vocab}, {"special_tokens", listed}})
        .toJson(QJsonDocument::Compact);
}

// Every prefix of a run of each letter, up to `longest` bytes.
std::vector<QByteArray> prefixRuns(int letters, int longest) {
    std::vector<QByteArray> tokens;
    for (int letter = 0; letter < letters; ++letter) {
        for (int length = 2; length <= longest; ++length) {
            tokens.push_back(QByteArray(length, char('a' + letter)));
        }
    }
    return tokens;
}

} // namespace

// Run only as the child of the test below: loads the folder and prints the error, the growth of
// its peak memory in kilobytes and the time in milliseconds.
TEST(TekkenBombs, DISABLED_Child) {
    const QString folder = qEnvironmentVariable(folderVariable);
    if (folder.isEmpty()) {
        GTEST_SKIP() << "only run as the child of TekkenBombs";
    }
    resetPeak();
    const long before = statusKilobytes("VmRSS");
    QElapsedTimer timer;
    timer.start();
    QString error = QStringLiteral("geladen");
    try {
        Tokenizer::load(folder);
    } catch (const SesviraError& e) {
        error = e.errorDescription();
    }
    std::printf("grew %ld took %lld\n%s\n", statusKilobytes("VmHWM") - before, timer.elapsed(),
                error.toUtf8().constData());
    std::fflush(stdout);
}

TEST(TekkenBombs, EndWithTheDamageTextQuicklyAndInLittleMemory) {
    struct Case {
        const char* what;
        QByteArray file;
    };
    const std::vector<QByteArray> four = prefixRuns(4, 1024);
    const std::vector<QByteArray> sixteen = prefixRuns(16, 1024);
    const Case cases[] = {
        {"prefixes of runs of four letters up to 1,024 bytes",
         tekken(four, 3 + 256 + int64_t(four.size()), 3)},
        {"prefixes of runs of sixteen letters", tekken(sixteen, 3 + 256 + int64_t(sixteen.size()), 3)},
        {"four million generated control tokens", tekken({}, 4194304, 4194304 - 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("tekken.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
        file.close();
        QProcess child;
        QMap<QString, QString> variables{{QString::fromLatin1(folderVariable), dir.path()}};
        // Under the sanitizer freed memory waits in a quarantine of 256 MB that is not the loader's.
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS")) {
            variables.insert(QStringLiteral("ASAN_OPTIONS"),
                             qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":quarantine_size_mb=0"));
        }
        SesviraTest::startTestChild(child, QStringLiteral("TekkenBombs.DISABLED_Child"), variables);
        ASSERT_TRUE(child.waitForFinished(120000));
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        long grewKilobytes = -1;
        long long tookMilliseconds = -1;
        QByteArray error;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            if (std::sscanf(lines[i].constData(), "grew %ld took %lld", &grewKilobytes, &tookMilliseconds) ==
                2) {
                error = lines[i + 1];
                break;
            }
        }
        EXPECT_TRUE(QString::fromUtf8(error).startsWith(
            QStringLiteral("Die Tokenizer-Datei „tekken.json“ ist beschädigt: ")))
            << error.toStdString();
        EXPECT_GE(grewKilobytes, 0);
        EXPECT_LT(grewKilobytes, 200 * 1024) << "kilobytes";
        // A generous bound: the bounds are checked before anything is built, in well under a second.
        EXPECT_LT(tookMilliseconds, 5000);
        std::printf("%s: %ld KB, %lld ms, %s\n", c.what, grewKilobytes, tookMilliseconds, error.constData());
    }
}
