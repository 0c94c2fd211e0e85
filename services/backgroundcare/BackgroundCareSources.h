#pragma once

// The machine as background care sees it: logind's seat0 session and UPower on the system bus,
// the session's X display (asked by a probe that runs as the session's user), /proc/stat, the
// settings in the machine registry and the statistics in the database.

#include "services/backgroundcare/BackgroundCareDecision.h"

#include <QObject>
#include <QString>

#include <deque>

// The settings as TovraAV2AMSettings loads them, with the interval beside them
// (HKLM "Software\ovra\AutoMend" "FullScanIntervalHours", default 24).
TCareSettings LoadCareSettings();

// The statistics' LastSystemScan and the files processed since install. Unknown when the
// database exists but cannot be read; a machine without one never completed a scan.
TScanRecord LoadScanRecord(qint64* processedSinceInstall = nullptr);

// logind's view of seat0; Changed fires when a session, its idle state or the seat's active
// session changes.
class TLogindActivity final : public QObject, public ISessionActivity
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TLogindActivity)

public:
    explicit TLogindActivity(QObject* parent = nullptr);
    TSessionActivity Activity() override;
    // "x11", "wayland", "tty"... of the active session; empty without one.
    QString SessionType();

signals:
    void Changed();

private slots:
    void OnSignal();

private:
    QString ActiveSessionPath();
};

// UPower's OnBattery; Changed fires on its property changes.
class TUPowerState final : public QObject, public IPowerState
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TUPowerState)

public:
    explicit TUPowerState(QObject* parent = nullptr);
    bool OnBattery() override;

signals:
    void Changed();

private slots:
    void OnSignal();
};

// Whether the active window of the seat's X display is full screen. The display belongs to the
// session's user, so the question is asked by this program's probe running as that user with the
// session's environment, never by root reading the user's files; each probe is given a few
// seconds. A Wayland session cannot be asked: said once in the log, then never blocks.
class TX11FullScreen final : public IFullScreenState
{
public:
    TX11FullScreen(const QString& probeProgram, TLogindActivity& logind);
    TFullScreen FullScreen() override;

private:
    QString fProbe;
    TLogindActivity& fLogind;
    bool fWaylandSaid = false;
};

// The probe itself (kg-backgroundcare --probe-fullscreen): exit status 0 not full screen,
// 1 full screen, 2 cannot be told.
int ProbeFullScreen();

// CPU use from "<root>/proc/stat": Sample() records the counters; the use is the busy share of
// the time between the oldest sample of the last minute and the newest. With a single sample it
// is the share since boot.
class TProcStatCpu final : public ICpuLoad
{
public:
    explicit TProcStatCpu(const IClock& clock);
    void Sample();
    double UsagePercent() override;

private:
    struct TSample
    {
        qint64 At = 0; // monotonic ms
        quint64 Busy = 0;
        quint64 Total = 0;
    };
    const IClock& fClock;
    std::deque<TSample> fSamples;
};
