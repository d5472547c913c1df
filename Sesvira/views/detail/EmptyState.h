#pragma once

#include <QWidget>

class QPushButton;

namespace Sesvira {

class EmptyStateView;

// The placeholder of a detail view: the main window's empty state (symbol, title, description)
// with an optional action below it.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(const QString& symbol, const QString& title, const QString& description,
               QWidget* parent = nullptr);

    QString title() const;
    QString description() const;
    void setDescription(const QString& description);
    // Made on first use.
    QPushButton* action(const QString& text);
    QPushButton* action() const { return action_; }

private:
    EmptyStateView* view_;
    QString symbol_;
    QString title_;
    QPushButton* action_ = nullptr;
};

// A flat button that looks like a link, for notices that lead to the settings.
QPushButton* linkButton(const QString& text, QWidget* parent = nullptr);

} // namespace Sesvira
