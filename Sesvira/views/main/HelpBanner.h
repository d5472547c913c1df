#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace Sesvira {

class AppModel;

// The first warning of the self-diagnosis above the list, with a way into the help window.
// Without a warning it is hidden.
class HelpBanner : public QWidget {
    Q_OBJECT
public:
    explicit HelpBanner(AppModel& model, QWidget* parent = nullptr);

    // Reads the findings again.
    void refresh();

    QLabel* titleLabel() const { return title_; }
    QPushButton* moreButton() const { return more_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    QLabel* title_;
    QPushButton* more_;
};

} // namespace Sesvira
