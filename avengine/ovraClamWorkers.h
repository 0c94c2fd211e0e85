#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

class TClamDefinitions;

// What a scan process is asked to do with one descriptor.
struct TScanRequest
{
    enum : quint32
    {
        srfArchives = 1,
        srfPacked = 2,
        srfMail = 4,
        srfMacros = 8,
        srfDocuments = 16,
        srfHeuristics = 32,
        srfOnlyParseable = 64
    };
    quint32 Flags = 0;
    // Nesting of named members that is opened (1..99).
    quint32 Depth = 5;
    quint64 MaxFileSize = 0;
    quint32 MaxScanMs = 0;
};

// One step of a file's scan, in the order it happened.
struct TScanStep
{
    enum TKind : char
    {
        sskBeginMember = 'B',
        sskEndMember = 'E',
        sskDetection = 'D',
        sskNotFully = 'N',
        sskSkipped = 'K'
    };
    TKind Kind = sskDetection;
    // The member's path inside the file ("" = the file itself), as bytes.
    QByteArray Member;
    // Signature name, or the reason for sskNotFully.
    QString Text;
};

struct TScanOutcome
{
    std::vector<TScanStep> Steps;
    // Set when the scan process died or was stopped on this file.
    QString Failure;
};

// Scan processes forked from this process after the definitions were compiled: the compiled
// engine is shared copy-on-write. Each takes one descriptor at a time over its own socket.
// Kill() may be called from any thread and ends every busy scan at once.
class TScanWorkerPool final
{
public:
    TScanWorkerPool(std::shared_ptr<const TClamDefinitions> definitions, int count);
    ~TScanWorkerPool();
    TScanWorkerPool(const TScanWorkerPool&) = delete;
    TScanWorkerPool& operator=(const TScanWorkerPool&) = delete;

    int Count() const { return int(fWorkers.size()); }
    const TClamDefinitions* Definitions() const { return fDefinitions.get(); }
    bool Busy(int worker) const;
    // Hands an open descriptor to an idle worker (the pool keeps no copy). Returns false when
    // the worker could not take it (it is then replaced and the job must be retried or failed).
    bool Submit(int worker, int fd, const TScanRequest& request, quint64 jobId);
    // Waits for results up to timeoutMs (-1 forever) or until wakeFd is readable. Returns the
    // finished workers' jobs; a worker that died finishes its job with a failure and is replaced.
    struct TDone
    {
        quint64 JobId;
        TScanOutcome Outcome;
    };
    std::vector<TDone> Wait(int wakeFd, int timeoutMs);
    // Kills every worker (from any thread); the pool must be discarded afterwards.
    void Kill();
    bool Killed() const { return fKilled.load(); }
    std::vector<pid_t> Pids() const;

private:
    struct TWorker
    {
        pid_t Pid = -1;
        int Socket = -1;
        QByteArray TempFolder;
        bool Busy = false;
        quint64 JobId = 0;
        TScanOutcome Outcome;
    };
    void Start(TWorker& worker);
    void Reap(TWorker& worker, const QString& why);
    bool ReadMessages(TWorker& worker, bool& finished);

    std::shared_ptr<const TClamDefinitions> fDefinitions;
    std::vector<TWorker> fWorkers;
    mutable std::mutex fPidLock;
    std::atomic<bool> fKilled{false};
};
