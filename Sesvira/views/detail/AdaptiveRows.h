#pragma once

#include <QWidget>

#include <vector>

class QBoxLayout;

namespace Sesvira {

// Lays the same widgets out in the first of several arrangements whose rows fit the width; only
// the horizontal extent is tested. A row is a list of widgets in which nullptr stands for a
// flexible space.
class AdaptiveRows : public QWidget {
    Q_OBJECT
public:
    using Row = std::vector<QWidget*>;
    using Arrangement = std::vector<Row>;

    explicit AdaptiveRows(QWidget* parent = nullptr);

    // The widgets become children of this one. Rows are `rowSpacing` apart, items `itemSpacing`.
    void setArrangements(std::vector<Arrangement> arrangements, int rowSpacing, int itemSpacing);
    // The index of the arrangement shown.
    int arrangement() const { return current_; }
    // The width an arrangement needs with the widgets' present sizes and visibility; with
    // `smallest`, the least it can be squeezed to.
    int neededWidth(const Arrangement& arrangement, bool smallest = false) const;
    // Chooses again, after widgets changed their size or visibility.
    void reconsider();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void apply(int index);

    std::vector<Arrangement> arrangements_;
    int rowSpacing_ = 0;
    int itemSpacing_ = 0;
    int current_ = -1;
    bool applying_ = false;
};

} // namespace Sesvira
