#pragma once

// How an alert reaches the user. The tray icon of the window (TovraTrayIcon) keeps the alert's
// state - image list, hint, menu, balloon - and hands it to one presenter, chosen at start-up
// from what the desktop offers:
//
//   StatusNotifierItem host on the session bus  -> tapStatusNotifier (Qt's D-Bus tray icon,
//                                                   menu exported over D-Bus, balloon as a
//                                                   desktop notification)
//   XEmbed system tray on the X display          -> tapXEmbedTray (docked icon, balloon window)
//   only org.freedesktop.Notifications           -> tapNotification (the alert is a
//                                                   notification; menu items become its actions)
//
// On the notification path nothing stays on screen once the notification has gone, so its end
// is the alert's end: AlertWithdrawn tells the window whether it timed out or was dismissed.

#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QMenu;

enum class TBalloonHintIcon
{
    bitNone,
    bitInfo,
    bitWarning,
    bitError
};

// What a balloon says; the tray icon keeps the last one so the window's logic can be checked
// without a screen.
struct TBalloonHint
{
    QString Title;
    QString Text;
    TBalloonHintIcon Icon = TBalloonHintIcon::bitNone;
    int TimeoutSecs = 0;
};

enum class TTrayAlertPath
{
    tapXEmbedTray,
    tapStatusNotifier,
    tapNotification
};

// "XEmbed tray", "status-notifier" or "notification", as the log names them.
QString TrayAlertPathName(TTrayAlertPath path);

enum class TAlertWithdrawal
{
    awTimedOut,
    awDismissed
};

// Icon clicks, as QSystemTrayIcon reports them.
enum class TTrayActivation
{
    ttaContext,
    ttaTrigger,
    ttaDoubleClick,
    ttaMiddleClick,
    ttaOther
};

class ITrayAlertPresenter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~ITrayAlertPresenter() override = default;

    virtual TTrayAlertPath Path() const = 0;
    virtual void SetIcon(const QIcon& icon) = 0;
    virtual void SetToolTip(const QString& toolTip) = 0;
    // The menu whose items are the alert's choices; null for none. It must outlive its use.
    virtual void SetMenu(QMenu* menu) = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool IsVisible() const = 0;
    // Texts are plain: a presenter whose display reads markup escapes them.
    virtual void ShowMessage(const TBalloonHint& balloon, const QIcon& image) = 0;

signals:
    void MessageClicked();
    void Activated(TTrayActivation reason);
    // Only where the message is the whole alert (the notification path).
    void AlertWithdrawn(TAlertWithdrawal how);
};

// Whether the desktop notification service reads markup in bodies and offers actions.
struct TNotificationServer
{
    bool Present = false;
    QStringList Capabilities;
    bool BodyMarkup() const { return Capabilities.contains(QStringLiteral("body-markup")); }
    bool Actions() const { return Capabilities.contains(QStringLiteral("actions")); }
};

// What the session offers, asked once at start-up.
struct TDesktopAlertServices
{
    bool StatusNotifierHost = false;
    bool XEmbedTray = false;
    TNotificationServer Notifications;
};

TDesktopAlertServices ProbeDesktopAlertServices();

// The first usable path of the table above; with none usable, the XEmbed tray, whose icon docks
// should a tray appear later.
TTrayAlertPath ChooseTrayAlertPath(const TDesktopAlertServices& services);

// The presenter for a path. appName names the program to the notification service.
std::unique_ptr<ITrayAlertPresenter>
CreateTrayAlertPresenter(TTrayAlertPath path, const TDesktopAlertServices& services, const QString& appName);

// Markup-safe text for a display that reads markup.
QString EscapeNotificationMarkup(const QString& text);
