#pragma once

// Background care decides when the machine-wide full scan runs
// ============================================================
//
//   settings (registry) ─┐
//   last full scan (db) ─┤
//   session idle  ───────┤──> TBackgroundCareDecision ──> start / wait (reason) / stop (reason)
//   power, full screen ──┤             ^
//   CPU use ─────────────┘           clock
//
// Every source is an interface, so the rules can be driven by a table without D-Bus, a display
// or a database; the daemon (TBackgroundCareService) feeds it the real ones.

#include "foundation/ovraDateTime.h"

#include <QDateTime>
#include <QString>

// What the background-care settings say, as the settings classes load them, plus how often the
// full scan may run.
struct TCareSettings
{
    bool Enabled = true;
    qint64 IdleMinutes = 20;
    bool NoRunPeriod = false;
    TDateTime PeriodStart = 0; // only the time of day counts
    TDateTime PeriodEnd = 0;
    bool DontRunOnBattery = true;
    bool DontRunOnFullScreen = true;
    bool CPUUsage = true;
    qint32 CPUThreshold = 25; // percent
    qint32 IntervalHours = 24;
};

// The seat's active session as logind reports it.
struct TSessionActivity
{
    bool Graphical = false; // no graphical session: nobody is in the way
    bool Idle = false;
    QDateTime IdleSince; // invalid when logind gives no time
};

class ISessionActivity
{
public:
    virtual ~ISessionActivity() = default;
    virtual TSessionActivity Activity() = 0;
};

class IPowerState
{
public:
    virtual ~IPowerState() = default;
    // False when the power source cannot be told.
    virtual bool OnBattery() = 0;
};

enum class TFullScreen
{
    fsNo,
    fsYes,
    fsUnknown // a display where it cannot be known (Wayland): never blocks
};

class IFullScreenState
{
public:
    virtual ~IFullScreenState() = default;
    virtual TFullScreen FullScreen() = 0;
};

class ICpuLoad
{
public:
    virtual ~ICpuLoad() = default;
    // The machine's CPU use over the last minute in percent, or a negative value when unknown.
    virtual double UsagePercent() = 0;
};

enum TCareReason
{
    crStart,
    crDisabled,
    crNotDue,
    crRetryLater,
    crUnknownLastScan,
    crNoRunPeriod,
    crOnBattery,
    crFullScreen,
    crCpuBusy,
    crUserActive,
};

struct TCareVerdict
{
    TCareReason Reason = crStart;
    // A sentence that stays the same while the reason does, so it is logged once per change.
    QString Text;
};

// What is known about past runs.
struct TScanRecord
{
    bool Known = true;        // false when the statistics could not be read
    TDateTime LastScan = 0;   // the statistics' LastSystemScan; 0 = never
    QDateTime RetryNotBefore; // after a run that failed on its own; invalid = no hold
};

class TBackgroundCareDecision final
{
public:
    TBackgroundCareDecision(const IClock& clock, ISessionActivity& session, IPowerState& power,
                            IFullScreenState& fullScreen, ICpuLoad& cpu);
    TBackgroundCareDecision(const TBackgroundCareDecision&) = delete;
    TBackgroundCareDecision& operator=(const TBackgroundCareDecision&) = delete;

    // Whether the full scan may start now; the first reason that holds it back otherwise.
    TCareVerdict Decide(const TCareSettings& settings, const TScanRecord& record) const;
    // While a scan runs: crStart to let it go on, else why it should be asked to stop.
    TCareVerdict ShouldStop(const TCareSettings& settings) const;
    // When the interval allows the next full scan (now when none was ever completed).
    static QDateTime NextDue(const TCareSettings& settings, const TScanRecord& record, const QDateTime& now);

    // Whether a time of day falls in the no-run period, which may span midnight.
    static bool InNoRunPeriod(const TCareSettings& settings, const QTime& time);

private:
    bool UserActive(const TCareSettings& settings, const TSessionActivity& activity) const;

    const IClock& fClock;
    ISessionActivity& fSession;
    IPowerState& fPower;
    IFullScreenState& fFullScreen;
    ICpuLoad& fCpu;
};
