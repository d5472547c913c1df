#include "Sesvira/views/settings/VoiceRow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace Sesvira {

using namespace SettingsForm;

VoiceRow::VoiceRow(AppModel& model, const SesviraKit::Voice& voice, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , id_(voice.id)
    , storedName_(voice.name)
    , name_(new SubmitField(this))
    , samples_(caption(samplesText(voice.samples), this))
    , forget_(iconButton(QStringLiteral("trash"), QStringLiteral("Stimme vergessen"), this, red())) {
    setObjectName(QStringLiteral("VoiceRow:") + id_.toString(QUuid::WithoutBraces));
    name_->setObjectName(QStringLiteral("VoiceRow.name"));
    name_->setPlaceholderText(QStringLiteral("Name"));
    name_->setAccessibleName(QStringLiteral("Name"));
    samples_->setObjectName(QStringLiteral("VoiceRow.samples"));
    samples_->setWordWrap(false);
    samples_->setMinimumWidth(90);
    samples_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    forget_->setObjectName(QStringLiteral("VoiceRow.forget"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(name_, 1);
    layout->addWidget(samples_);
    layout->addWidget(forget_);

    connect(name_, &SubmitField::submitted, this, &VoiceRow::rename);
    connect(forget_, &QPushButton::clicked, this, &VoiceRow::forget);
}

void VoiceRow::setVoice(const SesviraKit::Voice& voice) {
    storedName_ = voice.name;
    samples_->setText(samplesText(voice.samples));
}

QString VoiceRow::samplesText(int64_t samples) {
    return SesviraKit::Format::count(samples, QStringLiteral("Aufnahme"), QStringLiteral("Aufnahmen"));
}

void VoiceRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        name_->setText(storedName_);
    }
}

void VoiceRow::rename() {
    // The store renames only the voice exactly as stored, so it is looked up by id now.
    SesviraKit::VoiceStore& store = model_.voices();
    for (const SesviraKit::Voice& voice : store.voices()) {
        if (voice.id == id_) {
            store.rename(voice, name_->text());
            return;
        }
    }
}

void VoiceRow::forget() {
    SesviraKit::VoiceStore& store = model_.voices();
    for (const SesviraKit::Voice& voice : store.voices()) {
        if (voice.id == id_) {
            store.deleteVoice(voice);
            return;
        }
    }
}

} // namespace Sesvira
