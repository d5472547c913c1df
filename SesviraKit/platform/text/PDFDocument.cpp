/*
 * Writes a PDF through a painter on a QPdfWriter, which in turn writes into a SaveFile. The
 * constructor builds that chain and sets open_ only when every link works; callers then alternate
 * beginPage with painting and end with finish. Teardown runs the other way, painter, writer, file,
 * and without a successful finish the file is cancelled rather than committed.
 */
#include "SesviraKit/platform/text/PDFDocument.h"

#include "SesviraKit/core/SaveFile.h"

#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>

namespace SesviraKit {

QSizeF PDFDocument::pageSize() {
    return QSizeF(595.28, 841.89);
}

PDFDocument::PDFDocument(const QString& path, const QString& title, const QString& creator)
    : file_(std::make_unique<SaveFile>(path)) {
    // Fonts need the GUI application; a plain core application cannot lay out text.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    if (!file_->open(QIODevice::WriteOnly)) {
        return;
    }
    writer_ = std::make_unique<QPdfWriter>(file_.get());
    // At 72 dots per inch one painter unit equals one point, matching pageSize.
    writer_->setResolution(72);
    writer_->setPageLayout(
        QPageLayout(QPageSize(pageSize(), QPageSize::Point, QString(), QPageSize::ExactMatch),
                    QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    writer_->setTitle(title);
    writer_->setCreator(creator);
    if (!painter_.begin(writer_.get())) {
        writer_.reset();
        file_->cancelWriting();
        return;
    }
    painter_.setRenderHint(QPainter::Antialiasing);
    open_ = true;
}

// Without an earlier finish this abandons the export.
PDFDocument::~PDFDocument() {
    if (painter_.isActive()) {
        painter_.end();
    }
    if (file_->isOpen()) {
        file_->cancelWriting();
    }
}

void PDFDocument::beginPage() {
    if (!open_) {
        return;
    }
    // The writer already starts on a first page, so three calls make only two newPage calls.
    if (pages_ > 0) {
        writer_->newPage();
    }
    ++pages_;
}

bool PDFDocument::finish() {
    if (!open_) {
        return false;
    }
    // Cleared first, so a second finish returns false and later beginPage calls do nothing.
    open_ = false;
    const bool painted = painter_.end();
    writer_.reset();
    if (!painted) {
        file_->cancelWriting();
        return false;
    }
    return file_->commit();
}

} // namespace SesviraKit
