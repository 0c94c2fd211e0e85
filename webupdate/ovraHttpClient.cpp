/*
 * Implements the HTTP client over one reused libcurl easy handle. Execute resets the handle,
 * applies the request options, the proxy and the callbacks, then runs the transfer synchronously.
 * The callbacks share a TTransfer record for each call, which counts bytes, enforces the body
 * limit and the read time-out, and forwards data, progress and status to the caller's handlers.
 * Failures are thrown as EHttpError or its too-large and deadline kinds, and the HTTP status is
 * kept only for HTTP error replies. Only the proxy settings are guarded by a mutex; the handle is
 * used without a lock.
 */
#include "webupdate/ovraHttpClient.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <curl/curl.h>
#include <limits>
#include <mutex>

EHttpError::EHttpError(const QString& message, int httpStatus)
    : std::runtime_error(message.toStdString()), fHttpStatus(httpStatus)
{
}

QString EHttpError::Message() const
{
    return QString::fromStdString(what());
}

bool TovraProxySettings::operator==(const TovraProxySettings& other) const
{
    return Server == other.Server && Port == other.Port && User == other.User && Password == other.Password;
}

// With BaseMs 10000, maxBytes 5,000,000 and MinBytesPerSecond 50,000 the result is 10000 + 100000
// = 110000 ms. A zero or negative size or rate adds nothing, and the sum is clamped to the int
// range.
int TTransferLimits::DeadlineMs(qint64 maxBytes) const
{
    qint64 total = BaseMs;
    if (maxBytes > 0 && MinBytesPerSecond > 0)
        total += maxBytes * 1000 / MinBytesPerSecond;
    return static_cast<int>(std::min<qint64>(total, std::numeric_limits<int>::max()));
}

QString HostOfUrl(const QString& url)
{
    // An address QUrl cannot parse gives an empty host.
    return QUrl(url).host();
}

namespace {

void EnsureCurlInitialised()
{
    // call_once runs the global init exactly once, even when clients are created on several
    // threads at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl refuses addresses with control characters or blanks, which a signed address may
// legitimately carry (its Base64 part has line breaks); they travel percent-encoded.
QByteArray EncodeUrlForWire(const QString& url)
{
    const QByteArray raw = url.toUtf8();
    QByteArray result;
    result.reserve(raw.size());
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : raw) {
        const auto byte = static_cast<unsigned char>(ch);
        // A line break 0x0A becomes "%0A" and a blank becomes "%20"; bytes of 0x80 and above, such
        // as UTF-8 sequences, pass unchanged.
        if (byte <= 0x20 || byte == 0x7F) {
            result.append('%');
            result.append(hex[byte >> 4]);
            result.append(hex[byte & 0x0F]);
        } else {
            result.append(ch);
        }
    }
    return result;
}

class TCurlHttpClient final : public IHttpClient
{
public:
    TCurlHttpClient()
    {
        EnsureCurlInitialised();
        // The handle may be null, and Execute then throws instead of using it.
        fCurl = curl_easy_init();
    }
    ~TCurlHttpClient() override
    {
        if (fCurl)
            curl_easy_cleanup(fCurl);
    }
    TCurlHttpClient(const TCurlHttpClient&) = delete;
    TCurlHttpClient& operator=(const TCurlHttpClient&) = delete;

    void SetProxy(const TovraProxySettings& proxy) override
    {
        std::lock_guard<std::mutex> guard(fProxyLock);
        fProxy = proxy;
    }

    TovraProxySettings Proxy() const override
    {
        std::lock_guard<std::mutex> guard(fProxyLock);
        return fProxy;
    }

    THttpResponse Execute(const THttpRequest& request, const THttpHandlers& handlers) override;

    void Disconnect() override
    {
        // A new handle is the only sure way to drop a kept-alive connection at once.
        if (fCurl)
            curl_easy_cleanup(fCurl);
        fCurl = curl_easy_init();
    }

private:
    // The record lives on Execute's stack and reaches all three callbacks as their context, so it
    // is valid only while curl_easy_perform runs.
    struct TTransfer
    {
        TCurlHttpClient* Client = nullptr;
        const THttpRequest* Request = nullptr;
        const THttpHandlers* Handlers = nullptr;
        bool ResponseSeen = false;
        bool Aborted = false;
        bool TimedOut = false;
        bool TooLarge = false;
        qint64 Received = 0;
        // Starting at -1 means the first progress call always counts as fresh data and restarts
        // the read timer.
        qint64 LastReceived = -1;
        QElapsedTimer SinceData;
    };

    static size_t WriteCallback(char* data, size_t size, size_t count, void* context);
    static int ProgressCallback(void* context, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow);
    static int PrereqCallback(void* context, char* primaryIp, char* localIp, int primaryPort, int localPort);
    void NotifyResponse(TTransfer& transfer);

    CURL* fCurl = nullptr;
    mutable std::mutex fProxyLock;
    TovraProxySettings fProxy;
};

void TCurlHttpClient::NotifyResponse(TTransfer& transfer)
{
    // The status is reported once per transfer: from the first body chunk, or from Execute after a
    // successful transfer.
    if (transfer.ResponseSeen)
        return;
    transfer.ResponseSeen = true;
    long status = 0;
    curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.Handlers->OnResponse)
        transfer.Handlers->OnResponse(static_cast<int>(status));
}

size_t TCurlHttpClient::WriteCallback(char* data, size_t size, size_t count, void* context)
{
    auto& transfer = *static_cast<TTransfer*>(context);
    const size_t bytes = size * count;
    transfer.Client->NotifyResponse(transfer);
    // Checked before anything is handed on: not one byte past the limit reaches the caller.
    const qint64 limit = transfer.Request->MaxBodyBytes;
    // With a limit of 1000, 900 bytes received and a 200-byte chunk, 1100 exceeds 1000, so
    // returning 0 makes libcurl fail the transfer. A negative limit means no limit.
    if (limit >= 0 && transfer.Received + static_cast<qint64>(bytes) > limit) {
        transfer.TooLarge = true;
        return 0;
    }
    transfer.Received += static_cast<qint64>(bytes);
    // A handler returning false cancels the transfer; the chunk is already counted in Received.
    if (transfer.Handlers->OnData && !transfer.Handlers->OnData(data, static_cast<qint64>(bytes))) {
        transfer.Aborted = true;
        return 0;
    }
    return bytes;
}

int TCurlHttpClient::ProgressCallback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<TTransfer*>(context);
    // The read time-out measures the time since new body bytes last arrived, checked on each
    // progress call. A nonzero return makes libcurl abort the transfer.
    if (transfer.Received != transfer.LastReceived) {
        transfer.LastReceived = transfer.Received;
        transfer.SinceData.restart();
    } else if (transfer.Request->ReadTimeoutMs > 0 &&
               transfer.SinceData.elapsed() > transfer.Request->ReadTimeoutMs) {
        transfer.TimedOut = true;
        return 1;
    }
    // OnWork sees the byte count on every progress call and may cancel by returning false.
    if (transfer.Handlers->OnWork && !transfer.Handlers->OnWork(transfer.Received)) {
        transfer.Aborted = true;
        return 1;
    }
    return 0;
}

int TCurlHttpClient::PrereqCallback(void* context, char*, char*, int, int)
{
    auto& transfer = *static_cast<TTransfer*>(context);
    // The data of the previous request has been handed over; count the next one afresh.
    transfer.SinceData.restart();
    if (transfer.Handlers->OnStatus)
        transfer.Handlers->OnStatus(THttpStatus::hsConnected, QStringLiteral("Connected."));
    return CURL_PREREQFUNC_OK;
}

THttpResponse TCurlHttpClient::Execute(const THttpRequest& request, const THttpHandlers& handlers)
{
    if (!fCurl)
        throw EHttpError(QStringLiteral("The HTTP client could not be created"));
    // The reset clears the options of the previous call on the reused handle.
    curl_easy_reset(fCurl);

    TTransfer transfer;
    transfer.Client = this;
    transfer.Request = &request;
    transfer.Handlers = &handlers;
    transfer.SinceData.start();

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    const QByteArray url = EncodeUrlForWire(request.Url);
    curl_easy_setopt(fCurl, CURLOPT_URL, url.constData());
    curl_easy_setopt(fCurl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Without signals libcurl does not use SIGALRM for its time-outs, which matters in a threaded
    // process.
    curl_easy_setopt(fCurl, CURLOPT_NOSIGNAL, 1L);
    // A reply status of 400 or above fails as CURLE_HTTP_RETURNED_ERROR, and that status goes into
    // the thrown error.
    curl_easy_setopt(fCurl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(fCurl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(fCurl, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(fCurl, CURLOPT_MAXREDIRS, 15L);
    curl_easy_setopt(fCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(fCurl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Verification stays at libcurl's defaults (peer and host checked) on purpose.
    curl_easy_setopt(fCurl, CURLOPT_WRITEFUNCTION, &TCurlHttpClient::WriteCallback);
    curl_easy_setopt(fCurl, CURLOPT_WRITEDATA, &transfer);
    // Progress must be enabled, or the transfer-info callback that enforces the read time-out is
    // never called.
    curl_easy_setopt(fCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(fCurl, CURLOPT_XFERINFOFUNCTION, &TCurlHttpClient::ProgressCallback);
    curl_easy_setopt(fCurl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(fCurl, CURLOPT_PREREQFUNCTION, &TCurlHttpClient::PrereqCallback);
    curl_easy_setopt(fCurl, CURLOPT_PREREQDATA, &transfer);
    // A connect time-out of zero or less falls back to 30 s.
    curl_easy_setopt(fCurl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.ConnectTimeoutMs > 0 ? request.ConnectTimeoutMs : 30000));
    // Without a deadline the whole transfer has no time limit, only the connect and read
    // time-outs.
    if (request.DeadlineMs > 0)
        curl_easy_setopt(fCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.DeadlineMs));

    QByteArray range;
    if (request.RangeFrom >= 0) {
        // RangeFrom 100 with RangeTo -1 gives "100-", meaning to the end; with RangeTo 199 it
        // gives "100-199".
        range = QByteArray::number(request.RangeFrom) + '-';
        if (request.RangeTo >= 0)
            range += QByteArray::number(request.RangeTo);
        curl_easy_setopt(fCurl, CURLOPT_RANGE, range.constData());
    }

    switch (request.Method) {
    case THttpMethod::hmHead:
        curl_easy_setopt(fCurl, CURLOPT_NOBODY, 1L);
        break;
    case THttpMethod::hmPost:
        curl_easy_setopt(fCurl, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so PostData must stay unchanged until perform returns,
        // which the caller's request ensures.
        curl_easy_setopt(fCurl, CURLOPT_POSTFIELDS, request.PostData.constData());
        curl_easy_setopt(fCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.PostData.size()));
        break;
    case THttpMethod::hmGet:
        curl_easy_setopt(fCurl, CURLOPT_HTTPGET, 1L);
        break;
    }

    // An explicit empty proxy keeps libcurl from picking one up from the environment: the
    // caller decides, through DetectSystemProxy or the stored options.
    const TovraProxySettings proxy = Proxy();
    QByteArray proxyHost, proxyUser, proxyPassword;
    if (!proxy.Server.isEmpty()) {
        proxyHost = proxy.Server.contains(QStringLiteral("://")) ? proxy.Server.toUtf8()
                                                                 : "http://" + proxy.Server.toUtf8();
        curl_easy_setopt(fCurl, CURLOPT_PROXY, proxyHost.constData());
        if (proxy.Port > 0)
            curl_easy_setopt(fCurl, CURLOPT_PROXYPORT, static_cast<long>(proxy.Port));
        // An empty no-proxy list keeps environment exemptions from sending any host around the
        // chosen proxy.
        curl_easy_setopt(fCurl, CURLOPT_NOPROXY, "");
        if (!proxy.User.isEmpty() || !proxy.Password.isEmpty()) {
            proxyUser = proxy.User.toUtf8();
            proxyPassword = proxy.Password.toUtf8();
            curl_easy_setopt(fCurl, CURLOPT_PROXYUSERNAME, proxyUser.constData());
            curl_easy_setopt(fCurl, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
            curl_easy_setopt(fCurl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    } else {
        curl_easy_setopt(fCurl, CURLOPT_PROXY, "");
    }

    if (handlers.OnStatus)
        handlers.OnStatus(THttpStatus::hsConnecting,
                          QStringLiteral("Connecting to %1...").arg(HostOfUrl(request.Url)));

    // This call blocks until the transfer ends; all callbacks run on this thread.
    const CURLcode code = curl_easy_perform(fCurl);

    THttpResponse response;
    long status = 0;
    // The status, length and final address are read even on failure, so a thrown error can carry
    // the HTTP status.
    curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
    response.Status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(fCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.ContentLength = length;
    char* effective = nullptr;
    curl_easy_getinfo(fCurl, CURLINFO_EFFECTIVE_URL, &effective);
    response.EffectiveUrl = effective ? QString::fromUtf8(effective) : QString();

    if (code != CURLE_OK) {
        const QString host = HostOfUrl(request.Url);
        // The too-large check comes first because a refused chunk surfaces as a generic write
        // error.
        if (transfer.TooLarge)
            throw EHttpTooLarge(
                QStringLiteral("The answer from %1 is larger than %2 bytes; it was not taken.")
                    .arg(host)
                    .arg(request.MaxBodyBytes));
        // The deadline message depends on whether a reply had started; the seconds are rounded up,
        // so 2500 ms reads "3 s".
        if (code == CURLE_OPERATION_TIMEDOUT && !transfer.TimedOut && request.DeadlineMs > 0 &&
            transfer.ResponseSeen)
            throw EHttpDeadline(QStringLiteral("The answer from %1 did not complete within %2 s.")
                                    .arg(host)
                                    .arg((request.DeadlineMs + 999) / 1000));
        if (code == CURLE_OPERATION_TIMEDOUT && !transfer.TimedOut && request.DeadlineMs > 0)
            throw EHttpDeadline(QStringLiteral("%1 did not answer within %2 s.")
                                    .arg(host)
                                    .arg((request.DeadlineMs + 999) / 1000));
        QString message;
        // The message prefers the callback's own reason, then libcurl's detailed buffer, then the
        // generic text for the code.
        if (transfer.TimedOut)
            message = QStringLiteral("Read timed out.");
        else if (transfer.Aborted)
            message = QStringLiteral("Transfer aborted.");
        else if (errorBuffer[0] != '\0')
            message = QString::fromUtf8(errorBuffer).trimmed();
        else
            message = QString::fromUtf8(curl_easy_strerror(code));
        // The proxy settings were read above; nothing of them goes into the message.
        throw EHttpError(message, code == CURLE_HTTP_RETURNED_ERROR ? response.Status : 0);
    }
    // For GET and POST this reports the status when no body chunk did, as with an empty body; a
    // HEAD never reports it.
    if (request.Method != THttpMethod::hmHead)
        NotifyResponse(transfer);
    return response;
}

} // namespace

std::unique_ptr<IHttpClient> CreateHttpClient()
{
    return std::make_unique<TCurlHttpClient>();
}
