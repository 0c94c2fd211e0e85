/*
 * Checks a signed update manifest, downloads the entries it offers into a private per-run folder,
 * checks each file's SHA-256 against the manifest, and then either launches an installer or
 * replaces a file in place. It also applies the pending-delete lists that are written when a file
 * cannot be removed yet. A check runs CheckUpdate, a worker thread fetches the control file, and
 * CheckThreadEnd verifies the signature, loads the entries and marks which are available, after
 * which FinishCheck reports through OnUpdateCheckComplete. Downloads follow StartFoundEntry or
 * DownloadNextEntry to DownloadEntry, then DownloadThreadEnd, ContinueChain for the next entry,
 * and finally EndDownloadRun. LaunchUpdate then installs through InstallEntry or InstallFile.
 * fThread, fFoundIndex and the run-folder descriptor fRunFolderFd are shared by all steps. In
 * asynchronous mode the thread's finished signal brings control back through fEventContext; in
 * synchronous mode each step waits and calls its own end handler.
 */
#include "webupdate/ovraWebUpdate.h"

#include "foundation/EventWaitingHelper.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraSystemInfo.h"
#include "foundation/ovraloggingtools.h"
#include "platform/DisplayText.h"
#include "platform/PlatformRoot.h"
#include "platform/SafeFiles.h"
#include "webupdate/ovraUpdateSignature.h"
#include "webupdate/ovraUpdateTargets.h"
#include "webupdate/ovraVersionCompare.h"
#include "webupdate/ovraWebUpdateConfigXML.h"
#include "webupdate/webupdateXML.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Machine-wide list of pending operations. ScheduleDeleteAtRestart appends to it when running as
// root, and ApplyMachinePendingOperations consumes it. The path is always resolved through
// MachinePath before use.
const char* const kPendingOperationsFile = "/var/lib/keelguard/pending-operations";
// Default RebootValueName set by ConfigureProductUpdate. The presence of this value under the
// RunOnce key is what WriteRebootMarker sets and RegistryRebootFlag tests.
const char* const kDefaultRebootValueName = "ovra WebUpdate Reboot";
// Text form passed to ResolveControlFileURL. ConfigureProductUpdate sets the numeric installed
// version 420900 alongside it, so the two must be changed together.
const char* const kInstalledProductVersionText = "4.2.9.0";
const char* const kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// Name of the global atom held while the restart question is shown. DisplayingRebootMessage tests
// for it, and the destructor releases it if it is still held.
const char* const kRebootAtomName = cRestartQuestionAtomName;

namespace {

// Upper bound in bytes for the downloaded signature envelope. It is used both as the request's
// body limit and as the size from which its deadline is derived.
constexpr int kMaxSignatureSize = 8192;

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Waits for a thread to end while its synchronised calls keep being served.
bool WaitThreadEnd(QThread& thread, int timeoutMs)
{
    // The deadline is taken on the monotonic clock, so a change of the wall clock neither shortens
    // nor lengthens the wait.
    const qint64 until = SystemClock().MonotonicMs() + timeoutMs;
    // A thread that was never started is not running, so it counts as ended at once.
    while (!thread.isFinished() && thread.isRunning()) {
        if (SystemClock().MonotonicMs() >= until)
            return false;
        // Events are pumped only on the application's own thread, so calls the worker has queued
        // there can run while this waits. On any other thread the loop only sleeps.
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // Once the thread reports finished, this short wait lets the QThread come fully to rest before
    // the caller may free it.
    thread.wait(1000);
    return true;
}

QString Braced(const QString& value)
{
    // Example: "ABC" becomes "{ABC}". An empty value, "{ABC" and "ABC}" are all returned
    // unchanged.
    if (value.isEmpty() || value.startsWith(QLatin1Char('{')) || value.endsWith(QLatin1Char('}')))
        return value;
    return QLatin1Char('{') + value + QLatin1Char('}');
}

// A download name is a plain file name: it must not lead out of the download folder.
bool PlainFileName(const QString& name)
{
    // Example: "setup.bin" passes, while "", ".", "..", "a/b" and any name holding a NUL are
    // refused.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool AppendLine(const QString& fileName, const QByteArray& line, mode_t mode)
{
    // O_APPEND puts each line at the end even with several writers. The mode applies only when the
    // file is created; an existing list keeps its access.
    const int fd =
        ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // Success means the whole line went out in a single write; a short write counts as failure.
    const bool ok = ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
    ::close(fd);
    return ok;
}

QString MachineListPath()
{
    // Every reader and writer of the machine list goes through this one function, so all of them
    // see the same path.
    return kg::platform::MachinePath(QString::fromLatin1(kPendingOperationsFile));
}

// A verified download gets the access of an installed file (0755 for a program or script, 0644
// otherwise), set on the open file.
bool ResetAccessOfOpenFile(int fd)
{
    // Zeroed first, so a file shorter than four bytes cannot match either signature by chance.
    char head[4] = {};
    const ssize_t got = ::pread(fd, head, sizeof(head), 0);
    // A read error or an empty file gives an empty prefix, which counts as not executable and
    // leads to mode 0644.
    const QByteArray start(head, got > 0 ? static_cast<int>(got) : 0);
    // An ELF executable or a script starting with "#!" counts as a program.
    const bool executable = start.startsWith("\x7f"
                                             "ELF") ||
                            start.startsWith("#!");
    // The mode is set through the descriptor, so it reaches the very file that was opened even if
    // its name is replaced meanwhile.
    return ::fchmod(fd, executable ? 0755 : 0644) == 0;
}

QString SHA256OfOpenFile(int fd)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file is read in 64 KiB blocks, so memory use does not grow with the file size.
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    qint64 position = 0;
    for (;;) {
        // pread at an explicit position leaves the descriptor's offset untouched. The caller can
        // then keep using the same descriptor, for example for futimens in DownloadThreadEnd.
        const ssize_t got = ::pread(fd, buffer.data(), static_cast<size_t>(buffer.size()), position);
        // A read interrupted by a signal is simply retried at the same position.
        if (got < 0 && errno == EINTR)
            continue;
        // Any other read error yields an empty digest. It never equals the 64-character digest
        // that DownloadEntry requires from the manifest.
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), got));
        position += got;
    }
    // The hex digest is lowercase; DownloadThreadEnd compares it without regard to case.
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// ---------------------------------------------------------------------------------------------

TSessionInstallerLauncher::TSessionInstallerLauncher(const kg::platform::IUserSessions& sessions,
                                                     bool directWithoutSession)
    : fSessions(sessions), fDirectWithoutSession(directWithoutSession)
{
}

// Tries the interactive desktop session first. A result of -1 from RunInUserSession leads to a
// direct launch only when fDirectWithoutSession is set and no console session is active. Any other
// result, including a system error code, is returned as it is.
qint32 TSessionInstallerLauncher::LaunchInstaller(const QString& commandLine, bool wait, bool hidden)
{
    const qint32 result =
        RunInUserSession(fSessions, QString(), commandLine, false, wait, QStringLiteral("WinSta0\\Default"),
                         hidden ? SW_HIDE : SW_SHOWNORMAL);
    kg::platform::TConsoleSession session;
    if (result != -1 || !fDirectWithoutSession || fSessions.ActiveConsoleSession(session))
        return result;
    // No one is at the console: a headless machine's administrator runs the installer directly.
    return TDirectInstallerLauncher().LaunchInstaller(commandLine, wait, hidden);
}

// The hidden flag is ignored because the process is always started with noWindow. The function
// returns the launcher's error code, 0 when started without waiting, the exit code after waiting,
// or -1 when the wait itself fails.
qint32 TDirectInstallerLauncher::LaunchInstaller(const QString& commandLine, bool wait, bool /*hidden*/)
{
    kg::platform::TLaunchOptions options;
    options.noWindow = true;
    pid_t pid = -1;
    const quint32 error = kg::platform::LaunchProcess(commandLine, options, pid);
    if (error != 0)
        return static_cast<qint32>(error);
    // When not waiting, the process is released and 0 reports only that it started, not how it
    // ended.
    if (!wait) {
        kg::platform::ReleaseProcess(pid);
        return 0;
    }
    // This stays -1 unless WaitForProcessExit supplies an exit code.
    qint32 exitCode = -1;
    const qint64 started = SystemClock().MonotonicMs();
    int signalSent = 0;
    // Called repeatedly during the wait. Besides serving pending messages it escalates a timeout:
    // SIGTERM once fTimeoutMs has passed and SIGKILL 10 s later. With fTimeoutMs at 60000, SIGTERM
    // goes at 60 s and SIGKILL at 70 s; signalSent ensures each signal is sent only once.
    const auto pump = [&] {
        ProcessPendingMessages();
        const qint64 elapsed = SystemClock().MonotonicMs() - started;
        if (signalSent == 0 && elapsed >= fTimeoutMs) {
            ::kill(pid, SIGTERM);
            signalSent = SIGTERM;
        } else if (signalSent == SIGTERM && elapsed >= qint64(fTimeoutMs) + 10000) {
            ::kill(pid, SIGKILL);
            signalSent = SIGKILL;
        }
    };
    // A nonzero wait result means no exit code was obtained. It is reported as -1, the same value
    // callers treat as "could not be started or waited for".
    if (kg::platform::WaitForProcessExit(pid, pump, exitCode) != 0)
        return -1;
    return exitCode;
}

// Reports whether a regular file is running or mapped by any process. It first tries the cheap
// ETXTBSY test, then scans each /proc entry's exe link and memory maps. Files are matched by
// device and inode, so a file reached through another path or hard link is still found.
bool FileInUse(const QString& fileName)
{
    const QByteArray path = QFile::encodeName(fileName);
    struct stat target = {};
    // A missing file or anything that is not a regular file counts as not in use.
    if (::stat(path.constData(), &target) != 0 || !S_ISREG(target.st_mode))
        return false;
    // While a file is a running program's text, opening it for writing fails with ETXTBSY. Without
    // O_TRUNC, the open leaves the contents as they are.
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ETXTBSY)
        return true;
    // A successful open or any other error proves nothing either way, so the /proc scan decides.
    if (fd >= 0)
        ::close(fd);
    QDir proc(QStringLiteral("/proc"));
    const QStringList pids = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        // Only numeric entries in /proc are processes.
        if (pid.isEmpty() || !pid.at(0).isDigit())
            continue;
        struct stat exe = {};
        const QByteArray exePath = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
        // Matching on st_dev and st_ino finds the program even when it was started under another
        // name.
        if (::stat(exePath.constData(), &exe) == 0 && exe.st_dev == target.st_dev &&
            exe.st_ino == target.st_ino)
            return true;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        // Processes whose maps cannot be read, such as those of other users or ones that have just
        // ended, are skipped.
        if (!maps.open(QIODevice::ReadOnly))
            continue;
        // The fifth field of a maps line is the inode in decimal, so it is compared as text.
        const QByteArray inode = QByteArray::number(static_cast<qulonglong>(target.st_ino));
        for (const QByteArray& line : maps.readAll().split('\n')) {
            // address perms offset dev inode path
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Lines with fewer than six fields are mappings without a path. Because inode numbers
            // repeat across devices, a textual match is confirmed below by a stat of the mapped
            // path.
            if (fields.size() < 6 || fields[4] != inode)
                continue;
            struct stat mapped = {};
            // The path is everything from the first "/" on the line, so names containing spaces
            // stay whole.
            const QByteArray mappedPath = line.mid(line.indexOf('/'));
            if (::stat(mappedPath.constData(), &mapped) == 0 && mapped.st_dev == target.st_dev &&
                mapped.st_ino == target.st_ino)
                return true;
        }
    }
    return false;
}

QString UserPendingDeletesFile()
{
    // The per-user list read by ApplyUserPendingDeletes. It lives in the user's data folder, so it
    // needs no root access.
    return GetUserDataFolder() + QStringLiteral("pending-deletes");
}

bool ScheduleDeleteAtRestart(const QString& fileName)
{
    // The path is made absolute because both readers accept only entries starting with "DELETE /".
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    // Each line is one entry, so a path containing a newline could not be written as a single
    // entry and is refused.
    if (absolute.contains(QLatin1Char('\n')))
        return false;
    const QByteArray line = "DELETE " + QFile::encodeName(absolute) + '\n';
    // Root writes the machine list; any other user writes their own list.
    if (::geteuid() == 0) {
        const QString list = MachineListPath();
        // The folder is created with 0755 and the list itself with 0600, so only its owner can add
        // entries.
        if (!kg::platform::EnsureFolder(QFileInfo(list).absolutePath(), 0755))
            return false;
        return AppendLine(list, line, 0600);
    }
    const QString list = UserPendingDeletesFile();
    // If the folder cannot be made, the append below fails and its false result is returned.
    kg::platform::EnsureFolder(QFileInfo(list).absolutePath(), 0700);
    return AppendLine(list, line, 0600);
}

// Reads and removes the user's list, then deletes only those listed regular files that sit
// directly in a run-XXXXXX folder of the user's download base. It returns the number of files
// deleted; with no list it returns 0.
int ApplyUserPendingDeletes()
{
    const QString list = UserPendingDeletesFile();
    QFile file(list);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    // The list is removed before its entries are processed, so each entry is tried only once. An
    // entry that fails now is not tried again later.
    QFile::remove(list);
    // Only the user's own downloads: the list lives in the user's folder and proves nothing more.
    const QString own = QFileInfo(DownloadBaseFolder()).canonicalFilePath();
    int deleted = 0;
    for (const QByteArray& line : lines) {
        if (!line.startsWith("DELETE /") || own.isEmpty())
            continue;
        // mid(7) drops the seven characters of "DELETE " and keeps the leading "/".
        const QFileInfo info(QFile::decodeName(line.mid(7)));
        // A file of one of the user's run folders ("<base>/run-XXXXXX/<name>").
        const QFileInfo folder(info.canonicalPath());
        // canonicalPath resolves links in the folder chain before both tests.
        // "<base>/run-a1b2c3/setup.bin" passes, while "<base>/setup.bin" fails because its folder
        // is named after the base itself.
        const bool inRunFolder =
            folder.fileName().startsWith(QLatin1String("run-")) && folder.canonicalPath() == own;
        // A listed link is never followed: isSymLink refuses it before isFile could look through
        // it.
        if (!info.isSymLink() && info.isFile() && inRunFolder && QFile::remove(info.absoluteFilePath()))
            ++deleted;
    }
    return deleted;
}

namespace {

// Deletes one listed file as root: the path is walked a folder at a time from "/", never through a
// link and never up through "..", and only a regular file is removed. A link planted in a folder
// of the path by whoever can write there therefore cannot steer the deletion elsewhere.
QString DeleteListedFile(const QByteArray& path)
{
    // The result is "deleted", an empty text when the file or one of its folders no longer exists,
    // or a reason for the refusal or failure. ApplyMachinePendingOperations logs each outcome
    // according to this.
    const QList<QByteArray> parts = path.split('/');
    QList<QByteArray> names;
    for (const QByteArray& part : parts) {
        // Empty parts from "//" and a leading "/", as well as ".", are skipped rather than walked.
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            return QStringLiteral("refused: the path leads up through \"..\"");
        names << part;
    }
    // A path made only of separators names no file.
    if (names.isEmpty())
        return QStringLiteral("refused: no file named");
    // The walk always starts at "/"; the caller passes only lines that begin with "DELETE /".
    int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return ErrnoText(errno);
    // Every name but the last must be a folder. With O_NOFOLLOW, a link standing in its place ends
    // the walk with ELOOP.
    for (int i = 0; i + 1 < names.size(); ++i) {
        const int next =
            ::openat(folder, names[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, which could overwrite it.
        const int error = errno;
        ::close(folder);
        // ENOENT means there is nothing left to delete and gives an empty result. ELOOP or ENOTDIR
        // means the name is a link or a non-folder and is refused.
        if (next < 0)
            return error == ENOENT ? QString()
                   : error == ELOOP || error == ENOTDIR
                       ? QStringLiteral("refused: %1 is not a real folder").arg(QFile::decodeName(names[i]))
                       : ErrnoText(error);
        // Only one folder descriptor is open at a time: the previous one is closed before moving
        // down.
        folder = next;
    }
    struct stat info = {};
    QString result;
    // AT_SYMLINK_NOFOLLOW examines a final link itself, so a link is refused as "not a file"
    // rather than followed to its target.
    if (::fstatat(folder, names.last().constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            result = ErrnoText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        result =
            QStringLiteral("refused: it is %1, not a file").arg(kg::platform::DescribeFileType(info.st_mode));
    } else if (::unlinkat(folder, names.last().constData(), 0) != 0) {
        // The unlink is relative to the held folder descriptor, so it removes exactly the entry
        // that was just examined by fstatat.
        result = ErrnoText(errno);
    } else {
        result = QStringLiteral("deleted");
    }
    ::close(folder);
    return result;
}

} // namespace

// Applies the machine list once. Each well-formed DELETE line goes to DeleteListedFile, the list
// is removed after reading, and the restart marker value is cleared. It returns the number of
// files deleted and, when log is given, appends one line per outcome.
int ApplyMachinePendingOperations(const QString& rebootValueName, QStringList* log)
{
    const auto note = [log](const QString& line) {
        if (log)
            log->append(line);
    };
    int deleted = 0;
    const QString list = MachineListPath();
    const int fd =
        ::open(QFile::encodeName(list).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing list is the normal case and is not logged.
    if (fd < 0 && errno != ENOENT) {
        note(QStringLiteral("%1 cannot be opened (%2); ignored").arg(list, ErrnoText(errno)));
    } else if (fd >= 0) {
        struct stat info = {};
        // The list is accepted only as a regular file with no group or other write bit that is
        // owned by root, or by the effective user when HasPrivateRoot is true. A root-owned 0644
        // list passes; a 0664 one is ignored.
        const bool trusted =
            ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0022) == 0 &&
            (info.st_uid == 0 || (kg::platform::HasPrivateRoot() && info.st_uid == ::geteuid()));
        QFile file;
        if (!trusted) {
            ::close(fd);
            note(QStringLiteral("%1 is not owned by root or is writable by others; ignored").arg(list));
        } else if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // At most 4 MiB are read and split into lines. The list is removed afterwards in any
            // case.
            for (const QByteArray& line : file.read(4 << 20).split('\n')) {
                if (line.isEmpty())
                    continue;
                // The escaped form is used only for log lines, so control characters in an entry
                // cannot disturb the log.
                const QString shown = kg::platform::EscapeForDisplay(QString::fromLocal8Bit(line));
                // A NUL would cut the path short and a CR would be part of the name: neither is
                // ever what the writer of the list meant.
                if (line.contains('\0') || line.contains('\r')) {
                    note(QStringLiteral("entry refused (it holds a %1): %2")
                             .arg(line.contains('\0') ? QStringLiteral("NUL")
                                                      : QStringLiteral("carriage return"),
                                  shown));
                    continue;
                }
                // Only deletions of absolute paths; nothing in the list is ever run.
                if (!line.startsWith("DELETE /")) {
                    note(QStringLiteral("unknown entry ignored: %1").arg(shown));
                    continue;
                }
                // The path keeps its leading "/", as DeleteListedFile expects.
                const QByteArray path = line.mid(7);
                const QString outcome = DeleteListedFile(path);
                const QString name = kg::platform::EscapeForDisplay(QFile::decodeName(path));
                // An empty outcome means the file was already gone, which is not logged.
                if (outcome == QLatin1String("deleted")) {
                    ++deleted;
                    note(QStringLiteral("deleted %1").arg(name));
                } else if (!outcome.isEmpty()) {
                    note(QStringLiteral("cannot delete %1: %2").arg(name, outcome));
                }
            }
            file.close();
            // The list is removed once it has been read, so its entries are applied a single time.
            QFile::remove(list);
        } else {
            ::close(fd);
        }
    }
    // Clears the value that WriteRebootMarker sets, when a value name is given and that value
    // exists.
    if (!rebootValueName.isEmpty() &&
        RegistryValueExists(HKEY_LOCAL_MACHINE, QString::fromLatin1(kRunOnceKey), false, rebootValueName)) {
        RegistryDeleteValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(kRunOnceKey), false, rebootValueName);
        note(QStringLiteral("pending-restart marker removed"));
    }
    return deleted;
}

// ---------------------------------------------------------------------------------------------

TovraWebUpdate::TovraWebUpdate(QObject* owner) : TovraWebUpdate(owner, 0) {}

// The found-updates list is given the installed version as well. SetInstalledProductVersion later
// updates both, so they stay in step.
TovraWebUpdate::TovraWebUpdate(QObject* owner, qint32 aInstalledProductVersion)
    : fUpdatesFound(std::make_unique<TovraUpdatesFound>(aInstalledProductVersion)),
      fInstalledProductVersion(aInstalledProductVersion)
{
    // The owner frees the controller through its own smart pointer; nothing is parented here.
    Q_UNUSED(owner);
}

// Shuts down in a set order. The flags come first so end handlers and progress reports return
// early, callbacks are cut so no thread calls into a half-destroyed object, all threads are asked
// to terminate, and only then is each one waited for.
TovraWebUpdate::~TovraWebUpdate()
{
    // CheckThreadEnd, DownloadThreadEnd and both progress reporters test this flag.
    fDestroying = true;
    fIsCancelled = true;
    if (fThread)
        fRetiredThreads.push_back(std::move(fThread));
    for (auto& thread : fRetiredThreads) {
        // Drops the queued finished handlers so none of them runs against this object.
        QObject::disconnect(thread.get(), nullptr, &fEventContext, nullptr);
        thread->OnUpdateConnected = nullptr;
        thread->OnUpdateCanNotConnect = nullptr;
        thread->OnUpdateRetry = nullptr;
        thread->OnDownloadHostChanged = nullptr;
        // Every thread is told to stop before any wait begins, so they all wind down in parallel.
        thread->Terminate();
    }
    // Each thread gets up to 3 s.
    bool threadLeft = false;
    for (auto& thread : fRetiredThreads) {
        // A thread that will not end cannot be freed under its feet; it is left to the process.
        if (!WaitThreadEnd(*thread, 3000)) {
            (void)thread.release();
            // The unique_ptr has given up the object, so clear() below does not delete a QThread
            // that is still running.
            threadLeft = true;
        }
    }
    fRetiredThreads.clear();
    // The window is dropped before saving, so it is gone even if a later step throws.
    ReleaseProgressForm();
    // Writes the proxy settings back under OptionsKeyName; with no key name nothing is written.
    SaveOptions();
    // A thread left running still works relative to the folder's descriptor: its number must not
    // be closed and handed to some other file.
    if (!threadLeft)
        RemoveRunFolder();
    // The atom may still be held when a restart question was never answered.
    if (fRebootAtom != 0)
        DeleteGlobalAtom(fRebootAtom);
}

// Copies configuration, the found updates and the selected index. It does not copy the worker
// thread, run folder, progress window, event handlers or the state of a check in progress.
void TovraWebUpdate::Assign(const TovraWebUpdate& source)
{
    fControlFileURL = source.fControlFileURL;
    fAppName = source.fAppName;
    fRetryCount = source.fRetryCount;
    fResumeCount = source.fResumeCount;
    SilentInstall = source.SilentInstall;
    SilentCheck = source.SilentCheck;
    SilentDownload = source.SilentDownload;
    CancelVisible = source.CancelVisible;
    CancelEnabled = source.CancelEnabled;
    ProgressDelay = source.ProgressDelay;
    TempPath = source.TempPath;
    fProductCode = source.fProductCode;
    fProductBrand = source.fProductBrand;
    FromApplication = source.FromApplication;
    ReportUserNameUsage = source.ReportUserNameUsage;
    MarketingLink = source.MarketingLink;
    AdditionalStatusDisplay = source.AdditionalStatusDisplay;
    UpdateFailedResName = source.UpdateFailedResName;
    OptionsKeyName = source.OptionsKeyName;
    RebootValueName = source.RebootValueName;
    OurProcessName = source.OurProcessName;
    // This goes through the setter, so the copy is applied the same way as a direct assignment.
    SetETADisplayAtPercent(source.ETADisplayAtPercent());
    fInstalledProductVersion = source.fInstalledProductVersion;
    RegKey = source.RegKey;
    InstallationIDRegKey = source.InstallationIDRegKey;
    fProxyUse = source.fProxyUse;
    ProxyServer = source.ProxyServer;
    ProxyUser = source.ProxyUser;
    ProxyPassword = source.ProxyPassword;
    ProxyPort = source.ProxyPort;
    // The entries themselves are copied into this controller's own list, not shared with the
    // source.
    fUpdatesFound->Assign(*source.fUpdatesFound);
    fFoundIndex = source.fFoundIndex;
}

void TovraWebUpdate::SetControlFileURL(const QString& value)
{
    // The stored URL carries the current language index and code, which ControlFileURLWithLanguage
    // adds.
    fControlFileURL = ControlFileURLWithLanguage(value, GetCurrentLanguageIndex(), GetCurrentLanguageCode());
}

void TovraWebUpdate::SetAppName(const QString& value)
{
    // Setting the same name keeps the control file and indices. A new name clears both, so results
    // found for another product are not reused.
    if (value == fAppName)
        return;
    fAppName = value;
    fControlFile.clear();
    ResetIndices();
}

void TovraWebUpdate::SetRetryCount(int value)
{
    // Zero or a negative count throws EWebUpdateError and keeps the old value.
    if (value <= 0)
        throw EWebUpdateError(QStringLiteral("The value for repeat times must be greater than 0"));
    fRetryCount = value;
}

void TovraWebUpdate::SetResumeCount(int value)
{
    if (value <= 0)
        throw EWebUpdateError(QStringLiteral("The value for repeat times must be greater than 0"));
    fResumeCount = value;
}

void TovraWebUpdate::SetProductCode(const QString& value)
{
    // Stored braced, as Braced does, so "ABC" and "{ABC}" are kept the same way.
    fProductCode = Braced(value);
}

void TovraWebUpdate::SetProductBrand(const QString& value)
{
    fProductBrand = Braced(value);
}

void TovraWebUpdate::SetInstalledProductVersion(qint32 value)
{
    fInstalledProductVersion = value;
    // Keeps the list's copy in step with this field, since availability is judged against the
    // list's copy.
    fUpdatesFound->SetInstalledProductVersion(value);
}

void TovraWebUpdate::SetProxyUse(bool value)
{
    fProxyUse = value;
    // A running thread gets the change at once; any new thread is given the settings in
    // SetupThread. Turning the proxy on pushes the stored server, user, password and port.
    if (fThread && !fThread->Terminated()) {
        if (value)
            fThread->SetProxyParams(ProxyServer, ProxyUser, ProxyPassword, ProxyPort);
        else
            fThread->SetProxyUse(false);
    }
}

void TovraWebUpdate::SetIsCancelled(bool value)
{
    // true also asks the running thread to terminate through StopUpdate; false only clears the
    // flag.
    if (value)
        StopUpdate();
    else
        fIsCancelled = false;
}

const IClock& TovraWebUpdate::TheClock() const
{
    // An injected Clock takes precedence, so tests can fix the date used by the check-date and
    // usage logic.
    return Clock ? *Clock : SystemClock();
}

TovraUpdateItem* TovraWebUpdate::FoundItem() const
{
    // An index of -1 or one past the list gives null. The accessors below rely on this to answer
    // "nothing found".
    if (fFoundIndex < 0 || fFoundIndex >= fUpdatesFound->Count())
        return nullptr;
    return fUpdatesFound->Objects(fFoundIndex);
}

void TovraWebUpdate::ResetIndices()
{
    // -1 marks each index as unset. ContinueChain, for example, adds 1 to fEntryIndex and
    // fSubEntryIndex, so a reset chain starts at 0.
    fFoundIndex = -1;
    fEntryIndex = -1;
    fSubEntryIndex = -1;
    fLastSuccessIndex = -1;
    fLaunchStep = -1;
    fLaunchSteps = -1;
    fMultiEntryLaunch = false;
    fCurrentBytes = 0;
    fCurrentSize = 0;
    fCurrentHost.clear();
}

// ---- download thread ------------------------------------------------------------------------

void TovraWebUpdate::SetupThread(TThreadMode mode)
{
    // Prepares fThread for a check or a download. Retired threads that have ended are freed first.
    // A running thread, or one whose last run returned nonzero, is set aside and replaced; a
    // finished thread that returned 0 is reused. Then the progress, end, proxy, limit and callback
    // settings are applied.
    for (auto it = fRetiredThreads.begin(); it != fRetiredThreads.end();) {
        if ((*it)->isFinished() || !(*it)->isRunning())
            it = fRetiredThreads.erase(it);
        else
            ++it;
    }
    if (fThread && (fThread->ReturnValue() != 0 || fThread->isRunning())) {
        QObject::disconnect(fThread.get(), nullptr, &fEventContext, nullptr);
        fRetiredThreads.push_back(std::move(fThread));
    }
    // The thread is created with the installation keys and the injected HTTP client factory, if
    // any.
    if (!fThread)
        fThread = std::make_unique<TovraUpdateThread>(true, RegKey, InstallationIDRegKey, HttpClientFactory);
    TovraUpdateThread* thread = fThread.get();
    // Drops an earlier finished connection, so a reused thread does not call both the check and
    // the download end handler.
    QObject::disconnect(thread, nullptr, &fEventContext, nullptr);
    if (mode == tmCheck) {
        // The same thread type serves both modes; only the progress handler differs.
        thread->OnProgress = [this](TovraUpdateThread*, int p, int r, int m, qint64 d, qint64 s,
                                    const QString& msg) { CheckThreadProgress(p, r, m, d, s, msg); };
    } else {
        thread->OnProgress = [this](TovraUpdateThread*, int p, int r, int m, qint64 d, qint64 s,
                                    const QString& msg) { DownloadThreadProgress(p, r, m, d, s, msg); };
    }
    // Synchronous runs call the end handler themselves after waiting.
    if (!fSynchronous) {
        // fEventContext is the connection's context, so the handler runs in that object's thread
        // and goes away when the code above disconnects it.
        QObject::connect(thread, &QThread::finished, &fEventContext, [this, thread, mode]() {
            // A finished signal from a thread that has been replaced or retired meanwhile is
            // ignored.
            if (thread != fThread.get())
                return;
            if (mode == tmCheck)
                CheckThreadEnd();
            else
                DownloadThreadEnd();
        });
    }
    // Without explicit proxy settings, the system proxy for http is used with no credentials. A
    // port that was not found (negative) becomes 0.
    if (fProxyUse) {
        thread->SetProxyParams(ProxyServer, ProxyUser, ProxyPassword, ProxyPort);
    } else {
        QString server;
        int port = -1;
        if (ProxySource)
            DetectSystemProxy(QStringLiteral("http"), server, port, *ProxySource);
        else
            DetectSystemProxy(QStringLiteral("http"), server, port);
        thread->SetProxyParams(server, QString(), QString(), port < 0 ? 0 : port);
    }
    thread->RepeatTimes = fRetryCount;
    thread->RetryCount = fResumeCount;
    thread->RetryPauseMs = RetryPauseMs;
    thread->Limits = TransferLimits;
    thread->RunDeadlineMs = RunDeadlineMs;
    // Each thread callback forwards to the matching controller handler with this controller as
    // sender. If no handler is set, nothing happens.
    thread->OnUpdateConnected = [this](TovraUpdateThread*) {
        if (OnUpdateConnected)
            OnUpdateConnected(this);
    };
    thread->OnUpdateCanNotConnect = [this](TovraUpdateThread*) {
        if (OnUpdateCanNotConnect)
            OnUpdateCanNotConnect(this);
    };
    thread->OnUpdateRetry = [this](TovraUpdateThread*) {
        if (OnUpdateRetry)
            OnUpdateRetry(this);
    };
    thread->OnDownloadHostChanged = [this](TovraUpdateThread*, const QString& host) {
        // A host change is reported only when the host differs from fCurrentHost, which
        // DownloadEntry sets from the entry's URL.
        if (host != fCurrentHost && OnUpdateDownloadHostChanged)
            OnUpdateDownloadHostChanged(this, host);
    };
    // The thread receives the same DMN this controller writes dropped-entry notices to.
    thread->DMN = DMN;
}

void TovraWebUpdate::StopThread(bool detach)
{
    if (!fThread)
        return;
    // When detaching, the old thread's progress and end handlers are cut even if it keeps running,
    // so its late events cannot reach a newer run.
    if (detach || fDestroying) {
        fThread->OnProgress = nullptr;
        QObject::disconnect(fThread.get(), nullptr, &fEventContext, nullptr);
    }
    // A thread that is not running stays in fThread untouched; SetupThread decides later whether
    // to reuse it.
    if (!fThread->isRunning())
        return;
    fThread->Terminate();
    // Up to 3000 ms in all.
    if (!WaitThreadEnd(*fThread, 100 + 100 + 2800)) {
        // It will end on its own once its transfer notices; it is no longer ours to wait for.
        QObject::disconnect(fThread.get(), nullptr, &fEventContext, nullptr);
        // fThread becomes null, so the next SetupThread creates a fresh thread.
        fRetiredThreads.push_back(std::move(fThread));
    }
}

// Blocks until the thread ends or the run is cancelled. On the application's thread it runs a
// nested event loop; elsewhere it sleeps in 10 ms steps. A cancelled run's thread is then
// terminated and waited for up to 2.9 s.
void TovraWebUpdate::WaitForThread()
{
    const bool mainThread =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (mainThread && fThread) {
        // An event loop rather than sleeps: each synchronised progress report is served the
        // moment it is posted, and the checks below run every 10 ms.
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(10);
        const auto check = [this, &loop] {
            if (!fThread || !fThread->isRunning() || fThread->isFinished() || fIsCancelled)
                loop.quit();
        };
        QObject::connect(&poll, &QTimer::timeout, &loop, check);
        // finished is emitted in the worker's thread. The queued connection delivers quit to the
        // loop's own thread.
        QObject::connect(fThread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        poll.start();
        // This first check catches a thread that ended before the loop could start, whose finished
        // signal may already have been delivered.
        check();
        if (fThread && fThread->isRunning() && !fThread->isFinished() && !fIsCancelled)
            loop.exec();
    }
    // This covers calls from other threads, and also the main thread after the loop has quit,
    // until the thread has really ended.
    while (fThread && fThread->isRunning() && !fThread->isFinished() && !fIsCancelled)
        QThread::msleep(10);
    // A cancelled run's thread gets 2.9 s to end. If it does not, it is retired with its progress
    // handler cut, and fThread becomes null.
    if (fIsCancelled && fThread && fThread->isRunning()) {
        fThread->Terminate();
        if (!WaitThreadEnd(*fThread, 2900)) {
            fThread->OnProgress = nullptr;
            fRetiredThreads.push_back(std::move(fThread));
        }
    }
}

// The thread is only asked to stop here. The end handler that follows sees fIsCancelled and
// reports a cancellation.
void TovraWebUpdate::StopUpdate()
{
    fIsCancelled = true;
    // Without a running thread, setting the flag alone cancels the next step.
    if (fThread && fThread->isRunning())
        fThread->Terminate();
}

// ---- progress window ------------------------------------------------------------------------

IUpdateProgressWindow* TovraWebUpdate::CreateProgressForm(TUpdateCheckState state,
                                                          std::function<void()> AOnCancelClick)
{
    // Only one window exists at a time. An existing one is returned as it is, and the state and
    // handler passed now are ignored.
    if (fProgressForm)
        return fProgressForm.get();
    // Without Dialogs there is no window; callers treat null as "no window" and go on.
    if (!Dialogs)
        return nullptr;
    fProgressForm = Dialogs->CreateProgressWindow();
    if (!fProgressForm)
        return nullptr;
    // A handler passed by the caller replaces the default StopUpdate, and the window is told that
    // it is an alternative handler.
    const bool alternative = static_cast<bool>(AOnCancelClick);
    fProgressForm->SetOnCancelClick(
        alternative ? AOnCancelClick : std::function<void()>([this] { StopUpdate(); }), alternative);
    // The delay is set before ShowWindow, so the delay applies to this very showing.
    fProgressForm->SetDelayShow(ProgressDelay);
    // Its texts are set before it can show: showing lets events run, and the window must never
    // be seen saying it checks while it downloads.
    fProgressForm->SetUpdateCheckState(state);
    fProgressForm->ShowWindow();
    fProgressForm->SetETAVisible(true);
    // The visibility and enabled state of the Cancel button come from the public CancelVisible and
    // CancelEnabled fields, read at creation time.
    fProgressForm->SetCancelVisible(CancelVisible);
    fProgressForm->SetCancelEnabled(CancelEnabled);
    fProgressForm->UpdateStatusLabel(AdditionalStatusDisplay);
    return fProgressForm.get();
}

void TovraWebUpdate::ReleaseProgressForm()
{
    fProgressForm.reset();
}

// true runs the window's cancel steps; false enables Cancel again. Without a window, nothing
// happens.
void TovraWebUpdate::SignalCancelRequest(bool CancelRequested)
{
    if (!fProgressForm)
        return;
    if (CancelRequested)
        fProgressForm->PerformCancelSteps();
    else
        fProgressForm->SetCancelEnabled(true);
}

// ---- check ----------------------------------------------------------------------------------

bool TovraWebUpdate::CheckUpdate(const QString& ProductName, bool Synchronous, bool ShowProgressForm,
                                 bool aForceCheck)
{
    // The product name is set first, and SetAppName discards the old control file when the name
    // changes.
    SetAppName(ProductName);
    return CheckUpdate(Synchronous, ShowProgressForm, aForceCheck);
}

bool TovraWebUpdate::CheckUpdate(const QString& ProductName, const QString& ACurrentVersionString,
                                 bool Synchronous, bool ShowProgressForm, bool aForceCheck)
{
    SetAppName(ProductName);
    // The current version is passed on and used only for top-level entries without sub-entries.
    return CheckUpdate(Synchronous, ShowProgressForm, aForceCheck, ACurrentVersionString);
}

// Returns false only when the once-a-day bypass skips the check; it returns true even when the
// check fails. The outcome always arrives through OnUpdateCheckComplete, which a failure before
// the download, or a synchronous run, fires before this returns.
bool TovraWebUpdate::CheckUpdate(bool Synchronous, bool ShowProgressForm, bool aForceCheck,
                                 const QString& ACurrentVersionString)
{
    // Clears a cancellation left over from an earlier run, so a new check is not reported as
    // cancelled.
    fIsCancelled = false;
    ResetIndices();
    // The bypass applies only to asynchronous checks that are not forced. BypassCheck is true when
    // the last successful check fell on the same day.
    if (!Synchronous && !aForceCheck && BypassCheck()) {
        fCurrentVersion.clear();
        return false;
    }
    try {
        UsagePing();
        fCurrentVersion = ACurrentVersionString;
        fSynchronous = Synchronous;
        fShowProgressForm = ShowProgressForm;
        fCurrentBytes = 0;
        fCurrentSize = 0;
        fETA.Reset();
        fAdditionalInfo.clear();
        fSignatureFailed = false;
        fCheckStep = 0;
        // The previous thread is detached before setup, so its late events cannot mix with this
        // check.
        StopThread(true);
        SetupThread(tmCheck);

        // Only a synchronous run with ShowProgressForm opens a window here.
        if (Synchronous && ShowProgressForm) {
            if (IUpdateProgressWindow* form = CreateProgressForm(ucsChecking))
                form->UpdateStatusLabel(QString());
        }
        if (OnUpdateCheckBegin)
            OnUpdateCheckBegin(this);

        // The probe uses its own client but the proxy settings SetupThread gave the thread, so
        // both requests take the same route.
        std::unique_ptr<IHttpClient> probeClient =
            HttpClientFactory ? HttpClientFactory() : CreateHttpClient();
        TovraProxySettings proxy;
        proxy.Server = fThread->ProxyServer();
        proxy.Port = fThread->ProxyPort();
        proxy.User = fThread->ProxyUser();
        proxy.Password = fThread->ProxyPassword();
        QString manifestURL;
        QString probeFailure;
        // ProbeControlFile finds the manifest URL for this update group. A result of cfaNone means
        // no manifest, and a non-empty probeFailure reports an oversized answer. RequestDeadlineMs
        // may throw when the run deadline has passed, which the catch below reports.
        if (ProbeControlFile(fControlFileURL, GetUpdateGroupID(), proxy, manifestURL, probeClient.get(),
                             &probeFailure,
                             RequestDeadlineMs(kMaxManifestSize)) == TControlFileAnswer::cfaNone) {
            fAdditionalInfo =
                probeFailure.isEmpty()
                    ? QStringLiteral("The update server offers no control file for this installation.")
                    : QStringLiteral("The update server's answer was too large: %1").arg(probeFailure);
            // The check ends here and its outcome is reported before this returns, even in
            // asynchronous mode.
            FinishCheck(false);
            return true;
        }
        fManifestURL = manifestURL;
        // The run folder is created on first use. An empty path means it could not be made, and
        // fRunFolderError says why.
        const QString folder = GetRealTempPath();
        if (folder.isEmpty()) {
            fAdditionalInfo = fRunFolderError;
            FinishCheck(false);
            return true;
        }
        // The path is inside the run folder, so RunFolderName and OpenInRunFolder accept it later.
        fControlFile = folder + QStringLiteral("control.xml");
        // The thread writes relative to the held folder descriptor rather than following the path
        // again.
        fThread->FolderFd = fRunFolderFd;
        // The control file is capped at kMaxManifestSize; -1 size below means its size is not
        // known in advance.
        fThread->MaxDownloadSize = kMaxManifestSize;
        fThread->DownloadedFile = fControlFile;
        fThread->DownloadURL = manifestURL;
        fThread->DownloadFileName = QStringLiteral("control file");
        fThread->DownloadSize = -1;
        // No digests are expected for the control file: it is accepted only through the signature
        // check in CheckThreadEnd.
        fThread->ExpectedMD5.clear();
        fThread->ExpectedSHA1.clear();
        fThread->ExistingFileToVerify.clear();
        fThread->CloseFileStream = true;
        // Resume starts the thread.
        fThread->Resume();
        // A synchronous run has no finished connection (see SetupThread), so it waits and calls
        // the end handler itself.
        if (Synchronous) {
            WaitForThread();
            CheckThreadEnd();
        }
    } catch (const std::exception& error) {
        // When the thread is already running, its own end handler reports the outcome, so
        // FinishCheck is not called twice.
        fAdditionalInfo = QString::fromLocal8Bit(error.what());
        // Failed before the download started: the caller still hears how the check ended.
        if (!fThread || !fThread->isRunning())
            FinishCheck(false);
    } catch (...) {
    }
    // Reaching here means the check was started or has already been reported.
    return true;
}

void TovraWebUpdate::UsagePing()
{
    // Usage is reported only when enabled, when a marketing link exists, and when the call came
    // from the application.
    if (!ReportUserNameUsage || MarketingLink.isEmpty() || !FromApplication)
        return;
    // The last check date is kept per product code under the machine key.
    const QString key = QStringLiteral("\\Software\\ovra\\webupdate\\") + fProductCode;
    const TDateTime last = RegistryReadDate(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("Last check"), 0);
    const TDateTime now = Now(TheClock());
    if (last == 0 || now < last + 1) {
        RegistryWriteDate(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("Last check"), now);
        // "&t=5" is appended to MarketingLink for this report; a launch reports "&t=6" instead.
        SendUsage(QStringLiteral("&t=5"));
    }
}

void TovraWebUpdate::SendUsage(const QString& suffix)
{
    // A failing usage report is swallowed, so it never interrupts a check or a launch.
    try {
        if (UsageReport)
            UsageReport->SendUsageReport(MarketingLink + suffix);
    } catch (...) {
    }
}

// Check progress has no real measure, so it cycles a step from 0 to 10 and then 1 to 10. After
// step 10 the next report shows 1.
void TovraWebUpdate::ReportCheckStep(const QString& message)
{
    const int position = fCheckStep;
    if (fProgressForm) {
        fProgressForm->UpdateProgress(position, 10);
        fProgressForm->UpdateStatusLabel(message);
    }
    // No handler is called once the run is cancelled or the controller is being destroyed.
    if (!fIsCancelled && !fDestroying && OnUpdateCheckProgress)
        OnUpdateCheckProgress(this, position, 10, message);
    // FinishCheck sets the step to 10 before its last report, so the final report always shows a
    // full bar.
    fCheckStep = fCheckStep >= 10 ? 1 : fCheckStep + 1;
}

// The byte counts are kept for the accessors, but the shown position comes from the step counter,
// not from these bytes.
void TovraWebUpdate::CheckThreadProgress(int, int, int, qint64 downloaded, qint64 size, const QString& msg)
{
    fCurrentBytes = downloaded;
    fCurrentSize = size;
    ReportCheckStep(msg);
}

// Accepts the manifest only after four steps succeed in order: fetch "<manifest URL>.sig", read
// the signing key, read the last accepted serial, and verify the signature against the current UTC
// time and that serial. The new serial is then stored. Any failure sets fAdditionalInfo and
// returns false.
bool TovraWebUpdate::VerifySignedManifest(const QByteArray& manifest, const QString& manifestURL)
{
    QByteArray envelope;
    QString error;
    try {
        // The envelope is fetched through a fresh client with the thread's proxy settings.
        std::unique_ptr<IHttpClient> client = HttpClientFactory ? HttpClientFactory() : CreateHttpClient();
        if (fThread) {
            TovraProxySettings proxy;
            proxy.Server = fThread->ProxyServer();
            proxy.Port = fThread->ProxyPort();
            proxy.User = fThread->ProxyUser();
            proxy.Password = fThread->ProxyPassword();
            client->SetProxy(proxy);
        }
        THttpRequest request;
        request.Url = manifestURL + QStringLiteral(".sig");
        request.ConnectTimeoutMs = 10000;
        request.ReadTimeoutMs = 10000;
        // The body is capped at kMaxSignatureSize, and the deadline is derived from that same
        // size.
        request.MaxBodyBytes = kMaxSignatureSize;
        request.DeadlineMs = RequestDeadlineMs(kMaxSignatureSize);
        THttpHandlers handlers;
        // Chunks are appended as they arrive; the body limit above bounds the total.
        handlers.OnData = [&envelope](const char* data, qint64 size) {
            envelope.append(data, static_cast<int>(size));
            return true;
        };
        client->Execute(request, handlers);
    } catch (const EWebUpdateError& failure) {
        fAdditionalInfo = failure.Message();
        return false;
    } catch (const EHttpError& failure) {
        // A 404 leaves the envelope empty and is not an error at this point: the verification
        // below decides about a missing signature. Any other HTTP error fails at once.
        envelope.clear();
        if (failure.HttpStatus() != 404) {
            fAdditionalInfo =
                QStringLiteral("The update signature could not be downloaded: %1").arg(failure.Message());
            return false;
        }
    }
    // An injected SigningKey takes precedence; otherwise the key is loaded, and a load failure
    // ends the check with its error.
    QByteArray key = SigningKey;
    if (key.isEmpty() && !LoadUpdateSigningKey(key, error)) {
        fAdditionalInfo = error;
        return false;
    }
    // An injected SerialStore takes precedence over the system store.
    IUpdateSerialStore& store = SerialStore ? *SerialStore : SystemUpdateSerialStore();
    qint64 lastSerial = -1;
    if (!store.ReadLastSerial(lastSerial, error)) {
        // Without a trustworthy serial an old manifest could be replayed: the check fails.
        fAdditionalInfo = QStringLiteral("The stored update serial is not trustworthy: %1").arg(error);
        return false;
    }
    qint64 serial = -1;
    // lastSerial is passed in so that an older manifest can be refused; serial receives the
    // accepted manifest's own serial.
    if (!VerifyManifestSignature(key, manifest, envelope, TheClock().CurrentDateTime().toUTC(), lastSerial,
                                 serial, error)) {
        fAdditionalInfo = error;
        return false;
    }
    // The serial is stored before any entry is loaded, so an older manifest is refused next time.
    // If it cannot be stored, the manifest is rejected.
    if (!store.StoreSerial(serial)) {
        fAdditionalInfo = QStringLiteral("The accepted update serial %1 cannot be stored.").arg(serial);
        return false;
    }
    // Kept on the controller as the serial of the manifest this check accepted.
    fAcceptedSerial = serial;
    return true;
}

// Runs once the control file download ends. It verifies and loads the manifest, checks each entry
// against the installation and picks the first available one as fFoundIndex. Every path, including
// an exception, ends in exactly one FinishCheck call.
void TovraWebUpdate::CheckThreadEnd()
{
    // During destruction nothing is reported.
    if (fDestroying)
        return;
    const int savedStep = fCheckStep;
    ResetIndices();
    fCheckStep = savedStep;
    bool controlFileRead = false;
    try {
        // The download counts only when the thread has it and the run was not cancelled.
        const bool downloaded = fThread && fThread->Downloaded() && !fIsCancelled;
        // The thread's reason is copied only when nothing more specific has been recorded yet.
        if (!downloaded && !fIsCancelled && fThread && fAdditionalInfo.isEmpty())
            fAdditionalInfo = fThread->AdditionalInfo();
        if (downloaded) {
            QByteArray manifest;
            // The file is read through the run-folder descriptor, one byte past the limit, so a
            // file over the limit is not silently cut to exactly the limit. The file is then
            // unlinked at once and only the copy in memory is used.
            const int fd = OpenInRunFolder(fControlFile, O_RDONLY);
            if (fd >= 0) {
                QFile file;
                if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                    manifest = file.read(kMaxManifestSize + 1);
                else
                    ::close(fd);
            }
            ::unlinkat(fRunFolderFd, RunFolderName(fControlFile).constData(), 0);
            // A failed signature clears any entries and ends the check as not read, which
            // FinishCheck reports as a failure.
            if (!VerifySignedManifest(manifest, fManifestURL)) {
                fSignatureFailed = true;
                fUpdatesFound->Clear();
                FinishCheck(false);
                return;
            }
            // Only the verified bytes are parsed, never the file on disk.
            fUpdatesFound->LoadFromBytes(manifest);
            controlFileRead = true;
            // Entries that the loader dropped are logged to Common.log and also passed to DMN when
            // one is set.
            for (const QString& dropped : fUpdatesFound->DroppedEntries()) {
                const QString line = QStringLiteral("Web update: manifest entry ignored: %1")
                                         .arg(kg::platform::EscapeForDisplay(dropped));
                WriteLogLine(GetLogFilePath(QStringLiteral("Common.log")), line);
                if (DMN)
                    DMN->DownloadManagerNotify(line);
            }
            // If the named product is missing, the check ends as read with no update available.
            if (!fAppName.isEmpty()) {
                fFoundIndex = -1;
                const int named = fUpdatesFound->IndexOfName(fAppName);
                if (named < 0) {
                    FinishCheck(true);
                    return;
                }
            }
            // A name limits the loop to that entry; with no name every entry is checked.
            const int named = fAppName.isEmpty() ? -1 : fUpdatesFound->IndexOfName(fAppName);
            for (int i = 0; i < fUpdatesFound->Count() && !fIsCancelled; ++i) {
                if (named >= 0 && i != named)
                    continue;
                TovraUpdateItem* item = fUpdatesFound->Objects(i);
                ReportCheckStep(QStringLiteral("Located product %1.").arg(fAppName));
                item->SetAvailable(false);
                // For an entry with sub-entries, the first available sub-entry marks the parent's
                // index, and StopWhenSubUpdateFound ends the scan there. Sub-entries are checked
                // with no current version; only top-level entries use fCurrentVersion.
                if (item->HasSubEntries()) {
                    TovraUpdatesFound& subs = item->SubEntries();
                    for (int s = 0; s < subs.Count(); ++s) {
                        if (CheckUpdateItem(*subs.Objects(s), QString())) {
                            if (fFoundIndex < 0)
                                fFoundIndex = i;
                            if (item->StopWhenSubUpdateFound())
                                break;
                        }
                    }
                } else if (CheckUpdateItem(*item, fCurrentVersion) && fFoundIndex < 0) {
                    // The first available entry wins, but later entries are still checked, so
                    // their Available flags are correct for multi-entry downloads and launches.
                    fFoundIndex = i;
                }
            }
        }
    } catch (const EUpdateManifestError& error) {
        // A manifest that cannot be read fails the check like an unreachable server.
        fUpdatesFound->Clear();
        // A manifest that cannot be parsed leaves no entries behind.
        fFoundIndex = -1;
        fAdditionalInfo = QStringLiteral("The update manifest cannot be read: %1").arg(error.Message());
        controlFileRead = false;
    } catch (const EConvertError& error) {
        // A version that cannot be compared keeps the loaded entries but selects none.
        fFoundIndex = -1;
        fAdditionalInfo = QStringLiteral("The update manifest holds a version that cannot be compared: %1")
                              .arg(error.Message());
        controlFileRead = false;
    } catch (...) {
        fFoundIndex = -1;
        controlFileRead = false;
    }
    // controlFileRead decides between "no updates" and "failed" in FinishCheck.
    FinishCheck(controlFileRead);
}

// Ends a check exactly once. It completes the progress, drops the window and then reports through
// OnUpdateCheckComplete with one of four outcomes: cancelled, update available, nothing new, or
// failed.
void TovraWebUpdate::FinishCheck(bool controlFileRead)
{
    fCheckStep = 10;
    ReportCheckStep(QString());
    ReleaseProgressForm();
    // Pending events such as closing the window run before any dialog or handler below.
    QCoreApplication::processEvents();
    fCurrentVersion.clear();
    // fFoundIndex stays set only when the item it points to is available.
    if (!UpdateAvailable())
        fFoundIndex = -1;
    // A cancellation is reported first, whatever was found.
    if (fIsCancelled) {
        if (OnUpdateCheckComplete)
            OnUpdateCheckComplete(this, false,
                                  QStringLiteral("Update checking procedure has been cancelled."));
        return;
    }
    if (UpdateAvailable()) {
        // Saving the time lets BypassCheck skip later asynchronous checks on the same day.
        SaveLastUpdateCheckTime();
        const int available = fUpdatesFound->AvailableUpdatesCount();
        // With no product name and two or more available entries, the count is shown instead. For
        // example, three available entries give "3 updates are available."
        const QString message = (!fAppName.isEmpty() || available < 2)
                                    ? QStringLiteral("Update version %1 is available for %2.")
                                          .arg(UpdateVersionDisplay(), UpdateProductName())
                                    : QStringLiteral("%1 updates are available.").arg(available);
        if (OnUpdateCheckComplete)
            OnUpdateCheckComplete(this, true, message);
        return;
    }
    // A read manifest with nothing new also saves the check time.
    if (controlFileRead) {
        SaveLastUpdateCheckTime();
        fAdditionalInfo = QStringLiteral("No updates are available at this time.");
        // The information dialog appears only in a synchronous run with a window, when checks are
        // not silent and Dialogs exists.
        if (fSynchronous && fShowProgressForm && !SilentCheck && Dialogs)
            Dialogs->ShowInformation(fAppName, fAdditionalInfo);
        if (OnUpdateCheckComplete)
            OnUpdateCheckComplete(this, false, fAdditionalInfo);
        return;
    }
    // The failure dialog offers fAdditionalInfo as its details.
    if (fSynchronous && !SilentCheck && Dialogs)
        Dialogs->ShowUpdateFailed(
            UpdateFailedResName,
            QStringLiteral("%1 was unable to connect with the update server.  Click the "
                           "'Details' button for more information.")
                .arg(fAppName),
            fAdditionalInfo);
    if (OnUpdateCheckComplete)
        OnUpdateCheckComplete(this, false, fAdditionalInfo);
}

bool TovraWebUpdate::CheckUpdateItem(TovraUpdateItem& item, const QString& currentVersion)
{
    // A copy of CheckContext is used, so the product code and brand are added for this call
    // without changing the stored context.
    TUpdateCheckContext context = CheckContext;
    context.ProductCode = fProductCode;
    context.ProductBrand = fProductBrand;
    return ::CheckUpdateItem(item, currentVersion, context);
}

// ---- download -------------------------------------------------------------------------------

void TovraWebUpdate::BeginDownloadRun()
{
    // A download run begins only once, however many chained entries follow. EndDownloadRun clears
    // the flag again.
    if (fDownloadBegun)
        return;
    fDownloadBegun = true;
    // Only a synchronous run with ShowProgressForm gets a window, and only if none exists yet.
    if (fSynchronous && fShowProgressForm && !fProgressForm)
        CreateProgressForm(ucsDownloading);
    if (OnUpdateDownloadBegin)
        OnUpdateDownloadBegin(this);
}

// Downloads one entry into the run folder. It returns false when the entry is refused before the
// start, with fAdditionalInfo set; otherwise it returns true. A synchronous run has already waited
// and run DownloadThreadEnd by then.
bool TovraWebUpdate::DownloadEntry(TovraUpdateItem& entry)
{
    // Each entry gets a freshly prepared thread, so nothing from the previous entry's settings
    // carries over.
    StopThread(true);
    SetupThread(tmDownload);
    fCurrentItem = &entry;
    fCurrentHost = ReturnHostFromURL(entry.UpdateDownloadURL());
    BeginDownloadRun();
    // Cleared first, so a failed attempt leaves no stale file on the entry.
    entry.SetDownloadedUpdateFile(QString());
    const QString name = entry.UpdateDownloadName();
    // The name becomes a path inside the run folder, so it must be a single plain name.
    if (!PlainFileName(name)) {
        fAdditionalInfo =
            QStringLiteral("The download name \"%1\" is not a plain file name; it is not downloaded.")
                .arg(name);
        return false;
    }
    // Only the digest the signed manifest vouches for is trusted to let a file in.
    if (entry.UpdateFileSHA256().size() != 64) {
        // The signed manifest must give a 64-hex-character SHA-256. Without it the entry is
        // refused before anything is fetched.
        fAdditionalInfo =
            QStringLiteral("\"%1\" has no SHA-256 digest in the signed manifest; it is not downloaded.")
                .arg(name);
        return false;
    }
    const QString folder = GetRealTempPath();
    if (folder.isEmpty()) {
        fAdditionalInfo = fRunFolderError;
        return false;
    }
    // The thread writes through the folder descriptor, and -1 means no size cap beyond the entry's
    // own size.
    fThread->FolderFd = fRunFolderFd;
    fThread->MaxDownloadSize = -1;
    const QFileInfo info(name);
    // The download goes to a temporary name. "setup.bin" becomes "setup.tmp", "setup" becomes
    // "setup.tmp", and "a.tar.gz" becomes "a.tar.tmp".
    const QString tmpName = info.suffix().isEmpty()
                                ? name + QStringLiteral(".tmp")
                                : name.left(name.size() - info.suffix().size()) + QStringLiteral("tmp");
    fThread->DownloadedFile = folder + tmpName;
    // When a protected URL exists, a signed URL is built from it for the current time.
    fThread->DownloadURL = entry.UpdateDownloadURLProtected().isEmpty()
                               ? entry.UpdateDownloadURL()
                               : BuildSignedDownloadURL(entry.UpdateDownloadURLProtected(),
                                                        entry.UpdateDownloadURL(), TheClock());
    fThread->DownloadFileName = name;
    fThread->DownloadSize = entry.UpdateDownloadSize();
    // The thread also checks the MD5 and SHA-1 digests when the manifest gives them. The SHA-256
    // check happens afterwards in DownloadThreadEnd.
    fThread->ExpectedMD5 = entry.UpdateFileMD5().toLatin1();
    fThread->ExpectedSHA1 = entry.UpdateFileSHA1().toLatin1();
    // The final name is also given to the thread for its check of a file that already exists.
    fThread->ExistingFileToVerify = folder + name;
    fThread->CloseFileStream = true;
    fCurrentBytes = 0;
    fCurrentSize = 0;
    fETA.Reset();
    fThread->Resume();
    // As with the control file, a synchronous run waits and calls the end handler itself.
    if (fSynchronous) {
        WaitForThread();
        DownloadThreadEnd();
    }
    return true;
}

void TovraWebUpdate::DownloadThreadProgress(int position, int resumePosition, int max, qint64 downloaded,
                                            qint64 size, const QString& msg)
{
    fCurrentBytes = downloaded;
    fCurrentSize = size;
    // The time estimate counts only bytes fetched in this attempt. For example, position 700,
    // resume 500 and max 1500 count as 200 of 1000.
    fETA.Recalculate(position - resumePosition, max - resumePosition);
    if (fProgressForm) {
        const QString eta = fETA.GetETA();
        // An empty estimate is shown as "ETA: N/A".
        fProgressForm->UpdateETA(eta.isEmpty() ? QStringLiteral("ETA: N/A") : eta);
        fProgressForm->UpdateProgress(position, max);
        fProgressForm->UpdateStatusLabel(msg);
    }
    if (!fIsCancelled && !fDestroying && OnUpdateDownloadProgress)
        OnUpdateDownloadProgress(this, position, max, msg);
}

// Finishes one entry's download. The file is moved to its final name, its SHA-256 is checked, and
// on success it is recorded on the entry with its time set to the issue date. Asynchronous chains
// then move on; otherwise the run ends.
void TovraWebUpdate::DownloadThreadEnd()
{
    if (fDestroying)
        return;
    try {
        TovraUpdateItem* entry = fCurrentItem;
        const bool downloaded = fThread && fThread->Downloaded() && !fIsCancelled;
        if (downloaded && entry) {
            QString path;
            // A file the thread found already present keeps the thread's DownloadedFile name.
            if (fThread->AlreadyExisted()) {
                path = fThread->DownloadedFile;
            } else {
                // The rename happens inside the held folder, from the temporary name to the final
                // name. Any failure clears path, so the entry gets no file.
                path = GetRealTempPath() + entry->UpdateDownloadName();
                const QByteArray from = RunFolderName(fThread->DownloadedFile);
                const QByteArray to = RunFolderName(path);
                if (from.isEmpty() || to.isEmpty() ||
                    ::renameat(fRunFolderFd, from.constData(), fRunFolderFd, to.constData()) != 0)
                    path.clear();
            }
            // The file is judged through the descriptor it will be used by, not by a second look
            // at its name.
            const int fd = path.isEmpty() ? -1 : OpenInRunFolder(path, O_RDWR);
            // An unreadable file gives an empty digest, which fails the comparison below.
            const QString received = fd >= 0 ? SHA256OfOpenFile(fd) : QString();
            // The digest comparison ignores case. On a mismatch the file is unlinked and the
            // message shows both digests.
            if (!path.isEmpty() && received.compare(entry->UpdateFileSHA256(), Qt::CaseInsensitive) != 0) {
                ::unlinkat(fRunFolderFd, RunFolderName(path).constData(), 0);
                fAdditionalInfo =
                    QStringLiteral("The downloaded file \"%1\" does not match the signed manifest: the "
                                   "SHA-256 check failed (expected %2, received %3); it was deleted.")
                        .arg(entry->UpdateDownloadName(), entry->UpdateFileSHA256().toLower(),
                             received.isEmpty() ? QStringLiteral("nothing readable") : received);
                path.clear();
            }
            if (!path.isEmpty()) {
                // The last success is remembered, so a chain can point fFoundIndex back to it at
                // the end.
                fLastSuccessIndex = fFoundIndex;
                entry->SetDownloadedUpdateFile(path);
                // Files without an issue date keep the time they were written.
                const qint64 ms = entry->UpdateIssueDate() != 0
                                      ? QDateTimeFromDateTime(entry->UpdateIssueDate()).toMSecsSinceEpoch()
                                      : -1;
                if (ms >= 0) {
                    // The access time is left as it is (UTIME_OMIT). For example, ms 1500 becomes
                    // {1, 500000000}.
                    struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
                    ::futimens(fd, times);
                }
            }
            // The descriptor stays open until here, so the digest check and the time change apply
            // to the same file.
            if (fd >= 0)
                ::close(fd);
        } else if (!fIsCancelled && fThread && !fThread->AdditionalInfo().isEmpty()) {
            // Without a download, the thread's reason is used; if there is none, a generic message
            // names the file.
            fAdditionalInfo = fThread->AdditionalInfo();
        } else if (!fIsCancelled && entry) {
            fAdditionalInfo =
                QStringLiteral("\"%1\" could not be downloaded.").arg(entry->UpdateDownloadName());
        }
    } catch (...) {
    }
    // An asynchronous chain starts its next entry here and returns. The run ends only after the
    // last one.
    if (!fSynchronous && ContinueChain())
        return;
    // A synchronous chain loops in DownloadNextEntry, and its caller ends the run after the loop.
    if (!fEntryChain && !fSubEntryChain)
        EndDownloadRun();
}

// Runs only after BeginDownloadRun. It reports through OnUpdateDownloadComplete with the found
// item's downloaded file, which is empty on cancellation or failure.
void TovraWebUpdate::EndDownloadRun()
{
    if (!fDownloadBegun)
        return;
    fCurrentHost.clear();
    fDownloadBegun = false;
    ReleaseProgressForm();
    QString installer;
    QString message;
    if (fIsCancelled) {
        message = QStringLiteral("Update download had been cancelled.");
    } else {
        // For chains, ContinueChain has pointed fFoundIndex back at the last successful entry, so
        // this names its file.
        installer = UpdateDownloaded();
        message = !installer.isEmpty() ? QStringLiteral("Update had been successfully downloaded.")
                                       : QStringLiteral("There was a problem with downloading the update.");
    }
    if (OnUpdateDownloadComplete)
        OnUpdateDownloadComplete(this, installer, message);
}

// Starts the found item. A plain entry is downloaded directly, while an entry with sub-entries
// starts a sub-entry chain at index 0.
bool TovraWebUpdate::StartFoundEntry()
{
    TovraUpdateItem* item = FoundItem();
    if (!item)
        return false;
    if (!item->HasSubEntries())
        return DownloadEntry(*item);
    // This flag tells DownloadThreadEnd and ContinueChain to continue with the next sub-entry.
    fSubEntryChain = true;
    return DownloadNextSubEntry(0);
}

// Walks the found item's available sub-entries starting at from. In asynchronous mode it returns
// after the first one that started; in synchronous mode it downloads all of them. The result is
// true when any started.
bool TovraWebUpdate::DownloadNextSubEntry(int from)
{
    TovraUpdateItem* item = FoundItem();
    if (!item)
        return false;
    TovraUpdatesFound& subs = item->SubEntries();
    bool any = false;
    for (int s = from; s < subs.Count() && !fIsCancelled; ++s) {
        if (!subs.Objects(s)->Available())
            continue;
        // The index is kept, so ContinueChain resumes at the next sub-entry.
        fSubEntryIndex = s;
        const bool started = DownloadEntry(*subs.Objects(s));
        any = any || started;
        if (started && !fSynchronous)
            return true;
    }
    return any;
}

// Walks fEntrySelection from the position from, skipping indices outside the list and unavailable
// entries. Each entry becomes fFoundIndex while it is downloaded.
bool TovraWebUpdate::DownloadNextEntry(int from)
{
    bool any = false;
    for (int position = from; position < static_cast<int>(fEntrySelection.size()) && !fIsCancelled;
         ++position) {
        const int index = fEntrySelection[static_cast<size_t>(position)];
        TovraUpdateItem* item =
            index >= 0 && index < fUpdatesFound->Count() ? fUpdatesFound->Objects(index) : nullptr;
        if (!item || !item->Available())
            continue;
        fEntryIndex = position;
        fFoundIndex = index;
        const bool started = StartFoundEntry();
        // A synchronous run has finished its sub-entries inside StartFoundEntry, and one that did
        // not start has none pending, so in both cases the sub-entry chain ends.
        if (fSynchronous || !started)
            fSubEntryChain = false;
        any = any || started;
        if (started && !fSynchronous)
            return true;
    }
    return any;
}

// Continues with the next sub-entry first, then the next selected entry. When the entry chain is
// done, fFoundIndex points back at the last successful download. Returns true while something is
// still downloading.
bool TovraWebUpdate::ContinueChain()
{
    // fSubEntryIndex + 1 is 0 after a reset, since -1 marks "none yet".
    if (fSubEntryChain && !fIsCancelled && DownloadNextSubEntry(fSubEntryIndex + 1))
        return true;
    fSubEntryChain = false;
    if (fEntryChain && !fIsCancelled && DownloadNextEntry(fEntryIndex + 1))
        return true;
    if (fEntryChain) {
        fEntryChain = false;
        if (fLastSuccessIndex >= 0)
            fFoundIndex = fLastSuccessIndex;
    }
    return false;
}

// Downloads the found item only. A synchronous run returns true once past the checks, whatever the
// outcome; an asynchronous run returns true only if a download started.
bool TovraWebUpdate::DownloadUpdate(bool Synchronous, bool ShowProgressForm, bool)
{
    fIsCancelled = false;
    fCurrentHost.clear();
    fSynchronous = Synchronous;
    fShowProgressForm = ShowProgressForm;
    if (!UpdateAvailable())
        return false;
    // An entry that needs more rights than this process has is refused before anything is fetched.
    if (const QString refusal = AdministratorNeededFor(*FoundItem()); !refusal.isEmpty()) {
        fAdditionalInfo = refusal;
        return false;
    }
    // A single entry is not a chain, so any old selection is dropped.
    fEntryChain = false;
    fEntrySelection.clear();
    const bool started = StartFoundEntry();
    // When nothing continues in the background, the run ends here, and its completion handler
    // fires before this returns.
    if (fIsCancelled || Synchronous || !started) {
        fSubEntryChain = false;
        EndDownloadRun();
    }
    return Synchronous || started;
}

// Chooses what to download. A single name without a comma selects that entry, an empty name
// selects every entry, and a comma list selects each listed key, trimmed, via IndexOf. For
// example, "A, B" looks up "A" and "B"; unknown keys are dropped.
bool TovraWebUpdate::DownloadUpdate(const QString& ProductName, bool Synchronous, bool ShowProgressForm,
                                    bool aWithinThreadTerminate)
{
    fIsCancelled = false;
    fEntryIndex = -1;
    fLastSuccessIndex = -1;
    fDownloadBegun = false;
    // One name takes the single-entry path, which has its own checks.
    if (!ProductName.isEmpty() && !ProductName.contains(QLatin1Char(','))) {
        fFoundIndex = fUpdatesFound->IndexOfName(ProductName);
        return DownloadUpdate(Synchronous, ShowProgressForm, aWithinThreadTerminate);
    }
    // Here the rights check covers the whole list, since any entry may be selected.
    if (const QString refusal = AdministratorNeededFor(*fUpdatesFound); !refusal.isEmpty()) {
        fAdditionalInfo = refusal;
        return false;
    }
    fCurrentHost.clear();
    fSynchronous = Synchronous;
    fShowProgressForm = ShowProgressForm;
    fEntrySelection.clear();
    if (ProductName.isEmpty()) {
        for (int i = 0; i < fUpdatesFound->Count(); ++i)
            fEntrySelection.push_back(i);
    } else {
        for (const QString& key : ProductName.split(QLatin1Char(','))) {
            const int index = fUpdatesFound->IndexOf(key.trimmed());
            if (index >= 0)
                fEntrySelection.push_back(index);
        }
    }
    // The chain flag lets DownloadThreadEnd start the next selected entry in asynchronous mode.
    fEntryChain = true;
    const bool started = DownloadNextEntry(0);
    if (fIsCancelled || Synchronous || !started) {
        fEntryChain = false;
        fSubEntryChain = false;
        // As in ContinueChain, the found item becomes the last entry that downloaded.
        if (fLastSuccessIndex >= 0)
            fFoundIndex = fLastSuccessIndex;
        EndDownloadRun();
    }
    return started;
}

// ---- launch and installation ----------------------------------------------------------------

void TovraWebUpdate::FireLaunchComplete(bool result, bool reboot)
{
    // The handler receives whether installing succeeded and whether a restart is needed.
    if (OnUpdateLaunchComplete)
        OnUpdateLaunchComplete(this, result, reboot);
}

// Installs the found item, or each of its available sub-entries. Step numbers run across the whole
// launch: in a multi-entry launch they continue from item to item over all available entries and
// sub-entries; otherwise they count 1 to the item's sub-count.
bool TovraWebUpdate::LaunchUpdate(bool Synchronous)
{
    fIsCancelled = false;
    fSynchronous = Synchronous;
    if (!UpdateAvailable())
        return false;
    if (fMultiEntryLaunch) {
        if (fLaunchStep < 1)
            fLaunchStep = 1;
        fLaunchSteps = fUpdatesFound->AvailableUpdatesCountWithSubEntries();
    } else {
        fLaunchStep = 1;
        fLaunchSteps = UpdateSubCount();
    }
    // Confirmation and the begin event happen once per launch run. A handler may set
    // fProceedWithLaunch to false to skip installing, in which case the result is false.
    if (!fLaunchBegun) {
        fProceedWithLaunch = true;
        if (OnUpdateConfirmLaunch)
            OnUpdateConfirmLaunch(this, fProceedWithLaunch);
        if (fProceedWithLaunch && OnUpdateLaunchBegin)
            OnUpdateLaunchBegin(this);
        fLaunchBegun = true;
    }
    bool result = false;
    bool reboot = false;
    try {
        TovraUpdateItem* item = FoundItem();
        if (fProceedWithLaunch && item) {
            // An entry not yet installed starts with no restart requested.
            if (!item->Updated())
                item->SetRebootRequired(false);
            const QString progress = QStringLiteral("Installing %1 update.").arg(UpdateProductName());
            if (item->HasSubEntries()) {
                bool installed = false;
                bool failed = false;
                TovraUpdatesFound& subs = item->SubEntries();
                for (int s = 0; s < subs.Count(); ++s) {
                    TovraUpdateItem* sub = subs.Objects(s);
                    if (!sub->Available())
                        continue;
                    if (OnUpdateLaunchProgress)
                        OnUpdateLaunchProgress(this, fLaunchStep, fLaunchSteps, progress);
                    // The step advances after each report, so with three sub-entries the reports
                    // show 1, 2 and 3 of 3.
                    ++fLaunchStep;
                    if (InstallEntry(*sub))
                        installed = true;
                    else
                        failed = true;
                    if (fIsCancelled)
                        break;
                }
                // The result is a success only if at least one sub-entry installed and none
                // failed.
                result = installed && !failed;
            } else {
                if (OnUpdateLaunchProgress)
                    OnUpdateLaunchProgress(this, fLaunchStep, fLaunchSteps, progress);
                ++fLaunchStep;
                result = InstallEntry(*item);
            }
            // The restart flag is read even on failure, so a partial install that needs a restart
            // is reported.
            reboot = item->RebootRequired();
        }
    } catch (...) {
        result = false;
    }
    // In a multi-entry launch the caller fires the completion once at the end.
    if (!fMultiEntryLaunch) {
        fLaunchBegun = false;
        fLaunchStep = -1;
        fLaunchSteps = -1;
        FireLaunchComplete(result, reboot);
    }
    // A successful install is reported with "&t=6".
    if (result && ReportUserNameUsage && !MarketingLink.isEmpty())
        SendUsage(QStringLiteral("&t=6"));
    return result;
}

// Selects entries by the same rules as the multi-entry DownloadUpdate and launches each available
// one in turn. A cancellation stops the loop.
bool TovraWebUpdate::LaunchUpdate(const QString& ProductName, bool Synchronous)
{
    fIsCancelled = false;
    fLaunchBegun = false;
    fLaunchStep = -1;
    fLaunchSteps = -1;
    if (!ProductName.isEmpty() && !ProductName.contains(QLatin1Char(','))) {
        fFoundIndex = fUpdatesFound->IndexOfName(ProductName);
        return LaunchUpdate(Synchronous);
    }
    std::vector<int> selection;
    if (ProductName.isEmpty()) {
        for (int i = 0; i < fUpdatesFound->Count(); ++i)
            selection.push_back(i);
    } else {
        for (const QString& key : ProductName.split(QLatin1Char(','))) {
            const int index = fUpdatesFound->IndexOf(key.trimmed());
            if (index >= 0)
                selection.push_back(index);
        }
    }
    // Multi-entry mode makes each LaunchUpdate carry its step numbers forward and skip its own
    // completion event.
    fMultiEntryLaunch = true;
    for (const int index : selection) {
        if (!fUpdatesFound->Objects(index)->Available())
            continue;
        fFoundIndex = index;
        LaunchUpdate(Synchronous);
        if (fIsCancelled)
            break;
    }
    fMultiEntryLaunch = false;
    fLaunchBegun = false;
    fLaunchStep = -1;
    fLaunchSteps = -1;
    // The overall result comes from the whole list: it is true unless any entry's install failed.
    const bool result = !fUpdatesFound->AnyUpdateFailed();
    // The restart flag also covers all entries, through UpdateRebootRequired.
    FireLaunchComplete(result, UpdateRebootRequired());
    return result;
}

// Installs one downloaded entry. A plain file is copied into place by InstallFile; an installer is
// given executable access and launched. Without a downloaded file the entry is marked not updated.
bool TovraWebUpdate::InstallEntry(TovraUpdateItem& entry)
{
    const QString file = entry.DownloadedUpdateFile();
    if (file.isEmpty()) {
        entry.SetUpdated(false);
        return false;
    }
    bool result = false;
    if (!entry.IsInstallerEXE()) {
        result = InstallFile(entry);
        entry.SetUpdated(result);
        return result;
    }
    const QString quotedFile = QLatin1Char('"') + file + QLatin1Char('"');
    QString command;
    const QString engine = entry.UpdateExternalLaunchEngine();
    if (!engine.isEmpty())
        command = engine.startsWith(QLatin1Char('"')) ? engine : QLatin1Char('"') + engine + QLatin1Char('"');
    else
        command = quotedFile;
    // /FROMPROCESS= is added only when the entry asks for it and a process name is set.
    if (entry.SupplyProcessName() && !OurProcessName.isEmpty())
        command += QStringLiteral(" /FROMPROCESS=") + OurProcessName;
    if (!entry.UpdateLaunchParams().isEmpty())
        command += QLatin1Char(' ') + entry.UpdateLaunchParams();
    // An install is silent if either the global setting or the entry's own recommendation says so.
    const bool silent = SilentInstall || entry.UpdateRecommendedSilent();
    if (silent && !entry.UpdateLaunchParamsSilent().isEmpty())
        command += QLatin1Char(' ') + entry.UpdateLaunchParamsSilent();
    if (!engine.isEmpty())
        command.replace(QStringLiteral("%DownloadedUpdateFile%"), quotedFile, Qt::CaseInsensitive);
    // A download arrives without the execute bit; the verified installer gets an installed file's.
    // Only a file of the run's private folder is ever started.
    const int installerFd = OpenInRunFolder(file, O_RDONLY);
    // Only a regular file opened through the run-folder descriptor can be an installer; anything
    // else is refused before launch.
    if (installerFd < 0) {
        fAdditionalInfo =
            QStringLiteral("The installer %1 is not a file of this run's download folder.").arg(file);
        entry.SetUpdated(false);
        return false;
    }
    // The access is set through the descriptor, so it reaches the same file that is launched by
    // name right after.
    const bool accessSet = ResetAccessOfOpenFile(installerFd);
    ::close(installerFd);
    if (!accessSet) {
        fAdditionalInfo = QStringLiteral("%1: %2").arg(file, ErrnoText(errno));
        entry.SetUpdated(false);
        return false;
    }

    // Without an injected launcher, a default TSessionInstallerLauncher is made for this call
    // only.
    std::unique_ptr<IInstallerLauncher> own;
    IInstallerLauncher* launcher = Launcher;
    if (!launcher) {
        own = std::make_unique<TSessionInstallerLauncher>();
        launcher = own.get();
    }
    const qint32 code = launcher->LaunchInstaller(command, fSynchronous, silent);
    if (fSynchronous) {
        const qint32 success = entry.UpdateSetupSuccessExitCode();
        const qint32 rebootCode = entry.UpdateRebootExitCode();
        // A code counts as a success when it equals the success code or the restart code, each
        // only when that code is 0 or more. With success 0 and restart 5, both 0 and 5 succeed,
        // and -1 never does.
        result = code != -1 && ((success >= 0 && code == success) || (rebootCode >= 0 && code == rebootCode));
        // A restart is requested only for a silent install that ended with the restart code.
        entry.SetRebootRequired(code != -1 && silent && rebootCode >= 0 && code == rebootCode);
        // Recorded like a file replaced while in use, so "status" and the next start know.
        if (entry.RebootRequired())
            WriteRebootMarker();
        // The message tells a failure to start or wait (-1) apart from an unexpected exit code.
        if (!result)
            fAdditionalInfo = code == -1 ? QStringLiteral("The installer could not be started or waited for.")
                                         : QStringLiteral("The installer ended with code %1.").arg(code);
        // After a synchronous install, a file still in use is scheduled for deletion at restart;
        // otherwise it is unlinked from the run folder at once.
        if (entry.RemoveAfterInstall()) {
            if (FileInUse(file))
                ScheduleDeleteAtRestart(file);
            else
                ::unlinkat(fRunFolderFd, RunFolderName(file).constData(), 0);
        }
    } else {
        // Without waiting, the restart code cannot be known, so no restart is requested.
        entry.SetRebootRequired(false);
        // The installer may not have opened its file yet: the folder stays.
        fStartedWithoutWaiting = fStartedWithoutWaiting || code == 0;
        // Only a started installer is a success; a start that failed with a system error is not.
        result = code == 0;
        // -1 here means no session was found; any other nonzero value is the launcher's system
        // error.
        if (!result)
            fAdditionalInfo =
                code == -1
                    ? QStringLiteral("No user session to start the installer in.")
                    : QStringLiteral("The installer could not be started (system error %1).").arg(code);
        // A started installer may still be using its file, so removal is only scheduled.
        if (result && entry.RemoveAfterInstall())
            ScheduleDeleteAtRestart(file);
    }
    // The result is recorded on the entry, which AnyUpdateFailed reads later.
    entry.SetUpdated(result);
    return result;
}

// Copies the downloaded file over the entry's target. The copy is written beside the target,
// synced and renamed over it, and the source is removed from the run folder afterwards. It returns
// false without a target, for an entry already updated, or on any failure, which is noted in
// fAdditionalInfo.
bool TovraWebUpdate::InstallFile(TovraUpdateItem& entry)
{
    const QString target = entry.LocalAppFileName();
    if (target.isEmpty() || entry.Updated())
        return false;
    const QString source = entry.DownloadedUpdateFile();
    const QFileInfo targetInfo(target);
    const QString folder = targetInfo.absolutePath();
    // Missing folders of the target are created first.
    if (!QDir().mkpath(folder)) {
        fAdditionalInfo = QStringLiteral("%1: cannot create the folder").arg(folder);
        return false;
    }
    const bool exists = targetInfo.exists();
    // A target in use still gets replaced, but the entry asks for a restart and the marker is
    // written.
    const bool inUse = exists && FileInUse(target);
    entry.SetRebootRequired(inUse);
    // The source must be a regular file of the run folder.
    const int sourceFd = OpenInRunFolder(source, O_RDONLY);
    if (sourceFd < 0) {
        fAdditionalInfo = QStringLiteral("%1 is not a file of this run's download folder.").arg(source);
        return false;
    }
    // The source is given installed-file access before copying, so the copy starts from that mode.
    if (!ResetAccessOfOpenFile(sourceFd)) {
        ::close(sourceFd);
        return false;
    }

    // Copied beside the target and renamed over it: the switch is atomic, and a program that has
    // the old file open or mapped keeps its copy until it ends.
    const QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.") + targetInfo.fileName() +
                                                   QStringLiteral(".kgnew-") + QString::number(::getpid()));
    // On failure the temporary copy is removed and the error is noted against the target.
    const auto fail = [this, &temporary, &target](int error) {
        ::unlink(temporary.constData());
        fAdditionalInfo = QStringLiteral("%1: %2").arg(target, ErrnoText(error));
        return false;
    };
    QFile input;
    // From here on QFile owns the descriptor and closes it.
    if (!input.open(sourceFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(sourceFd);
        fAdditionalInfo = QStringLiteral("%1: %2").arg(source, input.errorString());
        return false;
    }
    struct stat sourceInfo = {};
    ::fstat(input.handle(), &sourceInfo);
    // The copy takes the source's mode, or the old target's mode plus owner read and write. For
    // example, an old 0555 gives 0755.
    mode_t mode = sourceInfo.st_mode & 0777;
    struct stat oldInfo = {};
    if (exists && ::stat(QFile::encodeName(target).constData(), &oldInfo) == 0)
        mode = (oldInfo.st_mode & 0777) | S_IRUSR | S_IWUSR;
    // O_EXCL refuses to reuse a leftover of the same name; the mode stays 0600 until the copy is
    // complete.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    // The copy proceeds in 1 MiB blocks until read returns nothing.
    bool written = true;
    while (true) {
        const QByteArray block = input.read(1 << 20);
        if (block.isEmpty())
            break;
        if (::write(fd, block.constData(), static_cast<size_t>(block.size())) != block.size()) {
            written = false;
            break;
        }
    }
    // errno is captured right after the loop, so the write error is not lost to later calls.
    const int writeError = errno;
    // fsync makes sure the data is on disk before the rename makes it visible under the target
    // name.
    if (!written || ::fsync(fd) != 0) {
        ::close(fd);
        return fail(written ? errno : writeError);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    // The mode was set before the rename, so the target never appears with the temporary 0600.
    if (::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(errno);
    // The source is released and unlinked only after the target has been replaced.
    input.close();
    ::unlinkat(fRunFolderFd, RunFolderName(source).constData(), 0);
    if (inUse)
        WriteRebootMarker();
    return true;
}

void TovraWebUpdate::WriteRebootMarker()
{
    // Nothing is written when no value name is set or the marker already exists.
    if (RebootValueName.isEmpty() || RegistryRebootFlag())
        return;
    RegistryWriteString(HKEY_LOCAL_MACHINE, QString::fromLatin1(kRunOnceKey), false, RebootValueName,
                        QString());
}

bool TovraWebUpdate::RegistryRebootFlag() const
{
    // The marker is just the presence of the named value under the RunOnce key of
    // HKEY_LOCAL_MACHINE.
    return !RebootValueName.isEmpty() &&
           RegistryValueExists(HKEY_LOCAL_MACHINE, QString::fromLatin1(kRunOnceKey), false, RebootValueName);
}

// True while any process holds the atom, which DisplayRebootMessage takes while its question is
// shown.
bool TovraWebUpdate::DisplayingRebootMessage() const
{
    return GlobalAtomExists(QString::fromLatin1(kRebootAtomName));
}

// Asks whether to restart now, holding the atom meanwhile. On the answer it releases the atom,
// restarts if asked, and then calls aOnDone. Without Dialogs the answer counts as no restart.
void TovraWebUpdate::DisplayRebootMessage(const QString& aMessage, const QString& aCaption, bool Synchronous,
                                          std::function<void()> aOnDone)
{
    // An injected Restarter takes precedence over the system one.
    ISystemRestarter& restarter = Restarter ? *Restarter : SystemRestarter();
    // Held while the question is up, so that no other alert asks it a second time.
    if (fRebootAtom == 0)
        fRebootAtom = GlobalAddAtom(QString::fromLatin1(kRebootAtomName));
    const auto finish = [this, &restarter, aOnDone](bool restart) {
        if (fRebootAtom != 0) {
            DeleteGlobalAtom(fRebootAtom);
            fRebootAtom = 0;
        }
        if (restart)
            RestartSystem(true, true, restarter);
        if (aOnDone)
            aOnDone();
    };
    // The synchronous path finishes before returning, so a lambda holding a reference to restarter
    // is enough here.
    if (Synchronous || !Dialogs) {
        finish(Dialogs && Dialogs->AskRestart(aMessage, aCaption, true));
        return;
    }
    // The asynchronous answer comes after return, so the callback holds a pointer to the chosen
    // restarter. That restarter must outlive the question.
    ISystemRestarter* chosen = &restarter;
    Dialogs->AskRestartAsync(aMessage, aCaption, [this, chosen, aOnDone](bool restart) {
        if (fRebootAtom != 0) {
            DeleteGlobalAtom(fRebootAtom);
            fRebootAtom = 0;
        }
        if (restart)
            RestartSystem(true, true, *chosen);
        if (aOnDone)
            aOnDone();
    });
}

// ---- parameters, options and properties -----------------------------------------------------

void TovraWebUpdate::AddAdditionalLaunchParams(const QString& AdditionalParams, bool aOverrideExisting)
{
    // Applies only to an available found item. Parameters are appended after a space, or replace
    // the old ones when aOverrideExisting is set or there were none. For example, "/a" plus "/b"
    // gives "/a /b".
    TovraUpdateItem* item = UpdateAvailable() ? FoundItem() : nullptr;
    if (!item)
        return;
    const QString current = item->UpdateLaunchParams();
    item->SetUpdateLaunchParams(aOverrideExisting || current.isEmpty()
                                    ? AdditionalParams
                                    : current + QLatin1Char(' ') + AdditionalParams);
}

void TovraWebUpdate::AddAdditionalLaunchParams(const QString& ProductName, const QString& AdditionalParams,
                                               bool aOverrideExisting)
{
    const int index = fUpdatesFound->IndexOfName(ProductName);
    TovraUpdateItem* item = index >= 0 ? fUpdatesFound->Objects(index) : nullptr;
    // The named version skips unavailable entries and entries with sub-entries, whose own
    // parameters are what get launched.
    if (!item || !item->Available() || item->HasSubEntries())
        return;
    const QString current = item->UpdateLaunchParams();
    item->SetUpdateLaunchParams(aOverrideExisting || current.isEmpty()
                                    ? AdditionalParams
                                    : current + QLatin1Char(' ') + AdditionalParams);
}

void TovraWebUpdate::AddAdditionalSilentLaunchParams(const QString& AdditionalParams, bool aOverrideExisting)
{
    // Same rules as AddAdditionalLaunchParams, for the parameters used only by silent installs.
    TovraUpdateItem* item = UpdateAvailable() ? FoundItem() : nullptr;
    if (!item)
        return;
    const QString current = item->UpdateLaunchParamsSilent();
    item->SetUpdateLaunchParamsSilent(aOverrideExisting || current.isEmpty()
                                          ? AdditionalParams
                                          : current + QLatin1Char(' ') + AdditionalParams);
}

void TovraWebUpdate::AddAdditionalSilentLaunchParams(const QString& ProductName,
                                                     const QString& AdditionalParams, bool aOverrideExisting)
{
    const int index = fUpdatesFound->IndexOfName(ProductName);
    TovraUpdateItem* item = index >= 0 ? fUpdatesFound->Objects(index) : nullptr;
    // As in the named version above, sub-entry parents and unavailable entries are left as they
    // are.
    if (!item || !item->Available() || item->HasSubEntries())
        return;
    const QString current = item->UpdateLaunchParamsSilent();
    item->SetUpdateLaunchParamsSilent(aOverrideExisting || current.isEmpty()
                                          ? AdditionalParams
                                          : current + QLatin1Char(' ') + AdditionalParams);
}

QString TovraWebUpdate::ReturnHostFromURL(const QString& aURL)
{
    qsizetype scheme = aURL.indexOf(QLatin1String("http://"), 0, Qt::CaseInsensitive);
    qsizetype length = 7;
    if (scheme < 0) {
        scheme = aURL.indexOf(QLatin1String("https://"), 0, Qt::CaseInsensitive);
        length = 8;
    }
    if (scheme < 0)
        return QStringLiteral("http://") + aURL;
    // The search for "/" starts after the scheme, so the scheme's own slashes do not count.
    const qsizetype slash = aURL.indexOf(QLatin1Char('/'), scheme + length);
    return slash < 0 ? aURL : aURL.left(slash);
}

// Appends the components of every available entry. For entries with sub-entries, the available
// sub-entries' components are added instead of the parent's.
void TovraWebUpdate::PopulateComponentsFound(QStringList& aToList) const
{
    for (int i = 0; i < fUpdatesFound->Count(); ++i) {
        const TovraUpdateItem* item = fUpdatesFound->Objects(i);
        if (!item->Available())
            continue;
        if (!item->HasSubEntries()) {
            aToList << item->UpdateComponents();
            continue;
        }
        const TovraUpdatesFound& subs = item->SubEntries();
        for (int s = 0; s < subs.Count(); ++s) {
            if (subs.Objects(s)->Available())
                aToList << subs.Objects(s)->UpdateComponents();
        }
    }
}

bool TovraWebUpdate::IsUpdateAcceptedByString(const QString& AUpdateVersion, const QString& AMinimumVersion)
{
    try {
        // Equal versions are accepted; for example, "1.2" against minimum "1.2.0" is true.
        return CompareVersionStrings(AUpdateVersion, AMinimumVersion) >= 0;
    } catch (const EConvertError&) {
        // A version that cannot be parsed is never accepted.
        return false;
    }
}

QString TovraWebUpdate::GetRealTempPath() const
{
    // Returns the run folder with a trailing "/", or an empty text when it cannot be made, with
    // fRunFolderError set.
    return EnsureRunFolder() ? fRunFolder : QString();
}

// Creates the run folder once per controller. mkdtemp makes a unique run-XXXXXX folder with access
// 0700 in the prepared download base, and the folder is then reopened and checked before its
// descriptor is kept. This is a const method, so the run-folder fields it sets must be mutable.
bool TovraWebUpdate::EnsureRunFolder() const
{
    // A held descriptor means the folder is ready; it stays until RemoveRunFolder.
    if (fRunFolderFd >= 0)
        return true;
    const QString base = ::GetRealTempPath(TempPath);
    // The base ends in a separator, which is stripped before PrepareDownloadBase.
    const QString problem = PrepareDownloadBase(base.left(base.size() - 1));
    if (!problem.isEmpty()) {
        fRunFolderError = problem;
        return false;
    }
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("run-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        fRunFolderError =
            QStringLiteral("No download folder can be made in %1: %2").arg(base, ErrnoText(errno));
        return false;
    }
    // O_NOFOLLOW refuses a link in place of the new folder.
    const int fd = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info = {};
    // The folder must belong to the effective user and give no access to group or others. For
    // example, 0700 passes and 0750 fails.
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        if (fd >= 0)
            ::close(fd);
        fRunFolderError =
            QStringLiteral("The download folder %1 is not private").arg(QFile::decodeName(pattern));
        return false;
    }
    // From here on every file operation of the run goes through this descriptor.
    fRunFolderFd = fd;
    fRunFolder = QFile::decodeName(pattern) + QLatin1Char('/');
    return true;
}

// Deletes the files this run left and the folder itself, unless KeepDownloads is set or an
// installer was started without waiting. The descriptor is closed in every case.
void TovraWebUpdate::RemoveRunFolder()
{
    if (fRunFolderFd < 0)
        return;
    if (!KeepDownloads && !fStartedWithoutWaiting) {
        // Only what this run put there: plain files, removed through the held folder.
        if (DIR* listing = ::fdopendir(::dup(fRunFolderFd))) {
            // All names are collected first and removed afterwards, so the listing is not changed
            // while it is being read.
            QList<QByteArray> names;
            while (const dirent* item = ::readdir(listing)) {
                const QByteArray name(item->d_name);
                if (name != "." && name != "..")
                    names << name;
            }
            ::closedir(listing);
            // unlinkat with flag 0 removes plain entries only. A subfolder stays, and then the
            // rmdir below fails and leaves the folder.
            for (const QByteArray& name : names)
                ::unlinkat(fRunFolderFd, name.constData(), 0);
        }
        ::rmdir(QFile::encodeName(fRunFolder).constData());
    }
    ::close(fRunFolderFd);
    // -1 lets a later EnsureRunFolder create a new folder.
    fRunFolderFd = -1;
}

// Maps a path to a single file name inside the run folder, or to empty. With run folder
// "<base>/run-a1b2c3/", the path "<base>/run-a1b2c3/setup.bin" gives "setup.bin", while
// "<base>/run-a1b2c3/sub/x" and any path outside give empty.
QByteArray TovraWebUpdate::RunFolderName(const QString& path) const
{
    if (fRunFolder.isEmpty() || !path.startsWith(fRunFolder))
        return QByteArray();
    const QString name = path.mid(fRunFolder.size());
    if (!PlainFileName(name))
        return QByteArray();
    return QFile::encodeName(name);
}

// Opens a run-folder file through the held descriptor. O_NOFOLLOW refuses a link, and O_NONBLOCK
// keeps a FIFO from blocking. Anything that is not a regular file is closed again, and -1 is
// returned.
int TovraWebUpdate::OpenInRunFolder(const QString& path, int flags) const
{
    const QByteArray name = RunFolderName(path);
    if (name.isEmpty() || fRunFolderFd < 0)
        return -1;
    const int fd = ::openat(fRunFolderFd, name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The request deadline is the transfer limit's deadline for maxBytes, cut to the time left in the
// run when a run deadline is set, and never below 1 ms. For example, 30000 ms allowed with 5000 ms
// left gives 5000. Once the run deadline has passed, this throws EWebUpdateError.
int TovraWebUpdate::RequestDeadlineMs(qint64 maxBytes) const
{
    qint64 deadline = TransferLimits.DeadlineMs(maxBytes);
    // RunDeadlineMs is an absolute point on the monotonic clock, not a duration.
    if (RunDeadlineMs > 0) {
        const qint64 left = RunDeadlineMs - SystemClock().MonotonicMs();
        if (left <= 0)
            throw EWebUpdateError(QStringLiteral("The update run reached its time limit."));
        deadline = std::min(deadline, left);
    }
    return static_cast<int>(std::max<qint64>(1, deadline));
}

// Reads the proxy settings stored under the product key. The proxy is used only when UseProxy is
// true and a ProxyServer value exists; otherwise all proxy fields are cleared. The password is
// stored scrambled and is unscrambled on load.
void TovraWebUpdate::LoadOptions(const QString& AProductKey)
{
    OptionsKeyName = AProductKey;
    const auto clear = [this] {
        fProxyUse = false;
        ProxyServer.clear();
        ProxyUser.clear();
        ProxyPassword.clear();
        ProxyPort = 0;
    };
    clear();
    const QString key = OptionsKeyName + QStringLiteral("\\webupdate");
    // Without UseProxy, the fields stay cleared, so leftovers from an earlier load never apply.
    if (!RegistryReadBool(HKEY_CURRENT_USER, key, false, QStringLiteral("UseProxy"), false))
        return;
    if (!RegistryValueExists(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyServer"))) {
        clear();
        return;
    }
    fProxyUse = true;
    ProxyServer = RegistryReadString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyServer"), QString());
    ProxyPort = RegistryReadInteger(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyPort"), 0);
    ProxyUser = RegistryReadString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyUser"), QString());
    ProxyPassword = UnscrambleText(
        RegistryReadString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyPW"), QString()));
}

// Writes all five proxy values, even when the proxy is off, so a later LoadOptions finds a
// complete set.
void TovraWebUpdate::SaveOptions()
{
    if (OptionsKeyName.isEmpty())
        return;
    const QString key = OptionsKeyName + QStringLiteral("\\webupdate");
    RegistryWriteBool(HKEY_CURRENT_USER, key, false, QStringLiteral("UseProxy"), fProxyUse);
    RegistryWriteString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyServer"), ProxyServer);
    RegistryWriteInteger(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyPort"), ProxyPort);
    RegistryWriteString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyUser"), ProxyUser);
    RegistryWriteString(HKEY_CURRENT_USER, key, false, QStringLiteral("ProxyPW"),
                        ScrambleText(ProxyPassword));
}

// BypassCheck compares against this date; it is saved only by checks that ended with a manifest
// that was read.
void TovraWebUpdate::SaveLastUpdateCheckTime()
{
    if (OptionsKeyName.isEmpty())
        return;
    RegistryWriteDate(HKEY_CURRENT_USER, OptionsKeyName + QStringLiteral("\\webupdate"), false,
                      QStringLiteral("LastCheckDate"), Now(TheClock()));
}

// True when the last check date falls on the same whole day as now. Both values are floored, so
// 45000.9 and 45001.1 differ and do not bypass. The default -1e9 never matches.
bool TovraWebUpdate::BypassCheck() const
{
    if (OptionsKeyName.isEmpty())
        return false;
    const QString key = OptionsKeyName + QStringLiteral("\\webupdate");
    if (!RegistryValueExists(HKEY_CURRENT_USER, key, false, QStringLiteral("LastCheckDate")))
        return false;
    const TDateTime last =
        RegistryReadDate(HKEY_CURRENT_USER, key, false, QStringLiteral("LastCheckDate"), -1e9);
    return std::floor(last) == std::floor(Now(TheClock()));
}

// True only when a found item exists and is marked available.
bool TovraWebUpdate::UpdateAvailable() const
{
    const TovraUpdateItem* item = FoundItem();
    return item && item->Available();
}

// A version that cannot be compared means no major update.
bool TovraWebUpdate::MajorUpdateAvailable() const
{
    const TovraUpdateItem* item = FoundItem();
    try {
        return item && item->MajorUpdateAvailable();
    } catch (const EConvertError&) {
        return false;
    }
}

// Returns the found item's downloaded file, or empty when there is none.
QString TovraWebUpdate::UpdateDownloaded() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->DownloadedUpdateFile() : QString();
}

QString TovraWebUpdate::UpdateVersionString() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->UpdateVersionString() : QString();
}

QString TovraWebUpdate::UpdateVersionDisplay() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->UpdateVersionDisplay() : QString();
}

TDateTime TovraWebUpdate::UpdateDate() const
{
    const TovraUpdateItem* item = FoundItem();
    // With no found item, the current time stands in as the date.
    return item ? item->UpdateIssueDate() : Now(TheClock());
}

// Returns the part of the found entry's key before "=". For example, "Tool=1.2" gives "Tool", and
// a key without "=" gives an empty text.
QString TovraWebUpdate::UpdateProductName() const
{
    if (fFoundIndex < 0 || fFoundIndex >= fUpdatesFound->Count())
        return QString();
    const QString& key = fUpdatesFound->Strings(fFoundIndex);
    const qsizetype equals = key.indexOf(QLatin1Char('='));
    return equals < 0 ? QString() : key.left(equals);
}

QStringList TovraWebUpdate::UpdateComponents() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->UpdateComponents() : QStringList();
}

// Counts the found item's available sub-entries; LaunchUpdate uses this as its step total.
int TovraWebUpdate::UpdateSubCount() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->AvailableUpdatesCount() : 0;
}

QString TovraWebUpdate::CurrentDownloadURL() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->UpdateDownloadURL() : QString();
}

QString TovraWebUpdate::CurrentDownloadFileName() const
{
    const TovraUpdateItem* item = FoundItem();
    return item ? item->UpdateDownloadName() : QString();
}

// True when any entry, or any of its sub-entries, asks for a restart.
bool TovraWebUpdate::UpdateRebootRequired() const
{
    return fUpdatesFound->AnyUpdateRebootRequired();
}

// Sets the controller up for this product. Install, check and download all run silently, the
// control file URL comes from the shared configuration when it resolves, and the retry counts,
// restart value name and failure resource are fixed.
void ConfigureProductUpdate(TovraWebUpdate& update, const QString& processName)
{
    update.SilentInstall = true;
    // An empty application name makes the check look at every manifest entry.
    update.SetAppName(QString());
    QString url;
    // When no URL can be resolved from the configuration file, the built-in default URL is used.
    if (ResolveControlFileURL(GetSharedLibraryFolder() + QString::fromLatin1(kControlFileConfigName),
                              GetKeelGuardProductCode(), QString(), GetCurrentLanguageCode(),
                              QString::fromLatin1(kInstalledProductVersionText), url))
        update.SetControlFileURLEx(url);
    else
        update.SetControlFileURL(QString::fromLatin1(kDefaultControlFileURL));
    update.ReportUserNameUsage = false;
    // Numeric form of kInstalledProductVersionText; the two must match.
    update.SetInstalledProductVersion(420900);
    update.OurProcessName = processName;
    update.RebootValueName = QString::fromLatin1(kDefaultRebootValueName);
    update.UpdateFailedResName = QStringLiteral("WEBUPDATE_STATICIMAGEFAILED");
    // Both counts are above 0, so these setters never throw here.
    update.SetRetryCount(5);
    update.SetResumeCount(10);
    update.SilentCheck = true;
    update.SilentDownload = true;
}
