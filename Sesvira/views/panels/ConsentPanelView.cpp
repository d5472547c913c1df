#include "Sesvira/views/panels/ConsentPanelView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace Sesvira {

ConsentPanelView::ConsentPanelView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 10);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Symbols::icon(QStringLiteral("record.circle"), Qt::red).pixmap(16, 16));
    symbol->setAlignment(Qt::AlignTop);
    headline_ = new QLabel(this);
    headline_->setTextFormat(Qt::PlainText);
    headline_->setWordWrap(true);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    top->addWidget(symbol, 0, Qt::AlignTop);
    top->addWidget(headline_, 1);
    column->addLayout(top);

    auto* buttons = new QHBoxLayout;
    copy_ = new QPushButton(this);
    copy_->setToolTip(QStringLiteral("Hinweis für den Meeting-Chat in die Zwischenablage kopieren"));
    copy_->setFocusPolicy(Qt::NoFocus);
    decline_ = new QPushButton(QStringLiteral("Nicht aufnehmen"), this);
    decline_->setFocusPolicy(Qt::NoFocus);
    record_ = new QPushButton(QStringLiteral("Aufnehmen"), this);
    record_->setFocusPolicy(Qt::NoFocus);
    record_->setDefault(true);
    QPalette accent = record_->palette();
    accent.setColor(QPalette::Button, accent.color(QPalette::Highlight));
    accent.setColor(QPalette::ButtonText, accent.color(QPalette::HighlightedText));
    record_->setPalette(accent);
    buttons->addWidget(copy_);
    buttons->addStretch();
    buttons->addWidget(decline_);
    buttons->addWidget(record_);
    column->addLayout(buttons);

    copiedTimer_ = new QTimer(this);
    copiedTimer_->setSingleShot(true);
    copiedTimer_->setInterval(2000);
    connect(copiedTimer_, &QTimer::timeout, this, [this] { showCopied(false); });
    connect(copy_, &QPushButton::clicked, this, &ConsentPanelView::copyNotice);
    connect(decline_, &QPushButton::clicked, this, [this] { model_.consentDeclined(); });
    connect(record_, &QPushButton::clicked, this, [this] { model_.consentConfirmed(); });
    connect(&model_.recorder(), &Recorder::pendingMeetingChanged, this, &ConsentPanelView::update);
    showCopied(false);
    update();
}

QString ConsentPanelView::headline(const std::optional<MeetingApp>& meeting) {
    if (!meeting) {
        return QStringLiteral("Meeting erkannt. Sind alle Teilnehmer informiert?");
    }
    if (meeting->isPhone) {
        return QStringLiteral("%1-Anruf erkannt. Weiß dein Gegenüber Bescheid?").arg(meeting->name);
    }
    if (meeting->name.contains(QLatin1Char(' '))) {
        return QStringLiteral("Meeting %1 erkannt. Sind alle Teilnehmer informiert?").arg(meeting->name);
    }
    return QStringLiteral("%1-Meeting erkannt. Sind alle Teilnehmer informiert?").arg(meeting->name);
}

void ConsentPanelView::update() {
    headline_->setText(headline(model_.recorder().pendingMeeting()));
    adjustSize();
    if (window() != this) {
        window()->adjustSize();
    }
}

// Each click copies again; the label returns 2 s after the first click of a run.
void ConsentPanelView::copyNotice() {
    QApplication::clipboard()->setText(model_.settings().consentNotice());
    showCopied(true);
    if (!copiedTimer_->isActive()) {
        copiedTimer_->start();
    }
}

void ConsentPanelView::showCopied(bool copied) {
    copy_->setText(copied ? QStringLiteral("Kopiert") : QStringLiteral("Hinweistext kopieren"));
    copy_->setIcon(Symbols::icon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc")));
}

} // namespace Sesvira
