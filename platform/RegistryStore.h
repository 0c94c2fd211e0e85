#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The registry of the product, kept in SQLite hive files.
//
//   HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG  -> machine hive (root-owned, 0644)
//   HKEY_CLASSES_ROOT                                    -> HKEY_LOCAL_MACHINE\SOFTWARE\Classes
//   HKEY_CURRENT_USER                                    -> user hive under $XDG_CONFIG_HOME (0600)
//   the secret values under HKEY_LOCAL_MACHINE           -> secrets hive beside the machine hive
//     (IsSecretRegistryValue)                               (root's, 0600): only root reads or
//                                                           writes them; others find no value
//
// Our programs count as 32-bit programs on a 64-bit system: default-view access to
// HKLM\SOFTWARE\X lands in HKLM\SOFTWARE\WOW6432Node\X; KEY_WOW64_64KEY reaches the native key.
// Functions return Windows-style status codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND...).

// Handles are plain numbers: the predefined roots below and per-process open keys.
using HKEY = std::uintptr_t;
using REGSAM = quint32;
using LSTATUS = qint32;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;

constexpr quint32 REG_NONE = 0;
constexpr quint32 REG_SZ = 1;
constexpr quint32 REG_EXPAND_SZ = 2;
constexpr quint32 REG_BINARY = 3;
constexpr quint32 REG_DWORD = 4;
constexpr quint32 REG_DWORD_BIG_ENDIAN = 5;
constexpr quint32 REG_LINK = 6;
constexpr quint32 REG_MULTI_SZ = 7;
constexpr quint32 REG_RESOURCE_LIST = 8;
constexpr quint32 REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr quint32 REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr quint32 REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM DELETE_ACCESS = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr quint32 REG_OPTION_NON_VOLATILE = 0;
constexpr quint32 REG_CREATED_NEW_KEY = 1;
constexpr quint32 REG_OPENED_EXISTING_KEY = 2;

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_BADDB = 1009;
constexpr LSTATUS ERROR_CANTOPEN = 1011;
constexpr LSTATUS ERROR_CANTREAD = 1012;
constexpr LSTATUS ERROR_CANTWRITE = 1013;
constexpr LSTATUS ERROR_KEY_DELETED = 1018;

namespace kg::platform {

// Counts and longest lengths (in characters) of an open key.
struct TKeyInfo
{
    quint32 SubKeys = 0;
    quint32 MaxSubKeyLen = 0;
    quint32 Values = 0;
    quint32 MaxValueNameLen = 0;
    quint32 MaxValueLen = 0;
};

// Paths are backslash-separated; empty components (a trailing backslash) are ignored.
LSTATUS RegOpenKeyEx(HKEY key, const QString& subKey, quint32 options, REGSAM access, HKEY* result);
LSTATUS RegCreateKeyEx(HKEY key, const QString& subKey, quint32 reserved, quint32 options, REGSAM access,
                       HKEY* result, quint32* disposition);
LSTATUS RegCloseKey(HKEY key);

// With data null only type and size are returned. When the buffer is too small, *size receives
// the stored size and ERROR_MORE_DATA is returned.
LSTATUS RegQueryValueEx(HKEY key, const QString& valueName, quint32* type, void* data, quint32* size);
LSTATUS RegSetValueEx(HKEY key, const QString& valueName, quint32 type, const void* data, quint32 size);
LSTATUS RegDeleteValue(HKEY key, const QString& valueName);

// A key with subkeys cannot be deleted (ERROR_ACCESS_DENIED). viewFlags picks the view of the
// subkey path (KEY_WOW64_64KEY or KEY_WOW64_32KEY); RegDeleteKey uses the default view.
LSTATUS RegDeleteKeyEx(HKEY key, const QString& subKey, REGSAM viewFlags, quint32 reserved);
LSTATUS RegDeleteKey(HKEY key, const QString& subKey);

// Deletes a key with everything below it, children first, in the given view of the path. Stops at
// the first key that cannot be deleted and returns its status, so a caller learns why.
LSTATUS RegDeleteTree(HKEY root, const QString& path, REGSAM viewFlags);

// Subkeys enumerate in name order, values in creation order. capacity counts characters
// including the terminating NUL, as a Windows name buffer would; a longer name gives
// ERROR_MORE_DATA.
LSTATUS RegEnumKeyEx(HKEY key, quint32 index, QString* name, quint32 capacity);
LSTATUS RegEnumValue(HKEY key, quint32 index, QString* name, quint32 capacity, quint32* type, quint32* size);
LSTATUS RegQueryInfoKey(HKEY key, TKeyInfo* info);

// Reads the hive behind a key (a root or an open key) from one snapshot while the object lives:
// a sequence of reads then takes the hive's locks once instead of once per read. Other threads
// of the process wait for it to end; a write inside the scope ends the snapshot first.
class TRegistryReadScope final
{
public:
    explicit TRegistryReadScope(HKEY key);
    ~TRegistryReadScope();
    TRegistryReadScope(const TRegistryReadScope&) = delete;
    TRegistryReadScope& operator=(const TRegistryReadScope&) = delete;

private:
    void* fHive = nullptr;
};

// Whether a value under HKEY_LOCAL_MACHINE (key path in either view) is one of the secrets an
// administrator stores (the database credentials, the web update's passphrases and seed): those
// live in the secrets hive. Listing a key does not show them; a query by name does, for root.
bool IsSecretRegistryValue(const QString& keyPath, const QString& valueName);

// Hive file locations for the current platform root and user.
QString SecretsHivePath();
QString MachineHivePath();
QString UserHivePath();

// Text of a status code, for tools and logs. ERROR_BADDB means the hive file is damaged: it is
// neither read nor set up afresh in place. An operation that writes keeps a damaged hive file
// aside (a notice names where) and starts a new hive; the key form names the hive's file.
QString RegistryErrorText(LSTATUS status);
QString RegistryErrorText(LSTATUS status, HKEY key);

} // namespace kg::platform
