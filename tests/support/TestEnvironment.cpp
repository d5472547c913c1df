#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace SesviraTest {

namespace {
std::unique_ptr<QTemporaryDir>& root() {
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
} // namespace

void setUpProcessEnvironment() {
    // A child process of a test that plays the program's next start shares its parent's folders.
    if (qEnvironmentVariableIsSet("SESVIRA_TEST_INHERIT_XDG")) {
        return;
    }
    // No preferred language of the machine's reaches the tests: prompts and help are German unless a
    // test names a language.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
        unsetenv(name);
    }
    setenv("LANG", "C.UTF-8", 1);
    // The encoders' products in float32, the reference every test was written against; the tests of
    // the reduced products choose theirs in code (setPrecisionOverride), over this.
    setenv("SESVIRA_PRECISION", "float32", 1);
    root() = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/sesvira-test-XXXXXX"));
    const QString base = root()->path();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = base + QLatin1Char('/') + QString::fromLatin1(name).toLower();
        QDir().mkpath(folder);
        setenv(name, folder.toLocal8Bit().constData(), 1);
    }
    // The documents folder (the default recordings folder) in the temporary root too, never $HOME.
    const QString documents = base + QStringLiteral("/documents");
    QDir().mkpath(documents);
    QFile dirs(base + QStringLiteral("/xdg_config_home/user-dirs.dirs"));
    if (dirs.open(QIODevice::WriteOnly)) {
        dirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(documents) + "\"\n");
    }
}

QString processTempRoot() {
    return root() ? root()->path() : QDir::tempPath();
}

QString pulseAudioMissing() {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        return QStringLiteral("PULSE_SERVER is not set: run the tests through tools/test, which starts "
                              "a private PulseAudio daemon with null sinks");
    }
    QProcess info;
    info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    if (!info.waitForFinished(5000) || info.exitCode() != 0) {
        return QStringLiteral("the PulseAudio test daemon at %1 does not answer")
            .arg(qEnvironmentVariable("PULSE_SERVER"));
    }
    return {};
}

QString sessionBusMissing() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return QStringLiteral("DBUS_SESSION_BUS_ADDRESS is not set: run the tests through tools/test, "
                              "which starts a session bus with a keyring");
    }
    return {};
}

QString displayMissing() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return QStringLiteral("DISPLAY is not set: run the tests through tools/test, which starts Xvfb");
    }
    return {};
}

} // namespace SesviraTest
