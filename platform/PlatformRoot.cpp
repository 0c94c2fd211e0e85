/*
 * Resolves machine and user locations, reading KG_PLATFORM_ROOT afresh on each call so that a
 * private root redirects machine paths, homes, XDG folders and the temporary folder beneath it.
 * Paths taken from the environment pass through EnvPath, which keeps only non-empty absolute ones.
 * User names and homes come from the password database, with the numeric uid as the name fallback.
 * EnsureFolder creates a folder chain one component at a time.
 */
#include "platform/PlatformRoot.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kg::platform {

namespace {

// Unset, empty or relative values all count as absent; a kept value is normalised, so "/r//x/"
// comes back as "/r/x".
QString EnvPath(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return {};
    QString path = QDir::cleanPath(QFile::decodeName(value));
    return QDir::isAbsolutePath(path) ? path : QString();
}

// An XDG base folder: the variable when set outside a private root, else its default below home.
QString XdgHome(const char* variable, const QString& defaultBelowHome)
{
    if (!HasPrivateRoot()) {
        const QString configured = EnvPath(variable);
        if (!configured.isEmpty())
            return configured;
    }
    return HomeFolder() + defaultBelowHome;
}

} // namespace

TUserEntry LookupUserEntry(uid_t uid)
{
    // sysconf may answer -1 when there is no fixed limit; 16384 bytes is then the first size
    // tried, and each ERANGE doubles the buffer until the entry fits.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // No entry, or any other getpwuid_r error, gives found = false with empty fields.
    if (found == nullptr)
        return {};
    return {true, QFile::decodeName(found->pw_name), QFile::decodeName(found->pw_dir), found->pw_gid};
}

QString PrivateRoot()
{
    return EnvPath("KG_PLATFORM_ROOT");
}

bool HasPrivateRoot()
{
    return !PrivateRoot().isEmpty();
}

QString MachinePath(const QString& absolutePath)
{
    const QString root = PrivateRoot();
    if (root.isEmpty())
        return absolutePath;
    // Example: root "/r" and "/var/lib/keelguard" give "/r//var/lib/keelguard", which is cleaned
    // to "/r/var/lib/keelguard".
    return QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
}

QString UserName(uid_t uid)
{
    const TUserEntry entry = LookupUserEntry(uid);
    return entry.found ? entry.name : QString::number(uid);
}

QString UserName()
{
    return UserName(::getuid());
}

QString HomeFolder(uid_t uid)
{
    const QString root = PrivateRoot();
    // Inside a private root, the home is built from the name alone and does not need to exist.
    if (!root.isEmpty())
        return root + QStringLiteral("/home/") + UserName(uid);
    // HOME is used only for the caller's own uid; other users' homes come from the password
    // database and are empty when it has no entry.
    if (uid == ::getuid()) {
        const QString home = EnvPath("HOME");
        if (!home.isEmpty())
            return home;
    }
    return LookupUserEntry(uid).home;
}

QString HomeFolder()
{
    return HomeFolder(::getuid());
}

QString ConfigHome()
{
    return XdgHome("XDG_CONFIG_HOME", QStringLiteral("/.config"));
}

QString DataHome()
{
    return XdgHome("XDG_DATA_HOME", QStringLiteral("/.local/share"));
}

QString TempFolder()
{
    const QString root = PrivateRoot();
    if (!root.isEmpty())
        return root + QStringLiteral("/tmp");
    const QString configured = EnvPath("TMPDIR");
    return configured.isEmpty() ? QStringLiteral("/tmp") : configured;
}

bool EnsureFolder(const QString& path, mode_t mode)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    std::string current;
    size_t pos = 0;
    const std::string full = native.toStdString();
    while (pos != std::string::npos) {
        // Each pass takes the next prefix that ends before a separator: "/a/b/c" yields "/a", then
        // "/a/b", and finally "/a/b/c" when find returns npos, which also ends the loop.
        pos = full.find('/', pos + 1);
        current = full.substr(0, pos);
        if (current.empty())
            continue;
        // An existing component is accepted as it is and keeps its mode; mode (less the umask)
        // applies only to folders created here.
        if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info
    {
    };
    // EEXIST is also returned when a plain file sits at the path, so the final stat decides
    // whether a folder stands there.
    return ::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace kg::platform
