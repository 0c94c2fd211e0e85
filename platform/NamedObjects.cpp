#include "platform/NamedObjects.h"

#include "platform/FolderTrust.h"
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kg::platform {

namespace {

constexpr quint32 cPageMagic = 0x4B474F42; // "KGOB"
constexpr quint32 cPageVersion = 1;
constexpr off_t cExistsLockByte = 0;
constexpr off_t cGuardLockByte = 1;
constexpr int cMaxEncodedName = 240;

enum class TObjectKind : quint32
{
    okEvent = 1,
    okSemaphore = 2,
    okMutex = 3
};

// The state every handle of an object maps. Only lock-free atomics and a process-shared robust
// mutex live here, so a process killed in the middle of an operation leaves nothing locked.
struct TSharedPage
{
    quint32 magic;
    quint32 version;
    quint32 kind;
    quint32 reserved;
    std::atomic<quint32> eventSequence; // bumped by every set and pulse; waiters sleep on it
    std::atomic<quint32> eventSignalled;
    std::atomic<qint32> semaphoreCount; // waiters sleep on it
    qint32 semaphoreMaximum;
    pthread_mutex_t mutex;
};
static_assert(std::atomic<quint32>::is_always_lock_free, "futex words must be plain words");
static_assert(sizeof(std::atomic<quint32>) == sizeof(quint32), "futex words must be plain words");

size_t PageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

long Futex(void* word, int op, quint32 value, const timespec* timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void WakeAll(void* word)
{
    Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

qint64 MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Remaining time to a deadline as a relative futex time-out; false once it has passed.
bool Remaining(qint64 deadlineNs, timespec* out)
{
    const qint64 left = deadlineNs - MonotonicNs();
    if (left <= 0)
        return false;
    out->tv_sec = time_t(left / 1000000000LL);
    out->tv_nsec = long(left % 1000000000LL);
    return true;
}

// Open-file-description locks belong to the open file, not to the process: every handle holds
// its own, and they vanish with the last descriptor of the file, also when the process is killed.
bool OfdLock(int fd, short type, off_t byte, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

TObjectError ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return TObjectError::oeNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return TObjectError::oeAccessDenied;
    case ENAMETOOLONG:
        return TObjectError::oeInvalidName;
    default:
        return TObjectError::oeSystemError;
    }
}

QString BaseFolder()
{
    return MachinePath(QStringLiteral("/dev/shm/keelguard"));
}

// The base folder belongs to root and the product group (the package makes it so, sticky, so no
// member renames another's namespace folder aside); without the group it is shared by every
// user, like /tmp.
bool EnsureBaseFolder()
{
    return EnsureSharedFolder({BaseFolder(), 03770, 01777});
}

QString Octal(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// logind's record of a session ("<root>/run/systemd/sessions/<id>" inside a private root).
bool LogindSessionUser(const QString& id, uid_t* uid)
{
    QFile file(MachinePath(QStringLiteral("/run/systemd/sessions/") + id));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : file.read(64 * 1024).split('\n')) {
        if (!line.startsWith("UID="))
            continue;
        bool ok = false;
        const uint value = line.mid(4).trimmed().toUInt(&ok);
        if (ok)
            *uid = uid_t(value);
        return ok;
    }
    return false;
}

QString OwnAuditSessionId()
{
    QFile file(QStringLiteral("/proc/self/sessionid"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool ok = false;
    const quint64 id = file.read(64).trimmed().toULongLong(&ok);
    return ok && id != 0xFFFFFFFFull ? QString::number(id) : QString();
}

// Whom a namespace belongs to: root the machine-wide one, a user that user's own, a login
// session its user (logind's record, else, for the caller's own audit session, its login uid).
// False when that cannot be told.
bool NamespaceUser(const QString& space, uid_t* user)
{
    if (space == QLatin1String("global")) {
        *user = 0;
        return true;
    }
    bool ok = false;
    if (space.startsWith(QLatin1String("user-"))) {
        const uint uid = space.mid(5).toUInt(&ok);
        if (ok)
            *user = uid_t(uid);
        return ok;
    }
    if (!space.startsWith(QLatin1String("session-")))
        return false;
    const QString id = space.mid(8);
    if (LogindSessionUser(id, user))
        return true;
    if (id != OwnAuditSessionId())
        return false;
    QFile file(QStringLiteral("/proc/self/loginuid"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const quint64 uid = file.read(64).trimmed().toULongLong(&ok);
    if (!ok || uid >= 0xFFFFFFFFull)
        return false;
    *user = uid_t(uid);
    return true;
}

// An opened namespace folder: its descriptor (every file in it is reached through it, so a folder
// renamed or replaced by a link meanwhile changes nothing) and whose files it holds.
struct TNamespace
{
    int fd = -1;
    bool global = false;
    uid_t user = 0; // a session's or user's namespace: the one user its files may belong to
};

void CloseNamespace(TNamespace* space)
{
    if (space->fd >= 0)
        close(space->fd);
    space->fd = -1;
}

bool RefuseNamespace(const QString& path, const QString& reason)
{
    ReportNotice(QStringLiteral("the folder %1 is not used: %2").arg(path, reason));
    errno = EACCES;
    return false;
}

// The machine-wide namespace folder comes from the package (root's, sticky, of the product
// group); a user's or session's belongs to that user alone (0700), so nobody else may add to,
// remove from or close it for them. A folder of anyone else is refused; a missing one is made
// only by whoever may own it. With create false a missing folder fails with ENOENT.
bool OpenNamespaceFolder(const QString& path, bool create, TNamespace* space)
{
    const QString name = QFileInfo(path).fileName();
    const uid_t self = geteuid();
    space->global = name == QLatin1String("global");
    uid_t user = self;
    const bool known = NamespaceUser(name, &user);
    space->user = space->global ? 0 : user;
    gid_t group = 0;
    const bool grouped = ProductGroupId(&group);
    const QByteArray native = QFile::encodeName(path);

    // Root stands for every user; so does the user who made the private root, or the base folder
    // on a machine without the package (nobody else uses that one).
    const auto ownedBySelf = [self](const QString& folder) {
        struct stat info = {};
        return !folder.isEmpty() && lstat(QFile::encodeName(folder).constData(), &info) == 0 &&
               info.st_uid == self;
    };
    const bool standsForRoot = self == 0 || ownedBySelf(PrivateRoot()) || ownedBySelf(BaseFolder());
    const auto trustedOwner = [&](uid_t owner) {
        if (owner == 0 || (standsForRoot && owner == self))
            return true;
        return !space->global && owner == space->user;
    };

    // Nobody makes a folder that would not be theirs to use: a member who made the machine-wide
    // one, or another user's session folder, would own it.
    const bool mayMake = space->global ? standsForRoot : (self == 0 || !known || user == self);
    if (create && mayMake && mkdirat(AT_FDCWD, native.constData(), 0700) == 0) {
        const int made = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made >= 0) {
            if (space->global) {
                if (grouped && fchown(made, uid_t(-1), group) == 0)
                    fchmod(made, 03770);
                else
                    fchmod(made, 01777);
            } else if (self == 0 && known && user != 0) {
                // Root is first in a user's session: the folder is still that user's.
                if (fchown(made, user, uid_t(-1)) != 0)
                    fchmod(made, 0700);
            }
            close(made);
        }
    } else if (create && mayMake && errno != EEXIST) {
        return false;
    }
    space->fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (space->fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return RefuseNamespace(path, QStringLiteral("it is a link or not a folder"));
        if (errno == ENOENT && create && !mayMake)
            return RefuseNamespace(
                path,
                space->global
                    ? QStringLiteral("it is missing; it is made by the package (systemd-tmpfiles --create)")
                    : QStringLiteral("it is missing and belongs to another user's session (uid %1)")
                          .arg(user));
        return false;
    }
    struct stat info = {};
    if (fstat(space->fd, &info) != 0) {
        CloseNamespace(space);
        return false;
    }
    QString fault;
    if (!trustedOwner(info.st_uid)) {
        fault = space->global ? QStringLiteral("it belongs to uid %1, not to root; it is made by the package "
                                               "(systemd-tmpfiles --create)")
                                    .arg(info.st_uid)
                              : QStringLiteral("it belongs to uid %1, not to the user of the namespace%2")
                                    .arg(info.st_uid)
                                    .arg(known ? QStringLiteral(" (uid %1)").arg(user) : QString());
    } else if (space->global) {
        const bool others = (info.st_mode & S_IWOTH) != 0;
        const bool groupWrites = (info.st_mode & S_IWGRP) != 0;
        if (((others || groupWrites) && (info.st_mode & S_ISVTX) == 0) ||
            (groupWrites && !others && (!grouped || info.st_gid != group)))
            fault = QStringLiteral("others may change it (mode %1); expected a sticky folder%2")
                        .arg(Octal(info.st_mode),
                             grouped ? QStringLiteral(" of the group %1, mode 3770").arg(ProductGroupName())
                                     : QStringLiteral(", mode 1777"));
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(space->fd, 0700) != 0) {
        // An older release made session folders the group's; their owner (or root) closes them,
        // and the files in them are checked one by one (UsableObjectFile).
        fault = QStringLiteral("others may change it (mode %1); expected mode 0700").arg(Octal(info.st_mode));
    }
    if (!fault.isEmpty()) {
        CloseNamespace(space);
        return RefuseNamespace(path, fault);
    }
    return true;
}

// A file found in a namespace folder must be a plain file of its own (not a second name of
// another), and in a user's or session's namespace belong to that user or root.
bool UsableObjectFile(const TNamespace& space, const struct stat& info)
{
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return false;
    return space.global || info.st_uid == 0 || info.st_uid == space.user;
}

// Object pages and the atoms file, for a file this process just created. In the machine-wide
// namespace the product group's members may open, wait on and signal them (without the group,
// everybody may, as before); in a user's or session's namespace they are that user's alone.
void SetObjectFileMode(int fd, const TNamespace& space)
{
    if (!space.global) {
        if (geteuid() == 0 && space.user != 0)
            (void)!fchown(fd, space.user, uid_t(-1));
        fchmod(fd, 0600);
        return;
    }
    gid_t group = 0;
    if (ProductGroupId(&group)) {
        if (fchown(fd, uid_t(-1), group) == 0) {
            fchmod(fd, 0660);
            return;
        }
        // Only root or a member of the group can hand a file to it; a file nobody else may use
        // is better than one everybody may change.
        fchmod(fd, 0600);
        return;
    }
    fchmod(fd, cOpenObjectMode);
}

// Pages of the object store (tmpfs) are reserved up front: a full store is an error now, rather
// than a SIGBUS at the first write through the mapping.
bool ReserveFile(int fd, off_t size, const QString& path)
{
    const int rc = posix_fallocate(fd, 0, size);
    if (rc == 0)
        return true;
    if (rc == ENOSPC || rc == EDQUOT)
        ReportNotice(QStringLiteral("no room for %1: the object store %2 is full").arg(path, BaseFolder()));
    errno = rc;
    return false;
}

QString SessionNamespace()
{
    static const QString name = [] {
        QFile file(QStringLiteral("/proc/self/sessionid"));
        bool ok = false;
        quint64 id = 0;
        if (file.open(QIODevice::ReadOnly))
            id = file.readAll().trimmed().toULongLong(&ok);
        if (ok && id != 0xFFFFFFFFull)
            return QStringLiteral("session-%1").arg(id);
        return QStringLiteral("user-%1").arg(getuid());
    }();
    return name;
}

// Atoms belong to the login session, as the Windows atom table does: logind's session id
// (XDG_SESSION_ID, which programs root starts in the session get from it), else the kernel's
// audit session id of the login, else the user.
QString AtomSessionNamespace()
{
    const QByteArray id = qgetenv("XDG_SESSION_ID");
    const bool plain = !id.isEmpty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (plain)
        return QStringLiteral("session-") + QString::fromLatin1(id);
    return SessionNamespace();
}

// Keeps letters, digits and the punctuation of GUID names; everything else (and a leading dot,
// so "." and ".." stay ordinary names) is percent-encoded UTF-8.
QString EncodeObjectName(const QString& name)
{
    QString out;
    const QByteArray utf8 = name.toUtf8();
    for (int i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '{' || c == '}' || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain)
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("%%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

void InitialisePage(TSharedPage* page, TObjectKind kind, qint32 initialCount, qint32 maximumCount)
{
    std::memset(static_cast<void*>(page), 0, sizeof(TSharedPage));
    page->magic = cPageMagic;
    page->version = cPageVersion;
    page->kind = quint32(kind);
    page->eventSequence.store(0);
    page->eventSignalled.store(0);
    page->semaphoreCount.store(initialCount);
    page->semaphoreMaximum = maximumCount;
    if (kind == TObjectKind::okMutex) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&page->mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
}

} // namespace

// One per object and process: every handle of the process shares it, so an object is mapped
// once (a robust mutex must keep one address per process) and holds one existence lock.
class TObjectCore final
{
public:
    TObjectCore(QString path, int folderFd, QByteArray fileName, int fd, TSharedPage* page, TObjectKind kind)
        : fPath(std::move(path)), fFolderFd(folderFd), fFileName(std::move(fileName)), fFd(fd), fPage(page),
          fKind(kind)
    {
    }
    ~TObjectCore();
    TObjectCore(const TObjectCore&) = delete;
    TObjectCore& operator=(const TObjectCore&) = delete;

    TWaitResult EventWait(quint32 timeoutMs, const std::atomic<bool>* cancel);
    void NoteOwned(bool abandoned);
    void NoteReleased();

    const QString fPath;
    const int fFolderFd; // the namespace folder; the file is removed through it
    const QByteArray fFileName;
    const int fFd;
    TSharedPage* const fPage;
    const TObjectKind fKind;
    // A forked child has no mapping of its parent's pages (they are not inherited).
    const pid_t fProcess = ::getpid();

private:
    std::mutex fOwnerLock;
    pid_t fOwnerTid = 0;
    int fOwnedDepth = 0;
};

namespace {

// Cores by file path, so every handle of the process to one object shares one mapping. Open and
// close run under this lock, which keeps the process's own opens and closes in order.
std::recursive_mutex& RegistryLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

std::map<QString, std::weak_ptr<TObjectCore>>& Registry()
{
    static auto* registry = new std::map<QString, std::weak_ptr<TObjectCore>>;
    return *registry;
}

struct TOpenRequest
{
    TObjectKind kind;
    TOpenMode mode;
    qint32 initialCount = 0;
    qint32 maximumCount = 0;
};

std::shared_ptr<TObjectCore> OpenObject(const QString& name, const TOpenRequest& request, TObjectError* error,
                                        bool* created)
{
    *created = false;
    QString folder;
    QString objectName;
    if (!ResolveObjectName(name, &folder, &objectName)) {
        *error = TObjectError::oeInvalidName;
        return nullptr;
    }
    const QString path = folder + QLatin1Char('/') + objectName;

    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    auto& registry = Registry();
    const auto known = registry.find(path);
    if (known != registry.end()) {
        auto core = known->second.lock();
        if (core && core->fProcess == ::getpid()) {
            if (core->fKind != request.kind) {
                *error = TObjectError::oeKindMismatch;
                return nullptr;
            }
            *error = TObjectError::oeNone;
            return core;
        }
    }

    TNamespace space;
    if (request.mode == TOpenMode::omCreateOrOpen) {
        if (!EnsureBaseFolder()) {
            *error = TObjectError::oeAccessDenied;
            return nullptr;
        }
        if (!OpenNamespaceFolder(folder, true, &space)) {
            *error = errno == EACCES ? TObjectError::oeAccessDenied : ErrorFromErrno(errno);
            return nullptr;
        }
    } else {
        // An object found in a folder someone else could have laid out is not ours to trust.
        struct stat base = {};
        if (lstat(QFile::encodeName(BaseFolder()).constData(), &base) != 0) {
            *error = TObjectError::oeNotFound;
            return nullptr;
        }
        if (!CheckSharedFolder({BaseFolder(), 03770, 01777})) {
            *error = TObjectError::oeAccessDenied;
            return nullptr;
        }
        if (!OpenNamespaceFolder(folder, false, &space)) {
            *error = errno == EACCES ? TObjectError::oeAccessDenied : ErrorFromErrno(errno);
            return nullptr;
        }
    }
    const QByteArray file = QFile::encodeName(objectName);
    const auto fail = [&](TObjectError code, int fd) {
        *error = code;
        if (fd >= 0)
            close(fd);
        CloseNamespace(&space);
        return nullptr;
    };

    // A file may vanish (its last holder closed it) or be replaced between open and lock; then
    // start again with whatever the name holds now.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = openat(space.fd, file.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            if (request.mode == TOpenMode::omOpenExisting)
                return fail(TObjectError::oeNotFound, -1);
            // Without O_CREAT first: a create-open of another user's file in a sticky folder can
            // be refused (protected_regular).
            fd = openat(space.fd, file.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd >= 0)
                SetObjectFileMode(fd, space);
        }
        if (fd < 0)
            return fail(errno == ELOOP ? TObjectError::oeAccessDenied : ErrorFromErrno(errno), -1);
        if (!OfdLock(fd, F_WRLCK, cGuardLockByte, true))
            return fail(ErrorFromErrno(errno), fd);
        struct stat opened = {};
        struct stat current = {};
        if (fstat(fd, &opened) != 0 ||
            fstatat(space.fd, file.constData(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != current.st_ino || opened.st_dev != current.st_dev) {
            close(fd);
            continue;
        }
        if (!UsableObjectFile(space, opened)) {
            ReportNotice(QStringLiteral("the object file %1 is not used: it is not a plain file of the "
                                        "namespace's user")
                             .arg(path));
            return fail(TObjectError::oeAccessDenied, fd);
        }

        const bool alive = !OfdLock(fd, F_WRLCK, cExistsLockByte, false);
        if (!alive) {
            // Nobody holds it: a leftover of a process that died, or a file we just made.
            if (request.mode == TOpenMode::omOpenExisting) {
                unlinkat(space.fd, file.constData(), 0);
                return fail(TObjectError::oeNotFound, fd);
            }
            if (ftruncate(fd, off_t(PageSize())) != 0)
                return fail(ErrorFromErrno(errno), fd);
        } else if (opened.st_size < off_t(PageSize())) {
            return fail(TObjectError::oeSystemError, fd);
        }
        if (!ReserveFile(fd, off_t(PageSize()), path)) {
            const int reason = errno;
            if (!alive)
                unlinkat(space.fd, file.constData(), 0); // nobody holds it: leave no empty page behind
            return fail(
                reason == ENOSPC || reason == EDQUOT ? TObjectError::oeNoSpace : ErrorFromErrno(reason), fd);
        }
        void* mapped = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return fail(ErrorFromErrno(errno), fd);
        // Like a handle that is not inheritable: a forked child (a scan worker) must not keep the
        // object alive after its parent has gone, as the mapping would hold the existence lock.
        madvise(mapped, PageSize(), MADV_DONTFORK);
        TSharedPage* page = static_cast<TSharedPage*>(mapped);
        if (!alive) {
            InitialisePage(page, request.kind, request.initialCount, request.maximumCount);
            *created = true;
        } else if (page->magic != cPageMagic || page->version != cPageVersion ||
                   page->kind != quint32(request.kind)) {
            munmap(mapped, PageSize());
            return fail(TObjectError::oeKindMismatch, fd);
        }
        // Shared from now on (this converts our exclusive test lock when we created it).
        if (!OfdLock(fd, F_RDLCK, cExistsLockByte, false)) {
            const TObjectError code = ErrorFromErrno(errno);
            munmap(page, PageSize());
            return fail(code, fd);
        }
        OfdLock(fd, F_UNLCK, cGuardLockByte, false);
        auto core = std::make_shared<TObjectCore>(path, space.fd, file, fd, page, request.kind);
        registry[path] = core;
        *error = TObjectError::oeNone;
        return core;
    }
    return fail(TObjectError::oeSystemError, -1);
}

pid_t CurrentTid()
{
    return pid_t(syscall(SYS_gettid));
}

} // namespace

TObjectCore::~TObjectCore()
{
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    auto& registry = Registry();
    const auto known = registry.find(fPath);
    if (known != registry.end() && known->second.expired())
        registry.erase(known);

    // A mutex this process still owns is left mapped: the owning thread's robust list points
    // into the page, and unmapping it would leave that list dangling.
    bool keepMapped = false;
    if (fKind == TObjectKind::okMutex) {
        std::lock_guard<std::mutex> owner(fOwnerLock);
        if (fOwnedDepth > 0 && fOwnerTid == CurrentTid()) {
            while (fOwnedDepth > 0 && pthread_mutex_unlock(&fPage->mutex) == 0)
                --fOwnedDepth;
        }
        keepMapped = fOwnedDepth > 0;
    }

    // Under the guard lock: drop our existence lock and, when nobody else holds one, remove the
    // file so the name is free again.
    OfdLock(fFd, F_WRLCK, cGuardLockByte, true);
    OfdLock(fFd, F_UNLCK, cExistsLockByte, false);
    if (OfdLock(fFd, F_WRLCK, cExistsLockByte, false)) {
        struct stat opened = {};
        struct stat current = {};
        if (fstat(fFd, &opened) == 0 &&
            fstatat(fFolderFd, fFileName.constData(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_ino == current.st_ino && opened.st_dev == current.st_dev)
            unlinkat(fFolderFd, fFileName.constData(),
                     0); // may be refused in another user's sticky folder: a leftover then
    }
    if (!keepMapped)
        munmap(fPage, PageSize());
    close(fFd);
    close(fFolderFd);
}

TWaitResult TObjectCore::EventWait(quint32 timeoutMs, const std::atomic<bool>* cancel)
{
    const quint32 start = fPage->eventSequence.load(std::memory_order_acquire);
    if (fPage->eventSignalled.load(std::memory_order_acquire) != 0)
        return TWaitResult::Signalled;
    if (timeoutMs == 0)
        return TWaitResult::TimedOut;
    const qint64 deadline = timeoutMs == cInfiniteTimeout ? 0 : MonotonicNs() + qint64(timeoutMs) * 1000000LL;
    for (;;) {
        if (cancel && cancel->load())
            return TWaitResult::Failed;
        timespec slice{};
        if (timeoutMs != cInfiniteTimeout && !Remaining(deadline, &slice))
            return TWaitResult::TimedOut;
        // A cancellable wait sleeps in slices, so a lost wake-up cannot keep it forever.
        if (cancel && (timeoutMs == cInfiniteTimeout || slice.tv_sec > 0)) {
            slice.tv_sec = 0;
            slice.tv_nsec = 200 * 1000000L;
        }
        const bool bounded = timeoutMs != cInfiniteTimeout || cancel;
        Futex(&fPage->eventSequence, FUTEX_WAIT, start, bounded ? &slice : nullptr);
        // A set or a pulse since we started releases us, even when the event is reset again.
        if (fPage->eventSequence.load(std::memory_order_acquire) != start ||
            fPage->eventSignalled.load(std::memory_order_acquire) != 0)
            return TWaitResult::Signalled;
    }
}

void TObjectCore::NoteOwned(bool abandoned)
{
    std::lock_guard<std::mutex> owner(fOwnerLock);
    const pid_t tid = CurrentTid();
    // Taking over from a dead owner starts a fresh count, as the mutex itself does.
    if (abandoned || fOwnerTid != tid || fOwnedDepth == 0) {
        fOwnerTid = tid;
        fOwnedDepth = 1;
    } else {
        ++fOwnedDepth;
    }
}

void TObjectCore::NoteReleased()
{
    std::lock_guard<std::mutex> owner(fOwnerLock);
    if (fOwnedDepth > 0)
        --fOwnedDepth;
}

QString AtomTablePath()
{
    return BaseFolder() + QLatin1Char('/') + AtomSessionNamespace() + QStringLiteral("/atoms");
}

bool ResolveObjectName(const QString& name, QString* folder, QString* objectName)
{
    QString space;
    QString rest;
    const QLatin1String global("Global\\");
    const QLatin1String local("Local\\");
    const QLatin1String session("Session\\");
    if (name.startsWith(global, Qt::CaseInsensitive)) {
        space = QStringLiteral("global");
        rest = name.mid(global.size());
    } else if (name.startsWith(local, Qt::CaseInsensitive)) {
        space = SessionNamespace();
        rest = name.mid(local.size());
    } else if (name.startsWith(session, Qt::CaseInsensitive)) {
        const int separator = name.indexOf(QLatin1Char('\\'), session.size());
        if (separator < 0)
            return false;
        bool ok = false;
        const uint id = name.mid(session.size(), separator - session.size()).toUInt(&ok);
        if (!ok)
            return false;
        space = QStringLiteral("session-%1").arg(id);
        rest = name.mid(separator + 1);
    } else {
        space = SessionNamespace();
        rest = name;
    }
    // Object names may hold any character but the backslash.
    if (rest.isEmpty() || rest.contains(QLatin1Char('\\')))
        return false;
    const QString encoded = EncodeObjectName(rest);
    if (encoded.size() > cMaxEncodedName)
        return false;
    if (folder)
        *folder = BaseFolder() + QLatin1Char('/') + space;
    if (objectName)
        *objectName = encoded;
    return true;
}

// --- events -------------------------------------------------------------------------------------

TNamedEvent::TNamedEvent(const QString& name, TOpenMode mode)
{
    fCore = OpenObject(name, {TObjectKind::okEvent, mode}, &fError, &fCreated);
}

TNamedEvent::~TNamedEvent() = default;
TNamedEvent::TNamedEvent(TNamedEvent&&) noexcept = default;
TNamedEvent& TNamedEvent::operator=(TNamedEvent&&) noexcept = default;

bool TNamedEvent::Set()
{
    if (!fCore)
        return false;
    TSharedPage* page = fCore->fPage;
    page->eventSignalled.store(1, std::memory_order_release);
    page->eventSequence.fetch_add(1, std::memory_order_acq_rel);
    WakeAll(&page->eventSequence);
    return true;
}

bool TNamedEvent::SetIfNotSignalled()
{
    if (!fCore)
        return false;
    TSharedPage* page = fCore->fPage;
    quint32 expected = 0;
    if (!page->eventSignalled.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return false;
    page->eventSequence.fetch_add(1, std::memory_order_acq_rel);
    WakeAll(&page->eventSequence);
    return true;
}

bool TNamedEvent::Reset()
{
    if (!fCore)
        return false;
    fCore->fPage->eventSignalled.store(0, std::memory_order_release);
    return true;
}

bool TNamedEvent::Pulse()
{
    if (!fCore)
        return false;
    TSharedPage* page = fCore->fPage;
    page->eventSequence.fetch_add(1, std::memory_order_acq_rel);
    page->eventSignalled.store(0, std::memory_order_release);
    WakeAll(&page->eventSequence);
    return true;
}

bool TNamedEvent::IsSignalled() const
{
    return fCore && fCore->fPage->eventSignalled.load(std::memory_order_acquire) != 0;
}

TWaitResult TNamedEvent::Wait(quint32 timeoutMs)
{
    if (!fCore)
        return TWaitResult::Failed;
    return fCore->EventWait(timeoutMs, nullptr);
}

// --- semaphores ---------------------------------------------------------------------------------

TNamedSemaphore::TNamedSemaphore(const QString& name, TOpenMode mode, qint32 initialCount,
                                 qint32 maximumCount)
{
    if (mode == TOpenMode::omCreateOrOpen &&
        (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount)) {
        fError = TObjectError::oeInvalidArgument;
        return;
    }
    fCore =
        OpenObject(name, {TObjectKind::okSemaphore, mode, initialCount, maximumCount}, &fError, &fCreated);
}

TNamedSemaphore::~TNamedSemaphore() = default;
TNamedSemaphore::TNamedSemaphore(TNamedSemaphore&&) noexcept = default;
TNamedSemaphore& TNamedSemaphore::operator=(TNamedSemaphore&&) noexcept = default;

TWaitResult TNamedSemaphore::Wait(quint32 timeoutMs)
{
    if (!fCore)
        return TWaitResult::Failed;
    TSharedPage* page = fCore->fPage;
    const qint64 deadline = timeoutMs == cInfiniteTimeout ? 0 : MonotonicNs() + qint64(timeoutMs) * 1000000LL;
    for (;;) {
        qint32 count = page->semaphoreCount.load(std::memory_order_acquire);
        while (count > 0) {
            if (page->semaphoreCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
                return TWaitResult::Signalled;
        }
        timespec slice{};
        if (timeoutMs != cInfiniteTimeout && !Remaining(deadline, &slice))
            return TWaitResult::TimedOut;
        Futex(&page->semaphoreCount, FUTEX_WAIT, 0, timeoutMs == cInfiniteTimeout ? nullptr : &slice);
    }
}

bool TNamedSemaphore::Release(qint32 count)
{
    if (!fCore || count < 1)
        return false;
    TSharedPage* page = fCore->fPage;
    qint32 current = page->semaphoreCount.load(std::memory_order_acquire);
    do {
        if (qint64(current) + count > page->semaphoreMaximum)
            return false;
    } while (
        !page->semaphoreCount.compare_exchange_weak(current, current + count, std::memory_order_acq_rel));
    WakeAll(&page->semaphoreCount);
    return true;
}

qint32 TNamedSemaphore::Count() const
{
    return fCore ? fCore->fPage->semaphoreCount.load(std::memory_order_acquire) : 0;
}

// --- mutexes ------------------------------------------------------------------------------------

TNamedMutex::TNamedMutex(const QString& name, TOpenMode mode)
{
    fCore = OpenObject(name, {TObjectKind::okMutex, mode}, &fError, &fCreated);
}

TNamedMutex::~TNamedMutex() = default;
TNamedMutex::TNamedMutex(TNamedMutex&&) noexcept = default;
TNamedMutex& TNamedMutex::operator=(TNamedMutex&&) noexcept = default;

TWaitResult TNamedMutex::Wait(quint32 timeoutMs)
{
    if (!fCore)
        return TWaitResult::Failed;
    pthread_mutex_t* mutex = &fCore->fPage->mutex;
    int rc = 0;
    if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(mutex);
    } else if (timeoutMs == cInfiniteTimeout) {
        rc = pthread_mutex_lock(mutex);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += time_t(timeoutMs / 1000);
        deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
    case 0:
        fCore->NoteOwned(false);
        return TWaitResult::Signalled;
    case EOWNERDEAD:
        // The owner died holding it: we own it now, and the state it guarded is suspect.
        pthread_mutex_consistent(mutex);
        fCore->NoteOwned(true);
        return TWaitResult::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
        return TWaitResult::TimedOut;
    default:
        return TWaitResult::Failed;
    }
}

bool TNamedMutex::Release()
{
    if (!fCore)
        return false;
    if (pthread_mutex_unlock(&fCore->fPage->mutex) != 0)
        return false;
    fCore->NoteReleased();
    return true;
}

// --- registered waits ---------------------------------------------------------------------------

namespace {

struct TWaitRegistration
{
    std::shared_ptr<TObjectCore> core;
    bool runOnce = false;
    quint32 timeoutMs = cInfiniteTimeout;
    TEventWaitCallback callback;
    std::atomic<bool> cancelled{false};
    std::mutex pauseLock;
    std::condition_variable pause;
};

std::mutex& WaitsLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<quintptr, std::shared_ptr<TWaitRegistration>>& Waits()
{
    static auto* waits = new std::map<quintptr, std::shared_ptr<TWaitRegistration>>;
    return *waits;
}

void RunRegisteredWait(const std::shared_ptr<TWaitRegistration>& registration)
{
    for (;;) {
        const TWaitResult result =
            registration->core->EventWait(registration->timeoutMs, &registration->cancelled);
        if (registration->cancelled.load())
            return;
        if (result != TWaitResult::Signalled && result != TWaitResult::TimedOut)
            return;
        registration->callback(result == TWaitResult::TimedOut);
        if (registration->runOnce)
            return;
        std::unique_lock<std::mutex> lock(registration->pauseLock);
        registration->pause.wait_for(lock, std::chrono::milliseconds(cRegisteredWaitRepeatMs),
                                     [&] { return registration->cancelled.load(); });
        if (registration->cancelled.load())
            return;
    }
}

} // namespace

quintptr RegisterEventWait(const TNamedEvent& event, bool runOnce, quint32 timeoutMs,
                           TEventWaitCallback callback)
{
    if (!event.IsValid() || !callback)
        return 0;
    auto registration = std::make_shared<TWaitRegistration>();
    registration->core = event.Core();
    registration->runOnce = runOnce;
    registration->timeoutMs = timeoutMs;
    registration->callback = std::move(callback);

    static std::atomic<quintptr> nextHandle{1};
    const quintptr handle = nextHandle.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(WaitsLock());
        Waits()[handle] = registration;
    }
    try {
        std::thread(RunRegisteredWait, registration).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(WaitsLock());
        Waits().erase(handle);
        return 0;
    }
    return handle;
}

bool UnregisterEventWait(quintptr waitHandle)
{
    std::shared_ptr<TWaitRegistration> registration;
    {
        std::lock_guard<std::mutex> lock(WaitsLock());
        const auto found = Waits().find(waitHandle);
        if (found == Waits().end())
            return false;
        registration = found->second;
        Waits().erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(registration->pauseLock);
        registration->cancelled.store(true);
    }
    registration->pause.notify_all();
    // Other waiters on the event see an unchanged sequence and sleep again.
    WakeAll(&registration->core->fPage->eventSequence);
    return true;
}

// --- global atoms -------------------------------------------------------------------------------

namespace {

constexpr int cAtomSlots = 1024;
constexpr quint16 cFirstAtom = 0xC000;
constexpr int cMaxAtomName = 255;

struct TAtomSlot
{
    quint32 references;
    quint16 length;
    char16_t name[cMaxAtomName];
};

struct TAtomTable
{
    quint32 magic;
    quint32 version;
    TAtomSlot entries[cAtomSlots];
};

// The table file, locked whole for each operation. The OFD lock goes away with a killed
// process; a slot only counts once its reference count is written, after its name.
//
// A table file that is not one (another size, another signature) is kept aside under a new name
// and a new table started, with a notice: the atoms it held are gone either way, but the file
// stays for whoever wants to know what happened, and the new one gets the mode the product's
// users need.
class TAtomTableAccess final
{
public:
    TAtomTableAccess()
    {
        const QString path = AtomTablePath();
        if (!EnsureBaseFolder() || !OpenNamespaceFolder(QFileInfo(path).path(), true, &fSpace))
            return;
        const char* const name = "atoms";
        for (int attempt = 0; attempt < 100 && fTable == nullptr; ++attempt) {
            fFd = openat(fSpace.fd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fFd < 0 && errno == ENOENT) {
                // Exclusively, as a create-open of another user's file in the sticky folder can be
                // refused (protected_regular); the mode is set again past the umask.
                fFd = openat(fSpace.fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fFd < 0 && errno == EEXIST)
                    continue;
                if (fFd >= 0)
                    SetObjectFileMode(fFd, fSpace);
            }
            if (fFd < 0)
                return;
            struct stat opened = {};
            struct stat current = {};
            if (!OfdLock(fFd, F_WRLCK, 0, true) || fstat(fFd, &opened) != 0) {
                Drop();
                return;
            }
            if (fstatat(fSpace.fd, name, &current, AT_SYMLINK_NOFOLLOW) != 0 ||
                opened.st_ino != current.st_ino || opened.st_dev != current.st_dev) {
                Drop(); // replaced while we waited for the lock
                continue;
            }
            // The session's user alone adds and deletes its atoms: a file anyone else could
            // write is not its table.
            if (!UsableObjectFile(fSpace, opened) ||
                (!fSpace.global && (opened.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(fFd, 0600) != 0)) {
                ReportNotice(QStringLiteral("the atoms file at %1 is not used: it may be changed by others "
                                            "than the session's user (owner uid %2, mode %3)")
                                 .arg(path)
                                 .arg(opened.st_uid)
                                 .arg(Octal(opened.st_mode)));
                Drop();
                return;
            }
            const bool fresh = opened.st_size == 0;
            if (!fresh && opened.st_size != off_t(sizeof(TAtomTable))) {
                if (!KeepAside(path)) {
                    Drop();
                    return;
                }
                continue;
            }
            if (!ReserveFile(fFd, off_t(sizeof(TAtomTable)), path)) {
                Drop();
                return;
            }
            void* mapped = mmap(nullptr, sizeof(TAtomTable), PROT_READ | PROT_WRITE, MAP_SHARED, fFd, 0);
            if (mapped == MAP_FAILED) {
                Drop();
                return;
            }
            TAtomTable* table = static_cast<TAtomTable*>(mapped);
            if (table->magic == cPageMagic && table->version == cPageVersion) {
                fTable = table;
            } else if (fresh || AllZero(table)) {
                // New, or created by a process that died before it wrote the signature.
                table->magic = cPageMagic;
                table->version = cPageVersion;
                fTable = table;
            } else {
                munmap(mapped, sizeof(TAtomTable));
                if (!KeepAside(path)) {
                    Drop();
                    return;
                }
            }
        }
    }
    ~TAtomTableAccess()
    {
        if (fTable)
            munmap(fTable, sizeof(TAtomTable));
        if (fFd >= 0)
            close(fFd); // drops the lock
        CloseNamespace(&fSpace);
    }
    TAtomTableAccess(const TAtomTableAccess&) = delete;
    TAtomTableAccess& operator=(const TAtomTableAccess&) = delete;

    TAtomTable* Table() const { return fTable; }

    int Find(const QString& name) const
    {
        for (int i = 0; i < cAtomSlots; ++i) {
            const TAtomSlot& slot = fTable->entries[i];
            if (slot.references == 0 || slot.length != name.size())
                continue;
            const QString stored = QString::fromUtf16(slot.name, slot.length);
            if (stored.compare(name, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

private:
    void Drop()
    {
        if (fFd >= 0)
            close(fFd);
        fFd = -1;
    }

    static bool AllZero(const TAtomTable* table)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(table);
        return std::all_of(bytes, bytes + sizeof(TAtomTable), [](unsigned char b) { return b == 0; });
    }

    // Called with the table's lock held, so no other process is using the file being moved. Moved
    // within the held folder, so the move cannot land anywhere else.
    bool KeepAside(const QString& path)
    {
        QString aside;
        const QString stem = QStringLiteral("atoms.damaged-") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        for (int attempt = 0; attempt < 1000 && aside.isEmpty(); ++attempt) {
            const QString candidate = attempt == 0 ? stem : stem + QStringLiteral("-%1").arg(attempt);
            if (renameat2(fSpace.fd, "atoms", fSpace.fd, QFile::encodeName(candidate).constData(),
                          RENAME_NOREPLACE) == 0)
                aside = QFileInfo(path).path() + QLatin1Char('/') + candidate;
            else if (errno != EEXIST)
                break;
        }
        if (aside.isEmpty()) {
            ReportNotice(
                QStringLiteral("the atoms file at %1 is damaged and could not be kept aside").arg(path));
            return false;
        }
        ReportNotice(
            QStringLiteral(
                "the atoms file at %1 is damaged; it was kept as %2 and a new, empty one was started")
                .arg(path, aside));
        Drop();
        return true;
    }

    TNamespace fSpace;
    int fFd = -1;
    TAtomTable* fTable = nullptr;
};

bool ValidAtomName(const QString& name)
{
    return !name.isEmpty() && name.size() <= cMaxAtomName;
}

int SlotOfAtom(quint16 atom)
{
    if (atom < cFirstAtom || atom >= cFirstAtom + cAtomSlots)
        return -1;
    return atom - cFirstAtom;
}

} // namespace

quint16 GlobalAtomAdd(const QString& name)
{
    if (!ValidAtomName(name))
        return 0;
    TAtomTableAccess access;
    TAtomTable* table = access.Table();
    if (!table)
        return 0;
    int slot = access.Find(name);
    if (slot >= 0) {
        if (table->entries[slot].references == 0xFFFFFFFFu)
            return 0;
        ++table->entries[slot].references;
        return quint16(cFirstAtom + slot);
    }
    for (slot = 0; slot < cAtomSlots; ++slot) {
        TAtomSlot& entry = table->entries[slot];
        if (entry.references != 0)
            continue;
        entry.length = quint16(name.size());
        std::memcpy(entry.name, name.utf16(), size_t(name.size()) * sizeof(char16_t));
        std::atomic_thread_fence(std::memory_order_release);
        entry.references = 1;
        return quint16(cFirstAtom + slot);
    }
    return 0; // table full
}

quint16 GlobalAtomFind(const QString& name)
{
    if (!ValidAtomName(name))
        return 0;
    TAtomTableAccess access;
    if (!access.Table())
        return 0;
    const int slot = access.Find(name);
    return slot < 0 ? 0 : quint16(cFirstAtom + slot);
}

bool GlobalAtomDelete(quint16 atom)
{
    const int slot = SlotOfAtom(atom);
    if (slot < 0)
        return false;
    TAtomTableAccess access;
    TAtomTable* table = access.Table();
    if (!table || table->entries[slot].references == 0)
        return false;
    --table->entries[slot].references;
    return true;
}

QString GlobalAtomName(quint16 atom)
{
    const int slot = SlotOfAtom(atom);
    if (slot < 0)
        return {};
    TAtomTableAccess access;
    TAtomTable* table = access.Table();
    if (!table || table->entries[slot].references == 0)
        return {};
    return QString::fromUtf16(table->entries[slot].name, table->entries[slot].length);
}

} // namespace kg::platform
