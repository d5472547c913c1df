#pragma once

#include <QPainter>
#include <QSizeF>
#include <QString>

#include <memory>

class QPdfWriter;

namespace SesviraKit {

class SaveFile;

// A PDF file of A4 pages at 72 dpi: one unit is one point, the origin is the top left corner of the
// page and y grows downwards. The file is written to a temporary file and replaces the target only
// when `finish` succeeds, so a failed export leaves an earlier file as it was.
class PDFDocument {
public:
    // 595.28 x 841.89 points.
    static QSizeF pageSize();

    // Empty title and creator leave that document information out.
    explicit PDFDocument(const QString& path, const QString& title = {}, const QString& creator = {});
    ~PDFDocument();
    PDFDocument(const PDFDocument&) = delete;
    PDFDocument& operator=(const PDFDocument&) = delete;

    // False when the file cannot be created (missing folder, no write access, no GUI application
    // for fonts).
    bool isOpen() const { return open_; }

    // Starts the next page; the first call starts the first page.
    void beginPage();
    QPainter& painter() { return painter_; }

    // Ends the last page and puts the file in place. False when that fails.
    bool finish();

private:
    std::unique_ptr<SaveFile> file_;
    std::unique_ptr<QPdfWriter> writer_;
    QPainter painter_;
    bool open_ = false;
    int pages_ = 0;
};

} // namespace SesviraKit
