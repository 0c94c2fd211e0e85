/*
 * Tests where the common paths resolve when every machine and user location is redirected into the
 * test's private platform root. InitializeCommonPaths has to create the user and common data
 * folders; special-folder ids map to fixed places under the root, and an id outside the table maps
 * to an empty string. The shared library folder and the Program Files folders are looked up in
 * order of preference. Creating folders or writing registry values during a test shows how each
 * lookup changes its answer.
 */
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraSystemInfo.h"
#include "platform/PlatformRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using kg::platform::MachinePath;

TEST(CommonPaths, DataFoldersAreCreatedInsideThePrivateRoot)
{
    const QString root = kg::platform::PrivateRoot();
    // Called before the checks below, so that the data folders already exist when the isDir checks
    // run.
    InitializeCommonPaths();
    // Folder results end with a slash, so callers can append file names directly.
    EXPECT_EQ(GetUserDataFolder(), kg::platform::DataHome() + QStringLiteral("/ovra/"));
    EXPECT_EQ(GetCommonDataFolder(), MachinePath(QStringLiteral("/var/lib")) + QStringLiteral("/ovra/"));
    for (const QString& folder : {GetUserDataFolder(), GetCommonDataFolder()}) {
        // Both data folders must lie inside the private root and must actually have been created,
        // not just named.
        EXPECT_TRUE(folder.startsWith(root + "/")) << folder.toStdString();
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    }
    EXPECT_EQ(GetApplicationFolder(), QCoreApplication::applicationDirPath() + "/");
}

TEST(CommonPaths, SpecialFoldersMapIntoThePrivateRoot)
{
    const QString root = kg::platform::PrivateRoot();
    // Each row gives a special-folder id and the path it must map to. The last row expects an
    // empty string for an id outside the others.
    const std::pair<int, QString> rows[] = {
        {CSIDL_APPDATA, kg::platform::DataHome()},
        {CSIDL_COMMON_APPDATA, root + QStringLiteral("/var/lib")},
        {CSIDL_PROGRAM_FILES, root + QStringLiteral("/opt")},
        {CSIDL_PROGRAM_FILES_COMMON, root + QStringLiteral("/opt/common")},
        {CSIDL_STARTUP, kg::platform::ConfigHome() + QStringLiteral("/autostart")},
        {CSIDL_COMMON_STARTUP, root + QStringLiteral("/etc/xdg/autostart")},
        {CSIDL_PERSONAL, kg::platform::HomeFolder() + QStringLiteral("/Documents")},
        {CSIDL_DESKTOPDIRECTORY, kg::platform::HomeFolder() + QStringLiteral("/Desktop")},
        {CSIDL_WINDOWS, root + QStringLiteral("/usr")},
        {CSIDL_SYSTEM, root + QStringLiteral("/usr/lib")},
        {0x7777, QString()},
    };
    for (const auto& [csidl, expected] : rows)
        EXPECT_EQ(GetSpecialFolder(csidl), expected) << csidl;
}

TEST(CommonPaths, SharedLibraryFolderFallsBackToTheUserDataFolder)
{
    // While neither candidate folder exists, the lookup falls back to the user data folder.
    EXPECT_EQ(GetSharedLibraryFolder(), GetUserDataFolder());
    // The installed package's folder comes before the user's, after Program Files.
    const QString installed = MachinePath(QStringLiteral("/usr/lib/keelguard")) + QStringLiteral("/");
    // Creating the installed package's library folder makes it the answer ahead of the user data
    // folder.
    ASSERT_TRUE(QDir().mkpath(installed));
    EXPECT_EQ(GetSharedLibraryFolder(), installed);
    const QString shared = MachinePath(QStringLiteral("/opt")) + QStringLiteral("/ovra/Common/Lib/");
    // The shared folder under Program Files wins once it exists, even with the package folder
    // present.
    ASSERT_TRUE(QDir().mkpath(shared));
    EXPECT_EQ(GetSharedLibraryFolder(), shared);
    // The lookups only check for folders; they never create a Common folder in the user data
    // folder.
    EXPECT_FALSE(QFileInfo::exists(GetUserDataFolder() + QStringLiteral("Common")));
}

TEST(CommonPaths, TempResourcesFolderOnlyWhenPresent)
{
    // The temporary resources folder is reported only once it exists; until then the result is an
    // empty string, not a path.
    EXPECT_EQ(GetTempResourcesFolder(), QString());
    ASSERT_TRUE(QDir().mkpath(GetCommonDataFolder() + QStringLiteral("TempResources")));
    EXPECT_EQ(GetTempResourcesFolder(), GetCommonDataFolder() + QStringLiteral("TempResources/"));
}

TEST(CommonPaths, ProgramFilesFoldersComeFromTheMachineHive)
{
    // The seeded machine paths stand for places inside the private root.
    const QString root = kg::platform::PrivateRoot();
    // Before any registry values are written, a 64-bit system reports the seeded /opt path for
    // both folders.
    if (IsWindows64()) {
        EXPECT_EQ(GetProgramFilesFolder(), MachinePath(QStringLiteral("/opt")) + "/");
        EXPECT_EQ(GetNativeProgramFilesFolder(), MachinePath(QStringLiteral("/opt")) + "/");
    } else {
        EXPECT_TRUE(GetProgramFilesFolder().startsWith(root + "/"));
    }

    const QString key = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion");
    const QString x86 = MachinePath(QStringLiteral("/opt/x86"));
    const QString native = MachinePath(QStringLiteral("/opt/native"));
    // Both values are written to the machine hive. Where that hive cannot be written, the test is
    // skipped rather than failed.
    if (!RegistryWriteString(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("ProgramFilesDir (x86)"), x86) ||
        !RegistryWriteString(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("ProgramFilesDir"), native))
        GTEST_SKIP() << "the machine hive is not writable here";
    if (IsWindows64()) {
        EXPECT_EQ(GetProgramFilesFolder(), x86 + "/");
        EXPECT_EQ(GetNativeProgramFilesFolder(), native + "/");
    } else {
        // A system that is not 64-bit has no separate native folder and reports an empty string.
        EXPECT_EQ(GetNativeProgramFilesFolder(), QString());
    }
}

} // namespace
