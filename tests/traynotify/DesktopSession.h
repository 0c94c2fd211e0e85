#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kg::test {

// The session services of a desktop, for tests on a private display (TTrayDisplay): a private
// session bus, a real notification daemon (dunst) on it and, on request, a StatusNotifierItem
// watcher and host. Start() points DBUS_SESSION_BUS_ADDRESS at the bus, so programs the test
// starts use it; the destructor stops everything it started.
//
// dunst's context menu is how a person picks a notification's action; here its menu program is
// a script that records the offered lines and picks the one the test names.
class TDesktopSession final
{
public:
    explicit TDesktopSession(bool statusNotifierHost);
    ~TDesktopSession();
    TDesktopSession(const TDesktopSession&) = delete;
    TDesktopSession& operator=(const TDesktopSession&) = delete;

    // Empty on success, else what failed.
    QString Start();
    QDBusConnection Bus() const;

    // Notifications on screen now, as dunst counts them; -1 when dunstctl failed.
    int DisplayedNotifications() const;
    // Picks the action whose label contains the text from the first notification's menu; true
    // when dunst offered such an action.
    bool InvokeAction(const QString& label);
    // The labels of the actions the last InvokeAction was offered.
    QStringList OfferedActions() const;

private:
    bool StartHelper(QProcess& process, const QString& program, const QStringList& arguments);

    bool fStatusNotifierHost;
    QTemporaryDir fDir;
    QProcess fDaemon;
    QProcess fDunst;
    QProcess fWatcher;
    QProcess fHost;
    QString fAddress;
    QString fConnectionName;
};

} // namespace kg::test
