#include "Sesvira/services/CommandLine.h"

namespace Sesvira {

std::optional<CommandLineAnswer> answerCommandLine(const QStringList& arguments, const QString& version) {
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--")) {
            break;
        }
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            return CommandLineAnswer{
                QStringLiteral("Aufruf: sesvira [OPTION]\n"
                               "Nimmt Besprechungen auf diesem Computer auf, transkribiert sie und fasst sie "
                               "zusammen.\n"
                               "\n"
                               "Optionen:\n"
                               "  -h, --help     diese Hilfe zeigen und beenden\n"
                               "      --version  die Version zeigen und beenden\n"
                               "\n"
                               "Läuft Sesvira schon, zeigt ein weiterer Start nur dessen Fenster.\n"),
                0};
        }
        if (argument == QLatin1String("--version")) {
            return CommandLineAnswer{QStringLiteral("Sesvira %1\n").arg(version), 0};
        }
    }
    return std::nullopt;
}

} // namespace Sesvira
