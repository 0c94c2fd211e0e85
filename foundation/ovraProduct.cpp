/*
 * Finds which product of the maker's family is installed and where its application lives, reading
 * HKEY_LOCAL_MACHINE through the registry helpers without the 64-bit view flag. Each installed
 * product has a key named by its braced code under the installed-products key. That key's "AppKey"
 * value names a second key, and the "AppPath" value of that second key holds the path.
 */
#include "foundation/ovraProduct.h"

#include "foundation/ovraRegistryTools.h"

namespace {

const QString kInstalledProductsKey = QStringLiteral("Software\\ovra\\Installed Products");

} // namespace

QString GetKeelGuardProductCode()
{
    return QStringLiteral("882362E0-C71A-411B-B16F-46D1B66E1890");
}

const QStringList& GetProductTable()
{
    // The family in the order the lookups prefer: this product first, then the maker's other
    // products and suites.
    static const QStringList table{
        GetKeelGuardProductCode(),
        QStringLiteral("036F1608-79E7-4E36-BB66-BC7B636C0CFC"),
        QStringLiteral("E1D079DE-A717-47F8-B1AF-99DA3DBE1D2D"),
        QStringLiteral("6931C83A-20A9-4851-AF47-F180E81E232C"),
        QStringLiteral("3785EDE7-6829-4478-98F4-D858D2F77D38"),
        QStringLiteral("5371A91B-E967-439B-85D6-FDA9D70B7DAA"),
        QStringLiteral("55CEB1F1-3B30-4B64-B3BB-D23E83738D86"),
    };
    return table;
}

QString GetInstalledProductKey(const QString& productCode)
{
    // For code ABC the key is "Software\ovra\Installed Products\{ABC}", so callers pass codes
    // without braces.
    return kInstalledProductsKey + QStringLiteral("\\{%1}").arg(productCode);
}

bool IsProductInstalled(const QString& productCode)
{
    return RegistryKeyExists(HKEY_LOCAL_MACHINE, GetInstalledProductKey(productCode), false);
}

QString GetProductAppKey(const QString& productCode)
{
    // Reads the product's own key directly, so a product that is not installed gives the empty
    // default.
    return RegistryReadString(HKEY_LOCAL_MACHINE, GetInstalledProductKey(productCode), false,
                              QStringLiteral("AppKey"), QString());
}

QString GetProductAppPath(const QString& productCode)
{
    // The installed check and a non-empty AppKey both have to pass before the second key is read.
    if (!IsProductInstalled(productCode))
        return {};
    const QString appKey = GetProductAppKey(productCode);
    if (appKey.isEmpty())
        return {};
    return RegistryReadString(HKEY_LOCAL_MACHINE, appKey, false, QStringLiteral("AppPath"), QString());
}

QString FindInstalledProduct()
{
    // Table order decides which product is returned when several are installed.
    for (const QString& code : GetProductTable()) {
        if (IsProductInstalled(code))
            return code;
    }
    return {};
}
