#include "Sesvira/views/main/SearchField.h"

#include "Sesvira/views/common/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

bool isBlank(QChar c) {
    return c == QChar(u'\t') || c.category() == QChar::Separator_Space;
}

// The rounded field with the accent ring while the text has the focus.
class SearchFrame : public QWidget {
public:
    using QWidget::QWidget;
    QLineEdit* edit = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.07);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 7, 7);
        if (edit && edit->hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, 7, 7);
        }
    }
};

// The ask row keeps to one line and elides its label in the middle.
class AskButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    QString fullText;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = rect().adjusted(2, 0, -2, 0);
        const QSize iconSize(14, 14);
        const QRect iconRect(area.left(), area.center().y() - iconSize.height() / 2, iconSize.width(),
                             iconSize.height());
        icon().paint(&painter, iconRect);
        const QRect textRect = area.adjusted(iconSize.width() + 6, 0, 0, 0);
        painter.setPen(palette().color(underMouse() ? QPalette::Highlight : QPalette::Link));
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(fullText, Qt::ElideMiddle, textRect.width()));
    }
    QSize sizeHint() const override { return {100, fontMetrics().height() + 4}; }
    QSize minimumSizeHint() const override { return {40, fontMetrics().height() + 4}; }
};

} // namespace

QString SearchField::trimmedQuestion(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

SearchField::SearchField(QWidget* parent)
    : QWidget(parent)
    , frame_(new SearchFrame(this))
    , edit_(new QLineEdit(frame_))
    , clear_(new QToolButton(frame_))
    , ask_(new AskButton(this)) {
    setObjectName(QStringLiteral("searchField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 2);
    column->setSpacing(0);

    static_cast<SearchFrame*>(frame_)->edit = edit_;
    auto* row = new QHBoxLayout(frame_);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(6);
    auto* glass = new QLabel(frame_);
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.55);
    glass->setPixmap(Symbols::drawn(QStringLiteral("magnifyingglass"), secondary).pixmap(14, 14));
    edit_->setFrame(false);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    edit_->installEventFilter(this);
    clear_->setAutoRaise(true);
    clear_->setIcon(Symbols::drawn(QStringLiteral("xmark.circle.fill"), secondary));
    clear_->setToolTip(QStringLiteral("Suche leeren"));
    clear_->setAccessibleName(QStringLiteral("Suche leeren"));
    clear_->setFocusPolicy(Qt::NoFocus);
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    row->addWidget(glass);
    row->addWidget(edit_, 1);
    row->addWidget(clear_);
    column->addWidget(frame_);

    auto* askButton = static_cast<AskButton*>(ask_);
    askButton->setIcon(Symbols::icon(QStringLiteral("sparkles"), palette().color(QPalette::Link)));
    askButton->setFlat(true);
    askButton->setCursor(Qt::PointingHandCursor);
    askButton->setFocusPolicy(Qt::NoFocus);
    askButton->setToolTip(
        QStringLiteral("Antwort aus der Hilfe und aus Transkripten, Notizen und Zusammenfassungen (Enter)"));
    auto* askHolder = new QWidget(this);
    auto* askLayout = new QHBoxLayout(askHolder);
    askLayout->setContentsMargins(2, 8, 2, 0);
    askLayout->addWidget(ask_);
    column->addWidget(askHolder);

    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        updateParts();
        emit textEdited(text);
    });
    connect(edit_, &QLineEdit::returnPressed, this, &SearchField::askRequested);
    connect(ask_, &QPushButton::clicked, this, &SearchField::askRequested);
    connect(clear_, &QToolButton::clicked, this, [this] {
        setText(QString());
        emit cleared();
    });
    updateParts();
}

void SearchField::setText(const QString& text) {
    if (edit_->text() != text) {
        edit_->setText(text);
    }
    updateParts();
}

QString SearchField::text() const {
    return edit_->text();
}

void SearchField::setPlaceholder(const QString& placeholder) {
    edit_->setPlaceholderText(placeholder);
}

void SearchField::updateParts() {
    const QString text = edit_->text();
    clear_->setVisible(!text.isEmpty());
    auto* askButton = static_cast<AskButton*>(ask_);
    askButton->fullText = QStringLiteral("„%1“ Sesvira fragen").arg(text);
    askButton->setAccessibleName(askButton->fullText);
    ask_->parentWidget()->setVisible(!trimmedQuestion(text).isEmpty());
    ask_->update();
}

bool SearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_) {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            frame_->update();
        } else if (event->type() == QEvent::KeyPress &&
                   static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            setText(QString());
            emit cleared();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace Sesvira
