/*
 * Gathers the inputs of the background-care decision: settings and the last scan record read from
 * the product's stores, and live machine state from logind, UPower, an X11 full-screen probe and
 * /proc/stat. Every bus query is a blocking Properties.Get on the system bus, bounded by
 * cBusTimeoutMs, so an unresponsive service yields an empty value rather than a hang.
 * TLogindActivity and TUPowerState only re-emit Changed on bus signals; callers then pull fresh
 * values through their getters. The full-screen check runs this same program again as the session
 * user with --probe-fullscreen, which ends in ProbeFullScreen and reports through its exit code.
 * TProcStatCpu keeps a sliding minute of counter samples, and UsagePercent turns them into a load
 * figure.
 */
#include "services/backgroundcare/BackgroundCareSources.h"

#include "avdata/ovraAV2SettingsTool.h"
#include "avdata/ovraAV2StatsTool.h"
#include "avdata/ovraKGDBManager.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"
#include "platform/SafeFiles.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <xcb/xcb.h>

namespace {

const char* const cLogind = "org.freedesktop.login1";
const char* const cSeatPath = "/org/freedesktop/login1/seat/seat0";
const char* const cUPower = "org.freedesktop.UPower";
const char* const cUPowerPath = "/org/freedesktop/UPower";
const char* const cProperties = "org.freedesktop.DBus.Properties";
// A service that does not answer holds the decision up for no longer than this.
constexpr int cBusTimeoutMs = 2000;
// After this many milliseconds the full-screen probe child is killed and the answer is unknown.
constexpr int cProbeTimeoutMs = 3000;
// Samples older than this, measured from the newest one, are dropped, so usage covers about the
// last minute.
constexpr qint64 cCpuWindowMs = 60000;

// Returns an empty QVariant, and sets ok to false, for an error reply, a timeout or a reply
// without arguments. The Get reply wraps the value in a QDBusVariant, which is unwrapped here.
QVariant BusProperty(const QString& service, const QString& path, const QString& interface,
                     const QString& name, bool* ok = nullptr)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(cProperties),
                                                       QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, cBusTimeoutMs);
    const bool answered = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    if (ok)
        *ok = answered;
    if (!answered)
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// Any failed read converts to an empty string, so callers cannot tell a failure from an empty
// property.
QString SessionProperty(const QString& path, const char* name)
{
    return BusProperty(QString::fromLatin1(cLogind), path, QStringLiteral("org.freedesktop.login1.Session"),
                       QString::fromLatin1(name))
        .toString();
}

} // namespace

// The interval is the only value read outside the AM settings object; a missing registry value
// falls back to 24 hours.
TCareSettings LoadCareSettings()
{
    TovraAV2AMSettings am;
    am.Create(nullptr);
    TCareSettings settings;
    settings.Enabled = am.AMEnabled;
    settings.IdleMinutes = am.IdleTimeRequired;
    settings.NoRunPeriod = am.NoRunPeriod;
    settings.PeriodStart = am.PeriodStart;
    settings.PeriodEnd = am.PeriodEnd;
    settings.DontRunOnBattery = am.DontRunOnBatteryPower;
    settings.DontRunOnFullScreen = am.DontRunOnFullScreen;
    settings.CPUUsage = am.CPUUsage;
    settings.CPUThreshold = am.CPUUsageThreshold;
    const qint32 hours = RegistryReadInteger(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\ovra\\AutoMend"),
                                             false, QStringLiteral("FullScanIntervalHours"), 24);
    // A year at most; zero or less would mean scanning without end.
    settings.IntervalHours = hours >= 1 && hours <= 24 * 366 ? hours : 24;
    return settings;
}

// processedSinceInstall is zeroed first so that every early return leaves it at 0; it is written
// only after LastScan has been read.
TScanRecord LoadScanRecord(qint64* processedSinceInstall)
{
    TScanRecord record;
    if (processedSinceInstall)
        *processedSinceInstall = 0;
    if (!QFileInfo::exists(TKGDBManager::GetDatabaseNameVar()))
        return record;
    try {
        TovraAV2StatsTool stats;
        stats.LoadStats();
        // Every stored row has its SinceDate; none read means the statistics were not reached.
        if (stats.InstalledStats().SinceDate() == 0) {
            record.Known = false;
            return record;
        }
        record.LastScan = stats.InstalledStats().LastSystemScan();
        if (processedSinceInstall)
            *processedSinceInstall = stats.InstalledStats().ProcessedCount();
    } catch (const std::exception&) {
        record.Known = false;
    }
    return record;
}

// --- logind ---------------------------------------------------------------------------------

TLogindActivity::TLogindActivity(QObject* parent) : QObject(parent)
{
    // An empty path matches PropertiesChanged from every logind object, not only the seat.
    QDBusConnection bus = QDBusConnection::systemBus();
    // Any object of logind: the seat's active session and the sessions' idle state.
    bus.connect(QString::fromLatin1(cLogind), QString(), QString::fromLatin1(cProperties),
                QStringLiteral("PropertiesChanged"), this, SLOT(OnSignal()));
    // New and removed sessions can change which session is active, so they trigger a new decision
    // as well.
    for (const char* name : {"SessionNew", "SessionRemoved"})
        bus.connect(QString::fromLatin1(cLogind), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QString::fromLatin1(name), this,
                    SLOT(OnSignal()));
}

// Bursts of these signals are passed on unfiltered; the consumer has to coalesce them.
void TLogindActivity::OnSignal()
{
    emit Changed();
}

// Returns an empty string when the bus call fails or when the seat has no active session.
QString TLogindActivity::ActiveSessionPath()
{
    bool ok = false;
    const QVariant active =
        BusProperty(QString::fromLatin1(cLogind), QString::fromLatin1(cSeatPath),
                    QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("ActiveSession"), &ok);
    if (!ok)
        return {};
    // (so): the session id and its object path; "/" when the seat has none.
    const QDBusArgument argument = active.value<QDBusArgument>();
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    // logind reports an empty id or the root path "/" when the seat has no active session.
    if (id.isEmpty() || path.path() == QLatin1String("/"))
        return {};
    return path.path();
}

QString TLogindActivity::SessionType()
{
    const QString path = ActiveSessionPath();
    // Costs two bus calls: one for the path and one for Type.
    return path.isEmpty() ? QString() : SessionProperty(path, "Type");
}

// With no active session, or with a non-graphical one, the defaults of TSessionActivity are
// returned unchanged.
TSessionActivity TLogindActivity::Activity()
{
    TSessionActivity activity;
    const QString path = ActiveSessionPath();
    if (path.isEmpty())
        return activity;
    const QString type = SessionProperty(path, "Type");
    // Console and other non-graphical session types are never treated as idle or in use here.
    activity.Graphical =
        type == QLatin1String("x11") || type == QLatin1String("wayland") || type == QLatin1String("mir");
    if (!activity.Graphical)
        return activity;
    const QString session = QStringLiteral("org.freedesktop.login1.Session");
    bool ok = false;
    const QVariant idle =
        BusProperty(QString::fromLatin1(cLogind), path, session, QStringLiteral("IdleHint"), &ok);
    // A session whose idle state cannot be read is taken as in use.
    activity.Idle = ok && idle.toBool();
    // logind reports microseconds since the epoch; dividing by 1000 gives milliseconds, so
    // 5,000,000 becomes 5,000. A zero, which is also what a failed read gives, leaves IdleSince at
    // its default.
    const quint64 since =
        BusProperty(QString::fromLatin1(cLogind), path, session, QStringLiteral("IdleSinceHint"))
            .toULongLong();
    if (since > 0)
        activity.IdleSince = QDateTime::fromMSecsSinceEpoch(qint64(since / 1000));
    return activity;
}

// --- UPower ---------------------------------------------------------------------------------

TUPowerState::TUPowerState(QObject* parent) : QObject(parent)
{
    QDBusConnection::systemBus().connect(QString::fromLatin1(cUPower), QString::fromLatin1(cUPowerPath),
                                         QString::fromLatin1(cProperties),
                                         QStringLiteral("PropertiesChanged"), this, SLOT(OnSignal()));
}

void TUPowerState::OnSignal()
{
    emit Changed();
}

// A failed read gives false, so unknown power is treated as mains.
bool TUPowerState::OnBattery()
{
    return BusProperty(QString::fromLatin1(cUPower), QString::fromLatin1(cUPowerPath),
                       QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"))
        .toBool();
}

// --- full screen ----------------------------------------------------------------------------

TX11FullScreen::TX11FullScreen(const QString& probeProgram, TLogindActivity& logind)
    : fProbe(probeProgram), fLogind(logind)
{
}

// Session types other than x11 and wayland, including no session at all, count as not full screen.
TFullScreen TX11FullScreen::FullScreen()
{
    const QString type = fLogind.SessionType();
    if (type != QLatin1String("x11") && type != QLatin1String("wayland"))
        return TFullScreen::fsNo;
    kg::platform::TConsoleSession session;
    if (!kg::platform::SystemUserSessions().ActiveConsoleSession(session))
        return TFullScreen::fsNo;
    // "WAYLAND_DISPLAY=" is 16 characters, so size() > 16 requires a non-empty value; this also
    // catches a session of type x11 that runs under a Wayland compositor.
    bool wayland = type == QLatin1String("wayland");
    for (const QString& entry : session.user.environment)
        wayland = wayland || (entry.startsWith(QLatin1String("WAYLAND_DISPLAY=")) && entry.size() > 16);
    if (wayland) {
        // The notice is written once for each object, however often the check runs.
        if (!fWaylandSaid) {
            const QString line =
                QStringLiteral("background care: a Wayland session cannot tell whether a window "
                               "is full screen; that rule does not hold the scan back");
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
            WriteLogLine(GetLogFilePath(QStringLiteral("Common.log")), line);
        }
        fWaylandSaid = true;
        return TFullScreen::fsUnknown;
    }
    kg::platform::TLaunchOptions options;
    const bool other = session.user.uid != ::geteuid();
    // Without the right to become the user the probe could not reach the display anyway.
    if (other && !kg::platform::CallerMayActAsOtherUsers())
        return TFullScreen::fsUnknown;
    options.asUser = &session.user;
    options.noWindow = true;
    pid_t pid = -1;
    // A launch failure is reported as unknown rather than as not full screen.
    if (kg::platform::LaunchProcess(QStringLiteral("\"%1\" --probe-fullscreen").arg(fProbe), options, pid) !=
        0)
        return TFullScreen::fsUnknown;
    int status = 0;
    // Polls every 10 ms; after about 300 rounds the 3000 ms limit is reached, and the child is
    // killed and reaped so that no zombie is left behind. EINTR simply repeats the poll.
    for (int waited = 0;; waited += 10) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return TFullScreen::fsUnknown;
        if (waited >= cProbeTimeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return TFullScreen::fsUnknown;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // A probe that ended by a signal gives no answer.
    if (!WIFEXITED(status))
        return TFullScreen::fsUnknown;
    // These codes mirror ProbeFullScreen: 0 means no full-screen window, 1 means full screen, and
    // 2 means the display could not be reached.
    switch (WEXITSTATUS(status)) {
    case 0:
        return TFullScreen::fsNo;
    case 1:
        return TFullScreen::fsYes;
    default:
        return TFullScreen::fsUnknown;
    }
}

namespace {

// With only_if_exists set to 0 the server creates the atom if it is missing. The reply is malloc'd
// by xcb, which is why it is released with free; NONE is returned when no reply arrives.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

// Runs inside the probe child. It connects to the display named by the inherited environment, and
// its return value becomes the exit code that FullScreen reads.
int ProbeFullScreen()
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Moves the roots iterator forward to the screen that the connection chose as its default.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t active = Atom(connection, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t state = Atom(connection, "_NET_WM_STATE");
    const xcb_atom_t fullScreen = Atom(connection, "_NET_WM_STATE_FULLSCREEN");
    int result = 0;
    // Reads a single 32-bit window id; a value length under 4 bytes means there is no active
    // window, and the result stays 0.
    xcb_get_property_reply_t* activeReply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (activeReply && xcb_get_property_value_length(activeReply) >= 4) {
        const xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(activeReply));
        // At most 64 states: a window claiming more is not worth reading further.
        xcb_get_property_reply_t* stateReply =
            window == XCB_WINDOW_NONE
                ? nullptr
                : xcb_get_property_reply(connection,
                                         xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 64),
                                         nullptr);
        if (stateReply) {
            // The length is in bytes, so dividing by 4 gives the number of atoms.
            const int count = xcb_get_property_value_length(stateReply) / 4;
            const xcb_atom_t* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(stateReply));
            for (int i = 0; i < count; ++i) {
                if (atoms[i] == fullScreen)
                    result = 1;
            }
        }
        std::free(stateReply);
    }
    std::free(activeReply);
    xcb_disconnect(connection);
    return result;
}

// --- CPU ------------------------------------------------------------------------------------

TProcStatCpu::TProcStatCpu(const IClock& clock) : fClock(clock) {}

// Only the aggregate "cpu " line, the first line of /proc/stat, is used. A failed read or an
// unexpected format adds no sample, and UsagePercent then works from the samples already kept.
void TProcStatCpu::Sample()
{
    const kg::platform::TReadResult read =
        kg::platform::ReadSmallFile(kg::platform::MachinePath(QStringLiteral("/proc/stat")), 1 << 20);
    if (read.outcome != kg::platform::TReadOutcome::roRead)
        return;
    const QByteArray first = read.data.left(read.data.indexOf('\n'));
    if (!first.startsWith("cpu "))
        return;
    const QList<QByteArray> fields = first.simplified().split(' ');
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    if (fields.size() < 5)
        return;
    TSample sample;
    sample.At = fClock.MonotonicMs();
    // Fields 1 to 8 are summed into Total; Busy leaves out idle (4) and iowait (5). For "cpu 100 0
    // 50 800 50 0 0 0" that gives Total 1000 and Busy 150. One field that cannot be parsed drops
    // the whole sample.
    for (int i = 1; i < fields.size() && i <= 8; ++i) {
        bool ok = false;
        const quint64 value = fields[i].toULongLong(&ok);
        if (!ok)
            return;
        sample.Total += value;
        if (i != 4 && i != 5)
            sample.Busy += value;
    }
    fSamples.push_back(sample);
    // The newest sample is always kept, so the window never becomes empty once a read has
    // succeeded.
    while (fSamples.size() > 1 && sample.At - fSamples.front().At > cCpuWindowMs)
        fSamples.pop_front();
}

// Returns -1 when nothing is known. For example, oldest Total 1000 and Busy 150 against newest
// Total 1400 and Busy 250 gives 100 × 100 / 400 = 25%.
double TProcStatCpu::UsagePercent()
{
    if (fSamples.empty())
        return -1;
    const TSample& newest = fSamples.back();
    const TSample& oldest = fSamples.front();
    if (fSamples.size() > 1 && newest.Total > oldest.Total && newest.Busy >= oldest.Busy)
        return 100.0 * double(newest.Busy - oldest.Busy) / double(newest.Total - oldest.Total);
    // With a single sample, or with counters that did not advance, the figure falls back to the
    // ratio since boot taken from the newest sample.
    if (newest.Total == 0)
        return -1;
    return 100.0 * double(newest.Busy) / double(newest.Total);
}
