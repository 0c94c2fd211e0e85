#pragma once

#include "services/backgroundcare/BackgroundCareSources.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

// The names the scan runner coordinates through (its start gate's marker and its cancel event).
extern const char* const cScanRunnerMarker;
extern const char* const cScanCancelEvent;

struct TCareServiceOptions
{
    QString ScanRunner;   // KGSysAnalyzer
    QString ProbeProgram; // this program, for the full-screen probe
    int MaxScanHours = 12;
};

// The daemon: decides on every change of the sources and at least once a minute, starts the scan
// runner in the seat's graphical session (without a window when there is none), watches the run
// and asks it to stop when the machine is needed. Every decision is logged once per change in
// "Common.log" and on standard error (the journal), and published for `kgscan status`.
class TBackgroundCareService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TBackgroundCareService)

public:
    TBackgroundCareService(const TCareServiceOptions& options, const IClock& clock, TLogindActivity& logind,
                           TUPowerState& power, IFullScreenState& fullScreen, TProcStatCpu& cpu);
    ~TBackgroundCareService() override;

    // Watches until Shutdown.
    void Start();
    // One decision; a scan it starts is watched to its end (bounded by MaxScanHours).
    void Once();
    // Asks a running scan to stop, waits for it a bounded time and withdraws the published state.
    void Shutdown();

signals:
    void ScanEnded();

private:
    void ScheduleEvaluate();
    void Evaluate();
    void StartScan(bool inSession);
    void WatchScan();
    void CheckStop();
    void ScanFinished(int exitCode);
    void Log(const QString& text);
    void LogChange(const QString& text);
    void PublishState(const TCareSettings& settings, const TScanRecord& record, const QString& now);
    QString RunnerProblem() const;

    TCareServiceOptions fOptions;
    const IClock& fClock;
    TLogindActivity& fLogind;
    TUPowerState& fPower;
    IFullScreenState& fFullScreen;
    TProcStatCpu& fCpu;
    TBackgroundCareDecision fDecision;

    QTimer fTick;     // settings and CPU, at most a minute apart
    QTimer fCpuTimer; // CPU samples
    QTimer fSoon;     // coalesces bursts of bus signals into one decision
    QTimer fWatch;    // the running scan
    QString fLastLogged;
    QString fStateError;
    QDateTime fRetryNotBefore;

    pid_t fPid = -1;
    QDateTime fScanStarted;
    qint64 fMonotonicStarted = 0;
    qint64 fProcessedBefore = 0;
    TDateTime fLastScanBefore = 0;
    QString fScanWhere;
    QString fStopReason;
    qint64 fStopAskedAt = 0;
    qint64 fLastStopCheck = 0;
};
