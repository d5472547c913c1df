/*
 * Takes a synthetic two-track recording through the whole path: speech is written to both tracks
 * and mixed, a tiny model is installed from a local hub, and the recording is transcribed, saved
 * and re-filtered. The text the model produces is not checked, only what must hold for it: times
 * within each track, known speakers, rising progress and stable files. The install has to finish
 * before transcribing, and each save is preceded by a backup, as the last part depends on that
 * order.
 */
#include "transcription/EngineTestSupport.h"
#include "transcription/RecordingFixture.h"

#include "SesviraKit/library/RecordingMixdown.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/Transcriber.h"
#include "SesviraKit/transcription/VoiceStore.h"
#include "support/FakeHub.h"
#include "support/TinyWhisper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSettings>
#include <QUuid>

#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace TranscriptionTest;
using EngineTest::spinUntil;

namespace {

// A track from espeak-ng speech, as AAC at 48 kHz like a recording's; returns its seconds.
double speechTrack(const QString& path, const QString& voice, const QString& text, const QString& scratch) {
    // Without speech no track is written, and the length of 0 fails the caller's check for more
    // than 2 seconds.
    if (!SesviraTest::speak(scratch, voice, text)) {
        return 0;
    }
    const std::vector<float> samples = SesviraTest::readAudio(scratch, rate);
    SesviraTest::writeAudio(path, samples, rate);
    // Length is the sample count over the rate, so 96000 samples at 48 kHz give 2 seconds.
    return double(samples.size()) / rate;
}

} // namespace

TEST(TranscriberEndToEnd, ARealTwoTrackRecording) {
    RecordingFixture fixture;
    const Recording& recording = fixture.recording;
    const double micSeconds = speechTrack(recording.micTrackPath(), "de",
                                          "Guten Morgen. Wir besprechen heute den Plan für die Woche.",
                                          fixture.dir.filePath("ich.wav"));
    const double systemSeconds = speechTrack(recording.systemTrackPath(), "en",
                                             "Good morning. Let us look at the budget for next year.",
                                             fixture.dir.filePath("andere.wav"));
    ASSERT_GT(micSeconds, 2.0);
    ASSERT_GT(systemSeconds, 2.0);
    // The offsets differ so that a system segment placed without its offset can show up as too
    // early.
    const double micOffset = 0.0, systemOffset = 1.75;
    fixture.writeMeta(micOffset, systemOffset);
    Mixdown::mixdown(recording,
                     {{recording.micTrackPath(), micOffset}, {recording.systemTrackPath(), systemOffset}});
    ASSERT_TRUE(QFileInfo::exists(recording.audio()));

    // The tiny model installed from a hub on this computer, as the settings would.
    FakeHub hub;
    hub.setFile("ggml-large-v3-turbo.bin", TinyWhisper::build({}).bytes, true);
    // Set before the install below, so that the download goes to the fake hub.
    QSettings().setValue(HubClient::settingsKey(), hub.baseUrl());
    // The random suffix gives each run a name of its own.
    RemoteAI remote(nullptr, QStringLiteral("com.kestrova.sesvira.test-") + QUuid::createUuid().toString());
    EngineManager engines(remote);
    VoiceStore voices;
    const EngineInfo turbo = *EngineInfo::find("whisper-large-v3-turbo");
    bool installed = false;
    // The install finishes through a callback while the event loop is spun, for up to 60 seconds.
    // The callback carries no result, so success is checked separately through isReady.
    engines.install(turbo, false, [&] { installed = true; });
    ASSERT_TRUE(spinUntil([&] { return installed; }, 60000));
    ASSERT_TRUE(engines.isReady(turbo)) << engines.errors().value(turbo.id).toStdString();

    TranscriptionConfig config{turbo, {}, Vocabulary::parse("Plan => Fahrplan"), false, true};
    const auto transcribe = [&](std::vector<double>& reports) {
        std::optional<Outcome<Transcript>> outcome;
        Transcriber::transcribe(
            recording, config, engines, voices, [&](double f) { reports.push_back(f); }, {},
            [&](Outcome<Transcript> o) { outcome.emplace(std::move(o)); });
        // A non-fatal check, because a fatal one cannot be used in a lambda that returns a value.
        // After a timeout the returned outcome is empty, which the callers test for.
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, 240000));
        return outcome;
    };

    std::vector<double> reports;
    const auto outcome = transcribe(reports);
    ASSERT_TRUE(outcome && outcome->ok())
        << (outcome ? outcome->errorDescription().toStdString() : "no result");
    const Transcript& transcript = outcome->value();
    EXPECT_EQ(transcript.engine, "Whisper large-v3 turbo");
    EXPECT_TRUE(transcript.language && !transcript.language->isEmpty());
    EXPECT_FALSE(transcript.speakerEmbeddings); // separation off
    int mic = 0, system = 0;
    const double tolerance = 0.1;
    // Lower than any expected start, so the first segment passes the order check.
    double previous = -1;
    for (const TranscriptSegment& segment : transcript.segments) {
        EXPECT_GE(segment.start, previous);
        previous = segment.start;
        const bool isMic = segment.speaker == "Ich";
        ASSERT_TRUE(isMic || segment.speaker == "Andere") << segment.speaker.toStdString();
        (isMic ? mic : system)++;
        // Segment times are on the recording's clock: a system segment may start at 1.65 at the
        // earliest, which is the offset 1.75 less the tolerance, and must end by 1.75 plus the
        // track's length plus 0.1.
        const double offset = isMic ? micOffset : systemOffset;
        const double seconds = isMic ? micSeconds : systemSeconds;
        EXPECT_GE(segment.start, offset - tolerance);
        EXPECT_LE(segment.end, offset + seconds + tolerance);
    }
    EXPECT_GE(mic, 1);
    EXPECT_GE(system, 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.0);
    for (size_t i = 0; i < reports.size(); ++i) {
        // Progress stays below 1.0 even at the end and may repeat a value but not fall.
        EXPECT_LT(reports[i], 1.0);
        if (i > 0) {
            EXPECT_GE(reports[i], reports[i - 1]);
        }
    }

    // Saved as the application saves it; the file reads back equal.
    backupTranscript(recording);
    recording.saveTranscript(transcript);
    const QByteArray first = readBytes(recording.transcriptPath());
    ASSERT_TRUE(recording.loadTranscript());
    // Compared as JSON text, so the check covers what is written to the file.
    EXPECT_EQ(QJsonDocument(recording.loadTranscript()->toJSON()).toJson(),
              QJsonDocument(transcript.toJSON()).toJson());
    // The backup call came before any transcript had been saved, so there was nothing to copy.
    EXPECT_FALSE(QFileInfo::exists(recording.transcriptBackupPath()));

    std::vector<double> again;
    const auto second = transcribe(again);
    ASSERT_TRUE(second && second->ok());
    // Must come before the save, which replaces the file; the backup then holds the first
    // transcript byte for byte.
    backupTranscript(recording);
    recording.saveTranscript(second->value());
    EXPECT_EQ(readBytes(recording.transcriptBackupPath()), first);

    // The re-filter then finds what it finds once, and nothing the second time.
    EXPECT_GE(refilterTranscript(recording), 0);
    const QByteArray cleaned = readBytes(recording.transcriptPath());
    EXPECT_EQ(refilterTranscript(recording), 0);
    EXPECT_EQ(readBytes(recording.transcriptPath()), cleaned);
}
