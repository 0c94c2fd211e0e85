#pragma once

#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <sys/types.h>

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

// Whether the broker may act on this request: the maker's "Software\ovra" tree (either view),
// the product's event-log sources key and its RunOnce value, all under HKEY_LOCAL_MACHINE.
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

} // namespace kg::platform
