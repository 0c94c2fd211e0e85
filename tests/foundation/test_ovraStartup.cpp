#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraStartup.h"
#include "foundation/ovraloggingtools.h"
#include "platform/PlatformRoot.h"
#include "platform/RegistryStore.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

// The program's translation, as far as the fixed words go.
class TFixedWordsTranslation final : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        if (qstrcmp(context, "FixedWords") == 0 && qstrcmp(sourceText, "Dangerous") == 0)
            return QStringLiteral("Gef\u00e4hrlich");
        return {};
    }
};

// Each step runs once, and after the steps whose results it uses; every check below fails when
// one step is moved before the step it depends on.
TEST(Startup, RunsOnceInOrder)
{
    // Language selection before the graphics: only a selected German finds the German bundle.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false,
                                    QStringLiteral("Locale"), QStringLiteral("German")));
    const QByteArray bundle = kg::test::ReadFile(QStringLiteral(KG_TEST_BIN_DIR "/Wrenby-test.rcc"));
    ASSERT_FALSE(bundle.isEmpty());
    const QString shared =
        kg::platform::MachinePath(QStringLiteral("/opt")) + QStringLiteral("/ovra/Common/Lib/");
    kg::test::WriteFile(shared + QStringLiteral("Wrenby.rcc"), bundle);
    kg::test::WriteFile(shared + QStringLiteral("de/Wrenby.rcc"), bundle);
    // The logging step after every step that may report a problem: the language step records its
    // choice in the user's damaged hive, and that notice must reach the log started afresh.
    const QString hive = kg::platform::UserHivePath();
    kg::test::WriteFile(hive, QByteArray(4096, 'x'));
    const QString log = GetLogFilePath(QStringLiteral("Common.log"));
    kg::test::WriteFile(log, "left from before\r\n");
    // The localized-text table after the program's translation is in place.
    TFixedWordsTranslation translation;
    QCoreApplication::installTranslator(&translation);

    RunProgramStartup({QStringLiteral("Dangerous"), QStringLiteral("Wizard")});

    EXPECT_EQ(GetCurrentLanguageCode(), QStringLiteral("de"));
    EXPECT_EQ(GetGraphicsResourceFile(), shared + QStringLiteral("de/Wrenby.rcc"));
    EXPECT_TRUE(QFileInfo(GetUserDataFolder()).isDir());
    EXPECT_TRUE(QFileInfo(GetCommonDataFolder()).isDir());
    ASSERT_NE(GetCultureInfo(), nullptr);
    EXPECT_EQ(GetCultureInfo()->TranslateNativeString(QStringLiteral("dangerous")),
              QStringLiteral("Gef\u00e4hrlich"));
    EXPECT_EQ(GetCultureInfo()->TranslateNativeString(QStringLiteral("Wizard")), QStringLiteral("Wizard"));
    EXPECT_EQ(GetCommonLogPath(), log);
    const QString logged = QString::fromUtf8(kg::test::ReadFile(log));
    EXPECT_FALSE(logged.contains(QStringLiteral("left from before")));
    EXPECT_TRUE(logged.contains(QStringLiteral("the hive file at %1 is damaged; it was kept as ").arg(hive)))
        << logged.toStdString();

    // The hook is in place: a marked message lands in the new log.
    Assert(false, QStringLiteral("&after start"));
    EXPECT_TRUE(kg::test::ReadFile(log).endsWith("after start\r\n"));
    // Once: a second start deletes nothing and registers nothing.
    RunProgramStartup({QStringLiteral("Home")});
    EXPECT_TRUE(kg::test::ReadFile(log).endsWith("after start\r\n"));
    QCoreApplication::removeTranslator(&translation);
}

} // namespace
