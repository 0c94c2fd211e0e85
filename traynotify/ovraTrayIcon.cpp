/*
 * Builds tray icon frames from paired 16- and 32-pixel resource strips and drives an alert
 * presenter with them. TovraTrayIcon uses the presenter it is given, or creates and owns one for
 * the desktop session, and passes each setting to it: icon, tool tip, menu, visibility and
 * balloon. A timer steps the shown frame through the image list, wraps at its end and reports each
 * step through IconCycled. Presenter clicks and withdrawals are forwarded as signals. A trigger
 * activation opens the popup menu at the cursor when the icon is enabled and left popups are on.
 */
#include "traynotify/ovraTrayIcon.h"

#include <QCursor>
#include <QMenu>
#include <QPixmap>

// Frame i is the square at x = i*16 of the small strip plus the square at x = i*32 of the large
// one. With count 4, a small strip 48 wide and a large one 128 wide, frame 3 gets only its
// 32-pixel size.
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
        // Neither strip reaches this frame, so no later frame can be cut either; stopping keeps
        // the list free of gaps.
        if (icon.isNull())
            break;
        list.fImages.append(icon);
    }
    return list;
}

QIcon TovraImageList::Image(int index) const
{
    // An index out of range gives a null icon, which callers can hand on without a check.
    if (index < 0 || index >= Count())
        return QIcon();
    return fImages.at(index);
}

TovraTrayIcon::TovraTrayIcon(QObject* owner, ITrayAlertPresenter* presenter) : QObject(owner)
{
    fPresenter = presenter;
    if (fPresenter == nullptr) {
        // Only a missing presenter triggers the probe; fOwnPresenter keeps the created one alive,
        // and fPresenter points at whichever presenter is in use.
        const TDesktopAlertServices services = ProbeDesktopAlertServices();
        fOwnPresenter =
            CreateTrayAlertPresenter(ChooseTrayAlertPath(services), services, QStringLiteral("Keel Guard"));
        fPresenter = fOwnPresenter.get();
    }
    // The timer is only configured here and starts only through SetCycleIcons(true).
    fCycleTimer.setInterval(fCycleInterval);
    connect(&fCycleTimer, &QTimer::timeout, this, &TovraTrayIcon::NextIcon);
    connect(fPresenter, &ITrayAlertPresenter::MessageClicked, this, &TovraTrayIcon::BalloonHintClicked);
    connect(fPresenter, &ITrayAlertPresenter::Activated, this, &TovraTrayIcon::Activated);
    connect(fPresenter, &ITrayAlertPresenter::AlertWithdrawn, this, &TovraTrayIcon::AlertWithdrawn);
}

TovraTrayIcon::~TovraTrayIcon() = default;

void TovraTrayIcon::SetIconList(const TovraImageList* list)
{
    fIconList = list;
    // Restarting at 0 means a shorter new list is never indexed past its end.
    fIconIndex = 0;
    ShowCurrentImage();
}

void TovraTrayIcon::SetIconIndex(int index)
{
    // Any index is accepted. ShowCurrentImage resets one out of range, so index 7 on a 3-image
    // list shows image 0 and IconIndex then reads 0.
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
    fPresenter->SetToolTip(hint);
}

void TovraTrayIcon::SetPopupMenu(QMenu* menu)
{
    fPopupMenu = menu;
    fPresenter->SetMenu(menu);
}

void TovraTrayIcon::SetVisible(bool visible)
{
    fPresenter->SetVisible(visible);
}

bool TovraTrayIcon::Visible() const
{
    return fPresenter->IsVisible();
}

void TovraTrayIcon::ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon,
                                    int timeoutSecs)
{
    // The balloon is kept for LastBalloon and carries the list's first image, or a null icon when
    // no list is set.
    fLastBalloon = TBalloonHint{title, text, icon, timeoutSecs};
    const QIcon image = fIconList != nullptr ? fIconList->Image(0) : QIcon();
    fPresenter->ShowMessage(fLastBalloon, image);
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
    // The index wraps: with 3 images, index 2 steps to 0.
    fIconIndex = (fIconIndex + 1) % count;
    ShowCurrentImage();
    emit IconCycled(fIconIndex);
}

void TovraTrayIcon::ShowCurrentImage()
{
    if (fIconList == nullptr || fIconList->Count() == 0)
        return;
    // The clamp writes back to fIconIndex, so IconIndex always names the image actually shown.
    if (fIconIndex < 0 || fIconIndex >= fIconList->Count())
        fIconIndex = 0;
    fPresenter->SetIcon(fIconList->Image(fIconIndex));
}

void TovraTrayIcon::Activated(TTrayActivation reason)
{
    // A disabled icon ignores every activation, and only the trigger kind with LeftPopup set opens
    // the menu here.
    if (!fEnabled)
        return;
    if (reason == TTrayActivation::ttaTrigger && fLeftPopup)
        PopupAtCursor();
}
