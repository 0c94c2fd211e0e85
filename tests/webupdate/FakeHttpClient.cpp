/*
 * Provides an in-process IHttpClient that answers from a test function, and a helper that answers
 * like a server holding one file. Execute first records the request in the optional shared log and
 * reports the connect status. It then asks the responder for a TFakeAnswer and replays it through
 * the caller's handlers. Error statuses throw before any body byte. Otherwise the body goes out in
 * blocks, and each block is checked against MaxBodyBytes and the OnWork and OnData results.
 * ServeContent builds such an answer for a whole file or a byte range, for use inside a responder.
 */
#include "tests/webupdate/FakeHttpClient.h"

#include <algorithm>

namespace kg::test {

// The block size is clamped to at least 1, so the loop in Execute always advances; with 0 the
// offset would never grow.
TFakeHttpClient::TFakeHttpClient(TFakeResponder responder, std::shared_ptr<TFakeRequestLog> log,
                                 qint64 blockSize)
    : fResponder(std::move(responder)), fLog(std::move(log)), fBlockSize(std::max<qint64>(1, blockSize))
{
}

THttpResponse TFakeHttpClient::Execute(const THttpRequest& request, const THttpHandlers& handlers)
{
    if (fLog) {
        // The log is shared with the test that made the client, so appends happen under its mutex.
        std::lock_guard<std::mutex> guard(fLog->Lock);
        fLog->Requests.append(request);
    }
    if (handlers.OnStatus)
        handlers.OnStatus(THttpStatus::hsConnecting, QStringLiteral("Connecting..."));
    const TFakeAnswer answer = fResponder(request);
    if (handlers.OnStatus)
        handlers.OnStatus(THttpStatus::hsConnected, QStringLiteral("Connected."));
    // Failure happens after both status callbacks but before OnResponse or any data, as the
    // header's conventions require.
    if (answer.Status >= 400)
        throw EHttpError(QStringLiteral("The requested URL returned error: %1").arg(answer.Status),
                         answer.Status);
    THttpResponse response;
    response.Status = answer.Status;
    response.ContentLength = answer.ContentLength;
    // No redirect is modelled, so the effective URL is always the requested one.
    response.EffectiveUrl = request.Url;
    // A HEAD request gets status and announced length only: no body, no OnResponse.
    if (request.Method == THttpMethod::hmHead)
        return response;
    bool responseSeen = false;
    for (qint64 offset = 0; offset < answer.Body.size(); offset += fBlockSize) {
        // OnResponse fires once, just before the first block is delivered.
        if (!responseSeen && handlers.OnResponse)
            handlers.OnResponse(answer.Status);
        responseSeen = true;
        // For a 10000-byte body and blocks of 4096, the blocks start at 0, 4096 and 8192, with
        // sizes 4096, 4096 and 1808.
        const qint64 size = std::min<qint64>(fBlockSize, answer.Body.size() - offset);
        // The check runs before a block is delivered, and a negative MaxBodyBytes means no limit.
        // With a limit of 5000 in the example above, the second block would end at 8192, so the
        // throw comes after only 4096 bytes reached OnData.
        if (request.MaxBodyBytes >= 0 && offset + size > request.MaxBodyBytes)
            throw EHttpTooLarge(QStringLiteral("The answer is larger than %1 bytes; it was not taken.")
                                    .arg(request.MaxBodyBytes));
        // OnWork receives the byte count already delivered, taken before the block is delivered.
        if (handlers.OnWork && !handlers.OnWork(offset))
            throw EHttpError(QStringLiteral("Transfer aborted."));
        if (handlers.OnData && !handlers.OnData(answer.Body.constData() + offset, size))
            throw EHttpError(QStringLiteral("Transfer aborted."));
    }
    if (answer.CutAfterBody)
        throw EHttpError(QStringLiteral("Transfer closed with outstanding read data remaining"));
    // An empty body never enters the loop, so OnResponse is still called once here.
    if (!responseSeen && handlers.OnResponse)
        handlers.OnResponse(answer.Status);
    return response;
}

TFakeAnswer ServeContent(const QByteArray& content, const THttpRequest& request)
{
    TFakeAnswer answer;
    const qint64 size = content.size();
    // HEAD, or a request with no range (negative RangeFrom), gets the whole content with the
    // default status 200 and its length announced.
    if (request.Method == THttpMethod::hmHead || request.RangeFrom < 0) {
        answer.ContentLength = size;
        answer.Body = content;
        return answer;
    }
    // A range starting at or past the end gets 416 with an empty body and no announced length.
    if (request.RangeFrom >= size) {
        answer.Status = 416;
        return answer;
    }
    // A negative RangeTo means "to the end". For 10 bytes of content with RangeFrom 4 and RangeTo
    // 100, last is 9, so the answer is 206 with a 6-byte body and ContentLength 6.
    const qint64 last = request.RangeTo < 0 ? size - 1 : std::min(request.RangeTo, size - 1);
    answer.Status = 206;
    answer.Body =
        content.mid(static_cast<int>(request.RangeFrom), static_cast<int>(last - request.RangeFrom + 1));
    answer.ContentLength = answer.Body.size();
    return answer;
}

} // namespace kg::test
