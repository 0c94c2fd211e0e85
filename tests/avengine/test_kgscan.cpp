#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

struct TRun
{
    int ExitCode = -1;
    QString Output;
};

TRun Kgscan(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KG_BIN_DIR "/kgscan"), arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
}

class KgscanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kg::test::InstallSignatures();
        fTree = kg::platform::PrivateRoot() + QStringLiteral("/sample/");
        kg::test::WriteFile(fTree + QStringLiteral("docs/readme.txt"), "nothing here\n");
        kg::test::WriteFile(fTree + QStringLiteral("downloads/eicar.com"), kg::test::EicarBytes());
    }
    QString fTree;
};

TEST_F(KgscanTest, QuarantinesWhatItFindsAndTheTreeIsCleanAfterwards)
{
    const TRun first = Kgscan({fTree});
    EXPECT_EQ(first.ExitCode, 1) << first.Output.toStdString();
    EXPECT_TRUE(first.Output.contains(u"eicar.com: KeelGuard.Test.EICAR FOUND"_qs))
        << first.Output.toStdString();
    EXPECT_TRUE(first.Output.contains(u"Found: 1\nActed on: 1"_qs)) << first.Output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(fTree + QStringLiteral("downloads/eicar.com")));

    const TRun second = Kgscan({fTree});
    EXPECT_EQ(second.ExitCode, 0) << second.Output.toStdString();
    EXPECT_TRUE(second.Output.contains(u"Found: 0"_qs));

    const TRun list = Kgscan({QStringLiteral("quarantine"), QStringLiteral("list")});
    ASSERT_EQ(list.ExitCode, 0);
    const QStringList fields = list.Output.trimmed().split(u'\t');
    ASSERT_EQ(fields.size(), 3) << list.Output.toStdString();
    EXPECT_EQ(fields[1], fTree + QStringLiteral("downloads/eicar.com"));

    const TRun restore = Kgscan({QStringLiteral("quarantine"), QStringLiteral("restore"), fields[0].left(8)});
    EXPECT_EQ(restore.ExitCode, 0) << restore.Output.toStdString();
    EXPECT_EQ(kg::test::ReadFile(fTree + QStringLiteral("downloads/eicar.com")), kg::test::EicarBytes());
}

TEST_F(KgscanTest, ActionsForOneRunAndBadInput)
{
    const TRun renamed = Kgscan({QStringLiteral("--actions"), QStringLiteral("rename"), fTree});
    EXPECT_EQ(renamed.ExitCode, 1) << renamed.Output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(fTree + QStringLiteral("downloads/eicar.INFECTED")));
    EXPECT_EQ(Kgscan({QStringLiteral("--actions"), QStringLiteral("shred"), fTree}).ExitCode, 2);
    EXPECT_EQ(Kgscan({fTree + QStringLiteral("missing")}).ExitCode, 2);
    EXPECT_EQ(
        Kgscan({QStringLiteral("quarantine"), QStringLiteral("purge"), QStringLiteral("ffff")}).ExitCode, 2);
}

} // namespace
