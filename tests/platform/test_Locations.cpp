/*
 * Tests drive discovery built on a mount table: parsing and classifying its entries, listing the
 * drives that hold files, and finding a path's drive from a table written into the private root.
 * They also cover free-space queries and where the well-known folders lie. SpecialFolderPath must
 * keep every folder inside PrivateRoot and follow the user-dirs file under ConfigHome.
 */
#include "platform/Locations.h"
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace kg::platform;

namespace {

// Nine lines: the garbage line is dropped and the two mounts on /data merge into one, leaving
// seven drives; \040 is the octal escape for a space.
const QByteArray kTable = "proc /proc proc rw,nosuid 0 0\n"
                          "/dev/sda1 / ext4 rw,relatime 0 0\n"
                          "tmpfs /run tmpfs rw 0 0\n"
                          "server:/export /mnt/net nfs4 rw 0 0\n"
                          "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
                          "/dev/sdc1 /data ext4 rw 0 0\n"
                          "/dev/sdd1 /data xfs rw 0 0\n"
                          "overlay /var/lib/x overlay rw 0 0\n"
                          "garbage\n";

TEST(ParseMountTable, ClassifiesAndDecodesEntries)
{
    const std::vector<TDriveInfo> drives = ParseMountTable(kTable);
    ASSERT_EQ(drives.size(), 7u);
    // Roots gain a trailing slash; proc is a pseudo drive, tmpfs is memory, nfs4 is remote, and
    // ext4, vfat, xfs and overlay are fixed.
    struct TExpected
    {
        const char* root;
        const char* fileSystem;
        TDriveKind kind;
    } const expected[] = {
        {"/proc/", "proc", TDriveKind::dkPseudo},         {"/", "ext4", TDriveKind::dkFixed},
        {"/run/", "tmpfs", TDriveKind::dkMemory},         {"/mnt/net/", "nfs4", TDriveKind::dkRemote},
        {"/media/My Disk/", "vfat", TDriveKind::dkFixed}, {"/data/", "xfs", TDriveKind::dkFixed},
        {"/var/lib/x/", "overlay", TDriveKind::dkFixed},
    };
    for (size_t i = 0; i < drives.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drives[i].rootPath, QString::fromUtf8(expected[i].root));
        EXPECT_EQ(drives[i].fileSystem, QString::fromUtf8(expected[i].fileSystem));
        EXPECT_EQ(drives[i].kind, expected[i].kind);
    }
    // The later mount on /data hides the earlier one.
    EXPECT_EQ(drives[5].device, QStringLiteral("/dev/sdd1"));
}

TEST(FixedDriveRoots, ListsReadyLocalDrivesOfThePrivateMountTable)
{
    const QString root = PrivateRoot();
    const QString diskA = root + QStringLiteral("/drives/a");
    const QString diskB = root + QStringLiteral("/drives/b c");
    QDir().mkpath(diskA);
    QDir().mkpath(diskB);
    // Five entries under the private root plus two kernel mounts: a and "b c" exist, missing does
    // not, net is remote and tmp is a RAM disk. The space in "b c" is written as \040 so the table
    // still splits into fields.
    const QByteArray table = "/dev/x " + QFile::encodeName(diskA) + " ext4 rw 0 0\n" + "/dev/y " +
                             QFile::encodeName(diskB).replace(" ", "\\040") + " ext4 rw 0 0\n" + "/dev/z " +
                             QFile::encodeName(root) + "/drives/missing ext4 rw 0 0\n" + "srv:/e " +
                             QFile::encodeName(root) + "/drives/net nfs rw 0 0\n" + "tmpfs " +
                             QFile::encodeName(root) + "/drives/tmp tmpfs rw 0 0\n" +
                             "tmpfs /sys/fs/cgroup tmpfs ro 0 0\nproc /proc proc rw 0 0\n";
    QDir().mkpath(root + QStringLiteral("/drives/tmp"));
    // Written at the machine path of the mount table, so the drive functions read this table
    // inside the private root.
    kg::test::WriteFile(MachinePath(QStringLiteral("/proc/self/mounts")), table);

    // A RAM disk holds files like a disk; the kernel's views stay out.
    EXPECT_EQ(FixedDriveRoots(), (QStringList{diskA + "/", diskB + "/", root + "/drives/tmp/"}));
    // A path maps to the root of the drive holding it; a drive root given without its slash still
    // matches itself.
    EXPECT_EQ(DriveOfPath(diskB + QStringLiteral("/sub/file")), diskB + "/");
    EXPECT_EQ(DriveOfPath(diskA), diskA + "/");
    // A path under no listed drive falls back to /, and a relative path has no drive.
    EXPECT_EQ(DriveOfPath(QStringLiteral("/elsewhere")), QStringLiteral("/"));
    EXPECT_EQ(DriveOfPath(QStringLiteral("relative/path")), QString());
}

TEST(Drives, DrivePartAndFreeSpace)
{
    EXPECT_TRUE(HasDrivePart(QStringLiteral("/a")));
    EXPECT_FALSE(HasDrivePart(QStringLiteral("a/b")));
    EXPECT_FALSE(HasDrivePart(QString()));
    TDiskSpace space;
    ASSERT_TRUE(DiskSpace(PrivateRoot(), space));
    EXPECT_GT(space.totalBytes, 0u);
    // Free space counts blocks reserved for root and available space does not, so free is never
    // below available.
    EXPECT_GE(space.freeBytes, space.availableBytes);
    EXPECT_FALSE(DiskSpace(PrivateRoot() + QStringLiteral("/missing"), space));
}

TEST(SpecialFolderPath, EveryFolderLivesInsideThePrivateRoot)
{
    const QString root = PrivateRoot();
    // Walks every value up to sfTemp, taken as the last one; each path must lie inside the root
    // with no trailing slash.
    for (int i = 0; i <= static_cast<int>(TSpecialFolder::sfTemp); ++i) {
        const QString path = SpecialFolderPath(static_cast<TSpecialFolder>(i));
        EXPECT_TRUE(path.startsWith(root + "/")) << i << " " << path.toStdString();
        EXPECT_FALSE(path.endsWith(QLatin1Char('/'))) << i;
    }
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfProgramFiles), root + QStringLiteral("/opt"));
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfCommonAppData), root + QStringLiteral("/var/lib"));
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfStartup), ConfigHome() + QStringLiteral("/autostart"));
}

TEST(SpecialFolderPath, UserFoldersFollowTheXdgUserDirsFile)
{
    // Without a user-dirs file the desktop is Desktop in the home folder; once the file is
    // written, $HOME is expanded and the comment line is skipped.
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfDesktop), HomeFolder() + QStringLiteral("/Desktop"));
    kg::test::WriteFile(
        ConfigHome() + QStringLiteral("/user-dirs.dirs"),
        "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfDesktop), HomeFolder() + QStringLiteral("/Schreibtisch"));
    EXPECT_EQ(SpecialFolderPath(TSpecialFolder::sfPersonal), HomeFolder() + QStringLiteral("/Dokumente"));
}

} // namespace
