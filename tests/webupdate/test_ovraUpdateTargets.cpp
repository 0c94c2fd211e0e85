// Whether an update may go ahead for the user running it: download names that stay in the
// download folder, and local files this user can replace, checked before anything is downloaded.

#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "webupdate/ovraUpdateTargets.h"
#include "webupdate/ovraWebUpdate.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <unistd.h>

using kg::test::cOtherUid;

namespace {

TEST(DownloadNames, OnlyPlainFileNamesPass)
{
    EXPECT_EQ(DownloadNameProblem("setup.bin"), QString());
    EXPECT_EQ(DownloadNameProblem("..setup"), QString());
    for (const QString& name :
         {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../a.bin"),
          QStringLiteral("sub/a.bin"), QStringLiteral("..\\a.bin"), QStringLiteral("a") + QChar(0)})
        EXPECT_NE(DownloadNameProblem(name), QString()) << name.toStdString();
}

// A folder tree below the private root: "root" (0755, root's, holding root's lib.so), "own"
// (the other user's, also holding a file of root's), "shared" (1777, holding root's lib.so and the
// user's mine.so).
class UpdateTargetsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to pose another user";
        ASSERT_TRUE(kg::platform::HasPrivateRoot());
        fBase = kg::platform::MachinePath(QStringLiteral("/srv/targets"));
        for (const QString& folder :
             {QStringLiteral("/root"), QStringLiteral("/own"), QStringLiteral("/shared")})
            QDir().mkpath(fBase + folder);
        // Only the folders made here, all inside the private root, which RunAs opens itself.
        for (const QString& path :
             {kg::platform::MachinePath(QStringLiteral("/srv")), fBase, fBase + QStringLiteral("/root")})
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        ASSERT_EQ(::chown(QFile::encodeName(fBase + "/own").constData(), cOtherUid, cOtherUid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(fBase + "/shared").constData(), 01777), 0);
        for (const QString& file : {QStringLiteral("/root/lib.so"), QStringLiteral("/own/lib.so"),
                                    QStringLiteral("/shared/lib.so"), QStringLiteral("/shared/mine.so")})
            kg::test::WriteFile(fBase + file, "old");
        ASSERT_EQ(::chown(QFile::encodeName(fBase + "/shared/mine.so").constData(), cOtherUid, cOtherUid), 0);
    }

    QString fBase;
};

TEST_F(UpdateTargetsTest, AnOrdinaryUserMayReplaceOnlyWhatIsTheirsToReplace)
{
    struct TCase
    {
        const char* Target;
        const char* Problem; // empty: may be replaced
    };
    const TCase cases[] = {
        {"/root/lib.so", "is in a folder this user may not change"},
        {"/root/new/lib.so", "would be created in"},
        {"/own/lib.so", ""},
        {"/own/new/deeper/lib.so", ""},
        {"/shared/lib.so", "belongs to another user in a shared folder"},
        {"/shared/mine.so", ""},
        {"/root/lib.so/inside", "is not a folder"},
    };
    int index = 0;
    for (const TCase& c : cases) {
        ++index;
        const QString target = fBase + QString::fromLatin1(c.Target);
        const QString expected = QString::fromLatin1(c.Problem);
        // The child reports a wrong answer as its case number.
        const int failed = kg::test::RunAs(cOtherUid, cOtherUid, {}, [&] {
            const QString problem = TargetReplaceProblem(target);
            return (expected.isEmpty() ? problem.isEmpty() : problem.contains(expected)) ? 0 : index;
        });
        EXPECT_EQ(failed, 0) << c.Target;
    }
    EXPECT_EQ(TargetReplaceProblem(fBase + "/root/lib.so"), QString()) << "root may replace anything";
}

TEST_F(UpdateTargetsTest, AnOrdinaryUsersDownloadOfRootsFilesIsRefusedBeforeItStarts)
{
    // Nothing listens on port 9: a download that started would end with another reason.
    const QByteArray manifest =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Products><Product><Name>Library</Name>"
            "<DownloadURL>http://127.0.0.1:9/lib.so</DownloadURL><DownloadSize>3</DownloadSize>"
            "<DownloadFileName>lib.so</DownloadFileName><DownloadFileSHA256>%1</DownloadFileSHA256>"
            "<Version><VersionNum>2</VersionNum><VersionText>2.0</VersionText></Version>"
            "<IssueDate Day=\"5\" Month=\"6\" Year=\"2026\"/><InstallerExecutable>False</InstallerExecutable>"
            "<CheckMethod>MD5</CheckMethod><FileLocationMethod>ParsePath</FileLocationMethod>"
            "<LocalFilePath>%2</LocalFilePath></Product></Products>")
            .arg(QString(64, QLatin1Char('a')), fBase + "/root/")
            .toUtf8();
    TovraWebUpdate update;
    update.RetryPauseMs = 0;
    update.SetRetryCount(1);
    update.UpdatesFound().LoadFromBytes(manifest);
    ASSERT_EQ(update.UpdatesFound().Count(), 1);
    ASSERT_TRUE(update.CheckUpdateItem(*update.UpdatesFound().Objects(0), QString()));
    EXPECT_EQ(AdministratorNeededFor(update.UpdatesFound()), QString()) << "root is the administrator";

    const QString expected = QString::fromLatin1(kAdministratorInstallMessage) + ": " + fBase +
                             "/root/lib.so is in a folder this user may not change.";
    const int failed = kg::test::RunAs(cOtherUid, cOtherUid, {}, [&] {
        if (update.DownloadUpdate(QString(), true, false, false))
            return 1;
        return update.AdditionalInfo() == expected ? 0 : 2;
    });
    EXPECT_EQ(failed, 0);
}

} // namespace
