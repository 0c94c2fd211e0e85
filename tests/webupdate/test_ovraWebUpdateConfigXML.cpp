/*
 * Tests the web update's control-file logic. It covers resolving a control-file URL by product,
 * partner, locale and version, sealing and opening the passphrase-protected container, and the
 * kgwucf command-line tool. It also covers the stored update group number and choosing between a
 * manifest and a group list from a probe answer. Most cases are value-parameterized suites built
 * from a case struct, a PrintTo that prints only the case name and a lambda that names each
 * instance after it. Files go into the platform temp folder through TempPath, so tests share paths
 * such as kControlFileConfigName and each one rewrites a file before reading it. The
 * ControlFileTool fixture runs the built tool as a child process and keeps its exit code, standard
 * output and standard error for the suites derived from it.
 */
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/FakeHttpClient.h"
#include "tests/webupdate/FolderState.h"
#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraWebUpdateConfigXML.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Shared configuration with one foreign product and one product holding several partner entries.
// The resolve cases expect the first entry matching a partner GUID and locale to decide, entries
// with no or empty GUID to act as fallbacks, and URL ranges to include MinVersion but exclude
// MaxVersion. At version 1.0 the URL marked IsSubscription="false" is passed over for the one
// marked "maybe".
const QByteArray kConfig = R"(<?xml version="1.0" encoding="utf-8"?>
<ControlFileConfig>
  <Product GUID="{OTHER}" Name="Other"><Partner GUID="{PARTNER-A}" Locale="en"><URL>http://other/</URL></Partner></Product>
  <Product GUID="{PROD-1}" Name="Keel Guard">
    <Partner GUID="{PARTNER-A}" Name="A" Locale="de"><URL>http://a-de/</URL></Partner>
    <Partner GUID="{PARTNER-A}" Name="A" Locale="en">
      <URL MinVersion="1.0" MaxVersion="2.0" IsSubscription="false">http://a-en-nosub/</URL>
      <URL MinVersion="1.0" MaxVersion="2.0" IsSubscription="maybe">http://a-en-1/</URL>
      <URL MinVersion="2.0"><![CDATA[http://a-en-2/]]></URL>
    </Partner>
    <Partner GUID="{PARTNER-A}" Locale="en"><URL>http://a-en-later/</URL></Partner>
    <Partner Locale="fr"><URL>http://generic-fr/</URL></Partner>
    <Partner GUID="" Locale="en"><URL MaxVersion="1.0">http://generic-en-old/</URL></Partner>
  </Product>
</ControlFileConfig>
)";

// Creates the temp folder on every call, so no test needs setup first, then appends the name;
// equal names mean tests overwrite each other's files.
QString TempPath(const QString& name)
{
    QDir().mkpath(kg::platform::TempFolder());
    return kg::platform::TempFolder() + "/" + name;
}

struct TSelectCase
{
    const char* Name;
    const char* Product;
    const char* Partner;
    const char* Language;
    const char* Version;
    const char* Url; // "" = not found
};

// Prints only the name, so gtest failure output does not dump the raw pointers.
void PrintTo(const TSelectCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ResolveTest : public ::testing::TestWithParam<TSelectCase>
{
};

TEST_P(ResolveTest, PartnerThenGenericPartner)
{
    const TSelectCase& c = GetParam();
    // The same case runs against the config written plain and then sealed with "pass-1", so the
    // result must not depend on the container form.
    for (const bool encrypted : {false, true}) {
        const QString file = TempPath(kControlFileConfigName);
        kg::test::WriteFile(file, encrypted ? EncryptControlFileConfig(kConfig, "pass-1") : kConfig);
        // Starts as "stale" to prove that a failed resolution clears the URL to an empty string
        // instead of leaving the old value.
        QString url = "stale";
        const bool found =
            ResolveControlFileURL(file, c.Product, c.Partner, c.Language, c.Version, url, "pass-1");
        EXPECT_EQ(found, QString(c.Url) != "") << "encrypted " << encrypted;
        EXPECT_EQ(url, found ? QString(c.Url) : QString()) << "encrypted " << encrypted;
    }
}

// Worked cases: at 2.0 both ranged en URLs stop at the excluded MaxVersion 2.0, so the MinVersion
// 2.0 URL wins. At 0.9 the first {PARTNER-A} en entry has no fitting URL and the later {PARTNER-A}
// en entry is not used, so the generic en URL below 1.0 is chosen. GUIDs and locales compare
// without case. The text x.y matches nothing, not even the unranged generic fr URL.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResolveTest,
    ::testing::Values(
        TSelectCase{"PartnerAndLocale", "{PROD-1}", "{PARTNER-A}", "de", "5.0", "http://a-de/"},
        TSelectCase{"CaseIgnored", "{prod-1}", "{partner-a}", "DE", "5.0", "http://a-de/"},
        TSelectCase{"EqualToMinimum", "{PROD-1}", "{PARTNER-A}", "en", "1.0", "http://a-en-1/"},
        TSelectCase{"EqualToMaximumIsOut", "{PROD-1}", "{PARTNER-A}", "en", "2.0", "http://a-en-2/"},
        TSelectCase{"NoMaximum", "{PROD-1}", "{PARTNER-A}", "en", "300.1", "http://a-en-2/"},
        TSelectCase{"FirstPartnerDecidesThenGeneric", "{PROD-1}", "{PARTNER-A}", "en", "0.9",
                    "http://generic-en-old/"},
        TSelectCase{"OtherLanguageSkipped", "{PROD-1}", "{PARTNER-A}", "fr", "3.0", "http://generic-fr/"},
        TSelectCase{"UnknownPartner", "{PROD-1}", "{NOBODY}", "fr", "3.0", "http://generic-fr/"},
        TSelectCase{"EmptyPartner", "{PROD-1}", "", "en", "0.5", "http://generic-en-old/"},
        TSelectCase{"NothingForLanguage", "{PROD-1}", "{PARTNER-A}", "it", "3.0", ""},
        TSelectCase{"UnknownProduct", "{PROD-9}", "{PARTNER-A}", "de", "3.0", ""},
        TSelectCase{"BadVersionText", "{PROD-1}", "", "fr", "x.y", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A missing file, an empty root, a wrong root, non-XML text, a container sealed with another
// passphrase and bytes that carry the signature checked below but invalid base64 must all yield no
// URL.
TEST(ControlFileConfig, UnusableFilesMeanNoConfiguration)
{
    const QString file = TempPath(kControlFileConfigName);
    QString url;
    EXPECT_FALSE(ResolveControlFileURL(file, "{PROD-1}", "", "fr", "1.0", url, "pass-1")); // missing
    for (const QByteArray& content :
         {QByteArray("<ControlFileConfig/>"), QByteArray("<Other><Product/></Other></ControlFileConfig>"),
          QByteArray("not xml </ControlFileConfig>"), EncryptControlFileConfig(kConfig, "another passphrase"),
          QByteArray("\x6D\x32\x71\x01!!!not base64!!!")}) {
        kg::test::WriteFile(file, content);
        EXPECT_FALSE(ResolveControlFileURL(file, "{PROD-1}", "", "fr", "1.0", url, "pass-1"))
            << content.constData();
    }
    // LoadFromXml on its own accepts a lower-case root element.
    TovraControlFileConfig config;
    EXPECT_TRUE(config.LoadFromXml("<controlfileconfig><Product GUID='p'/></controlfileconfig>"));
}

TEST(ControlFileConfig, ContainerStartsWithTheSignatureAndRoundTrips)
{
    // Sealing must start with the four signature bytes and leave no element name readable;
    // decrypting must restore kConfig byte for byte.
    const QByteArray file = EncryptControlFileConfig(kConfig, "pass-1");
    EXPECT_EQ(file.left(4), QByteArray("\x6D\x32\x71\x01", 4));
    EXPECT_FALSE(file.contains("ControlFileConfig"));
    QByteArray xml;
    ASSERT_TRUE(DecryptControlFileConfig(file, "pass-1", xml));
    EXPECT_EQ(xml, kConfig);
    ASSERT_TRUE(DecryptControlFileConfig(kConfig, "pass-1", xml)); // plain files pass through
    EXPECT_EQ(xml, kConfig);
}

TEST(ControlFileConfig, ToolWritesAndReadsTheContainer)
{
    // Runs the built kgwucf binary. Exit code 0 means success and 1 means refusal, including a
    // wrong passphrase on decrypt.
    const QString tool = QStringLiteral(KG_BIN_DIR "/kgwucf");
    const QString plain = TempPath("plain.xml");
    const QString config = TempPath(kControlFileConfigName);
    const QString back = TempPath("back.xml");
    kg::test::WriteFile(plain, kConfig);
    EXPECT_EQ(QProcess::execute(tool, {"encrypt", plain, config, "--passphrase", "pass-1"}), 0);
    EXPECT_EQ(kg::test::ReadFile(config).left(4), QByteArray("\x6D\x32\x71\x01", 4));
    QString url;
    EXPECT_TRUE(ResolveControlFileURL(config, "{PROD-1}", "{PARTNER-A}", "de", "1.0", url, "pass-1"));
    EXPECT_EQ(QProcess::execute(tool, {"decrypt", config, back, "--passphrase", "pass-1"}), 0);
    EXPECT_EQ(kg::test::ReadFile(back), kConfig);
    EXPECT_EQ(QProcess::execute(tool, {"decrypt", config, back, "--passphrase", "wrong"}), 1);

    // Without the option the installation's passphrase is used on both sides.
    EXPECT_EQ(QProcess::execute(tool, {"encrypt", plain, config}), 0);
    EXPECT_TRUE(ResolveControlFileURL(config, "{PROD-1}", "{PARTNER-A}", "de", "1.0", url));
    // Plain input whose root is not the config element is refused by encrypt with exit code 1.
    kg::test::WriteFile(plain, "<Other/>");
    EXPECT_EQ(QProcess::execute(tool, {"encrypt", plain, config}), 1);
}

// Fixture in the old container form. OldFormIsStillRead expects it to open with "pass-1" to
// exactly kConfig.
const QString kLegacyFile = QStringLiteral(KG_TEST_DATA_DIR "/webupdate/controlfile/legacy-pass-1.bin");

// The base64 character at index replaced by another one.
QByteArray ChangedAt(QByteArray data, int index)
{
    // Swapping 'A' and 'B' always changes the byte while staying in the base64 alphabet, so the
    // damage reaches decryption instead of failing as an invalid character; the index must lie
    // inside the data.
    data[index] = data[index] == 'A' ? 'B' : 'A';
    return data;
}

struct TRefusedCase
{
    const char* Name;
    // A plain function pointer, so the cases use capture-free lambdas that rebuild their input on
    // every call.
    QByteArray (*File)();
    const char* Passphrase;
};

void PrintTo(const TRefusedCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ContainerRefusalTest : public ::testing::TestWithParam<TRefusedCase>
{
};

TEST_P(ContainerRefusalTest, NeverYieldsText)
{
    const QByteArray file = GetParam().File();
    // Pre-filled so the test can check that a refusal by either OpenControlFileConfig or
    // DecryptControlFileConfig leaves the output buffer as it was, with no partial plain text.
    QByteArray xml = "untouched";
    EXPECT_EQ(OpenControlFileConfig(file, GetParam().Passphrase, xml), TControlFileContainer::cfcRefused);
    EXPECT_FALSE(DecryptControlFileConfig(file, GetParam().Passphrase, xml));
    EXPECT_EQ(xml, "untouched");
}

QByteArray Sealed()
{
    // The common starting point: each refusal case below changes exactly one thing about this
    // container or the passphrase used on it.
    return EncryptControlFileConfig(kConfig, "pass-1", 1000);
}

// As the case names state, index 10 falls in the salt, size - 6 in the tag and size / 2 in the
// text, and Truncated drops 8 trailing characters. The cap cases append kMaxControlFileConfigSize
// spaces, so the input exceeds the cap whatever its own length, sealed or plain.
INSTANTIATE_TEST_SUITE_P(
    Files, ContainerRefusalTest,
    ::testing::Values(
        TRefusedCase{"WrongPassphrase", &Sealed, "pass-2"},
        TRefusedCase{"OneCharacterOfTheTextChanged", [] { return ChangedAt(Sealed(), Sealed().size() / 2); },
                     "pass-1"},
        TRefusedCase{"SaltChanged", [] { return ChangedAt(Sealed(), 10); }, "pass-1"},
        TRefusedCase{"TagChanged", [] { return ChangedAt(Sealed(), Sealed().size() - 6); }, "pass-1"},
        TRefusedCase{"Truncated", [] { return Sealed().chopped(8); }, "pass-1"},
        TRefusedCase{"LargerThanTheCap",
                     [] { return Sealed() + QByteArray(static_cast<int>(kMaxControlFileConfigSize), ' '); },
                     "pass-1"},
        TRefusedCase{"PlainLargerThanTheCap",
                     [] { return kConfig + QByteArray(static_cast<int>(kMaxControlFileConfigSize), ' '); },
                     "pass-1"},
        // This wrong passphrase happens to leave valid padding in the old form.
        TRefusedCase{"OldFormWhosePaddingHoldsByChance", [] { return kg::test::ReadFile(kLegacyFile); },
                     "wrong-516"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ControlFileConfig, OldFormIsStillRead)
{
    const QByteArray file = kg::test::ReadFile(kLegacyFile);
    QByteArray xml;
    // OpenControlFileConfig reports which form it read. The legacy fixture and a fresh seal both
    // give back kConfig, with cfcLegacy and cfcSealed, and plain XML is reported as cfcPlain.
    ASSERT_EQ(OpenControlFileConfig(file, "pass-1", xml), TControlFileContainer::cfcLegacy);
    EXPECT_EQ(xml, kConfig);
    EXPECT_EQ(OpenControlFileConfig(Sealed(), "pass-1", xml), TControlFileContainer::cfcSealed);
    EXPECT_EQ(xml, kConfig);
    EXPECT_EQ(OpenControlFileConfig(kConfig, "pass-1", xml), TControlFileContainer::cfcPlain);
}

class ControlFileTool : public ::testing::Test
{
protected:
    // Rewrites the inputs before each test because the temp paths are shared. The passphrase file
    // ends in a newline that the tool is expected to drop, since a config encrypted from it
    // resolves with "pass-1".
    void SetUp() override
    {
        kg::test::WriteFile(fPlain, kConfig);
        kg::test::WriteFile(fPassphraseFile, "pass-1\n");
    }

    // Exit code; standard error in fErrors. With a file size limit (in blocks of 512 bytes)
    // writes beyond it fail with EFBIG, as on a full device.
    int Run(const QStringList& args, const QByteArray& input = QByteArray(), int fileSizeBlocks = -1)
    {
        QProcess process;
        if (fileSizeBlocks >= 0) {
            // Runs the tool under sh. Ignoring SIGXFSZ turns an over-limit write into an EFBIG
            // error instead of a kill, ulimit -f sets the limit, and exec makes the tool the
            // process whose exit code is read, with $0 bound to fTool and $@ to the arguments.
            process.start("/bin/sh",
                          QStringList{"-c",
                                      "trap '' XFSZ; ulimit -f " + QString::number(fileSizeBlocks) +
                                          " && exec \"$0\" \"$@\"",
                                      fTool} +
                              args);
        } else {
            process.start(fTool, args);
        }
        // Written even when empty and then closed, so a tool reading its passphrase from standard
        // input sees end of file instead of waiting.
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(60000);
        fErrors = QString::fromLocal8Bit(process.readAllStandardError());
        fOutput = process.readAllStandardOutput();
        // A crash or kill maps to -1, so it can never pass as success or as the refusal code 1.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    const QString fTool = QStringLiteral(KG_BIN_DIR "/kgwucf");
    const QString fPlain = TempPath("plain.xml");
    const QString fConfig = TempPath(kControlFileConfigName);
    const QString fPassphraseFile = TempPath("passphrase.txt");
    QString fErrors;
    QByteArray fOutput;
};

TEST_F(ControlFileTool, ReadsThePassphraseFromAFileOrStandardInput)
{
    ASSERT_EQ(Run({"encrypt", fPlain, fConfig, "--passphrase-file", fPassphraseFile}), 0)
        << fErrors.toStdString();
    QString url;
    EXPECT_TRUE(ResolveControlFileURL(fConfig, "{PROD-1}", "{PARTNER-A}", "de", "1.0", url, "pass-1"));
    // "-" as the file name makes the tool read the passphrase from standard input. A wrong
    // passphrase must give exit code 1 with nothing on standard output.
    EXPECT_EQ(Run({"decrypt", fConfig, "--passphrase-file", "-"}, "pass-1\n"), 0) << fErrors.toStdString();
    EXPECT_EQ(fOutput, kConfig);
    EXPECT_EQ(Run({"decrypt", fConfig, "--passphrase-file", "-"}, "pass-2\n"), 1);
    EXPECT_TRUE(fOutput.isEmpty());
}

TEST_F(ControlFileTool, AWriteThatFailsLeavesTheOldFileAndFails)
{
    kg::test::WriteFile(fConfig, "old contents");
    // A limit of one 512-byte block cannot hold the sealed config, so the write fails. The tool
    // must then fail, say so, and keep the old file.
    EXPECT_NE(Run({"encrypt", fPlain, fConfig, "--passphrase", "pass-1"}, {}, 1), 0);
    EXPECT_TRUE(fErrors.contains("cannot be written")) << fErrors.toStdString();
    EXPECT_EQ(kg::test::ReadFile(fConfig), "old contents");
}

struct TToolRefusalCase
{
    const char* Name;
    QByteArray (*Input)();
    const char* Message;
};

void PrintTo(const TToolRefusalCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ToolRefusalTest : public ControlFileTool, public ::testing::WithParamInterface<TToolRefusalCase>
{
};

TEST_P(ToolRefusalTest, DecryptEndsWithAnErrorAndNoOutput)
{
    const QString input = TempPath("input.bin");
    kg::test::WriteFile(input, GetParam().Input());
    // Unlike DecryptControlFileConfig, which passes plain text through, the tool's decrypt refuses
    // input without the signature.
    EXPECT_EQ(Run({"decrypt", input, "--passphrase", "pass-1"}), 1);
    EXPECT_TRUE(fOutput.isEmpty());
    EXPECT_TRUE(fErrors.contains(GetParam().Message)) << fErrors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolRefusalTest,
    ::testing::Values(TToolRefusalCase{"PlainXml", [] { return kConfig; }, "no signature"},
                      TToolRefusalCase{"OneCharacterChanged",
                                       [] { return ChangedAt(Sealed(), Sealed().size() / 2); }, "damaged"},
                      TToolRefusalCase{"LargerThanTheCap",
                                       [] {
                                           return Sealed() +
                                                  QByteArray(static_cast<int>(kMaxControlFileConfigSize),
                                                             ' ');
                                       },
                                       "too large"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Inputs and outputs that are not plain files of their own: refused at once with what was found,
// and nothing in the folder changes.
struct TToolFileCase
{
    const char* Name;
    // Prepares the folder, which holds the encrypted config.bin and victim.txt; answers the
    // arguments after "kgwucf".
    QStringList (*Prepare)(const QString& folder);
    const char* Message;
    // Set where Prepare needs root to succeed; the test is then skipped for other users.
    bool NeedsRoot;
};

void PrintTo(const TToolFileCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ToolFileTest : public ControlFileTool, public ::testing::WithParamInterface<TToolFileCase>
{
};

TEST_P(ToolFileTest, RefusesAtOnceAndChangesNothing)
{
    if (GetParam().NeedsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "device files need root";
    const QString folder = TempPath(QStringLiteral("kgwucf-") + GetParam().Name);
    QDir().mkpath(folder);
    kg::test::WriteFile(folder + "/config.bin", Sealed());
    kg::test::WriteFile(folder + "/victim.txt", "keep me");
    const QStringList arguments = GetParam().Prepare(folder);
    // Taken after Prepare, so the links and FIFOs it made belong to the expected state; the tool
    // may add, remove or change no entry.
    const auto before = kg::test::FolderState(folder);
    EXPECT_EQ(Run(arguments), 1) << fErrors.toStdString();
    EXPECT_TRUE(fErrors.contains(GetParam().Message)) << fErrors.toStdString();
    EXPECT_TRUE(fOutput.isEmpty());
    EXPECT_EQ(kg::test::FolderState(folder), before);
}

// A hard link shares the input's inode, so comparing paths alone would not catch it. The FIFO
// cases would hang until Run's 60-second timeout if the tool opened them for reading, since
// nothing writes to them. The symbolic link points at victim.txt, whose contents the folder
// snapshot protects.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolFileTest,
    ::testing::Values(
        TToolFileCase{
            "DecryptOntoItsInput",
            [](const QString& f) {
                return QStringList{"decrypt", f + "/config.bin", f + "/config.bin", "--passphrase", "pass-1"};
            },
            "is the input file", false},
        TToolFileCase{
            "DecryptOntoAHardLinkOfItsInput",
            [](const QString& f) {
                ::link(QFile::encodeName(f + "/config.bin").constData(),
                       QFile::encodeName(f + "/same.xml").constData());
                return QStringList{"decrypt", f + "/config.bin", f + "/same.xml", "--passphrase", "pass-1"};
            },
            "is the input file", false},
        TToolFileCase{
            "DecryptAFifo",
            [](const QString& f) {
                ::mkfifo(QFile::encodeName(f + "/in.fifo").constData(), 0600);
                return QStringList{"decrypt", f + "/in.fifo", f + "/out.xml", "--passphrase", "pass-1"};
            },
            "in.fifo is a FIFO", false},
        TToolFileCase{
            "PassphraseFromAFifo",
            [](const QString& f) {
                ::mkfifo(QFile::encodeName(f + "/pass.fifo").constData(), 0600);
                return QStringList{"decrypt", f + "/config.bin", "--passphrase-file", f + "/pass.fifo"};
            },
            "pass.fifo is a FIFO", false},
        TToolFileCase{
            "DecryptThroughALink",
            [](const QString& f) {
                QFile::link(f + "/victim.txt", f + "/out.xml");
                return QStringList{"decrypt", f + "/config.bin", f + "/out.xml", "--passphrase", "pass-1"};
            },
            "out.xml is a symbolic link", false},
        TToolFileCase{
            "DecryptOverADevice",
            [](const QString& f) {
                ::mknod(QFile::encodeName(f + "/nulldev").constData(), S_IFCHR | 0666, makedev(1, 3));
                return QStringList{"decrypt", f + "/config.bin", f + "/nulldev", "--passphrase", "pass-1"};
            },
            "nulldev is a character device", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ControlFileProbe, AnAnswerLargerThanAManifestEndsTheCheck)
{
    // 9 << 20 is 9437184 bytes, more than the 8388608-byte limit the failure text must name. The
    // probe must then give cfaNone and clear the URL.
    const QByteArray huge = "<Products>" + QByteArray(9 << 20, ' ') + "</Products>";
    kg::test::TFakeHttpClient client(
        [&huge](const THttpRequest&) {
            return kg::test::TFakeAnswer{200, huge.size(), huge, false};
        },
        nullptr, 256 * 1024);
    QString url = "stale";
    QString failure;
    EXPECT_EQ(ProbeControlFile("http://127.0.0.1:1/control.xml", 10, {}, url, &client, &failure),
              TControlFileAnswer::cfaNone);
    EXPECT_TRUE(url.isEmpty());
    EXPECT_TRUE(failure.contains("larger than 8388608 bytes")) << failure.toStdString();
}

struct TLanguageCase
{
    const char* Url;
    int Index;
    const char* Code;
    const char* Expected;
};

void PrintTo(const TLanguageCase& c, std::ostream* out)
{
    *out << c.Code;
}

class LanguageSegmentTest : public ::testing::TestWithParam<TLanguageCase>
{
};

TEST_P(LanguageSegmentTest, FollowsHostAndPort)
{
    EXPECT_EQ(ControlFileURLWithLanguage(GetParam().Url, GetParam().Index, GetParam().Code),
              GetParam().Expected);
}

// Index 0 leaves the URL unchanged. Indexes 1 and 3 both insert the lower-cased code as the first
// path segment after host and port, keeping the port and query and dropping the user info.
INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageSegmentTest,
    ::testing::Values(TLanguageCase{"http://dl.example.com/kg/4/control/ovrawebupdate2.xml", 0, "en",
                                    "http://dl.example.com/kg/4/control/ovrawebupdate2.xml"},
                      TLanguageCase{"http://dl.example.com/kg/4/control/ovrawebupdate2.xml", 1, "DE",
                                    "http://dl.example.com/de/kg/4/control/ovrawebupdate2.xml"},
                      TLanguageCase{"https://user:pw@dl.example.com:8443/kg/x.xml?a=1", 3, "fr",
                                    "https://dl.example.com:8443/fr/kg/x.xml?a=1"}),
    [](const auto& info) { return std::string(info.param.Code); });

class GroupIdTest : public ::testing::Test
{
protected:
    const QString fKey = "Software\\ovra\\ovraUpdate";
};

// 42 is drawn and stored on the first call and reused on the second. The stored values 100 and -1
// lie outside 0..99, so each forces a fresh draw that is stored again, while a stored 0 is kept: 1
// draw plus 2 redraws makes 3.
TEST_F(GroupIdTest, DrawsStoresAndKeepsTheGroup)
{
    int draws = 0;
    const auto draw = [&draws] {
        ++draws;
        return 42;
    };
    EXPECT_EQ(GetUpdateGroupID(draw), 42);
    // -5 is no valid group, so reading 42 here shows that the value was written.
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, fKey, false, "WUGroupID", -5), 42);
    EXPECT_EQ(GetUpdateGroupID(draw), 42);
    EXPECT_EQ(draws, 1);
    for (const qint32 invalid : {100, -1}) {
        ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, fKey, false, "WUGroupID", invalid));
        EXPECT_EQ(GetUpdateGroupID(draw), 42);
        EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, fKey, false, "WUGroupID", -5), 42);
    }
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, fKey, false, "WUGroupID", 0));
    EXPECT_EQ(GetUpdateGroupID(draw), 0);
    EXPECT_EQ(draws, 3);
    const int drawn = GetUpdateGroupID();
    EXPECT_GE(drawn, 0);
    EXPECT_LE(drawn, 99);
}

// Ranges include MinID and exclude MaxID. For group 50 the entry without MaxID and the one without
// a URL are passed over, and the upper-case GROUP element is used, so element names match without
// case. The entry without MaxID does not catch 95 either.
const QByteArray kGroups = R"(<wugroups>
  <Group MinID="0" MaxID="50"><URL>http://g1/manifest.xml</URL></Group>
  <Group MinID="50"><URL>http://no-max/</URL></Group>
  <Group MinID="50" MaxID="90"></Group>
  <GROUP MinID="50" MaxID="90"><URL><![CDATA[http://g2/manifest.xml]]></URL></GROUP>
</wugroups>)";

struct TGroupCase
{
    const char* Name;
    bool ProbeFailed;
    const char* Answer;
    int Group;
    TControlFileAnswer Expected;
    const char* Url;
};

void PrintTo(const TGroupCase& c, std::ostream* out)
{
    *out << c.Name;
}

class GroupSelectionTest : public ::testing::TestWithParam<TGroupCase>
{
};

TEST_P(GroupSelectionTest, ChoosesWhatToDownload)
{
    const TGroupCase& c = GetParam();
    QString url = "stale";
    // In every expected case except a chosen group the URL comes back empty, so "stale" also shows
    // that it is cleared.
    EXPECT_EQ(SelectControlFileGroup(c.ProbeFailed, c.Answer, c.Group, url), c.Expected);
    EXPECT_EQ(url, c.Url);
}

// A failed probe or a products document (either case of the root) means cfaManifest, so the probed
// address itself is downloaded. A group list with no matching range, a group number of -1, another
// root or broken XML gives cfaNone.
INSTANTIATE_TEST_SUITE_P(
    Answers, GroupSelectionTest,
    ::testing::Values(
        TGroupCase{"ProbeFailed", true, "", 3, TControlFileAnswer::cfaManifest, ""},
        TGroupCase{"Manifest", false, "<products><Product/></products>", 3, TControlFileAnswer::cfaManifest,
                   ""},
        TGroupCase{"LowestOfGroup", false, kGroups.constData(), 0, TControlFileAnswer::cfaGroup,
                   "http://g1/manifest.xml"},
        TGroupCase{"BelowMaximum", false, kGroups.constData(), 49, TControlFileAnswer::cfaGroup,
                   "http://g1/manifest.xml"},
        TGroupCase{"MaximumIsNextGroup", false, kGroups.constData(), 50, TControlFileAnswer::cfaGroup,
                   "http://g2/manifest.xml"},
        TGroupCase{"NoGroupMatches", false, kGroups.constData(), 95, TControlFileAnswer::cfaNone, ""},
        TGroupCase{"NoGroupNumber", false, kGroups.constData(), -1, TControlFileAnswer::cfaNone, ""},
        TGroupCase{"OtherDocument", false, "<Something/>", 3, TControlFileAnswer::cfaNone, ""},
        TGroupCase{"NotXml", false, "<<<", 3, TControlFileAnswer::cfaNone, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ControlFileProbe, ProbeThenGroupThenFailure)
{
    const QString folder = TempPath("serve");
    kg::test::WriteFile(folder + "/groups.xml", kGroups);
    kg::test::WriteFile(folder + "/manifest.xml", "<Products></Products>");
    kg::test::TTestHttpServer server(folder);
    ASSERT_TRUE(server.Started());
    // Makes /silent.xml fail in the manner the server calls "silent", to cover a probe that gets
    // no usable answer.
    server.AddFault("path=/silent.xml&kind=silent");
    QString url;

    // Probed through the server's /redirect/ path, the group list must still be read, and group 10
    // falls in the 0..50 range.
    EXPECT_EQ(ProbeControlFile(server.Url("/redirect/groups.xml"), 10, {}, url),
              TControlFileAnswer::cfaGroup);
    EXPECT_EQ(url, "http://g1/manifest.xml");
    EXPECT_EQ(ProbeControlFile(server.Url("/groups.xml"), 95, {}, url), TControlFileAnswer::cfaNone);
    EXPECT_TRUE(url.isEmpty());
    // For a manifest answer the probed address itself is returned as the URL.
    EXPECT_EQ(ProbeControlFile(server.Url("/manifest.xml"), 10, {}, url), TControlFileAnswer::cfaManifest);
    EXPECT_EQ(url, server.Url("/manifest.xml"));
    // Unreachable or silent: the address itself is downloaded, with the downloader's retries.
    EXPECT_EQ(ProbeControlFile(server.Url("/missing.xml"), 10, {}, url), TControlFileAnswer::cfaManifest);
    EXPECT_EQ(ProbeControlFile(server.Url("/silent.xml"), 10, {}, url), TControlFileAnswer::cfaManifest);
    EXPECT_EQ(url, server.Url("/silent.xml"));
    const QJsonArray requests = server.Requests();
    ASSERT_FALSE(requests.isEmpty());
    // The server's log of requests shows that the probe is sent as a POST.
    EXPECT_EQ(requests.first().toArray()[0].toString(), "POST");
}

} // namespace
