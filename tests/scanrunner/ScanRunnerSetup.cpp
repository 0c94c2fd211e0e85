/*
 * Helpers that prepare a private platform root for real scan-runner runs and drive the built
 * command-line tools against it. InstallProductForScans has to run before StartScanRunner, so that
 * the registry entry, the engine library link, the signatures, the drive folder and the mount
 * table already exist. WriteSampleTree and WriteCleanFiles then fill the drive folder. The root
 * comes from KG_PLATFORM_ROOT in the test process's environment, which StartScanRunner passes on
 * with only QT_QPA_PLATFORM removed. SetSetting, QuarantineList and HistoryLines each run
 * kgsettings or kgscan and check its exit code, so a failure shows the tool's own output in the
 * test log.
 */
#include "tests/scanrunner/ScanRunnerSetup.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <cstdio>
#include <gtest/gtest.h>

namespace kg::test {

namespace {

QString Root()
{
    // Read on every call rather than cached, so each path is built from the variable's current
    // value.
    return QFile::decodeName(qgetenv("KG_PLATFORM_ROOT"));
}

} // namespace

QString DriveFolder()
{
    return Root() + QStringLiteral("/drive");
}

void InstallProductForScans()
{
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, GetInstalledProductKey(GetKeelGuardProductCode()),
                                    false, QStringLiteral("DisplayName"), QStringLiteral("Keel Guard")));
    // The product's program folder makes the shared library folder the installed one.
    const QString library =
        kg::platform::MachinePath(QStringLiteral("/opt")) + QStringLiteral("/ovra/Common/Lib");
    ASSERT_TRUE(QDir().mkpath(library));
    // Checks that the product lookup now reports the folder just made, with a trailing slash; if
    // the registration did not take effect, this stops the setup before the library link is made.
    ASSERT_EQ(GetSharedLibraryFolder(), library + QLatin1Char('/'));
    // A symbolic link rather than a copy, so the engine library built for this run is the one
    // loaded; QFile::link fails when the link name already exists.
    ASSERT_TRUE(QFile::link(QStringLiteral(KG_ENGINE_LIBRARY), library + QStringLiteral("/KeelGuard.dll")));
    InstallSignatures();
    // The drive folder has to exist before the mount table names it.
    ASSERT_TRUE(QDir().mkpath(DriveFolder()));
    // The machine's only local drive is the test's folder.
    WriteFile(
        Root() + QStringLiteral("/proc/self/mounts"),
        QFile::encodeName(QStringLiteral("/dev/testdisk %1 ext4 rw,relatime 0 0\n").arg(DriveFolder())));
}

void SetSetting(const QString& group, const QString& key, const QString& value)
{
    // Each argument is passed as UTF-8 bytes. An ASSERT here returns only from this helper, so a
    // caller that must stop afterwards needs to check for a fatal failure itself.
    const TProgramRun run = RunProgram(QStringLiteral(KG_BIN_DIR "/kgsettings"),
                                       {"set", group.toUtf8(), key.toUtf8(), value.toUtf8()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output.toStdString() << run.Errors.toStdString();
}

QList<TSample> WriteSampleTree(const QString& folder)
{
    MakeCorpus(folder);
    // A script without an extension: a fresh installation scans every file, not only the types
    // the engine parses.
    // The marker is put together at run time, so this program's own file (scanned with the
    // memory) holds no finding.
    WriteFile(folder + QStringLiteral("/tools/install"),
              QByteArray("#!/bin/sh\n# KEELGUARD-SAMPLE-") + QByteArray("ADWARE-MARKER\n"));
    // make_corpus.py's infected samples, as they lie before the scan (with heuristics on, as a
    // fresh installation has them, the broken program and the locked archive are findings too).
    QList<TSample> samples;
    // Each file is read back after MakeCorpus and the script are written, so every sample records
    // the exact content the scan will meet; callers get the samples in this order.
    for (const char* name : {"eicar.com", "two.zip", "deep.tar.gz", "docs/worm.dat", "docs/adware.txt",
                             "docs/backdoor.exe", "broken.elf", "locked.zip", "tools/install"}) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        samples.append({QFile::encodeName(path), ReadFile(path)});
    }
    // Built from raw bytes and created with fopen rather than QFile, so the name reaches the file
    // system exactly as given and is not converted through a text encoding.
    const QByteArray odd = QFile::encodeName(folder) + QByteArray("/caf\xe9-not-utf8.dat");
    const QByteArray trojan("Keel Guard generated sample: trojan\n");
    // If the file cannot be created, the sample is still appended below with its expected content.
    if (FILE* out = std::fopen(odd.constData(), "wb")) {
        std::fwrite(trojan.constData(), 1, size_t(trojan.size()), out);
        std::fclose(out);
    }
    samples.append({odd, trojan});
    return samples;
}

void WriteCleanFiles(const QString& folder, int count)
{
    for (int i = 0; i < count; ++i) {
        // The subfolder index is i / 100, padded to three digits: i = 0 to 99 go to part000, and i
        // = 250 lands in part002/note250.txt.
        const QString path =
            QStringLiteral("%1/part%2/note%3.txt").arg(folder).arg(i / 100, 3, 10, QLatin1Char('0')).arg(i);
        WriteFile(path, QByteArray("an ordinary note, nothing to find here\n").repeated(1 + i % 7));
    }
}

std::unique_ptr<QProcess> StartScanRunner()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed so the scan runner chooses its platform from the display settings it inherits, not
    // from a value the test runner set for itself.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process->setProcessEnvironment(environment);
    // The child's standard error goes straight to this process's, so its messages appear in the
    // test log; standard output stays readable through the QProcess.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(KG_BIN_DIR "/KGSysAnalyzer"), {});
    return process;
}

int WaitForScanRunner(QProcess& process, const std::function<void()>& tick, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Waits in 50 ms slices so that tick runs between them; the state check also ends the loop
    // when the process is no longer running without having reported a finish.
    while (!process.waitForFinished(50)) {
        if (process.state() == QProcess::NotRunning)
            break;
        // The limit is checked after each slice, so the real wait can exceed timeoutMs by up to
        // one slice plus the time tick takes.
        if (timer.elapsed() > timeoutMs) {
            process.kill();
            // Waits for the kill to take effect, so the child does not outlive the test.
            process.waitForFinished();
            return -2;
        }
        if (tick)
            tick();
    }
    // An abnormal exit gives -3, kept apart from the timeout's -2 and from any real exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

QStringList QuarantineList()
{
    const TProgramRun run = RunProgram(QStringLiteral(KG_BIN_DIR "/kgscan"), {"quarantine", "list"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors.toStdString();
    // One entry per non-empty output line, so an empty quarantine gives an empty list; EXPECT
    // rather than ASSERT lets the list still be returned after a failure.
    return QString::fromUtf8(run.Output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList HistoryLines()
{
    const TProgramRun run = RunProgram(QStringLiteral(KG_BIN_DIR "/kgscan"), {"history"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors.toStdString();
    // Split the same way as the quarantine list, one history entry per non-empty line.
    return QString::fromUtf8(run.Output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace kg::test
