#include "Sesvira/views/detail/EmptyState.h"

#include "Sesvira/views/detail/DetailStyle.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

EmptyState::EmptyState(const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent)
    , title_(DetailStyle::plainLabel(title, this))
    , description_(DetailStyle::plainLabel(description, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 30, 20, 30);
    layout->setSpacing(8);
    layout->addStretch(1);
    title_->setFont(DetailStyle::title2Font(font()));
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    DetailStyle::setTextColor(description_, DetailStyle::secondary(palette()));
    layout->addWidget(description_);
    layout->addStretch(1);
}

QPushButton* EmptyState::action(const QString& text)
{
    if (!action_) {
        action_ = new QPushButton(text, this);
        auto* box = static_cast<QVBoxLayout*>(layout());
        box->insertWidget(box->count() - 1, action_, 0, Qt::AlignHCenter);
    }
    action_->setText(text);
    return action_;
}

QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); text-decoration: underline; }"));
    return button;
}

} // namespace Sesvira
