#pragma once

#include "webupdate/ovraHttpClient.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

// Downloads one file on a worker thread: reuses a finished download whose digest still
// matches, resumes a partial file only after ranged requests proved its bytes agree with the
// server's, retries with pauses, checks the announced and received sizes and verifies MD5 or
// SHA-1 while writing. Every callback reaches the main thread through a blocking queued call.
//
//   controller (main thread) --Resume()--> worker: [reuse?] -> attempts { verify partial,
//       HEAD size check, re-read resumed bytes, ranged GET, verify digest } --sync--> events

class EWebUpdateError : public std::runtime_error
{
public:
    explicit EWebUpdateError(const QString& message);
    QString Message() const;
};

class EWrongFileSize : public EWebUpdateError
{
public:
    using EWebUpdateError::EWebUpdateError;
};

class EWrongFileCheckSum : public EWebUpdateError
{
public:
    using EWebUpdateError::EWebUpdateError;
};

// A local file that cannot be opened, read or written.
class EFileStreamError : public std::runtime_error
{
public:
    explicit EFileStreamError(const QString& message);
};

// A file stream that digests every block it reads or writes with MD5 and SHA-1. A read or
// write that starts at position 0 restarts both digests, so re-reading a resumed file from
// its start and appending the rest digests the whole file once. Once taken, the digests keep
// their values until that restart. The file is locked exclusively (advisory) while open.
class TMD5FileStream final
{
public:
    enum TOpenMode
    {
        omCreate,
        omCreateReadWrite,
        omOpenRead,
        omOpenReadWrite
    };

    // With folderFd, fileName's last part is opened relative to that folder, never through a
    // link, and a created file is always a new one (an old one of that name is removed first).
    TMD5FileStream(const QString& fileName, TOpenMode mode, int folderFd = -1);
    ~TMD5FileStream();
    TMD5FileStream(const TMD5FileStream&) = delete;
    TMD5FileStream& operator=(const TMD5FileStream&) = delete;

    qint64 Read(char* buffer, qint64 count);
    void Write(const char* buffer, qint64 count);
    void Seek(qint64 position);
    qint64 Position() const { return fPosition; }
    qint64 Size() const;
    void Truncate(qint64 size);
    QString FileName() const { return fFileName; }

    // Raw digests (16 and 20 bytes), finished on first access after a restart.
    QByteArray MD5();
    QByteArray SHA1();
    void ResetChecksum();

private:
    void Digest(const char* data, qint64 count);
    void Finish();

    QString fFileName;
    int fHandle = -1;
    qint64 fPosition = 0;
    struct TDigests;
    std::unique_ptr<TDigests> fDigests;
};

// The one observer that receives each status line of a transfer.
class IDownloadManagerNotify : public virtual IInterface
{
public:
    virtual ~IDownloadManagerNotify() = default;
    virtual void DownloadManagerNotify(const QString& line) = 0;
};

class TovraUpdateThread;

using TovraUpdateThreadProgressEvent =
    std::function<void(TovraUpdateThread* sender, int position, int resumePosition, int max,
                       qint64 downloadedBytes, qint64 downloadSize, const QString& msg)>;
using TovraUpdateThreadNotifyEvent = std::function<void(TovraUpdateThread* sender)>;
using TovraUpdateThreadDownloadHost = std::function<void(TovraUpdateThread* sender, const QString& host)>;
using THttpClientFactory = std::function<std::unique_ptr<IHttpClient>()>;

// "1.50 KB", "2 KB", "500 bytes": a byte count with the largest unit it reaches.
QString FormatSizeText(qint64 bytes, int decimals = 2);

class TovraUpdateThread final : public QThread
{
public:
    // The thread never runs before Resume(); createSuspended is kept for the callers' sake.
    explicit TovraUpdateThread(bool createSuspended, const QString& regKey = QString(),
                               const QString& installationIDRegKey = QString(),
                               THttpClientFactory clientFactory = THttpClientFactory());
    TovraUpdateThread(bool createSuspended, const QString& downloadURL, const QString& downloadedFile,
                      const QString& regKey, const QString& installationIDRegKey,
                      THttpClientFactory clientFactory = THttpClientFactory());
    ~TovraUpdateThread() override;
    TovraUpdateThread(const TovraUpdateThread&) = delete;
    TovraUpdateThread& operator=(const TovraUpdateThread&) = delete;

    void Resume();
    // Asks the body to stop; a running transfer is aborted from its handlers.
    void Terminate();
    bool Terminated() const { return fTerminated.load(); }

    void LockIndy();
    void UnLockIndy();
    void SetProxyParams(const QString& server, const QString& user, const QString& password, int port);
    // Used after the controller had to kill the thread.
    void UpdateWorkingStatusAfterBruteForce();

    // Configuration, set before Resume().
    QString DownloadURL;
    QString DownloadedFile;
    QString DownloadFileName;
    qint64 DownloadSize = -1;
    QByteArray ExpectedMD5;
    QByteArray ExpectedSHA1;
    QString ExistingFileToVerify;
    int RepeatTimes = 0;
    int RetryCount = 100;
    bool ResumeDownloads = true;
    bool VerifyDownloadSize = true;
    bool CloseFileStream = true;
    // Time-outs of every request; the pause before the first retry, doubled for each further one
    // up to 16 times (shortened by tests).
    int ConnectTimeoutMs = 10000;
    int ReadTimeoutMs = 10000;
    int RetryPauseMs = 2000;
    // The most the file may have when DownloadSize is unknown (-1: no limit). With a known size,
    // one byte more than DownloadSize ends the download.
    qint64 MaxDownloadSize = -1;
    // Each request's deadline follows from its size limit; no request runs past RunDeadlineMs
    // (a SystemClock().MonotonicMs() value; 0: no ceiling).
    TTransferLimits Limits;
    qint64 RunDeadlineMs = 0;
    // The private download folder's descriptor: every file the thread makes, opens or removes
    // is reached relative to it (-1: by path, for callers that own the folder some other way).
    int FolderFd = -1;

    bool ProxyUse() const;
    void SetProxyUse(bool value);
    QString ProxyServer() const;
    void SetProxyServer(const QString& value);
    int ProxyPort() const;
    void SetProxyPort(int value);
    QString ProxyUser() const;
    void SetProxyUser(const QString& value);
    QString ProxyPassword() const;
    void SetProxyPassword(const QString& value);

    QString RegKey() const { return fRegKey; }
    QString InstallationIDRegKey() const { return fInstallationIDRegKey; }

    // Events, delivered on the main thread; each may be empty.
    TovraUpdateThreadProgressEvent OnProgress;
    TovraUpdateThreadNotifyEvent OnUpdateConnected;
    TovraUpdateThreadNotifyEvent OnUpdateCanNotConnect;
    TovraUpdateThreadNotifyEvent OnUpdateRetry;
    TovraUpdateThreadDownloadHost OnDownloadHostChanged;
    IDownloadManagerNotify* DMN = nullptr;

    // State, read after the end.
    bool Working() const { return fWorking.load(); }
    bool Downloaded() const { return fDownloaded.load(); }
    bool AlreadyExisted() const { return fAlreadyExisted; }
    qint64 BytesDownloaded() const { return fBytesDownloaded.load(); }
    QByteArray DownloadedMD5() const { return fDownloadedMD5; }
    QByteArray DownloadedSHA1() const { return fDownloadedSHA1; }
    QString AdditionalInfo() const { return fAdditionalInfo; }
    TMD5FileStream* OpenedFileStream() const { return fOpenedFileStream.get(); }
    std::unique_ptr<TMD5FileStream> TakeOpenedFileStream() { return std::move(fOpenedFileStream); }
    bool WaitingForSync() const { return fWaitingForSync.load(); }
    int ReturnValue() const { return fReturnValue.load(); }

protected:
    void run() override;

private:
    void Synchronize(const std::function<void()>& call);
    void Log(const QString& line);
    void Report(const QString& message);
    void FireNotify(TovraUpdateThreadNotifyEvent TovraUpdateThread::*event);
    void Pause(int milliseconds);
    void DownloadProcedure();
    bool TryReuseExistingFile();
    void RunAttempt();
    qint64 VerifyPartialDownload();
    qint64 CompareStep(int partialFd, qint64 position);
    THttpHandlers StatusHandlers();
    // A request to DownloadURL with the time-outs and the deadline for an answer of maxBytes;
    // EWebUpdateError once the run's ceiling has passed.
    THttpRequest NewRequest(THttpMethod method, qint64 maxBytes) const;
    void RemoveFile(const QString& fileName) const;
    qint64 LocalFileSize(const QString& fileName) const;
    void StatusHandler(THttpStatus status, const QString& text);
    TovraProxySettings ClientProxy() const;
    void SetClientProxy(const TovraProxySettings& proxy);
    // Changes one part of the client's proxy; the lock spans the read and the write, so a change
    // made at the same time by another thread is not lost.
    void ChangeClientProxy(const std::function<void(TovraProxySettings&)>& change);

    QString fRegKey;
    QString fInstallationIDRegKey;
    mutable std::recursive_mutex fClientLock;
    std::unique_ptr<IHttpClient> fClient;
    bool fProxyUse = false;

    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fWorking{false};
    std::atomic<bool> fDownloaded{false};
    std::atomic<bool> fWaitingForSync{false};
    std::atomic<int> fReturnValue{0};
    std::atomic<qint64> fBytesDownloaded{0};
    bool fAlreadyExisted = false;
    QByteArray fDownloadedMD5;
    QByteArray fDownloadedSHA1;
    QString fAdditionalInfo;
    std::unique_ptr<TMD5FileStream> fStream;
    std::unique_ptr<TMD5FileStream> fOpenedFileStream;

    int fPasses = 0;
    int fResumes = 0;
    int fAttempts = 0;
    qint64 fBytesAtStart = 0;
    qint64 fReceivedInAttempt = 0;
    bool fChecksumFailed = false;
    bool fVerifying = false;
    QString fVerifyingMessage;
};
