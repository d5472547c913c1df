#include "Sesvira/views/help/FeedbackView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DiagnosticReport.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

} // namespace

QString FeedbackView::rawValue(Kind kind) {
    switch (kind) {
    case Kind::problem:
        return QStringLiteral("Etwas klappt nicht");
    case Kind::feature:
        return QStringLiteral("Funktion fehlt");
    case Kind::other:
        return QStringLiteral("Sonstiges");
    }
    return {};
}

std::optional<FeedbackView::Kind> FeedbackView::kindFromRawValue(const QString& raw) {
    for (Kind kind : allKinds) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

QString FeedbackView::title(Kind kind) {
    return rawValue(kind);
}

QString FeedbackView::prompt(Kind kind) {
    switch (kind) {
    case Kind::problem:
        return QStringLiteral("Was ist passiert und wann ungefähr? Was hättest du erwartet?");
    case Kind::feature:
        return QStringLiteral("Was fehlt dir? Wobei würde es dir helfen?");
    case Kind::other:
        return QStringLiteral("Was möchtest du uns sagen?");
    }
    return {};
}

QString FeedbackView::mailSubject(Kind kind) {
    switch (kind) {
    case Kind::problem:
        return QStringLiteral("Sesvira-Feedback: Fehler");
    case Kind::feature:
        return QStringLiteral("Sesvira-Feedback: Wunsch");
    case Kind::other:
        return QStringLiteral("Sesvira-Feedback");
    }
    return {};
}

FeedbackView::FeedbackView(AppModel& model, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , dismiss_(std::move(dismiss)) {
    setWindowTitle(QStringLiteral("Feedback"));
    setFixedWidth(480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // Segmented picker: the buttons touch, one is checked.
    auto* picker = new QHBoxLayout;
    picker->setSpacing(0);
    kinds_ = new QButtonGroup(this);
    kinds_->setExclusive(true);
    for (Kind kind : allKinds) {
        auto* segment = new QPushButton(title(kind), this);
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        segment->setChecked(kind == kind_);
        kinds_->addButton(segment, int(kind));
        picker->addWidget(segment);
    }
    picker->addStretch();
    layout->addLayout(picker);
    connect(kinds_, &QButtonGroup::idClicked, this, [this](int id) { setKind(Kind(id)); });

    prompt_ = new QLabel(prompt(kind_), this);
    QPalette dimmed = prompt_->palette();
    dimmed.setColor(QPalette::WindowText, dimmed.color(QPalette::PlaceholderText));
    prompt_->setPalette(dimmed);
    prompt_->setWordWrap(true);
    layout->addWidget(prompt_);

    editor_ = new QPlainTextEdit(this);
    editor_->setMinimumHeight(160);
    editor_->setTabChangesFocus(true);
    editor_->setObjectName(QStringLiteral("feedbackEditor"));
    editor_->setStyleSheet(
        QStringLiteral("QPlainTextEdit#feedbackEditor { border: 1px solid palette(midlight); "
                       "border-radius: 4px; }"));
    layout->addWidget(editor_, 1);
    connect(editor_, &QPlainTextEdit::textChanged, this, &FeedbackView::updateSendEnabled);

    attach_ = new QCheckBox(QStringLiteral("Diagnose anhängen"), this);
    attach_->setChecked(true);
    layout->addWidget(attach_);

    auto* caption =
        captionLabel(QStringLiteral("Die Diagnose enthält Protokoll, Einstellungen, Aufnahmenamen und "
                                    "Audiogeräte. Audio und Transkripte sind nie enthalten."),
                     this);
    caption->setWordWrap(true);
    layout->addWidget(caption);

    auto* footer = new QHBoxLayout;
    footer->addWidget(
        captionLabel(QStringLiteral("Geht per E-Mail an %1.").arg(Diagnostics::supportAddress()), this));
    footer->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_->setAutoDefault(false);
    send_ = new QPushButton(QStringLiteral("E-Mail erstellen"), this);
    send_->setDefault(true);
    footer->addWidget(cancel_);
    footer->addWidget(send_);
    layout->addLayout(footer);
    connect(cancel_, &QPushButton::clicked, this, &FeedbackView::dismiss);
    connect(send_, &QPushButton::clicked, this, &FeedbackView::sendFeedback);
    updateSendEnabled();
}

void FeedbackView::setKind(Kind kind) {
    if (kind == kind_) {
        return;
    }
    kind_ = kind;
    if (auto* button = kinds_->button(int(kind))) {
        button->setChecked(true);
    }
    prompt_->setText(prompt(kind));
    kindChanged();
}

QString FeedbackView::text() const {
    return editor_->toPlainText();
}

void FeedbackView::setText(const QString& text) {
    editor_->setPlainText(text);
}

bool FeedbackView::attachDiagnosis() const {
    return attach_->isChecked();
}

void FeedbackView::setAttachDiagnosis(bool on) {
    attach_->setChecked(on);
}

void FeedbackView::kindChanged() {
    // The kind decides; a later change of the kind overrides the user's choice again.
    attach_->setChecked(kind_ == Kind::problem);
}

void FeedbackView::takeFeedbackDraft() {
    const std::optional<QString> draft = model_.windows().feedbackDraft();
    if (!draft) {
        return;
    }
    setText(*draft);
    setKind(Kind::other);
    model_.windows().setFeedbackDraft(std::nullopt);
}

void FeedbackView::updateSendEnabled() {
    send_->setEnabled(!sending_ && !text().trimmed().isEmpty());
}

void FeedbackView::dismiss() {
    if (dismiss_) {
        dismiss_();
    } else {
        model_.windows().setSheet(std::nullopt);
    }
}

void FeedbackView::sendFeedback() {
    if (sending_ || text().trimmed().isEmpty()) {
        return;
    }
    sending_ = true;
    updateSendEnabled();
    std::optional<QString> attachment;
    if (attachDiagnosis()) {
        attachment = Diagnostics::reportFileOrAlert(model_);
        if (!attachment) {
            // The alert has been shown; everything stays as it was so the user can send without it.
            sending_ = false;
            updateSendEnabled();
            return;
        }
    }
    Diagnostics::composeMail(mailSubject(kind_), text() + QLatin1Char('\n'), attachment);
    sending_ = false;
    setText(QString());
    dismiss();
}

void FeedbackView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shown_) {
        shown_ = true;
        takeFeedbackDraft();
    }
}

void FeedbackView::keyPressEvent(QKeyEvent* event) {
    // Keys reach this only when no child took them: the editor keeps Return for line breaks.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        dismiss();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        if (send_->isEnabled()) {
            sendFeedback();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace Sesvira
