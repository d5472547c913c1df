#pragma once

#include <QWidget>

class QLabel;

namespace Sesvira {

// The placeholder for content that is not there: a large symbol, a title and an optional line.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyStateView(QWidget* parent = nullptr);

    void setContent(const QString& symbol, const QString& title, const QString& description = {});

    QString title() const;
    QString description() const;
    QString symbol() const { return symbol_; }

private:
    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QString symbol_;
};

} // namespace Sesvira
