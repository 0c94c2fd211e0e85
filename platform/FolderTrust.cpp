/*
 * Decides whether a folder may be trusted, by checking it and each folder above it with lstat and
 * stat for type, owner and write bits. Group write is accepted for the product group. That group
 * is read from the machine's group database, or inside a private root from the root's own group
 * file. SharedFolderProblem and FolderWritableByOthers return a sentence naming the first fault,
 * or an empty string when there is none. CheckSharedFolder turns that into a bool and reports each
 * distinct reason only once per process, through a mutex-guarded set. EnsureSharedFolder creates a
 * missing folder with the expected group and mode before running the same check.
 */
#include "platform/FolderTrust.h"

#include "platform/Notices.h"
#include "platform/PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kg::platform {

namespace {

// found stays false when there is no product group; members are the user names from the entry's
// fourth field.
struct TGroupEntry
{
    bool found = false;
    gid_t gid = 0;
    QStringList members;
};

// The product group's line of a group file in /etc/group form.
TGroupEntry GroupFromFile(const QString& path)
{
    TGroupEntry entry;
    QFile file(path);
    // An unreadable or missing group file means no product group.
    if (!file.open(QIODevice::ReadOnly))
        return entry;
    const QByteArray name = ProductGroupName().toUtf8();
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Fields are name:password:gid:members, so "keelguard:x:990:a,b" gives gid 990 and members
        // a and b; lines with fewer than three fields or another name are skipped.
        const QList<QByteArray> fields = line.trimmed().split(':');
        if (fields.size() < 3 || fields[0] != name)
            continue;
        bool ok = false;
        const uint gid = fields[2].toUInt(&ok);
        // A line with a non-numeric gid is skipped, so a later valid line for the same name can
        // still be used.
        if (!ok)
            continue;
        entry.found = true;
        entry.gid = gid_t(gid);
        if (fields.size() > 3)
            for (const QByteArray& member : fields[3].split(','))
                if (!member.isEmpty())
                    entry.members.append(QString::fromUtf8(member));
        // Only the first valid line for the name counts.
        return entry;
    }
    return entry;
}

TGroupEntry GroupFromDatabase()
{
    TGroupEntry entry;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the 16384-byte starting size.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    group result{};
    group* found = nullptr;
    const QByteArray name = ProductGroupName().toUtf8();
    // getgrnam_r answers ERANGE when the buffer is too small, so the buffer is doubled until the
    // entry fits. Any other failure leaves found null, which is treated as no group.
    while (::getgrnam_r(name.constData(), &result, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return entry;
    entry.found = true;
    entry.gid = found->gr_gid;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        entry.members.append(QString::fromUtf8(*member));
    return entry;
}

// Inside a private root the machine's group database is never consulted: whether the package is
// installed on the machine must not change what happens in the root. Its own group file (or
// none: no product group) stands for it.
TGroupEntry ProductGroup()
{
    if (HasPrivateRoot())
        return GroupFromFile(MachinePath(QStringLiteral("/etc/group")));
    return GroupFromDatabase();
}

QString Octal(mode_t mode)
{
    // Type bits are masked off and the rest is padded to four octal digits: 040755 gives "0755",
    // 041777 gives "1777".
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

QString OwnerName(uid_t uid)
{
    const TUserEntry entry = LookupUserEntry(uid);
    return entry.found ? entry.name : QStringLiteral("uid %1").arg(uid);
}

QString GroupName(gid_t gid)
{
    gid_t product = 0;
    // The product gid is named first, so inside a private root it gets its name from the root's
    // group file rather than the machine's database.
    if (ProductGroupId(&product) && product == gid)
        return ProductGroupName();
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    group result{};
    group* found = nullptr;
    while (::getgrgid_r(gid, &result, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found != nullptr)
        return QString::fromUtf8(found->gr_name);
    return QStringLiteral("gid %1").arg(gid);
}

// What is wrong with one folder on the way (empty: nothing).
QString FolderFault(const struct stat& info, bool productGroupExists, gid_t productGroup, bool ownerOnly)
{
    const uid_t self = ::geteuid();
    const bool privateRoot = HasPrivateRoot();
    // The owner must be root or the caller. A world-writable folder passes only when it is sticky
    // and owned by root, or by the caller inside a private root.
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != 0 && info.st_uid != self)
        return QStringLiteral("it belongs to %1").arg(OwnerName(info.st_uid));
    if ((info.st_mode & S_IWOTH) != 0) {
        // Like /tmp: everybody adds, nobody removes another's entries, the owner is trusted.
        const bool trustedOwner = info.st_uid == 0 || (privateRoot && info.st_uid == self);
        if ((info.st_mode & S_ISVTX) == 0 || !trustedOwner)
            return QStringLiteral("others may write to it");
        return {};
    }
    // Group write passes unchecked only when ownerOnly is false and the folder's group is the
    // existing product group. For example, 0775 root:keelguard passes when ownerOnly is false but
    // fails when it is true.
    if ((info.st_mode & S_IWGRP) != 0 && (ownerOnly || !productGroupExists || info.st_gid != productGroup)) {
        // Sticky and root's: members add entries, nobody renames another's.
        const bool trustedOwner = info.st_uid == 0 || (privateRoot && info.st_uid == self);
        // With ownerOnly false, write access for any other group is a fault. With ownerOnly true,
        // it is accepted only when the folder is sticky and has a trusted owner.
        if (!ownerOnly || (info.st_mode & S_ISVTX) == 0 || !trustedOwner)
            return QStringLiteral("the group %1 may write to it").arg(GroupName(info.st_gid));
    }
    return {};
}

std::mutex& ReportedLock()
{
    // Allocated on first use and never destroyed, so reports made while static objects are being
    // destroyed at exit still find the lock.
    static auto* lock = new std::mutex;
    return *lock;
}

QSet<QString>& Reported()
{
    static auto* reported = new QSet<QString>;
    return *reported;
}

// Always returns false and always fills problem. The notice is sent only the first time a given
// reason text is seen, by any thread.
bool Refuse(const QString& reason, QString* problem)
{
    if (problem)
        *problem = reason;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(ReportedLock());
        if (!Reported().contains(reason)) {
            Reported().insert(reason);
            first = true;
        }
    }
    // The notice is sent after the lock is released, so the lock is never held during
    // ReportNotice.
    if (first)
        ReportNotice(reason);
    return false;
}

} // namespace

QString ProductGroupName()
{
    return QStringLiteral("keelguard");
}

bool ProductGroupId(gid_t* gid)
{
    const TGroupEntry entry = ProductGroup();
    if (entry.found && gid)
        *gid = entry.gid;
    return entry.found;
}

bool IsProductGroupMember(uid_t uid, gid_t gid, const std::vector<gid_t>& supplementaryGroups)
{
    const TGroupEntry entry = ProductGroup();
    if (!entry.found)
        return false;
    if (gid == entry.gid || std::find(supplementaryGroups.begin(), supplementaryGroups.end(), entry.gid) !=
                                supplementaryGroups.end())
        return true;
    // Listed in the group database, though its process has not picked the group up yet (a user
    // added to the group since logging in).
    const TUserEntry user = LookupUserEntry(uid);
    // Also accepts the product group as the user's primary group in the user database.
    return user.found && (entry.members.contains(user.name) || user.gid == entry.gid);
}

QString SharedFolderProblem(const TSharedFolder& folder)
{
    gid_t productGroup = 0;
    const bool grouped = ProductGroupId(&productGroup);
    const QString path = QDir::cleanPath(folder.path);
    // ownerOnly expects the caller as owner with plainMode. Otherwise the folder must be owned by
    // root, with the product group and groupMode when that group exists, else with plainMode.
    const QString expected =
        folder.ownerOnly
            ? QStringLiteral("owner %1, mode %2").arg(OwnerName(::geteuid()), Octal(folder.plainMode))
        : grouped
            ? QStringLiteral("owner root, group %1, mode %2").arg(ProductGroupName(), Octal(folder.groupMode))
            : QStringLiteral("owner root, mode %1").arg(Octal(folder.plainMode));
    const QString rules =
        QStringLiteral(" (writable by others only when sticky and owned by root, by its group "
                       "only when that is %1)")
            .arg(ProductGroupName());

    const auto refusal = [&](const QString& fault) {
        return QStringLiteral("the folder %1 is not used: %2; expected %3%4")
            .arg(path, fault, expected, rules);
    };
    struct stat info = {};
    // lstat, so a link at the path itself is reported rather than followed.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("the folder %1 cannot be used: %2; expected %3")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)), expected);
    if (S_ISLNK(info.st_mode))
        return refusal(QStringLiteral("it is a link"));
    QString fault = FolderFault(info, grouped, productGroup, folder.ownerOnly);
    // FolderFault accepts root's folders, and sticky group-writable ones, for ownerOnly; these
    // checks tighten ownerOnly to the caller as owner with no group or other write bit at all.
    if (fault.isEmpty() && folder.ownerOnly && info.st_uid != ::geteuid())
        fault = QStringLiteral("it belongs to %1").arg(OwnerName(info.st_uid));
    else if (fault.isEmpty() && folder.ownerOnly && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fault = QStringLiteral("others may write to it");
    if (!fault.isEmpty())
        return refusal(
            QStringLiteral("%1 (owner %2, mode %3)").arg(fault, OwnerName(info.st_uid), Octal(info.st_mode)));

    // Whoever may rename a folder above it may put another folder in its place.
    const QString root = PrivateRoot();
    const bool insideRoot = !root.isEmpty() && path.startsWith(root + QLatin1Char('/'));
    QString parent = path;
    // Walks up with stat, which follows links. For /r/a/b under the private root /r, the walk
    // checks /r/a and then /r and stops there; outside a root it continues up to and including
    // "/".
    while (parent != QLatin1String("/") && !(insideRoot && parent == root)) {
        parent = QFileInfo(parent).path();
        struct stat above = {};
        if (::stat(QFile::encodeName(parent).constData(), &above) != 0)
            return QStringLiteral("the folder %1 cannot be used: its parent %2 cannot be read")
                .arg(path, parent);
        const QString aboveFault = FolderFault(above, grouped, productGroup, folder.ownerOnly);
        if (!aboveFault.isEmpty())
            return refusal(QStringLiteral("in its parent %1 %2 (owner %3, mode %4)")
                               .arg(parent, aboveFault, OwnerName(above.st_uid), Octal(above.st_mode)));
    }
    return {};
}

QString FolderWritableByOthers(const QString& path, const std::vector<uid_t>& trustedOwners)
{
    const QString clean = QDir::cleanPath(path);
    const bool privateRoot = HasPrivateRoot();
    // Trusted owners are root, the caller inside a private root, and the listed uids.
    const auto trusted = [&](uid_t uid) {
        return uid == 0 || (privateRoot && uid == ::geteuid()) ||
               std::find(trustedOwners.begin(), trustedOwners.end(), uid) != trustedOwners.end();
    };
    const auto describe = [](const QString& folder, const QString& fault, const struct stat& info) {
        return QStringLiteral("the folder %1 %2 (owner %3, mode %4)")
            .arg(folder, fault, OwnerName(info.st_uid), Octal(info.st_mode));
    };
    struct stat info = {};
    if (::lstat(QFile::encodeName(clean).constData(), &info) != 0)
        return QStringLiteral("the folder %1 cannot be read: %2")
            .arg(clean, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("the folder %1 is a link").arg(clean);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(clean);
    if (!trusted(info.st_uid))
        return describe(clean, QStringLiteral("belongs to %1").arg(OwnerName(info.st_uid)), info);
    // The folder itself may not be world-writable even when sticky; group write is allowed only
    // for gid 0.
    if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0))
        return describe(clean, QStringLiteral("may be written by others"), info);

    // Whoever may rename a folder above it may put another folder in its place.
    const QString root = PrivateRoot();
    const bool insideRoot = !root.isEmpty() && clean.startsWith(root + QLatin1Char('/'));
    QString parent = clean;
    while (parent != QLatin1String("/") && !(insideRoot && parent == root)) {
        parent = QFileInfo(parent).path();
        struct stat above = {};
        if (::stat(QFile::encodeName(parent).constData(), &above) != 0)
            return QStringLiteral("the folder %1 cannot be read").arg(parent);
        if (!trusted(above.st_uid))
            return describe(parent, QStringLiteral("belongs to %1").arg(OwnerName(above.st_uid)), above);
        // A parent that others may write is accepted only when sticky and owned by root, or by the
        // caller inside a private root.
        const bool sticky = (above.st_mode & S_ISVTX) != 0 &&
                            (above.st_uid == 0 || (privateRoot && above.st_uid == ::geteuid()));
        const bool othersWrite =
            (above.st_mode & S_IWOTH) != 0 || ((above.st_mode & S_IWGRP) != 0 && above.st_gid != 0);
        if (othersWrite && !sticky)
            return describe(parent, QStringLiteral("may be written by others"), above);
    }
    return {};
}

bool CheckSharedFolder(const TSharedFolder& folder, QString* problem)
{
    const QString reason = SharedFolderProblem(folder);
    if (reason.isEmpty()) {
        if (problem)
            problem->clear();
        return true;
    }
    // A missing folder is nothing to distrust: whoever needed it reports that it is missing.
    struct stat info = {};
    // A missing folder returns false with the reason but sends no notice. Any other lstat failure,
    // or an existing faulty folder, goes to Refuse.
    if (::lstat(QFile::encodeName(folder.path).constData(), &info) != 0 && errno == ENOENT) {
        if (problem)
            *problem = reason;
        return false;
    }
    return Refuse(reason, problem);
}

bool EnsureSharedFolder(const TSharedFolder& folder, QString* problem)
{
    const QString path = QDir::cleanPath(folder.path);
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    // Only a missing path is created; anything already there goes straight to the check.
    if (::lstat(native.constData(), &info) != 0 && errno == ENOENT) {
        gid_t productGroup = 0;
        const bool grouped = !folder.ownerOnly && ProductGroupId(&productGroup);
        mode_t mode = grouped ? folder.groupMode : folder.plainMode;
        // Outside a private root, FolderFault accepts a world-writable folder only when root owns
        // it. A folder made world-writable by a non-root caller would be refused, so the mode is
        // narrowed to 0755.
        if (!grouped && ::geteuid() != 0 && !HasPrivateRoot() && (mode & S_IWOTH) != 0)
            mode = 0755;
        EnsureFolder(QFileInfo(path).path(), 0755);
        // Created as 0700 and then given its group and mode, so it is never briefly open with the
        // wrong group. If mkdir fails, for example because another process made the folder first,
        // the code falls through to the check.
        if (::mkdir(native.constData(), 0700) == 0) {
            // Set up while still private to us, so nobody meets it half made.
            if (grouped && ::chown(native.constData(), uid_t(-1), productGroup) != 0)
                mode &= ~mode_t(S_IWGRP | S_ISGID); // not ours to give to the group
            ::chmod(native.constData(), mode);
        }
    }
    // A folder just created still goes through the same check as an existing one.
    return CheckSharedFolder(folder, problem);
}

} // namespace kg::platform
