/*
 * Checks how version facts and a processor architecture map to a version code and a 64-bit flag,
 * what the current machine reports, and how RunInUserSession starts a program in the active
 * console session. The classification tests feed one table row at a time through
 * ClassifyWindowsVersion. The session tests hand RunInUserSession a TPosedSessions whose user and
 * activity each test sets. They check the returned exit code, which user the program runs as and
 * which environment reaches it. Several cases depend on whether the process runs as root; some
 * skip without it.
 */
#include "foundation/ovraSystemInfo.h"
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"
#include "tests/support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kg::platform::TOsPlatform;
using kg::platform::TOsVersionFacts;

namespace {

// One table row: the version facts and architecture fed in, then the code and 64-bit flag expected
// back.
struct TClassifyCase
{
    const char* name;
    TOsPlatform platform;
    quint32 major;
    quint32 minor;
    const char* servicePack;
    bool workstation;
    quint16 architecture;
    int code;
    bool is64;
};

// Prints only the row name, so a failing row is reported by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const TClassifyCase& value)
{
    return out << value.name;
}

class ClassifyWindowsVersionTest : public ::testing::TestWithParam<TClassifyCase>
{
};

// The architecture is passed beside the facts, not inside them. Rows such as Win32s, Win95 and NT4
// on kAmd64 expect is64 false, so the architecture alone does not set the flag.
TEST_P(ClassifyWindowsVersionTest, GivesCodeAndBitness)
{
    const TClassifyCase& row = GetParam();
    TOsVersionFacts facts;
    facts.platform = row.platform;
    facts.majorVersion = row.major;
    facts.minorVersion = row.minor;
    facts.servicePack = QString::fromLatin1(row.servicePack);
    facts.workstation = row.workstation;
    const TWindowsClassification result = ClassifyWindowsVersion(facts, row.architecture);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.is64, row.is64);
}

constexpr quint16 kX86 = kg::platform::paIntel;
constexpr quint16 kAmd64 = kg::platform::paAMD64;
constexpr quint16 kIa64 = kg::platform::paIA64;
constexpr quint16 kArm64 = kg::platform::paArm64;
constexpr TOsPlatform k32s = TOsPlatform::opWin32s;
constexpr TOsPlatform k9x = TOsPlatform::opWindows9x;
constexpr TOsPlatform kNT = TOsPlatform::opNT;

// The Win95 rows show the service pack is matched with its leading space: " B" and " C" give 3,
// while "B" gives 2 like " A". Rows that get code 0, even on kAmd64 (Server2008R2, Server2012,
// Later), also expect is64 false.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, ClassifyWindowsVersionTest,
    ::testing::Values(TClassifyCase{"Win32s", k32s, 1, 30, "", true, kAmd64, 1, false},
                      TClassifyCase{"Win95", k9x, 4, 0, " A", true, kAmd64, 2, false},
                      TClassifyCase{"Win95OSR2B", k9x, 4, 0, " B", true, kX86, 3, false},
                      TClassifyCase{"Win95OSR2C", k9x, 4, 0, " C", true, kX86, 3, false},
                      TClassifyCase{"Win95ShortServicePack", k9x, 4, 0, "B", true, kX86, 2, false},
                      TClassifyCase{"Win98", k9x, 4, 10, "", true, kX86, 4, false},
                      TClassifyCase{"Win98SE", k9x, 4, 10, " A", true, kX86, 5, false},
                      TClassifyCase{"WinME", k9x, 4, 90, "", true, kX86, 6, false},
                      TClassifyCase{"Unknown9x", k9x, 4, 95, "", true, kX86, 0, false},
                      TClassifyCase{"NT351", kNT, 3, 51, "", true, kAmd64, 8, false},
                      TClassifyCase{"NT4", kNT, 4, 0, "", true, kAmd64, 8, false},
                      TClassifyCase{"Win2000", kNT, 5, 0, "", true, kAmd64, 9, false},
                      TClassifyCase{"WinXP", kNT, 5, 1, "", true, kX86, 10, false},
                      TClassifyCase{"WinXPx64", kNT, 5, 2, "", true, kAmd64, 10, true},
                      TClassifyCase{"Server2003", kNT, 5, 2, "", false, kIa64, 11, true},
                      TClassifyCase{"Vista", kNT, 6, 0, "", true, kX86, 12, false},
                      TClassifyCase{"Server2008", kNT, 6, 0, "", false, kAmd64, 13, true},
                      TClassifyCase{"Win7x64", kNT, 6, 1, "", true, kAmd64, 14, true},
                      TClassifyCase{"Server2008R2", kNT, 6, 1, "", false, kAmd64, 0, false},
                      TClassifyCase{"Win8", kNT, 6, 2, "", true, kArm64, 15, true},
                      TClassifyCase{"Server2012", kNT, 6, 2, "", false, kAmd64, 0, false},
                      TClassifyCase{"Later", kNT, 10, 0, "", true, kAmd64, 0, false}),
    [](const auto& info) { return kg::test::TestName(info.param.name); });

// The expected code is wvWin8, so this passes only on a machine classified that way. The names
// cover codes 0 to 15, and 16 yields an empty string rather than "Unknown".
TEST(SystemInfo, ThisMachineIsWin8AndItsClasses)
{
    EXPECT_EQ(GetWindowsVersionCode(), wvWin8);
    EXPECT_TRUE(IsWindowsNTFamily());
    EXPECT_FALSE(IsWindowsNT4Or2000());
    EXPECT_TRUE(IsWindowsVistaOrLater());
    EXPECT_TRUE(IsWindowsXPOrLater());
    const quint16 arch = kg::platform::NativeProcessorArchitecture();
    // Bitness follows the native architecture, true only for AMD64 or ARM64.
    EXPECT_EQ(IsWindows64(), arch == kAmd64 || arch == kArm64);
    EXPECT_EQ(WindowsVersionName(0), QStringLiteral("Unknown"));
    EXPECT_EQ(WindowsVersionName(7), QStringLiteral("WinNT351"));
    EXPECT_EQ(WindowsVersionName(15), QStringLiteral("Win8"));
    EXPECT_EQ(WindowsVersionName(16), QString());
}

// A session source a test controls.
class TPosedSessions final : public kg::platform::IUserSessions
{
public:
    // When false, ActiveConsoleSession reports no session, which drives the failure path.
    bool fActive = true;
    kg::platform::TSessionUser fUser;

    // The session id is fixed at "7"; only the user varies between tests.
    bool ActiveConsoleSession(kg::platform::TConsoleSession& session) const override
    {
        if (!fActive)
            return false;
        session.sessionId = QStringLiteral("7");
        session.user = fUser;
        return true;
    }
};

// Copies the user the system's session source reports into a posed session, so the program can
// start without switching to another account.
TPosedSessions CallerSessions()
{
    TPosedSessions sessions;
    kg::platform::TConsoleSession own;
    kg::platform::SystemUserSessions().ActiveConsoleSession(own);
    sessions.fUser = own.user;
    return sessions;
}

TEST(RunInUserSession, WaitsForTheChildAndReturnsItsExitCode)
{
    const TPosedSessions sessions = CallerSessions();
    EXPECT_EQ(
        RunInUserSession(sessions, QStringLiteral("/bin/sh"), QStringLiteral("-c \"exit 42\""), false, true),
        42);
    // With the fourth argument true and a stray leading quote on the path, the exit code still
    // comes back.
    EXPECT_EQ(
        RunInUserSession(sessions, QStringLiteral("\"/bin/sh"), QStringLiteral("-c \"exit 3\""), true, true),
        3);
    // Without an application path the parameters are the whole command line.
    EXPECT_EQ(RunInUserSession(sessions, QString(), QStringLiteral("/bin/sh -c \"exit 5\""), false, true), 5);
    // Without waiting the result only tells that the program started.
    EXPECT_EQ(
        RunInUserSession(sessions, QStringLiteral("/bin/sh"), QStringLiteral("-c \"exit 9\""), false, false),
        0);
}

// A missing program returns the system error 2 (no such file), while no active session returns -1.
TEST(RunInUserSession, FailuresGiveMinusOneOrTheSystemErrorCode)
{
    TPosedSessions sessions = CallerSessions();
    EXPECT_EQ(RunInUserSession(sessions, QStringLiteral("/nonexistent/app"), QString(), false, true), 2);
    sessions.fActive = false;
    EXPECT_EQ(
        RunInUserSession(sessions, QStringLiteral("/bin/sh"), QStringLiteral("-c \"exit 0\""), false, true),
        -1);
}

TEST(RunInUserSession, StartsAsTheSessionUserOnlyWhenTheCallerMay)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user 'nobody' on this machine";
    TPosedSessions sessions;
    sessions.fUser.uid = nobody->pw_uid;
    sessions.fUser.gid = nobody->pw_gid;
    sessions.fUser.userName = QStringLiteral("nobody");
    sessions.fUser.home = QStringLiteral("/nonexistent-home");
    // Root starts the program as the session's user with that user's environment; anyone else
    // starts it as themselves.
    const bool asRoot = ::geteuid() == 0;
    // Only root takes on the session user's uid (nobody). Other callers keep their real uid, so
    // the expected id depends on how the test runs.
    const QString expectedUid = QString::number(asRoot ? nobody->pw_uid : ::getuid());
    // The script exits 42 only if `id -u` matches, and exits 1 otherwise, so a wrong user cannot
    // pass.
    const QString check =
        QStringLiteral("-c \"test \\\"$(id -u)\\\" = %1 && exit 42; exit 1\"").arg(expectedUid);
    EXPECT_EQ(RunInUserSession(sessions, QStringLiteral("/bin/sh"), check, false, true), 42);
    // HOME and USER come from the session user's record: a home that need not exist, and the user
    // name.
    if (asRoot) {
        EXPECT_EQ(RunInUserSession(
                      sessions, QStringLiteral("/bin/sh"),
                      QStringLiteral("-c \"test \\\"$HOME:$USER\\\" = /nonexistent-home:nobody && exit 42\""),
                      true, true),
                  42);
    }
}

// An ordinary user's process may not act as the session's user: the program starts as the
// caller instead. Root plays the ordinary user in a forked child that drops to "nobody".
TEST(RunInUserSession, OrdinaryCallerStartsTheProgramAsItself)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user 'nobody'";
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    TPosedSessions sessions;
    // The session user is root, so a program that did switch users would fail the uid check. Only
    // a start as the caller passes.
    sessions.fUser.uid = 0;
    sessions.fUser.userName = QStringLiteral("root");
    sessions.fUser.home = QStringLiteral("/root");
    const QString check =
        QStringLiteral("-c \"test \\\"$(id -u)\\\" = %1 && exit 42; exit 1\"").arg(nobodyUid);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The gid is dropped before the uid because, once the uid is nobody, setgid is no longer
        // allowed. Exit 90 marks a failed drop, distinct from the 1 or 42 the script returns.
        if (::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0)
            ::_exit(90);
        ::_exit(RunInUserSession(sessions, QStringLiteral("/bin/sh"), check, true, true) & 0xFF);
    }
    int status = 0;
    // The parent must reap the child to read its status. Exit 42 means the script saw nobody's
    // uid.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Root starts the program in the active session as its user, with what the session's leader
// knows of the session: the display, the session bus and the locale reach the program.
TEST(RunInUserSession, TheProgramGetsTheSessionsEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the program starts as the session's user";
    // TPrivatePlatformRoot and TPosedLoginSession give a login session c9 for kgtester with a
    // leader environment, including a variable that must not reach the program.
    const kg::test::TPrivatePlatformRoot root;
    const kg::test::TPosedLoginSession posed(
        QStringLiteral("c9"), kg::test::cOtherUid, QStringLiteral("kgtester"),
        {"DISPLAY=:77", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/64123/bus", "LANG=de_DE.UTF-8",
         "XDG_SESSION_TYPE=wayland", "SECRET_TOKEN=not for the program"});
    const QString seen = root.path() + QStringLiteral("/tmp/seen.env");
    // The folder must be world-writable and sticky, since the program writes there as kgtester.
    // chmod repeats the mode in case the process umask cut it at creation.
    ASSERT_TRUE(kg::platform::EnsureFolder(root.path() + QStringLiteral("/tmp"), 01777));
    ::chmod(QFile::encodeName(root.path() + QStringLiteral("/tmp")).constData(), 01777);
    ::chmod(QFile::encodeName(root.path()).constData(), 0755);
    // This overload takes no session source, so the active session is the posed one. The first
    // output line is the uid, and the rest is the environment.
    EXPECT_EQ(RunInUserSession(QStringLiteral("/bin/sh"),
                               QStringLiteral("-c \"id -u > %1; env >> %1\"").arg(seen), true, true),
              0);
    const QStringList lines = QString::fromUtf8(kg::test::ReadFile(seen)).split(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QString::number(kg::test::cOtherUid));
    // DISPLAY, the bus address, LANG and XDG_SESSION_TYPE come from the leader. XDG_SESSION_ID and
    // USER come from the session itself.
    for (const char* expected :
         {"DISPLAY=:77", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/64123/bus", "LANG=de_DE.UTF-8",
          "XDG_SESSION_TYPE=wayland", "XDG_SESSION_ID=c9", "USER=kgtester"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(expected))) << expected;
    // HOME is the user's home under the private root, not a path copied from the leader.
    EXPECT_TRUE(lines.contains(QStringLiteral("HOME=") + root.path() + QStringLiteral("/home/kgtester")));
    // Leader variables outside the passed set, such as SECRET_TOKEN, are dropped.
    EXPECT_FALSE(lines.contains(QStringLiteral("SECRET_TOKEN=not for the program")));
}

} // namespace
