#pragma once

#include <QString>

// The product family's folders. Computed on first use for the current platform root and held
// for the life of the process (a test that switches private roots gets fresh values). Every
// folder below is returned with a trailing "/" unless said otherwise.

// Shell special-folder identifiers the product asks for.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;

// The folder of the running program.
QString GetApplicationFolder();
// CSIDL_APPDATA + "ovra/"; created with all parents.
QString GetUserDataFolder();
// CSIDL_COMMON_APPDATA + "ovra/"; created with all parents.
QString GetCommonDataFolder();
// Program Files + "ovra/Common/Lib/" when that folder exists, else the installed package's private
// folder (the system folder + "keelguard/", /usr/lib/keelguard/) when it exists, else the
// per-user data folder. Never created.
QString GetSharedLibraryFolder();
// The common data folder + "TempResources/" when that folder exists, else empty.
QString GetTempResourcesFolder();
// The path of a special folder WITHOUT trailing separator, or empty for an unknown identifier.
QString GetSpecialFolder(int csidl);
// The 32-bit program files folder: "ProgramFilesDir (x86)" from the machine hive on a 64-bit
// system, else "ProgramFilesDir" (or CSIDL_PROGRAM_FILES when that names no folder).
QString GetProgramFilesFolder();
// "ProgramFilesDir" of the 64-bit view on a 64-bit system, else empty.
QString GetNativeProgramFilesFolder();

// Computes the folders and creates the per-user and common data folders (a start-up step).
void InitializeCommonPaths();
