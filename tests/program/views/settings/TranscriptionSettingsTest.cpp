/*
 * Drives the transcription page of the settings window through its real widgets and checks that
 * each change reaches the model or the voice file, and that model changes come back to the page.
 * The fixture prepares the voice file, opens the page and reads the file back, so a rename or
 * removal is judged by what is on disk. The order matters: voices have to be written before the
 * model starts, and opening the page starts the model if a test has not done so. Expected texts
 * are the German ones shown to the user.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/settings/TranscriptionSettings.h"
#include "Sesvira/views/settings/VoiceRow.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

using Sesvira::SettingsTab;
using Sesvira::VoiceRow;

namespace {

class TranscriptionSettings : public SettingsTest {
protected:
    // Stored voices with these names and sample counts, written before the model starts.
    void storeVoices(const QList<QPair<QString, int>>& voices) {
        // Being void lets this helper use ASSERT_TRUE, but a failure there leaves only the helper,
        // and the calling test runs on.
        QJsonArray array;
        for (const auto& [name, samples] : voices) {
            SesviraKit::Voice voice;
            voice.id = QUuid::createUuid();
            voice.name = name;
            voice.embedding = {0.1f, 0.2f, 0.3f};
            voice.samples = samples;
            voice.updated = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
            array.append(voice.toJSON());
        }
        QFile file(SesviraKit::VoiceStore::filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(array).toJson());
    }

    // Starts the model only if the test has not, so a test can set engines or settings first and
    // have the page built from them. The tab is selected before the view opens.
    Sesvira::TranscriptionSettings& tab() {
        if (!model) {
            start();
        }
        model->windows().setSettingsTab(SettingsTab::transcription);
        openView();
        return page<Sesvira::TranscriptionSettings>(SettingsTab::transcription);
    }

    // Reads the file afresh on each call instead of asking the model, so it proves that a change
    // was saved. A file that cannot be opened gives an empty list, the same as no voices.
    static QStringList storedNames() {
        QFile file(SesviraKit::VoiceStore::filePath());
        QStringList names;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QJsonValue& value : QJsonDocument::fromJson(file.readAll()).array()) {
                names << value.toObject().value("name").toString();
            }
        }
        return names;
    }

    // Clears the field with select-all and Backspace, because typing an empty text sends no keys
    // and would leave the old name standing before Return.
    void submit(VoiceRow* row, const QString& text) {
        row->nameField()->setFocus();
        row->nameField()->selectAll();
        QTest::keyClick(row->nameField(), Qt::Key_Backspace);
        QTest::keyClicks(row->nameField(), text);
        QTest::keyClick(row->nameField(), Qt::Key_Return);
    }
};

} // namespace

TEST_F(TranscriptionSettings, FooterLanguageAndTogglesWriteThrough) {
    start();
    model->engines().setSelectedID(QString());
    model->summaries().setSelectedID(QString());
    Sesvira::TranscriptionSettings& settings = tab();
    EXPECT_EQ(settings.autoFooter()->text(),
              "Mit der gewählten Engine und dem gewählten KI-Modell, Auswahl unter "
              "Engines. Fehlt das Modell, passiert nichts.");
    // The page is already open here, so the footer has to follow the new selection without being
    // rebuilt.
    model->engines().setSelectedID(QStringLiteral("parakeet-v3"));
    model->summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    EXPECT_EQ(settings.autoFooter()->text(),
              "Mit Parakeet TDT v3 und Qwen3 4B, Auswahl unter Engines. Fehlt das Modell, passiert nichts.");

    QComboBox* language = settings.languagePicker();
    QStringList entries;
    for (int i = 0; i < language->count(); ++i) {
        entries << language->itemText(i);
    }
    EXPECT_EQ(entries, (QStringList{"Deutsch", "Englisch", "Automatisch erkennen (nur Whisper)"}));
    language->setFocus();
    // End jumps to the last of the three entries, the automatic one, which is stored as "auto" and
    // not as its label.
    QTest::keyClick(language, Qt::Key_End);
    EXPECT_EQ(model->settings().language(), "auto");
    EXPECT_EQ(appSettings().value("language").toString(), "auto");
    model->settings().setLanguage("en");
    EXPECT_EQ(language->currentText(), "Englisch");

    settings.autoTranscribeToggle()->setChecked(false);
    EXPECT_FALSE(model->settings().autoTranscribe());
    EXPECT_TRUE(settings.autoSummarizeToggle()->isEnabled());
    settings.separateSpeakersToggle()->click();
    // Compared with the box's own state after the click, so the check holds whichever way the
    // setting starts.
    EXPECT_EQ(model->settings().separateSpeakers(), settings.separateSpeakersToggle()->isChecked());

    QPlainTextEdit* vocabulary = settings.vocabularyEditor();
    EXPECT_GE(vocabulary->minimumHeight(), 90);
    EXPECT_TRUE(vocabulary->font().fixedPitch());
    vocabulary->setFocus();
    QTest::keyClicks(vocabulary, "Odo => Odoo");
    EXPECT_EQ(model->settings().vocabulary(), "Odo => Odoo");
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("general-transcription"));
}

TEST_F(TranscriptionSettings, VoiceRowsCountRenameAndForget) {
    // The store refuses a count below 1 when it reads; the text still handles it.
    EXPECT_EQ(VoiceRow::samplesText(0), "0 Aufnahmen");
    storeVoices({{"Anna", 1}, {"Ben", 3}, {"Cem", 2}});
    start();
    Sesvira::TranscriptionSettings& settings = tab();
    QList<VoiceRow*> rows = settings.voiceRows();
    // Stops the test here on a wrong count, as the rows are indexed up to 2 below.
    ASSERT_EQ(rows.size(), 3);
    QStringList counts;
    for (VoiceRow* row : rows) {
        counts << row->samplesLabel()->text();
    }
    EXPECT_EQ(counts, (QStringList{"1 Aufnahme", "3 Aufnahmen", "2 Aufnahmen"}));
    EXPECT_EQ(rows[1]->nameField()->text(), "Ben");
    EXPECT_FALSE(settings.voicesEmptyLabel()->isVisibleTo(view.get()));
    view->resize(680, 600);
    qobject_cast<QScrollArea*>(view->tabs()->currentWidget())->ensureWidgetVisible(rows.last(), 0, 120);
    SesviraTest::saveScreenshot(*view, QStringLiteral("general-voices"));

    // Return renames once, keeping the name as typed, and presses no button of the sheet.
    int saves = 0;
    QObject::connect(&model->voices(), &SesviraKit::VoiceStore::voicesChanged, [&] { ++saves; });
    submit(rows[0], QStringLiteral(" Anna B "));
    // A line edit reports the end of editing on Return and again on losing focus; saving on both
    // without a check would count 2.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(storedNames(), (QStringList{" Anna B ", "Ben", "Cem"}));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(settings.voiceRows().size(), 3);

    // An empty name is refused: the file still holds "Ben".
    submit(rows[1], QString());
    EXPECT_EQ(storedNames(), (QStringList{" Anna B ", "Ben", "Cem"}));

    // Switching recognition off keeps every voice.
    settings.recognizeVoicesToggle()->setChecked(false);
    EXPECT_FALSE(model->settings().recognizeVoices());
    EXPECT_EQ(settings.voiceRows().size(), 3);

    // This row was fetched before the rename, so the test also relies on renaming and switching
    // recognition off leaving the row widgets alive.
    EXPECT_EQ(rows[2]->forgetButton()->toolTip(), "Stimme vergessen");
    rows[2]->forgetButton()->click();
    EXPECT_EQ(storedNames(), (QStringList{" Anna B ", "Ben"}));
    // The rows are fetched again, since the old list still holds the pointer of the forgotten row.
    EXPECT_EQ(settings.voiceRows().size(), 2);
}

TEST_F(TranscriptionSettings, NoVoicesShowsTheEmptyText) {
    start();
    // Set before the page is built, so the short text is checked first and the hint about naming
    // voices appears only once the box is ticked.
    model->settings().setRecognizeVoices(false);
    Sesvira::TranscriptionSettings& settings = tab();
    EXPECT_TRUE(settings.voiceRows().isEmpty());
    EXPECT_TRUE(settings.recognizeVoicesToggle()->isVisibleTo(view.get()));
    EXPECT_EQ(settings.voicesEmptyLabel()->text(), "Noch keine.");
    settings.recognizeVoicesToggle()->setChecked(true);
    EXPECT_TRUE(settings.voicesEmptyLabel()->text().startsWith("Noch keine. Benenne im Transkript"));
}
