#include "Sesvira/views/detail/SpeakerBar.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/SpeakerColor.h"
#include "SesviraKit/core/Format.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace Sesvira {

using SesviraKit::Player;
using SesviraKit::Transcript;

namespace {

constexpr int padX = 8;
constexpr int padY = 4;
constexpr int dot = 8;
constexpr int gap = 5;

QFont smallCaptionFont(const QFont& base) {
    QFont font = DetailStyle::captionFont(base);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    return font;
}

QString menuTitle(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

// --- SpeakerEditor -------------------------------------------------------------------------------

SpeakerEditor::SpeakerEditor(SpeakerChip& chip)
    : QFrame(&chip, Qt::Popup)
    , chip_(chip)
    , title_(DetailStyle::plainLabel(QString(), this))
    , field_(new QLineEdit(this))
    , hint_(DetailStyle::plainLabel(
          tr("Sesvira merkt sich die Stimme und erkennt sie in späteren Aufnahmen wieder."), this))
    , listen_(new QPushButton(this))
    , merge_(new QPushButton(tr("Zusammenführen mit"), this))
    , save_(new QPushButton(tr("Sichern"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14 + arrowHeight);
    layout->setSpacing(10);
    title_->setFont(DetailStyle::headlineFont(font()));
    layout->addWidget(title_);
    field_->setPlaceholderText(tr("z. B. Herr Mustermann"));
    field_->setFixedWidth(240);
    layout->addWidget(field_);
    hint_->setWordWrap(true);
    hint_->setFixedWidth(240);
    hint_->setFont(DetailStyle::captionFont(font()));
    DetailStyle::setTextColor(hint_, DetailStyle::secondary(palette()));
    layout->addWidget(hint_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(listen_);
    merge_->setMenu(new QMenu(merge_));
    buttons->addWidget(merge_);
    buttons->addStretch(1);
    save_->setDefault(true);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    // Return in the field and the default button each save once; the frame is no dialog, so the
    // default button never fires on its own.
    connect(field_, &QLineEdit::returnPressed, &chip_, &SpeakerChip::saveName);
    connect(save_, &QPushButton::clicked, &chip_, &SpeakerChip::saveName);
    connect(listen_, &QPushButton::clicked, this, [this] {
        Player& player = chip_.model().player();
        if (player.soloSpeaker() == chip_.speaker()) {
            player.pause();
        } else {
            chip_.playSolo();
        }
    });
    connect(&chip_.model().player(), &Player::soloSpeakerChanged, this, &SpeakerEditor::updateListenButton);
}

void SpeakerEditor::open() {
    title_->setText(tr("Name für %1").arg(chip_.displayName()));
    field_->setText(chip_.name());
    hint_->setVisible(chip_.hasEmbedding());
    listen_->setVisible(!chip_.passages().empty());
    updateListenButton();
    const QStringList others = chip_.otherSpeakers();
    merge_->setVisible(!others.isEmpty());
    QMenu* menu = merge_->menu();
    menu->clear();
    for (const QString& other : others) {
        connect(menu->addAction(menuTitle(chip_.transcript().displayName(other))), &QAction::triggered,
                &chip_, [this, other] { chip_.merge(other); });
    }
    adjustSize();
    QPoint position = chip_.mapToGlobal(QPoint(chip_.width() / 2, 0)) - QPoint(width() / 2, height());
    if (const QScreen* screen = chip_.screen()) {
        const QRect area = screen->availableGeometry();
        position.setX(std::clamp(position.x(), area.left(), std::max(area.left(), area.right() - width())));
        position.setY(std::max(position.y(), area.top()));
    }
    move(position);
    show();
    field_->setFocus(Qt::PopupFocusReason);
}

void SpeakerEditor::updateListenButton() {
    const bool playing = chip_.model().player().soloSpeaker() == chip_.speaker();
    listen_->setText(playing ? tr("Stopp") : tr("Anhören"));
    listen_->setToolTip(playing ? QString() : tr("Spielt nur die Stellen dieses Sprechers nacheinander ab"));
}

QPainterPath SpeakerEditor::outline() const {
    const QRectF body(0.5, 0.5, width() - 1, height() - arrowHeight - 1);
    QPainterPath path;
    path.addRoundedRect(body, 8, 8);
    QPainterPath arrow;
    const qreal middle = width() / 2.0;
    arrow.moveTo(middle - arrowHeight, body.bottom() - 1);
    arrow.lineTo(middle, height() - 0.5);
    arrow.lineTo(middle + arrowHeight, body.bottom() - 1);
    arrow.closeSubpath();
    return path.united(arrow);
}

void SpeakerEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(DetailStyle::withAlpha(DetailStyle::primary(palette()), 0.25), 1));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawPath(outline());
}

void SpeakerEditor::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

void SpeakerEditor::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit closed();
}

// --- SpeakerChip ---------------------------------------------------------------------------------

SpeakerChip::SpeakerChip(AppModel& model, SesviraKit::Recording recording,
                         std::shared_ptr<const Transcript> transcript, QString speaker, QWidget* parent)
    : QAbstractButton(parent)
    , model_(model)
    , recording_(std::move(recording))
    , transcript_(std::move(transcript))
    , speaker_(std::move(speaker)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(speaker_ == QLatin1String("Ich") ? tr("Deine eigene Mikrofonspur")
                                                : tr("Klicken zum Benennen"));
    setAccessibleName(displayName());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &SpeakerChip::beginEditing);
}

SpeakerChip::~SpeakerChip() = default;

void SpeakerChip::setTranscript(std::shared_ptr<const Transcript> transcript) {
    transcript_ = std::move(transcript);
    setAccessibleName(displayName());
    updateGeometry();
    update();
}

double SpeakerChip::speakingTime() const {
    double total = 0;
    for (const auto& segment : transcript_->segments) {
        if (segment.speaker == speaker_) {
            total += segment.end - segment.start;
        }
    }
    return total;
}

QString SpeakerChip::speakingTimeText() const {
    return SesviraKit::Format::time(speakingTime());
}

std::vector<Player::Range> SpeakerChip::passages() const {
    std::vector<Player::Range> ranges;
    for (const auto& segment : transcript_->segments) {
        if (segment.speaker == speaker_ && segment.end > segment.start) {
            ranges.emplace_back(segment.start, segment.end);
        }
    }
    return ranges;
}

QStringList SpeakerChip::otherSpeakers() const {
    QStringList others = transcript_->speakers();
    others.removeAll(speaker_);
    return others;
}

bool SpeakerChip::hasEmbedding() const {
    return transcript_->speakerEmbeddings && transcript_->speakerEmbeddings->contains(speaker_);
}

void SpeakerChip::beginEditing() {
    name_ = transcript_->speakerNames ? transcript_->speakerNames->value(speaker_) : QString();
    editing_ = true;
    if (!editor_) {
        editor_ = new SpeakerEditor(*this);
        connect(editor_, &SpeakerEditor::closed, this, &SpeakerChip::endEditing);
    }
    editor_->open();
}

void SpeakerChip::endEditing() {
    editing_ = false;
    if (editor_ && editor_->isVisible()) {
        editor_->hide();
    }
}

void SpeakerChip::saveName() {
    if (!editing_) {
        return;
    }
    if (editor_) {
        name_ = editor_->field()->text();
    }
    endEditing();
    model_.renameSpeaker(recording_, speaker_, name_);
}

void SpeakerChip::merge(const QString& other) {
    endEditing();
    model_.mergeSpeakers(recording_, speaker_, other);
}

void SpeakerChip::playSolo() {
    model_.player().playSolo(speaker_, passages());
}

QSize SpeakerChip::sizeHint() const {
    const QFontMetrics nameMetrics(font());
    const QFontMetrics captionMetrics(DetailStyle::monospacedDigits(DetailStyle::captionFont(font())));
    int width = padX + dot + gap + nameMetrics.horizontalAdvance(displayName());
    if (transcript_->isRecognized(speaker_)) {
        width += gap + QFontMetrics(smallCaptionFont(font())).horizontalAdvance(tr("erkannt"));
    }
    width += gap + captionMetrics.horizontalAdvance(speakingTimeText()) + padX;
    return QSize(width, std::max(nameMetrics.height(), captionMetrics.height()) + 2 * padY);
}

void SpeakerChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = palette();
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(hasFocus() ? QPen(DetailStyle::accent(pal), 2) : Qt::NoPen);
    painter.setBrush(
        DetailStyle::withAlpha(DetailStyle::primary(pal), underMouse() || isDown() ? 0.14 : 0.08));
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);

    qreal x = padX;
    const qreal middle = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(speakerColor(speaker_, pal));
    painter.drawEllipse(QRectF(x, middle - dot / 2.0, dot, dot));
    x += dot + gap;

    auto drawText = [&](const QString& text, const QFont& font, const QColor& color) {
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QPointF(x, middle + (metrics.ascent() - metrics.descent()) / 2.0), text);
        x += metrics.horizontalAdvance(text) + gap;
    };
    drawText(displayName(), font(), DetailStyle::primary(pal));
    if (transcript_->isRecognized(speaker_)) {
        drawText(tr("erkannt"), smallCaptionFont(font()), DetailStyle::secondary(pal));
    }
    drawText(speakingTimeText(), DetailStyle::monospacedDigits(DetailStyle::captionFont(font())),
             DetailStyle::secondary(pal));
}

void SpeakerChip::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// --- SpeakerBar ----------------------------------------------------------------------------------

SpeakerBar::SpeakerBar(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QScrollArea(parent)
    , model_(model)
    , recording_(std::move(recording))
    , row_(new QWidget)
    , layout_(new QHBoxLayout(row_)) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    row_->setAutoFillBackground(false);
    layout_->setContentsMargins(2, 2, 2, 2);
    layout_->setSpacing(8);
    layout_->addStretch(1);
    setWidget(row_);
    row_->installEventFilter(this);
}

void SpeakerBar::setTranscript(std::shared_ptr<const Transcript> transcript) {
    const QStringList speakers = transcript ? transcript->speakers() : QStringList();
    std::vector<SpeakerChip*> chips;
    for (SpeakerChip* chip : chips_) {
        if (speakers.contains(chip->speaker())) {
            continue;
        }
        // A chip may be the caller (a merge reloads the pane), so it goes later.
        chip->hide();
        layout_->removeWidget(chip);
        chip->deleteLater();
    }
    for (qsizetype i = 0; i < speakers.size(); ++i) {
        const auto found = std::find_if(chips_.begin(), chips_.end(),
                                        [&](SpeakerChip* chip) { return chip->speaker() == speakers[i]; });
        SpeakerChip* chip = found != chips_.end() ? *found : nullptr;
        if (chip) {
            chip->setTranscript(transcript);
            layout_->removeWidget(chip);
        } else {
            chip = new SpeakerChip(model_, recording_, transcript, speakers[i], row_);
        }
        layout_->insertWidget(int(i), chip);
        chip->show();
        chips.push_back(chip);
    }
    chips_ = std::move(chips);
    layout_->activate();
    updateGeometry();
}

bool SpeakerBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == row_ && event->type() == QEvent::LayoutRequest) {
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

QSize SpeakerBar::sizeHint() const {
    return QSize(row_->sizeHint().width(), row_->sizeHint().height());
}

void SpeakerBar::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    QScrollBar* bar = horizontalScrollBar();
    bar->setValue(bar->value() - (delta.x() != 0 ? delta.x() : delta.y()) / 4);
    event->accept();
}

QSize SpeakerBar::minimumSizeHint() const {
    return QSize(0, row_->sizeHint().height());
}

} // namespace Sesvira
