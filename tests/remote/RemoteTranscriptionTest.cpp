/*
 * Checks remote transcription from the parsing of a single reply up to whole uploads against an
 * in-process HTTP server. The plain tests call the parser and the body builder directly. The
 * fixture tests make tones with sox, point the client at a server whose handler scripts the
 * replies, and then compare the outcome, the progress values and the requests received. A server
 * has to go through `connect` before `run`, because that sets the address and model and enables
 * the client. Expected times are the piece's time plus the start of its part plus the recording's
 * offset. SetUp redirects the temporary folder, which lets a test prove that a call left nothing
 * behind.
 */
#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;
using SesviraTest::Waiter;
using Piece = RemoteAI::Piece;

namespace {

// One form field of an uploaded multipart body.
struct FormPart {
    // The header lines of the part, without the blank line that ends them.
    QByteArray headers;
    // The raw bytes after the blank line. For the "file" field this is binary audio, so it must
    // not be treated as text.
    QByteArray value;
};

// Walks from one boundary to the next. The search looks for the boundary with a line break before
// it, so that line break counts as part of the delimiter and not of the value. A body that ends
// without a further boundary yields the parts found so far.
QList<FormPart> parseForm(const HttpTestServer::Request& request) {
    const QByteArray type = request.headers.value("content-type");
    const QByteArray marker = "boundary=";
    // In the body each delimiter is the header's boundary with two dashes in front, so they are
    // added once here.
    const QByteArray boundary = "--" + type.mid(type.indexOf(marker) + marker.size());
    QList<FormPart> parts;
    qsizetype at = request.body.indexOf(boundary);
    while (at >= 0) {
        const qsizetype start = at + boundary.size();
        // Two more dashes right after the boundary mark the end of the form.
        if (request.body.mid(start, 2) == "--") {
            break;
        }
        const qsizetype next = request.body.indexOf("\r\n" + boundary, start);
        if (next < 0) {
            break;
        }
        // Skips the line break after the boundary: with the boundary ending at `start`, the
        // headers begin at `start + 2`, and the length shrinks by the same 2.
        const QByteArray chunk = request.body.mid(start + 2, next - start - 2);
        const qsizetype split = chunk.indexOf("\r\n\r\n");
        parts.append({chunk.left(split), chunk.mid(split + 4)});
        // Steps over the line break only, so that `at` points at the boundary itself, as it does
        // after the first search.
        at = next + 2;
    }
    return parts;
}

// Returns a marker instead of an empty array for a missing field, so a test can tell "not sent"
// from "sent empty". The closing quote in the search keeps a name from matching a longer one that
// starts the same way.
QByteArray fieldValue(const QList<FormPart>& form, const QByteArray& name) {
    for (const FormPart& part : form) {
        if (part.headers.contains("name=\"" + name + "\"")) {
            return part.value;
        }
    }
    return "<absent>";
}

class RemoteTranscription : public ::testing::Test {
protected:
    void SetUp() override {
        // A private temporary folder, so that left-behind part folders show.
        ASSERT_TRUE(temp.isValid());
        // Qt takes its temporary path from TMPDIR on Unix. The fixture's members are constructed
        // before SetUp runs, so `fixtures` already sits under the previous path and its files do
        // not show up in `leftovers`.
        qputenv("TMPDIR", temp.path().toUtf8());
        ASSERT_TRUE(fixtures.isValid());
    }
    void TearDown() override { qunsetenv("TMPDIR"); }

    // Writes a 16-bit 440 Hz sine with the sox program, which must be on the path. The file name
    // is built from the arguments, so equal arguments give the same file again and different ones
    // do not overwrite each other.
    QString tone(double seconds, int rate, int channels = 1) {
        const QString path =
            fixtures.filePath(QStringLiteral("tone-%1-%2-%3.wav").arg(seconds).arg(rate).arg(channels));
        QProcess sox;
        sox.start(QStringLiteral("sox"),
                  {"-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b", "16", path,
                   "synth", QString::number(seconds), "sine", "440"});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a path.
        EXPECT_TRUE(sox.waitForFinished(60000) && sox.exitCode() == 0)
            << sox.readAllStandardError().toStdString();
        return path;
    }
    // Points the client at a server. It can be called again in the same test to move on to another
    // server; the client object and its recorded progress stay.
    void connect(HttpTestServer& server) {
        remote.setBaseURL(server.baseUrl() + QStringLiteral("v1"));
        // The spaces are deliberate: the requests are later expected to carry "whisper-1", so the
        // client has to trim the name.
        remote.setTranscriptionModel(QStringLiteral(" whisper-1 "));
        remote.setEnabled(true);
    }
    // Runs one transcription to its end and returns the outcome. Progress values are appended to
    // the member, which is not cleared between calls, so a test that checks them should call this
    // once.
    Outcome<std::vector<TranscriptSegment>>
    run(const QString& file, double offset, const std::optional<QString>& language, CancelToken token = {}) {
        Waiter<std::vector<TranscriptSegment>> waiter;
        remote.transcribe(
            file, QStringLiteral("Andere"), offset, language, [this](double p) { progress.append(p); },
            waiter.callback(), token);
        return waiter.wait(60000);
    }
    // Lists what is in the redirected temporary folder. Call it after the outcome has arrived,
    // since the part files exist while a call is running.
    QStringList leftovers() const {
        return QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    QTemporaryDir temp;
    // Built with an explicit template so that inputs live beside the watched folder, not inside
    // it.
    QTemporaryDir fixtures{QDir::tempPath() + QStringLiteral("/sesvira-fixtures-XXXXXX")};
    // The random service name keeps this client's keyring entries apart from those of other test
    // processes.
    RemoteAI remote{nullptr, SesviraTest::privateKeychainService()};
    QList<double> progress;
};

} // namespace

TEST(RemotePieces, ParsesRepliesAsTheServerSendsThem) {
    struct Case {
        const char* name;
        QByteArray body;
        double duration;
        std::vector<Piece> expected;
    };
    // Thirty characters beside the ten of "Kurz hier." make 40 characters for a part of 40
    // seconds, so one character is worth one second and the split falls at 10.
    const QString thirty = QStringLiteral("Dies ist der zweite Satz hier.");
    ASSERT_EQ(thirty.size(), 30);
    // Two rules are easy to miss here. The fallback to "text" depends on the segment list being
    // empty, not on the pieces that remain: a list holding only blank segments gives no pieces
    // although "text" has words. And a full stop ends a sentence only before white space or the
    // end, so "3.5 Punkte?" stays whole. With 3, 4, 11 and 3 characters in 21 seconds, the cuts
    // fall at 3, 7 and 18.
    const Case cases[] = {
        {"segments clipped and blank dropped",
         R"({"text":"ignored","segments":[{"start":0,"end":2.5,"text":" Hallo "},{"start":2.5,"end":3,"text":"  "},)"
         R"({"start":3,"end":45,"text":"Ende","id":7}]})",
         40,
         {{0, 2.5, "Hallo"}, {3, 40, "Ende"}}},
        {"all segments blank",
         R"({"text":"Worte hier.","segments":[{"start":0,"end":1,"text":" "}]})",
         10,
         {}},
        {"segments beyond the part dropped, the rest inside it",
         R"({"segments":[{"start":-0.5,"end":2,"text":"Vorher"},{"start":5,"end":4,"text":"Verdreht"},)"
         R"({"start":6.5,"end":9,"text":"Über das Ende"},{"start":6.87,"end":8,"text":"Am Ende"},)"
         R"({"start":7.15,"end":30,"text":"Danach"}]})",
         6.87,
         {{0, 2, "Vorher"}, {5, 5, "Verdreht"}, {6.5, 6.87, "Über das Ende"}}},
        {"empty segments fall back to text",
         R"({"text":"Eins. Zwei","segments":[]})",
         9,
         {{0, 5, "Eins."}, {5, 9, "Zwei"}}},
        {"sentences share the part by length",
         QByteArray(R"({"text":"Kurz hier. )") + thirty.toUtf8() + "\"}",
         40,
         {{0, 10, "Kurz hier."}, {10, 40, thirty}}},
        {"abbreviation closes, inner stop does not",
         R"({"text":"Dr. med. 3.5 Punkte? ja!"})",
         21,
         {{0, 3, "Dr."}, {3, 7, "med."}, {7, 18, "3.5 Punkte?"}, {18, 21, "ja!"}}},
        {"no punctuation gives one piece",
         R"({"text":"  ein   langer\n Text  "})",
         30,
         {{0, 30, "ein langer Text"}}},
        {"empty text is a silent part", R"({"text":""})", 30, {}},
    };
    for (const Case& c : cases) {
        // Times are clipped to the duration. For 6.87 seconds, -0.5 becomes 0, an end of 9 becomes
        // 6.87, and an end of 4 before a start of 5 is raised to 5. A segment that starts at 6.87
        // or later is dropped.
        const auto pieces = RemoteAI::parsePieces(c.body, c.duration);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(pieces.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].text, c.expected[i].text) << c.name;
            EXPECT_NEAR(pieces[i].start, c.expected[i].start, 1e-9) << c.name;
            EXPECT_NEAR(pieces[i].end, c.expected[i].end, 1e-9) << c.name;
        }
    }
}

TEST(RemotePieces, RepliesThatAreNotATranscriptionFail) {
    // A reply that lost its content must not pass for a part nobody spoke in.
    const char* const bodies[] = {
        R"({})",                                                   // neither text nor segments
        "<html>nope</html>",                                       // not JSON
        R"({"text":"Hallo Welt. Und noch)",                        // cut off
        R"({"segments":[{"start":0,"text":"x"}],"text":"Satz."})", // a segment without end
        R"({"text":5})",                                           // text of the wrong type
        R"({"segments":{"start":0}})",                             // segments not a list
        "[]",                                                      // not an object
    };
    // An empty "text" is a valid silent part, as the previous test shows, but a missing one is an
    // error. The parser signals that by throwing, so reaching the line after the call is already a
    // failure.
    for (const char* body : bodies) {
        try {
            const auto pieces = RemoteAI::parsePieces(body, 30);
            ADD_FAILURE() << body << " gave " << pieces.size() << " pieces";
        } catch (const SesviraError& error) {
            // Only the start of the message is compared, because the text in the parentheses
            // depends on what was wrong.
            EXPECT_TRUE(error.errorDescription().startsWith(
                QStringLiteral("Die Antwort des Servers hat ein unerwartetes Format (")))
                << body << ": " << error.errorDescription().toStdString();
        }
    }
}

// Pins the exact layout: the fields in the order given, the file last, and the closing boundary
// with its two extra dashes.
TEST(RemotePieces, MultipartBodyByteForByte) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("part-3.m4a"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The length is passed explicitly because the content starts with a zero byte, where a plain C
    // string would end. The line break inside checks that file bytes are copied unchanged.
    out.write(QByteArray("\x00\x01\r\nAAC", 7));
    out.close();
    const QByteArray body = RemoteAI::multipartBody({{"model", "whisper-1"}, {"response_format", "json"}},
                                                    file, QStringLiteral("sesvira-B"));
    const QByteArray expected = "--sesvira-B\r\n"
                                "Content-Disposition: form-data; name=\"model\"\r\n"
                                "\r\n"
                                "whisper-1\r\n"
                                "--sesvira-B\r\n"
                                "Content-Disposition: form-data; name=\"response_format\"\r\n"
                                "\r\n"
                                "json\r\n"
                                "--sesvira-B\r\n"
                                "Content-Disposition: form-data; name=\"file\"; filename=\"part-3.m4a\"\r\n"
                                "Content-Type: audio/mp4\r\n"
                                "\r\n" +
                                QByteArray("\x00\x01\r\nAAC", 7) +
                                "\r\n"
                                "--sesvira-B--\r\n";
    EXPECT_EQ(body, expected);
    // A file that cannot be read must throw and not produce a form with an empty file part.
    EXPECT_THROW(RemoteAI::multipartBody({}, dir.filePath(QStringLiteral("missing.m4a")), "b"),
                 std::exception);

    // Line breaks in settings cannot forge form fields.
    RemoteAI remote(nullptr, SesviraTest::privateKeychainService());
    // The value tries to close its own part and open another. With the line breaks removed it
    // collapses to the single line "whisper--xevil".
    remote.setTranscriptionModel(QStringLiteral("whisper\r\n--x\r\nevil"));
    const auto fields = remote.transcriptionFields(QStringLiteral("de\n"), QStringLiteral("verbose_json"));
    // Model, response format, language and granularity. Language is present only when one is
    // given, so these positions shift without it.
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields[0].second, QStringLiteral("whisper--xevil"));
    EXPECT_EQ(fields[2], (RemoteAI::Field{"language", "de"}));
    EXPECT_EQ(fields[3], (RemoteAI::Field{"timestamp_granularities[]", "segment"}));
}

// 301 seconds give one full part and a rest of 1 second, the smallest case that shows both the cut
// and the shift of times in a second part.
TEST_F(RemoteTranscription, LongTrackIsSentInPartsOf300Seconds) {
    const QString input = tone(301, 48000);
    // The handler may run outside the test's thread, so the list it fills is guarded and its
    // counter is atomic.
    QMutex mutex;
    QList<double> uploadedSeconds;
    std::atomic<int> call{0};
    // Placed under `fixtures`, because a folder in the redirected temporary path would be counted
    // as left behind.
    QTemporaryDir uploads(fixtures.filePath(QStringLiteral("uploads-XXXXXX")));
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        const int n = ++call;
        const auto form = parseForm(request);
        // The uploaded part must be a readable AAC file of the right length.
        const QString saved = uploads.filePath(QStringLiteral("up-%1.m4a").arg(n));
        QFile file(saved);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(fieldValue(form, "file"));
            file.close();
        }
        try {
            AudioFile audio(saved);
            QMutexLocker lock(&mutex);
            uploadedSeconds.append(double(audio.length()) / audio.sampleRate());
        } catch (const std::exception&) {
            QMutexLocker lock(&mutex);
            // An upload that cannot be decoded is recorded as -1. The list keeps one entry per
            // request, and the length check below then reports the bad part.
            uploadedSeconds.append(-1);
        }
        return n == 1 ? HttpTestServer::json(R"({"segments":[{"start":1.0,"end":4.0,"text":"Erster Teil"}]})")
                      : HttpTestServer::json(R"({"segments":[{"start":0.25,"end":4.0,"text":"Zweiter"}]})");
    });
    connect(server);
    // With the offset 2.5, the first piece at 1.0 to 4.0 lands on 3.5 to 6.5. The second starts at
    // 300 + 0.25 + 2.5 = 302.75. Its end is clipped to the part's 1 second first, giving 300 + 1 +
    // 2.5 = 303.5.
    const auto result = run(input, 2.5, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();

    // From 0 to 1, never backwards; after the first part its 300 of 301 seconds are done.
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The parts share the range from 0.05 to 1 by their length, so the value looked for is about
    // 0.9968. The tolerance covers rounding only.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                            [](double p) { return std::abs(p - (0.05 + 0.95 * 300.0 / 301.0)) < 1e-9; }));
    const auto& segments = result.value();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].start, 3.5);
    EXPECT_DOUBLE_EQ(segments[0].end, 6.5);
    // The second part is 1 s long, so its piece ends there.
    EXPECT_NEAR(segments[1].start, 302.75, 1e-9);
    EXPECT_NEAR(segments[1].end, 303.5, 1e-9);
    EXPECT_EQ(segments[1].speaker, QStringLiteral("Andere"));
    EXPECT_EQ(segments[1].text, QStringLiteral("Zweiter"));
    EXPECT_FALSE(segments[1].words.has_value());
    EXPECT_NE(segments[0].id, segments[1].id);

    ASSERT_EQ(uploadedSeconds.size(), 2);
    // AAC stores whole frames, commonly 1024 samples or about 0.021 seconds at 48000 Hz, so the
    // decoded length gets a little room.
    EXPECT_NEAR(uploadedSeconds[0], 300.0, 0.05);
    EXPECT_NEAR(uploadedSeconds[1], 1.0, 0.05);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto& request = requests[i];
        EXPECT_EQ(request.method, QByteArray("POST"));
        EXPECT_EQ(request.path, QByteArray("/v1/audio/transcriptions"));
        const QByteArray type = request.headers.value("content-type");
        EXPECT_TRUE(type.startsWith("multipart/form-data; boundary=sesvira-")) << type.toStdString();
        const QByteArray boundary = type.mid(type.indexOf("boundary=") + 9);
        // The prefix "sesvira-" has 8 characters and a UUID with its hyphens has 36.
        EXPECT_EQ(boundary.size(), 8 + 36);
        // Upper-casing everything and restoring the prefix leaves the string unchanged only if the
        // UUID part was in upper case already.
        EXPECT_EQ(boundary, boundary.toUpper().replace("SESVIRA-", "sesvira-"));
        // The exact bytes, rebuilt from the received file and boundary.
        const auto form = parseForm(request);
        // The name matters, not just the content: `multipartBody` writes the file's name into the
        // header, so the copy has to be called part-1.m4a or part-2.m4a like the upload.
        const QString copy = uploads.filePath(QStringLiteral("part-%1.m4a").arg(i + 1));
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fieldValue(form, "file"));
        file.close();
        const QByteArray expected = RemoteAI::multipartBody({{"model", "whisper-1"},
                                                             {"response_format", "verbose_json"},
                                                             {"timestamp_granularities[]", "segment"}},
                                                            copy, QString::fromUtf8(boundary));
        EXPECT_EQ(request.body, expected) << "part " << i + 1;
        EXPECT_EQ(fieldValue(form, "language"), QByteArray("<absent>"));
    }
    // A new boundary is made for each request.
    EXPECT_NE(requests[0].headers.value("content-type"), requests[1].headers.value("content-type"));
    EXPECT_EQ(leftovers(), QStringList());
}

// A refusal with 400 leads to a second try with "json". The refusal is not carried over to the
// next part, which asks for "verbose_json" again, hence four requests for two parts.
TEST_F(RemoteTranscription, RefusedVerboseJsonFallsBackToJsonForEveryPart) {
    const QString input = tone(301, 48000);
    HttpTestServer server([](const HttpTestServer::Request& request) {
        const auto form = parseForm(request);
        if (fieldValue(form, "response_format") == "verbose_json") {
            return HttpTestServer::json(R"({"error":{"message":"unsupported"}})", 400);
        }
        return HttpTestServer::json(R"({"text":"Guten Tag."})");
    });
    connect(server);
    const auto result = run(input, 0, QStringLiteral("de"));
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    ASSERT_EQ(result.value().size(), 2u);
    // A plain "json" reply has no times, so its one sentence fills the whole part: 0 to 300, then
    // 300 to 301.
    EXPECT_DOUBLE_EQ(result.value()[0].end, 300.0);
    EXPECT_DOUBLE_EQ(result.value()[1].start, 300.0);
    EXPECT_NEAR(result.value()[1].end, 301.0, 1e-6);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    const char* formats[] = {"verbose_json", "json", "verbose_json", "json"};
    for (int i = 0; i < 4; ++i) {
        const auto form = parseForm(requests[i]);
        EXPECT_EQ(fieldValue(form, "response_format"), QByteArray(formats[i]));
        EXPECT_EQ(fieldValue(form, "language"), QByteArray("de"));
        // The even requests are the "verbose_json" ones. The granularity field belongs to that
        // format and has to disappear from the retry.
        EXPECT_EQ(fieldValue(form, "timestamp_granularities[]"),
                  QByteArray(i % 2 == 0 ? "segment" : "<absent>"));
    }
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RemoteTranscription, FailuresAndCancellationLeaveNoTemporaryFolder) {
    const QString input = tone(3, 48000, 2);
    {
        HttpTestServer failing([](const HttpTestServer::Request&) {
            return HttpTestServer::json(R"({"error":{"message":"bad key"}})", 401);
        });
        connect(failing);
        const auto result = run(input, 0, std::nullopt);
        EXPECT_EQ(result.errorDescription(),
                  QStringLiteral("Der Server lehnt den API-Schlüssel ab (401): „bad key“"));
        EXPECT_EQ(leftovers(), QStringList());
        // Unlike the 400 above, a 401 is final: another response format would not change the
        // answer, so no second request may follow.
        EXPECT_EQ(failing.requests().size(), 1);
    }
    {
        // The delay of 5 seconds is well above the 2.5 allowed below and well under the 15 that
        // `wait` grants. A cancel that had no effect would therefore show as a normal result, not
        // as a timeout.
        HttpTestServer slow([](const HttpTestServer::Request&) {
            auto response = HttpTestServer::json(R"({"text":"zu spät"})");
            response.delayMs = 5000;
            return response;
        });
        connect(slow);
        CancelToken token;
        Waiter<std::vector<TranscriptSegment>> waiter;
        QElapsedTimer timer;
        timer.start();
        remote.transcribe(input, QStringLiteral("Ich"), 0, std::nullopt, {}, waiter.callback(), token);
        // Cancelling only makes sense here once the request is on the server. The loop has to pump
        // events for the upload to proceed at all, and the limit keeps a broken upload from
        // hanging the test.
        while (slow.requests().isEmpty() && timer.elapsed() < 10000) {
            SesviraTest::spin(10);
        }
        SesviraTest::spin(100);
        // Measured from the cancel: preparing the upload before it may take a while on a busy machine.
        timer.restart();
        // The token was handed over before and is cancelled through the test's own variable, so
        // both must refer to the same state.
        token.cancel();
        const auto result = waiter.wait();
        EXPECT_TRUE(result.isCancelled());
        EXPECT_LT(timer.elapsed(), 2500) << "the cancel waited for the server's answer";
        EXPECT_EQ(leftovers(), QStringList());
    }
    // An unreadable input fails in the split, also without a temporary folder left.
    QFile junk(fixtures.filePath(QStringLiteral("junk.m4a")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not audio at all");
    junk.close();
    const auto result = run(junk.fileName(), 0, std::nullopt);
    EXPECT_FALSE(result.ok());
    // Failure and cancellation are told apart: a bad file must not look as if the user had stopped
    // the call.
    EXPECT_FALSE(result.isCancelled());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RemoteTranscription, EmptyInputSendsNothing) {
    const QString input = fixtures.filePath(QStringLiteral("empty.wav"));
    QProcess sox;
    // Trimming to a length of zero leaves a WAV file with a header and no samples.
    sox.start(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", "-b", "16", input, "trim", "0", "0"});
    ASSERT_TRUE(sox.waitForFinished(10000));
    // The reply "{}" is one the parser rejects, so a request sent by mistake would also turn the
    // result into a failure.
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::json("{}"); });
    connect(server);
    const auto result = run(input, 0, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    EXPECT_TRUE(result.value().empty());
    // An input without parts reports its start and nothing more; 1 is not reached in this case.
    EXPECT_EQ(progress, (QList<double>{0}));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RemoteTranscription, PartsKeepRateAndChannelsAndLiveInAPrivateFolder) {
    QTemporaryDir out;
    const QString folder = out.filePath(QStringLiteral("sesvira-remote-X"));
    // Calls the split directly with a part length of 1 second. The 2.5 seconds become parts
    // starting at 0, 1 and 2, the last one 0.5 long. File names count from 1, so `parts[2]` is
    // part-3.m4a.
    const auto parts = RemoteAI::splitAudio(tone(2.5, 22050, 2), folder, 1.0);
    ASSERT_EQ(parts.size(), 3u);
    // Neither the group nor others may read the folder, since it holds pieces of the recording.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_DOUBLE_EQ(parts[1].start, 1.0);
    EXPECT_DOUBLE_EQ(parts[2].duration, 0.5);
    EXPECT_EQ(QFileInfo(parts[2].path).fileName(), QStringLiteral("part-3.m4a"));
    AudioFile part(parts[0].path);
    EXPECT_EQ(part.sampleRate(), 22050);
    EXPECT_EQ(part.channelCount(), 2u);
    // An existing folder is never reused.
    EXPECT_THROW(RemoteAI::splitAudio(tone(2.5, 22050, 2), folder, 1.0), std::exception);
}

TEST_F(RemoteTranscription, SegmentsStayInsideTheirPartOnTheRecordingsClock) {
    // As a Whisper-style server answers for a short last window: times padded far past the audio.
    const QString input = tone(6.87, 16000);
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"text":"Eins. Zwei. Drei.","segments":[)"
                                    R"({"start":0.0,"end":3.2,"text":" Eins."},)"
                                    R"({"start":3.2,"end":7.5,"text":" Zwei."},)"
                                    R"({"start":7.15,"end":30.0,"text":" Drei."}]})");
    });
    connect(server);
    // The offset of 10 moves 0 to 3.2 onto 10 to 13.2. The second segment ends at 7.5, is clipped
    // to 6.87 and so ends at 16.87. The third starts at 7.15, after the audio, and is dropped.
    const auto result = run(input, 10.0, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    const auto& segments = result.value();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, QStringLiteral("Eins."));
    EXPECT_NEAR(segments[0].start, 10.0, 1e-9);
    EXPECT_NEAR(segments[0].end, 13.2, 1e-9);
    EXPECT_EQ(segments[1].text, QStringLiteral("Zwei."));
    EXPECT_NEAR(segments[1].start, 13.2, 1e-9);
    EXPECT_NEAR(segments[1].end, 16.87, 1e-6);
    for (const auto& segment : segments) {
        EXPECT_LE(segment.start, segment.end);
    }
}

TEST_F(RemoteTranscription, AnIncompleteOrUnreadableAnswerFailsThePartAndKeepsNothing) {
    // A short track is one part; the answer to it starts with 200 and then breaks off or is no
    // transcription.
    const QString input = tone(4, 16000);
    const QByteArray whole = R"({"segments":[{"start":0.0,"end":2.0,"text":"Erster Satz."},)"
                             R"({"start":2.0,"end":4.0,"text":"Zweiter Satz."}]})";
    struct Case {
        const char* name;
        HttpTestServer::Response response;
        const char* text;
    };
    HttpTestServer::Response cut = HttpTestServer::json(whole);
    // The server closes the connection after half of the body, so the client sees a good status
    // and then a broken transfer. No piece from the received half may reach the result.
    cut.bodyBytesBeforeClose = int(whole.size() / 2);
    HttpTestServer::Response html = HttpTestServer::json("<html><body>Bad Gateway</body></html>");
    // The two cases need different messages: one is a connection that broke, the other a complete
    // answer with the wrong content.
    const Case cases[] = {
        {"cut after half its body", cut,
         "Der Server ist nicht erreichbar: Die Verbindung brach ab, bevor die Antwort vollständig war."},
        {"not the expected JSON", html, "Die Antwort des Servers hat ein unerwartetes Format ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&c](const HttpTestServer::Request&) { return c.response; });
        connect(server);
        const auto result = run(input, 0, std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.isCancelled());
        EXPECT_TRUE(result.errorDescription().startsWith(QString::fromUtf8(c.text)))
            << result.errorDescription().toStdString();
        // Neither kind of broken answer is followed by a retry in the "json" format.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(RemoteTranscription, UploadErrorsSayWhatHappened) {
    // Twenty seconds in stereo make an upload large enough for the early refusal to arrive while
    // the client still has data to deal with.
    const QString input = tone(20, 48000, 2);
    struct Case {
        const char* name;
        bool answerBeforeBody;
        int status;
        QByteArray body;
        QString text;
        int uploads;
    };
    // The server's own words are quoted from either shape of error body, an object with "message"
    // or a plain string. The last number is the count of uploads: a 401 or 403 ends the call after
    // one, while a 400 is tried again as "json", which makes two.
    const Case cases[] = {
        // The key is refused before the upload is read; the connection is reset under the client.
        {"wrong key, refused at once", true, 401, R"({"error":{"message":"Invalid API key"}})",
         QStringLiteral("Der Server lehnt den API-Schlüssel ab (401): „Invalid API key“"), 1},
        {"wrong key, refused after reading", false, 403, R"({"error":{"message":"Forbidden"}})",
         QStringLiteral("Der Server lehnt den API-Schlüssel ab (403): „Forbidden“"), 1},
        // whisper.cpp without --convert: 400 to "verbose_json" and to the "json" retry.
        {"audio the server cannot read", false, 400, R"({"error":"failed to read audio data"})",
         QStringLiteral(
             "Der Server konnte die Audiodatei (m4a) nicht lesen. Manche lokalen Server lesen nur WAV, "
             "whisper.cpp zum Beispiel nur mit der Startoption „--convert“ (siehe Hilfe, Externe KI). "
             "Antwort des Servers (400): „failed to read audio data“"),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(
            [&c](const HttpTestServer::Request&) { return HttpTestServer::json(c.body, c.status); });
        // Has to be set before the run, because it decides whether the server reads the upload
        // before it replies.
        server.setAnswerBeforeBody(c.answerBeforeBody);
        connect(server);
        remote.setApiKey(QStringLiteral("sk-wrong"));
        const auto result = run(input, 0, std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.errorDescription(), c.text);
        int uploads = 0;
        for (const auto& request : server.requests()) {
            // Counting by path keeps requests to other addresses of the server out of the number.
            uploads += request.path.endsWith("audio/transcriptions") ? 1 : 0;
        }
        EXPECT_EQ(uploads, c.uploads);
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(RemoteTranscription, APartIsUploadedOnceWhenTheConnectionDrops) {
    // The server reads the upload and closes without an answer; a resent part would run twice.
    const QString input = tone(3, 16000);
    std::atomic<int> calls{0};
    HttpTestServer server([&calls](const HttpTestServer::Request&) {
        HttpTestServer::Response response = HttpTestServer::json(R"({"text":"Noch einmal."})");
        // True for the first call only. A resent part would get a proper answer and the run would
        // succeed, so a hidden retry fails the test twice: by the outcome and by the count.
        response.closeWithoutAnswer = ++calls == 1;
        return response;
    });
    connect(server);
    const auto result = run(input, 0, std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.errorDescription().startsWith(QStringLiteral("Der Server ist nicht erreichbar: ")))
        << result.errorDescription().toStdString();
    int uploads = 0;
    for (const auto& request : server.requests()) {
        uploads += request.path.endsWith("audio/transcriptions") ? 1 : 0;
    }
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RemoteTranscription, ProgressMovesWhileAPartIsUploadedAndTranscribed) {
    // A server that takes its time, like whisper-server on a processor: the value must not sit
    // still until the answer comes.
    const QString input = tone(20, 16000);
    HttpTestServer server([](const HttpTestServer::Request& request) {
        HttpTestServer::Response response = SesviraTest::ServerReplies::whisperServer(request);
        // The delay opens a window of 1.5 seconds between upload and answer in which progress has
        // to keep moving.
        response.delayMs = 1500;
        return response;
    });
    connect(server);
    QList<double> beforeTheAnswer;
    Waiter<std::vector<TranscriptSegment>> waiter;
    // Calls the client directly instead of `run`, because the callback must also sort out the
    // values below 1, which belong to the time before completion.
    remote.transcribe(
        input, QStringLiteral("Ich"), 0, std::nullopt,
        [&](double p) {
            progress.append(p);
            if (p < 1) {
                beforeTheAnswer.append(p);
            }
        },
        waiter.callback());
    const auto result = waiter.wait(60000);
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(result.value()[0].text, QStringLiteral("Guten Tag."));

    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    // The upload is done at a fifth of the part; the server's work keeps it moving after that.
    const auto uploaded = std::count_if(beforeTheAnswer.begin(), beforeTheAnswer.end(),
                                        [](double p) { return p >= 0.05 + 0.95 * 0.2 - 1e-9; });
    // With a single part, a fifth of it is 0.05 + 0.95 * 0.2 = 0.24. At least three values from
    // there up to, but not including, 1 show that progress did not stop when the upload ended.
    EXPECT_GE(uploaded, 3) << "values: "
                           << QStringList([&] {
                                  QStringList texts;
                                  for (double p : progress) {
                                      texts << QString::number(p);
                                  }
                                  return texts;
                              }())
                                  .join(' ')
                                  .toStdString();
    EXPECT_LT(beforeTheAnswer.back(), 1.0);
}

TEST_F(RemoteTranscription, AServerThatCannotTranscribeIsRememberedForItsAddressAndModel) {
    const QString input = tone(2, 16000);
    HttpTestServer llama([](const HttpTestServer::Request& request) {
        return SesviraTest::ServerReplies::llamaServer(request);
    });
    connect(llama);
    // The ability has three states, and unknown still allows a try. Only an actual refusal by the
    // server blocks transcription, and only for that pair of address and model.
    EXPECT_EQ(remote.transcriptionAbility(), RemoteAI::Ability::unknown);
    EXPECT_TRUE(remote.canTranscribe());
    const auto result = run(input, 0, std::nullopt);
    ASSERT_FALSE(result.ok());
    const QString reason = QStringLiteral("Der Server kann nicht transkribieren (501): „The current model "
                                          "does not support audio input.“ Wähle unter "
                                          "Einstellungen › Engines eine Engine auf diesem Computer oder "
                                          "trage unter Externe KI einen Server ein, der "
                                          "transkribiert.");
    EXPECT_EQ(result.errorDescription(), reason);
    EXPECT_EQ(remote.transcriptionAbility(), RemoteAI::Ability::no);
    // The full message is kept with the refusal, so it can be shown later without asking the
    // server again.
    EXPECT_EQ(remote.transcriptionRefusal(), reason);
    EXPECT_FALSE(remote.canTranscribe());
    EXPECT_EQ(leftovers(), QStringList());

    // Kept across runs, for this address and model name only.
    {
        // This object is given neither address nor model, so the answer it reports has to come
        // from settings stored outside `remote`.
        RemoteAI again(nullptr, SesviraTest::privateKeychainService());
        EXPECT_EQ(again.transcriptionAbility(), RemoteAI::Ability::no);
        EXPECT_FALSE(again.canTranscribe());
    }
    remote.setTranscriptionModel(QStringLiteral("whisper-large"));
    EXPECT_EQ(remote.transcriptionAbility(), RemoteAI::Ability::unknown);
    EXPECT_TRUE(remote.canTranscribe());
    // Written without spaces this time. It still finds the refusal noted under " whisper-1 ", so
    // the trimmed name is what counts.
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    EXPECT_FALSE(remote.canTranscribe());

    // Another server at another address that does transcribe.
    HttpTestServer whisper([](const HttpTestServer::Request& request) {
        return SesviraTest::ServerReplies::whisperServer(request);
    });
    connect(whisper);
    // `connect` sets the same model name as before, so the changed address alone brings the state
    // back to unknown. The successful run then turns it into yes.
    EXPECT_EQ(remote.transcriptionAbility(), RemoteAI::Ability::unknown);
    ASSERT_TRUE(run(input, 0, std::nullopt).ok());
    EXPECT_EQ(remote.transcriptionAbility(), RemoteAI::Ability::yes);
    EXPECT_TRUE(remote.canTranscribe());
}
