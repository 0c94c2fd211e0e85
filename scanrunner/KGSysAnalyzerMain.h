#pragma once

// The scan runner's hidden main form
// ==================================
//
//   main()  --gate: conflict semaphores, busy event, running marker-->  TfrmKGSysAnalyzerMain
//             |                                                           | creates the anti-virus tool
//             |   cancel event --(wait thread)--> posted to the form ---> | 1025 to the progress window
//             |                                                           | 1124: progress window + full scan
//             '--> exit code: -1 refused, 1 cancelled, 0 otherwise  <-----'
//
// The form is never shown; it exists to own the tool and to run the scan inside the event loop.

#include "avengine/ovraAV2ScanTool.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

// Names of the objects the scan runner coordinates through.
extern const char* const cFirstConflictSemaphore;
extern const char* const cSecondConflictSemaphore;
extern const char* const cBusyEvent;
extern const char* const cRunningMarker;
extern const char* const cCancelEvent;

// Messages of the scan runner.
constexpr int WM_KGSYSANALYZER_STARTSCAN = 1124;

// The exit codes; -1 reaches the caller as 255.
constexpr int cExitRefused = -1;
constexpr int cExitCancelled = 1;
constexpr int cExitDone = 0;

// Keeps what the anti-virus tool works with (engine, settings, definitions status) alive while
// the process-wide tool exists; made by a factory, so a test can run the form with its own parts.
class IAVToolHost
{
public:
    virtual ~IAVToolHost() = default;
};
using TAVToolHostFactory = std::function<std::unique_ptr<IAVToolHost>()>;

// Where the run's error reports go (after the log): a message box for the person at the desktop.
// A display nobody can see gets standard error instead, so a run there never waits for a click.
class IScanRunnerNotice
{
public:
    virtual ~IScanRunnerNotice() = default;
    virtual void ReportError(const QString& text) = 0;
};
// The notice for the Qt platform in use: a message box on a real display, standard error on the
// "offscreen" and "minimal" platforms.
std::unique_ptr<IScanRunnerNotice> CreateScanRunnerNotice();

// True when the product is registered as installed and its engine library is in place.
bool AntiVirusComponentInstalled();

// The run's exit code, written from the cancel-event thread as well as the main thread.
std::atomic<int>& ScanRunnerExitCode();

// The start gate, before any window exists: false when another scan runner or a conflicting
// component is active, or when the running marker cannot be made at all (problem then says why:
// a read-only platform root, a named-objects folder that cannot be written). A true answer has
// claimed the running marker for this process.
bool PassStartGate(QString* problem = nullptr);

class TfrmKGSysAnalyzerMain final : public QWidget, public IAVAMProgressInterface
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmKGSysAnalyzerMain)

public:
    // The notice is the caller's and outlives the form.
    TfrmKGSysAnalyzerMain(TAVToolHostFactory factory, IScanRunnerNotice& notice);
    ~TfrmKGSysAnalyzerMain() override;

    // SIGINT or SIGTERM: the run ends as a cancel does, with what was found kept.
    void CancelFromSignal();

    // IAVAMProgressInterface
    void CancelScan(IInterface* progressWindow) override;
    void ProgressHidden(IInterface* progressWindow) override;
    void ProgressFinished(IInterface* progressWindow) override;

signals:
    // The run is over; the application should end.
    void TerminationRequested();

protected:
    bool event(QEvent* event) override;

private:
    void FormCreate();
    void StartScan();
    void CancelRequested();
    static void CancelEventCallback(void* context, bool timedOut);
    void ReportError(const QString& what, const std::exception& error);

    TAVToolHostFactory fFactory;
    IScanRunnerNotice& fNotice;
    std::unique_ptr<IAVToolHost> fHost;
    quintptr fCancelWait = 0;
};
