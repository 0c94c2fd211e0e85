#include "foundation/ovraloggingtools.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/FolderTrust.h"
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"

#include <QFile>
#include <QLocale>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kEventLogKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\ovra Applications");

std::atomic<TAssertionHandler> gHandler{&DefaultAssertionHandler};
// The handler LogAssertionHandler hands unmarked messages to; set once at start-up.
std::atomic<TAssertionHandler> gPreviousHandler{nullptr};
QString gCommonLogPath;

// The first separator character of a locale's pattern ("M/d/yy" -> '/', "HH:mm" -> ':').
QChar SeparatorOf(const QString& pattern, QChar fallback)
{
    for (const QChar c : pattern) {
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    }
    return fallback;
}

QString TimeStamp(const QDateTime& now, bool withMilliseconds)
{
    const QLocale user = QLocale::system();
    const QChar dateSeparator = SeparatorOf(user.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
    const QChar timeSeparator = SeparatorOf(user.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    const QDate date = now.date();
    const QTime time = now.time();
    const auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    QString stamp = QLatin1Char('[') + two(date.month()) + dateSeparator + two(date.day()) + dateSeparator +
                    two(date.year() % 100) + QLatin1Char(' ') + two(time.hour()) + timeSeparator +
                    two(time.minute()) + timeSeparator + two(time.second());
    if (withMilliseconds)
        stamp += QLatin1Char('.') + QStringLiteral("%1").arg(time.msec(), 3, 10, QLatin1Char('0'));
    return stamp + QStringLiteral("] ");
}

void DebugOutput(const QString& text)
{
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// Notices of the platform layer (a damaged hive kept aside...) belong in the log; without a log
// (its folder was refused) they stay on standard error.
void LogPlatformNotice(const QString& text)
{
    if (gCommonLogPath.isEmpty()) {
        DebugOutput(text);
        return;
    }
    WriteLogLine(gCommonLogPath, text, false);
}

// A new log file: read and written by the product group's members (the folder's setgid bit
// gave it the group), so the next program of another user can append to it; without the group,
// readable by all as before.
void SetLogFileMode(int fd)
{
    gid_t group = 0;
    struct stat info = {};
    if (kg::platform::ProductGroupId(&group) && ::fstat(fd, &info) == 0 &&
        (info.st_gid == group || ::fchown(fd, uid_t(-1), group) == 0))
        ::fchmod(fd, 0660);
    else
        ::fchmod(fd, 0644);
}

void HandToPrevious(const QString& message, const QString& fileName, int lineNumber, const void* address)
{
    TAssertionHandler previous = gPreviousHandler.load();
    if (previous == nullptr)
        previous = &DefaultAssertionHandler;
    previous(message, fileName, lineNumber, address);
}

} // namespace

EAssertionFailed::EAssertionFailed(const QString& message, const QString& fileName, int lineNumber)
    : std::runtime_error(message.toStdString()), fMessage(message), fFileName(fileName),
      fLineNumber(lineNumber)
{
}

TAssertionHandler SetAssertionHandler(TAssertionHandler handler)
{
    return gHandler.exchange(handler != nullptr ? handler : &DefaultAssertionHandler);
}

void DefaultAssertionHandler(const QString& message, const QString& fileName, int lineNumber, const void*)
{
    throw EAssertionFailed(message, fileName, lineNumber);
}

void Assert(bool condition, const QString& message)
{
    if (!condition)
        gHandler.load()(message, QString(), 0, __builtin_return_address(0));
}

void Assert(bool condition, const QString& message, const char* fileName, int lineNumber)
{
    if (!condition)
        gHandler.load()(message, QString::fromUtf8(fileName), lineNumber, __builtin_return_address(0));
}

QString GetLogFilePath(const QString& fileName)
{
    // Shared by the product's users (the tray logs as the desktop user): group-writable and
    // setgid with the product group, so every log file in it belongs to that group.
    const QString folder = GetCommonDataFolder() + QStringLiteral("logs/");
    if (!kg::platform::EnsureSharedFolder({folder, 02775, 0755}))
        return {};
    return folder + fileName;
}

void WriteLogLine(const QString& filePath, const QString& message, bool withMilliseconds, const IClock& clock)
{
    try {
        const QByteArray line =
            (TimeStamp(clock.CurrentDateTime(), withMilliseconds) + message).toUtf8() + "\r\n";
        if (filePath.isEmpty())
            return;
        // Never through a link another user may have put in the log's place.
        const QByteArray native = QFile::encodeName(filePath);
        int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
            if (fd >= 0)
                SetLogFileMode(fd);
            else if (errno == EEXIST)
                fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }
        if (fd < 0)
            return;
        struct stat info = {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd); // a FIFO or device in the log's place gets nothing
            return;
        }
        // One write per line: appends of concurrent writers never split a line.
        ssize_t written;
        do {
            written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
        } while (written < 0 && errno == EINTR);
        ::close(fd);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void LogAssertionHandler(const QString& message, const QString& fileName, int lineNumber, const void* address)
{
    if (message.size() < 2) {
        HandToPrevious(message, fileName, lineNumber, address);
        return;
    }
    const QChar first = message.at(0);
    const QChar second = message.at(1);
    const bool logMarker = first == QLatin1Char('&') || second == QLatin1Char('&');
    const bool debugMarker = first == QLatin1Char('!') || second == QLatin1Char('!');
    if (!logMarker && !debugMarker) {
        HandToPrevious(message, fileName, lineNumber, address);
        return;
    }
    const QString text = message.mid((logMarker ? 1 : 0) + (debugMarker ? 1 : 0));
    if (debugMarker)
        DebugOutput(text);
    if (logMarker) {
        const QString path =
            gCommonLogPath.isEmpty() ? GetLogFilePath(QStringLiteral("Common.log")) : gCommonLogPath;
        WriteLogLine(path, text, false);
    }
}

void LogTrace(const QString& line)
{
    // Trace lines of the manifest reader are meant for developers' builds; this system keeps none.
    Q_UNUSED(line);
}

QStringList GetEventLogSourceNames()
{
    return {
        QStringLiteral("Keel Guard"),           QStringLiteral("Keel Guard Service Manager"),
        QStringLiteral("Keel Guard Installer"), QStringLiteral("Keel Guard Launch Manager"),
        QStringLiteral("Keel Guard Updater"),   QStringLiteral("Keel Guard Tray"),
        QStringLiteral("ovra Registry Care"),   QStringLiteral("ovra Disk Care"),
        QStringLiteral("ovra Privacy Guard"),
    };
}

void RegisterEventLogSources()
{
    if (RegistryKeyExists(HKEY_LOCAL_MACHINE, kEventLogKey, false))
        return;
    if (!RegistryEnsureKey(HKEY_LOCAL_MACHINE, kEventLogKey, false, QString()))
        return;
    RegistryWriteInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 0x100000);
    RegistryWriteInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("Retention"), 0);
    const QString messageFile = GetSharedLibraryFolder() + QStringLiteral("EventMsg.dll");
    for (const QString& source : GetEventLogSourceNames()) {
        RegistryEnsureKey(HKEY_LOCAL_MACHINE, kEventLogKey, false, source);
        const QString sourceKey = kEventLogKey + QLatin1Char('\\') + source;
        RegistryWriteString(HKEY_LOCAL_MACHINE, sourceKey, false, QStringLiteral("EventMessageFile"),
                            messageFile);
        RegistryWriteInteger(HKEY_LOCAL_MACHINE, sourceKey, false, QStringLiteral("TypesSupported"), 7);
    }
}

void InitializeLogging()
{
    gCommonLogPath = GetLogFilePath(QStringLiteral("Common.log"));
    // Every start begins a new log. Another user's log goes too where the folder lets us (the
    // product group's folder does); where it does not, lines are appended and the log says why.
    QString kept;
    if (!gCommonLogPath.isEmpty() && ::unlink(QFile::encodeName(gCommonLogPath).constData()) != 0 &&
        errno != ENOENT)
        kept = QString::fromLocal8Bit(std::strerror(errno));
    // Installing twice would make the hook its own previous handler and loop on unmarked messages.
    const TAssertionHandler previous = SetAssertionHandler(&LogAssertionHandler);
    if (previous != &LogAssertionHandler)
        gPreviousHandler.store(previous);
    // After the old log is gone: notices of earlier start-up steps are handed over now.
    if (!kept.isEmpty())
        WriteLogLine(
            gCommonLogPath,
            QStringLiteral("The previous log could not be deleted (%1); this start's lines follow it")
                .arg(kept));
    kg::platform::SetNoticeSink(&LogPlatformNotice);
    RegisterEventLogSources();
}

QString GetCommonLogPath()
{
    return gCommonLogPath;
}
