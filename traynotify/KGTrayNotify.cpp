// KGTrayNotify: shows one alert in the notification area for the directive on its command line
// and ends when the alert is dismissed.

#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraStartup.h"
#include "traynotify/TrayStatusMain.h"

#include <QApplication>
#include <QPointer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KGTrayNotify"));
    QApplication::setApplicationDisplayName(QStringLiteral("Keel Guard Tray Notifier"));
    // Menus and balloons come and go; only the window's end ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    RunProgramStartup(GetCommonFixedWords());

    TTrayNotifyContext context;
    context.Arguments = QApplication::arguments().mid(1);
    context.ProgramPath = QApplication::applicationFilePath();

    QPointer<TfrmKGTrayNotifyMain> window = new TfrmKGTrayNotifyMain(context);
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(window, &TfrmKGTrayNotifyMain::ApplicationEndRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    const int result = QApplication::exec();
    delete window.data();
    return result;
}
