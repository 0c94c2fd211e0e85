/*
 * Checks, before anything is downloaded, whether the running process can put each local file of an
 * update in place. DownloadNameProblem rejects names that could lead out of the download folder.
 * TargetReplaceProblem asks the filesystem, for the effective user, whether the target's folder
 * can be changed and whether a sticky folder blocks renaming over the file; for a target that does
 * not exist yet, it asks the same of its nearest existing ancestor instead. The two
 * AdministratorNeededFor overloads walk an entry, its sub-entries and a catalogue's available
 * entries, and return the first problem prefixed with kAdministratorInstallMessage; root always
 * passes.
 */
#include "webupdate/ovraUpdateTargets.h"

#include "webupdate/ovraUpdateInfo.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kAdministratorInstallMessage =
    "This update must be installed by an administrator (kgupdate install)";

namespace {

// Both write and search permission on a folder are needed to create or rename an entry in it.
// AT_EACCESS checks against the effective uid and gid, not the real ones.
bool MayChangeFolder(const QByteArray& folder)
{
    // The effective identity is the one that renames and creates, so that is the one asked.
    return ::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

QString ParentOf(const QString& path)
{
    // A slash at index 0 or none at all yields "/": "/a" and "/" both give "/", and "/a/b" gives
    // "/a".
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

QString DownloadNameProblem(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("the download name is empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("the download name \"%1\" names a folder").arg(name);
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("the download name \"%1\" contains a folder separator").arg(name);
    if (name.contains(QChar(0)))
        return QStringLiteral("the download name contains a NUL character");
    return {};
}

QString TargetReplaceProblem(const QString& path)
{
    // Making the path absolute guarantees ParentOf always finds a slash, so the loop below ends at
    // "/".
    const QString target = QFileInfo(path).absoluteFilePath();
    const QString folder = ParentOf(target);
    struct stat facts
    {
    };
    // lstat examines a symbolic link itself rather than what it points to, because a rename
    // replaces the link.
    if (::lstat(QFile::encodeName(target).constData(), &facts) == 0) {
        if (!MayChangeFolder(QFile::encodeName(folder)))
            return QStringLiteral("%1 is in a folder this user may not change").arg(target);
        // In a sticky folder only the owner of a file (or of the folder) may rename over it.
        struct stat folderFacts
        {
        };
        const uid_t self = ::geteuid();
        // The sticky-folder check is skipped for root, and also when the folder cannot be stat'ed.
        if (::stat(QFile::encodeName(folder).constData(), &folderFacts) == 0 &&
            (folderFacts.st_mode & S_ISVTX) != 0 && self != 0 && facts.st_uid != self &&
            folderFacts.st_uid != self)
            return QStringLiteral("%1 belongs to another user in a shared folder").arg(target);
        return {};
    }
    // ENOENT or ENOTDIR mean some part of the path is missing, which is handled as creation below;
    // any other error is reported as is.
    if (errno != ENOENT && errno != ENOTDIR)
        return QStringLiteral("%1 cannot be examined: %2")
            .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    // A missing file is created together with whatever folders it lacks: the nearest folder that
    // exists must be one this user may change.
    for (QString above = folder;; above = ParentOf(above)) {
        struct stat aboveFacts
        {
        };
        // Walks up until a folder exists. For /opt/app/bin/tool with /opt/app missing,
        // /opt/app/bin and /opt/app fail to stat and /opt decides the answer.
        if (::stat(QFile::encodeName(above).constData(), &aboveFacts) == 0) {
            if (!S_ISDIR(aboveFacts.st_mode))
                return QStringLiteral("%1 cannot be created: %2 is not a folder").arg(target, above);
            if (!MayChangeFolder(QFile::encodeName(above)))
                return QStringLiteral("%1 would be created in %2, which this user may not change")
                    .arg(target, above);
            return {};
        }
        // Reaching "/" without any successful stat means nothing on the path can be examined.
        if (above == QLatin1String("/"))
            return QStringLiteral("%1 cannot be created").arg(target);
    }
}

QString AdministratorNeededFor(const TovraUpdateItem& entry)
{
    // Root is the administrator the message would send the user to.
    if (::geteuid() == 0)
        return {};
    // An entry without a local file of its own only has its sub-entries checked.
    if (!entry.LocalAppFileName().isEmpty()) {
        const QString problem = TargetReplaceProblem(entry.LocalAppFileName());
        if (!problem.isEmpty())
            return QStringLiteral("%1: %2.").arg(QString::fromLatin1(kAdministratorInstallMessage), problem);
    }
    return AdministratorNeededFor(entry.SubEntries());
}

QString AdministratorNeededFor(const TovraUpdatesFound& catalogue)
{
    if (::geteuid() == 0)
        return {};
    // Unavailable entries are skipped, and the first problem found ends the walk.
    for (int i = 0; i < catalogue.Count(); ++i) {
        const TovraUpdateItem* entry = catalogue.Objects(i);
        if (!entry->Available())
            continue;
        const QString problem = AdministratorNeededFor(*entry);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}
