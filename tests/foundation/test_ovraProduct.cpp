/*
 * Tests the product lookups against the machine hive: the fixed KeelGuard code, a seven-entry
 * table of distinct codes, and the installed-products key built from a code. Install writes the
 * markers an installer leaves, and the lookup test then checks that IsProductInstalled,
 * GetProductAppKey, GetProductAppPath and FindInstalledProduct follow them. The lookup test
 * depends on order: it checks an empty hive first, then installs another table entry, and finally
 * installs the KeelGuard code, after which FindInstalledProduct answers that code.
 */
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"

#include <gtest/gtest.h>

namespace {

// Marks a product installed the way its installer does: the installed-products key with
// "AppKey", and the application key with "AppPath".
bool Install(const QString& code, const QString& appKey, const QString& appPath)
{
    // The code is wrapped in braces inside the key name, so code X gives ...\Installed
    // Products\{X}, the same path GetInstalledProductKey builds.
    const QString key = QStringLiteral("Software\\ovra\\Installed Products\\{%1}").arg(code);
    bool ok = RegistryEnsureKey(HKEY_LOCAL_MACHINE, key, false, QString());
    if (!appKey.isEmpty())
        ok = ok && RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("AppKey"), appKey);
    // AppPath goes under the key named by appKey, not under the installed-products key; an empty
    // appPath leaves that key unwritten, which gives an installed product with no path.
    if (!appPath.isEmpty())
        ok = ok && RegistryWriteString(HKEY_LOCAL_MACHINE, appKey, false, QStringLiteral("AppPath"), appPath);
    // Each later step runs only while ok is still true, so after the first failed write the rest
    // are skipped and false is returned.
    return ok;
}

TEST(Product, CodeAndTable)
{
    EXPECT_EQ(GetKeelGuardProductCode(), QStringLiteral("882362E0-C71A-411B-B16F-46D1B66E1890"));
    ASSERT_EQ(GetProductTable().size(), 7);
    QStringList distinct = GetProductTable();
    // removeDuplicates returns how many entries it dropped, so 0 means all seven codes differ.
    EXPECT_EQ(distinct.removeDuplicates(), 0);
    EXPECT_EQ(GetInstalledProductKey(QStringLiteral("X")),
              QStringLiteral("Software\\ovra\\Installed Products\\{X}"));
}

TEST(Product, LookupsFollowTheInstalledProductsKeys)
{
    const QString code = GetKeelGuardProductCode();
    EXPECT_FALSE(IsProductInstalled(code));
    EXPECT_EQ(GetProductAppPath(code), QString());
    EXPECT_EQ(FindInstalledProduct(), QString());

    const QString later = GetProductTable().at(4);
    if (!Install(later, QStringLiteral("Software\\ovra\\Other"), QStringLiteral("/opt/other/run")))
        GTEST_SKIP() << "the machine hive is not writable here";
    EXPECT_EQ(FindInstalledProduct(), later);
    EXPECT_EQ(GetProductAppPath(later), QStringLiteral("/opt/other/run"));

    // Installed but without an application path: the key alone counts as installed.
    ASSERT_TRUE(Install(code, QStringLiteral("Software\\ovra\\Keel Guard"), QString()));
    EXPECT_TRUE(IsProductInstalled(code));
    EXPECT_EQ(GetProductAppKey(code), QStringLiteral("Software\\ovra\\Keel Guard"));
    EXPECT_EQ(GetProductAppPath(code), QString());
    // With both products installed, FindInstalledProduct now answers the KeelGuard code instead of
    // the other entry.
    EXPECT_EQ(FindInstalledProduct(), code);
}

} // namespace
