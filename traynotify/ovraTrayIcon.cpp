#include "traynotify/ovraTrayIcon.h"

#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

constexpr int cDockWaitMs = 3000;
constexpr int cDockPollMs = 10;

} // namespace

TovraImageList TovraImageList::FromResource(const QString& name, int count)
{
    TovraImageList list;
    list.fName = name;
    const QPixmap small(QStringLiteral(":/traynotify/%1_16.png").arg(name));
    const QPixmap large(QStringLiteral(":/traynotify/%1_32.png").arg(name));
    for (int i = 0; i < count; ++i) {
        QIcon icon;
        if (small.width() >= (i + 1) * 16)
            icon.addPixmap(small.copy(i * 16, 0, 16, 16));
        if (large.width() >= (i + 1) * 32)
            icon.addPixmap(large.copy(i * 32, 0, 32, 32));
        if (icon.isNull())
            break;
        list.fImages.append(icon);
    }
    return list;
}

QIcon TovraImageList::Image(int index) const
{
    if (index < 0 || index >= Count())
        return QIcon();
    return fImages.at(index);
}

TovraTrayIcon::TovraTrayIcon(QObject* owner) : QObject(owner), fIcon(new QSystemTrayIcon(this))
{
    fCycleTimer.setInterval(fCycleInterval);
    connect(&fCycleTimer, &QTimer::timeout, this, &TovraTrayIcon::NextIcon);
    connect(fIcon, &QSystemTrayIcon::messageClicked, this, &TovraTrayIcon::BalloonHintClicked);
    connect(fIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { Activated(reason); });
}

TovraTrayIcon::~TovraTrayIcon() = default;

void TovraTrayIcon::SetIconList(const TovraImageList* list)
{
    fIconList = list;
    fIconIndex = 0;
    ShowCurrentImage();
}

void TovraTrayIcon::SetIconIndex(int index)
{
    fIconIndex = index;
    ShowCurrentImage();
}

void TovraTrayIcon::SetCycleIcons(bool cycle)
{
    fCycleIcons = cycle;
    if (cycle)
        fCycleTimer.start();
    else
        fCycleTimer.stop();
}

void TovraTrayIcon::SetCycleInterval(int ms)
{
    fCycleInterval = ms;
    fCycleTimer.setInterval(ms);
}

void TovraTrayIcon::SetHint(const QString& hint)
{
    fHint = hint;
    fIcon->setToolTip(hint);
}

void TovraTrayIcon::SetPopupMenu(QMenu* menu)
{
    fPopupMenu = menu;
    fIcon->setContextMenu(menu);
}

void TovraTrayIcon::SetVisible(bool visible)
{
    fIcon->setVisible(visible);
}

bool TovraTrayIcon::Visible() const
{
    return fIcon->isVisible();
}

void TovraTrayIcon::ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon,
                                    int timeoutSecs)
{
    fLastBalloon = TBalloonHint{title, text, icon, timeoutSecs};
    fBalloonPending = true;
    fDockWait.start();
    ShowPendingBalloon();
}

void TovraTrayIcon::ShowPendingBalloon()
{
    if (!fBalloonPending)
        return;
    // A balloon shown before the tray host has docked the icon points at the screen's corner;
    // wait for the icon's place, but not for ever.
    const QRect place = fIcon->geometry();
    const bool docked = place.isValid() && place.topLeft() != QPoint(0, 0);
    if (fIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() && !docked &&
        fDockWait.elapsed() < cDockWaitMs) {
        QTimer::singleShot(cDockPollMs, this, &TovraTrayIcon::ShowPendingBalloon);
        return;
    }
    fBalloonPending = false;
    const TBalloonHint& balloon = fLastBalloon;
    QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
    switch (balloon.Icon) {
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
    fIcon->showMessage(balloon.Title, balloon.Text, kind, balloon.TimeoutSecs * 1000);
}

void TovraTrayIcon::PopupAtCursor()
{
    // A click on the icon while the balloon shows arrives as a balloon click and an icon click;
    // the menu must open once.
    if (fPopupMenu == nullptr || fPopupMenu->isVisible())
        return;
    fPopupMenu->popup(QCursor::pos());
}

void TovraTrayIcon::NextIcon()
{
    const int count = fIconList != nullptr ? fIconList->Count() : 0;
    if (count == 0)
        return;
    fIconIndex = (fIconIndex + 1) % count;
    ShowCurrentImage();
    emit IconCycled(fIconIndex);
}

void TovraTrayIcon::ShowCurrentImage()
{
    if (fIconList == nullptr || fIconList->Count() == 0)
        return;
    if (fIconIndex < 0 || fIconIndex >= fIconList->Count())
        fIconIndex = 0;
    fIcon->setIcon(fIconList->Image(fIconIndex));
}

void TovraTrayIcon::Activated(int reason)
{
    if (!fEnabled)
        return;
    if (reason == QSystemTrayIcon::Trigger && fLeftPopup)
        PopupAtCursor();
}
