/*
 * Tests when a shared machine folder is accepted: the verdict and wording of SharedFolderProblem
 * for folders of various owners, modes and kinds, and the mode EnsureSharedFolder gives a folder
 * it creates. They also cover named objects declining a base folder another user made, and how the
 * product group and its members are read from the group file. Each test works in a fresh
 * TPrivatePlatformRoot, under which MachinePath places machine paths. Tests that hand folders to
 * other users skip unless run as root. Notices go through SetNoticeSink into gNotices.
 */
#include "platform/FolderTrust.h"
#include "platform/NamedObjects.h"
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kg::platform;
using kg::test::cOtherUid;
using kg::test::cPosedProductGid;

namespace {

// Expands to a bare if statement, so it belongs at the top of a test body; GTEST_SKIP returns from
// that test.
#define REQUIRE_ROOT()                                                                                       \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "needs root: the folders must belong to other users"

// Filled through SetNoticeSink; the test that reads it clears it first and detaches the sink
// afterwards.
QStringList gNotices;

void CollectNotice(const QString& text)
{
    gNotices.append(text);
}

// The mode is set after chown so the final bits are exactly mode, whatever mkpath and the umask
// left. ASSERT in a void helper returns only from the helper, so the calling test goes on after a
// failure here.
void MakeFolder(const QString& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_TRUE(QDir().mkpath(path));
    const QByteArray native = QFile::encodeName(path);
    ASSERT_EQ(::chown(native.constData(), uid, gid), 0);
    ASSERT_EQ(::chmod(native.constData(), mode), 0);
}

// One laid-out folder and the verdict expected for it; PoseGroup makes the product group exist
// first, which switches the expected ownership text.
struct TFolderCase
{
    const char* Name;
    bool PoseGroup;
    std::function<void(const QString& folder)> Lay; // lays out the folder to check
    const char* Problem;                            // nullptr: trusted; else part of the reason
};

// Lets gtest print a case by its Name in failure messages.
void PrintTo(const TFolderCase& value, std::ostream* out)
{
    *out << value.Name;
}

class SharedFolderCheck : public ::testing::TestWithParam<TFolderCase>
{
};

// A folder anyone but root could change is refused, with a reason naming it, its owner and mode
// and what was expected; the ones the package lays out (and the platform makes) are trusted.
TEST_P(SharedFolderCheck, RefusesWhatAnotherUserCouldChange)
{
    REQUIRE_ROOT();
    const TFolderCase& c = GetParam();
    const kg::test::TPrivatePlatformRoot root;
    if (c.PoseGroup)
        kg::test::PoseProductGroup();
    const QString folder = MachinePath(QStringLiteral("/var/lib/shared"));
    // The parent must exist before Lay runs, because ParentOfAnotherUser chowns it and mkpath then
    // only adds the last folder.
    ASSERT_TRUE(EnsureFolder(MachinePath(QStringLiteral("/var/lib"))));
    c.Lay(folder);
    // The two modes are the grouped one and the plain one: with the product group posed, the
    // reason names mode 2770, else mode 1777, as checked below.
    const QString problem = SharedFolderProblem({folder, 02770, 01777});
    // No expected fragment means the folder must pass with an empty reason.
    if (c.Problem == nullptr) {
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        return;
    }
    EXPECT_TRUE(problem.contains(QString::fromUtf8(c.Problem))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(folder)) << problem.toStdString();
    EXPECT_TRUE(problem.contains(c.PoseGroup
                                     ? QStringLiteral("expected owner root, group keelguard, mode 2770")
                                     : QStringLiteral("expected owner root, mode 1777")))
        << problem.toStdString();
}

// Root-owned plain and sticky folders pass, and so does 02770 with the posed group; the same 02770
// layout without the group is refused as group-writable. Another owner, world write, another
// group's write bit, a symlink, a plain file and a parent owned by another user are each refused
// with their own reason.
INSTANTIATE_TEST_SUITE_P(
    Folders, SharedFolderCheck,
    ::testing::Values(
        TFolderCase{"RootPlain", false, [](const QString& f) { MakeFolder(f, 0755); }, nullptr},
        TFolderCase{"RootSticky", false, [](const QString& f) { MakeFolder(f, 01777); }, nullptr},
        TFolderCase{"ProductGroup", true, [](const QString& f) { MakeFolder(f, 02770, 0, cPosedProductGid); },
                    nullptr},
        TFolderCase{"OtherUser", false, [](const QString& f) { MakeFolder(f, 0755, cOtherUid, cOtherUid); },
                    "it belongs to uid 64123"},
        TFolderCase{"OtherUserSticky", false,
                    [](const QString& f) { MakeFolder(f, 01777, cOtherUid, cOtherUid); },
                    "it belongs to uid 64123"},
        TFolderCase{"WorldWritable", false, [](const QString& f) { MakeFolder(f, 0777); },
                    "others may write to it"},
        TFolderCase{"OtherGroupWritable", true, [](const QString& f) { MakeFolder(f, 0775, 0, cOtherUid); },
                    "the group gid 64123 may write to it"},
        TFolderCase{"GroupWritableWithoutTheGroup", false,
                    [](const QString& f) { MakeFolder(f, 02770, 0, cPosedProductGid); }, "may write to it"},
        TFolderCase{"Link", false,
                    [](const QString& f) {
                        // The real folder sits beside the checked path, so the path itself is the
                        // symlink.
                        MakeFolder(f + QStringLiteral("-real"), 0755);
                        ASSERT_TRUE(QFile::link(f + QStringLiteral("-real"), f));
                    },
                    "it is a link"},
        TFolderCase{"NotAFolder", false, [](const QString& f) { kg::test::WriteFile(f, "x"); },
                    "it is not a folder"},
        TFolderCase{"ParentOfAnotherUser", false,
                    [](const QString& f) {
                        ASSERT_EQ(
                            ::chown(QFile::encodeName(QFileInfo(f).path()).constData(), cOtherUid, cOtherUid),
                            0);
                        MakeFolder(f, 0755);
                    },
                    "in its parent"}),
    [](const ::testing::TestParamInfo<TFolderCase>& info) { return std::string(info.param.Name); });

// The platform makes a missing folder with the mode of this machine: the group's when the
// product group exists, else the plain one.
TEST(SharedFolders, AreCreatedWithTheModeOfTheMachine)
{
    // Runs once without and once with the product group, each in a fresh private root, so the
    // first pass leaves nothing for the second.
    for (const bool grouped : {false, true}) {
        if (grouped && ::geteuid() != 0)
            continue; // only root may hand a folder to a group it is not in
        const kg::test::TPrivatePlatformRoot root;
        if (grouped)
            kg::test::PoseProductGroup();
        const QString folder = MachinePath(QStringLiteral("/run/keelguard/locks"));
        QString problem;
        // The folder does not exist yet, so this exercises creation rather than only the check.
        ASSERT_TRUE(EnsureSharedFolder({folder, 02770, 01777}, &problem)) << problem.toStdString();
        struct stat info = {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        // Masking with 07777 keeps the permission, setgid and sticky bits and drops the file-type
        // bits.
        EXPECT_EQ(info.st_mode & 07777, grouped ? 02770u : 01777u) << grouped;
        if (grouped) {
            EXPECT_EQ(info.st_gid, cPosedProductGid);
        }
    }
}

// Named objects meet a base folder another user made first: nothing is created in it, and the
// notice says which folder and what it should have been.
TEST(SharedFolders, NamedObjectsRefuseABaseFolderAnotherUserMade)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    MakeFolder(MachinePath(QStringLiteral("/dev/shm")), 01777);
    const QString base = MachinePath(QStringLiteral("/dev/shm/keelguard"));
    // The base folder is made by the other user so that it belongs to that user; the chmod after
    // it restores 01777, which the child's umask may have narrowed.
    ASSERT_EQ(
        kg::test::RunAs(cOtherUid, cOtherUid, {},
                        [&] { return ::mkdir(QFile::encodeName(base).constData(), 01777) == 0 ? 0 : 1; }),
        0);
    ::chmod(QFile::encodeName(base).constData(), 01777);
    gNotices.clear();
    SetNoticeSink(&CollectNotice);
    // Creating an event, adding an atom and opening an event all need the base folder, and each is
    // refused; the test then expects a single notice for all three refusals.
    TNamedEvent event(QStringLiteral("Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}"));
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(event.Error(), TObjectError::oeAccessDenied);
    EXPECT_EQ(GlobalAtomAdd(QStringLiteral("x")), 0);
    TNamedEvent opened(QStringLiteral("Global\\y"), TOpenMode::omOpenExisting);
    EXPECT_EQ(opened.Error(), TObjectError::oeAccessDenied);
    SetNoticeSink(nullptr);
    ASSERT_EQ(gNotices.size(), 1) << gNotices.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(gNotices.first(),
              QStringLiteral("the folder %1 is not used: it belongs to uid 64123 (owner uid 64123, "
                             "mode 1777); expected owner root, mode 1777 (writable by others only "
                             "when sticky and owned by root, by its group only when that is "
                             "keelguard)")
                  .arg(base));
    // Nothing was created inside the refused folder.
    EXPECT_TRUE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST(ProductGroup, PosedInThePrivateRootWithItsMembers)
{
    const kg::test::TPrivatePlatformRoot root;
    // A group file with the product group at gid 64200 and two listed members, after an unrelated
    // group.
    kg::test::WriteFile(MachinePath(QStringLiteral("/etc/group")),
                        "other:x:5:\nkeelguard:x:64200:someone,nobody\n");
    gid_t gid = 0;
    ASSERT_TRUE(ProductGroupId(&gid));
    EXPECT_EQ(gid, 64200u);
    // Membership comes from the primary gid or the supplementary list: 64200 as primary qualifies,
    // and so does 64200 among {7, 64200}; {7} alone does not.
    EXPECT_TRUE(IsProductGroupMember(cOtherUid, 64200, {}));
    EXPECT_TRUE(IsProductGroupMember(cOtherUid, cOtherUid, {7, 64200}));
    EXPECT_FALSE(IsProductGroupMember(cOtherUid, cOtherUid, {7}));
    kg::test::WriteFile(MachinePath(QStringLiteral("/etc/group")), "other:x:5:\n");
    EXPECT_FALSE(ProductGroupId(&gid));
    // Once the group file lacks the product group, even gid 64200 in both places is no membership.
    EXPECT_FALSE(IsProductGroupMember(0, 64200, {64200}));
}

// A machine with the package installed has the group; a private root without a group file of its
// own must still have none, or every test's folders and modes change with the machine.
TEST(ProductGroup, AbsentInAPrivateRootWithoutAGroupFile)
{
    const kg::test::TPrivatePlatformRoot root;
    ASSERT_FALSE(QFileInfo::exists(MachinePath(QStringLiteral("/etc/group"))));
    gid_t gid = 12345;
    EXPECT_FALSE(ProductGroupId(&gid));
    // A failed lookup leaves the output untouched, so 12345 survives.
    EXPECT_EQ(gid, 12345u);
    EXPECT_FALSE(IsProductGroupMember(0, 0, {}));
}

} // namespace
