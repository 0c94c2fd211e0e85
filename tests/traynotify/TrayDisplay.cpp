/*
 * Runs a private X server with Xvfb at 1024x768x24, optionally with trayer as system-tray host,
 * and lets tests look at it. Start makes a fresh XDG_RUNTIME_DIR, clears the session bus address,
 * starts Xvfb and exports DISPLAY. It then opens one Xlib connection and publishes a work area
 * that leaves a 24-pixel panel free at the bottom. ProcessWindows and Grab both use that
 * connection, to find one process's viewable windows and to copy screen pixels. Stop, also run by
 * the destructor, ends trayer, closes the connection and stops Xvfb, in that order.
 */
#include "tests/traynotify/TrayDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kg::test {

namespace {

// These must agree with the 1024x768x24 screen Xvfb is started with; Grab clips to them and the
// work area is built from them.
constexpr int cScreenWidth = 1024;
constexpr int cScreenHeight = 768;
constexpr int cPanelHeight = 24;

// Windows come and go while the tree is walked; a vanished one must not end the test process.
int IgnoreXError(::Display* /*display*/, XErrorEvent* /*event*/)
{
    // Returning drops the error, so the failing request, such as attributes of a window that just
    // vanished, only reports failure to its caller.
    return 0;
}

::Display* AsDisplay(void* connection)
{
    // fConnection holds the Display as an untyped pointer; every use converts it back here.
    return static_cast<::Display*>(connection);
}

// Starts Xvfb choosing its own display number and reads that number back from the pipe.
qint64 StartXvfb(QString& displayName, QString& error)
{
    // -displayfd makes Xvfb pick a free display number and write it, ending in a newline, to the
    // given descriptor. The parent keeps only the read end.
    int fds[2];
    if (::pipe(fds) != 0) {
        error = QStringLiteral("pipe failed");
        return 0;
    }
    // Only async-signal-safe calls between fork and exec: the arguments are made beforehand.
    const QByteArray fd = QByteArray::number(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = QStringLiteral("fork failed");
        return 0;
    }
    // pipe() sets no close-on-exec, so the write end named by fd survives into Xvfb, while its
    // output goes to /dev/null.
    if (pid == 0) {
        ::close(fds[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", "1024x768x24", "-nolisten",
                 "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Bytes are read one at a time for at most 20 s, and end of file or an error stops early. For
    // example, "1", "2", "\n" give ":12".
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    while (!number.endsWith('\n') && timer.elapsed() < 20000) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0)
            break;
        number.append(c);
    }
    ::close(fds[0]);
    // Without a whole line, Xvfb is stopped and reaped, and 0 tells Start it failed; a child's pid
    // is never 0 in the parent.
    if (!number.endsWith('\n')) {
        error = QStringLiteral("Xvfb did not report a display");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }
    displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return pid;
}

// The name's buffer belongs to the caller, so it is copied and then freed with XFree.
QString AtomName(::Display* display, Atom atom)
{
    char* name = XGetAtomName(display, atom);
    if (name == nullptr)
        return QString();
    const QString result = QString::fromLatin1(name);
    XFree(name);
    return result;
}

// Only the first item of the property is requested. Xlib hands format-32 data as an array of long,
// hence the unsigned long read. Anything other than exactly one format-32 item gives false, and
// returned data is freed either way.
bool ReadCardinal(::Display* display, Window window, Atom property, Atom type, unsigned long& value)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return false;
    }
    const bool ok = count == 1 && format == 32;
    if (ok)
        value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return ok;
}

// A depth-first walk from the root. A window is recorded when it is viewable and its _NET_WM_PID
// equals pid, and every window's children are walked either way. So a window of pid nested inside
// another process's window, such as an icon embedded in the tray host, is found too.
void CollectWindows(::Display* display, Window root, Window window, Window parent, qint64 pid,
                    QList<TTrayDisplay::TWindow>& found)
{
    XWindowAttributes attributes;
    if (window != root && XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
        unsigned long windowPid = 0;
        if (ReadCardinal(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                         windowPid) &&
            static_cast<qint64>(windowPid) == pid) {
            TTrayDisplay::TWindow info;
            info.Id = window;
            int x = 0;
            int y = 0;
            Window child = None;
            // Geometry is in root coordinates, got by translating the window's origin.
            XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
            info.Geometry = QRect(x, y, attributes.width, attributes.height);
            unsigned long type = 0;
            // Only the first type atom is read and its prefix removed, so _NET_WM_WINDOW_TYPE_DOCK
            // gives "DOCK"; without the property Type stays as default.
            if (ReadCardinal(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                             type))
                info.Type = AtomName(display, type).remove(QStringLiteral("_NET_WM_WINDOW_TYPE_"));
            // Embedded means the parent is some window other than the root.
            info.Embedded = parent != root;
            info.OverrideRedirect = attributes.override_redirect != False;
            found.append(info);
        }
    }
    Window rootReturn = None;
    Window parentReturn = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window gone between listing and querying ends only this branch of the walk.
    if (XQueryTree(display, window, &rootReturn, &parentReturn, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
        CollectWindows(display, root, children[i], window, pid, found);
    if (children != nullptr)
        XFree(children);
}

} // namespace

TTrayDisplay::TTrayDisplay(bool withTrayHost) : fWithTrayHost(withTrayHost) {}

TTrayDisplay::~TTrayDisplay()
{
    Stop();
}

QString TTrayDisplay::Start()
{
    // The handler is process-wide and applies to every Xlib connection, including ones opened
    // later.
    XSetErrorHandler(IgnoreXError);
    fRuntimeDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kg-xdg-XXXXXX"));
    if (!fRuntimeDir->isValid())
        return QStringLiteral("no runtime folder");
    // Owner-only read, write and run, as the XDG base directory rules require for a runtime
    // folder.
    QFile::setPermissions(fRuntimeDir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(fRuntimeDir->path()).constData(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    QString error;
    fXvfbPid = StartXvfb(fDisplayName, error);
    // fXvfbPid of 0 means no server, which Stop relies on.
    if (fXvfbPid == 0)
        return error;
    ::setenv("DISPLAY", fDisplayName.toLatin1().constData(), 1);

    ::Display* display = nullptr;
    // Opening is retried for up to 10 s; WaitUntil's answer is not needed because display itself
    // shows the outcome.
    WaitUntil(
        [&display, this]() {
            display = XOpenDisplay(fDisplayName.toLatin1().constData());
            return display != nullptr;
        },
        10000);
    if (display == nullptr)
        return QStringLiteral("cannot open ") + fDisplayName;
    fConnection = display;

    // Without a window manager the work area tells Qt where the panel is not.
    const long workArea[4] = {0, 0, cScreenWidth, cScreenHeight - cPanelHeight};
    // Four 32-bit cardinals x, y, width, height: 0, 0, 1024, 744, the screen less the 24-pixel
    // panel. Format-32 data is passed as long, as Xlib expects.
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(workArea), 4);
    // XSync makes sure the property is set on the server before Start returns and the test's
    // program reads it.
    XSync(display, False);
    if (!fWithTrayHost)
        return QString();

    // A dock-type panel at the bottom right, 24 pixels high, with a partial strut, as wide as its
    // icons ask.
    fTrayer.setProgram(QStringLiteral("trayer"));
    fTrayer.setArguments({QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                          QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                          QStringLiteral("--height"), QString::number(cPanelHeight),
                          QStringLiteral("--SetDockType"), QStringLiteral("true"),
                          QStringLiteral("--SetPartialStrut"), QStringLiteral("true")});
    fTrayer.setStandardOutputFile(QProcess::nullDevice());
    fTrayer.setStandardErrorFile(QProcess::nullDevice());
    fTrayer.start();
    if (!fTrayer.waitForStarted(10000))
        return QStringLiteral("trayer did not start");

    // A tray host announces itself on screen 0 by owning this selection, so a started trayer is
    // not yet enough.
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    if (!WaitUntil([display, selection]() { return XGetSelectionOwner(display, selection) != None; }, 30000))
        return QStringLiteral("no tray host owns _NET_SYSTEM_TRAY_S0");
    return QString();
}

void TTrayDisplay::Stop()
{
    // Each step is guarded and its handle reset, so Stop may run twice, once after a failed Start
    // and again from the destructor.
    if (fTrayer.state() != QProcess::NotRunning) {
        fTrayer.terminate();
        if (!fTrayer.waitForFinished(5000)) {
            fTrayer.kill();
            fTrayer.waitForFinished(5000);
        }
    }
    if (fConnection != nullptr) {
        XCloseDisplay(AsDisplay(fConnection));
        fConnection = nullptr;
    }
    if (fXvfbPid != 0) {
        ::kill(static_cast<pid_t>(fXvfbPid), SIGTERM);
        ::waitpid(static_cast<pid_t>(fXvfbPid), nullptr, 0);
        fXvfbPid = 0;
    }
}

// XSync first, so windows mapped by requests already sent are in the tree walked.
QList<TTrayDisplay::TWindow> TTrayDisplay::ProcessWindows(qint64 pid) const
{
    QList<TWindow> found;
    ::Display* display = AsDisplay(fConnection);
    if (display == nullptr)
        return found;
    XSync(display, False);
    const Window root = DefaultRootWindow(display);
    CollectWindows(display, root, root, None, pid, found);
    return found;
}

QImage TTrayDisplay::Grab(const QRect& area) const
{
    ::Display* display = AsDisplay(fConnection);
    // The area is clipped to the screen; for example (1000, 700, 100, 100) grabs 24 by 68 pixels.
    const QRect visible = area.intersected(QRect(0, 0, cScreenWidth, cScreenHeight));
    if (display == nullptr || visible.isEmpty())
        return QImage();
    XImage* image = XGetImage(display, DefaultRootWindow(display), visible.x(), visible.y(),
                              static_cast<unsigned>(visible.width()), static_cast<unsigned>(visible.height()),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        return QImage();
    QImage result(visible.width(), visible.height(), QImage::Format_RGB32);
    // Pixels are copied one by one through XGetPixel with alpha set to ff. At Xvfb's 24-bit depth,
    // the low 24 bits are taken as RGB.
    for (int y = 0; y < visible.height(); ++y) {
        for (int x = 0; x < visible.width(); ++x)
            result.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y) | 0xff000000u));
    }
    XDestroyImage(image);
    return result;
}

// The condition is checked before the first sleep, so one already true returns at once. The
// timeout is checked after each try, so with 100 ms and a 40 ms interval the tries come at 0, 40,
// 80 and 120 ms before false.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int intervalMs)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        if (condition())
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(static_cast<unsigned long>(intervalMs));
    }
}

// QProcess::execute answers -2 when xdotool cannot start and -1 when it crashes, so only a normal
// exit with code 0 gives true.
bool XdoTool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace kg::test
