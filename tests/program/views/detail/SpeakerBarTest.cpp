/*
 * Checks the colours of speaker labels and the bar of speaker chips, whose editor names, merges
 * and plays speakers. The bar tests save a transcript to the recording, build the bar from what is
 * loaded back, and open a chip's editor by click or key. Edits are then judged by loading the
 * recording again, so a change counts only once it is stored. The fixture holds the bar, and a
 * test that needs settings or the player beforehand calls start before makeBar. The listening test
 * also needs a sound service and real audio.
 */
#include "Sesvira/views/detail/SpeakerBar.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/SpeakerColor.h"
#include "Sesvira/views/detail/TranscriptView.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include "program/views/DetailTestSupport.h"
#include "support/PulseTestSink.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace Sesvira;
using DetailTest::segment;
using SesviraKit::Transcript;

namespace {

TEST(SpeakerColorTest, FollowsTheNumberAfterTheFirstCharacter) {
    const QPalette palette = QApplication::palette();
    const auto& colors = speakerPalette();
    // The number picks the entry one below it: S1 takes entry 0 and S8 takes entry 7.
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(speakerColor(QStringLiteral("S%1").arg(n), palette), colors[size_t(n - 1)]) << n;
    }
    // All of these land on entry 0. The numbers 9 and 17 wrap around after eight colours, as in (9
    // - 1) % 8 = 0. Zero, a negative number, a missing or unreadable one and one too large for an
    // integer fall back to the same entry.
    for (const QString& purple : {QStringLiteral("S9"), QStringLiteral("S17"), QStringLiteral("S0"),
                                  QStringLiteral("S"), QStringLiteral("S-2"), QStringLiteral("Sx"),
                                  QStringLiteral("S 3"), QStringLiteral("S99999999999999999999999")}) {
        EXPECT_EQ(speakerColor(purple, palette), colors[0]) << purple.toStdString();
    }
    // The first character is skipped whatever it is, so this label counts as 12, and (12 - 1) % 8
    // = 3.
    EXPECT_EQ(speakerColor(QStringLiteral("X12"), palette), colors[3]) << "brown";
    EXPECT_EQ(speakerColor(QStringLiteral("S+3"), palette), colors[2]);
    EXPECT_EQ(speakerColor(QStringLiteral("Ich"), palette), DetailStyle::accent(palette));
    EXPECT_EQ(speakerColor(QStringLiteral("Andere"), palette), DetailStyle::primary(palette));
    // Like "Sx" this label starts with S and has no number after it, yet it gets the primary
    // colour instead of entry 0, so it has to be kept apart from the number rule.
    EXPECT_EQ(speakerColor(QStringLiteral("Sprecher"), palette), DetailStyle::primary(palette));
}

class SpeakerBarTest : public DetailViewTest {
protected:
    // Saves the transcript first and gives the bar what the recording loads back, so the chips
    // show stored data. An existing model is kept, which lets a test prepare it beforehand. A
    // second call replaces the bar, and references to chips or editors of the former one must not
    // be used afterwards.
    SpeakerBar& makeBar(const Transcript& transcript) {
        recording->saveTranscript(transcript);
        if (!model) {
            start();
        }
        bar = std::make_unique<SpeakerBar>(*model, *recording);
        bar->resize(700, 40);
        bar->setTranscript(std::make_shared<const Transcript>(*recording->loadTranscript()));
        bar->show();
        // The visibility and focus checks in the tests need a window that is really up.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
        return *bar;
    }

    // The index is not checked, so it must stay below the number of speakers in the transcript
    // given to makeBar.
    SpeakerChip& chip(int index) { return *bar->chips()[size_t(index)]; }

    // Goes through the chip's click handler, so the editor is set up just as it is for a user
    // before it is handed back.
    SpeakerEditor& open(int index) {
        chip(index).click();
        EXPECT_TRUE(chip(index).editing());
        return *chip(index).editor();
    }

    std::unique_ptr<SpeakerBar> bar;
};

// The times are picked for their edges: one speaker passes an hour, one stays just under a minute,
// and S3 has two segments of zero length, which leaves that speaker with no speaking time and
// nothing to listen to.
Transcript threeSpeakers() {
    return DetailTest::transcript({segment(0, 3725, QStringLiteral("Ich"), QStringLiteral("a")),
                                   segment(3725, 3784.9, QStringLiteral("Andere"), QStringLiteral("b")),
                                   segment(3784.9, 3784.9, QStringLiteral("S3"), QStringLiteral("c")),
                                   segment(3790, 3790, QStringLiteral("S3"), QStringLiteral("d"))});
}

TEST_F(SpeakerBarTest, ChipsInOrderWithDotsNamesAndSpeakingTimes) {
    makeBar(threeSpeakers());
    ASSERT_EQ(bar->chips().size(), 3u);
    EXPECT_EQ(chip(0).speaker(), QStringLiteral("Ich"));
    EXPECT_EQ(chip(1).speaker(), QStringLiteral("Andere"));
    EXPECT_EQ(chip(2).speaker(), QStringLiteral("S3"));
    // 3725 s are 3600 + 2 * 60 + 5, and the hour appears only when there is one. The 59.9 s of the
    // next chip are cut to 0:59 rather than rounded up to 1:00.
    EXPECT_EQ(chip(0).speakingTimeText(), QStringLiteral("1:02:05"));
    EXPECT_EQ(chip(1).speakingTimeText(), QStringLiteral("0:59"));
    EXPECT_EQ(chip(2).speakingTimeText(), QStringLiteral("0:00"));
    EXPECT_EQ(chip(0).toolTip(), QStringLiteral("Deine eigene Mikrofonspur"));
    EXPECT_EQ(chip(2).toolTip(), QStringLiteral("Klicken zum Benennen"));

    const QPalette palette = bar->palette();
    const std::vector<QColor> dots = {DetailStyle::accent(palette), DetailStyle::primary(palette),
                                      speakerPalette()[2]};
    for (int i = 0; i < 3; ++i) {
        const QImage image = chip(i).grab().toImage();
        // The point 12 pixels in, at half the height, lies inside the coloured dot. The
        // differences of the three channels are added up and may reach 29, which leaves room for
        // small rendering differences.
        const QColor sample = image.pixelColor(12, image.height() / 2);
        EXPECT_LT(std::abs(sample.red() - dots[size_t(i)].red()) +
                      std::abs(sample.green() - dots[size_t(i)].green()) +
                      std::abs(sample.blue() - dots[size_t(i)].blue()),
                  30)
            << i;
    }
    EXPECT_FALSE(bar->horizontalScrollBar()->isVisible());
    SesviraTest::saveScreenshot(*bar, QStringLiteral("transcript-speakerbar"));
}

TEST_F(SpeakerBarTest, EditorShowsOnlyWhatApplies) {
    Transcript t = threeSpeakers();
    // Only this speaker gets an embedding, so the hint must show in the editor of chip 1 and stay
    // away in that of chip 2.
    t.speakerEmbeddings = QMap<QString, std::vector<float>>{{QStringLiteral("Andere"), {1, 0, 0}}};
    makeBar(t);

    SpeakerEditor& others = open(1);
    EXPECT_EQ(others.title()->text(), QStringLiteral("Name für Andere"));
    EXPECT_EQ(others.title()->textFormat(), Qt::PlainText);
    EXPECT_EQ(others.field()->placeholderText(), QStringLiteral("z. B. Herr Mustermann"));
    EXPECT_EQ(others.field()->width(), 240);
    EXPECT_TRUE(others.hint()->isVisible());
    EXPECT_TRUE(others.listenButton()->isVisible());
    EXPECT_EQ(others.listenButton()->text(), QStringLiteral("Anhören"));
    ASSERT_TRUE(others.mergeButton()->isVisible());
    QStringList merge;
    for (const QAction* action : others.mergeButton()->menu()->actions()) {
        merge << action->text();
    }
    // The edited speaker is left out of its own merge list, and the others appear under their
    // display names, so S3 reads "Sprecher 3".
    EXPECT_EQ(merge, (QStringList{QStringLiteral("Ich"), QStringLiteral("Sprecher 3")}));
    SesviraTest::saveScreenshot(others, QStringLiteral("transcript-editor-voice"));
    others.hide();
    EXPECT_FALSE(chip(1).editing());

    SpeakerEditor& silent = open(2);
    EXPECT_FALSE(silent.listenButton()->isVisible()) << "no passage lasts longer than an instant";
    EXPECT_FALSE(silent.hint()->isVisible()) << "no embedding";
    silent.hide();

    // A lone speaker has nobody to merge with. This call replaces the bar, so the editors used
    // above are out of reach from here on.
    makeBar(DetailTest::transcript({segment(0, 2, QStringLiteral("S1"), QStringLiteral("allein"))}));
    EXPECT_FALSE(open(0).mergeButton()->isVisible());
}

TEST_F(SpeakerBarTest, SavingBlanksRemovesTheStoredName) {
    Transcript t = threeSpeakers();
    t.speakerNames = QMap<QString, QString>{{QStringLiteral("S3"), QStringLiteral("Frau Meier")}};
    makeBar(t);
    SpeakerEditor& editor = open(2);
    EXPECT_EQ(editor.field()->text(), QStringLiteral("Frau Meier"));
    // Blanks and tabs alone count as no name. Saving them drops "Frau Meier", and the display name
    // falls back to the one derived from S3.
    editor.field()->setText(QStringLiteral("   \t"));
    editor.saveButton()->click();
    EXPECT_FALSE(chip(2).editing());
    EXPECT_FALSE(editor.isVisible());
    const auto stored = recording->loadTranscript();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName(QStringLiteral("S3")), QStringLiteral("Sprecher 3"));
}

TEST_F(SpeakerBarTest, ReturnSavesOnceAndTeachesTheVoice) {
    Transcript t = threeSpeakers();
    t.speakerEmbeddings = QMap<QString, std::vector<float>>{{QStringLiteral("Andere"), {0.6f, 0.8f, 0}}};
    // Starting here creates the model early so that the setting is on before the bar exists;
    // makeBar then keeps this model.
    start().settings().setRecognizeVoices(true);
    makeBar(t);
    // Attached after makeBar, so the count covers only what the edit causes.
    QSignalSpy version(&model.get()->transcriptFiles(), &Sesvira::TranscriptFiles::versionChanged);
    SpeakerEditor& editor = open(1);
    QTest::keyClicks(editor.field(), QStringLiteral("Herr Berg"));
    QTest::keyClick(editor.field(), Qt::Key_Return);
    // Return saves and also closes the editor; a count of one shows that closing does not save a
    // second time.
    EXPECT_EQ(version.count(), 1);
    EXPECT_FALSE(chip(1).editing());
    EXPECT_EQ(recording->loadTranscript()->displayName(QStringLiteral("Andere")),
              QStringLiteral("Herr Berg"));

    QFile file(SesviraKit::VoiceStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonDocument voices = QJsonDocument::fromJson(file.readAll());
    // Accepts the voices as a top-level array or under a key of an object, so the check does not
    // hang on the outer shape of the file.
    const QJsonArray list =
        voices.isArray() ? voices.array() : voices.object().value(QStringLiteral("voices")).toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Herr Berg"));
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("samples")).toInt(), 1);
}

TEST_F(SpeakerBarTest, MergingMovesTheSegmentsWithoutAsking) {
    makeBar(threeSpeakers());
    SpeakerEditor& editor = open(2);
    // The menu leaves out S3 itself and lists "Ich" and "Andere", so entry 1 is "Andere". S3 then
    // has no segments left and vanishes from the stored speakers.
    editor.mergeButton()->menu()->actions()[1]->trigger();
    EXPECT_FALSE(chip(2).editing());
    const auto stored = recording->loadTranscript();
    EXPECT_EQ(stored->speakers(), (QStringList{QStringLiteral("Ich"), QStringLiteral("Andere")}));
}

TEST_F(SpeakerBarTest, KeyboardReachesTheChipsAndOpensTheEditor) {
    makeBar(threeSpeakers());
    QWidget before;
    auto* first = new QLineEdit(&before);
    first->setFocus();
    chip(0).setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(chip(0).hasFocus());
    QTest::keyClick(&chip(0), Qt::Key_Tab);
    EXPECT_TRUE(chip(1).hasFocus()) << "Tab moves from chip to chip";

    QTest::keyClick(&chip(1), Qt::Key_Space);
    ASSERT_TRUE(chip(1).editing());
    SpeakerEditor& editor = *chip(1).editor();
    // The field may receive focus only after some events have run, so the test polls for up to two
    // seconds.
    EXPECT_TRUE(waitUntil([&] { return editor.field()->hasFocus(); }, 2000));
    QTest::keyClicks(editor.field(), QStringLiteral("Nicht gesichert"));
    // Escape must discard the typed text: the recording still has no name for this speaker, and
    // its label is shown instead.
    QTest::keyClick(editor.field(), Qt::Key_Escape);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_FALSE(chip(1).editing());
    EXPECT_EQ(recording->loadTranscript()->displayName(QStringLiteral("Andere")), QStringLiteral("Andere"));

    QTest::keyClick(&chip(2), Qt::Key_Return);
    EXPECT_TRUE(chip(2).editing());
    // The field holds only a stored name, so the fallback "Sprecher 3" is not filled in as if it
    // had been typed.
    EXPECT_TRUE(chip(2).editor()->field()->text().isEmpty());
    SesviraTest::saveScreenshot(*chip(2).editor(), QStringLiteral("transcript-editor"));
    chip(2).editor()->hide();
}

TEST_F(SpeakerBarTest, ListeningPlaysOnlyThisSpeakersPassages) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    SesviraTest::PulseTestSink sink(QStringLiteral("speaker_solo"));
    ASSERT_TRUE(sink.ok());
    makeRealAudio(20);
    // The player belongs to the model, so the model has to exist and the audio be loaded before
    // the bar is made.
    start();
    SesviraKit::Player& player = model->player();
    player.load(recording->audio());
    // The length is known only some time after load. Waiting for more than 19 of the 20 s
    // tolerates a slightly shorter decoded length.
    ASSERT_TRUE(waitUntil([&] { return player.duration() > 19; }));

    makeBar(DetailTest::transcript({segment(10, 12, QStringLiteral("S1"), QStringLiteral("eins")),
                                    segment(12, 12.5, QStringLiteral("S2"), QStringLiteral("dazwischen")),
                                    segment(12.5, 14, QStringLiteral("S1"), QStringLiteral("zwei"))}));
    SpeakerEditor& first = open(0);
    first.listenButton()->click();
    EXPECT_EQ(player.soloSpeaker(), QStringLiteral("S1"));
    // S1 speaks from 10 to 12 and from 12.5 to 14. The gap of half a second is bridged, so one
    // range from 10 to 14 results although S2 speaks inside it.
    EXPECT_EQ(player.soloRanges(), (std::vector<SesviraKit::Player::Range>{{10.0, 14.0}}));
    EXPECT_NEAR(player.currentTime(), 10, 0.1);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(first.listenButton()->text(), QStringLiteral("Stopp"));
    EXPECT_TRUE(first.isVisible()) << "listening keeps the editor open";
    first.hide();

    SpeakerEditor& second = open(1);
    // The label follows the editor's own speaker: S2 is not the one being played, so the button
    // offers to listen, and a click makes S2 the solo speaker.
    EXPECT_EQ(second.listenButton()->text(), QStringLiteral("Anhören"));
    second.listenButton()->click();
    EXPECT_EQ(player.soloSpeaker(), QStringLiteral("S2"));
    EXPECT_EQ(second.listenButton()->text(), QStringLiteral("Stopp"));
    // The button is a toggle, so a second click clears the solo speaker and stops playback as
    // well.
    second.listenButton()->click();
    EXPECT_FALSE(player.soloSpeaker());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(second.listenButton()->text(), QStringLiteral("Anhören"));
}

} // namespace
