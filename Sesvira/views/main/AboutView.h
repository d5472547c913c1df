#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace Sesvira {

class AppModel;

// The about sheet: icon, name, version, what the program does, the maker, the rights notice and
// the way to the open-source notices.
class AboutView : public QDialog {
    Q_OBJECT
public:
    explicit AboutView(AppModel& model, QWidget* parent = nullptr);

    QLabel* versionLabel() const { return version_; }
    QLabel* siteLink() const { return site_; }
    QLabel* rightsLabel() const { return rights_; }
    QPushButton* licensesButton() const { return licenses_; }
    QPushButton* closeButton() const { return close_; }

private:
    AppModel& model_;
    QLabel* version_;
    QLabel* site_;
    QLabel* rights_;
    QPushButton* licenses_;
    QPushButton* close_;
};

// The maker's mark, drawn by us: a wing and the name.
class KestrovaLogo : public QWidget {
    Q_OBJECT
public:
    explicit KestrovaLogo(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {180, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace Sesvira
