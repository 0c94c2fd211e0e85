// kg-backgroundcare: starts the machine-wide full scan (KGSysAnalyzer) when the machine is idle,
// as the background-care settings say, and stops it when the machine is needed again.

#include "foundation/ovraCommonPaths.h"
#include "services/backgroundcare/BackgroundCareService.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifndef KG_SCAN_RUNNER_PATH
// Build-time default for the scanner program; `--scan-runner` replaces it at run time.
#define KG_SCAN_RUNNER_PATH "/usr/bin/KGSysAnalyzer"
#endif

namespace {

// Self-pipe: the signal handler writes to [1], and a QSocketNotifier reads [0], so the shutdown
// runs in the event loop rather than inside the handler. Both ends stay -1 until pipe2 succeeds.
int gSignalPipe[2] = {-1, -1};

// Only a one-byte write happens here, because write is async-signal-safe; its result is ignored
// since a handler can do nothing more about a failure.
void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

int Usage(FILE* stream, int code)
{
    std::fprintf(stream,
                 "usage: kg-backgroundcare [--once] [--scan-runner PROGRAM]\n"
                 "Starts the full scan when the machine is idle, as the background-care settings say\n"
                 "(kgsettings show background); run by kg-backgroundcare.service. --once makes one\n"
                 "decision and waits for a scan it starts. The state is shown by `kgscan status`.\n");
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // The probe runs as the session's user and touches nothing but the display.
    if (argc == 2 && std::strcmp(argv[1], "--probe-fullscreen") == 0)
        return ProbeFullScreen();

    QCoreApplication app(argc, argv);
    TCareServiceOptions options;
    options.ScanRunner = QStringLiteral(KG_SCAN_RUNNER_PATH);
    options.ProbeProgram = QCoreApplication::applicationFilePath();
    bool once = false;
    // mid(1) drops the program name. A `--scan-runner` with no following value, or any unknown
    // argument, ends with the usage text on stderr and exit code 2.
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h"))
            return Usage(stdout, 0);
        if (args[i] == QLatin1String("--once"))
            once = true;
        else if (args[i] == QLatin1String("--scan-runner") && i + 1 < args.size())
            options.ScanRunner = args[++i];
        else
            return Usage(stderr, 2);
    }

    InitializeCommonPaths();
    TLogindActivity logind;
    TUPowerState power;
    TX11FullScreen fullScreen(options.ProbeProgram, logind);
    TProcStatCpu cpu(SystemClock());
    TBackgroundCareService service(options, SystemClock(), logind, power, fullScreen, cpu);

    // The handlers are installed only after pipe2 succeeds, so OnSignal never writes to the
    // initial -1 descriptor.
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return 1;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        service.Shutdown();
        QCoreApplication::exit(0);
    });

    // In `--once` mode a signal also reaches the service's ScanEnded, besides the shutdown above.
    // main then returns 0 once Once returns instead of entering exec.
    if (once) {
        QObject::connect(&notifier, &QSocketNotifier::activated, &service,
                         &TBackgroundCareService::ScanEnded);
        service.Once();
        return 0;
    }
    service.Start();
    return QCoreApplication::exec();
}
