#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Reading and writing the product's own small files (documents, keys, envelopes, settings) so that
// nothing another user placed on the way changes what happens:
//
//   ReadSmallFile   opened with O_NOFOLLOW|O_NONBLOCK (a link or a FIFO never blocks or
//                   redirects), accepted only as a regular file, read up to a limit
//   WriteFileSafely written to a fresh temporary name beside the target (O_CREAT|O_EXCL|
//                   O_NOFOLLOW, relative to the opened folder), flushed, given its mode, then
//                   renamed over the target; a target that is a link, device, FIFO or folder is
//                   refused and left as it is
//
// Errors are sentences a person can act on, naming the file and what was found there.
namespace kg::platform {

enum class TReadOutcome
{
    roRead,
    roMissing,
    roRefused
};

struct TReadResult
{
    TReadOutcome outcome = TReadOutcome::roRefused;
    QByteArray data;
    QString error; // empty when read
};

// Reads a regular file of at most maxBytes. A missing file is roMissing (with a message); a link,
// a FIFO, a device, a folder, a larger file or a read error are roRefused.
TReadResult ReadSmallFile(const QString& path, qint64 maxBytes);

// "a FIFO", "a symbolic link", "a character device", ... for a file type from stat's st_mode.
QString DescribeFileType(mode_t mode);

// Replaces (or creates) path with data, mode (and group, unless -1) given to the new file. Returns
// an empty string, or the reason it refused or failed; on failure the target is unchanged and no
// temporary remains.
QString WriteFileSafely(const QString& path, const QByteArray& data, mode_t mode,
                        gid_t group = static_cast<gid_t>(-1));

} // namespace kg::platform
