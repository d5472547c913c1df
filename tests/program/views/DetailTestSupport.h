#pragma once

#include "support/AppModelFixture.h"

#include "Sesvira/views/detail/RecordingDetail.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "support/Screenshot.h"

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <ostream>
#include <vector>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace DetailTest {

// Records the URLs handed to QDesktopServices for the schemes it is registered for.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

inline SesviraKit::TranscriptWord word(const QString& text, double start, double end,
                                       std::optional<float> confidence = std::nullopt) {
    return SesviraKit::TranscriptWord{text, start, end, confidence};
}

inline SesviraKit::TranscriptSegment
segment(double start, double end, const QString& speaker, const QString& text,
        std::optional<std::vector<SesviraKit::TranscriptWord>> words = {}) {
    return SesviraKit::TranscriptSegment(start, end, speaker, text, std::move(words));
}

inline SesviraKit::Transcript transcript(std::vector<SesviraKit::TranscriptSegment> segments,
                                         const QString& engine = QStringLiteral("whisper-large-v3-turbo"),
                                         double seconds = 12.9) {
    return SesviraKit::Transcript(engine, QDateTime(QDate(2026, 12, 18), QTime(14, 3), Qt::UTC), seconds,
                                  std::move(segments));
}

} // namespace DetailTest

// The model, and a recording "Team.m4a" in the recordings folder whose sidecar files the tests
// write. The audio file is a few bytes unless a test asks for a real one.
class DetailViewTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        useTempFolder();
        QDir().mkpath(path(QStringLiteral("Aufnahmen")));
        recording.emplace(path(QStringLiteral("Aufnahmen/Team.m4a")),
                          QDateTime(QDate(2026, 12, 18), QTime(14, 3), Qt::LocalTime));
        QFile audio(recording->audio());
        ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
        audio.write("audio");
        // The one server client outlives each test; every test starts with it switched off.
        SesviraKit::RemoteAI::shared().setEnabled(false);
        SesviraKit::RemoteAI::shared().setBaseURL(QString());
    }

    void TearDown() override {
        SesviraKit::RemoteAI::shared().setEnabled(false);
        AppModelTest::TearDown();
    }

    // Replaces the audio file with `seconds` of a sine tone.
    void makeRealAudio(double seconds) {
        QFile::remove(recording->audio());
        const QString wav = path(QStringLiteral("Aufnahmen/Team.wav"));
        recording.emplace(wav, recording->created());
        ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                     QStringLiteral("-c"), QStringLiteral("1"), wav, QStringLiteral("synth"),
                                     QString::number(seconds), QStringLiteral("sine"), QStringLiteral("440"),
                                     QStringLiteral("vol"), QStringLiteral("0.3")}),
                  0);
    }

    std::optional<SesviraKit::Recording> recording;
};

// A started model and one detail pane of the recording, shown at the size a test asks for.
class DetailPaneTest : public DetailViewTest {
protected:
    void SetUp() override {
        DetailViewTest::SetUp();
        start();
    }

    void TearDown() override {
        pane.reset();
        DetailViewTest::TearDown();
    }

    Sesvira::RecordingDetail& makePane(int width = 1000, int height = 700) {
        pane = std::make_unique<Sesvira::RecordingDetail>(*model, *recording);
        pane->resize(width, height);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return *pane;
    }

    std::unique_ptr<Sesvira::RecordingDetail> pane;
};
