#pragma once

#include "foundation/ovraInterfaces.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// The HTTP transport of the web update: one client object per worker thread, driven by one
// thread at a time. The download thread, the control-file probe and the usage report all talk
// to the update server through IHttpClient, so tests can aim them at loopback servers and
// replace the transport where they need a fault the server cannot produce.

// A network, protocol or socket failure of the transport (refused connection, time-out, a
// cut transfer, an HTTP error status). Callers that retry catch exactly this family.
class EHttpError : public std::runtime_error
{
public:
    EHttpError(const QString& message, int httpStatus = 0);
    QString Message() const;
    int HttpStatus() const { return fHttpStatus; }

private:
    int fHttpStatus;
};

// The answer grew past the request's MaxBodyBytes: the transfer was stopped at that point.
// Retrying gets the same answer, so callers end at once.
class EHttpTooLarge : public EHttpError
{
public:
    using EHttpError::EHttpError;
};

// The request's overall deadline passed (a server that drips its answer never trips the read
// time-out, which only counts silence).
class EHttpDeadline : public EHttpError
{
public:
    using EHttpError::EHttpError;
};

// How long a request may take as a whole: a fixed allowance plus its size limit at a minimum
// rate. A daily root job must end even when every server on the way stalls on purpose.
struct TTransferLimits
{
    int BaseMs = 30000;
    qint64 MinBytesPerSecond = 8192;
    // Deadline in ms for an answer of at most maxBytes (negative: unknown, the base alone).
    int DeadlineMs(qint64 maxBytes) const;
};

struct TovraProxySettings
{
    QString Server;
    int Port = 0;
    QString User;
    QString Password;
    bool operator==(const TovraProxySettings& other) const;
};

enum class THttpMethod
{
    hmGet,
    hmHead,
    hmPost
};

// Connection states reported to the status handler while a request runs.
enum class THttpStatus
{
    hsConnecting,
    hsConnected,
    hsDisconnected
};

struct THttpRequest
{
    THttpMethod Method = THttpMethod::hmGet;
    QString Url;
    // Byte range [RangeFrom, RangeTo]; RangeTo -1 means to the end. No range header when
    // RangeFrom is negative.
    qint64 RangeFrom = -1;
    qint64 RangeTo = -1;
    int ConnectTimeoutMs = 0; // 0: the transport's default
    int ReadTimeoutMs = 0;    // longest silence allowed while waiting for data; 0: none
    bool FollowRedirects = true;
    QByteArray PostData; // sent as a form for hmPost
    // Whole-request limits; 0 / -1: none. More body bytes than MaxBodyBytes raise EHttpTooLarge,
    // a request running past DeadlineMs raises EHttpDeadline.
    int DeadlineMs = 0;
    qint64 MaxBodyBytes = -1;
};

struct THttpResponse
{
    int Status = 0;
    qint64 ContentLength = -1; // -1 when the server did not announce one
    QString EffectiveUrl;
};

// Per-request callbacks; every one is optional and runs on the calling thread.
struct THttpHandlers
{
    // The response status is known and the body is about to arrive (once per final response).
    std::function<void(int status)> OnResponse;
    // Body bytes; returning false aborts the transfer.
    std::function<bool(const char* data, qint64 size)> OnData;
    // Called regularly during the transfer with the body bytes received so far; returning
    // false aborts the transfer at once.
    std::function<bool(qint64 received)> OnWork;
    std::function<void(THttpStatus status, const QString& text)> OnStatus;
};

class IHttpClient : public virtual IInterface
{
public:
    virtual ~IHttpClient() = default;
    virtual void SetProxy(const TovraProxySettings& proxy) = 0;
    virtual TovraProxySettings Proxy() const = 0;
    // Runs one request to its end. Raises EHttpError for transport failures, for HTTP status
    // 400 and above, and when a handler aborted the transfer. A server that closes the
    // connection after a complete answer is not a failure.
    virtual THttpResponse Execute(const THttpRequest& request, const THttpHandlers& handlers) = 0;
    // Drops the open connection; the next request connects afresh.
    virtual void Disconnect() = 0;
};

// The libcurl transport. Certificates are always verified for https.
std::unique_ptr<IHttpClient> CreateHttpClient();

// The host part of an address ("" when it has none), for status texts that must not carry
// the path or query of a signed address.
QString HostOfUrl(const QString& url);
