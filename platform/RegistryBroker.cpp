/*
 * Carries registry writes and value deletes from unprivileged processes to a root broker, and
 * decides which of them the broker may perform. Requests and replies are serialized with
 * QDataStream behind a magic number and a version. Each is framed with a four-byte little-endian
 * length and sent over a Unix stream socket: the client connects once, then each Call writes one
 * request frame and blocks for one reply frame. On the broker side a decoded request must pass
 * BrokerRequestAllowed, which matches the folded key and value name against the fixed table and
 * checks type and size, before PerformBrokerRequest touches the registry in the view the request
 * names.
 */
#include "platform/RegistryBroker.h"

#include "platform/PlatformRoot.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kg::platform {

namespace {

constexpr quint32 kMagic = 0x4B475242; // "KGRB"
constexpr quint8 kVersion = 1;
// Registry values are small; anything larger is a broken or hostile peer.
constexpr quint32 kMaxFrame = 4u * 1024u * 1024u;

// Key paths compare case-insensitively and without empty components: "a\\\\b\\" folds to
// ["A","B"], so doubled or trailing separators still match a table row.
QStringList Folded(const QString& path)
{
    QStringList components = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (QString& component : components)
        component = component.toUpper();
    return components;
}

// Loops because send may take only part of the buffer. EINTR retries, while an error or a zero
// count ends with false. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a
// SIGPIPE that would end the process.
bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Fails when the peer closes (recv returns 0) before size bytes arrive. On the client's socket,
// the SO_RCVTIMEO timeout shows up as an EAGAIN failure and ends the loop too.
bool ReceiveAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t received = ::recv(fd, data, size, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        data += received;
        size -= static_cast<size_t>(received);
    }
    return true;
}

} // namespace

QString RegistryBrokerSocketPath()
{
    return MachinePath(QStringLiteral("/run/keelguard/regbroker.sock"));
}

// The field order must match DecodeBrokerRequest exactly. The stream version is pinned on both
// sides so both ends lay out the same bytes.
QByteArray EncodeBrokerRequest(const TBrokerRequest& request)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagic << kVersion << static_cast<quint8>(request.Operation) << request.Root << request.KeyPath
        << request.ValueName << request.TypeCode << request.ByteSize << request.Data << request.View64;
    return frame;
}

// Decodes into a local copy and assigns *request only when every check passes, so a rejected frame
// leaves the caller's request untouched.
bool DecodeBrokerRequest(const QByteArray& frame, TBrokerRequest* request)
{
    QDataStream in(frame);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    quint8 version = 0;
    quint8 operation = 0;
    TBrokerRequest decoded;
    in >> magic >> version >> operation >> decoded.Root >> decoded.KeyPath >> decoded.ValueName >>
        decoded.TypeCode >> decoded.ByteSize >> decoded.Data >> decoded.View64;
    // status catches a frame that ran short; atEnd rejects trailing bytes.
    if (in.status() != QDataStream::Ok || !in.atEnd() || magic != kMagic || version != kVersion)
        return false;
    // Only 1 to 3 name a TBrokerOperation; any other byte would give an enum value the switches do
    // not handle.
    if (operation < 1 || operation > 3)
        return false;
    decoded.Operation = static_cast<TBrokerOperation>(operation);
    // SizeFits checks ByteSize while RegSetValueEx writes Data, so the two must agree. For
    // example, ByteSize 4 with 8 data bytes is refused.
    if (decoded.Operation == TBrokerOperation::boWriteValue &&
        (decoded.ByteSize < 0 || decoded.ByteSize != decoded.Data.size()))
        return false;
    *request = decoded;
    return true;
}

QByteArray EncodeBrokerReply(const TBrokerReply& reply)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagic << kVersion << reply.Status << reply.Succeeded;
    return frame;
}

// Fills *reply only once the stream reads cleanly and the magic and version match.
bool DecodeBrokerReply(const QByteArray& frame, TBrokerReply* reply)
{
    QDataStream in(frame);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    quint8 version = 0;
    TBrokerReply decoded;
    in >> magic >> version >> decoded.Status >> decoded.Succeeded;
    if (in.status() != QDataStream::Ok || magic != kMagic || version != kVersion)
        return false;
    *reply = decoded;
    return true;
}

// Built once on first call. Each row gives a key pattern, a value name, the only type accepted and
// whether a delete is allowed.
const std::vector<TBrokerWritableValue>& BrokerWritableValues()
{
    // Everything the product's programs write under HKEY_LOCAL_MACHINE while running as an
    // ordinary user, and nothing else: never the relocated secrets (database and update
    // passwords, keys), never the installed-product entries ("AppKey", "AppPath", "TrayPath")
    // whose paths root processes start, never a whole key. "*" stands for one key name.
    static const std::vector<TBrokerWritableValue> table{
        // Background-care settings (the anti-virus settings' AutoMend group).
        {"Software\\ovra\\AutoMend", "KGAMEnabled", REG_DWORD, false},
        {"Software\\ovra\\AutoMend", "IdleTimeRequired", REG_DWORD, false},
        {"Software\\ovra\\AutoMend", "DontRunAfter", REG_BINARY, true},
        {"Software\\ovra\\AutoMend", "DontRunBefore", REG_BINARY, true},
        {"Software\\ovra\\AutoMend", "DontRunOnBatteryPower", REG_DWORD, false},
        {"Software\\ovra\\AutoMend", "DontRunOnFullScreen", REG_DWORD, false},
        {"Software\\ovra\\AutoMend", "CPUUsageThreshold", REG_DWORD, false},
        // The full-scan tool entry of the installed product's application key.
        {"Software\\ovra\\*\\Available Tools\\*", "Auto Repair", REG_DWORD, false},
        // Definitions dates, written by the settings server's own user.
        {"Software\\ovra\\Keel Guard\\Options", "DefsChecked", REG_BINARY, false},
        {"Software\\ovra\\Keel Guard\\Options", "DefsInstalled", REG_BINARY, false},
        // The web update: last usage report per product, update group, pending-restart marker.
        {"Software\\ovra\\webupdate\\*", "Last check", REG_BINARY, false},
        {"Software\\ovra\\ovraUpdate", "WUGroupID", REG_DWORD, false},
        {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "ovra WebUpdate Reboot", REG_SZ, true},
    };
    return table;
}

namespace {

// A date is an 8-byte double, a DWORD 4 bytes; a string value is a short UTF-16 text.
bool SizeFits(quint32 type, const TBrokerRequest& request)
{
    // A REG_SZ of up to 2048 bytes is up to 1024 UTF-16 units; an odd size such as 5 is refused.
    // Any other type is never writable.
    switch (type) {
    case REG_DWORD:
        return request.ByteSize == 4;
    case REG_BINARY:
        return request.ByteSize == 8;
    case REG_SZ:
        return request.ByteSize % 2 == 0 && request.ByteSize <= 2048;
    default:
        return false;
    }
}

// The key as the table names it: folded, without an explicit redirection node, which names the
// same key as the caller's default view.
QStringList TableForm(const QString& keyPath)
{
    // "Software\\WOW6432Node\\X" folds to ["SOFTWARE","X"], so one row covers both spellings. The
    // node is dropped only when it directly follows SOFTWARE.
    QStringList path = Folded(keyPath);
    if (path.size() >= 2 && path[0] == QLatin1String("SOFTWARE") && path[1] == QLatin1String("WOW6432NODE"))
        path.removeAt(1);
    return path;
}

// The counts must be equal, so "*" stands for exactly one name. The pattern A\\*\\C matches
// A\\B\\C but neither A\\C nor A\\B\\D\\C.
bool KeyMatches(const QStringList& path, const QStringList& pattern)
{
    if (path.size() != pattern.size())
        return false;
    for (int i = 0; i < path.size(); ++i) {
        if (pattern[i] != QLatin1String("*") && pattern[i] != path[i])
            return false;
    }
    return true;
}

} // namespace

// The checks run cheapest and broadest first: root, then key deletes, then secrets, and only then
// the table scan.
bool BrokerRequestAllowed(const TBrokerRequest& request)
{
    if (request.Root != static_cast<quint32>(HKEY_LOCAL_MACHINE))
        return false;
    if (request.Operation == TBrokerOperation::boDeleteKey)
        return false;
    // Whatever the table says, a secret is root's to write.
    if (IsSecretRegistryValue(request.KeyPath, request.ValueName))
        return false;
    const QStringList path = TableForm(request.KeyPath);
    const QString value = request.ValueName.toUpper();
    // The first row whose key and value name match decides the outcome. A request that matches no
    // row is refused.
    for (const TBrokerWritableValue& row : BrokerWritableValues()) {
        if (!KeyMatches(path, Folded(QString::fromLatin1(row.KeyPath))) ||
            value != QString::fromLatin1(row.ValueName).toUpper())
            continue;
        if (request.Operation == TBrokerOperation::boDeleteValue)
            return row.MayDelete;
        // The type must equal the row's and the size must fit it. A REG_BINARY write to a
        // REG_DWORD row fails even with ByteSize 4.
        return static_cast<quint32>(request.TypeCode) == row.Type && SizeFits(row.Type, request);
    }
    return false;
}

// Repeats the permission check, so a caller of this function alone cannot go around the table. The
// default reply (Status 0, Succeeded false) reports a refusal.
TBrokerReply PerformBrokerRequest(const TBrokerRequest& request)
{
    TBrokerReply reply;
    if (!BrokerRequestAllowed(request))
        return reply;
    // The caller's default view is the 32-bit one; name it explicitly so the broker's own
    // default cannot change where the request lands.
    const REGSAM view = request.View64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const HKEY root = static_cast<HKEY>(request.Root);
    HKEY key = 0;
    switch (request.Operation) {
    case TBrokerOperation::boWriteValue:
        // RegCreateKeyEx also creates any missing keys on the path, so a write to a key that does
        // not yet exist can succeed.
        if (RegCreateKeyEx(root, request.KeyPath, 0, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view, &key,
                           nullptr) == ERROR_SUCCESS) {
            reply.Succeeded = RegSetValueEx(key, request.ValueName, static_cast<quint32>(request.TypeCode),
                                            request.Data.constData(),
                                            static_cast<quint32>(request.Data.size())) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        break;
    case TBrokerOperation::boDeleteValue:
        // Opens the key without creating it, so a delete under a missing key yields Succeeded
        // false.
        if (RegOpenKeyEx(root, request.KeyPath, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
            reply.Succeeded = RegDeleteValue(key, request.ValueName) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        break;
    case TBrokerOperation::boDeleteKey:
        // BrokerRequestAllowed refuses every key delete, so requests from the broker never arrive
        // here.
        reply.Succeeded = RegDeleteTree(root, request.KeyPath, view) == ERROR_SUCCESS;
        break;
    }
    return reply;
}

TRegistryBrokerClient::~TRegistryBrokerClient()
{
    // fSocket stays -1 until a Connect succeeds.
    if (fSocket >= 0)
        ::close(fSocket);
}

bool TRegistryBrokerClient::Connect(const QString& socketPath)
{
    const QByteArray native = QFile::encodeName(socketPath);
    sockaddr_un address{};
    // The path must leave room for the terminating NUL in sun_path; the zero-initialized address
    // supplies that NUL.
    if (native.isEmpty() || static_cast<size_t>(native.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    // SOCK_CLOEXEC keeps the socket out of programs this process later execs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return false;
    }
    // A broker that hangs must not hang the product with it.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // An earlier connection is replaced only after the new connect succeeds, so a failed reconnect
    // keeps the old socket.
    if (fSocket >= 0)
        ::close(fSocket);
    fSocket = fd;
    return true;
}

// True means a reply frame arrived and decoded; whether the broker carried out the request is in
// reply->Succeeded. There is no reconnect or retry.
bool TRegistryBrokerClient::Call(const TBrokerRequest& request, TBrokerReply* reply)
{
    QByteArray answer;
    if (fSocket < 0 || !WriteBrokerFrame(fSocket, EncodeBrokerRequest(request)) ||
        !ReadBrokerFrame(fSocket, &answer) || !DecodeBrokerReply(answer, reply)) {
        reply->Status = kBrokerStatusFailure;
        reply->Succeeded = false;
        return false;
    }
    return true;
}

// The length goes least significant byte first: a 300-byte payload gets the header 2C 01 00 00.
bool WriteBrokerFrame(int fd, const QByteArray& payload)
{
    const quint32 size = static_cast<quint32>(payload.size());
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16),
                                     static_cast<unsigned char>(size >> 24)};
    return SendAll(fd, reinterpret_cast<const char*>(header), 4) &&
           SendAll(fd, payload.constData(), static_cast<size_t>(payload.size()));
}

// Blocks in recv; on the client, the timeout set in Connect bounds each wait.
bool ReadBrokerFrame(int fd, QByteArray* payload)
{
    unsigned char header[4];
    if (!ReceiveAll(fd, reinterpret_cast<char*>(header), 4))
        return false;
    const quint32 size =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<quint32>(header[3]) << 24);
    if (size > kMaxFrame)
        return false;
    payload->resize(static_cast<qsizetype>(size));
    return ReceiveAll(fd, payload->data(), size);
}

namespace {

// Receives exactly size bytes unless the deadline passes, the peer goes away or an error ends it.
bool ReceiveAllBefore(int fd, char* data, size_t size, std::chrono::steady_clock::time_point deadline)
{
    // One deadline bounds the whole read, since the time left is recomputed on every pass however
    // the peer splits its bytes. MSG_DONTWAIT keeps a wakeup without data from blocking past the
    // deadline.
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Under 1 ms left truncates to 0 and counts as expired, so poll never gets a zero or
        // negative timeout; a negative one would wait forever.
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A zero from poll means the deadline passed with nothing to read.
        if (ready <= 0)
            return false;
        const ssize_t received = ::recv(fd, data, size, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (received <= 0)
            return false;
        data += received;
        size -= static_cast<size_t>(received);
    }
    return true;
}

} // namespace

bool ReadBrokerFrame(int fd, QByteArray* payload, int timeoutMs)
{
    // Header and payload share the deadline: with timeoutMs 5000 and a header arriving at 4900 ms,
    // the body has 100 ms left. A zero or negative timeoutMs fails at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char header[4];
    if (!ReceiveAllBefore(fd, reinterpret_cast<char*>(header), 4, deadline))
        return false;
    const quint32 size =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<quint32>(header[3]) << 24);
    if (size > kMaxFrame)
        return false;
    payload->resize(static_cast<qsizetype>(size));
    return ReceiveAllBefore(fd, payload->data(), size, deadline);
}

} // namespace kg::platform
