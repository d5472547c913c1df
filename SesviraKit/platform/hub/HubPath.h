#pragma once

#include <QString>
#include <QStringList>

namespace SesviraKit::HubPath {

// A file name from the hub may become a path below a folder only when it is relative, uses "/"
// as its only separator and has no empty, "." or ".." component, no backslash and no control
// character. Names inside the client's own bookkeeping folder are refused too.
bool isSafe(const QString& path);

// "owner/name", each part letters, digits, ".", "_" or "-", not starting with "." or "-".
bool isValidRepository(const QString& repository);

// Shell-style pattern as the hub's own tools use it: "*" matches any run of characters, "/"
// included, "?" one character, "[...]" one of a set ("[!...]" none of it).
bool matches(const QString& pattern, const QString& path);
bool matchesAny(const QStringList& patterns, const QString& path);

// The hidden folder inside each repository folder that holds partial downloads and the list of
// finished files.
QString bookkeepingFolderName();

} // namespace SesviraKit::HubPath
