#include "foundation/ovraCommonPaths.h"

#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraSystemInfo.h"
#include "platform/FolderTrust.h"
#include "platform/Locations.h"
#include "platform/PlatformRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

using kg::platform::TSpecialFolder;

const QString kCurrentVersionKey = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion");

QString WithTrailingSlash(const QString& path)
{
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return path;
    return path + QLatin1Char('/');
}

// The machine hive stores machine paths ("/opt"); inside a private root they stand for the
// same place under that root, so nothing outside it is ever written through them.
QString InsidePrivateRoot(const QString& path)
{
    const QString root = kg::platform::PrivateRoot();
    if (root.isEmpty() || !path.startsWith(QLatin1Char('/')) || path == root ||
        path.startsWith(root + QLatin1Char('/')))
        return path;
    return kg::platform::MachinePath(path);
}

// A product folder under a special folder; with the special folder unknown, the product folder
// sits directly under the root.
QString ProductFolderUnder(int csidl)
{
    return WithTrailingSlash(GetSpecialFolder(csidl)) + QStringLiteral("ovra/");
}

struct TFolders
{
    QString root; // the private root the values were computed for
    QString userData;
    QString commonData;
};

std::mutex gFoldersLock;
TFolders* gFolders = nullptr;

// The folders are fixed for a process; only a test that switches private roots sees new ones.
TFolders Folders()
{
    std::lock_guard<std::mutex> lock(gFoldersLock);
    const QString root = kg::platform::PrivateRoot();
    if (gFolders == nullptr || gFolders->root != root) {
        delete gFolders;
        gFolders =
            new TFolders{root, ProductFolderUnder(CSIDL_APPDATA), ProductFolderUnder(CSIDL_COMMON_APPDATA)};
        kg::platform::EnsureFolder(gFolders->userData, 0700);
        // Shared by every user of the product: refused (with a notice) when anyone but root
        // could change it; its sub-folders are checked where they are used.
        kg::platform::EnsureSharedFolder({gFolders->commonData, 0755, 0755});
    }
    return *gFolders;
}

} // namespace

QString GetApplicationFolder()
{
    QString path;
    if (QCoreApplication::instance() != nullptr)
        path = QCoreApplication::applicationDirPath();
    else
        path =
            QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
    return WithTrailingSlash(path);
}

QString GetUserDataFolder()
{
    return Folders().userData;
}

QString GetCommonDataFolder()
{
    return Folders().commonData;
}

QString GetSharedLibraryFolder()
{
    const QString programFiles = GetSpecialFolder(CSIDL_PROGRAM_FILES).trimmed();
    if (!programFiles.isEmpty()) {
        const QString folder = WithTrailingSlash(programFiles) + QStringLiteral("ovra/Common/Lib/");
        if (QFileInfo(folder).isDir())
            return folder;
    }
    // The Debian package keeps the graphics bundle and the component files beside its daemons.
    const QString system = GetSpecialFolder(CSIDL_SYSTEM);
    if (!system.isEmpty()) {
        const QString folder = WithTrailingSlash(system) + QStringLiteral("keelguard/");
        if (QFileInfo(folder).isDir())
            return folder;
    }
    return GetUserDataFolder();
}

QString GetTempResourcesFolder()
{
    const QString folder = GetCommonDataFolder() + QStringLiteral("TempResources/");
    return QFileInfo(folder).isDir() ? folder : QString();
}

QString GetSpecialFolder(int csidl)
{
    using kg::platform::SpecialFolderPath;
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
        return SpecialFolderPath(TSpecialFolder::sfDesktop);
    case CSIDL_PROGRAMS:
        return SpecialFolderPath(TSpecialFolder::sfPrograms);
    case CSIDL_PERSONAL:
        return SpecialFolderPath(TSpecialFolder::sfPersonal);
    case CSIDL_STARTUP:
        return SpecialFolderPath(TSpecialFolder::sfStartup);
    case CSIDL_COMMON_PROGRAMS:
        return SpecialFolderPath(TSpecialFolder::sfCommonPrograms);
    case CSIDL_COMMON_STARTUP:
        return SpecialFolderPath(TSpecialFolder::sfCommonStartup);
    case CSIDL_APPDATA:
        return SpecialFolderPath(TSpecialFolder::sfAppData);
    case CSIDL_LOCAL_APPDATA:
        return SpecialFolderPath(TSpecialFolder::sfLocalAppData);
    case CSIDL_COMMON_APPDATA:
        return SpecialFolderPath(TSpecialFolder::sfCommonAppData);
    case CSIDL_WINDOWS:
        return SpecialFolderPath(TSpecialFolder::sfWindows);
    case CSIDL_SYSTEM:
        return SpecialFolderPath(TSpecialFolder::sfSystem);
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
        return SpecialFolderPath(TSpecialFolder::sfProgramFiles);
    case CSIDL_PROGRAM_FILES_COMMON:
        return SpecialFolderPath(TSpecialFolder::sfCommonFiles);
    default:
        return {};
    }
}

QString GetProgramFilesFolder()
{
    if (IsWindows64())
        return WithTrailingSlash(InsidePrivateRoot(RegistryReadString(
            HKEY_LOCAL_MACHINE, kCurrentVersionKey, true, QStringLiteral("ProgramFilesDir (x86)"), {})));
    const QString stored = InsidePrivateRoot(RegistryReadString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, false,
                                                                QStringLiteral("ProgramFilesDir"), {}));
    if (!stored.isEmpty() && QFileInfo(stored).isDir())
        return WithTrailingSlash(stored);
    return WithTrailingSlash(GetSpecialFolder(CSIDL_PROGRAM_FILES));
}

QString GetNativeProgramFilesFolder()
{
    if (!IsWindows64())
        return {};
    return WithTrailingSlash(InsidePrivateRoot(RegistryReadString(
        HKEY_LOCAL_MACHINE, kCurrentVersionKey, true, QStringLiteral("ProgramFilesDir"), {})));
}

void InitializeCommonPaths()
{
    Folders();
}
