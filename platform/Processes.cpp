/*
 * Starts programs from Windows-style command lines, optionally as another user with that user's
 * login-session environment, and maps errno values to the product's Windows-style error codes. The
 * active console session comes from logind, or from logind-like state files inside a private root,
 * or from the caller itself when neither applies. Its environment is built from the session leader
 * first, then the user's service manager, then logind's display, with earlier values winning and
 * only session variables kept. Children are waited for with an optional pump or reaped in the
 * background, and ProcessesHoldingFile scans /proc for processes that have a file open.
 */
#include "platform/Processes.h"

#include "platform/PlatformRoot.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// The process's own environment: a child launched without a user inherits it unchanged, and
// CallerSession reads session variables from it.
extern char** environ;

namespace kg::platform {

namespace {

// The search path used when PATH is empty, and the only one used to find systemctl.
const QString kDefaultPath = QStringLiteral("/usr/local/bin:/usr/bin:/bin");

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString EnvValue(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable gives a null string and a set but empty one gives an empty string; callers
    // test only isEmpty, so both count as absent.
    return value == nullptr ? QString() : QFile::decodeName(value);
}

// The executable a program name stands for, searched in a PATH list when it has no folder.
QString ResolveProgram(const QString& program, const QString& searchPath)
{
    // A name containing a slash is returned unchecked; in LaunchProcess, execve then resolves a
    // relative one against the folder the child has already changed to.
    if (program.contains(QLatin1Char('/')))
        return program;
    for (const QString& folder : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = folder + QLatin1Char('/') + program;
        const QByteArray native = QFile::encodeName(candidate);
        // The candidate must be executable for the calling process and be a regular file, because
        // a searchable folder also passes the X_OK check.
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

// Keeps only entries with a non-empty name before the first '=' whose name is a session variable,
// for example "LANG=C" and "PATH=/bin" give just "LANG=C".
QStringList ParseEnvironment(const QByteArray& block, char separator)
{
    QStringList variables;
    for (const QByteArray& entry : block.split(separator)) {
        const int equals = entry.indexOf('=');
        if (equals <= 0)
            continue;
        const QString name = QString::fromLatin1(entry.left(equals));
        if (IsSessionVariable(name))
            variables.append(QFile::decodeName(entry));
    }
    return variables;
}

// The text before the first '=': "A=b=c" gives "A".
QString VariableName(const QString& entry)
{
    return entry.section(QLatin1Char('='), 0, 0);
}

// Adds the entries of more whose names list does not hold yet.
void Complete(QStringList& list, const QStringList& more)
{
    // Entries already in the list win: adding "DISPLAY=:0" and "LANG=C" to a list holding
    // "DISPLAY=:1" adds only "LANG=C". Names added from more are recorded too, so the first of any
    // duplicates within more wins.
    QStringList names;
    for (const QString& entry : list)
        names.append(VariableName(entry));
    for (const QString& entry : more) {
        if (!names.contains(VariableName(entry))) {
            list.append(entry);
            names.append(VariableName(entry));
        }
    }
}

// KEY=VALUE lines of a logind state file.
QHash<QString, QString> ReadStateFile(const QString& path, bool* found)
{
    QHash<QString, QString> values;
    QFile file(path);
    *found = file.open(QIODevice::ReadOnly);
    if (!*found)
        return values;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0 && !line.startsWith('#'))
            values.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    return values;
}

bool PlainSessionId(const QString& id)
{
    // Only 1 to 32 ASCII letters and digits are accepted, because the id is joined onto a
    // state-file path and must not add a separator or "..".
    if (id.isEmpty() || id.size() > 32)
        return false;
    for (const QChar c : id) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            return false;
    }
    return true;
}

// The user and environment of a session of logind's state files, whose leader is a process.
TSessionUser SessionUserFromState(const QString& sessionId, uid_t uid, const QString& userName, pid_t leader)
{
    TSessionUser user;
    // When the database has no entry, the uid doubles as gid, and the name comes from the state
    // file or else the number.
    if (!LookupUser(uid, user)) {
        // Only a private root poses users the password database does not know.
        user.uid = uid;
        user.gid = uid;
        user.userName = userName.isEmpty() ? QString::number(uid) : userName;
    }
    if (HasPrivateRoot())
        user.home = PrivateRoot() + QStringLiteral("/home/") + user.userName;
    // A leader pid of 0 or less (missing or unparsable LEADER) gives no inherited environment.
    user.environment = leader > 0 ? SessionEnvironmentOf(leader) : QStringList();
    const QString runtime = MachinePath(QStringLiteral("/run/user/%1").arg(uid));
    // The runtime folder is recorded only when it exists.
    if (QFileInfo(runtime).isDir())
        user.runtimeFolder = runtime;
    // XDG_SESSION_ID is added only if the leader's environment did not already carry one.
    Complete(user.environment, {QStringLiteral("XDG_SESSION_ID=") + sessionId});
    return user;
}

// logind's state files under a private root: found is false when the root has none.
bool PrivateRootSession(TConsoleSession& session, bool* found)
{
    const QHash<QString, QString> seat =
        ReadStateFile(MachinePath(QStringLiteral("/run/systemd/seats/seat0")), found);
    // With no seat file, found is false and the caller falls back to its own session; every later
    // failure returns false with found true.
    if (!*found)
        return false;
    const QString id = seat.value(QStringLiteral("ACTIVE"));
    if (!PlainSessionId(id))
        return false;
    bool known = false;
    const QHash<QString, QString> state =
        ReadStateFile(MachinePath(QStringLiteral("/run/systemd/sessions/") + id), &known);
    bool uidOk = false;
    const uint uid = state.value(QStringLiteral("UID")).toUInt(&uidOk);
    if (!known || !uidOk)
        return false;
    session.sessionId = id;
    session.user = SessionUserFromState(id, uid_t(uid), state.value(QStringLiteral("USER")),
                                        pid_t(state.value(QStringLiteral("LEADER")).toInt()));
    // The state file's DISPLAY is only a default: the loop below lets a DISPLAY in the session
    // environment override it.
    session.user.display = state.value(QStringLiteral("DISPLAY"));
    for (const QString& entry : session.user.environment) {
        if (VariableName(entry) == QLatin1String("DISPLAY"))
            session.user.display = entry.section(QLatin1Char('='), 1);
    }
    return true;
}

// Always succeeds; sessionId is empty when the process has no audit session.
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
    // Each environ entry holds a single variable, so the '\0' separator only makes
    // ParseEnvironment apply its name filter.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        user.environment += ParseEnvironment(QByteArray(*entry), '\0');
    session.sessionId = OwnAuditSession();
    session.user = user;
    return true;
}

class TSystemUserSessions final : public IUserSessions
{
public:
    bool ActiveConsoleSession(TConsoleSession& session) const override
    {
        if (HasPrivateRoot()) {
            bool posed = false;
            const bool active = PrivateRootSession(session, &posed);
            // If a private root poses no seat, the caller's own session answers; if it does, the
            // state files alone decide.
            return posed ? active : CallerSession(session);
        }
        if (::sd_booted() <= 0)
            return CallerSession(session);
        char* sessionId = nullptr;
        uid_t uid = 0;
        // No active session on seat0, or a failing call, means there is no console session.
        if (::sd_seat_get_active("seat0", &sessionId, &uid) < 0 || sessionId == nullptr)
            return false;
        const QString id = QString::fromLatin1(sessionId);
        TSessionUser probe;
        const bool known = LookupUser(uid, probe);
        // sd-login of this systemd has no call for the leader; its own state file names it.
        bool stateFound = false;
        const pid_t leader = pid_t(ReadStateFile(QStringLiteral("/run/systemd/sessions/") + id, &stateFound)
                                       .value(QStringLiteral("LEADER"))
                                       .toInt());
        char* display = nullptr;
        QString logindDisplay;
        if (::sd_session_get_display(sessionId, &display) >= 0 && display != nullptr) {
            logindDisplay = QString::fromLatin1(display);
            std::free(display);
        }
        std::free(sessionId);
        // sessionId is freed before this early return, so an unknown uid still releases it.
        if (!known)
            return false;
        session.sessionId = id;
        TSessionUser user = SessionUserFromState(id, uid, probe.userName, leader);
        // The leader (a login or display-manager process) rarely knows the display; the user's
        // service manager learns it from the desktop.
        Complete(user.environment, ServiceManagerEnvironment(user));
        if (!logindDisplay.isEmpty())
            Complete(user.environment, {QStringLiteral("DISPLAY=") + logindDisplay});
        // If several DISPLAY entries exist, the last one in the list sets user.display.
        for (const QString& entry : user.environment) {
            if (VariableName(entry) == QLatin1String("DISPLAY"))
                user.display = entry.section(QLatin1Char('='), 1);
        }
        session.user = user;
        return true;
    }
};

// Keeps the byte arrays alive for exec; Finish must follow the last Add, because the returned
// null-terminated array points into storage and is rebuilt on each call.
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
    // ms must stay below 1000, because only the nanosecond field is filled; after a signal the
    // remaining time is slept again.
    timespec delay{0, ms * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

} // namespace

quint32 SystemErrorFromErrno(int error)
{
    // Unlisted values map to ERROR_GEN_FAILURE_CODE, and 0 maps to success.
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

// Splits by Windows rules: an empty or blank line gives an empty list, and a program name that is
// only "" gives an empty first entry, which LaunchProcess rejects.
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
        // An unclosed quote makes the rest of the line the program name.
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
                // Backslashes count only before a quote: three of them and a quote give one
                // backslash and a literal quote (x\\\"y becomes x\"y), while two of them give one
                // backslash and leave the quote to toggle quoting.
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
                // Inside quotes, a doubled quote is a literal one: "a""b" becomes a"b.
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

// These are the only variables copied into session environments and into the environment of a
// child started for a user.
bool IsSessionVariable(const QString& name)
{
    static const QStringList exact{QStringLiteral("DISPLAY"),    QStringLiteral("WAYLAND_DISPLAY"),
                                   QStringLiteral("XAUTHORITY"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   QStringLiteral("LANG"),       QStringLiteral("LANGUAGE")};
    return exact.contains(name) || name.startsWith(QLatin1String("XDG_")) ||
           name.startsWith(QLatin1String("LC_"));
}

QStringList SessionEnvironmentOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    // A pid of 0 or less, a vanished process, or another user's process whose environ cannot be
    // read gives an empty list.
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    return ParseEnvironment(file.readAll(), '\0');
}

QStringList ServiceManagerEnvironment(const TSessionUser& user)
{
    // Returns nothing under a private root, and for another user unless the caller runs with
    // effective uid 0.
    if (HasPrivateRoot() || (user.uid != ::geteuid() && !CallerMayActAsOtherUsers()))
        return {};
    const QString runtime =
        user.runtimeFolder.isEmpty() ? QStringLiteral("/run/user/%1").arg(user.uid) : user.runtimeFolder;
    // Without the user's bus socket, there is no service manager to ask.
    struct stat bus = {};
    if (::stat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &bus) != 0 ||
        !S_ISSOCK(bus.st_mode))
        return {};
    const QString program = ResolveProgram(QStringLiteral("systemctl"), kDefaultPath);
    if (program.isEmpty())
        return {};
    const QByteArray programPath = QFile::encodeName(program);
    // systemctl gets a minimal environment that points it at the user's bus; LANG=C keeps its
    // output unlocalised.
    TCStrings environment;
    environment.Add(QFile::encodeName(QStringLiteral("XDG_RUNTIME_DIR=") + runtime));
    environment.Add(QFile::encodeName(QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=") + runtime +
                                      QStringLiteral("/bus")));
    environment.Add(QFile::encodeName(QStringLiteral("PATH=") + kDefaultPath));
    environment.Add("LANG=C");
    char** envp = environment.Finish();
    TCStrings argv;
    argv.Add(programPath);
    argv.Add("--user");
    argv.Add("show-environment");
    char** argvPointers = argv.Finish();
    const bool switchUser = user.uid != ::geteuid();
    std::vector<gid_t> groups;
    if (switchUser) {
        int count = 32;
        groups.resize(size_t(count));
        const QByteArray name = QFile::encodeName(user.userName);
        // getgrouplist fails while the array is too small and sets count to the number needed, so
        // the array grows to that and is tried again.
        while (::getgrouplist(name.constData(), user.gid, groups.data(), &count) < 0)
            groups.resize(size_t(count) + 1);
        groups.resize(size_t(count));
    }
    int output[2];
    // O_CLOEXEC closes the original pipe ends in systemctl at exec; dup2 onto descriptor 1 clears
    // that flag, so only standard output stays open on the pipe.
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(output[0]);
        ::close(output[1]);
        return {};
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 2);
        }
        ::dup2(output[1], 1);
        // Groups and gid are changed before the uid, because setgroups and setgid need the
        // privilege that setuid gives up.
        if (switchUser && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 ||
                           ::setuid(user.uid) != 0))
            ::_exit(127);
        ::execve(programPath.constData(), argvPointers, envp);
        ::_exit(127);
    }
    ::close(output[1]);
    // A manager that does not answer costs at most a few seconds, never the start itself.
    QByteArray text;
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 5000;
    for (;;) {
        const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
        pollfd waiting{output[0], POLLIN, 0};
        // The loop ends at the deadline, when poll fails or times out, or at end of output, which
        // comes once systemctl closes its standard output.
        if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, int(got));
    }
    ::close(output[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Values that needed quoting ($'...') are left out rather than passed on garbled.
    QStringList variables;
    for (const QString& entry : ParseEnvironment(text, '\n')) {
        if (!entry.contains(QLatin1String("=$'")))
            variables.append(entry);
    }
    return variables;
}

bool CallerMayActAsOtherUsers()
{
    // Only an effective uid of 0 may start programs as, or query, other users.
    return ::geteuid() == 0;
}

quint32 LaunchProcess(const QString& commandLine, const TLaunchOptions& options, pid_t& pid)
{
    // pid is set only on success; every failure leaves it at -1.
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
    // A child started for a user gets a fresh environment: HOME, USER, LOGNAME, PATH and the
    // user's session variables, with display and runtime folder added when the list lacks them.
    // Without a user, the caller's environ is passed on unchanged.
    if (user != nullptr) {
        const QString userPath = searchPath.isEmpty() ? kDefaultPath : searchPath;
        environment.Add(QFile::encodeName(QStringLiteral("HOME=") + user->home));
        environment.Add(QFile::encodeName(QStringLiteral("USER=") + user->userName));
        environment.Add(QFile::encodeName(QStringLiteral("LOGNAME=") + user->userName));
        environment.Add(QFile::encodeName(QStringLiteral("PATH=") + userPath));
        QStringList session = user->environment;
        if (!user->display.isEmpty())
            Complete(session, {QStringLiteral("DISPLAY=") + user->display});
        if (!user->runtimeFolder.isEmpty())
            Complete(session, {QStringLiteral("XDG_RUNTIME_DIR=") + user->runtimeFolder});
        for (const QString& entry : session) {
            if (IsSessionVariable(VariableName(entry)))
                environment.Add(QFile::encodeName(entry));
        }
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

    // O_CLOEXEC on the report pipe lets a successful execve close the write end, so the parent's
    // read returns 0; a failure before or at exec writes errno there instead.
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
        // exec keeps the signal mask and ignored dispositions, so both are reset to defaults
        // before the program starts.
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int error = 0;
        // noWindow also gets its own session, and its standard streams go to /dev/null.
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
    // A full errno means the child never ran the program: it has exited with 127 and is reaped
    // here so no zombie remains. Anything shorter counts as a successful start.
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
        // With a pump, the child is polled with WNOHANG about every 10 ms and pump runs between
        // polls; without one, waitpid blocks.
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
    // A normal exit gives its status, death by a signal gives 128 plus the signal number (SIGKILL,
    // 9, gives 137), and anything else gives -1.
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
    // A pid of 0 or less is ignored, because waitpid would then reap any child of the process
    // group or of the process.
    if (pid <= 0)
        return;
    // A detached thread reaps the child whenever it ends, so it does not linger as a zombie and
    // the caller never blocks.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

QStringList ProcessesHoldingFile(const QString& path)
{
    QStringList holders;
    struct stat target = {};
    // A path that cannot be stat-ed gives an empty list.
    if (::stat(QFile::encodeName(path).constData(), &target) != 0)
        return holders;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return holders;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only numeric /proc entries are processes, and this process is skipped.
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        const QByteArray fdFolder = QByteArray("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.constData());
        // Processes whose descriptor folder cannot be opened, such as those of other users without
        // privilege, are skipped.
        if (!fds)
            continue;
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            struct stat info = {};
            if (fd->d_name[0] == '.' || ::stat((fdFolder + '/' + fd->d_name).constData(), &info) != 0)
                continue;
            // stat follows each descriptor link to the open file, so a device and inode match
            // finds the file under any name it was opened by.
            if (info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        QString name;
        if (comm.open(QIODevice::ReadOnly))
            name = QString::fromLocal8Bit(comm.read(64)).trimmed();
        // Entries read "pid name", or just the pid when comm cannot be read; the name is capped at
        // 64 bytes.
        holders << (name.isEmpty() ? QString::number(pid) : QStringLiteral("%1 %2").arg(pid).arg(name));
    }
    ::closedir(proc);
    return holders;
}

} // namespace kg::platform
