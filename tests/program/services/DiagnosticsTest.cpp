/*
 * Tests the diagnostic report, from single lines up to the finished file, and the mail that sends
 * it to support. A report is a summary of machine, settings, networks and devices, then an empty
 * line, then a filtered part of the log; the tests call the functions for these parts directly
 * with prepared input and then check the file as a whole. The mail tests replace the outside
 * world: a catcher for mailto links, a file manager on the session bus, a script named xdg-email
 * and prepared answers to alerts. The log file, the clipboard, the kernel limit and PATH are
 * shared by the whole process, so several tests reset what they use.
 */
#include "program/AlertAnswer.h"
#include "program/MailFakes.h"
#include "support/AppModelFixture.h"

#include "Sesvira/views/common/DiagnosticReport.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/platform/pulse/AudioProperty.h"
#include "support/ReducedPrecision.h"
#include "support/TestEnvironment.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

#include <optional>

#include <sys/stat.h>

using namespace Sesvira;
namespace Diag = Sesvira::Diagnostics;

namespace {

// Keeps only the permission bits: a regular file's 0100600 becomes 0600. A path that cannot be
// read gives -1, which equals no expected mode.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Keeps empty parts, so a text that ends in a line break gives one more, empty, last element. The
// counts and indexes below rely on that: "a\nb\n" has three parts.
QStringList lines(const QString& text) {
    return text.split(QLatin1Char('\n'));
}

// A stand-in file manager on the session bus.
class FileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Grows with each call, so a second request would show up as extra entries.
    QStringList shown;
public slots:
    // Must be marked scriptable, since the object is registered with its scriptable slots only.
    // The second argument belongs to the interface's signature and is not needed here.
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Empty, but needed: gtest names a suite after its fixture, so both groups share the setup and
// still have names of their own.
class DiagnosticReport : public AppModelTest {};
class SupportMail : public AppModelTest {};

} // namespace

TEST_F(DiagnosticReport, FileNameFromTheMomentInUtcAndOneFilePerSecond) {
    // The 730 milliseconds do not reach the name. In Berlin the same moment is 01:22:41, and the
    // name must still say 00-22-41.
    const QDateTime moment(QDate(2026, 12, 18), QTime(0, 22, 41, 730), QTimeZone::utc());
    EXPECT_EQ(Diag::reportFileName(moment), QStringLiteral("Sesvira-Diagnose-2026-12-18T00-22-41.log"));
    EXPECT_EQ(Diag::reportFileName(moment.toTimeZone(QTimeZone("Europe/Berlin"))),
              QStringLiteral("Sesvira-Diagnose-2026-12-18T00-22-41.log"));

    useTempFolder();
    AppModel& m = start();
    SesviraKit::installLogHandler();
    SV_LOG() << "Diagnose-Test";
    const QString first = Diag::createReport(m, moment);
    // 41.730 plus 200 ms is 41.930, still the same second, so the second report gets the same path
    // and replaces the first.
    const QString second = Diag::createReport(m, moment.addMSecs(200));
    // Gives Qt its default handler back, so messages of later tests do not end up in the log file.
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(
        QDir(Diag::reportFolder()).entryList({QStringLiteral("Sesvira-Diagnose-*")}, QDir::Files).size(), 1);
    // Reports, their folder and the log are for their owner alone: no bits for group or others.
    EXPECT_EQ(modeOf(first), 0600);
    EXPECT_EQ(modeOf(Diag::reportFolder()), 0700);
    EXPECT_EQ(modeOf(SesviraKit::logFilePath()), 0600);

    QFile file(first);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Sesvira "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n\n"))) << "an empty line between summary and log";
    EXPECT_TRUE(text.contains(QStringLiteral("[app] Diagnose-Test\n"))) << text.toStdString();
}

TEST_F(DiagnosticReport, SummaryLinesOfAFreshModel) {
    useTempFolder();
    // Stored ids that match nothing must come out as "keine" and "keins" below, not as the stored
    // text.
    appSettings().setValue(QStringLiteral("engine"), QStringLiteral("gibt-es-nicht"));
    appSettings().setValue(QStringLiteral("summaryModel"), QStringLiteral("gibt-es-auch-nicht"));
    AppModel& m = start();
    // Given in another order than the summary shows them: the line below lists them sorted by id.
    m.setWatchedApps(
        {QStringLiteral("us.zoom"), QStringLiteral("com.microsoft.teams"), QStringLiteral("com.cisco")});

    // The empty list stands for the devices, so the summary does not depend on the machine's sound
    // hardware.
    const QString text = Diag::summary(m, QDateTime::currentDateTime(), {});
    const QStringList l = lines(text);
    // Has to end the test when it fails, because the lines are read by index from here on.
    ASSERT_GE(l.size(), 11) << text.toStdString();
    EXPECT_TRUE(l[0].endsWith(QStringLiteral(" GB RAM"))) << l[0].toStdString();
    EXPECT_TRUE(l[1].startsWith(QStringLiteral("Zeitzone "))) << l[1].toStdString();
    EXPECT_TRUE(
        l[2].contains(QStringLiteral(", Apps: com.cisco, com.microsoft.teams, us.zoom, Browser nur Meet: ")))
        << l[2].toStdString();
    EXPECT_EQ(l[4], QStringLiteral("Engine: keine, installiert: "));
    EXPECT_TRUE(l[5].startsWith(QStringLiteral("Sprechertrennung: "))) << l[5].toStdString();
    EXPECT_TRUE(l[5].contains(QStringLiteral(", installiert: false, Sprache: "))) << l[5].toStdString();
    EXPECT_TRUE(l[6].startsWith(QStringLiteral("KI-Modell: keins, verfügbar: "))) << l[6].toStdString();
    EXPECT_EQ(l[7], QStringLiteral("Externe KI: aus, Transkription: false, Zusammenfassung: false"));
    EXPECT_EQ(l[8], QStringLiteral("Projekte: 0, Aufnahmen: 0"));
    // The tests run the float32 path.
    EXPECT_TRUE(l[9].startsWith(QStringLiteral("Rechenweg der Netze: Whisper float32 (")))
        << l[9].toStdString();
    EXPECT_TRUE(l[9].contains(QStringLiteral(", Parakeet float32 ("))) << l[9].toStdString();
    // The encoders' plans name their attention beside the products.
    EXPECT_TRUE(l[9].contains(QStringLiteral(") mit Attention float32, Parakeet float32 (")))
        << l[9].toStdString();
    EXPECT_TRUE(l[9].contains(QStringLiteral(", Stimmerkennung float32 ("))) << l[9].toStdString();
    EXPECT_TRUE(l[9].endsWith(QStringLiteral(", SESVIRA_PRECISION=float32"))) << l[9].toStdString();
    // Without devices the heading stays and the empty line that separates the log still follows.
    EXPECT_TRUE(text.endsWith(QStringLiteral("Audiogeräte:\n\n"))) << text.toStdString();

    // Each device gets a line of its own, indented by two blanks.
    const QString withDevices = Diag::summary(m, QDateTime::currentDateTime(), {QStringLiteral("A: 1 Hz")});
    EXPECT_TRUE(withDevices.endsWith(QStringLiteral("Audiogeräte:\n  A: 1 Hz\n\n")));
}

// The language model's entry names the kernel of its 4-bit products and the attention a load now
// chooses, as the machine runs them and under each limit of the kernels: bfloat16 attention only
// while the precision may be reduced and AVX-512 BF16 is left, int16 where the widest float kernels
// are 256 bits. Whisper's attention follows the same choice; Parakeet's has no int16 path.
TEST_F(DiagnosticReport, TheNetworksEntriesFollowTheKernels) {
    namespace Neural = SesviraKit::Neural;
    useTempFolder();
    AppModel& m = start();
    // Builds a new summary on each call, as the kernel limit and the precision change between the
    // cases. value(9) gives an empty string if the summary is shorter.
    const auto line = [&] { return lines(Diag::summary(m, QDateTime::currentDateTime(), {})).value(9); };
    // Cuts the language model's part out of the line. The 2 skips the ", " before it: with at =
    // 100 and end = 150 it takes 48 characters from 102, up to the next comma. Without a precision
    // suffix it takes the rest, and without the entry it returns the whole line, so that a failed
    // comparison shows it.
    const auto entry = [](const QString& l) {
        const qsizetype at = l.indexOf(QStringLiteral(", Sprachmodell "));
        const qsizetype end = l.indexOf(QStringLiteral(", SESVIRA_PRECISION="));
        return at < 0 ? l : l.mid(at + 2, end < at ? -1 : end - at - 2);
    };
    // "[^,]*" must not cross a comma, or a network without attention would borrow the word of the
    // next one. No match gives an empty string, which equals no expected value.
    const auto attentionOf = [](const QString& l, const char* network) {
        const QRegularExpression part(
            QStringLiteral("%1 [^,]* mit Attention (\\w+)").arg(QLatin1String(network)));
        return part.match(l).captured(1).toStdString();
    };
    // Read before the first limit is set, so the expected values start from what the machine
    // itself can do.
    const Neural::ProcessorFeatures all = Neural::processor();
    // Goes from the most preferred kernel to the least; the first feature present decides.
    const auto integer = [](const Neural::ProcessorFeatures& f) {
        return f.avx512Vnni ? "AVX-512 VNNI" : f.avxVnni ? "AVX-VNNI" : f.avx2 ? "AVX2" : "float32";
    };
    Neural::ProcessorFeatures vnni = all, avx2 = all;
    // The chain clears avx512Vnni in both copies, but avxVnni only in avx2. So integer(vnni) can
    // still answer "AVX-VNNI", while integer(avx2) gives "AVX2" at most.
    vnni.avx512Vnni = avx2.avx512Vnni = avx2.avxVnni = false;
    // int16 is expected only without AVX-512F: a processor with AVX-512F but no BF16 gets
    // "float32", since its float kernels are wider than 256 bits.
    const char* bf16 = all.avx512Bf16 ? "bfloat16" : !all.avx512f && all.avx2 ? "int16" : "float32";
    // Expected under the two 256-bit limits, where bfloat16 is out of reach even if the machine
    // has it.
    const char* laptop = all.avx2 ? "int16" : "float32";
    // There is no int16 step here: without BF16 the answer is float32 directly.
    const char* parakeet = all.avx512Bf16 ? "bfloat16" : "float32";
    struct Case {
        const char* name;
        Neural::KernelLimit limit;
        bool reducible; // bfloat16 chosen, else the tests' SESVIRA_PRECISION=float32
        const char *kernel, *attention, *parakeetAttention;
    };
    // The first two rows differ only in the chosen precision, which changes the attention but not
    // the kernel of the 4-bit products. In the last row the precision may be reduced as well, yet
    // without vector kernels everything stays at float32.
    const Case cases[] = {
        {"the machine's kernels", Neural::KernelLimit::None, false, integer(all), "float32", "float32"},
        {"the machine's kernels, bfloat16 chosen", Neural::KernelLimit::None, true, integer(all), bf16,
         parakeet},
        {"AVX-VNNI", Neural::KernelLimit::AvxVnni, true, integer(vnni), laptop, "float32"},
        {"AVX2", Neural::KernelLimit::Avx2, true, integer(avx2), laptop, "float32"},
        {"plain C++", Neural::KernelLimit::Plain, true, "float32", "float32", "float32"},
    };
    // Lifts the limit however the test ends; left in place, it would slow down and change the
    // tests that follow.
    struct Reset {
        ~Reset() { Neural::setKernelLimit(Neural::KernelLimit::None); }
    } reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Neural::setKernelLimit(c.limit);
        // Declared outside the condition, so that the choice still exists when the line is built
        // below.
        std::optional<ReducedPrecision::Chosen> chosen;
        if (c.reducible)
            chosen.emplace(Neural::Precision::BFloat16);
        const QString l = line();
        // On a machine with AVX2 the last but one row expects "Sprachmodell 4 Bit (AVX2) mit
        // Attention int16".
        EXPECT_EQ(entry(l).toStdString(),
                  std::string("Sprachmodell 4 Bit (") + c.kernel + ") mit Attention " + c.attention);
        EXPECT_EQ(attentionOf(l, "Whisper"), c.attention) << l.toStdString();
        EXPECT_EQ(attentionOf(l, "Parakeet"), c.parakeetAttention) << l.toStdString();
    }
}

// The machine line: the product name and the processor, read from files that report a size of 0
// (/proc, /sys), in the forms x86 and ARM write them.
TEST_F(DiagnosticReport, TheMachineIsReadFromProcAndSys) {
    // Opening for writing empties the file, so nothing of the previous case is left. The file is
    // closed when the lambda returns, before anyone reads it.
    const auto write = [&](const QString& name, const QByteArray& text) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    };
    struct Case {
        const char* name;
        QByteArray product; // empty: no such file
        QByteArray cpuinfo;
        QString expected;
    };
    // A processor that is listed several times is named once, and the line break after the product
    // name is dropped. Without "model name" the "Hardware" line counts. The key has to match as a
    // whole, so "model name extra" is no hit and leaves "?".
    const Case cases[] = {
        {"x86", "ThinkPad T14 Gen 3\n",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P\n"
         "processor\t: 1\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P\n",
         QStringLiteral("ThinkPad T14 Gen 3 / 12th Gen Intel(R) Core(TM) i7-1260P")},
        {"no product", "", "model name\t: AMD Ryzen 7 7840U\n", QStringLiteral("AMD Ryzen 7 7840U")},
        {"ARM board", "", "processor\t: 0\nBogoMIPS\t: 108.00\nCPU part\t: 0xd08\n\nHardware\t: BCM2835\n",
         QStringLiteral("BCM2835")},
        {"a key that only begins alike", "", "model name extra\t: nein\n", QStringLiteral("?")},
        {"nothing known", "", "", QStringLiteral("?")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "fehlt" is never created, so an empty product tests a missing file and not an empty one.
        const QString product =
            c.product.isEmpty() ? path(QStringLiteral("fehlt")) : write(QStringLiteral("product"), c.product);
        EXPECT_EQ(Diag::hardwareModel(product, write(QStringLiteral("cpuinfo"), c.cpuinfo)), c.expected);
    }
    // This machine's own /proc/cpuinfo (size 0 to a reader) names its processor.
    if (QFile(QStringLiteral("/proc/cpuinfo")).open(QIODevice::ReadOnly)) {
        // Only the product file is replaced here; the processor is read from the default place.
        EXPECT_NE(Diag::hardwareModel(path(QStringLiteral("fehlt"))), QStringLiteral("?"));
    }
}

TEST_F(DiagnosticReport, DeviceLines) {
    using namespace SesviraKit::AudioProperty;
    struct Case {
        Diag::DeviceValues device;
        const char* line;
    };
    // After the name come sample rate, transport, input and output channels, and whether the
    // device is the default input and the default output. The rate is cut and not rounded, 48000.7
    // to 48000, and NaN becomes 0. An unknown transport such as "hdmi" reads "sonstig", just like
    // 0.
    const Case cases[] = {
        {{QStringLiteral("Mikrofon"), 48000.7, transportBuiltIn, 1, 0, true, false},
         "Mikrofon: 48000 Hz, ein 1 / aus 0 Kanäle, eingebaut, Standard-Eingang"},
        {{QStringLiteral("?"), 0, 0, 0, 0, false, false}, "?: 0 Hz, ein 0 / aus 0 Kanäle, sonstig"},
        {{QStringLiteral("Headset"), 16000, transportBluetooth, 1, 2, true, true},
         "Headset: 16000 Hz, ein 1 / aus 2 Kanäle, Bluetooth, Standard-Eingang, Standard-Ausgang"},
        {{QStringLiteral("Dock"), 44100, transportUSB, 0, 2, false, true},
         "Dock: 44100 Hz, ein 0 / aus 2 Kanäle, USB, Standard-Ausgang"},
        {{QStringLiteral("Null"), 48000, transportVirtual, 0, 2, false, false},
         "Null: 48000 Hz, ein 0 / aus 2 Kanäle, virtuell"},
        {{QStringLiteral("HDMI"), 48000, code("hdmi"), 0, 8, false, false},
         "HDMI: 48000 Hz, ein 0 / aus 8 Kanäle, sonstig"},
        {{QStringLiteral("NaN"), std::nan(""), transportBuiltIn, 0, 2, false, false},
         "NaN: 0 Hz, ein 0 / aus 2 Kanäle, eingebaut"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Diag::deviceLine(c.device), QString::fromUtf8(c.line));
    }
}

TEST_F(DiagnosticReport, DevicesOfTheSoundServerWithoutMonitors) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    // Asks the running sound server, unlike the hand-made devices of the test before.
    const QStringList devices = Diag::audioDevices();
    // The first form is the exact line. The second leaves rate, channels and transport open,
    // because servers may report them differently for the same sink; name and default role must be
    // right in either case.
    EXPECT_TRUE(devices.contains(QStringLiteral(
                    "Testlautsprecher: 48000 Hz, ein 0 / aus 2 Kanäle, virtuell, Standard-Ausgang")) ||
                std::any_of(devices.begin(), devices.end(),
                            [](const QString& d) {
                                return d.startsWith(QStringLiteral("Testlautsprecher: ")) &&
                                       d.endsWith(QStringLiteral(", Standard-Ausgang"));
                            }))
        << devices.join('\n').toStdString();
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const QString& d) {
        // Here only the name, the presence of input channels and the default role are fixed.
        return d.startsWith(QStringLiteral("Testmikrofon: ")) && d.contains(QStringLiteral("ein ")) &&
               d.endsWith(QStringLiteral(", Standard-Eingang"));
    })) << devices.join('\n').toStdString();
    // The sound server lists a monitor source for each output; the report must not show those as
    // devices.
    for (const QString& d : devices) {
        EXPECT_FALSE(d.startsWith(QStringLiteral("Monitor"))) << d.toStdString();
    }
}

TEST_F(DiagnosticReport, LogPartTakesOwnEntriesAndOtherErrorsOneLineEach) {
    // Only the second varies, so the four entries are in order and carry UTC times as the log
    // writes them.
    auto stamp = [](int second) {
        return QDateTime(QDate(2026, 12, 18), QTime(9, 0, second), QTimeZone::utc())
            .toString(Qt::ISODateWithMs)
            .toUtf8();
    };
    // The second entry is only a warning of another category and must disappear. "zweite Zeile"
    // has no timestamp and so continues the entry before it.
    writeTestFile(SesviraKit::logFilePath(), stamp(1) + " info com.kestrova.sesvira.app gezählt: 3\n" +
                                                 stamp(2) + " warning qt.network nur gewarnt\n" + stamp(3) +
                                                 " error qt.network Verbindung weg\n" + stamp(4) +
                                                 " error com.kestrova.sesvira.app Fehler\nzweite Zeile\n");
    // The log is in UTC and the report in local time. Converting the expected value in the same
    // way keeps the test independent of the machine's time zone.
    const QDateTime first = QDateTime(QDate(2026, 12, 18), QTime(9, 0, 1), QTimeZone::utc()).toLocalTime();
    const QString time = first.time().toString(QStringLiteral("HH:mm:ss"));
    const QString date = first.date().toString(QStringLiteral("dd.MM.yyyy"));
    // Entries of the report's day show their time, older ones their date too; never a line of its own.
    for (const auto& [today, head] :
         {std::pair{first.date(), time}, std::pair{first.date().addDays(1), date + ' ' + time}}) {
        SCOPED_TRACE(head.toStdString());
        const QStringList l = lines(Diag::logLines(today));
        // Three entries remain of the four, and the final line break adds an empty part.
        ASSERT_EQ(l.size(), 4) << l.join('|').toStdString();
        EXPECT_EQ(l[0], head + QStringLiteral("  [app] gezählt: 3"));
        // Errors are marked "FEHLER". A foreign category is shown in full, while our own is
        // shortened to "app".
        EXPECT_TRUE(l[1].endsWith(QStringLiteral("  FEHLER [qt.network] Verbindung weg")))
            << l[1].toStdString();
        EXPECT_TRUE(l[2].endsWith(QStringLiteral("  FEHLER [app] Fehler ⏎ zweite Zeile")))
            << l[2].toStdString();
        EXPECT_EQ(l[3], QString());
    }

    QFile::remove(SesviraKit::logFilePath());
    // A missing log is no error; the part is then a single line break.
    EXPECT_EQ(Diag::logLines(), QStringLiteral("\n"));
}

TEST_F(DiagnosticReport, LogPartKeepsTheNewestTwentyThousandEntriesAcrossDays) {
    // The entries run for 20004 seconds, that is 5 h 33 min 24 s, from 23:00 to 04:33:24, and so
    // cross midnight in UTC.
    const QDateTime start(QDate(2026, 12, 17), QTime(23, 0), QTimeZone::utc());
    QByteArray log;
    // Five more than the limit, so entries 0 to 4 must go and entry 5 becomes the first.
    const int count = 20005;
    for (int i = 0; i < count; ++i) {
        log += start.addSecs(i).toString(Qt::ISODateWithMs).toUtf8() +
               " info com.kestrova.sesvira.app Eintrag " + QByteArray::number(i) + '\n';
    }
    writeTestFile(SesviraKit::logFilePath(), log);
    // The report's day is the one after the first entry's in local time, so entries from before it
    // must be kept too.
    const QStringList l = lines(Diag::logLines(start.toLocalTime().date().addDays(1)));
    ASSERT_EQ(l.size(), 20000 + 1) << "one line per entry and the final line break";
    EXPECT_TRUE(l.first().endsWith(QStringLiteral("Eintrag 5"))) << l.first().toStdString();
    // The last element is the empty part after the final line break, so the newest entry is the
    // one before it.
    EXPECT_TRUE(l[l.size() - 2].endsWith(QStringLiteral("Eintrag 20004")));
    // Later tests use the same log path and must not find these entries.
    QFile::remove(SesviraKit::logFilePath());
}

TEST_F(DiagnosticReport, AFileWhereTheLogsFolderBelongsShowsTheAlert) {
    useTempFolder();
    AppModel& m = start();
    // The folder has to go first, since a file can only take its path when nothing is there.
    QDir(Diag::reportFolder()).removeRecursively();
    writeTestFile(Diag::reportFolder(), "kein Ordner");
    // createReport passes the failure on as an exception; reportFileOrAlert below turns the same
    // failure into an alert and an empty result.
    EXPECT_THROW(Diag::createReport(m), SesviraKit::SesviraError);

    // Set up before the call, so that the alert raised inside it gets its answer.
    auto seen = answerAlerts(QStringLiteral("OK"), &m);
    EXPECT_FALSE(Diag::reportFileOrAlert(m).has_value());
    EXPECT_EQ(seen->count, 1);
    EXPECT_EQ(seen->text, QStringLiteral("Diagnose konnte nicht erstellt werden"));
    EXPECT_FALSE(seen->informativeText.isEmpty());
}

TEST_F(SupportMail, EveryReservedByteIsEncoded) {
    // A bare "&" would end the body and a bare "#" would begin a fragment. A blank becomes %20,
    // while a real plus sign becomes %2B. "ü" gives its two UTF-8 bytes, %C3%BC, and the line
    // break becomes CR LF, %0D%0A, as mail links expect. The "@" of the address stays as it is.
    EXPECT_EQ(
        Diag::mailtoURL(QStringLiteral("hilfe@example.org"), QStringLiteral("Sesvira-Feedback"),
                        QStringLiteral("a&b=c #1 + ü\n")),
        QByteArray(
            "mailto:hilfe@example.org?subject=Sesvira-Feedback&body=a%26b%3Dc%20%231%20%2B%20%C3%BC%0D%0A"));
}

TEST_F(SupportMail, HandlerWithoutFileOpensOnlyTheMail) {
    // Has to exist before the mail is composed, as it takes the link in place of a mail program.
    MailCatcher mail;
    appSettings().setValue(QStringLiteral("supportAddress"), QStringLiteral("hilfe@example.org"));
    QObject owner;
    auto seen = answerAlerts(QStringLiteral("OK"), &owner);
    Diag::composeMail(QStringLiteral("Betreff"), QStringLiteral("Text\n"), std::nullopt);
    ASSERT_EQ(mail.urls().size(), 1);
    // Fully encoded, so that the escapes are compared and not their decoded characters.
    EXPECT_EQ(mail.urls()[0].toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:hilfe@example.org?subject=Betreff&body=Text%0D%0A"));
    // Without a file there is nothing to attach, so the user is asked nothing.
    EXPECT_EQ(seen->count, 0);
}

// No mail program, or one that cannot be started: the alert says so, names the address and offers
// the address, the text or report to copy, and the report in the file manager.
TEST_F(SupportMail, NoMailProgramSaysSoAndOffersTheAddressAndTheReport) {
    appSettings().setValue(QStringLiteral("supportAddress"), QStringLiteral("hilfe@example.org"));
    const QString report = temp.filePath(QStringLiteral("Sesvira-Diagnose-2026-12-18T00-22-41.log"));
    writeTestFile(report, "Bericht: alles da");
    struct Case {
        const char* name;
        QByteArray program; // the mail handler's command; empty: none is set up
        bool attach;
        QString button;
        QString clipboard;
    };
    // Both causes, no handler and a handler that fails, run with and without a report, and each
    // row presses one copy button. "Text kopieren" copies "Bitte:" without its trailing line
    // breaks. "Bericht kopieren" copies the text, an empty line and then the content of the
    // report.
    const Case cases[] = {
        {"no handler, no file",
         {},
         false,
         QStringLiteral("E-Mail-Adresse kopieren"),
         QStringLiteral("hilfe@example.org")},
        {"no handler, report",
         {},
         true,
         QStringLiteral("Bericht kopieren"),
         QStringLiteral("Bitte:\n\nBericht: alles da")},
        {"program fails, report", "false %u", true, QStringLiteral("E-Mail-Adresse kopieren"),
         QStringLiteral("hilfe@example.org")},
        {"program fails, no file", "false %u", false, QStringLiteral("Text kopieren"),
         QStringLiteral("Bitte:")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the handler set up by an earlier case, or a row without a program would still
        // find one.
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"));
        if (!c.program.isEmpty()) {
            installMailHandler(QStringLiteral("kaputt.desktop"), c.program);
        }
        // A known content shows that the button really wrote to the clipboard and that no result
        // of an earlier case is left.
        QGuiApplication::clipboard()->setText(QStringLiteral("vorher"));
        QObject owner;
        auto seen = answerAlerts(c.button, &owner);
        Diag::composeMail(QStringLiteral("Sesvira-Diagnose"), QStringLiteral("Bitte:\n\n"),
                          c.attach ? std::optional(report) : std::nullopt);
        EXPECT_EQ(seen->count, 1);
        EXPECT_EQ(seen->text, QStringLiteral("Kein Mailprogramm gefunden"));
        EXPECT_TRUE(seen->informativeText.contains(QStringLiteral("kein Mailprogramm gefunden")));
        EXPECT_TRUE(seen->informativeText.contains(QStringLiteral("hilfe@example.org")));
        // These words belong to the request to attach the file, which makes no sense when no mail
        // was opened.
        EXPECT_FALSE(seen->informativeText.contains(QStringLiteral("neue Mail an")));
        // The order of the buttons counts as well. Showing the file manager is offered only when
        // there is a report to show.
        EXPECT_EQ(seen->buttons,
                  c.attach ? (QStringList{QStringLiteral("E-Mail-Adresse kopieren"),
                                          QStringLiteral("Bericht kopieren"),
                                          QStringLiteral("Im Dateimanager zeigen"), QStringLiteral("OK")})
                           : (QStringList{QStringLiteral("E-Mail-Adresse kopieren"),
                                          QStringLiteral("Text kopieren"), QStringLiteral("OK")}));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    }
}

TEST_F(SupportMail, FileWithAnotherHandlerNamesItShowsItAndAsksToAttach) {
    SV_REQUIRE_SERVICE(SesviraTest::sessionBusMissing());
    QDBusConnection bus = QDBusConnection::sessionBus();
    FileManagerStandIn fileManager;
    // The object comes before the name: as soon as the name is on the bus, calls may arrive and
    // must find it.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                   QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")))
        << "another test process holds the name";

    MailCatcher mail;
    appSettings().setValue(QStringLiteral("supportAddress"), QStringLiteral("hilfe@example.org"));
    const QString report = temp.filePath(QStringLiteral("Sesvira-Diagnose-2026-12-18T00-22-41.log"));
    writeTestFile(report, "x");
    QObject owner;
    // The alert is answered in advance, since composeMail asks the user to attach the file.
    auto seen = answerAlerts(QStringLiteral("OK"), &owner);
    Diag::composeMail(QStringLiteral("Sesvira-Diagnose"), QStringLiteral("Bitte:\n\n"), report);

    ASSERT_EQ(mail.urls().size(), 1);
    // Takes what follows "body=" and decodes it; the line breaks stay CR LF.
    const QString body = QUrl::fromPercentEncoding(
        mail.urls()[0].toString(QUrl::FullyEncoded).section(QStringLiteral("body="), 1).toUtf8());
    // The body's own two line breaks are followed by two more and then the request. It names the
    // file without its folder, because the user picks it in the file manager.
    EXPECT_EQ(body, QStringLiteral(
                        "Bitte:\r\n\r\n\r\n\r\n(Bitte die Datei Sesvira-Diagnose-2026-12-18T00-22-41.log aus "
                        "dem Dateimanager hier anhängen.)\r\n"));
    EXPECT_EQ(seen->text, QStringLiteral("Bitte die Datei anhängen"));
    EXPECT_TRUE(seen->informativeText.endsWith(QStringLiteral("in die neue Mail an hilfe@example.org.")));
    EXPECT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }, 20000));
    EXPECT_EQ(fileManager.shown, QStringList{QUrl::fromLocalFile(report).toString(QUrl::FullyEncoded)});
    // Frees the name, which only one process can hold at a time.
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
}

TEST_F(SupportMail, AttachingMailProgramGetsOneArgumentListAndNoShell) {
    const QString bin = temp.filePath(QStringLiteral("bin"));
    const QString argsFile = temp.filePath(QStringLiteral("args"));
    // Writes each argument followed by a line with "--", so arguments that contain line breaks or
    // blanks can still be told apart.
    writeTestFile(bin + QStringLiteral("/xdg-email"),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + argsFile.toUtf8() +
                      "'\n",
                  true);
    // Put in front of PATH, so that this script is found before an installed xdg-email.
    qputenv("PATH", (bin + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    // With this program as the handler the report is attached through xdg-email, and no mailto
    // link is opened.
    MailCatcher mail(QStringLiteral("thunderbird.desktop"));
    appSettings().setValue(QStringLiteral("supportAddress"), QStringLiteral("hilfe@example.org"));
    const QString report = temp.filePath(QStringLiteral("bericht.log"));
    writeTestFile(report, "x");

    QObject owner;
    auto seen = answerAlerts(QStringLiteral("OK"), &owner);
    // Relative paths now lead into the temporary folder, so a "touch pwned" run by a shell would
    // leave its file where the check below looks.
    QDir::setCurrent(temp.path());
    // The quotation mark would close a quoted argument and the rest would run as a command, if the
    // subject ever passed through a shell.
    const QString subject = QStringLiteral("x\"; touch pwned; #");
    Diag::composeMail(subject, QStringLiteral("Zeile 1\nZeile 2"), report);
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile done(argsFile);
            // The file exists as soon as the script opens it, so its existence is not enough. The
            // address is the last argument, and with its separator written the list is complete.
            return done.open(QIODevice::ReadOnly) && done.readAll().endsWith("hilfe@example.org\n--\n");
        },
        20000));
    QFile file(argsFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Splitting at the separator and not at line breaks keeps "Zeile 1\nZeile 2" together as one
    // argument.
    const QStringList args =
        QString::fromUtf8(file.readAll()).split(QStringLiteral("\n--\n"), Qt::SkipEmptyParts);
    EXPECT_EQ(args, (QStringList{QStringLiteral("--utf8"), QStringLiteral("--subject"), subject,
                                 QStringLiteral("--body"), QStringLiteral("Zeile 1\nZeile 2"),
                                 QStringLiteral("--attach"), report, QStringLiteral("hilfe@example.org")}));
    EXPECT_FALSE(QFile::exists(temp.filePath(QStringLiteral("pwned"))));
    // The mail program already got everything, so there must be neither a second mail through a
    // link nor a request to attach the file.
    EXPECT_TRUE(mail.urls().isEmpty());
    EXPECT_EQ(seen->count, 0);
}

#include "DiagnosticsTest.moc"
