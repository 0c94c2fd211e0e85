/*
 * Downloads one update file on a QThread, with resume, retries, size limits and checksum checks.
 * TMD5FileStream wraps a file descriptor, opened by path or relative to a folder descriptor. It
 * feeds every byte read or written in one pass from position 0 to MD5 and SHA-1 digests computed
 * on a helper thread. run calls DownloadProcedure, which first tries to reuse an existing verified
 * file and otherwise repeats RunAttempt with growing pauses. Each attempt proves how much of a
 * partial file matches the server (VerifyPartialDownload, CompareStep), resumes or restarts, and
 * streams the body through OnData into the stream before checking size and digest. Handlers owned
 * by the main thread are always called through Synchronize, and the HTTP client is guarded by the
 * recursive fClientLock.
 */
#include "webupdate/ovraUpdateThread.h"

#include "foundation/ovraDateTime.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Bytes compared per step when proving a partial file against the server.
constexpr qint64 kCompareBlock = 8192;
// Block size for reading a local file back through the digests.
constexpr qint64 kResumeReadBlock = 262144;
// The most blocks stepped back from the end of a partial file while looking for a match.
constexpr int kBackwardSteps = 8;
constexpr qint64 kReportIntervalMs = 50;

QString SystemErrorText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The expected value may carry surrounding whitespace and either letter case.
bool SameHexDigest(const QByteArray& raw, const QByteArray& expectedHex)
{
    return raw.toHex().compare(expectedHex.trimmed(), Qt::CaseInsensitive) == 0;
}

} // namespace

// The message is stored in the std::runtime_error as UTF-8, and Message() converts it back.
EWebUpdateError::EWebUpdateError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString EWebUpdateError::Message() const
{
    return QString::fromStdString(what());
}

EFileStreamError::EFileStreamError(const QString& message) : std::runtime_error(message.toStdString()) {}

// ---------------------------------------------------------------------------------------------

// The digests run on a helper thread of their own, so hashing overlaps with reading the
// network or the disk; MD5 alone is slower than a fast connection.
struct TMD5FileStream::TDigests
{
    // Both contexts are allocated here, initialised by Restart in the constructor and freed in the
    // destructor.
    EVP_MD_CTX* Md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* Sha1 = EVP_MD_CTX_new();
    bool Finished = false;
    QByteArray Md5Value;
    QByteArray Sha1Value;

    // Lock guards Pending, PendingBytes, Hashing and Stop. Changed wakes the worker, a Submit
    // waiting for room and Drain alike.
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<QByteArray> Pending;
    qint64 PendingBytes = 0;
    // True while a block already taken off Pending is being hashed outside the lock, so Drain
    // cannot mistake an empty queue for finished work.
    bool Hashing = false;
    bool Stop = false;
    // Started lazily by the first Submit.
    std::thread Worker;

    TDigests() { Restart(); }
    // The worker is stopped and joined before the contexts are freed, because it may still be
    // writing to them.
    ~TDigests()
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stop = true;
        }
        Changed.notify_all();
        if (Worker.joinable())
            Worker.join();
        EVP_MD_CTX_free(Md5);
        EVP_MD_CTX_free(Sha1);
    }
    TDigests(const TDigests&) = delete;
    TDigests& operator=(const TDigests&) = delete;

    void Run()
    {
        std::unique_lock<std::mutex> guard(Lock);
        for (;;) {
            Changed.wait(guard, [this] { return Stop || !Pending.empty(); });
            // Reached only when Stop is set and the queue is empty, so blocks queued before the
            // destructor are still hashed.
            if (Pending.empty())
                return;
            QByteArray block = std::move(Pending.front());
            Pending.pop_front();
            Hashing = true;
            // Hashing runs without the lock, so the reading or writing thread can queue the next
            // block meanwhile.
            guard.unlock();
            EVP_DigestUpdate(Md5, block.constData(), static_cast<size_t>(block.size()));
            EVP_DigestUpdate(Sha1, block.constData(), static_cast<size_t>(block.size()));
            guard.lock();
            Hashing = false;
            PendingBytes -= block.size();
            Changed.notify_all();
        }
    }

    // The data is copied into the queue, so the caller may reuse its buffer at once. With 16 MiB
    // waiting, the caller blocks until the worker catches up.
    void Submit(const char* data, qint64 count)
    {
        constexpr qint64 kMaxPending = qint64(16) << 20;
        std::unique_lock<std::mutex> guard(Lock);
        if (!Worker.joinable())
            Worker = std::thread([this] { Run(); });
        Changed.wait(guard, [this] { return PendingBytes < kMaxPending; });
        Pending.emplace_back(data, static_cast<int>(count));
        PendingBytes += count;
        guard.unlock();
        Changed.notify_all();
    }

    void Drain()
    {
        std::unique_lock<std::mutex> guard(Lock);
        // Returns only when every submitted block has reached both contexts.
        Changed.wait(guard, [this] { return Pending.empty() && !Hashing; });
    }

    void Restart()
    {
        // Draining first keeps the worker from updating a context while it is being
        // re-initialised.
        Drain();
        EVP_DigestInit_ex(Md5, EVP_md5(), nullptr);
        EVP_DigestInit_ex(Sha1, EVP_sha1(), nullptr);
        Finished = false;
        Md5Value.clear();
        Sha1Value.clear();
    }
};

TMD5FileStream::TMD5FileStream(const QString& fileName, TOpenMode mode, int folderFd)
    : fFileName(fileName), fDigests(std::make_unique<TDigests>())
{
    const bool create = mode == omCreate || mode == omCreateReadWrite;
    // O_NOFOLLOW makes opening fail when the last path component is a symbolic link.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
    case omCreate:
        flags |= O_WRONLY | O_CREAT;
        break;
    case omCreateReadWrite:
        flags |= O_RDWR | O_CREAT;
        break;
    case omOpenRead:
        // O_NONBLOCK keeps the open from hanging on a FIFO. It is cleared again once fstat has
        // shown a regular file.
        flags |= O_RDONLY | O_NONBLOCK;
        break;
    case omOpenReadWrite:
        flags |= O_RDWR | O_NONBLOCK;
        break;
    }
    // With a folder descriptor, only the last path component is used, relative to that folder.
    if (folderFd >= 0) {
        const QByteArray name = QFile::encodeName(fileName.section(QLatin1Char('/'), -1));
        if (create) {
            // Whatever had the name (a leftover, or a link someone planted) goes; the new file
            // is ours alone.
            ::unlinkat(folderFd, name.constData(), 0);
            flags |= O_EXCL;
        }
        fHandle = ::openat(folderFd, name.constData(), flags, 0600);
    } else {
        // Without a folder descriptor, creating truncates an existing file instead of replacing
        // it.
        fHandle = ::open(QFile::encodeName(fileName).constData(), flags | (create ? O_TRUNC : 0), 0600);
    }
    if (fHandle < 0)
        throw EFileStreamError(
            QStringLiteral("Cannot open file \"%1\": %2").arg(fileName, SystemErrorText()));
    struct stat info = {};
    // Devices, FIFOs and directories are refused, closing the descriptor before throwing.
    if (::fstat(fHandle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fHandle);
        fHandle = -1;
        throw EFileStreamError(QStringLiteral("\"%1\" is not a plain file").arg(fileName));
    }
    if (!create)
        ::fcntl(fHandle, F_SETFL, ::fcntl(fHandle, F_GETFL) & ~O_NONBLOCK);
    // Another downloader working on the same file would interleave its bytes with ours.
    if (::flock(fHandle, (mode == omOpenRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        ::close(fHandle);
        fHandle = -1;
        throw EFileStreamError(QStringLiteral("The file \"%1\" is in use").arg(fileName));
    }
}

TMD5FileStream::~TMD5FileStream()
{
    if (fHandle >= 0)
        ::close(fHandle);
}

void TMD5FileStream::Digest(const char* data, qint64 count)
{
    // Taken digests stand until the next restart at position 0: the caller may still read
    // or append after asking for them.
    if (fDigests->Finished)
        return;
    if (count > 0)
        fDigests->Submit(data, count);
}

qint64 TMD5FileStream::Read(char* buffer, qint64 count)
{
    // Reading from position 0 restarts the digests, so a single sequential pass from 0 yields the
    // digests of the whole file.
    if (fPosition == 0 && count > 0)
        fDigests->Restart();
    qint64 total = 0;
    // pread is repeated until count bytes arrive or end of file. EINTR is retried, and fPosition,
    // not the descriptor offset, tracks where the next read goes.
    while (total < count) {
        const ssize_t done =
            ::pread(fHandle, buffer + total, static_cast<size_t>(count - total), fPosition + total);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            throw EFileStreamError(
                QStringLiteral("Cannot read \"%1\": %2").arg(fFileName, SystemErrorText()));
        }
        if (done == 0)
            break;
        total += done;
    }
    // Only the bytes actually read are digested.
    Digest(buffer, total);
    fPosition += total;
    return total;
}

void TMD5FileStream::Write(const char* buffer, qint64 count)
{
    if (count <= 0)
        return;
    // Writing at position 0 likewise restarts the digests; later writes must follow on
    // contiguously for the digests to describe the file.
    if (fPosition == 0)
        fDigests->Restart();
    qint64 total = 0;
    while (total < count) {
        const ssize_t done =
            ::pwrite(fHandle, buffer + total, static_cast<size_t>(count - total), fPosition + total);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            throw EFileStreamError(
                QStringLiteral("Cannot write \"%1\": %2").arg(fFileName, SystemErrorText()));
        }
        total += done;
    }
    Digest(buffer, count);
    fPosition += count;
}

void TMD5FileStream::Seek(qint64 position)
{
    // Only the logical position moves. The digests are restarted by the next read or write at 0,
    // otherwise they continue from where they were.
    fPosition = position;
}

qint64 TMD5FileStream::Size() const
{
    struct stat info = {};
    // -1 when fstat fails.
    if (::fstat(fHandle, &info) != 0)
        return -1;
    return info.st_size;
}

void TMD5FileStream::Truncate(qint64 size)
{
    // Neither the position nor the digests change here, so callers seek or restart themselves.
    if (::ftruncate(fHandle, size) != 0)
        throw EFileStreamError(
            QStringLiteral("Cannot truncate \"%1\": %2").arg(fFileName, SystemErrorText()));
}

void TMD5FileStream::Finish()
{
    if (fDigests->Finished)
        return;
    // All queued blocks must be hashed before the contexts are finalised. Afterwards Digest
    // ignores data until the next Restart.
    fDigests->Drain();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(fDigests->Md5, value, &length);
    fDigests->Md5Value = QByteArray(reinterpret_cast<const char*>(value), static_cast<int>(length));
    EVP_DigestFinal_ex(fDigests->Sha1, value, &length);
    fDigests->Sha1Value = QByteArray(reinterpret_cast<const char*>(value), static_cast<int>(length));
    fDigests->Finished = true;
}

QByteArray TMD5FileStream::MD5()
{
    // Raw digest bytes (16 for MD5), not hex.
    Finish();
    return fDigests->Md5Value;
}

QByteArray TMD5FileStream::SHA1()
{
    Finish();
    return fDigests->Sha1Value;
}

void TMD5FileStream::ResetChecksum()
{
    fDigests->Restart();
}

// ---------------------------------------------------------------------------------------------

QString FormatSizeText(qint64 bytes, int decimals)
{
    struct TUnit
    {
        qint64 Divisor;
        const char* Name;
    };
    static const TUnit units[] = {{qint64(1) << 40, " TB"},
                                  {qint64(1) << 30, " GB"},
                                  {qint64(1) << 20, " MB"},
                                  {qint64(1) << 10, " KB"}};
    // Picks the largest unit not above bytes. An exact multiple prints as a whole number: 3145728
    // gives "3 MB". Otherwise the value uses the locale with decimals digits: 1536 with decimals 2
    // gives 1.50 KB, with the locale's decimal separator.
    for (const TUnit& unit : units) {
        if (bytes < unit.Divisor)
            continue;
        const qint64 whole = bytes / unit.Divisor;
        const qint64 rest = bytes % unit.Divisor;
        if (rest == 0)
            return QString::number(whole) + QLatin1String(unit.Name);
        QLocale locale;
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        const double value =
            static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit.Divisor);
        return locale.toString(value, 'f', decimals) + QLatin1String(unit.Name);
    }
    // Below 1024 the count is shown in plain bytes, with a translated unit.
    return QString::number(bytes) + QLatin1Char(' ') +
           QCoreApplication::translate("ovraUpdateThread", "bytes");
}

// ---------------------------------------------------------------------------------------------

TovraUpdateThread::TovraUpdateThread(bool, const QString& regKey, const QString& installationIDRegKey,
                                     THttpClientFactory clientFactory)
    : fRegKey(regKey), fInstallationIDRegKey(installationIDRegKey)
{
    // The client is created under the lock that every later use of it takes.
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    fClient = clientFactory ? clientFactory() : CreateHttpClient();
}

// Nothing starts here; the thread body runs only once Resume calls start().
TovraUpdateThread::TovraUpdateThread(bool createSuspended, const QString& downloadURL,
                                     const QString& downloadedFile, const QString& regKey,
                                     const QString& installationIDRegKey, THttpClientFactory clientFactory)
    : TovraUpdateThread(createSuspended, regKey, installationIDRegKey, std::move(clientFactory))
{
    DownloadURL = downloadURL;
    DownloadedFile = downloadedFile;
}

TovraUpdateThread::~TovraUpdateThread()
{
    if (isRunning()) {
        // Terminate only raises flags; the body notices them through Terminated() and the work
        // handler.
        Terminate();
        // The body may be waiting for a call on this thread; keep serving them until it ends.
        const bool onMainThread = QCoreApplication::instance() &&
                                  QThread::currentThread() == QCoreApplication::instance()->thread();
        // Polling in 10 ms slices lets the main thread run the blocking calls that Synchronize
        // queues, which the body waits on before it can end.
        while (!wait(10)) {
            if (onMainThread)
                QCoreApplication::processEvents();
        }
    }
    // The client is released under its lock, so no LockIndy holder is still using it.
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    fClient.reset();
}

void TovraUpdateThread::Resume()
{
    start();
}

void TovraUpdateThread::Terminate()
{
    // The running body is not stopped here; it ends at its next check of Terminated() or when
    // OnWork aborts the transfer.
    fReturnValue = 2;
    // Clearing OnProgress means a Report still queued for the main thread finds no handler.
    OnProgress = nullptr;
    fTerminated = true;
}

void TovraUpdateThread::LockIndy()
{
    fClientLock.lock();
}

void TovraUpdateThread::UnLockIndy()
{
    fClientLock.unlock();
}

TovraProxySettings TovraUpdateThread::ClientProxy() const
{
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    return fClient ? fClient->Proxy() : TovraProxySettings();
}

void TovraUpdateThread::SetClientProxy(const TovraProxySettings& proxy)
{
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    if (fClient)
        fClient->SetProxy(proxy);
}

void TovraUpdateThread::ChangeClientProxy(const std::function<void(TovraProxySettings&)>& change)
{
    // Holding the recursive lock across the read and the write keeps another setter from slipping
    // in between; ClientProxy and SetClientProxy may retake it.
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    TovraProxySettings proxy = ClientProxy();
    change(proxy);
    SetClientProxy(proxy);
}

void TovraUpdateThread::SetProxyParams(const QString& server, const QString& user, const QString& password,
                                       int port)
{
    // Proxy use follows from whether a server is given.
    fProxyUse = !server.isEmpty();
    SetClientProxy(TovraProxySettings{server, port, user, password});
}

bool TovraUpdateThread::ProxyUse() const
{
    return fProxyUse;
}

void TovraUpdateThread::SetProxyUse(bool value)
{
    fProxyUse = value;
    // Switching proxy use off clears the client's settings, while switching it on keeps whatever
    // the client holds.
    if (!value)
        SetClientProxy(TovraProxySettings());
}

QString TovraUpdateThread::ProxyServer() const
{
    return ClientProxy().Server;
}

void TovraUpdateThread::SetProxyServer(const QString& value)
{
    ChangeClientProxy([&](TovraProxySettings& proxy) { proxy.Server = value; });
}

int TovraUpdateThread::ProxyPort() const
{
    return ClientProxy().Port;
}

void TovraUpdateThread::SetProxyPort(int value)
{
    ChangeClientProxy([&](TovraProxySettings& proxy) { proxy.Port = value; });
}

QString TovraUpdateThread::ProxyUser() const
{
    return ClientProxy().User;
}

void TovraUpdateThread::SetProxyUser(const QString& value)
{
    ChangeClientProxy([&](TovraProxySettings& proxy) { proxy.User = value; });
}

QString TovraUpdateThread::ProxyPassword() const
{
    return ClientProxy().Password;
}

void TovraUpdateThread::SetProxyPassword(const QString& value)
{
    // The transport always answers a proxy challenge with basic authentication.
    ChangeClientProxy([&](TovraProxySettings& proxy) { proxy.Password = value; });
}

void TovraUpdateThread::UpdateWorkingStatusAfterBruteForce()
{
    fWorking = false;
    fDownloaded = false;
    // The stream is closed before the file is removed.
    fStream.reset();
    QThread::msleep(10);
    RemoveFile(DownloadedFile);
}

void TovraUpdateThread::Synchronize(const std::function<void()>& call)
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object, or on the main thread itself, the call runs directly.
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    fWaitingForSync = true;
    // BlockingQueuedConnection holds this thread until the main thread has run call, which is why
    // references to locals may be captured.
    QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
    fWaitingForSync = false;
}

void TovraUpdateThread::Log(const QString& line)
{
    // The early return saves a blocking cross-thread call, and DMN is checked again on the main
    // thread.
    if (!DMN)
        return;
    Synchronize([this, &line] {
        if (DMN)
            DMN->DownloadManagerNotify(line);
    });
}

void TovraUpdateThread::Report(const QString& message)
{
    const qint64 size = DownloadSize;
    const qint64 downloaded = fBytesDownloaded.load();
    int position = 0;
    int resumePosition = 0;
    // Percentages are computed on this thread. With size 2000, 500 downloaded and 400 at start,
    // position is 25 and resumePosition 20. With an unknown size both stay 0 and the size reported
    // is 0.
    if (size > 0) {
        position = static_cast<int>(
            std::lround(static_cast<double>(downloaded) * 100.0 / static_cast<double>(size)));
        if (downloaded >= fBytesAtStart)
            resumePosition = static_cast<int>(
                std::lround(static_cast<double>(fBytesAtStart) * 100.0 / static_cast<double>(size)));
    }
    const qint64 reportedSize = size > 0 ? size : 0;
    Synchronize([&] {
        // Read on the main thread: Terminate() detaches the handler there.
        if (OnProgress)
            OnProgress(this, position, resumePosition, 100, downloaded, reportedSize, message);
    });
}

void TovraUpdateThread::FireNotify(TovraUpdateThreadNotifyEvent TovraUpdateThread::*event)
{
    // The member pointer selects the handler, which is read on the main thread.
    Synchronize([this, event] {
        if (this->*event)
            (this->*event)(this);
    });
}

void TovraUpdateThread::Pause(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // Sleeping in slices of at most 10 ms lets a Terminate end the pause promptly.
    while (!Terminated() && timer.elapsed() < milliseconds)
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(10, milliseconds - timer.elapsed())));
}

void TovraUpdateThread::run()
{
    // The counters are reset on every start, so a thread object can be run again.
    fWorking = true;
    fPasses = 0;
    fResumes = 0;
    fBytesAtStart = 0;
    // Any exception ends the body silently; fWorking and fReturnValue are set afterwards either
    // way.
    try {
        DownloadProcedure();
    } catch (...) {
        // The controller judges the outcome by Downloaded alone.
    }
    fWorking = false;
    fReturnValue = 1;
}

THttpHandlers TovraUpdateThread::StatusHandlers()
{
    THttpHandlers handlers;
    handlers.OnStatus = [this](THttpStatus status, const QString& text) { StatusHandler(status, text); };
    // Returning false from OnWork aborts the transfer once Terminate has been called.
    handlers.OnWork = [this](qint64) { return !Terminated(); };
    return handlers;
}

THttpRequest TovraUpdateThread::NewRequest(THttpMethod method, qint64 maxBytes) const
{
    THttpRequest request;
    request.Method = method;
    request.Url = DownloadURL;
    request.ConnectTimeoutMs = ConnectTimeoutMs;
    request.ReadTimeoutMs = ReadTimeoutMs;
    request.MaxBodyBytes = maxBytes;
    // The deadline is the smaller of the limit for maxBytes and the time left in the run, and at
    // least 1 ms. For example, 30000 ms left against a limit of 60000 gives 30000.
    qint64 deadline = Limits.DeadlineMs(maxBytes);
    if (RunDeadlineMs > 0) {
        const qint64 left = RunDeadlineMs - SystemClock().MonotonicMs();
        // A run past its time limit throws EWebUpdateError, which DownloadProcedure treats as
        // final.
        if (left <= 0)
            throw EWebUpdateError(
                QStringLiteral("The update run reached its time limit; \"%1\" was not downloaded.")
                    .arg(DownloadFileName));
        deadline = std::min(deadline, left);
    }
    request.DeadlineMs = static_cast<int>(std::max<qint64>(1, deadline));
    return request;
}

void TovraUpdateThread::RemoveFile(const QString& fileName) const
{
    // With a folder descriptor, only the last path component is removed, inside that folder.
    if (FolderFd >= 0)
        ::unlinkat(FolderFd, QFile::encodeName(fileName.section(QLatin1Char('/'), -1)).constData(), 0);
    else
        QFile::remove(fileName);
}

qint64 TovraUpdateThread::LocalFileSize(const QString& fileName) const
{
    struct stat info = {};
    const int result =
        FolderFd >= 0
            ? ::fstatat(FolderFd, QFile::encodeName(fileName.section(QLatin1Char('/'), -1)).constData(),
                        &info, AT_SYMLINK_NOFOLLOW)
            : ::lstat(QFile::encodeName(fileName).constData(), &info);
    // -1 for a missing file, a symbolic link or anything that is not a regular file.
    if (result != 0 || !S_ISREG(info.st_mode))
        return -1;
    return info.st_size;
}

void TovraUpdateThread::StatusHandler(THttpStatus status, const QString& text)
{
    if (Terminated())
        return; // the work handler aborts the transfer
    if (status == THttpStatus::hsConnected)
        FireNotify(&TovraUpdateThread::OnUpdateConnected);
    // While a partial file is being verified, the transport's own text is replaced by the
    // verification message.
    Report(fVerifying ? fVerifyingMessage : text);
}

bool TovraUpdateThread::TryReuseExistingFile()
{
    // Reuse needs an expected digest and an existing regular file.
    if ((ExpectedMD5.isEmpty() && ExpectedSHA1.isEmpty()) || ExistingFileToVerify.isEmpty() ||
        LocalFileSize(ExistingFileToVerify) < 0)
        return false;
    try {
        Log(QStringLiteral("File already exists, verifying"));
        // A known size that differs rules out reuse before anything is read.
        if (DownloadSize >= 0 && LocalFileSize(ExistingFileToVerify) != DownloadSize)
            return false;
        TMD5FileStream existing(ExistingFileToVerify, TMD5FileStream::omOpenRead, FolderFd);
        QByteArray buffer(static_cast<int>(kResumeReadBlock), Qt::Uninitialized);
        // Reading from position 0 to the end puts the whole file through both digests.
        while (existing.Read(buffer.data(), kResumeReadBlock) > 0) {
            if (Terminated())
                return false;
        }
        // SHA-1 is preferred when both digests are expected.
        const bool matches = !ExpectedSHA1.isEmpty() ? SameHexDigest(existing.SHA1(), ExpectedSHA1)
                                                     : SameHexDigest(existing.MD5(), ExpectedMD5);
        if (!matches)
            return false;
        fDownloadedMD5 = existing.MD5();
        fDownloadedSHA1 = existing.SHA1();
    } catch (...) {
        return false;
    }
    fDownloaded = true;
    fAlreadyExisted = true;
    // The existing file becomes the result, and progress shows it complete.
    DownloadedFile = ExistingFileToVerify;
    fBytesDownloaded = DownloadSize;
    Report(QStringLiteral("File already downloaded."));
    Log(QStringLiteral("File already downloaded."));
    QThread::msleep(200);
    return true;
}

void TovraUpdateThread::DownloadProcedure()
{
    fDownloaded = false;
    fAdditionalInfo.clear();
    fPasses = 0;
    fResumes = 0;
    fAttempts = 0;
    fBytesDownloaded = 0;
    fBytesAtStart = 0;
    fOpenedFileStream.reset();
    fAlreadyExisted = false;
    fDownloadedMD5.clear();
    fDownloadedSHA1.clear();

    if (TryReuseExistingFile())
        return;

    // A negative count means 1, and zero allows no attempt at all.
    const int repeatTimes = RepeatTimes < 0 ? 1 : RepeatTimes;
    const int retryCount = RetryCount < 0 ? 1 : RetryCount;
    bool firstPass = true;
    // DownloadProcedure stops when cancelled, when done, or once either counter, advanced in
    // RunAttempt, reaches its limit.
    while (!Terminated() && !fDownloaded && fResumes < retryCount && fPasses < repeatTimes) {
        if (!firstPass) {
            Report(QStringLiteral("Preparing next download attempt"));
            Log(QStringLiteral("Preparing next download attempt"));
            FireNotify(&TovraUpdateThread::OnUpdateRetry);
            // Backing off spares a struggling server; the attempt limits bound the total.
            const int factor = 1 << std::min(fAttempts - 1, 4);
            Pause(static_cast<int>(std::min<qint64>(qint64(RetryPauseMs) * factor, 600000)));
            if (Terminated())
                break;
        }
        firstPass = false;
        try {
            // A too-large answer, a run-level error and a file error end the run, while any other
            // HTTP error continues the loop. Exceptions not caught here reach run.
            RunAttempt();
        } catch (const EHttpTooLarge& error) {
            // The same server sends the same oversized answer again: no retry.
            fAdditionalInfo = error.Message();
            Log(QStringLiteral("ERROR: %1").arg(error.Message()));
            return;
        } catch (const EHttpError& error) {
            fAdditionalInfo = error.Message();
            Log(QStringLiteral("ERROR: %1").arg(error.Message()));
        } catch (const EWebUpdateError& error) {
            fAdditionalInfo = error.Message();
            Log(QStringLiteral("ERROR: %1").arg(error.Message()));
            return;
        } catch (const EFileStreamError& error) {
            fAdditionalInfo = QString::fromLocal8Bit(error.what());
            Log(QStringLiteral("ERROR: %1").arg(fAdditionalInfo));
            return;
        }
    }
}

void TovraUpdateThread::RunAttempt()
{
    fBytesDownloaded = 0;
    fBytesAtStart = 0;
    fReceivedInAttempt = 0;
    fChecksumFailed = false;
    ++fAttempts;
    const int repeatTimes = RepeatTimes < 0 ? 1 : RepeatTimes;
    const int retryCount = RetryCount < 0 ? 1 : RetryCount;
    // The most the whole file may hold: its signed size, or the caller's cap.
    const qint64 limit = DownloadSize >= 0 ? DownloadSize : MaxDownloadSize;
    bool oversized = false;

    std::exception_ptr failure;
    try {
        // A partial larger than the file can be is not the file: it is discarded.
        if (limit >= 0 && LocalFileSize(DownloadedFile) > limit) {
            Log(QStringLiteral("Partial download is larger than the file may be, discarded"));
            RemoveFile(DownloadedFile);
        }
        // The number of bytes proven identical to the server's copy, or 0.
        const qint64 resumeAt = VerifyPartialDownload();
        qint64 start = resumeAt;
        if (resumeAt > 0) {
            fStream =
                std::make_unique<TMD5FileStream>(DownloadedFile, TMD5FileStream::omOpenReadWrite, FolderFd);
            // Bytes past the proven position are not trusted: the server's copy replaces them.
            fStream->Truncate(resumeAt);
        } else {
            // Read-write is needed when the stream outlives the attempt in fOpenedFileStream.
            fStream = std::make_unique<TMD5FileStream>(
                DownloadedFile,
                CloseFileStream ? TMD5FileStream::omCreate : TMD5FileStream::omCreateReadWrite, FolderFd);
        }

        // The server's size is adopted only when none is known and it fits the limit. A size that
        // contradicts a known one throws EWrongFileSize.
        if (VerifyDownloadSize) {
            const THttpRequest head = NewRequest(THttpMethod::hmHead, 0);
            const THttpResponse answer = fClient->Execute(head, StatusHandlers());
            if (answer.ContentLength >= 0) {
                if (DownloadSize < 0 && (limit < 0 || answer.ContentLength <= limit))
                    DownloadSize = answer.ContentLength;
                else if (DownloadSize >= 0 && DownloadSize != answer.ContentLength)
                    throw EWrongFileSize(QStringLiteral("The size check of \"%1\" failed: expected %2 bytes, "
                                                        "the server announces %3 bytes.")
                                             .arg(DownloadFileName)
                                             .arg(DownloadSize)
                                             .arg(answer.ContentLength));
            }
        }

        if (resumeAt > 0) {
            Log(QStringLiteral("Resume retries performed since last success %1").arg(fResumes));
            // The kept prefix is read back through the stream from position 0, so the digests
            // cover it before the new bytes are appended. A shorter read means the file changed
            // under us.
            QByteArray buffer(static_cast<int>(kResumeReadBlock), Qt::Uninitialized);
            fStream->Seek(0);
            while (fStream->Position() < resumeAt && !Terminated()) {
                const qint64 want = std::min(kResumeReadBlock, resumeAt - fStream->Position());
                if (fStream->Read(buffer.data(), want) != want)
                    throw EFileStreamError(
                        QStringLiteral("The partial file \"%1\" shrank").arg(DownloadedFile));
                Report(QStringLiteral("Resuming partial download..."));
            }
            fBytesAtStart = resumeAt;
            fBytesDownloaded = resumeAt;
            Log(QStringLiteral("Resume starting at %1 bytes").arg(resumeAt));
        }

        // No GET is sent when the kept part already holds the whole known size.
        if (!Terminated() && (DownloadSize < 0 || start < DownloadSize)) {
            // The whole file's limit: a server that ignores the range sends everything from
            // the start, and OnData holds the answer to what is still missing.
            THttpRequest get = NewRequest(THttpMethod::hmGet, limit);
            if (start > 0)
                get.RangeFrom = start;
            Log(QStringLiteral("Starting download"));
            const QString host = HostOfUrl(DownloadURL);
            // The host is announced on the main thread before the transfer starts.
            Synchronize([this, &host] {
                if (OnDownloadHostChanged)
                    OnDownloadHostChanged(this, host);
            });
            THttpHandlers handlers = StatusHandlers();
            // start is captured by reference, so OnData and the error text see the reset.
            // fBytesAtStart 0 drops the resume mark from progress.
            handlers.OnResponse = [this, &start](int status) {
                // A server that ignores the range sends the whole file: take it from the start.
                if (start > 0 && status == 200) {
                    start = 0;
                    fBytesAtStart = 0;
                    fStream->Seek(0);
                    fStream->Truncate(0);
                }
            };
            // Progress goes to the main thread at most every kReportIntervalMs (and for the
            // last block): one blocking call per network read would cost more than the read.
            QElapsedTimer sinceReport;
            bool reportPending = false;
            const auto reportReceiving = [this, &sinceReport, &reportPending] {
                Report(QStringLiteral("Receiving %1 (%2 transferred)")
                           .arg(DownloadFileName, FormatSizeText(fBytesDownloaded.load())));
                sinceReport.restart();
                reportPending = false;
            };
            handlers.OnData = [&](const char* data, qint64 size) {
                if (Terminated())
                    return false;
                // A whole answer in place of a range starts over, so the request's own limit
                // does not cover it: the file's limit is checked here too.
                if (limit >= 0 && start + fReceivedInAttempt + size > limit) {
                    oversized = true;
                    return false;
                }
                fStream->Write(data, size);
                fReceivedInAttempt += size;
                fBytesDownloaded = start + fReceivedInAttempt;
                reportPending = true;
                if (!sinceReport.isValid() || sinceReport.elapsed() >= kReportIntervalMs ||
                    (DownloadSize > 0 && fBytesDownloaded.load() >= DownloadSize))
                    reportReceiving();
                return !Terminated();
            };
            // An HTTP error caused by our own abort for size counts as oversized; any other is
            // passed on.
            try {
                fClient->Execute(get, handlers);
            } catch (const EHttpTooLarge&) {
                oversized = true;
            } catch (const EHttpError&) {
                if (!oversized)
                    throw;
            }
            // The file on disk is checked against the limit too, not only the bytes received.
            if (oversized || (limit >= 0 && fStream->Size() > limit))
                throw EHttpTooLarge(
                    DownloadSize >= 0 ? QStringLiteral("The size check of \"%1\" failed: expected %2 bytes, "
                                                       "the server sent more.")
                                            .arg(DownloadFileName)
                                            .arg(DownloadSize)
                                      : QStringLiteral("\"%1\" is larger than %2 bytes; it was not taken.")
                                            .arg(DownloadFileName)
                                            .arg(limit));
            // The last progress report is sent if the final block was not reported yet.
            if (reportPending && !Terminated())
                reportReceiving();
        }

        if (!Terminated()) {
            const qint64 received = fStream->Size();
            // With an unknown size any length is accepted; a known size must match exactly.
            fDownloaded = DownloadSize < 0 || received == DownloadSize;
            if (!fDownloaded)
                fAdditionalInfo =
                    QStringLiteral("The size check of \"%1\" failed: expected %2 bytes, received %3.")
                        .arg(DownloadFileName)
                        .arg(DownloadSize)
                        .arg(received);
            if (fDownloaded) {
                // Asking for the digests finishes them; both are kept for the caller whichever one
                // is checked.
                fDownloadedMD5 = fStream->MD5();
                fDownloadedSHA1 = fStream->SHA1();
                if (!ExpectedMD5.isEmpty() || !ExpectedSHA1.isEmpty()) {
                    Log(QStringLiteral("Verifying finished download"));
                    const bool sha1 = !ExpectedSHA1.isEmpty();
                    const QByteArray got = sha1 ? fDownloadedSHA1.toHex() : fDownloadedMD5.toHex();
                    const bool matches = sha1 ? SameHexDigest(fDownloadedSHA1, ExpectedSHA1)
                                              : SameHexDigest(fDownloadedMD5, ExpectedMD5);
                    if (!matches) {
                        fDownloaded = false;
                        fChecksumFailed = true;
                        throw EWrongFileCheckSum(
                            QStringLiteral("The %1 check of \"%2\" failed: expected %3, received %4.")
                                .arg(sha1 ? QStringLiteral("SHA-1") : QStringLiteral("MD5"), DownloadFileName,
                                     QString::fromLatin1(
                                         (sha1 ? ExpectedSHA1 : ExpectedMD5).trimmed().toLower()),
                                     QString::fromLatin1(got)));
                    }
                    Log(QStringLiteral("File matches"));
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // End of every attempt, whatever happened above.
    if (Terminated()) {
        fDownloaded = false;
        Log(QStringLiteral("Download cancelled"));
    }
    // The open stream is handed on only after a success, and only when the caller asked to keep it
    // open.
    if (fDownloaded && !CloseFileStream)
        fOpenedFileStream = std::move(fStream);
    fStream.reset();
    const bool incomplete = !fDownloaded;
    const qint64 written = LocalFileSize(DownloadedFile);
    // The file is removed after a checksum failure, an oversized answer, or when incomplete and
    // either resuming is off, nothing was written or it exceeds the limit. Any other partial file
    // is kept for the next attempt to resume.
    if (fChecksumFailed || oversized || (incomplete && !ResumeDownloads) || (incomplete && written == 0) ||
        (incomplete && limit >= 0 && written > limit)) {
        QThread::msleep(10);
        RemoveFile(DownloadedFile);
    }
    fClient->Disconnect();
    Log(QStringLiteral("File completely downloaded = %1")
            .arg(fDownloaded ? QStringLiteral("True") : QStringLiteral("False")));
    // Every attempt counts, whatever it brought: a server that always sends a little and then
    // cuts the connection must not keep the run going for ever.
    ++fResumes;
    // An attempt that received nothing also counts as a hard pass.
    if (fReceivedInAttempt == 0) {
        Log(QStringLiteral("Hard retries performed since last success %1").arg(fPasses));
        ++fPasses;
    }
    // OnUpdateCanNotConnect is fired when this attempt used up a limit. After a failure, only an
    // ordinary HTTP error counts, because DownloadProcedure continues only after that kind.
    if (!Terminated() && !fDownloaded && !failure) {
        if (fPasses >= repeatTimes) {
            Log(QStringLiteral("Download aborted, hard retry count is beyond maximum %1").arg(fPasses));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        } else if (fResumes >= retryCount) {
            Log(QStringLiteral("Download aborted, retry count is beyond maximum %1").arg(fResumes));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        }
    } else if (!Terminated() && !fDownloaded && failure) {
        bool retried = true;
        try {
            std::rethrow_exception(failure);
        } catch (const EHttpTooLarge&) {
            retried = false;
        } catch (const EHttpError&) {
        } catch (...) {
            retried = false;
        }
        if (retried && fPasses >= repeatTimes) {
            Log(QStringLiteral("Download aborted, hard retry count is beyond maximum %1").arg(fPasses));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        } else if (retried && fResumes >= retryCount) {
            Log(QStringLiteral("Download aborted, retry count is beyond maximum %1").arg(fResumes));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        }
    }
    // The failure is rethrown so DownloadProcedure can classify it.
    if (failure)
        std::rethrow_exception(failure);
}

// Returns the offset just past the block when the local block at position equals the server's
// range, otherwise 0. For position 16384 the range is 16384 to 24575 and the result is 24576. A
// short local read is a mismatch.
qint64 TovraUpdateThread::CompareStep(int partialFd, qint64 position)
{
    QByteArray local(static_cast<int>(kCompareBlock), Qt::Uninitialized);
    if (::pread(partialFd, local.data(), static_cast<size_t>(kCompareBlock), position) != kCompareBlock)
        return 0;

    QCryptographicHash remote(QCryptographicHash::Md5);
    qint64 received = 0;
    bool ranged = true;
    bool overlong = false;
    THttpRequest get = NewRequest(THttpMethod::hmGet, kCompareBlock);
    get.RangeFrom = position;
    get.RangeTo = position + kCompareBlock - 1;
    THttpHandlers handlers = StatusHandlers();
    // Only a 206 answer counts as the requested range.
    handlers.OnResponse = [&ranged](int status) { ranged = status == 206; };
    handlers.OnData = [&](const char* data, qint64 size) {
        // Only a ranged answer of one block is evidence; anything else is a mismatch.
        if (!ranged)
            return false;
        if (received + size > kCompareBlock) {
            overlong = true;
            return false;
        }
        remote.addData(QByteArrayView(data, size));
        received += size;
        return !Terminated();
    };
    try {
        // A 416, a non-ranged or overlong answer, or a cancellation counts as a mismatch. Other
        // HTTP errors are passed on as network faults.
        fClient->Execute(get, handlers);
    } catch (const EHttpTooLarge&) {
        return 0;
    } catch (const EHttpError& error) {
        // A range past the server's end (416) or more than one block is an answer about the
        // bytes, not a network fault: the partial file does not match.
        if (ranged && !overlong && error.HttpStatus() != 416 && !Terminated())
            throw;
        return 0;
    }
    if (!ranged || received != kCompareBlock)
        return 0;
    return QCryptographicHash::hash(local, QCryptographicHash::Md5) == remote.result()
               ? position + kCompareBlock
               : 0;
}

qint64 TovraUpdateThread::VerifyPartialDownload()
{
    // Resuming is considered only when it is enabled and at least one full compare block exists
    // locally.
    if (Terminated() || !ResumeDownloads)
        return 0;
    const qint64 size = LocalFileSize(DownloadedFile);
    if (size < kCompareBlock)
        return 0;

    Log(QStringLiteral("Detected partial download, analyzing..."));
    fVerifyingMessage = QStringLiteral("Detected partial download, preparing...");
    Report(fVerifyingMessage);
    fVerifying = true;

    const QByteArray name =
        QFile::encodeName(FolderFd >= 0 ? DownloadedFile.section(QLatin1Char('/'), -1) : DownloadedFile);
    const int partial = ::openat(FolderFd >= 0 ? FolderFd : AT_FDCWD, name.constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    qint64 resumeAt = 0;
    // cleanUp closes the descriptor, disconnects and ends the verifying message on both the normal
    // and the exception path.
    auto cleanUp = [&] {
        if (partial >= 0)
            ::close(partial);
        fClient->Disconnect();
        fVerifying = false;
    };
    try {
        if (partial < 0)
            throw EFileStreamError(QStringLiteral("Cannot open file \"%1\"").arg(DownloadedFile));
        const THttpRequest head = NewRequest(THttpMethod::hmHead, 0);
        const THttpResponse answer = fClient->Execute(head, StatusHandlers());
        // A server file smaller than one block, or shorter than the partial file, leaves resumeAt
        // at 0, so the download starts over.
        if (answer.ContentLength >= 0 && answer.ContentLength < kCompareBlock) {
            Log(QStringLiteral("Web file size is less than compare buffer, aborting with partial"));
        } else if (answer.ContentLength >= 0 && size > answer.ContentLength) {
            // Its tail cannot be the server's: every backward step would ask past the end.
            Log(QStringLiteral("Partial download is longer than the web file, aborting with partial"));
        } else {
            Log(QStringLiteral("Starting compare at %1 bytes").arg(0));
            // The first block must match before the tail is tried. Only that block and one tail
            // block are compared.
            if (CompareStep(partial, 0) == 0) {
                Log(QStringLiteral("Doesn't match, aborting with partial"));
            } else {
                // Steps back from the end one block at a time. With a 50000-byte partial file, the
                // first step compares at 41808 and a match resumes at 50000; a second step would
                // compare at 33616 and resume at 41808.
                qint64 position = size;
                int steps = 0;
                for (int step = 1; step <= kBackwardSteps; ++step) {
                    // The walk stops at the first match, on cancellation, or when no full block
                    // fits before the step.
                    if (Terminated() || resumeAt > 0 || size < step * kCompareBlock)
                        break;
                    Report(fVerifyingMessage);
                    position -= kCompareBlock;
                    Log(QStringLiteral("Starting compare at %1 bytes").arg(position));
                    steps = step;
                    resumeAt = CompareStep(partial, position);
                }
                if (resumeAt > 0)
                    Log(QStringLiteral("Match found in %1 step(s) out of %2").arg(steps).arg(kBackwardSteps));
                else
                    Log(QStringLiteral("Match not found after %1 attempts made, aborting with partial")
                            .arg(steps));
            }
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    // A cancelled check never yields a resume position.
    return Terminated() ? 0 : resumeAt;
}
