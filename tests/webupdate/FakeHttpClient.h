#pragma once

#include "webupdate/ovraHttpClient.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <mutex>

namespace kg::test {

// What the fake server answers to one request.
struct TFakeAnswer
{
    int Status = 200;
    qint64 ContentLength = -1; // announced; -1: none
    QByteArray Body;           // not sent for HEAD
    bool CutAfterBody = false; // a network error after the body
};

// The requests a fake client saw, shared with the test that made the client.
struct TFakeRequestLog
{
    std::mutex Lock;
    QList<THttpRequest> Requests;
};

using TFakeResponder = std::function<TFakeAnswer(const THttpRequest& request)>;

// A transport that answers from a function instead of a server, with the libcurl client's
// conventions: status 400 and above fails before any body byte (OnResponse not called), the
// body arrives in blocks, a handler that returns false aborts with EHttpError, a body past the
// request's MaxBodyBytes raises EHttpTooLarge.
class TFakeHttpClient final : public IHttpClient
{
public:
    TFakeHttpClient(TFakeResponder responder, std::shared_ptr<TFakeRequestLog> log = nullptr,
                    qint64 blockSize = 4096);
    TFakeHttpClient(const TFakeHttpClient&) = delete;
    TFakeHttpClient& operator=(const TFakeHttpClient&) = delete;

    void SetProxy(const TovraProxySettings& proxy) override { fProxy = proxy; }
    TovraProxySettings Proxy() const override { return fProxy; }
    THttpResponse Execute(const THttpRequest& request, const THttpHandlers& handlers) override;
    void Disconnect() override {}

private:
    TFakeResponder fResponder;
    std::shared_ptr<TFakeRequestLog> fLog;
    qint64 fBlockSize;
    TovraProxySettings fProxy;
};

// The answers of a well-behaved server holding content: HEAD with the length, ranges as 206
// (416 past the end), everything else 200.
TFakeAnswer ServeContent(const QByteArray& content, const THttpRequest& request);

} // namespace kg::test
