/*
 * Runs real-time protection. Start tries fanotify first and falls back to inotify, then starts a
 * listener thread for the chosen mode and a delivery thread; Stop wakes and joins both through an
 * eventfd and a stop flag. The listener gets a descriptor for each opened or written file, checks
 * it against the protection settings and a cache of clean file versions, and passes it through
 * Judge to a single scan process. Post queues findings, and only the delivery thread hands them to
 * the caller's handlers, under fEventsLock. fPool, fCleanCache and fWaiting are used by the
 * listener while it runs, and Stop clears them only after joining it.
 */
#include "avengine/ovraClamProtection.h"

#include "avdata/ovraPathText.h"
#include "avengine/ovraClamScanner.h"
#include "avengine/ovraClamWorkers.h"
#include "avengine/ovraVSEWrappers.h"
#include "platform/Locations.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Resolves the path an open descriptor refers to by reading its /proc/self/fd link; a failed read
// gives an empty array.
QByteArray DescriptorPath(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(link, target.data(), size_t(target.size()));
    return length > 0 ? target.left(int(length)) : QByteArray();
}

// True when path is one of the folders or lies below one. A slash is added to each folder first,
// so "/home" holds "/home/a" but not "/homer".
bool Inside(const QString& path, const QStringList& folders)
{
    for (const QString& folder : folders) {
        const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        if (path.startsWith(base) || path == folder)
            return true;
    }
    return false;
}

// The kernel thread id, which matches fanotify's event->pid when the group was made with
// FAN_REPORT_TID.
pid_t CurrentThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}

} // namespace

TClamProtection::TClamProtection(TClamEngine& engine) : fEngine(engine) {}

TClamProtection::~TClamProtection()
{
    Stop();
}

void TClamProtection::Initialize()
{
    // Loads the definitions now, so a missing set raises EVSEError here rather than when
    // protection starts.
    fEngine.Current();
}

void TClamProtection::UnInitialize()
{
    SetScanningMode(0);
}

void TClamProtection::ReloadDatFiles()
{
    fEngine.Reload();
}

void TClamProtection::SetScanningMode(int mode)
{
    // Only 0 (off) and 1 (on) are known. Asking for the mode already active does nothing, so Start
    // never runs twice without a Stop between.
    if (mode != 0 && mode != 1)
        throw EVSEError(QStringLiteral("Unknown scanning mode %1").arg(mode));
    if (mode == fMode)
        return;
    if (mode == 1)
        Start();
    else
        Stop();
}

int TClamProtection::ScanningMode() const
{
    return fMode;
}

IVSESettings* TClamProtection::GetSettings()
{
    return &fEngine.ProtectionSettings();
}

quintptr TClamProtection::GetrawHandle() const
{
    // The raw handle is the engine's address.
    return reinterpret_cast<quintptr>(&fEngine);
}

void TClamProtection::SetEvents(IVSEProtectionEvents* events)
{
    std::lock_guard<std::mutex> guard(fEventsLock);
    fEvents = events;
}

void TClamProtection::SetWatchedPaths(const QStringList& paths)
{
    std::lock_guard<std::mutex> guard(fLock);
    fWatched = paths;
}

QString TClamProtection::ActiveMode() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fActive;
}

QStringList TClamProtection::WatchedPaths() const
{
    {
        std::lock_guard<std::mutex> guard(fLock);
        // An explicit list from SetWatchedPaths wins over the drive kinds.
        if (!fWatched.isEmpty())
            return fWatched;
    }
    // By drive kind: 1 local disks, 2 network file systems, 4 optical media, 8 floppies.
    const int kinds = fEngine.ProtectionSettings().GetDriveKinds();
    QStringList paths;
    for (const kg::platform::TDriveInfo& drive : kg::platform::MountedDrives()) {
        // The checks run in this order, so an optical file system counts as 4 even on a fixed
        // device. A drive no check fits gets 0 and is never watched. With kinds 3, for example,
        // local and network drives are watched.
        int kind = 0;
        if (drive.fileSystem == QLatin1String("iso9660") || drive.fileSystem == QLatin1String("udf"))
            kind = 4;
        else if (drive.device.startsWith(QLatin1String("/dev/fd")))
            kind = 8;
        else if (drive.kind == kg::platform::TDriveKind::dkRemote)
            kind = 2;
        else if (drive.kind == kg::platform::TDriveKind::dkFixed)
            kind = 1;
        if (kind & kinds)
            paths << drive.rootPath;
    }
    return paths;
}

void TClamProtection::Start()
{
    // Current() runs first, so when no definitions load the exception leaves nothing opened.
    fEngine.Current();
    const QStringList paths = WatchedPaths();
    fStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> guard(fQueueLock);
        // The previous Stop left fDeliveryStop set; clearing it before the delivery thread starts
        // keeps that thread from ending at once.
        fDeliveryStop = false;
    }
    // fanotify is tried only when the options allow it. Any failure there, including a mount that
    // cannot be marked, falls back to inotify.
    bool started = fEngine.Options().AllowFanotify && StartFanotify(paths);
    if (started) {
        fActive = QStringLiteral("fanotify");
        fListener = std::thread([this] { FanotifyLoop(); });
    } else {
        started = StartInotify(paths);
        fActive = started ? QStringLiteral("inotify") : QStringLiteral("off");
        if (started)
            fListener = std::thread([this] { InotifyLoop(); });
    }
    EngineLog(
        QStringLiteral("real-time protection: %1 mode on %2").arg(fActive, paths.join(QStringLiteral(", "))));
    // With neither mode started no thread runs, so only the stop descriptor needs closing before
    // the throw; fMode stays 0.
    if (!started) {
        ::close(fStopFd);
        fStopFd = -1;
        throw EVSEError(
            QStringLiteral("Real-time protection could not watch %1").arg(paths.join(QStringLiteral(", "))));
    }
    // The delivery thread starts only once a listener runs, and fMode becomes 1 last.
    fDelivery = std::thread([this] { DeliveryLoop(); });
    fMode = 1;
}

void TClamProtection::Stop()
{
    // Writing the eventfd wakes the listener's poll so it returns and can be joined. When
    // protection never started, the descriptors are -1 and no thread is joinable, so Stop only
    // resets the state.
    if (fStopFd >= 0) {
        const quint64 one = 1;
        if (::write(fStopFd, &one, sizeof one) < 0) {
            // The listener also ends when its descriptor closes below.
        }
    }
    if (fListener.joinable())
        fListener.join();
    {
        // The delivery flag is raised only after the listener is joined, so no Post can follow the
        // end of delivery; DeliveryLoop still hands out findings already queued.
        std::lock_guard<std::mutex> guard(fQueueLock);
        fDeliveryStop = true;
    }
    fQueueSignal.notify_all();
    if (fDelivery.joinable())
        fDelivery.join();
    // Descriptors are closed only once both threads are gone, since the listener reads and answers
    // on fNotifyFd until it returns.
    if (fNotifyFd >= 0)
        ::close(fNotifyFd);
    fNotifyFd = -1;
    if (fStopFd >= 0)
        ::close(fStopFd);
    fStopFd = -1;
    // Dropping the pool and the clean cache makes a later Start judge every file again with a
    // fresh scan process.
    fPool.reset();
    fInotifyFolders.clear();
    fCleanCache.clear();
    fMode = 0;
    std::lock_guard<std::mutex> guard(fLock);
    fActive = QStringLiteral("off");
}

bool TClamProtection::StartFanotify(const QStringList& paths)
{
    // No paths means nothing to mark, and the caller falls back to inotify.
    if (paths.isEmpty())
        return false;
    // FAN_CLASS_CONTENT lets the group receive permission events, which hold each open until it is
    // answered.
    const unsigned int flags = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK;
    // FAN_REPORT_TID makes event->pid the opening thread's id, which IsSelfMoving and
    // CurrentThreadId compare against. When the kernel refuses the flag, the group is made without
    // it and event->pid is then the process id.
    int fd = ::fanotify_init(flags | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0)
        fd = ::fanotify_init(flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0)
        return false;
    for (const QString& path : paths) {
        const QByteArray bytes = TextToPath(path);
        // FAN_MARK_MOUNT covers the whole mount holding each path, which is why FanotifyLoop still
        // checks that a file lies inside the watched folders. One failing mark closes the group
        // and gives up fanotify mode entirely.
        if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, bytes.constData()) !=
            0) {
            EngineLog(QStringLiteral("real-time protection: fanotify cannot watch \"%1\": %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            ::close(fd);
            return false;
        }
    }
    fNotifyFd = fd;
    return true;
}

bool TClamProtection::StartInotify(const QStringList& paths)
{
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    // fNotifyFd is set before the walk because WatchFolderTree adds its watches through it.
    fNotifyFd = fd;
    for (const QString& path : paths) {
        QByteArray bytes = TextToPath(path);
        // Trailing slashes are cut so children join as "/a/b" and not "/a//b"; "/" stays as it is.
        while (bytes.size() > 1 && bytes.endsWith('/'))
            bytes.chop(1);
        struct stat info;
        // Every folder below the watched ones, on the same file system.
        if (::stat(bytes.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            WatchFolderTree(bytes, info.st_dev, nullptr);
    }
    // Success needs at least one watched folder. Paths that fail stat or are not folders are
    // skipped without a message.
    if (fInotifyFolders.empty()) {
        ::close(fd);
        fNotifyFd = -1;
        return false;
    }
    return true;
}

TScanWorkerPool& TClamProtection::Pool()
{
    auto definitions = fEngine.Current();
    // A new single-process pool replaces one that is missing, was killed, or was built on other
    // definitions than Current(). Clean verdicts from the old definitions are dropped with it.
    if (!fPool || fPool->Killed() || fPool->Definitions() != definitions.get()) {
        fPool.reset();
        fPool = std::make_unique<TScanWorkerPool>(definitions, 1);
        fCleanCache.clear();
    }
    return *fPool;
}

bool TClamProtection::Judge(int fd, const QString& path, QStringList& infected, int wakeFd,
                            const std::function<void()>& onWake)
{
    // The plan is rebuilt from the protection settings on each call, so a settings change applies
    // to the next file judged.
    const TScanPlan plan = TScanPlan::FromSettings(fEngine.ProtectionSettings().Values());
    // A file the plan leaves out, by its name or by its folder (the path up to its last slash),
    // counts as judged clean.
    if (!plan.WantsFile(path) || plan.ExcludesFolder(path.left(path.lastIndexOf(QLatin1Char('/')))))
        return true;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return true;
    // The key names one version of a file. For example, a change time of 10 s and 5 ns becomes
    // 10000000005. A write changes the size or the change time, so it misses the cache.
    const auto key = std::make_tuple(info.st_dev, info.st_ino, info.st_size,
                                     qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec);
    if (fCleanCache.count(key))
        return true;
    TScanWorkerPool& pool = Pool();
    // One counter shared by every call gives each submitted job its own id.
    static std::atomic<quint64> jobs{0};
    // Every file goes to worker 0, the pool's only process. A refused submission counts as a
    // missing verdict.
    if (!pool.Submit(0, fd, plan.Request, ++jobs))
        return false;
    const auto deadline = TClock::now() + std::chrono::milliseconds(fEngine.Options().VerdictTimeoutMs);
    // Each round waits at most the time left before the deadline. A result ends the call;
    // otherwise the stop descriptor is checked and onWake handles whatever woke the wait.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0)
            break;
        for (auto& done : pool.Wait(wakeFd, int(left.count()))) {
            // A failure reported by the scan process also yields false.
            if (!done.Outcome.Failure.isEmpty())
                return false;
            for (const TScanStep& step : done.Outcome.Steps)
                if (step.Kind == TScanStep::sskDetection) {
                    const TClamDetection detection(step.Text);
                    if (plan.Reports(detection))
                        infected << step.Text;
                }
            // Only clean results are cached. Past 100000 entries the whole cache is dropped, not
            // trimmed.
            if (infected.isEmpty())
                fCleanCache[key] = true;
            if (fCleanCache.size() > 100000)
                fCleanCache.clear();
            return true;
        }
        pollfd stop{fStopFd, POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0)
            break;
        if (onWake)
            onWake();
    }
    // On timeout or stop the pool is dropped, along with the process still busy on this file, and
    // the next Judge builds a fresh one.
    fPool.reset();
    return false;
}

void TClamProtection::ReadFanotifyEvents()
{
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(fNotifyFd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty event queue ends the read here.
        if (length <= 0)
            return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // An event without a descriptor has nothing to answer.
            if (event->fd < 0)
                continue;
            const pid_t opener = event->pid;
            // Opens are exempt when they come from a thread inside a self-move bracket, from the
            // listener itself, or from a scan process. These must be answered at once, because
            // Judge waits on a scan process that opens files too.
            bool exempt = fEngine.IsSelfMoving(opener) || opener == CurrentThreadId();
            if (!exempt && fPool)
                for (pid_t worker : fPool->Pids())
                    exempt = exempt || worker == opener;
            if (!exempt) {
                // The event descriptor stays open in fWaiting, and the opener stays blocked until
                // FanotifyLoop writes an answer for it.
                fWaiting.emplace_back(event->fd, opener);
                continue;
            }
            fanotify_response response{event->fd, FAN_ALLOW};
            if (::write(fNotifyFd, &response, sizeof response) < 0)
                EngineLog(QStringLiteral("real-time protection: an answer was not taken: ") +
                          QString::fromLocal8Bit(std::strerror(errno)));
            ::close(event->fd);
        }
    }
}

void TClamProtection::FanotifyLoop()
{
    for (;;) {
        // The loop polls only when nothing waits, so opens already queued are handled before the
        // stop descriptor is looked at again.
        if (fWaiting.empty()) {
            pollfd polls[2] = {{fStopFd, POLLIN, 0}, {fNotifyFd, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                break;
            if (polls[0].revents)
                break;
        }
        ReadFanotifyEvents();
        if (fWaiting.empty())
            continue;
        const int fd = fWaiting.front().first;
        fWaiting.pop_front();
        // Allow is the default. A file outside the watched folders, a file with no verdict and a
        // clean file are all let through; only a reported detection turns the answer into a deny.
        fanotify_response response{fd, FAN_ALLOW};
        const QByteArray nativePath = DescriptorPath(fd);
        const QString path = PathToText(nativePath);
        // Mount marks report opens anywhere on the mount. WatchedPaths is read again for each
        // file, so SetWatchedPaths takes effect without a restart.
        if (Inside(path, WatchedPaths())) {
            QStringList infected;
            // While the verdict is pending, new events on fNotifyFd are read and the exempt ones
            // answered, so the scan process's own open of this file is not held behind this very
            // verdict.
            if (!Judge(fd, path, infected, fNotifyFd, [this] { ReadFanotifyEvents(); }))
                EngineLog(QStringLiteral("real-time protection: no verdict for \"%1\" in time; "
                                         "the open was allowed")
                              .arg(path));
            if (!infected.isEmpty()) {
                response.response = FAN_DENY;
                // The origin is taken from the event descriptor before it is closed, so handlers
                // can act on the very file that was judged.
                Post({path, infected, kg::platform::OriginOf(nativePath, fd)});
            }
        }
        if (::write(fNotifyFd, &response, sizeof response) < 0)
            EngineLog(QStringLiteral("real-time protection: an answer was not taken: ") +
                      QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
    }
    // Nothing stays unanswered when the protection stops.
    for (const auto& waiting : fWaiting) {
        fanotify_response response{waiting.first, FAN_ALLOW};
        if (::write(fNotifyFd, &response, sizeof response) < 0) {
        }
        ::close(waiting.first);
    }
    fWaiting.clear();
}

void TClamProtection::InotifyLoop()
{
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd polls[2] = {{fStopFd, POLLIN, 0}, {fNotifyFd, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            return;
        if (polls[0].revents)
            return;
        if (!polls[1].revents)
            continue;
        const ssize_t length = ::read(fNotifyFd, buffer, sizeof buffer);
        // Records vary in length: each is the header plus len bytes of name, so at advances by
        // both. A failed read gives length ≤ 0 and no records.
        for (ssize_t at = 0; length > 0 && at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            auto folder = fInotifyFolders.find(event->wd);
            // Events with no name concern a watched folder itself, and a watch descriptor missing
            // from the map has no folder to join with; both are skipped.
            if (folder == fInotifyFolders.end() || event->len == 0)
                continue;
            const QByteArray path = folder->second + '/' + event->name;
            // A folder created or moved in gets watched with no device limit, and the regular
            // files found while walking it are judged at once.
            if (event->mask & IN_ISDIR) {
                // Files may have been written into the new folder before its watch existed.
                std::vector<QByteArray> files;
                WatchFolderTree(path, std::nullopt, &files);
                for (const QByteArray& file : files)
                    JudgeWritten(file);
                continue;
            }
            // Files are judged once written and closed, or moved in; a plain create waits for its
            // close-write.
            if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                JudgeWritten(path);
        }
    }
}

void TClamProtection::WatchFolderTree(const QByteArray& folder, std::optional<dev_t> device,
                                      std::vector<QByteArray>* files)
{
    const int wd =
        ::inotify_add_watch(fNotifyFd, folder.constData(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW);
    // IN_ONLYDIR makes the call fail on anything but a folder, and IN_DONT_FOLLOW refuses a final
    // link. A failure here watches nothing and descends nowhere.
    if (wd < 0)
        return;
    // The watch is recorded before the listing, so a file added during the walk still raises an
    // event.
    fInotifyFolders[wd] = folder;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const QByteArray child = folder + '/' + entry->d_name;
        struct stat info;
        // lstat keeps a link to a folder from being walked as a folder.
        if (::lstat(child.constData(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (!device || info.st_dev == *device)
                WatchFolderTree(child, device, files);
        } else if (files && S_ISREG(info.st_mode)) {
            files->push_back(child);
        }
    }
    ::closedir(dir);
}

void TClamProtection::JudgeWritten(const QByteArray& path)
{
    // A file already gone when it is opened is ignored.
    const int fd = kg::platform::OpenNoLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return;
    // The origin comes from this descriptor before Judge, which ties later actions to the scanned
    // file.
    kg::platform::TFileOrigin origin = kg::platform::OriginOf(path, fd);
    const QString text = PathToText(path);
    QStringList infected;
    // The stop descriptor serves as the wake descriptor: Stop's eventfd write ends the wait, and
    // Judge's own stop check then gives up.
    if (!Judge(fd, text, infected, fStopFd, nullptr))
        EngineLog(QStringLiteral("real-time protection: no verdict for \"%1\" in time").arg(text));
    ::close(fd);
    if (!infected.isEmpty())
        Post({text, infected, std::move(origin)});
}

void TClamProtection::Post(const TFinding& finding)
{
    EngineLog(QStringLiteral("real-time protection: %1 in \"%2\"")
                  .arg(finding.Signatures.join(QStringLiteral(", ")), finding.Path));
    {
        std::lock_guard<std::mutex> guard(fQueueLock);
        // Post only queues. The handlers run on the delivery thread, so the listener never waits
        // on them while an open is pending.
        fQueue.push_back(finding);
    }
    fQueueSignal.notify_one();
}

void TClamProtection::DeliveryLoop()
{
    for (;;) {
        TFinding finding;
        {
            std::unique_lock<std::mutex> lock(fQueueLock);
            // Waits for a finding or the stop flag. With the flag set it keeps delivering until
            // the queue is empty, then returns.
            fQueueSignal.wait(lock, [this] { return fDeliveryStop || !fQueue.empty(); });
            if (fQueue.empty())
                return;
            // The finding is copied out and the queue lock released before any handler runs, so a
            // handler never blocks Post.
            finding = fQueue.front();
            fQueue.pop_front();
        }
        // Holding fEventsLock through the handlers makes SetEvents wait for a delivery in
        // progress. With no handler set, the finding is dropped.
        std::lock_guard<std::mutex> guard(fEventsLock);
        if (!fEvents)
            continue;
        TCVSEObject object(finding.Path, QString());
        object.SetOrigin(finding.Origin);
        // Each signature is reported as its own detection on the same object.
        for (const QString& signature : finding.Signatures) {
            TClamDetection detection(signature);
            fEvents->OnDetect(&object, &detection);
        }
    }
}
