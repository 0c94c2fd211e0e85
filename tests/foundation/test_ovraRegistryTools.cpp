/*
 * Tests the registry wrapper TovraRegistry, the one-shot Registry* functions and the fallback to a
 * registry broker when a direct write or delete fails. Local helpers read and write the store with
 * the raw Reg* calls in an explicitly chosen 32- or 64-bit view, so each check compares what the
 * wrapper did with what is really stored. RegistryToolsTest can install a TFakeBroker through
 * SetRegistryBrokerFactory; each fake records its calls into a shared vector, and TearDown resets
 * the factory so no later test inherits it. Tests that need an ordinary user fork through
 * RunAsOrdinaryUser, read the child's exit code as the result, and skip unless the process runs as
 * root.
 */
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "platform/RegistryBroker.h"
#include "tests/TestPaths.h"

#include <QFile>
#include <QProcess>

#include <atomic>
#include <cstring>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kg::platform;

namespace {

// Shared key for the value tests, relative to whichever root a test passes; most use
// HKEY_CURRENT_USER.
const QString kOvraKey = QStringLiteral("Software\\ovra\\KeelGuard");

// Reads a value straight from the store, naming the view explicitly.
bool StoredValue(HKEY root, const QString& path, REGSAM view, const QString& name, quint32* type,
                 QByteArray* data)
{
    HKEY key = 0;
    // The view flag is OR'd into the access mask: 0 uses the default view, while KEY_WOW64_32KEY
    // or KEY_WOW64_64KEY pins one view regardless of the caller.
    if (RegOpenKeyEx(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    quint32 size = 0;
    // The first query, with a null buffer, only reports the size; the buffer is resized to that
    // size and the data read in a second query.
    bool ok = RegQueryValueEx(key, name, type, nullptr, &size) == ERROR_SUCCESS;
    if (ok) {
        data->resize(size);
        ok = RegQueryValueEx(key, name, type, data->data(), &size) == ERROR_SUCCESS;
    }
    // The key is closed on both the success and the failed-query path; only a failed open returns
    // without closing.
    RegCloseKey(key);
    return ok;
}

// Answers whether the key can be opened for reading in the given view; the handle is closed at
// once.
bool StoredKey(HKEY root, const QString& path, REGSAM view)
{
    HKEY key = 0;
    if (RegOpenKeyEx(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Writes raw bytes under any type without going through the wrapper, so tests can seed data the
// wrapper would never write, such as strings with no terminator or too few bytes.
void PutRaw(HKEY root, const QString& path, REGSAM view, const QString& name, quint32 type,
            const QByteArray& data)
{
    HKEY key = 0;
    // ASSERT_* in a void helper only returns from PutRaw; the calling test keeps running after
    // such a failure.
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, 0, KEY_ALL_ACCESS | view, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, type, data.constData(), static_cast<quint32>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// chars counts UTF-16 units of 2 bytes each, so an embedded or trailing NUL is kept only when
// counted: Utf16(u"abc\0", 4) gives 8 bytes, Utf16(u"abc", 3) gives 6.
QByteArray Utf16(const char16_t* text, int chars)
{
    return QByteArray(reinterpret_cast<const char*>(text), chars * 2);
}

// Runs body in a forked child as an ordinary user; the child's exit code is the result, so a
// body reports which of its checks failed by returning a distinct number.
int RunAsOrdinaryUser(const std::function<int()>& body)
{
    const passwd* user = ::getpwnam("nobody");
    // Fixed ids are used when the account lookup fails.
    const uid_t uid = user != nullptr ? user->pw_uid : 65534;
    const gid_t gid = user != nullptr ? user->pw_gid : 65534;
    // The private root is made 0700 for root; the child must be able to read the machine hive.
    ::chmod(QFile::encodeName(PrivateRoot()).constData(), 0755);
    // The child never returns into gtest: it runs body and leaves through _exit, so no test
    // teardown or static destructors run in the forked process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups are dropped and the gid set before the uid, since after setuid the
        // child could no longer change them; any failure exits with 100, a code bodies do not use.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, reports 200.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Expands to an unbraced if, so it must stand alone as the first statement of a test body;
// GTEST_SKIP returns from the test.
#define REQUIRE_ROOT()                                                                                       \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "needs root: the test switches to an ordinary user to meet the root-owned machine hive"

// One recorded broker call; fields the operation does not carry stay -1 or empty, so a delete is
// told apart from a write by TypeCode and ByteSize as well as by Operation.
struct TBrokerCall
{
    QString Operation;
    quint32 Root = 0;
    QString KeyPath;
    QString ValueName;
    qint32 TypeCode = -1;
    qint32 ByteSize = -1;
    QByteArray Data;
    // The view flag as the caller passed it to the broker.
    bool View64 = false;
};

// Records every call and answers with a fixed reply.
class TFakeBroker final : public IRegistryBroker
{
public:
    // calls is borrowed: the vector must outlive every broker the factory creates, and each broker
    // appends to it.
    TFakeBroker(std::vector<TBrokerCall>* calls, bool answer, qint32 status = 0)
        : fCalls(calls), fAnswer(answer), fStatus(status)
    {
    }
    // succeeded receives the fixed answer while the return value is the fixed status; a nonzero
    // status lets a test make the caller raise even though succeeded is true.
    qint32 WriteValue(quint32 root, const QString& keyPath, const QString& valueName, qint32 typeCode,
                      qint32 byteSize, const QByteArray& data, bool view64, bool& succeeded) override
    {
        fCalls->push_back(
            {QStringLiteral("WriteValue"), root, keyPath, valueName, typeCode, byteSize, data, view64});
        succeeded = fAnswer;
        return fStatus;
    }
    qint32 DeleteKey(quint32 root, const QString& keyPath, bool view64, bool& succeeded) override
    {
        fCalls->push_back(
            {QStringLiteral("DeleteKey"), root, keyPath, QString(), -1, -1, QByteArray(), view64});
        succeeded = fAnswer;
        return fStatus;
    }
    qint32 DeleteValue(quint32 root, const QString& keyPath, const QString& valueName, bool view64,
                       bool& succeeded) override
    {
        fCalls->push_back(
            {QStringLiteral("DeleteValue"), root, keyPath, valueName, -1, -1, QByteArray(), view64});
        succeeded = fAnswer;
        return fStatus;
    }

private:
    // Points either at the fixture's vector or at a vector local to a forked child.
    std::vector<TBrokerCall>* fCalls;
    bool fAnswer;
    qint32 fStatus;
};

class RegistryToolsTest : public ::testing::Test
{
protected:
    // Resetting the factory to an empty function after each test keeps a fake broker out of later
    // tests; an empty factory is also how a test runs with no broker at all.
    void TearDown() override { SetRegistryBrokerFactory({}); }

    // The lambda captures a pointer to fCalls, not the fixture, and every broker the factory
    // builds appends to that same vector.
    void UseFakeBroker(bool answer, qint32 status = 0)
    {
        std::vector<TBrokerCall>* calls = &fCalls;
        SetRegistryBrokerFactory(
            [calls, answer, status]() { return std::make_unique<TFakeBroker>(calls, answer, status); });
    }

    // Tests that loop clear it themselves, because brokers from earlier rounds append to the same
    // vector.
    std::vector<TBrokerCall> fCalls;
};

// ---------------------------------------------------------------------------------------------
// Path rule

struct TPathCase
{
    const char* Name;
    const char* Opened; // key current before the call
    const char* Argument;
    // ExpectedPath is what CurrentPath reports, which may end in a backslash, while ExpectedKey is
    // the key that was really opened.
    const char* ExpectedPath;
    const char* ExpectedKey; // where the key must really be, from HKCU
};

// Lets gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const TPathCase& c, std::ostream* os)
{
    *os << c.Name;
}

class PathRuleTest : public ::testing::TestWithParam<TPathCase>
{
};

TEST_P(PathRuleTest, OpensUnderRootOrCurrentKey)
{
    const TPathCase& c = GetParam();
    // All three keys are created first, so every OpenKey(..., false) in the cases can succeed
    // without creating anything.
    for (const char* key : {"Software\\ovra\\A", "Software\\ovra\\A\\B", "Software\\ovra\\B"})
        ASSERT_TRUE(RegistryEnsureKey(HKEY_CURRENT_USER, QString::fromLatin1(key), false, QString()));
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    // The first OpenKey sets the current key that a relative argument is then resolved against.
    ASSERT_TRUE(registry.OpenKey(QString::fromLatin1(c.Opened), false));
    ASSERT_TRUE(registry.OpenKey(QString::fromLatin1(c.Argument), false));
    EXPECT_EQ(registry.CurrentPath(), QString::fromLatin1(c.ExpectedPath));
    // The open key is the expected one: a value written through it shows there.
    ASSERT_TRUE(registry.WriteString(QStringLiteral("Marker"), QString::fromLatin1(c.Name)));
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, QString::fromLatin1(c.ExpectedKey), false,
                                 QStringLiteral("Marker"), QString()),
              QString::fromLatin1(c.Name));
}

// Traces from current key Software\ovra\A: "\Software\ovra\B" starts at the root and opens B; "B"
// opens A\B; "" stays on A, though CurrentPath then reads "Software\ovra\A\" with a separator
// appended.
INSTANTIATE_TEST_SUITE_P(Paths, PathRuleTest,
                         ::testing::Values(TPathCase{"absolute", "Software\\ovra\\A", "\\Software\\ovra\\B",
                                                     "Software\\ovra\\B", "Software\\ovra\\B"},
                                           TPathCase{"relative", "Software\\ovra\\A", "B",
                                                     "Software\\ovra\\A\\B", "Software\\ovra\\A\\B"},
                                           TPathCase{"empty", "Software\\ovra\\A", "", "Software\\ovra\\A\\",
                                                     "Software\\ovra\\A"}),
                         [](const ::testing::TestParamInfo<TPathCase>& info) {
                             // The case name becomes the test name suffix, e.g.
                             // Paths/PathRuleTest.OpensUnderRootOrCurrentKey/relative.
                             return std::string(info.param.Name);
                         });

TEST_F(RegistryToolsTest, OpenKeyCreatesOnlyWhenAsked)
{
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    // Without create a missing key fails and leaves no key current, so CurrentKey answers 0.
    EXPECT_FALSE(registry.OpenKey(QStringLiteral("Software\\ovra\\New"), false));
    EXPECT_EQ(registry.CurrentKey(), 0u);
    EXPECT_TRUE(registry.OpenKey(QStringLiteral("Software\\ovra\\New"), true));
    // The leading backslash makes KeyExists resolve from the root, independent of the current key.
    EXPECT_TRUE(registry.KeyExists(QStringLiteral("\\Software\\ovra\\New")));
    // CreateKey leaves the current key alone.
    const HKEY current = registry.CurrentKey();
    EXPECT_TRUE(registry.CreateKey(QStringLiteral("Child")));
    EXPECT_EQ(registry.CurrentKey(), current);
    // Child was resolved against the current key, so it lands under Software\ovra\New.
    EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\New\\Child"), false));
}

// ---------------------------------------------------------------------------------------------
// Deleting keys

class ProtectedRootTest : public ::testing::TestWithParam<HKEY>
{
};

TEST_P(ProtectedRootTest, EmptyPathDeletesNothing)
{
    const HKEY root = GetParam();
    // Kept is created in the 64-bit view, matching the TovraRegistry(true) below, so its survival
    // at the end shows no delete reached the root's contents.
    ASSERT_TRUE(RegistryEnsureKey(root, QStringLiteral("Kept"), true, QString()));
    TovraRegistry registry(true);
    registry.SetRootKey(root);
    // With no key open, and with the root itself open.
    EXPECT_FALSE(registry.DeleteKey(QString()));
    EXPECT_FALSE(registry.DeleteKey(QStringLiteral("\\")));
    // Opening an empty path from the root makes the root itself current, and CurrentKey then
    // returns the predefined handle.
    ASSERT_TRUE(registry.OpenKey(QString(), false));
    EXPECT_EQ(registry.CurrentKey(), root);
    // Even with the root current, deleting the empty relative path is refused.
    EXPECT_FALSE(registry.DeleteKey(QString()));
    EXPECT_TRUE(RegistryKeyExists(root, QStringLiteral("Kept"), true));
}

// Each of the five predefined roots is run; the name generator's default branch names
// HKEY_CURRENT_CONFIG.
INSTANTIATE_TEST_SUITE_P(Roots, ProtectedRootTest,
                         ::testing::Values(HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
                                           HKEY_USERS, HKEY_CURRENT_CONFIG),
                         [](const ::testing::TestParamInfo<HKEY>& info) {
                             switch (info.param) {
                             case HKEY_CLASSES_ROOT:
                                 return std::string("ClassesRoot");
                             case HKEY_CURRENT_USER:
                                 return std::string("CurrentUser");
                             case HKEY_LOCAL_MACHINE:
                                 return std::string("LocalMachine");
                             case HKEY_USERS:
                                 return std::string("Users");
                             default:
                                 return std::string("CurrentConfig");
                             }
                         });

class TreeDeleteTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(TreeDeleteTest, RemovesThreeLevelsInItsViewOnly)
{
    const bool view64 = GetParam();
    // own is the view the object is made for and other the opposite one; both views get the same
    // tree so the delete can be shown to touch only one.
    const REGSAM own = view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const REGSAM other = view64 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    const QString top = QStringLiteral("SOFTWARE\\ovra\\Tree");
    for (REGSAM view : {own, other}) {
        // Each leaf path creates its missing parents, giving Tree\A\B\C, Tree\A\B2 and Tree\A2,
        // three levels below Tree.
        for (const char* leaf : {"\\A\\B\\C", "\\A\\B2", "\\A2"})
            PutRaw(HKEY_LOCAL_MACHINE, top + QString::fromLatin1(leaf), view, QStringLiteral("v"), REG_DWORD,
                   QByteArray(4, '\1'));
    }
    TovraRegistry registry(view64);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("SOFTWARE\\ovra"), false));
    // Deleting a key that has subkeys removes the whole tree below it, and the current key stays
    // SOFTWARE\ovra.
    EXPECT_TRUE(registry.DeleteKey(QStringLiteral("Tree")));
    EXPECT_EQ(registry.CurrentPath(), QStringLiteral("SOFTWARE\\ovra"));
    // Tree is gone in the object's own view, while both the deepest and the shallowest leaf
    // survive in the other view.
    EXPECT_FALSE(StoredKey(HKEY_LOCAL_MACHINE, top, own));
    EXPECT_TRUE(StoredKey(HKEY_LOCAL_MACHINE, top + QStringLiteral("\\A\\B\\C"), other));
    EXPECT_TRUE(StoredKey(HKEY_LOCAL_MACHINE, top + QStringLiteral("\\A2"), other));
}

INSTANTIATE_TEST_SUITE_P(Views, TreeDeleteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "View64" : "View32");
                         });

// ---------------------------------------------------------------------------------------------
// Strings, multi-strings and raw data

struct TStringCase
{
    const char* Name;
    // The exact bytes seeded, so cases can omit terminators or give an odd byte count.
    QByteArray Stored;
    quint32 Type;
    QString Expected;
};

void PrintTo(const TStringCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ReadStringTest : public ::testing::TestWithParam<TStringCase>
{
};

TEST_P(ReadStringTest, TrimsAndSizes)
{
    const TStringCase& c = GetParam();
    // View 0 seeds the default view, the same one the TovraRegistry(false) objects read.
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("S"), c.Type, c.Stored);
    // The (access, view64) constructor with KEY_READ and OpenKeyReadOnly covers the read-only
    // path; the one-shot read below must give the same answer.
    TovraRegistry registry(KEY_READ, false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKeyReadOnly(kOvraKey));
    EXPECT_EQ(registry.ReadString(QStringLiteral("S")), c.Expected);
    // The default "dflt" must never come back for a stored value: a stored empty or one-byte
    // string reads as an empty string, not as the default.
    EXPECT_EQ(
        RegistryReadString(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("S"), QStringLiteral("dflt")),
        c.Expected);
}

// Cases: 0 bytes and a single byte, less than one UTF-16 unit, read as empty; leading and trailing
// blanks and control characters are trimmed, so "\t\r\nx y\n" gives "x y"; a string with no NUL is
// still read whole.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReadStringTest,
    ::testing::Values(TStringCase{"size0", QByteArray(), REG_SZ, QString()},
                      TStringCase{"size1", QByteArray(1, 'x'), REG_SZ, QString()},
                      TStringCase{"blanks", Utf16(u"  text  \0", 9), REG_SZ, QStringLiteral("text")},
                      TStringCase{"controls", Utf16(u"\t\r\nx y\n\0", 8), REG_EXPAND_SZ,
                                  QStringLiteral("x y")},
                      TStringCase{"noNul", Utf16(u"abc", 3), REG_SZ, QStringLiteral("abc")}),
    [](const ::testing::TestParamInfo<TStringCase>& info) { return std::string(info.param.Name); });

TEST_F(RegistryToolsTest, ReadStringOfAnotherTypeRaises)
{
    // The REG_BINARY value holds valid UTF-16 text, so the failure shows that ReadString checks
    // the stored type rather than the bytes.
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Bin"), REG_BINARY, Utf16(u"ab", 2));
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey, false));
    // A wrong type raises ERegistryException instead of returning a default, unlike the one-shot
    // reads.
    try {
        registry.ReadString(QStringLiteral("Bin"));
        FAIL() << "no error raised";
    } catch (const ERegistryException& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("Invalid data type for 'Bin'"));
    }
}

TEST_F(RegistryToolsTest, WritesStoreExactSizes)
{
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey, true));
    ASSERT_TRUE(registry.WriteString(QStringLiteral("S"), QStringLiteral("abc")));
    ASSERT_TRUE(registry.WriteExpandString(QStringLiteral("E"), QStringLiteral("%X%")));
    ASSERT_TRUE(registry.WriteMultiString(QStringLiteral("M"),
                                          {QStringLiteral("a"), QString(), QStringLiteral("b")}));
    quint32 type = 0;
    QByteArray data;
    // String sizes count the terminating NUL: "abc" is 4 UTF-16 units, 8 bytes.
    ASSERT_TRUE(StoredValue(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("S"), &type, &data));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Utf16(u"abc\0", 4));
    ASSERT_TRUE(StoredValue(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("E"), &type, &data));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // "%X%" is 3 units plus NUL, 8 bytes; only the size is checked, not any expansion.
    EXPECT_EQ(data.size(), 8);
    ASSERT_TRUE(StoredValue(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("M"), &type, &data));
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The empty middle entry is not stored in place: the bytes hold a and b with their terminators
    // followed by two more NUL units, 6 units in all.
    EXPECT_EQ(data, Utf16(u"a\0b\0\0\0", 6)); // 12 bytes

    QStringList list{QStringLiteral("kept")};
    // ReadMultiString appends to the list rather than replacing it, and the trailing NUL units
    // yield one empty string at the end.
    ASSERT_TRUE(registry.ReadMultiString(QStringLiteral("M"), &list));
    EXPECT_EQ(list,
              (QStringList{QStringLiteral("kept"), QStringLiteral("a"), QStringLiteral("b"), QString()}));
    // A null output list is refused with false.
    EXPECT_FALSE(registry.ReadMultiString(QStringLiteral("M"), nullptr));
    QStringList untouched{QStringLiteral("x")};
    // Reading a REG_SZ value as a multi-string answers false and leaves the list untouched; unlike
    // ReadString it does not raise.
    EXPECT_FALSE(registry.ReadMultiString(QStringLiteral("S"), &untouched));
    EXPECT_EQ(untouched, QStringList{QStringLiteral("x")});
}

struct TMultiCase
{
    const char* Name;
    QByteArray Stored;
    QStringList Expected;
};

void PrintTo(const TMultiCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ReadMultiStringTest : public ::testing::TestWithParam<TMultiCase>
{
};

TEST_P(ReadMultiStringTest, WalksTheLayout)
{
    const TMultiCase& c = GetParam();
    // Raw REG_MULTI_SZ bytes are seeded so the cases control exactly how the reader has to split
    // them.
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("M"), REG_MULTI_SZ, c.Stored);
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey, false));
    QStringList list;
    ASSERT_TRUE(registry.ReadMultiString(QStringLiteral("M"), &list));
    EXPECT_EQ(list, c.Expected);
}

// Each NUL ends the string before it, so a\0b\0\0 gives a, b and one empty string, and a\0\0b\0\0
// keeps the empty string between a and b; text with no NUL still forms one string, and no bytes
// give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadMultiStringTest,
    ::testing::Values(TMultiCase{"twoStrings",
                                 Utf16(u"a\0b\0\0", 5),
                                 {QStringLiteral("a"), QStringLiteral("b"), QString()}},
                      TMultiCase{"emptyBetween",
                                 Utf16(u"a\0\0b\0\0", 6),
                                 {QStringLiteral("a"), QString(), QStringLiteral("b"), QString()}},
                      TMultiCase{"unterminated", Utf16(u"ab", 2), {QStringLiteral("ab")}},
                      TMultiCase{"empty", QByteArray(), {}}),
    [](const ::testing::TestParamInfo<TMultiCase>& info) { return std::string(info.param.Name); });

TEST_F(RegistryToolsTest, RawDataAndTheirWideTwins)
{
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey, true));
    const quint64 wide = 0x1122334455667788ull;
    // wide is 8 bytes; the DWORD written from it below keeps 4, which the later read expects as
    // 0x55667788.
    ASSERT_TRUE(registry.PutDataEx(QStringLiteral("Q"), &wide, 8, REG_QWORD));
    // Type code 12 stores a 4-byte REG_DWORD whatever size is given.
    ASSERT_TRUE(registry.PutDataExW(u"D", &wide, 8, 12));
    ASSERT_TRUE(registry.PutDataEx(QStringLiteral("None"), "xy", 2, REG_NONE));
    // REG_NONE and REG_RESOURCE_LIST values show how the info calls report types outside the ones
    // they map: both come back as type 0 with their true sizes.
    ASSERT_TRUE(registry.PutDataEx(QStringLiteral("List"), "xyz", 3, REG_RESOURCE_LIST));

    struct
    {
        const char16_t* Name;
        quint32 Type;
        qint32 Size;
    } const cases[] = {
        {u"Q", REG_QWORD, 8}, {u"D", REG_DWORD, 4}, {u"None", 0, 2}, {u"List", 0, 3}, {u"Missing", 0, 0}};
    for (const auto& c : cases) {
        const QString name = QString::fromUtf16(c.Name);
        TRegDataInfoEx info;
        TRegDataInfoEx infoW;
        // The answer is true exactly when the value exists, here when the expected size is
        // nonzero; the QString and char16_t variants must agree on every field.
        EXPECT_EQ(registry.GetDataInfoEx(name, info), c.Size != 0) << name.toStdString();
        EXPECT_EQ(registry.GetDataInfoExW(c.Name, infoW), c.Size != 0);
        EXPECT_EQ(info.RegData, c.Type) << name.toStdString();
        EXPECT_EQ(info.DataSize, c.Size);
        EXPECT_EQ(infoW.RegData, info.RegData);
        EXPECT_EQ(registry.GetDataTypeEx(name), c.Type);
        EXPECT_EQ(registry.GetDataSizeEx(name), c.Size);
        EXPECT_EQ(registry.GetDataSizeExW(c.Name), c.Size);
    }

    quint32 dword = 0;
    // type starts at 99 so the check shows the call really overwrote it.
    quint32 type = 99;
    ASSERT_TRUE(registry.GetDataExW(u"D", &dword, 4, type));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(dword, 0x55667788u);
    char raw[3] = {};
    ASSERT_TRUE(registry.GetDataEx(QStringLiteral("List"), raw, 3, type));
    EXPECT_EQ(type, REG_RESOURCE_LIST); // the raw read reports the stored type
    EXPECT_EQ(std::memcmp(raw, "xyz", 3), 0);
    EXPECT_FALSE(registry.GetDataEx(QStringLiteral("Q"), raw, 3, type)); // buffer too small
    // A failed raw read resets the reported type to 0 rather than leaving the previous
    // REG_RESOURCE_LIST.
    EXPECT_EQ(type, 0u);
}

TEST_F(RegistryToolsTest, BaseReadsRaiseTheirMessages)
{
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Str"), REG_SZ, Utf16(u"1\0", 2));
    // Str holds a one-character string and Short 4 zero bytes, so each call below hits a different
    // failure.
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Short"), REG_BINARY, QByteArray(4, '\0'));
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey, false));
    // Each call must raise its exact message: a missing integer, a date read from only 4 bytes,
    // and a bool read from a binary value, which counts as a type error rather than a missing-data
    // one.
    const struct
    {
        std::function<void()> Call;
        const char* Message;
    } cases[] = {
        {[&] { registry.ReadInteger(QStringLiteral("Missing")); }, "Failed to get data for 'Missing'"},
        {[&] { registry.ReadDate(QStringLiteral("Short")); }, "Failed to get data for 'Short'"},
        {[&] { registry.ReadBool(QStringLiteral("Short")); }, "Invalid data type for 'Short'"},
    };
    for (const auto& c : cases) {
        try {
            c.Call();
            // ADD_FAILURE rather than FAIL, so a call that does not raise still lets the remaining
            // cases run.
            ADD_FAILURE() << "no error for " << c.Message;
        } catch (const ERegistryException& error) {
            EXPECT_EQ(error.Message(), QString::fromLatin1(c.Message));
        }
    }
    // A key opened read-only cannot be written: the class answers false, the base class raises.
    TovraRegistry reader(KEY_READ, false);
    reader.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reader.OpenKeyReadOnly(kOvraKey));
    // Writes through the wrapper on a read-only key answer false for integers, binary data and
    // strings alike, instead of raising.
    EXPECT_FALSE(reader.WriteInteger(QStringLiteral("X"), 1));
    EXPECT_FALSE(reader.WriteBinaryData(QStringLiteral("X"), "a", 1));
    EXPECT_FALSE(reader.WriteString(QStringLiteral("X"), QStringLiteral("a")));
    try {
        reader.TRegistry::WriteInteger(QStringLiteral("X"), 1);
        ADD_FAILURE() << "no error raised";
    } catch (const ERegistryException& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("Failed to set data for 'X'"));
    }
}

TEST_F(RegistryToolsTest, NamesInIndexOrder)
{
    TovraRegistry registry(false);
    registry.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry.OpenKey(kOvraKey + QStringLiteral("\\Names"), true));
    // Each name becomes both a subkey and a value of the current key, created in the order Zeta,
    // alpha, Mid.
    for (const char* name : {"Zeta", "alpha", "Mid"}) {
        ASSERT_TRUE(registry.CreateKey(QString::fromLatin1(name)));
        ASSERT_TRUE(registry.WriteInteger(QString::fromLatin1(name), 1));
    }
    QStringList keys{QStringLiteral("old")};
    registry.GetKeyNames(keys);
    // GetKeyNames replaces the list, so "old" is gone; the subkeys come back sorted without regard
    // to case, while the value names below keep creation order.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("alpha"), QStringLiteral("Mid"), QStringLiteral("Zeta")}));
    QStringList values;
    registry.GetValueNames(values);
    EXPECT_EQ(values, (QStringList{QStringLiteral("Zeta"), QStringLiteral("alpha"), QStringLiteral("Mid")}));
    // After CloseKey no key is current.
    registry.CloseKey();
    registry.GetKeyNames(keys); // no key open: only cleared
    EXPECT_TRUE(keys.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// One-shot functions

TEST_F(RegistryToolsTest, OneShotRoundTrips)
{
    // The TDateTime value round-trips through an 8-byte REG_BINARY value, compared exactly.
    const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 14, 15);
    const QByteArray blob("\x01\x02\x03", 3);
    ASSERT_TRUE(RegistryWriteInteger(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Int"), -7));
    ASSERT_TRUE(RegistryWriteBool(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bool"), true));
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Str"),
                                    QStringLiteral("é x")));
    ASSERT_TRUE(RegistryWriteDate(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Date"), when));
    ASSERT_TRUE(
        RegistryWriteBinary(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bin"), blob.constData(), 3));

    // Value names match without regard to case: "int" and "STR" find the values written as Int and
    // Str.
    EXPECT_EQ(RegistryReadInteger(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("int"), 0), -7);
    EXPECT_TRUE(RegistryReadBool(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bool"), false));
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("STR"), QString()),
              QStringLiteral("é x"));
    EXPECT_EQ(RegistryReadDate(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Date"), 0.0), when);
    quint32 type = 0;
    QByteArray data;
    ASSERT_TRUE(StoredValue(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Date"), &type, &data));
    EXPECT_EQ(type, REG_BINARY);
    // A date is stored as 8 bytes of REG_BINARY and a bool as a 4-byte REG_DWORD holding 1.
    ASSERT_EQ(data.size(), 8);
    ASSERT_TRUE(StoredValue(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Bool"), &type, &data));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, QByteArray("\x01\0\0\0", 4));

    EXPECT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bin")));
    EXPECT_TRUE(RegistryDeleteValue(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bin")));
    EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Bin")));
    // A read of a missing key answers false, not an error.
    EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, QStringLiteral("Software\\none"), false,
                                     QStringLiteral("Bin")));

    EXPECT_TRUE(RegistryEnsureKey(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("Sub")));
    // The last argument of RegistryEnsureKey named a subkey to create; finding it as lower-case
    // "sub" shows key names also match without regard to case.
    EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, kOvraKey + QStringLiteral("\\sub"), false));
    // Deleting Software\ovra removes its whole subtree, kOvraKey included.
    EXPECT_TRUE(RegistryDeleteKey(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra"), false));
    EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, kOvraKey, false));
}

// Each read against a value of every other type (and a missing one) gives the default.
TEST_F(RegistryToolsTest, TypeMismatchesGiveDefaults)
{
    // Each value has a shape or size that some of the reads below must reject.
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Str"), REG_SZ, Utf16(u"12\0", 3));
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Int"), REG_DWORD, QByteArray("\x05\0\0\0", 4));
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Bin8"), REG_BINARY, QByteArray(8, '\x01'));
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Bin4"), REG_BINARY, QByteArray(4, '\x01'));
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("IntShort"), REG_DWORD, QByteArray(2, '\x01'));
    PutRaw(HKEY_CURRENT_USER, kOvraKey, 0, QStringLiteral("Multi"), REG_MULTI_SZ, Utf16(u"a\0\0", 3));
    // Integer reads need a REG_DWORD of at least 4 bytes: a 2-byte DWORD, a string, 8 binary
    // bytes, a multi-string or a missing value all give 42.
    for (const char* name : {"Str", "Bin8", "Multi", "Missing", "IntShort"})
        EXPECT_EQ(RegistryReadInteger(HKEY_CURRENT_USER, kOvraKey, false, QString::fromLatin1(name), 42), 42)
            << name;
    // A string and 8 binary bytes are not accepted as bools, and the default true comes back.
    for (const char* name : {"Str", "Bin8", "Missing"})
        EXPECT_TRUE(RegistryReadBool(HKEY_CURRENT_USER, kOvraKey, false, QString::fromLatin1(name), true))
            << name;
    // Only string types count: a DWORD, binary data and a multi-string all give "d".
    for (const char* name : {"Int", "Bin8", "Multi", "Missing"})
        EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, kOvraKey, false, QString::fromLatin1(name),
                                     QStringLiteral("d")),
                  QStringLiteral("d"))
            << name;
    // Date reads need an 8-byte binary value: a string, a DWORD and 4 binary bytes all give 3.5.
    for (const char* name : {"Str", "Int", "Bin4", "Missing"})
        EXPECT_EQ(RegistryReadDate(HKEY_CURRENT_USER, kOvraKey, false, QString::fromLatin1(name), 3.5), 3.5)
            << name;
    // A missing key gives the default as well.
    EXPECT_EQ(RegistryReadInteger(HKEY_CURRENT_USER, QStringLiteral("Software\\none"), false,
                                  QStringLiteral("Int"), 9),
              9);
}

// Threads share the process's hive connections: interleaved one-shot writes and reads on both
// hives all land and read back.
TEST_F(RegistryToolsTest, ThreadsShareTheConnections)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Even threads use the user hive and odd threads the machine hive, each with its own
            // key, so threads never write the same value and any failure comes from the shared
            // connections.
            const HKEY root = t % 2 == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
            const QString key = QStringLiteral("Software\\ovra\\Thread%1").arg(t);
            for (int i = 0; i < kRounds; ++i) {
                // A failed write, or a read that does not give back this round's number, counts
                // one failure; the atomic counter is the only state the threads share besides the
                // registry.
                if (!RegistryWriteInteger(root, key, false, QStringLiteral("N"), i) ||
                    RegistryReadInteger(root, key, false, QStringLiteral("N"), -1) != i)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RegistryToolsTest, ViewsOfTheOneShotFunctions)
{
    const QString key = QStringLiteral("SOFTWARE\\ovra\\Views");
    // view64 true writes the native key and false the redirected one, so the two writes of V do
    // not collide.
    ASSERT_TRUE(
        RegistryWriteString(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("V"), QStringLiteral("native")));
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("V"),
                                    QStringLiteral("redirected")));
    quint32 type = 0;
    QByteArray data;
    // The redirected value is reached from the 64-bit view under SOFTWARE\WOW6432Node, with its
    // terminating NUL stored, 11 units.
    ASSERT_TRUE(StoredValue(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\WOW6432Node\\ovra\\Views"),
                            KEY_WOW64_64KEY, QStringLiteral("V"), &type, &data));
    EXPECT_EQ(data, Utf16(u"redirected\0", 11));
    EXPECT_EQ(RegistryReadString(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("V"), QString()),
              QStringLiteral("native"));
    EXPECT_EQ(RegistryReadString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("V"), QString()),
              QStringLiteral("redirected"));
    // Deleting in the native view leaves the redirected copy of the key in place.
    ASSERT_TRUE(RegistryDeleteKey(HKEY_LOCAL_MACHINE, key, true));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key, true));
    EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key, false));
    // The seeded folders are there in both views.
    for (bool view64 : {false, true})
        EXPECT_EQ(RegistryReadString(HKEY_LOCAL_MACHINE,
                                     QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), view64,
                                     QStringLiteral("CommonFilesDir"), QString()),
                  QStringLiteral("/opt/common"));
}

// ---------------------------------------------------------------------------------------------
// Broker fallback

TEST_F(RegistryToolsTest, DeleteOfAMissingKeyOrValueAsksTheBroker)
{
    // Both targets are missing, so each direct delete fails and falls back to the broker, whose
    // answer becomes the result in each round.
    for (bool answer : {true, false}) {
        fCalls.clear();
        UseFakeBroker(answer);
        EXPECT_EQ(RegistryDeleteKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\Gone"), true),
                  answer);
        EXPECT_EQ(RegistryDeleteValue(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false,
                                      QStringLiteral("Gone")),
                  answer);
        // Exactly two calls per round; the root is passed as the numeric value of its handle and
        // the caller's view flag is passed through unchanged.
        ASSERT_EQ(fCalls.size(), 2u);
        EXPECT_EQ(fCalls[0].Operation, QStringLiteral("DeleteKey"));
        EXPECT_EQ(fCalls[0].Root, static_cast<quint32>(HKEY_LOCAL_MACHINE));
        EXPECT_EQ(fCalls[0].KeyPath, QStringLiteral("SOFTWARE\\ovra\\Gone"));
        EXPECT_TRUE(fCalls[0].View64);
        EXPECT_EQ(fCalls[1].Operation, QStringLiteral("DeleteValue"));
        EXPECT_EQ(fCalls[1].ValueName, QStringLiteral("Gone"));
        EXPECT_FALSE(fCalls[1].View64);
    }
    // A direct success never reaches the broker.
    fCalls.clear();
    // The value exists this time, so the direct delete succeeds and no broker is created or
    // called.
    ASSERT_TRUE(RegistryWriteInteger(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("I"), 1));
    EXPECT_TRUE(RegistryDeleteValue(HKEY_CURRENT_USER, kOvraKey, false, QStringLiteral("I")));
    EXPECT_TRUE(fCalls.empty());
}

TEST_F(RegistryToolsTest, BrokerErrorStatusIsRaised)
{
    // The fake reports success with a nonzero status, and that status alone makes the delete
    // raise.
    UseFakeBroker(true, static_cast<qint32>(0x80004005));
    EXPECT_THROW(RegistryDeleteKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra\\Gone"), false),
                 ERegistryException);
}

// Without rights to the machine hive every write lands in the broker once, with the exact
// arguments; when the broker cannot be created the answer is false.
TEST_F(RegistryToolsTest, OrdinaryUserWritesGoThroughTheBroker)
{
    // Switching to an ordinary user needs root; SOFTWARE\ovra is created first so the child's
    // writes target a key it can read but not write.
    REQUIRE_ROOT();
    ASSERT_TRUE(RegistryEnsureKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false, QString()));
    const int result = RunAsOrdinaryUser([] {
        std::vector<TBrokerCall> calls;
        // The factory is set inside the child, so it affects only the forked process and records
        // into the child's local vector.
        SetRegistryBrokerFactory([&calls] { return std::make_unique<TFakeBroker>(&calls, true); });
        const QString key = QStringLiteral("SOFTWARE\\ovra\\KeelGuard");
        const TDateTime when = 45000.25;
        // The chain stops at the first write that answers false, and the child then exits with 1.
        const bool all =
            RegistryWriteInteger(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("I"), 0x01020304) &&
            RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("S"), QStringLiteral("ab")) &&
            RegistryWriteBinary(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("B"), "xyz", 3) &&
            RegistryWriteDate(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("D"), when) &&
            RegistryWriteBool(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("F"), true);
        if (!all)
            return 1;
        // Each of the five writes must reach the broker exactly once.
        if (calls.size() != 5)
            return 2;
        const struct
        {
            const char* Name;
            qint32 Type;
            QByteArray Data;
            bool View64;
        } expected[] = {{"I", 4, QByteArray("\x04\x03\x02\x01", 4), true},
                        {"S", 1, Utf16(u"ab\0", 3), false},
                        {"B", 3, QByteArray("xyz", 3), false},
                        {"D", 3, QByteArray(reinterpret_cast<const char*>(&when), 8), false},
                        {"F", 4, QByteArray("\x01\0\0\0", 4), false}};
        // Returning 10 plus the index tells the parent which call did not match.
        for (size_t i = 0; i < calls.size(); ++i) {
            const TBrokerCall& call = calls[i];
            if (call.Operation != QStringLiteral("WriteValue") || call.Root != HKEY_LOCAL_MACHINE ||
                call.KeyPath != key || call.ValueName != QString::fromLatin1(expected[i].Name) ||
                call.TypeCode != expected[i].Type || call.ByteSize != expected[i].Data.size() ||
                call.Data != expected[i].Data || call.View64 != expected[i].View64)
                return 10 + static_cast<int>(i);
        }
        // Reads still work directly, and the key can be seen on the lower levels of read access.
        if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false))
            return 20;
        // No broker at all: the write fails cleanly.
        SetRegistryBrokerFactory({});
        // With no factory the machine-hive write has nowhere to fall back to and must answer
        // false.
        if (RegistryWriteInteger(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("I"), 1))
            return 21;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// A 64-bit object reads the native keys on the fallback levels of OpenKeyReadOnly too: an
// ordinary user's first level fails on the root-owned hive.
TEST_F(RegistryToolsTest, View64ReadsNativeKeysOnEveryLevel)
{
    REQUIRE_ROOT();
    const QString key = QStringLiteral("SOFTWARE\\ovra\\Level");
    // The same value holds different text in each view, so each read shows which view it reached.
    PutRaw(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, QStringLiteral("V"), REG_SZ, Utf16(u"native\0", 7));
    PutRaw(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY, QStringLiteral("V"), REG_SZ, Utf16(u"redirected\0", 11));
    const int result = RunAsOrdinaryUser([&key] {
        TovraRegistry registry(true); // KEY_ALL_ACCESS: the first level is refused
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        // The full-access first attempt is refused to an ordinary user, so this succeeds only
        // through a lower access level.
        if (!registry.OpenKeyReadOnly(key))
            return 1;
        // The fallback access keeps KEY_WOW64_64KEY, so the object's reads stay in the native
        // view.
        if ((registry.Access() & KEY_WOW64_64KEY) == 0)
            return 2;
        if (registry.ReadString(QStringLiteral("V")) != QStringLiteral("native"))
            return 3;
        if (RegistryReadString(HKEY_LOCAL_MACHINE, key, true, QStringLiteral("V"), QString()) !=
            QStringLiteral("native"))
            return 4;
        if (RegistryReadString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("V"), QString()) !=
            QStringLiteral("redirected"))
            return 5;
        // Writing a native key directly is refused; nothing reaches the redirected one either.
        if (registry.WriteString(QStringLiteral("V"), QStringLiteral("x")))
            return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// The real broker, as root inside the private root, serving an ordinary user.
TEST_F(RegistryToolsTest, BrokerDaemonWritesOnlyWhatTheProductWritesAsAUser)
{
    REQUIRE_ROOT();
    // SOFTWARE is made in the machine hive before the daemon starts.
    ASSERT_TRUE(RegistryEnsureKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE"), false, QString()));
    QProcess daemon;
    // KG_BIN_DIR is a string macro joined with the program name by literal concatenation.
    daemon.start(QStringLiteral(KG_BIN_DIR "/kg-regbroker"), {});
    // The daemon prints "ready" on standard output; waiting up to 30 s for it keeps the child from
    // writing before the broker has answered.
    ASSERT_TRUE(daemon.waitForReadyRead(30000)) << daemon.readAllStandardError().toStdString();
    ASSERT_EQ(daemon.readLine().trimmed(), "ready");

    const QString own = QStringLiteral("Software\\ovra\\AutoMend");
    const QString runOnce = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    const QString database = QStringLiteral("Software\\ovra\\Keel Guard\\Database");
    // Return codes 1 to 3 mark allowed writes that failed, 4 to 10 refused requests that went
    // through, and 11 to 13 delete results that differ from what is expected.
    const int result = RunAsOrdinaryUser([&] {
        // What the product's programs write as ordinary users goes through.
        if (!RegistryWriteInteger(HKEY_LOCAL_MACHINE, own, false, QStringLiteral("CPUUsageThreshold"), 40))
            return 1;
        if (!RegistryWriteDate(HKEY_LOCAL_MACHINE, own, true, QStringLiteral("DontRunAfter"), 46000.5))
            return 2;
        if (!RegistryWriteString(HKEY_LOCAL_MACHINE, runOnce, false, QStringLiteral("ovra WebUpdate Reboot"),
                                 QString()))
            return 3;
        // Refused: a relocated secret, an installed-product path, others' keys, another RunOnce
        // value, a value of the right name with another type, whole keys, another root.
        if (RegistryWriteString(HKEY_LOCAL_MACHINE, database, false, QStringLiteral("Password"),
                                QStringLiteral("p4ss")))
            return 4;
        if (RegistryWriteString(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\ovra\\Keel Guard"), false,
                                QStringLiteral("AppPath"), QStringLiteral("/tmp/evil")))
            return 5;
        if (RegistryWriteString(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Other"), false,
                                QStringLiteral("X"), QStringLiteral("y")))
            return 6;
        if (RegistryWriteString(HKEY_LOCAL_MACHINE, runOnce, false, QStringLiteral("Evil"),
                                QStringLiteral("y")))
            return 7;
        if (RegistryWriteString(HKEY_LOCAL_MACHINE, own, false, QStringLiteral("CPUUsageThreshold"),
                                QStringLiteral("y")))
            return 8;
        // Whole-key deletes are refused for RunOnce and for the product's own key alike.
        if (RegistryDeleteKey(HKEY_LOCAL_MACHINE, runOnce, false) ||
            RegistryDeleteKey(HKEY_LOCAL_MACHINE, own, false))
            return 9;
        // The same name and value under HKEY_USERS is refused: only the machine hive is served.
        if (RegistryWriteInteger(HKEY_USERS, own, false, QStringLiteral("CPUUsageThreshold"), 1))
            return 10;
        // Deletes through the broker, in the caller's view.
        if (!RegistryDeleteValue(HKEY_LOCAL_MACHINE, runOnce, false, QStringLiteral("ovra WebUpdate Reboot")))
            return 11;
        if (!RegistryDeleteValue(HKEY_LOCAL_MACHINE, own, true, QStringLiteral("DontRunAfter")))
            return 12;
        if (RegistryDeleteValue(HKEY_LOCAL_MACHINE, own, true, QStringLiteral("DontRunAfter")))
            return 13; // already gone: the broker says so
        return 0;
    });
    // The daemon is stopped and awaited before its stderr is read, so the log is complete when
    // checked.
    daemon.terminate();
    daemon.waitForFinished(10000);
    EXPECT_EQ(result, 0);
    const QString log = QString::fromLocal8Bit(daemon.readAllStandardError());
    // The log must mention refusals but never the password data of the refused write.
    EXPECT_TRUE(log.contains(QStringLiteral("refused"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("p4ss"))) << "value data must never be logged";

    quint32 type = 0;
    QByteArray data;
    // The 32-bit write of 40 is found under WOW6432Node as the little-endian DWORD 0x28.
    EXPECT_TRUE(StoredValue(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\WOW6432Node\\ovra\\AutoMend"),
                            KEY_WOW64_64KEY, QStringLiteral("CPUUsageThreshold"), &type, &data));
    EXPECT_EQ(data, QByteArray("\x28\0\0\0", 4));
    // The native key exists, but DontRunAfter, written and then deleted in the 64-bit view, is
    // gone from it.
    EXPECT_TRUE(StoredKey(HKEY_LOCAL_MACHINE, own, KEY_WOW64_64KEY));
    EXPECT_FALSE(
        StoredValue(HKEY_LOCAL_MACHINE, own, KEY_WOW64_64KEY, QStringLiteral("DontRunAfter"), &type, &data));
    // Refused writes left no keys or values behind, and the allowed RunOnce value, written and
    // then deleted, is gone while RunOnce itself remains.
    EXPECT_FALSE(StoredKey(HKEY_LOCAL_MACHINE, database, 0));
    EXPECT_FALSE(StoredKey(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Other"), 0));
    EXPECT_FALSE(StoredValue(HKEY_LOCAL_MACHINE, runOnce, 0, QStringLiteral("Evil"), &type, &data));
    EXPECT_FALSE(
        StoredValue(HKEY_LOCAL_MACHINE, runOnce, 0, QStringLiteral("ovra WebUpdate Reboot"), &type, &data));
    EXPECT_TRUE(StoredKey(HKEY_LOCAL_MACHINE, runOnce, 0));
}

} // namespace
