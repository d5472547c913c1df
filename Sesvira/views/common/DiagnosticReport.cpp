/*
 * Gathers the state of the running program into a text report, saves it with rights for the owner
 * alone and opens a support mail for it. reportAndMail drives the whole path: createReport joins
 * the summary with the log lines of the day and writes the file, then composeMail tries xdg-email,
 * next a mailto link through xdg-open, and last an alert from which the user can copy the parts.
 * Reading the log and waiting for a mail tool both turn a nested event loop, so other events are
 * handled before these calls return.
 */
#include "Sesvira/views/common/DiagnosticReport.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/WindowTitles.h"
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/services/FileManager.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/NetworkPrecision.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <memory>
#include <unistd.h>

namespace Sesvira::Diagnostics {

using namespace SesviraKit;

namespace {

// True while createReport builds and writes. Its nested event loop can deliver another request in
// the middle of the first, and reportAndMail drops that one.
bool writingReport = false;

QString yesNo(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Null when no window of the program is active; the box then opens as a window of its own.
QWidget* alertParent() {
    return QApplication::activeWindow();
}

void failureAlert(const QString& description) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Sesvira"),
                    QStringLiteral("Diagnose konnte nicht erstellt werden"), QMessageBox::Ok, alertParent());
    box.setInformativeText(description);
    box.exec();
}

// Runs `work` on a pool thread and keeps the event loop turning until it is done.
template <typename Work> auto offMainThread(Work work) -> decltype(work()) {
    using Result = decltype(work());
    // Held by the caller and the pool task together, so the result, the error and the loop live
    // until both have let go.
    struct Shared {
        std::optional<Result> result;
        std::exception_ptr error;
        QEventLoop loop;
    };
    auto shared = std::make_shared<Shared>();
    QThreadPool::globalInstance()->start([shared, work] {
        try {
            shared->result = work();
        } catch (...) {
            // An exception must not leave a pool thread; it is kept here and thrown again on the
            // calling thread.
            shared->error = std::current_exception();
        }
        // Queued, so quit runs in the thread that owns the loop. Work that is done before exec()
        // starts is not missed either: the call waits in the queue until the loop turns.
        QMetaObject::invokeMethod(&shared->loop, "quit", Qt::QueuedConnection);
    });
    // Clicks and keys are held back until the loop ends, while timers and painting go on.
    shared->loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    // Without an error `result` has been set, so reading it is valid here.
    return std::move(*shared->result);
}

// Which arithmetic the networks run on this processor ("int8 (AVX2) mit Attention float32"), and the
// setting that forces one.
QString networkPrecisions() {
    QStringList parts;
    for (const NetworkPrecision& e : SesviraKit::networkPrecisions()) {
        QString part = QStringLiteral("%1 %2 (%3)").arg(e.network, e.precision, e.kernel);
        if (!e.attention.isEmpty()) {
            part += QStringLiteral(" mit Attention ") + e.attention;
        }
        parts << part;
    }
    QString text = QStringLiteral("Rechenweg der Netze: ") + parts.join(QStringLiteral(", "));
    // Named only when set and not empty, so the report shows that the precision was forced from
    // outside.
    if (const QString forced = qEnvironmentVariable("SESVIRA_PRECISION"); !forced.isEmpty()) {
        text += QStringLiteral(", SESVIRA_PRECISION=") + forced;
    }
    return text;
}

} // namespace

QString summary(AppModel& model, const QDateTime& now) {
    return summary(model, now, audioDevices());
}

// Builds the text line by line from settings, engines, models and remote state as they are at the
// moment of the call. The time and the devices come from the caller; the shorter overload asks
// audioDevices() for the latter.
QString summary(AppModel& model, const QDateTime& now, const QStringList& devices) {
    const QString version = BuildInfo::shortVersion().value_or(QStringLiteral("?"));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for an unknown value, which would turn into a huge unsigned number, so the
    // amount is 0 then. The shift by 30 cuts down to whole GiB: 4,000,000 pages of 4096 bytes give
    // 15.
    const qulonglong memory =
        pages > 0 && pageSize > 0 ? (qulonglong(pages) * qulonglong(pageSize)) >> 30 : 0;

    QStringList apps(model.settings().watchedApps().begin(), model.settings().watchedApps().end());
    // Sorted, so the same set of apps reads the same in each report, whatever order the settings
    // hold them in.
    std::sort(apps.begin(), apps.end());
    const bool trusted = WindowTitles().isAvailable();

    EngineManager& engines = model.engines();
    const auto selectedEngine = engines.selected();
    // The ready engines are listed apart from the selected one, so a report also shows a selected
    // engine that is not ready. The summary models below follow the same pattern.
    QStringList readyEngines;
    for (const EngineInfo& engine : EngineInfo::all()) {
        if (engines.isReady(engine)) {
            readyEngines << engine.name;
        }
    }
    SummaryManager& summaries = model.summaries();
    const std::optional<SummaryModelInfo> selectedModel = summaries.selectedModel();
    QStringList readyModels;
    for (const SummaryModelInfo& info : SummaryModelInfo::all()) {
        if (summaries.isReady(info)) {
            readyModels << info.name;
        }
    }
    RemoteAI& remote = RemoteAI::shared();
    const QDateTime local = now.toLocalTime();
    const QLocale locale;

    QString text;
    auto line = [&text](const QString& content) { text += content + QLatin1Char('\n'); };
    line(QStringLiteral("Sesvira %1, %2, %3, %4 GB RAM")
             .arg(version, QSysInfo::prettyProductName(), hardwareModel())
             .arg(memory));
    line(QStringLiteral("Zeitzone %1, erstellt %2 %3")
             .arg(QString::fromUtf8(QTimeZone::systemTimeZoneId()),
                  locale.toString(local.date(), QLocale::ShortFormat),
                  local.time().toString(QStringLiteral("HH:mm:ss"))));
    // One arg() call fills all five markers at once, so an app name that itself contains "%4"
    // stays as it is.
    line(QStringLiteral("Automatisch aufnehmen: %1, nachfragen: %2, Apps: %3, Browser nur Meet: %4, "
                        "Fenstertitel lesbar: %5")
             .arg(yesNo(model.settings().autoRecord()), yesNo(model.settings().confirmAutoStart()),
                  apps.join(QStringLiteral(", ")), yesNo(model.settings().browserMeetOnly()),
                  yesNo(trusted)));
    line(QStringLiteral("Automatisch transkribieren: %1, zusammenfassen: %2")
             .arg(yesNo(model.settings().autoTranscribe()), yesNo(model.settings().autoSummarize())));
    line(QStringLiteral("Engine: %1, installiert: %2")
             .arg(selectedEngine ? selectedEngine->name : QStringLiteral("keine"),
                  readyEngines.join(QStringLiteral(", "))));
    // The first value is the user's setting, the second whether the "diarizer" entry is installed;
    // the two can differ.
    line(QStringLiteral("Sprechertrennung: %1, installiert: %2, Sprache: %3, Stimmen wiedererkennen: %4")
             .arg(yesNo(model.settings().separateSpeakers()),
                  yesNo(engines.installed().contains(QStringLiteral("diarizer"))),
                  model.settings().language(), yesNo(model.settings().recognizeVoices())));
    line(QStringLiteral("KI-Modell: %1, verfügbar: %2")
             .arg(selectedModel ? selectedModel->name : QStringLiteral("keins"),
                  readyModels.join(QStringLiteral(", "))));
    line(QStringLiteral("Externe KI: %1, Transkription: %2, Zusammenfassung: %3")
             .arg(remote.enabled() ? QStringLiteral("an") : QStringLiteral("aus"),
                  yesNo(remote.canTranscribe()), yesNo(remote.canChat())));
    line(QStringLiteral("Projekte: %1, Aufnahmen: %2")
             .arg(model.settings().projects().size())
             .arg(model.listing().recordings().size()));
    line(networkPrecisions());
    line(QStringLiteral("Audiogeräte:"));
    for (const QString& device : devices) {
        line(QStringLiteral("  ") + device);
    }
    text += QLatin1Char('\n');
    return text;
}

QString createReport(AppModel& model, const QDateTime& now) {
    const QString folder = reportFolder();
    // The folder is checked again after mkpath, so the steps below can rely on a real directory.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw SesviraError::message(
            QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.").arg(folder));
    }
    // The report holds settings, device names and log lines, so other users of the computer get no
    // access to the folder.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    writingReport = true;
    // The destructor clears the flag on every way out, also when a step below throws. If the flag
    // stayed set, reportAndMail would ignore every later request.
    struct Reset {
        ~Reset() { writingReport = false; }
    } reset;
    // The model is read on the main thread; only the log is read on the pool.
    const QString text = summary(model, now) + QLatin1Char('\n') +
                         offMainThread([day = now.toLocalTime().date()] { return logLines(day); });

    const QString path = QDir(folder).absoluteFilePath(reportFileName(now));
    SaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw SesviraError::message(
            QStringLiteral("Die Diagnose kann nicht geschrieben werden: %1").arg(file.errorString()));
    }
    // Narrows the rights before the first byte of the report is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = text.toUtf8();
    // A short write counts as a failure too. The length compared is that of the UTF-8 bytes, which
    // is larger than the number of characters as soon as the text has an umlaut.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        throw SesviraError::message(
            QStringLiteral("Die Diagnose kann nicht geschrieben werden: %1").arg(file.errorString()));
    }
    // Applied once more to the final path, after the commit has put the file there.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

std::optional<QString> reportFileOrAlert(AppModel& model) {
    try {
        return createReport(model);
    } catch (const std::exception& error) {
        // The log gets the same text as the alert, so a later report of that day can show why this
        // one failed.
        SV_LOG_ERROR() << "Diagnose fehlgeschlagen:" << describe(error);
        failureAlert(describe(error));
        return std::nullopt;
    }
}

void reportAndMail(AppModel& model) {
    if (writingReport) {
        return;
    }
    // Without a path the failure alert has already been shown, and no mail is opened.
    if (const auto path = reportFileOrAlert(model)) {
        composeMail(QStringLiteral("Sesvira-Diagnose"),
                    QStringLiteral("Bitte beschreib kurz, was passiert ist und wann (Uhrzeit):\n\n"), *path);
    }
}

void noMailAlert(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Sesvira"), title, QMessageBox::NoButton,
                    alertParent());
    box.setInformativeText(text);
    QPushButton* copy = box.addButton(QStringLiteral("E-Mail-Adresse kopieren"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box.setDefaultButton(copy);
    box.exec();
    // Added buttons have no standard button value that exec() could return, so the choice is told
    // by comparing pointers.
    if (box.clickedButton() == copy) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(supportAddress());
    }
}

namespace {

// A mail tool's run is over when it ended; one that still runs after this long has the mail
// program up (some keep it in the foreground until it closes).
constexpr int mailToolWaitMs = 10000;

// Whether the tool handed the mail to a mail program: it ended well, or it still runs. Its
// arguments go as a list, never through a shell.
bool handedOver(const QString& program, const QStringList& arguments) {
    if (program.isEmpty()) {
        return false;
    }
    // On the heap with the application as parent, because a mail program kept in the foreground
    // outlives this call. A QProcess kills its running child when destroyed, so a local object
    // would close the mail on return.
    auto* process = new QProcess(QCoreApplication::instance());
    // Nobody reads the tool's output; without the null device it would pile up in memory for as
    // long as the tool runs.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QEventLoop loop;
    QObject::connect(process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // Bound to the loop, so a timer still pending after an early end is dropped together with it.
    QTimer::singleShot(mailToolWaitMs, &loop, &QEventLoop::quit);
    process->start(program, arguments);
    // The tool may have failed or ended during the wait for its start. Its signal then met a loop
    // that was not running yet, and entering the loop now would wait for the timer in vain.
    if (process->waitForStarted(mailToolWaitMs) && process->state() != QProcess::NotRunning) {
        loop.exec();
    }
    // Still running after the wait counts as handed over. The object stays behind and deletes
    // itself when the program closes.
    if (process->state() != QProcess::NotRunning) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        return true;
    }
    // UnknownError is what error() gives when no error was met. A tool that starts but ends with
    // code 3 gives false, and composeMail goes on to its next way.
    const bool ended = process->error() == QProcess::UnknownError &&
                       process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    process->deleteLater();
    return ended;
}

// No mail program took the mail: the address, and the report to copy or to show in the file manager.
void noMailProgramAlert(const QString& address, const QString& body,
                        const std::optional<QString>& attachment) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Sesvira"),
                    QStringLiteral("Kein Mailprogramm gefunden"), QMessageBox::NoButton, alertParent());
    box.setInformativeText(
        attachment ? QStringLiteral(
                         "Sesvira hat kein Mailprogramm gefunden, das eine neue Mail öffnet. Schick den "
                         "Bericht bitte selbst an %1: Kopier ihn hier oder zeig die Datei im Dateimanager "
                         "und häng sie an deine Mail an.")
                         .arg(address)
                   : QStringLiteral(
                         "Sesvira hat kein Mailprogramm gefunden, das eine neue Mail öffnet. Schick deinen "
                         "Text bitte selbst an %1.")
                         .arg(address));
    QPushButton* copyAddress =
        box.addButton(QStringLiteral("E-Mail-Adresse kopieren"), QMessageBox::AcceptRole);
    QPushButton* copyText =
        box.addButton(attachment ? QStringLiteral("Bericht kopieren") : QStringLiteral("Text kopieren"),
                      QMessageBox::AcceptRole);
    // Null without an attachment. The test of `show` further down keeps a null clicked button from
    // matching it, and so keeps an empty `attachment` from being read.
    QPushButton* show = attachment
                            ? box.addButton(QStringLiteral("Im Dateimanager zeigen"), QMessageBox::AcceptRole)
                            : nullptr;
    box.addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box.setDefaultButton(copyAddress);
    box.exec();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (box.clickedButton() == copyAddress) {
        clipboard->clear();
        clipboard->setText(address);
    } else if (box.clickedButton() == copyText) {
        // The copied text is the body, a blank line and the report; when the body is blank, the
        // report stands alone.
        QString text = body.trimmed();
        if (attachment) {
            QFile file(*attachment);
            if (file.open(QIODevice::ReadOnly)) {
                text +=
                    (text.isEmpty() ? QString() : QStringLiteral("\n\n")) + QString::fromUtf8(file.readAll());
            }
        }
        clipboard->clear();
        clipboard->setText(text);
    } else if (show && box.clickedButton() == show) {
        FileManager::reveal(*attachment);
    }
}

} // namespace

void composeMail(const QString& subject, const QString& body, const std::optional<QString>& attachment) {
    const QString address = supportAddress();
    const std::optional<QString> handler = mailHandler();

    // Mail programs whose xdg-email path takes an attachment get it directly.
    const QString xdgEmail = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    // The name is matched in part and in any case, so "org.example.Thunderbird.desktop" would
    // count as well. Other handlers go straight to the mailto link.
    if (handler && !xdgEmail.isEmpty() &&
        (handler->contains(QLatin1String("thunderbird"), Qt::CaseInsensitive) ||
         handler->contains(QLatin1String("evolution"), Qt::CaseInsensitive))) {
        QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), subject,
                              QStringLiteral("--body"), body};
        if (attachment) {
            arguments << QStringLiteral("--attach") << *attachment;
        }
        // The address follows the options, as xdg-email expects it.
        arguments << address;
        if (handedOver(xdgEmail, arguments)) {
            return;
        }
    }

    // The link carries only text, so the note asks the user to attach the file. It goes into a
    // copy, because noMailProgramAlert offers the body without it.
    QString mailBody = body;
    if (attachment) {
        mailBody += QStringLiteral("\n\n(Bitte die Datei %1 aus dem Dateimanager hier anhängen.)\n")
                        .arg(QFileInfo(*attachment).fileName());
    }
    // Strict parsing refuses a badly encoded link instead of repairing it, and the check below
    // then leads to the alert. The link is passed on fully encoded, so line breaks and "&" in the
    // body do not cut it apart.
    const QUrl url = QUrl::fromEncoded(mailtoURL(address, subject, mailBody), QUrl::StrictMode);
    // Without a handler, or when the mail program cannot be started, no mail is open to attach to.
    if (!handler || !url.isValid() ||
        !handedOver(QStandardPaths::findExecutable(QStringLiteral("xdg-open")),
                    {url.toString(QUrl::FullyEncoded)})) {
        noMailProgramAlert(address, body, attachment);
        return;
    }
    if (!attachment) {
        return;
    }
    FileManager::reveal(*attachment);
    // The file manager may have come to the front; the window is raised again so the alert below
    // is not hidden behind it.
    if (QWidget* window = QApplication::activeWindow()) {
        window->raise();
        window->activateWindow();
    }
    noMailAlert(
        QStringLiteral("Bitte die Datei anhängen"),
        QStringLiteral("Dein Mailprogramm kann den Anhang nicht automatisch übernehmen. Die Diagnose ist im "
                       "Dateimanager markiert: Zieh sie bitte in die neue Mail an %1.")
            .arg(address));
}

} // namespace Sesvira::Diagnostics
