/*
 * Exercises the registry emulation behind the Win32-style calls (RegOpenKeyEx, RegCreateKeyEx,
 * RegSetValueEx, RegQueryValueEx and the rest). It checks what a caller sees: seeded machine
 * values and hive file modes, case-insensitive but case-keeping names, raw value bytes and sizes,
 * key info, delete rules, SOFTWARE redirection between the default and 64-bit views, access masks
 * on handles, writes from several processes, root-only values kept out of the world-readable
 * machine hive, and damaged hive files. Small helpers wrap the API with a scoped handle, build
 * UTF-16 string data, and run a body in a forked child, optionally as another user. Tests that
 * switch users skip unless run as root, and several build a fresh private platform root so they
 * start from new hives.
 */
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"
#include "platform/RegistryStore.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kg::platform;

namespace {

// Builds REG_SZ data as the string's UTF-16 code units in host byte order plus a two-byte NUL
// terminator. For "ok" that is 4 bytes of text plus 2 zero bytes, 6 in all, which is exactly what
// Get returns for a value stored through SetString.
QByteArray Utf16Z(const QString& text)
{
    // Two bytes per UTF-16 unit, and size() excludes any terminator, so none is copied here.
    QByteArray bytes(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes.append(2, '\0');
}

// An open key closed at the end of the scope.
struct TKey
{
    // Zero means no key is open. Open and Create fill it through the pointer.
    HKEY Handle = 0;
    // Closes only a handle that was actually filled, so a failed open never reaches RegCloseKey.
    ~TKey()
    {
        if (Handle != 0)
            RegCloseKey(Handle);
    }
};

// Thin wrapper that returns the status unchanged, so tests can compare exact error codes.
LSTATUS Open(HKEY root, const QString& path, REGSAM access, TKey* key)
{
    return RegOpenKeyEx(root, path, 0, access, &key->Handle);
}

LSTATUS Create(HKEY root, const QString& path, REGSAM access, TKey* key)
{
    return RegCreateKeyEx(root, path, 0, REG_OPTION_NON_VOLATILE, access, &key->Handle, nullptr);
}

// The size passed includes the terminator, so reading the value back yields exactly Utf16Z(value).
LSTATUS SetString(HKEY key, const QString& name, const QString& value)
{
    const QByteArray data = Utf16Z(value);
    return RegSetValueEx(key, name, REG_SZ, data.constData(), static_cast<quint32>(data.size()));
}

// Uses the two-call pattern: a query with no buffer learns the size, then a buffer of that size is
// read. The failure markers are 9 and 12 bytes long, and Utf16Z output always has an even length.
// So a marker never compares equal to real string data, though a raw value could in principle.
QByteArray Get(HKEY key, const QString& name, quint32* type = nullptr)
{
    quint32 size = 0;
    if (RegQueryValueEx(key, name, type, nullptr, &size) != ERROR_SUCCESS)
        return "<missing>";
    QByteArray data(size, '\0');
    // size holds the buffer capacity going in and may be updated by the call.
    if (RegQueryValueEx(key, name, type, data.data(), &size) != ERROR_SUCCESS)
        return "<unreadable>";
    return data;
}

// Returns the permission bits plus setuid, setgid and sticky (mask 07777), or 0 when stat fails. A
// missing file therefore reads as 0 rather than matching 0600 or 0644.
mode_t ModeOf(const QString& path)
{
    // Zero-initialised so no field is read uninitialised.
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Forks, runs body in the child and returns its exit code to the parent. 100 means the identity
// switch failed and 200 means the child did not exit normally, for example it was killed. The
// defaults are the caller's own ids, so no switch happens. _exit keeps the child from running the
// parent's exit handlers or flushing inherited stdio buffers. WEXITSTATUS keeps only 8 bits, so
// body should return 0..255.
int RunChild(const std::function<int()>& body, uid_t uid = ::getuid(), gid_t gid = ::getgid())
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The switch happens only when the uid differs. Supplementary groups are dropped and the
        // gid set before setuid, because after setuid a non-root process can no longer change its
        // groups.
        if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Reading the seeds through KEY_WOW64_64KEY hits the native SOFTWARE key. The WOW6432Node copy
// carries the same CommonFilesDir.
TEST(RegistryStoreTest, HivesAreCreatedWithTheirModesAndSeeds)
{
    TKey machine;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"),
                   KEY_READ | KEY_WOW64_64KEY, &machine),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(machine.Handle, QStringLiteral("ProgramFilesDir")), Utf16Z(QStringLiteral("/opt")));
    EXPECT_EQ(Get(machine.Handle, QStringLiteral("ProgramFilesDir (x86)")), Utf16Z(QStringLiteral("/opt")));
    EXPECT_EQ(Get(machine.Handle, QStringLiteral("CommonFilesDir")), Utf16Z(QStringLiteral("/opt/common")));
    TKey redirected;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE,
                   QStringLiteral("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion"),
                   KEY_READ | KEY_WOW64_64KEY, &redirected),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(redirected.Handle, QStringLiteral("CommonFilesDir")),
              Utf16Z(QStringLiteral("/opt/common")));
    // Creating a user key makes the user hive and its -wal file exist before their modes are
    // checked.
    TKey user;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), KEY_ALL_ACCESS, &user),
              ERROR_SUCCESS);

    EXPECT_TRUE(MachineHivePath().startsWith(PrivateRoot() + QStringLiteral("/var/lib/keelguard/")));
    // The machine hive is world-readable (0644), while the user hive and its write-ahead log stay
    // owner-only (0600).
    EXPECT_EQ(ModeOf(MachineHivePath()), 0644u);
    EXPECT_EQ(ModeOf(UserHivePath()), 0600u);
    EXPECT_EQ(ModeOf(UserHivePath() + QStringLiteral("-wal")), 0600u);
}

TEST(RegistryStoreTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    TKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\Ovra\\MixedCase"), KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // Writing "VALUENAME" after "ValueName" replaces the one value instead of adding a second one.
    // The stored name keeps its first spelling, as the enumeration below shows.
    ASSERT_EQ(SetString(key.Handle, QStringLiteral("ValueName"), QStringLiteral("1")), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key.Handle, QStringLiteral("VALUENAME"), QStringLiteral("2")), ERROR_SUCCESS);
    // Case folding must also cover non-ASCII letters: "ärger" has to find "Ärger".
    ASSERT_EQ(SetString(key.Handle, QStringLiteral("Ärger"), QStringLiteral("3")), ERROR_SUCCESS);
    TKey again;
    // Key paths are matched case-insensitively in every component, and a trailing backslash is
    // accepted.
    ASSERT_EQ(Open(HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\OVRA\\mixedcase\\"), KEY_READ, &again),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(again.Handle, QStringLiteral("valuename")), Utf16Z(QStringLiteral("2")));
    EXPECT_EQ(Get(again.Handle, QStringLiteral("ärger")), Utf16Z(QStringLiteral("3")));
    QString name;
    // 100 is the name buffer capacity in characters.
    ASSERT_EQ(RegEnumValue(again.Handle, 0, &name, 100, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("ValueName"));
    TKey parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, QStringLiteral("software\\ovra"), KEY_READ, &parent), ERROR_SUCCESS);
    ASSERT_EQ(RegEnumKeyEx(parent.Handle, 0, &name, 100), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("MixedCase"));
    EXPECT_EQ(RegEnumKeyEx(parent.Handle, 0, &name, 9), ERROR_MORE_DATA); // 9 characters + NUL
    // Software\ovra has only the one subkey here, so index 1 is past the end.
    EXPECT_EQ(RegEnumKeyEx(parent.Handle, 1, &name, 100), ERROR_NO_MORE_ITEMS);
}

TEST(RegistryStoreTest, ValuesKeepTheirRawBytesAndReportSizes)
{
    TKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The bytes include NUL and 0xFF and carry a non-string type, to show that data is stored as
    // given and not treated as text.
    const QByteArray odd("\x00\xFF\x01", 3);
    ASSERT_EQ(RegSetValueEx(key.Handle, QStringLiteral("Odd"), REG_RESOURCE_LIST, odd.constData(), 3),
              ERROR_SUCCESS);
    // An empty name addresses the key's default value. Null data with size 0 stores an empty
    // value.
    ASSERT_EQ(RegSetValueEx(key.Handle, QString(), REG_NONE, nullptr, 0), ERROR_SUCCESS);
    quint32 type = 0;
    // A 2-byte buffer for a 3-byte value fails with ERROR_MORE_DATA and reports the needed size of
    // 3.
    quint32 size = 2;
    char small[2];
    EXPECT_EQ(RegQueryValueEx(key.Handle, QStringLiteral("Odd"), &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    // Looked up as "odd" to show that value names fold case.
    EXPECT_EQ(Get(key.Handle, QStringLiteral("odd"), &type), odd);
    EXPECT_EQ(type, REG_RESOURCE_LIST);
    // The empty value comes back as an empty array: the first query reports size 0 and the second
    // reads into a zero-length buffer.
    EXPECT_EQ(Get(key.Handle, QString(), &type), QByteArray());
    EXPECT_EQ(type, REG_NONE);
}

TEST(RegistryStoreTest, KeyInfoCountsAndLongestNames)
{
    TKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Info"), KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    for (const char* sub : {"ab", "abcdef"}) {
        TKey child;
        ASSERT_EQ(Create(key.Handle, QString::fromLatin1(sub), KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
    }
    // "0123456789" is 10 UTF-16 units plus a terminator, 11 units or 22 bytes. So MaxValueLen
    // counts bytes, while MaxSubKeyLen ("abcdef", 6) and MaxValueNameLen ("abc", 3) count
    // characters.
    ASSERT_EQ(SetString(key.Handle, QStringLiteral("abc"), QStringLiteral("0123456789")), ERROR_SUCCESS);
    TKeyInfo info;
    ASSERT_EQ(RegQueryInfoKey(key.Handle, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.SubKeys, 2u);
    EXPECT_EQ(info.MaxSubKeyLen, 6u);
    EXPECT_EQ(info.Values, 1u);
    EXPECT_EQ(info.MaxValueNameLen, 3u);
    EXPECT_EQ(info.MaxValueLen, 22u);
}

TEST(RegistryStoreTest, KeysWithSubkeysAndRootsAreNotDeleted)
{
    TKey key;
    ASSERT_EQ(
        Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Parent\\Child"), KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    // A key that still has a subkey cannot be deleted, and a missing key reports
    // ERROR_FILE_NOT_FOUND instead.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Parent")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Missing")),
              ERROR_FILE_NOT_FOUND);
    // An empty subpath would delete the predefined root itself, and every root refuses that.
    for (HKEY root :
         {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG})
        EXPECT_EQ(RegDeleteKey(root, QString()), ERROR_ACCESS_DENIED);
    // A handle to a deleted key stays valid but cannot take values.
    ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Parent\\Child")),
              ERROR_SUCCESS);
    // The write fails with ERROR_KEY_DELETED rather than recreating the key.
    EXPECT_EQ(SetString(key.Handle, QStringLiteral("x"), QStringLiteral("y")), ERROR_KEY_DELETED);
    // Once its only child is gone the parent can be deleted.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Parent")), ERROR_SUCCESS);
}

TEST(RegistryStoreTest, ClassesRootIsTheMachineClassesKey)
{
    TKey classes;
    // Keys made under HKEY_CLASSES_ROOT appear under HKLM\Software\Classes, found here as ".KGX"
    // despite the lower-case spelling.
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, QStringLiteral(".kgx"), KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
    ASSERT_EQ(SetString(classes.Handle, QString(), QStringLiteral("kgfile")), ERROR_SUCCESS);
    // Not redirected in either view.
    for (REGSAM view : {REGSAM(0), KEY_WOW64_64KEY}) {
        // Both the default view (0) and the 64-bit view reach the same Classes key. In contrast,
        // SOFTWARE\ovra differs between views in RegistryViewTest.
        TKey machine;
        ASSERT_EQ(
            Open(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Classes\\.KGX"), KEY_READ | view, &machine),
            ERROR_SUCCESS);
        EXPECT_EQ(Get(machine.Handle, QString()), Utf16Z(QStringLiteral("kgfile")));
    }
}

// Where a write in one view can be seen from the others.
struct TViewCase
{
    // Used for printing and as the generated test name, so it must be a valid identifier.
    const char* Name;
    // View flag ORed into the access mask of the Create that writes V.
    REGSAM WriteView;
    // Path opened afterwards, possibly through WOW6432Node.
    const char* ReadPath;
    // View flag ORed into the access mask of that Open.
    REGSAM ReadView;
    // Whether V with data "x" is expected at ReadPath in ReadView.
    bool Visible;
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const TViewCase& c, std::ostream* os)
{
    *os << c.Name;
}

class RegistryViewTest : public ::testing::TestWithParam<TViewCase>
{
};

TEST_P(RegistryViewTest, RedirectsSoftwareForTheDefaultView)
{
    const TViewCase& c = GetParam();
    // Because each case starts on a fresh hive, a key left by an earlier case cannot make a later
    // one look visible.
    kg::test::TPrivatePlatformRoot root; // each case starts from a fresh hive
    {
        // The inner scope closes the write handle before the read.
        TKey key;
        ASSERT_EQ(
            Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), KEY_ALL_ACCESS | c.WriteView, &key),
            ERROR_SUCCESS);
        ASSERT_EQ(SetString(key.Handle, QStringLiteral("V"), QStringLiteral("x")), ERROR_SUCCESS);
    }
    TKey key;
    const LSTATUS status =
        Open(HKEY_LOCAL_MACHINE, QString::fromLatin1(c.ReadPath), KEY_READ | c.ReadView, &key);
    // A failed open and a missing or different value both count as not visible.
    EXPECT_EQ(status == ERROR_SUCCESS && Get(key.Handle, QStringLiteral("V")) == Utf16Z(QStringLiteral("x")),
              c.Visible);
}

// The cases show that the default view acts as the 32-bit one. A default write lands in
// WOW6432Node and is seen through KEY_WOW64_32KEY or the explicit WOW6432Node path, but not at
// SOFTWARE\ovra in the 64-bit view. A 64-bit write stays at the native path only.
INSTANTIATE_TEST_SUITE_P(
    Views, RegistryViewTest,
    ::testing::Values(TViewCase{"defaultSeesDefault", 0, "SOFTWARE\\ovra", 0, true},
                      TViewCase{"defaultIs32", 0, "SOFTWARE\\ovra", KEY_WOW64_32KEY, true},
                      TViewCase{"defaultLandsInWowNode", 0, "SOFTWARE\\WOW6432Node\\ovra", KEY_WOW64_64KEY,
                                true},
                      TViewCase{"defaultNotNative", 0, "SOFTWARE\\ovra", KEY_WOW64_64KEY, false},
                      TViewCase{"nativeNotRedirected", KEY_WOW64_64KEY, "SOFTWARE\\ovra", 0, false},
                      TViewCase{"nativeSeesNative", KEY_WOW64_64KEY, "SOFTWARE\\ovra", KEY_WOW64_64KEY, true},
                      TViewCase{"nativeNotInWowNode", KEY_WOW64_64KEY, "SOFTWARE\\WOW6432Node\\ovra",
                                KEY_WOW64_64KEY, false}),
    [](const ::testing::TestParamInfo<TViewCase>& info) { return std::string(info.param.Name); });

// The rights a handle was opened with are the rights it has.
struct TAccessCase
{
    // Test name and printed label.
    const char* Name;
    // Mask the handle to Software\ovra is opened with.
    REGSAM Access;
    // Whether a value query is expected to avoid ERROR_ACCESS_DENIED.
    bool CanQuery;
    // Whether setting and deleting a value are expected to succeed.
    bool CanSet;
    // Whether enumerating subkeys is expected to succeed.
    bool CanEnumerate;
};

void PrintTo(const TAccessCase& c, std::ostream* os)
{
    *os << c.Name;
}

class RegistryAccessTest : public ::testing::TestWithParam<TAccessCase>
{
};

TEST_P(RegistryAccessTest, HandlesAllowOnlyTheirRights)
{
    const TAccessCase& c = GetParam();
    {
        // Sub gives RegEnumKeyEx a subkey at index 0, so a handle with the right succeeds instead
        // of running out of items.
        TKey setup;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Sub"), KEY_ALL_ACCESS, &setup),
                  ERROR_SUCCESS);
    }
    TKey key;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), c.Access, &key), ERROR_SUCCESS);
    const LSTATUS set = SetString(key.Handle, QStringLiteral("V"), QStringLiteral("x"));
    EXPECT_EQ(set, c.CanSet ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    // Only denial is checked, because a handle that could not set V gets a not-found error rather
    // than success.
    const LSTATUS query = RegQueryValueEx(key.Handle, QStringLiteral("V"), nullptr, nullptr, nullptr);
    EXPECT_EQ(query == ERROR_ACCESS_DENIED, !c.CanQuery);
    QString name;
    EXPECT_EQ(RegEnumKeyEx(key.Handle, 0, &name, 100), c.CanEnumerate ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    // Deleting needs the same right as setting. For "write", V exists and the delete succeeds; for
    // "read" and "queryOnly" it is refused.
    EXPECT_EQ(RegDeleteValue(key.Handle, QStringLiteral("V")) == ERROR_ACCESS_DENIED, !c.CanSet);
}

// KEY_WRITE grants neither query nor enumerate, and KEY_QUERY_VALUE cannot enumerate subkeys.
INSTANTIATE_TEST_SUITE_P(Masks, RegistryAccessTest,
                         ::testing::Values(TAccessCase{"all", KEY_ALL_ACCESS, true, true, true},
                                           TAccessCase{"read", KEY_READ, true, false, true},
                                           TAccessCase{"write", KEY_WRITE, false, true, false},
                                           TAccessCase{"queryOnly", KEY_QUERY_VALUE, true, false, false}),
                         [](const ::testing::TestParamInfo<TAccessCase>& info) {
                             return std::string(info.param.Name);
                         });

// Several processes write the same hive at once, one of them is killed in the middle; every
// finished write is there afterwards and the hive still works.
TEST(RegistryStoreTest, SeveralProcessesShareAHive)
{
    {
        TKey key;
        // The shared parent is created once, before any child forks.
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\Shared"), KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
    }
    constexpr int kWriters = 3;
    constexpr int kWrites = 60;
    // The victim loops forever over 50 keys with 500-character values, so it is probably in the
    // middle of a write when killed. Its statuses are ignored.
    const pid_t victim = ::fork();
    if (victim == 0) {
        for (int i = 0;; ++i) {
            TKey key;
            Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\Shared\\Victim\\K%1").arg(i % 50),
                   KEY_ALL_ACCESS, &key);
            SetString(key.Handle, QStringLiteral("V"), QString(500, QLatin1Char('v')));
        }
    }
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer makes 60 distinct keys under its own W<n> and exits 1 at the first failed
        // call, so one bad status fails the test below.
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kWrites; ++i) {
                TKey key;
                if (Create(HKEY_LOCAL_MACHINE,
                           QStringLiteral("SOFTWARE\\ovra\\Shared\\W%1\\K%2").arg(w).arg(i), KEY_ALL_ACCESS,
                           &key) != ERROR_SUCCESS ||
                    SetString(key.Handle, QStringLiteral("V"), QString::number(i)) != ERROR_SUCCESS)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    ::usleep(50000);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    // Each writer must exit normally with 0, which also means none was blocked forever by the
    // killed process.
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every finished write from every writer must read back with its own number.
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kWrites; ++i) {
            TKey key;
            ASSERT_EQ(Open(HKEY_LOCAL_MACHINE,
                           QStringLiteral("SOFTWARE\\ovra\\Shared\\W%1\\K%2").arg(w).arg(i), KEY_READ, &key),
                      ERROR_SUCCESS);
            EXPECT_EQ(Get(key.Handle, QStringLiteral("V")), Utf16Z(QString::number(i)));
        }
    }
    // The hive must still accept new keys and values after a process died inside it.
    TKey after;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\Shared\\After"), KEY_ALL_ACCESS, &after),
        ERROR_SUCCESS);
    EXPECT_EQ(SetString(after.Handle, QStringLiteral("V"), QStringLiteral("ok")), ERROR_SUCCESS);
}

// An ordinary user reads the root-owned machine hive but cannot change it, and gets a private
// hive of its own.
TEST(RegistryStoreTest, OrdinaryUserReadsButCannotWriteTheMachineHive)
{
    // Changing to another uid needs root.
    if (::geteuid() != 0)
        GTEST_SKIP()
            << "needs root: the test switches to an ordinary user to meet the root-owned machine hive";
    {
        TKey key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetString(key.Handle, QStringLiteral("V"), QStringLiteral("root")), ERROR_SUCCESS);
    }
    // Falls back to 65534 when the account "nobody" does not exist.
    const passwd* user = ::getpwnam("nobody");
    const uid_t uid = user != nullptr ? user->pw_uid : 65534;
    const gid_t gid = user != nullptr ? user->pw_gid : 65534;
    ::chmod(QFile::encodeName(PrivateRoot()).constData(), 0755);
    // The switched child needs a folder it owns, created here by root and handed over with chown.
    const QString home = HomeFolder(uid);
    ASSERT_TRUE(EnsureFolder(home, 0755));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), uid, gid), 0);

    // Each distinct return code names the step that failed, and 100 would mean the identity switch
    // itself failed.
    const int result = RunChild(
        [] {
            TKey key;
            if (Open(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), KEY_READ, &key) != ERROR_SUCCESS ||
                Get(key.Handle, QStringLiteral("V")) != Utf16Z(QStringLiteral("root")))
                return 1;
            TKey denied;
            // The write right is refused when the key is opened, not later when a write is tried.
            if (Open(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), KEY_ALL_ACCESS, &denied) !=
                ERROR_ACCESS_DENIED)
                return 2;
            // Creating a new machine key is refused even with a read-only mask.
            if (Create(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\New"), KEY_READ, &denied) !=
                ERROR_ACCESS_DENIED)
                return 3;
            if (RegDeleteKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra")) != ERROR_ACCESS_DENIED)
                return 4;
            TKey own;
            if (Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), KEY_ALL_ACCESS, &own) !=
                    ERROR_SUCCESS ||
                SetString(own.Handle, QStringLiteral("V"), QStringLiteral("mine")) != ERROR_SUCCESS)
                return 5;
            // The user's own hive is created owner-only.
            if (ModeOf(UserHivePath()) != 0600)
                return 6;
            return 0;
        },
        uid, gid);
    EXPECT_EQ(result, 0);
}

// The secrets an administrator stores (database password, web update passphrases) are kept in a
// hive only root reads: an ordinary user finds no value (its built-in default applies) and cannot
// write one; the machine hive every user reads never holds them, an older one's copy included.
TEST(RegistryStoreTest, SecretsAreForRootAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test switches to an ordinary user";
    // A fresh root keeps values from other tests out of the file scans below.
    const kg::test::TPrivatePlatformRoot root;
    ::chmod(QFile::encodeName(root.path()).constData(), 0755);
    const QString database = QStringLiteral("Software\\ovra\\Keel Guard\\Database");
    const QString webupdate = QStringLiteral("Software\\ovra\\webupdate");
    {
        TKey key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, database, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        ASSERT_EQ(SetString(key.Handle, QStringLiteral("password"), QStringLiteral("s3cret")), ERROR_SUCCESS);
        ASSERT_EQ(SetString(key.Handle, QStringLiteral("Server"), QStringLiteral("local")), ERROR_SUCCESS);
        // Root reads "password" back under the different spelling "Password".
        EXPECT_EQ(Get(key.Handle, QStringLiteral("Password")), Utf16Z(QStringLiteral("s3cret")));
        // An older release wrote this one into the machine hive (posed by renaming a plain value).
        TKey update;
        // A plain value is written first so that the SQL below can rename it into a secret name
        // inside the machine hive file.
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, webupdate, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &update),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetString(update.Handle, QStringLiteral("Staged"), QStringLiteral("old passphrase")),
                  ERROR_SUCCESS);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(MachineHivePath()).constData(), &db), SQLITE_OK);
    // Edits the machine hive's vals table directly. fold holds the upper-cased lookup form of the
    // name and name keeps the spelling.
    ASSERT_EQ(
        sqlite3_exec(
            db, "UPDATE vals SET fold = 'CONFIGPASSPHRASE', name = 'ConfigPassphrase' WHERE fold = 'STAGED'",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    const QByteArray oldPassphrase = Utf16Z(QStringLiteral("old passphrase"));
    // Confirms that the plaintext really sits in the machine hive, or in its write-ahead log,
    // before the other user looks.
    ASSERT_TRUE(kg::test::ReadFile(MachineHivePath()).contains(oldPassphrase) ||
                kg::test::ReadFile(MachineHivePath() + QStringLiteral("-wal")).contains(oldPassphrase));

    // Kept as a lambda so that the same checks run again after the second edit.
    const auto ordinaryUser = [&] {
        return RunChild(
            [&] {
                TKey key;
                if (Open(HKEY_LOCAL_MACHINE, database, KEY_READ, &key) != ERROR_SUCCESS)
                    return 1;
                // The key itself opens, but the secret value is absent for the other user, while
                // the plain Server value beside it is readable.
                if (Get(key.Handle, QStringLiteral("Password")) != "<missing>")
                    return 2;
                if (Get(key.Handle, QStringLiteral("Server")) != Utf16Z(QStringLiteral("local")))
                    return 3;
                TKey update;
                if (Open(HKEY_LOCAL_MACHINE, webupdate, KEY_READ | KEY_WOW64_64KEY, &update) !=
                        ERROR_SUCCESS ||
                    Get(update.Handle, QStringLiteral("ConfigPassphrase")) != "<missing>")
                    return 4;
                return 0;
            },
            kg::test::cOtherUid, kg::test::cOtherUid);
    };
    EXPECT_EQ(ordinaryUser(), 0);

    // An older copy of the password too, though root has stored a newer one since: it only goes.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(MachineHivePath()).constData(), &db), SQLITE_OK);
    // Copies the Server row under the name Password, posing an older password left in the machine
    // hive.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "INSERT INTO vals(key, fold, name, type, data) SELECT key, 'PASSWORD', 'Password', "
                     "type, data FROM vals WHERE fold = 'SERVER'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    {
        TKey key;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, database, KEY_READ, &key), ERROR_SUCCESS);
        // Root still gets the newer value, not the copy planted in the machine hive.
        EXPECT_EQ(Get(key.Handle, QStringLiteral("Password")), Utf16Z(QStringLiteral("s3cret")));
    }

    // Root still reads both; the older copies have moved out of the machine hive.
    TKey update;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, webupdate, KEY_READ | KEY_WOW64_64KEY, &update), ERROR_SUCCESS);
    // The passphrase is still readable by root, through a lower-case name, after leaving the
    // machine hive.
    EXPECT_EQ(Get(update.Handle, QStringLiteral("configpassphrase")), oldPassphrase);
    EXPECT_EQ(ordinaryUser(), 0);
    // The hive holding these values is owner-only.
    EXPECT_EQ(ModeOf(SecretsHivePath()), 0600u);
    // Scans the raw bytes of the machine hive and its log for the UTF-16 plaintext of both values.
    for (const QString& file : {MachineHivePath(), MachineHivePath() + QStringLiteral("-wal")}) {
        const QByteArray bytes = kg::test::ReadFile(file);
        EXPECT_FALSE(bytes.contains(Utf16Z(QStringLiteral("s3cret")))) << file.toStdString();
        EXPECT_FALSE(bytes.contains(oldPassphrase)) << file.toStdString();
    }
}

// --- damaged hive files ----------------------------------------------------------------------

QStringList gNotices;

// The sink is a plain function, so notices are gathered in a global that the damage test clears
// before each use.
void CollectNotice(const QString& text)
{
    gNotices.append(text);
}

struct TDamageCase
{
    const char* Name;
    // Puts damage at the hive path before any registry call touches it.
    std::function<void(const QString& hive)> Damage;
    bool CanBeKeptAside; // a regular file; a folder in the hive's place is never moved
};

void PrintTo(const TDamageCase& value, std::ostream* out)
{
    *out << value.Name;
}

class DamagedHiveTest : public ::testing::TestWithParam<TDamageCase>
{
};

// A reader reports the damage and changes nothing; a writer keeps the damaged file aside, with a
// notice, and starts a new hive.
TEST_P(DamagedHiveTest, IsReportedAndNeverSetUpAfreshInPlace)
{
    const kg::test::TPrivatePlatformRoot root;
    const QString hive = UserHivePath();
    // Only the folder is made here. The hive file itself comes from Damage.
    ASSERT_TRUE(EnsureFolder(QFileInfo(hive).absolutePath(), 0700));
    GetParam().Damage(hive);
    // A snapshot of the damaged bytes, used to prove that reads leave the file untouched and that
    // the kept copy matches it.
    const QByteArray damaged = kg::test::ReadFile(hive);
    gNotices.clear();
    SetNoticeSink(&CollectNotice);

    TKey read;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, QStringLiteral("Software"), KEY_READ, &read), ERROR_BADDB);
    quint32 size = 0;
    // Querying the root handle directly fails the same way as opening a subkey.
    EXPECT_EQ(RegQueryValueEx(HKEY_CURRENT_USER, QStringLiteral("V"), nullptr, nullptr, &size), ERROR_BADDB);
    // The error text ends with a period, while the notice below does not.
    EXPECT_EQ(RegistryErrorText(ERROR_BADDB, HKEY_CURRENT_USER),
              QStringLiteral("the hive file at %1 is damaged.").arg(hive));
    EXPECT_EQ(kg::test::ReadFile(hive), damaged);
    // Two failing reads produce exactly one notice.
    EXPECT_EQ(gNotices, QStringList{QStringLiteral("the hive file at %1 is damaged").arg(hive)});

    TKey written;
    const LSTATUS created =
        Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), KEY_ALL_ACCESS, &written);
    // Kept copies sit beside the hive with a "damaged-" suffix, and only regular files are
    // counted.
    const QStringList aside =
        QDir(QFileInfo(hive).absolutePath()).entryList({QStringLiteral("user.hive.damaged-*")}, QDir::Files);
    // A damaged regular file is moved aside and a fresh 0600 hive is started in its place. Exactly
    // one copy holds the original bytes, and the last notice names both paths.
    if (GetParam().CanBeKeptAside) {
        ASSERT_EQ(created, ERROR_SUCCESS);
        EXPECT_EQ(SetString(written.Handle, QStringLiteral("V"), QStringLiteral("fresh")), ERROR_SUCCESS);
        EXPECT_EQ(Get(written.Handle, QStringLiteral("V")), Utf16Z(QStringLiteral("fresh")));
        EXPECT_EQ(ModeOf(hive), 0600u);
        ASSERT_EQ(aside.size(), 1) << aside.join(QLatin1Char(' ')).toStdString();
        const QString kept = QFileInfo(hive).absolutePath() + QLatin1Char('/') + aside.first();
        EXPECT_EQ(kg::test::ReadFile(kept), damaged);
        EXPECT_EQ(
            gNotices.last(),
            QStringLiteral("the hive file at %1 is damaged; it was kept as %2 and a new, empty hive was "
                           "started")
                .arg(hive, kept));
    } else {
        // A folder at the hive path is left where it is, nothing is kept aside, and the write also
        // fails with ERROR_BADDB.
        EXPECT_EQ(created, ERROR_BADDB);
        EXPECT_TRUE(QFileInfo(hive).isDir());
        EXPECT_TRUE(aside.isEmpty());
    }
    // Removes the sink so that later tests do not append to gNotices.
    SetNoticeSink(nullptr);
}

// A fixed-seed linear congruential sequence, keeping the top 8 bits of each state, gives the same
// bytes on every run.
QByteArray NoiseBytes(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 0x2545F491u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedHiveTest,
    ::testing::Values(
        TDamageCase{"RandomBytes", [](const QString& hive) { kg::test::WriteFile(hive, NoiseBytes(20000)); },
                    true},
        TDamageCase{"Truncated",
                    [](const QString& hive) {
                        // A real hive written by another process, then cut in half.
                        ASSERT_EQ(RunChild([] {
                                      // 200 keys with 300-character values grow the file well past
                                      // the size check below.
                                      for (int i = 0; i < 200; ++i) {
                                          TKey key;
                                          if (Create(HKEY_CURRENT_USER,
                                                     QStringLiteral("Software\\Filled\\K%1").arg(i),
                                                     KEY_ALL_ACCESS, &key) != ERROR_SUCCESS ||
                                              SetString(key.Handle, QStringLiteral("V"),
                                                        QString(300, QLatin1Char('v'))) != ERROR_SUCCESS)
                                              return 1;
                                      }
                                      return 0;
                                  }),
                                  0);
                        // The log and shared-memory files are removed, so the halved main file is
                        // all that remains.
                        QFile::remove(hive + QStringLiteral("-wal"));
                        QFile::remove(hive + QStringLiteral("-shm"));
                        QFile file(hive);
                        // More than 64 KiB guarantees that halving cuts away real content.
                        ASSERT_GT(file.size(), 65536);
                        ASSERT_TRUE(file.resize(file.size() / 2));
                    },
                    true},
        TDamageCase{"AnotherProgramsDatabase",
                    [](const QString& hive) {
                        // A valid SQLite file with another schema: the damage is the wrong
                        // contents, not corrupt bytes.
                        sqlite3* db = nullptr;
                        ASSERT_EQ(sqlite3_open(QFile::encodeName(hive).constData(), &db), SQLITE_OK);
                        ASSERT_EQ(sqlite3_exec(db,
                                               "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')",
                                               nullptr, nullptr, nullptr),
                                  SQLITE_OK);
                        sqlite3_close(db);
                    },
                    true},
        TDamageCase{"FolderInItsPlace", [](const QString& hive) { ASSERT_TRUE(QDir().mkpath(hive)); },
                    false}),
    [](const ::testing::TestParamInfo<TDamageCase>& info) { return std::string(info.param.Name); });

// An empty hive file (a creator that died before writing) is simply set up.
TEST(RegistryStoreTest, EmptyHiveFileIsSetUp)
{
    const kg::test::TPrivatePlatformRoot root;
    // A zero-length file at the hive path, as left by a creator that never wrote it.
    kg::test::WriteFile(UserHivePath(), QByteArray());
    TKey key;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // An empty file is set up in place and not treated as damage, so no copy is kept aside.
    EXPECT_TRUE(QDir(QFileInfo(UserHivePath()).absolutePath())
                    .entryList({QStringLiteral("user.hive.damaged-*")}, QDir::Files)
                    .isEmpty());
}

} // namespace
