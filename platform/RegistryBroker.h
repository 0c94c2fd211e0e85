#pragma once

#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <sys/types.h>
#include <vector>

// The registry broker: a root service (kg-regbroker) that performs writes and deletes under the
// product's own keys for callers without the rights to do them. Requests and replies travel as
// one length-prefixed frame each over a Unix stream socket.
namespace kg::platform {

// MachinePath("/run/keelguard/regbroker.sock").
QString RegistryBrokerSocketPath();

enum class TBrokerOperation : quint8
{
    boWriteValue = 1,
    boDeleteKey = 2,
    boDeleteValue = 3
};

struct TBrokerRequest
{
    TBrokerOperation Operation = TBrokerOperation::boWriteValue;
    quint32 Root = 0;
    QString KeyPath;
    QString ValueName;
    qint32 TypeCode = 0;
    qint32 ByteSize = 0;
    QByteArray Data;
    bool View64 = false;
};

// Status 0 means the request was understood and carried out or refused; Succeeded tells which.
constexpr qint32 kBrokerStatusOk = 0;
constexpr qint32 kBrokerStatusBadRequest = static_cast<qint32>(0x80070057); // E_INVALIDARG
constexpr qint32 kBrokerStatusFailure = static_cast<qint32>(0x80004005);    // E_FAIL

struct TBrokerReply
{
    qint32 Status = kBrokerStatusOk;
    bool Succeeded = false;
};

QByteArray EncodeBrokerRequest(const TBrokerRequest& request);
bool DecodeBrokerRequest(const QByteArray& frame, TBrokerRequest* request);
QByteArray EncodeBrokerReply(const TBrokerReply& reply);
bool DecodeBrokerReply(const QByteArray& frame, TBrokerReply* reply);

// One value the broker writes for ordinary users: under HKEY_LOCAL_MACHINE, in either view, with
// the type the product writes it with. "*" in the key path stands for any one key name.
struct TBrokerWritableValue
{
    const char* KeyPath;
    const char* ValueName;
    quint32 Type;
    bool MayDelete;
};

// The one table of what the broker may write; see RegistryBroker.cpp for why each is there.
const std::vector<TBrokerWritableValue>& BrokerWritableValues();

// Whether the broker may act on this request: a write of a value of the table with its type and
// size, or a delete of a value the table lets go. Keys are never deleted through the broker.
bool BrokerRequestAllowed(const TBrokerRequest& request);

// Carries out an allowed request against the local registry store; refused ones give
// Succeeded = false.
TBrokerReply PerformBrokerRequest(const TBrokerRequest& request);

// A connection to the broker. Connect fails when the socket is missing or refuses.
class TRegistryBrokerClient final
{
public:
    TRegistryBrokerClient() = default;
    ~TRegistryBrokerClient();
    TRegistryBrokerClient(const TRegistryBrokerClient&) = delete;
    TRegistryBrokerClient& operator=(const TRegistryBrokerClient&) = delete;

    bool Connect(const QString& socketPath = RegistryBrokerSocketPath());
    // One request and its reply; false (with Status kBrokerStatusFailure) when the exchange breaks.
    bool Call(const TBrokerRequest& request, TBrokerReply* reply);

private:
    int fSocket = -1;
};

// Frame I/O shared by client and daemon: a 32-bit little-endian length, then the payload.
bool WriteBrokerFrame(int fd, const QByteArray& payload);
bool ReadBrokerFrame(int fd, QByteArray* payload);
// The daemon's read: the whole frame must arrive within timeoutMs of the call, however the peer
// spreads its bytes, so a slow or silent peer cannot keep a connection forever.
bool ReadBrokerFrame(int fd, QByteArray* payload, int timeoutMs);

} // namespace kg::platform
