#pragma once

#include <QString>
#include <QStringList>

// This product's code, without braces; the installed-products key adds them.
QString GetKeelGuardProductCode();

// The family's product codes in table order (seven entries, this product first).
const QStringList& GetProductTable();

// "Software\ovra\Installed Products\{code}" under HKEY_LOCAL_MACHINE.
QString GetInstalledProductKey(const QString& productCode);
bool IsProductInstalled(const QString& productCode);
// The product's "AppKey" (a key path under HKEY_LOCAL_MACHINE), or empty.
QString GetProductAppKey(const QString& productCode);
// The product's "AppPath" when it is installed and its application key holds one, else empty.
QString GetProductAppPath(const QString& productCode);
// The first code of the product table that is installed, or empty.
QString FindInstalledProduct();
