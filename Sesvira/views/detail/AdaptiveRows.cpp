#include "Sesvira/views/detail/AdaptiveRows.h"

#include <QBoxLayout>
#include <QEvent>
#include <QSet>

#include <algorithm>

namespace Sesvira {

AdaptiveRows::AdaptiveRows(QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void AdaptiveRows::setArrangements(std::vector<Arrangement> arrangements, int rowSpacing, int itemSpacing) {
    arrangements_ = std::move(arrangements);
    rowSpacing_ = rowSpacing;
    itemSpacing_ = itemSpacing;
    QSet<QWidget*> seen;
    for (const Arrangement& arrangement : arrangements_) {
        for (const Row& row : arrangement) {
            for (QWidget* widget : row) {
                if (widget && !seen.contains(widget)) {
                    seen.insert(widget);
                    widget->setParent(this);
                }
            }
        }
    }
    current_ = -1;
    reconsider();
}

int AdaptiveRows::neededWidth(const Arrangement& arrangement, bool smallest) const {
    int widest = 0;
    for (const Row& row : arrangement) {
        int width = 0;
        int items = 0;
        for (QWidget* widget : row) {
            if (widget && widget->isHidden()) {
                continue;
            }
            if (widget) {
                // A width set on the widget itself overrides what its contents ask for.
                const int minimum =
                    widget->minimumWidth() > 0 ? widget->minimumWidth() : widget->minimumSizeHint().width();
                width += smallest ? minimum : std::max(minimum, widget->sizeHint().width());
            }
            ++items;
        }
        widest = std::max(widest, width + std::max(0, items - 1) * itemSpacing_);
    }
    return widest;
}

void AdaptiveRows::reconsider() {
    if (arrangements_.empty() || applying_) {
        return;
    }
    int chosen = int(arrangements_.size()) - 1;
    for (size_t i = 0; i < arrangements_.size(); ++i) {
        if (neededWidth(arrangements_[i]) <= width()) {
            chosen = int(i);
            break;
        }
    }
    if (chosen != current_) {
        apply(chosen);
    }
}

void AdaptiveRows::apply(int index) {
    applying_ = true;
    delete layout();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rowSpacing_);
    column->setSizeConstraint(QLayout::SetNoConstraint);
    for (const Row& row : arrangements_[size_t(index)]) {
        auto* line = new QHBoxLayout;
        line->setSpacing(itemSpacing_);
        for (QWidget* widget : row) {
            if (widget) {
                line->addWidget(widget, 0, Qt::AlignVCenter);
            } else {
                line->addStretch(1);
            }
        }
        // Rows are aligned to the leading edge; widgets keep their natural width.
        if (std::find(row.begin(), row.end(), nullptr) == row.end()) {
            line->addStretch(1);
        }
        column->addLayout(line);
    }
    current_ = index;
    applying_ = false;
    updateGeometry();
}

void AdaptiveRows::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reconsider();
}

bool AdaptiveRows::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        reconsider();
    }
    return QWidget::event(event);
}

QSize AdaptiveRows::sizeHint() const {
    if (arrangements_.empty() || current_ < 0) {
        return QWidget::sizeHint();
    }
    return QSize(neededWidth(arrangements_.front()), layout() ? layout()->sizeHint().height() : 0);
}

QSize AdaptiveRows::minimumSizeHint() const {
    if (arrangements_.empty()) {
        return QWidget::minimumSizeHint();
    }
    // Narrow enough for the last arrangement, as high as the one shown.
    return QSize(neededWidth(arrangements_.back(), true), layout() ? layout()->sizeHint().height() : 0);
}

} // namespace Sesvira
