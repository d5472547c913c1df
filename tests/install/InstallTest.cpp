/*
 * Runs `cmake --install` on the build tree and checks what lands below the prefix: desktop entry,
 * icons, metainfo and program. The fixture installs once and shares that tree through static
 * members, which its tests only read; the test with reserved characters in its path makes an
 * install of its own. Outside programs go through one helper that folds exit code and output into
 * a single value, so a test can compare the code and print the output when it fails. `cmake
 * --install` does not build, so the build tree must be complete before these tests start.
 */
#include "support/DesktopEntry.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The -1 stays when the program could not start, crashed or ran out of time, so a comparison with
// 0 fails in those cases too.
struct Finished {
    int exitCode = -1;
    QString output;
};

// Blocks until the program ends, for at most 120000 ms. Standard error is merged into the output,
// so a caller that compares the output exactly also fails on a stray warning.
Finished run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished result;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    // Read in the failure cases too, so that the test's message can show what the program printed
    // before it stopped.
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// Gives the reason a test cannot run, or a null string when the tool is found on PATH. Callers ask
// this before they start the tool, since a missing tool would otherwise look like a failed
// validation with exit code -1.
QString toolMissing(const QString& tool) {
    return QStandardPaths::findExecutable(tool).isEmpty()
               ? tool + QStringLiteral(" is missing: tools/test installs it (tools/packages-test.txt)")
               : QString();
}

// One install into a temporary prefix for all tests of this program.
class InstallTree : public ::testing::Test {
protected:
    // Keeps the outcome in a flag and the log instead of asserting here; SetUp then reports it for
    // each test.
    static void SetUpTestSuite() {
        prefix = new QTemporaryDir;
        const Finished install =
            run(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(SESVIRA_BUILD_DIR),
                                          QStringLiteral("--prefix"), prefix->path()});
        installLog = new QString(install.output);
        installed = install.exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete prefix;
        delete installLog;
    }
    // A fatal failure in SetUp keeps the test's body from running, so no test looks at a
    // half-filled prefix, and each one shows the install log.
    void SetUp() override { ASSERT_TRUE(installed) << installLog->toStdString(); }

    // Dereferences the shared prefix, so it can be called only between SetUpTestSuite and
    // TearDownTestSuite.
    static QString file(const QString& relative) { return prefix->filePath(relative); }

    // Raw pointers, so that the folder is removed in TearDownTestSuite and not during the
    // destruction of statics at program end.
    static inline QTemporaryDir* prefix = nullptr;
    static inline QString* installLog = nullptr;
    static inline bool installed = false;
};

// Both paths are relative to the prefix, so the test with its own prefix can use them as well.
const QString desktopFile = QStringLiteral("share/applications/com.kestrova.sesvira.desktop");
const QString metainfoFile = QStringLiteral("share/metainfo/com.kestrova.sesvira.metainfo.xml");

} // namespace

TEST_F(InstallTree, TheDesktopEntryPassesTheValidatorAndNamesWhatIsInstalled) {
    SV_REQUIRE_SERVICE(toolMissing(QStringLiteral("desktop-file-validate")));
    const QString entry = file(desktopFile);
    ASSERT_TRUE(QFileInfo::exists(entry));
    const Finished validate = run(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    // The validator can print warnings or hints and still exit with 0, so the output has to be
    // empty as well.
    EXPECT_TRUE(validate.output.trimmed().isEmpty()) << "no hints either: " << validate.output.toStdString();

    // The launcher finds the program by its full path below the prefix given at install time, also
    // when that prefix's bin folder is not on PATH, and hands it the chosen files.
    const QString program = QFileInfo(file(QStringLiteral("bin/sesvira"))).absoluteFilePath();
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("Exec")), program + QStringLiteral(" %F"));
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("TryExec")), program);
    // "Öffnen mit" offers it for every audio type the import takes.
    const QStringList types =
        desktopEntryValue(entry, QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Whole list items are compared, so a longer type that merely begins with one of these does
    // not count. Further types in the entry are allowed.
    for (const char* type : {"audio/mp4", "audio/x-wav", "audio/mpeg", "audio/x-caf", "audio/x-aiff",
                             "audio/aac", "audio/flac"}) {
        EXPECT_TRUE(types.contains(QLatin1String(type))) << type;
    }
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("Icon")), QStringLiteral("com.kestrova.sesvira"));
    // An exact comparison: the order and the closing semicolon count.
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("Categories")),
              QStringLiteral("AudioVideo;Audio;Recorder;"));
    for (const char* key : {"Name", "Name[de]", "Comment", "Comment[de]"}) {
        EXPECT_FALSE(desktopEntryValue(entry, QLatin1String(key)).isEmpty()) << key;
    }
    // The window's class, which panels match against the entry to show its icon.
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("StartupWMClass")), QStringLiteral("Sesvira"));
}

// A prefix with a blank and a quote: Exec quotes the program as the entry format asks, and the
// validator accepts it.
TEST(InstallPrefix, AnExecPathWithReservedCharactersIsQuoted) {
    SV_REQUIRE_SERVICE(toolMissing(QStringLiteral("desktop-file-validate")));
    QTemporaryDir base;
    // The folder does not exist yet; the install creates it. Its name holds both a blank and
    // double quotes, which need different treatment in Exec.
    const QString prefix = base.filePath(QStringLiteral("Meine \"Programme\""));
    const Finished install =
        run(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(SESVIRA_BUILD_DIR),
                                      QStringLiteral("--prefix"), prefix});
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    const QString entry = prefix + QLatin1Char('/') + desktopFile;
    const QString program = prefix + QStringLiteral("/bin/sesvira");
    QString quoted = program;
    // Each quote becomes two backslashes and a quote, because the value is escaped twice: once for
    // the quoted argument (\") and once more for the entry's string type, which doubles the
    // backslash. The folder thus reads Meine \\"Programme\\" in the expected line.
    quoted.replace(QStringLiteral("\""), QStringLiteral("\\\\\""));
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("Exec")),
              QLatin1Char('"') + quoted + QStringLiteral("\" %F"));
    // TryExec holds a bare path and no command line, so it has neither the surrounding quotes nor
    // the backslashes.
    EXPECT_EQ(desktopEntryValue(entry, QStringLiteral("TryExec")), program);
    const Finished validate = run(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
}

TEST_F(InstallTree, TheIconsStandInTheHicolorThemeAtEverySize) {
    struct Icon {
        QString context;
        QString name;
        QList<int> sizes;
    };
    const QList<int> appSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};
    // The tray icons stop at 48 pixels, while the program's icon goes on to 512.
    const QList<int> traySizes{16, 22, 24, 32, 48};
    for (const Icon& icon :
         {Icon{QStringLiteral("apps"), QStringLiteral("com.kestrova.sesvira"), appSizes},
          Icon{QStringLiteral("status"), QStringLiteral("com.kestrova.sesvira-idle"), traySizes},
          Icon{QStringLiteral("status"), QStringLiteral("com.kestrova.sesvira-recording"), traySizes},
          Icon{QStringLiteral("status"), QStringLiteral("com.kestrova.sesvira-finishing"), traySizes}}) {
        const QString base = QStringLiteral("share/icons/hicolor/");
        EXPECT_TRUE(
            QFileInfo::exists(file(base + QStringLiteral("scalable/%1/%2.svg").arg(icon.context, icon.name))))
            << icon.name.toStdString();
        // The first arg() fills both %1 and the second fills %2 and %3 in one go: 22 with the idle
        // icon gives 22x22/status/com.kestrova.sesvira-idle.png. A file that is missing or cannot
        // be decoded leaves a null image of size 0x0 without alpha, so both checks below fail
        // without a separate existence test.
        for (const int size : icon.sizes) {
            const QString png =
                file(base + QStringLiteral("%1x%1/%2/%3.png").arg(size).arg(icon.context, icon.name));
            const QImage image(png);
            EXPECT_EQ(image.size(), QSize(size, size)) << png.toStdString();
            EXPECT_TRUE(image.hasAlphaChannel()) << png.toStdString();
        }
    }
}

TEST_F(InstallTree, TheMetainfoPassesTheValidatorAndNamesThisVersion) {
    SV_REQUIRE_SERVICE(toolMissing(QStringLiteral("appstreamcli")));
    const QString metainfo = file(metainfoFile);
    ASSERT_TRUE(QFileInfo::exists(metainfo));
    // --no-net keeps the result independent of the network, and --pedantic also reports the
    // smallest findings.
    const Finished validate =
        run(QStringLiteral("appstreamcli"),
            {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--pedantic"), metainfo});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    QFile xml(metainfo);
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(xml.readAll());
    // The newest release (listed first) is the one being installed.
    const QRegularExpressionMatch release =
        QRegularExpression(QStringLiteral("<release version=\"([^\"]+)\"")).match(text);
    ASSERT_TRUE(release.hasMatch());
    // match() stops at the first hit, so older releases further down are not compared.
    EXPECT_EQ(release.captured(1), QStringLiteral(SESVIRA_VERSION));
    EXPECT_TRUE(text.contains(
        QStringLiteral("<launchable type=\"desktop-id\">com.kestrova.sesvira.desktop</launchable>")));
    EXPECT_TRUE(QFileInfo::exists(file(desktopFile))) << "the launchable is installed";
}

TEST_F(InstallTree, TheInstalledProgramAnswersWithItsVersion) {
    // Started by its full path, so a copy elsewhere on PATH cannot answer instead.
    const Finished version = run(file(QStringLiteral("bin/sesvira")), {QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, QStringLiteral("Sesvira " SESVIRA_VERSION "\n"));
}
