#pragma once

#include <QFile>
#include <QString>

namespace SesviraKit {

// An atomic save as QSaveFile makes it: written to an unnamed file beside the file (or, where the
// file system has none, under "<file>.XXXXXX"), flushed to disk, linked as "<file>.XXXXXX" and
// renamed over the file by commit(); a link at the file's name is followed. A name too long for
// that suffix in one folder entry (255 bytes) keeps as much of its front as fits, so a recording
// whose name fills the entry can still be saved.
class SaveFile : public QFile {
public:
    explicit SaveFile(const QString& path);
    ~SaveFile() override; // an uncommitted save is discarded

    // Creates the temporary file; only writing modes.
    bool open(OpenMode mode) override;
    // The file that commit() replaces, as QSaveFile names it.
    QString fileName() const override;
    // Puts the written file in place; false when a write or the rename failed (errorString() says
    // why), the earlier file unchanged.
    bool commit();
    void cancelWriting();

    // The part of a temporary name before ".XXXXXX" for a file of that name.
    static QString temporaryBase(const QString& fileName);

private:
    void discard();

    QString target_;
    QString final_; // what commit() replaces, while a temporary file is open
    QString base_;  // of the temporary name
};

} // namespace SesviraKit
