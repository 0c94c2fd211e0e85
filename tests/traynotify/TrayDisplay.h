#pragma once

#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

class QTemporaryDir;

namespace kg::test {

// A private X display with a real system-tray host, for tests that drive the tray program as a
// person would: Xvfb on a free display number, a work area above the panel, trayer docking
// icons through XEmbed. Start() points DISPLAY at it, drops the session bus (with a status
// notifier watcher on the bus Qt would not dock in trayer) and gives the process a private
// XDG_RUNTIME_DIR; the destructor stops both servers.
class TTrayDisplay final
{
public:
    struct TWindow
    {
        unsigned long Id = 0;
        QRect Geometry;                // in root coordinates
        QString Type;                  // _NET_WM_WINDOW_TYPE without its prefix ("TOOLTIP", "POPUP_MENU"...)
        bool Embedded = false;         // reparented away from the root: docked in the tray host
        bool OverrideRedirect = false; // placed by the program itself: menus and balloons
    };

    // Without the tray host the display is a desktop with no system tray at all.
    explicit TTrayDisplay(bool withTrayHost = true);
    ~TTrayDisplay();
    TTrayDisplay(const TTrayDisplay&) = delete;
    TTrayDisplay& operator=(const TTrayDisplay&) = delete;

    // Empty on success, else what failed.
    QString Start();
    void Stop();
    QString Display() const { return fDisplayName; }

    // The viewable windows of a process (by _NET_WM_PID).
    QList<TWindow> ProcessWindows(qint64 pid) const;
    // A part of the screen as the user sees it.
    QImage Grab(const QRect& area) const;

private:
    std::unique_ptr<QTemporaryDir> fRuntimeDir;
    QProcess fTrayer;
    qint64 fXvfbPid = 0;
    void* fConnection = nullptr;
    QString fDisplayName;
    bool fWithTrayHost = true;
};

// Polls a condition every intervalMs until it holds or the time runs out; the last result.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int intervalMs = 50);

// Runs xdotool with the arguments on the current display; true when it succeeded.
bool XdoTool(const QStringList& arguments);

} // namespace kg::test
