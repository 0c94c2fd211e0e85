/*
 * Wraps the Windows registry calls in two classes and a set of one-shot functions. TRegistry holds
 * a root key and at most one open current key with its path; relative names resolve against the
 * open key, and names that begin with a backslash resolve against the root. TovraRegistry adds
 * opening, creating, recursive deleting, enumeration, strings, multi-strings and raw typed data,
 * with the 64-bit view chosen by a flag. Each one-shot function builds a temporary TovraRegistry.
 * Reads give the caller's default on any failure. Writes and deletes that fail directly are
 * retried through a registry broker, taken from a factory set with SetRegistryBrokerFactory or
 * else from a socket client, and a non-zero broker status raises ERegistryException.
 */
#include "foundation/ovraRegistryTools.h"

#include "platform/RegistryBroker.h"

#include <cstring>
#include <mutex>
#include <vector>

using namespace kg::platform;

namespace {

// Roots are compared by handle value; DeleteKey refuses an empty path on any of these five.
bool IsPredefinedRoot(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS || key == HKEY_CURRENT_CONFIG;
}

// Trims what the class library's Trim removes: blanks and control characters at both ends.
QString TrimBlanksAndControls(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Code units 0 to 32 count as blanks or controls, so "\t ab\0" becomes "ab"; the NUL stored at
    // the end of a string goes with them.
    while (begin < end && text.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

QByteArray Utf16WithNul(const QString& text)
{
    // The string's UTF-16 code units in machine order plus a two-byte NUL, the layout a REG_SZ
    // value holds: "ab" gives 6 bytes.
    QByteArray bytes(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    bytes.append(2, '\0');
    return bytes;
}

QByteArray LittleEndian32(qint32 value)
{
    // Lowest byte first whatever the host order: -2 gives FE FF FF FF, the byte layout of a
    // REG_DWORD.
    QByteArray bytes(4, '\0');
    const quint32 bits = static_cast<quint32>(value);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return bytes;
}

QString FromWide(const char16_t* text)
{
    // A null pointer gives a null QString rather than being read through.
    return text == nullptr ? QString() : QString::fromUtf16(text);
}

// The connection to kg-regbroker behind the broker interface.
class TSocketRegistryBroker final : public IRegistryBroker
{
public:
    // CreateBroker drops a broker whose connection fails, so calls only reach a connected client.
    bool Connect() { return fClient.Connect(); }

    qint32 WriteValue(quint32 root, const QString& keyPath, const QString& valueName, qint32 typeCode,
                      qint32 byteSize, const QByteArray& data, bool view64, bool& succeeded) override
    {
        // Each operation fills only the request fields it needs; the others keep their defaults.
        TBrokerRequest request;
        request.Operation = TBrokerOperation::boWriteValue;
        request.Root = root;
        request.KeyPath = keyPath;
        request.ValueName = valueName;
        request.TypeCode = typeCode;
        request.ByteSize = byteSize;
        request.Data = data;
        request.View64 = view64;
        return Call(request, succeeded);
    }

    qint32 DeleteKey(quint32 root, const QString& keyPath, bool view64, bool& succeeded) override
    {
        TBrokerRequest request;
        request.Operation = TBrokerOperation::boDeleteKey;
        request.Root = root;
        request.KeyPath = keyPath;
        request.View64 = view64;
        return Call(request, succeeded);
    }

    qint32 DeleteValue(quint32 root, const QString& keyPath, const QString& valueName, bool view64,
                       bool& succeeded) override
    {
        TBrokerRequest request;
        request.Operation = TBrokerOperation::boDeleteValue;
        request.Root = root;
        request.KeyPath = keyPath;
        request.ValueName = valueName;
        request.View64 = view64;
        return Call(request, succeeded);
    }

private:
    qint32 Call(const TBrokerRequest& request, bool& succeeded)
    {
        TBrokerReply reply;
        fClient.Call(request, &reply);
        // The reply alone gives both results: Succeeded goes out through the flag, and Status is
        // returned for RaiseBrokerStatus to check.
        succeeded = reply.Succeeded;
        return reply.Status;
    }

    TRegistryBrokerClient fClient;
};

// Guards gBrokerFactory, which SetRegistryBrokerFactory may replace while CreateBroker reads it.
std::mutex gBrokerFactoryMutex;
TRegistryBrokerFactory gBrokerFactory;

std::unique_ptr<IRegistryBroker> CreateBroker()
{
    // The factory is copied under the lock and called after the lock is released, so the factory
    // runs without holding it.
    TRegistryBrokerFactory factory;
    {
        std::lock_guard<std::mutex> lock(gBrokerFactoryMutex);
        factory = gBrokerFactory;
    }
    // A set factory replaces the socket broker entirely; a null result from it is passed on as no
    // broker.
    if (factory)
        return factory();
    auto broker = std::make_unique<TSocketRegistryBroker>();
    if (!broker->Connect())
        return nullptr;
    return broker;
}

void RaiseBrokerStatus(qint32 status)
{
    // Zero means success; any other status raises. For example, status 5 gives "Registry broker
    // call failed (0x00000005)".
    if (status != 0)
        throw ERegistryException(QStringLiteral("Registry broker call failed (0x%1)")
                                     .arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0')));
}

} // namespace

// The message is kept both as the std::runtime_error text, converted to std::string, and
// unconverted in fMessage.
ERegistryException::ERegistryException(const QString& message)
    : std::runtime_error(message.toStdString()), fMessage(message)
{
}

// ---------------------------------------------------------------------------------------------
// TRegistry

TRegistry::TRegistry() : TRegistry(KEY_ALL_ACCESS) {}

// fAccess is the access mask used by every later open through this object; TovraRegistry widens
// it.
TRegistry::TRegistry(REGSAM access) : fAccess(access) {}

TRegistry::~TRegistry()
{
    CloseKey();
}

void TRegistry::SetRootKey(HKEY value)
{
    // Setting the same root keeps the current key open. A different root closes it first, so
    // relative names never resolve against a key of the old root.
    if (value == fRootKey)
        return;
    CloseKey();
    fRootKey = value;
}

void TRegistry::CloseKey()
{
    // Closing with no key open does nothing; the path is cleared only together with the handle.
    if (fCurrentKey != 0) {
        RegCloseKey(fCurrentKey);
        fCurrentKey = 0;
        fCurrentPath.clear();
    }
}

// Takes over the new handle: the previous current key is closed first, and the next CloseKey or
// the destructor closes this one.
void TRegistry::ChangeKey(HKEY value, const QString& path)
{
    CloseKey();
    fCurrentKey = value;
    fCurrentPath = path;
}

HKEY TRegistry::GetBaseKey(bool relative) const
{
    // Only a relative name with a key open resolves against that key; every other name starts at
    // the root.
    return fCurrentKey == 0 || !relative ? fRootKey : fCurrentKey;
}

bool TRegistry::IsRelative(const QString& key)
{
    // An empty name counts as relative, so with a key open it names that key itself.
    return key.isEmpty() || key.at(0) != QLatin1Char('\\');
}

QString TRegistry::StripLeadingBackslash(const QString& key)
{
    return IsRelative(key) ? key : key.mid(1);
}

QString TRegistry::JoinedPath(const QString& key) const
{
    // The path recorded for a newly opened key. With "Software\ovra" open, "Locales" gives
    // "Software\ovra\Locales", while "\Software\x" gives "Software\x".
    const QString path = StripLeadingBackslash(key);
    if (fCurrentKey != 0 && IsRelative(key))
        return fCurrentPath + QLatin1Char('\\') + path;
    return path;
}

// Hands the opened handle to the caller, who must close it; returns 0 when the open fails.
// fCurrentKey is left unchanged.
HKEY TRegistry::GetKey(const QString& key)
{
    HKEY result = 0;
    const bool relative = IsRelative(key);
    if (RegOpenKeyEx(GetBaseKey(relative), StripLeadingBackslash(key), 0, fAccess, &result) != ERROR_SUCCESS)
        return 0;
    return result;
}

// Like DeleteValue, this acts on the current key, so a key has to be open first.
bool TRegistry::ValueExists(const QString& name)
{
    return RegQueryValueEx(fCurrentKey, name, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const QString& name)
{
    return RegDeleteValue(fCurrentKey, name) == ERROR_SUCCESS;
}

bool TRegistry::GetKeyInfo(TRegKeyInfo& value)
{
    // The record is reset first, so a failed query leaves zero counts.
    value = TRegKeyInfo();
    TKeyInfo info;
    if (RegQueryInfoKey(fCurrentKey, &info) != ERROR_SUCCESS)
        return false;
    value.NumSubKeys = static_cast<int>(info.SubKeys);
    value.MaxSubKeyLen = static_cast<int>(info.MaxSubKeyLen);
    value.NumValues = static_cast<int>(info.Values);
    // MaxValueLen is filled from the longest value name and MaxDataLen from the longest data;
    // GetValueNames uses MaxValueLen as its name capacity.
    value.MaxValueLen = static_cast<int>(info.MaxValueNameLen);
    value.MaxDataLen = static_cast<int>(info.MaxValueLen);
    return true;
}

TRegDataType TRegistry::GetDataType(const QString& valueName)
{
    quint32 type = REG_NONE;
    if (RegQueryValueEx(fCurrentKey, valueName, &type, nullptr, nullptr) != ERROR_SUCCESS)
        return TRegDataType::rdUnknown;
    // Only these four types are mapped. Multi-strings, 64-bit integers and any other type give
    // rdUnknown, so the one-shot readers return their defaults for them.
    switch (type) {
    case REG_SZ:
        return TRegDataType::rdString;
    case REG_EXPAND_SZ:
        return TRegDataType::rdExpandString;
    case REG_DWORD:
        return TRegDataType::rdInteger;
    case REG_BINARY:
        return TRegDataType::rdBinary;
    default:
        return TRegDataType::rdUnknown;
    }
}

void TRegistry::ReadTyped(const QString& name, quint32 expectedType, void* buffer, quint32 size)
{
    quint32 type = REG_NONE;
    quint32 stored = size;
    // A value of another size would leave part of the result undefined: refuse it like a failed read.
    if (RegQueryValueEx(fCurrentKey, name, &type, buffer, &stored) != ERROR_SUCCESS || stored != size)
        throw ERegistryException(QStringLiteral("Failed to get data for '%1'").arg(name));
    // The type is checked after the read, so when this raises the buffer may already hold the
    // bytes of a value of another type.
    if (type != expectedType)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
}

void TRegistry::WriteTyped(const QString& name, quint32 type, const void* buffer, quint32 size)
{
    // Failures raise here; TovraRegistry's overrides turn that into false.
    if (RegSetValueEx(fCurrentKey, name, type, buffer, size) != ERROR_SUCCESS)
        throw ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(name));
}

bool TRegistry::ReadBool(const QString& name)
{
    return ReadInteger(name) != 0;
}

qint32 TRegistry::ReadInteger(const QString& name)
{
    unsigned char bytes[4] = {};
    ReadTyped(name, REG_DWORD, bytes, sizeof(bytes));
    // Assembled from little-endian bytes, the inverse of LittleEndian32: FE FF FF FF gives -2.
    return static_cast<qint32>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                               (static_cast<quint32>(bytes[3]) << 24));
}

TDateTime TRegistry::ReadDate(const QString& name)
{
    TDateTime value = 0.0;
    // The value must be REG_BINARY of exactly sizeof(TDateTime) bytes, and its bytes are copied
    // into the double as stored.
    ReadTyped(name, REG_BINARY, &value, sizeof(value));
    return value;
}

void TRegistry::WriteInteger(const QString& name, qint32 value)
{
    const QByteArray bytes = LittleEndian32(value);
    WriteTyped(name, REG_DWORD, bytes.constData(), 4);
}

void TRegistry::WriteBinaryData(const QString& name, const void* buffer, int bufSize)
{
    // A negative size cannot become the unsigned length, so it raises like a failed write.
    if (bufSize < 0)
        throw ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(name));
    WriteTyped(name, REG_BINARY, buffer, static_cast<quint32>(bufSize));
}

// ---------------------------------------------------------------------------------------------
// TovraRegistry

TovraRegistry::TovraRegistry(bool _64BitView) : TRegistry(KEY_ALL_ACCESS | (_64BitView ? KEY_WOW64_64KEY : 0))
{
}

// The 64-bit view flag is added to whatever access mask the caller passes.
TovraRegistry::TovraRegistry(REGSAM access, bool _64BitView)
    : TRegistry(access | (_64BitView ? KEY_WOW64_64KEY : 0))
{
}

TovraRegistry::~TovraRegistry() = default;

bool TovraRegistry::OpenKey(const QString& key, bool canCreate)
{
    const bool relative = IsRelative(key);
    const QString path = StripLeadingBackslash(key);
    HKEY opened = 0;
    LSTATUS status;
    // With canCreate a missing key is created; an empty path is always opened instead, which
    // reopens the base key itself.
    if (canCreate && !path.isEmpty())
        status = RegCreateKeyEx(GetBaseKey(relative), path, fOptions, REG_OPTION_NON_VOLATILE, fAccess,
                                &opened, nullptr);
    else
        status = RegOpenKeyEx(GetBaseKey(relative), path, fOptions, fAccess, &opened);
    // On failure the previously open key stays open and current.
    if (status != ERROR_SUCCESS)
        return false;
    // JoinedPath is evaluated before ChangeKey runs, so it still resolves against the old current
    // key, and that key is closed only once the new handle is in hand.
    ChangeKey(opened, JoinedPath(key));
    return true;
}

bool TovraRegistry::OpenKeyReadOnly(const QString& key)
{
    const bool relative = IsRelative(key);
    const QString path = StripLeadingBackslash(key);
    const REGSAM view = fAccess & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    // Tried from widest to narrowest: full access plus read, then read-only rights, then value
    // queries only. The two narrower masks keep only the view bits of fAccess.
    const REGSAM attempts[] = {fAccess | KEY_READ,
                               READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view,
                               KEY_QUERY_VALUE | view};
    for (REGSAM access : attempts) {
        HKEY opened = 0;
        if (RegOpenKeyEx(GetBaseKey(relative), path, fOptions, access, &opened) == ERROR_SUCCESS) {
            // The mask that worked is merged into fAccess, so later opens through this object ask
            // for at least these rights.
            fAccess |= access;
            ChangeKey(opened, JoinedPath(key));
            return true;
        }
    }
    return false;
}

bool TovraRegistry::CreateKey(const QString& key)
{
    const bool relative = IsRelative(key);
    HKEY created = 0;
    // KEY_ALL_ACCESS is requested whatever fAccess holds. The created handle is closed at once,
    // and the current key does not change.
    if (RegCreateKeyEx(GetBaseKey(relative), StripLeadingBackslash(key), fOptions, REG_OPTION_NON_VOLATILE,
                       fAccess | KEY_ALL_ACCESS, &created, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(created);
    return true;
}

bool TovraRegistry::KeyExists(const QString& key)
{
    const REGSAM saved = fAccess;
    // KEY_READ is added only for this check, and fAccess is restored before the result is looked
    // at, so the object's rights stay as they were.
    fAccess = saved | KEY_READ;
    const HKEY opened = GetKey(key);
    fAccess = saved;
    if (opened == 0)
        return false;
    RegCloseKey(opened);
    return true;
}

bool TovraRegistry::DeleteKey(const QString& key)
{
    const bool relative = IsRelative(key);
    const QString path = StripLeadingBackslash(key);
    // An empty path names the base key itself; when that is a predefined root the whole tree
    // under it would go, whether the root was opened or no key is open at all.
    if (path.isEmpty() && IsPredefinedRoot(GetBaseKey(relative)))
        return false;
    // A key that cannot be opened is not emptied first; the final delete is still tried and
    // decides the result.
    const HKEY opened = GetKey(key);
    if (opened != 0) {
        const HKEY savedKey = fCurrentKey;
        const QString savedPath = fCurrentPath;
        // TRestore puts the current key and path back and closes the opened handle on every exit,
        // including a raise from a nested call.
        struct TRestore
        {
            TovraRegistry& Registry;
            HKEY Key;
            QString Path;
            HKEY Opened;
            ~TRestore()
            {
                Registry.fCurrentKey = Key;
                Registry.fCurrentPath = Path;
                RegCloseKey(Opened);
            }
        } restore{*this, savedKey, savedPath, opened};
        // The opened key becomes current only so that each nested DeleteKey resolves its child
        // name relative to it; fCurrentPath stays as it was.
        fCurrentKey = opened;
        TRegKeyInfo info;
        if (GetKeyInfo(info)) {
            const quint32 capacity = static_cast<quint32>(info.MaxSubKeyLen) + 1;
            // Children are visited from the last index down, so deleting one does not shift the
            // indexes still to visit; each child is emptied the same way before it is deleted.
            for (int index = info.NumSubKeys - 1; index >= 0; --index) {
                QString name;
                if (RegEnumKeyEx(opened, static_cast<quint32>(index), &name, capacity) == ERROR_SUCCESS)
                    DeleteKey(name);
            }
        }
    }
    // The view is passed explicitly: the 64-bit one when fAccess holds its flag, otherwise the
    // 32-bit one. TRestore has already put the caller's current key back, so a relative path
    // resolves as the caller meant.
    const REGSAM view = (fAccess & KEY_WOW64_64KEY) != 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    return RegDeleteKeyEx(GetBaseKey(relative), path, view, 0) == ERROR_SUCCESS;
}

void TovraRegistry::GetKeyNames(QStringList& strings)
{
    // The list is cleared first, and a key whose info cannot be read yields an empty list.
    strings.clear();
    TRegKeyInfo info;
    if (!GetKeyInfo(info))
        return;
    const quint32 capacity = static_cast<quint32>(info.MaxSubKeyLen) * 2 + 2;
    // Names that fail to enumerate are skipped rather than ending the list.
    for (int index = 0; index < info.NumSubKeys; ++index) {
        QString name;
        if (RegEnumKeyEx(fCurrentKey, static_cast<quint32>(index), &name, capacity) == ERROR_SUCCESS)
            strings.append(name);
    }
}

void TovraRegistry::GetValueNames(QStringList& strings)
{
    strings.clear();
    TRegKeyInfo info;
    if (!GetKeyInfo(info))
        return;
    // The capacity is the longest value name plus one unit for the NUL.
    const quint32 capacity = static_cast<quint32>(info.MaxValueLen) + 1;
    for (int index = 0; index < info.NumValues; ++index) {
        QString name;
        if (RegEnumValue(fCurrentKey, static_cast<quint32>(index), &name, capacity, nullptr, nullptr) ==
            ERROR_SUCCESS)
            strings.append(name);
    }
}

QString TovraRegistry::ReadString(const QString& name)
{
    quint32 size = 0;
    // A missing value, or one of at most one byte, reads as an empty string without any type
    // check.
    if (RegQueryValueEx(fCurrentKey, name, nullptr, nullptr, &size) != ERROR_SUCCESS || size <= 1)
        return QString();
    // A size of n bytes gives n / 2 code units, and the stored NUL is among them. For example,
    // "ab" stored in 6 bytes gives 3 units, which the trim turns into "ab".
    std::vector<char16_t> buffer(size / 2);
    quint32 type = REG_NONE;
    quint32 bytes = static_cast<quint32>(buffer.size() * 2);
    if (RegQueryValueEx(fCurrentKey, name, &type, buffer.data(), &bytes) != ERROR_SUCCESS)
        return QString();
    const QString result =
        TrimBlanksAndControls(QString::fromUtf16(buffer.data(), static_cast<qsizetype>(buffer.size())));
    // The trim also drops blanks that the stored text begins or ends with. The type check comes
    // after the read, so a value of another type still raises.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    return result;
}

bool TovraRegistry::WriteStringTyped(const QString& name, const QString& value, quint32 type)
{
    // The stored size includes the two-byte NUL, for example 6 bytes for "ab".
    const QByteArray bytes = Utf16WithNul(value);
    return RegSetValueEx(fCurrentKey, name, type, bytes.constData(), static_cast<quint32>(bytes.size())) ==
           ERROR_SUCCESS;
}

bool TovraRegistry::WriteString(const QString& name, const QString& value)
{
    return WriteStringTyped(name, value, REG_SZ);
}

bool TovraRegistry::WriteExpandString(const QString& name, const QString& value)
{
    return WriteStringTyped(name, value, REG_EXPAND_SZ);
}

bool TovraRegistry::WriteInteger(const QString& name, qint32 value)
{
    // Reports a failed write as false instead of letting ERegistryException out.
    try {
        TRegistry::WriteInteger(name, value);
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

bool TovraRegistry::WriteBinaryData(const QString& name, const void* buffer, int bufSize)
{
    try {
        TRegistry::WriteBinaryData(name, buffer, bufSize);
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

bool TovraRegistry::ReadMultiString(const QString& name, QStringList* strings)
{
    // Strings found are appended to what the list already holds; the list is not cleared.
    if (strings == nullptr)
        return false;
    quint32 size = 0;
    if (RegQueryValueEx(fCurrentKey, name, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return false;
    // One extra zeroed unit beyond the reported size keeps the data NUL-terminated inside the
    // buffer even when the stored value lacks a closing NUL.
    std::vector<char16_t> data(size / 2 + 1, 0);
    quint32 type = REG_NONE;
    quint32 bytes = size;
    if (RegQueryValueEx(fCurrentKey, name, &type, data.data(), &bytes) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return false;
    // Only the bytes the second query returned are parsed; an odd trailing byte is dropped.
    const size_t count = bytes / 2;
    size_t index = 0;
    while (index < count) {
        // A run of non-NUL units becomes one entry, and the scan continues after its NUL. A NUL at
        // the start of a run adds an empty entry, and the scan stops at a NUL followed by another
        // NUL or by the end.
        if (data[index] != 0) {
            size_t end = index;
            while (end < count && data[end] != 0)
                ++end;
            strings->append(QString::fromUtf16(data.data() + index, static_cast<qsizetype>(end - index)));
            index = end + 1;
        } else {
            strings->append(QString());
            if (index + 1 >= count || data[index + 1] == 0)
                break;
            ++index;
        }
    }
    return true;
}

bool TovraRegistry::WriteMultiString(const QString& name, const QStringList& strings)
{
    qsizetype total = 0;
    for (const QString& text : strings)
        total += text.size() + 1;
    // Empty strings take no room in the layout but still count in the size, so the buffer ends
    // with one extra NUL for each of them.
    std::vector<char16_t> buffer(static_cast<size_t>(total + 1), 0);
    // Each non-empty string is copied and its NUL is left in the zero-filled buffer. For example,
    // {"ab", "", "c"} gives total 6, a buffer of 7 units, and the content "ab\0c\0\0\0".
    size_t position = 0;
    for (const QString& text : strings) {
        if (text.isEmpty())
            continue;
        std::memcpy(buffer.data() + position, text.utf16(), static_cast<size_t>(text.size()) * 2);
        position += static_cast<size_t>(text.size()) + 1;
    }
    // The whole buffer is written, its size counted in bytes as units times 2.
    return RegSetValueEx(fCurrentKey, name, REG_MULTI_SZ, buffer.data(),
                         static_cast<quint32>(buffer.size() * 2)) == ERROR_SUCCESS;
}

bool TovraRegistry::GetDataInfoEx(const QString& valueName, TRegDataInfoEx& value)
{
    value = TRegDataInfoEx();
    quint32 type = REG_NONE;
    quint32 size = 0;
    if (RegQueryValueEx(fCurrentKey, valueName, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    // Only these six types are reported; any other stored type gives RegData 0 while the call
    // still succeeds with its size.
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_BINARY:
    case REG_DWORD:
    case REG_MULTI_SZ:
    case REG_QWORD:
        value.RegData = type;
        break;
    default:
        value.RegData = 0;
        break;
    }
    // DataSize is the stored size in bytes as the query reported it.
    value.DataSize = static_cast<qint32>(size);
    return true;
}

qint32 TovraRegistry::GetDataSizeEx(const QString& valueName)
{
    // Gives 0 both for a missing value and for a value of size zero.
    TRegDataInfoEx info;
    return GetDataInfoEx(valueName, info) ? info.DataSize : 0;
}

// Gives 0 both for a missing value and for a type outside GetDataInfoEx's list.
quint32 TovraRegistry::GetDataTypeEx(const QString& valueName)
{
    TRegDataInfoEx info;
    return GetDataInfoEx(valueName, info) ? info.RegData : 0;
}

bool TovraRegistry::GetDataEx(const QString& name, void* buffer, int bufSize, quint32& regData)
{
    regData = 0;
    if (bufSize < 0)
        return false;
    quint32 type = REG_NONE;
    quint32 size = static_cast<quint32>(bufSize);
    if (RegQueryValueEx(fCurrentKey, name, &type, buffer, &size) != ERROR_SUCCESS)
        return false;
    // regData is set only after a successful query, so on any failure it stays 0.
    regData = type;
    return true;
}

bool TovraRegistry::PutDataEx(const QString& name, const void* buffer, int bufSize, quint32 regData)
{
    // Always stored as a four-byte REG_DWORD, with a shorter buffer zero-padded: bufSize 2 holding
    // 01 02 stores 0x00000201.
    if (regData == 12) {
        // Callers pass the integer in a buffer of their own size; never read past what they gave.
        unsigned char dword[4] = {};
        if (buffer != nullptr && bufSize > 0)
            std::memcpy(dword, buffer, static_cast<size_t>(bufSize < 4 ? bufSize : 4));
        return RegSetValueEx(fCurrentKey, name, REG_DWORD, dword, 4) == ERROR_SUCCESS;
    }
    // Every other type is stored with the bytes and size exactly as given.
    if (bufSize < 0)
        return false;
    return RegSetValueEx(fCurrentKey, name, regData, buffer, static_cast<quint32>(bufSize)) == ERROR_SUCCESS;
}

// The W forms only convert a NUL-terminated UTF-16 name; a null name becomes a null QString.
bool TovraRegistry::GetDataInfoExW(const char16_t* valueName, TRegDataInfoEx& value)
{
    return GetDataInfoEx(FromWide(valueName), value);
}

qint32 TovraRegistry::GetDataSizeExW(const char16_t* valueName)
{
    return GetDataSizeEx(FromWide(valueName));
}

bool TovraRegistry::GetDataExW(const char16_t* name, void* buffer, int bufSize, quint32& regData)
{
    return GetDataEx(FromWide(name), buffer, bufSize, regData);
}

bool TovraRegistry::PutDataExW(const char16_t* name, const void* buffer, int bufSize, quint32 regData)
{
    return PutDataEx(FromWide(name), buffer, bufSize, regData);
}

// ---------------------------------------------------------------------------------------------
// One-shot functions

void SetRegistryBrokerFactory(TRegistryBrokerFactory factory)
{
    // Takes effect for every later CreateBroker call; an empty factory brings back the socket
    // broker.
    std::lock_guard<std::mutex> lock(gBrokerFactoryMutex);
    gBrokerFactory = std::move(factory);
}

namespace {

// Direct write first; on failure the broker writes the same bytes with its own rights.
template <class TWrite>
bool WriteWithFallback(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                       quint32 typeCode, const QByteArray& bytes, TWrite write)
{
    bool result = false;
    {
        // The registry object lives in its own scope, so its key is closed before the broker is
        // asked.
        TovraRegistry registry(view64);
        registry.SetRootKey(root);
        // OpenKey with canCreate creates a missing key on the direct path as well.
        if (registry.OpenKey(keyPath, true)) {
            result = write(registry);
            registry.CloseKey();
        }
    }
    if (result)
        return true;
    // Reached when the key could not be opened or created, or the direct write failed. bytes and
    // typeCode must describe the same value the direct write would have stored.
    std::unique_ptr<IRegistryBroker> broker = CreateBroker();
    if (!broker)
        return false;
    bool succeeded = false;
    // A non-zero status raises ERegistryException out of the calling write function; with status
    // zero the reply's flag decides.
    RaiseBrokerStatus(broker->WriteValue(static_cast<quint32>(root), keyPath, valueName,
                                         static_cast<qint32>(typeCode), static_cast<qint32>(bytes.size()),
                                         bytes, view64, succeeded));
    return succeeded;
}

// Opens the key for reading and runs read; any failure or raised error gives the default.
template <class T, class TRead>
T ReadOrDefault(HKEY root, const QString& keyPath, bool view64, T defaultValue, TRead read)
{
    try {
        const TRegistryReadScope snapshot(root);
        TovraRegistry registry(KEY_READ, view64);
        registry.SetRootKey(root);
        // OpenKeyReadOnly falls back to narrower rights, so a key that refuses full access can
        // still be read.
        if (!registry.OpenKeyReadOnly(keyPath))
            return defaultValue;
        return read(registry);
    } catch (...) {
        // Any raise gives the default, including ERegistryException from a value of the wrong size
        // or type.
        return defaultValue;
    }
}

} // namespace

bool RegistryEnsureKey(HKEY root, const QString& keyPath, bool view64, const QString& subKey)
{
    TovraRegistry registry(view64);
    registry.SetRootKey(root);
    // The sub-key is joined with one backslash: keyPath "Software\ovra" and subKey "Locales" give
    // "Software\ovra\Locales".
    const QString path = keyPath + QLatin1Char('\\') + subKey;
    if (!registry.KeyExists(path))
        registry.CreateKey(path);
    // The result comes from a second existence check rather than from CreateKey, so a key that
    // another process created in between also counts.
    return registry.KeyExists(path);
}

bool RegistryWriteInteger(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                          qint32 value)
{
    // The broker receives the DWORD as the four little-endian bytes that LittleEndian32 builds.
    return WriteWithFallback(
        root, keyPath, view64, valueName, REG_DWORD, LittleEndian32(value),
        [&](TovraRegistry& registry) { return registry.WriteInteger(valueName, value); });
}

bool RegistryWriteBool(HKEY root, const QString& keyPath, bool view64, const QString& valueName, bool value)
{
    // Stored as a DWORD 1 or 0; RegistryReadBool takes any non-zero DWORD as true.
    return RegistryWriteInteger(root, keyPath, view64, valueName, value ? 1 : 0);
}

bool RegistryWriteString(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                         const QString& value)
{
    // The broker receives the UTF-16 text with its NUL, the same bytes WriteString stores.
    return WriteWithFallback(root, keyPath, view64, valueName, REG_SZ, Utf16WithNul(value),
                             [&](TovraRegistry& registry) { return registry.WriteString(valueName, value); });
}

bool RegistryWriteBinary(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                         const void* data, int size)
{
    // A negative size, or a null pointer with bytes to copy, fails without touching the registry;
    // a null pointer with size 0 writes an empty value.
    if (size < 0 || (data == nullptr && size > 0))
        return false;
    // The caller's bytes are copied once, and both the direct path and the broker write from this
    // copy.
    const QByteArray bytes(static_cast<const char*>(data), size);
    return WriteWithFallback(root, keyPath, view64, valueName, REG_BINARY, bytes,
                             [&](TovraRegistry& registry) {
                                 return registry.WriteBinaryData(valueName, bytes.constData(), size);
                             });
}

bool RegistryWriteDate(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                       TDateTime value)
{
    // Written as the raw 8 bytes of the double, the layout ReadDate expects.
    static_assert(sizeof(TDateTime) == 8, "a date-time is stored as an 8-byte double");
    return RegistryWriteBinary(root, keyPath, view64, valueName, &value, sizeof(value));
}

bool RegistryReadBool(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                      bool defaultValue)
{
    return ReadOrDefault(root, keyPath, view64, defaultValue, [&](TovraRegistry& registry) {
        // The value must be a DWORD; any other type gives the default rather than raising.
        if (registry.ValueExists(valueName) && registry.GetDataType(valueName) == TRegDataType::rdInteger)
            return registry.ReadBool(valueName);
        return defaultValue;
    });
}

qint32 RegistryReadInteger(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           qint32 defaultValue)
{
    return ReadOrDefault(root, keyPath, view64, defaultValue, [&](TovraRegistry& registry) {
        if (registry.ValueExists(valueName) && registry.GetDataType(valueName) == TRegDataType::rdInteger)
            return registry.ReadInteger(valueName);
        return defaultValue;
    });
}

QString RegistryReadString(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           const QString& defaultValue)
{
    return ReadOrDefault(root, keyPath, view64, defaultValue, [&](TovraRegistry& registry) {
        if (registry.ValueExists(valueName)) {
            const TRegDataType type = registry.GetDataType(valueName);
            // Plain and expandable strings are both read, and expandable ones are returned with
            // their variables unexpanded.
            if (type == TRegDataType::rdString || type == TRegDataType::rdExpandString)
                return registry.ReadString(valueName);
        }
        return defaultValue;
    });
}

TDateTime RegistryReadDate(HKEY root, const QString& keyPath, bool view64, const QString& valueName,
                           TDateTime defaultValue)
{
    return ReadOrDefault(root, keyPath, view64, defaultValue, [&](TovraRegistry& registry) {
        // Only REG_BINARY values are read. ReadDate raises unless the size is exactly 8 bytes,
        // which then gives the default.
        if (registry.ValueExists(valueName) && registry.GetDataType(valueName) == TRegDataType::rdBinary)
            return registry.ReadDate(valueName);
        return defaultValue;
    });
}

bool RegistryKeyExists(HKEY root, const QString& keyPath, bool view64)
{
    try {
        TovraRegistry registry(KEY_READ, view64);
        registry.SetRootKey(root);
        // Uses OpenKeyReadOnly's fallback rights, so a key that can be opened only with narrow
        // rights still counts as existing.
        return registry.OpenKeyReadOnly(keyPath);
    } catch (...) {
        return true;
    }
}

bool RegistryValueExists(HKEY root, const QString& keyPath, bool view64, const QString& valueName)
{
    try {
        TovraRegistry registry(KEY_READ, view64);
        registry.SetRootKey(root);
        if (!registry.OpenKeyReadOnly(keyPath))
            return false;
        return registry.ValueExists(valueName);
    } catch (...) {
        // Callers act on a value that is there (a pending restart, an installed file's marker):
        // one that could not be checked is not there for them.
        return false;
    }
}

bool RegistryDeleteValue(HKEY root, const QString& keyPath, bool view64, const QString& valueName)
{
    bool result = false;
    {
        TovraRegistry registry(view64);
        registry.SetRootKey(root);
        // OpenKey without creation, so a missing key is not created just to delete from it.
        if (registry.OpenKey(keyPath, false)) {
            if (registry.ValueExists(valueName))
                result = registry.DeleteValue(valueName);
            registry.CloseKey();
        }
    }
    // A key that cannot be opened, a value that is not there, or a failed delete all reach the
    // broker, whose status and flag then decide.
    if (result)
        return true;
    std::unique_ptr<IRegistryBroker> broker = CreateBroker();
    if (!broker)
        return false;
    bool succeeded = false;
    RaiseBrokerStatus(broker->DeleteValue(static_cast<quint32>(root), keyPath, valueName, view64, succeeded));
    return succeeded;
}

bool RegistryDeleteKey(HKEY root, const QString& keyPath, bool view64)
{
    bool result = false;
    {
        TovraRegistry registry(view64);
        registry.SetRootKey(root);
        // KeyExists runs first, so a missing key skips the direct delete and goes to the broker.
        if (registry.KeyExists(keyPath))
            result = registry.DeleteKey(keyPath);
    }
    if (result)
        return true;
    std::unique_ptr<IRegistryBroker> broker = CreateBroker();
    if (!broker)
        return false;
    bool succeeded = false;
    // As with the writes, a non-zero broker status raises ERegistryException.
    RaiseBrokerStatus(broker->DeleteKey(static_cast<quint32>(root), keyPath, view64, succeeded));
    return succeeded;
}
