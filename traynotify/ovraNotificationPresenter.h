#pragma once

#include "traynotify/ovraTrayAlertPresenter.h"

#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QAction;
class QDBusPendingCallWatcher;

inline constexpr char cNotificationsService[] = "org.freedesktop.Notifications";
inline constexpr char cNotificationsPath[] = "/org/freedesktop/Notifications";

// An alert as a desktop notification, for sessions without a tray: the balloon's title and text,
// the alert's image, and the current menu's items as the notification's actions (checkable items
// and separators left out). Choosing an action triggers the menu item. The alert's time-out is
// the notification's and is kept here too, since some services ignore the one they are given;
// where the service offers no actions the text is shown and the time-out ends the alert.
class TNotificationPresenter final : public ITrayAlertPresenter
{
    Q_OBJECT

public:
    TNotificationPresenter(const QDBusConnection& bus, const QStringList& capabilities,
                           const QString& appName);
    ~TNotificationPresenter() override;
    TNotificationPresenter(const TNotificationPresenter&) = delete;
    TNotificationPresenter& operator=(const TNotificationPresenter&) = delete;

    TTrayAlertPath Path() const override { return TTrayAlertPath::tapNotification; }
    void SetIcon(const QIcon& icon) override;
    void SetToolTip(const QString& toolTip) override;
    void SetMenu(QMenu* menu) override;
    void SetVisible(bool visible) override;
    bool IsVisible() const override { return fVisible; }
    void ShowMessage(const TBalloonHint& balloon, const QIcon& image) override;

    // The open notification's id; 0 while none is open (or the service has not answered yet).
    uint NotificationId() const { return fId; }

private slots:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& key);

private:
    void NotifyAnswered(QDBusPendingCallWatcher* call);
    void TimedOut();
    void CloseNotification(uint id);
    void Withdraw(TAlertWithdrawal how);

    QDBusConnection fBus;
    QStringList fCapabilities;
    QString fAppName;
    QPointer<QMenu> fMenu;
    QList<QPointer<QAction>> fOffered;
    bool fVisible = false;
    // The notification on screen; 0 until the service has answered.
    uint fId = 0;
    bool fWithdrawn = false;
    QTimer fTimeout;
};
