/*
 * Scans each file in a forked child process that owns the engine and talks to the pool over a
 * sequenced-packet socket pair. Submit sends one request with the file's descriptor attached, and
 * the child answers with step messages followed by an 'F'. Wait polls the busy workers' sockets,
 * plus an optional wake descriptor, and gathers those messages into each worker's Outcome. It
 * returns the jobs that finished; a worker that died is reaped and restarted unless Kill was
 * called. Inside the child, the engine callbacks keep a stack of layers so that each archive
 * member is reported by its full path.
 */
#include "avengine/ovraClamWorkers.h"

#include "avengine/ovraClamEngine.h"
#include "platform/PlatformRoot.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <clamav.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Requests: TRequestWire with the descriptor attached. Replies: one message per step, a kind
// byte, a 32-bit member length, the member, then the text; 'F' ends a job.
struct TRequestWire
{
    // The whole struct is sent and received as raw bytes, so both ends must share its layout.
    TScanRequest Request;
    // The worker never sends this back; the pool pairs replies with jobs through the worker's own
    // JobId.
    quint64 JobId;
};

// Replies longer than this are cut by SendStep, and ReadMessages reads with a buffer 16 bytes
// larger, so any reply fits in one recv.
constexpr size_t kMaxMessage = 64 * 1024;
// Files up to this size are read into memory and scanned from there, which scales across
// processes better than the engine's own mapping of the descriptor.
constexpr off_t kMemoryScanLimit = 64 * 1024 * 1024;

// ---- inside a scan process -------------------------------------------------------------

struct TWorkerStep
{
    // A TScanStep kind, or 'F' for the end of a job.
    char Kind;
    std::string Member;
    std::string Text;
};

// One nesting level of the engine's walk through an object, from the top file down through
// unpacked members.
struct TLayer
{
    // The engine's recursion level, where the top object is 0.
    uint32_t Level = 0;
    int Fd = -1;
    std::string Path;
    // Set when this layer began a named member, so that popping it sends the matching end step.
    bool Named = false;
    // The number of named layers from the top down to this one, compared against Request->Depth.
    uint32_t NamedDepth = 0;
    // Full member names from OnMeta that are still waiting to be matched to a later OnInspect
    // call.
    std::vector<std::string> MetaNames;
};

// The context passed to every engine callback while one file is scanned.
struct TWorkerScan
{
    const TScanRequest* Request = nullptr;
    std::vector<TLayer> Stack;
    std::vector<TWorkerStep> Steps;
};

std::string BaseName(const std::string& name)
{
    // Handles both '/' and '\\' separators.
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void PopLayer(TWorkerScan& scan)
{
    // Only named layers sent a begin step, so begin and end steps stay balanced.
    if (scan.Stack.back().Named)
        scan.Steps.push_back({TScanStep::sskEndMember, scan.Stack.back().Path, std::string()});
    scan.Stack.pop_back();
}

bool IsUnparsedType(const char* type)
{
    // Types the engine will not parse any further.
    static const char* const kUnparsed[] = {
        "CL_TYPE_BINARY_DATA",  "CL_TYPE_TEXT_ASCII", "CL_TYPE_TEXT_UTF8", "CL_TYPE_TEXT_UTF16LE",
        "CL_TYPE_TEXT_UTF16BE", "CL_TYPE_ANY",        "CL_TYPE_ERROR"};
    // An unknown (null) type counts as unparsed.
    if (!type)
        return true;
    for (const char* unparsed : kUnparsed)
        if (std::strcmp(type, unparsed) == 0)
            return true;
    return false;
}

cl_error_t OnInspect(int fd, const char* type, const char**, size_t, const char* fileName, size_t,
                     const char*, uint32_t level, uint32_t, void* context)
{
    auto& scan = *static_cast<TWorkerScan*>(context);
    // Layers at this level or deeper have ended without a post-scan callback. For example, with
    // levels 0,1,2 on the stack, a new level-1 layer pops the 2 and the 1.
    while (!scan.Stack.empty() && scan.Stack.back().Level >= level)
        PopLayer(scan);
    // The top object, or a layer with no stack under it, gets an unnamed layer.
    if (level == 0 || scan.Stack.empty()) {
        TLayer top;
        top.Level = level;
        top.Fd = fd;
        scan.Stack.push_back(top);
        // With srfOnlyParseable set, a top object the engine cannot parse is reported as skipped,
        // and CL_BREAK is returned to the engine.
        if ((scan.Request->Flags & TScanRequest::srfOnlyParseable) && IsUnparsedType(type)) {
            scan.Steps.push_back({TScanStep::sskSkipped, std::string(), std::string()});
            return CL_BREAK;
        }
        return CL_CLEAN;
    }
    TLayer& parent = scan.Stack.back();
    TLayer layer;
    layer.Level = level;
    layer.Fd = fd;
    layer.Path = parent.Path;
    layer.NamedDepth = parent.NamedDepth;
    // A layer without a file name, such as a decompressed stream, inherits its parent's path and
    // adds no depth.
    if (fileName && *fileName) {
        // Zip members arrive by base name; their full names came earlier through the meta
        // callback, in order.
        std::string name = fileName;
        const std::string base = BaseName(name);
        // The first name with the same base name is used and then removed, so members that share a
        // base name are paired in the order they arrived.
        for (auto it = parent.MetaNames.begin(); it != parent.MetaNames.end(); ++it)
            if (BaseName(*it) == base) {
                name = *it;
                parent.MetaNames.erase(it);
                break;
            }
        layer.Named = true;
        ++layer.NamedDepth;
        // The top layer's path is empty, so a member "x/y.exe" gets that path as it is, and a
        // member "z" inside it becomes "x/y.exe/z".
        layer.Path = layer.Path.empty() ? name : layer.Path + "/" + name;
        // Breaking before the layer is pushed and before its begin step is sent means no end step
        // follows for it.
        if (layer.NamedDepth > scan.Request->Depth)
            return CL_BREAK;
        scan.Steps.push_back({TScanStep::sskBeginMember, layer.Path, std::string()});
    }
    scan.Stack.push_back(std::move(layer));
    return CL_CLEAN;
}

// A layer ends with its post-scan callback (files the engine already knows as clean skip it;
// their layers end when the next layer of their level or above begins).
cl_error_t OnPostScan(int, int, const char*, void* context)
{
    auto& scan = *static_cast<TWorkerScan*>(context);
    // The Level check keeps the top layer on the stack; ScanOne pops it once the scan is over.
    if (!scan.Stack.empty() && scan.Stack.back().Level > 0)
        PopLayer(scan);
    return CL_CLEAN;
}

std::string OverLimitText(quint64 limit)
{
    // Rounds down to whole MiB: a limit of 100000000 bytes reads as 95 MiB.
    return "larger than the largest file scanned (" + std::to_string(limit / (1024 * 1024)) + " MiB)";
}

cl_error_t OnMeta(const char*, unsigned long, const char* fileName, unsigned long declaredSize, int,
                  unsigned int, void* context)
{
    auto& scan = *static_cast<TWorkerScan*>(context);
    // The full name is queued on the current layer for OnInspect to match.
    if (fileName && *fileName && !scan.Stack.empty())
        scan.Stack.back().MetaNames.emplace_back(fileName);
    // The engine cuts a member over the limit short without a limit alert for some kinds (zip),
    // and the rest would then read as clean.
    const quint64 limit = scan.Request->MaxFileSize;
    // A limit of 0 turns this check off; the member's path is built relative to the current layer.
    if (limit > 0 && declaredSize > limit) {
        const std::string parent = scan.Stack.empty() ? std::string() : scan.Stack.back().Path;
        const std::string name = fileName && *fileName ? fileName : "a member";
        scan.Steps.push_back(
            {TScanStep::sskNotFully, parent.empty() ? name : parent + "/" + name, OverLimitText(limit)});
    }
    return CL_CLEAN;
}

void OnVirus(int fd, const char* name, void* context)
{
    auto& scan = *static_cast<TWorkerScan*>(context);
    std::string member;
    // Picks the layer whose descriptor matches, searching from the innermost one, and falls back
    // to the innermost layer.
    if (!scan.Stack.empty()) {
        member = scan.Stack.back().Path;
        if (fd >= 0)
            for (auto it = scan.Stack.rbegin(); it != scan.Stack.rend(); ++it)
                if (it->Fd == fd) {
                    member = it->Path;
                    break;
                }
    }
    const std::string text = name ? name : "";
    // The engine's limit alerts start with this prefix and become not-fully-scanned steps rather
    // than detections.
    const bool limit = text.rfind("Heuristics.Limits.Exceeded", 0) == 0;
    scan.Steps.push_back({limit ? TScanStep::sskNotFully : TScanStep::sskDetection, member, text});
}

bool Below(const std::string& inner, const std::string& outer)
{
    // An empty outer path is the top object, and every named member lies below it.
    if (outer.empty())
        return !inner.empty();
    // "a/b" lies below "a", but "ab" does not.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// A stored member also matches in its container's own bytes: the container's hit of the same
// name is the member's, not a second finding.
void DropContainerEchoes(std::vector<TWorkerStep>& steps)
{
    std::vector<TWorkerStep> kept;
    for (size_t i = 0; i < steps.size(); ++i) {
        const TWorkerStep& step = steps[i];
        bool echo = false;
        if (step.Kind == TScanStep::sskDetection)
            for (size_t j = 0; j < steps.size() && !echo; ++j) {
                const TWorkerStep& other = steps[j];
                if (other.Kind != TScanStep::sskDetection || other.Text != step.Text)
                    continue;
                // A detection is dropped when a member below it has the same name, or when an
                // earlier detection with the same name has the same member. The check compares
                // every pair of steps.
                echo = Below(other.Member, step.Member) || (j < i && other.Member == step.Member);
            }
        if (!echo)
            kept.push_back(step);
    }
    // The kept steps keep their original order.
    steps.swap(kept);
}

bool SendStep(int sock, char kind, const std::string& member, const std::string& text)
{
    std::string message(1, kind);
    // Written in native byte order, which both processes share.
    const uint32_t length = uint32_t(member.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message += member;
    message += text;
    // Truncation cuts off the text first, and ReadMessages clamps a member length that no longer
    // fits.
    if (message.size() > kMaxMessage)
        message.resize(kMaxMessage);
    for (;;) {
        // With SOCK_SEQPACKET one send is one message. MSG_NOSIGNAL turns a closed peer into an
        // error instead of SIGPIPE.
        if (::send(sock, message.data(), message.size(), MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void ScanOne(cl_engine* engine, int fd, const TScanRequest& request, std::vector<char>& buffer,
             std::vector<TWorkerStep>& steps)
{
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        steps.push_back({TScanStep::sskNotFully, std::string(), std::strerror(errno)});
        return;
    }
    // Files over the limit are reported and never handed to the engine.
    if (quint64(info.st_size) > request.MaxFileSize) {
        steps.push_back({TScanStep::sskNotFully, std::string(), OverLimitText(request.MaxFileSize)});
        return;
    }
    // The limits are set for every job because the same engine serves each request this process
    // receives.
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, (long long)request.MaxFileSize);
    cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE,
                      (long long)std::max<quint64>(request.MaxFileSize, kDefaultMaxScanSizeMB * 1024 * 1024));
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, kDefaultMaxFiles);
    cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, kEngineRecursionLimit);
    cl_engine_set_num(engine, CL_ENGINE_MAX_SCANTIME, request.MaxScanMs);

    cl_scan_options options{};
    options.general =
        CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTIC_PRECEDENCE | CL_SCAN_GENERAL_HEURISTICS;
    // Every parser starts on, and the request's flags switch individual parsers off.
    options.parse = ~0u;
    if (!(request.Flags & TScanRequest::srfArchives))
        options.parse &= ~CL_SCAN_PARSE_ARCHIVE;
    if (!(request.Flags & TScanRequest::srfPacked))
        options.parse &= ~CL_SCAN_PARSE_PE;
    if (!(request.Flags & TScanRequest::srfMail))
        options.parse &= ~CL_SCAN_PARSE_MAIL;
    if (!(request.Flags & TScanRequest::srfMacros))
        options.parse &= ~CL_SCAN_PARSE_OLE2;
    if (!(request.Flags & TScanRequest::srfDocuments))
        options.parse &= ~CL_SCAN_PARSE_XMLDOCS;
    // EXCEEDS_MAX is always on, so over-limit content raises the limit alerts that OnVirus turns
    // into not-fully-scanned steps.
    options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    if (request.Flags & TScanRequest::srfHeuristics)
        options.heuristic |=
            CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;

    TWorkerScan scan;
    scan.Request = &request;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_error_t result;
    // Regular files up to kMemoryScanLimit are read with pread from offset 0, which leaves the
    // descriptor's own offset untouched.
    if (S_ISREG(info.st_mode) && info.st_size <= kMemoryScanLimit) {
        buffer.resize(size_t(info.st_size));
        size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            // A read of 0 before the buffer is full means the file got shorter after fstat.
            if (got <= 0) {
                steps.push_back({TScanStep::sskNotFully, std::string(),
                                 got < 0 ? std::strerror(errno) : "the file shrank while read"});
                return;
            }
            done += size_t(got);
        }
        // The map points into buffer, and it is closed before buffer can be resized again.
        cl_fmap_t* map = cl_fmap_open_memory(buffer.data(), buffer.size());
        if (!map) {
            steps.push_back({TScanStep::sskNotFully, std::string(), "out of memory"});
            return;
        }
        result = cl_scanmap_callback(map, nullptr, &virname, &scanned, engine, &options, &scan);
        cl_fmap_close(map);
    } else {
        result = cl_scandesc_callback(fd, nullptr, &virname, &scanned, engine, &options, &scan);
    }
    // Closes members still open when the scan ended, so every begin step gets its end step.
    while (!scan.Stack.empty())
        PopLayer(scan);
    // Duplicates are removed before the engine error below is added, so that error is always kept.
    DropContainerEchoes(scan.Steps);
    // Any other result is an engine error, reported by its message text.
    if (result != CL_CLEAN && result != CL_VIRUS && result != CL_BREAK && result != CL_SUCCESS)
        scan.Steps.push_back({TScanStep::sskNotFully, std::string(), cl_strerror(result)});
    steps = std::move(scan.Steps);
}

[[noreturn]] void WorkerMain(int sock, cl_engine* engine, const QByteArray& tempFolder, pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PDEATHSIG only covers a parent death after prctl, so a parent that is already gone is
    // checked for here.
    if (::getppid() != parent)
        ::_exit(0);
    // Only the socket (and the standard streams) stay open: nothing else of the parent reaches
    // the code that parses hostile files.
    if (sock != 3) {
        ::dup2(sock, 3);
        sock = 3;
    }
    ::close_range(4, ~0u, 0);
    ::signal(SIGPIPE, SIG_IGN);
    // No network for a parser of hostile files, where the kernel lets us drop it.
    ::unshare(CLONE_NEWNET);
    // Each process has its own temporary folder, made by Start.
    cl_engine_set_str(engine, CL_ENGINE_TMPDIR, tempFolder.constData());
    cl_engine_set_clcb_file_inspection(engine, OnInspect);
    cl_engine_set_clcb_meta(engine, OnMeta);
    cl_engine_set_clcb_post_scan(engine, OnPostScan);
    cl_engine_set_clcb_virus_found(engine, OnVirus);

    std::vector<char> buffer;
    for (;;) {
        TRequestWire wire{};
        int fd = -1;
        iovec io{&wire, sizeof wire};
        // Aligned so CMSG_DATA can be read from the buffer directly.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec.
        const ssize_t got = ::recvmsg(sock, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 means the pool closed its end, so the process exits.
        if (got <= 0)
            ::_exit(0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        std::vector<TWorkerStep> steps;
        // A short request or a missing descriptor is still answered, so the pool receives its 'F'.
        if (fd < 0 || size_t(got) != sizeof wire)
            steps.push_back({TScanStep::sskNotFully, std::string(), "no file was handed over"});
        else
            ScanOne(engine, fd, wire.Request, buffer, steps);
        if (fd >= 0)
            ::close(fd);
        // A buffer above 16 MiB is freed after its job; smaller ones are kept for reuse.
        if (buffer.capacity() > size_t(kMemoryScanLimit / 4))
            std::vector<char>().swap(buffer);
        for (const TWorkerStep& step : steps)
            if (!SendStep(sock, step.Kind, step.Member, step.Text))
                ::_exit(0);
        // The pool treats the job as done only once this 'F' arrives, after every step.
        if (!SendStep(sock, 'F', std::string(), std::string()))
            ::_exit(0);
    }
}

} // namespace

// ---- in the scanning process ---------------------------------------------------------------

TScanWorkerPool::TScanWorkerPool(std::shared_ptr<const TClamDefinitions> definitions, int count)
    : fDefinitions(std::move(definitions)), fWorkers(size_t(qMax(1, count)))
{
    // Always at least one worker, even when count is below 1.
    for (TWorker& worker : fWorkers)
        Start(worker);
}

TScanWorkerPool::~TScanWorkerPool()
{
    // Reap is called with an empty reason, so no failure is recorded for any job.
    for (TWorker& worker : fWorkers) {
        if (worker.Pid > 0)
            ::kill(worker.Pid, SIGKILL);
        Reap(worker, QString());
    }
}

void TScanWorkerPool::Start(TWorker& worker)
{
    int pair[2];
    // CLOEXEC keeps the descriptors out of programs run by this process; the child moves its end
    // with dup2, which does not copy the flag.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw EVSEError(QStringLiteral("No scan process could be started: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    const QString base = kg::platform::TempFolder();
    // The shared base folder gets mode 01777; mkdtemp below then makes a unique folder only its
    // owner can use.
    kg::platform::EnsureFolder(base, 01777);
    QByteArray folder = QFile::encodeName(base + QStringLiteral("/kgscan-XXXXXX"));
    if (!::mkdtemp(folder.data())) {
        ::close(pair[0]);
        ::close(pair[1]);
        throw EVSEError(QStringLiteral("No temporary folder for a scan process in \"%1\"").arg(base));
    }
    // Read before fork, so the child can tell whether its parent changed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        ::rmdir(folder.constData());
        throw EVSEError(QStringLiteral("No scan process could be started: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (pid == 0) {
        ::close(pair[0]);
        // WorkerMain never returns, so the child never runs the code below.
        WorkerMain(pair[1], fDefinitions->Engine(), folder, parent);
    }
    ::close(pair[1]);
    // fPidLock guards Pid, which Kill and Pids read, possibly from other threads.
    std::lock_guard<std::mutex> guard(fPidLock);
    worker.Pid = pid;
    worker.Socket = pair[0];
    worker.TempFolder = folder;
    worker.Busy = false;
    worker.Outcome = TScanOutcome();
}

void TScanWorkerPool::Reap(TWorker& worker, const QString& why)
{
    pid_t pid;
    {
        std::lock_guard<std::mutex> guard(fPidLock);
        // Pid is cleared under the lock before waiting, so Kill and Pids never see a process that
        // was already reaped.
        pid = worker.Pid;
        worker.Pid = -1;
    }
    // Closing first lets an idle child blocked in recvmsg read 0 and exit, so the waitpid below
    // can end.
    if (worker.Socket >= 0)
        ::close(worker.Socket);
    worker.Socket = -1;
    int status = 0;
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A failure is recorded only for a busy worker and only when a reason was given, with the
        // signal number added when there is one.
        if (worker.Busy && !why.isEmpty()) {
            QString how = why;
            if (WIFSIGNALED(status))
                how += QStringLiteral(" (signal %1)").arg(WTERMSIG(status));
            worker.Outcome.Failure = how;
        }
    }
    if (!worker.TempFolder.isEmpty())
        QDir(QFile::decodeName(worker.TempFolder)).removeRecursively();
    worker.TempFolder.clear();
}

bool TScanWorkerPool::Busy(int worker) const
{
    return fWorkers[size_t(worker)].Busy;
}

bool TScanWorkerPool::Submit(int index, int fd, const TScanRequest& request, quint64 jobId)
{
    TWorker& worker = fWorkers[size_t(index)];
    // A dead worker is restarted when it is next needed, unless the pool has been killed.
    if (worker.Pid <= 0) {
        if (fKilled)
            return false;
        Start(worker);
    }
    TRequestWire wire{request, jobId};
    iovec io{&wire, sizeof wire};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    while ((sent = ::sendmsg(worker.Socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A failed or short send reaps the worker, and the job is not taken.
    if (sent != ssize_t(sizeof wire)) {
        worker.Busy = false;
        Reap(worker, QString());
        return false;
    }
    worker.Busy = true;
    worker.JobId = jobId;
    // Steps left from an earlier job are cleared.
    worker.Outcome = TScanOutcome();
    return true;
}

bool TScanWorkerPool::ReadMessages(TWorker& worker, bool& finished)
{
    std::vector<char> buffer(kMaxMessage + 16);
    for (;;) {
        // Reads without blocking until no messages remain (true), the peer closes or fails
        // (false), or 'F' arrives.
        const ssize_t got = ::recv(worker.Socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            return false;
        // Messages shorter than the 5-byte header are ignored.
        if (got < 5)
            continue;
        const char kind = buffer[0];
        if (kind == 'F') {
            finished = true;
            return true;
        }
        uint32_t length = 0;
        std::memcpy(&length, buffer.data() + 1, sizeof length);
        // Clamps a length the message cannot hold.
        if (length > size_t(got) - 5)
            length = uint32_t(got - 5);
        TScanStep step;
        step.Kind = TScanStep::TKind(kind);
        step.Member = QByteArray(buffer.data() + 5, int(length));
        step.Text = QString::fromUtf8(buffer.data() + 5 + length, int(got - 5 - length));
        worker.Outcome.Steps.push_back(std::move(step));
    }
}

// Each TDone pairs a job id with the outcome of that job.
std::vector<TScanWorkerPool::TDone> TScanWorkerPool::Wait(int wakeFd, int timeoutMs)
{
    std::vector<TDone> done;
    std::vector<pollfd> polls;
    std::vector<size_t> owners;
    if (wakeFd >= 0)
        polls.push_back({wakeFd, POLLIN, 0});
    for (size_t i = 0; i < fWorkers.size(); ++i)
        if (fWorkers[i].Busy && fWorkers[i].Socket >= 0) {
            polls.push_back({fWorkers[i].Socket, POLLIN, 0});
            owners.push_back(i);
        }
    // With no busy worker it returns at once, without waiting on wakeFd either.
    if (owners.empty())
        return done;
    int ready;
    while ((ready = ::poll(polls.data(), polls.size(), timeoutMs)) < 0 && errno == EINTR) {
    }
    // A timeout or a poll error yields nothing.
    if (ready <= 0)
        return done;
    // The wake descriptor, when given, takes slot 0 and only ends the poll early; it is never read
    // here.
    const size_t first = wakeFd >= 0 ? 1 : 0;
    for (size_t p = first; p < polls.size(); ++p) {
        if (!polls[p].revents)
            continue;
        TWorker& worker = fWorkers[owners[p - first]];
        bool finished = false;
        const bool alive = ReadMessages(worker, finished);
        if (finished) {
            worker.Busy = false;
            done.push_back({worker.JobId, std::move(worker.Outcome)});
            worker.Outcome = TScanOutcome();
            continue;
        }
        // After Kill, a dead worker is expected, so it is neither reaped nor restarted here.
        if (!alive && fKilled) {
            // Stopped: the pool's owner reaps the processes later.
            worker.Busy = false;
            worker.Outcome.Failure = QStringLiteral("the scan was stopped");
            done.push_back({worker.JobId, std::move(worker.Outcome)});
            worker.Outcome = TScanOutcome();
            continue;
        }
        if (!alive) {
            Reap(worker, fKilled ? QStringLiteral("the scan was stopped")
                                 : QStringLiteral("the scan process ended unexpectedly"));
            if (worker.Outcome.Failure.isEmpty())
                worker.Outcome.Failure = QStringLiteral("the scan process ended unexpectedly");
            worker.Busy = false;
            done.push_back({worker.JobId, std::move(worker.Outcome)});
            worker.Outcome = TScanOutcome();
            // A crash outside a stop gets a fresh process right away.
            if (!fKilled)
                Start(worker);
        }
    }
    return done;
}

void TScanWorkerPool::Kill()
{
    std::lock_guard<std::mutex> guard(fPidLock);
    // Once set, Submit and Wait stop restarting workers.
    fKilled = true;
    for (const TWorker& worker : fWorkers)
        if (worker.Pid > 0)
            ::kill(worker.Pid, SIGKILL);
}

std::vector<pid_t> TScanWorkerPool::Pids() const
{
    // The same lock as Start and Reap, so each pid returned is live or still unreaped.
    std::lock_guard<std::mutex> guard(fPidLock);
    std::vector<pid_t> pids;
    for (const TWorker& worker : fWorkers)
        if (worker.Pid > 0)
            pids.push_back(worker.Pid);
    return pids;
}
