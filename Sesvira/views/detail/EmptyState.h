#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace Sesvira {

// The placeholder for content that is not there yet: a title, a description and an optional
// action, centred.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(const QString& title, const QString& description, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    // Made on first use.
    QPushButton* action(const QString& text);
    QPushButton* action() const { return action_; }

private:
    QLabel* title_;
    QLabel* description_;
    QPushButton* action_ = nullptr;
};

// A flat button that looks like a link, for notices that lead to the settings.
QPushButton* linkButton(const QString& text, QWidget* parent = nullptr);

} // namespace Sesvira
