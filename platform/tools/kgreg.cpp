// kgreg: query, add and delete registry keys and values from scripts, in the manner of the
// Windows "reg" command.
//
//   kgreg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]
//   kgreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f] [/reg:32 | /reg:64]
//   kgreg delete KEY [/v NAME | /ve] [/f] [/reg:32 | /reg:64]

#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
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
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD},
};

class EUsage
{
public:
    explicit EUsage(QString message) : Message(std::move(message)) {}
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
    const int separator = text.indexOf(QLatin1Char('\\'));
    const QString root = separator < 0 ? text : text.left(separator);
    for (const TRootName& name : kRoots) {
        if (root.compare(QLatin1String(name.Short), Qt::CaseInsensitive) == 0 ||
            root.compare(QLatin1String(name.Long), Qt::CaseInsensitive) == 0) {
            command->Root = name.Key;
            command->RootName = QLatin1String(name.Long);
            command->Path = separator < 0 ? QString() : text.mid(separator + 1);
            while (command->Path.endsWith(QLatin1Char('\\')))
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
    for (int i = 2; i < args.size(); ++i) {
        const QString option = args[i].toLower();
        auto next = [&]() {
            if (i + 1 >= args.size())
                throw EUsage(QStringLiteral("Option %1 needs a value.").arg(args[i]));
            return args[++i];
        };
        if (option == QLatin1String("/v") && !command.HasValue) {
            command.HasValue = true;
            command.ValueName = next();
        } else if (option == QLatin1String("/ve") && !command.HasValue) {
            command.HasValue = true;
        } else if (option == QLatin1String("/t") && command.Verb == QLatin1String("add") &&
                   !command.HasType) {
            command.HasType = true;
            command.Type = ParseType(next());
        } else if (option == QLatin1String("/d") && command.Verb == QLatin1String("add") &&
                   !command.HasData) {
            command.HasData = true;
            command.Data = next();
        } else if (option == QLatin1String("/f") && command.Verb != QLatin1String("query")) {
            command.Force = true;
        } else if (option == QLatin1String("/reg:32") && command.View == 0) {
            command.View = KEY_WOW64_32KEY;
        } else if (option == QLatin1String("/reg:64") && command.View == 0) {
            command.View = KEY_WOW64_64KEY;
        } else {
            throw EUsage(QStringLiteral("Invalid syntax: unexpected \"%1\".").arg(args[i]));
        }
    }
    if ((command.HasType || command.HasData) && !command.HasValue)
        throw EUsage(QStringLiteral("/t and /d need /v NAME or /ve."));
    return command;
}

QByteArray Utf16Z(const QString& text)
{
    QByteArray bytes(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    bytes.append(2, '\0');
    return bytes;
}

QByteArray EncodeData(const TCommand& command)
{
    const QString& data = command.Data;
    switch (command.Type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return Utf16Z(data);
    case REG_MULTI_SZ: {
        // "\0" separates the strings on the command line, as with reg.
        QByteArray bytes;
        if (!data.isEmpty()) {
            for (const QString& part : data.split(QStringLiteral("\\0")))
                bytes += Utf16Z(part);
        }
        return bytes + QByteArray(2, '\0');
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
        bool ok = false;
        const QString text = data.isEmpty() ? QStringLiteral("0") : data;
        const quint64 number = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                   ? text.mid(2).toULongLong(&ok, 16)
                                   : text.toULongLong(&ok, 10);
        const int size = command.Type == REG_QWORD ? 8 : 4;
        if (!ok || (size == 4 && number > 0xFFFFFFFFull))
            throw EUsage(QStringLiteral("Invalid number \"%1\" for %2.").arg(data, TypeName(command.Type)));
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i) {
            const int shift = command.Type == REG_DWORD_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
            bytes[i] = static_cast<char>((number >> shift) & 0xFF);
        }
        return bytes;
    }
    default: {
        const QByteArray hex = data.toLatin1();
        const QByteArray bytes = QByteArray::fromHex(hex);
        if (hex.size() % 2 != 0 || bytes.size() * 2 != hex.size() || data.contains(QLatin1Char(' ')))
            throw EUsage(QStringLiteral("Invalid hexadecimal data \"%1\".").arg(data));
        return bytes;
    }
    }
}

QString FormatData(quint32 type, const QByteArray& bytes)
{
    const auto text = [&bytes]() {
        QString value(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
        return value;
    };
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        QString value = text();
        const int end = value.indexOf(QChar(0));
        return end < 0 ? value : value.left(end);
    }
    case REG_MULTI_SZ: {
        QString value = text();
        while (value.endsWith(QChar(0)))
            value.chop(1);
        return value.replace(QChar(0), QStringLiteral("\\0"));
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
    return name.isEmpty() ? QStringLiteral("(Default)") : name;
}

QString FullName(const TCommand& command)
{
    return command.Path.isEmpty() ? command.RootName : command.RootName + QLatin1Char('\\') + command.Path;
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
        return Fail(RegistryErrorText(status));
    int result = 0;
    Print(QString());
    Print(FullName(command));
    if (command.HasValue) {
        if (RegQueryValueEx(key, command.ValueName, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            PrintValue(key, StoredName(key, command.ValueName));
            Print(QString());
        } else {
            result = Fail(RegistryErrorText(ERROR_FILE_NOT_FOUND));
        }
        RegCloseKey(key);
        return result;
    }
    TKeyInfo info;
    RegQueryInfoKey(key, &info);
    for (quint32 index = 0; index < info.Values; ++index) {
        QString name;
        if (RegEnumValue(key, index, &name, info.MaxValueNameLen + 1, nullptr, nullptr) == ERROR_SUCCESS)
            PrintValue(key, name);
    }
    Print(QString());
    for (quint32 index = 0; index < info.SubKeys; ++index) {
        QString name;
        if (RegEnumKeyEx(key, index, &name, info.MaxSubKeyLen + 1) == ERROR_SUCCESS)
            Print(FullName(command) + QLatin1Char('\\') + name);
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
    const QByteArray data = command.HasValue ? EncodeData(command) : QByteArray();
    HKEY key = 0;
    LSTATUS status = RegCreateKeyEx(command.Root, command.Path, 0, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS | command.View, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail(RegistryErrorText(status));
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
        return Fail(RegistryErrorText(status));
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
        return Fail(RegistryErrorText(status));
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
        return Fail(RegistryErrorText(status));
    Print(QStringLiteral("The operation completed successfully."));
    return 0;
}

void PrintUsage()
{
    std::fputs("usage:\n"
               "  kgreg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]\n"
               "  kgreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f] [/reg:32 | /reg:64]\n"
               "  kgreg delete KEY [/v NAME | /ve] [/f] [/reg:32 | /reg:64]\n"
               "KEY begins with HKLM, HKCU, HKCR, HKU or HKCC (or the long names);\n"
               "TYPE is REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_MULTI_SZ.\n",
               stderr);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.size() == 1 && (args[0] == QLatin1String("/?") || args[0] == QLatin1String("--help"))) {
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
    }
}
