/*
 * Exercises the process helpers: splitting a command line by Windows quoting rules, mapping errno
 * values to system error numbers, launching and waiting on child processes, and finding the active
 * console session. The launch tests run real shells and read back what those shells wrote into the
 * temp folder, so they need /bin/sh and /proc. The session tests check two things. With nothing
 * posed, the caller's own session is returned. With logind state files posed in a private root,
 * those files decide the session and the environment handed on.
 */
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"
#include "tests/support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kg::platform;

namespace {

// One row of the split table: name labels the generated test and the printed failure, commandLine
// is the input and expected is the exact argument list.
struct TSplitCase
{
    const char* name;
    QString commandLine;
    QStringList expected;
};

// Lets gtest print a case by its name alone instead of dumping its contents.
std::ostream& operator<<(std::ostream& out, const TSplitCase& value)
{
    return out << value.name;
}

class SplitCommandLineTest : public ::testing::TestWithParam<TSplitCase>
{
};

TEST_P(SplitCommandLineTest, FollowsWindowsRules)
{
    EXPECT_EQ(SplitCommandLine(GetParam().commandLine), GetParam().expected);
}

// Q and B each stand for exactly one double quote or one backslash, so counting them in a row
// gives the exact input characters.
const QString Q = QStringLiteral("\"");
const QString B = QStringLiteral("\\");

// Worked row, OddBackslashesBeforeQuote: a, three backslashes, a quote, then b. Two of the
// backslashes become one literal backslash and the third escapes the quote, so the argument is
// a\"b. With only two backslashes, the pair becomes one and the quote opens a quoted section, so
// a\\"b c" gives a\b c. Backslashes not followed by a quote stay as they are. In the program name
// backslashes are never special.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLineTest,
    ::testing::Values(
        TSplitCase{"Empty", QString(), {}}, TSplitCase{"BlanksOnly", QStringLiteral(" \t "), {}},
        TSplitCase{"Plain", QStringLiteral("  prog  a\tb  "), {"prog", "a", "b"}},
        TSplitCase{"QuotedProgram", Q + "/opt/My App/run" + Q + " x", {"/opt/My App/run", "x"}},
        // The program ends at its closing quote; what follows starts the next argument.
        TSplitCase{"ProgramEndsAtQuote", Q + "a b" + Q + "c d", {"a b", "c", "d"}},
        TSplitCase{
            "ProgramKeepsBackslashes", "C:" + B + "dir" + B + B + "p.exe a", {"C:\\dir\\\\p.exe", "a"}},
        TSplitCase{"QuotedArgument", "p " + Q + "a b" + Q + " c", {"p", "a b", "c"}},
        TSplitCase{"QuoteInsideWord", "p a" + Q + "b c" + Q + "d", {"p", "ab cd"}},
        TSplitCase{"EmptyQuoted", "p " + Q + Q + " x", {"p", "", "x"}},
        TSplitCase{"DoubledQuoteInsideQuotes", "p " + Q + "a" + Q + Q + "b" + Q, {"p", "a\"b"}},
        TSplitCase{"EscapedQuote", "p " + B + Q + "a" + B + Q, {"p", "\"a\""}},
        TSplitCase{"OddBackslashesBeforeQuote", "p a" + B + B + B + Q + "b", {"p", "a\\\"b"}},
        TSplitCase{"EvenBackslashesBeforeQuote", "p a" + B + B + Q + "b c" + Q, {"p", "a\\b c"}},
        TSplitCase{"BackslashesWithoutQuote", "p a" + B + B + "b" + B, {"p", "a\\\\b\\"}},
        TSplitCase{"UnterminatedQuote", "p " + Q + "a b", {"p", "a b"}}),
    [](const auto& info) { return kg::test::TestName(info.param.name); });

// Each common errno maps to a fixed system error number and 0 stays 0; LaunchProcess failures
// below report these same numbers.
TEST(SystemErrorFromErrno, MapsCommonErrors)
{
    EXPECT_EQ(SystemErrorFromErrno(0), 0u);
    EXPECT_EQ(SystemErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(SystemErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(SystemErrorFromErrno(ENOEXEC), 193u);
    EXPECT_EQ(SystemErrorFromErrno(EIO), 31u);
}

// Launches commandLine, waits for it and returns its exit code; -1000 marks a failed launch, a
// value no exit code in these tests can take. The lambda passed to WaitForProcessExit only counts
// its calls, and the count is not checked.
qint32 RunAndWait(const QString& commandLine, const TLaunchOptions& options = {})
{
    pid_t pid = -1;
    const quint32 error = LaunchProcess(commandLine, options, pid);
    EXPECT_EQ(error, 0u) << commandLine.toStdString();
    if (error != 0)
        return -1000;
    qint32 exitCode = -1;
    int pumped = 0;
    EXPECT_EQ(WaitForProcessExit(
                  pid, [&pumped] { ++pumped; }, exitCode),
              0u);
    return exitCode;
}

TEST(LaunchProcess, PassesArgumentsUnchangedAndReportsExitCode)
{
    const QString out = TempFolder() + QStringLiteral("/args.txt");
    EnsureFolder(TempFolder());
    // The shell is the program under test here, started directly; it echoes what it received.
    const QString commandLine = QStringLiteral("sh -c \"printf '%s|' \\\"$@\\\" > '") + out +
                                QStringLiteral("'; exit 42\" sh \"a b\" $HOME ; \"x\"\"y\"");
    // Trace: sh receives -c, the script, sh as $0, and then a b, $HOME, ; and x"y. The doubled
    // quote inside quotes yields one literal quote. $HOME and ; stay literal because no shell
    // parses the outer command line. So the file reads a b|$HOME|;|x"y| and exit 42 comes back as
    // the exit code.
    EXPECT_EQ(RunAndWait(commandLine), 42);
    EXPECT_EQ(kg::test::ReadFile(out), QByteArray("a b|$HOME|;|x\"y|"));
}

TEST(LaunchProcess, NewSessionMakesTheChildASessionLeader)
{
    const QString out = TempFolder() + QStringLiteral("/sid.txt");
    EnsureFolder(TempFolder());
    // Field 6 of /proc/<pid>/stat is the session id, so test exits 0 only when the shell leads its
    // own session; the escaped quotes come through splitting as plain quotes for sh.
    const QString script = QStringLiteral("test \\\"$(cut -d' ' -f6 /proc/$$/stat)\\\" = \\\"$$\\\"");
    TLaunchOptions options;
    options.newSession = true;
    EXPECT_EQ(RunAndWait(QStringLiteral("/bin/sh -c \"") + script + QStringLiteral("\""), options), 0);
    options.newSession = false;
    // Without newSession the child stays in the test's session, so the comparison fails and sh
    // exits 1.
    EXPECT_EQ(RunAndWait(QStringLiteral("/bin/sh -c \"") + script + QStringLiteral("\""), options), 1);
}

TEST(LaunchProcess, FailuresGiveSystemErrorCodes)
{
    pid_t pid = -1;
    // A missing path, a name not found on the search path and an empty command line all give 2,
    // the same number ENOENT maps to.
    EXPECT_EQ(LaunchProcess(QStringLiteral("/nonexistent/program x"), {}, pid), 2u);
    EXPECT_EQ(LaunchProcess(QStringLiteral("no-such-program-on-path"), {}, pid), 2u);
    EXPECT_EQ(LaunchProcess(QString(), {}, pid), 2u);
    // A file that is not executable fails in exec itself, reported back from the child.
    const QString plain = TempFolder() + QStringLiteral("/plain.txt");
    kg::test::WriteFile(plain, "text");
    // The owner may execute the file, so the launch gets as far as exec, which rejects the format;
    // this matches the ENOEXEC mapping to 193, and pid stays -1.
    QFile::setPermissions(plain, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(LaunchProcess(plain, {}, pid), 193u);
    EXPECT_EQ(pid, -1);
}

TEST(LaunchProcess, SignalledChildReportsSignalExitCode)
{
    // kill -9 ends the shell itself, and the exit code follows the shell convention of 128 plus
    // the signal number: 137.
    EXPECT_EQ(RunAndWait(QStringLiteral("/bin/sh -c \"kill -9 $$\"")), 128 + 9);
}

TEST(SystemUserSessions, InsidePrivateRootIsTheCallersOwnSession)
{
    TConsoleSession session;
    // With no session posed, the active console session is the calling user's own, with that
    // user's uid and home folder.
    ASSERT_TRUE(SystemUserSessions().ActiveConsoleSession(session));
    EXPECT_EQ(session.user.uid, ::getuid());
    EXPECT_EQ(session.user.home, HomeFolder());
}

// Mixes variables that must be handed on with ones that must not: SECRET_TOKEN and PATH are
// outside the display, bus, XDG_* and locale groups and are dropped.
const std::vector<QByteArray> kLeaderEnvironment{
    "DISPLAY=:77",
    "WAYLAND_DISPLAY=wayland-3",
    "XAUTHORITY=/run/user/64123/xauth",
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/64123/bus",
    "LANG=de_DE.UTF-8",
    "LC_TIME=fr_FR.UTF-8",
    "XDG_CURRENT_DESKTOP=GNOME",
    "SECRET_TOKEN=not for the program",
    "PATH=/leader/bin",
};

// Where logind runs the session's leader hands the session's environment on: the display, the
// session bus, XDG_* and the locale, nothing else (logind's state files posed in the private root).
TEST(SystemUserSessions, TakesTheEnvironmentFromTheSessionsLeader)
{
    const kg::test::TPrivatePlatformRoot root;
    const kg::test::TPosedLoginSession posed(QStringLiteral("c7"), kg::test::cOtherUid,
                                             QStringLiteral("kgtester"), kLeaderEnvironment);
    TConsoleSession session;
    ASSERT_TRUE(SystemUserSessions().ActiveConsoleSession(session));
    EXPECT_EQ(session.sessionId, QStringLiteral("c7"));
    EXPECT_EQ(session.user.uid, kg::test::cOtherUid);
    EXPECT_EQ(session.user.userName, QStringLiteral("kgtester"));
    EXPECT_EQ(session.user.home, root.path() + QStringLiteral("/home/kgtester"));
    EXPECT_EQ(session.user.display, QStringLiteral(":77"));
    // Same order as the leader's environment, with SECRET_TOKEN and PATH removed and
    // XDG_SESSION_ID appended from the session id.
    QStringList expected{QStringLiteral("DISPLAY=:77"),
                         QStringLiteral("WAYLAND_DISPLAY=wayland-3"),
                         QStringLiteral("XAUTHORITY=/run/user/64123/xauth"),
                         QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/64123/bus"),
                         QStringLiteral("LANG=de_DE.UTF-8"),
                         QStringLiteral("LC_TIME=fr_FR.UTF-8"),
                         QStringLiteral("XDG_CURRENT_DESKTOP=GNOME"),
                         QStringLiteral("XDG_SESSION_ID=c7")};
    EXPECT_EQ(session.user.environment, expected);

    // No active session on the seat: nothing to start a program in.
    kg::test::WriteFile(root.path() + QStringLiteral("/run/systemd/seats/seat0"), "ACTIVE=\n");
    // An empty ACTIVE= value in seat0 names no active session, so the lookup reports false.
    EXPECT_FALSE(SystemUserSessions().ActiveConsoleSession(session));
}

} // namespace
