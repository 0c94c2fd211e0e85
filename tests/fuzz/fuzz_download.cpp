// Feeds arbitrary server behaviour to the download thread through a fake transport: statuses,
// announced lengths, bodies that are short, long, cut or foreign, and a partial file of any
// size left from an earlier run. Besides memory errors it checks what the thread promises: a
// download reported complete has the expected size and digest, and no compare file is left.
//
// Input: [flags][partial size][expected size delta] then one record per request:
//   [status][announced length][body kind][body length] (+ raw body bytes for kind 3).
#include "tests/webupdate/FakeHttpClient.h"
#include "webupdate/ovraUpdateThread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

// Size of the served file; the fake client and the partial-file cases work in 8192-byte steps
// around it.
constexpr int kContentSize = 40000;

QByteArray Content()
{
    QByteArray content(kContentSize, '\0');
    for (int i = 0; i < kContentSize; ++i)
        content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return content;
}

// Hands out the fuzz input bytes in order. The mutex guards fPosition because Answer runs on the
// download thread.
class TScript
{
public:
    TScript(const uint8_t* data, size_t size) : fData(data), fSize(size) {}

    int Byte()
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Returns -1 once the input is used up; callers treat that as "keep the default".
        return fPosition < fSize ? fData[fPosition++] : -1;
    }

    QByteArray Bytes(int count)
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Clamps to the bytes left, so a request past the end returns a shorter array rather than
        // reading beyond fData.
        const size_t take = std::min(static_cast<size_t>(count), fSize - fPosition);
        QByteArray bytes(reinterpret_cast<const char*>(fData + fPosition), static_cast<qsizetype>(take));
        fPosition += take;
        return bytes;
    }

    // Builds one response from up to four input bytes. Once the input is exhausted, every request
    // gets a 404 with no announced length.
    kg::test::TFakeAnswer Answer(const QByteArray& content, const THttpRequest& request)
    {
        static const int kStatuses[] = {200, 206, 416, 404, 500, 200, 206, 204};
        const int status = Byte();
        if (status < 0)
            return kg::test::TFakeAnswer{404, -1, {}, false};
        kg::test::TFakeAnswer answer = kg::test::ServeContent(content, request);
        // Status bytes below 8 keep the served status. Larger ones pick from the table by
        // remainder, e.g. 13 gives index 5, which is 200.
        if (status >= 8)
            answer.Status = kStatuses[status % 8];
        const int length = Byte();
        // A length byte that is a multiple of 4 keeps the announced length. A remainder of 1 makes
        // it unknown (-1). Any other value shifts it by (length - 128) * 64, e.g. 130 adds 128.
        if (length >= 0 && length % 4 != 0)
            answer.ContentLength = length % 4 == 1 ? -1 : answer.ContentLength + (length - 128) * 64;
        const int kind = Byte();
        // The body length comes in steps of 97, at most 255 * 97 = 24735.
        const int bodyLength = std::max(0, Byte()) * 97;
        // Kind 1 shortens the body, 2 pads it, 3 replaces it with raw input, 4 truncates it and
        // cuts the connection, and 0 serves it as is.
        switch (kind < 0 ? 0 : kind % 5) {
        case 1:
            answer.Body.truncate(std::max(0, static_cast<int>(answer.Body.size()) - bodyLength));
            break;
        case 2:
            answer.Body += QByteArray(bodyLength, 'x');
            break;
        case 3:
            answer.Body = Bytes(bodyLength);
            break;
        case 4:
            answer.CutAfterBody = true;
            answer.Body.truncate(bodyLength);
            break;
        default:
            break;
        }
        return answer;
    }

private:
    std::mutex fLock;
    const uint8_t* fData;
    size_t fSize;
    size_t fPosition = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once per process, with one folder per process id.
    static const QByteArray content = Content();
    static const QString folder = [] {
        const QString path = QDir::tempPath() + QStringLiteral("/kg-fuzz-download-%1").arg(::getpid());
        QDir().mkpath(path);
        return path;
    }();
    const QString file = folder + QStringLiteral("/file.bin.tmp");
    // Removes the previous run's file so each input starts from its own partial state.
    QFile::remove(file);

    TScript script(data, size);
    const int flags = std::max(0, script.Byte());
    const int partial = std::max(0, script.Byte());
    const int sizeDelta = std::max(0, script.Byte());
    // Partial 1 is one byte short of 8192, partial 2 is longer than the content, and others take
    // (partial % 6) * 8192 + (partial % 3) * 100 bytes, e.g. 10 gives 32868. Multiples of 7 also
    // flip a bit of the first byte so the prefix no longer matches.
    if (partial > 0) {
        QByteArray bytes = partial == 1   ? content.left(8191)
                           : partial == 2 ? content + QByteArray(9000, 'y')
                                          : content.left((partial % 6) * 8192 + (partial % 3) * 100);
        if (partial % 7 == 0 && !bytes.isEmpty())
            bytes[0] = static_cast<char>(bytes[0] ^ 1);
        QFile out(file);
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
    }

    const QByteArray sha1 = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    TovraUpdateThread thread(true, QString(), QString(), [&script] {
        return std::make_unique<kg::test::TFakeHttpClient>(
            [&script](const THttpRequest& request) { return script.Answer(content, request); }, nullptr,
            8192);
    });
    thread.DownloadURL = QStringLiteral("http://127.0.0.1:1/file.bin");
    thread.DownloadedFile = file;
    thread.DownloadFileName = QStringLiteral("file.bin");
    thread.ResumeDownloads = (flags & 1) != 0;
    thread.VerifyDownloadSize = (flags & 2) != 0;
    // -1 leaves the size unknown. Otherwise the content size is used, plus the delta only when the
    // delta is a multiple of 4, e.g. 8 gives 40008.
    thread.DownloadSize = (flags & 4) == 0 ? -1 : kContentSize + (sizeDelta % 4 == 0 ? sizeDelta : 0);
    if (flags & 8)
        thread.ExpectedSHA1 = sha1;
    thread.CloseFileStream = (flags & 16) != 0;
    thread.RepeatTimes = 2;
    thread.RetryCount = 3;
    // Retries without a pause keep each input fast.
    thread.RetryPauseMs = 0;
    // Resume starts the thread and wait blocks until it finishes, so all checks below see its
    // final state.
    thread.Resume();
    thread.wait();

    const qint64 expectedSize = thread.DownloadSize;
    if (thread.Downloaded()) {
        // Discards any file stream the thread handed over before the file is opened again for
        // reading.
        thread.TakeOpenedFileStream().reset();
        QFile result(file);
        if (!result.open(QIODevice::ReadOnly))
            std::abort();
        const QByteArray bytes = result.readAll();
        if (expectedSize >= 0 && bytes.size() != expectedSize)
            std::abort(); // reported complete with another size
        if (!thread.ExpectedSHA1.isEmpty() && (bytes != content || thread.DownloadedSHA1().toHex() != sha1))
            std::abort(); // reported verified with other bytes
    }
    if (QFile::exists(folder + QStringLiteral("/file.bin.buf")))
        std::abort(); // the compare file must always go
    return 0;
}
