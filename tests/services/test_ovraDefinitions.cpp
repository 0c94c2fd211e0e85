/*
 * Tests the definitions and settings services through their free functions and TovraSettingsStore:
 * BuildFreshclamConfig turns a proxy and mirror directives into freshclam configuration text,
 * ReadMirrorConfig filters a machine mirror file, ScanDefinitions and DefinitionsStatus rate a
 * database folder, CallerMayWrite decides write access, and the store saves, loads, filters and
 * defaults per-group XML documents. The tests prepare files with WriteFile and check them with
 * ReadFile from the test support. Several tests reuse one path across steps, so each later write
 * replaces the file that the earlier assertion read.
 */
#include "avdata/ovraAV2SettingsTool.h"
#include "platform/PlatformRoot.h"
#include "services/ovraDefinitions.h"
#include "services/ovraSettingsStore.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kg::settings;
using namespace kg::test;

namespace {

// One parameter for the FreshclamConfig suite. The name labels the generated test, the proxy is
// passed to BuildFreshclamConfig, and refusal is a fragment the error text must contain.
struct TProxyCase
{
    const char* name;
    TDefinitionsProxy proxy;
    const char* refusal; // null: accepted
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const TProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

// An empty fixture that only binds the suite to TProxyCase, so TEST_P and INSTANTIATE_TEST_SUITE_P
// can share it.
class FreshclamConfig : public ::testing::TestWithParam<TProxyCase>
{
};

TEST_P(FreshclamConfig, EveryValueIsOneCheckedLine)
{
    const TProxyCase& c = GetParam();
    QString config;
    QString error;
    // The folder name contains a space, and the expected first line keeps it whole and unquoted
    // after DatabaseDirectory.
    const bool built = BuildFreshclamConfig("/var/lib/ovra/Keel Guard/Definitions", "kg-settings", c.proxy,
                                            {"DatabaseMirror database.clamav.net"}, &config, &error);
    if (!c.refusal) {
        ASSERT_TRUE(built) << error.toStdString();
        // The text must open with the directory and owner lines, in that order, and end with the
        // mirror directive passed in, so any proxy lines can only fall between them.
        EXPECT_TRUE(config.startsWith("DatabaseDirectory /var/lib/ovra/Keel Guard/Definitions\n"
                                      "DatabaseOwner kg-settings\n"));
        EXPECT_TRUE(config.endsWith("DatabaseMirror database.clamav.net\n"));
        // For the other proxy types no HTTPProxy text may appear anywhere, even though the NoProxy
        // case fills in a server value.
        if (c.proxy.Type == uptSpecificProxy)
            EXPECT_TRUE(config.contains("HTTPProxyServer " + c.proxy.Server + "\n"));
        else
            EXPECT_FALSE(config.contains("HTTPProxy"));
    } else {
        // A refused proxy must fail the build and name the offending field. For example, ports 0
        // and 65536 both give "proxy port", while 80, 3128 and 8080 are accepted.
        EXPECT_FALSE(built);
        EXPECT_TRUE(error.contains(c.refusal)) << error.toStdString();
    }
}

// Fills a TDefinitionsProxy in aggregate order: type, server, port, login flag, user and password.
// Login defaults to off with an empty user and password.
TDefinitionsProxy Proxy(int type, const char* server, int port, bool auth = false, const char* user = "",
                        const char* password = "")
{
    return {type, server, port, auth, user, password};
}

// The last lambda turns each case name into the test's suffix, as in NewlineInServer. Accepted
// cases include an IPv6 literal and a password with a space. Refused cases put a newline, tab,
// carriage return or space where it could split or add a configuration line.
INSTANTIATE_TEST_SUITE_P(
    Proxies, FreshclamConfig,
    ::testing::Values(
        TProxyCase{"NoProxy", Proxy(uptNoProxy, "ignored\nDatabaseMirror evil", 0), nullptr},
        TProxyCase{"Automatic", Proxy(uptAutomatic, "", 0), nullptr},
        TProxyCase{"HostName", Proxy(uptSpecificProxy, "proxy.example.net", 3128), nullptr},
        TProxyCase{"IPv6", Proxy(uptSpecificProxy, "::1", 8080), nullptr},
        TProxyCase{"WithLogin", Proxy(uptSpecificProxy, "10.0.0.1", 8080, true, "alice", "pass word"),
                   nullptr},
        TProxyCase{"NewlineInServer", Proxy(uptSpecificProxy, "p.example\nDatabaseMirror evil", 80),
                   "proxy server"},
        TProxyCase{"SpaceInServer", Proxy(uptSpecificProxy, "p.example x", 80), "proxy server"},
        TProxyCase{"EmptyServer", Proxy(uptSpecificProxy, "", 80), "proxy server"},
        TProxyCase{"PortZero", Proxy(uptSpecificProxy, "p.example", 0), "proxy port"},
        TProxyCase{"PortTooLarge", Proxy(uptSpecificProxy, "p.example", 65536), "proxy port"},
        TProxyCase{"NewlineInUser", Proxy(uptSpecificProxy, "p.example", 80, true, "a\nb", "x"), "user name"},
        TProxyCase{"TabInPassword", Proxy(uptSpecificProxy, "p.example", 80, true, "a", "x\ty"), "password"},
        TProxyCase{"CarriageReturnInPassword", Proxy(uptSpecificProxy, "p.example", 80, true, "a", "x\rDNS"),
                   "password"}),
    [](const ::testing::TestParamInfo<TProxyCase>& info) { return std::string(info.param.name); });

TEST(MirrorConfig, OnlyAllowedDirectivesFromAFileOnlyRootWrites)
{
    // Before any write, the file at this path yields exactly one DatabaseMirror directive.
    const QString path = kg::platform::MachinePath("/etc/keelguard/definitions.conf");
    QStringList directives;
    QString error;
    ASSERT_TRUE(ReadMirrorConfig(path, &directives, &error));
    EXPECT_EQ(directives, QStringList{"DatabaseMirror database.clamav.net"});

    // Comment and blank lines are skipped, and PrivateMirror and DatabaseCustomURL are kept in
    // file order.
    WriteFile(path,
              "# comment\n\nPrivateMirror 127.0.0.1:8080\nDatabaseCustomURL http://127.0.0.1:8080/a.ndb\n");
    ASSERT_TRUE(ReadMirrorConfig(path, &directives, &error)) << error.toStdString();
    EXPECT_EQ(directives,
              (QStringList{"PrivateMirror 127.0.0.1:8080", "DatabaseCustomURL http://127.0.0.1:8080/a.ndb"}));

    WriteFile(path, "DatabaseMirror m.example\nOnUpdateExecute /bin/sh -c evil\n");
    EXPECT_FALSE(ReadMirrorConfig(path, &directives, &error));
    EXPECT_TRUE(error.contains("Line 2")) << error.toStdString();

    // The contents are valid, but adding write permission for others gets the file refused, so the
    // file's mode is checked as well as its text.
    WriteFile(path, "DatabaseMirror m.example\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOther);
    EXPECT_FALSE(ReadMirrorConfig(path, &directives, &error));
    EXPECT_TRUE(error.contains("writable")) << error.toStdString();
}

TEST(DefinitionsFolderStatus, NewestDatabaseDecides)
{
    const QString folder = DefinitionsFolder();
    const QDateTime now = QDateTime::currentDateTime();
    // The folder starts empty, which rates dsNone.
    EXPECT_EQ(DefinitionsStatus(ScanDefinitions(folder), now), dsNone);

    // A file with another extension and a .cvd with unusable contents both leave the status at
    // dsNone, so neither counts as a database.
    WriteFile(folder + "notes.txt", "not a database");
    WriteFile(folder + "broken.cvd", "ClamAV-VDB:garbage");
    EXPECT_EQ(DefinitionsStatus(ScanDefinitions(folder), now), dsNone);

    // The hash database is backdated 30 days, which rates dsOutOfDate. The snapshot keys its files
    // by bare file name.
    WriteFile(folder + "a.hdb", "b1946ac92492d2347c6235b4d2611184:6:A\n");
    QFile a(folder + "a.hdb");
    ASSERT_TRUE(a.open(QIODevice::ReadWrite));
    ASSERT_TRUE(a.setFileTime(now.addDays(-30), QFileDevice::FileModificationTime));
    a.close();
    TDefinitionsSnapshot snapshot = ScanDefinitions(folder);
    EXPECT_EQ(snapshot.Files.keys(), QStringList{"a.hdb"});
    EXPECT_EQ(DefinitionsStatus(snapshot, now), dsOutOfDate);

    // A freshly written b.ndb makes the status dsCurrent even though a.hdb is still 30 days old,
    // so the newest file decides.
    WriteFile(folder + "b.ndb", "B:0:*:68656c6c6f\n");
    snapshot = ScanDefinitions(folder);
    EXPECT_EQ(DefinitionsStatus(snapshot, now), dsCurrent);
    EXPECT_EQ(snapshot.Files.size(), 2);
}

TEST(SettingsAccess, RootAndProductGroupMayWrite)
{
    const gid_t product = 990;
    // Root may write with any product group. Others must hold the product group. When the product
    // group is -1, a caller listing -1 among its groups is still refused.
    EXPECT_TRUE(CallerMayWrite({0, {}}, static_cast<gid_t>(-1)));
    EXPECT_TRUE(CallerMayWrite({1000, {100, 990}}, product));
    EXPECT_FALSE(CallerMayWrite({1000, {100}}, product));
    EXPECT_FALSE(CallerMayWrite({1000, {static_cast<gid_t>(-1)}}, static_cast<gid_t>(-1)));
}

TEST(SettingsStore, DefaultsAreWhatTheClientsWrite)
{
    // The default document of every group must start with a root element tagged with that group's
    // key, and it must pass IsDocument.
    for (int i = 0; i < kSettingsGroupCount; ++i) {
        const auto group = static_cast<TSettingsGroup>(i);
        SCOPED_TRACE(GroupKeyName(group).toStdString());
        const QString defaults = TovraSettingsStore::DefaultXml(group);
        EXPECT_TRUE(defaults.startsWith("<keelguardsettings group=\"" + GroupKeyName(group) + "\">"));
        EXPECT_TRUE(TovraSettingsStore::IsDocument(defaults, nullptr));
    }
    // The factory yields null for every group. Loading the updates defaults and writing them back
    // gives identical text, so the defaults match the client's own serialisation exactly.
    TovraAV2UpdatesSettings updates([](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); });
    ASSERT_TRUE(updates.LoadFromXml(TovraSettingsStore::DefaultXml(sgUpdates)));
    EXPECT_EQ(updates.DocumentXml(), TovraSettingsStore::DefaultXml(sgUpdates));
    EXPECT_TRUE(TovraSettingsStore::DefaultXml(sgOnDemand).contains("<archivedepth value=\"5\"/>"));
    // The server starts from the same installation defaults kgscan falls back to.
    EXPECT_EQ(TovraSettingsStore::DefaultXml(sgOnDemand), InstallationDefaultXml(sgOnDemand));
    EXPECT_TRUE(TovraSettingsStore::DefaultXml(sgOnDemand).contains("<scanall value=\"true\"/>"));
}

TEST(SettingsStore, OthersGetOnlyTheKnownKeysWithoutSecrets)
{
    // Secrets in every place a filter of the stored document could miss.
    const QString xml = "<keelguardsettings><proxyserver>p</proxyserver><proxyport value=\"8080\"/>"
                        "<proxyusername note=\"s3cret-a\">alice</proxyusername>"
                        "<proxypassword value=\"s3cret-b\">s3cret-c</proxypassword>"
                        "<proxypassword>s3cret-d</proxypassword><mirrorpassword>s3cret-e</mirrorpassword>"
                        "</keelguardsettings>";
    // Secrets hide in attributes, in text and in a repeated element, and the user name must go
    // too. Yet proxyserver and proxyport survive and load back as "p" and 8080.
    const QString shown = WithoutSecrets(sgUpdates, xml);
    EXPECT_FALSE(shown.contains("s3cret")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("alice")) << shown.toStdString();
    TovraAV2UpdatesSettings updates([](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); });
    ASSERT_TRUE(updates.LoadFromXml(shown));
    EXPECT_EQ(updates.ProxyServer, "p");
    EXPECT_EQ(updates.ProxyPort, 8080);
    // For the general group the same text comes back unchanged, so filtering depends on the group.
    EXPECT_EQ(WithoutSecrets(sgGeneral, xml), xml);
}

TEST(SettingsStore, WritesAtomicallyAndRefusesNonDocuments)
{
    TovraSettingsStore store;
    QString error;
    // Save drops the XML declaration, the comment and the whitespace between elements, as the
    // stored text compared below shows.
    ASSERT_TRUE(store.Save(sgGeneral,
                           "<?xml version=\"1.0\"?>\n<keelguardsettings>\n  <startatboot value=\"false\"/> "
                           "<!-- kept by hand --></keelguardsettings>\n",
                           &error))
        << error.toStdString();
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(store.FilePath(sgGeneral)).constData(), &info), 0);
    // Masking with 07777 keeps the permission and special bits, which must be exactly 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    const QString stored = "<keelguardsettings><startatboot value=\"false\"/></keelguardsettings>";
    EXPECT_EQ(store.Load(sgGeneral), stored);

    // Each case pairs a document with a fragment of its expected error. The cases cover malformed
    // XML, control characters, a DOCTYPE with an entity, the wrong root or group, out-of-range
    // numbers, an unknown action, slot or malware type.
    const struct
    {
        const char* xml;
        const char* reason;
    } refused[] = {
        {"<keelguardsettings>", "not well-formed"},
        {"<keelguardsettings/><b/>", "not well-formed"},
        {"<keelguardsettings/>junk", "not well-formed"},
        {"<keelguardsettings><logfile>&#0;</logfile></keelguardsettings>", "not well-formed"},
        {"<keelguardsettings><logfile>a\x01z</logfile></keelguardsettings>", "not well-formed"},
        {"<!DOCTYPE keelguardsettings [<!ENTITY e \"x\">]><keelguardsettings>&e;</keelguardsettings>",
         "document type"},
        {"<k><startatboot value=\"true\"/></k>", "root element is <k>"},
        {"<keelguardsettings group=\"email\"/>", "one of the email group, not of general"},
        {"<keelguardsettings><archivedepth value=\"1000\"/></keelguardsettings>", "from 1 to 99"},
        {"<keelguardsettings><proxyport value=\"70000\"/></keelguardsettings>", "from 0 to 65535"},
        {"<keelguardsettings><filepriorityactions><action id=\"0\">patQuarntine</action>"
         "</filepriorityactions></keelguardsettings>",
         "\"patQuarntine\" is not an action; the actions are patQuarantine, patDelete"},
        {"<keelguardsettings><filepriorityactions><action id=\"-1\">patDelete</action>"
         "</filepriorityactions></keelguardsettings>",
         "the slots are 0, 1 and 2"},
        {"<keelguardsettings><malwaretypes><item value=\"bar\">foo</item></malwaretypes></keelguardsettings>",
         "\"foo\" is not a malware type"},
    };
    // After every refusal Load still returns the earlier stored text, so a failed Save leaves the
    // stored document as it was.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.xml);
        error.clear();
        EXPECT_FALSE(store.Save(sgGeneral, QString::fromUtf8(c.xml), &error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        EXPECT_EQ(store.Load(sgGeneral), stored);
    }
    EXPECT_FALSE(store.Save(sgGeneral, QString(TovraSettingsStore::kMaxDocument, u'x'), &error));
}

TEST(SettingsStore, KeepsTheTextAsSentWhateverEncodingTheDeclarationNames)
{
    TovraSettingsStore store;
    QString error;
    // The declaration names ISO-8859-1, but the text arrives as a QString. Load returns the é
    // unchanged, so the declared encoding does not reinterpret the characters.
    ASSERT_TRUE(
        store.Save(sgGeneral,
                   QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><keelguardsettings>"
                                  "<savehistorytolog value=\"true\">/var/log/caf\u00e9</savehistorytolog>"
                                  "</keelguardsettings>"),
                   &error))
        << error.toStdString();
    EXPECT_TRUE(store.Load(sgGeneral).contains(QStringLiteral("/var/log/caf\u00e9<")));
}

TEST(SettingsStore, NeverWritesThroughWhatStandsInPlaceOfADocument)
{
    TovraSettingsStore store;
    QString error;
    ASSERT_TRUE(store.Save(sgEmail, "<keelguardsettings/>", &error)) << error.toStdString();
    const QString path = store.FilePath(sgEmail);
    const QString target = path + ".elsewhere";
    // The saved email document is replaced by a symbolic link to a test file with mode 0604.
    WriteFile(target, "someone else's file");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0604), 0);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::link(target, path));

    // Save refuses the link with a "symbolic link" error, and the target keeps both its mode and
    // its contents.
    EXPECT_FALSE(store.Save(sgEmail, "<keelguardsettings/>", &error));
    EXPECT_TRUE(error.contains("symbolic link")) << error.toStdString();
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(ReadFile(target), "someone else's file");

    // Reading refuses the link too: it is kept aside and the defaults take its place.
    EXPECT_EQ(store.Load(sgEmail), TovraSettingsStore::DefaultXml(sgEmail));
    EXPECT_EQ(ReadFile(target), "someone else's file");
    // After Load the path is no longer a symbolic link, so the link was moved off the document's
    // path while its target stayed untouched.
    EXPECT_FALSE(QFileInfo(path).isSymLink());
}

} // namespace
