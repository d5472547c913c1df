#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace Sesvira {

// The options the program answers itself, before any window, display or bus is touched.
struct CommandLineAnswer {
    QString text; // for standard output
    int exitCode = 0;
};

// "--help"/"-h" and "--version" give their German text; anything else (Qt's own options among it)
// starts the program: no answer.
std::optional<CommandLineAnswer> answerCommandLine(const QStringList& arguments, const QString& version);

} // namespace Sesvira
