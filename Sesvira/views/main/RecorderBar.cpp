/*
 * Shows what the recorder is doing, with one block each for idle, recording and finishing, plus an
 * error line and the progress of files being added. The buttons for starting and stopping only ask
 * the model; the display changes when the model's signals call the update methods. updateState
 * chooses the visible block and refreshes what is in it. While recording, a timer keeps the
 * elapsed time going by setting its own next tick. The texts are computed by methods that take the
 * values they need as arguments.
 */
#include "Sesvira/views/main/RecorderBar.h"

#include "Sesvira/views/common/LevelMeter.h"
#include "Sesvira/views/common/Symbols.h"
#include "SesviraKit/core/Format.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace Sesvira {

namespace {

QFont caption(const QWidget* widget) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QLabel* captionLabel(QWidget* parent, bool secondary = true) {
    auto* label = new QLabel(parent);
    label->setFont(caption(parent));
    // Plain text, so that characters such as < in an error message or an app name are shown and
    // not read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (secondary) {
        label->setForegroundRole(QPalette::PlaceholderText);
    }
    return label;
}

// The button has no text, so the tooltip also serves as the name for screen readers.
QToolButton* iconButton(const QString& symbol, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(symbol));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    return button;
}

} // namespace

RecorderBar::RecorderBar(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , error_(captionLabel(this, false))
    , import_(new QWidget(this))
    , idle_(new QWidget(this))
    , recording_(new QWidget(this))
    , finishing_(new QWidget(this))
    , clock_(new QTimer(this)) {
    setObjectName(QStringLiteral("recorderBar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    error_->setObjectName(QStringLiteral("recorderError"));
    error_->setStyleSheet(QStringLiteral("color: %1").arg(LevelBar::redColor().name()));
    column->addWidget(error_);

    // Files being added: what is done, the bytes copied as a bar.
    auto* importColumn = new QVBoxLayout(import_);
    importColumn->setContentsMargins(0, 0, 0, 0);
    importColumn->setSpacing(4);
    importText_ = captionLabel(import_, false);
    importText_->setObjectName(QStringLiteral("importProgress"));
    importProgress_ = new QProgressBar(import_);
    // Thousandths instead of percent, so that the bar moves in finer steps. updateImport scales
    // its fraction to this range.
    importProgress_->setRange(0, 1000);
    importProgress_->setTextVisible(false);
    importProgress_->setMaximumHeight(6);
    importColumn->addWidget(importText_);
    importColumn->addWidget(importProgress_);
    column->addWidget(import_);

    // Idle: start button and the automatic-recording caption.
    auto* idleColumn = new QVBoxLayout(idle_);
    idleColumn->setContentsMargins(0, 0, 0, 0);
    idleColumn->setSpacing(6);
    start_ = new QPushButton(Symbols::icon(QStringLiteral("record.circle"), LevelBar::redColor()),
                             QStringLiteral("Aufnahme starten"), idle_);
    start_->setMinimumHeight(32);
    start_->setIconSize(QSize(18, 18));
    start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    autoCaption_ = captionLabel(idle_);
    idleColumn->addWidget(start_);
    idleColumn->addWidget(autoCaption_);
    column->addWidget(idle_);

    // Recording: time, notes, copy, stop; below the two meters.
    auto* recordingColumn = new QVBoxLayout(recording_);
    recordingColumn->setContentsMargins(0, 0, 0, 0);
    recordingColumn->setSpacing(6);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(4);
    auto* dot = new QLabel(recording_);
    dot->setPixmap(Symbols::icon(QStringLiteral("record.circle.fill"), LevelBar::redColor()).pixmap(14, 14));
    elapsed_ = new QLabel(recording_);
    elapsed_->setObjectName(QStringLiteral("elapsed"));
    elapsed_->setTextFormat(Qt::PlainText);
    // Digits of equal width keep the text from shifting as the seconds change. The size comes from
    // the bar's own font, because the system's fixed font may have a different one.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(font().pointSizeF());
    elapsed_->setFont(digits);
    // With its width hint ignored, the label takes the room the buttons leave, and a long app name
    // cannot widen the bar.
    elapsed_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    notes_ =
        iconButton(QStringLiteral("square.and.pencil"), QStringLiteral("Notizfenster zeigen"), recording_);
    copy_ = iconButton(QStringLiteral("doc.on.doc"),
                       QStringLiteral("Hinweistext für den Meeting-Chat kopieren"), recording_);
    stop_ = new QPushButton(QStringLiteral("Stopp"), recording_);
    controls->addWidget(dot);
    controls->addWidget(elapsed_, 1);
    controls->addWidget(notes_);
    controls->addWidget(copy_);
    controls->addWidget(stop_);
    recordingColumn->addLayout(controls);
    mic_ = new LevelMeter(QStringLiteral("Ich"), recording_);
    system_ = new LevelMeter(QStringLiteral("Andere"), recording_);
    recordingColumn->addWidget(mic_);
    recordingColumn->addWidget(system_);
    column->addWidget(recording_);

    // Finishing: percentage, progress bar, caption.
    auto* finishingColumn = new QVBoxLayout(finishing_);
    finishingColumn->setContentsMargins(0, 0, 0, 0);
    finishingColumn->setSpacing(4);
    finishingText_ = new QLabel(finishing_);
    finishingText_->setTextFormat(Qt::PlainText);
    progress_ = new QProgressBar(finishing_);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    auto* mixCaption = captionLabel(finishing_);
    mixCaption->setText(QStringLiteral("Beide Spuren werden zu einer Datei gemischt."));
    finishingColumn->addWidget(finishingText_);
    finishingColumn->addWidget(progress_);
    finishingColumn->addWidget(mixCaption);
    column->addWidget(finishing_);

    connect(start_, &QPushButton::clicked, this, [this] { model_.startRecording(); });
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopRecording(); });
    connect(notes_, &QToolButton::clicked, this, &RecorderBar::showNotesPanel);
    connect(copy_, &QToolButton::clicked, this, &RecorderBar::copyConsentNotice);
    connect(clock_, &QTimer::timeout, this, &RecorderBar::updateElapsed);

    connect(&model_.windows(), &Windows::lastErrorChanged, this, &RecorderBar::updateError);
    connect(&model_.recorder(), &Recorder::stateChanged, this, &RecorderBar::updateState);
    // The automatic-recording setting and a waiting meeting do not change the block, but the idle
    // caption depends on both and is written in updateState.
    connect(&model_.settings(), &UserSettings::autoRecordChanged, this, &RecorderBar::updateState);
    connect(&model_.recorder(), &Recorder::pendingMeetingChanged, this, &RecorderBar::updateState);
    // Three signals lead to one method, because a meter is given its level, its stalled flag and
    // its unsaved flag in a single call.
    connect(&model_.recorder(), &Recorder::levelsChanged, this, &RecorderBar::updateLevels);
    connect(&model_.recorder(), &Recorder::stalledChanged, this, &RecorderBar::updateLevels);
    connect(&model_.recorder(), &Recorder::unsavedChanged, this, &RecorderBar::updateLevels);
    connect(&model_.recorder(), &Recorder::finishingChanged, this, &RecorderBar::updateFinishing);
    connect(&model_.imports(), &Imports::progressChanged, this, &RecorderBar::updateImport);

    // The signals report only changes, so the first display is filled by hand. updateState also
    // brings the levels, if recording, and the finishing block up to date.
    updateError();
    updateImport();
    updateState();
}

// The switch is looked at first: with automatic recording off, the caption says so even if a
// meeting is waiting.
QString RecorderBar::captionText(bool autoRecord, const std::optional<MeetingApp>& pending) {
    if (!autoRecord) {
        return QStringLiteral("Automatische Aufnahme ist aus.");
    }
    // While the consent prompt waits, nothing is being recorded yet.
    if (pending) {
        return QStringLiteral("%1 erkannt – aufnehmen? Die Frage steht oben rechts am Bildschirm.")
            .arg(pending->name);
    }
    return QStringLiteral("Meetings werden automatisch aufgenommen.");
}

QString RecorderBar::elapsedText(const QDateTime& since, const std::optional<QString>& app,
                                 const QDateTime& now) {
    // The milliseconds are divided as a double, so 65500 becomes 65.5 seconds. The app's name is
    // added only when there is one.
    QString text = SesviraKit::Format::time(double(since.msecsTo(now)) / 1000.0);
    if (app) {
        text += QStringLiteral(" · ") + *app;
    }
    return text;
}

int RecorderBar::finishingPercent(const std::optional<Finishing>& finishing) {
    // Written as a negated comparison so that a progress that is not a number also gives 0 and
    // does not reach the conversion to an integer.
    if (!finishing || !(finishing->progress > 0)) {
        return 0;
    }
    // The fraction is cut off and not rounded, so 0.999 still shows 99. Values above 1 are held at
    // 100.
    return int(std::min<int64_t>(int64_t(finishing->progress * 100), 100));
}

QString RecorderBar::importText(const Imports::Progress& importing) {
    // The texts are German, so the numbers are grouped the German way whatever the system's
    // locale: 1200 files appear as 1.200.
    const QLocale german(QLocale::German, QLocale::Germany);
    // A single file has no useful count, so its share of bytes is shown. Multiplying before the
    // integer division matters: 750 of 2000 bytes gives 75000 / 2000 = 37, while dividing first
    // would give 0. An empty file stays at 0 and avoids a division by zero.
    if (importing.files == 1) {
        const int percent =
            importing.bytes > 0 ? int(std::min<qint64>(importing.copied * 100 / importing.bytes, 100)) : 0;
        return QStringLiteral("Datei wird hinzugefügt … %1 %").arg(percent);
    }
    return QStringLiteral("Dateien werden hinzugefügt … %1 von %2")
        .arg(german.toString(qlonglong(importing.done)), german.toString(qlonglong(importing.files)));
}

void RecorderBar::showNotesPanel() {
    // The request goes out only during a recording; in any other state the call does nothing.
    if (model_.recorder().state().isRecording()) {
        emit notesPanelRequested();
    }
}

void RecorderBar::copyConsentNotice() {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(model_.settings().consentNotice());
}

void RecorderBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The colours are taken from the palette at each paint, so a change of palette shows at the
    // next one.
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.75);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.10);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    // A pen one pixel wide is centred on its path. Half a pixel of inset on each side keeps the
    // whole edge inside the widget: 300 by 80 is drawn as 299 by 79, starting at 0.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void RecorderBar::updateError() {
    const auto& error = model_.windows().lastError();
    // Without an error the label is hidden and not merely empty, so the layout gives it no room.
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
}

void RecorderBar::updateState() {
    const RecorderState& state = model_.recorder().state();
    idle_->setVisible(state.isIdle());
    recording_->setVisible(state.isRecording());
    finishing_->setVisible(state.isFinishing());
    autoCaption_->setText(captionText(model_.settings().autoRecord(), model_.recorder().pendingMeeting()));
    // updateElapsed starts the timer as well as writing the text. A repeated call during a
    // recording is harmless, since it only works out the next tick again.
    if (state.isRecording()) {
        updateElapsed();
        updateLevels();
    } else {
        // The timer is not single-shot and would go on firing at its last interval.
        clock_->stop();
    }
    updateFinishing();
}

void RecorderBar::updateLevels() {
    const Levels levels = model_.recorder().levels();
    mic_->setState(levels.mic, model_.recorder().stalled().mic, model_.recorder().unsaved().mic);
    system_->setState(levels.system, model_.recorder().stalled().system, model_.recorder().unsaved().system);
}

void RecorderBar::updateFinishing() {
    const auto& finishing = model_.recorder().finishing();
    // Text and bar share one value but round differently: a progress of 0.4375 shows 43 % and sets
    // the bar to 437 of 1000. With no value both are at 0.
    finishingText_->setText(
        QStringLiteral("Aufnahme wird verarbeitet … %1 %").arg(finishingPercent(finishing)));
    const double progress = finishing ? std::clamp(finishing->progress, 0.0, 1.0) : 0.0;
    progress_->setValue(int(progress * 1000));
}

void RecorderBar::updateImport() {
    const auto& importing = model_.imports().progress();
    import_->setVisible(importing.has_value());
    // The old text and bar value stay in place, unseen, until the next import overwrites them.
    if (!importing) {
        return;
    }
    importText_->setText(importText(*importing));
    // By bytes, so that one large file moves the bar too; by files when they are all empty.
    const double part = importing->bytes > 0   ? double(importing->copied) / double(importing->bytes)
                        : importing->files > 0 ? double(importing->done) / double(importing->files)
                                               : 0.0;
    // The limit holds the bar at its end if more was copied than was counted beforehand. With 3 of
    // 8 bytes copied, the fraction 0.375 gives 375.
    importProgress_->setValue(int(std::clamp(part, 0.0, 1.0) * 1000));
}

void RecorderBar::updateElapsed() {
    const RecorderState& state = model_.recorder().state();
    if (!state.isRecording()) {
        return;
    }
    // Read once, so that the text and the next tick are worked out from the same instant.
    const QDateTime now = QDateTime::currentDateTime();
    elapsed_->setText(elapsedText(state.since(), state.app(), now));
    // The next tick lands just after the next whole second counted from the start.
    const qint64 intoSecond = std::max<qint64>(0, state.since().msecsTo(now)) % 1000;
    // At 12340 ms the remainder is 340, so the timer is set to 665 ms and aims at 13005. Working
    // this out anew at each tick keeps delays from adding up. The lower limit of 0 above covers a
    // start that lies after the current time, as when the system clock is set back; the wait is
    // then 1005 ms.
    clock_->start(int(1000 - intoSecond) + 5);
}

} // namespace Sesvira
