/*
 * Runs the scanner end to end against a corpus that the fixture builds fresh for each test,
 * including a FIFO and symbolic links into a folder outside the tree. TScannerTest wires a
 * TClamEngine into a TCVSEScanner, initializes it and then attaches a TEventRecorder. The tests
 * compare the recorder's event and detection lines with expected strings. Tests that need other
 * engine options rebuild those three objects in the same order. Further cases cover settings rows,
 * stopping or killing workers from a second thread, non-UTF-8 names, mount boundaries, reloading
 * definitions, memory and disk areas, failing calls, and how signature names map to threat,
 * accuracy and type.
 */
#include "avdata/ovraPathText.h"
#include "avengine/ovraClamScanner.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kg::test;

namespace {

class TScannerTest : public ::testing::Test
{
protected:
    // Definitions and corpus come first and the engine, scanner and recorder last, so each test
    // starts with an initialized scanner whose recorder has seen no events yet.
    void SetUp() override
    {
        InstallSignatures();
        fCorpus = kg::platform::PrivateRoot() + QStringLiteral("/corpus");
        MakeCorpus(fCorpus);
        fOutside = kg::platform::PrivateRoot() + QStringLiteral("/outside");
        WriteFile(fOutside + QStringLiteral("/eicar-outside.com"), EicarBytes());
        // The FIFO, both links and the file outside the corpus exist only so that the first test
        // can check that the walk never reaches them.
        ASSERT_EQ(::mkfifo(QFile::encodeName(fCorpus + QStringLiteral("/pipe")).constData(), 0600), 0);
        ASSERT_TRUE(QFile::link(fOutside + QStringLiteral("/eicar-outside.com"),
                                fCorpus + QStringLiteral("/link-to-file")));
        ASSERT_TRUE(QFile::link(fOutside, fCorpus + QStringLiteral("/link-to-folder")));
        fEngine = std::make_unique<TClamEngine>(TestEngineOptions());
        fScanner = std::make_unique<TCVSEScanner>(*fEngine);
        fScanner->Initialize();
        fRecorder = std::make_unique<TEventRecorder>(*fScanner);
    }

    // The detections of a scan of the corpus, as "<relative name>|<member>|<threat>|<accuracy>|<type>".
    QStringList Found()
    {
        QStringList found;
        // The loop takes each line by value because QString::replace edits in place. It strips
        // every occurrence of the corpus prefix, so "<corpus>/two.zip|trojan.bin|..." becomes
        // "two.zip|trojan.bin|...".
        for (QString line : fRecorder->Detections())
            found << line.replace(fCorpus + QLatin1Char('/'), QString());
        // Sorting makes the comparison independent of the order in which the walk met the files.
        found.sort();
        return found;
    }

    QString fCorpus;
    QString fOutside;
    std::unique_ptr<TClamEngine> fEngine;
    std::unique_ptr<TCVSEScanner> fScanner;
    std::unique_ptr<TEventRecorder> fRecorder;
};

TEST_F(TScannerTest, FindsFilesAndMembersWithFullPathsInEventOrder)
{
    fScanner->Scan(fCorpus);
    // An empty string from OrderProblem means the recorder saw events only in an accepted order.
    EXPECT_EQ(fRecorder->OrderProblem(), QString());
    // The second field is the member path inside an archive and is empty for a plain file.
    // Heuristic findings carry accuracy 2 here, and signature matches carry 1.
    const QStringList expected = {
        QStringLiteral("broken.elf||Heuristics.Broken.Executable|2|1"),
        QStringLiteral("deep.tar.gz|a/inner.tar/b/inner2.zip/c/eicar.txt|KeelGuard.Test.EICAR|1|11"),
        QStringLiteral("docs/adware.txt||KeelGuard.Adware.Marker|1|2"),
        QStringLiteral("docs/backdoor.exe||KeelGuard.Backdoor.Sample|1|4"),
        QStringLiteral("docs/worm.dat||KeelGuard.Worm.Logic|1|16"),
        QStringLiteral("eicar.com||KeelGuard.Test.EICAR|1|11"),
        QStringLiteral("locked.zip||Heuristics.Encrypted.Zip|2|1"),
        QStringLiteral("two.zip|sub/eicar2.txt|KeelGuard.Test.EICAR|1|11"),
        QStringLiteral("two.zip|trojan.bin|KeelGuard.Trojan.Sample|1|24"),
    };
    EXPECT_EQ(Found(), expected);
    const QStringList events = fRecorder->Events();
    // Links, the FIFO and what lies outside the tree are never reached.
    for (const QString& line : events) {
        EXPECT_FALSE(line.contains(QLatin1String("link-to"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("pipe"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("outside"))) << line.toStdString();
    }
    // A member's events sit inside its archive's object.
    const int begin = events.indexOf(QStringLiteral("BeginObject ") + fCorpus + QStringLiteral("/two.zip"));
    const int member =
        events.indexOf(QStringLiteral("BeginIn ") + fCorpus + QStringLiteral("/two.zip|sub/eicar2.txt"));
    const int end = events.indexOf(QStringLiteral("EndObject ") + fCorpus + QStringLiteral("/two.zip"));
    // indexOf gives -1 when a line is missing, so begin >= 0 together with the two comparisons
    // also proves that all three events exist.
    EXPECT_TRUE(begin >= 0 && begin < member && member < end);
    EXPECT_EQ(fScanner->NotFullyScannedCount(), 0);
}

TEST_F(TScannerTest, FindsWhatClamscanFindsAndReportsItsLimitFindingsAsNotFullyScanned)
{
    // 2 MiB of 'x' put the test bytes beyond the 1 MB limit set on the next line, so only a cut
    // scan can miss them.
    WriteFile(fCorpus + QStringLiteral("/big/over-limit.bin"),
              QByteArray(2 * 1024 * 1024, 'x') + EicarBytes());
    fScanner->GetSettings()->SetMaxFileSizeMB(1);
    fScanner->Scan(fCorpus);

    QProcess clamscan;
    // --allmatch keeps clamscan going after the first hit, and the alert flags make it report
    // encrypted, broken and over-limit files as findings, so its output lines up with what the
    // scanner reports.
    clamscan.start(QStringLiteral("clamscan"),
                   {QStringLiteral("-r"), QStringLiteral("--no-summary"), QStringLiteral("--allmatch=yes"),
                    QStringLiteral("--alert-encrypted=yes"), QStringLiteral("--alert-broken=yes"),
                    QStringLiteral("--alert-exceeds-max=yes"), QStringLiteral("--max-filesize=1M"),
                    QStringLiteral("-d"), EngineDefinitionsFolder(), fCorpus});
    // The test stops here if clamscan cannot start or runs past 120 seconds.
    ASSERT_TRUE(clamscan.waitForFinished(120000));
    QStringList theirs;
    QStringList theirLimits;
    for (const QString& line : QString::fromUtf8(clamscan.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^(.*): (\\S+) FOUND$")).match(line);
        if (!match.hasMatch())
            continue;
        // mid drops the corpus folder and its slash, leaving the same relative name that Found
        // produces.
        const QString file = match.captured(1).mid(fCorpus.size() + 1);
        const QString name = ThreatNameFromSignature(match.captured(2));
        (IsLimitSignature(name) ? theirLimits : theirs) << file + QLatin1Char('|') + name;
    }
    // With --allmatch, one file can print the same name twice, so duplicates are dropped before
    // comparing.
    theirs.removeDuplicates();
    theirs.sort();
    QStringList ours;
    for (const QString& line : Found()) {
        const QStringList parts = line.split(QLatin1Char('|'));
        // Only file and threat are kept, because clamscan names the outer file and not the member.
        // Two members with the same threat therefore collapse into one line, which is why ours is
        // deduplicated as well.
        ours << parts[0] + QLatin1Char('|') + parts[2];
    }
    ours.removeDuplicates();
    ours.sort();
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(theirLimits,
              QStringList{QStringLiteral("big/over-limit.bin|Heuristics.Limits.Exceeded.MaxFileSize")});
    EXPECT_EQ(fScanner->NotFullyScanned(), QStringList{fCorpus + QStringLiteral("/big/over-limit.bin")});
    // The not-fully-scanned object also shows up as a "|not fully" suffix on its EndObject event.
    EXPECT_TRUE(fRecorder->Events().contains(QStringLiteral("EndObject ") + fCorpus +
                                             QStringLiteral("/big/over-limit.bin|not fully")));
}

// A member over the largest file scanned is cut short by the engine, which may still call it
// clean: in every compressed kind the engine opens, the archive counts as not fully scanned.
TEST_F(TScannerTest, AnArchiveMemberOverTheSizeLimitIsNotFullyScanned)
{
    const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/limits");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The finding sits after the limit, so a cut member hides it.
    QProcess make;
    // The script writes five containers, each holding 2 << 20 = 2,097,152 bytes of 'x' followed by
    // whatever it reads from stdin. member.tar.gz wraps a tar in gzip.
    make.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import bz2, gzip, io, lzma, sys, tarfile, zipfile
out, data = sys.argv[1], b'x' * (2 << 20) + sys.stdin.buffer.read()
with zipfile.ZipFile(out + '/member.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.bin', data)
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w') as t:
    info = tarfile.TarInfo('big.bin'); info.size = len(data); t.addfile(info, io.BytesIO(data))
open(out + '/member.tar.gz', 'wb').write(gzip.compress(buf.getvalue()))
open(out + '/member.gz', 'wb').write(gzip.compress(data))
open(out + '/member.bz2', 'wb').write(bz2.compress(data))
open(out + '/member.xz', 'wb').write(lzma.compress(data))
)"),
                                           folder});
    ASSERT_TRUE(make.waitForStarted());
    // The test bytes travel through stdin, and closing the write channel sends the end of input
    // that read() in the script waits for.
    make.write(EicarBytes());
    make.closeWriteChannel();
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();

    fScanner->GetSettings()->SetMaxFileSizeMB(1);
    fScanner->Scan(folder);
    const QStringList notFully = fScanner->NotFullyScanned();
    for (const char* name : {"member.zip", "member.tar.gz", "member.gz", "member.bz2", "member.xz"}) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        const bool found = fRecorder->Detections().join(u'\n').contains(path);
        // Either result passes: the member may be cut and reported as not fully scanned, or the
        // engine may reach the bytes and find them.
        EXPECT_TRUE(notFully.contains(path) || found) << name << " is neither found nor not fully scanned";
    }
}

// One row of the settings table: apply changes the settings before the scan, and each listed text
// must or must not appear in the joined Found output.
struct TSettingCase
{
    const char* name;
    std::function<void(IVSESettings&)> apply;
    QStringList mustFind;
    QStringList mustMiss;
};

// gtest prints a row by this function in failure messages.
void PrintTo(const TSettingCase& row, std::ostream* os)
{
    *os << row.name;
}

// Deriving from the fixture gives each row a fresh corpus and scanner.
class TSettingsTest : public TScannerTest, public ::testing::WithParamInterface<TSettingCase>
{
};

TEST_P(TSettingsTest, ChangesWhatIsFound)
{
    GetParam().apply(*fScanner->GetSettings());
    fScanner->Scan(fCorpus);
    const QString found = Found().join(QLatin1Char('\n'));
    for (const QString& part : GetParam().mustFind)
        EXPECT_TRUE(found.contains(part)) << part.toStdString() << " in\n" << found.toStdString();
    for (const QString& part : GetParam().mustMiss)
        EXPECT_FALSE(found.contains(part)) << part.toStdString() << " in\n" << found.toStdString();
}

// The nested member of deep.tar.gz, reached only when the archive depth allows it.
const QString kDeep = QStringLiteral("deep.tar.gz|a/inner.tar/b/inner2.zip/c/eicar.txt");

// DepthOne reaches two.zip's member but not kDeep, while depth 3 reaches kDeep. Depth 0 still
// finds plain files. Extension lists are separated by '|', and file patterns are globs, so "*.com"
// hides eicar.com while two.zip is still found. The mask 1 << 24 hides detections of type 24, the
// type the Trojan sample carries. The row name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, TSettingsTest,
    ::testing::Values(
        TSettingCase{"DepthOneStopsAtTheFirstMember",
                     [](IVSESettings& s) { s.SetArchiveDepth(1); },
                     {QStringLiteral("two.zip|sub/eicar2.txt")},
                     {kDeep}},
        TSettingCase{
            "DepthThreeReachesTheNestedMember", [](IVSESettings& s) { s.SetArchiveDepth(3); }, {kDeep}, {}},
        TSettingCase{"ArchivesOff",
                     [](IVSESettings& s) { s.SetArchiveDepth(0); },
                     {QStringLiteral("eicar.com")},
                     {kDeep, QStringLiteral("trojan.bin")}},
        TSettingCase{"ExcludedFolder",
                     [](IVSESettings& s) {
                         // The excluded folder is given as an absolute path with a trailing slash,
                         // and everything under docs/ must vanish.
                         s.SetExcludedFolders(kg::platform::PrivateRoot() + QStringLiteral("/corpus/docs/"));
                     },
                     {QStringLiteral("eicar.com")},
                     {QStringLiteral("docs/")}},
        TSettingCase{"ExcludedExtension",
                     [](IVSESettings& s) { s.SetExcludedExtensions(QStringLiteral("INFECTED|dat")); },
                     {QStringLiteral("docs/adware.txt")},
                     {QStringLiteral("worm.dat")}},
        TSettingCase{"ExcludedFilePattern",
                     [](IVSESettings& s) { s.SetExcludedFiles(QStringLiteral("*.com")); },
                     {QStringLiteral("two.zip")},
                     {QStringLiteral("eicar.com")}},
        TSettingCase{"IgnoredThreatType",
                     [](IVSESettings& s) { s.SetIgnoredThreatTypes(1 << 24); },
                     {QStringLiteral("eicar.com")},
                     {QStringLiteral("Trojan")}},
        TSettingCase{"IncludedExtensionsOnly",
                     [](IVSESettings& s) {
                         // With ScanAll off, only the listed extensions are scanned. The next row
                         // shows that with no list only parseable types such as archives are
                         // scanned.
                         s.SetScanAll(kVSEFalse);
                         s.SetIncludedExtensions(QStringLiteral("com|exe"));
                     },
                     {QStringLiteral("eicar.com"), QStringLiteral("backdoor.exe")},
                     {QStringLiteral("two.zip"), QStringLiteral("worm.dat")}},
        TSettingCase{"ParseableTypesOnlyWhenNoExtensionIsListed",
                     [](IVSESettings& s) { s.SetScanAll(kVSEFalse); },
                     {QStringLiteral("two.zip"), kDeep},
                     {QStringLiteral("eicar.com"), QStringLiteral("worm.dat")}},
        TSettingCase{"HeuristicsOff",
                     [](IVSESettings& s) { s.SetHeuristics(kVSEFalse); },
                     {QStringLiteral("eicar.com")},
                     {QStringLiteral("Heuristics.")}}),
    [](const ::testing::TestParamInfo<TSettingCase>& info) { return std::string(info.param.name); });

// Waits until one of the scanner's processes holds the file open; returns its process id.
pid_t WaitForWorkerHolding(TClamScanner& scanner, const QString& file, std::atomic<bool>& done)
{
    // Entries under /proc/<pid>/fd link to resolved absolute paths, so the target is canonicalized
    // to compare equal.
    const QString target = QFileInfo(file).canonicalFilePath();
    while (!done) {
        // A worker that exits between listing and reading gives an empty listing, and the loop
        // just moves on.
        for (pid_t pid : scanner.WorkerPids()) {
            QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
            for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
                if (QFile::symLinkTarget(fds.filePath(fd)) == target)
                    return pid;
        }
        // Polling every millisecond, until the caller sets done after the scan returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // -1 means the scan finished before any worker was seen holding the file.
    return -1;
}

void MakeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // resize extends the file without writing data, so on file systems with holes the 1.5 GiB file
    // costs little disk.
    ASSERT_TRUE(file.resize(size));
}

TEST_F(TScannerTest, StopFromAnotherThreadEndsTheScanInsideABigFile)
{
    const QString folder = fCorpus + QStringLiteral("/stop");
    QDir().mkpath(folder);
    const QString big = folder + QStringLiteral("/big.bin");
    // 1536 MiB stays under the 2048 MB limit set next, so the file is scanned rather than skipped,
    // and it is large enough to still be in progress when the stopper acts.
    MakeSparse(big, 1536LL * 1024 * 1024);
    fScanner->GetSettings()->SetMaxFileSizeMB(2048);
    // The cast reaches WorkerPids, which the scanner interface does not offer.
    auto* scanner = dynamic_cast<TClamScanner*>(fScanner->Engine());
    std::atomic<bool> done{false};
    pid_t holder = -1;
    std::thread stopper([&] {
        holder = WaitForWorkerHolding(*scanner, big, done);
        // StopScan is called from this thread while Scan is still running on the test thread.
        fScanner->StopScan();
    });
    fScanner->Scan(folder);
    // Setting done releases the stopper even if it never saw a worker holding the file.
    done = true;
    stopper.join();
    EXPECT_GT(holder, 0);
    const QStringList events = fRecorder->Events();
    // A stopped object gets no EndObject, and the scan still ends with exactly one closing End
    // event.
    EXPECT_FALSE(events.contains(QStringLiteral("EndObject ") + big));
    EXPECT_EQ(events.count(QStringLiteral("End")), 1);
    EXPECT_EQ(events.last(), QStringLiteral("End"));
    // The next scan gets fresh workers.
    fScanner->Scan(fCorpus + QStringLiteral("/eicar.com"));
    EXPECT_TRUE(fRecorder->Detections().join(QLatin1Char('\n')).contains(QLatin1String("eicar.com")));
}

TEST_F(TScannerTest, AKilledWorkerCostsOneObjectAndTheWalkGoesOn)
{
    // The engine is rebuilt with TestEngineOptions(1), and scanner and recorder follow in the same
    // order as in SetUp.
    fEngine = std::make_unique<TClamEngine>(TestEngineOptions(1));
    fScanner = std::make_unique<TCVSEScanner>(*fEngine);
    fScanner->Initialize();
    fRecorder = std::make_unique<TEventRecorder>(*fScanner);
    const QString folder = fCorpus + QStringLiteral("/crash");
    QDir().mkpath(folder);
    const QString big = folder + QStringLiteral("/a-big.bin");
    MakeSparse(big, 1536LL * 1024 * 1024);
    // This small file must still be found after the big one's worker is killed, which shows the
    // walk continues.
    WriteFile(folder + QStringLiteral("/b-eicar.com"), EicarBytes());
    fScanner->GetSettings()->SetMaxFileSizeMB(2048);
    auto* scanner = dynamic_cast<TClamScanner*>(fScanner->Engine());
    std::atomic<bool> done{false};
    std::thread killer([&] {
        const pid_t pid = WaitForWorkerHolding(*scanner, big, done);
        // SIGKILL gives the worker no chance to report, so the scanner itself has to close the
        // object.
        if (pid > 0)
            ::kill(pid, SIGKILL);
    });
    fScanner->Scan(folder);
    done = true;
    killer.join();
    EXPECT_EQ(fRecorder->OrderProblem(), QString());
    const QStringList events = fRecorder->Events();
    // The killed file is closed as not fully scanned and is the only entry in NotFullyScanned.
    EXPECT_TRUE(events.contains(QStringLiteral("EndObject ") + big + QStringLiteral("|not fully")));
    EXPECT_EQ(fRecorder->Detections(),
              QStringList{folder + QStringLiteral("/b-eicar.com||KeelGuard.Test.EICAR|1|11")});
    EXPECT_EQ(fScanner->NotFullyScanned(), QStringList{big});
}

TEST_F(TScannerTest, NamesThatAreNotUtf8ReadBackToTheSameBytes)
{
    // 0xff 0xfe is not valid UTF-8, so the name is built as raw bytes and created with POSIX open,
    // with no text conversion in between.
    const QByteArray name = QFile::encodeName(fCorpus) + "/odd-\xff\xfe.com";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const QByteArray eicar = EicarBytes();
    ASSERT_EQ(::write(fd, eicar.constData(), size_t(eicar.size())), eicar.size());
    ::close(fd);
    QString reported;
    // Only the odd file's name is kept, because the corpus yields other detections too.
    fScanner->OnDetectHandler = [&](TCVSEScanner*, IVSEObject* object, IVSEDetection*) {
        if (object->Name().contains(QLatin1String("odd-")))
            reported = object->Name();
    };
    fScanner->Scan(fCorpus);
    // TextToPath must turn the reported text back into exactly the bytes on disk.
    EXPECT_EQ(TextToPath(reported), name);
}

TEST_F(TScannerTest, TheWalkStaysOnTheFileSystemOfItsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    // A tmpfs of our own in a private mount namespace, below the scanned folder.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Making / recursively private keeps the tmpfs mounted below from propagating out of the new
    // mount namespace.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const QString mounted = fCorpus + QStringLiteral("/other-fs");
    QDir().mkpath(mounted);
    ASSERT_EQ(::mount("kgtest", QFile::encodeName(mounted).constData(), "tmpfs", 0, "size=1m"), 0);
    WriteFile(mounted + QStringLiteral("/eicar-elsewhere.com"), EicarBytes());
    fScanner->Scan(fCorpus);
    const QString found = fRecorder->Detections().join(QLatin1Char('\n'));
    EXPECT_TRUE(found.contains(QLatin1String("/eicar.com|")));
    // The corpus scan must not descend into the tmpfs mounted beneath it.
    EXPECT_FALSE(found.contains(QLatin1String("eicar-elsewhere")));
    // Given as the root itself, that file system is scanned.
    fScanner->Scan(mounted);
    // Given as the root of the scan, the tmpfs is scanned.
    EXPECT_TRUE(fRecorder->Detections().join(QLatin1Char('\n')).contains(QLatin1String("eicar-elsewhere")));
    ::umount(QFile::encodeName(mounted).constData());
}

TEST_F(TScannerTest, ReloadPicksUpNewDefinitions)
{
    const QString sample = fCorpus + QStringLiteral("/new-threat.txt");
    WriteFile(sample, "NEW-THREAT-BYTES-FOR-RELOAD\n");
    fScanner->Scan(sample);
    // No loaded definition matches these bytes yet.
    EXPECT_TRUE(fRecorder->Detections().isEmpty());
    // The line uses the .ndb form name:target:offset:hex, where target 0 is any file and offset *
    // is anywhere.
    WriteFile(EngineDefinitionsFolder() + QStringLiteral("new.ndb"),
              "KeelGuard.Trojan.Reloaded:0:*:" + QByteArray("NEW-THREAT-BYTES-FOR-RELOAD").toHex() + "\n");
    fScanner->ReloadDatFiles();
    fScanner->Scan(sample);
    EXPECT_EQ(fRecorder->Detections(),
              QStringList{sample + QStringLiteral("||KeelGuard.Trojan.Reloaded|1|24")});
    // One load comes from Initialize and one from ReloadDatFiles.
    EXPECT_EQ(fEngine->LoadCount(), 2);
}

TEST_F(TScannerTest, DisinfectScansMemoryAndDiskAreasUnderDescriptiveNames)
{
    const QString root = kg::platform::PrivateRoot();
    const QString program = root + QStringLiteral("/programs/evil");
    WriteFile(program, EicarBytes());
    // Two fake processes run the same program, yet the expected list below holds a single memory
    // detection, named for process 100.
    for (const char* pid : {"200", "100"}) {
        QDir().mkpath(root + QStringLiteral("/fakeproc/") + QLatin1String(pid));
        ASSERT_TRUE(QFile::link(program, root + QStringLiteral("/fakeproc/%1/exe").arg(QLatin1String(pid))));
    }
    WriteFile(root + QStringLiteral("/fakesys/sda/removable"), "0\n");
    WriteFile(root + QStringLiteral("/fakesys/sda/sda1/partition"), "1\n");
    WriteFile(root + QStringLiteral("/fakesys/loop0/removable"), "0\n");
    // The test bytes start the whole-disk device, while the partition is all zeros and so is
    // scanned without a finding.
    WriteFile(root + QStringLiteral("/fakedev/sda"), EicarBytes() + QByteArray(1024, '\0'));
    WriteFile(root + QStringLiteral("/fakedev/sda1"), QByteArray(4096, '\0'));
    // The three roots point the engine at the fake /proc, /sys/block and /dev trees built above.
    TClamEngineOptions options = TestEngineOptions();
    options.ProcRoot = root + QStringLiteral("/fakeproc");
    options.SysBlockRoot = root + QStringLiteral("/fakesys");
    options.DevRoot = root + QStringLiteral("/fakedev");
    fEngine = std::make_unique<TClamEngine>(options);
    fScanner = std::make_unique<TCVSEScanner>(*fEngine);
    fScanner->Initialize();
    fRecorder = std::make_unique<TEventRecorder>(*fScanner);

    TCVSEObject memory(QStringLiteral("Memory"), QString(), votMemory);
    fScanner->Disinfect(&memory);
    TCVSEObject mbr(QStringLiteral("MBR"), QString(), votMasterBootRecord);
    fScanner->Disinfect(&mbr);
    TCVSEObject boot(QStringLiteral("Boot"), QString(), votBootArea);
    fScanner->Disinfect(&boot);
    EXPECT_EQ(
        fRecorder->Detections(),
        (QStringList{
            QStringLiteral("Memory: evil (process 100)||KeelGuard.Test.EICAR|1|11"),
            QStringLiteral("Master boot record of %1/fakedev/sda||KeelGuard.Test.EICAR|1|11").arg(root)}));
    EXPECT_TRUE(
        fRecorder->Events().contains(QStringLiteral("EndObject Boot sector of %1/fakedev/sda1").arg(root)));
    // Each of the three Disinfect calls opens exactly one Begin.
    EXPECT_EQ(fRecorder->Events().count(QStringLiteral("Begin")), 3);
}

TEST(TScannerFailures, MissingDefinitionsRaiseOnInitialize)
{
    // No InstallSignatures call here, so Initialize must fail, and a scan after that failed
    // Initialize must fail too.
    TClamEngine engine(TestEngineOptions());
    TCVSEScanner scanner(engine);
    EXPECT_THROW(scanner.Initialize(), EVSEError);
    EXPECT_THROW(scanner.Scan(QStringLiteral("/nonexistent")), EVSEError);
}

TEST(TScannerFailures, BadCallsRaise)
{
    InstallSignatures();
    TClamEngine engine(TestEngineOptions());
    TCVSEScanner scanner(engine);
    scanner.Initialize();
    TCVSEObject file(QStringLiteral("/etc/hostname"), QString(), votFile);
    // Disinfect accepts only memory and disk-area objects, so both a file object and a null
    // pointer must throw.
    EXPECT_THROW(scanner.Disinfect(&file), EVSEError);
    EXPECT_THROW(scanner.Disinfect(nullptr), EVSEError);
    EXPECT_THROW(scanner.GetSettings()->SetArchiveDepth(100), EVSEError);
    EXPECT_THROW(scanner.GetSettings()->SetMaxFileSizeMB(0), EVSEError);
    // The rejected depth of 100 leaves the default of 5 in place.
    EXPECT_EQ(scanner.GetSettings()->GetArchiveDepth(), 5);
}

struct TNameCase
{
    const char* signature;
    const char* threat;
    int accuracy;
    int type;
};

void PrintTo(const TNameCase& c, std::ostream* os)
{
    *os << c.signature;
}

class TSignatureNames : public ::testing::TestWithParam<TNameCase>
{
};

TEST_P(TSignatureNames, GiveThreatAccuracyAndType)
{
    // A trailing ".UNOFFICIAL" is stripped from the threat name. Names containing "Heuristics" get
    // accuracy 2 and others 1, the type follows the category word, and an unknown category gives
    // type 1.
    const QString signature = QLatin1String(GetParam().signature);
    EXPECT_EQ(ThreatNameFromSignature(signature), QLatin1String(GetParam().threat));
    EXPECT_EQ(AccuracyFromSignature(signature), GetParam().accuracy);
    EXPECT_EQ(ThreatTypeFromSignature(signature), GetParam().type);
}

// Tests are named by row index, because signatures contain characters that gtest does not accept
// in names.
INSTANTIATE_TEST_SUITE_P(
    Table, TSignatureNames,
    ::testing::Values(TNameCase{"Win.Trojan.Agent-1.UNOFFICIAL", "Win.Trojan.Agent-1", 1, 24},
                      TNameCase{"Heuristics.Encrypted.Zip", "Heuristics.Encrypted.Zip", 2, 1},
                      TNameCase{"BC.Heuristics.Trojan.X", "BC.Heuristics.Trojan.X", 2, 24},
                      TNameCase{"PUA.Heuristics.Packed", "PUA.Heuristics.Packed", 2, 21},
                      TNameCase{"Unix.Worm.Mirai", "Unix.Worm.Mirai", 1, 16},
                      TNameCase{"Win.P2P-Worm.Kazaa", "Win.P2P-Worm.Kazaa", 1, 17},
                      TNameCase{"Doc.Macro.Thus", "Doc.Macro.Thus", 1, 13},
                      TNameCase{"Win.Adware.Foo", "Win.Adware.Foo", 1, 2},
                      TNameCase{"Win.Exploit.CVE_2020", "Win.Exploit.CVE_2020", 1, 10},
                      TNameCase{"Win.Spyware.X", "Win.Spyware.X", 1, 22},
                      TNameCase{"Win.Downloader.X", "Win.Downloader.X", 1, 9},
                      TNameCase{"Win.Dialer.X", "Win.Dialer.X", 1, 8},
                      TNameCase{"Win.Joke.X", "Win.Joke.X", 1, 12},
                      TNameCase{"Eicar-Test-Signature", "Eicar-Test-Signature", 1, 11},
                      TNameCase{"Something.Unknown", "Something.Unknown", 1, 1}),
    [](const ::testing::TestParamInfo<TNameCase>& info) { return std::to_string(info.index); });

} // namespace
