/*
 * Drives the tray window inside the test process. Open builds the window from a context and counts
 * its end requests. The event helpers pump the Qt loop, deferred deletions included, so timers and
 * deleteLater calls take effect between checks. TearDown deletes the window if it still exists,
 * then lets the resulting events drain.
 */
#include "tests/traynotify/TrayWindowFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kg::test {

void ProcessEventsFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents does not run DeferredDelete events, so they are sent here to free objects
        // released with deleteLater.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    } while (timer.elapsed() < ms);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        ProcessEventsFor(10);
    }
    return true;
}

TTrayNotifyContext TrayWindowFixture::Context(const QStringList& arguments)
{
    TTrayNotifyContext context;
    context.Arguments = arguments;
    context.ProgramPath = QStringLiteral("/opt/keelguard/bin/KGTrayNotify");
    return context;
}

TfrmKGTrayNotifyMain* TrayWindowFixture::Open(const TTrayNotifyContext& context)
{
    fWindow = new TfrmKGTrayNotifyMain(context);
    QObject::connect(fWindow.data(), &TfrmKGTrayNotifyMain::ApplicationEndRequested,
                     [this]() { ++fEndSignals; });
    ProcessEventsFor(30);
    return fWindow.data();
}

void TrayWindowFixture::TearDown()
{
    // QPointer reads null once the window has deleted itself, and deleting null does nothing, so a
    // window that already ended is not freed twice.
    delete fWindow.data();
    ProcessEventsFor(20);
}

} // namespace kg::test
