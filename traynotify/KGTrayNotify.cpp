// KGTrayNotify: shows one alert in the notification area for the directive on its command line
// and ends when the alert is dismissed.
//
// Exit status: 0 when the alert closed or there was nothing to show (also after SIGTERM or
// SIGINT, which close the alert the normal way); 3 when there is no usable display.

#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraStartup.h"
#include "platform/TerminationSignals.h"
#include "traynotify/TrayStatusMain.h"

#include <QApplication>
#include <QByteArray>
#include <QPointer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int cExitNoDisplay = 3;

constexpr char cNoDisplayConsequence[] =
    "the alert cannot be shown. Run it in a desktop session, or set DISPLAY or QT_QPA_PLATFORM.";

// A display that cannot be used is told before Qt starts (ReportMissingDisplay). Whatever still
// stops the platform plugin after that check ends in Qt's fatal message and an abort; during
// start-up that becomes the same report and status.
QtMessageHandler gPreviousHandler = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if (platform.isEmpty())
            platform = QByteArrayLiteral("xcb");
        QByteArray reason = "the Qt platform \"" + platform + "\" could not start";
        if (platform.startsWith("xcb"))
            reason += " on display " + qgetenv("DISPLAY");
        ReportNoDisplay("KGTrayNotify", reason, cNoDisplayConsequence);
        ::_exit(cExitNoDisplay);
    }
    if (gPreviousHandler != nullptr)
        gPreviousHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: KGTrayNotify DIRECTIVE\n"
                    "Shows one notification-area alert:\n"
                    "  KGTN_DOWNLOADUPDATE  the update offer\n"
                    "  KGTN_CUSTOM:<title>|<body>[|<seconds>[|<tray hint>[|<action caption>]]]\n"
                    "                       a custom alert (\\|, \\\\ and \\n escape)\n"
                    "Exit status: 0 when the alert closed or there was nothing to show, 3 without a\n"
                    "usable display.\n");
        return 0;
    }
    if (ReportMissingDisplay("KGTrayNotify", cNoDisplayConsequence))
        return cExitNoDisplay;
    gPreviousHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(gPreviousHandler);

    QApplication::setApplicationName(QStringLiteral("KGTrayNotify"));
    QApplication::setApplicationDisplayName(QStringLiteral("Keel Guard Tray Notifier"));
    // Menus and balloons come and go; only the window's end ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    RunProgramStartup(GetCommonFixedWords());

    TTrayNotifyContext context;
    context.Arguments = QApplication::arguments().mid(1);
    context.ProgramPath = QApplication::applicationFilePath();

    QPointer<TfrmKGTrayNotifyMain> window;
    // A polite termination closes the alert like "Ignore this alert": its atom goes with it.
    const kg::platform::TTerminationSignals termination([&window](int /*signalNumber*/) {
        if (window != nullptr)
            window->CloseTray();
        else
            QCoreApplication::quit();
    });

    window = new TfrmKGTrayNotifyMain(context);
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(window, &TfrmKGTrayNotifyMain::ApplicationEndRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    const int result = QApplication::exec();
    delete window.data();
    return result;
}
