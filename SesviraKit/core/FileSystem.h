#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace SesviraKit::FileSystem {

// Small file-system steps of the library. Failures throw SesviraError with a German text that
// names the item and the system's reason.

[[noreturn]] void fail(const QString& action, const QString& path, int error);

// U+0000 would cut a path short at the system call, so a path holding it names another item: every
// step below treats it as missing (queries) or fails with EINVAL (changes).
bool holdsNul(const QString& text);
// U+0000…U+001F and U+007F: never part of a recording's name, and refused where a name comes in.
bool holdsControl(const QString& text);

bool exists(const QString& path); // without following a final symbolic link
bool isFolder(const QString& path);

// Creates the folder with all missing parents.
void makeFolder(const QString& path);

// Moves a file or folder. Never replaces an existing item at the target (that fails with EEXIST);
// across file systems it copies into the target's folder first and then removes the source.
void move(const QString& from, const QString& to);

// Moves a file that could not be read out of the way of the next save, beside it as
// "<name>-damaged.<ext>" ("<name>-damaged-2.<ext>", … when taken); returns the new path.
QString keepDamaged(const QString& path);

// Hears the bytes of a copy done so far; false stops the copy (it fails with ECANCELED).
using CopyProgress = std::function<bool(qint64 copied)>;

// Copies a regular file with its modification time; the copy appears under `to` only when complete
// and never replaces an existing item (EEXIST).
void copyFile(const QString& from, const QString& to, const CopyProgress& progress = {});

// Copies a file or a folder with everything in it to a fresh hidden temporary name beside `to`,
// flushed to disk, and returns that name. On failure nothing of the copy is left.
QString copyBeside(const QString& from, const QString& to);
// Renames without ever replacing an item at `to`, also on file systems that know no such rename
// and refuse hard links (some FUSE and network mounts). False with the errno in `error`.
bool renameNoReplace(const QString& from, const QString& to, int& error);
// Puts an item in place under `to` (same file system) without ever replacing one there (EEXIST).
void place(const QString& from, const QString& to);
// Whether both existing paths lie on one file system, so that an item moves by renaming.
bool sameFileSystem(const QString& a, const QString& b);
// The same under a name the caller chose (a hidden one beside the target, on its file system).
void copyAs(const QString& from, const QString& temporary);
// Called with each finished copy of copyBeside and copyAs; tests change the target meanwhile. Empty:
// none.
void setCopyObserver(std::function<void(const QString& copy)> observer);

// Every step below that changes the disk (and every atomic write) first calls the step observer
// with a short description; a test's child process ends itself at a chosen step to play a kill
// there. Empty: none.
void setStepObserver(std::function<void(const QString& step)> observer);
void step(const QString& description);

// Whether both paths can be read and name the same item (device and inode, links not followed).
bool sameItem(const QString& a, const QString& b);
// The item's device and inode as text ("<device>:<inode>", links not followed); empty when it cannot
// be read. A rename keeps it, so a record can tell its own item from anything else under a name.
QString identity(const QString& path);
// Flushes everything written to the file system that holds `path` (files and folder entries).
void syncFileSystem(const QString& path);

// Removes a file or an empty folder; a missing item is not an error.
void removeItem(const QString& path);
// Removes a folder with everything in it; a missing folder is not an error.
void removeTree(const QString& path);

// Removes what interrupted atomic saves of the named files left in the folder: "<file>.XXXXXX"
// (six letters or digits; the front of a long name, as SaveFile makes it), a regular file last changed before
// `before`, so that a save still running is never touched, and that `ours` (when given) accepts. Returns the
// paths removed; never throws.
QStringList removeSaveLeftovers(const QString& folder, const QStringList& fileNames, const QDateTime& before,
                                const std::function<bool(const QString& path)>& ours = {});

// Opens a regular file for reading, a link followed to one, and never anything else: a pipe would
// block the open, a device could be endless. -1 with errno (EINVAL: no regular file) otherwise.
int openRegular(const QString& path);
enum class ReadFailure { missing, notRegular, tooLarge, unreadable };
// The whole of a regular file of at most `limit` bytes, opened as openRegular does; none with the
// reason in `failure`. A file that grows past the limit while it is read is too large.
std::optional<QByteArray> readRegular(const QString& path, int64_t limit, ReadFailure* failure = nullptr);

// Bytes the item occupies on disk (allocated blocks), 0 when it cannot be read.
int64_t allocatedSize(const QString& path);
// allocatedSize of the item and of everything below it, hidden items included.
int64_t allocatedTreeSize(const QString& path);

} // namespace SesviraKit::FileSystem
