// KGSysAnalyzer: runs one full-system scan with a small progress window and ends with an exit
// code for its caller: 255 (-1) refused, 1 cancelled, 0 otherwise.

#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraStartup.h"
#include "scanrunner/KGSysAnalyzerMain.h"
#include "scanrunner/ovraScanRunnerTool.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <memory>

namespace {

// Resets the running marker on every way out of the run, so the next start is accepted.
struct TRunningMarker
{
    ~TRunningMarker() { ResetNamedEvent(QString::fromLatin1(cRunningMarker)); }
};

bool DisplayMissing()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = platform.isEmpty() || platform.startsWith("xcb");
    return x11 && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv)
{
    if (!PassStartGate())
        return cExitRefused;
    TRunningMarker marker;
    if (DisplayMissing()) {
        std::fprintf(stderr, "KGSysAnalyzer: no usable display (DISPLAY is not set); no scan was started.\n");
        return cExitDone;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KGSysAnalyzer"));
    QApplication::setQuitOnLastWindowClosed(false);
    RunProgramStartup(GetCommonFixedWords());

    const std::unique_ptr<IScanRunnerNotice> notice = CreateScanRunnerNotice();
    QPointer<TfrmKGSysAnalyzerMain> form = new TfrmKGSysAnalyzerMain(&CreateScanRunnerToolHost, *notice);
    QObject::connect(form, &TfrmKGSysAnalyzerMain::TerminationRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QApplication::exec();
    delete form.data();
    return ScanRunnerExitCode().load();
}
