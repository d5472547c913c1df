/*
 * Shows either a placeholder or the pane of one recording. showRecording drops the old pane and
 * asks the current factory for a new one; until another factory is set, that is a simple pane with
 * the recording's name.
 */
#include "Sesvira/views/common/DetailColumn.h"

#include "Sesvira/views/common/EmptyStateView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

QWidget* standInPane(AppModel&, const SesviraKit::Recording& recording, QWidget* parent) {
    auto* pane = new QWidget(parent);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(recording.name(), pane);
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title->setFont(font);
    title->setWordWrap(true);
    column->addWidget(title);
    column->addStretch(1);
    return pane;
}

RecordingDetailFactory& factory() {
    // Created at the first call, so it is ready however early a factory is set.
    static RecordingDetailFactory current = standInPane;
    return current;
}

} // namespace

void setRecordingDetailFactory(RecordingDetailFactory make) {
    // An empty function brings the simple pane back. A pane already shown stays as it is.
    factory() = make ? std::move(make) : RecordingDetailFactory(standInPane);
}

DetailColumn::DetailColumn(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , placeholder_(new EmptyStateView(this)) {
    setObjectName(QStringLiteral("detail"));
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    placeholder_->setContent(QStringLiteral("waveform"), QStringLiteral("Aufnahme wählen"));
    layout->addWidget(placeholder_);
    setMinimumWidth(300);
}

void DetailColumn::showRecording(const std::optional<SesviraKit::Recording>& recording) {
    const QString audio = recording ? recording->audio() : QString();
    // The audio tells recordings apart. The second test is for a recording with empty audio, which
    // would otherwise look the same as no recording.
    if (audio == audio_ && (pane_ != nullptr) == recording.has_value()) {
        return;
    }
    audio_ = audio;
    if (pane_) {
        // Hidden at once because deleteLater waits for the event loop, which lets code of the pane
        // that is still running finish.
        pane_->hide();
        pane_->deleteLater();
        pane_ = nullptr;
    }
    if (recording) {
        pane_ = factory()(model_, *recording, this);
        layout()->addWidget(pane_);
        placeholder_->hide();
        pane_->show();
    } else {
        placeholder_->show();
    }
}

} // namespace Sesvira
