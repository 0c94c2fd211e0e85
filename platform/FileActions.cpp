/*
 * Carries out moves, renames and removals by descriptor, checking before each action that the name
 * still stands for the file first opened. Paths are opened without following links, through
 * openat2 where the kernel has it, else one component at a time. TActionFile holds the file and
 * its folder open and records the file's device and inode. Each action compares the name in the
 * held folder against these through CheckName, and a rename is verified again afterwards.
 * TFileOrigin lets a later TActionFile reopen the same file through a folder held since it was
 * seen.
 */
#include "platform/FileActions.h"

#include <QCryptographicHash>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kg::platform {

namespace {

// These permission bits include setuid, setgid and sticky; SetMode and CopyAcross still strip
// setuid and setgid from them.
constexpr mode_t cPermissionBits = 07777;

int OpenFolder(const QByteArray& folder)
{
    return OpenFolderNoLinks(folder.isEmpty() ? QByteArray(".") : folder);
}

// Kernels without openat2: one component at a time, each refused when it is a link.
int OpenNoLinksByComponent(const QByteArray& path, int flags)
{
    // The walk starts at "/" for an absolute path and at the current folder otherwise. Each step's
    // descriptor replaces the previous one, which is closed.
    int at = ::open(path.startsWith('/') ? "/" : ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (at < 0)
        return -1;
    const QList<QByteArray> parts = path.split('/');
    int last = -1;
    // Only the last non-empty component gets the caller's flags, so "a/b/" opens "b" with them. A
    // path made only of slashes returns the starting folder itself.
    for (int i = int(parts.size()) - 1; i >= 0; --i) {
        if (!parts[i].isEmpty()) {
            last = i;
            break;
        }
    }
    if (last < 0)
        return at;
    for (int i = 0; i <= last; ++i) {
        if (parts[i].isEmpty() || parts[i] == ".")
            continue;
        const bool final = i == last;
        const int next = ::openat(
            at, parts[i].constData(),
            final ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC), 0);
        // errno is saved before close can change it.
        const int error = errno;
        ::close(at);
        if (next < 0) {
            errno = error;
            return -1;
        }
        at = next;
    }
    return at;
}

TFileFacts FactsFromStat(const struct stat& info)
{
    TFileFacts facts;
    facts.device = info.st_dev;
    facts.inode = info.st_ino;
    facts.mode = info.st_mode;
    facts.links = info.st_nlink;
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    facts.size = info.st_size;
    facts.accessTime = info.st_atim;
    facts.modifyTime = info.st_mtim;
    return facts;
}

} // namespace

// renameat2 with RENAME_NOREPLACE where the file system offers it, else a hard link and an unlink,
// which refuse an existing target just as well.
int RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
{
    // Any other error, such as an existing target, is final. Only EINVAL and ENOSYS, from a file
    // system or kernel without the flag, lead to the link fallback.
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0)
        return errno;
    if (::unlinkat(fromFolder, from, 0) != 0) {
        const int error = errno;
        ::unlinkat(toFolder, to, 0);
        return error;
    }
    return 0;
}

int OpenNoLinks(const QByteArray& path, int flags)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    // RESOLVE_NO_SYMLINKS refuses a link at any component of the path, not only the last one.
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
    if (fd >= 0)
        return int(fd);
    // ENOSYS and EPERM both lead to the component walk; any other error is the real result.
    if (errno != ENOSYS && errno != EPERM)
        return -1;
    return OpenNoLinksByComponent(path, flags);
}

int OpenFolderNoLinks(const QByteArray& path)
{
    return OpenNoLinks(path, O_DIRECTORY | O_RDONLY);
}

bool IsPlainName(const QByteArray& name)
{
    // A single entry name: not empty, not "." or "..", and without '/' or a zero byte. So an *at
    // call on the held folder reaches exactly one of its entries.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

// Returns the name itself when no entry has it. Otherwise it counts up from 1: "report.txt" gives
// "report(1).txt", then "report(2).txt". A leading-dot name such as ".bashrc" has no extension and
// gives ".bashrc(1)".
QByteArray UniqueNameIn(int folder, const QByteArray& name)
{
    struct stat info
    {
    };
    // Any entry counts as taken, even a dangling link, and so does any fstatat error other than
    // ENOENT.
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return name;
    const int dot = int(name.lastIndexOf('.'));
    const QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray extension = dot > 0 ? name.mid(dot) : QByteArray();
    for (int n = 1;; ++n) {
        const QByteArray candidate = stem + '(' + QByteArray::number(n) + ')' + extension;
        if (::fstatat(folder, candidate.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return candidate;
    }
}

THeldFolder::~THeldFolder()
{
    if (fFd >= 0)
        ::close(fFd);
}

// The result is invalid if fd cannot be examined, the name is not plain, or the folder cannot be
// opened without links. Device and inode come from the open descriptor, not from the name, so
// OpenOrigin later accepts only this file.
TFileOrigin OriginOf(const QByteArray& path, int fd)
{
    TFileOrigin origin;
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return origin;
    QByteArray folderPath, name;
    SplitPath(path, folderPath, name);
    if (!IsPlainName(name))
        return origin;
    const int folder = OpenFolderNoLinks(folderPath);
    if (folder < 0)
        return origin;
    // The folder descriptor is shared, so every copy of the origin uses one descriptor, which is
    // closed when the last copy goes.
    origin.Folder = std::make_shared<const THeldFolder>(folder);
    origin.Name = name;
    origin.Device = info.st_dev;
    origin.Inode = info.st_ino;
    return origin;
}

// Examples: "/a/b/" gives "/a" and "b"; "/b" gives "/" and "b"; "b" gives "." and "b". "/" gives
// "/" and an empty name, which IsPlainName refuses.
void SplitPath(const QByteArray& path, QByteArray& folder, QByteArray& name)
{
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const int slash = int(trimmed.lastIndexOf('/'));
    if (slash < 0) {
        folder = ".";
        name = trimmed;
    } else {
        folder = slash == 0 ? QByteArray("/") : trimmed.left(slash);
        name = trimmed.mid(slash + 1);
    }
}

TActionFile::~TActionFile()
{
    Close();
}

void TActionFile::Close()
{
    if (fFile >= 0)
        ::close(fFile);
    if (fFolder >= 0)
        ::close(fFolder);
    // Close may be called any number of times; -1 marks a descriptor as not held.
    fFile = fFolder = -1;
}

int TActionFile::Open(const QByteArray& path, const TFileFacts* expected)
{
    Close();
    QByteArray folder, name;
    SplitPath(path, folder, name);
    if (!IsPlainName(name))
        return EINVAL;
    const int folderFd = OpenFolder(folder);
    if (folderFd < 0)
        return errno;
    // OpenAt keeps its own duplicate of the folder descriptor, so this one is closed on every
    // path.
    const int error = OpenAt(folderFd, name, path, expected);
    ::close(folderFd);
    return error;
}

int TActionFile::OpenOrigin(const TFileOrigin& origin, const QByteArray& path)
{
    if (!origin.IsValid())
        return EINVAL;
    TFileFacts expected;
    expected.device = origin.Device;
    expected.inode = origin.Inode;
    return OpenAt(origin.Folder->Fd(), origin.Name, path, &expected);
}

int TActionFile::OpenAt(int folder, const QByteArray& name, const QByteArray& path,
                        const TFileFacts* expected)
{
    Close();
    if (!IsPlainName(name))
        return EINVAL;
    fName = name;
    // A duplicate is held, so the caller keeps and may close its own folder descriptor.
    fFolder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fFolder < 0)
        return errno;
    struct stat info
    {
    };
    // The entry is examined first without following links. A link or a folder gets ELOOP or
    // EISDIR, and a FIFO or device gets EINVAL without being opened.
    if (::fstatat(fFolder, fName.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        Close();
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        Close();
        return S_ISLNK(info.st_mode) ? ELOOP : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    // The name may change between the check and this open, so O_NONBLOCK and O_NOCTTY keep a FIFO
    // or terminal from blocking or attaching. The fstat below then checks the opened file itself.
    fFile = ::openat(fFolder, fName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fFile < 0) {
        const int error = errno;
        Close();
        return error;
    }
    if (::fstat(fFile, &info) != 0 || !S_ISREG(info.st_mode)) {
        Close();
        return EINVAL;
    }
    fFacts = FactsFromStat(info);
    // Only the device and inode of expected are compared; any other field of it is ignored.
    if (expected && (expected->device != fFacts.device || expected->inode != fFacts.inode)) {
        Close();
        return ESTALE;
    }
    // fPath is set only on success. RenameHere takes the folder path from it.
    fPath = path;
    return 0;
}

// pread from offset 0 leaves the descriptor's file position untouched. A read error other than
// EINTR gives an empty result rather than a partial hash, and the result is lower-case hex.
QByteArray TActionFile::Sha256() const
{
    if (fFile < 0)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fFile, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer, n));
        offset += n;
    }
    return hash.result().toHex();
}

// The name must still stand for the opened file: anything put in its place is left alone.
int TActionFile::CheckName() const
{
    if (fFile < 0)
        return EBADF;
    struct stat info
    {
    };
    if (::fstatat(fFolder, fName.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // A name that is gone returns its errno; another file under the name returns ESTALE.
    if (info.st_dev != fFacts.device || info.st_ino != fFacts.inode)
        return ESTALE;
    return 0;
}

int TActionFile::MoveTo(const QByteArray& target, bool neutralise)
{
    return Move(target, true, neutralise);
}

int TActionFile::ReplaceTo(const QByteArray& target, bool neutralise)
{
    return Move(target, false, neutralise);
}

int TActionFile::Move(const QByteArray& target, bool noReplace, bool neutralise)
{
    // The name is checked here before the target folder is opened, and again in MoveToFolder just
    // before the rename.
    if (const int error = CheckName())
        return error;
    QByteArray targetFolderPath, targetName;
    SplitPath(target, targetFolderPath, targetName);
    if (!IsPlainName(targetName))
        return EINVAL;
    const int targetFolder = OpenFolder(targetFolderPath);
    if (targetFolder < 0)
        return errno;
    return MoveToFolder(targetFolder, targetName, target, noReplace, neutralise);
}

int TActionFile::MoveInto(int folder, const QByteArray& name, const QByteArray& folderPath, bool replace,
                          bool neutralise)
{
    if (const int error = CheckName())
        return error;
    if (!IsPlainName(name))
        return EINVAL;
    // The descriptor is duplicated because MoveToFolder takes over and closes the one it gets,
    // while the caller keeps folder.
    const int targetFolder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (targetFolder < 0)
        return errno;
    // The text path only becomes the new fPath. For example, "/x/" or "/x" with "f" both give
    // "/x/f".
    const QByteArray target = folderPath.endsWith('/') ? folderPath + name : folderPath + '/' + name;
    return MoveToFolder(targetFolder, name, target, !replace, neutralise);
}

// Renames within the held folder, never over an existing entry and without neutralising. The new
// fPath sits beside the old one.
int TActionFile::RenameHere(const QByteArray& newName)
{
    QByteArray folderPath, oldName;
    SplitPath(fPath, folderPath, oldName);
    return MoveInto(fFolder, newName, folderPath, false, false);
}

// Takes targetFolder over.
int TActionFile::MoveToFolder(int targetFolder, const QByteArray& targetName, const QByteArray& target,
                              bool noReplace, bool neutralise)
{
    // On every path, targetFolder is either closed or kept as the new fFolder.
    if (const int error = CheckName()) {
        ::close(targetFolder);
        return error;
    }

    int error =
        noReplace
            ? RenameNoReplace(fFolder, fName.constData(), targetFolder, targetName.constData())
            : (::renameat(fFolder, fName.constData(), targetFolder, targetName.constData()) == 0 ? 0 : errno);
    // EXDEV means the source and target are on different file systems, where rename cannot work,
    // so CopyAcross takes over.
    if (error == EXDEV)
        error = CopyAcross(targetFolder, targetName, noReplace);
    if (error) {
        ::close(targetFolder);
        return error;
    }
    // A rename moves whatever the name stood for at that instant: make sure that was our file, and
    // put anything else back where it was.
    struct stat info
    {
    };
    // After CopyAcross, fFacts already carries the copy's device and inode, so this check holds
    // for a copy too.
    if (::fstatat(targetFolder, targetName.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != fFacts.device || info.st_ino != fFacts.inode) {
        // The put-back never overwrites whatever now holds the old name.
        RenameNoReplace(targetFolder, targetName.constData(), fFolder, fName.constData());
        ::close(targetFolder);
        return ESTALE;
    }
    ::fsync(targetFolder);
    ::fsync(fFolder);
    ::close(fFolder);
    // From here on, the target folder is the held folder, so later checks, moves and Remove work
    // at the new place.
    fFolder = targetFolder;
    fName = targetName;
    fPath = target;
    if (neutralise && ::fchmod(fFile, S_IRUSR) != 0)
        return 0; // moved all the same; the folder keeps others out
    // fFacts.mode changes only when the fchmod above succeeded.
    if (neutralise)
        fFacts.mode = (fFacts.mode & ~cPermissionBits) | S_IRUSR;
    return 0;
}

// Across file systems: a full copy, flushed together with its folder, takes the target name before
// the source name goes, so a crash at any moment leaves at least one whole file.
int TActionFile::CopyAcross(int targetFolder, const QByteArray& targetName, bool noReplace)
{
    // For example, pid 4242 and target "a.bin" give ".kg-4242-a.bin.part". O_EXCL refuses any
    // existing entry under that name, a link included.
    const QByteArray temporary = ".kg-" + QByteArray::number(qint64(::getpid())) + "-" + targetName + ".part";
    const int copy = ::openat(targetFolder, temporary.constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (copy < 0)
        return errno;
    // Until the target name is taken, any failure closes and removes the partial copy.
    auto fail = [&](int error) {
        ::close(copy);
        ::unlinkat(targetFolder, temporary.constData(), 0);
        return error;
    };
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fFile, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (n == 0)
            break;
        // write may take fewer bytes than asked, so the inner loop writes the rest.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(copy, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno);
            }
            done += w;
        }
        offset += n;
    }
    ::fchmod(copy, fFacts.mode & cPermissionBits & ~mode_t(S_ISUID | S_ISGID));
    // The copy has the source's permission bits without setuid and setgid, and it is flushed
    // before it takes the target name.
    if (::fsync(copy) != 0)
        return fail(errno);
    const int placed =
        noReplace
            ? RenameNoReplace(targetFolder, temporary.constData(), targetFolder, targetName.constData())
            : (::renameat(targetFolder, temporary.constData(), targetFolder, targetName.constData()) == 0
                   ? 0
                   : errno);
    if (placed)
        return fail(placed);
    ::fsync(targetFolder);
    // When the source name no longer stands for the copied file, it is left alone: something we
    // did not copy is never removed. When our file's name cannot be removed (a read-only file
    // system), the copy goes again and the move fails: a file that stayed was not moved.
    if (CheckName() == 0 && ::unlinkat(fFolder, fName.constData(), 0) != 0) {
        const int error = errno;
        ::close(copy);
        ::unlinkat(targetFolder, targetName.constData(), 0);
        ::fsync(targetFolder);
        return error;
    }
    ::close(fFile);
    // The handle now holds the copy, and the source descriptor is closed. fFacts keeps the
    // source's size, times and owner; only device and inode come from the copy.
    fFile = copy;
    struct stat info
    {
    };
    if (::fstat(copy, &info) == 0) {
        fFacts.device = info.st_dev;
        fFacts.inode = info.st_ino;
    }
    return 0;
}

// Only the entry in the held folder goes. The open descriptor keeps the data readable until Close.
int TActionFile::Remove()
{
    if (const int error = CheckName())
        return error;
    if (::unlinkat(fFolder, fName.constData(), 0) != 0)
        return errno;
    ::fsync(fFolder);
    return 0;
}

int TActionFile::SetMode(mode_t mode)
{
    if (fFile < 0)
        return EBADF;
    // For example, 04755 becomes 0755: setuid and setgid are dropped, and the sticky bit would
    // stay.
    const mode_t wanted = mode & cPermissionBits & ~mode_t(S_ISUID | S_ISGID);
    if (::fchmod(fFile, wanted) != 0)
        return errno;
    fFacts.mode = (fFacts.mode & ~cPermissionBits) | wanted;
    return 0;
}

int TActionFile::SetOwner(uid_t owner, gid_t group)
{
    if (fFile < 0)
        return EBADF;
    // As with fchown, -1 for owner or group leaves that one unchanged; fFacts is not updated.
    return ::fchown(fFile, owner, group) == 0 ? 0 : errno;
}

int TActionFile::SetTimes(const timespec& accessTime, const timespec& modifyTime)
{
    if (fFile < 0)
        return EBADF;
    const timespec times[2] = {accessTime, modifyTime};
    return ::futimens(fFile, times) == 0 ? 0 : errno;
}

bool FileFactsOf(const QByteArray& path, TFileFacts& facts)
{
    struct stat info
    {
    };
    // lstat reports a link's own facts, not its target's.
    if (::lstat(path.constData(), &info) != 0)
        return false;
    facts = FactsFromStat(info);
    return true;
}

bool IsFileOrLink(const QByteArray& path)
{
    struct stat info
    {
    };
    // A dangling link counts too, since the link itself is examined.
    return ::lstat(path.constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool EnsurePrivateFolder(const QByteArray& path, mode_t mode)
{
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    // Parents are made with 0755 and their errors are ignored; only the last folder decides. For
    // example, "/a/b/c/" makes "/a" and "/a/b", then "/a/b/c" with mode.
    for (int i = 1; i < trimmed.size(); ++i) {
        if (trimmed.at(i) == '/')
            ::mkdir(trimmed.left(i).constData(), 0755);
    }
    if (::mkdir(trimmed.constData(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {
    };
    if (::lstat(trimmed.constData(), &info) != 0)
        return false;
    // An existing entry is accepted only as a real folder, not a link to one, owned by the
    // effective user; anything else gives EPERM.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    // An existing folder with other permission bits is set to exactly mode.
    if ((info.st_mode & cPermissionBits) != mode && ::chmod(trimmed.constData(), mode) != 0)
        return false;
    return true;
}

void SyncFolder(const QByteArray& path)
{
    // A folder that cannot be opened without links is silently skipped, and a failing fsync is
    // ignored too.
    const int folder = OpenFolder(path);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

} // namespace kg::platform
