#pragma once

#include <QHash>
#include <QUuid>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace Sesvira {

class AppModel;
class VoiceRow;
namespace SettingsForm {
class Section;
}

// The tab "Transkription": what happens after a recording, the default language, speaker
// separation, the vocabulary and the known voices.
class TranscriptionSettings : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptionSettings(AppModel& model, QWidget* parent = nullptr);

    // "Mit <engine> und <model>, Auswahl unter Engines. …" with the fallbacks for no selection.
    QString autoFooterText() const;

    QCheckBox* autoTranscribeToggle() const { return autoTranscribe_; }
    QCheckBox* autoSummarizeToggle() const { return autoSummarize_; }
    QLabel* autoFooter() const { return autoFooter_; }
    QComboBox* languagePicker() const { return language_; }
    QCheckBox* separateSpeakersToggle() const { return separate_; }
    QPlainTextEdit* vocabularyEditor() const { return vocabulary_; }
    QCheckBox* recognizeVoicesToggle() const { return recognize_; }
    QLabel* voicesEmptyLabel() const { return voicesEmpty_; }
    QList<VoiceRow*> voiceRows() const;

private:
    void update();
    void rebuildVoices();

    AppModel& model_;
    QCheckBox* autoTranscribe_;
    QCheckBox* autoSummarize_;
    QLabel* autoFooter_;
    QComboBox* language_;
    QCheckBox* separate_;
    QPlainTextEdit* vocabulary_;
    QCheckBox* recognize_;
    QLabel* voicesEmpty_;
    SettingsForm::Section* voices_;
    QHash<QUuid, VoiceRow*> rows_;
};

} // namespace Sesvira
