#include "webupdate/ovraUpdateThread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocale>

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

constexpr qint64 kCompareBlock = 8192;
constexpr qint64 kResumeReadBlock = 262144;
constexpr int kBackwardSteps = 8;
constexpr qint64 kReportIntervalMs = 50;

QString SystemErrorText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool SameHexDigest(const QByteArray& raw, const QByteArray& expectedHex)
{
    return raw.toHex().compare(expectedHex.trimmed(), Qt::CaseInsensitive) == 0;
}

} // namespace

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
    EVP_MD_CTX* Md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* Sha1 = EVP_MD_CTX_new();
    bool Finished = false;
    QByteArray Md5Value;
    QByteArray Sha1Value;

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<QByteArray> Pending;
    qint64 PendingBytes = 0;
    bool Hashing = false;
    bool Stop = false;
    std::thread Worker;

    TDigests() { Restart(); }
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
            if (Pending.empty())
                return;
            QByteArray block = std::move(Pending.front());
            Pending.pop_front();
            Hashing = true;
            guard.unlock();
            EVP_DigestUpdate(Md5, block.constData(), static_cast<size_t>(block.size()));
            EVP_DigestUpdate(Sha1, block.constData(), static_cast<size_t>(block.size()));
            guard.lock();
            Hashing = false;
            PendingBytes -= block.size();
            Changed.notify_all();
        }
    }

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
        Changed.wait(guard, [this] { return Pending.empty() && !Hashing; });
    }

    void Restart()
    {
        Drain();
        EVP_DigestInit_ex(Md5, EVP_md5(), nullptr);
        EVP_DigestInit_ex(Sha1, EVP_sha1(), nullptr);
        Finished = false;
        Md5Value.clear();
        Sha1Value.clear();
    }
};

TMD5FileStream::TMD5FileStream(const QString& fileName, TOpenMode mode)
    : fFileName(fileName), fDigests(std::make_unique<TDigests>())
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case omCreate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case omCreateReadWrite:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    case omOpenRead:
        flags |= O_RDONLY;
        break;
    case omOpenReadWrite:
        flags |= O_RDWR;
        break;
    }
    const QByteArray path = QFile::encodeName(fileName);
    fHandle = ::open(path.constData(), flags, 0644);
    if (fHandle < 0)
        throw EFileStreamError(
            QStringLiteral("Cannot open file \"%1\": %2").arg(fileName, SystemErrorText()));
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
    if (fPosition == 0 && count > 0)
        fDigests->Restart();
    qint64 total = 0;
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
    Digest(buffer, total);
    fPosition += total;
    return total;
}

void TMD5FileStream::Write(const char* buffer, qint64 count)
{
    if (count <= 0)
        return;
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
    fPosition = position;
}

qint64 TMD5FileStream::Size() const
{
    struct stat info = {};
    if (::fstat(fHandle, &info) != 0)
        return -1;
    return info.st_size;
}

void TMD5FileStream::Truncate(qint64 size)
{
    if (::ftruncate(fHandle, size) != 0)
        throw EFileStreamError(
            QStringLiteral("Cannot truncate \"%1\": %2").arg(fFileName, SystemErrorText()));
}

void TMD5FileStream::Finish()
{
    if (fDigests->Finished)
        return;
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
    return QString::number(bytes) + QLatin1Char(' ') +
           QCoreApplication::translate("ovraUpdateThread", "bytes");
}

// ---------------------------------------------------------------------------------------------

TovraUpdateThread::TovraUpdateThread(bool, const QString& regKey, const QString& installationIDRegKey,
                                     THttpClientFactory clientFactory)
    : fRegKey(regKey), fInstallationIDRegKey(installationIDRegKey)
{
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    fClient = clientFactory ? clientFactory() : CreateHttpClient();
}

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
        Terminate();
        // The body may be waiting for a call on this thread; keep serving them until it ends.
        const bool onMainThread = QCoreApplication::instance() &&
                                  QThread::currentThread() == QCoreApplication::instance()->thread();
        while (!wait(10)) {
            if (onMainThread)
                QCoreApplication::processEvents();
        }
    }
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    fClient.reset();
}

void TovraUpdateThread::Resume()
{
    start();
}

void TovraUpdateThread::Terminate()
{
    fReturnValue = 2;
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
    std::lock_guard<std::recursive_mutex> guard(fClientLock);
    TovraProxySettings proxy = ClientProxy();
    change(proxy);
    SetClientProxy(proxy);
}

void TovraUpdateThread::SetProxyParams(const QString& server, const QString& user, const QString& password,
                                       int port)
{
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
    fStream.reset();
    QThread::msleep(10);
    QFile::remove(DownloadedFile);
}

void TovraUpdateThread::Synchronize(const std::function<void()>& call)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    fWaitingForSync = true;
    QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
    fWaitingForSync = false;
}

void TovraUpdateThread::Log(const QString& line)
{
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
    Synchronize([this, event] {
        if (this->*event)
            (this->*event)(this);
    });
}

void TovraUpdateThread::Pause(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!Terminated() && timer.elapsed() < milliseconds)
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(10, milliseconds - timer.elapsed())));
}

void TovraUpdateThread::run()
{
    fWorking = true;
    fPasses = 0;
    fResumes = 0;
    fBytesAtStart = 0;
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
    handlers.OnWork = [this](qint64) { return !Terminated(); };
    return handlers;
}

void TovraUpdateThread::StatusHandler(THttpStatus status, const QString& text)
{
    if (Terminated())
        return; // the work handler aborts the transfer
    if (status == THttpStatus::hsConnected)
        FireNotify(&TovraUpdateThread::OnUpdateConnected);
    Report(fVerifying ? fVerifyingMessage : text);
}

bool TovraUpdateThread::TryReuseExistingFile()
{
    if ((ExpectedMD5.isEmpty() && ExpectedSHA1.isEmpty()) || ExistingFileToVerify.isEmpty() ||
        !QFileInfo::exists(ExistingFileToVerify))
        return false;
    try {
        Log(QStringLiteral("File already exists, verifying"));
        if (DownloadSize >= 0 && QFileInfo(ExistingFileToVerify).size() != DownloadSize)
            return false;
        TMD5FileStream existing(ExistingFileToVerify, TMD5FileStream::omOpenRead);
        QByteArray buffer(static_cast<int>(kResumeReadBlock), Qt::Uninitialized);
        while (existing.Read(buffer.data(), kResumeReadBlock) > 0) {
            if (Terminated())
                return false;
        }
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
    fBytesDownloaded = 0;
    fBytesAtStart = 0;
    fOpenedFileStream.reset();
    fAlreadyExisted = false;
    fDownloadedMD5.clear();
    fDownloadedSHA1.clear();

    if (TryReuseExistingFile())
        return;

    const int repeatTimes = RepeatTimes < 0 ? 1 : RepeatTimes;
    const int retryCount = RetryCount < 0 ? 1 : RetryCount;
    bool firstPass = true;
    while (!Terminated() && !fDownloaded && fResumes < retryCount && fPasses < repeatTimes) {
        if (!firstPass) {
            Report(QStringLiteral("Preparing next download attempt"));
            Log(QStringLiteral("Preparing next download attempt"));
            FireNotify(&TovraUpdateThread::OnUpdateRetry);
            Pause(RetryPauseMs);
            if (Terminated())
                break;
        }
        firstPass = false;
        try {
            RunAttempt();
        } catch (const EHttpError& error) {
            fAdditionalInfo = error.Message();
            Log(QStringLiteral("ERROR: %1").arg(error.Message()));
        }
    }
}

void TovraUpdateThread::RunAttempt()
{
    fBytesDownloaded = 0;
    fBytesAtStart = 0;
    fReceivedInAttempt = 0;
    fChecksumFailed = false;
    const int repeatTimes = RepeatTimes < 0 ? 1 : RepeatTimes;
    const int retryCount = RetryCount < 0 ? 1 : RetryCount;

    std::exception_ptr failure;
    try {
        const qint64 resumeAt = VerifyPartialDownload();
        qint64 start = resumeAt;
        if (resumeAt > 0) {
            fStream = std::make_unique<TMD5FileStream>(DownloadedFile, TMD5FileStream::omOpenReadWrite);
            // Bytes past the proven position are not trusted: the server's copy replaces them.
            fStream->Truncate(resumeAt);
        } else {
            fStream = std::make_unique<TMD5FileStream>(DownloadedFile,
                                                       CloseFileStream ? TMD5FileStream::omCreate
                                                                       : TMD5FileStream::omCreateReadWrite);
        }

        if (VerifyDownloadSize) {
            THttpRequest head;
            head.Method = THttpMethod::hmHead;
            head.Url = DownloadURL;
            head.ConnectTimeoutMs = ConnectTimeoutMs;
            head.ReadTimeoutMs = ReadTimeoutMs;
            const THttpResponse answer = fClient->Execute(head, StatusHandlers());
            if (answer.ContentLength >= 0) {
                if (DownloadSize < 0)
                    DownloadSize = answer.ContentLength;
                else if (DownloadSize != answer.ContentLength)
                    throw EWrongFileSize(
                        QStringLiteral("Requested file size doesn't match with download size for \"%1\"")
                            .arg(DownloadFileName));
            }
        }

        if (resumeAt > 0) {
            Log(QStringLiteral("Resume retries performed since last success %1").arg(fResumes));
            ++fResumes;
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

        if (!Terminated() && (DownloadSize < 0 || start < DownloadSize)) {
            THttpRequest get;
            get.Url = DownloadURL;
            get.ConnectTimeoutMs = ConnectTimeoutMs;
            get.ReadTimeoutMs = ReadTimeoutMs;
            if (start > 0)
                get.RangeFrom = start;
            Log(QStringLiteral("Starting download"));
            const QString host = HostOfUrl(DownloadURL);
            Synchronize([this, &host] {
                if (OnDownloadHostChanged)
                    OnDownloadHostChanged(this, host);
            });
            THttpHandlers handlers = StatusHandlers();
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
                fStream->Write(data, size);
                fReceivedInAttempt += size;
                fBytesDownloaded = start + fReceivedInAttempt;
                reportPending = true;
                if (!sinceReport.isValid() || sinceReport.elapsed() >= kReportIntervalMs ||
                    (DownloadSize > 0 && fBytesDownloaded.load() >= DownloadSize))
                    reportReceiving();
                return !Terminated();
            };
            fClient->Execute(get, handlers);
            if (reportPending && !Terminated())
                reportReceiving();
        }

        if (!Terminated()) {
            fDownloaded = DownloadSize < 0 || fStream->Size() == DownloadSize;
            if (fDownloaded) {
                fDownloadedMD5 = fStream->MD5();
                fDownloadedSHA1 = fStream->SHA1();
                if (!ExpectedMD5.isEmpty() || !ExpectedSHA1.isEmpty()) {
                    Log(QStringLiteral("Verifying finished download"));
                    const bool matches = !ExpectedSHA1.isEmpty()
                                             ? SameHexDigest(fDownloadedSHA1, ExpectedSHA1)
                                             : SameHexDigest(fDownloadedMD5, ExpectedMD5);
                    if (!matches) {
                        fDownloaded = false;
                        fChecksumFailed = true;
                        throw EWrongFileCheckSum(
                            QStringLiteral("Mismatch check sum for \"%1\"").arg(DownloadFileName));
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
    if (fDownloaded && !CloseFileStream)
        fOpenedFileStream = std::move(fStream);
    fStream.reset();
    const bool incomplete = !fDownloaded;
    const QFileInfo written(DownloadedFile);
    if (fChecksumFailed || (incomplete && !ResumeDownloads) ||
        (incomplete && written.exists() && written.size() == 0)) {
        QThread::msleep(10);
        QFile::remove(DownloadedFile);
    }
    fClient->Disconnect();
    Log(QStringLiteral("File completely downloaded = %1")
            .arg(fDownloaded ? QStringLiteral("True") : QStringLiteral("False")));
    if (fReceivedInAttempt > 0) {
        fPasses = 0;
    } else {
        Log(QStringLiteral("Hard retries performed since last success %1").arg(fPasses));
        ++fPasses;
    }
    if (!Terminated() && !fDownloaded) {
        if (fPasses >= repeatTimes) {
            Log(QStringLiteral("Download aborted, hard retry count is beyond maximum %1").arg(fPasses));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        }
        if (fResumes >= retryCount) {
            Log(QStringLiteral("Download aborted, hard retry count is beyond maximum %1").arg(fResumes));
            FireNotify(&TovraUpdateThread::OnUpdateCanNotConnect);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

qint64 TovraUpdateThread::CompareStep(QFile& partial, QFile& compare, qint64 position)
{
    partial.seek(position);
    const QByteArray local = partial.read(kCompareBlock);
    partial.seek(position);
    if (local.size() != kCompareBlock)
        return 0;

    compare.resize(0);
    compare.seek(0);
    QCryptographicHash remote(QCryptographicHash::Md5);
    qint64 received = 0;
    bool ranged = true;
    bool overlong = false;
    THttpRequest get;
    get.Url = DownloadURL;
    get.RangeFrom = position;
    get.RangeTo = position + kCompareBlock - 1;
    get.ConnectTimeoutMs = ConnectTimeoutMs;
    get.ReadTimeoutMs = ReadTimeoutMs;
    THttpHandlers handlers = StatusHandlers();
    handlers.OnResponse = [&ranged](int status) { ranged = status == 206; };
    handlers.OnData = [&](const char* data, qint64 size) {
        // Only a ranged answer of one block is evidence; anything else is a mismatch.
        if (!ranged)
            return false;
        if (received + size > kCompareBlock) {
            overlong = true;
            return false;
        }
        compare.write(data, size);
        remote.addData(QByteArrayView(data, size));
        received += size;
        return !Terminated();
    };
    try {
        fClient->Execute(get, handlers);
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
    if (Terminated() || !ResumeDownloads)
        return 0;
    const QFileInfo info(DownloadedFile);
    if (!info.exists() || info.size() < kCompareBlock)
        return 0;

    Log(QStringLiteral("Detected partial download, analyzing..."));
    fVerifyingMessage = QStringLiteral("Detected partial download, preparing...");
    Report(fVerifyingMessage);
    fVerifying = true;

    QFile partial(DownloadedFile);
    const QString compareName = info.path() + QLatin1Char('/') +
                                (info.suffix().isEmpty() ? info.fileName() : info.completeBaseName()) +
                                QStringLiteral(".buf");
    QFile compare(compareName);
    qint64 resumeAt = 0;
    auto cleanUp = [&] {
        compare.close();
        QThread::msleep(20);
        QFile::remove(compareName);
        partial.close();
        QThread::msleep(10);
        fClient->Disconnect();
        fVerifying = false;
    };
    try {
        if (!partial.open(QIODevice::ReadOnly))
            throw EFileStreamError(QStringLiteral("Cannot open file \"%1\"").arg(DownloadedFile));
        THttpRequest head;
        head.Method = THttpMethod::hmHead;
        head.Url = DownloadURL;
        head.ConnectTimeoutMs = ConnectTimeoutMs;
        head.ReadTimeoutMs = ReadTimeoutMs;
        const THttpResponse answer = fClient->Execute(head, StatusHandlers());
        if (answer.ContentLength >= 0 && answer.ContentLength < kCompareBlock) {
            Log(QStringLiteral("Web file size is less than compare buffer, aborting with partial"));
        } else if (answer.ContentLength >= 0 && partial.size() > answer.ContentLength) {
            // Its tail cannot be the server's: every backward step would ask past the end.
            Log(QStringLiteral("Partial download is longer than the web file, aborting with partial"));
        } else {
            if (!compare.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::NewOnly) &&
                !(QFile::remove(compareName) && compare.open(QIODevice::ReadWrite | QIODevice::NewOnly)))
                throw EFileStreamError(QStringLiteral("Cannot create \"%1\"").arg(compareName));
            Log(QStringLiteral("Starting compare at %1 bytes").arg(0));
            if (CompareStep(partial, compare, 0) == 0) {
                Log(QStringLiteral("Doesn't match, aborting with partial"));
            } else {
                const qint64 size = partial.size();
                qint64 position = size;
                int steps = 0;
                for (int step = 1; step <= kBackwardSteps; ++step) {
                    if (Terminated() || resumeAt > 0 || size < step * kCompareBlock)
                        break;
                    Report(fVerifyingMessage);
                    position -= kCompareBlock;
                    Log(QStringLiteral("Starting compare at %1 bytes").arg(position));
                    steps = step;
                    resumeAt = CompareStep(partial, compare, position);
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
    return Terminated() ? 0 : resumeAt;
}
