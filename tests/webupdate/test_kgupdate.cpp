// The publisher's and the administrator's tools, run as programs inside the test's private
// platform root against the loopback update server.

#include "foundation/ovraRegistryTools.h"
#include "tests/TestPaths.h"
#include "tests/webupdate/FolderState.h"
#include "tests/webupdate/WebUpdateControllerSupport.h"
#include "webupdate/webupdateXML.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using kg::test::FolderState;
using kg::test::ReadFile;
using kg::test::TServedEntry;
using kg::test::TSignedUpdateServer;
using kg::test::WriteFile;

namespace {

// A Code of -1 means the program timed out or did not exit normally.
struct TRunResult
{
    int Code = -1;
    QString Output;
};

// Proxy variables are removed so the program reaches the loopback server directly. The program's
// input is closed at once, so a prompt reads end-of-file.
TRunResult RunProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KG_BIN_DIR "/") + program, arguments);
    process.closeWriteChannel();
    TRunResult result;
    // After 60 seconds the program is killed, and the result keeps Code -1 and empty output.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash counts as -1, so it never matches an expected exit code.
    result.Code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.Output = QString::fromLocal8Bit(process.readAll());
    return result;
}

class KgUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a running server, every test in the fixture would fail for a reason unrelated to
        // what it checks.
        ASSERT_TRUE(fServer.Server->Started());
        // The machine's publisher key is the test's own.
        const QString keyFile = kg::platform::MachinePath(kUpdateSigningKeyFile);
        WriteFile(keyFile, fServer.PublicKey);
        // Owner read and write plus other read; group gets no access.
        QFile::setPermissions(keyFile,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        // The target is inside LocalFolder because EntryXml makes LocalFolder every entry's
        // LocalFilePath.
        fTarget = fServer.LocalFolder + "defs.dat";
    }

    TServedEntry Definitions()
    {
        TServedEntry entry;
        entry.Name = "Definitions";
        entry.FileName = "defs.dat";
        entry.Content = "signed definitions";
        // Installer is false, so the tests expect the file itself to be placed at fTarget after
        // install.
        entry.Installer = false;
        // With the digest of the installed copy, an installed update is no longer offered.
        entry.Extra = QStringLiteral("<DownloadFileMD5>%1</DownloadFileMD5>")
                          .arg(QString::fromLatin1(
                              QCryptographicHash::hash(entry.Content, QCryptographicHash::Md5).toHex()));
        return entry;
    }

    TRunResult KgUpdate(const QStringList& arguments)
    {
        return RunProgram("kgupdate", QStringList{"--url", fServer.ManifestURL()} + arguments);
    }

    TSignedUpdateServer fServer;
    QString fTarget;
};

TEST_F(KgUpdateTest, CheckThenInstallPutsASignedUpdateInPlace)
{
    fServer.Publish({Definitions()}, 3);
    // The expected exit codes are 0 for "updates available" and 1 for "nothing to do".
    const TRunResult check = KgUpdate({"check"});
    EXPECT_EQ(check.Code, 0) << check.Output.toStdString();
    EXPECT_TRUE(check.Output.contains("Definitions")) << check.Output.toStdString();
    EXPECT_FALSE(QFile::exists(fTarget));

    const TRunResult install = KgUpdate({"install", "--yes"});
    EXPECT_EQ(install.Code, 0) << install.Output.toStdString();
    EXPECT_EQ(ReadFile(fTarget), "signed definitions");

    const TRunResult again = KgUpdate({"check"});
    EXPECT_EQ(again.Code, 1) << again.Output.toStdString();
    const TRunResult status = KgUpdate({"status"});
    EXPECT_EQ(status.Code, 0);
    // The status report should show the serial of the last accepted signed manifest.
    EXPECT_TRUE(status.Output.contains("Last accepted manifest serial: 3")) << status.Output.toStdString();
}

TEST_F(KgUpdateTest, ATamperedUpdateExitsNonZeroAndChangesNothing)
{
    fServer.Publish({Definitions()}, 3);
    // The served file changes after its digest was signed, so install is expected to end with code
    // 4 and leave no file.
    WriteFile(fServer.ServeFolder() + "/defs.dat", "evil definitions");
    const TRunResult install = KgUpdate({"install", "--yes"});
    EXPECT_EQ(install.Code, 4) << install.Output.toStdString();
    EXPECT_FALSE(QFile::exists(fTarget));

    // Republishing rewrites defs.dat with the right content through EntryXml, so only the manifest
    // tampering below is tested.
    fServer.Publish({Definitions()}, 3);
    QByteArray manifest = ReadFile(fServer.ServeFolder() + "/control.xml");
    // Renaming the file inside the manifest changes its bytes after signing, which is expected to
    // give code 3.
    WriteFile(fServer.ServeFolder() + "/control.xml", manifest.replace("defs.dat<", "defs2.dat<"));
    const TRunResult forged = KgUpdate({"install", "--yes"});
    EXPECT_EQ(forged.Code, 3) << forged.Output.toStdString();
    EXPECT_TRUE(forged.Output.contains("changed after signing")) << forged.Output.toStdString();
    EXPECT_FALSE(QFile::exists(fTarget));
}

TEST_F(KgUpdateTest, AnInstallerAskingForARestartIsReportedAndInstallNeedsConsent)
{
    TServedEntry setup;
    setup.Name = "Setup";
    setup.FileName = "setup.sh";
    // The script exits with 33, which the test expects the tool to report as needing a restart.
    setup.Content = "#!/bin/sh\nexit 33\n";
    fServer.Publish({setup}, 4);
    // Without --yes and with input closed, install refuses with the usage code 2.
    const TRunResult refused = KgUpdate({"install"});
    EXPECT_EQ(refused.Code, 2) << refused.Output.toStdString();
    const TRunResult install = KgUpdate({"install", "--yes"});
    EXPECT_EQ(install.Code, 0) << install.Output.toStdString();
    EXPECT_TRUE(install.Output.contains("A restart is needed")) << install.Output.toStdString();
    const TRunResult status = KgUpdate({"status"});
    EXPECT_TRUE(status.Output.contains("Restart pending: yes")) << status.Output.toStdString();
}

TEST_F(KgUpdateTest, AnEntryWhoseNameIsNoPlainFileNameIsNamedWhenLeftOut)
{
    TServedEntry bad = Definitions();
    bad.Name = "Sneaky";
    // A backslash makes the name something other than a bare file name, so the entry is expected
    // to be skipped and named.
    bad.FileName = "sub\\evil.sh";
    fServer.Publish({bad}, 90);
    const TRunResult check = KgUpdate({"check"});
    EXPECT_EQ(check.Code, 1) << check.Output.toStdString();
    EXPECT_TRUE(check.Output.contains("entry ignored: Sneaky: DownloadFileName is not a bare file name"))
        << check.Output.toStdString();
}

TEST_F(KgUpdateTest, ARunThatOutlivesItsTimeLimitEndsWithTheReason)
{
    fServer.Publish({Definitions()}, 3);
    // Serving the manifest at 2 bytes per second keeps the download running past the 2-second
    // limit.
    fServer.Server->AddFault("path=/control.xml&kind=rate&bps=2");
    const TRunResult check = KgUpdate({"--time-limit", "2", "check"});
    EXPECT_EQ(check.Code, 3) << check.Output.toStdString();
    EXPECT_TRUE(check.Output.contains("time limit")) << check.Output.toStdString();
}

TEST_F(KgUpdateTest, WrongUsageExitsWithTwo)
{
    EXPECT_EQ(RunProgram("kgupdate", {}).Code, 2);
    EXPECT_EQ(RunProgram("kgupdate", {"frobnicate"}).Code, 2);
    const TRunResult emptyUrl = RunProgram("kgupdate", {"--url", "", "check"});
    EXPECT_EQ(emptyUrl.Code, 2);
    EXPECT_TRUE(emptyUrl.Output.contains("--url needs an address")) << emptyUrl.Output.toStdString();
    // A time limit of 0 is rejected as wrong usage.
    EXPECT_EQ(RunProgram("kgupdate", {"--time-limit", "0", "check"}).Code, 2);
}

TEST(KgSign, KeygenSignVerifyAndRefusals)
{
    const QString folder = kg::platform::TempFolder() + "/sign";
    QDir().mkpath(folder);
    ASSERT_EQ(RunProgram("kgsign", {"keygen", folder + "/release.key", folder + "/release.pub"}).Code, 0);
    // 0x0077 masks the group and other permission bits of QFileDevice, so the key file must give
    // them no access.
    EXPECT_EQ(QFileInfo(folder + "/release.key").permissions() & 0x0077, 0) << "the private key is private";
    EXPECT_NE(RunProgram("kgsign", {"keygen", folder + "/release.key", folder + "/other.pub"}).Code, 0)
        << "an existing private key is never overwritten";

    TSignedUpdateServer server;
    TServedEntry pinned;
    pinned.Name = "A";
    pinned.FileName = "a.bin";
    pinned.Content = "a";
    TServedEntry unpinned = pinned;
    unpinned.Name = "B";
    // An empty override removes B's SHA-256 pin, and the test expects signing to refuse the
    // manifest and name the entry.
    unpinned.DigestOverride = "";
    WriteFile(folder + "/bad.xml", server.ManifestBytes({pinned, unpinned}));
    const TRunResult refused =
        RunProgram("kgsign", {"sign", folder + "/release.key", folder + "/bad.xml", "--serial", "1"});
    EXPECT_EQ(refused.Code, 1);
    EXPECT_TRUE(refused.Output.contains("B=B")) << refused.Output.toStdString();
    EXPECT_FALSE(QFile::exists(folder + "/bad.xml.sig"));

    WriteFile(folder + "/good.xml", server.ManifestBytes({pinned}));
    EXPECT_EQ(RunProgram("kgsign", {"sign", folder + "/release.key", folder + "/good.xml", "--serial", "9",
                                    "--expires", "2099-12-31"})
                  .Code,
              0);
    // The expiry, given as a day, is expected in the envelope as the midnight UTC after that day.
    EXPECT_TRUE(ReadFile(folder + "/good.xml.sig").contains("Expires: 2100-01-01T00:00:00Z"));
    EXPECT_EQ(RunProgram("kgsign", {"verify", folder + "/release.pub", folder + "/good.xml"}).Code, 0);
    // Appending one space changes the manifest bytes, so the existing envelope no longer matches.
    WriteFile(folder + "/good.xml", ReadFile(folder + "/good.xml") + " ");
    const TRunResult tampered =
        RunProgram("kgsign", {"verify", folder + "/release.pub", folder + "/good.xml"});
    EXPECT_EQ(tampered.Code, 1);
    EXPECT_TRUE(tampered.Output.contains("changed after signing")) << tampered.Output.toStdString();
}

// One refusal case: the file setup done by Prepare, the expected output text, and whether it needs
// root.
struct TKgSignCase
{
    const char* Name;
    // Puts what the case needs into the folder (which holds release.key, release.pub, good.xml
    // and victim.txt) and answers the arguments after "kgsign".
    QStringList (*Prepare)(const QString& folder);
    const char* Message;
    bool NeedsRoot;
};

// GoogleTest prints a parameter through this, so failures show the case name.
void PrintTo(const TKgSignCase& c, std::ostream* out)
{
    *out << c.Name;
}

class KgSignRefusalTest : public ::testing::TestWithParam<TKgSignCase>
{
};

TEST_P(KgSignRefusalTest, EndsAtOnceWithTheReasonAndChangesNothing)
{
    if (GetParam().NeedsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "device files need root";
    // Each case gets its own folder, named after the case, under the private temporary folder.
    const QString folder = kg::platform::TempFolder() + "/kgsign-" + GetParam().Name;
    QDir().mkpath(folder);
    QByteArray privatePem, publicPem;
    QString error;
    ASSERT_TRUE(GenerateSigningKeyPair(privatePem, publicPem, error)) << error.toStdString();
    WriteFile(folder + "/release.key", privatePem);
    WriteFile(folder + "/release.pub", publicPem);
    WriteFile(folder + "/victim.txt", "keep me");
    TSignedUpdateServer server;
    TServedEntry pinned;
    pinned.Name = "A";
    pinned.FileName = "a.bin";
    pinned.Content = "a";
    WriteFile(folder + "/good.xml", server.ManifestBytes({pinned}));
    const QStringList arguments = GetParam().Prepare(folder);
    // The snapshot is taken after Prepare, so files it made (a FIFO, a link, a device) are part of
    // the baseline. The refused run must leave everything as it was.
    const QMap<QString, QString> before = FolderState(folder);

    const TRunResult run = RunProgram("kgsign", arguments);
    EXPECT_EQ(run.Code, 1) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(GetParam().Message)) << run.Output.toStdString();
    EXPECT_EQ(FolderState(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KgSignRefusalTest,
    ::testing::Values(
        TKgSignCase{"SignWithADeviceAsKey",
                    [](const QString& f) {
                        return QStringList{"sign", "/dev/zero", f + "/good.xml", "--serial", "1"};
                    },
                    "/dev/zero is a character device", false},
        TKgSignCase{"SignAFifo",
                    [](const QString& f) {
                        ::mkfifo(QFile::encodeName(f + "/fifo.xml").constData(), 0600);
                        return QStringList{"sign", f + "/release.key", f + "/fifo.xml", "--serial", "1"};
                    },
                    "is a FIFO", false},
        TKgSignCase{"SignAManifestLargerThanClientsAccept",
                    [](const QString& f) {
                        QFile big(f + "/big.xml");
                        big.open(QIODevice::WriteOnly);
                        // Resizing one byte past kMaxManifestSize makes the file too large without
                        // writing any content.
                        big.resize(kMaxManifestSize + 1);
                        return QStringList{"sign", f + "/release.key", f + "/big.xml", "--serial", "1"};
                    },
                    "too large", false},
        TKgSignCase{"SignANameLeavingTheDownloadFolder",
                    [](const QString& f) {
                        QByteArray manifest = ReadFile(f + "/good.xml");
                        WriteFile(f + "/escape.xml", manifest.replace("<DownloadFileName>a.bin<",
                                                                      "<DownloadFileName>../a.bin<"));
                        return QStringList{"sign", f + "/release.key", f + "/escape.xml", "--serial", "1"};
                    },
                    "the download name \"../a.bin\" contains a folder separator", false},
        TKgSignCase{"SignAlreadyExpired",
                    [](const QString& f) {
                        return QStringList{"sign", f + "/release.key", f + "/good.xml", "--serial",
                                           "1",    "--expires",        "2020-01-01"};
                    },
                    "would already be expired", false},
        TKgSignCase{"SignThroughALinkedEnvelope",
                    [](const QString& f) {
                        // The envelope path is a link to victim.txt. Any write through it would
                        // change the victim's digest in the snapshot.
                        QFile::link(f + "/victim.txt", f + "/good.xml.sig");
                        return QStringList{"sign", f + "/release.key", f + "/good.xml", "--serial", "1"};
                    },
                    "good.xml.sig is a symbolic link", false},
        TKgSignCase{"VerifyAFifoEnvelope",
                    [](const QString& f) {
                        ::mkfifo(QFile::encodeName(f + "/good.xml.sig").constData(), 0600);
                        return QStringList{"verify", f + "/release.pub", f + "/good.xml"};
                    },
                    "good.xml.sig is a FIFO", false},
        TKgSignCase{"VerifyWithADeviceAsKey",
                    [](const QString& f) {
                        return QStringList{"verify", "/dev/zero", f + "/good.xml"};
                    },
                    "/dev/zero is a character device", false},
        // A failed key generation leaves no private half that would block the next attempt.
        TKgSignCase{"KeygenWithAFolderAsPublicKey",
                    [](const QString& f) {
                        // Beyond the message, the snapshot check shows that no new.key is left
                        // behind.
                        QDir().mkpath(f + "/new.pub");
                        return QStringList{"keygen", f + "/new.key", f + "/new.pub"};
                    },
                    "new.pub is a folder", false},
        TKgSignCase{"KeygenWithADeviceAsPublicKey",
                    [](const QString& f) {
                        ::mknod(QFile::encodeName(f + "/new.pub").constData(), S_IFCHR | 0666, makedev(1, 3));
                        // Making a device node needs root, so this case is skipped for other
                        // users.
                        return QStringList{"keygen", f + "/new.key", f + "/new.pub"};
                    },
                    "new.pub is a character device", true},
        TKgSignCase{"KeygenWithADeviceAsPrivateKey",
                    [](const QString& f) {
                        ::mknod(QFile::encodeName(f + "/new.key").constData(), S_IFCHR | 0666, makedev(1, 3));
                        return QStringList{"keygen", f + "/new.key", f + "/new.pub"};
                    },
                    "new.key already exists (a character device)", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(KgPendingOps, DeletesTheListedFilesAndRemovesTheMarker)
{
    const QString victim = kg::platform::TempFolder() + "/old.bin";
    WriteFile(victim, "x");
    const QString list = kg::platform::MachinePath(kPendingOperationsFile);
    // Each line of the list names an operation and a path.
    WriteFile(list, ("DELETE " + victim + "\n").toUtf8());
    QFile::setPermissions(list, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The run-once value is present before the run, and the tool is expected to remove it once the
    // operations are done.
    RegistryWriteString(HKEY_LOCAL_MACHINE, kRunOnceKey, false, kDefaultRebootValueName, "");
    const TRunResult result = RunProgram("kg-pending-ops", {});
    EXPECT_EQ(result.Code, 0) << result.Output.toStdString();
    EXPECT_FALSE(QFile::exists(victim));
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, kRunOnceKey, false, kDefaultRebootValueName));
}

} // namespace
