#include "Sesvira/services/CommandLine.h"

#include <QDir>
#include <QUrl>

namespace Sesvira {

namespace {

// Qt's own options (QGuiApplication, QApplication, the X11 platform), as Qt takes them with one or
// two dashes; `takesValue` when the next argument (or "=value") belongs to the option.
struct QtOption {
    const char* name;
    bool takesValue;
};

constexpr QtOption qtOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true},
    {"reverse", false},      {"session", true},
    {"display", true},       {"geometry", true},
    {"style", true},         {"stylesheet", true},
    {"widgetcount", false},  {"name", true},
    {"title", true},         {"nograb", false},
    {"dograb", false},       {"sync", false},
};

enum class Kind { file, help, version, qtOption, qtOptionWithValue, unknown };

Kind kindOf(const QString& argument) {
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
        return Kind::help;
    }
    if (argument == QLatin1String("--version")) {
        return Kind::version;
    }
    if (!argument.startsWith(QLatin1Char('-'))) {
        return Kind::file;
    }
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool valueAttached = equals >= 0;
    if (valueAttached) {
        name.truncate(equals);
    }
    for (const QtOption& option : qtOptions) {
        if (name == QLatin1String(option.name)) {
            return option.takesValue && !valueAttached ? Kind::qtOptionWithValue : Kind::qtOption;
        }
    }
    return Kind::unknown;
}

QString usage() {
    return QStringLiteral("Aufruf: sesvira [OPTION] [DATEI …]\n");
}

} // namespace

std::optional<CommandLineAnswer> answerCommandLine(const QStringList& arguments, const QString& version) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--")) {
            break;
        }
        switch (kindOf(argument)) {
        case Kind::help:
            return CommandLineAnswer{
                usage() +
                    QStringLiteral("Nimmt Besprechungen auf diesem Computer auf, transkribiert sie und fasst "
                                   "sie zusammen.\n"
                                   "\n"
                                   "Optionen:\n"
                                   "  -h, --help     diese Hilfe zeigen und beenden\n"
                                   "      --version  die Version zeigen und beenden\n"
                                   "\n"
                                   "Genannte Audiodateien werden wie mit „Audiodatei hinzufügen“ in die "
                                   "Aufnahmen kopiert.\n"
                                   "Läuft Sesvira schon, zeigt ein weiterer Start nur dessen Fenster (und "
                                   "übergibt ihm die Dateien).\n"),
                0};
        case Kind::version:
            return CommandLineAnswer{QStringLiteral("Sesvira %1\n").arg(version), 0};
        case Kind::unknown:
            return CommandLineAnswer{QStringLiteral("sesvira: unbekannte Option „%1“\n").arg(argument) +
                                         usage() + QStringLiteral("„sesvira --help“ zeigt die Optionen.\n"),
                                     2, true};
        case Kind::qtOptionWithValue:
            ++i;
            break;
        case Kind::qtOption:
        case Kind::file:
            break;
        }
    }
    return std::nullopt;
}

QString localFileOf(const QUrl& url) {
    if (!url.isLocalFile()) {
        return {};
    }
    // "file://localhost/…" names this computer (file managers send it); Qt would read the host as
    // a network share ("//localhost/…").
    if (url.host() == QLatin1String("localhost")) {
        QUrl here = url;
        here.setHost(QString());
        return here.toLocalFile();
    }
    // A file on another computer ("file://host/…") is no path here.
    return url.host().isEmpty() ? url.toLocalFile() : QString();
}

QStringList commandLineFiles(const QStringList& arguments, const QString& workingFolder) {
    QStringList files;
    bool optionsEnded = false;
    const QDir base(workingFolder);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!optionsEnded) {
            if (argument == QLatin1String("--")) {
                optionsEnded = true;
                continue;
            }
            const Kind kind = kindOf(argument);
            if (kind == Kind::qtOptionWithValue) {
                ++i;
            }
            if (kind != Kind::file) {
                continue;
            }
        }
        if (argument.isEmpty()) {
            continue;
        }
        QString path = argument;
        if (argument.startsWith(QLatin1String("file:"))) {
            path = localFileOf(QUrl(argument));
            if (path.isEmpty()) {
                continue;
            }
        }
        files.append(QDir::cleanPath(base.absoluteFilePath(path)));
    }
    return files;
}

} // namespace Sesvira
