#pragma once

#include <QPushButton>

namespace Sesvira {

// The selection circle of a row in the engines tab: filled with a check mark in the accent colour
// when selected, an empty circle otherwise. A click selects; the rest of the row does not.
class SelectionMark : public QPushButton {
    Q_OBJECT
public:
    explicit SelectionMark(QWidget* parent = nullptr);

    bool isMarked() const { return marked_; }
    void setMarked(bool marked);

private:
    bool marked_ = false;
};

} // namespace Sesvira
