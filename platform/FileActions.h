#pragma once

#include <QByteArray>

#include <ctime>
#include <memory>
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
    nlink_t links = 1;
    uid_t owner = 0;
    gid_t group = 0;
    qint64 size = 0;
    timespec accessTime{};
    timespec modifyTime{};
};

// The folder part and the last component of a path ("/a/b" -> "/a", "b"; "b" -> ".", "b").
void SplitPath(const QByteArray& path, QByteArray& folder, QByteArray& name);

// Opens a path without following a symbolic link anywhere on the way (ELOOP when one is there);
// -1 with errno on failure. flags as for open(); O_CLOEXEC is always added.
int OpenNoLinks(const QByteArray& path, int flags);

// A folder opened that way.
int OpenFolderNoLinks(const QByteArray& path);
// renameat2 with RENAME_NOREPLACE, or a link and an unlink where the file system lacks it: 0, or
// the errno (EEXIST when the target exists).
int RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to);
// Whether a name is one plain entry of a folder (no '/', not "." or "..", not empty).
bool IsPlainName(const QByteArray& name);
// name, or name with "(1)", "(2)"... before its extension, whichever names nothing in folder.
QByteArray UniqueNameIn(int folder, const QByteArray& name);

// An open folder shared by everything that still needs it; closed with the last user.
class THeldFolder final
{
public:
    explicit THeldFolder(int fd) : fFd(fd) {}
    ~THeldFolder();
    THeldFolder(const THeldFolder&) = delete;
    THeldFolder& operator=(const THeldFolder&) = delete;
    int Fd() const { return fFd; }

private:
    int fFd;
};

// Where a scanned file was when it was scanned: the folder it was reached through (held open),
// its name there, and the device and inode of the descriptor that was scanned. Acting through
// this never depends on what the path's folders stand for later.
struct TFileOrigin
{
    std::shared_ptr<const THeldFolder> Folder;
    QByteArray Name;
    dev_t Device = 0;
    ino_t Inode = 0;

    bool IsValid() const { return Folder && !Name.isEmpty(); }
};

// The origin of a file given by path: its folder opened without following links and the facts of
// the open descriptor fd (which must be that file).
TFileOrigin OriginOf(const QByteArray& path, int fd);

class TActionFile final
{
public:
    TActionFile() = default;
    ~TActionFile();
    TActionFile(const TActionFile&) = delete;
    TActionFile& operator=(const TActionFile&) = delete;

    // 0, or the errno of the failure: ELOOP for a symbolic link, EISDIR/EINVAL for anything but a
    // regular file, ESTALE when expected is given and names another file.
    // The path's folders are opened without following links.
    int Open(const QByteArray& path, const TFileFacts* expected = nullptr);
    // The file called name in an open folder (the folder descriptor is duplicated); path is what
    // Path() tells.
    int OpenAt(int folder, const QByteArray& name, const QByteArray& path,
               const TFileFacts* expected = nullptr);
    // The scanned file itself: ESTALE when the name now stands for another file.
    int OpenOrigin(const TFileOrigin& origin, const QByteArray& path);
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
    // The same into an open folder; folderPath is only for Path().
    int MoveInto(int folder, const QByteArray& name, const QByteArray& folderPath, bool replace,
                 bool neutralise);
    // Gives the file a new name in its own folder, which must be free (EEXIST otherwise).
    int RenameHere(const QByteArray& newName);
    // The opened folder and name (for links and checks relative to them).
    int FolderFd() const { return fFolder; }
    QByteArray Name() const { return fName; }
    int Fd() const { return fFile; }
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
    int MoveToFolder(int targetFolder, const QByteArray& targetName, const QByteArray& target, bool noReplace,
                     bool neutralise);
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
