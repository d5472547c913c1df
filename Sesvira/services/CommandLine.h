#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace Sesvira {

// The options the program answers itself, before any window, display or bus is touched.
struct CommandLineAnswer {
    QString text; // for standard output, or for standard error when `toErrorOutput`
    int exitCode = 0;
    bool toErrorOutput = false;
};

// "--help"/"-h" and "--version" give their German text; an option that neither the program nor Qt
// knows gives a German error with exit code 2; anything else (Qt's own options, files) starts the
// program: no answer.
std::optional<CommandLineAnswer> answerCommandLine(const QStringList& arguments, const QString& version);

// The path of a "file:" address on this computer ("file:///…", "file://localhost/…"); empty for any
// other address.
QString localFileOf(const QUrl& url);

// The files named on the command line (every argument that is not an option or an option's value;
// all after "--"), as absolute paths against `workingFolder`; "file:" addresses become paths.
QStringList commandLineFiles(const QStringList& arguments, const QString& workingFolder);

} // namespace Sesvira
