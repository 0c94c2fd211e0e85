/*
 * Maps Windows-style special folders and drives onto this system's paths and mount table. Special
 * folders come from the XDG data and config homes, the user-dirs file, or fixed machine paths
 * passed through MachinePath. Drives come from parsing the mount table into one record per mount
 * point, classed by file system type. FixedDriveRoots and DriveOfPath read the mount table again
 * on every call through MountedDrives, and DiskSpace asks statvfs about a single path.
 */
#include "platform/Locations.h"

#include "platform/PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sys/statvfs.h>
#include <unistd.h>

namespace kg::platform {

namespace {

// "$HOME/Desktop" style entries of the XDG user-dirs file, resolved against the (private) home.
QString XdgUserFolder(const char* key, const QString& fallbackName)
{
    const QString home = HomeFolder();
    QFile file(ConfigHome() + QStringLiteral("/user-dirs.dirs"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QByteArray prefix = QByteArray(key) + '=';
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            // Lines are trimmed first, so indented entries still match. A line only counts when
            // the key is followed directly by "=". For example, XDG_DESKTOP_DIR="$HOME/Desktop"
            // becomes home + "/Desktop" once the quotes are dropped.
            if (!line.startsWith(prefix))
                continue;
            QString value = QString::fromUtf8(line.mid(prefix.size()));
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            if (value.startsWith(QLatin1String("$HOME")))
                value = home + value.mid(5);
            // A value that is still relative after the $HOME substitution is skipped and the
            // search goes on with the later lines.
            if (QDir::isAbsolutePath(value))
                return QDir::cleanPath(value);
        }
    }
    // No file, no matching key or no absolute value all give the fallback name under the home
    // folder.
    return home + QLatin1Char('/') + fallbackName;
}

// Kernel views and in-memory file systems; KindOf tells the RAM disks (tmpfs, ramfs) apart.
const QSet<QString>& PseudoFileSystems()
{
    // tmpfs and ramfs are in this set too, but KindOf tests them first, so they come out as
    // dkMemory.
    static const QSet<QString> names{
        QStringLiteral("proc"),        QStringLiteral("sysfs"),       QStringLiteral("cgroup"),
        QStringLiteral("cgroup2"),     QStringLiteral("devpts"),      QStringLiteral("devtmpfs"),
        QStringLiteral("tmpfs"),       QStringLiteral("ramfs"),       QStringLiteral("securityfs"),
        QStringLiteral("debugfs"),     QStringLiteral("tracefs"),     QStringLiteral("pstore"),
        QStringLiteral("bpf"),         QStringLiteral("mqueue"),      QStringLiteral("hugetlbfs"),
        QStringLiteral("configfs"),    QStringLiteral("fusectl"),     QStringLiteral("autofs"),
        QStringLiteral("binfmt_misc"), QStringLiteral("efivarfs"),    QStringLiteral("selinuxfs"),
        QStringLiteral("nsfs"),        QStringLiteral("rpc_pipefs"),  QStringLiteral("nfsd"),
        QStringLiteral("squashfs"),    QStringLiteral("fuse.portal"), QStringLiteral("fuse.gvfsd-fuse"),
        QStringLiteral("fuse.lxcfs"),  QStringLiteral("none"),
    };
    return names;
}

const QSet<QString>& RemoteFileSystems()
{
    static const QSet<QString> names{
        QStringLiteral("nfs"),         QStringLiteral("nfs4"),      QStringLiteral("cifs"),
        QStringLiteral("smb3"),        QStringLiteral("smbfs"),     QStringLiteral("ncpfs"),
        QStringLiteral("afs"),         QStringLiteral("ceph"),      QStringLiteral("9p"),
        QStringLiteral("glusterfs"),   QStringLiteral("davfs"),     QStringLiteral("fuse.sshfs"),
        QStringLiteral("fuse.rclone"), QStringLiteral("fuse.s3fs"), QStringLiteral("fuse.glusterfs"),
    };
    return names;
}

TDriveKind KindOf(const QString& fileSystem)
{
    // This order matters: tested after the pseudo set, a RAM disk would be classed dkPseudo. Any
    // type in neither set, such as ext4 or overlay, counts as dkFixed.
    if (fileSystem == QLatin1String("tmpfs") || fileSystem == QLatin1String("ramfs"))
        return TDriveKind::dkMemory;
    if (PseudoFileSystems().contains(fileSystem))
        return TDriveKind::dkPseudo;
    if (RemoteFileSystems().contains(fileSystem))
        return TDriveKind::dkRemote;
    return TDriveKind::dkFixed;
}

// The mount table escapes blanks, tabs, newlines and backslashes as three-digit octal.
QString DecodeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        // An escape needs three digits after the backslash. "/mnt/my\040disk" becomes "/mnt/my
        // disk", since octal 040 is 32, a blank. A backslash without three octal digits is copied
        // as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    // The bytes are turned into a QString with Qt's local file-name encoding.
    return QFile::decodeName(out);
}

QString WithTrailingSlash(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

} // namespace

QString SpecialFolderPath(TSpecialFolder folder)
{
    switch (folder) {
    case TSpecialFolder::sfAppData:
    case TSpecialFolder::sfLocalAppData:
        return DataHome();
    case TSpecialFolder::sfCommonAppData:
        return MachinePath(QStringLiteral("/var/lib"));
    case TSpecialFolder::sfProgramFiles:
        return MachinePath(QStringLiteral("/opt"));
    case TSpecialFolder::sfCommonFiles:
        return MachinePath(QStringLiteral("/opt/common"));
    case TSpecialFolder::sfPersonal:
        return XdgUserFolder("XDG_DOCUMENTS_DIR", QStringLiteral("Documents"));
    case TSpecialFolder::sfDesktop:
        return XdgUserFolder("XDG_DESKTOP_DIR", QStringLiteral("Desktop"));
    case TSpecialFolder::sfStartup:
        return ConfigHome() + QStringLiteral("/autostart");
    case TSpecialFolder::sfCommonStartup:
        return MachinePath(QStringLiteral("/etc/xdg/autostart"));
    case TSpecialFolder::sfPrograms:
        return DataHome() + QStringLiteral("/applications");
    case TSpecialFolder::sfCommonPrograms:
        return MachinePath(QStringLiteral("/usr/share/applications"));
    case TSpecialFolder::sfWindows:
        return MachinePath(QStringLiteral("/usr"));
    case TSpecialFolder::sfSystem:
        return MachinePath(QStringLiteral("/usr/lib"));
    case TSpecialFolder::sfTemp:
        return TempFolder();
    }
    // Only reached for a value outside the enumerators, which the switch does not cover.
    return TempFolder();
}

std::vector<TDriveInfo> ParseMountTable(const QByteArray& table)
{
    std::vector<TDriveInfo> drives;
    QHash<QString, size_t> byRoot;
    for (const QByteArray& rawLine : table.split('\n')) {
        // simplified() folds runs of whitespace into single blanks. Blanks inside a field are
        // octal-escaped, so splitting on " " keeps each field whole.
        const QList<QByteArray> fields = rawLine.simplified().split(' ');
        // Device, mount point and type are needed. A blank line yields one empty field and is
        // skipped.
        if (fields.size() < 3 || fields[0].startsWith('#'))
            continue;
        TDriveInfo drive;
        drive.device = DecodeMountField(fields[0]);
        // "/mnt/data/" and "/mnt/data" both end up as "/mnt/data/", and "/" stays "/". The same
        // mount point therefore always gives the same key.
        drive.rootPath = WithTrailingSlash(QDir::cleanPath(DecodeMountField(fields[1])));
        drive.fileSystem = QString::fromLatin1(fields[2]);
        drive.kind = KindOf(drive.fileSystem);
        // A relative mount point such as "none" becomes "none/" and is dropped here.
        if (!drive.rootPath.startsWith(QLatin1Char('/')))
            continue;
        // A later mount on the same point hides the earlier one.
        const auto found = byRoot.constFind(drive.rootPath);
        if (found != byRoot.constEnd()) {
            // The later mount's device and type overwrite the entry in place. The mount point
            // keeps the position of its first appearance.
            drives[*found] = drive;
            continue;
        }
        byRoot.insert(drive.rootPath, drives.size());
        drives.push_back(drive);
    }
    return drives;
}

std::vector<TDriveInfo> MountedDrives()
{
    QString tablePath = QStringLiteral("/proc/self/mounts");
    const QString privateTable = MachinePath(tablePath);
    // The private table is only used when it actually exists; otherwise the process's real mount
    // table is read.
    if (HasPrivateRoot() && QFileInfo::exists(privateTable))
        tablePath = privateTable;
    QFile file(tablePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report size 0, so read until the end instead of by size.
    return ParseMountTable(file.readAll());
}

QStringList FixedDriveRoots()
{
    QStringList roots;
    for (const TDriveInfo& drive : MountedDrives()) {
        // A RAM disk under the kernel's views (cgroup folders of older systems) is one of them.
        const bool kernelView = drive.rootPath.startsWith(QLatin1String("/proc/")) ||
                                drive.rootPath.startsWith(QLatin1String("/sys/"));
        // A tmpfs at "/tmp/" is kept, while one at "/sys/fs/cgroup/" and any nfs or proc mount are
        // skipped.
        if (drive.kind != TDriveKind::dkFixed && (drive.kind != TDriveKind::dkMemory || kernelView))
            continue;
        const QByteArray native = QFile::encodeName(drive.rootPath);
        // Roots the caller cannot read and enter are left out.
        if (::access(native.constData(), R_OK | X_OK) == 0)
            roots.append(drive.rootPath);
    }
    return roots;
}

bool HasDrivePart(const QString& path)
{
    return path.startsWith(QLatin1Char('/'));
}

QString DriveOfPath(const QString& path)
{
    if (!HasDrivePart(path))
        return {};
    const QString target = WithTrailingSlash(QDir::cleanPath(path));
    // Starting from "/" means a path under no listed mount, or an empty mount table, still gives
    // "/".
    QString best = QStringLiteral("/");
    for (const TDriveInfo& drive : MountedDrives()) {
        // Longest match wins. Both sides end in "/", so "/mnt/data2/x/" does not match
        // "/mnt/data/". With mounts "/" and "/mnt/data/", the path "/mnt/data/x" gives
        // "/mnt/data/".
        if (target.startsWith(drive.rootPath) && drive.rootPath.size() > best.size())
            best = drive.rootPath;
    }
    return best;
}

bool DiskSpace(const QString& path, TDiskSpace& space)
{
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // The block counts are in fragment-size units. f_bsize is used instead only when the fragment
    // size is reported as 0.
    const quint64 unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    // Each count is widened to 64 bits before multiplying, so large file systems do not overflow a
    // narrower field type.
    space.totalBytes = static_cast<quint64>(info.f_blocks) * unit;
    space.freeBytes = static_cast<quint64>(info.f_bfree) * unit;
    space.availableBytes = static_cast<quint64>(info.f_bavail) * unit;
    return true;
}

} // namespace kg::platform
