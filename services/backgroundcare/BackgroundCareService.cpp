/*
 * Runs the full scan as a child process when background care allows it, and looks after it until
 * it ends. Evaluate loads the settings and the scan record, asks the decision, and on a start
 * launches the scan runner. While fPid is positive, WatchScan polls the child every 200 ms, asks
 * it to stop through the named cancel event when a condition or the time limit says so, and kills
 * it when the grace period runs out. ScanFinished logs the outcome, sets a retry hold for runs
 * that ended without completing, publishes the state file and schedules the next evaluation.
 */
#include "services/backgroundcare/BackgroundCareService.h"

#include "foundation/ovraBackgroundCareState.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"
#include "platform/SafeFiles.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The name the scan runner sets as its running marker; when it is set, some runner is active.
const char* const cScanRunnerMarker = "Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}";
// The event the scan runner waits on; setting it asks a running scan to cancel.
const char* const cScanCancelEvent = "Global\\{2952E68F-A80C-4799-B306-DFBFD756C3F9}";

namespace {

constexpr int cTickMs = 60 * 1000;
constexpr int cCpuSampleMs = 10 * 1000;
constexpr int cWatchMs = 200;
// logind and UPower signal their changes at once; only a window going full screen has to be
// looked for.
constexpr int cStopCheckMs = 5000;
// After asking a scan to stop (or at shutdown) it is given this long before it is killed.
constexpr qint64 cStopGraceMs = 60 * 1000;
constexpr qint64 cShutdownGraceMs = 30 * 1000;
// A run that ended on its own without completing is not tried again at once.
constexpr qint64 cRetrySecs = 60 * 60;
constexpr qint64 cRefusedRetrySecs = 5 * 60;
// The runner's refusal code -1 arrives through waitpid as 255.
constexpr int cExitRefused = 255;
constexpr int cExitCancelled = 1;

QString DurationText(qint64 ms)
{
    // Counts whole seconds: 125000 ms gives "2 min 5 s", and 59999 ms gives "59 s".
    const qint64 seconds = ms / 1000;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString DateText(TDateTime value)
{
    // A value of zero or less stands for no scan at all.
    return value <= 0 ? QStringLiteral("never")
                      : QDateTimeFromDateTime(value).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The command line of the runner, quoted by the rules LaunchProcess splits with; variables go
// through env(1), since a program started as the session's user gets only the session's
// environment and the one started without a session gets the daemon's.
QString Quote(const QString& text)
{
    // Only wraps the text; StartScan turns down a line whose quote count shows a quote inside a
    // part.
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

TBackgroundCareService::TBackgroundCareService(const TCareServiceOptions& options, const IClock& clock,
                                               TLogindActivity& logind, TUPowerState& power,
                                               IFullScreenState& fullScreen, TProcStatCpu& cpu)
    : fOptions(options), fClock(clock), fLogind(logind), fPower(power), fFullScreen(fullScreen), fCpu(cpu),
      fDecision(clock, logind, power, fullScreen, cpu)
{
    // fSoon merges requests: several ScheduleEvaluate calls within 100 ms lead to one Evaluate.
    fSoon.setSingleShot(true);
    fSoon.setInterval(100);
    connect(&fSoon, &QTimer::timeout, this, [this] { Evaluate(); });
    fTick.setInterval(cTickMs);
    connect(&fTick, &QTimer::timeout, this, [this] { Evaluate(); });
    fCpuTimer.setInterval(cCpuSampleMs);
    connect(&fCpuTimer, &QTimer::timeout, this, [this] { fCpu.Sample(); });
    fWatch.setInterval(cWatchMs);
    connect(&fWatch, &QTimer::timeout, this, [this] { WatchScan(); });
    // While a scan runs, a change in the session or the power source is checked against the stop
    // rules at once; otherwise it brings the next evaluation forward from the minute tick.
    const auto changed = [this] {
        if (fPid > 0)
            CheckStop();
        else
            ScheduleEvaluate();
    };
    connect(&fLogind, &TLogindActivity::Changed, this, changed);
    connect(&fPower, &TUPowerState::Changed, this, changed);
    kg::platform::EnsureSharedFolder({BackgroundCareStateFolder(), 0755, 0755});
}

TBackgroundCareService::~TBackgroundCareService() = default;

void TBackgroundCareService::Log(const QString& text)
{
    const QString line = QStringLiteral("background care: ") + text;
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    WriteLogLine(GetLogFilePath(QStringLiteral("Common.log")), line);
}

void TBackgroundCareService::LogChange(const QString& text)
{
    // Evaluate runs every minute and mostly reaches the same verdict; only a new text is logged.
    if (text == fLastLogged)
        return;
    fLastLogged = text;
    Log(text);
}

void TBackgroundCareService::Start()
{
    // One CPU sample is taken before the first evaluation; fCpuTimer then samples every 10 s.
    fCpu.Sample();
    fCpuTimer.start();
    fTick.start();
    Evaluate();
}

void TBackgroundCareService::Once()
{
    fCpu.Sample();
    Evaluate();
    if (fPid <= 0)
        return;
    // The nested loop keeps fWatch polling until ScanFinished emits ScanEnded; fTick is not
    // running in this mode.
    QEventLoop loop;
    connect(this, &TBackgroundCareService::ScanEnded, &loop, &QEventLoop::quit);
    loop.exec();
}

void TBackgroundCareService::Shutdown()
{
    fTick.stop();
    fCpuTimer.stop();
    fSoon.stop();
    // The running scan is asked to cancel and then polled every 50 ms for up to 30 s. After that
    // it is killed and reaped with a blocking wait.
    if (fPid > 0) {
        Log(QStringLiteral("stopping the scan: the service stops"));
        SetNamedEvent(QString::fromLatin1(cScanCancelEvent));
        int status = 0;
        const qint64 until = fClock.MonotonicMs() + cShutdownGraceMs;
        while (::waitpid(fPid, &status, WNOHANG) == 0) {
            if (fClock.MonotonicMs() > until) {
                ::kill(fPid, SIGKILL);
                ::waitpid(fPid, &status, 0);
                break;
            }
            ::usleep(50 * 1000);
        }
        // Cleared so that the next runner, whoever starts it, does not cancel at once.
        ResetNamedEvent(QString::fromLatin1(cScanCancelEvent));
        fPid = -1;
        fWatch.stop();
    }
    ::unlink(QFile::encodeName(BackgroundCareStatePath()).constData());
}

void TBackgroundCareService::ScheduleEvaluate()
{
    // A pending evaluation is not restarted, so a burst of requests cannot keep pushing it back.
    if (!fSoon.isActive())
        fSoon.start();
}

QString TBackgroundCareService::RunnerProblem() const
{
    // The runner is started as root when nobody is logged in: neither it nor a folder above it
    // may be changeable by anyone but root (or the daemon's own user, inside a private root).
    QString path = QFileInfo(fOptions.ScanRunner).absoluteFilePath();
    // first is true only for the runner file itself; every later path is a folder above it. For
    // /opt/kg/bin/KGSysAnalyzer the walk checks the file, then /opt/kg/bin, /opt/kg, /opt and /.
    bool first = true;
    while (true) {
        struct stat facts = {};
        // lstat does not follow links, so a link in place of the file or of a folder fails the
        // type checks below.
        if (::lstat(QFile::encodeName(path).constData(), &facts) != 0)
            return QStringLiteral("%1 does not exist").arg(path);
        if (first && !S_ISREG(facts.st_mode))
            return QStringLiteral("%1 is not a regular file").arg(path);
        if (!first && !S_ISDIR(facts.st_mode))
            return QStringLiteral("%1 is not a folder").arg(path);
        const bool owner = facts.st_uid == 0 || facts.st_uid == ::geteuid();
        const bool sticky = (facts.st_mode & S_ISVTX) != 0;
        // The mask 022 picks the group and other write bits. A sticky folder, such as one of mode
        // 1777, is let through; the file itself never is.
        if (!owner || ((facts.st_mode & 022) != 0 && !(sticky && !first)))
            return QStringLiteral("%1 may be changed by other users (owner uid %2, mode %3)")
                .arg(path)
                .arg(facts.st_uid)
                .arg(facts.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (path == QLatin1String("/"))
            return {};
        path = QFileInfo(path).path();
        first = false;
    }
}

void TBackgroundCareService::Evaluate()
{
    // A running scan is not evaluated again; ScanFinished schedules the next evaluation.
    if (fPid > 0)
        return;
    const TCareSettings settings = LoadCareSettings();
    // Someone else's scan runner (a user's, or one started by hand) is waited for, not doubled;
    // the database is not asked meanwhile, since that scan may hold it for a while.
    const bool otherRunner = WaitNamedEvent(QString::fromLatin1(cScanRunnerMarker), 0);
    TScanRecord record;
    // With the record unknown, Decide answers crUnknownLastScan while care is on, and the lines
    // below turn that into a wait for the other runner.
    record.Known = false;
    if (!otherRunner)
        record = LoadScanRecord(&fProcessedBefore);
    // The retry hold is always the service's own and replaces whatever the record carried.
    record.RetryNotBefore = fRetryNotBefore;
    TCareVerdict verdict = fDecision.Decide(settings, record);
    if (otherRunner && (verdict.Reason == crStart || verdict.Reason == crUnknownLastScan))
        verdict = {crRetryLater, QStringLiteral("waiting: a scan runner is already running")};
    QString problem;
    // The runner's file and its folders are checked only when a start is due, and again on every
    // such start.
    if (verdict.Reason == crStart && !(problem = RunnerProblem()).isEmpty())
        verdict = {crRetryLater, QStringLiteral("waiting: the scan runner is not started: ") + problem};
    LogChange(verdict.Text);
    if (verdict.Reason == crStart) {
        fLastScanBefore = record.LastScan;
        // With a graphical session the run goes to its user; otherwise it runs without a window.
        StartScan(fLogind.Activity().Graphical);
    }
    PublishState(settings, record,
                 fPid > 0 ? QStringLiteral("scanning since %1 (%2)")
                                .arg(fScanStarted.toString(QStringLiteral("HH:mm")), fScanWhere)
                          : verdict.Text);
}

void TBackgroundCareService::StartScan(bool inSession)
{
    QStringList variables;
    // Inside a private root the run stays in it, on its private bus.
    if (kg::platform::HasPrivateRoot()) {
        variables << QStringLiteral("KG_PLATFORM_ROOT=") + kg::platform::PrivateRoot();
        const QByteArray bus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!bus.isEmpty())
            variables << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + QString::fromLocal8Bit(bus);
    }
    kg::platform::TConsoleSession session;
    kg::platform::TLaunchOptions options;
    options.newSession = true;
    // The scan runs as the active console user only when a graphical session was seen and that
    // session's user is found.
    if (inSession && kg::platform::SystemUserSessions().ActiveConsoleSession(session)) {
        options.asUser = &session.user;
        fScanWhere = QStringLiteral("in the session of %1").arg(session.user.userName);
    } else {
        // On the offscreen platform the runner reports errors on standard error instead of in a
        // message box, so a run that nobody sees never waits for a click.
        variables << QStringLiteral("QT_QPA_PLATFORM=offscreen");
        fScanWhere = inSession ? QStringLiteral("without a window: the session's user was not found")
                               : QStringLiteral("without a window: nobody is logged in");
    }
    QString commandLine = Quote(fOptions.ScanRunner);
    if (!variables.isEmpty()) {
        QStringList parts{QStringLiteral("/usr/bin/env")};
        for (const QString& variable : variables)
            parts << Quote(variable);
        commandLine = parts.join(QLatin1Char(' ')) + QLatin1Char(' ') + commandLine;
    }
    // A quote inside, or a backslash before the closing quote, would split the line elsewhere.
    const bool quotable = std::none_of(variables.begin(), variables.end(),
                                       [](const QString& v) { return v.endsWith(QLatin1Char('\\')); }) &&
                          !fOptions.ScanRunner.endsWith(QLatin1Char('\\'));
    // Each quoted part adds two quotes, so with two variables the line must hold exactly 6; a
    // quote inside any part raises the count.
    if (!quotable || commandLine.count(QLatin1Char('"')) != 2 * (variables.size() + 1)) {
        LogChange(QStringLiteral("waiting: the scan runner's command line cannot be quoted"));
        return;
    }
    // A cancel request left from an earlier run would stop this one at once.
    ResetNamedEvent(QString::fromLatin1(cScanCancelEvent));
    pid_t pid = -1;
    const quint32 error = kg::platform::LaunchProcess(commandLine, options, pid);
    if (error != 0) {
        // A launch failure holds further starts back for an hour.
        fRetryNotBefore = fClock.CurrentDateTime().addSecs(cRetrySecs);
        Log(QStringLiteral("the scan runner %1 could not be started (system error %2)")
                .arg(fOptions.ScanRunner)
                .arg(error));
        return;
    }
    fPid = pid;
    fScanStarted = fClock.CurrentDateTime();
    fMonotonicStarted = fClock.MonotonicMs();
    fStopReason.clear();
    fStopAskedAt = 0;
    fLastStopCheck = fMonotonicStarted;
    Log(QStringLiteral("the full scan started (process %1, %2)").arg(pid).arg(fScanWhere));
    fWatch.start();
}

void TBackgroundCareService::WatchScan()
{
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended, and -1 on an
    // error.
    const pid_t done = ::waitpid(fPid, &status, WNOHANG);
    if (done == fPid) {
        // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
        ScanFinished(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return;
    }
    // EINTR leaves the child counted as running until the next poll; any other error ends the run
    // with code -1.
    if (done < 0 && errno != EINTR) {
        ScanFinished(-1);
        return;
    }
    const qint64 now = fClock.MonotonicMs();
    // After 60 s without an end the child is killed. fStopAskedAt then moves to now, so a child
    // that is still not reaped is killed again 60 s later.
    if (fStopAskedAt > 0 && now - fStopAskedAt > cStopGraceMs) {
        Log(QStringLiteral("the scan did not stop within %1; it is ended").arg(DurationText(cStopGraceMs)));
        ::kill(fPid, SIGKILL);
        fStopAskedAt = now;
        return;
    }
    // The time limit is applied once, and only while no stop is pending: with MaxScanHours 6 it
    // falls 21,600,000 ms after the start.
    if (fStopAskedAt == 0 && now - fMonotonicStarted > qint64(fOptions.MaxScanHours) * 3600 * 1000) {
        fStopReason = QStringLiteral("it ran longer than %1 hours").arg(fOptions.MaxScanHours);
        Log(QStringLiteral("stopping the scan: ") + fStopReason);
        SetNamedEvent(QString::fromLatin1(cScanCancelEvent));
        fStopAskedAt = now;
        return;
    }
    // Between signals, only this 5 s check notices a window going full screen.
    if (now - fLastStopCheck >= cStopCheckMs)
        CheckStop();
}

void TBackgroundCareService::CheckStop()
{
    // Stamped first, so a check brought on by a signal also restarts the 5 s count.
    fLastStopCheck = fClock.MonotonicMs();
    // Nothing is asked twice: once a stop is pending, WatchScan's grace period decides what
    // happens.
    if (fPid <= 0 || fStopAskedAt > 0)
        return;
    const TCareVerdict verdict = fDecision.ShouldStop(LoadCareSettings());
    if (verdict.Reason == crStart)
        return;
    fStopReason = verdict.Text;
    Log(verdict.Text);
    SetNamedEvent(QString::fromLatin1(cScanCancelEvent));
    fStopAskedAt = fClock.MonotonicMs();
}

void TBackgroundCareService::ScanFinished(int exitCode)
{
    fWatch.stop();
    fPid = -1;
    // Cleared so that a later runner does not see this run's cancel request.
    ResetNamedEvent(QString::fromLatin1(cScanCancelEvent));
    const QString took = DurationText(fClock.MonotonicMs() - fMonotonicStarted);
    const qint64 before = fProcessedBefore;
    qint64 processed = 0;
    const TScanRecord after = LoadScanRecord(&processed);
    // The file count is the growth of the processed counter over the run; a counter that went down
    // counts as 0.
    const qint64 files = std::max<qint64>(0, processed - before);
    const QDateTime now = fClock.CurrentDateTime();
    // A changed LastScan means this run completed, whatever its exit code and whether a stop was
    // asked.
    if (after.Known && after.LastScan > 0 && after.LastScan != fLastScanBefore) {
        Log(QStringLiteral("the full scan completed in %1 (exit code %2, %3 files)")
                .arg(took)
                .arg(exitCode)
                .arg(files));
    } else if (!fStopReason.isEmpty()) {
        // Resuming is not offered yet: the next idle period starts a new scan.
        Log(QStringLiteral("the scan stopped as asked after %1 and %2 files (exit code %3)")
                .arg(took)
                .arg(files)
                .arg(exitCode));
    } else if (exitCode == cExitRefused) {
        // A refusal means another runner or a busy component is active, so starts are tried again
        // after 5 minutes.
        fRetryNotBefore = now.addSecs(cRefusedRetrySecs);
        Log(QStringLiteral("the scan runner refused to start: another scan runner or a busy component is "
                           "active (exit code 255)"));
    } else if (exitCode == cExitCancelled) {
        // A cancel at the desktop holds further starts back for an hour.
        fRetryNotBefore = now.addSecs(cRetrySecs);
        Log(QStringLiteral("the scan was cancelled at the desktop after %1 and %2 files (exit code 1)")
                .arg(took)
                .arg(files));
    } else {
        fRetryNotBefore = now.addSecs(cRetrySecs);
        Log(QStringLiteral("the full scan ended without completing after %1 (exit code %2)")
                .arg(took)
                .arg(exitCode));
    }
    // Cleared so that the first verdict after the run is logged even when it repeats the one from
    // before.
    fLastLogged.clear();
    fStopReason.clear();
    fStopAskedAt = 0;
    PublishState(LoadCareSettings(), after,
                 QStringLiteral("the last run ended at %1 (exit code %2)")
                     .arg(now.toString(QStringLiteral("HH:mm")))
                     .arg(exitCode));
    emit ScanEnded();
    // The next evaluation comes 100 ms later instead of at the next minute tick.
    ScheduleEvaluate();
}

void TBackgroundCareService::PublishState(const TCareSettings& settings, const TScanRecord& record,
                                          const QString& now)
{
    const TSessionActivity activity = fLogind.Activity();
    QString session = QStringLiteral("no graphical session (counts as idle)");
    if (activity.Graphical && !activity.Idle)
        session = QStringLiteral("session in use");
    else if (activity.Graphical && activity.IdleSince.isValid())
        session = QStringLiteral("session idle for %1 min")
                      .arg(activity.IdleSince.secsTo(fClock.CurrentDateTime()) / 60);
    else if (activity.Graphical)
        session = QStringLiteral("session idle");
    if (activity.Graphical)
        session += QStringLiteral(" (needs %1 min)").arg(settings.IdleMinutes);
    const QString power = fPower.OnBattery() ? QStringLiteral("on battery") : QStringLiteral("on AC power");
    QString screen;
    // While a scan runs, the full-screen source is not asked, and the line reads "no full-screen
    // window".
    switch (fPid > 0 ? TFullScreen::fsNo : fFullScreen.FullScreen()) {
    case TFullScreen::fsYes:
        screen = QStringLiteral("a window is full screen");
        break;
    case TFullScreen::fsUnknown:
        screen = QStringLiteral("full screen cannot be told");
        break;
    default:
        screen = QStringLiteral("no full-screen window");
    }
    const double usage = fCpu.UsagePercent();
    // A negative reading is shown as unknown; a disabled CPU rule shows the limit as none.
    const QString cpu =
        QStringLiteral("CPU %1 (limit %2)")
            .arg(usage < 0 ? QStringLiteral("unknown") : QStringLiteral("%1%").arg(qRound(usage)),
                 settings.CPUUsage ? QStringLiteral("%1%").arg(settings.CPUThreshold)
                                   : QStringLiteral("none"));
    const QString period =
        settings.NoRunPeriod
            ? QStringLiteral("no-run period %1 to %2%3")
                  .arg(QDateTimeFromDateTime(settings.PeriodStart).toString(QStringLiteral("HH:mm")),
                       QDateTimeFromDateTime(settings.PeriodEnd).toString(QStringLiteral("HH:mm")),
                       TBackgroundCareDecision::InNoRunPeriod(settings, fClock.CurrentDateTime().time())
                           ? QStringLiteral(" (now)")
                           : QString())
            : QStringLiteral("no no-run period");
    const QDateTime at = fClock.CurrentDateTime();
    const QDateTime due = TBackgroundCareDecision::NextDue(settings, record, at);
    // A due time at or before now, as for a machine never scanned, reads as due now.
    const QString next = !settings.Enabled ? QStringLiteral("none (background care is off)")
                         : due <= at       ? QStringLiteral("due now, when the conditions allow")
                                           : due.toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
                                           QStringLiteral(" or later, when the conditions allow");
    QStringList lines;
    lines << QStringLiteral("Background care: %1")
                 .arg(settings.Enabled ? QStringLiteral("on") : QStringLiteral("off"))
          << QStringLiteral("Background care now: %1").arg(now)
          << QStringLiteral("Background care conditions: %1; %2; %3; %4; %5")
                 .arg(session, power, screen, cpu, period)
          << QStringLiteral("Background care last full scan: %1")
                 .arg(record.Known ? DateText(record.LastScan) : QStringLiteral("unknown"))
          << QStringLiteral("Background care next full scan: %1").arg(next)
          << QStringLiteral("Background care state as of: %1")
                 .arg(fClock.CurrentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const QString error = kg::platform::WriteFileSafely(
        BackgroundCareStatePath(), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), 0644);
    // A write error is logged once per new error text. The empty text after a success resets this,
    // so the same error is logged again if it comes back.
    if (error != fStateError && !error.isEmpty())
        Log(QStringLiteral("the state for kgscan status cannot be written: ") + error);
    fStateError = error;
}
