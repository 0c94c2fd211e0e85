/*
 * Runs the built kgscan and kgdb programs as child processes and checks their exit codes, printed
 * results and the files left on disk. Each test's SetUp installs the test signatures and writes a
 * tree with one clean note and one sample. The tests then drive scanning with default and chosen
 * actions, the quarantine list and restore, names that are not UTF-8, refused inputs, stopping by
 * signal and the real-time protection mode. The expected exit codes are 0 for nothing found, 1 for
 * something found, 2 for a usage error or something not fully scanned, and 128 plus the signal
 * number for a stopped scan.
 */
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TRun
{
    int ExitCode = -1;
    QString Output;
};

// Runs a program from the build's binary folder with standard error merged into the output. A
// time-out of 120 s is only an expectation failure, so the exit code and output are still read
// afterwards.
TRun Tool(const QString& name, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KG_BIN_DIR "/") + name, arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
}

TRun Kgscan(const QStringList& arguments)
{
    return Tool(QStringLiteral("kgscan"), arguments);
}

class KgscanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kg::test::InstallSignatures();
        // The trailing slash lets file names be appended directly.
        fTree = kg::platform::PrivateRoot() + QStringLiteral("/sample/");
        kg::test::WriteFile(fTree + QStringLiteral("docs/readme.txt"), "nothing here\n");
        kg::test::WriteFile(fTree + QStringLiteral("downloads/eicar.com"), kg::test::EicarBytes());
    }
    QString fTree;
};

TEST_F(KgscanTest, QuarantinesWhatItFindsAndTheTreeIsCleanAfterwards)
{
    const TRun first = Kgscan({fTree});
    // Exit code 1 marks a run that found something, and the summary prints Found and Acted on on
    // consecutive lines.
    EXPECT_EQ(first.ExitCode, 1) << first.Output.toStdString();
    EXPECT_TRUE(first.Output.contains(u"eicar.com: KeelGuard.Test.EICAR FOUND"_qs))
        << first.Output.toStdString();
    EXPECT_TRUE(first.Output.contains(u"Found: 1\nActed on: 1"_qs)) << first.Output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(fTree + QStringLiteral("downloads/eicar.com")));

    const TRun second = Kgscan({fTree});
    EXPECT_EQ(second.ExitCode, 0) << second.Output.toStdString();
    EXPECT_TRUE(second.Output.contains(u"Found: 0"_qs));

    // One quarantined entry prints one line of three tab-separated fields; the second is the
    // original path, and the first is what restore is given.
    const TRun list = Kgscan({QStringLiteral("quarantine"), QStringLiteral("list")});
    ASSERT_EQ(list.ExitCode, 0);
    const QStringList fields = list.Output.trimmed().split(u'\t');
    ASSERT_EQ(fields.size(), 3) << list.Output.toStdString();
    EXPECT_EQ(fields[1], fTree + QStringLiteral("downloads/eicar.com"));

    // Only the first 8 characters of the first field are passed, so restore has to accept that
    // prefix.
    const TRun restore = Kgscan({QStringLiteral("quarantine"), QStringLiteral("restore"), fields[0].left(8)});
    EXPECT_EQ(restore.ExitCode, 0) << restore.Output.toStdString();
    EXPECT_EQ(kg::test::ReadFile(fTree + QStringLiteral("downloads/eicar.com")), kg::test::EicarBytes());
}

TEST_F(KgscanTest, ActionsForOneRunAndBadInput)
{
    const TRun renamed = Kgscan({QStringLiteral("--actions"), QStringLiteral("rename"), fTree});
    EXPECT_EQ(renamed.ExitCode, 1) << renamed.Output.toStdString();
    // The rename action replaces the extension: eicar.com becomes eicar.INFECTED.
    EXPECT_TRUE(QFileInfo::exists(fTree + QStringLiteral("downloads/eicar.INFECTED")));
    // An unknown action, a missing path and a purge of an unknown entry all exit with 2.
    EXPECT_EQ(Kgscan({QStringLiteral("--actions"), QStringLiteral("shred"), fTree}).ExitCode, 2);
    EXPECT_EQ(Kgscan({fTree + QStringLiteral("missing")}).ExitCode, 2);
    EXPECT_EQ(
        Kgscan({QStringLiteral("quarantine"), QStringLiteral("purge"), QStringLiteral("ffff")}).ExitCode, 2);
}

TEST_F(KgscanTest, FreshDefaultsFindTextScriptsAndArchivesAndSayWhatTheyDo)
{
    const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/fresh/");
    kg::test::WriteFile(folder + QStringLiteral("note.txt"), kg::test::EicarBytes());
    // A shell script holding the marker text; the two literals join into one line.
    kg::test::WriteFile(folder + QStringLiteral("install"),
                        QByteArray("#!/bin/sh\necho KEELGUARD-SAMPLE-") + QByteArray("ADWARE-MARKER\n"));
    QProcess zip;
    zip.start(QStringLiteral("python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('e.com', "
                              "sys.stdin.buffer.read())"),
               folder + QStringLiteral("bundle.zip")});
    ASSERT_TRUE(zip.waitForStarted());
    // The sample goes to the script on standard input; closing the write channel ends that input
    // so read() returns.
    zip.write(kg::test::EicarBytes());
    zip.closeWriteChannel();
    ASSERT_TRUE(zip.waitForFinished(30000));

    const TRun run = Kgscan({folder});
    EXPECT_EQ(run.ExitCode, 1) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(
        u"found files will be quarantined, then deleted (installation defaults; no settings server)"_qs))
        << run.Output.toStdString();
    // Three findings: the sample in a text file, the marker in a script and the sample as a zip
    // member, all acted on by the defaults.
    EXPECT_TRUE(run.Output.contains(u"Found: 3\nActed on: 3"_qs)) << run.Output.toStdString();
    for (const char* name : {"note.txt", "install", "bundle.zip"}) {
        EXPECT_TRUE(run.Output.contains(folder + QString::fromLatin1(name)) &&
                    !QFileInfo::exists(folder + name))
            << name << "\n"
            << run.Output.toStdString();
    }
    // One line per entry, so exactly three entries.
    EXPECT_EQ(Kgscan({QStringLiteral("quarantine"), QStringLiteral("list")}).Output.count(u'\n'), 3);

    kg::test::WriteFile(folder + QStringLiteral("again.txt"), kg::test::EicarBytes());
    // --report-only changes this run only: the finding still gives exit code 1, but nothing is
    // acted on and the file stays.
    const TRun reported = Kgscan({QStringLiteral("--report-only"), folder});
    EXPECT_EQ(reported.ExitCode, 1);
    EXPECT_TRUE(reported.Output.contains(u"found files will only be reported (this run's actions)"_qs))
        << reported.Output.toStdString();
    EXPECT_TRUE(reported.Output.contains(u"FOUND (no action)"_qs)) << reported.Output.toStdString();
    EXPECT_TRUE(reported.Output.contains(u"Found: 1\nActed on: 0"_qs)) << reported.Output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("again.txt")));
}

// A name is bytes from the command line to the quarantine and back, and every listing prints it
// with the one reversible escape, one row per entry.
TEST_F(KgscanTest, ANameThatIsNotUtf8IsScannedQuarantinedAndListedEscaped)
{
    const QByteArray folder = QFile::encodeName(kg::platform::PrivateRoot()) + "/odd/";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    // Byte 0xE9 on its own is not valid UTF-8, and the newline inside the name must not break a
    // listing row.
    const QByteArray name = folder + "latin\xe9\nline.com";
    QFile file(QFile::decodeName(folder) + u"placeholder"_qs);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kg::test::EicarBytes());
    file.close();
    // The file is written under a plain name and then given the odd name with the byte-level
    // rename, so the name on disk is exactly these bytes.
    ASSERT_EQ(::rename(QFile::encodeName(file.fileName()).constData(), name.constData()), 0);
    // The expected printed form escapes the byte as \xE9 and the newline as \n.
    const QString shown = QFile::decodeName(folder) + u"latin\\xE9\\nline.com"_qs;

    const kg::test::TProgramRun scan =
        kg::test::RunProgram(QStringLiteral(KG_BIN_DIR "/kgscan"), {"--", name});
    EXPECT_EQ(scan.ExitCode, 1) << scan.Output.toStdString() << scan.Errors.toStdString();
    EXPECT_TRUE(
        QString::fromUtf8(scan.Output).contains(shown + u": KeelGuard.Test.EICAR FOUND (Quarantined)"_qs))
        << scan.Output.toStdString();
    struct stat info;
    // lstat failing shows the name no longer exists, even as a link.
    EXPECT_NE(::lstat(name.constData(), &info), 0);

    for (const QStringList& listing :
         {QStringList{u"kgscan"_qs, u"quarantine"_qs, u"list"_qs}, QStringList{u"kgscan"_qs, u"history"_qs},
          QStringList{u"kgdb"_qs, u"list"_qs, u"Quarantined"_qs}}) {
        const TRun run = Tool(listing[0], listing.mid(1));
        EXPECT_EQ(run.ExitCode, 0);
        // The escaped newline keeps the entry on one row; an unescaped one would split it, and the
        // row holding latin would then lack the shown name.
        const QStringList rows = run.Output.split(u'\n', Qt::SkipEmptyParts).filter(u"latin"_qs);
        ASSERT_EQ(rows.size(), 1) << run.Output.toStdString();
        EXPECT_TRUE(rows[0].contains(shown)) << rows[0].toStdString();
    }
}

struct TRefusedCase
{
    const char* Name;
    QStringList Arguments; // "@" stands for the test's folder
    int ExitCode;
    // Text the output must contain.
    const char* Said;
};

void PrintTo(const TRefusedCase& value, std::ostream* out)
{
    *out << value.Name;
}

class KgscanRefusesTest : public KgscanTest, public ::testing::WithParamInterface<TRefusedCase>
{
};

// What could not be scanned is never reported clean, and a stray argument is a usage error, not
// a path.
TEST_P(KgscanRefusesTest, ExitsWithTheReason)
{
    const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/odd/");
    ASSERT_TRUE(QDir().mkpath(folder));
    // mkfifo fails when the name exists, so the folder must not already hold a pipe.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + u"pipe"_qs).constData(), 0600), 0);
    // Sparse: over the largest file scanned without using the memory.
    QFile big(folder + u"big.bin"_qs);
    // resize extends the file to 101 << 20 = 105906176 bytes without writing data.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(qint64(101) << 20));
    big.close();
    QStringList arguments;
    for (const QString& argument : GetParam().Arguments)
        arguments << (argument.startsWith(u'@') ? folder + argument.mid(1) : argument);
    const TRun run = Kgscan(arguments);
    EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(QString::fromUtf8(GetParam().Said))) << run.Output.toStdString();
}

// The fifo, the device and the oversized file all exit with 2 as not fully scanned, and the
// oversized case must show zero files and bytes scanned with one not fully scanned. A -- before
// --full makes --full a path that does not exist. Extra arguments to history, status or protect,
// and --actions without a list, give the usage text.
INSTANTIATE_TEST_SUITE_P(
    Cases, KgscanRefusesTest,
    ::testing::Values(
        TRefusedCase{"Fifo", {u"@pipe"_qs}, 2, "pipe: not fully scanned"},
        TRefusedCase{"Device", {u"/dev/zero"_qs}, 2, "/dev/zero: not fully scanned"},
        TRefusedCase{"OverTheSizeLimit",
                     {u"@big.bin"_qs},
                     2,
                     "Scanned files: 0\nScanned bytes: 0\nFound: 0\nActed on: 0\nNot fully scanned: 1"},
        TRefusedCase{
            "DashNameAfterTheEndOfOptions", {u"--"_qs, u"--full"_qs}, 2, "--full: no such file or folder"},
        TRefusedCase{"HistoryWithAPath", {u"history"_qs, u"x"_qs}, 2, "usage: kgscan"},
        TRefusedCase{"StatusWithAnOption", {u"status"_qs, u"--x"_qs}, 2, "usage: kgscan"},
        TRefusedCase{"ProtectWithAPath", {u"protect"_qs, u"x"_qs}, 2, "usage: kgscan"},
        TRefusedCase{"ActionsWithoutAList", {u"--actions"_qs}, 2, "usage: kgscan"}),
    [](const ::testing::TestParamInfo<TRefusedCase>& info) { return std::string(info.param.Name); });

// Ctrl-C and SIGTERM stop a scan in the middle of a large tree; what was found and done is
// printed and kept in the history.
TEST_F(KgscanTest, ASignalStopsTheScanAndKeepsWhatWasDone)
{
    // A positive KG_STOP_TREE_FILES sets the tree size; otherwise 20000 files are written, 500 per
    // folder, so for i = 1234 the file is d002/f1234.txt.
    const int files = qEnvironmentVariableIntValue("KG_STOP_TREE_FILES") > 0
                          ? qEnvironmentVariableIntValue("KG_STOP_TREE_FILES")
                          : 20000;
    const QString tree = kg::platform::PrivateRoot() + QStringLiteral("/large/");
    for (int i = 0; i < files; ++i)
        kg::test::WriteFile(tree + QStringLiteral("d%1/f%2.txt").arg(i / 500, 3, 10, QLatin1Char('0')).arg(i),
                            "an ordinary note\n");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // First in the walk's order, so it is acted on before the signal comes.
        const QString sample = tree + QStringLiteral("a%1/eicar.com").arg(signal);
        kg::test::WriteFile(sample, kg::test::EicarBytes());
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KG_BIN_DIR "/kgscan"), {tree});
        ASSERT_TRUE(process.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // The signal is sent once the sample has been moved away, the program has ended or 60 s
        // have passed, polling every 5 ms.
        while (QFileInfo::exists(sample) && process.state() == QProcess::Running && timer.elapsed() < 60000)
            QThread::msleep(5);
        ::kill(pid_t(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(process.readAll());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // A normal exit with 128 plus the signal number shows that the program caught the signal
        // and ended on its own.
        EXPECT_EQ(process.exitCode(), 128 + signal) << output.toStdString();
        EXPECT_TRUE(output.contains(sample + u": KeelGuard.Test.EICAR FOUND (Quarantined)"_qs))
            << output.toStdString();
        EXPECT_TRUE(output.contains(u"Acted on: 1"_qs)) << output.toStdString();
        EXPECT_TRUE(output.contains(u"The scan was stopped by SIG"_qs)) << output.toStdString();
        const qsizetype at = output.indexOf(u"Scanned files: "_qs);
        ASSERT_GE(at, 0) << output.toStdString();
        // 15 is the length of "Scanned files: "; the count must stay below the tree size.
        EXPECT_LT(output.mid(at + 15).section(u'\n', 0, 0).toInt(), files)
            << "stopped before the end of the tree";

        // History rows are tab-separated: path, threat name and action.
        const TRun history = Kgscan({QStringLiteral("history")});
        EXPECT_TRUE(history.Output.contains(sample + u"\tKeelGuard.Test.EICAR\tQuarantined"_qs))
            << history.Output.toStdString();
    }
}

// Reads a running program's merged output until a line contains what is wanted (or 60 s pass).
bool WaitForOutput(QProcess& process, QString& seen, const QString& wanted)
{
    // The caller keeps seen across calls, so text read while waiting for one line is still
    // searched on the next call. The wait gives up early once the program has stopped and nothing
    // is left unread.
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
    // Writes a mounts table under the private root that lists the watched folder as an ext4 mount
    // of its own.
    kg::test::WriteFile(kg::platform::PrivateRoot() + QStringLiteral("/proc/self/mounts"),
                        QStringLiteral("/dev/sda1 %1 ext4 rw 0 0\n").arg(watched).toUtf8());

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The protection runs without the system bus address.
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
    // Protection must report itself on before a sample is moved in.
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
    // A rename within the private root puts the whole archive into the inbox in one step.
    ASSERT_EQ(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(sample).constData()), 0);
    EXPECT_TRUE(WaitForOutput(process, seen, sample + QStringLiteral(": KeelGuard.Test.EICAR FOUND")))
        << seen.toStdString();
    // The sample must be gone once its finding is printed.
    EXPECT_FALSE(QFileInfo::exists(sample));

    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(60000));
    seen += QString::fromLocal8Bit(process.readAll());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // SIGTERM ends the protection with exit code 0, unlike a scan stopped by a signal.
    EXPECT_EQ(process.exitCode(), 0) << seen.toStdString();
    EXPECT_TRUE(seen.contains(u"real-time protection off"_qs)) << seen.toStdString();

    const TRun list = Kgscan({QStringLiteral("quarantine"), QStringLiteral("list")});
    ASSERT_EQ(list.ExitCode, 0) << list.Output.toStdString();
    // The single entry's second and third fields must be the moved-in path and the threat name.
    const QStringList fields = list.Output.trimmed().split(u'\t');
    ASSERT_EQ(fields.size(), 3) << list.Output.toStdString();
    EXPECT_EQ(fields[1], sample);
    EXPECT_EQ(fields[2], QStringLiteral("KeelGuard.Test.EICAR"));
}

} // namespace
