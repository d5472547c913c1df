#pragma once

#include <QString>

class QByteArray;
class QFileDevice;
class QSaveFile;

namespace SesviraKit {

// Reasons for failed file operations as the user reads them: a full disk (or quota) in German, the
// system's own text for everything else.
QString systemErrorText(int error);
// The same for a QFile or QSaveFile whose write or commit failed.
QString fileErrorText(const QFileDevice& file);

// Opens the save file, writes all of `bytes` and commits; false when any step failed, with the
// file's error set and the earlier file left in place. Unbuffered, so that a full disk fails the
// write itself: a flush that fails inside commit() goes unnoticed and would put an empty file in
// place of the earlier one.
bool writeWhole(QSaveFile& file, const QByteArray& bytes);

} // namespace SesviraKit
