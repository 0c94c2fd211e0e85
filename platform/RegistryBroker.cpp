#include "platform/RegistryBroker.h"

#include "platform/PlatformRoot.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kg::platform {

namespace {

constexpr quint32 kMagic = 0x4B475242; // "KGRB"
constexpr quint8 kVersion = 1;
// Registry values are small; anything larger is a broken or hostile peer.
constexpr quint32 kMaxFrame = 4u * 1024u * 1024u;

QStringList Folded(const QString& path)
{
    QStringList components = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (QString& component : components)
        component = component.toUpper();
    return components;
}

bool StartsWith(const QStringList& path, const QStringList& prefix)
{
    if (path.size() < prefix.size())
        return false;
    for (int i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i])
            return false;
    }
    return true;
}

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

QByteArray EncodeBrokerRequest(const TBrokerRequest& request)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagic << kVersion << static_cast<quint8>(request.Operation) << request.Root << request.KeyPath
        << request.ValueName << request.TypeCode << request.ByteSize << request.Data << request.View64;
    return frame;
}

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
    if (in.status() != QDataStream::Ok || !in.atEnd() || magic != kMagic || version != kVersion)
        return false;
    if (operation < 1 || operation > 3)
        return false;
    decoded.Operation = static_cast<TBrokerOperation>(operation);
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

bool BrokerRequestAllowed(const TBrokerRequest& request)
{
    if (request.Root != static_cast<quint32>(HKEY_LOCAL_MACHINE))
        return false;
    const QStringList path = Folded(request.KeyPath);
    const QString software = QStringLiteral("SOFTWARE");
    const QString wow = QStringLiteral("WOW6432NODE");
    const QString maker = QStringLiteral("OVRA");
    if (StartsWith(path, {software, maker}) || StartsWith(path, {software, wow, maker}))
        return true;
    if (StartsWith(path,
                   {QStringLiteral("SYSTEM"), QStringLiteral("CURRENTCONTROLSET"), QStringLiteral("SERVICES"),
                    QStringLiteral("EVENTLOG"), QStringLiteral("OVRA APPLICATIONS")}))
        return true;
    // The RunOnce key belongs to everyone: only the product's own value in it.
    if (request.Operation == TBrokerOperation::boDeleteKey)
        return false;
    const QStringList tail = {QStringLiteral("MICROSOFT"), QStringLiteral("WINDOWS"),
                              QStringLiteral("CURRENTVERSION"), QStringLiteral("RUNONCE")};
    const bool runOnce = path == QStringList{software} + tail || path == QStringList{software, wow} + tail;
    return runOnce && request.ValueName.toUpper() == QStringLiteral("OVRA WEBUPDATE REBOOT");
}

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
        if (RegCreateKeyEx(root, request.KeyPath, 0, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view, &key,
                           nullptr) == ERROR_SUCCESS) {
            reply.Succeeded = RegSetValueEx(key, request.ValueName, static_cast<quint32>(request.TypeCode),
                                            request.Data.constData(),
                                            static_cast<quint32>(request.Data.size())) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        break;
    case TBrokerOperation::boDeleteValue:
        if (RegOpenKeyEx(root, request.KeyPath, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
            reply.Succeeded = RegDeleteValue(key, request.ValueName) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        break;
    case TBrokerOperation::boDeleteKey:
        reply.Succeeded = RegDeleteTree(root, request.KeyPath, view) == ERROR_SUCCESS;
        break;
    }
    return reply;
}

TRegistryBrokerClient::~TRegistryBrokerClient()
{
    if (fSocket >= 0)
        ::close(fSocket);
}

bool TRegistryBrokerClient::Connect(const QString& socketPath)
{
    const QByteArray native = QFile::encodeName(socketPath);
    sockaddr_un address{};
    if (native.isEmpty() || static_cast<size_t>(native.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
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
    if (fSocket >= 0)
        ::close(fSocket);
    fSocket = fd;
    return true;
}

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

bool WriteBrokerFrame(int fd, const QByteArray& payload)
{
    const quint32 size = static_cast<quint32>(payload.size());
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16),
                                     static_cast<unsigned char>(size >> 24)};
    return SendAll(fd, reinterpret_cast<const char*>(header), 4) &&
           SendAll(fd, payload.constData(), static_cast<size_t>(payload.size()));
}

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

} // namespace kg::platform
