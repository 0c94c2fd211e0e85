// KGSysAnalyzer: runs one full-system scan with a small progress window and ends with an exit
// code for its caller: 255 (-1) refused, 1 cancelled (also by SIGINT or SIGTERM), 0 otherwise.

#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraStartup.h"
#include "platform/TerminationSignals.h"
#include "scanrunner/KGSysAnalyzerMain.h"
#include "scanrunner/ovraScanRunnerTool.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Resets the running marker on every way out of the run, so the next start is accepted.
struct TRunningMarker
{
    ~TRunningMarker() { ResetNamedEvent(QString::fromLatin1(cRunningMarker)); }
};

} // namespace

int main(int argc, char** argv)
{
    // Asked from a terminal: say what a start would do instead of starting a scan.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: KGSysAnalyzer\n"
                    "Runs one full scan of every local file system with a progress window; takes no\n"
                    "arguments. Exit status: 0 done, 1 cancelled (Cancel button, the cancel event, SIGINT\n"
                    "or SIGTERM; what was found is kept),\n"
                    "255 another scan runner or a busy component is active (nothing done); a start\n"
                    "that fails (told on standard error) ends with 0.\n");
        return 0;
    }
    QString problem;
    if (!PassStartGate(&problem)) {
        if (problem.isEmpty())
            return cExitRefused;
        std::fprintf(stderr, "KGSysAnalyzer: %s; no scan was started.\n", problem.toLocal8Bit().constData());
        return cExitDone;
    }
    TRunningMarker marker;
    if (ReportMissingDisplay("KGSysAnalyzer", "no scan was started."))
        return cExitDone;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KGSysAnalyzer"));
    QApplication::setQuitOnLastWindowClosed(false);
    RunProgramStartup(GetCommonFixedWords());

    const std::unique_ptr<IScanRunnerNotice> notice = CreateScanRunnerNotice();
    QPointer<TfrmKGSysAnalyzerMain> form = new TfrmKGSysAnalyzerMain(&CreateScanRunnerToolHost, *notice);
    QObject::connect(form, &TfrmKGSysAnalyzerMain::TerminationRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Taken after the form opened the database: the database library shuts every connection on
    // these signals, and a scan would then end without its history.
    kg::platform::TTerminationSignals stopSignals([&form](int) {
        if (form)
            form->CancelFromSignal();
    });
    QApplication::exec();
    delete form.data();
    return ScanRunnerExitCode().load();
}
