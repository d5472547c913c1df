#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class QLabel;
class QPushButton;

namespace Sesvira {

// The window of the user's update check: searching, an offer, up to date, or failed.
class UpdateWindow : public QDialog {
    Q_OBJECT

public:
    explicit UpdateWindow(QWidget* parent = nullptr);

    void showSearching();
    // "Zur Download-Seite" opens `page` (https only) and closes the window.
    void showOffer(const QString& version, const QString& installed, const QUrl& page);
    void showUpToDate();
    void showFailure(const QString& reason);
    void showNoFeed();

    QString message() const;
    QPushButton* downloadButton() const { return download_; }
    QPushButton* laterButton() const { return later_; }
    QPushButton* closeButton() const { return close_; }

private:
    QLabel* text_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* close_ = nullptr;
    QUrl page_;
};

} // namespace Sesvira
