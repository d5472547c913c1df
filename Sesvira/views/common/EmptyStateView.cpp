/*
 * Shows a centred icon, a title and a description. The constructor builds the layout with empty
 * labels; setContent fills them and may be called again to replace what is shown.
 */
#include "Sesvira/views/common/EmptyStateView.h"

#include "Sesvira/views/common/Symbols.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Sesvira {

EmptyStateView::EmptyStateView(QWidget* parent)
    : QWidget(parent)
    , icon_(new QLabel(this))
    , title_(new QLabel(this))
    , description_(new QLabel(this)) {
    setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    // Together with the equal stretch at the end, this keeps the group in the middle of the
    // height.
    column->addStretch(1);
    icon_->setAlignment(Qt::AlignCenter);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    QFont big = title_->font();
    big.setPointSizeF(big.pointSizeF() * 1.35);
    big.setBold(true);
    title_->setFont(big);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    for (QLabel* label : {title_, description_}) {
        label->setTextFormat(Qt::PlainText);
    }
    column->addWidget(icon_);
    column->addWidget(title_);
    column->addWidget(description_);
    column->addStretch(1);
    // Clicks go through to the widget beneath, as there is nothing here to click.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EmptyStateView::setContent(const QString& symbol, const QString& title, const QString& description) {
    symbol_ = symbol;
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.45);
    icon_->setPixmap(Symbols::drawn(symbol, tint).pixmap(40, 40));
    title_->setText(title);
    description_->setText(description);
    // A hidden label takes no room in the layout, so the icon and the title stay centred without
    // it.
    description_->setVisible(!description.isEmpty());
}

QString EmptyStateView::title() const {
    return title_->text();
}

QString EmptyStateView::description() const {
    return description_->text();
}

} // namespace Sesvira
