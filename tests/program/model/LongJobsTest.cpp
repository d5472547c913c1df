// Long jobs (whole transcriptions, downloads) never keep the short ones waiting: with more of them
// running than the shared pool has threads, a recording still stops and finishes, and its file
// loads in the player with its waveform.
#include "ManualRecordingFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/ParakeetBackend.h"
#include "SesviraKit/transcription/WhisperInstance.h"

#include <QDir>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using Sesvira::AppModel;

namespace {

// Holds every job that enters until it is opened; counts who is inside.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++inside_;
        opened_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
        --inside_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    int inside() const {
        std::lock_guard lock(mutex_);
        return inside_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    int inside_ = 0;
    bool open_ = false;
};

// A Whisper model whose transcriptions wait at the gate.
class GatedWhisper : public SesviraKit::WhisperInstance {
public:
    explicit GatedWhisper(Gate& gate)
        : gate_(gate) {}
    std::vector<SesviraKit::WhisperTranscriptionResult> transcribe(const QString&,
                                                                   const SesviraKit::WhisperDecodingOptions&,
                                                                   const SesviraKit::CancelToken&,
                                                                   SesviraKit::WhisperCall&) override {
        gate_.pass();
        return {};
    }
    SesviraKit::WhisperLanguageDetection detectLanguage(const std::vector<float>&,
                                                        const SesviraKit::CancelToken&) override {
        return {QStringLiteral("de"), {}};
    }

private:
    Gate& gate_;
};

// A Parakeet download that waits at the gate.
class GatedParakeet : public SesviraKit::ParakeetBackend {
public:
    GatedParakeet(Gate& gate, QString root)
        : gate_(gate)
        , root_(std::move(root)) {}
    QString cacheFolder(SesviraKit::ParakeetVersion) const override { return root_; }
    QString download(SesviraKit::ParakeetVersion, bool, const std::function<void(double)>& progress,
                     const SesviraKit::CancelToken&) override {
        progress(0.1);
        gate_.pass();
        throw SesviraKit::SesviraError::message(QStringLiteral("abgebrochen"));
    }
    void transcribeParakeet(SesviraKit::EngineManager&, const QString&, const SesviraKit::EngineInfo&,
                            SesviraKit::ParakeetVersion, const QString&, double,
                            const std::optional<QString>&, std::function<void(double)>,
                            std::function<void(SesviraKit::Outcome<SesviraKit::TrackTranscription>)> done,
                            SesviraKit::CancelToken) override {
        done(SesviraKit::Outcome<SesviraKit::TrackTranscription>::failure(
            std::make_exception_ptr(SesviraKit::SesviraError::message(QStringLiteral("nicht gebraucht")))));
    }
    void dropRecognizer(const QString&) override {}

private:
    Gate& gate_;
    QString root_;
};

class LongJobsTest : public ManualRecordingTest {
protected:
    void TearDown() override {
        gate.open();
        waitUntil([this] { return gate.inside() == 0; }, 60000);
        ManualRecordingTest::TearDown();
    }
    Gate gate;
};

} // namespace

TEST_F(LongJobsTest, ARecordingFinishesAndLoadsWhileLongJobsFillThePool) {
    AppModel& m = start();
    auto& engines = m.engines();
    const SesviraKit::EngineInfo whisper =
        *SesviraKit::EngineInfo::find(QStringLiteral("whisper-large-v3-turbo"));
    QDir().mkpath(path(QStringLiteral("whisper")));
    engines.setInstalledEntry(whisper.id,
                              SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(),
                                                          path(QStringLiteral("whisper"))});
    auto model = std::make_shared<GatedWhisper>(gate);
    engines.setWhisperLoader([model](const QString&, const QString&) { return model; });
    engines.setParakeetBackend(std::make_shared<GatedParakeet>(gate, path(QStringLiteral("parakeet"))));

    // More transcriptions than the shared pool has threads, and a download beside them.
    const int transcriptions = QThreadPool::globalInstance()->maxThreadCount() + 2;
    auto ended = std::make_shared<std::atomic<int>>(0);
    const QString track = path(QStringLiteral("Spur.m4a"));
    for (int i = 0; i < transcriptions; ++i) {
        engines.transcribe(track, whisper, QStringLiteral("Ich"), 0,
                           SesviraKit::TranscriptionOptions{QStringLiteral("de")}, {},
                           [ended](SesviraKit::Outcome<SesviraKit::TrackTranscription>) { ++*ended; });
    }
    engines.install(*SesviraKit::EngineInfo::find(QStringLiteral("parakeet-v3")), false);
    ASSERT_TRUE(
        waitUntil([&] { return gate.inside() >= QThreadPool::globalInstance()->maxThreadCount(); }, 60000))
        << "the long jobs are running: " << gate.inside() << " inside, " << *ended << " ended";

    m.startRecording();
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    // Some audio in the tracks; the test sound server can take a while to deliver the first buffer.
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->audioDelay().has_value(); }, 20000))
        << "no audio arrived";
    waitUntil([] { return false; }, 500);
    m.stopRecording();
    // The finish step's normal time is a second or two; the long jobs wait at the gate for minutes.
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000))
        << "the recording stays in finishing";
    ASSERT_EQ(m.listing().recordings().size(), 1u)
        << m.windows().lastError().value_or(QString()).toStdString();

    m.player().load(m.listing().recordings().front().audio());
    EXPECT_TRUE(waitUntil([&] { return m.player().duration() > 0 && !m.player().loadingPeaks(); }, 60000))
        << "the file loads for playback with its waveform";
    EXPECT_FALSE(m.player().peaks().empty());
    EXPECT_EQ(*ended, 0) << "the long jobs were still running all along";
}
