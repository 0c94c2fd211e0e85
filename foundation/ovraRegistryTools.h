#pragma once

#include "foundation/ovraDateTime.h"
#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

// Registry access of the whole product.
//
//   one-shot functions (RegistryReadString, RegistryWriteInteger...)
//        |  make, use and free one
//        v
//   TovraRegistry  --extends-->  TRegistry (root, current key, access mask, typed reads/writes)
//        |
//        v
//   kg::platform registry store (hive files)
//
// Writes and deletes that fail directly (an ordinary user under HKEY_LOCAL_MACHINE) are retried
// through the registry broker, a root service that performs them for the product's own keys.

// Raised by the typed reads and writes of the registry-key classes.
class ERegistryException : public std::runtime_error
{
public:
    explicit ERegistryException(const QString& message);
    QString Message() const { return fMessage; }

private:
    QString fMessage;
};

enum class TRegDataType
{
    rdUnknown,
    rdString,
    rdExpandString,
    rdInteger,
    rdBinary
};

struct TRegKeyInfo
{
    int NumSubKeys = 0;
    int MaxSubKeyLen = 0;
    int NumValues = 0;
    int MaxValueLen = 0;
    int MaxDataLen = 0;
};

// The general registry-key class: a root, the open key and its path, and the access mask every
// open is made with.
class TRegistry
{
public:
    TRegistry();
    explicit TRegistry(REGSAM access);
    virtual ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return fRootKey; }
    void SetRootKey(HKEY value);
    HKEY CurrentKey() const { return fCurrentKey; }
    QString CurrentPath() const { return fCurrentPath; }
    REGSAM Access() const { return fAccess; }
    void SetAccess(REGSAM value) { fAccess = value; }

    void CloseKey();
    bool ValueExists(const QString& name);
    bool DeleteValue(const QString& name);
    bool GetKeyInfo(TRegKeyInfo& value);
    TRegDataType GetDataType(const QString& valueName);

    // These raise ERegistryException on a missing value, a wrong type or a wrong size.
    bool ReadBool(const QString& name);
    qint32 ReadInteger(const QString& name);
    TDateTime ReadDate(const QString& name);
    void WriteInteger(const QString& name, qint32 value);
    void WriteBinaryData(const QString& name, const void* buffer, int bufSize);

protected:
    void ChangeKey(HKEY value, const QString& path);
    // The open key for a relative path, the root for an absolute one.
    HKEY GetBaseKey(bool relative) const;
    // Opens a path by the path rule with the current access mask; 0 when it does not open.
    HKEY GetKey(const QString& key);
    static bool IsRelative(const QString& key);
    // Trims the leading backslash of an absolute path.
    static QString StripLeadingBackslash(const QString& key);
    QString JoinedPath(const QString& key) const;

    void ReadTyped(const QString& name, quint32 expectedType, void* buffer, quint32 size);
    void WriteTyped(const QString& name, quint32 type, const void* buffer, quint32 size);

    HKEY fRootKey = HKEY_CURRENT_USER;
    HKEY fCurrentKey = 0;
    QString fCurrentPath;
    REGSAM fAccess = KEY_ALL_ACCESS;
    bool fCloseRootKey = false;
};

// Type code and byte size of a value, without its data.
struct TRegDataInfoEx
{
    quint32 RegData = 0;
    qint32 DataSize = 0;
};

// A registry key bound to one view, with raw access, multi-strings and a recursive delete.
class TovraRegistry : public TRegistry
{
public:
    explicit TovraRegistry(bool _64BitView);
    TovraRegistry(REGSAM access, bool _64BitView);
    ~TovraRegistry() override;

    quint32 Options() const { return fOptions; }
    void SetOptions(quint32 value) { fOptions = value; }

    bool OpenKey(const QString& key, bool canCreate);
    bool OpenKeyReadOnly(const QString& key);
    bool CreateKey(const QString& key);
    bool KeyExists(const QString& key);
    bool DeleteKey(const QString& key);
    void GetKeyNames(QStringList& strings);
    void GetValueNames(QStringList& strings);

    QString ReadString(const QString& name);
    bool WriteString(const QString& name, const QString& value);
    bool WriteExpandString(const QString& name, const QString& value);
    bool WriteInteger(const QString& name, qint32 value);
    bool WriteBinaryData(const QString& name, const void* buffer, int bufSize);

    // Returns false without touching the list when it is null; new entries are appended.
    bool ReadMultiString(const QString& name, QStringList* strings);
    bool WriteMultiString(const QString& name, const QStringList& strings);

    bool GetDataInfoEx(const QString& valueName, TRegDataInfoEx& value);
    qint32 GetDataSizeEx(const QString& valueName);
    quint32 GetDataTypeEx(const QString& valueName);
    bool GetDataEx(const QString& name, void* buffer, int bufSize, quint32& regData);
    // Type code 12 stores a 4-byte REG_DWORD whatever size is given.
    bool PutDataEx(const QString& name, const void* buffer, int bufSize, quint32 regData);

    // Twins taking the value name as a NUL-terminated wide (UTF-16) string.
    bool GetDataInfoExW(const char16_t* valueName, TRegDataInfoEx& value);
    qint32 GetDataSizeExW(const char16_t* valueName);
    bool GetDataExW(const char16_t* name, void* buffer, int bufSize, quint32& regData);
    bool PutDataExW(const char16_t* name, const void* buffer, int bufSize, quint32 regData);

private:
    bool OpenWith(const QString& key, REGSAM access);
    bool WriteStringTyped(const QString& name, const QString& value, quint32 type);

    quint32 fOptions = 0;
};

// The service's registry broker as the one-shot functions see it. Each call returns a status
// (0 = the call went through) and the broker's answer in succeeded.
class IRegistryBroker
{
public:
    virtual ~IRegistryBroker() = default;
    virtual qint32 WriteValue(quint32 root, const QString& keyPath, const QString& valueName, qint32 typeCode,
                              qint32 byteSize, const QByteArray& data, bool view64, bool& succeeded) = 0;
    virtual qint32 DeleteKey(quint32 root, const QString& keyPath, bool view64, bool& succeeded) = 0;
    virtual qint32 DeleteValue(quint32 root, const QString& keyPath, const QString& valueName, bool view64,
                               bool& succeeded) = 0;
};

// Makes a broker, or returns null when it cannot be created. The default connects to
// kg-regbroker; tests install their own and restore the default with an empty function.
using TRegistryBrokerFactory = std::function<std::unique_ptr<IRegistryBroker>()>;
void SetRegistryBrokerFactory(TRegistryBrokerFactory factory);

bool RegistryEnsureKey(HKEY root, const QString& keyPath, bool view64, const QString& subKey);
bool RegistryWriteInteger(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                          qint32 value);
bool RegistryWriteBool(HKEY root, const QString& keyPath, bool view64, const QString& valueName, bool value);
bool RegistryWriteString(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                         const QString& value);
bool RegistryWriteBinary(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                         const void* data, int size);
bool RegistryWriteDate(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                       TDateTime value);
bool RegistryReadBool(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                      bool defaultValue);
qint32 RegistryReadInteger(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           qint32 defaultValue);
QString RegistryReadString(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           const QString& defaultValue);
TDateTime RegistryReadDate(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           TDateTime defaultValue);
// True also when an error is raised during the test; false only for a key cleanly found missing.
bool RegistryKeyExists(HKEY root, const QString& keyPath, bool view64);
// False for a value found missing and for any error during the test.
bool RegistryValueExists(HKEY root, const QString& keyPath, bool view64, const QString& valueName);
bool RegistryDeleteValue(HKEY root, const QString& keyPath, bool view64, const QString& valueName);
bool RegistryDeleteKey(HKEY root, const QString& keyPath, bool view64);
