/*
 * Tests the update catalogue: CheckUpdateItem decides whether one item's update is available from
 * a given current version, a located file's version note, digest or date, or a dispatch property.
 * The tests also cover the item and list bookkeeping around that decision. TCheckWorld builds a
 * folder tree, a fake environment and a fake dispatch reader and wires them into a check context.
 * A table of cases each arranges one item, and the table test runs each case from the starting
 * availability that would expose a wrong result, also checking the located file name. Further
 * tests cover parse errors, dispatch relations, the ELF version note reader, flags reaching
 * parents, keyed lists and their copies, the platform environment and path macros.
 */
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/WebUpdateTestSupport.h"
#include "webupdate/ovraDispatchProperty.h"
#include "webupdate/ovraFileVersion.h"
#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/ovraVersionCompare.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <functional>
#include <gtest/gtest.h>
#include <map>

using namespace kg::test;

namespace {

const QString kVersioned = QStringLiteral(KG_TEST_BIN_DIR "/kg_versioned_sample"); // note "2.5.0.7"
// The HKEY_CURRENT_USER key whose Path value RegistryPath writes and ByRegistry points items at.
const QString kRegKey = QStringLiteral("Software\\ovra\\kgtest");
// Content of every plain file the world writes; its MD5 is what the digest cases compare against.
const QByteArray kContent = "installed bytes";

// Answers ReadProperty from a map keyed by prog ID and property name joined with '/', and counts
// every call so tests can see how often the check asked.
class TFakeDispatch final : public IDispatchPropertyReader
{
public:
    std::map<QString, QString> Values; // "prog/prop" -> value; absent: cannot be reached
    int Calls = 0;

    std::optional<QString> ReadProperty(const QString& progId, const QString& propertyName) override
    {
        ++Calls;
        // With no property name set the key ends in '/', which is why several cases store values
        // under "org.kg.Engine/".
        const auto it = Values.find(progId + "/" + propertyName);
        if (it == Values.end())
            return std::nullopt;
        return it->second;
    }
};

// The folders and files one check case works on, all inside the private platform root.
class TCheckWorld
{
public:
    // Each location folder ends in '/', and the context brand is "{KG}"; brand cases compare item
    // product names against it.
    TCheckWorld() : Root(kg::platform::PrivateRoot() + "/world")
    {
        // inst/app.d is an existing folder whose name has an extension, used by
        // RegistryExistingFolderWithExtension.
        for (const char* folder : {"app", "dyn", "common", "lib", "inst", "inst/app.d"})
            QDir().mkpath(Root + "/" + folder);
        Environment.Locations[upfl_AppPath] = Root + "/app/";
        Environment.Locations[upfl_DynPath] = Root + "/dyn/";
        Environment.Locations[upfl_CommonDynPath] = Root + "/common/";
        Environment.Locations[upfl_LibPath] = Root + "/lib/";
        Context.ProductCode = "{CODE}";
        Context.ProductBrand = "{KG}";
        Context.Environment = &Environment;
        Context.Dispatch = &Dispatch;
    }

    QString Path(const QString& relative) const { return Root + "/" + relative; }

    // The default time is twelve hours after kOlder and before kNewer; because it is earlier than
    // the issue date that Decides sets, a plain file counts as older unless a time is given.
    void File(const QString& relative, const QDateTime& modified = QDateTime(QDate(2026, 1, 1), QTime(12, 0)))
    {
        WriteFile(Path(relative), kContent);
        SetTime(relative, modified);
    }

    void VersionedFile(const QString& relative)
    {
        // QFile::copy does not overwrite an existing file, so any earlier file is removed first.
        QFile::remove(Path(relative));
        ASSERT_TRUE(QFile::copy(kVersioned, Path(relative)));
    }

    void SetTime(const QString& relative, const QDateTime& modified)
    {
        QFile file(Path(relative));
        // setFileTime works only on an open file, hence the read-write open.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    void RegistryPath(const QString& value)
    {
        ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, kRegKey, false, "Path", value));
    }

    QString Root;
    TFakeUpdateEnvironment Environment;
    TFakeDispatch Dispatch;
    TUpdateCheckContext Context;
};

// Expected results: unchanged means the check leaves Available as it found it.
enum TExpect
{
    exAvailable,
    exNotAvailable,
    exUnchanged,
};

struct TCheckCase
{
    const char* name;
    std::function<void(TCheckWorld&, TovraUpdateItem&)> arrange;
    TExpect expect;
    const char* local = ""; // expected LocalAppFileName, "@" standing for the world folder
    const char* currentVersion = "";
};

void PrintTo(const TCheckCase& c, std::ostream* os)
{
    *os << c.name;
}

// The default key spells the full root name before kRegKey; cases pass other spellings to show
// which roots are recognized.
void ByRegistry(TovraUpdateItem& item, const QString& key = "HKEY_CURRENT_USER\\" + kRegKey)
{
    item.SetFileLocationMethod(upfl_Registry);
    item.SetLocalRegistryKey(key);
    item.SetLocalRegistryValue("Path");
}

QString Md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

void Brand(TovraUpdateItem& item, const char* productName)
{
    // The {code} part is kept literally in the located file name, as the expected paths of the
    // brand cases show.
    item.SetUpdateDownloadName("{code}.brnd");
    item.SetIsBrandFile(true);
    item.SetProductName(productName);
}

// Modification times before and after the issue date that Decides gives every item; date checks
// compare against that issue date.
const QDateTime kOlder(QDate(2026, 1, 1), QTime(0, 0));
const QDateTime kNewer(QDate(2027, 1, 1), QTime(0, 0));

std::vector<TCheckCase> CheckCases()
{
    using W = TCheckWorld;
    using I = TovraUpdateItem;
    return {
        // Registry locations
        {"RegistryFullPathOfMainProgram",
         [](W& w, I& i) {
             // The registry holds the full path of the main program; the file has no version note,
             // so it is offered and the registry path becomes the local name.
             ByRegistry(i);
             w.RegistryPath(w.Path("inst/kgmain"));
             w.File("inst/kgmain");
         },
         exAvailable, "@/inst/kgmain"},
        {"RegistryFolderWithSeparator",
         [](W& w, I& i) {
             ByRegistry(i);
             w.RegistryPath(w.Path("inst/"));
             w.VersionedFile("inst/kgmain");
         },
         exNotAvailable, "@/inst/kgmain"},
        {"RegistryExistingFolderWithoutSeparator",
         [](W& w, I& i) {
             ByRegistry(i);
             // An existing folder without a trailing separator is treated the same way as one with
             // it.
             w.RegistryPath(w.Path("inst"));
             w.VersionedFile("inst/kgmain");
         },
         exNotAvailable, "@/inst/kgmain"},
        {"RegistryLeadingBackslashAndSubFolder",
         [](W& w, I& i) {
             // A backslash before the root is accepted, and the local sub-folder bin is inserted
             // between the registry folder and kgmain; the file is absent and is offered.
             ByRegistry(i, "\\HKEY_CURRENT_USER\\" + kRegKey);
             i.SetLocalFilePath("bin");
             w.RegistryPath(w.Path("inst/kgmain"));
         },
         exAvailable, "@/inst/bin/kgmain"},
        {"RegistryMissingFileWithExtension",
         [](W& w, I& i) {
             ByRegistry(i);
             // A missing path whose last part has an extension is taken as a file: its folder is
             // kept and kgmain replaces old.exe.
             w.RegistryPath(w.Path("inst/old.exe"));
         },
         exAvailable, "@/inst/kgmain"},
        {"RegistryExistingFolderWithExtension",
         [](W& w, I& i) {
             ByRegistry(i);
             // Even an existing folder whose name has an extension is replaced by kgmain, so the
             // result lies in inst/, not inside app.d.
             w.RegistryPath(w.Path("inst/app.d"));
         },
         exAvailable, "@/inst/kgmain"},
        {"RegistryDigestCheckUsesDownloadName",
         [](W& w, I& i) {
             ByRegistry(i);
             // For a digest check the registry file name kg.bin is kept instead of kgmain; the
             // expected digest is upper case yet matches the file's, so the digest comparison
             // ignores case and the item is not offered.
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetUpdateFileMD5(Md5Of(kContent).toUpper());
             w.RegistryPath(w.Path("inst/kg.bin"));
             w.File("inst/kg.bin");
         },
         exNotAvailable, "@/inst/kg.bin"},
        {"RegistryRootNamedShortIsNotFound",
         [](W& w, I& i) {
             // The short root name HKCU is not recognized, so nothing is located and Available
             // keeps its starting value.
             ByRegistry(i, "HKCU\\" + kRegKey);
             w.RegistryPath(w.Path("inst/"));
         },
         exUnchanged},
        {"RegistryRootNameIsCaseSensitive",
         [](W& w, I& i) {
             // A lower-case root name is not recognized either.
             ByRegistry(i, "hkey_current_user\\" + kRegKey);
             w.RegistryPath(w.Path("inst/"));
         },
         exUnchanged},
        {"RegistryValueMissing", [](W&, I& i) { ByRegistry(i); }, exUnchanged},
        {"RegistryPathWithoutRoot",
         [](W& w, I& i) {
             ByRegistry(i);
             // A registry value that is not an absolute path locates nothing.
             w.RegistryPath("inst/kgmain");
         },
         exUnchanged},
        {"RegistryEmptyKey", [](W&, I& i) { i.SetFileLocationMethod(upfl_Registry); }, exUnchanged},
        // Product folders
        {"AppPath",
         [](W& w, I& i) {
             // The digest check runs with no expected digest set on the item, and the case expects
             // the update to be offered.
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             w.File("app/kg.bin");
         },
         exAvailable, "@/app/kg.bin"},
        {"DynPathWithSubFolder",
         [](W&, I& i) {
             // A date check on a file that is absent from a sub-folder of the dyn location offers
             // the update.
             i.SetFileLocationMethod(upfl_DynPath);
             i.SetLocalFilePath("sub");
             i.SetUpdateCheckMethod(upcm_ByFileDate);
         },
         exAvailable, "@/dyn/sub/kg.bin"},
        {"CommonDynPath",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_CommonDynPath);
             i.SetUpdateCheckMethod(upcm_ByFileDate);
             // Dated after the issue date, so a date check does not offer it.
             w.File("common/kg.bin", kNewer);
         },
         exNotAvailable, "@/common/kg.bin"},
        {"LibPath",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_LibPath);
             w.VersionedFile("lib/kg.bin");
             i.SetUpdateVersionString("2.5.0.8");
         },
         exAvailable, "@/lib/kg.bin"},
        {"LocationFolderWithoutRoot",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             // A location folder that is not absolute makes the item unlocatable and leaves
             // Available unchanged.
             w.Environment.Locations[upfl_AppPath] = "relative/";
         },
         exUnchanged},
        {"ParsePath",
         [](W& w, I& i) {
             // ParsePath uses LocalFilePath as the folder itself; the file's digest differs from
             // the expected one, so it is offered.
             i.SetFileLocationMethod(upfl_ParsePath);
             i.SetLocalFilePath(w.Path("inst"));
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetUpdateFileMD5(Md5Of("other bytes"));
             w.File("inst/kg.bin");
         },
         exAvailable, "@/inst/kg.bin"},
        {"ParsePathRelative",
         [](W&, I& i) {
             i.SetFileLocationMethod(upfl_ParsePath);
             // A relative ParsePath folder locates nothing.
             i.SetLocalFilePath("inst");
         },
         exUnchanged},
        {"NoneLocatesNothing", [](W&, I& i) { i.SetFileLocationMethod(upfl_None); }, exUnchanged},
        // Missing local files and brand files
        {"MissingNonInstallerFile",
         [](W&, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             // An absent file that is not an installer is offered.
             i.SetIsInstallerEXE(false);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
         },
         exAvailable, "@/app/kg.bin"},
        {"MissingBrandFileOfOurBrand",
         [](W&, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             // An absent brand file is offered when its product name matches the context brand
             // ignoring case: {kg} against {KG}.
             Brand(i, "{kg}");
         },
         exAvailable, "@/app/{code}.brnd"},
        {"MissingBrandFileOfAnotherBrand",
         [](W&, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             // For another brand an absent brand file is not offered.
             Brand(i, "{Other}");
         },
         exNotAvailable, "@/app/{code}.brnd"},
        // Version checks
        {"CurrentVersionLower", [](W&, I&) {}, exAvailable, "", "1.9.9"},
        {"CurrentVersionSame", [](W&, I&) {}, exNotAvailable, "", "2.0"},
        {"CurrentVersionSkipsLocating",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             w.File("app/kgmain");
         },
         exNotAvailable, "", "3"},
        {"FileWithOlderVersionNote",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateDownloadName("kgmain");
             i.SetUpdateVersionString("2.5.1");
             w.VersionedFile("app/kgmain");
         },
         exAvailable, "@/app/kgmain"},
        {"FileWithoutVersionInformation",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             // A file without a version note is offered.
             w.File("app/kg.bin");
         },
         exAvailable, "@/app/kg.bin"},
        {"VersionCheckByDateOlderFile",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetCompareFileDateOnly(true);
             w.VersionedFile("app/kg.bin");
             w.SetTime("app/kg.bin", kOlder);
         },
         exAvailable, "@/app/kg.bin"},
        {"VersionCheckByDateNewerFile",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetCompareFileDateOnly(true);
             // A file dated after the issue date is not offered under date-only comparison.
             w.File("app/kg.bin", kNewer);
         },
         exNotAvailable, "@/app/kg.bin"},
        // Digest checks
        {"DigestSame",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             // Same digest as the installed file, so not offered.
             i.SetUpdateFileMD5(Md5Of(kContent));
             w.File("app/kg.bin");
         },
         exNotAvailable, "@/app/kg.bin"},
        {"DigestEmptyBrandOfAnotherBrand",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             // Another brand with no expected digest is not offered.
             Brand(i, "{Other}");
             w.File("app/{code}.brnd");
         },
         exNotAvailable, "@/app/{code}.brnd"},
        {"DigestDiffersBrandOfAnotherBrand",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetUpdateFileMD5(Md5Of("new"));
             // A differing digest still does not offer another brand's file.
             Brand(i, "{Other}");
             w.File("app/{code}.brnd");
         },
         exNotAvailable, "@/app/{code}.brnd"},
        {"DigestDiffersOurBrand",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetUpdateFileMD5(Md5Of("new"));
             // Our brand with a differing digest is offered.
             Brand(i, "{KG}");
             w.File("app/{code}.brnd");
         },
         exAvailable, "@/app/{code}.brnd"},
        {"DigestAfterDateNewerFileStops",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             // Date-only comparison runs before the digest: a file newer than the issue date ends
             // the check as not offered, even though the digest differs.
             i.SetCompareFileDateOnly(true);
             i.SetUpdateFileMD5(Md5Of("new"));
             w.File("app/kg.bin", kNewer);
         },
         exNotAvailable, "@/app/kg.bin"},
        {"DigestAfterDateOlderFileSameDigest",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetCompareFileDateOnly(true);
             // An older file passes the date step, so the digest decides, and a matching digest
             // means not offered.
             i.SetUpdateFileMD5(Md5Of(kContent));
             w.File("app/kg.bin", kOlder);
         },
         exNotAvailable, "@/app/kg.bin"},
        {"DigestAfterDateOlderFileOtherDigest",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileMD5);
             i.SetCompareFileDateOnly(true);
             // Older file and a differing digest: offered.
             i.SetUpdateFileMD5(Md5Of("new"));
             w.File("app/kg.bin", kOlder);
         },
         exAvailable, "@/app/kg.bin"},
        // Date checks
        {"DateOlderFile",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileDate);
             // A plain date check on a file dated before the issue date offers it.
             w.File("app/kg.bin", kOlder);
         },
         exAvailable, "@/app/kg.bin"},
        {"DateOlderBrandFileOfAnotherBrand",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_ByFileDate);
             // An older brand file of another brand is still not offered.
             Brand(i, "{Other}");
             w.File("app/{code}.brnd", kOlder);
         },
         exNotAvailable, "@/app/{code}.brnd"},
        // Automation properties
        {"DispatchLowerInstalledVersion",
         [](W& w, I& i) {
             i.SetUpdateCheckMethod(upcm_Dispatch);
             i.SetUpdateDispatchProgID("org.kg.Engine");
             i.SetUpdateDispatchPropName("Version");
             w.Dispatch.Values["org.kg.Engine/Version"] = "1.10";
         },
         exAvailable},
        {"DispatchNeverLocatesAFile",
         [](W& w, I& i) {
             i.SetFileLocationMethod(upfl_AppPath);
             i.SetUpdateCheckMethod(upcm_Dispatch);
             i.SetUpdateDispatchProgID("org.kg.Engine");
             w.Dispatch.Values["org.kg.Engine/"] = "2.0";
         },
         exNotAvailable},
        {"DispatchWithoutIdentifier", [](W&, I& i) { i.SetUpdateCheckMethod(upcm_Dispatch); }, exUnchanged},
        {"DispatchNotANumber",
         [](W& w, I& i) {
             i.SetUpdateCheckMethod(upcm_Dispatch);
             i.SetUpdateDispatchProgID("org.kg.Engine");
             // A property value that is no version leaves Available unchanged rather than
             // throwing.
             w.Dispatch.Values["org.kg.Engine/"] = "beta";
         },
         exUnchanged},
        {"DispatchUnreachableTopLevel",
         [](W&, I& i) {
             i.SetUpdateCheckMethod(upcm_Dispatch);
             // A top-level item whose object cannot be reached is offered.
             i.SetUpdateDispatchProgID("org.kg.Missing");
         },
         exAvailable},
        {"DispatchEmptyValueTopLevel",
         [](W& w, I& i) {
             i.SetUpdateCheckMethod(upcm_Dispatch);
             i.SetUpdateDispatchProgID("org.kg.Engine");
             // An empty property value on a top-level item is offered like an unreachable one.
             w.Dispatch.Values["org.kg.Engine/"] = "";
         },
         exAvailable},
    };
}

class CheckUpdateItemTable : public ::testing::TestWithParam<TCheckCase>
{
};

// A case expecting no change runs from both starting values; any other runs only from the value
// opposite its expectation, so a check that did nothing fails.
TEST_P(CheckUpdateItemTable, Decides)
{
    const TCheckCase& c = GetParam();
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "was available" : "was not available");
        // For example, exAvailable runs only with before false and exNotAvailable only with before
        // true.
        if (c.expect != exUnchanged && before != (c.expect == exNotAvailable))
            continue;
        TCheckWorld world;
        TovraUpdateItem item;
        item.SetProductName("{KG}");
        item.SetUpdateVersionString("2.0.0.0");
        item.SetUpdateDownloadName("kg.bin");
        item.SetAppMainEXE("kgmain");
        item.SetUpdateIssueDate(EncodeDateTime(2026, 6, 5));
        // A stale name shows that the check resets LocalAppFileName: every case without an
        // expected path expects it empty.
        item.SetLocalAppFileName("stale");
        c.arrange(world, item);
        item.SetAvailable(before);
        const bool result = CheckUpdateItem(item, QString::fromLatin1(c.currentVersion), world.Context);
        // The returned value must equal the flag left on the item.
        EXPECT_EQ(result, item.Available());
        const bool expected = c.expect == exUnchanged ? before : c.expect == exAvailable;
        EXPECT_EQ(item.Available(), expected);
        // @ stands for the world root; an empty expectation stays empty.
        EXPECT_EQ(item.LocalAppFileName(), QString::fromLatin1(c.local).replace("@", world.Root));
    }
}

// Each instance is named after its case, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Table, CheckUpdateItemTable, ::testing::ValuesIn(CheckCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A current version or item version that is not a version raises EConvertError instead of leaving
// Available unchanged.
TEST(CheckUpdateItem, VersionTextThatIsNoVersionRaises)
{
    TCheckWorld world;
    TovraUpdateItem item;
    item.SetUpdateVersionString("2.0");
    EXPECT_THROW(CheckUpdateItem(item, "2.x", world.Context), EConvertError);
    item.SetUpdateVersionString("next");
    EXPECT_THROW(CheckUpdateItem(item, "1.0", world.Context), EConvertError);
}

// Three sub-entries whose object cannot be reached: the first two are not offered and leave the
// parent unset, and the last is offered and sets it; each check asks the reader once, three calls
// in all.
TEST(CheckUpdateItem, UnreadableDispatchOffersOnlyTheLastSubEntry)
{
    TCheckWorld world;
    TovraUpdatesFound catalogue;
    catalogue.Add("Top");
    TovraUpdateItem& top = *catalogue.Objects(0);
    for (const char* name : {"first", "second", "last"}) {
        TovraUpdateItem& sub = *top.SubEntries().Objects(top.SubEntries().Add(name, &top));
        sub.SetUpdateCheckMethod(upcm_Dispatch);
        sub.SetUpdateDispatchProgID("org.kg.Missing");
        sub.SetUpdateVersionString("1.0");
    }
    EXPECT_FALSE(CheckUpdateItem(*top.SubEntries().Objects(0), QString(), world.Context));
    EXPECT_FALSE(CheckUpdateItem(*top.SubEntries().Objects(1), QString(), world.Context));
    EXPECT_FALSE(top.Available());
    EXPECT_TRUE(CheckUpdateItem(*top.SubEntries().Objects(2), QString(), world.Context));
    EXPECT_TRUE(top.Available());
    EXPECT_EQ(world.Dispatch.Calls, 3);
}

// The expectations fit a text comparison for the explicit relations and a numeric one for the
// default; for example, 2.0.a sorts after 10.0 but before 3.
TEST(CheckUpdateItem, DispatchRelations)
{
    const struct
    {
        TovraVersionMatchesWhen relation;
        const char* installed;
        bool available;
    } cases[] = {
        {vmw_Default, "1.9", true},      {vmw_Default, "2.0.0.0", false}, {vmw_Default, "10.0", false},
        {vmw_Same, "2.0.A", true},       {vmw_Same, "2.0", false},        {vmw_Different, "2.0", true},
        {vmw_Different, "2.0.a", false}, {vmw_Bigger, "10.0", true},      {vmw_Bigger, "3", false},
        {vmw_Lower, "3", true},          {vmw_Lower, "10.0", false},      {vmw_Same, "beta", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " relation " + std::to_string(c.relation));
        TCheckWorld world;
        TovraUpdateItem item;
        item.SetUpdateCheckMethod(upcm_Dispatch);
        item.SetUpdateDispatchProgID("org.kg.Engine");
        item.SetUpdateDispatchPropName("Version");
        item.SetUpdateVersionString("2.0.a");
        if (c.relation == vmw_Default)
            item.SetUpdateVersionString("2.0");
        item.SetUpdateVersionMatchesWhen(c.relation);
        // Starting from the opposite value forces the check to set the flag itself.
        item.SetAvailable(!c.available);
        world.Dispatch.Values["org.kg.Engine/Version"] = c.installed;
        EXPECT_EQ(CheckUpdateItem(item, QString(), world.Context), c.available);
    }
}

// Only the sample's version note reads; a shell script, a missing file, an ELF test binary without
// the note and a file cut short all give nullopt.
TEST(ReadFileVersion, ReadsOurNoteOnly)
{
    EXPECT_EQ(ReadFileVersion(kVersioned), std::optional<QString>("2.5.0.7"));
    const QString plain = kg::platform::PrivateRoot() + "/plain";
    WriteFile(plain, "#!/bin/sh\n");
    EXPECT_EQ(ReadFileVersion(plain), std::nullopt);
    EXPECT_EQ(ReadFileVersion(plain + ".missing"), std::nullopt);
    // An ELF file without the note, and one cut short.
    EXPECT_EQ(ReadFileVersion(QStringLiteral(KG_TEST_BIN_DIR "/test_ovraVersionCompare")), std::nullopt);
    // Only the first 200 bytes of the sample are kept, so the note is cut off and the truncated
    // file must not read.
    QByteArray head = ReadFile(kVersioned).left(200);
    WriteFile(plain, head);
    EXPECT_EQ(ReadFileVersion(plain), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Item and list state

TEST(UpdateItemState, FlagsReachTheParents)
{
    TovraUpdatesFound catalogue;
    TovraUpdateItem& top = *catalogue.Objects(catalogue.Add("Top"));
    TovraUpdateItem& mid = *top.SubEntries().Objects(top.SubEntries().Add("Mid", &top));
    TovraUpdateItem& leaf = *mid.SubEntries().Objects(mid.SubEntries().Add("Leaf", &mid));

    // Available spreads to every ancestor when set, but clearing the leaf leaves mid and top set,
    // and clearing mid does not touch top.
    leaf.SetAvailable(true);
    EXPECT_TRUE(mid.Available());
    EXPECT_TRUE(top.Available());
    leaf.SetAvailable(false);
    EXPECT_TRUE(mid.Available());
    mid.SetAvailable(false);
    EXPECT_TRUE(top.Available());
    EXPECT_FALSE(leaf.Available());

    // RebootRequired reaches only the direct parent: mid is set, top is not.
    leaf.SetRebootRequired(true);
    EXPECT_TRUE(mid.RebootRequired());
    EXPECT_FALSE(top.RebootRequired());

    // The downloaded file name reaches every ancestor.
    leaf.SetDownloadedUpdateFile("/tmp/x");
    EXPECT_EQ(mid.DownloadedUpdateFile(), "/tmp/x");
    EXPECT_EQ(top.DownloadedUpdateFile(), "/tmp/x");
}

TEST(UpdatesFoundList, KeysAreCaseInsensitiveAndDuplicatesIgnored)
{
    // 12 is the installed product version that the list passes on to the sub-lists of new items,
    // as checked below.
    TovraUpdatesFound catalogue(12);
    EXPECT_EQ(catalogue.Add("Tray=b1"), 0);
    EXPECT_EQ(catalogue.Add("Defs"), 1);
    // Keys ignore case: adding an existing key returns its index and adds nothing.
    EXPECT_EQ(catalogue.Add("TRAY=B1"), 0);
    TovraUpdateItem outside;
    outside.SetUpdateDescription("copy me");
    // With an existing key the given item is ignored, so the stored description stays empty.
    EXPECT_EQ(catalogue.AddObject("defs", outside), 1);
    EXPECT_EQ(catalogue.Objects(1)->UpdateDescription(), "");
    // A new key stores a copy of the item, not the passed object.
    EXPECT_EQ(catalogue.AddObject("New", outside), 2);
    EXPECT_NE(catalogue.Objects(2), &outside);
    EXPECT_EQ(catalogue.Objects(2)->UpdateDescription(), "copy me");
    EXPECT_EQ(catalogue.Objects(2)->SubEntries().InstalledProductVersion(), 12);
    // Inserting at 0 moves Tray=b1 to index 1 and Defs to 2.
    catalogue.InsertObject(0, "First", outside);
    EXPECT_EQ(catalogue.Strings(0), "First");
    EXPECT_EQ(catalogue.Count(), 4);
    // IndexOfName matches the part before '=' ignoring case; Defs has no '=', so it has no name,
    // while IndexOf matches whole keys.
    EXPECT_EQ(catalogue.IndexOfName("tray"), 1);
    EXPECT_EQ(catalogue.IndexOfName("Defs"), -1);
    EXPECT_EQ(catalogue.IndexOf("dEFS"), 2);
    // Deleting Tray frees its key, so adding it again appends at index 3 of three items.
    catalogue.Delete(1);
    EXPECT_EQ(catalogue.IndexOfName("tray"), -1);
    EXPECT_EQ(catalogue.Add("Tray=b1"), 3);

    // A version set on the list reaches sub-lists created afterwards, two levels down.
    catalogue.SetInstalledProductVersion(30);
    TovraUpdateItem& top = *catalogue.Objects(0);
    top.SubEntries().Add("sub", &top);
    EXPECT_EQ(top.SubEntries().InstalledProductVersion(), 30);
    EXPECT_EQ(top.SubEntries().Objects(0)->SubEntries().InstalledProductVersion(), 30);
}

TEST(UpdatesFoundList, AssignCopiesDeeplyAndReparents)
{
    TovraUpdatesFound source(7);
    source.SetWebUpdateVersion("3");
    source.SetKeepVersionNodesOnly(false);
    TovraUpdateItem& top = *source.Objects(source.Add("Top"));
    top.SetIsForWebUpdate3(false);
    top.SetUpdateComponents({"a", "b"});
    top.SubEntries().Add("sub", &top);
    top.SubEntries().Objects(0)->SetUpdateDescription("deep");

    TovraUpdatesFound copy;
    // Assign copies the list settings and every item deeply; the copied sub-entry's parent is the
    // copied top, not the source's.
    copy.Assign(source);
    EXPECT_EQ(copy.InstalledProductVersion(), 7);
    EXPECT_EQ(copy.WebUpdateVersion(), "3");
    EXPECT_FALSE(copy.KeepVersionNodesOnly());
    ASSERT_EQ(copy.Count(), 1);
    TovraUpdateItem& copied = *copy.Objects(0);
    EXPECT_NE(&copied, &top);
    EXPECT_FALSE(copied.IsForWebUpdate3());
    EXPECT_EQ(copied.UpdateComponents(), QStringList({"a", "b"}));
    ASSERT_EQ(copied.SubEntries().Count(), 1);
    EXPECT_EQ(copied.SubEntries().Objects(0)->ParentUpdate(), &copied);
    EXPECT_EQ(copied.SubEntries().Objects(0)->UpdateDescription(), "deep");
    // Changing the source afterwards leaves the copy untouched.
    top.SubEntries().Objects(0)->SetUpdateDescription("changed");
    EXPECT_EQ(copied.SubEntries().Objects(0)->UpdateDescription(), "deep");
}

// Every way of copying an item into another list; the copy must not point back into the
// source catalogue, which may be reloaded (and its items freed) while the copy lives on.
struct TCopyCase
{
    const char* Name;
    // Copies sub into target and returns a pointer to the copy as stored in target.
    TovraUpdateItem* (*Copy)(const TovraUpdateItem& sub, TovraUpdatesFound& target);
};

void PrintTo(const TCopyCase& c, std::ostream* out)
{
    *out << c.Name;
}

class CatalogueCopyTest : public ::testing::TestWithParam<TCopyCase>
{
};

TEST_P(CatalogueCopyTest, CopyOfASubEntryKeepsNoParent)
{
    TFakeUpdateEnvironment environment;
    TovraUpdatesFound source;
    source.SetEnvironment(&environment);
    // A top entry whose Files section holds two sub-entries, Sub and Other.
    const QByteArray manifest =
        Manifest(Entry("Top", "<Files>" + Entry("Sub") + Entry("Other") + "</Files>"));
    source.LoadFromBytes(manifest);
    ASSERT_EQ(source.Count(), 1);
    const TovraUpdatesFound& subs = source.Objects(0)->SubEntries();
    ASSERT_EQ(subs.Count(), 2);

    TovraUpdatesFound target;
    target.Add("Zeta");
    // Entries are keyed Name=Value, so the sub-entry is found as Sub=Sub.
    TovraUpdateItem* copy = GetParam().Copy(*subs.Objects(subs.IndexOf("Sub=Sub")), target);
    ASSERT_NE(copy, nullptr);
    // Without a parent, the copy's setters cannot reach items of the source.
    EXPECT_EQ(copy->ParentUpdate(), nullptr);

    // The source reloads: its items are freed. The copy's setters must stay inside the copy.
    source.LoadFromBytes(manifest);
    copy->SetAvailable(true);
    copy->SetRebootRequired(true);
    copy->SetDownloadedUpdateFile("/tmp/copied");
    // Available would spread to a parent, so the reloaded source top must stay unset.
    EXPECT_FALSE(source.Objects(0)->Available());
    EXPECT_EQ(source.Objects(0)->DownloadedUpdateFile(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CatalogueCopyTest,
    ::testing::Values(TCopyCase{"AddObject",
                                [](const TovraUpdateItem& sub, TovraUpdatesFound& target) {
                                    return target.Objects(target.AddObject("Sub=Sub", sub));
                                }},
                      TCopyCase{"InsertObject",
                                [](const TovraUpdateItem& sub, TovraUpdatesFound& target) {
                                    target.InsertObject(0, "Sub=Sub", sub);
                                    return target.Objects(0);
                                }},
                      TCopyCase{"ListAssign",
                                [](const TovraUpdateItem& sub, TovraUpdatesFound& target) {
                                    // Copies the whole sub-list, Other included, then picks Sub
                                    // out of it.
                                    target.Assign(sub.ParentUpdate()->SubEntries());
                                    return target.Objects(target.IndexOf("Sub=Sub"));
                                }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UpdatesFoundList, CountsAndFlags)
{
    TovraUpdatesFound catalogue;
    TovraUpdateItem& plain = *catalogue.Objects(catalogue.Add("plain"));
    TovraUpdateItem& parent = *catalogue.Objects(catalogue.Add("parent"));
    TovraUpdateItem& idle = *catalogue.Objects(catalogue.Add("idle"));
    TovraUpdateItem& s1 = *parent.SubEntries().Objects(parent.SubEntries().Add("s1", &parent));
    TovraUpdateItem& s2 = *parent.SubEntries().Objects(parent.SubEntries().Add("s2", &parent));
    // s3 stays neither available nor updated throughout.
    parent.SubEntries().Add("s3", &parent);

    EXPECT_FALSE(catalogue.AnyUpdateAvailable());
    EXPECT_EQ(catalogue.FindFirstAvailable(), -1);
    EXPECT_FALSE(catalogue.AnyUpdateFailed());

    plain.SetAvailable(true);
    s1.SetAvailable(true);
    s2.SetAvailable(true);
    idle.SetUpdated(true);
    // Available: plain, s1 and s2, and parent through them. Top-level count 2 is plain and parent;
    // counting sub-entries gives 3, plain, s1 and s2, because parent counts through its subs.
    EXPECT_EQ(catalogue.FindFirstAvailable(), 0);
    EXPECT_EQ(catalogue.AvailableUpdatesCount(), 2);
    EXPECT_EQ(catalogue.AvailableUpdatesCountWithSubEntries(), 3);
    EXPECT_EQ(parent.AvailableUpdatesCount(), 2);
    EXPECT_EQ(catalogue.UpdatedUpdatesCount(), 1);
    // Failed means an available item not yet updated; it clears only once s2, the last one, is
    // updated.
    EXPECT_TRUE(catalogue.AnyUpdateFailed());

    plain.SetUpdated(true);
    s1.SetUpdated(true);
    EXPECT_TRUE(catalogue.AnyUpdateFailed());
    s2.SetUpdated(true);
    EXPECT_FALSE(catalogue.AnyUpdateFailed());
    // Updated with sub-entries: idle, plain, s1 and s2.
    EXPECT_EQ(catalogue.UpdatedUpdatesCountWithSubEntries(), 4);

    EXPECT_FALSE(catalogue.AnyUpdateRebootRequired());
    s2.SetRebootRequired(true);
    EXPECT_TRUE(catalogue.AnyUpdateRebootRequired());

    EXPECT_FALSE(catalogue.AnyMajorUpdateAvailable());
    idle.SetUpdateVersionString("1.5");
    // With a minimum minor version of 1.10 above the version 1.5, the item counts as a major
    // update.
    idle.SetMajorUpdateMinMinorVersion("1.10");
    EXPECT_TRUE(idle.MajorUpdateAvailable());
    EXPECT_TRUE(catalogue.AnyMajorUpdateAvailable());

    // Removes the items that are not available: idle, updated but never available, goes, and plain
    // and parent stay in order.
    catalogue.RemoveNonUpdates();
    ASSERT_EQ(catalogue.Count(), 2);
    EXPECT_EQ(catalogue.Strings(0), "plain");
    EXPECT_EQ(catalogue.Strings(1), "parent");
}

} // namespace

namespace {

// On this platform the default environment reports Windows 8 of the NT family, and every macro
// folder is absolute without a trailing slash except the root itself.
TEST(UpdateEnvironment, ThisPlatformIsWin8OfTheNTFamily)
{
    const IUpdateEnvironment& environment = DefaultUpdateEnvironment();
    EXPECT_EQ(environment.WindowsVersion(), TCatalogueWindowsVersion::wvWin8);
    EXPECT_TRUE(environment.IsWindowsNTFamily());
    for (int macro = 0; macro < kPathMacroCount; ++macro) {
        const QString folder = environment.MacroFolder(static_cast<TovraPathMacro>(macro));
        SCOPED_TRACE(PathMacroText(static_cast<TovraPathMacro>(macro)).toStdString());
        EXPECT_TRUE(folder.startsWith('/')) << folder.toStdString();
        EXPECT_FALSE(folder.size() > 1 && folder.endsWith('/')) << folder.toStdString();
    }
    // Product location folders end in '/', and the registry method has no folder.
    for (TovraFileLocationMethod method : {upfl_AppPath, upfl_DynPath, upfl_CommonDynPath, upfl_LibPath})
        EXPECT_TRUE(environment.LocationFolder(method).endsWith('/'));
    EXPECT_EQ(environment.LocationFolder(upfl_Registry), "");
}

TEST(UpdateEnvironment, WindowsVersionNames)
{
    using WV = TCatalogueWindowsVersion;
    const struct
    {
        const char* name;
        WV version;
    } cases[] = {
        {"WinXP", WV::wvWinXP},     {"wvwinxp", WV::wvWinXP},       {"Win8", WV::wvWin8},
        {"Unknown", WV::wvUnknown}, {"WinXP ", WV::wvUnrecognised}, {"Win10", WV::wvUnrecognised},
    };
    // Names match ignoring case but otherwise exactly: a trailing space or an unknown name gives
    // wvUnrecognised, whose name is empty, while "Unknown" maps to wvUnknown.
    for (const auto& c : cases)
        EXPECT_EQ(CatalogueWindowsVersionFromName(c.name), c.version) << c.name;
    EXPECT_EQ(CatalogueWindowsVersionName(WV::wvWinServer2008R2), "wvWinServer2008R2");
    EXPECT_EQ(CatalogueWindowsVersionName(WV::wvUnrecognised), "");
}

TEST(PathMacros, FirstOccurrenceOfEachWithoutCaseAndBack)
{
    TFakeUpdateEnvironment environment;
    environment.Macros[pm_ProgramFiles] = "/opt";
    environment.Macros[pm_System] = "/usr/lib";
    environment.Macros[pm_Windows] = "/usr";
    environment.Macros[pm_WindowsTemp] = "/tmp";
    const struct
    {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"%programfiles%/kg", "/opt/kg"},
        {"%ProgramFiles%/a %ProgramFiles%/b", "/opt/a %ProgramFiles%/b"},
        {"%System%/x;%Windows%/y", "/usr/lib/x;/usr/y"},
        {"%WindowsTemp%/t", "/tmp/t"},
        {"%Unknown%/x", "%Unknown%/x"},
    };
    // Only the first occurrence of each macro expands, ignoring case, and unknown macros stay;
    // collapsing and expanding again must give back the expanded text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString expanded = ExpandPathMacros(c.text, environment);
        EXPECT_EQ(expanded, c.expanded);
        EXPECT_EQ(ExpandPathMacros(CollapsePathMacros(expanded, environment), environment), expanded);
    }
    // Collapsing matches folder text ignoring case, and /usr/lib/x becomes %System%/x, the longer
    // folder, rather than %Windows%/lib/x.
    EXPECT_EQ(CollapsePathMacros("/OPT/kg", environment), "%ProgramFiles%/kg");
    EXPECT_EQ(CollapsePathMacros("/usr/lib/x", environment), "%System%/x");
}

} // namespace
