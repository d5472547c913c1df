#include "Sesvira/services/CommandLine.h"
#include "Sesvira/services/GermanLocale.h"
#include "Sesvira/services/SingleInstance.h"
#include "Sesvira/services/StartupNotice.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/QuitHandler.h"
#include "Sesvira/views/detail/RecordingDetail.h"
#include "SesviraKit/core/Log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    // "--help" and "--version" need neither a display nor the running instance.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    if (const auto answer = Sesvira::answerCommandLine(arguments, Sesvira::AppDelegate::buildVersion())) {
        std::fputs(answer->text.toLocal8Bit().constData(), answer->toErrorOutput ? stderr : stdout);
        return answer->exitCode;
    }
    const QStringList files = Sesvira::commandLineFiles(arguments, QDir::currentPath());

    // The panels' placement, staying on top and showing on every workspace need X11 (also under
    // XWayland).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Sesvira"));
    QApplication::setApplicationVersion(Sesvira::AppDelegate::buildVersion());
    // Read before Qt takes it: a start that only hands over ends the launcher's busy cursor itself.
    const QByteArray startupId = qgetenv("DESKTOP_STARTUP_ID");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    // One Sesvira per session: a later start shows the running one's window and ends.
    Sesvira::SingleInstance instance(QDBusConnection::sessionBus(),
                                     Sesvira::SingleInstance::sessionRuntimeFolder());
    const auto claim = instance.claim(files);
    for (const QString& refusal : instance.refusals()) {
        std::fputs((QStringLiteral("sesvira: ") + refusal + QLatin1Char('\n')).toLocal8Bit().constData(),
                   stderr);
    }
    switch (claim) {
    case Sesvira::SingleInstance::Claim::handedOver:
        Sesvira::endStartupNotice(startupId);
        return 0;
    case Sesvira::SingleInstance::Claim::noneAdded:
        Sesvira::endStartupNotice(startupId);
        return 1;
    case Sesvira::SingleInstance::Claim::failed:
        std::fputs((instance.failure() + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return 1;
    case Sesvira::SingleInstance::Claim::first:
        break;
    }

    SesviraKit::installLogHandler();
    Sesvira::installGermanLocale();

    Sesvira::registerRecordingDetail();
    Sesvira::AppDelegate delegate;
    delegate.serve(instance);
    delegate.quitHandler().installSignalHandlers();
    delegate.openMainWindow();
    if (!files.isEmpty()) {
        // Once the window is up, so that a folder question can show over it.
        QTimer::singleShot(0, &delegate, [&delegate, files] { delegate.openFiles(files); });
    }
    return app.exec();
}
