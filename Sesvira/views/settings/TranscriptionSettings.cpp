#include "Sesvira/views/settings/TranscriptionSettings.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/VoiceRow.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;

namespace {

QCheckBox* toggle(const QString& text, const char* name, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

} // namespace

TranscriptionSettings::TranscriptionSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , autoTranscribe_(toggle(QStringLiteral("Neue Aufnahmen automatisch transkribieren"),
                             "TranscriptionSettings.autoTranscribe", this))
    , autoSummarize_(toggle(QStringLiteral("Nach dem Transkribieren automatisch zusammenfassen"),
                            "TranscriptionSettings.autoSummarize", this))
    , autoFooter_(nullptr)
    , language_(new QComboBox(this))
    , separate_(toggle(QStringLiteral("Sprecher trennen (Sprecher 1, 2 …)"),
                       "TranscriptionSettings.separateSpeakers", this))
    , vocabulary_(new QPlainTextEdit(this))
    , recognize_(
          toggle(QStringLiteral("Stimmen wiedererkennen"), "TranscriptionSettings.recognizeVoices", this))
    , voicesEmpty_(plainLabel(QString(), this))
    , voices_(nullptr) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(18);

    auto* automatic = new Section(QStringLiteral("Automatisch"), QStringLiteral(" "), this);
    autoFooter_ = automatic->footerLabel();
    autoFooter_->setObjectName(QStringLiteral("TranscriptionSettings.autoFooter"));
    automatic->addRow(autoTranscribe_);
    automatic->addRow(autoSummarize_);
    column->addWidget(automatic);

    auto* general = new Section(QString(), QString(), this);
    language_->setObjectName(QStringLiteral("TranscriptionSettings.language"));
    for (const auto& [code, name] : AppModel::transcriptionLanguages()) {
        language_->addItem(name, code);
    }
    general->addRow(labelledRow(QStringLiteral("Sprache"), language_));
    general->addRow(separate_);
    column->addWidget(general);

    auto* vocabulary = new Section(
        QStringLiteral("Fachbegriffe und Namen"),
        QStringLiteral(
            "Ein Begriff pro Zeile, z. B. „KESTROVA“: Sesvira setzt dann genau diese Schreibweise durch. Mit "
            "„Odo => Odoo“ ersetzt Sesvira ein Wort, das die Engine immer wieder falsch versteht. Gilt für "
            "alle Engines ab dem nächsten Transkribieren."),
        this);
    vocabulary_->setObjectName(QStringLiteral("TranscriptionSettings.vocabulary"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    vocabulary_->setFont(mono);
    vocabulary_->setMinimumHeight(90);
    vocabulary_->setMaximumHeight(160);
    vocabulary_->setTabChangesFocus(true);
    vocabulary->addRow(vocabulary_);
    column->addWidget(vocabulary);

    voices_ = new Section(
        QStringLiteral("Bekannte Stimmen"),
        QStringLiteral(
            "Ist das eingeschaltet, speichert Sesvira beim Benennen eines Sprechers einen Stimmabdruck "
            "dieser Person auf deinem Computer. Damit füllt Sesvira den Namen in späteren Aufnahmen selbst "
            "ein. Stimmabdrücke sind biometrische Daten (Art. 9 DSGVO). Hole dafür die Einwilligung der "
            "betroffenen Personen ein. Sprecher trennen und von Hand benennen geht auch ohne."),
        this);
    voicesEmpty_->setObjectName(QStringLiteral("TranscriptionSettings.voicesEmpty"));
    setColour(voicesEmpty_, secondary());
    column->addWidget(voices_);
    column->addStretch(1);

    connect(autoTranscribe_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setAutoTranscribe);
    connect(autoSummarize_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setAutoSummarize);
    connect(separate_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setSeparateSpeakers);
    connect(recognize_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setRecognizeVoices);
    connect(language_, &QComboBox::activated, this,
            [this](int index) { model_.settings().setLanguage(language_->itemData(index).toString()); });
    connect(vocabulary_, &QPlainTextEdit::textChanged, this, [this] {
        if (vocabulary_->toPlainText() != model_.settings().vocabulary()) {
            model_.settings().setVocabulary(vocabulary_->toPlainText());
        }
    });

    for (auto signal : {&UserSettings::autoTranscribeChanged, &UserSettings::autoSummarizeChanged,
                        &UserSettings::separateSpeakersChanged, &UserSettings::recognizeVoicesChanged,
                        &UserSettings::languageChanged, &UserSettings::vocabularyChanged}) {
        connect(&model_.settings(), signal, this, &TranscriptionSettings::update);
    }
    connect(&model_.engines(), &SesviraKit::EngineManager::selectedIDChanged, this,
            &TranscriptionSettings::update);
    connect(&model_.summaries(), &SesviraKit::SummaryManager::selectedIDChanged, this,
            &TranscriptionSettings::update);
    connect(&model_.voices(), &SesviraKit::VoiceStore::voicesChanged, this,
            &TranscriptionSettings::rebuildVoices);
    rebuildVoices();
    update();
}

QString TranscriptionSettings::autoFooterText() const {
    const auto engine = model_.engines().selected();
    const auto summary = model_.summaries().selectedModel();
    return QStringLiteral("Mit %1 und %2, Auswahl unter Engines. Fehlt das Modell, passiert nichts.")
        .arg(engine ? engine->name : QStringLiteral("der gewählten Engine"),
             summary ? summary->name : QStringLiteral("dem gewählten KI-Modell"));
}

QList<VoiceRow*> TranscriptionSettings::voiceRows() const {
    QList<VoiceRow*> ordered;
    for (const auto& voice : model_.voices().voices()) {
        if (VoiceRow* row = rows_.value(voice.id)) {
            ordered << row;
        }
    }
    return ordered;
}

void TranscriptionSettings::update() {
    const QSignalBlocker a(autoTranscribe_), b(autoSummarize_), c(separate_), d(recognize_), e(language_);
    autoTranscribe_->setChecked(model_.settings().autoTranscribe());
    autoSummarize_->setChecked(model_.settings().autoSummarize());
    separate_->setChecked(model_.settings().separateSpeakers());
    recognize_->setChecked(model_.settings().recognizeVoices());
    language_->setCurrentIndex(language_->findData(model_.settings().language()));
    if (vocabulary_->toPlainText() != model_.settings().vocabulary()) {
        const QSignalBlocker f(vocabulary_);
        vocabulary_->setPlainText(model_.settings().vocabulary());
    }
    autoFooter_->setText(autoFooterText());
    voicesEmpty_->setText(
        model_.settings().recognizeVoices()
            ? QStringLiteral("Noch keine. Benenne im Transkript einen Sprecher, dann merkt sich "
                             "Sesvira seine Stimme.")
            : QStringLiteral("Noch keine."));
}

void TranscriptionSettings::rebuildVoices() {
    // Rows are kept per voice id, so a name being typed survives changes of other voices.
    QHash<QUuid, VoiceRow*> kept;
    for (const auto& voice : model_.voices().voices()) {
        VoiceRow* row = rows_.take(voice.id);
        if (row) {
            row->setVoice(voice);
        } else {
            row = new VoiceRow(model_, voice, voices_->box());
        }
        kept.insert(voice.id, row);
    }
    for (VoiceRow* gone : std::as_const(rows_)) {
        gone->hide();
        gone->deleteLater();
    }
    rows_ = kept;
    QVBoxLayout* layout = voices_->rows();
    while (layout->count() > 0) {
        delete layout->takeAt(0);
    }
    layout->addWidget(recognize_);
    layout->addWidget(voicesEmpty_);
    voicesEmpty_->setVisible(model_.voices().voices().isEmpty());
    for (VoiceRow* row : voiceRows()) {
        layout->addWidget(row);
        row->show();
    }
}

} // namespace Sesvira
