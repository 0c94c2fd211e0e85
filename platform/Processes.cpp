#include "platform/Processes.h"

#include "platform/PlatformRoot.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kg::platform {

namespace {

const QString kDefaultPath = QStringLiteral("/usr/local/bin:/usr/bin:/bin");

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString EnvValue(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? QString() : QFile::decodeName(value);
}

// The executable a program name stands for, searched in a PATH list when it has no folder.
QString ResolveProgram(const QString& program, const QString& searchPath)
{
    if (program.contains(QLatin1Char('/')))
        return program;
    for (const QString& folder : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = folder + QLatin1Char('/') + program;
        const QByteArray native = QFile::encodeName(candidate);
        if (::access(native.constData(), X_OK) == 0 && QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

bool LookupUser(uid_t uid, TSessionUser& user)
{
    const TUserEntry entry = LookupUserEntry(uid);
    if (!entry.found)
        return false;
    user.uid = uid;
    user.gid = entry.gid;
    user.userName = entry.name;
    user.home = entry.home;
    return true;
}

QString OwnAuditSession()
{
    QFile file(QStringLiteral("/proc/self/sessionid"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString id = QString::fromLatin1(file.readAll().trimmed());
    // 4294967295 means "no audit session".
    return id == QLatin1String("4294967295") ? QString() : id;
}

bool CallerSession(TConsoleSession& session)
{
    TSessionUser user;
    if (!LookupUser(::getuid(), user)) {
        user.uid = ::getuid();
        user.gid = ::getgid();
        user.userName = UserName();
    }
    user.home = HomeFolder();
    user.display = EnvValue("DISPLAY");
    user.runtimeFolder = EnvValue("XDG_RUNTIME_DIR");
    session.sessionId = OwnAuditSession();
    session.user = user;
    return true;
}

class TSystemUserSessions final : public IUserSessions
{
public:
    bool ActiveConsoleSession(TConsoleSession& session) const override
    {
        if (HasPrivateRoot() || ::sd_booted() <= 0)
            return CallerSession(session);
        char* sessionId = nullptr;
        uid_t uid = 0;
        if (::sd_seat_get_active("seat0", &sessionId, &uid) < 0 || sessionId == nullptr)
            return false;
        session.sessionId = QString::fromLatin1(sessionId);
        TSessionUser user;
        const bool known = LookupUser(uid, user);
        char* display = nullptr;
        if (::sd_session_get_display(sessionId, &display) >= 0 && display != nullptr) {
            user.display = QString::fromLatin1(display);
            std::free(display);
        }
        std::free(sessionId);
        if (!known)
            return false;
        const QString runtime = QStringLiteral("/run/user/%1").arg(uid);
        if (QFileInfo(runtime).isDir())
            user.runtimeFolder = runtime;
        session.user = user;
        return true;
    }
};

struct TCStrings
{
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;

    void Add(const QByteArray& text) { storage.push_back(text); }
    char** Finish()
    {
        pointers.clear();
        for (QByteArray& text : storage)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

void SleepMs(long ms)
{
    timespec delay{0, ms * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

} // namespace

quint32 SystemErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS_CODE;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND_CODE;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED_CODE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY_CODE;
    case E2BIG:
        return ERROR_BAD_ENVIRONMENT_CODE;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER_CODE;
    case ENOEXEC:
    case ELIBBAD:
        return ERROR_BAD_EXE_FORMAT_CODE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE_CODE;
    case ECHILD:
        return ERROR_WAIT_NO_CHILDREN_CODE;
    case EAGAIN:
    case EMFILE:
    case ENFILE:
        return ERROR_NO_SYSTEM_RESOURCES_CODE;
    default:
        return ERROR_GEN_FAILURE_CODE;
    }
}

QStringList SplitCommandLine(const QString& commandLine)
{
    QStringList arguments;
    const int size = commandLine.size();
    int pos = 0;
    while (pos < size && IsBlank(commandLine[pos]))
        ++pos;
    if (pos >= size)
        return arguments;

    // The program name knows no escapes: it runs to the closing quote, or to the first blank.
    QString program;
    if (commandLine[pos] == QLatin1Char('"')) {
        ++pos;
        while (pos < size && commandLine[pos] != QLatin1Char('"'))
            program.append(commandLine[pos++]);
        if (pos < size)
            ++pos;
    } else {
        while (pos < size && !IsBlank(commandLine[pos]))
            program.append(commandLine[pos++]);
    }
    arguments.append(program);

    while (true) {
        while (pos < size && IsBlank(commandLine[pos]))
            ++pos;
        if (pos >= size)
            break;
        QString argument;
        bool quoted = false;
        while (pos < size && (quoted || !IsBlank(commandLine[pos]))) {
            const QChar c = commandLine[pos];
            if (c == QLatin1Char('\\')) {
                int count = 0;
                while (pos < size && commandLine[pos] == QLatin1Char('\\')) {
                    ++count;
                    ++pos;
                }
                if (pos < size && commandLine[pos] == QLatin1Char('"')) {
                    argument.append(QString(count / 2, QLatin1Char('\\')));
                    if (count % 2 == 1) {
                        argument.append(QLatin1Char('"'));
                        ++pos;
                    }
                } else {
                    argument.append(QString(count, QLatin1Char('\\')));
                }
                continue;
            }
            if (c == QLatin1Char('"')) {
                if (quoted && pos + 1 < size && commandLine[pos + 1] == QLatin1Char('"')) {
                    argument.append(QLatin1Char('"'));
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
                continue;
            }
            argument.append(c);
            ++pos;
        }
        arguments.append(argument);
    }
    return arguments;
}

IUserSessions& SystemUserSessions()
{
    static TSystemUserSessions sessions;
    return sessions;
}

bool CallerMayActAsOtherUsers()
{
    return ::geteuid() == 0;
}

quint32 LaunchProcess(const QString& commandLine, const TLaunchOptions& options, pid_t& pid)
{
    pid = -1;
    const QStringList arguments = SplitCommandLine(commandLine);
    if (arguments.isEmpty() || arguments.first().isEmpty())
        return ERROR_FILE_NOT_FOUND_CODE;

    const TSessionUser* user = options.asUser;
    const bool switchUser = user != nullptr && user->uid != ::geteuid();
    if (switchUser && !CallerMayActAsOtherUsers())
        return ERROR_PRIVILEGE_NOT_HELD_CODE;

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are allowed, and the group database is not one of them.
    TCStrings environment;
    QString searchPath = EnvValue("PATH");
    if (user != nullptr) {
        const QString userPath = searchPath.isEmpty() ? kDefaultPath : searchPath;
        environment.Add(QFile::encodeName(QStringLiteral("HOME=") + user->home));
        environment.Add(QFile::encodeName(QStringLiteral("USER=") + user->userName));
        environment.Add(QFile::encodeName(QStringLiteral("LOGNAME=") + user->userName));
        environment.Add(QFile::encodeName(QStringLiteral("PATH=") + userPath));
        if (!user->display.isEmpty())
            environment.Add(QFile::encodeName(QStringLiteral("DISPLAY=") + user->display));
        if (!user->runtimeFolder.isEmpty())
            environment.Add(QFile::encodeName(QStringLiteral("XDG_RUNTIME_DIR=") + user->runtimeFolder));
        searchPath = userPath;
    }
    char** envp = user != nullptr ? environment.Finish() : environ;

    const QString program =
        ResolveProgram(arguments.first(), searchPath.isEmpty() ? kDefaultPath : searchPath);
    if (program.isEmpty())
        return ERROR_FILE_NOT_FOUND_CODE;
    const QByteArray programPath = QFile::encodeName(program);
    TCStrings argv;
    for (const QString& argument : arguments)
        argv.Add(argument.toLocal8Bit());
    char** argvPointers = argv.Finish();

    std::vector<gid_t> groups;
    if (switchUser) {
        int count = 32;
        groups.resize(static_cast<size_t>(count));
        const QByteArray name = QFile::encodeName(user->userName);
        while (::getgrouplist(name.constData(), user->gid, groups.data(), &count) < 0)
            groups.resize(static_cast<size_t>(count) + 1);
        groups.resize(static_cast<size_t>(count));
    }
    const QByteArray workingFolder = QFile::encodeName(options.workingFolder);
    const QByteArray userHome = user != nullptr ? QFile::encodeName(user->home) : QByteArray();

    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        return SystemErrorFromErrno(errno);

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(reportPipe[0]);
        ::close(reportPipe[1]);
        return SystemErrorFromErrno(error);
    }
    if (child == 0) {
        ::close(reportPipe[0]);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int error = 0;
        if (options.newSession || options.noWindow)
            ::setsid();
        if (options.noWindow) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 2)
                    ::close(null);
            }
        }
        if (switchUser) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 ||
                ::setuid(user->uid) != 0)
                error = errno;
        }
        if (error == 0 && !workingFolder.isEmpty() && ::chdir(workingFolder.constData()) != 0)
            error = errno;
        else if (error == 0 && workingFolder.isEmpty() && switchUser && ::chdir(userHome.constData()) != 0)
            error = 0; // a missing home is no reason to refuse the start
        if (error == 0) {
            ::execve(programPath.constData(), argvPointers, envp);
            error = errno;
        }
        ssize_t ignored = ::write(reportPipe[1], &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }

    ::close(reportPipe[1]);
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(reportPipe[0], &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);
    ::close(reportPipe[0]);
    if (got == static_cast<ssize_t>(sizeof(childError))) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return SystemErrorFromErrno(childError);
    }
    pid = child;
    return ERROR_SUCCESS_CODE;
}

quint32 WaitForProcessExit(pid_t pid, const std::function<void()>& pump, qint32& exitCode)
{
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, pump ? WNOHANG : 0);
        if (done == pid)
            break;
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return SystemErrorFromErrno(errno);
        }
        pump();
        SleepMs(10);
    }
    if (WIFEXITED(status))
        exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exitCode = 128 + WTERMSIG(status);
    else
        exitCode = -1;
    return ERROR_SUCCESS_CODE;
}

void ReleaseProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace kg::platform
