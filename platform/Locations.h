#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// Where the Windows notions of "special folder" and "drive" land on this system. Every location
// goes through PlatformRoot.h, so a private platform root holds all of them.
namespace kg::platform {

// The special folders the product asks for; the foundation maps shell folder identifiers onto
// these.
enum class TSpecialFolder
{
    sfAppData,        // $XDG_DATA_HOME (~/.local/share)
    sfLocalAppData,   // same as sfAppData: there is no roaming distinction here
    sfCommonAppData,  // /var/lib
    sfProgramFiles,   // /opt
    sfCommonFiles,    // /opt/common
    sfPersonal,       // the XDG documents folder (~/Documents)
    sfDesktop,        // the XDG desktop folder (~/Desktop)
    sfStartup,        // ~/.config/autostart
    sfCommonStartup,  // /etc/xdg/autostart
    sfPrograms,       // ~/.local/share/applications
    sfCommonPrograms, // /usr/share/applications
    sfWindows,        // /usr
    sfSystem,         // /usr/lib
    sfTemp,           // TempFolder()
};

// The path of a special folder, without trailing separator; never empty.
QString SpecialFolderPath(TSpecialFolder folder);

enum class TDriveKind
{
    dkFixed,  // a local file system holding files (disks, overlays of containers)
    dkRemote, // a network file system
    dkMemory, // a RAM disk (tmpfs, ramfs): files live there as on a disk, and so can malware
    dkPseudo, // kernel views (proc, sysfs, cgroup, devtmpfs...), never scanned
};

struct TDriveInfo
{
    QString rootPath; // the mount point, with trailing "/"
    QString device;
    QString fileSystem;
    TDriveKind kind = TDriveKind::dkPseudo;
};

// The mounted file systems of this process's mount table. Inside a private root that holds
// "<root>/proc/self/mounts", that file is read instead, so tests can lay out drives of their own
// (their mount points may name folders inside the private root).
std::vector<TDriveInfo> MountedDrives();
// Parses one mount table in /proc/self/mounts form; exposed for tests.
std::vector<TDriveInfo> ParseMountTable(const QByteArray& table);
// The root paths of every ready local drive and RAM disk (except those under /proc and /sys), in
// mount-table order, each with trailing "/".
QStringList FixedDriveRoots();

// A "drive part" is the root of an absolute path.
bool HasDrivePart(const QString& path);
// The mount point (with trailing "/") holding the path, or empty when the path is relative.
QString DriveOfPath(const QString& path);

struct TDiskSpace
{
    quint64 totalBytes = 0;
    quint64 freeBytes = 0;      // including the blocks reserved for root
    quint64 availableBytes = 0; // what the caller may still use
};
// Space of the file system holding the path; false when it cannot be queried.
bool DiskSpace(const QString& path, TDiskSpace& space);

} // namespace kg::platform
