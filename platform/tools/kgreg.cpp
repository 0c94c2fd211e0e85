// kgreg: query, add and delete registry keys and values from scripts, in the manner of the
// Windows "reg" command: the same switches (with "/" or "-"), data formats, output and exit codes,
// so scripts written for reg work unchanged.
//
//   kgreg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]
//   kgreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f] [/reg:32 | /reg:64]
//   kgreg delete KEY [/v NAME | /ve] [/f] [/reg:32 | /reg:64]
//
// Without /v, add writes the key's default value, as reg does ("add KEY" alone sets it to an
// empty REG_SZ). Every argument must be valid UTF-8: a name that is not would be changed on the
// way in and could meet another key's name.

#include "platform/DisplayText.h"
#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kg::platform;

namespace {

struct TRootName
{
    const char* Short;
    const char* Long;
    HKEY Key;
};

const TRootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

struct TTypeName
{
    const char* Name;
    quint32 Type;
};

const TTypeName kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD}, // an alias: listing shows REG_DWORD
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

// A command line that is not valid: the message, then the usage.
class EUsage
{
public:
    explicit EUsage(QString message) : Message(std::move(message)) {}
    QString Message;
};

// Valid syntax but data that cannot be stored: the message alone.
class EBadData
{
public:
    explicit EBadData(QString message) : Message(std::move(message)) {}
    QString Message;
};

struct TCommand
{
    QString Verb;
    HKEY Root = 0;
    QString RootName;
    QString Path;
    bool HasValue = false;
    QString ValueName;
    bool HasType = false;
    quint32 Type = REG_SZ;
    bool HasData = false;
    QString Data;
    bool Force = false;
    REGSAM View = 0;
};

void Print(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

int Fail(const QString& text)
{
    std::fprintf(stderr, "ERROR: %s\n", text.toUtf8().constData());
    return 1;
}

void ParseKey(const QString& text, TCommand* command)
{
    if (text.startsWith(QLatin1String("\\\\")))
        throw EUsage(QStringLiteral("Remote registries are not supported."));
    // As with reg: "ROOT\" and a name ending in two backslashes are not key names.
    if (text.endsWith(QLatin1String("\\\\")))
        throw EUsage(QStringLiteral("Invalid key name \"%1\".").arg(text));
    const int separator = text.indexOf(QLatin1Char('\\'));
    const QString root = separator < 0 ? text : text.left(separator);
    for (const TRootName& name : kRoots) {
        if (root.compare(QLatin1String(name.Short), Qt::CaseInsensitive) == 0 ||
            root.compare(QLatin1String(name.Long), Qt::CaseInsensitive) == 0) {
            if (separator >= 0 && separator == text.size() - 1)
                throw EUsage(QStringLiteral("Invalid key name \"%1\".").arg(text));
            command->Root = name.Key;
            command->RootName = QLatin1String(name.Long);
            command->Path = separator < 0 ? QString() : text.mid(separator + 1);
            if (command->Path.endsWith(QLatin1Char('\\')))
                command->Path.chop(1);
            return;
        }
    }
    throw EUsage(QStringLiteral("Invalid key name \"%1\": it must begin with HKLM, HKCU, HKCR, HKU or HKCC.")
                     .arg(text));
}

quint32 ParseType(const QString& text)
{
    for (const TTypeName& name : kTypes) {
        if (text.compare(QLatin1String(name.Name), Qt::CaseInsensitive) == 0)
            return name.Type;
    }
    throw EUsage(QStringLiteral("Invalid type \"%1\".").arg(text));
}

QString TypeName(quint32 type)
{
    for (const TTypeName& name : kTypes) {
        if (name.Type == type)
            return QLatin1String(name.Name);
    }
    return QStringLiteral("0x%1").arg(type, 0, 16);
}

bool IsHelp(const QString& argument)
{
    return argument == QLatin1String("/?") || argument == QLatin1String("-?") ||
           argument.compare(QLatin1String("/h"), Qt::CaseInsensitive) == 0 ||
           argument.compare(QLatin1String("-h"), Qt::CaseInsensitive) == 0 ||
           argument == QLatin1String("--help");
}

TCommand Parse(const QStringList& args)
{
    if (args.size() < 2)
        throw EUsage(QStringLiteral("Invalid syntax."));
    TCommand command;
    command.Verb = args[0].toLower();
    if (command.Verb != QLatin1String("query") && command.Verb != QLatin1String("add") &&
        command.Verb != QLatin1String("delete"))
        throw EUsage(QStringLiteral("Invalid operation \"%1\".").arg(args[0]));
    ParseKey(args[1], &command);
    const bool add = command.Verb == QLatin1String("add");
    for (int i = 2; i < args.size(); ++i) {
        // Switches begin with "/" or "-" and may be given once each.
        const QString& argument = args[i];
        if (argument.size() < 2 || (argument[0] != QLatin1Char('/') && argument[0] != QLatin1Char('-')))
            throw EUsage(QStringLiteral("Invalid syntax: unexpected \"%1\".").arg(argument));
        const QString option = argument.mid(1).toLower();
        auto next = [&]() {
            if (i + 1 >= args.size())
                throw EUsage(QStringLiteral("Option %1 needs a value.").arg(argument));
            return args[++i];
        };
        const auto once = [&](bool given) {
            if (given)
                throw EUsage(QStringLiteral("Invalid syntax: %1 is given twice.").arg(argument));
        };
        if (option == QLatin1String("v")) {
            once(command.HasValue);
            command.HasValue = true;
            command.ValueName = next();
        } else if (option == QLatin1String("ve")) {
            once(command.HasValue);
            command.HasValue = true;
        } else if (option == QLatin1String("t") && add) {
            once(command.HasType);
            command.HasType = true;
            command.Type = ParseType(next());
        } else if (option == QLatin1String("d") && add) {
            once(command.HasData);
            command.HasData = true;
            command.Data = next();
        } else if (option == QLatin1String("f") && command.Verb != QLatin1String("query")) {
            once(command.Force);
            command.Force = true;
        } else if (option == QLatin1String("reg:32") || option == QLatin1String("reg:64")) {
            once(command.View != 0);
            command.View = option == QLatin1String("reg:32") ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        } else {
            throw EUsage(QStringLiteral("Invalid syntax: unexpected \"%1\".").arg(argument));
        }
    }
    // reg adds to the default value when no value is named: "add KEY /d DATA" is "add KEY /ve /d DATA".
    if (add)
        command.HasValue = true;
    return command;
}

QByteArray Utf16Z(const QString& text)
{
    QByteArray bytes(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    bytes.append(2, '\0');
    return bytes;
}

// A whole number as reg reads one: decimal digits, or "0x" and hexadecimal digits. Blanks, signs
// and anything after the digits make it no number at all.
bool ParseNumber(const QString& text, quint64 maximum, quint64* value)
{
    const bool hex = text.size() > 2 && text[0] == QLatin1Char('0') &&
                     (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X'));
    const QString digits = hex ? text.mid(2) : text;
    if (digits.isEmpty())
        return false;
    quint64 number = 0;
    const quint64 base = hex ? 16 : 10;
    for (const QChar c : digits) {
        const int digit = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                          : hex && c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')
                              ? c.toLower().unicode() - 'a' + 10
                              : -1;
        if (digit < 0 || number > (maximum - quint64(digit)) / base)
            return false;
        number = number * base + quint64(digit);
    }
    *value = number;
    return true;
}

QByteArray EncodeNumber(const TCommand& command)
{
    const int size = command.Type == REG_QWORD ? 8 : 4;
    // reg refuses a REG_DWORD without data but takes 0 for a REG_QWORD.
    if (!command.HasData && size == 4)
        throw EBadData(QStringLiteral("%1 needs data: /d NUMBER.").arg(TypeName(command.Type)));
    quint64 number = 0;
    if (command.HasData && !ParseNumber(command.Data, size == 4 ? 0xFFFFFFFFull : ~0ull, &number))
        throw EBadData(
            QStringLiteral("Invalid number \"%1\" for %2: give decimal digits or 0x and "
                           "hexadecimal digits, without blanks or a sign, at most %3.")
                .arg(command.Data, TypeName(command.Type),
                     size == 4 ? QStringLiteral("0xffffffff") : QStringLiteral("0xffffffffffffffff")));
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        const int shift = command.Type == REG_DWORD_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
        bytes[i] = static_cast<char>((number >> shift) & 0xFF);
    }
    return bytes;
}

// Hexadecimal digits only, two per byte; an odd count reads as if a 0 came first, as with reg.
QByteArray EncodeBinary(const QString& data)
{
    QByteArray bytes;
    int high = data.size() % 2 == 0 ? -1 : 0;
    for (const QChar c : data) {
        const char16_t u = c.unicode();
        const int digit = u >= '0' && u <= '9'   ? u - '0'
                          : u >= 'a' && u <= 'f' ? u - 'a' + 10
                          : u >= 'A' && u <= 'F' ? u - 'A' + 10
                                                 : -1;
        if (digit < 0)
            throw EBadData(QStringLiteral("Invalid hexadecimal data \"%1\" for REG_BINARY: give hexadecimal "
                                          "digits only, without 0x or blanks.")
                               .arg(data));
        if (high < 0) {
            high = digit;
        } else {
            bytes.append(static_cast<char>((high << 4) | digit));
            high = -1;
        }
    }
    return bytes;
}

// "\0" separates the strings. As with reg an empty string is refused, except after a final
// separator (dropped) and as the whole list ("\0" alone stores one empty string).
QByteArray EncodeMultiString(const QString& data)
{
    const QString separator = QStringLiteral("\\0");
    if (data.isEmpty())
        return QByteArray(2, '\0');
    if (data == separator)
        return QByteArray(4, '\0');
    QStringList parts = data.split(separator);
    if (parts.size() > 1 && parts.last().isEmpty())
        parts.removeLast();
    QByteArray bytes;
    for (const QString& part : parts) {
        if (part.isEmpty())
            throw EBadData(QStringLiteral("Invalid REG_MULTI_SZ data \"%1\": the strings between the \\0 "
                                          "separators must not be empty.")
                               .arg(data));
        bytes += Utf16Z(part);
    }
    return bytes + QByteArray(2, '\0');
}

QByteArray EncodeData(const TCommand& command)
{
    switch (command.Type) {
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD:
        return EncodeNumber(command);
    case REG_BINARY:
        return EncodeBinary(command.Data);
    case REG_MULTI_SZ:
        return EncodeMultiString(command.Data);
    default:
        // REG_SZ, REG_EXPAND_SZ and REG_NONE: the text as given, with its terminating NUL.
        return Utf16Z(command.Data);
    }
}

QString FormatData(quint32 type, const QByteArray& bytes)
{
    const auto text = [&bytes]() {
        QString value(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
        return value;
    };
    // Text is printed with the product's reversible escape, so a line break or a control character
    // in it never starts another line of the listing; the strings of a REG_MULTI_SZ are escaped
    // one by one, so the "\0" between them stays the only one.
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        QString value = text();
        const int end = value.indexOf(QChar(0));
        return EscapeForDisplay(end < 0 ? value : value.left(end));
    }
    case REG_MULTI_SZ: {
        QString value = text();
        while (value.endsWith(QChar(0)))
            value.chop(1);
        QStringList parts = value.split(QChar(0));
        for (QString& part : parts)
            part = EscapeForDisplay(part);
        return parts.join(QStringLiteral("\\0"));
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD:
        if (bytes.size() == 4 || bytes.size() == 8) {
            quint64 number = 0;
            for (int i = 0; i < bytes.size(); ++i) {
                const int shift = type == REG_DWORD_BIG_ENDIAN ? (bytes.size() - 1 - i) * 8 : i * 8;
                number |= static_cast<quint64>(static_cast<quint8>(bytes[i])) << shift;
            }
            return QStringLiteral("0x%1").arg(number, 0, 16);
        }
        [[fallthrough]];
    default:
        return QString::fromLatin1(bytes.toHex().toUpper());
    }
}

QString DisplayName(const QString& name)
{
    return name.isEmpty() ? QStringLiteral("(Default)") : EscapeForDisplay(name);
}

// A key path as printed: each name escaped on its own (key names hold no backslash), so the
// separators stay single backslashes.
QString DisplayPath(const QString& path)
{
    QStringList names = path.split(QLatin1Char('\\'));
    for (QString& name : names)
        name = EscapeForDisplay(name);
    return names.join(QLatin1Char('\\'));
}

QString FullName(const TCommand& command)
{
    return command.Path.isEmpty() ? command.RootName
                                  : command.RootName + QLatin1Char('\\') + DisplayPath(command.Path);
}

void PrintValue(HKEY key, const QString& name)
{
    quint32 type = 0;
    quint32 size = 0;
    if (RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS)
        return;
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    if (RegQueryValueEx(key, name, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return;
    Print(
        QStringLiteral("    %1    %2    %3").arg(DisplayName(name), TypeName(type), FormatData(type, bytes)));
}

// The value's name as stored, which may differ in case from the one asked for.
QString StoredName(HKEY key, const QString& name)
{
    QString found;
    for (quint32 index = 0; RegEnumValue(key, index, &found, 16384, nullptr, nullptr) == ERROR_SUCCESS;
         ++index) {
        if (found.compare(name, Qt::CaseInsensitive) == 0)
            return found;
    }
    return name;
}

int Query(const TCommand& command)
{
    HKEY key = 0;
    LSTATUS status = RegOpenKeyEx(command.Root, command.Path, 0, KEY_READ | command.View, &key);
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status, command.Root));
    if (command.HasValue) {
        // A named value that is missing prints nothing but the error; a missing default value
        // is shown as not set, as reg does.
        const LSTATUS found = RegQueryValueEx(key, command.ValueName, nullptr, nullptr, nullptr);
        int result = 0;
        if (found == ERROR_SUCCESS) {
            Print(QString());
            Print(FullName(command));
            PrintValue(key, StoredName(key, command.ValueName));
            Print(QString());
        } else if (found == ERROR_FILE_NOT_FOUND && command.ValueName.isEmpty()) {
            Print(QString());
            Print(FullName(command));
            Print(QStringLiteral("    (Default)    REG_SZ    (value not set)"));
            Print(QString());
        } else {
            result = Fail(RegistryErrorText(found, command.Root));
        }
        RegCloseKey(key);
        return result;
    }
    TKeyInfo info;
    status = RegQueryInfoKey(key, &info);
    if (status != ERROR_SUCCESS) {
        RegCloseKey(key);
        return Fail(RegistryErrorText(status, command.Root));
    }
    // reg names the key only above its values: a key without values lists its subkeys alone.
    Print(QString());
    if (info.Values > 0) {
        Print(FullName(command));
        for (quint32 index = 0; index < info.Values; ++index) {
            QString name;
            if (RegEnumValue(key, index, &name, info.MaxValueNameLen + 1, nullptr, nullptr) == ERROR_SUCCESS)
                PrintValue(key, name);
        }
        Print(QString());
    }
    for (quint32 index = 0; index < info.SubKeys; ++index) {
        QString name;
        if (RegEnumKeyEx(key, index, &name, info.MaxSubKeyLen + 1) == ERROR_SUCCESS)
            Print(FullName(command) + QLatin1Char('\\') + EscapeForDisplay(name));
    }
    RegCloseKey(key);
    return 0;
}

bool Confirm(const QString& question)
{
    std::fprintf(stdout, "%s (Yes/No)? ", question.toUtf8().constData());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    const QString text = QString::fromStdString(answer).trimmed().toLower();
    return text == QLatin1String("y") || text == QLatin1String("yes");
}

int Add(const TCommand& command)
{
    // The data is checked before anything is created, so a refused command changes nothing.
    const QByteArray data = EncodeData(command);
    HKEY key = 0;
    LSTATUS status = RegCreateKeyEx(command.Root, command.Path, 0, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS | command.View, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status, command.Root));
    if (command.HasValue) {
        const bool exists =
            RegQueryValueEx(key, command.ValueName, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        if (exists && !command.Force &&
            !Confirm(QStringLiteral("Value %1 exists, overwrite").arg(DisplayName(command.ValueName)))) {
            RegCloseKey(key);
            Print(QStringLiteral("The operation was cancelled."));
            return 1;
        }
        status = RegSetValueEx(key, command.ValueName, command.Type, data.constData(),
                               static_cast<quint32>(data.size()));
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status, command.Root));
    Print(QStringLiteral("The operation completed successfully."));
    return 0;
}

int Delete(const TCommand& command)
{
    if (!command.HasValue && command.Path.isEmpty())
        return Fail(QStringLiteral("A root key cannot be deleted."));
    HKEY key = 0;
    LSTATUS status = RegOpenKeyEx(command.Root, command.Path, 0, KEY_READ | command.View, &key);
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status, command.Root));
    RegCloseKey(key);
    const QString question =
        command.HasValue ? QStringLiteral("Delete the registry value %1").arg(DisplayName(command.ValueName))
                         : QStringLiteral("Permanently delete the registry key %1").arg(FullName(command));
    if (!command.Force && !Confirm(question)) {
        Print(QStringLiteral("The operation was cancelled."));
        return 1;
    }
    if (command.HasValue) {
        status =
            RegOpenKeyEx(command.Root, command.Path, 0, KEY_SET_VALUE | KEY_QUERY_VALUE | command.View, &key);
        if (status == ERROR_SUCCESS) {
            status = RegDeleteValue(key, command.ValueName);
            RegCloseKey(key);
        }
    } else {
        status = RegDeleteTree(command.Root, command.Path, command.View);
    }
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status, command.Root));
    Print(QStringLiteral("The operation completed successfully."));
    return 0;
}

void PrintUsage()
{
    std::fputs("usage:\n"
               "  kgreg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]\n"
               "  kgreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f] [/reg:32 | /reg:64]\n"
               "  kgreg delete KEY [/v NAME | /ve] [/f] [/reg:32 | /reg:64]\n"
               "KEY begins with HKLM, HKCU, HKCR, HKU or HKCC (or the long names). Switches may\n"
               "also begin with \"-\". Without /v, add writes the key's default value.\n"
               "TYPE is REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (strings separated by \\0),\n"
               "REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD (decimal, or 0x and hexadecimal digits),\n"
               "REG_BINARY (hexadecimal digits) or REG_NONE. Names and data must be UTF-8.\n"
               "query prints names and text escaped, one line each: \\\\ for a backslash, \\n, \\r,\n"
               "\\t, and \\xHH for other control characters.\n",
               stderr);
}

// An argument shown with the bytes that are not UTF-8 written as \xNN.
QString Escaped(const QByteArray& bytes)
{
    QString text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x80 ? QString(QLatin1Char(c))
                            : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        const QByteArray bytes(argv[i]);
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(bytes);
        if (decoder.hasError())
            return Fail(QStringLiteral("The argument \"%1\" is not valid UTF-8; key names, value names "
                                       "and data must be UTF-8 text.")
                            .arg(Escaped(bytes)));
        args << text;
    }
    if ((args.size() == 1 && IsHelp(args[0])) || (args.size() == 2 && IsHelp(args[1]))) {
        PrintUsage();
        return 0;
    }
    try {
        const TCommand command = Parse(args);
        if (command.Verb == QLatin1String("query"))
            return Query(command);
        if (command.Verb == QLatin1String("add"))
            return Add(command);
        return Delete(command);
    } catch (const EUsage& error) {
        Fail(error.Message);
        PrintUsage();
        return 1;
    } catch (const EBadData& error) {
        return Fail(error.Message);
    }
}
