#pragma once

#include "avengine/ovraClamEngine.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

class TScanWorkerPool;

// Real-time protection.
//
// fanotify mode (root or CAP_SYS_ADMIN): permission events for every open on the watched mounts.
// The listener thread answers them; it never runs the caller's handlers and never moves files,
// so a handler that quarantines cannot block itself. Opens by the scan processes, by threads
// marked with option 5002, and of files outside the watched folders are allowed at once; a file
// is judged by a scan process, an infected one's open is denied; a file not judged within the
// verdict time is allowed and logged. Clean verdicts are remembered per file version (device,
// inode, size, change time).
//
//   opening thread ──open()──> kernel ──perm event──> listener ──fd──> scan process
//                                 ^                       │ allow/deny
//                                 └───────────────────────┘
//                                                         └─detections─> delivery thread ──> OnDetect
//
// inotify mode (otherwise): files are judged after they were written (close-write, moved in);
// nothing is blocked. The active mode is logged and readable through ActiveMode().
class TClamProtection final : public IVSEActiveProtection
{
public:
    explicit TClamProtection(TClamEngine& engine);
    ~TClamProtection() override;
    TClamProtection(const TClamProtection&) = delete;
    TClamProtection& operator=(const TClamProtection&) = delete;

    void Initialize() override;
    void UnInitialize() override;
    void ReloadDatFiles() override;
    void SetScanningMode(int mode) override;
    int ScanningMode() const override;
    IVSESettings* GetSettings() override;
    quintptr GetrawHandle() const override;
    void SetEvents(IVSEProtectionEvents* events) override;
    void SetWatchedPaths(const QStringList& paths) override;
    QString ActiveMode() const override;

private:
    struct TFinding
    {
        QString Path;
        QStringList Signatures;
        kg::platform::TFileOrigin Origin;
    };
    struct TPending;
    void Start();
    void Stop();
    QStringList WatchedPaths() const;
    bool StartFanotify(const QStringList& paths);
    bool StartInotify(const QStringList& paths);
    void FanotifyLoop();
    void InotifyLoop();
    void DeliveryLoop();
    // Watches folder and every folder below it, links not followed; with a device, only the
    // folders on that file system. files, when given, receives the regular files found on the way
    // (a folder created while the protection runs may already hold some).
    void WatchFolderTree(const QByteArray& folder, std::optional<dev_t> device,
                         std::vector<QByteArray>* files);
    void JudgeWritten(const QByteArray& path);
    // Judges an open descriptor; false when no verdict came in time. infected lists what is
    // reported.
    // While it waits, onWake runs whenever wakeFd is readable (the listener answers the opens of
    // the scan process itself there, which would otherwise wait on this very verdict).
    bool Judge(int fd, const QString& path, QStringList& infected, int wakeFd,
               const std::function<void()>& onWake);
    // Reads the queued fanotify events; answers the exempt ones at once, keeps the others.
    void ReadFanotifyEvents();
    TScanWorkerPool& Pool();
    void Post(const TFinding& finding);

    TClamEngine& fEngine;
    QStringList fWatched;
    std::atomic<int> fMode{0};
    QString fActive = QStringLiteral("off");
    mutable std::mutex fLock;
    std::mutex fEventsLock;
    IVSEProtectionEvents* fEvents = nullptr;
    std::deque<std::pair<int, pid_t>> fWaiting;

    int fNotifyFd = -1;
    int fStopFd = -1;
    std::map<int, QByteArray> fInotifyFolders;
    std::thread fListener;
    std::unique_ptr<TScanWorkerPool> fPool;
    std::map<std::tuple<dev_t, ino_t, off_t, qint64>, bool> fCleanCache;

    std::thread fDelivery;
    std::mutex fQueueLock;
    std::condition_variable fQueueSignal;
    std::deque<TFinding> fQueue;
    bool fDeliveryStop = false;
};
