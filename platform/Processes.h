#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

// Starting programs the way the product expects on Windows: a single command line split by the
// Windows rules, the program executed directly (never through a shell), optionally as the user
// of the active console session.
namespace kg::platform {

// Windows system error codes the process functions return (0 = success).
enum : quint32
{
    ERROR_SUCCESS_CODE = 0,
    ERROR_FILE_NOT_FOUND_CODE = 2,
    ERROR_PATH_NOT_FOUND_CODE = 3,
    ERROR_ACCESS_DENIED_CODE = 5,
    ERROR_NOT_ENOUGH_MEMORY_CODE = 8,
    ERROR_BAD_ENVIRONMENT_CODE = 10,
    ERROR_GEN_FAILURE_CODE = 31,
    ERROR_INVALID_PARAMETER_CODE = 87,
    ERROR_BAD_EXE_FORMAT_CODE = 193,
    ERROR_FILENAME_EXCED_RANGE_CODE = 206,
    ERROR_WAIT_NO_CHILDREN_CODE = 128,
    ERROR_PRIVILEGE_NOT_HELD_CODE = 1314,
    ERROR_NO_SYSTEM_RESOURCES_CODE = 1450,
};

// The Windows system error code closest to an errno value.
quint32 SystemErrorFromErrno(int error);

// Splits a command line into arguments by the rules of the Windows C run time: blanks and tabs
// separate arguments outside quotes; 2n backslashes before a quote give n backslashes and the
// quote toggles quoting; 2n+1 give n backslashes and a literal quote; "" inside quotes is a
// literal quote; other backslashes are literal. The first argument (the program) takes
// everything up to the next quote or blank literally, as Windows does.
QStringList SplitCommandLine(const QString& commandLine);

// The user a launched program runs as, with the environment it gets.
struct TSessionUser
{
    uid_t uid = 0;
    gid_t gid = 0;
    QString userName;
    QString home;
    QString display;       // DISPLAY of the session, or empty
    QString runtimeFolder; // XDG_RUNTIME_DIR of the session, or empty
    // What a program of the session needs from the session's environment ("NAME=value"): the
    // display (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY), the session bus, XDG_* and the locale.
    QStringList environment;
};

struct TConsoleSession
{
    QString sessionId; // logind's session id, or the audit session id of the caller
    TSessionUser user;
};

// Who is at the console. Reached through this interface so a test can pose any session.
class IUserSessions
{
public:
    virtual ~IUserSessions() = default;
    // false when no console session is active.
    virtual bool ActiveConsoleSession(TConsoleSession& session) const = 0;
};

// logind's active session on seat0 when logind runs, with the environment of the session's
// leader completed by the user's service manager (systemctl --user show-environment on the
// user's bus); otherwise the caller's own session and user. Inside a private root logind's state
// files under the root stand for logind ("<root>/run/systemd/seats/seat0" naming the ACTIVE
// session, "<root>/run/systemd/sessions/<id>" with its UID, USER and LEADER), and without them
// it is always the caller's own session, so tests never act on a real user.
IUserSessions& SystemUserSessions();

// Whether a variable belongs to what a session hands its programs (see TSessionUser).
bool IsSessionVariable(const QString& name);
// The session variables of a running process's environment; empty when it cannot be read.
QStringList SessionEnvironmentOf(pid_t pid);
// The session variables the user's service manager holds, asked as that user over the user's
// bus; empty without a bus or a manager (or when the caller may not act as the user).
QStringList ServiceManagerEnvironment(const TSessionUser& user);

struct TLaunchOptions
{
    // Start as this user (groups, uid and the session's environment: HOME, USER, LOGNAME, PATH
    // and the user's environment list); the caller must be root unless the user is the caller.
    // Null = as the caller, with the caller's environment.
    const TSessionUser* asUser = nullptr;
    bool newSession = true; // "new console": the child leads a session of its own (setsid)
    bool noWindow = false;  // no console at all: standard input and outputs go to /dev/null
    QString workingFolder;  // empty = the caller's
};

// Starts the program named by the first argument of the command line with the rest as its
// arguments. A bare program name is looked up in PATH. Returns 0 and the process id, or the
// system error code of the failure (also when exec itself fails in the child).
quint32 LaunchProcess(const QString& commandLine, const TLaunchOptions& options, pid_t& pid);

// Waits for a launched process to end, calling pump (when given) every few milliseconds so the
// caller's messages keep flowing. Returns 0 and the exit code (128 + signal number for a process
// ended by a signal), or the system error code of the wait.
quint32 WaitForProcessExit(pid_t pid, const std::function<void()>& pump, qint32& exitCode);

// Gives up interest in a launched process that nobody waits for: it is reaped in the background
// when it ends, so it never lingers as a zombie.
void ReleaseProcess(pid_t pid);

// True when the calling process may start programs as other users.
bool CallerMayActAsOtherUsers();

// The other processes that have the file open, as "<pid> <name>" ("1234 kgscan"), as far as
// /proc shows them to the caller (another user's processes only to root).
QStringList ProcessesHoldingFile(const QString& path);

} // namespace kg::platform
