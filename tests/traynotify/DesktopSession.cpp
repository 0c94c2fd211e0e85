/*
 * Builds a throwaway desktop session on a private bus. It writes a bus configuration, starts
 * dbus-daemon and reads its address, then starts dunst and, on request, a StatusNotifierItem
 * watcher and host. Each step is awaited by polling the bus for the name or registration it
 * brings. Start must succeed before Bus, DisplayedNotifications or InvokeAction mean anything. One
 * temporary folder holds the configurations, the helpers' logs and the pick and menu files through
 * which InvokeAction and OfferedActions talk to the script dunst runs.
 */
#include "tests/traynotify/DesktopSession.h"

#include "tests/traynotify/TrayDisplay.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QUuid>

#include <cstdlib>

namespace kg::test {

namespace {

// Milliseconds allowed in Start for each awaited bus name or host registration.
constexpr int cStartWaitMs = 30000;

// Permissions are set after close so they apply to the written file; executable means owner read,
// write and run only.
bool WriteTextFile(const QString& path, const QByteArray& text, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

// The process is asked to end with SIGTERM, then killed after 5 s. A process never started returns
// at once, so the destructor may call this on every member.
void Stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Answers -1 when dunstctl did not finish in 10 s, including when it never started, and -1 when it
// crashed. Otherwise it answers dunstctl's exit code. Output is read only when asked for.
int RunDunstctl(const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess dunstctl;
    dunstctl.start(QStringLiteral("dunstctl"), arguments);
    if (!dunstctl.waitForFinished(10000))
        return -1;
    if (output != nullptr)
        *output = dunstctl.readAllStandardOutput();
    return dunstctl.exitStatus() == QProcess::NormalExit ? dunstctl.exitCode() : -1;
}

} // namespace

TDesktopSession::TDesktopSession(bool statusNotifierHost)
    : fStatusNotifierHost(statusNotifierHost),
      fConnectionName(QStringLiteral("kg-desktop-") + QUuid::createUuid().toString(QUuid::Id128))
{
}

TDesktopSession::~TDesktopSession()
{
    // The named connection is dropped first and the bus daemon stopped last, so the helpers lose
    // the bus only after being asked to stop.
    QDBusConnection::disconnectFromBus(fConnectionName);
    Stop(fHost);
    Stop(fWatcher);
    Stop(fDunst);
    Stop(fDaemon);
}

QString TDesktopSession::Start()
{
    if (!fDir.isValid())
        return QStringLiteral("no temporary folder");
    // No service folder: nothing starts on the bus unless the test starts it.
    const QString config = fDir.filePath(QStringLiteral("bus.conf"));
    // The bus listens on a fresh socket in the temporary folder, and its policy allows any send,
    // any name owner and eavesdropping, so helpers may take any name.
    if (!WriteTextFile(
            config,
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                           "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                .arg(fDir.path())
                .toUtf8()))
        return QStringLiteral("cannot write the bus configuration");
    // --print-address writes the address as the first line of standard output; standard error is
    // discarded.
    fDaemon.setStandardErrorFile(QProcess::nullDevice());
    fDaemon.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"),
                   QStringLiteral("--nofork")});
    if (!fDaemon.waitForStarted(10000))
        return QStringLiteral("dbus-daemon did not start");
    // The loop waits until a whole line has arrived, so a partial address is never used.
    while (!fDaemon.canReadLine()) {
        if (!fDaemon.waitForReadyRead(10000))
            return QStringLiteral("the bus printed no address");
    }
    fAddress = QString::fromUtf8(fDaemon.readLine()).trimmed();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", fAddress.toUtf8().constData(), 1);
    // The connection is registered under fConnectionName so Bus() can find it again. The UUID in
    // the name keeps two sessions in one process apart.
    const QDBusConnection bus = QDBusConnection::connectToBus(fAddress, fConnectionName);
    if (!bus.isConnected())
        return QStringLiteral("cannot connect to the private bus");

    const QString pick = fDir.filePath(QStringLiteral("pick"));
    const QString menu = fDir.filePath(QStringLiteral("menu"));
    const QString script = fDir.filePath(QStringLiteral("pick-action"));
    // The script saves the menu dunst sends on its standard input to menu, then prints the first
    // line containing the text in pick. grep -F matches that text literally, and dunst takes the
    // printed line as the choice.
    if (!WriteTextFile(script,
                       QStringLiteral("#!/bin/sh\ncat > '%1'\ngrep -F -- \"$(cat '%2')\" '%1' | head -n 1\n")
                           .arg(menu, pick)
                           .toUtf8(),
                       true))
        return QStringLiteral("cannot write the menu script");
    const QString dunstrc = fDir.filePath(QStringLiteral("dunstrc"));
    // dmenu makes dunst run that script as its menu program.
    if (!WriteTextFile(dunstrc, QStringLiteral("[global]\n    dmenu = %1\n    font = DejaVu Sans 10\n"
                                               "    width = 420\n    offset = 12x12\n")
                                    .arg(script)
                                    .toUtf8()))
        return QStringLiteral("cannot write the dunst configuration");
    if (!StartHelper(fDunst, QStringLiteral("dunst"), {QStringLiteral("-config"), dunstrc}))
        return QStringLiteral("dunst did not start");
    QDBusConnectionInterface* names = bus.interface();
    // A started dunst is not yet ready; readiness is judged by its name appearing on the bus.
    if (!WaitUntil(
            [names]() {
                return names->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
            },
            cStartWaitMs))
        return QStringLiteral("dunst did not take org.freedesktop.Notifications");

    if (!fStatusNotifierHost)
        return QString();
    if (!StartHelper(fWatcher, QStringLiteral("status-notifier-watcher"), {}))
        return QStringLiteral("status-notifier-watcher did not start");
    // The host registers with the watcher once, when it starts.
    if (!WaitUntil(
            [names]() {
                return names->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
            },
            cStartWaitMs))
        return QStringLiteral("status-notifier-watcher did not take its name");
    // The host is started only once the watcher owns its name. Its 24-pixel size matches the panel
    // height TTrayDisplay reserves.
    if (!StartHelper(fHost, QStringLiteral("gtk-sni-tray-standalone"),
                     {QStringLiteral("--bottom"), QStringLiteral("--end"), QStringLiteral("--size"),
                      QStringLiteral("24")}))
        return QStringLiteral("gtk-sni-tray-standalone did not start");
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    // Reads the watcher's IsStatusNotifierHostRegistered through Properties.Get. An error reply, a
    // reply without arguments or a false value all count as not yet.
    const auto hostRegistered = [&watcher]() {
        const QDBusMessage reply = watcher.connection().call(
            QDBusMessage::createMethodCall(watcher.service(), watcher.path(),
                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("Get"))
            << watcher.interface() << QStringLiteral("IsStatusNotifierHostRegistered"));
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().first().value<QDBusVariant>().variant().toBool();
    };
    if (!WaitUntil(hostRegistered, cStartWaitMs))
        return QStringLiteral("no status-notifier host registered with the watcher");
    return QString();
}

// Standard error goes to <folder>/<program>.log, for example dunst.log. Only the start is awaited
// here, not readiness.
bool TDesktopSession::StartHelper(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(fDir.filePath(program + QStringLiteral(".log")));
    process.start(program, arguments);
    return process.waitForStarted(10000);
}

// Looks the connection up by name on each call; it stops working once the session is destroyed.
QDBusConnection TDesktopSession::Bus() const
{
    return QDBusConnection(fConnectionName);
}

// Trimmed output such as "2\n" gives 2; a failed dunstctl or output that is not a number gives -1.
int TDesktopSession::DisplayedNotifications() const
{
    QByteArray output;
    if (RunDunstctl({QStringLiteral("count"), QStringLiteral("displayed")}, &output) != 0)
        return -1;
    bool ok = false;
    const int count = output.trimmed().toInt(&ok);
    return ok ? count : -1;
}

bool TDesktopSession::InvokeAction(const QString& label)
{
    // The old menu record is removed first, so the wait below cannot succeed on a menu left by an
    // earlier call.
    QFile::remove(fDir.filePath(QStringLiteral("menu")));
    // The label goes to pick before dunstctl asks dunst for the actions of the notification at
    // position 0, which dunst hands to the script.
    if (!WriteTextFile(fDir.filePath(QStringLiteral("pick")), label.toUtf8()) ||
        RunDunstctl({QStringLiteral("action"), QStringLiteral("0")}) != 0)
        return false;
    // dunst runs the menu program on its own; the offer is complete once its record exists.
    return WaitUntil([this, &label]() { return OfferedActions().join(QLatin1Char('\n')).contains(label); },
                     10000);
}

// A missing menu file gives an empty list.
QStringList TDesktopSession::OfferedActions() const
{
    QFile file(fDir.filePath(QStringLiteral("menu")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Lines read "#<label> (<summary>) [<id>,<key>]".
    QStringList labels;
    // Lines not starting with '#' are skipped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.startsWith('#'))
            continue;
        const QString text = QString::fromUtf8(line.mid(1));
        // The cut is at the last " (", so "#Open (Update ready) [3,open]" gives "Open", while a
        // label that itself holds " (" keeps that part.
        const qsizetype cut = text.lastIndexOf(QStringLiteral(" ("));
        labels << (cut < 0 ? text : text.left(cut));
    }
    return labels;
}

} // namespace kg::test
