/*
 * Moves infected files into a private quarantine folder (a common one when running as root, the
 * user's own otherwise), keeps database rows for each copy and its original file facts, and later
 * puts copies back or deletes them. QuarantineOpenedFile reserves a locked empty placeholder name,
 * saves the entry row and the QuarantineFileInfo row, then moves the file over the placeholder.
 * LoadQuarItems clears out entries and placeholders left behind by a process that stopped between
 * those steps. A restore checks ownership and every folder on the way, then writes the copy using
 * the owner's file-system identity through PlaceCopy; any other names of the same file come back
 * as hard links. fStoredKeys records which entry hashes already have rows, and fByInode maps a
 * multiply linked file to its single copy.
 */
#include "avengine/ovraAV2QuarantineTool.h"

#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraDateTime.h"
#include "platform/DisplayText.h"
#include "platform/Locations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using kg::platform::TActionFile;
using kg::platform::TFileFacts;

namespace {

const char* const cContext = "ovraAV2QuarantineTool";

// One column of the QuarantineFileInfo table; the order in cInfoFields must match the case indexes
// in GetFieldValue and SetFieldValue.
struct TFieldDesc
{
    const char* Name;
    TFieldType Type;
    int Size;
};

// Index 0 is Hash and index 7 is Sha256, the same numbering the switches below use.
const TFieldDesc cInfoFields[] = {
    {"Hash", ftWideString, 64},  {"Mode", ftInteger, 4},          {"OwnerId", ftLargeint, 8},
    {"GroupId", ftLargeint, 8},  {"AccessTimeNs", ftLargeint, 8}, {"ModifyTimeNs", ftLargeint, 8},
    {"FileSize", ftLargeint, 8}, {"Sha256", ftWideString, 64},
};
// Eight entries, so the valid field indexes are 0 to 7.
constexpr int cInfoFieldCount = int(sizeof cInfoFields / sizeof cInfoFields[0]);

// Packs a timespec into one 64-bit nanosecond count; for example, 2 s and 500 ns give 2000000500.
qint64 ToNs(const timespec& t)
{
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The inverse of ToNs: 2000000500 gives tv_sec 2 and tv_nsec 500.
timespec FromNs(qint64 ns)
{
    timespec t{};
    t.tv_sec = time_t(ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}

// Converts raw path bytes to text using Qt's file-name decoding.
QString NativeText(const QByteArray& path)
{
    return QFile::decodeName(path);
}

// The mount point holding a path exists as a folder.
bool DriveValid(const QByteArray& path)
{
    const QString drive = kg::platform::DriveOfPath(NativeText(path));
    // An empty result means no mount point was found, and that counts as invalid.
    return !drive.isEmpty() && QFileInfo(drive).isDir();
}

// Accepts only absolute paths with no NUL byte, no trailing slash, no '.' or '..' component and no
// component longer than 255 bytes. Empty components, from the leading slash or from doubled
// slashes, pass.
bool ValidFileName(const QByteArray& path)
{
    if (path.isEmpty() || !path.startsWith('/') || path.contains('\0') || path.endsWith('/'))
        return false;
    for (const QByteArray& part : path.split('/')) {
        if (part.size() > 255 || part == "." || part == "..")
            return false;
    }
    return true;
}

// A descriptor closed with its scope.
class TFd final
{
public:
    // -1 means no descriptor is held; Reset closes the current descriptor before taking the new
    // one.
    explicit TFd(int fd = -1) : fFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fFd; }
    void Reset(int fd = -1)
    {
        if (fFd >= 0)
            ::close(fFd);
        fFd = fd;
    }

private:
    int fFd;
};

// Other users can change a folder's entries when they may write to it, unless it is root's and
// sticky (like /tmp): there nobody renames or removes what is not theirs.
bool TrustedFolder(const struct stat& info, uid_t owner)
{
    // A folder owned by anyone other than root or owner fails at once. For example, a root-owned
    // 01777 folder passes, 0777 without the sticky bit fails, and a 0755 folder owned by owner
    // passes.
    if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner))
        return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

// Opens an absolute folder path one component at a time without following a link; every folder
// on the way must be trusted for owner. With create, missing folders are made (0755, owned by the
// calling thread's file-system user). -1 with errno (ELOOP a link, ENOTDIR not a folder, EPERM a
// folder others may change; problem then names the folder).
int OpenTrustedFolder(const QByteArray& path, uid_t owner, bool create, QByteArray* problem = nullptr)
{
    // Relative paths are refused with EINVAL.
    if (!path.startsWith('/')) {
        errno = EINVAL;
        return -1;
    }
    // The walk starts at '/', and '/' must pass the check itself.
    TFd at(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (at.Get() < 0)
        return -1;
    QByteArray reached = "/";
    // Checks the folder currently held in at; on failure, problem receives reached, the part of
    // the path walked so far.
    auto check = [&]() {
        struct stat info
        {
        };
        if (::fstat(at.Get(), &info) != 0)
            return false;
        if (!TrustedFolder(info, owner)) {
            if (problem)
                *problem = reached;
            errno = EPERM;
            return false;
        }
        return true;
    };
    if (!check())
        return -1;
    for (const QByteArray& part : path.split('/')) {
        // Empty parts and '.' are skipped. '..' is refused rather than resolved, so the walk only
        // ever goes down from the folder already checked.
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            errno = EINVAL;
            return -1;
        }
        // reached grows one component at a time, for example '/', then '/var', then '/var/lib', so
        // a failure can name the exact folder.
        reached = reached.endsWith('/') ? reached + part : reached + '/' + part;
        // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_DIRECTORY makes a non-folder
        // fail with ENOTDIR; both become problem below.
        int next = ::openat(at.Get(), part.constData(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST from mkdirat is tolerated because the name may have appeared after the failed
        // open; the reopen and the check that follows then judge whatever is there.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(at.Get(), part.constData(), 0755) != 0 && errno != EEXIST)
                return -1;
            next = ::openat(at.Get(), part.constData(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (problem && (errno == ELOOP || errno == ENOTDIR))
                *problem = reached;
            return -1;
        }
        // The parent is closed only once the child is open, so each step is taken relative to a
        // folder that has already passed the check.
        at.Reset(next);
        if (!check())
            return -1;
    }
    // Returns a duplicate because at closes its own descriptor when it goes out of scope; the
    // caller owns the returned descriptor and must close it.
    return ::fcntl(at.Get(), F_DUPFD_CLOEXEC, 0);
}

// The calling thread's file accesses with another user's rights (root only; the process keeps
// its own ids, and other threads are not affected). Undone with the scope.
class TFileSystemIdentity final
{
public:
    // Does nothing unless the process runs as root and the target user is not root; in that case
    // Ok() is true and the thread keeps root's rights.
    TFileSystemIdentity(uid_t uid, gid_t gid)
    {
        if (::geteuid() != 0 || uid == 0)
            return;
        // Saves the current supplementary groups so the destructor can restore them; if they
        // cannot be read, the saved list is empty.
        const int count = ::getgroups(0, nullptr);
        fGroups.resize(size_t(qMax(count, 0)));
        if (count > 0 && ::getgroups(count, fGroups.data()) != count)
            fGroups.clear();
        // The raw call: the library's would change every thread of the process.
        if (::syscall(SYS_setgroups, 1, &gid) != 0)
            return;
        ::setfsgid(gid);
        ::setfsuid(uid);
        // fActive is set before the result is confirmed so the destructor restores the ids even
        // when the switch only partly took effect.
        fActive = true;
        // setfsuid and setfsgid return the previous id, so calling them with -1 changes nothing
        // and reads back the current id to confirm the switch.
        fOk = ::setfsuid(uid_t(-1)) == int(uid) && ::setfsgid(gid_t(-1)) == int(gid);
    }
    ~TFileSystemIdentity()
    {
        // Reverses the constructor: the file-system user goes back to root, the group to the
        // effective group, and the saved supplementary groups are restored.
        if (!fActive)
            return;
        ::setfsuid(0);
        ::setfsgid(::getegid());
        ::syscall(SYS_setgroups, fGroups.size(), fGroups.data());
    }
    TFileSystemIdentity(const TFileSystemIdentity&) = delete;
    TFileSystemIdentity& operator=(const TFileSystemIdentity&) = delete;
    // True when no switch was needed, or when the switch was confirmed.
    bool Ok() const { return !fActive || fOk; }

private:
    std::vector<gid_t> fGroups;
    bool fActive = false;
    bool fOk = true;
};

// Writes the content of copy as name in folder: a temporary file, flushed, then renamed into
// place (over an existing plain file only with replace). The file gets mode (setuid and setgid
// dropped), and owner and times when given.
int PlaceCopy(int copy, int folder, const QByteArray& name, bool replace, mode_t mode, const uid_t* owner,
              const gid_t* group, const timespec* times)
{
    QByteArray temporary;
    TFd out;
    // Up to 100 random temporary names are tried. Only EEXIST leads to another try; any other open
    // error is returned at once. The file starts as owner-only 0600 until its final mode is set.
    for (int attempt = 0; attempt < 100 && out.Get() < 0; ++attempt) {
        temporary = ".kg-restore-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(12);
        out.Reset(::openat(folder, temporary.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (out.Get() < 0 && errno != EEXIST)
            return errno;
    }
    if (out.Get() < 0)
        return EEXIST;
    // Closes and unlinks the temporary file so a failure leaves nothing in folder, then returns
    // the error unchanged.
    auto fail = [&](int error) {
        out.Reset();
        ::unlinkat(folder, temporary.constData(), 0);
        return error;
    };
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // Reads at an explicit offset, so the position of the copy's descriptor does not matter; a
        // short read just advances offset.
        const ssize_t n = ::pread(copy, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        // Loops until the whole chunk is written, because write may write fewer bytes than asked.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.Get(), buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail(errno);
            done += w;
        }
        offset += n;
    }
    // Ownership is changed only as root; otherwise the file keeps the ids of whoever created it,
    // and an fchown failure is ignored.
    if (owner && group && ::geteuid() == 0) {
        // Best effort: with the owner's rights only the owner's groups can be given.
        if (::fchown(out.Get(), *owner, *group) != 0) {
        }
    }
    // Keeps the permission and sticky bits but drops setuid and setgid; for example, 04755 becomes
    // 0755.
    if (::fchmod(out.Get(), mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0)
        return fail(errno);
    // times[0] is the access time and times[1] the modification time, the order futimens expects;
    // a failure to set them is ignored.
    if (times) {
        const timespec both[2] = {times[0], times[1]};
        ::futimens(out.Get(), both);
    }
    // The data is flushed to disk before the rename, so a crash never leaves the final name
    // pointing at partial content.
    if (::fsync(out.Get()) != 0)
        return fail(errno);
    int error = 0;
    // With replace, an existing entry at name that is not a regular file (a folder, link or
    // device) blocks the restore with EEXIST; a regular file is replaced in one step by renameat.
    if (replace) {
        struct stat existing
        {
        };
        if (::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(existing.st_mode))
            error = EEXIST;
        else if (::renameat(folder, temporary.constData(), folder, name.constData()) != 0)
            error = errno;
    } else {
        // Without replace, the rename fails when name already exists, so an existing file is never
        // overwritten.
        error = kg::platform::RenameNoReplace(folder, temporary.constData(), folder, name.constData());
    }
    if (error)
        return fail(error);
    ::fsync(folder);
    // Returns 0 on success and an errno value otherwise; the fsync of the folder makes the rename
    // itself durable.
    return 0;
}

// The stored fields of an entry, as a new row of rows.
void AddRowOf(const TovraAV2QuarantineItem& item, TovraAV2QuarantineItems& rows)
{
    // Copies only the stored fields into the new row; all other fields keep the new item's
    // defaults.
    TovraAV2QuarantineItem* copy = rows.Add();
    copy->SetFileName(item.FileName());
    copy->QuarPath = item.QuarPath;
    copy->InfectionName = item.InfectionName;
    copy->ItemDate = item.ItemDate;
    copy->ComponentType = item.ComponentType;
    copy->DetectionType = item.DetectionType;
}

// One row of the quarantine list, stored alone.
bool SaveQuarantineRow(const TovraAV2QuarantineItem& item)
{
    TovraAV2QuarantineItems one;
    AddRowOf(item, one);
    try {
        // True only when exactly one row was saved; a thrown exception counts as failure.
        return TKGDBManager::SaveCollection(&one, QString(), false) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// This process's quarantine folder, held open; -1 when it is not a folder of our own that only we
// may use.
int OpenQuarantineFolder(const QString& folder)
{
    const int fd = kg::platform::OpenFolderNoLinks(TextToPath(folder));
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    // Refuses a folder not owned by the effective user, or one with any group or other permission
    // bit; for example, 0750 fails and 0700 passes.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The plain name of a stored copy inside folder, or empty when the row names anything else.
QByteArray CopyNameIn(const QString& quarPath, const QString& folder)
{
    // quarPath must start with folder, and the rest must pass IsPlainName. For example, folder
    // '/q/' with '/q/a.INFECTED' gives 'a.INFECTED' when that name is accepted.
    if (folder.isEmpty() || !quarPath.startsWith(folder))
        return {};
    const QByteArray name = TextToPath(quarPath.mid(folder.size()));
    return kg::platform::IsPlainName(name) ? name : QByteArray();
}

// Removes a quarantined copy, which is kept read-only.
bool RemoveCopy(int folder, const QByteArray& name)
{
    TActionFile file;
    // The copy is made owner read-write before removal because copies are kept read-only; only the
    // result of Remove decides the return value.
    return file.OpenAt(folder, name, name) == 0 && (file.SetMode(S_IRUSR | S_IWUSR), file.Remove() == 0);
}

// Saves one file-facts row; true only when exactly one row was written and nothing was thrown.
bool SaveFileInfo(const TovraQuarantineFileInfo& info)
{
    TovraAV2QuarantineFileInfoRows rows;
    rows.Rows.push_back(info);
    try {
        return TKGDBManager::SaveCollection(&rows, QString(), false) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString TovraAV2QuarantineFileInfoRows::TableName() const
{
    // Holds one row of original file facts per quarantine entry, matched to the entry by Hash.
    return QStringLiteral("QuarantineFileInfo");
}

int TovraAV2QuarantineFileInfoRows::FieldCount() const
{
    return cInfoFieldCount;
}

void TovraAV2QuarantineFileInfoRows::CheckField(int index) const
{
    // Any index outside 0 to 7 throws ECollectionError.
    if (index < 0 || index >= cInfoFieldCount)
        throw ECollectionError(QStringLiteral("Collection field index out of bounds (%1)").arg(index));
}

QString TovraAV2QuarantineFileInfoRows::FieldName(int index) const
{
    CheckField(index);
    return QString::fromLatin1(cInfoFields[index].Name);
}

TFieldType TovraAV2QuarantineFileInfoRows::FieldType(int index) const
{
    CheckField(index);
    return cInfoFields[index].Type;
}

int TovraAV2QuarantineFileInfoRows::FieldSize(int index) const
{
    CheckField(index);
    return cInfoFields[index].Size;
}

TovraQuarantineFileInfo& TovraAV2QuarantineFileInfoRows::Current() const
{
    // fRecNo is -1 before the first record and after ClearRecords, so Current throws in those
    // states. The const_cast lets const reads and SetFieldValue writes share this one accessor.
    if (fRecNo < 0 || fRecNo >= RecordCount())
        throw ECollectionError(
            QStringLiteral("Collection current item index out of bounds (%1)").arg(fRecNo));
    return const_cast<TovraQuarantineFileInfo&>(Rows[size_t(fRecNo)]);
}

QVariant TovraAV2QuarantineFileInfoRows::GetFieldValue(int index) const
{
    CheckField(index);
    const TovraQuarantineFileInfo& row = Current();
    // Index 7 reaches default, because CheckField has already rejected anything higher.
    switch (index) {
    case 0:
        return row.Hash;
    case 1:
        return row.Mode;
    case 2:
        return row.Owner;
    case 3:
        return row.Group;
    case 4:
        return row.AccessTimeNs;
    case 5:
        return row.ModifyTimeNs;
    case 6:
        return row.Size;
    default:
        return row.Sha256;
    }
}

void TovraAV2QuarantineFileInfoRows::SetFieldValue(int index, const QVariant& value)
{
    CheckField(index);
    TovraQuarantineFileInfo& row = Current();
    switch (index) {
    case 0:
        row.Hash = value.toString();
        break;
    case 1:
        row.Mode = value.toInt();
        break;
    case 2:
        row.Owner = value.toLongLong();
        break;
    case 3:
        row.Group = value.toLongLong();
        break;
    case 4:
        row.AccessTimeNs = value.toLongLong();
        break;
    case 5:
        row.ModifyTimeNs = value.toLongLong();
        break;
    case 6:
        row.Size = value.toLongLong();
        break;
    default:
        row.Sha256 = value.toString();
        break;
    }
}

// Clamps the position to the rows that exist and sets fEof past the end. With 3 rows, 5 gives fEof
// true and fRecNo 2, and -4 gives fRecNo -1; with no rows, fRecNo is always -1.
void TovraAV2QuarantineFileInfoRows::GoToRecord(int n)
{
    fEof = n >= RecordCount();
    fRecNo = qBound(-1, n, RecordCount() - 1);
}

void TovraAV2QuarantineFileInfoRows::ClearRecords()
{
    Rows.clear();
    fRecNo = -1;
    fEof = true;
}

// The new empty row becomes the current record, so SetFieldValue fills it.
void TovraAV2QuarantineFileInfoRows::Append()
{
    Rows.emplace_back();
    GoToRecord(RecordCount() - 1);
}

// ---------------------------------------------------------------------------------------------

QString RestoreCheckMessage(TovraRestoreCheck code, const QString& fileName)
{
    // QT_TRANSLATE_NOOP only marks the texts for extraction; translation happens at the return.
    // rcOK gives empty text, which means no message.
    const char* text = nullptr;
    switch (code) {
    case rcInsufficientSpace:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine due to insufficient space on its "
                              "original drive.");
        break;
    case rcSourceDriveInvalid:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because the source file's drive is "
                              "invalid.");
        break;
    case rcTargetDriveInvalid:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because its original drive is no "
                              "longer valid.");
        break;
    case rcQuarantinedFileMissing:
        text = QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                                 "\"%s\" can not be restored from quarantine because the quarantined file no "
                                 "longer exists or was moved.");
        break;
    case rcInvalidFileName:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because the original file name is "
                              "invalid.");
        break;
    case rcNoRights:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because you do not have sufficient "
                              "rights to move files to its original location.");
        break;
    case rcUnexpected:
        text = QT_TRANSLATE_NOOP(
            "ovraAV2QuarantineTool",
            "\"%s\" can not be restored from quarantine due to an unexpected problem with the "
            "file.");
        break;
    case rcOK:
        return QString();
    }
    // The file name replaces %s after translation, so it is never read as format text.
    return QCoreApplication::translate(cContext, text).replace(u"%s"_qs, fileName);
}

QString RestoreReplaceMessage(const QString& fileName)
{
    // Shown when a file already at the former path could not be replaced.
    return QCoreApplication::translate(
               cContext, "The quarantined file \"%s\" was unable to be restored to its original "
                         "location because a file with the same name exists that was unable to be "
                         "replaced.")
        .replace(u"%s"_qs, fileName);
}

QString QuarantineFolder(QString* error)
{
    // Root uses the common data folder; other users use their own data folder.
    const QString base = ::geteuid() == 0 ? GetCommonDataFolder() : GetUserDataFolder();
    const QString folder = base + QStringLiteral("Keel Guard/Quarantined/");
    // When the folder cannot be kept private with mode 0700, an empty path is returned and error,
    // if given, explains why.
    if (!kg::platform::EnsurePrivateFolder(QFile::encodeName(folder), 0700)) {
        if (error)
            *error = QCoreApplication::translate(
                         cContext, "The quarantine folder \"%1\" must be a folder of its own owner "
                                   "with mode 0700.")
                         .arg(folder);
        return QString();
    }
    return folder;
}

QByteArray UniqueFileName(const QByteArray& target)
{
    // Returns target unchanged when nothing is there. Otherwise '(n)' goes before the extension:
    // '/d/a.txt' becomes '/d/a(1).txt', then '/d/a(2).txt'. A leading dot is not an extension, so
    // '/d/.rc' gives '/d/.rc(1)'.
    if (!kg::platform::IsFileOrLink(target))
        return target;
    QByteArray folder, name;
    kg::platform::SplitPath(target, folder, name);
    const int dot = int(name.lastIndexOf('.'));
    const QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray extension = dot > 0 ? name.mid(dot) : QByteArray();
    for (int n = 1;; ++n) {
        // For a file in '/', the folder part is dropped so the result has a single slash.
        const QByteArray candidate = (folder == "/" ? QByteArray() : folder) + '/' + stem + '(' +
                                     QByteArray::number(n) + ')' + extension;
        if (!kg::platform::IsFileOrLink(candidate))
            return candidate;
    }
}

// ---------------------------------------------------------------------------------------------

TovraAV2QuarantineTool::TovraAV2QuarantineTool(IAVQuarantineExclusions* exclusions)
    : fQuarItems(new TovraAV2QuarantineItems()), fOwnsObjects(true), fExclusions(exclusions)
{
}

// Wraps a list the caller owns; the destructor will not delete it.
TovraAV2QuarantineTool::TovraAV2QuarantineTool(TovraAV2QuarantineItems* items)
    : fQuarItems(items), fOwnsObjects(false)
{
}

TovraAV2QuarantineTool::~TovraAV2QuarantineTool()
{
    // Any held database update is ended before the list can be deleted.
    ReleaseConnection();
    if (fOwnsObjects)
        delete fQuarItems;
}

void TovraAV2QuarantineTool::HoldConnection()
{
    // Keeps one BeginUpdate open across calls. It is reused while less than one second old and
    // reopened after that. For example, calls at 0 ms, 400 ms and 1200 ms reuse the first update
    // at 400 ms and reopen it at 1200 ms.
    const auto now = std::chrono::steady_clock::now();
    if (fHolding && now - fHeldSince > std::chrono::seconds(1))
        ReleaseConnection();
    if (!fHolding) {
        TKGDBManager::BeginUpdate();
        fHolding = true;
        fHeldSince = now;
    }
    fLastUse = now;
}

void TovraAV2QuarantineTool::ReleaseIdleConnection()
{
    // Ends the held update once 100 ms have passed since the last HoldConnection.
    if (fHolding && std::chrono::steady_clock::now() - fLastUse > std::chrono::milliseconds(100))
        ReleaseConnection();
}

void TovraAV2QuarantineTool::ReleaseConnection()
{
    // fHolding pairs each BeginUpdate with exactly one EndUpdate.
    if (!fHolding)
        return;
    fHolding = false;
    TKGDBManager::EndUpdate();
}

void TovraAV2QuarantineTool::SelfMove(bool moving)
{
    // Tells the listener, if there is one, that the tool's own file moves are starting (true) or
    // ending (false).
    if (OnSelfMove)
        OnSelfMove(moving);
}

void TovraAV2QuarantineTool::LoadQuarItems(IInterface* callback)
{
    TKGDBManager::LoadCollection(fQuarItems, true, callback);
    // Clean-up runs before fStoredKeys is filled, so dropped entries are never counted as stored.
    DropUnfinishedEntries();
    RemoveAbandonedPlaceholders();
    fStoredKeys.clear();
    // Every loaded entry already has a row, so its hash marks it as stored.
    for (int i = 0; i < fQuarItems->Count(); ++i)
        fStoredKeys.insert(fQuarItems->Item(i)->Hash());
    if (auto* load = Supports<IAVQuarantineLoadInterface>(callback)) {
        TovraItemAction action;
        load->QuarantineLoaded(this, fQuarItems, action);
        // The action the callback chooses is applied to the list via SetAction(0, action).
        fQuarItems->SetAction(0, action);
    }
}

void TovraAV2QuarantineTool::SaveQuarItems(IInterface* callback)
{
    TovraAV2QuarantineItems pending;
    // Only entries whose hash is not yet in fStoredKeys are written, gathered as copies in a
    // separate list.
    for (int i = 0; i < fQuarItems->Count(); ++i) {
        const TovraAV2QuarantineItem* item = fQuarItems->Item(i);
        if (!fStoredKeys.contains(item->Hash()))
            AddRowOf(*item, pending);
    }
    if (pending.Count() == 0)
        return;
    // Keys are marked as stored only when the save returns a non-negative count.
    if (TKGDBManager::SaveCollection(&pending, QString(), false, callback) >= 0) {
        for (int i = 0; i < pending.Count(); ++i)
            fStoredKeys.insert(pending.Item(i)->Hash());
    }
}

TovraAV2QuarantineItem*
TovraAV2QuarantineTool::QuarantineFile(const QString& fileName, const TFileFacts* expected,
                                       const QString& infectionName, TovraAVComponentType component,
                                       TovraAV2MalwareType detectionType, const QString& quarantineFolder,
                                       int* errorCode)
{
    TActionFile file;
    // Any nonzero result of Open, which is given the expected facts, is passed out as the error
    // code.
    if (const int error = file.Open(TextToPath(fileName), expected)) {
        if (errorCode)
            *errorCode = error;
        return nullptr;
    }
    return QuarantineOpenedFile(file, fileName, infectionName, component, detectionType, quarantineFolder,
                                errorCode);
}

TovraAV2QuarantineItem* TovraAV2QuarantineTool::QuarantineOpenedFile(
    TActionFile& file, const QString& fileName, const QString& infectionName, TovraAVComponentType component,
    TovraAV2MalwareType detectionType, const QString& quarantineFolder, int* errorCode)
{
    auto fail = [&](int error) -> TovraAV2QuarantineItem* {
        if (errorCode)
            *errorCode = error;
        return nullptr;
    };
    // Both a quarantine folder and an open file are required; otherwise the call fails with
    // ENOENT.
    if (quarantineFolder.isEmpty() || !file.IsOpen())
        return fail(ENOENT);
    // All database updates of this quarantine share one held connection.
    HoldConnection();
    const TFd folder(OpenQuarantineFolder(quarantineFolder));
    if (folder.Get() < 0)
        return fail(errno);

    // Appends an entry to fQuarItems stamped with the current time; each failure path below
    // removes it again.
    auto newItem = [&](const QString& quarPath) {
        TovraAV2QuarantineItem* item = fQuarItems->Add();
        item->SetFileName(fileName);
        item->QuarPath = quarPath;
        item->InfectionName = infectionName;
        item->ItemDate = Now();
        item->ComponentType = component;
        item->DetectionType = detectionType;
        return item;
    };

    // Another name of a file quarantined in this run: the name joins that copy.
    const auto inode = std::make_pair(file.Facts().device, file.Facts().inode);
    if (auto known = fByInode.find(inode); known != fByInode.end()) {
        // Reuses the facts saved for the first name, changing only Hash to the new entry's. This
        // name is then unlinked rather than moved, since its content already lives in the copy.
        TovraQuarantineFileInfo info = known->second.Info;
        TovraAV2QuarantineItem* item = newItem(known->second.QuarPath);
        info.Hash = item->Hash();
        if (!SaveFileInfo(info) || !SaveQuarantineRow(*item)) {
            RemoveEntry(item);
            return fail(EIO);
        }
        if (const int error = file.Remove()) {
            RemoveEntry(item);
            return fail(error);
        }
        // Marked as stored only after both rows are saved and the name is removed.
        fStoredKeys.insert(info.Hash);
        return item;
    }

    // The name is taken by an empty placeholder before the rows point at it, so a row left by a
    // crash before the move never names a later file's copy. The placeholder stays locked while
    // this process needs it, which tells a later clean-up that its owner is alive.
    QByteArray targetName;
    TFd placeholder;
    // Tries up to 100 candidate names. A name already taken (EEXIST) moves on to another; any
    // other error ends the call. O_EXCL with mode 0400 creates a fresh, empty, read-only file.
    for (int attempt = 0; attempt < 100 && targetName.isEmpty(); ++attempt) {
        const QByteArray candidate = kg::platform::UniqueNameIn(folder.Get(), file.Name() + ".INFECTED");
        placeholder.Reset(::openat(folder.Get(), candidate.constData(),
                                   O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
        if (placeholder.Get() < 0) {
            if (errno != EEXIST)
                return fail(errno);
            continue;
        }
        struct stat mine
        {
        }, named{};
        // The lock is taken first, then the name is checked to still refer to the opened file. If
        // the name was removed or swapped in between, targetName stays empty and another name is
        // tried.
        if (::flock(placeholder.Get(), LOCK_EX) == 0 && ::fstat(placeholder.Get(), &mine) == 0 &&
            ::fstatat(folder.Get(), candidate.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            targetName = candidate;
    }
    if (targetName.isEmpty())
        return fail(EEXIST);
    const QString quarPath = quarantineFolder + PathToText(targetName);
    // Unlinks the name only while it still refers to the placeholder this call created, so a file
    // put there since is left alone.
    auto dropPlaceholder = [&] {
        struct stat mine
        {
        }, named{};
        if (::fstat(placeholder.Get(), &mine) == 0 &&
            ::fstatat(folder.Get(), targetName.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            ::unlinkat(folder.Get(), targetName.constData(), 0);
    };

    TovraQuarantineFileInfo info;
    // Only the permission bits are kept; for example, mode 0100644 is stored as 0644.
    info.Mode = qint32(file.Facts().mode & 07777);
    info.Owner = file.Facts().owner;
    info.Group = file.Facts().group;
    info.AccessTimeNs = ToNs(file.Facts().accessTime);
    info.ModifyTimeNs = ToNs(file.Facts().modifyTime);
    info.Size = file.Facts().size;
    info.Sha256 = QString::fromLatin1(file.Sha256());
    // An empty digest means the file could not be hashed, so no entry is created.
    if (info.Sha256.isEmpty()) {
        dropPlaceholder();
        return fail(EIO);
    }

    TovraAV2QuarantineItem* item = newItem(quarPath);
    info.Hash = item->Hash();

    // Removes the entry and both its rows, then the placeholder.
    auto undo = [&](int error) {
        RemoveEntry(item);
        dropPlaceholder();
        return fail(error);
    };
    // The rows go first: a crash after the move must still find where the file came from.
    if (!SaveFileInfo(info) || !SaveQuarantineRow(*item))
        return undo(EIO);
    // OnQuarantineStep receives 0 after the rows are written and 1 after the move.
    if (OnQuarantineStep)
        OnQuarantineStep(0);
    // The file is moved into the quarantine folder under targetName, over the placeholder.
    if (const int error = file.MoveInto(folder.Get(), targetName, TextToPath(quarantineFolder), true, true))
        return undo(error);
    fStoredKeys.insert(info.Hash);
    // Only a file with more than one name can be met again in this run, so only then is it
    // remembered by device and inode.
    if (file.Facts().links > 1)
        fByInode[inode] = {quarPath, info};
    if (OnQuarantineStep)
        OnQuarantineStep(1);
    return item;
}

bool TovraAV2QuarantineTool::LoadFileInfo(const QString& hash, TovraQuarantineFileInfo& info)
{
    // Loads every info row and searches them in order for hash; false when none matches or the
    // load throws.
    TovraAV2QuarantineFileInfoRows rows;
    try {
        TKGDBManager::LoadCollection(&rows, true);
    } catch (const std::exception&) {
        return false;
    }
    for (const TovraQuarantineFileInfo& row : rows.Rows) {
        if (row.Hash == hash) {
            info = row;
            return true;
        }
    }
    return false;
}

// An entry whose copy is still the empty placeholder while the file it names is in place, with
// the recorded digest, was left by a process that stopped between recording and moving.
void TovraAV2QuarantineTool::DropUnfinishedEntries()
{
    const QString folderPath = QuarantineFolder();
    const TFd folder(OpenQuarantineFolder(folderPath));
    if (folder.Get() < 0)
        return;
    TovraAV2QuarantineFileInfoRows rows;
    bool loaded = false;
    // Walks backwards so that Delete(i) does not shift entries still to be visited.
    for (int i = fQuarItems->Count() - 1; i >= 0; --i) {
        TovraAV2QuarantineItem* item = fQuarItems->Item(i);
        const QByteArray copy = CopyNameIn(item->QuarPath, folderPath);
        if (copy.isEmpty())
            continue;
        TFd placeholder(
            ::openat(folder.Get(), copy.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat copyInfo
        {
        };
        // Only an empty regular file can be an unfinished placeholder; anything else is a finished
        // copy, or something not left by this tool.
        if (placeholder.Get() < 0 || ::fstat(placeholder.Get(), &copyInfo) != 0 ||
            !S_ISREG(copyInfo.st_mode) || copyInfo.st_size != 0)
            continue;
        // A live quarantining process holds its placeholder locked.
        if (::flock(placeholder.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // The info rows are loaded once, on the first candidate that needs them.
        if (!loaded) {
            try {
                TKGDBManager::LoadCollection(&rows, true);
            } catch (const std::exception&) {
                return;
            }
            loaded = true;
        }
        const QString hash = item->Hash();
        auto info = std::find_if(rows.Rows.begin(), rows.Rows.end(),
                                 [&](const TovraQuarantineFileInfo& row) { return row.Hash == hash; });
        // A recorded size of zero is skipped, because an empty original moved into quarantine
        // looks the same as an untouched placeholder.
        if (info == rows.Rows.end() || info->Size == 0)
            continue;
        // The entry is dropped only when the original is still at its path with the recorded
        // digest, which shows the move never happened.
        TActionFile original;
        if (original.Open(TextToPath(item->FileName())) != 0 ||
            QString::fromLatin1(original.Sha256()) != info->Sha256)
            continue;
        // The rows go first, then the placeholder if the name still refers to the file checked
        // above, and last the entry in memory.
        DeleteRecord(item);
        struct stat named
        {
        };
        if (::fstatat(folder.Get(), copy.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == copyInfo.st_ino && named.st_dev == copyInfo.st_dev)
            ::unlinkat(folder.Get(), copy.constData(), 0);
        fQuarItems->Delete(i);
    }
}

void TovraAV2QuarantineTool::RemoveAbandonedPlaceholders()
{
    const QString folderPath = QuarantineFolder();
    const TFd folder(OpenQuarantineFolder(folderPath));
    if (folder.Get() < 0)
        return;
    struct TCandidate
    {
        QByteArray Name;
        // Held through a pointer because TFd can be neither copied nor moved, and the vector needs
        // movable elements.
        std::unique_ptr<TFd> Fd;
        struct stat Info;
    };
    std::vector<TCandidate> candidates;
    {
        // A duplicate descriptor is listed because closedir closes the one it is given, and folder
        // must stay open.
        const int listing = ::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0)
                ::close(listing);
            return;
        }
        while (dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            // Only '.INFECTED' plain names that are empty regular files not locked by a live
            // process become candidates; each stays open and locked until the function returns.
            if (!name.endsWith(".INFECTED") || !kg::platform::IsPlainName(name))
                continue;
            auto fd = std::make_unique<TFd>(
                ::openat(folder.Get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat info
            {
            };
            if (fd->Get() < 0 || ::fstat(fd->Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_size != 0 || ::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0)
                continue;
            candidates.push_back({name, std::move(fd), info});
        }
        ::closedir(dir);
    }
    if (candidates.empty())
        return;
    // The rows are read while the candidates are locked: a process that wrote its rows since is
    // seen here, and none can start on a locked placeholder.
    TovraAV2QuarantineItems rows;
    try {
        // A negative count from the load ends the clean-up without removing anything.
        if (TKGDBManager::LoadCollection(&rows, true) < 0)
            return;
    } catch (const std::exception&) {
        return;
    }
    QSet<QByteArray> named;
    // Any name referred to by an entry row is kept, even when it is empty.
    for (int i = 0; i < rows.Count(); ++i) {
        const QByteArray name = CopyNameIn(rows.Item(i)->QuarPath, folderPath);
        if (!name.isEmpty())
            named.insert(name);
    }
    for (const TCandidate& candidate : candidates) {
        if (named.contains(candidate.Name))
            continue;
        struct stat now
        {
        };
        // A name is unlinked only if it still refers to the locked file and that file is still
        // empty.
        if (::fstatat(folder.Get(), candidate.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == candidate.Info.st_ino && now.st_dev == candidate.Info.st_dev && now.st_size == 0)
            ::unlinkat(folder.Get(), candidate.Name.constData(), 0);
    }
}

QString TovraAV2QuarantineTool::RefusalFor(const TovraAV2QuarantineItem& item)
{
    const QString folderPath = QuarantineFolder();
    // Empty text means the caller may act on the entry. An entry whose copy lies outside the
    // quarantine folder is always refused.
    const QByteArray copy = CopyNameIn(item.QuarPath, folderPath);
    if (copy.isEmpty())
        return QCoreApplication::translate(cContext,
                                           "The quarantine entry of \"%1\" names a copy outside the "
                                           "quarantine folder \"%2\"; it is not acted on.")
            .arg(kg::platform::EscapeForDisplay(item.FileName()), kg::platform::EscapeForDisplay(folderPath));
    // Root may act on any entry that passed the folder check.
    if (::geteuid() == 0)
        return QString();
    TovraQuarantineFileInfo info;
    qint64 owner = -1;
    // The owner recorded in the info row decides; without that row, the owner of the copy itself
    // is used, and -1 matches no user.
    if (LoadFileInfo(item.Hash(), info)) {
        owner = info.Owner;
    } else {
        const TFd folder(OpenQuarantineFolder(folderPath));
        struct stat copyInfo
        {
        };
        if (folder.Get() >= 0 &&
            ::fstatat(folder.Get(), copy.constData(), &copyInfo, AT_SYMLINK_NOFOLLOW) == 0)
            owner = copyInfo.st_uid;
    }
    if (owner == qint64(::geteuid()))
        return QString();
    return QCoreApplication::translate(
               cContext, "Only root or the owner of \"%1\" may restore or purge its quarantine entry.")
        .arg(kg::platform::EscapeForDisplay(item.FileName()));
}

std::vector<TovraAV2QuarantineItem*>
TovraAV2QuarantineTool::NamesOfSameFile(const TovraAV2QuarantineItem& item) const
{
    // Collects every other entry with the same QuarPath, that is, the other names sharing one
    // copy; item itself is left out.
    std::vector<TovraAV2QuarantineItem*> names;
    for (int i = 0; i < fQuarItems->Count(); ++i) {
        TovraAV2QuarantineItem* other = fQuarItems->Item(i);
        if (other != &item && other->QuarPath == item.QuarPath)
            names.push_back(other);
    }
    return names;
}

void TovraAV2QuarantineTool::DeleteRecord(TovraAV2QuarantineItem* item)
{
    // A null item does nothing. The entry row and its info row are deleted by hash and the key is
    // forgotten, but the entry stays in memory.
    if (!item)
        return;
    const QString hash = item->Hash();
    TKGDBManager::DeleteCollectionItem(fQuarItems, hash);
    TovraAV2QuarantineFileInfoRows rows;
    TKGDBManager::DeleteCollectionItem(&rows, hash);
    fStoredKeys.remove(hash);
}

void TovraAV2QuarantineTool::RemoveEntry(TovraAV2QuarantineItem* item)
{
    DeleteRecord(item);
    // item must not be null, and it is deleted from fQuarItems here, so the caller must not use it
    // afterwards.
    fQuarItems->Delete(item->Index());
}

TovraAV2QuarantineItem* TovraAV2QuarantineTool::NextCheckedItem(const QSet<QString>& passed) const
{
    // Returns the first checked entry whose hash is not in passed; the loops add failed entries to
    // passed so each is tried only once.
    for (int i = 0; i < fQuarItems->Count(); ++i)
        if (fQuarItems->Item(i)->GetChecked() && !passed.contains(fQuarItems->Item(i)->Hash()))
            return fQuarItems->Item(i);
    return nullptr;
}

bool TovraAV2QuarantineTool::QuarantinedCopyExists(const TovraAV2QuarantineItem& item) const
{
    const QString folderPath = QuarantineFolder();
    const QByteArray copy = CopyNameIn(item.QuarPath, folderPath);
    const TFd folder(copy.isEmpty() ? -1 : OpenQuarantineFolder(folderPath));
    struct stat info
    {
    };
    // True only for a regular file inside the quarantine folder; a link, a folder or a missing
    // name all give false.
    return folder.Get() >= 0 && ::fstatat(folder.Get(), copy.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

bool TovraAV2QuarantineTool::FormerPathOccupied(const TovraAV2QuarantineItem& item) const
{
    // Looked up without following a link on the way: through a folder swapped for a link, root
    // would answer for a place the owner cannot see. Such a path is refused by the restore itself.
    QByteArray folderPath;
    QByteArray name;
    kg::platform::SplitPath(TextToPath(item.FileName()), folderPath, name);
    const TFd folder(kg::platform::OpenFolderNoLinks(folderPath));
    // A folder that cannot be opened counts as not occupied.
    if (folder.Get() < 0)
        return false;
    struct stat info
    {
    };
    return ::fstatat(folder.Get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TovraAV2QuarantineTool::PurgeEntry(TovraAV2QuarantineItem* item)
{
    if (!item || !RefusalFor(*item).isEmpty())
        return false;
    const QString folderPath = QuarantineFolder();
    const TFd folder(OpenQuarantineFolder(folderPath));
    if (folder.Get() < 0)
        return false;
    const QByteArray copy = CopyNameIn(item->QuarPath, folderPath);
    struct stat info
    {
    };
    // A copy that is already gone is no obstacle, and the entries are still removed. A copy that
    // is not a regular file, or that cannot be removed, keeps every entry.
    const bool present = ::fstatat(folder.Get(), copy.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && (!S_ISREG(info.st_mode) || !RemoveCopy(folder.Get(), copy)))
        return false;
    // The other names of the same file go with it: their copy is gone.
    for (TovraAV2QuarantineItem* other : NamesOfSameFile(*item))
        RemoveEntry(other);
    RemoveEntry(item);
    return true;
}

bool TovraAV2QuarantineTool::PurgeSelectedItem(TovraAV2QuarantineItem* item)
{
    return PurgeEntry(item);
}

bool TovraAV2QuarantineTool::PurgeCheckedItems(IInterface* callback)
{
    auto* purge = Supports<IAVQuarantinePurgeInterface>(callback);
    // The overwrite-all answer from an earlier run does not carry over into this one.
    fOverwriteAll = false;
    if (purge)
        purge->PurgeBegin(this);
    bool cancel = false;
    QSet<QString> passed;
    while (!cancel) {
        TovraAV2QuarantineItem* item = NextCheckedItem(passed);
        if (!item)
            break;
        if (purge)
            purge->ConfirmPurge(this, item, cancel);
        if (cancel)
            break;
        // A successful purge removes the entry, so the next lookup cannot find it again. A failed
        // entry goes into passed so the loop moves on. The function always returns true.
        if (PurgeEntry(item))
            continue;
        passed.insert(item->Hash());
        bool continuePurge = true;
        if (purge)
            purge->PurgeFailed(this, item, continuePurge);
        if (!continuePurge)
            break;
    }
    if (purge)
        purge->PurgeEnd(this);
    return true;
}

TovraRestoreCheck TovraAV2QuarantineTool::CheckRestore(const TovraAV2QuarantineItem& item)
{
    // Checks in this order and returns the first failure: the copy is present, both drives exist,
    // there is enough free space, the name is valid, and the existing folders pass
    // OpenTrustedFolder.
    const QByteArray former = TextToPath(item.FileName());
    if (!QuarantinedCopyExists(item))
        return rcQuarantinedFileMissing;
    const QByteArray copy = TextToPath(item.QuarPath);
    if (!DriveValid(copy))
        return rcSourceDriveInvalid;
    if (!DriveValid(former))
        return rcTargetDriveInvalid;
    TFileFacts facts;
    kg::platform::FileFactsOf(copy, facts);
    kg::platform::TDiskSpace space;
    // When DiskSpace fails, the space check is skipped.
    if (kg::platform::DiskSpace(kg::platform::DriveOfPath(NativeText(former)), space) &&
        space.availableBytes < quint64(facts.size))
        return rcInsufficientSpace;
    if (!ValidFileName(former))
        return rcInvalidFileName;
    // The folders that exist must be ones the restore may go through; nothing is created here.
    QByteArray folder, name;
    kg::platform::SplitPath(former, folder, name);
    TovraQuarantineFileInfo info;
    // Without an info row, the caller's effective user is used as the owner.
    const uid_t owner = LoadFileInfo(item.Hash(), info) ? uid_t(info.Owner) : ::geteuid();
    const TFd opened(OpenTrustedFolder(folder, owner, false));
    // A missing folder (ENOENT) is accepted, because the restore creates it; any other failure
    // means no rights.
    if (opened.Get() < 0 && errno != ENOENT)
        return rcNoRights;
    return rcOK;
}

bool TovraAV2QuarantineTool::RestoreItem(TovraAV2QuarantineItem* item, bool singleItem, qint32& answer,
                                         bool& failed, IAVQuarantineRestoreInterface* callback)
{
    const QByteArray former = TextToPath(item->FileName());
    const QString shownName = item->FileName();
    // Refused before the user is asked: for a single item that is the whole answer.
    auto refuse = [&](const QString& message) {
        if (callback) {
            if (singleItem)
                failed = true;
            callback->ShowRestoreError(this, message);
        }
        return false;
    };
    if (const QString refusal = RefusalFor(*item); !refusal.isEmpty())
        return refuse(refusal);

    TovraQuarantineFileInfo info;
    // Without an info row, owner and group come from the copy itself and the mode defaults to
    // 0600.
    const bool haveInfo = LoadFileInfo(item->Hash(), info);
    const QString folderPath = QuarantineFolder();
    const TFd quarantine(OpenQuarantineFolder(folderPath));
    TActionFile file;
    // The copy is opened by its plain name inside the quarantine folder that is already open.
    if (quarantine.Get() < 0 || file.OpenAt(quarantine.Get(), CopyNameIn(item->QuarPath, folderPath),
                                            TextToPath(item->QuarPath)) != 0)
        return refuse(RestoreCheckMessage(rcQuarantinedFileMissing, shownName));
    const uid_t owner = haveInfo ? uid_t(info.Owner) : file.Facts().owner;
    const gid_t group = haveInfo ? gid_t(info.Group) : file.Facts().group;

    // Everything at the target is done with the owner's rights: root never writes where the owner
    // could not, and a folder on the way that is a link or that others may change is refused. The
    // database and the quarantine folder are used with this process's own rights, in between.
    std::optional<TFileSystemIdentity> identity;
    // First pass under the owner's identity: it only inspects the target and creates nothing.
    identity.emplace(owner, group);
    if (!identity->Ok())
        return refuse(RestoreCheckMessage(rcNoRights, shownName));
    QByteArray folderName, name;
    kg::platform::SplitPath(former, folderName, name);
    auto folderRefusal = [&](const QByteArray& problem) {
        return QCoreApplication::translate(
                   cContext, "\"%1\" is not restored: the folder \"%2\" on the way is a link, not a "
                             "folder, or belongs to or can be changed by someone other than root and "
                             "the file's owner.")
            .arg(kg::platform::EscapeForDisplay(shownName),
                 kg::platform::EscapeForDisplay(PathToText(problem)));
    };
    QByteArray problem;
    TFd existingFolder(OpenTrustedFolder(folderName, owner, false, &problem));
    // A folder that is a link, or that fails the check, refuses the restore. A missing folder
    // leaves problem empty and is allowed, since it is created later.
    if (existingFolder.Get() < 0 && !problem.isEmpty())
        return refuse(folderRefusal(problem));

    // 1. An existing file at the former path must be a plain file nobody has in use.
    bool hadFile = false;
    bool wasReadOnly = false;
    // A read-only existing file may be replaced, and the restored file then stays read-only. A
    // writable one must open for writing, which fails for example with ETXTBSY while it runs as a
    // program.
    if (existingFolder.Get() >= 0) {
        struct stat existing
        {
        };
        if (::fstatat(existingFolder.Get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            hadFile = true;
            wasReadOnly = (existing.st_mode & S_IWUSR) == 0;
            bool prepared = S_ISREG(existing.st_mode);
            if (prepared && !wasReadOnly) {
                const TFd fd(::openat(existingFolder.Get(), name.constData(),
                                      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                prepared = fd.Get() >= 0;
            }
            if (!prepared)
                return refuse(RestoreReplaceMessage(shownName));
        }
    }
    // The folder and the identity are dropped so that CheckRestore, the database and the dialog
    // run with this process's own rights.
    existingFolder.Reset();
    identity.reset();

    // 3. The checks.
    const TovraRestoreCheck check = CheckRestore(*item);
    if (check != rcOK)
        return refuse(RestoreCheckMessage(check, shownName));

    // 4. The user's word.
    bool skip = false;
    if (callback)
        callback->ConfirmRestore(this, item, singleItem, answer, skip);
    if (skip)
        return false;

    // 5. The copy must be the one that was quarantined; then it goes back with its facts.
    if (haveInfo && QString::fromLatin1(file.Sha256()) != info.Sha256) {
        if (callback) {
            failed = true;
            callback->ShowRestoreError(this, RestoreCheckMessage(rcUnexpected, shownName));
        }
        return false;
    }
    problem.clear();
    // Second pass under the owner's identity, this time for writing; missing folders are now
    // created with the owner's ids.
    identity.emplace(owner, group);
    if (!identity->Ok())
        return refuse(RestoreCheckMessage(rcNoRights, shownName));
    const TFd target(OpenTrustedFolder(folderName, owner, true, &problem));
    if (target.Get() < 0) {
        if (!problem.isEmpty())
            return refuse(folderRefusal(problem));
        // A failure other than a refused folder sets failed without showing a message.
        failed = true;
        return false;
    }
    // For example, a recorded 0644 with a read-only file present becomes 0444, and a recorded 0444
    // over a writable file becomes 0644.
    mode_t mode = haveInfo ? mode_t(info.Mode) : mode_t(S_IRUSR | S_IWUSR);
    if (hadFile && wasReadOnly)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (hadFile)
        mode |= S_IWUSR;
    const timespec times[2] = {FromNs(info.AccessTimeNs), FromNs(info.ModifyTimeNs)};
    // An existing file is replaced only when hadFile is set; otherwise the rename refuses to
    // overwrite. The times apply only when the info row was found.
    if (PlaceCopy(file.Fd(), target.Get(), name, hadFile, mode, &owner, &group, haveInfo ? times : nullptr) !=
        0) {
        failed = true;
        return false;
    }

    // The other names of the same file come back as links to it (or as copies where a link
    // cannot be made); a name that cannot come back keeps its entry and the copy.
    bool copyStillNeeded = false;
    std::vector<TovraAV2QuarantineItem*> placedNames;
    for (TovraAV2QuarantineItem* other : NamesOfSameFile(*item)) {
        QByteArray otherFolder, otherName;
        kg::platform::SplitPath(TextToPath(other->FileName()), otherFolder, otherName);
        const TFd to(
            ValidFileName(TextToPath(other->FileName())) ? OpenTrustedFolder(otherFolder, owner, true) : -1);
        bool placed = false;
        if (to.Get() >= 0) {
            // linkat adds another name for the restored file. If it fails for any reason other
            // than an existing name, a separate copy is written instead; an existing name leaves
            // that name in quarantine.
            placed = ::linkat(target.Get(), name.constData(), to.Get(), otherName.constData(), 0) == 0;
            if (!placed && errno != EEXIST)
                placed = PlaceCopy(file.Fd(), to.Get(), otherName, false, mode, &owner, &group,
                                   haveInfo ? times : nullptr) == 0;
        }
        if (placed) {
            ::fsync(to.Get());
            placedNames.push_back(other);
        } else {
            copyStillNeeded = true;
            if (callback)
                callback->ShowRestoreError(this, RestoreReplaceMessage(other->FileName()));
        }
    }
    // The identity ends before any database work. Names that were placed lose their entries, and
    // the copy is removed only when no remaining name still needs it. item's own entry is left for
    // the caller.
    identity.reset();
    for (TovraAV2QuarantineItem* other : placedNames)
        RemoveEntry(other);
    if (!copyStillNeeded) {
        file.SetMode(S_IRUSR | S_IWUSR);
        file.Remove();
    }
    return true;
}

void TovraAV2QuarantineTool::AfterRestore(TovraAV2QuarantineItem* item, qint32 answer, int& count)
{
    // An answer of 6 or 10 adds the restored path to the exclusions, when they are set, and counts
    // it; the entry is removed either way.
    if (answer == 6 || answer == 10) {
        if (fExclusions)
            fExclusions->AddExcludedFile(item->FileName());
        ++count;
    }
    RemoveEntry(item);
}

void TovraAV2QuarantineTool::RestoreRun(IAVQuarantineRestoreInterface* restore,
                                        const std::function<void(int& count)>& body)
{
    // RestoreBegin/RestoreEnd and SelfMove(true/false) bracket body. On an exception both closing
    // calls still run before it is rethrown, and RestoreEnd receives the count body had reached.
    int count = 0;
    if (restore) {
        restore->RestoreBegin(this);
        restore->GetParentWindow();
    }
    SelfMove(true);
    try {
        body(count);
    } catch (...) {
        SelfMove(false);
        if (restore)
            restore->RestoreEnd(this, count);
        throw;
    }
    SelfMove(false);
    if (restore)
        restore->RestoreEnd(this, count);
}

bool TovraAV2QuarantineTool::RestoreCheckedItems(IInterface* callback)
{
    auto* restore = Supports<IAVQuarantineRestoreInterface>(callback);
    fOverwriteAll = false;
    RestoreRun(restore, [&](int& count) {
        qint32 answer = 0;
        bool cancel = false;
        int checked = 0;
        for (int i = 0; i < fQuarItems->Count(); ++i)
            checked += fQuarItems->Item(i)->GetChecked() ? 1 : 0;
        // single is fixed from the checked count at the start; with exactly one checked entry,
        // that entry is treated as a single restore.
        const bool single = checked == 1;
        QSet<QString> passed;
        while (!cancel) {
            TovraAV2QuarantineItem* item = NextCheckedItem(passed);
            if (!item)
                break;
            if (!QuarantinedCopyExists(*item)) {
                // Without anyone to ask, an entry is never dropped: it is passed over.
                bool remove = restore != nullptr;
                if (restore)
                    restore->QuarantinedFileMissing(this, item, remove);
                // Removal still requires RefusalFor to pass. A callback that declines removal
                // cancels the whole run; a refused removal only passes the entry over.
                if (remove && RefusalFor(*item).isEmpty()) {
                    RemoveEntry(item);
                } else if (restore && !remove) {
                    cancel = true;
                } else {
                    passed.insert(item->Hash());
                }
                continue;
            }
            // Once overwrite-all has been granted, later occupied paths are not asked about again.
            bool doRestore = !FormerPathOccupied(*item) || fOverwriteAll;
            if (!doRestore) {
                // Without anyone to ask, an existing file is never replaced.
                bool overwrite = restore != nullptr;
                bool overwriteAll = false;
                if (restore)
                    restore->ConfirmOverwrite(this, item, cancel, overwrite, overwriteAll);
                if (cancel)
                    break;
                if (overwrite)
                    fOverwriteAll = overwriteAll;
                doRestore = overwrite;
            }
            if (doRestore) {
                bool failed = false;
                if (RestoreItem(item, single, answer, failed, restore)) {
                    AfterRestore(item, answer, count);
                    continue;
                }
                // RestoreFailed is asked only when RestoreItem has not already reported the
                // failure; an answer of false stops the run.
                if (!failed && restore) {
                    bool continueRestore = true;
                    restore->RestoreFailed(this, item, continueRestore);
                    cancel = !continueRestore;
                }
            }
            // Every entry that was neither restored nor removed goes into passed, so the loop
            // always ends.
            passed.insert(item->Hash());
        }
    });
    return true;
}

bool TovraAV2QuarantineTool::RestoreSelectedItem(TovraAV2QuarantineItem* item, IInterface* callback)
{
    auto* restore = Supports<IAVQuarantineRestoreInterface>(callback);
    // Nothing happens without a callback and an item; the answer from RestoreFailed is ignored
    // here, since only one item is involved.
    if (!restore || !item)
        return true;
    RestoreRun(restore, [&](int& count) {
        qint32 answer = 0;
        if (QuarantinedCopyExists(*item)) {
            bool proceed = true;
            if (FormerPathOccupied(*item)) {
                bool cancel = false;
                bool overwrite = true;
                restore->ConfirmOverwriteSingle(this, item, cancel, overwrite);
                // The restore goes ahead only when the user neither cancels nor refuses the
                // overwrite.
                proceed = !cancel && overwrite;
            }
            if (proceed) {
                bool failed = false;
                if (RestoreItem(item, true, answer, failed, restore)) {
                    AfterRestore(item, answer, count);
                } else if (!failed) {
                    bool continueRestore = true;
                    restore->RestoreFailed(this, item, continueRestore);
                }
            }
        } else {
            bool remove = true;
            restore->QuarantinedFileMissing(this, item, remove);
            if (remove && RefusalFor(*item).isEmpty())
                RemoveEntry(item);
        }
    });
    return true;
}
