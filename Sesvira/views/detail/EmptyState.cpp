#include "Sesvira/views/detail/EmptyState.h"

#include "Sesvira/views/common/EmptyStateView.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

EmptyState::EmptyState(const QString& symbol, const QString& title, const QString& description,
                       QWidget* parent)
    : QWidget(parent)
    , view_(new EmptyStateView(this))
    , symbol_(symbol)
    , title_(title) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(view_);
    layout->addStretch(1);
    view_->setContent(symbol_, title_, description);
}

QString EmptyState::title() const {
    return view_->title();
}
QString EmptyState::description() const {
    return view_->description();
}

void EmptyState::setDescription(const QString& description) {
    if (description != view_->description()) {
        view_->setContent(symbol_, title_, description);
    }
}

QPushButton* EmptyState::action(const QString& text) {
    if (!action_) {
        // Right below the description, the group centred as a whole.
        action_ = new QPushButton(this);
        auto* box = static_cast<QVBoxLayout*>(layout());
        box->insertWidget(2, action_, 0, Qt::AlignHCenter);
    }
    action_->setText(text);
    return action_;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; padding: 0; color: palette(link); text-decoration: underline; }"));
    return button;
}

} // namespace Sesvira
