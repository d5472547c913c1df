/*
 * Shows either a bar with percentage and remaining time or a spinner with a loading text,
 * depending on whether the job table holds a progress value for the recording. The constructor
 * wires a one-second timer and the table's change signal to refresh(), the one place that switches
 * between the two pairs and writes new values.
 */
#include "Sesvira/views/detail/TranscribeProgress.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/BusyIndicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include <cmath>

namespace Sesvira {

TranscribeProgress::TranscribeProgress(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , recording_(std::move(recording))
    , bar_(new QProgressBar(this))
    , label_(DetailStyle::plainLabel(QString(), this))
    , spinner_(new BusyIndicator(this))
    , waiting_(DetailStyle::plainLabel(tr("Engine wird geladen …"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    // Thousandths let the bar move between whole percentages: 0.425 sets it to 425 while the label
    // reads 42 %.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(120);
    bar_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label_->setFont(DetailStyle::monospacedDigits(font()));
    // Wide enough for the longest text, so the row does not move when the time left appears.
    label_->setMinimumWidth(label_->fontMetrics().horizontalAdvance(
        QStringLiteral("100 %") + tr(" · noch ca. %1").arg(tr("%1 Min.").arg(999))));
    waiting_->setToolTip(tr("Beim ersten Mal wird das Modell vorbereitet, das kann einige Minuten dauern."));
    layout->addWidget(bar_);
    layout->addWidget(label_);
    layout->addWidget(spinner_);
    layout->addWidget(waiting_);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &TranscribeProgress::refresh);
    timer_.start();
    // refresh() looks up this recording's own value, so a change to another job merely repeats the
    // same state.
    connect(&model_.transcriptionJobs(), &TranscriptionJobs::progressChanged, this,
            &TranscribeProgress::refresh);
    refresh();
}

QString TranscribeProgress::remainingTimeText(double seconds) {
    if (seconds < 60) {
        // Rounds down to a multiple of 5: 59 gives 55, while 3 and negative values give 0 and are
        // lifted to 5 below.
        int n = int(std::max(0.0, seconds) / 5) * 5;
        if (n < 6) {
            n = 5;
        }
        return tr("%1 s").arg(n);
    }
    // Rounded to the nearest minute, so 90 s reads 2 Min.; the cap keeps a huge or infinite
    // estimate within the range of qint64, as the cast would otherwise be undefined.
    return tr("%1 Min.").arg(qint64(std::round(std::min(seconds, 9.0e15) / 60)));
}

QString TranscribeProgress::percentText(double progress) const {
    QString text =
        QString::number(qint64(std::trunc(std::clamp(progress, 0.0, 1.0) * 100))) + QStringLiteral(" %");
    if (const auto eta = model_.transcriptionETA(recording_.audio())) {
        text += tr(" · noch ca. %1").arg(remainingTimeText(*eta));
    }
    return text;
}

void TranscribeProgress::refresh() {
    const auto progress = model_.transcriptionJobs().progress(recording_.audio());
    const bool reported = progress.has_value();
    bar_->setVisible(reported);
    label_->setVisible(reported);
    spinner_->setVisible(!reported);
    waiting_->setVisible(!reported);
    if (reported) {
        bar_->setValue(int(std::clamp(*progress, 0.0, 1.0) * 1000));
        label_->setText(percentText(*progress));
    }
}

} // namespace Sesvira
