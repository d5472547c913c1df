#pragma once

#include <QString>

class QByteArray;
class QFileDevice;

namespace SesviraKit {

class SaveFile;

// Reasons for failed file operations as the user reads them, in German for the usual ones (missing,
// no access, a full disk …), the system's own text for the rest.
QString systemErrorText(int error);
// The same for a QFile or SaveFile whose write or commit failed.
QString fileErrorText(const QFileDevice& file);

// Opens the save file, writes all of `bytes` and commits; false when any step failed, with the
// file's error set and the earlier file left in place. Unbuffered, so that a full disk fails the
// write itself: a flush that fails inside commit() goes unnoticed and would put an empty file in
// place of the earlier one.
bool writeWhole(SaveFile& file, const QByteArray& bytes);

} // namespace SesviraKit
