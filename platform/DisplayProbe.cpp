/*
 * Decides, before Qt starts, whether any candidate Qt platform could start. GuiPlatformCandidates
 * takes the names from QT_QPA_PLATFORM, else Wayland (only in a Wayland session) and X11.
 * CanStartGuiPlatform tries each one through CanStart and keeps the first failure's reason.
 * CanStart looks for the plugin by its declared keys. For xcb and for names beginning with
 * "wayland", it also probes the display in a forked child through InChild; the child's one-byte
 * answer comes back over a pipe, and a child that stays silent past the timeout is killed.
 */
#include "platform/DisplayProbe.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kg::platform {

namespace {

// What a probe child reports.
enum TProbeAnswer : char
{
    paUsable = 0,
    paRefused = 1,
    paNoLibrary = 2,
    paNoAnswer = 3
};

// The search order is the folder QT_QPA_PLATFORM_PLUGIN_PATH names, then "<entry>/platforms" for
// each QT_PLUGIN_PATH entry, then Qt's own plugin folder. For example, QT_PLUGIN_PATH "/a::/b"
// adds "/a/platforms" and "/b/platforms", and the empty entry is skipped.
QStringList PluginFolders()
{
    QStringList folders;
    const QString configured = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!configured.isEmpty())
        folders << configured;
    for (const QString& path : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return folders;
}

// By the keys a plugin declares (the file names do not say: "wayland" is in libqwayland-egl.so).
// The metadata is read from the file; no plugin is loaded.
bool PluginInstalled(const QByteArray& name)
{
    const QString wanted = QString::fromLatin1(name);
    for (const QString& folder : PluginFolders()) {
        for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("*.so")}, QDir::Files)) {
            const QJsonObject data = QPluginLoader(file.absoluteFilePath()).metaData();
            const QJsonArray keys =
                data.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
            // The match ignores case, so a declared key "XCB" matches the name "xcb".
            for (const QJsonValue key : keys)
                if (key.toString().compare(wanted, Qt::CaseInsensitive) == 0)
                    return true;
        }
    }
    return false;
}

// Runs probe in a child process and answers what it reported, or paNoAnswer after timeoutMs (the
// child is then killed). Called before the program starts any thread.
TProbeAnswer InChild(const std::function<TProbeAnswer()>& probe, int timeoutMs)
{
    // Without a pipe or a fork, the probe runs in this process itself, without the timeout's
    // protection.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return probe();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return probe();
    }
    // In the child, the answer is a single byte, and _exit skips the atexit handlers and stdio
    // buffers inherited from the parent.
    if (child == 0) {
        ::close(fds[0]);
        const char answer = probe();
        (void)!::write(fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    char answer = paNoAnswer;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd watch{fds[0], POLLIN, 0};
        // The wait is what is left of the timeout on the monotonic clock, so an EINTR retry never
        // restarts it. For example, with 5000 ms and 1200 ms already gone, poll waits 3800 ms;
        // once the time is used up, it waits 0 ms.
        const int ready = ::poll(&watch, 1, int(std::max(0L, timeoutMs - elapsed)));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout, a poll error, or a child that closed the pipe without writing (for example,
        // one that crashed in the probe) all count as no answer.
        if (ready <= 0 || ::read(fds[0], &answer, 1) != 1)
            answer = paNoAnswer;
        break;
    }
    ::close(fds[0]);
    // Only a silent child is killed; one that answered is already exiting. Either way, waitpid
    // reaps it so that no zombie stays.
    if (answer == paNoAnswer)
        ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return TProbeAnswer(answer);
}

// The connection the X11 platform makes, through the same client library it loads.
TProbeAnswer ProbeX11(const QByteArray& display)
{
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return paNoLibrary;
    using TConnect = void* (*)(const char*, int*);
    using THasError = int (*)(void*);
    using TDisconnect = void (*)(void*);
    const auto connect = reinterpret_cast<TConnect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<THasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(library, "xcb_disconnect"));
    if (connect == nullptr || hasError == nullptr || disconnect == nullptr)
        return paNoLibrary;
    // xcb_connect returns a connection in an error state rather than null on failure, which is why
    // hasError decides; that connection still needs xcb_disconnect.
    void* connection = connect(display.constData(), nullptr);
    const bool usable = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr)
        disconnect(connection);
    return usable ? paUsable : paRefused;
}

// A Wayland compositor's socket: WAYLAND_DISPLAY (default "wayland-0") in XDG_RUNTIME_DIR, or
// an absolute path.
QByteArray WaylandSocket()
{
    // For example, with WAYLAND_DISPLAY unset and XDG_RUNTIME_DIR "/run/user/1000", the result is
    // "/run/user/1000/wayland-0". Without XDG_RUNTIME_DIR, a relative name gives an empty path,
    // which ProbeWayland refuses.
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = QByteArrayLiteral("wayland-0");
    if (name.startsWith('/'))
        return name;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QByteArray() : runtime + '/' + name;
}

TProbeAnswer ProbeWayland(const QByteArray& path)
{
    sockaddr_un address{};
    // sun_path must also hold the terminating zero, which the zero-initialised address supplies.
    // An empty or overlong path is refused before any socket is made.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return paRefused;
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return paRefused;
    const bool usable = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return usable ? paUsable : paRefused;
}

QByteArray Seconds(int timeoutMs)
{
    // For example, 5000 ms gives "5" and 2500 ms gives "2.5", as 'g' drops trailing zeros.
    return QByteArray::number(timeoutMs / 1000.0, 'g', 3);
}

bool CanStart(const QByteArray& platform, int timeoutMs, QByteArray* reason)
{
    if (platform == "xcb") {
        const QByteArray display = qgetenv("DISPLAY");
        if (display.isEmpty()) {
            *reason = QByteArrayLiteral("DISPLAY is not set");
            return false;
        }
        if (!PluginInstalled(platform)) {
            *reason = QByteArrayLiteral("the Qt platform \"xcb\" is not installed");
            return false;
        }
        // paRefused breaks out of the switch to the shared "cannot be opened" reason.
        switch (InChild([&display] { return ProbeX11(display); }, timeoutMs)) {
        case paUsable:
            return true;
        case paNoLibrary:
            *reason = QByteArrayLiteral("the X client library libxcb.so.1 cannot be loaded");
            return false;
        case paNoAnswer:
            *reason = "the X display " + display + " did not answer within " + Seconds(timeoutMs) + " s";
            return false;
        case paRefused:
            break;
        }
        *reason = "the X display " + display + " cannot be opened";
        return false;
    }
    if (!PluginInstalled(platform)) {
        *reason = "the Qt platform \"" + platform + "\" is not installed";
        return false;
    }
    // Any other platform needs only its installed plugin. Names beginning with "wayland", such as
    // "wayland-egl", also get the socket probe.
    if (!platform.startsWith("wayland"))
        return true;
    const QByteArray socket = WaylandSocket();
    switch (InChild([&socket] { return ProbeWayland(socket); }, timeoutMs)) {
    case paUsable:
        return true;
    case paNoAnswer:
        *reason = "the Wayland display " + socket + " did not answer within " + Seconds(timeoutMs) + " s";
        return false;
    default:
        break;
    }
    *reason = socket.isEmpty()
                  ? QByteArrayLiteral("neither WAYLAND_DISPLAY nor XDG_RUNTIME_DIR names a Wayland display")
                  : "the Wayland display " + socket + " cannot be reached";
    return false;
}

} // namespace

QByteArrayList GuiPlatformCandidates()
{
    QByteArrayList names;
    const QByteArray configured = qgetenv("QT_QPA_PLATFORM");
    // Only the name before the first ':' of each entry is kept, and empty entries are dropped. For
    // example, "wayland:opt;;xcb" gives "wayland" and "xcb".
    for (const QByteArray& entry : configured.split(';')) {
        const QByteArray name = entry.split(':').first().trimmed();
        if (!name.isEmpty())
            names << name;
    }
    if (!names.isEmpty())
        return names;
    if (qgetenv("XDG_SESSION_TYPE") == "wayland")
        names << QByteArrayLiteral("wayland");
    names << QByteArrayLiteral("xcb");
    return names;
}

bool CanStartGuiPlatform(QByteArray* reason, int timeoutMs)
{
    QByteArray first;
    // The first platform that can start wins. Later failures never overwrite the reason of the
    // first platform tried.
    for (const QByteArray& platform : GuiPlatformCandidates()) {
        QByteArray why;
        if (CanStart(platform, timeoutMs, &why))
            return true;
        if (first.isEmpty())
            first = why;
    }
    if (reason)
        *reason = first;
    return false;
}

} // namespace kg::platform
