/*
 * Checks how the web-update manifest is read into a TovraUpdatesFound catalogue and written back
 * out. A parameterised table of XML documents is loaded through LoadFromBytes, and each row's
 * catalogue keys and item fields are compared with what it expects. Fixture tests cover files,
 * streams, load errors, declared encodings and nesting depth. Round-trip tests save a loaded
 * catalogue, reload it and compare every item field recursively. In each case the fake environment
 * must be attached with SetEnvironment before loading, because macro expansion and the OS and
 * product filters run while the document is read.
 */
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/WebUpdateTestSupport.h"
#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/webupdateXML.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cctype>
#include <functional>
#include <gtest/gtest.h>

using namespace kg::test;
using WV = TCatalogueWindowsVersion;

namespace {

// One row of the read table. The name doubles as the gtest instance name, so it may hold only
// letters, digits and underscores. check and setup default to empty so that short rows can leave
// them out.
struct TReadCase
{
    // Used by PrintTo and by the name generator passed to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // Raw bytes handed unchanged to LoadFromBytes.
    QByteArray document;
    // Keys the catalogue must hold, in order.
    QStringList keys;
    // Runs only when set, after the key list has been compared.
    std::function<void(const TovraUpdatesFound&)> check = {};
    // Runs before the document loads, so settings such as the installed product version or the
    // fake Windows version are already in force when the filters are applied during reading.
    std::function<void(TFakeUpdateEnvironment&, TovraUpdatesFound&)> setup = {};
};

// gtest looks this overload up by argument-dependent lookup inside the anonymous namespace.
// Printing only the name keeps failure messages from dumping the document bytes and the
// std::function members.
void PrintTo(const TReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Looks up an item by its full key. It throws instead of dereferencing index -1, so a missing key
// inside a check lambda shows up as a reported gtest failure with the key named.
const TovraUpdateItem& At(const TovraUpdatesFound& list, const char* key)
{
    // IndexOf needs the exact key, such as "Tray=Tray". It is not the name-only lookup that
    // IndexOfName performs.
    const int index = list.IndexOf(QString::fromUtf8(key));
    if (index < 0)
        throw std::runtime_error(std::string("missing key ") + key);
    return *list.Objects(index);
}

// Builds the read table. Each keys list is the whole catalogue in its stored order, so a missing,
// extra or misplaced key fails the row. Format-2 keys are Product=BuildNodeName, falling back to
// Product=Product; format-3 keys are the bare name. Duplicates keep the first entry, ignoring
// letter case, and in format 2 only the name part counts, so Tray=one beats TRAY=two. A product is
// dropped if it lacks a numeric DownloadSize, a Version with VersionNum, a complete and valid
// IssueDate, or a name. Its neighbours still load.
std::vector<TReadCase> ReadCases()
{
    // Shared by the two brand rows.
    const QString brandNT = QStringLiteral("<OSBrand>NT</OSBrand>");
    // Without a version attribute only format-2 entries load. Version "3" loads only format-3
    // entries, and any other value loads none, unless SetKeepVersionNodesOnly(false) lets both
    // formats through. With installed product version 10, MaxVersion 9 and MinVersion 11 are
    // filtered out while Min=Max=10 stays, so both bounds are inclusive. A non-numeric or absent
    // MaxVersion reads as 32766. Even so, an entry with no MaxVersion still loads at installed
    // version 32767.
    return {
        {"NoVersionAttributeReadsFormat2Only",
         Manifest(Entry("A") + V3("B")),
         {"A=A"},
         [](const TovraUpdatesFound& l) { EXPECT_EQ(l.WebUpdateVersion(), "2"); }},
        {"Version3ReadsProductV3Only",
         Manifest(Entry("A") + V3("B"), "3"),
         {"B"},
         [](const TovraUpdatesFound& l) { EXPECT_EQ(l.WebUpdateVersion(), "3"); }},
        {"OtherVersionReadsNothing", Manifest(Entry("A") + V3("B"), "4"), {}},
        // Format-3 items have no product name, so they sort first.
        {"KeepVersionNodesOnlyOffReadsBoth",
         Manifest(Entry("A") + V3("B"), "3"),
         {"B", "A=A"},
         nullptr,
         [](TFakeUpdateEnvironment&, TovraUpdatesFound& l) { l.SetKeepVersionNodesOnly(false); }},
        {"Format2KeyWithoutBuildNodeName",
         Manifest(Entry("Tray") + Entry("Scan", "<BuildNodeName>b7</BuildNodeName>")),
         {"Scan=b7", "Tray=Tray"},
         [](const TovraUpdatesFound& l) {
             // IndexOfName matches only the product-name part and ignores letter case, so "tray"
             // finds "Tray=Tray".
             EXPECT_EQ(l.IndexOfName("tray"), l.IndexOf("Tray=Tray"));
             // A format-2 key splits back into its parts: "Scan=b7" gives product name Scan and
             // internal name b7.
             EXPECT_EQ(At(l, "Scan=b7").ProductName(), "Scan");
             EXPECT_EQ(At(l, "Scan=b7").InternalName(), "b7");
             // The key repeats the product name when BuildNodeName is absent, but the internal
             // name stays empty.
             EXPECT_EQ(At(l, "Tray=Tray").InternalName(), "");
             EXPECT_FALSE(At(l, "Tray=Tray").IsForWebUpdate3());
         }},
        {"Format3KeyIsPlainName",
         Manifest(V3("Defs"), "3"),
         {"Defs"},
         [](const TovraUpdatesFound& l) {
             // A format-3 item keeps its name only in the key, so ProductName is empty.
             EXPECT_EQ(At(l, "Defs").ProductName(), "");
             EXPECT_TRUE(At(l, "Defs").IsForWebUpdate3());
             // Because the product name is empty, the name-part lookup cannot find format-3 items.
             EXPECT_EQ(l.IndexOfName("Defs"), -1);
         }},
        {"DropsBadEntriesKeepsNeighbours",
         Manifest(QStringLiteral("<Product><Name>NoSize</Name><Version><VersionNum>1</VersionNum></Version>"
                                 "<IssueDate Day='1' Month='1' Year='2026'/></Product>"
                                 "<Product><Name>BadSize</Name><DownloadSize>1k</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version><IssueDate Day='1' Month='1' Year='2026'/></Product>"
                                 "<Product><Name>NoVersionNum</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionText>1</VersionText>"
                                 "</Version><IssueDate Day='1' Month='1' Year='2026'/></Product>"
                                 "<Product><Name>NoVersion</Name><DownloadSize>1</DownloadSize>"
                                 "<IssueDate Day='1' Month='1' Year='2026'/></Product>") +
                  Entry("Keep1") +
                  QStringLiteral("<Product><Name>NoDay</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version><IssueDate Month='1' Year='2026'/></Product>"
                                 "<Product><Name>NoMonth</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version><IssueDate Day='1' Year='2026'/></Product>"
                                 "<Product><Name>NoYear</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version><IssueDate Day='1' Month='1'/></Product>"
                                 "<Product><Name>Feb30</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version><IssueDate Day='30' Month='2' Year='2026'/></Product>"
                                 "<Product><Name>NoDate</Name><DownloadSize>1</"
                                 "DownloadSize><Version><VersionNum>1</VersionNum>"
                                 "</Version></Product><Product><Name></Name></Product>") +
                  Entry("Keep2")),
         {"Keep1=Keep1", "Keep2=Keep2"}},
        {"Defaults",
         Manifest(Entry("A", "<SetupRebootExitCode>abc</SetupRebootExitCode>"
                             "<SetupSuccessExitCode>x</SetupSuccessExitCode><MinVersion>low</MinVersion>")),
         {"A=A"},
         [](const TovraUpdatesFound& l) {
             // Non-numeric SetupRebootExitCode, SetupSuccessExitCode and MinVersion values fall
             // back to the same values an absent element would give: 33, 0 and 0.
             const TovraUpdateItem& a = At(l, "A=A");
             // An entry without MaxVersion reads as 32766, the same value the BadMax row expects
             // for non-numeric text.
             EXPECT_EQ(a.MaxProductVersion(), 32766);
             EXPECT_EQ(a.MinProductVersion(), 0);
             EXPECT_EQ(a.UpdateRebootExitCode(), 33);
             EXPECT_EQ(a.UpdateSetupSuccessExitCode(), 0);
             EXPECT_EQ(a.MajorUpdateVersion(), 0);
             // Without an InstallerExecutable element the entry counts as an installer, and
             // SupplyProcessName defaults to true.
             EXPECT_TRUE(a.IsInstallerEXE());
             EXPECT_TRUE(a.SupplyProcessName());
             // Default check is by file version, default location is the registry, and any brand
             // is accepted.
             EXPECT_EQ(a.UpdateCheckMethod(), upcm_ByFileVer);
             EXPECT_EQ(a.FileLocationMethod(), upfl_Registry);
             EXPECT_EQ(a.OSBrand(), osb_All);
             // With no MinOSVersion element the value is wvUnknown, not a real Windows version.
             EXPECT_EQ(a.MinWindowsVersion(), WV::wvUnknown);
             EXPECT_EQ(a.UpdateIssueDate(), EncodeDateTime(2026, 6, 5));
             EXPECT_EQ(a.UpdateVersion(), 7);
             EXPECT_EQ(a.UpdateDownloadSize(), 100);
         }},
        {"ProductVersionFilters",
         Manifest(Entry("Low", "<MaxVersion>9</MaxVersion>") + Entry("High", "<MinVersion>11</MinVersion>") +
                  Entry("Edge", "<MinVersion>10</MinVersion><MaxVersion>10</MaxVersion>") +
                  Entry("BadMax", "<MaxVersion>many</MaxVersion>")),
         {"BadMax=BadMax", "Edge=Edge"},
         [](const TovraUpdatesFound& l) { EXPECT_EQ(At(l, "BadMax=BadMax").MaxProductVersion(), 32766); },
         [](TFakeUpdateEnvironment&, TovraUpdatesFound& l) { l.SetInstalledProductVersion(10); }},
        {"NoMaxVersionMeans32766",
         Manifest(Entry("A") + Entry("B", "<MaxVersion>40000</MaxVersion>")),
         {"A=A", "B=B"},
         nullptr,
         [](TFakeUpdateEnvironment&, TovraUpdatesFound& l) { l.SetInstalledProductVersion(32767); }},
        {"BrandFilterOnNT",
         Manifest(Entry("NT", brandNT) + Entry("Nine", "<OSBrand>9X</OSBrand>") +
                  Entry("Any", "<OSBrand>Mac</OSBrand>")),
         {"Any=Any", "NT=NT"},
         [](const TovraUpdatesFound& l) {
             // Under the fixture's default environment, the NT entry and the entry with the
             // unrecognised brand "Mac" are kept while "9X" is dropped, as the key list shows.
             EXPECT_EQ(At(l, "NT=NT").OSBrand(), osb_NT);
             // Brand text the reader does not recognise becomes osb_All, so the entry passes the
             // brand filter.
             EXPECT_EQ(At(l, "Any=Any").OSBrand(), osb_All);
         }},
        {"BrandFilterOn9x",
         Manifest(Entry("NT", brandNT) + Entry("Nine", "<OSBrand>9x</OSBrand>")),
         {"Nine=Nine"},
         nullptr,
         [](TFakeUpdateEnvironment& e, TovraUpdatesFound&) {
             // Switching the fake environment to the 9x family keeps "9x" (lower case, while the
             // NT row used "9X"), which shows brand names ignore letter case. The NT entry is
             // dropped.
             e.NTFamily = false;
             e.Version = WV::wvWin98;
         }},
        {"OSVersionWithAndWithoutPrefixOnWin8",
         Manifest(Entry("A", "<MinOSVersion>WinXP</MinOSVersion>") +
                  Entry("B", "<MinOSVersion>wvWinXP</MinOSVersion>") +
                  Entry("C", "<MaxOSVersion>win7</MaxOSVersion>") +
                  Entry("D", "<MinOSVersion>Win10</MinOSVersion>") +
                  Entry("E", "<MaxOSVersion>Win10</MaxOSVersion>") +
                  Entry("F", "<MinOSVersion></MinOSVersion>") +
                  Entry("G", "<MinOSVersion>WVWIN8</MinOSVersion><MaxOSVersion>Win8</MaxOSVersion>")),
         {"A=A", "B=B", "E=E", "F=F", "G=G"},
         [](const TovraUpdatesFound& l) {
             // On the default fake version, names load with or without the "wv" prefix and in any
             // letter case ("win7", "WVWIN8"). MaxOSVersion win7 drops C, and MinOSVersion Win10
             // drops D. G with min and max both Win8 stays, so the bounds are inclusive. The next
             // row, on Win2000, keeps only C, whose maximum is Win2000.
             EXPECT_EQ(At(l, "A=A").MinWindowsVersion(), WV::wvWinXP);
             EXPECT_EQ(At(l, "B=B").MinWindowsVersion(), WV::wvWinXP);
             // Win10 is not a recognised name. As a maximum it reads wvUnrecognised and the entry
             // is kept, whereas as a minimum (entry D) it dropped the entry.
             EXPECT_EQ(At(l, "E=E").MaxWindowsVersion(), WV::wvUnrecognised);
             // An empty element behaves like an absent one.
             EXPECT_EQ(At(l, "F=F").MinWindowsVersion(), WV::wvUnknown);
             EXPECT_EQ(At(l, "G=G").MaxWindowsVersion(), WV::wvWin8);
         }},
        {"OSVersionOnOlderWindows",
         Manifest(Entry("A", "<MinOSVersion>WinXP</MinOSVersion>") +
                  Entry("B", "<MinOSVersion>wvWinXP</MinOSVersion>") +
                  Entry("C", "<MaxOSVersion>Win2000</MaxOSVersion>")),
         {"C=C"},
         nullptr,
         [](TFakeUpdateEnvironment& e, TovraUpdatesFound&) { e.Version = WV::wvWin2000; }},
        {"InstallerFieldsRead",
         Manifest(Entry(
             "I", "<DownloadFileParams>/u</DownloadFileParams><DownloadFileParamsSilent>/q"
                  "</DownloadFileParamsSilent><SilentModeRequested>TRUE</SilentModeRequested>"
                  "<SetupSuccessExitCode>5</SetupSuccessExitCode><SetupRebootExitCode>3010"
                  "</SetupRebootExitCode><ExternalSetupLauncher>%ProgramFiles%/run %DownloadedUpdateFile%"
                  "</ExternalSetupLauncher><SupplyProcessName>no</SupplyProcessName><RemoveAfterInstall>"
                  "True</RemoveAfterInstall><CompareFileDateOnly>True</CompareFileDateOnly>")),
         {"I=I"},
         [](const TovraUpdatesFound& l) {
             // Installer entry: every installer-only member is taken from the document.
             const TovraUpdateItem& i = At(l, "I=I");
             EXPECT_EQ(i.UpdateLaunchParams(), "/u");
             EXPECT_EQ(i.UpdateLaunchParamsSilent(), "/q");
             // Boolean text is read without regard to case: "TRUE", "True" and "true" all count as
             // true.
             EXPECT_TRUE(i.UpdateRecommendedSilent());
             EXPECT_EQ(i.UpdateSetupSuccessExitCode(), 5);
             EXPECT_EQ(i.UpdateRebootExitCode(), 3010);
             // %ProgramFiles% expands to the fixture's "/opt". %DownloadedUpdateFile% has no macro
             // in this fixture and is expected to be left as written.
             EXPECT_EQ(i.UpdateExternalLaunchEngine(), "/opt/run %DownloadedUpdateFile%");
             // "no" reads as false, overriding the installer default of true.
             EXPECT_FALSE(i.SupplyProcessName());
             EXPECT_TRUE(i.RemoveAfterInstall());
             // Expected false for an installer even though the document says True. The
             // non-installer row below expects the same element to be honoured.
             EXPECT_FALSE(i.CompareFileDateOnly());
         }},
        {"NonInstallerResetsInstallerFields",
         Manifest(Entry(
             "F", "<InstallerExecutable>False</InstallerExecutable><DownloadFileParams>/u"
                  "</DownloadFileParams><SilentModeRequested>True</SilentModeRequested>"
                  "<SetupSuccessExitCode>5</SetupSuccessExitCode><SetupRebootExitCode>7</SetupRebootExitCode>"
                  "<ExternalSetupLauncher>x</ExternalSetupLauncher><RemoveAfterInstall>True"
                  "</RemoveAfterInstall><CompareFileDateOnly>true</CompareFileDateOnly>")),
         {"F=F"},
         [](const TovraUpdatesFound& l) {
             // InstallerExecutable False resets every installer-only member to its default or
             // empty value, whatever the document says.
             const TovraUpdateItem& f = At(l, "F=F");
             EXPECT_FALSE(f.IsInstallerEXE());
             EXPECT_EQ(f.UpdateLaunchParams(), "");
             EXPECT_FALSE(f.UpdateRecommendedSilent());
             EXPECT_EQ(f.UpdateSetupSuccessExitCode(), 0);
             // 33 and 0 above are the same defaults the Defaults row expects, not the 7 and 5 the
             // document gave.
             EXPECT_EQ(f.UpdateRebootExitCode(), 33);
             EXPECT_EQ(f.UpdateExternalLaunchEngine(), "");
             // False here, even though the installer default is true.
             EXPECT_FALSE(f.SupplyProcessName());
             EXPECT_FALSE(f.RemoveAfterInstall());
             // This is the one member in the row that survives for a non-installer.
             EXPECT_TRUE(f.CompareFileDateOnly());
         }},
        {"LocationAndCheckMembers",
         Manifest(
             Entry("R", "<RegistryKey>HKEY_CURRENT_USER\\Software\\x</RegistryKey><RegistryValueName>Path"
                        "</RegistryValueName><LocalFilePath>bin</LocalFilePath><DispatchProgramName>a.b"
                        "</DispatchProgramName>") +
             Entry("P", "<FileLocationMethod>parsepath</FileLocationMethod><LocalFilePath>%ProgramFiles%/ovra"
                        "</LocalFilePath><RegistryKey>HKEY_CURRENT_USER\\x</RegistryKey>") +
             Entry("N", "<FileLocationMethod>None</FileLocationMethod><LocalFilePath>x</LocalFilePath>") +
             Entry("L", "<FileLocationMethod>LibraryPath</FileLocationMethod><LocalFilePath>%System%"
                        "</LocalFilePath><CheckMethod>FileDate</CheckMethod>") +
             Entry("D", "<CheckMethod>dispatch</CheckMethod><DispatchProgramName><![CDATA[org.kg.Eng]]>"
                        "</DispatchProgramName><DispatchPropertyName>Ver</DispatchPropertyName>"
                        "<VersionMatchesWhen>lower</VersionMatchesWhen><FileLocationMethod>Nowhere"
                        "</FileLocationMethod>")),
         {"D=D", "L=L", "N=N", "P=P", "R=R"},
         [](const TovraUpdatesFound& l) {
             // Entry R uses the default registry location, so the registry key, value and relative
             // path are kept.
             const TovraUpdateItem& r = At(l, "R=R");
             EXPECT_EQ(r.LocalRegistryKey(), "HKEY_CURRENT_USER\\Software\\x");
             EXPECT_EQ(r.LocalRegistryValue(), "Path");
             EXPECT_EQ(r.LocalFilePath(), "bin");
             // DispatchProgramName is discarded because R does not use the dispatch check method.
             EXPECT_EQ(r.UpdateDispatchProgID(), "");
             const TovraUpdateItem& p = At(l, "P=P");
             // Method names ignore letter case ("parsepath"). ParsePath expands %ProgramFiles% and
             // clears the registry key it does not use.
             EXPECT_EQ(p.FileLocationMethod(), upfl_ParsePath);
             EXPECT_EQ(p.LocalFilePath(), "/opt/ovra");
             EXPECT_EQ(p.LocalRegistryKey(), "");
             // Location method None empties LocalFilePath.
             EXPECT_EQ(At(l, "N=N").LocalFilePath(), "");
             EXPECT_EQ(At(l, "L=L").FileLocationMethod(), upfl_LibPath);
             // Expected to stay unexpanded under LibraryPath, even though the fixture maps
             // pm_System; only the ParsePath entry P is expanded.
             EXPECT_EQ(At(l, "L=L").LocalFilePath(), "%System%");
             EXPECT_EQ(At(l, "L=L").UpdateCheckMethod(), upcm_ByFileDate);
             const TovraUpdateItem& d = At(l, "D=D");
             // "dispatch" and "lower" are read without regard to case. The ProgID comes from the
             // CDATA content.
             EXPECT_EQ(d.UpdateCheckMethod(), upcm_Dispatch);
             EXPECT_EQ(d.UpdateDispatchProgID(), "org.kg.Eng");
             EXPECT_EQ(d.UpdateDispatchPropName(), "Ver");
             EXPECT_EQ(d.UpdateVersionMatchesWhen(), vmw_Lower);
             // The unknown location method "Nowhere" falls back to the registry default instead of
             // dropping the entry.
             EXPECT_EQ(d.FileLocationMethod(), upfl_Registry);
         }},
        {"TextMembersAndCData",
         Manifest(Entry(
             "T", "<MainExecutable>KGTray</MainExecutable><DownloadURL>http://127.0.0.1/a</DownloadURL>"
                  "<DownloadURLIntro><![CDATA[http://127.0.0.1/p?a=1&b=2]]></DownloadURLIntro>"
                  "<DownloadFileName>defs.Brnd</DownloadFileName><DownloadFileMD5>ab</DownloadFileMD5>"
                  "<DownloadFileSHA1><![CDATA[cd]]></DownloadFileSHA1><Description>a &lt; b</Description>"
                  "<Components><Component order='2'>Tray</Component><Component>Scan</Component></Components>"
                  "<MajorUpdate><MinMinorVersionText>2.0</MinMinorVersionText><VersionNum>9</VersionNum>"
                  "<ControlFileURL>http://127.0.0.1/c</ControlFileURL></MajorUpdate>"
                  "<FullAntivirusDefinitions>True</FullAntivirusDefinitions>"
                  "<DownloadFileSHA256>ef</DownloadFileSHA256>")),
         {"T=T"},
         [](const TovraUpdatesFound& l) {
             const TovraUpdateItem& t = At(l, "T=T");
             EXPECT_EQ(t.AppMainEXE(), "KGTray");
             EXPECT_EQ(t.UpdateDownloadURL(), "http://127.0.0.1/a");
             // CDATA content keeps its '&' literally, while the Description's &lt; entity decodes
             // to '<'.
             EXPECT_EQ(t.UpdateDownloadURLProtected(), "http://127.0.0.1/p?a=1&b=2");
             // The download name ending ".Brnd" marks a brand file; the TopLevelSort row uses
             // ".brnd", so the extension check ignores case.
             EXPECT_TRUE(t.IsBrandFile());
             EXPECT_EQ(t.UpdateFileSHA1(), "cd");
             EXPECT_EQ(t.UpdateFileSHA256(), "ef");
             EXPECT_EQ(t.UpdateDescription(), "a < b");
             // Components keep document order; the order attribute on Tray does not change it.
             EXPECT_EQ(t.UpdateComponents(), QStringList({"Tray", "Scan"}));
             EXPECT_EQ(t.MajorUpdateVersion(), 9);
             EXPECT_EQ(t.MajorUpdateControlFileURL(), "http://127.0.0.1/c");
             // A MajorUpdate block with VersionNum 9 and a control-file URL makes a major update
             // available, and the catalogue-level flag reports it.
             EXPECT_TRUE(t.MajorUpdateAvailable());
             EXPECT_TRUE(t.FullAntivirusDefinitions());
             EXPECT_TRUE(l.AnyMajorUpdateAvailable());
         }},
        {"DuplicatesKeepTheFirst",
         Manifest(V3("Same", "<Description>first</Description>") +
                      V3("same", "<Description>second</Description>"),
                  "3"),
         {"Same"},
         [](const TovraUpdatesFound& l) { EXPECT_EQ(At(l, "Same").UpdateDescription(), "first"); }},
        {"Format2DuplicateByNamePart",
         Manifest(Entry("Tray", "<BuildNodeName>one</BuildNodeName>") +
                  Entry("TRAY", "<BuildNodeName>two</BuildNodeName>")),
         {"Tray=one"}},
        {"SubEntriesSameFormatOnly",
         Manifest(Entry("Top", "<Files>" + Entry("Sub1") + V3("Wrong") + Entry("Sub2") + "</Files>") +
                  Entry("Other", "<Files>" + V3("OnlyV3") + "</Files>")),
         {"Other=Other", "Top=Top"},
         [](const TovraUpdatesFound& l) {
             // Sub-entries under <Files> are read only in the parent's own format. The format-3
             // "Wrong" is skipped between Sub1 and Sub2, and "Other" ends up with no sub-entries
             // at all.
             const TovraUpdateItem& top = At(l, "Top=Top");
             // ASSERT stops the lambda here, so the Objects(0) call below never runs on an empty
             // list.
             ASSERT_EQ(top.SubEntries().Count(), 2);
             // Each sub-entry points back to the item that holds it.
             EXPECT_EQ(top.SubEntries().Objects(0)->ParentUpdate(), &top);
             EXPECT_FALSE(At(l, "Other=Other").HasSubEntries());
         }},
        {"SubEntriesNestAndInheritFilters",
         Manifest(V3("Top", "<StopWhenFirstUpdateFound>True</StopWhenFirstUpdateFound><Files>" +
                                V3("Mid", "<Files>" + V3("Leaf") +
                                              V3("TooNew", "<MinVersion>99</MinVersion>") + "</Files>") +
                                "</Files>"),
                  "3"),
         {"Top"},
         [](const TovraUpdatesFound& l) {
             // StopWhenFirstUpdateFound in the document surfaces as StopWhenSubUpdateFound.
             const TovraUpdateItem& top = At(l, "Top");
             EXPECT_TRUE(top.StopWhenSubUpdateFound());
             ASSERT_EQ(top.SubEntries().Count(), 1);
             const TovraUpdateItem& mid = *top.SubEntries().Objects(0);
             // TooNew (MinVersion 99) is filtered even two levels down, because the nested list
             // takes the installed version 5 set on the top catalogue.
             ASSERT_EQ(mid.SubEntries().Count(), 1);
             // Nested format-3 keys are bare names, just as at top level.
             EXPECT_EQ(mid.SubEntries().Strings(0), "Leaf");
             EXPECT_EQ(mid.SubEntries().Objects(0)->ParentUpdate(), &mid);
             EXPECT_EQ(mid.SubEntries().InstalledProductVersion(), 5);
         },
         [](TFakeUpdateEnvironment&, TovraUpdatesFound& l) { l.SetInstalledProductVersion(5); }},
        {"TopLevelSort",
         Manifest(Entry("b") + Entry("Brand", "<DownloadFileName>x.brnd</DownloadFileName>") +
                  Entry("z", "<InstallerExecutable>False</InstallerExecutable>") + Entry("A")),
         {"z=z", "A=A", "b=b", "Brand=Brand"}},
        {"SubEntrySort",
         Manifest(
             Entry("Top", "<Files>" + Entry("a") + Entry("c") +
                              Entry("full", "<InstallerExecutable>False</InstallerExecutable>"
                                            "<FullAntivirusDefinitions>True</FullAntivirusDefinitions>") +
                              Entry("B", "<InstallerExecutable>False</InstallerExecutable>") + "</Files>")),
         {"Top=Top"},
         [](const TovraUpdatesFound& l) {
             // At top level the expected order is non-installer first, then names ignoring case,
             // then the brand file last: z, A, b, Brand. Inside Files the expected order is B,
             // full, c, a. The two non-installers lead, and the installer entries a and c come out
             // as c then a.
             const TovraUpdatesFound& subs = At(l, "Top=Top").SubEntries();
             QStringList keys;
             for (int i = 0; i < subs.Count(); ++i)
                 keys << subs.Strings(i);
             // Any change to the sub-entry sort rule shows up here as a reordered list.
             EXPECT_EQ(keys, QStringList({"B=B", "full=full", "c=c", "a=a"}));
         }},
        {"RootElementInAnyLetterCase",
         QByteArray("<?xml version=\"1.0\"?><PRODUCTS>") + Entry("A").toUtf8() + "</PRODUCTS>",
         {"A=A"}},
        {"DownloadNamesThatNameAnotherFolderAreDropped",
         Manifest(Entry("Up", "<DownloadFileName>../evil.bin</DownloadFileName>") +
                  Entry("Sub", "<DownloadFileName>sub/x.bin</DownloadFileName>") +
                  Entry("Back", "<DownloadFileName>a\\b.bin</DownloadFileName>") +
                  Entry("Dots", "<DownloadFileName>..</DownloadFileName>") +
                  Entry("Abs", "<DownloadFileName>/etc/passwd</DownloadFileName>") +
                  Entry("Keep", "<DownloadFileName>kg-setup.bin</DownloadFileName>")),
         {"Keep=Keep"}},
        {"LocalPathsThatLeaveTheirBaseAreDropped",
         Manifest(Entry("Up", "<FileLocationMethod>AppPath</FileLocationMethod>"
                              "<LocalFilePath>../../etc</LocalFilePath>") +
                  Entry("Inner", "<FileLocationMethod>DynPath</FileLocationMethod>"
                                 "<LocalFilePath>sub/../../x</LocalFilePath>") +
                  Entry("Rooted", "<FileLocationMethod>LibraryPath</FileLocationMethod>"
                                  "<LocalFilePath>/../x</LocalFilePath>") +
                  Entry("Back", "<LocalFilePath>..\\..\\x</LocalFilePath>"
                                "<RegistryKey>HKEY_LOCAL_MACHINE\\Software</RegistryKey>") +
                  Entry("KeepSub", "<FileLocationMethod>CommonDynPath</FileLocationMethod>"
                                   "<LocalFilePath>a/../b/c</LocalFilePath>") +
                  Entry("KeepFull", "<FileLocationMethod>ParsePath</FileLocationMethod>"
                                    "<LocalFilePath>%ProgramFiles%/../kg</LocalFilePath>")),
         {"KeepFull=KeepFull", "KeepSub=KeepSub"},
         [](const TovraUpdatesFound& l) {
             // The previous row expects any DownloadFileName holding a slash, a backslash, or just
             // ".." to be dropped. Here a LocalFilePath that climbs above its base drops the
             // entry, even when it first enters a subfolder or starts with '/'. "a/../b/c" stays
             // inside its base and is kept exactly as written.
             EXPECT_EQ(At(l, "KeepSub=KeepSub").LocalFilePath(), "a/../b/c");
             // The ParsePath macro expands to a full folder first, so "%ProgramFiles%/../kg" is
             // kept. The ".." is left in place and not collapsed.
             EXPECT_EQ(At(l, "KeepFull=KeepFull").LocalFilePath(), "/opt/../kg");
         }},
        {"SortEntriesFalseKeepsDocumentOrder",
         Manifest(
             Entry("Top", "<SortEntries>False</SortEntries><Files>" + Entry("a") + Entry("c") + "</Files>")),
         {"Top=Top"},
         [](const TovraUpdatesFound& l) {
             // With SortEntries False, a stays ahead of c, whereas the SubEntrySort row puts c
             // first.
             const TovraUpdatesFound& subs = At(l, "Top=Top").SubEntries();
             ASSERT_EQ(subs.Count(), 2);
             EXPECT_EQ(subs.Strings(0), "a=a");
             // The document flag is exposed on the parent item as SortSubEntries.
             EXPECT_FALSE(At(l, "Top=Top").SortSubEntries());
         }},
    };
}

// gtest builds a fresh fixture for each table row, so no environment setting or catalogue content
// carries over between rows.
class ManifestReader : public ::testing::TestWithParam<TReadCase>
{
protected:
    void SetUp() override
    {
        // Expanded paths in the table, such as "/opt/ovra", are checked against these macro
        // values.
        fEnvironment.Macros[pm_ProgramFiles] = "/opt";
        fEnvironment.Macros[pm_System] = "/usr/lib";
        // The catalogue keeps a pointer to the fixture's environment. Members are destroyed in
        // reverse order of declaration, so fCatalogue goes before fEnvironment and the pointer
        // never outlives its target.
        fCatalogue.SetEnvironment(&fEnvironment);
    }

    TFakeUpdateEnvironment fEnvironment;
    TovraUpdatesFound fCatalogue;
};

// Runs one row in order: optional setup, load, collect the keys, compare them, then the optional
// check.
TEST_P(ManifestReader, Reads)
{
    const TReadCase& c = GetParam();
    // Must run before LoadFromBytes, because filters and options apply while reading.
    if (c.setup)
        c.setup(fEnvironment, fCatalogue);
    fCatalogue.LoadFromBytes(c.document);
    // Collecting the keys in stored order makes the comparison cover both which entries exist and
    // how they are sorted.
    QStringList keys;
    for (int i = 0; i < fCatalogue.Count(); ++i)
        keys << fCatalogue.Strings(i);
    EXPECT_EQ(keys, c.keys);
    // Runs even when the key list differed. A missing key then fails through the exception At
    // throws.
    if (c.check)
        c.check(fCatalogue);
}

// Instance names come from each row's name field.
INSTANTIATE_TEST_SUITE_P(Table, ManifestReader, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ManifestFiles : public ::testing::Test
{
protected:
    // Macro values for the file, writer and editor checks. ASSERT below stops any test whose
    // temporary directory could not be created.
    void SetUp() override
    {
        fEnvironment.Macros[pm_ProgramFiles] = "/opt";
        fEnvironment.Macros[pm_CommonApplicationData] = "/var/lib";
        fEnvironment.Macros[pm_Windows] = "/usr";
        ASSERT_TRUE(fDir.isValid());
    }

    // Writes the bytes under the temporary directory and returns the full path, for loaders that
    // take a file name.
    QString Write(const char* name, const QByteArray& bytes)
    {
        const QString path = fDir.filePath(QString::fromLatin1(name));
        WriteFile(path, bytes);
        return path;
    }

    TFakeUpdateEnvironment fEnvironment;
    // QTemporaryDir removes its directory, and every file written into it, when the fixture is
    // destroyed.
    QTemporaryDir fDir;
};

TEST_F(ManifestFiles, EditorModeReadsBothFormatsKeepsDuplicatesAndMacros)
{
    // The document says version "2" yet holds both formats, a duplicate A, a duplicate B, a Win10
    // minimum and a macro path.
    const QString path = Write(
        "m.xml", Manifest(Entry("A", "<MinOSVersion>Win10</MinOSVersion><FileLocationMethod>ParsePath"
                                     "</FileLocationMethod><LocalFilePath>%ProgramFiles%/x</LocalFilePath>") +
                              Entry("A") + V3("B") + V3("B"),
                          "2"));
    TovraUpdatesFound catalogue;
    catalogue.SetEnvironment(&fEnvironment);
    catalogue.LoadFromXMLForEditing(path);
    // The editor flag is expected to be clear again once LoadFromXMLForEditing returns.
    EXPECT_FALSE(catalogue.EditorMode());
    // Editing keeps all four entries: no version filter, no duplicate removal and no OS filter.
    ASSERT_EQ(catalogue.Count(), 4);
    // The macro stays unexpanded so that an editor can save it back unchanged.
    EXPECT_EQ(catalogue.Objects(catalogue.IndexOf("A=A"))->LocalFilePath(), "%ProgramFiles%/x");

    // The same document read normally: filters, duplicates and macros apply again.
    catalogue.LoadFromXML(path);
    // Reloading replaces the whole catalogue. The first A is dropped by its Win10 minimum, the
    // duplicate rule keeps the second A, and the format-3 entries are ignored under version "2".
    ASSERT_EQ(catalogue.Count(), 1);
    EXPECT_EQ(catalogue.Strings(0), "A=A");
    // An empty path shows that the surviving A is the second entry, the one with no LocalFilePath.
    EXPECT_EQ(catalogue.Objects(0)->LocalFilePath(), "");
}

// Each malformed input must raise EUpdateManifestError and leave the catalogue empty. The "too
// large" case pads the document with kMaxManifestSize spaces, which pushes it past that size.
TEST_F(ManifestFiles, LoadErrorsLeaveTheCatalogueEmpty)
{
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"not xml", "this is not a manifest"},
        {"truncated", Manifest(Entry("A")).left(60)},
        {"empty", ""},
        {"wrong root", "<Catalogue><Product/></Catalogue>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-no-such\"?><Products/>"},
        {"too large", Manifest(QString(int(kMaxManifestSize), QLatin1Char(' ')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovraUpdatesFound catalogue;
        catalogue.SetEnvironment(&fEnvironment);
        // Starting with an entry already present proves that a failed load clears earlier contents
        // as well as adding nothing.
        catalogue.Add("left over");
        QBuffer stream;
        stream.setData(c.bytes);
        EXPECT_THROW(catalogue.LoadFromStream(stream), EUpdateManifestError);
        EXPECT_EQ(catalogue.Count(), 0);
    }
    TovraUpdatesFound catalogue;
    // A file that does not exist raises the same error type, even with no environment attached.
    EXPECT_THROW(catalogue.LoadFromXML(fDir.filePath("missing.xml")), EUpdateManifestError);
}

// Each corpus file declares its own encoding (Latin-1, cp1252, UTF-16). The expected keys are
// written as UTF-8 escapes and converted with fromUtf8, so a match shows the declared encoding was
// honoured.
TEST_F(ManifestFiles, EncodingComesFromTheDocument)
{
    const struct
    {
        const char* file;
        const char* key;
    } cases[] = {
        {"v2-latin1.xml", "Gr\u00fc\u00dfe=Gr\u00fc\u00dfe"},
        {"v3-cp1252.xml", "Caf\u00e9 \u20ac"},
        {"v3-utf16.xml", "wide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TovraUpdatesFound catalogue;
        catalogue.SetEnvironment(&fEnvironment);
        // KG_TEST_DATA_DIR is a string literal, so it joins the folder literal by adjacent-literal
        // concatenation.
        catalogue.LoadFromXML(QStringLiteral(KG_TEST_DATA_DIR "/webupdate/manifest-corpus/") + c.file);
        ASSERT_EQ(catalogue.Count(), 1);
        EXPECT_EQ(catalogue.Strings(0), QString::fromUtf8(c.key));
    }
}

// The stream is handed over already open and positioned past its first bytes. Finding the one
// entry shows the reader starts from the beginning, not from the current position.
TEST_F(ManifestFiles, StreamIsReadFromItsStart)
{
    QBuffer stream;
    stream.setData(Manifest(Entry("A")));
    stream.open(QIODevice::ReadOnly);
    stream.seek(20);
    TovraUpdatesFound catalogue;
    catalogue.SetEnvironment(&fEnvironment);
    catalogue.LoadFromStream(stream);
    EXPECT_EQ(catalogue.Count(), 1);
}

// Builds 41 nested levels with level39 outermost, plus a top-level neighbour. The load must
// succeed and keep both top-level entries, while only the sub-list beyond the depth limit is
// emptied.
TEST_F(ManifestFiles, DeepNestingEmptiesOnlyTheTooDeepSubList)
{
    QString inner = V3("leaf");
    // Each pass wraps everything built so far, so after 40 passes the leaf sits 40 levels below
    // level39.
    for (int i = 0; i < 40; ++i)
        inner = V3(QStringLiteral("level%1").arg(i), "<Files>" + inner + "</Files>");
    TovraUpdatesFound catalogue;
    catalogue.SetEnvironment(&fEnvironment);
    catalogue.LoadFromBytes(Manifest(inner + V3("neighbour"), "3"));
    ASSERT_EQ(catalogue.Count(), 2);
    int depth = 0;
    const TovraUpdateItem* item = catalogue.Objects(catalogue.IndexOf("level39"));
    // Following the first sub-entry each time counts how many levels survived the read.
    while (item->HasSubEntries()) {
        item = item->SubEntries().Objects(0);
        ++depth;
    }
    // The bounds are loose, so they check that some nesting survived and some was cut without
    // fixing the exact limit.
    EXPECT_GT(depth, 4);
    EXPECT_LT(depth, 40);
}

// ---------------------------------------------------------------------------------------------
// Writing

void ExpectSameItem(const TovraUpdateItem& a, const TovraUpdateItem& b, const QString& where);

// ASSERT returns from this function only, so a count mismatch skips the pairwise loop without
// ending the test. Items are compared by index, so sort order must match too. ExpectSameItem is
// declared above because the two functions recurse into each other.
void ExpectSameList(const TovraUpdatesFound& a, const TovraUpdatesFound& b, const QString& where)
{
    ASSERT_EQ(a.Count(), b.Count()) << where.toStdString();
    for (int i = 0; i < a.Count(); ++i) {
        EXPECT_EQ(a.Strings(i), b.Strings(i)) << where.toStdString();
        // The label grows along the path, for example "root/Top=Top/a=a", so a failure names the
        // nested item.
        ExpectSameItem(*a.Objects(i), *b.Objects(i), where + "/" + a.Strings(i));
    }
}

// Compares every readable member one by one, then recurses into the sub-entries.
void ExpectSameItem(const TovraUpdateItem& a, const TovraUpdateItem& b, const QString& where)
{
    SCOPED_TRACE(where.toStdString());
// #field turns the member name into a string, so a failure message says which member differed.
#define KG_SAME(field) EXPECT_EQ(a.field(), b.field()) << #field
    KG_SAME(ProductName);
    KG_SAME(InternalName);
    KG_SAME(UpdateDescription);
    KG_SAME(UpdateComponents);
    KG_SAME(UpdateIssueDate);
    KG_SAME(IsForWebUpdate3);
    KG_SAME(IsBrandFile);
    KG_SAME(UpdateVersion);
    KG_SAME(UpdateVersionString);
    KG_SAME(UpdateVersionDisplay);
    KG_SAME(MinProductVersion);
    KG_SAME(MaxProductVersion);
    KG_SAME(OSBrand);
    KG_SAME(MinWindowsVersion);
    KG_SAME(MaxWindowsVersion);
    KG_SAME(MajorUpdateMinMinorVersion);
    KG_SAME(MajorUpdateVersionString);
    KG_SAME(MajorUpdateVersionDisplay);
    KG_SAME(MajorUpdateVersion);
    KG_SAME(MajorUpdateControlFileURL);
    KG_SAME(MajorUpdateInstallHintURL);
    KG_SAME(UpdateDownloadName);
    KG_SAME(UpdateDownloadURL);
    KG_SAME(UpdateDownloadURLProtected);
    KG_SAME(UpdateDownloadSize);
    KG_SAME(UpdateFileMD5);
    KG_SAME(UpdateFileSHA1);
    KG_SAME(UpdateFileSHA256);
    KG_SAME(IsInstallerEXE);
    KG_SAME(UpdateLaunchParams);
    KG_SAME(UpdateLaunchParamsSilent);
    KG_SAME(UpdateRecommendedSilent);
    KG_SAME(UpdateSetupSuccessExitCode);
    KG_SAME(UpdateRebootExitCode);
    KG_SAME(UpdateExternalLaunchEngine);
    KG_SAME(SupplyProcessName);
    KG_SAME(RemoveAfterInstall);
    KG_SAME(UpdateCheckMethod);
    KG_SAME(FileLocationMethod);
    KG_SAME(UpdateVersionMatchesWhen);
    KG_SAME(LocalFilePath);
    KG_SAME(LocalRegistryKey);
    KG_SAME(LocalRegistryValue);
    KG_SAME(AppMainEXE);
    KG_SAME(CompareFileDateOnly);
    KG_SAME(UpdateDispatchProgID);
    KG_SAME(UpdateDispatchPropName);
    KG_SAME(FullAntivirusDefinitions);
    KG_SAME(SortSubEntries);
    KG_SAME(StopWhenSubUpdateFound);
#undef KG_SAME
    // The two parents live in different catalogues, so only whether a parent exists can be
    // compared, not the addresses.
    EXPECT_EQ(a.ParentUpdate() == nullptr, b.ParentUpdate() == nullptr);
    ExpectSameList(a.SubEntries(), b.SubEntries(), where);
}

// Reuses the ManifestFiles temporary directory and environment, with a source file name as the
// parameter.
class ManifestRoundTrip : public ManifestFiles, public ::testing::WithParamInterface<const char*>
{
};

// For both modes: load the source, save it with the matching editing flag, reload the saved copy
// in the same mode, then compare the version and the whole item tree.
TEST_P(ManifestRoundTrip, SavedCatalogueLoadsBackEqual)
{
    const QString source = QStringLiteral(KG_TEST_DATA_DIR "/webupdate/") + GetParam();
    for (bool editing : {false, true}) {
        SCOPED_TRACE(editing ? "editing" : "reading");
        TovraUpdatesFound original(20);
        original.SetEnvironment(&fEnvironment);
        // Lets the mixed file load both formats whatever its version attribute says.
        original.SetKeepVersionNodesOnly(false);
        // Both branches return void, so the conditional serves only to pick which load runs.
        editing ? original.LoadFromXMLForEditing(source) : original.LoadFromXML(source);
        ASSERT_GT(original.Count(), 0);

        // Separate file names keep the two modes from reading each other's output.
        const QString saved = fDir.filePath(editing ? "edited.xml" : "saved.xml");
        original.SaveToXML(saved, editing);
        TovraUpdatesFound again(20);
        again.SetEnvironment(&fEnvironment);
        again.SetKeepVersionNodesOnly(false);
        editing ? again.LoadFromXMLForEditing(saved) : again.LoadFromXML(saved);
        EXPECT_EQ(again.WebUpdateVersion(), original.WebUpdateVersion());
        ExpectSameList(original, again, "root");
    }
}

INSTANTIATE_TEST_SUITE_P(Manifests, ManifestRoundTrip,
                         ::testing::Values("manifest-corpus/v2-installer.xml", "manifest-corpus/v3-files.xml",
                                           "roundtrip-mixed.xml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // "manifest-corpus/v2-installer.xml" -> "v2_installer"
                             std::string name = info.param;
                             // When there is no '/', rfind returns npos, npos + 1 wraps to 0, and
                             // the whole string is kept.
                             name = name.substr(name.rfind('/') + 1);
                             // When there is no '.', substr(0, npos) keeps the whole remaining
                             // name.
                             name = name.substr(0, name.rfind('.'));
                             for (char& c : name) {
                                 // The cast to unsigned char keeps isalnum defined for bytes above
                                 // 127. Replacing '-' and any other symbol gives a name gtest
                                 // accepts.
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// Loading expands macros in LocalFilePath. Saving in non-editing mode must turn "/opt" and "/usr"
// back into their macros, and must leave out the optional members the entry never set.
TEST_F(ManifestFiles, WriterSubstitutesMacrosAndSkipsEmptyOptionalMembers)
{
    TovraUpdatesFound catalogue;
    catalogue.SetEnvironment(&fEnvironment);
    catalogue.LoadFromBytes(Manifest(
        Entry("A", "<FileLocationMethod>ParsePath</FileLocationMethod><LocalFilePath>%ProgramFiles%/kg"
                   "</LocalFilePath><ExternalSetupLauncher>%Windows%/bin/run</ExternalSetupLauncher>")));
    // Confirms the expansion happened on load, so the "%ProgramFiles%" found in the output can
    // only come from substitution by the writer.
    ASSERT_EQ(catalogue.Objects(0)->LocalFilePath(), "/opt/kg");
    const QString written = QString::fromUtf8(catalogue.SaveToBytes(false));
    // Prints the whole output on failure to show what the prolog held.
    EXPECT_TRUE(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << written.toStdString();
    EXPECT_TRUE(written.contains("<Products version=\"2\">"));
    EXPECT_TRUE(written.contains("<LocalFilePath>%ProgramFiles%/kg</LocalFilePath>"));
    EXPECT_TRUE(written.contains("<ExternalSetupLauncher>%Windows%/bin/run</ExternalSetupLauncher>"));
    // None of these members were set in the source, so none of their elements should be written,
    // not even as empty ones.
    EXPECT_FALSE(written.contains("DownloadFileSHA1"));
    EXPECT_FALSE(written.contains("DownloadFileSHA256"));
    EXPECT_FALSE(written.contains("DownloadURLIntro"));
    EXPECT_FALSE(written.contains("MajorUpdate"));
}

// A path whose folders do not exist must raise the manifest error rather than fail silently, even
// for an empty catalogue with no environment.
TEST_F(ManifestFiles, SaveToAnUnwritablePlaceRaises)
{
    TovraUpdatesFound catalogue;
    EXPECT_THROW(catalogue.SaveToXML(fDir.filePath("no/such/folder/m.xml")), EUpdateManifestError);
}

} // namespace
