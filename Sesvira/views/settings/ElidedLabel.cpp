/*
 * Keeps the whole text in full_ and shows a version cut to the present width, made anew for every
 * new text and every resize.
 */
#include "Sesvira/views/settings/ElidedLabel.h"

#include <QFontMetrics>

namespace Sesvira {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored keeps the text's length from setting the width, which the layout alone decides.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(40, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, qMax(0, width())));
}

} // namespace Sesvira
