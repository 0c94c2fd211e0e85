#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

// Reads a running program's merged output until a line contains what is wanted (or 60 s pass).
bool WaitForOutput(QProcess& process, QString& seen, const QString& wanted)
{
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains(wanted) && timer.elapsed() < 60000) {
        if (process.state() != QProcess::Running && process.bytesAvailable() == 0)
            return false;
        process.waitForReadyRead(500);
        seen += QString::fromLocal8Bit(process.readAll());
    }
    return seen.contains(wanted);
}

// The protection in the foreground, watching a folder of the private root in its inotify mode: as
// root the program is started without the administrator's capability, so fanotify (which would
// mark the whole mount the folder lies on) stays off.
TEST_F(KgscanTest, ProtectQuarantinesAWrittenSampleAndEndsCleanlyOnSigterm)
{
    const QString watched = kg::platform::PrivateRoot() + QStringLiteral("/watched");
    ASSERT_TRUE(QDir().mkpath(watched + QStringLiteral("/inbox")));
    kg::test::WriteFile(kg::platform::PrivateRoot() + QStringLiteral("/proc/self/mounts"),
                        QStringLiteral("/dev/sda1 %1 ext4 rw 0 0\n").arg(watched).toUtf8());

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    process.setProcessEnvironment(environment);
    const QString kgscan = QStringLiteral(KG_BIN_DIR "/kgscan");
    if (::geteuid() == 0)
        process.start(QStringLiteral("setpriv"),
                      {QStringLiteral("--bounding-set"), QStringLiteral("-sys_admin"), QStringLiteral("--"),
                       kgscan, QStringLiteral("protect")});
    else
        process.start(kgscan, {QStringLiteral("protect")});
    ASSERT_TRUE(process.waitForStarted());
    QString seen;
    ASSERT_TRUE(WaitForOutput(process, seen, QStringLiteral("real-time protection on")))
        << seen.toStdString();

    // The protection judges files of the types the engine parses (an archive here; plain text is
    // left to the on-demand scan), written elsewhere and moved in whole.
    const QString staged = kg::platform::PrivateRoot() + QStringLiteral("/staged.zip");
    QProcess zip;
    zip.start(QStringLiteral("python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('eicar.com', "
                              "sys.stdin.buffer.read())"),
               staged});
    ASSERT_TRUE(zip.waitForStarted());
    zip.write(kg::test::EicarBytes());
    zip.closeWriteChannel();
    ASSERT_TRUE(zip.waitForFinished(30000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().toStdString();
    const QString sample = watched + QStringLiteral("/inbox/sample.zip");
    ASSERT_EQ(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(sample).constData()), 0);
    EXPECT_TRUE(WaitForOutput(process, seen, sample + QStringLiteral(": KeelGuard.Test.EICAR FOUND")))
        << seen.toStdString();
    EXPECT_FALSE(QFileInfo::exists(sample));

    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(60000));
    seen += QString::fromLocal8Bit(process.readAll());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << seen.toStdString();
    EXPECT_TRUE(seen.contains(u"real-time protection off"_qs)) << seen.toStdString();

    const TRun list = Kgscan({QStringLiteral("quarantine"), QStringLiteral("list")});
    ASSERT_EQ(list.ExitCode, 0) << list.Output.toStdString();
    const QStringList fields = list.Output.trimmed().split(u'\t');
    ASSERT_EQ(fields.size(), 3) << list.Output.toStdString();
    EXPECT_EQ(fields[1], sample);
    EXPECT_EQ(fields[2], QStringLiteral("KeelGuard.Test.EICAR"));
}

} // namespace
