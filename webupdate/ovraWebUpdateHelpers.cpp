#include "webupdate/ovraWebUpdateHelpers.h"

#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"
#include "webupdate/ovraUpdateThread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

const QString kSecretsKey = QStringLiteral("Software\\ovra\\webupdate");

} // namespace

TWebUpdateSecrets DefaultWebUpdateSecrets()
{
    TWebUpdateSecrets secrets;
    secrets.ConfigPassphrase = QStringLiteral("3F9A6C21-7B4E-4D58-9E0A-1C8B5D27F460");
    secrets.ScrambleSeed = 20040917u;
    secrets.SignedURLSuffix = QByteArrayLiteral("kGw7Rq2z");
    secrets.UsageReportPassphrase =
        QStringLiteral("Keel Guard usage report: the machine counts, the person does not. 0x4B47");
    return secrets;
}

const TWebUpdateSecrets& WebUpdateSecrets()
{
    static const TWebUpdateSecrets secrets = ReadWebUpdateSecrets();
    return secrets;
}

TWebUpdateSecrets ReadWebUpdateSecrets()
{
    TWebUpdateSecrets result = DefaultWebUpdateSecrets();
    result.ConfigPassphrase = RegistryReadString(HKEY_LOCAL_MACHINE, kSecretsKey, false, "ConfigPassphrase",
                                                 result.ConfigPassphrase);
    result.ScrambleSeed = static_cast<quint32>(RegistryReadInteger(
        HKEY_LOCAL_MACHINE, kSecretsKey, false, "ScrambleSeed", static_cast<qint32>(result.ScrambleSeed)));
    result.SignedURLSuffix = RegistryReadString(HKEY_LOCAL_MACHINE, kSecretsKey, false, "SignedURLSuffix",
                                                QString::fromLatin1(result.SignedURLSuffix))
                                 .toLatin1();
    result.UsageReportPassphrase = RegistryReadString(HKEY_LOCAL_MACHINE, kSecretsKey, false,
                                                      "UsageReportPassphrase", result.UsageReportPassphrase);
    return result;
}

// ---------------------------------------------------------------------------------------------

QString DownloadBaseFolder()
{
    if (::geteuid() == 0)
        return kg::platform::MachinePath(QStringLiteral("/var/cache/keelguard/downloads"));
    // The cache rather than the runtime folder: that is a small memory file system, too small for
    // a large installer.
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    if (!kg::platform::HasPrivateRoot() && cache.startsWith('/'))
        return QFile::decodeName(cache) + QStringLiteral("/keelguard/downloads");
    return kg::platform::HomeFolder() + QStringLiteral("/.cache/keelguard/downloads");
}

QString PrepareDownloadBase(const QString& base)
{
    if (base.isEmpty() || !kg::platform::EnsureFolder(base, 0700))
        return QStringLiteral("The download folder %1 cannot be created").arg(base);
    struct stat info = {};
    if (::lstat(QFile::encodeName(base).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("The download folder %1 is not a folder").arg(base);
    if (info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0)
        return QStringLiteral("The download folder %1 must belong to this user and be writable by no one "
                              "else (owner %2, mode %3)")
            .arg(base)
            .arg(info.st_uid)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

QString GetRealTempPath(const QString& tempPath)
{
    const QString folder = tempPath.isEmpty() ? DownloadBaseFolder() : tempPath;
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString FormTempFileName(const QString& folder, const QString& prefix, quint32 unique)
{
    QString base = folder;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + prefix.left(3) + QString::number(unique & 0xFFFF, 16).toUpper() + QStringLiteral(".TMP");
}

QString GetTempNameWithinFolder(const QString& folder)
{
    const auto fail = [&folder]() -> QString {
        throw EWebUpdateError(QStringLiteral("GetTempNameWithinFolder failed: ") + folder);
    };
    if (folder.isEmpty() || !kg::platform::EnsureFolder(folder, 0700))
        return fail();
    // The names are predictable, so the folder must be ours and closed to others.
    struct stat info = {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return fail();
    if ((info.st_mode & 0077) != 0 && ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return fail();
    const quint32 day = static_cast<quint32>(static_cast<qint64>(Now()));
    // About 900 names a day: keep drawing until one can be created, with a bound for a folder
    // that is full of them.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const QString prefix = QString::number(QRandomGenerator::global()->bounded(2147483546u) + 100);
        const QString name = FormTempFileName(folder, prefix, day);
        const int handle = ::open(QFile::encodeName(name).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (handle >= 0) {
            ::close(handle);
            return name;
        }
        if (errno != EEXIST)
            break;
    }
    return fail();
}

bool ResetFileAccess(const QString& fileName)
{
    const QByteArray path = QFile::encodeName(fileName);
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    QFile file(fileName);
    QByteArray head;
    if (file.open(QIODevice::ReadOnly))
        head = file.read(4);
    const bool executable = head.startsWith("\x7f"
                                            "ELF") ||
                            head.startsWith("#!");
    return ::chmod(path.constData(), executable ? 0755 : 0644) == 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

class TLogindRestarter final : public ISystemRestarter
{
public:
    bool Reboot() override
    {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0)
            return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int result =
            sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Reboot", &error, &reply, "b", 0);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_unref(bus);
        return result >= 0;
    }
};

} // namespace

ISystemRestarter& SystemRestarter()
{
    static TLogindRestarter restarter;
    return restarter;
}

bool RestartSystem(bool, bool endProgram, ISystemRestarter& restarter)
{
    // logind closes the session's programs itself; there is no softer mode to choose.
    const bool requested = restarter.Reboot();
    if (endProgram && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    QCoreApplication::processEvents();
    return requested;
}

// ---------------------------------------------------------------------------------------------

namespace {

class TSystemProxyConfigSource final : public IProxyConfigSource
{
public:
    QString Environment(const QString& name) const override
    {
        return QProcessEnvironment::systemEnvironment().value(name);
    }

    QStringList DesktopManualProxies() const override
    {
        const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        if (gsettings.isEmpty())
            return {};
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Inside a private root the desktop's settings are not this root's, and the settings
        // back end would open (and create) the real user's database for writing: the child gets
        // the in-memory back end, which only knows the defaults.
        if (kg::platform::HasPrivateRoot())
            environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        const auto get = [&gsettings, &environment](const QString& schema, const QString& key) {
            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(gsettings, {QStringLiteral("get"), schema, key});
            if (!process.waitForFinished(2000) || process.exitCode() != 0)
                return QString();
            QString value = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))
                value = value.mid(1, value.size() - 2);
            return value;
        };
        const QString base = QStringLiteral("org.gnome.system.proxy");
        if (get(base, QStringLiteral("mode")) != QLatin1String("manual"))
            return {};
        QStringList entries;
        for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https")}) {
            const QString host = get(base + QLatin1Char('.') + scheme, QStringLiteral("host"));
            const QString port = get(base + QLatin1Char('.') + scheme, QStringLiteral("port"));
            if (!host.isEmpty())
                entries << scheme + QLatin1Char('=') + host +
                               (port.toInt() > 0 ? QLatin1Char(':') + port : QString());
        }
        return entries;
    }
};

// "http://user:secret@host:3128/" -> "host:3128": credentials never leave this function.
QString ProxyAddressOf(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QUrl url(trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("http://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const int port = url.port(-1);
    return port > 0 ? url.host() + QLatin1Char(':') + QString::number(port) : url.host();
}

QString EnvironmentEither(const IProxyConfigSource& source, const QString& lowerName)
{
    const QString lower = source.Environment(lowerName);
    return lower.isEmpty() ? source.Environment(lowerName.toUpper()) : lower;
}

} // namespace

IProxyConfigSource& SystemProxyConfigSource()
{
    static TSystemProxyConfigSource source;
    return source;
}

bool NoProxyMatches(const QString& noProxy, const QString& host)
{
    QString name = host.trimmed().toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = noProxy.split(separators, Qt::SkipEmptyParts);
    if (entries.size() == 1 && entries.first() == QLatin1String("*"))
        return true;
    if (name.isEmpty())
        return false;
    for (QString entry : entries) {
        entry = entry.toLower();
        if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']')))
            entry = entry.mid(1, entry.size() - 2);
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        while (entry.endsWith(QLatin1Char('.')))
            entry.chop(1);
        if (entry.isEmpty())
            continue;
        if (name == entry || name.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

QString BuildProxyList(const IProxyConfigSource& source, const QString& host)
{
    if (NoProxyMatches(EnvironmentEither(source, QStringLiteral("no_proxy")), host))
        return {};
    QStringList entries;
    for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https")}) {
        const QString address = ProxyAddressOf(EnvironmentEither(source, scheme + QStringLiteral("_proxy")));
        if (!address.isEmpty())
            entries << scheme + QLatin1Char('=') + address;
    }
    const QString any = ProxyAddressOf(EnvironmentEither(source, QStringLiteral("all_proxy")));
    if (!any.isEmpty())
        entries << any;
    entries << source.DesktopManualProxies();
    return entries.join(QLatin1Char(','));
}

void ParseProxyList(const QString& proxyList, const QString& scheme, QString& server, int& port)
{
    server.clear();
    port = -1;
    QString list = proxyList;
    list.replace(QLatin1Char(' '), QLatin1Char(','));
    const QStringList entries = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
    static const QRegularExpression schemePrefix(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)(=|://)"));
    for (QString entry : entries) {
        entry = entry.trimmed();
        if (entry.startsWith(QLatin1Char('(')) && entry.endsWith(QLatin1Char(')')))
            entry = entry.mid(1, entry.size() - 2).trimmed();
        QString entryScheme;
        QString entryServer;
        int entryPort = -1;
        if (entry.compare(QLatin1String("<local>"), Qt::CaseInsensitive) == 0) {
            entryServer = QStringLiteral("<local>");
        } else {
            const QRegularExpressionMatch match = schemePrefix.match(entry);
            if (match.hasMatch()) {
                entryScheme = match.captured(1);
                entry = entry.mid(match.capturedLength());
            }
            const int colon = entry.lastIndexOf(QLatin1Char(':'));
            if (colon >= 0) {
                entryServer = entry.left(colon);
                bool ok = false;
                const int value = entry.mid(colon + 1).toInt(&ok);
                if (ok)
                    entryPort = value;
            } else {
                entryServer = entry;
            }
        }
        if (entryServer.isEmpty())
            continue;
        if (entryScheme.isEmpty() || entryScheme.compare(scheme, Qt::CaseInsensitive) == 0) {
            server = entryServer;
            port = entryPort;
            return;
        }
    }
}

void DetectSystemProxy(const QString& scheme, QString& server, int& port, const IProxyConfigSource& source,
                       const QString& host)
{
    ParseProxyList(BuildProxyList(source, host), scheme, server, port);
}

bool LaunchProcess(const QString& commandLine, int)
{
    // No window states here; the program is started directly, never through a shell.
    pid_t pid = 0;
    if (kg::platform::LaunchProcess(commandLine, kg::platform::TLaunchOptions(), pid) != 0)
        return false;
    kg::platform::ReleaseProcess(pid);
    return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// A small linear congruential generator: any fixed choice works as long as both directions
// draw the same sequence, and this one is the same on every build.
class TScrambleRandom
{
public:
    explicit TScrambleRandom(quint32 seed) : fState(seed) {}
    int Next(int range)
    {
        fState = fState * 134775813u + 1u;
        return static_cast<int>((static_cast<quint64>(fState) * static_cast<quint64>(range)) >> 32);
    }

private:
    quint32 fState;
};

} // namespace

QString ScrambleText(const QString& text, quint32 seed)
{
    TScrambleRandom random(seed);
    QString result;
    for (const QChar ch : text)
        result += QString::number(ch.unicode() + random.Next(128)) + QLatin1Char('#');
    return result;
}

QString UnscrambleText(const QString& text, quint32 seed)
{
    TScrambleRandom random(seed);
    QString result;
    for (const QString& part : text.split(QLatin1Char('#'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok)
            return QString();
        const int code = value - random.Next(128);
        if (code < 0 || code > 0xFFFF)
            return QString();
        result += QChar(static_cast<char16_t>(code));
    }
    return result;
}

QString BuildSignedDownloadURL(const QString& protectedBase, const QString& downloadURL, const IClock& clock,
                               const QByteArray& suffix)
{
    if (protectedBase.isEmpty() || downloadURL.isEmpty())
        return QString();
    const qint64 expires = clock.CurrentDateTime().toSecsSinceEpoch() + 30;
    const QByteArray encoded = downloadURL.toUtf8().toBase64();
    QByteArray wrapped;
    for (int i = 0; i < encoded.size(); i += 76) {
        if (i > 0)
            wrapped += "\r\n";
        wrapped += encoded.mid(i, 76);
    }
    const QByteArray token = "expiretime=" + QByteArray::number(expires) + ";badurl=" + wrapped;
    const QByteArray hash = QCryptographicHash::hash(token + suffix, QCryptographicHash::Md5).toHex();

    QString base = protectedBase;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString rest = downloadURL;
    if (rest.toLower().startsWith(base.toLower()))
        rest = rest.mid(base.size());
    return base + QLatin1Char('/') + QString::fromLatin1(token) + QLatin1Char('/') +
           QString::fromLatin1(hash) + rest;
}
