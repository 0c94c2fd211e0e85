// kg-regbroker: performs the product's own registry writes (the table of RegistryBroker.cpp) for
// callers that lack the rights to the machine hive. Runs as root; serves every connection on a
// thread of its own, one request per frame, any number of frames per connection.

#include "platform/FolderTrust.h"
#include "platform/PlatformRoot.h"
#include "platform/RegistryBroker.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Each request frame must arrive whole within this time, and a connection that stays silent
// longer is closed: a slow or stalled peer holds only its own connection, never the others.
constexpr int kFrameDeadlineMs = 10000;
// Connections one caller (a user id) may hold at once, and all callers but root together; one
// more is closed at once. Root's own requests are always served, and one user holding its share
// leaves the others theirs.
constexpr int kMaxConnectionsPerCaller = 8;
constexpr int kMaxConnections = 256;
// A refused caller gets one log line in this time; the next line says how many were left out.
constexpr std::chrono::seconds kRefusalLogInterval{10};

std::atomic<int> gConnections{0};

std::mutex gHeldLock;
std::map<uid_t, int> gHeld; // connections held, by caller other than root
int gHeldTotal = 0;

// Takes a place for a new connection of this caller; false when its share (or the whole) is used.
bool Admit(uid_t uid)
{
    if (uid == 0)
        return true;
    std::lock_guard<std::mutex> lock(gHeldLock);
    int& held = gHeld[uid];
    if (held >= kMaxConnectionsPerCaller || gHeldTotal >= kMaxConnections)
        return false;
    ++held;
    ++gHeldTotal;
    return true;
}

void Release(uid_t uid)
{
    if (uid == 0)
        return;
    std::lock_guard<std::mutex> lock(gHeldLock);
    const auto found = gHeld.find(uid);
    if (found != gHeld.end() && --found->second <= 0)
        gHeld.erase(found);
    --gHeldTotal;
}

// A caller refused again and again must not flood the log (and the disk under it).
void LogRefusal(const ucred& peer, const char* reason)
{
    struct TLogged
    {
        std::chrono::steady_clock::time_point last;
        unsigned left = 0;
    };
    static std::mutex lock;
    static std::map<std::pair<uid_t, std::string>, TLogged> logged;
    const auto now = std::chrono::steady_clock::now();
    unsigned left = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (logged.size() > 4096)
            logged.clear();
        const auto key = std::make_pair(peer.uid, std::string(reason));
        const auto found = logged.find(key);
        if (found != logged.end() && now - found->second.last < kRefusalLogInterval) {
            ++found->second.left;
            return;
        }
        if (found != logged.end())
            left = found->second.left;
        logged[key] = TLogged{now, 0};
    }
    if (left > 0)
        std::fprintf(stderr,
                     "kg-regbroker: uid %u pid %d refused: %s (and %u times more since the last line)\n",
                     static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), reason, left);
    else
        std::fprintf(stderr, "kg-regbroker: uid %u pid %d refused: %s\n", static_cast<unsigned>(peer.uid),
                     static_cast<int>(peer.pid), reason);
}
// The registry store is used from one thread at a time; frames are read and replies written
// outside this lock.
std::mutex gStoreLock;

// The peer's supplementary groups as the kernel recorded them when it connected.
std::vector<gid_t> PeerGroups(int client)
{
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(client, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

void ServeConnection(int client, const ucred& peer)
{
    // With the product group, only root and its members are served; their requests still pass
    // the table. Others get every request refused, so their programs see a plain failure.
    const bool grouped = ProductGroupId(nullptr);
    const bool member =
        !grouped || peer.uid == 0 || IsProductGroupMember(peer.uid, peer.gid, PeerGroups(client));
    if (!member)
        LogRefusal(peer, ("not a member of the group " + ProductGroupName().toStdString()).c_str());
    timeval timeout{kFrameDeadlineMs / 1000, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    QByteArray frame;
    while (!gStop && ReadBrokerFrame(client, &frame, kFrameDeadlineMs)) {
        TBrokerRequest request;
        TBrokerReply reply;
        if (!DecodeBrokerRequest(frame, &request)) {
            std::fprintf(stderr, "kg-regbroker: uid %u pid %d malformed request\n",
                         static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
            reply.Status = kBrokerStatusBadRequest;
        } else {
            const bool allowed = member && BrokerRequestAllowed(request);
            if (allowed) {
                std::lock_guard<std::mutex> lock(gStoreLock);
                reply = PerformBrokerRequest(request);
            }
            LogRequest(peer, request, allowed, reply.Succeeded);
        }
        if (!WriteBrokerFrame(client, EncodeBrokerReply(reply)))
            return;
    }
}

void ServeInBackground(int client)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        std::fprintf(stderr, "kg-regbroker: caller without credentials refused\n");
        ::close(client);
        return;
    }
    if (!Admit(peer.uid)) {
        LogRefusal(peer, "it holds too many connections already");
        ::close(client);
        return;
    }
    gConnections.fetch_add(1);
    try {
        std::thread([client, peer] {
            ServeConnection(client, peer);
            ::close(client);
            Release(peer.uid);
            gConnections.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        ::close(client);
        Release(peer.uid);
        gConnections.fetch_sub(1);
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
    // The socket's folder decides who may swap the socket: root's, or refused.
    QString problem;
    if (!EnsureSharedFolder({QFileInfo(path).absolutePath(), 0755, 0755}, &problem)) {
        std::fprintf(stderr, "kg-regbroker: %s\n", problem.toUtf8().constData());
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
    // With the product group only its members may connect (the broker checks them again);
    // without it every user may ask, and the table decides what is done.
    gid_t group = 0;
    if (ProductGroupId(&group) && ::chown(native.constData(), uid_t(-1), group) == 0)
        ::chmod(native.constData(), 0660);
    else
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
        // Every caller is accepted and looked at: one that holds its share is refused at once
        // instead of leaving everybody else in the listen queue behind it.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ServeInBackground(client);
    }
    // Requests under way finish (each within its deadline) before the broker goes.
    for (int i = 0; i < 2 * kFrameDeadlineMs / 50 && gConnections.load() > 0; ++i)
        ::poll(nullptr, 0, 50);
    if (ownSocket) {
        ::close(listener);
        ::unlink(QFile::encodeName(socketPath).constData());
    }
    return 0;
}
