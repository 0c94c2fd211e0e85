/*
 * Probes the session for the ways an alert can be shown, chooses one and builds the presenter for
 * it. ProbeDesktopAlertServices asks the session bus for a StatusNotifier host and a notification
 * service with its capabilities, and asks Qt whether an XEmbed tray exists. ChooseTrayAlertPath
 * ranks those results, and CreateTrayAlertPresenter returns TNotificationPresenter or
 * TSystemTrayPresenter, which wraps a QSystemTrayIcon. On the XEmbed path a balloon is held back
 * until the icon is docked or the wait runs out. Each probe call blocks for at most
 * cProbeTimeoutMs.
 */
#include "traynotify/ovraTrayAlertPresenter.h"

#include "traynotify/ovraNotificationPresenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

// A balloon waits at most 3000 ms, polled every 10 ms, so about 300 polls at most.
constexpr int cDockWaitMs = 3000;
constexpr int cDockPollMs = 10;
constexpr int cProbeTimeoutMs = 3000;

const QString cWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// QSystemTrayIcon serves both tray paths: Qt itself docks through XEmbed or registers a
// StatusNotifierItem, by the same test ProbeDesktopAlertServices makes.
class TSystemTrayPresenter final : public ITrayAlertPresenter
{
public:
    TSystemTrayPresenter(TTrayAlertPath path, bool escapeBody) : fPath(path), fEscapeBody(escapeBody)
    {
        // Parented to the presenter, so it is deleted along with it.
        fIcon = new QSystemTrayIcon(this);
        connect(fIcon, &QSystemTrayIcon::messageClicked, this, &ITrayAlertPresenter::MessageClicked);
        connect(fIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            switch (reason) {
            case QSystemTrayIcon::Context:
                emit Activated(TTrayActivation::ttaContext);
                break;
            case QSystemTrayIcon::Trigger:
                emit Activated(TTrayActivation::ttaTrigger);
                break;
            case QSystemTrayIcon::DoubleClick:
                emit Activated(TTrayActivation::ttaDoubleClick);
                break;
            case QSystemTrayIcon::MiddleClick:
                emit Activated(TTrayActivation::ttaMiddleClick);
                break;
            default:
                emit Activated(TTrayActivation::ttaOther);
                break;
            }
        });
    }
    TSystemTrayPresenter(const TSystemTrayPresenter&) = delete;
    TSystemTrayPresenter& operator=(const TSystemTrayPresenter&) = delete;

    TTrayAlertPath Path() const override { return fPath; }
    void SetIcon(const QIcon& icon) override { fIcon->setIcon(icon); }
    void SetToolTip(const QString& toolTip) override { fIcon->setToolTip(toolTip); }
    void SetMenu(QMenu* menu) override { fIcon->setContextMenu(menu); }
    void SetVisible(bool visible) override { fIcon->setVisible(visible); }
    bool IsVisible() const override { return fIcon->isVisible(); }

    void ShowMessage(const TBalloonHint& balloon, const QIcon& /*image*/) override
    {
        // A new message replaces one still waiting, and the wait starts over.
        fPending = balloon;
        fBalloonPending = true;
        fDockWait.start();
        ShowPendingMessage();
    }

private:
    void ShowPendingMessage()
    {
        if (!fBalloonPending)
            return;
        // A balloon shown before the tray host has docked the icon points at the screen's
        // corner; wait for the icon's place, but not for ever. A status-notifier item has no
        // place of its own: its balloon is a notification.
        if (fPath == TTrayAlertPath::tapXEmbedTray) {
            const QRect place = fIcon->geometry();
            // A geometry at (0,0), such as (0,0,22,22), counts as not yet docked.
            const bool docked = place.isValid() && place.topLeft() != QPoint(0, 0);
            // A hidden icon or a missing tray shows the balloon at once instead of waiting.
            if (fIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() && !docked &&
                fDockWait.elapsed() < cDockWaitMs) {
                // With this as context, a pending poll is dropped if the presenter is destroyed.
                QTimer::singleShot(cDockPollMs, this, [this]() { ShowPendingMessage(); });
                return;
            }
        }
        // A second ShowMessage during a wait starts a second poll chain; whichever shows first
        // clears the flag, and the other returns at the check above.
        fBalloonPending = false;
        QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
        switch (fPending.Icon) {
        case TBalloonHintIcon::bitInfo:
            kind = QSystemTrayIcon::Information;
            break;
        case TBalloonHintIcon::bitWarning:
            kind = QSystemTrayIcon::Warning;
            break;
        case TBalloonHintIcon::bitError:
            kind = QSystemTrayIcon::Critical;
            break;
        case TBalloonHintIcon::bitNone:
            break;
        }
        const QString text = fEscapeBody ? EscapeNotificationMarkup(fPending.Text) : fPending.Text;
        // QSystemTrayIcon takes its time-out in milliseconds.
        fIcon->showMessage(fPending.Title, text, kind, fPending.TimeoutSecs * 1000);
    }

    QSystemTrayIcon* fIcon = nullptr;
    TTrayAlertPath fPath;
    bool fEscapeBody;
    TBalloonHint fPending;
    bool fBalloonPending = false;
    QElapsedTimer fDockWait;
};

bool StatusNotifierHostRegistered(const QDBusConnection& bus)
{
    QDBusConnectionInterface* names = bus.interface();
    // An unregistered watcher gives false without the property call.
    if (names == nullptr || !names->isServiceRegistered(cWatcherService).value())
        return false;
    QDBusInterface properties(cWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                              QStringLiteral("org.freedesktop.DBus.Properties"), bus);
    properties.setTimeout(cProbeTimeoutMs);
    const QDBusReply<QDBusVariant> reply = properties.call(QStringLiteral("Get"), cWatcherService,
                                                           QStringLiteral("IsStatusNotifierHostRegistered"));
    // A time-out, an error or a reply that is not true all give false.
    return reply.isValid() && reply.value().variant().toBool();
}

TNotificationServer ProbeNotificationServer(const QDBusConnection& bus)
{
    // Present stays false and Capabilities empty unless GetCapabilities answers.
    TNotificationServer server;
    QDBusConnectionInterface* names = bus.interface();
    if (names == nullptr)
        return server;
    const QString service = QString::fromLatin1(cNotificationsService);
    // An activatable service starts on the first call; asking its capabilities is that call.
    if (!names->isServiceRegistered(service).value() &&
        !names->activatableServiceNames().value().contains(service))
        return server;
    QDBusInterface notifications(service, QString::fromLatin1(cNotificationsPath), service, bus);
    notifications.setTimeout(cProbeTimeoutMs);
    const QDBusReply<QStringList> reply = notifications.call(QStringLiteral("GetCapabilities"));
    if (!reply.isValid())
        return server;
    server.Present = true;
    server.Capabilities = reply.value();
    // dunst reads markup in bodies without announcing it; its texts are escaped like any other
    // that does.
    const QDBusMessage information = notifications.call(QStringLiteral("GetServerInformation"));
    if (information.type() == QDBusMessage::ReplyMessage && !information.arguments().isEmpty() &&
        information.arguments().first().toString() == QStringLiteral("dunst") && !server.BodyMarkup())
        server.Capabilities.append(QStringLiteral("body-markup"));
    return server;
}

} // namespace

QString TrayAlertPathName(TTrayAlertPath path)
{
    switch (path) {
    case TTrayAlertPath::tapXEmbedTray:
        return QStringLiteral("XEmbed tray");
    case TTrayAlertPath::tapStatusNotifier:
        return QStringLiteral("status-notifier");
    case TTrayAlertPath::tapNotification:
        return QStringLiteral("notification");
    }
    // Reached only for a value outside the enumeration.
    return QString();
}

TDesktopAlertServices ProbeDesktopAlertServices()
{
    TDesktopAlertServices services;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        services.StatusNotifierHost = StatusNotifierHostRegistered(bus);
        services.Notifications = ProbeNotificationServer(bus);
    }
    // Only when no host is found, because Qt registers a status-notifier item when there is one.
    services.XEmbedTray = !services.StatusNotifierHost && QSystemTrayIcon::isSystemTrayAvailable();
    return services;
}

TTrayAlertPath ChooseTrayAlertPath(const TDesktopAlertServices& services)
{
    if (services.StatusNotifierHost)
        return TTrayAlertPath::tapStatusNotifier;
    if (services.XEmbedTray)
        return TTrayAlertPath::tapXEmbedTray;
    if (services.Notifications.Present)
        return TTrayAlertPath::tapNotification;
    return TTrayAlertPath::tapXEmbedTray;
}

std::unique_ptr<ITrayAlertPresenter>
CreateTrayAlertPresenter(TTrayAlertPath path, const TDesktopAlertServices& services, const QString& appName)
{
    switch (path) {
    case TTrayAlertPath::tapNotification:
        // The presenter reads "actions" and "body-markup" from these capabilities itself.
        return std::make_unique<TNotificationPresenter>(QDBusConnection::sessionBus(),
                                                        services.Notifications.Capabilities, appName);
    case TTrayAlertPath::tapStatusNotifier:
        // Qt hands the balloon's text to the notification service as it is.
        return std::make_unique<TSystemTrayPresenter>(path, services.Notifications.BodyMarkup());
    case TTrayAlertPath::tapXEmbedTray:
        break;
    }
    return std::make_unique<TSystemTrayPresenter>(TTrayAlertPath::tapXEmbedTray, false);
}

QString EscapeNotificationMarkup(const QString& text)
{
    // Replaces <, >, & and " with entities: "a<b & c" becomes "a&lt;b &amp; c".
    return text.toHtmlEscaped();
}
