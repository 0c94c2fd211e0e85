/*
 * Drives TovraWebUpdate through checks, downloads and launches against a TSignedUpdateServer that
 * publishes signed manifests and entries. A TRecordingLauncher captures each command instead of
 * running it. WebUpdateTest wires the controller's callbacks into fixture fields, so tests read
 * completion counts, the found flag and messages once the synchronous calls return, and
 * parameterised rejection rows each arrange one tampered, stale or faulty answer. WebUpdateInstall
 * skips the network and registers already downloaded items to test exit codes, in-use files and
 * reboot markers. The last tests cover run folders, installer time limits and pending delete
 * lists.
 */
#include "foundation/ovraRegistryTools.h"
#include "tests/webupdate/WebUpdateControllerSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>

// Lets gtest print QString values as quoted text in failure messages and matcher output.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using kg::test::ReadFile;
using kg::test::TRecordingLauncher;
using kg::test::TServedEntry;
using kg::test::TSettableClock;
using kg::test::TSignedUpdateServer;
using kg::test::WriteFile;
using ::testing::HasSubstr;

namespace {

// Polls the condition while processing events, so queued completion callbacks reach this thread.
// The condition is evaluated once more at the end, so a result reached right at the time-out still
// counts.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return condition();
}

// An installer entry served under its lower-cased name plus ".bin", e.g. "Setup" -> "setup.bin",
// holding 3000 bytes of 'i' unless other content is given. The rejection rows rely on that name
// and size.
TServedEntry Installer(const QString& name, const QByteArray& content = QByteArray(3000, 'i'))
{
    TServedEntry entry;
    entry.Name = name;
    entry.FileName = name.toLower() + QStringLiteral(".bin");
    entry.Content = content;
    return entry;
}

// Like Installer but marked as a plain file with a ".dat" name, e.g. "One" -> "one.dat".
TServedEntry PlainFile(const QString& name, const QByteArray& content)
{
    TServedEntry entry = Installer(name, content);
    entry.Installer = false;
    entry.FileName = name.toLower() + QStringLiteral(".dat");
    return entry;
}

class WebUpdateTest : public ::testing::Test
{
protected:
    // Every callback only records, so a test can assert right after a synchronous call returns.
    void SetUp() override
    {
        ASSERT_TRUE(fServer.Server->Started());
        fServer.Configure(fUpdate);
        fUpdate.Launcher = &fLauncher;
        fUpdate.OnUpdateCheckComplete = [this](TovraWebUpdate*, bool found, const QString& message) {
            ++fCheckCompletes;
            fFound = found;
            fCheckMessage = message;
        };
        fUpdate.OnUpdateCheckProgress = [this](TovraWebUpdate*, int, int, const QString& message) {
            fCheckSteps << message;
        };
        fUpdate.OnUpdateDownloadComplete = [this](TovraWebUpdate*, const QString& path,
                                                  const QString& message) {
            ++fDownloadCompletes;
            fInstallerPath = path;
            fDownloadMessage = message;
        };
    }

    // As the bypass test shows, the first flag makes the check synchronous, so
    // OnUpdateCheckComplete has already set fFound when it is returned.
    bool CheckSynchronously(const QString& version = QString())
    {
        fUpdate.CheckUpdate(true, false, true, version);
        return fFound;
    }

    TSignedUpdateServer fServer;
    TovraWebUpdate fUpdate;
    TRecordingLauncher fLauncher;
    int fCheckCompletes = 0;
    bool fFound = false;
    QString fCheckMessage;
    QStringList fCheckSteps;
    int fDownloadCompletes = 0;
    QString fInstallerPath;
    QString fDownloadMessage;
};

TEST_F(WebUpdateTest, SignedUpdateIsCheckedDownloadedAndItsInstallerStartedWithTheManifestsCommandLine)
{
    // A runnable shell script, so the executable bit can be checked after the download.
    TServedEntry setup = Installer("Setup", "#!/bin/sh\nexit 0\n");
    setup.Extra = "<DownloadFileParams>/X \"a b\"</DownloadFileParams>"
                  "<DownloadFileParamsSilent>/S</DownloadFileParamsSilent>";
    fServer.Publish({setup}, 7);
    fUpdate.OurProcessName = "KGTrayNotify";

    ASSERT_TRUE(CheckSynchronously());
    EXPECT_EQ(fCheckCompletes, 1);
    EXPECT_EQ(fCheckMessage, "Update version 2.0 (Setup) is available for Setup.");
    // The accepted serial is the published 7, and the server's Serials.Last follows it. The replay
    // row sets Serials.Last above the published serial.
    EXPECT_EQ(fUpdate.AcceptedSerial(), 7);
    EXPECT_EQ(fServer.Serials.Last, 7);

    ASSERT_TRUE(fUpdate.DownloadUpdate(true, false, false));
    EXPECT_EQ(fDownloadCompletes, 1);
    EXPECT_EQ(fDownloadMessage, "Update had been successfully downloaded.");
    ASSERT_FALSE(fInstallerPath.isEmpty());
    EXPECT_EQ(ReadFile(fInstallerPath), setup.Content);

    fUpdate.AddAdditionalLaunchParams("/CONFIRMLAUNCH", false);
    EXPECT_TRUE(fUpdate.LaunchUpdate(QString(), false));
    ASSERT_EQ(fLauncher.Commands.size(), 1);
    // Expected order: the quoted path, the process name, the manifest's parameters with their
    // inner quotes kept, the added parameter, and the silent parameters last.
    EXPECT_EQ(fLauncher.Commands[0],
              "\"" + fInstallerPath + "\" /FROMPROCESS=KGTrayNotify /X \"a b\" /CONFIRMLAUNCH /S");
    EXPECT_FALSE(fLauncher.Waits[0]);
    EXPECT_TRUE(fLauncher.Hidden[0]);
    EXPECT_TRUE(QFileInfo(fInstallerPath).isExecutable()) << "the verified installer must be runnable";
}

// Each way a forged, stale or hostile update is refused: a server that tampers, replays, names
// files it must not, redirects, never stops, drips, or cuts its answers short. Every row ends
// within its deadlines (set short here), and nothing is put in place and nothing is started.
struct TRejection
{
    const char* Name;
    std::function<void(TSignedUpdateServer&, TovraWebUpdate&)> Arrange;
    const char* Message;
};

void PrintTo(const TRejection& rejection, std::ostream* out)
{
    *out << rejection.Name;
}

class WebUpdateRejection : public WebUpdateTest, public ::testing::WithParamInterface<TRejection>
{
};

// Download and launch are called whatever the check returned, so each row also shows that no later
// step gets past the refusal.
TEST_P(WebUpdateRejection, NothingIsDownloadedOrRun)
{
    fServer.Publish({Installer("Setup")}, 5);
    fUpdate.TransferLimits.BaseMs = 1000;
    fUpdate.TransferLimits.MinBytesPerSecond = qint64(1) << 40;
    GetParam().Arrange(fServer, fUpdate);

    CheckSynchronously();
    fUpdate.DownloadUpdate(QString(), true, false, false);
    fUpdate.LaunchUpdate(QString(), true);

    const QString expected = QString::fromLatin1(GetParam().Message);
    // A refusal during the check lands in the check message; a refusal after a found update lands
    // in AdditionalInfo.
    const QString reported = fFound ? fUpdate.AdditionalInfo() : fCheckMessage;
    EXPECT_THAT(reported.toStdString(), HasSubstr(expected.toStdString()));
    EXPECT_TRUE(fLauncher.Commands.isEmpty());
    EXPECT_FALSE(QFile::exists(fUpdate.GetRealTempPath() + "setup.bin"));
    EXPECT_TRUE(QDir(fServer.LocalFolder).isEmpty());
    // Ended by its limits, not by giving up late: at most three attempts per file, each of a few
    // requests (a hang would leave the test to its time-out).
    EXPECT_LE(fServer.Server->Requests().size(), 24);
}

void Fault(TSignedUpdateServer& server, const QString& fault)
{
    server.Server->AddFault(fault);
}

// Writes a changed manifest and signs it again with the server's key, so a row tests the content
// and not a broken signature. The serial defaults to the published 5 and the validity ends 30 days
// ahead. The signing error is not checked.
void Resign(TSignedUpdateServer& s, const QByteArray& manifest, qint64 serial = 5)
{
    WriteFile(s.ServeFolder() + "/control.xml", manifest);
    QByteArray envelope;
    QString error;
    SignManifest(s.PrivateKey, manifest, serial, QDateTime::currentDateTimeUtc().addDays(30), envelope,
                 error);
    WriteFile(s.ServeFolder() + "/control.xml.sig", envelope);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, WebUpdateRejection,
    ::testing::Values(TRejection{"TamperedManifest",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // Edited after signing and not signed again, so the signature
                                     // no longer fits.
                                     QByteArray manifest = ReadFile(s.ServeFolder() + "/control.xml");
                                     manifest.replace("/X", "/Y");
                                     manifest.replace("<Name>Setup</Name>", "<Name>Setuq</Name>");
                                     WriteFile(s.ServeFolder() + "/control.xml", manifest);
                                 },
                                 "changed after signing"},
                      TRejection{"TamperedInstaller",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     WriteFile(s.ServeFolder() + "/setup.bin", QByteArray(3000, 'X'));
                                 },
                                 "does not match the signed manifest: the SHA-256 check failed"},
                      TRejection{"OtherKey",
                                 [](TSignedUpdateServer&, TovraWebUpdate& u) {
                                     // A fresh key pair: the controller now trusts only the new
                                     // public key, which did not sign the manifest.
                                     QByteArray otherPrivate, otherPublic;
                                     QString error;
                                     GenerateSigningKeyPair(otherPrivate, otherPublic, error);
                                     u.SigningKey = otherPublic;
                                 },
                                 "not signed by the product's publisher"},
                      TRejection{"Expired",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // Published again with a validity that ended a minute ago.
                                     s.Publish({Installer("Setup")}, 5,
                                               QDateTime::currentDateTimeUtc().addSecs(-60));
                                 },
                                 "expired"},
                      TRejection{"ReplayedOlderManifest",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) { s.Serials.Last = 6; },
                                 "older than one accepted before"},
                      TRejection{"MissingSignature",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     QFile::remove(s.ServeFolder() + "/control.xml.sig");
                                 },
                                 "signature is missing"},
                      TRejection{"EntryWithoutSHA256",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // An empty DigestOverride publishes the entry without a
                                     // SHA-256 value.
                                     TServedEntry unpinned = Installer("Setup");
                                     unpinned.DigestOverride = "";
                                     s.Publish({unpinned}, 5);
                                 },
                                 "no SHA-256 digest"},
                      TRejection{"NameThatIsNoPlainFileName",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // The file name gains a "..\" prefix and the manifest is
                                     // signed again, so only the file name rule can drop the
                                     // entry.
                                     Resign(s, ReadFile(s.ServeFolder() + "/control.xml")
                                                   .replace("<DownloadFileName>setup.bin",
                                                            "<DownloadFileName>..\\setup.bin"));
                                 },
                                 "No updates are available"},
                      TRejection{"RedirectToAnotherFile",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // The entry's URL redirects to other bytes of the same size,
                                     // which only the digest check can catch.
                                     WriteFile(s.ServeFolder() + "/evil.bin", QByteArray(3000, 'X'));
                                     TServedEntry redirected = Installer("Setup");
                                     redirected.UrlPath = "/redirect/evil.bin";
                                     s.Publish({redirected}, 5);
                                 },
                                 "the SHA-256 check failed"},
                      TRejection{"EndlessProbe",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // Only POST requests to the manifest path never end. The GET
                                     // and HEAD case is the next row.
                                     Fault(s, "path=/control.xml&kind=endless&methods=POST");
                                 },
                                 "answer was too large"},
                      TRejection{"EndlessManifest",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/control.xml&kind=endless&methods=GET,HEAD");
                                 },
                                 "larger than 8388608 bytes"},
                      TRejection{"EndlessEnvelope",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/control.xml.sig&kind=endless");
                                 },
                                 "larger than 8192 bytes"},
                      TRejection{"EndlessDownload",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/setup.bin&kind=endless&methods=GET");
                                 },
                                 "expected 3000 bytes, the server sent more"},
                      TRejection{"DrippingProbeAndManifest",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/control.xml&kind=rate&bps=1");
                                 },
                                 "did not complete within 1 s"},
                      TRejection{"DrippingManifest",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/control.xml&kind=rate&bps=1&methods=GET");
                                 },
                                 "did not complete within 1 s"},
                      TRejection{"DrippingEnvelope",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/control.xml.sig&kind=rate&bps=1");
                                 },
                                 "did not complete within 1 s"},
                      TRejection{"DrippingDownload",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/setup.bin&kind=rate&bps=1");
                                 },
                                 "did not complete within 1 s"},
                      TRejection{"ShortBody",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/setup.bin&kind=length&delta=100&methods=GET");
                                 },
                                 "transfer closed"},
                      TRejection{"ConnectionCutAfter50Bytes",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     Fault(s, "path=/setup.bin&kind=cut&after=50");
                                 },
                                 "transfer closed"},
                      TRejection{"ResumeWithAnotherFile",
                                 [](TSignedUpdateServer& s, TovraWebUpdate&) {
                                     // The first answer is cut; the resumed one comes from a file that shares
                                     // its start but not its end.
                                     const QByteArray genuine = QByteArray(60000, 'g');
                                     // The 30000-byte partial lies inside the 40000 bytes both
                                     // files share, so any comparison of it agrees, and only the
                                     // SHA-256 of the joined file can refuse the result.
                                     s.Publish({Installer("Setup", genuine)}, 5);
                                     WriteFile(s.ServeFolder() + "/other.bin",
                                               genuine.left(40000) + QByteArray(20000, 'o'));
                                     Fault(s, "path=/setup.bin&kind=cut&after=30000&times=1&methods=GET");
                                     Fault(s, "path=/setup.bin&kind=alias&file=/other.bin&skip=2");
                                 },
                                 "the SHA-256 check failed"}),
    [](const ::testing::TestParamInfo<TRejection>& info) { return std::string(info.param.Name); });

TEST_F(WebUpdateTest, ACheckStartedAfterTheRunsTimeLimitEndsAtOnceWithTheReason)
{
    fServer.Publish({Installer("Setup")}, 5);
    // A deadline 1 ms ahead, then 20 ms of sleep, so the check starts after the deadline and must
    // end before any request is sent.
    fUpdate.RunDeadlineMs = SystemClock().MonotonicMs() + 1;
    QThread::msleep(20);
    EXPECT_FALSE(CheckSynchronously());
    EXPECT_EQ(fCheckCompletes, 1);
    EXPECT_THAT(fCheckMessage.toStdString(), HasSubstr("time limit"));
    EXPECT_TRUE(fServer.Server->Requests().isEmpty());
}

// Whatever waits at the names an earlier, shared download folder used, a run writes only into its
// own fresh folder: a link at a partial or final name is never followed.
TEST_F(WebUpdateTest, LinksAtThePartialAndFinalNamesAreNeverFollowed)
{
    const QByteArray content = "#!/bin/sh\nexit 0\n";
    fServer.Publish({Installer("Setup", content)}, 5);
    // An owner-only file outside the download folders that every link points to.
    const QString victim = fServer.Folder() + "/victim";
    WriteFile(victim, "precious");
    QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString base = fServer.Folder() + "/downloads/";
    QDir().mkpath(base);
    QFile::setPermissions(base, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Links stand at the partial, final and manifest names that an earlier run would have used.
    for (const QString& name : {"setup.tmp", "setup.bin", "control.xml"})
        ASSERT_TRUE(QFile::link(victim, base + name));

    ASSERT_TRUE(CheckSynchronously()) << fUpdate.AdditionalInfo().toStdString();
    fUpdate.DownloadUpdate(QString(), true, false, false);
    ASSERT_TRUE(fUpdate.LaunchUpdate(QString(), true)) << fUpdate.AdditionalInfo().toStdString();

    EXPECT_EQ(ReadFile(victim), "precious");
    // Qt's 0x0111 mask covers the user, group and other execute bits, and none of them may have
    // been added to the victim.
    EXPECT_EQ(QFileInfo(victim).permissions() & 0x0111, 0) << "no chmod through a link";
    ASSERT_EQ(fLauncher.Commands.size(), 1);
    const QString folder = fUpdate.GetRealTempPath();
    // The download goes into a fresh "run-" folder under the base, never to the linked names.
    EXPECT_TRUE(folder.startsWith(base + "run-")) << folder.toStdString();
    EXPECT_EQ(fLauncher.Commands[0], "\"" + folder + "setup.bin\"");
    EXPECT_EQ(ReadFile(folder + "setup.bin"), content);
    // 0x0077 covers the group and other permission bits, and the run folder must grant none of
    // them.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "the run's folder is private";
}

TEST_F(WebUpdateTest, ASecondAutomaticCheckOnTheSameDayIsBypassedButNotASynchronousOrForcedOne)
{
    fServer.Publish({Installer("Setup")});
    fUpdate.OptionsKeyName = "Software\\ovra\\Test";
    // Records today's check. An automatic check (all flags false) is then bypassed. A forced one
    // (third flag) runs asynchronously and needs event pumping. A synchronous one completes before
    // it returns.
    fUpdate.SaveLastUpdateCheckTime();
    EXPECT_TRUE(fUpdate.BypassCheck());
    EXPECT_FALSE(fUpdate.CheckUpdate(false, false, false));
    EXPECT_TRUE(fUpdate.CheckUpdate(false, false, true));
    EXPECT_TRUE(PumpUntil([this] { return fCheckCompletes == 1; }));
    EXPECT_TRUE(fFound);
    EXPECT_TRUE(fUpdate.CheckUpdate(true, false, false));
    EXPECT_EQ(fCheckCompletes, 2);
}

TEST_F(WebUpdateTest, AnAppNameTheManifestLacksEndsTheCheckWithoutUpdateAndWithoutTheEntryLoop)
{
    fServer.Publish({Installer("Setup")});
    // The overload with an app name asks for a product the manifest lacks, so the "Located
    // product" step must not be reported.
    fUpdate.CheckUpdate("Missing", true, false, true);
    EXPECT_FALSE(fFound);
    EXPECT_EQ(fCheckMessage, "No updates are available at this time.");
    EXPECT_FALSE(fCheckSteps.contains("Located product Missing."));
}

TEST_F(WebUpdateTest, TwoAvailableEntriesAreCountedAndTheFirstIsFound)
{
    fServer.Publish({Installer("Alpha"), Installer("Beta")});
    ASSERT_TRUE(CheckSynchronously());
    EXPECT_EQ(fCheckMessage, "2 updates are available.");
    EXPECT_EQ(fUpdate.UpdateFoundIndex(), 0);
    EXPECT_EQ(fUpdate.UpdateProductName(), "Alpha");
}

TEST_F(WebUpdateTest, ThreeSubEntriesDownloadSynchronouslyWithOneCompletion)
{
    TServedEntry pack = Installer("Pack");
    pack.SubEntries = {PlainFile("One", "1111"), PlainFile("Two", "2222"), PlainFile("Three", "3333")};
    fServer.Publish({pack});
    ASSERT_TRUE(CheckSynchronously());
    ASSERT_EQ(fUpdate.UpdateSubCount(), 3);
    fUpdate.DownloadUpdate(true, false, false);
    EXPECT_EQ(fDownloadCompletes, 1);
    const TovraUpdatesFound& subs = fUpdate.UpdatesFound().Objects(0)->SubEntries();
    for (int i = 0; i < subs.Count(); ++i)
        EXPECT_FALSE(subs.Objects(i)->DownloadedUpdateFile().isEmpty()) << i;
    // Sub-entries are sorted by descending name: the last one downloaded is "One".
    EXPECT_EQ(QFileInfo(fInstallerPath).fileName(), "one.dat");
}

TEST_F(WebUpdateTest, AnAsynchronousDownloadOfAllEntriesCompletesOnceAfterTheLast)
{
    fServer.Publish({Installer("Alpha"), Installer("Beta", QByteArray(5000, 'b'))});
    ASSERT_TRUE(CheckSynchronously());
    EXPECT_TRUE(fUpdate.DownloadUpdate(QString(), false, false, false));
    ASSERT_TRUE(PumpUntil([this] { return fDownloadCompletes > 0; }));
    // Pumps another 200 ms so that a second, late completion would be counted.
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(fDownloadCompletes, 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(fUpdate.UpdatesFound().Objects(i)->DownloadedUpdateFile().isEmpty()) << i;
    EXPECT_EQ(fDownloadMessage, "Update had been successfully downloaded.");
}

TEST_F(WebUpdateTest, CancellingADownloadStopsItAndNothingIsStarted)
{
    TServedEntry large = Installer("Large", QByteArray(400000, 'L'));
    fServer.Publish({large});
    // 400000 bytes at 40000 bytes per second take about 10 s, so the StopUpdate in the first
    // progress callback comes mid-transfer.
    fServer.Server->AddFault("path=/large.bin&kind=rate&bps=40000");
    ASSERT_TRUE(CheckSynchronously());
    fUpdate.OnUpdateDownloadProgress = [this](TovraWebUpdate*, int, int, const QString&) {
        fUpdate.StopUpdate();
    };
    fUpdate.DownloadUpdate(true, false, false);
    EXPECT_EQ(fDownloadCompletes, 1);
    EXPECT_EQ(fDownloadMessage, "Update download had been cancelled.");
    EXPECT_TRUE(fInstallerPath.isEmpty());
    // Launching may report either result, but nothing may have been run.
    EXPECT_FALSE(fUpdate.LaunchUpdate(QString(), false) && !fLauncher.Commands.isEmpty());
    EXPECT_TRUE(fLauncher.Commands.isEmpty());
}

TEST(WebUpdateHost, ReturnHostFromURL)
{
    EXPECT_EQ(TovraWebUpdate::ReturnHostFromURL("download.example/kg/a.bin"),
              "http://download.example/kg/a.bin");
    EXPECT_EQ(TovraWebUpdate::ReturnHostFromURL("http://127.0.0.1:8080/kg/a.bin"), "http://127.0.0.1:8080");
    EXPECT_EQ(TovraWebUpdate::ReturnHostFromURL("https://127.0.0.1/kg/a.bin"), "https://127.0.0.1");
    EXPECT_EQ(TovraWebUpdate::ReturnHostFromURL("http://127.0.0.1"), "http://127.0.0.1");
}

class TRecordingUsage final : public IUsageReportSender
{
public:
    QStringList Links;
    void SendUsageReport(const QString& link) override { Links << link; }
};

TEST_F(WebUpdateTest, UsagePingIsSentWithinADayOfTheLastAndNotAfterAFullDay)
{
    fServer.Publish({Installer("Setup")});
    TRecordingUsage usage;
    TSettableClock clock;
    fUpdate.UsageReport = &usage;
    fUpdate.Clock = &clock;
    fUpdate.FromApplication = true;
    // The first synchronous check sends the marketing link with a t parameter appended and stores
    // the check date under a key built from the product code.
    fUpdate.MarketingLink = "http://127.0.0.1:1/r?p=1";
    fUpdate.SetProductCode("PC");
    const QString key = "\\Software\\ovra\\webupdate\\{PC}";

    fUpdate.CheckUpdate(true, false, true);
    EXPECT_EQ(usage.Links, QStringList{"http://127.0.0.1:1/r?p=1&t=5"});
    const TDateTime stored = RegistryReadDate(HKEY_LOCAL_MACHINE, key, false, "Last check", 0);
    EXPECT_NE(stored, 0);

    // 25 hours later, a second check neither sends another link nor rewrites the stored date.
    clock.Now = clock.Now.addSecs(25 * 3600);
    fUpdate.CheckUpdate(true, false, true);
    EXPECT_EQ(usage.Links.size(), 1);
    EXPECT_EQ(RegistryReadDate(HKEY_LOCAL_MACHINE, key, false, "Last check", 0), stored);
}

// ---- installation ---------------------------------------------------------------------------

class WebUpdateInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fUpdate.Launcher = &fLauncher;
        fUpdate.RebootValueName = "ovra WebUpdate Reboot";
        fFolder = kg::platform::TempFolder() + "/install";
        QDir().mkpath(fFolder);
    }

    // Registers a found, available item as if it were already downloaded: its content is written
    // into the run's own temp folder, and the first item added becomes the found one.
    TovraUpdateItem& AddDownloaded(const QString& name, bool installer, const QByteArray& content = "new")
    {
        TovraUpdatesFound& list = fUpdate.UpdatesFound();
        TovraUpdateItem* item = list.Objects(list.Add(name));
        item->SetIsInstallerEXE(installer);
        item->SetAvailable(true);
        const QString downloaded = fUpdate.GetRealTempPath() + name + ".download";
        WriteFile(downloaded, content);
        item->SetDownloadedUpdateFile(downloaded);
        if (fUpdate.UpdateFoundIndex() < 0)
            fUpdate.SetUpdateFoundIndex(0);
        return *item;
    }

    TovraWebUpdate fUpdate;
    TRecordingLauncher fLauncher;
    QString fFolder;
};

struct TExitCase
{
    const char* Name;
    bool Silent;
    qint32 ExitCode;
    bool Updated;
    bool Reboot;
};

void PrintTo(const TExitCase& exitCase, std::ostream* out)
{
    *out << exitCase.Name;
}

class WebUpdateExitCodes : public WebUpdateInstall, public ::testing::WithParamInterface<TExitCase>
{
};

TEST_P(WebUpdateExitCodes, ASynchronousInstallIsJudgedByItsExitCode)
{
    // Clears a reboot flag left by an earlier row, so RegistryRebootFlag reflects this row alone.
    RegistryDeleteValue(HKEY_LOCAL_MACHINE, kRunOnceKey, false, fUpdate.RebootValueName);
    TovraUpdateItem& item = AddDownloaded("Setup", true);
    fUpdate.SilentInstall = GetParam().Silent;
    fLauncher.Result = GetParam().ExitCode;
    bool reported = false;
    fUpdate.OnUpdateLaunchComplete = [&reported](TovraWebUpdate*, bool, bool reboot) { reported = reboot; };
    EXPECT_EQ(fUpdate.LaunchUpdate(true), GetParam().Updated);
    // Waits[0] shows that the launcher was asked to wait for the installer to end.
    EXPECT_TRUE(fLauncher.Waits.value(0));
    EXPECT_EQ(item.Updated(), GetParam().Updated);
    EXPECT_EQ(item.RebootRequired(), GetParam().Reboot);
    EXPECT_EQ(reported, GetParam().Reboot);
    EXPECT_EQ(fUpdate.RegistryRebootFlag(), GetParam().Reboot) << "the restart is recorded for later";
}

// Exit code 33 asks for a reboot only in silent mode; both 0 and 33 count as updated. Any other
// code, or -1 when the installer did not start, counts as failure.
INSTANTIATE_TEST_SUITE_P(Codes, WebUpdateExitCodes,
                         ::testing::Values(TExitCase{"SilentSuccess", true, 0, true, false},
                                           TExitCase{"SilentReboot", true, 33, true, true},
                                           TExitCase{"VisibleReboot", false, 33, true, false},
                                           TExitCase{"OtherCode", true, 1, false, false},
                                           TExitCase{"NotStarted", true, -1, false, false}),
                         [](const ::testing::TestParamInfo<TExitCase>& info) {
                             return std::string(info.param.Name);
                         });

TEST_F(WebUpdateInstall, AnAsynchronousInstallSucceedsWhenTheInstallerStartsAndFailsWhenItCannot)
{
    TovraUpdateItem& item = AddDownloaded("Setup", true);
    EXPECT_TRUE(fUpdate.LaunchUpdate(false));
    // Without waiting, a started installer counts as success at once.
    EXPECT_FALSE(fLauncher.Waits.value(0));
    EXPECT_TRUE(item.Updated());
    // Reset so that the second launch is judged on its own.
    item.SetUpdated(false);
    fLauncher.Result = 2; // the file was not found: no success although something answered
    EXPECT_FALSE(fUpdate.LaunchUpdate(false));
}

TEST_F(WebUpdateInstall, OnlyAFileOfTheRunsOwnDownloadFolderIsStartedOrPutInPlace)
{
    // The installer's file is moved outside the run's folder, and the data file's download becomes
    // a link to that outside file. Both must be refused.
    TovraUpdateItem& installer = AddDownloaded("Setup", true);
    TovraUpdateItem& file = AddDownloaded("Data", false);
    file.SetLocalAppFileName(fFolder + "/data.dat");
    // The same names elsewhere, and a link inside the folder to a file elsewhere.
    WriteFile(fFolder + "/Setup.download", "#!/bin/sh\n");
    installer.SetDownloadedUpdateFile(fFolder + "/Setup.download");
    QFile::remove(file.DownloadedUpdateFile());
    ASSERT_TRUE(QFile::link(fFolder + "/Setup.download", file.DownloadedUpdateFile()));

    EXPECT_FALSE(fUpdate.LaunchUpdate(QString(), true));
    EXPECT_TRUE(fLauncher.Commands.isEmpty());
    EXPECT_FALSE(QFile::exists(fFolder + "/data.dat"));
    // No execute bit may be set on the file outside the run folder.
    EXPECT_FALSE(QFileInfo(fFolder + "/Setup.download").isExecutable());
}

TEST_F(WebUpdateInstall, AnExternalLauncherGetsTheQuotedDownloadInPlaceOfItsPlaceholder)
{
    TovraUpdateItem& item = AddDownloaded("Setup", true);
    // %downloadedupdatefile% must be replaced by the quoted path. With SupplyProcessName off, no
    // process name parameter is added.
    item.SetUpdateExternalLaunchEngine("\"/opt/kg/run\" --file %downloadedupdatefile% --go");
    item.SetSupplyProcessName(false);
    fUpdate.LaunchUpdate(false);
    ASSERT_EQ(fLauncher.Commands.size(), 1);
    EXPECT_EQ(fLauncher.Commands[0], "\"/opt/kg/run\" --file \"" + item.DownloadedUpdateFile() + "\" --go");
}

TEST_F(WebUpdateInstall, AFileInUseIsReplacedAtomicallyAndTheRestartMarkerWrittenOnce)
{
    // A running copy of a program: its file is in use for as long as it runs.
    const QString target = fFolder + "/bin/kg-running";
    QDir().mkpath(fFolder + "/bin");
    // A copy of sleep, started for 30 s, keeps the target busy while the update runs.
    ASSERT_TRUE(QFile::copy("/bin/sleep", target));
    QProcess running;
    running.start(target, {"30"});
    ASSERT_TRUE(running.waitForStarted());
    EXPECT_TRUE(FileInUse(target));

    TovraUpdateItem& first = AddDownloaded("First", false, "#!/bin/sh\necho new\n");
    first.SetLocalAppFileName(target);
    const QString second = fFolder + "/bin/kg-second";
    TovraUpdateItem& other = AddDownloaded("Second", false, "second");
    other.SetLocalAppFileName(second);

    EXPECT_TRUE(fUpdate.LaunchUpdate(QString(), true));
    EXPECT_TRUE(first.Updated());
    // Only the in-use file needs a restart; the other file is replaced directly.
    EXPECT_TRUE(first.RebootRequired());
    EXPECT_FALSE(other.RebootRequired());
    EXPECT_EQ(ReadFile(target), "#!/bin/sh\necho new\n");
    EXPECT_EQ(ReadFile(second), "second");
    EXPECT_TRUE(fUpdate.RegistryRebootFlag());
    EXPECT_TRUE(fUpdate.UpdateRebootRequired());
    EXPECT_EQ(running.state(), QProcess::Running) << "the running program keeps its old copy";
    running.kill();
    running.waitForFinished();
}

TEST_F(WebUpdateInstall, AFileThatCannotBePutInPlaceFailsWithTheSystemsMessage)
{
    // A regular file where the target's folder should be makes putting the file in place fail.
    WriteFile(fFolder + "/not-a-folder", "x");
    TovraUpdateItem& item = AddDownloaded("Blocked", false);
    item.SetLocalAppFileName(fFolder + "/not-a-folder/target");
    EXPECT_FALSE(fUpdate.LaunchUpdate(true));
    EXPECT_FALSE(item.Updated());
    EXPECT_FALSE(fUpdate.AdditionalInfo().isEmpty());
    EXPECT_TRUE(QFile::exists(item.DownloadedUpdateFile())) << "nothing is lost";
}

TEST_F(WebUpdateInstall, LaunchingAllEntriesConfirmsOnceReportsEachAndCompletesOnce)
{
    AddDownloaded("Alpha", true);
    AddDownloaded("Beta", true);
    int confirms = 0, progress = 0, completes = 0;
    // Confirmation is asked once for all entries, with proceed starting as true.
    fUpdate.OnUpdateConfirmLaunch = [&confirms](TovraWebUpdate*, bool& proceed) {
        ++confirms;
        EXPECT_TRUE(proceed);
    };
    fUpdate.OnUpdateLaunchProgress = [&progress](TovraWebUpdate*, int, int, const QString&) { ++progress; };
    fUpdate.OnUpdateLaunchComplete = [&completes](TovraWebUpdate*, bool full, bool) {
        ++completes;
        EXPECT_TRUE(full);
    };
    EXPECT_TRUE(fUpdate.LaunchUpdate(QString(), false));
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(progress, 2);
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(fLauncher.Commands.size(), 2);
}

TEST_F(WebUpdateInstall, TheInstallerRunsInTheUsersSessionAndItsRebootCodeIsHeard)
{
    const QString output = fFolder + "/args.txt";
    // The script writes its arguments to a file and exits with 33, the reboot code of the exit
    // table.
    TovraUpdateItem& item = AddDownloaded(
        "Setup", true, QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\nexit 33\n").arg(output).toUtf8());
    item.SetUpdateLaunchParamsSilent("/S");
    fUpdate.OurProcessName = "kgupdate";
    // TSessionInstallerLauncher really starts the script, unlike TRecordingLauncher.
    TSessionInstallerLauncher launcher;
    fUpdate.Launcher = &launcher;
    EXPECT_TRUE(fUpdate.LaunchUpdate(true));
    EXPECT_TRUE(item.RebootRequired());
    // The arguments are the process name followed by the silent parameter.
    EXPECT_EQ(ReadFile(output), "/FROMPROCESS=kgupdate /S\n");
}

TEST(WebUpdateRunFolder, GoesWithTheControllerUnlessTheDownloadsAreToBeKept)
{
    TSignedUpdateServer server;
    ASSERT_TRUE(server.Server->Started());
    server.Publish({Installer("Setup")}, 5);
    // The controller is destroyed at the end of each inner block. Its run folder must then be gone
    // unless KeepDownloads is set.
    for (const bool keep : {false, true}) {
        QString folder;
        {
            TovraWebUpdate update;
            server.Configure(update);
            update.KeepDownloads = keep;
            update.CheckUpdate(true, false, true);
            ASSERT_TRUE(update.DownloadUpdate(true, false, false));
            folder = update.GetRealTempPath();
            ASSERT_TRUE(QFile::exists(folder + "setup.bin"));
        }
        EXPECT_EQ(QFile::exists(folder + "setup.bin"), keep) << folder.toStdString();
    }
}

TEST(DirectInstallerLauncher, AnInstallerThatOutlivesItsTimeIsEnded)
{
    // An installer ended at its 200 ms limit returns 128 plus the signal number, the shell
    // convention. One that ends in time returns its own code.
    EXPECT_EQ(TDirectInstallerLauncher(200).LaunchInstaller("/bin/sleep 30", true, true), 128 + SIGTERM);
    EXPECT_EQ(TDirectInstallerLauncher(5000).LaunchInstaller("/bin/true", true, true), 0);
}

TEST(WebUpdatePendingDeletes, TheUsersListDeletesOnlyItsOwnDownloads)
{
    const QString own = DownloadBaseFolder() + "/run-abcdef/";
    QDir().mkpath(own);
    WriteFile(own + "old-setup.bin", "x");
    const QString elsewhere = kg::platform::TempFolder() + "/elsewhere.bin";
    WriteFile(elsewhere, "y");
    ASSERT_TRUE(ScheduleDeleteAtRestart(own + "old-setup.bin"));
    ASSERT_TRUE(ScheduleDeleteAtRestart(elsewhere));
    // Run as root, both scheduled entries go to the machine list, and both are applied.
    if (::geteuid() == 0) {
        // Root's list is the machine's, applied at boot.
        QStringList log;
        EXPECT_EQ(ApplyMachinePendingOperations("ovra WebUpdate Reboot", &log), 2);
        return;
    }
    // Only the entry inside DownloadBaseFolder is applied; the file elsewhere survives.
    EXPECT_EQ(ApplyUserPendingDeletes(), 1);
    EXPECT_FALSE(QFile::exists(own + "old-setup.bin"));
    EXPECT_TRUE(QFile::exists(elsewhere));
}

TEST(WebUpdatePendingDeletes, TheMachineListOnlyDeletesAndClearsTheMarker)
{
    const QString list = kg::platform::MachinePath(kPendingOperationsFile);
    const QString victim = kg::platform::TempFolder() + "/stale.bin";
    const QString bystander = kg::platform::TempFolder() + "/bystander";
    WriteFile(victim, "x");
    QDir().mkpath(QFileInfo(list).absolutePath());
    // One DELETE line and one RUN line: only the DELETE is carried out, so the count is 1 and the
    // touched file never appears.
    WriteFile(list, ("DELETE " + victim + "\nRUN /bin/touch " + bystander + "\n").toUtf8());
    QFile::setPermissions(list, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // An empty reboot marker that applying the list must remove, together with the list file
    // itself.
    RegistryWriteString(HKEY_LOCAL_MACHINE, kRunOnceKey, false, "ovra WebUpdate Reboot", "");
    QStringList log;
    EXPECT_EQ(ApplyMachinePendingOperations("ovra WebUpdate Reboot", &log), 1);
    EXPECT_FALSE(QFile::exists(victim));
    EXPECT_FALSE(QFile::exists(bystander));
    EXPECT_FALSE(QFile::exists(list));
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, kRunOnceKey, false, "ovra WebUpdate Reboot"));
}

// Entries that would reach past what they name: through a linked folder, up through "..", cut
// short by a NUL, or with a CR from a foreign line end; and names that are no plain file.
TEST(WebUpdatePendingDeletes, TheMachineListNeverDeletesThroughLinksOrBeyondTheNamedFile)
{
    const QString dir = kg::platform::TempFolder() + "/pending";
    const QString secret = kg::platform::TempFolder() + "/secret";
    QDir().mkpath(dir + "/sub");
    QDir().mkpath(dir + "/folder");
    QDir().mkpath(secret);
    for (const QString& file : {secret + "/shadow", dir + "/keep", dir + "/a", dir + "/crlf", dir + "/plain"})
        WriteFile(file, "x");
    ASSERT_TRUE(QFile::link(secret, dir + "/dirlink"));
    ASSERT_TRUE(QFile::link(secret + "/shadow", dir + "/filelink"));
    const QByteArray d = QFile::encodeName(dir);
    // Seven entries: a path through a folder link, a ".." path, a name with a NUL, a CRLF line
    // end, a folder, a file link, and one plain file.
    const QByteArray entries = "DELETE " + d + "/dirlink/shadow\n" + "DELETE " + d + "/sub/../keep\n" +
                               "DELETE " + d + "/a" + QByteArray(1, '\0') + "b\n" + "DELETE " + d +
                               "/crlf\r\n" + "DELETE " + d + "/folder\n" + "DELETE " + d + "/filelink\n" +
                               "DELETE " + d + "/plain\n";
    const QString list = kg::platform::MachinePath(kPendingOperationsFile);
    QDir().mkpath(QFileInfo(list).absolutePath());
    WriteFile(list, entries);
    QFile::setPermissions(list, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QStringList log;
    // No marker name is given. The count of 1 is the plain file alone.
    EXPECT_EQ(ApplyMachinePendingOperations(QString(), &log), 1) << log.join('\n').toStdString();
    // A link counts as kept while it still exists as a link, even when exists() follows it.
    for (const QString& kept :
         {secret + "/shadow", dir + "/keep", dir + "/a", dir + "/crlf", dir + "/folder", dir + "/filelink"})
        EXPECT_TRUE(QFileInfo(kept).exists() || QFileInfo(kept).isSymLink()) << kept.toStdString();
    EXPECT_FALSE(QFile::exists(dir + "/plain"));
    // Each of the six other entries leaves one "refused" log line.
    EXPECT_EQ(log.filter("refused").size(), 6) << log.join('\n').toStdString();
}

} // namespace
