/*
 * Tests language selection and the helpers that depend on it. SelectLanguage reads the machine
 * "Locale" value, matches it against the language table by name or code, ignoring case, and
 * records the chosen code for this program under the user's settings. Other tests cover locale
 * round trips through the table, the product date format, the search for localised files in a
 * subfolder or by extension, the culture object's string table and help-file names, and the
 * graphics bundle search. SelectLanguageFromValue sets the current language directly for the tests
 * that depend on it.
 */
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// One SelectLanguage case: the stored "Locale" value and the index, code and Qt locale name it
// must lead to.
struct TSelectCase
{
    const char* name;
    const char* locale; // nullptr: no "Locale" value at all
    int index;
    const char* code;
    const char* qtLocale;
};

// Gives gtest a readable name when it prints a failing row.
std::ostream& operator<<(std::ostream& out, const TSelectCase& value)
{
    return out << value.name;
}

class SelectLanguageTest : public ::testing::TestWithParam<TSelectCase>
{
};

TEST_P(SelectLanguageTest, SetsIndexCodeLocaleAndRecordsTheCode)
{
    const TSelectCase& row = GetParam();
    // The "Missing" row writes nothing, so SelectLanguage finds no value at all and has to fall
    // back to the default.
    if (row.locale != nullptr &&
        !RegistryWriteString(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false,
                             QStringLiteral("Locale"), QString::fromUtf8(row.locale)))
        GTEST_SKIP() << "the machine hive is not writable here";
    SelectLanguage();
    EXPECT_EQ(GetCurrentLanguageIndex(), row.index);
    EXPECT_EQ(GetCurrentLanguageCode(), QString::fromUtf8(row.code));
    EXPECT_EQ(QLocale().name(), QString::fromUtf8(row.qtLocale));
    // The "?" default makes the check fail if no code was recorded for this program's path.
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, QStringLiteral("Software\\ovra\\Locales"), false,
                                 QCoreApplication::applicationFilePath(), QStringLiteral("?")),
              QString::fromUtf8(row.code));
}

// Names and codes match without regard to case. An unknown or missing value falls back to index 0,
// English. The Norwegian code no leads to the Qt locale nb_NO.
INSTANTIATE_TEST_SUITE_P(Table, SelectLanguageTest,
                         ::testing::Values(TSelectCase{"GermanName", "German", 4, "de", "de_DE"},
                                           TSelectCase{"GermanNameUpper", "GERMAN", 4, "de", "de_DE"},
                                           TSelectCase{"GermanCodeMixed", "dE", 4, "de", "de_DE"},
                                           TSelectCase{"NoMatch", "Klingon", 0, "en", "en_US"},
                                           TSelectCase{"Missing", nullptr, 0, "en", "en_US"},
                                           TSelectCase{"SimplifiedChinese", "zh-cn", 12, "zh-cn", "zh_CN"},
                                           TSelectCase{"TraditionalChinese", "Chinese (Traditional)", 13,
                                                       "zh-tw", "zh_TW"},
                                           // Two rows share Portuguese (Brazil); the first wins.
                                           TSelectCase{"Portuguese", "pt", 9, "pt-BR", "pt_BR"},
                                           TSelectCase{"Norwegian", "no", 8, "no", "nb_NO"},
                                           TSelectCase{"Zulu", "zulu", 2, "zu", "zu_ZA"}),
                         [](const auto& info) { return kg::test::TestName(info.param.name); });

TEST(LanguageTable, EveryLocaleRoundTrips)
{
    for (int i = 0; i < kLanguageCount; ++i) {
        const TLanguageInfo& language = GetLanguageInfo(i);
        // Every table entry's locale id must survive a round trip through QLocale and back.
        EXPECT_EQ(LocaleIdFromLocale(LocaleFromLocaleId(language.localeId)), language.localeId)
            << language.name;
    }
    // A locale that is not in the table maps to id 0.
    EXPECT_EQ(LocaleIdFromLocale(QLocale(QStringLiteral("fi_FI"))), 0);
}

TEST(ProductDateTimeFormat, FollowsTheCurrentLanguage)
{
    // With no language selected, English uses the en_US short date format followed by hours and
    // minutes.
    EXPECT_EQ(GetProductDateTimeFormat(),
              QLocale(QStringLiteral("en_US")).dateFormat(QLocale::ShortFormat) + " hh:mm");
    SelectLanguageFromValue(QStringLiteral("de"));
    EXPECT_EQ(GetProductDateTimeFormat(), QStringLiteral("dd.MM.yy hh:mm"));
}

struct TLocalizedCase
{
    const char* name;
    // Each path is relative to the case's own folder and is created before the lookup.
    QStringList existing; // files made under the test folder
    // The index of the language to look for; it is ignored when useCurrent is true, where the
    // current language is used instead.
    int index;
    bool useCurrent;
    const char* expected; // relative to the test folder
};

std::ostream& operator<<(std::ostream& out, const TLocalizedCase& value)
{
    return out << value.name;
}

class LocalizedFileNameTest : public ::testing::TestWithParam<TLocalizedCase>
{
};

TEST_P(LocalizedFileNameTest, PrefersSubFolderThenExtension)
{
    const TLocalizedCase& row = GetParam();
    // Each case gets its own folder, named after the case, so files from one row cannot satisfy
    // another.
    const QString folder =
        kg::platform::PrivateRoot() + QStringLiteral("/lib-") + QString::fromUtf8(row.name);
    for (const QString& file : row.existing)
        kg::test::WriteFile(folder + "/" + file, "x");
    // French is made current, which is what the CurrentLanguage row picks up through useCurrent.
    SelectLanguageFromValue(QStringLiteral("French"));
    EXPECT_EQ(GetLocalizedFileName(folder + QStringLiteral("/Wrenby.dll"), row.index, row.useCurrent),
              folder + "/" + QString::fromUtf8(row.expected));
}

// A language subfolder is preferred over a file with the language code as its extension. With
// neither present, the base file name is returned unchanged. Index 0 with useCurrent false asks
// for the base language, so the en subfolder is ignored. Codes with a dash, such as pt-BR, are
// used whole as the extension.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalizedFileNameTest,
    ::testing::Values(TLocalizedCase{"SubFolder", {"de/Wrenby.dll", "Wrenby.de"}, 4, false, "de/Wrenby.dll"},
                      TLocalizedCase{"Extension", {"Wrenby.de"}, 4, false, "Wrenby.de"},
                      TLocalizedCase{"NoVariant", {"fr/Wrenby.dll"}, 4, false, "Wrenby.dll"},
                      TLocalizedCase{"CurrentLanguage", {"fr/Wrenby.dll"}, 0, true, "fr/Wrenby.dll"},
                      TLocalizedCase{
                          "BaseLanguage", {"fr/Wrenby.dll", "en/Wrenby.dll"}, 0, false, "Wrenby.dll"},
                      TLocalizedCase{"CodeWithDash", {"Wrenby.pt-BR"}, 9, false, "Wrenby.pt-BR"}),
    [](const auto& info) { return kg::test::TestName(info.param.name); });

TEST(CultureInfo, FirstRegistrationWinsWithoutRegardToCase)
{
    TCultureInfo culture;
    culture.RegisterLocalizedString(QStringLiteral("Unknown"), QStringLiteral("Unbekannt"));
    culture.RegisterLocalizedString(QStringLiteral("UNKNOWN"), QStringLiteral("Other"));
    culture.RegisterLocalizedString(QStringLiteral("Über"), QStringLiteral("Over"));
    // The lookup ignores case, and the first translation registered stays in place after the later
    // "UNKNOWN" one.
    EXPECT_EQ(culture.TranslateNativeString(QStringLiteral("unknown")), QStringLiteral("Unbekannt"));
    // Case folding also covers non-ASCII letters: "üBER" finds "Über".
    EXPECT_EQ(culture.TranslateNativeString(QStringLiteral("üBER")), QStringLiteral("Over"));
    // A string with no registration comes back unchanged.
    EXPECT_EQ(culture.TranslateNativeString(QStringLiteral("Wizard")), QStringLiteral("Wizard"));
    // GetCultureInfo hands back the same object every time.
    EXPECT_EQ(GetCultureInfo(), GetCultureInfo());
}

TEST(CultureInfo, LanguageDependentHelpers)
{
    TCultureInfo culture;
    SelectLanguageFromValue(QStringLiteral("English"));
    QLocale settings(QStringLiteral("fi_FI"));
    culture.AdjustDateTimeFormat(settings);
    // With English selected, AdjustDateTimeFormat leaves the settings on their own locale.
    EXPECT_EQ(settings.name(), QStringLiteral("fi_FI"));
    EXPECT_EQ(culture.FixupHelpFileName(QStringLiteral("/a.b/help.chm")), QStringLiteral("/a.b/help.chm"));

    SelectLanguageFromValue(QStringLiteral("Italian"));
    culture.AdjustDateTimeFormat(settings);
    EXPECT_EQ(settings.name(), QStringLiteral("it_IT"));
    // For other languages the code is inserted before the extension. The dot in the folder "a.b"
    // is not taken for the extension, and a name without an extension gets the code at its end.
    EXPECT_EQ(culture.FixupHelpFileName(QStringLiteral("/a.b/help.chm")), QStringLiteral("/a.b/help_it.chm"));
    EXPECT_EQ(culture.FixupHelpFileName(QStringLiteral("/a.b/help")), QStringLiteral("/a.b/help_it"));
}

TEST(CultureInfo, ChangeNeedsTheTranslationFile)
{
    TCultureInfo culture;
    SelectLanguageFromValue(QStringLiteral("en"));
    // No "<program>_ja.qm" beside the test program: the language stays.
    culture.Change(14);
    EXPECT_EQ(GetCurrentLanguageIndex(), 0);
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
}

TEST(LocalizedLibrary, MissingLibraryGivesNull)
{
    // A library path that does not exist gives a null handle rather than an error.
    EXPECT_EQ(LoadLocalizedLibrary(kg::platform::PrivateRoot() + QStringLiteral("/nothing.dll")), nullptr);
}

TEST(GraphicsResources, NoBundleLeavesNothingRegistered)
{
    // No bundle exists in any searched place, so nothing is registered and no file name is
    // reported.
    EXPECT_FALSE(LoadGraphicsResources());
    EXPECT_EQ(GetGraphicsResourceFile(), QString());
}

QByteArray TestBundle()
{
    // The bundle built for the tests; it is written into the searched folders as each case needs
    // it.
    return kg::test::ReadFile(QStringLiteral(KG_TEST_BIN_DIR "/Wrenby-test.rcc"));
}

struct TBundleCase
{
    const char* name;
    const char* language;
    // Each entry names a folder with a prefix and the path beneath that folder where the bundle is
    // placed.
    QStringList placed;   // "shared:" or "temp:" followed by the path under that folder
    const char* expected; // the same form, or nullptr when nothing loads
};

std::ostream& operator<<(std::ostream& out, const TBundleCase& value)
{
    return out << value.name;
}

class GraphicsResourcesTest : public ::testing::TestWithParam<TBundleCase>
{
protected:
    // "temp:" is 5 characters, so mid(5) removes it. Any other entry is taken as "shared:" and
    // mid(7) removes those 7 characters.
    static QString Resolve(const QString& placed)
    {
        const QString temp = GetCommonDataFolder() + QStringLiteral("TempResources/");
        const QString shared =
            kg::platform::MachinePath(QStringLiteral("/opt")) + QStringLiteral("/ovra/Common/Lib/");
        if (placed.startsWith(QLatin1String("temp:")))
            return temp + placed.mid(5);
        return shared + placed.mid(7);
    }
};

TEST_P(GraphicsResourcesTest, RegistersTheFirstBundleFound)
{
    const TBundleCase& row = GetParam();
    const QByteArray bundle = TestBundle();
    ASSERT_FALSE(bundle.isEmpty());
    SelectLanguageFromValue(QString::fromUtf8(row.language));
    for (const QString& placed : row.placed)
        kg::test::WriteFile(Resolve(placed), bundle);
    // Both folders are created even when nothing is placed in them, so the "Nowhere" case tests
    // missing files, not missing folders.
    QDir().mkpath(GetCommonDataFolder() + QStringLiteral("TempResources"));
    kg::platform::EnsureFolder(kg::platform::MachinePath(QStringLiteral("/opt")) +
                               QStringLiteral("/ovra/Common/Lib"));

    EXPECT_EQ(LoadGraphicsResources(), row.expected != nullptr);
    // The reported file must be exactly the placed file that was expected to win, or an empty
    // string when nothing loads.
    EXPECT_EQ(GetGraphicsResourceFile(), row.expected ? Resolve(QString::fromUtf8(row.expected)) : QString());
    if (row.expected != nullptr) {
        // Reading a file from inside the bundle proves that the bundle was actually registered
        // with Qt, not just found.
        QFile picture(QStringLiteral(":/kg-test-picture.txt"));
        ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
        EXPECT_EQ(picture.readAll(), QByteArray("test picture\n"));
    }
}

// The shared folder is searched before the temporary resources folder. Inside a folder, a language
// subfolder or a language-code extension wins over the base file; Dutch uses the code nl.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphicsResourcesTest,
    ::testing::Values(
        TBundleCase{"Shared", "en", {"shared:Wrenby.rcc", "temp:Wrenby.rcc"}, "shared:Wrenby.rcc"},
        TBundleCase{
            "SharedLocalized", "de", {"shared:Wrenby.rcc", "shared:de/Wrenby.rcc"}, "shared:de/Wrenby.rcc"},
        TBundleCase{"TempResources", "en", {"temp:Wrenby.rcc"}, "temp:Wrenby.rcc"},
        TBundleCase{
            "TempLocalizedByExtension", "Dutch", {"temp:Wrenby.rcc", "temp:Wrenby.nl"}, "temp:Wrenby.nl"},
        TBundleCase{"Nowhere", "en", {}, nullptr}),
    [](const auto& info) { return kg::test::TestName(info.param.name); });

} // namespace
