/*
 * Lays out one label and three buttons once; the show methods then switch between the stages by
 * changing the text and the visible buttons. An offer shows "Später" and the download button, the
 * other stages only the close button, which accepts the dialog whatever its label says.
 */
#include "Sesvira/shell/UpdateWindow.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

UpdateWindow::UpdateWindow(QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Nach Updates suchen"));
    setMinimumWidth(380);
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setWordWrap(true);
    // The version and the failure reason come from outside this class; as plain text they are
    // shown literally, not read as markup.
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    later_ = new QPushButton(QStringLiteral("Später"), this);
    download_ = new QPushButton(QStringLiteral("Zur Download-Seite"), this);
    close_ = new QPushButton(QStringLiteral("OK"), this);
    buttons->addWidget(later_);
    buttons->addWidget(download_);
    buttons->addWidget(close_);
    layout->addLayout(buttons);
    connect(later_, &QPushButton::clicked, this, &QDialog::reject);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(download_, &QPushButton::clicked, this, [this] {
        // Without an offer page_ is empty and has no scheme, so nothing would open. The window
        // closes in either case.
        if (page_.scheme() == QLatin1String("https")) {
            QDesktopServices::openUrl(page_);
        }
        accept();
    });
    // Comes last because it uses the label and all three buttons.
    showSearching();
}

void UpdateWindow::showSearching() {
    text_->setText(QStringLiteral("Suche nach Updates …"));
    later_->hide();
    download_->hide();
    close_->setText(QStringLiteral("Abbrechen"));
    close_->show();
}

void UpdateWindow::showOffer(const QString& version, const QString& installed, const QUrl& page) {
    page_ = page;
    // Both values go in with one call, so a "%2" inside the version would not be replaced. "2.0"
    // and "1.9" give "Sesvira 2.0 ist verfügbar (installiert: 1.9)."
    text_->setText(QStringLiteral("Sesvira %1 ist verfügbar (installiert: %2).").arg(version, installed));
    close_->hide();
    later_->show();
    download_->show();
    download_->setDefault(true);
}

void UpdateWindow::showUpToDate() {
    text_->setText(QStringLiteral("Sesvira ist auf dem neuesten Stand."));
    later_->hide();
    download_->hide();
    // Needed after a search, which left "Abbrechen" on this button.
    close_->setText(QStringLiteral("OK"));
    close_->show();
}

void UpdateWindow::showFailure(const QString& reason) {
    text_->setText(QStringLiteral("Die Suche nach Updates ist fehlgeschlagen: %1").arg(reason));
    later_->hide();
    download_->hide();
    close_->setText(QStringLiteral("OK"));
    close_->show();
}

void UpdateWindow::showNoFeed() {
    text_->setText(QStringLiteral("Für diese Ausgabe von Sesvira ist keine Update-Adresse eingerichtet."));
    later_->hide();
    download_->hide();
    close_->setText(QStringLiteral("OK"));
    close_->show();
}

QString UpdateWindow::message() const {
    return text_->text();
}

} // namespace Sesvira
