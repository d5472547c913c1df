#include "Sesvira/views/detail/SummaryView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/common/MarkdownText.h"
#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/detail/AdaptiveRows.h"
#include "Sesvira/views/detail/EmptyState.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/ai/SystemModelSummary.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Sesvira {

using SesviraKit::SummaryModelInfo;

namespace {

qint64 truncated(double value) {
    return std::isfinite(value) ? qint64(std::clamp(std::trunc(value), -9.0e15, 9.0e15)) : 0;
}

} // namespace

SummaryView::SummaryView(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , recording_(std::move(recording))
    , header_(new AdaptiveRows(this))
    , picker_(new QComboBox)
    , summarize_(new QPushButton)
    , progress_(new QProgressBar)
    , percent_(DetailStyle::plainLabel(QString()))
    , cancel_(new QPushButton(tr("Abbrechen")))
    , pdf_(new QPushButton(tr("Als PDF")))
    , copy_(new QPushButton(tr("Kopieren")))
    , notice_(new QWidget(this))
    , noticeProgress_(new QProgressBar(notice_))
    , noticeText_(new WrappingLabel(notice_))
    , noticeButton_(linkButton(QString(), notice_))
    , error_(DetailStyle::plainLabel(QString(), this))
    , unlock_(new QPushButton(tr("Schlüsselbund entsperren"), this))
    , footer_(DetailStyle::plainLabel(QString(), this))
    , text_(new MarkdownText(this))
    , empty_(new EmptyState(QStringLiteral("sparkles"), tr("Noch keine Zusammenfassung"), QString(), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    picker_->setMaximumWidth(320);
    picker_->setMinimumWidth(120);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* pickerLabel = DetailStyle::plainLabel(tr("Modell"));
    pickerLabel->setBuddy(picker_);
    pickerBox_ = DetailStyle::row(this, {pickerLabel, picker_}, 6);
    for (QProgressBar* bar : {progress_, noticeProgress_}) {
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        bar->setFixedWidth(120);
        bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    percent_->setFont(DetailStyle::monospacedDigits(font()));
    // "100 %" fits, so the bar and "Abbrechen" stay where they are while the number grows.
    percent_->setFixedWidth(percent_->fontMetrics().horizontalAdvance(QStringLiteral("100 %")) + 2);
    pdf_->setFlat(true);
    copy_->setFlat(true);
    summarize_->setIcon(Symbols::icon(QStringLiteral("sparkles")));
    pdf_->setIcon(Symbols::icon(QStringLiteral("doc.richtext")));
    copy_->setIcon(Symbols::icon(QStringLiteral("doc.on.doc")));
    QWidget* summarizeBox = DetailStyle::row(this, {summarize_, progress_, percent_, cancel_}, 12);
    // As high as the tallest of its states, so the row with the picker never moves up or down.
    summarizeBox->setMinimumHeight(
        std::max({summarize_->sizeHint().height(), cancel_->sizeHint().height(),
                  progress_->sizeHint().height(), pdf_->sizeHint().height(), copy_->sizeHint().height()}));
    QWidget* shareBox = DetailStyle::row(this, {pdf_, copy_}, 12);
    shareBox->setMinimumHeight(summarizeBox->minimumHeight());
    header_->setArrangements({{{pickerBox_, summarizeBox, nullptr, shareBox}},
                              {{pickerBox_, summarizeBox, nullptr}, {shareBox, nullptr}}},
                             8, 12);
    layout->addWidget(header_);

    auto* noticeLayout = new QHBoxLayout(notice_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLayout->setSpacing(8);
    noticeLayout->addWidget(noticeProgress_);
    noticeLayout->addWidget(noticeText_);
    noticeLayout->addWidget(noticeButton_);
    noticeLayout->addStretch(1);
    for (QWidget* widget : {static_cast<QWidget*>(noticeText_), static_cast<QWidget*>(noticeButton_)}) {
        widget->setFont(DetailStyle::calloutFont(font()));
    }
    noticeText_->setWordWrap(true);
    layout->addWidget(notice_);

    error_->setWordWrap(true);
    DetailStyle::setTextColor(error_, DetailStyle::red());
    layout->addWidget(error_);
    unlock_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(unlock_);
    footer_->setFont(DetailStyle::captionFont(font()));
    footer_->setWordWrap(true);
    DetailStyle::setTextColor(footer_, DetailStyle::secondary(palette()));
    layout->addWidget(footer_);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(text_, 1);
    layout->addWidget(empty_, 1);
    // Takes the room while the first summary runs, so the header stays at the top.
    idle_ = new QWidget(this);
    layout->addWidget(idle_, 1);
    empty_->action(tr("Zusammenfassen"))->setIcon(Symbols::icon(QStringLiteral("sparkles")));

    auto summarize = [this] { model_.summarize(recording_); };
    connect(summarize_, &QPushButton::clicked, this, summarize);
    connect(empty_->action(), &QPushButton::clicked, this, summarize);
    connect(cancel_, &QPushButton::clicked, this, &SummaryView::cancelSummary);
    connect(pdf_, &QPushButton::clicked, this, [this] { model_.exportSummaryPDF(recording_); });
    connect(copy_, &QPushButton::clicked, this, &SummaryView::copySummary);
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) {
            model_.summaries().setSelectedID(picker_->itemData(index).toString());
        }
    });
    connect(noticeButton_, &QPushButton::clicked, this, [this] {
        const auto selected = model_.summaries().selectedModel();
        model_.openSettings(selected && selected->isRemote() ? SettingsTab::remote : SettingsTab::engines);
    });

    connect(&model_.summaryJobs(), &SummaryJobs::progressChanged, this, &SummaryView::refresh);
    connect(&model_.summaryJobs(), &SummaryJobs::errorsChanged, this, &SummaryView::refresh);
    SesviraKit::SummaryManager* summaries = &model_.summaries();
    connect(summaries, &SesviraKit::SummaryManager::selectedIDChanged, this, &SummaryView::refresh);
    connect(summaries, &SesviraKit::SummaryManager::progressChanged, this, &SummaryView::refresh);
    connect(summaries, &SesviraKit::SummaryManager::installedChanged, this, &SummaryView::refresh);
    SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
    connect(&server, &SesviraKit::RemoteAI::enabledChanged, this, &SummaryView::refresh);
    connect(&server, &SesviraKit::RemoteAI::readinessChanged, this, &SummaryView::refresh);
    connect(&server, &SesviraKit::RemoteAI::keyLockedChanged, this, &SummaryView::refresh);
    connect(unlock_, &QPushButton::clicked, &server, &SesviraKit::RemoteAI::askKeyringAgain);
    refresh();
}

void SummaryView::setSummary(const std::optional<SesviraKit::Summary>& summary) {
    summary_ = summary;
    if (summary_) {
        footer_->setText(footerText(*summary_));
        text_->setLines(summary_->text.split(QLatin1Char('\n')));
    } else {
        footer_->clear();
        text_->setLines({});
    }
    refresh();
}

QString SummaryView::footerText(const SesviraKit::Summary& summary) {
    return tr("%1 · %2 · %3 s Rechenzeit · Bitte prüfen: KI kann sich irren.")
        .arg(summary.model, SesviraKit::Format::dateTime(summary.created))
        .arg(truncated(summary.seconds));
}

QString SummaryView::percentText(double progress) {
    return QString::number(truncated(progress * 100)) + QStringLiteral(" %");
}

bool SummaryView::canSummarize() const {
    const SesviraKit::SummaryManager& summaries = model_.summaries();
    const auto selected = summaries.selectedModel();
    return selected && summaries.isReady(*selected);
}

void SummaryView::fillPicker() {
    const SesviraKit::SummaryManager& summaries = model_.summaries();
    const bool serverOn = SesviraKit::RemoteAI::shared().enabled();
    QList<QPair<QString, QString>> items;
    for (const SummaryModelInfo& info : SummaryModelInfo::all()) {
        if (info.isRemote() && !serverOn) {
            continue;
        }
        QString title = info.name;
        if (!summaries.isReady(info)) {
            if (std::holds_alternative<SummaryModelInfo::SystemModel>(info.kind)) {
                title += tr(" (nicht verfügbar)");
            } else if (info.isRemote()) {
                title += tr(" (nicht eingerichtet)");
            } else {
                title += tr(" (nicht installiert)");
            }
        }
        items.append({title, info.id});
    }
    DetailStyle::setPickerItems(picker_, items, summaries.selectedID());
}

void SummaryView::updateNotice() {
    const SesviraKit::SummaryManager* summaries = &model_.summaries();
    const auto selected = summaries->selectedModel();
    if (!selected || summaries->isReady(*selected)) {
        notice_->hide();
        return;
    }
    noticeProgress_->hide();
    noticeButton_->show();
    if (summaries->progress().contains(selected->id)) {
        const double p = summaries->progress().value(selected->id);
        noticeProgress_->setValue(int(std::clamp(p, 0.0, 1.0) * 1000));
        noticeProgress_->show();
        noticeText_->setText(selected->name + tr(" wird geladen (") + QString::number(truncated(p * 100)) +
                             QStringLiteral(" %). ") + tr("Danach kannst du zusammenfassen."));
        noticeButton_->hide();
    } else if (selected->isRemote()) {
        noticeText_->setText(tr("Der externe Server ist noch nicht eingerichtet."));
        noticeButton_->setText(tr("Externe KI öffnen …"));
    } else if (std::holds_alternative<SummaryModelInfo::SystemModel>(selected->kind)) {
        noticeText_->setText(SesviraKit::SystemModelSummary::unavailableReason().value_or(QString()));
        noticeButton_->setText(tr("Modelle verwalten …"));
    } else {
        noticeText_->setText(tr("%1 ist noch nicht installiert.").arg(selected->name));
        noticeButton_->setText(tr("Modelle verwalten …"));
    }
    notice_->show();
}

void SummaryView::refresh() {
    const QString audio = recording_.audio();
    const bool running = model_.summaryJobs().isRunning(audio);
    fillPicker();

    summarize_->setText(summary_ ? tr("Neu zusammenfassen") : tr("Zusammenfassen"));
    summarize_->setEnabled(canSummarize());
    // Without a summary the empty state holds the one "Zusammenfassen".
    summarize_->setVisible(!running && summary_.has_value());
    const double p = model_.summaryJobs().progress(audio).value_or(0);
    progress_->setValue(int(std::clamp(p, 0.0, 1.0) * 1000));
    percent_->setText(percentText(p));
    for (QWidget* widget : {static_cast<QWidget*>(progress_), static_cast<QWidget*>(percent_),
                            static_cast<QWidget*>(cancel_)}) {
        widget->setVisible(running);
    }
    pdf_->setVisible(summary_.has_value());
    copy_->setVisible(summary_.has_value());
    pdf_->setToolTip(tr("Legt „%1“ neben die Aufnahme und öffnet sie")
                         .arg(QFileInfo(SesviraKit::SummaryPDF::path(audio)).fileName()));

    updateNotice();
    const auto error = model_.summaryJobs().error(audio);
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
    unlock_->setVisible(error && error->contains(SesviraKit::RemoteAI::keyringLockedText()) &&
                        SesviraKit::RemoteAI::shared().isKeyLocked());

    footer_->setVisible(summary_.has_value());
    text_->setVisible(summary_.has_value());
    empty_->setVisible(!summary_ && !running);
    idle_->setVisible(!summary_ && running);
    const auto selected = model_.summaries().selectedModel();
    empty_->setDescription(
        selected && selected->isRemote()
            ? tr("Modell wählen und auf Zusammenfassen klicken. Das Transkript geht an den externen Server.")
            : tr("Modell wählen und auf Zusammenfassen klicken. Alles läuft lokal auf diesem Computer."));
    empty_->action()->setEnabled(canSummarize());
    header_->reconsider();
}

void SummaryView::cancelSummary() {
    model_.summaryJobs().cancel(recording_.audio());
}

void SummaryView::copySummary() {
    if (!summary_) {
        return;
    }
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(summary_->text);
}

} // namespace Sesvira
