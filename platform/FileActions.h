#pragma once

#include <QByteArray>

#include <ctime>
#include <sys/types.h>

// Moves, renames and deletes of files the product judged, done so that nothing is ever lost and
// nothing else is touched:
//
//   TActionFile::Open(path)  ── folder opened, file opened with O_NOFOLLOW (a link is refused),
//        │                      its device and inode read from the opened file
//        ├── Facts()/Sha256()   what a caller records before acting
//        ├── MoveTo(target)     renameat2(RENAME_NOREPLACE) between the opened folders; across file
//        │                      systems a copy that is flushed (file and folder) before the source
//        │                      name is removed
//        └── Remove()           unlinkat on the opened folder, after the name is checked again
//
// Every action first checks that the name still stands for the opened file (device and inode),
// so a file swapped for a link or another file after the scan is never acted on. Paths are the
// system's bytes.
namespace kg::platform {

struct TFileFacts
{
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0; // permission bits and type, as stat reports them
    uid_t owner = 0;
    gid_t group = 0;
    qint64 size = 0;
    timespec accessTime{};
    timespec modifyTime{};
};

// The folder part and the last component of a path ("/a/b" -> "/a", "b"; "b" -> ".", "b").
void SplitPath(const QByteArray& path, QByteArray& folder, QByteArray& name);

class TActionFile final
{
public:
    TActionFile() = default;
    ~TActionFile();
    TActionFile(const TActionFile&) = delete;
    TActionFile& operator=(const TActionFile&) = delete;

    // 0, or the errno of the failure: ELOOP for a symbolic link, EISDIR/EINVAL for anything but a
    // regular file, ESTALE when expected is given and names another file.
    int Open(const QByteArray& path, const TFileFacts* expected = nullptr);
    bool IsOpen() const { return fFile >= 0; }
    const TFileFacts& Facts() const { return fFacts; }
    QByteArray Path() const { return fPath; }
    // The SHA-256 of the content, read from the opened file; empty on a read error.
    QByteArray Sha256() const;

    // Moves the file to target, which must not exist (EEXIST otherwise). With neutralise the moved
    // file gets mode 0400. On success the object follows the file to its new place.
    int MoveTo(const QByteArray& target, bool neutralise);
    // Moves over an existing target file (never following a link there).
    int ReplaceTo(const QByteArray& target, bool neutralise = false);
    // Removes the file's name.
    int Remove();
    // Mode (setuid and setgid bits are always dropped), owner and times of the opened file.
    int SetMode(mode_t mode);
    int SetOwner(uid_t owner, gid_t group);
    int SetTimes(const timespec& accessTime, const timespec& modifyTime);
    void Close();

private:
    int CheckName() const;
    int Move(const QByteArray& target, bool noReplace, bool neutralise);
    int CopyAcross(int targetFolder, const QByteArray& targetName, bool noReplace);

    QByteArray fPath;
    QByteArray fName;
    int fFolder = -1;
    int fFile = -1;
    TFileFacts fFacts;
};

// Facts of a path without following a final link; false when it does not exist.
bool FileFactsOf(const QByteArray& path, TFileFacts& facts);
// Whether the path is a regular file or a link (a directory is not a file).
bool IsFileOrLink(const QByteArray& path);
// Creates a folder (and its missing parents, mode 0755) and makes the last one mode with the
// caller as owner; false, with errno, when it exists owned by another user or open to others.
bool EnsurePrivateFolder(const QByteArray& path, mode_t mode = 0700);
// Flushes a folder's entries to disk.
void SyncFolder(const QByteArray& path);

} // namespace kg::platform
