#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraStartup.h"
#include "foundation/ovraloggingtools.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

TEST(Startup, RunsOnceInOrder)
{
    RegistryWriteString(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false, QStringLiteral("Locale"),
                        QStringLiteral("Dutch"));
    const QString log = GetLogFilePath(QStringLiteral("Common.log"));
    kg::test::WriteFile(log, "left from before\r\n");
    RunProgramStartup();
    EXPECT_FALSE(QFileInfo::exists(log));
    EXPECT_TRUE(QFileInfo(GetUserDataFolder()).isDir());
    EXPECT_TRUE(QFileInfo(GetCommonDataFolder()).isDir());
    EXPECT_NE(GetCultureInfo(), nullptr);
    EXPECT_EQ(GetCommonLogPath(), log);
    if (RegistryReadString(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\ovra"), false,
                           QStringLiteral("Locale"), {}) == QStringLiteral("Dutch")) {
        EXPECT_EQ(GetCurrentLanguageCode(), QStringLiteral("nl"));
    }

    // The hook is in place: a marked message lands in the new log.
    Assert(false, QStringLiteral("&after start"));
    EXPECT_TRUE(kg::test::ReadFile(log).endsWith("after start\r\n"));
    RunProgramStartup();
    EXPECT_TRUE(QFileInfo::exists(log));
}

} // namespace
