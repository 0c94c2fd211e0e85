/*
 * Scans files, folders and system areas through a pool of scan processes. TScanPlan turns the
 * settings into a scan request plus name, folder and threat filters. TWalker or AreaJobs produce
 * jobs that hold open descriptors. TScanPipeline sends those jobs to idle processes and puts the
 * results back in job order, and Deliver turns each result into the caller's begin, detect and end
 * events. RunScan joins these for Scan and Disinfect. StopScan sets an atomic flag, writes the
 * wake eventfd and kills the pool so a waiting pipeline returns; the killed pool stays in fRetired
 * until the next Pool() call.
 */
#include "avengine/ovraClamScanner.h"

#include "avdata/ovraPathText.h"
#include "avengine/ovraVSEWrappers.h"
#include "platform/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <clamav.h>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits a "|"-separated list, trims each entry and drops empty ones: " a | |b" gives "a" and "b".
QStringList SplitList(const QString& text)
{
    QStringList entries;
    for (const QString& entry : text.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            entries << trimmed;
    }
    return entries;
}

// Accepts "*.ext", ".ext" or "ext" and lowercases it: "*.EXE|.doc|txt" gives "exe", "doc" and
// "txt". "*." leaves nothing and is dropped.
QStringList Extensions(const QString& text)
{
    QStringList extensions;
    for (QString entry : SplitList(text)) {
        if (entry.startsWith(QLatin1String("*.")))
            entry = entry.mid(2);
        else if (entry.startsWith(QLatin1Char('.')))
            entry = entry.mid(1);
        if (!entry.isEmpty())
            extensions << entry.toLower();
    }
    return extensions;
}

QString NoTrailingSlash(QString path)
{
    // "/a//" becomes "/a"; "/" stays "/".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString Extension(const QString& path)
{
    // The lowercased text after the last dot of the final name: "/a/b.TXT" gives "txt".
    // "/a/.bashrc" (dot right after the slash), "/a.b/c" (dot in a folder) and "/a/b." all give an
    // empty string.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash + 1 ? path.mid(dot + 1).toLower() : QString();
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads the names of a folder, sorted, so the walk order does not depend on the file system.
std::vector<QByteArray> FolderNames(int fd)
{
    std::vector<QByteArray> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's folder descriptor stays open.
    const int copy = ::dup(fd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Byte-wise order.
    std::sort(names.begin(), names.end());
    return names;
}

QByteArray JoinPath(const QByteArray& folder, const QByteArray& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// The folder walk: never follows symbolic links, stays on the root's file system, opens only
// regular files (with O_NOFOLLOW, so a file swapped for a link is not followed either).
class TWalker final
{
public:
    TWalker(const QByteArray& root, const TScanPlan& plan, QStringList& notFully)
        : fPlan(plan), fNotFully(notFully)
    {
        // A device or FIFO is never opened (opening some devices acts on them), but when it was
        // named to be scanned, saying nothing would read as clean.
        struct stat named;
        // A link passes this check and is refused by OpenNoLinks below. A root that lstat cannot
        // reach is left for that open to report.
        if (::lstat(root.constData(), &named) == 0 && !S_ISDIR(named.st_mode) && !S_ISREG(named.st_mode) &&
            !S_ISLNK(named.st_mode)) {
            fRootFailure = QStringLiteral("not a regular file or folder (%1)")
                               .arg(kg::platform::DescribeFileType(named.st_mode));
            fRootName = PathToText(root);
            return;
        }
        // A path given by a person or the settings is never followed through a link: a folder on
        // the way swapped for one would make the scan, and its actions, reach somewhere else.
        const int fd = kg::platform::OpenNoLinks(root, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            fRootFailure = errno == ELOOP ? QStringLiteral("a symbolic link is on the way; links are not "
                                                           "followed, give the path without links")
                                          : ErrnoText(errno);
            fRootName = PathToText(root);
            return;
        }
        struct stat info;
        // When fstat fails, the walk is empty and no failure is reported.
        if (::fstat(fd, &info) != 0) {
            ::close(fd);
            return;
        }
        // The root's device bounds the walk: entries on any other file system, mount points
        // included, are skipped.
        fDevice = info.st_dev;
        const QString text = PathToText(root);
        if (S_ISDIR(info.st_mode)) {
            // An excluded root folder yields no jobs at all.
            if (fPlan.ExcludesFolder(text)) {
                ::close(fd);
                return;
            }
            fStack.push_back(
                {std::make_shared<const kg::platform::THeldFolder>(fd), root, FolderNames(fd), 0});
        } else if (S_ISREG(info.st_mode) && fPlan.WantsFile(text)) {
            fSingle.Name = text;
            fSingle.Fd = fd;
            fSingle.Origin = kg::platform::OriginOf(root, fd);
            fHasSingle = true;
        } else {
            ::close(fd);
            if (!S_ISREG(info.st_mode)) {
                fRootFailure = QStringLiteral("not a regular file or folder (%1)")
                                   .arg(kg::platform::DescribeFileType(info.st_mode));
                fRootName = text;
            }
        }
    }
    ~TWalker()
    {
        // Closes the single file's descriptor when Next never handed it out.
        if (fHasSingle && fSingle.Fd >= 0)
            ::close(fSingle.Fd);
    }
    TWalker(const TWalker&) = delete;
    TWalker& operator=(const TWalker&) = delete;

    bool Next(TScanJob& job)
    {
        // Next hands out one job and returns false when the walk is over. A root failure comes
        // first, once, as a job carrying only a name and a failure. Then comes a single root file,
        // then the folder tree, depth first in sorted name order.
        if (!fRootFailure.isEmpty()) {
            job.Name = fRootName;
            job.Failure = fRootFailure;
            fRootFailure.clear();
            return true;
        }
        if (fHasSingle) {
            job = fSingle;
            fHasSingle = false;
            return true;
        }
        while (!fStack.empty()) {
            TFrame& frame = fStack.back();
            // A frame whose names are used up is dropped, and the walk returns to its parent
            // folder.
            if (frame.Next >= frame.Names.size()) {
                fStack.pop_back();
                continue;
            }
            const int folderFd = frame.Folder->Fd();
            const QByteArray name = frame.Names[frame.Next++];
            const QByteArray path = JoinPath(frame.Path, name);
            struct stat info;
            // Entries are looked up relative to the held folder descriptor without following
            // links, so the walk stays in the folder that was opened even if its path changes.
            // Entries that vanished are skipped.
            if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (info.st_dev != fDevice)
                continue;
            const QString text = PathToText(path);
            if (S_ISDIR(info.st_mode)) {
                if (fPlan.ExcludesFolder(text))
                    continue;
                // O_NOFOLLOW with O_DIRECTORY refuses a folder swapped for a link after fstatat. A
                // folder that cannot be opened is counted as not fully scanned.
                const int fd =
                    ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    fNotFully << text;
                    EngineLog(QStringLiteral("not fully scanned: %1: the folder could not be read: %2")
                                  .arg(text, ErrnoText(errno)));
                    continue;
                }
                // The child frame is pushed on top, so its names are walked before the rest of the
                // parent's.
                fStack.push_back(
                    {std::make_shared<const kg::platform::THeldFolder>(fd), path, FolderNames(fd), 0});
                continue;
            }
            // FIFOs, sockets and devices are never opened: a FIFO would block the walk.
            if (!S_ISREG(info.st_mode) || !fPlan.WantsFile(text))
                continue;
            job = TScanJob();
            job.Name = text;
            const int fd = ::openat(folderFd, name.constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            // A file that cannot be opened is still reported, as a job carrying the failure.
            if (fd < 0) {
                job.Failure = QStringLiteral("the file could not be opened: ") + ErrnoText(errno);
                return true;
            }
            struct stat opened;
            // The entry may have changed between fstatat and openat; anything that is not a
            // regular file once opened is skipped.
            if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                ::close(fd);
                continue;
            }
            job.Fd = fd;
            // Actions go through this very folder and are checked against the scanned descriptor.
            job.Origin.Folder = frame.Folder;
            job.Origin.Name = name;
            // Device and inode come from the opened descriptor, that is, from the file actually
            // scanned.
            job.Origin.Device = opened.st_dev;
            job.Origin.Inode = opened.st_ino;
            return true;
        }
        return false;
    }

private:
    // A frame holds the opened folder, its path, its sorted names and the index of the next name.
    // Jobs' origins share the folder handle, so it can outlive the frame.
    struct TFrame
    {
        std::shared_ptr<const kg::platform::THeldFolder> Folder;
        QByteArray Path;
        std::vector<QByteArray> Names;
        size_t Next;
    };
    const TScanPlan fPlan;
    // The scanner's not-fully list; the walk adds the folders it cannot read.
    QStringList& fNotFully;
    std::vector<TFrame> fStack;
    dev_t fDevice = 0;
    TScanJob fSingle;
    bool fHasSingle = false;
    QString fRootFailure;
    QString fRootName;
};

// The first bytes of a disk or partition, as a memory file the scan processes can take.
int SectorCopy(const QString& device, qint64 bytes, QString& failure)
{
    // SectorCopy reads up to bytes from the start of the device and copies what was read into a
    // memory file. It returns that file's descriptor, or -1 with failure set. A short read is kept
    // as it is.
    const QByteArray path = QFile::encodeName(device);
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure = ErrnoText(errno);
        return -1;
    }
    QByteArray data(int(bytes), '\0');
    const ssize_t got = ::pread(fd, data.data(), size_t(bytes), 0);
    ::close(fd);
    if (got <= 0) {
        failure = got < 0 ? ErrnoText(errno) : QStringLiteral("empty");
        return -1;
    }
    const int memory = ::memfd_create("kg-sector", MFD_CLOEXEC);
    // The write must store every byte read; otherwise the memory file is closed and the call
    // fails.
    if (memory < 0 || ::write(memory, data.constData(), size_t(got)) != got) {
        failure = ErrnoText(errno);
        if (memory >= 0)
            ::close(memory);
        return -1;
    }
    return memory;
}

bool IsSystemDisk(const QString& sysBlock, const QString& name)
{
    // Keeps disks that count as system disks. Names starting with a virtual-device prefix are left
    // out, and so is any disk whose removable attribute reads 1. For example, "sda" is kept unless
    // removable, and "loop0" never is.
    static const char* const kVirtual[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
    for (const char* prefix : kVirtual)
        if (name.startsWith(QLatin1String(prefix)))
            return false;
    QFile removable(sysBlock + QLatin1Char('/') + name + QStringLiteral("/removable"));
    if (removable.open(QIODevice::ReadOnly) && removable.readAll().trimmed() == "1")
        return false;
    return true;
}

// The areas Disinfect scans, as jobs.
std::vector<TScanJob> AreaJobs(const TClamEngineOptions& options, int type)
{
    std::vector<TScanJob> jobs;
    // Memory jobs are the executables of running processes, opened through <proc>/<pid>/exe.
    if (type == votMemory) {
        QDir proc(options.ProcRoot);
        std::vector<int> pids;
        for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const int pid = entry.toInt(&number);
            if (number)
                pids.push_back(pid);
        }
        // Sorting gives a stable order, and each program is named after its lowest process id.
        std::sort(pids.begin(), pids.end());
        std::set<std::pair<dev_t, ino_t>> seen;
        for (int pid : pids) {
            const QString exe = options.ProcRoot + QStringLiteral("/%1/exe").arg(pid);
            const QByteArray path = QFile::encodeName(exe);
            const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat info;
            // The seen set keeps one job per executable file (device, inode), so a program running
            // many times is scanned once.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                !seen.insert({info.st_dev, info.st_ino}).second) {
                ::close(fd);
                continue;
            }
            // The name is the link target's file name, or "unknown" when the link cannot be read,
            // giving for example "Memory: bash (process 42)".
            QString program = QFileInfo(QFile::symLinkTarget(exe)).fileName();
            if (program.isEmpty())
                program = QStringLiteral("unknown");
            TScanJob job;
            job.Name = QStringLiteral("Memory: %1 (process %2)").arg(program).arg(pid);
            job.Type = votMemory;
            job.Fd = fd;
            jobs.push_back(job);
        }
        return jobs;
    }
    // For boot areas, each system disk under the block folder gives either itself (master boot
    // record, first 512 bytes) or each of its partitions (first 4096 bytes each). Partitions are
    // the subfolders that hold a "partition" entry.
    QDir sysBlock(options.SysBlockRoot);
    for (const QString& disk : sysBlock.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!IsSystemDisk(options.SysBlockRoot, disk))
            continue;
        QStringList devices;
        if (type == votMasterBootRecord) {
            devices << disk;
        } else {
            QDir parts(options.SysBlockRoot + QLatin1Char('/') + disk);
            for (const QString& part : parts.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
                if (QFile::exists(parts.filePath(part) + QStringLiteral("/partition")))
                    devices << part;
        }
        for (const QString& device : devices) {
            const QString path = options.DevRoot + QLatin1Char('/') + device;
            TScanJob job;
            job.Type = type;
            job.Name = (type == votMasterBootRecord ? QStringLiteral("Master boot record of %1")
                                                    : QStringLiteral("Boot sector of %1"))
                           .arg(path);
            QString failure;
            job.Fd = SectorCopy(path, type == votMasterBootRecord ? 512 : 4096, failure);
            // An area that cannot be read is simply not there for this user.
            if (job.Fd >= 0)
                jobs.push_back(job);
        }
    }
    return jobs;
}

} // namespace

TClamDetection::TClamDetection(const QString& signature) : fSignature(signature) {}

QString TClamDetection::ThreatName() const
{
    return ThreatNameFromSignature(fSignature);
}

int TClamDetection::Accuracy() const
{
    return AccuracyFromSignature(fSignature);
}

int TClamDetection::ThreatType() const
{
    return ThreatTypeFromSignature(fSignature);
}

TScanPlan TScanPlan::FromSettings(const TVSESettings::TValues& values)
{
    TScanPlan plan;
    quint32 flags = 0;
    // Archives are scanned only when the depth is above 0. Depth is still clamped to 1..99 below:
    // 0 gives 1 and 150 gives 99.
    if (values.ArchiveDepth > 0)
        flags |= TScanRequest::srfArchives;
    if (values.ScanPacked)
        flags |= TScanRequest::srfPacked;
    if (values.ScanMail)
        flags |= TScanRequest::srfMail;
    if (values.Macros)
        flags |= TScanRequest::srfMacros;
    if (values.RemoteTemplates)
        flags |= TScanRequest::srfDocuments;
    if (values.Heuristics)
        flags |= TScanRequest::srfHeuristics;
    plan.IncludedExtensions = Extensions(values.IncludedExtensions);
    // Without ScanAll and without an included list, the engine is limited to files it can parse.
    // With ScanAll the included list is cleared, so every extension is wanted.
    if (!values.ScanAll && plan.IncludedExtensions.isEmpty())
        flags |= TScanRequest::srfOnlyParseable;
    if (values.ScanAll)
        plan.IncludedExtensions.clear();
    plan.Request.Flags = flags;
    plan.Request.Depth = quint32(qBound(1, values.ArchiveDepth, 99));
    // Megabytes become bytes (100 gives 104857600) and seconds become milliseconds (120 gives
    // 120000).
    plan.Request.MaxFileSize = quint64(values.MaxFileSizeMB) * 1024 * 1024;
    plan.Request.MaxScanMs = quint32(values.MaxScanSeconds) * 1000;
    plan.ExcludedExtensions = Extensions(values.ExcludedExtensions);
    plan.ExcludedFiles = SplitList(values.ExcludedFiles);
    // Excluded folders are cleaned and stripped of trailing slashes to fit ExcludesFolder's prefix
    // test. The quarantine folder is always added.
    for (const QString& folder : SplitList(values.ExcludedFolders))
        plan.ExcludedFolders << NoTrailingSlash(QDir::cleanPath(folder));
    plan.ExcludedFolders << NoTrailingSlash(EngineQuarantineFolder());
    plan.IgnoredThreatTypes = values.IgnoredThreatTypes;
    plan.Heuristics = values.Heuristics != 0;
    return plan;
}

bool TScanPlan::WantsFile(const QString& path) const
{
    const QString extension = Extension(path);
    // Excluded extensions win over included ones. When there is an included list, a file with no
    // extension, such as "/a/readme", is refused.
    if (!extension.isEmpty() && ExcludedExtensions.contains(extension))
        return false;
    if (!IncludedExtensions.isEmpty() && !IncludedExtensions.contains(extension))
        return false;
    const QString base = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // A pattern containing a slash is matched against the whole path; any other is matched against
    // the final name. Both are anchored wildcards, so "*.tmp" excludes "/x/a.tmp". The expressions
    // are rebuilt on every call.
    for (const QString& pattern : ExcludedFiles) {
        const bool full = pattern.contains(QLatin1Char('/'));
        const QRegularExpression match(QRegularExpression::wildcardToRegularExpression(
            pattern, QRegularExpression::UnanchoredWildcardConversion));
        const QRegularExpression anchored(QRegularExpression::anchoredPattern(match.pattern()));
        if (anchored.match(full ? path : base).hasMatch())
            return false;
    }
    return true;
}

bool TScanPlan::ExcludesFolder(const QString& path) const
{
    // A slash is added after both sides, so an excluded "/home/a" excludes "/home/a" and
    // "/home/a/b" but not "/home/ab". An excluded "/" excludes everything.
    const QString folder = NoTrailingSlash(path) + QLatin1Char('/');
    for (const QString& excluded : ExcludedFolders)
        if (folder.startsWith(excluded == QLatin1String("/") ? excluded : excluded + QLatin1Char('/')))
            return true;
    return false;
}

bool TScanPlan::Reports(const IVSEDetection& detection) const
{
    // Heuristic findings (accuracy 2) are dropped when heuristics are off.
    if (!Heuristics && detection.Accuracy() == 2)
        return false;
    const int type = detection.ThreatType();
    // Types 1 to 30 are dropped when their bit is set in IgnoredThreatTypes; for example, type 3
    // is dropped with a mask of 8. Other types are always reported.
    return type <= 0 || type > 30 || !(IgnoredThreatTypes & (1 << type));
}

// Run feeds jobs from source to the pool and hands results to sink in the order source produced
// them. It returns false when stop ended the run early.
bool TScanPipeline::Run(TScanWorkerPool& pool, const TScanRequest& request, const TSource& source,
                        const TSink& sink, const std::atomic<bool>& stop, int wakeFd)
{
    struct TEntry
    {
        quint64 Id;
        TScanJob Job;
        bool Sent = false;
        bool Done = false;
        TScanOutcome Outcome;
    };
    std::deque<TEntry> window;
    // At most four jobs per process are waiting or in flight at once.
    const size_t windowSize = size_t(pool.Count()) * 4;
    quint64 nextId = 1;
    bool sourceDone = false;
    bool stopped = false;
    for (;;) {
        if (stop) {
            stopped = true;
            break;
        }
        while (!sourceDone && window.size() < windowSize) {
            TEntry entry;
            entry.Id = nextId++;
            if (!source(entry.Job)) {
                sourceDone = true;
                break;
            }
            // A job without a descriptor, such as a walk failure, needs no scan and is done at
            // once.
            entry.Done = entry.Job.Fd < 0;
            window.push_back(std::move(entry));
        }
        int idle = 0;
        for (TEntry& entry : window) {
            if (entry.Done || entry.Sent)
                continue;
            // The first process that is not busy takes the next unsent entry. When all are busy,
            // the remaining entries wait for a later round.
            while (idle < pool.Count() && pool.Busy(idle))
                ++idle;
            if (idle >= pool.Count())
                break;
            if (!pool.Submit(idle, entry.Job.Fd, request, entry.Id)) {
                // A killed pool means StopScan ran. The entry stays unsent, and the stop flag ends
                // the loop.
                if (pool.Killed())
                    break;
                // A worker that cannot take a file is replaced; one more try, then give up.
                if (!pool.Submit(idle, entry.Job.Fd, request, entry.Id)) {
                    entry.Done = true;
                    entry.Job.Failure = QStringLiteral("no scan process took the file");
                }
            }
            ::close(entry.Job.Fd);
            entry.Job.Fd = -1;
            entry.Sent = !entry.Done;
        }
        // Only finished entries at the front are released, so a slow file holds back the results
        // queued behind it and sink sees them in job order.
        while (!window.empty() && window.front().Done) {
            TEntry entry = std::move(window.front());
            window.pop_front();
            TResult result;
            result.Name = entry.Job.Name;
            result.Type = entry.Job.Type;
            result.Outcome = std::move(entry.Outcome);
            result.Failure = entry.Job.Failure;
            result.Origin = std::move(entry.Job.Origin);
            sink(result);
            if (stop)
                break;
        }
        // With stop set, the next round records the stop and leaves.
        if (stop)
            continue;
        if (window.empty() && sourceDone)
            break;
        if (!window.empty() && !window.front().Done) {
            // Blocks until a process finishes or wakeFd is written (StopScan does this), then
            // matches each result to its entry by job id.
            for (auto& done : pool.Wait(wakeFd, -1))
                for (TEntry& entry : window)
                    if (entry.Id == done.JobId && entry.Sent && !entry.Done) {
                        entry.Done = true;
                        entry.Outcome = std::move(done.Outcome);
                        break;
                    }
        }
    }
    // Descriptors of jobs never sent are closed on the way out.
    for (TEntry& entry : window)
        if (entry.Job.Fd >= 0)
            ::close(entry.Job.Fd);
    return !stopped;
}

TClamScanner::TClamScanner(TClamEngine& engine) : fEngine(engine)
{
    // The wake eventfd lets StopScan interrupt the pipeline's wait.
    fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TClamScanner::~TClamScanner()
{
    UnInitialize();
    if (fWakeFd >= 0)
        ::close(fWakeFd);
}

void TClamScanner::Initialize()
{
    fDefinitions = fEngine.Current();
}

void TClamScanner::UnInitialize()
{
    // Drops both the active pool and one retired by a stopped scan.
    std::lock_guard<std::mutex> guard(fPoolLock);
    fPool.reset();
    fRetired.reset();
}

void TClamScanner::ReloadDatFiles()
{
    fEngine.Reload();
    fDefinitions = fEngine.Current();
}

TScanWorkerPool& TClamScanner::Pool()
{
    fDefinitions = fEngine.Current();
    std::lock_guard<std::mutex> guard(fPoolLock);
    fRetired.reset();
    // A pool that is missing, was killed, or was built on other definitions than Current() is
    // replaced by one with WorkerCount() processes. A pool retired by a stopped scan is dropped
    // first.
    if (!fPool || fPool->Killed() || fPool->Definitions() != fDefinitions.get())
        fPool = std::make_unique<TScanWorkerPool>(fDefinitions, fEngine.WorkerCount());
    return *fPool;
}

void TClamScanner::StopScan()
{
    // Stops a running scan on three paths: the pipeline reads the atomic flag, the wake write ends
    // its wait, and the pool is killed under fPoolLock so pending submissions fail.
    fStop = true;
    const quint64 one = 1;
    if (fWakeFd >= 0 && ::write(fWakeFd, &one, sizeof one) < 0) {
        // The flag alone still stops the scan at the next object.
    }
    std::lock_guard<std::mutex> guard(fPoolLock);
    if (fPool)
        fPool->Kill();
}

void TClamScanner::RunScan(IVSEObject* beginObject, const TScanPipeline::TSource& source)
{
    fNotFully.clear();
    fStop = false;
    // Leftover counts from an earlier StopScan are read off, so they cannot end this scan's first
    // wait.
    quint64 drained;
    while (::read(fWakeFd, &drained, sizeof drained) > 0) {
    }
    // fPlan is kept for Deliver, which filters detections with it.
    fPlan = TScanPlan::FromSettings(fSettings.Values());
    if (fEvents)
        fEvents->OnBegin(beginObject);
    TScanWorkerPool& pool = Pool();
    TScanPipeline pipeline;
    const bool finished = pipeline.Run(
        pool, fPlan.Request, source, [this](TScanPipeline::TResult& result) { Deliver(result); }, fStop,
        fWakeFd);
    if (!finished) {
        // Reaping the killed processes and clearing their temporary folders waits for the next
        // scan, so a stopped Scan returns at once.
        std::lock_guard<std::mutex> guard(fPoolLock);
        fRetired = std::move(fPool);
    }
    if (fEvents)
        fEvents->OnEnd(beginObject, nullptr);
}

void TClamScanner::Scan(const QString& path, int)
{
    if (!fDefinitions)
        throw EVSEError(QStringLiteral("The scanner is not initialised"));
    TCVSEObject root(path, QString());
    // The walker builds its own plan from the same settings. RunScan clears fNotFully before the
    // walker's first Next can add to it.
    TWalker walker(TextToPath(path), TScanPlan::FromSettings(fSettings.Values()), fNotFully);
    RunScan(&root, [&walker](TScanJob& job) { return walker.Next(job); });
}

void TClamScanner::Disinfect(IVSEObject* object, int)
{
    if (!fDefinitions)
        throw EVSEError(QStringLiteral("The scanner is not initialised"));
    const int type = object->Type();
    // Only the three area types are accepted.
    if (type != votBootArea && type != votMasterBootRecord && type != votMemory)
        throw EVSEError(QStringLiteral("Disinfect does not know object type %1").arg(type));
    std::vector<TScanJob> jobs = AreaJobs(fEngine.Options(), type);
    size_t next = 0;
    // Each job handed out is marked -1 in the vector, so its descriptor now belongs to the
    // pipeline. Descriptors of jobs never handed out, as after a stop, are closed below.
    RunScan(object, [&jobs, &next](TScanJob& job) {
        if (next >= jobs.size())
            return false;
        job = jobs[next];
        jobs[next++].Fd = -1;
        return true;
    });
    for (const TScanJob& job : jobs)
        if (job.Fd >= 0)
            ::close(job.Fd);
}

void TClamScanner::Deliver(TScanPipeline::TResult& result)
{
    // The walk failure, the scan process failure and each not-fully step are gathered as reasons.
    // A step inside a member is prefixed with the member path and ": ".
    QStringList reasons;
    if (!result.Failure.isEmpty())
        reasons << result.Failure;
    if (!result.Outcome.Failure.isEmpty())
        reasons << result.Outcome.Failure;
    for (const TScanStep& step : result.Outcome.Steps) {
        // Any skipped step drops the whole result, including its not-fully text.
        if (step.Kind == TScanStep::sskSkipped)
            return;
        if (step.Kind == TScanStep::sskNotFully)
            reasons << (step.Member.isEmpty() ? step.Text
                                              : PathToText(step.Member) + QStringLiteral(": ") + step.Text);
    }
    const QString notFully = reasons.join(QStringLiteral("; "));
    // Not-fully objects are recorded and logged even when no handler is set.
    if (!notFully.isEmpty()) {
        fNotFully << result.Name;
        EngineLog(QStringLiteral("not fully scanned: %1: %2").arg(result.Name, notFully));
    }
    TCVSEObject top(result.Name, QString(), result.Type, notFully);
    top.SetOrigin(result.Origin);
    if (!fEvents)
        return;
    fEvents->OnBeginObject(&top);
    // Member objects are created on first mention. They and the detections live until Deliver
    // returns, since handlers receive raw pointers to them.
    std::map<QByteArray, std::unique_ptr<TCVSEObject>> members;
    std::map<QByteArray, IVSEDetection*> lastInMember;
    std::vector<std::unique_ptr<TClamDetection>> detections;
    IVSEDetection* last = nullptr;
    auto member = [&](const QByteArray& path) -> TCVSEObject* {
        auto& slot = members[path];
        if (!slot)
            slot = std::make_unique<TCVSEObject>(result.Name, PathToText(path), result.Type);
        return slot.get();
    };
    for (const TScanStep& step : result.Outcome.Steps) {
        switch (step.Kind) {
        case TScanStep::sskBeginMember:
            fEvents->OnBeginInObject(member(step.Member));
            break;
        case TScanStep::sskEndMember:
            // OnEndInObject gets the last reported detection in that member, or null when there
            // was none.
            fEvents->OnEndInObject(member(step.Member), lastInMember[step.Member]);
            break;
        case TScanStep::sskDetection: {
            auto detection = std::make_unique<TClamDetection>(step.Text);
            if (!fPlan.Reports(*detection))
                break;
            // A detection with no member belongs to the top object.
            IVSEObject* where = step.Member.isEmpty() ? static_cast<IVSEObject*>(&top) : member(step.Member);
            fEvents->OnDetect(where, detection.get());
            last = detection.get();
            lastInMember[step.Member] = last;
            detections.push_back(std::move(detection));
            break;
        }
        default:
            break;
        }
    }
    // OnEndObject gets the last reported detection of the whole result, or null.
    fEvents->OnEndObject(&top, last);
}

int TClamScanner::NotFullyScannedCount() const
{
    return fNotFully.size();
}

QStringList TClamScanner::NotFullyScanned() const
{
    return fNotFully;
}

QString TClamScanner::EngineVersion() const
{
    // cl_retver gives libclamav's version string.
    return QString::fromLatin1(cl_retver());
}

quint32 TClamScanner::DefinitionsVersion() const
{
    // Zero until Initialize has loaded definitions.
    return fDefinitions ? fDefinitions->Version() : 0;
}

quint32 TClamScanner::SignatureCount() const
{
    return fDefinitions ? fDefinitions->Signatures() : 0;
}

std::vector<pid_t> TClamScanner::WorkerPids() const
{
    std::lock_guard<std::mutex> guard(fPoolLock);
    return fPool ? fPool->Pids() : std::vector<pid_t>();
}
