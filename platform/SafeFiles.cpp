/*
 * Reads and writes small files while refusing a final name that is a symbolic link or special
 * file. ReadSmallFile opens with O_NOFOLLOW, checks the opened descriptor is a regular file within
 * maxBytes, then reads to end of file, reporting growth past the limit as too large.
 * WriteFileSafely fills a hidden, randomly named file in the same folder, sets its group and mode,
 * syncs it and renames it over the target, so readers see either the old or the new content.
 * Failures come back as text: in TReadResult for reads, and as a non-empty returned string for
 * writes, empty meaning success.
 */
#include "platform/SafeFiles.h"

#include "platform/FileActions.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kg::platform {

namespace {

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Owns one descriptor and closes it on scope exit, so every early return releases it; a negative
// value from a failed open is never closed.
class TFd final
{
public:
    explicit TFd(int fd) : fFd(fd) {}
    ~TFd()
    {
        if (fFd >= 0)
            ::close(fFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fFd; }

private:
    int fFd;
};

// The leading dot hides the file and the base-36 random suffix comes from a per-thread generator,
// so threads share no generator state; the caller's O_EXCL catches the rare clash.
QByteArray TemporaryName(const QByteArray& name)
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return "." + name + ".tmp-" + QByteArray::number(qulonglong(generator()), 36);
}

} // namespace

QString DescribeFileType(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    return QStringLiteral("an unknown kind of file");
}

TReadResult ReadSmallFile(const QString& path, qint64 maxBytes)
{
    TReadResult result;
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW turns a final symbolic link into ELOOP, handled below; O_NONBLOCK keeps a FIFO
    // from blocking the open so fstat can reject it.
    const TFd fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            result.outcome = TReadOutcome::roMissing;
            result.error = QStringLiteral("%1 does not exist").arg(path);
        } else if (error == ELOOP) {
            result.error = QStringLiteral("%1 is a symbolic link; only a regular file is accepted").arg(path);
        } else {
            result.error = QStringLiteral("%1 cannot be opened: %2").arg(path, ErrnoText(error));
        }
        return result;
    }
    struct stat facts
    {
    };
    if (::fstat(fd.get(), &facts) != 0) {
        result.error = QStringLiteral("%1 cannot be read: %2").arg(path, ErrnoText(errno));
        return result;
    }
    // The type is checked on the opened descriptor, not the path, so the file checked is the one
    // that is read.
    if (!S_ISREG(facts.st_mode)) {
        result.error = QStringLiteral("%1 is %2; only a regular file is accepted")
                           .arg(path, DescribeFileType(facts.st_mode));
        return result;
    }
    if (facts.st_size > maxBytes) {
        result.error = QStringLiteral("%1 is too large (%2 bytes; at most %3 are accepted)")
                           .arg(path)
                           .arg(qint64(facts.st_size))
                           .arg(maxBytes);
        return result;
    }
    // The file may grow while it is read: read one byte past the limit to notice.
    QByteArray data(int(std::min<qint64>(maxBytes, facts.st_size) + 1), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // A full buffer ends the loop once it holds more than maxBytes; otherwise it grows to
        // double, at least 4096, capped at maxBytes + 1. Example: maxBytes 10000 and a stat size
        // of 100 give a 101-byte buffer; if the file grew, it becomes 4096, 8192, then 10001, and
        // a full 10001 bytes stops the loop and is reported too large.
        if (total == data.size()) {
            if (total > maxBytes)
                break;
            data.resize(int(std::min<qint64>(maxBytes + 1, std::max<qint64>(total * 2, 4096))));
        }
        const ssize_t got = ::read(fd.get(), data.data() + total, size_t(data.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.error = QStringLiteral("%1 cannot be read: %2").arg(path, ErrnoText(errno));
            return result;
        }
        if (got == 0)
            break;
        total += got;
    }
    // Reached only when the file grew past the limit after fstat.
    if (total > maxBytes) {
        result.error = QStringLiteral("%1 is too large (more than %2 bytes)").arg(path).arg(maxBytes);
        return result;
    }
    data.truncate(int(total));
    result.outcome = TReadOutcome::roRead;
    result.data = data;
    return result;
}

QString WriteFileSafely(const QString& path, const QByteArray& data, mode_t mode, gid_t group)
{
    QByteArray folderPath;
    QByteArray name;
    SplitPath(QFile::encodeName(path), folderPath, name);
    // These names cannot stand for a file inside the folder.
    if (name.isEmpty() || name == "." || name == "..")
        return QStringLiteral("%1 does not name a file").arg(path);
    const TFd folder(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return QStringLiteral("the folder of %1 cannot be opened: %2").arg(path, ErrnoText(errno));

    struct stat existing
    {
    };
    // A folder, link or device under the name is left alone; a missing name is fine and will be
    // created by the rename.
    if (::fstatat(folder.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode))
            return QStringLiteral("%1 is %2; it is left as it is and nothing was written")
                .arg(path, DescribeFileType(existing.st_mode));
    } else if (errno != ENOENT) {
        return QStringLiteral("%1 cannot be examined: %2").arg(path, ErrnoText(errno));
    }

    QByteArray temporary;
    int fdValue = -1;
    // Up to 16 names are tried; only EEXIST retries, and any other error ends the write at once.
    for (int attempt = 0; attempt < 16 && fdValue < 0; ++attempt) {
        temporary = TemporaryName(name);
        // Mode 0600 keeps partial content private until fchmod sets the final mode.
        fdValue = ::openat(folder.get(), temporary.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fdValue < 0 && errno != EEXIST)
            return QStringLiteral("%1 cannot be written: %2").arg(path, ErrnoText(errno));
    }
    if (fdValue < 0)
        return QStringLiteral("%1 cannot be written: no free temporary name").arg(path);
    const TFd file(fdValue);
    // Removes the temporary so a failed write leaves no stray file behind; TFd still closes the
    // descriptor.
    const auto fail = [&](const QString& what) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return QStringLiteral("%1 cannot be written: %2").arg(path, what);
    };
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t put = ::write(file.get(), data.constData() + written, size_t(data.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return fail(ErrnoText(errno));
        written += put;
    }
    // A group of -1 leaves the group the file was created with.
    if (group != static_cast<gid_t>(-1) && ::fchown(file.get(), static_cast<uid_t>(-1), group) != 0)
        return fail(ErrnoText(errno));
    if (::fchmod(file.get(), mode) != 0)
        return fail(ErrnoText(errno));
    // Syncing before the rename means the target name is never switched to data that is not yet on
    // disk.
    if (::fsync(file.get()) != 0)
        return fail(ErrnoText(errno));
    // Checked again right before the rename: the name may have become something else meanwhile.
    if (::fstatat(folder.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode)) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return QStringLiteral("%1 is %2; it is left as it is and nothing was written")
            .arg(path, DescribeFileType(existing.st_mode));
    }
    // Rename within one folder replaces the target in one step; the folder fsync that follows
    // makes the rename durable, and its result is ignored.
    if (::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0)
        return fail(ErrnoText(errno));
    ::fsync(folder.get());
    return {};
}

} // namespace kg::platform
