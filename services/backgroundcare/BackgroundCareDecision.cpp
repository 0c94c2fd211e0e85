/*
 * Turns what the sources behind the interfaces report into a verdict. Decide checks the conditions
 * in a fixed order and returns the first one that holds the scan back. ShouldStop checks only the
 * conditions that end a running scan. The static NextDue and InNoRunPeriod hold the interval and
 * clock-period arithmetic that the service also uses for its status lines.
 */
#include "services/backgroundcare/BackgroundCareDecision.h"

namespace {

QString TimeText(const QTime& time)
{
    return time.toString(QStringLiteral("HH:mm"));
}

// Only the time of day counts; the date part of the value is dropped.
QTime TimeOfDay(TDateTime value)
{
    return QDateTimeFromDateTime(value).time();
}

} // namespace

TBackgroundCareDecision::TBackgroundCareDecision(const IClock& clock, ISessionActivity& session,
                                                 IPowerState& power, IFullScreenState& fullScreen,
                                                 ICpuLoad& cpu)
    : fClock(clock), fSession(session), fPower(power), fFullScreen(fullScreen), fCpu(cpu)
{
}

bool TBackgroundCareDecision::InNoRunPeriod(const TCareSettings& settings, const QTime& time)
{
    if (!settings.NoRunPeriod)
        return false;
    const QTime start = TimeOfDay(settings.PeriodStart);
    const QTime end = TimeOfDay(settings.PeriodEnd);
    // Equal start and end make an empty period, so nothing is held back.
    if (start == end)
        return false;
    // A period inside one day, such as 09:00 to 17:00, holds 09:00 but not 17:00.
    if (start < end)
        return time >= start && time < end;
    // 22:00..06:00 holds the late evening and the early morning.
    return time >= start || time < end;
}

QDateTime TBackgroundCareDecision::NextDue(const TCareSettings& settings, const TScanRecord& record,
                                           const QDateTime& now)
{
    if (record.LastScan <= 0)
        return now;
    const QDateTime last = QDateTimeFromDateTime(record.LastScan);
    // A last scan in the future means the clock was set back; waiting for it could take years.
    if (last > now)
        return now;
    // The interval is widened to 64 bits before multiplying; with IntervalHours 24, a last scan at
    // 08:00 is next due at 08:00 the following day.
    return last.addSecs(qint64(settings.IntervalHours) * 3600);
}

bool TBackgroundCareDecision::UserActive(const TCareSettings& settings,
                                         const TSessionActivity& activity) const
{
    if (!activity.Graphical)
        return false;
    if (!activity.Idle)
        return true;
    if (!activity.IdleSince.isValid())
        return false;
    // Idle time is counted from IdleSince. With IdleMinutes 20, a session idle for 12 minutes
    // gives 720 s < 1200 s, so the user still counts as active; an idle session without a time
    // counts as away.
    return activity.IdleSince.secsTo(fClock.CurrentDateTime()) < settings.IdleMinutes * 60;
}

TCareVerdict TBackgroundCareDecision::Decide(const TCareSettings& settings, const TScanRecord& record) const
{
    if (!settings.Enabled)
        return {crDisabled, QStringLiteral("waiting: background care is off")};
    if (!record.Known)
        return {crUnknownLastScan, QStringLiteral("waiting: the date of the last full scan cannot be read")};
    const QDateTime now = fClock.CurrentDateTime();
    // One reading of the clock for the whole decision: "due now" must not become "due a moment
    // from now".
    const QDateTime due = NextDue(settings, record, now);
    if (now < due)
        return {crNotDue, QStringLiteral("waiting: the last full scan is recent; the next is due at %1")
                              .arg(due.toString(QStringLiteral("yyyy-MM-dd HH:mm")))};
    if (record.RetryNotBefore.isValid() && now < record.RetryNotBefore)
        return {crRetryLater,
                QStringLiteral("waiting: the last run ended without completing; trying again at %1")
                    .arg(record.RetryNotBefore.toString(QStringLiteral("yyyy-MM-dd HH:mm")))};
    if (InNoRunPeriod(settings, now.time()))
        return {crNoRunPeriod,
                QStringLiteral("waiting: in the no-run period %1 to %2")
                    .arg(TimeText(TimeOfDay(settings.PeriodStart)), TimeText(TimeOfDay(settings.PeriodEnd)))};
    // An unknown power source reads as not on battery, and an unknown full-screen state is not
    // fsYes, so neither holds the scan back.
    if (settings.DontRunOnBattery && fPower.OnBattery())
        return {crOnBattery, QStringLiteral("waiting: on battery power")};
    if (settings.DontRunOnFullScreen && fFullScreen.FullScreen() == TFullScreen::fsYes)
        return {crFullScreen, QStringLiteral("waiting: a window is full screen")};
    // An unknown CPU reading is negative, so it exceeds no threshold of zero or more.
    if (settings.CPUUsage && fCpu.UsagePercent() > settings.CPUThreshold)
        return {
            crCpuBusy,
            QStringLiteral("waiting: CPU use over the last minute is above %1%").arg(settings.CPUThreshold)};
    if (UserActive(settings, fSession.Activity()))
        return {crUserActive, QStringLiteral("waiting: the session has not been idle for %1 minutes")
                                  .arg(settings.IdleMinutes)};
    return {crStart, QStringLiteral("starting the full scan")};
}

TCareVerdict TBackgroundCareDecision::ShouldStop(const TCareSettings& settings) const
{
    // The scan's own CPU use and the clock reaching the no-run period are no reasons to stop it;
    // the person at the machine and the battery are.
    const TSessionActivity activity = fSession.Activity();
    // Only a session in use stops a scan, and no idle minutes are required here. A session idle
    // for 5 of 20 minutes therefore lets a running scan go on, though Decide would not let one
    // start.
    if (activity.Graphical && !activity.Idle)
        return {crUserActive, QStringLiteral("stopping the scan: the user is back")};
    if (settings.DontRunOnBattery && fPower.OnBattery())
        return {crOnBattery, QStringLiteral("stopping the scan: on battery power")};
    if (settings.DontRunOnFullScreen && fFullScreen.FullScreen() == TFullScreen::fsYes)
        return {crFullScreen, QStringLiteral("stopping the scan: a window is full screen")};
    // crStart with an empty text means the scan may go on.
    return {crStart, QString()};
}
