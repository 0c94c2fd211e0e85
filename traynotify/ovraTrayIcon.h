#pragma once

#include "traynotify/ovraTrayAlertPresenter.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class QMenu;

// A named list of equally sized pictures, each picture held at 16 x 16 and 32 x 32 so the tray
// host can pick the size it docks at.
class TovraImageList final
{
public:
    TovraImageList() = default;
    // Cuts the resource strips ":/traynotify/<name>_16.png" and "_32.png" into count frames.
    // Missing or short strips give fewer images, never a crash: the icon then simply shows less.
    static TovraImageList FromResource(const QString& name, int count);

    const QString& Name() const { return fName; }
    int Count() const { return static_cast<int>(fImages.size()); }
    QIcon Image(int index) const;

private:
    QString fName;
    QList<QIcon> fImages;
};

// The notification-area icon of the tray window: what the tray needs on top of a plain icon -
// stepping through an image list, opening the current popup menu on a left click too, and
// balloons with a time-out in seconds - shown through the alert presenter of the desktop
// (ovraTrayAlertPresenter.h).
class TovraTrayIcon final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TovraTrayIcon)

public:
    // Without a presenter the icon asks the session which path it offers and logs the choice.
    explicit TovraTrayIcon(QObject* owner = nullptr, ITrayAlertPresenter* presenter = nullptr);
    ~TovraTrayIcon() override;

    TTrayAlertPath AlertPath() const { return fPresenter->Path(); }

    // The list the icon shows; the icon restarts at image 0. The list must outlive its use.
    void SetIconList(const TovraImageList* list);
    const TovraImageList* IconList() const { return fIconList; }
    int IconIndex() const { return fIconIndex; }
    void SetIconIndex(int index);

    void SetCycleIcons(bool cycle);
    bool CycleIcons() const { return fCycleIcons; }
    void SetCycleInterval(int ms);
    int CycleInterval() const { return fCycleInterval; }

    void SetLeftPopup(bool leftPopup) { fLeftPopup = leftPopup; }
    bool LeftPopup() const { return fLeftPopup; }

    void SetHint(const QString& hint);
    QString Hint() const { return fHint; }

    // The menu opened by a right click (and a left one with LeftPopup); null for none.
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return fPopupMenu; }

    void SetVisible(bool visible);
    bool Visible() const;
    void SetEnabled(bool enabled) { fEnabled = enabled; }

    void ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon, int timeoutSecs);
    const TBalloonHint& LastBalloon() const { return fLastBalloon; }

    // Opens the current popup menu at the mouse position unless it is already open.
    void PopupAtCursor();

signals:
    void BalloonHintClicked();
    void IconCycled(int index);
    // The alert left the screen without a choice (notification path only).
    void AlertWithdrawn(TAlertWithdrawal how);

private:
    void NextIcon();
    void ShowCurrentImage();
    void Activated(TTrayActivation reason);

    std::unique_ptr<ITrayAlertPresenter> fOwnPresenter;
    ITrayAlertPresenter* fPresenter = nullptr;
    QTimer fCycleTimer;
    const TovraImageList* fIconList = nullptr;
    int fIconIndex = 0;
    bool fCycleIcons = false;
    int fCycleInterval = 100;
    bool fLeftPopup = false;
    bool fEnabled = true;
    QString fHint;
    QPointer<QMenu> fPopupMenu;
    TBalloonHint fLastBalloon;
};
