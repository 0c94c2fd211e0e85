// kg-regbroker: performs registry writes and deletes under the product's own keys for callers
// that lack the rights to the machine hive. Runs as root; one request per frame, any number of
// frames per connection.

#include "platform/PlatformRoot.h"
#include "platform/RegistryBroker.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kg::platform;

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int)
{
    gStop = 1;
}

const char* OperationName(TBrokerOperation operation)
{
    switch (operation) {
    case TBrokerOperation::boWriteValue:
        return "WriteValue";
    case TBrokerOperation::boDeleteKey:
        return "DeleteKey";
    case TBrokerOperation::boDeleteValue:
        return "DeleteValue";
    }
    return "?";
}

// Value data is never logged: it may hold a scrambled password.
void LogRequest(const ucred& peer, const TBrokerRequest& request, bool allowed, bool succeeded)
{
    std::fprintf(stderr, "kg-regbroker: uid %u pid %d %s root 0x%08X key \"%s\" value \"%s\" %s\n",
                 static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid),
                 OperationName(request.Operation), request.Root, request.KeyPath.toUtf8().constData(),
                 request.ValueName.toUtf8().constData(),
                 !allowed ? "refused" : (succeeded ? "done" : "failed"));
}

void ServeConnection(int client)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        std::fprintf(stderr, "kg-regbroker: caller without credentials refused\n");
        return;
    }
    // A peer that stops talking must not hold the broker.
    timeval timeout{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    QByteArray frame;
    while (!gStop && ReadBrokerFrame(client, &frame)) {
        TBrokerRequest request;
        TBrokerReply reply;
        if (!DecodeBrokerRequest(frame, &request)) {
            std::fprintf(stderr, "kg-regbroker: uid %u pid %d malformed request\n",
                         static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
            reply.Status = kBrokerStatusBadRequest;
        } else {
            const bool allowed = BrokerRequestAllowed(request);
            reply = PerformBrokerRequest(request);
            LogRequest(peer, request, allowed, reply.Succeeded);
        }
        if (!WriteBrokerFrame(client, EncodeBrokerReply(reply)))
            return;
    }
}

int Listen(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    if (static_cast<size_t>(native.size()) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "kg-regbroker: socket path too long: %s\n", native.constData());
        return -1;
    }
    if (!EnsureFolder(QFileInfo(path).absolutePath(), 0755)) {
        std::fprintf(stderr, "kg-regbroker: cannot create the folder of %s\n", native.constData());
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    // Only a stale socket of an earlier broker is replaced: the path may name anything, and a
    // live socket belongs to a broker that still runs.
    struct stat existing = {};
    if (::lstat(native.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            std::fprintf(stderr, "kg-regbroker: %s exists and is not a socket; it is left alone\n",
                         native.constData());
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            std::fprintf(stderr, "kg-regbroker: another broker is listening on %s\n", native.constData());
            return -1;
        }
        ::unlink(native.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "kg-regbroker: cannot listen on %s: %s\n", native.constData(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Every user may ask; the broker itself decides what it does.
    ::chmod(native.constData(), 0666);
    return fd;
}

// The listening socket handed over by systemd socket activation, or -1.
int ActivatedSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::atol(pid) != static_cast<long>(::getpid()) ||
        std::atoi(fds) < 1)
        return -1;
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    QString socketPath = RegistryBrokerSocketPath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socketPath = QFile::decodeName(argv[++i]);
        } else if (argc == 2 && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            std::printf("usage: kg-regbroker [--socket PATH]\n"
                        "Performs the product's own machine registry writes for ordinary users; started\n"
                        "by kg-regbroker.socket, or listening on PATH (default %s).\n",
                        QFile::encodeName(socketPath).constData());
            return 0;
        } else {
            std::fprintf(stderr, "usage: kg-regbroker [--socket PATH]\n");
            return 1;
        }
    }
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int listener = ActivatedSocket();
    const bool ownSocket = listener < 0;
    if (ownSocket)
        listener = Listen(socketPath);
    if (listener < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    while (!gStop) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ServeConnection(client);
        ::close(client);
    }
    if (ownSocket) {
        ::close(listener);
        ::unlink(QFile::encodeName(socketPath).constData());
    }
    return 0;
}
