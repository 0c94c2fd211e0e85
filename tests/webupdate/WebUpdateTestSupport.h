/*
 * Provides catalogue-test helpers: an IUpdateEnvironment whose OS facts and folders are plain
 * fields set per test, and builders for manifest XML. Entry wraps a name and extra inner XML in
 * Product or ProductV3, V3 is shorthand for the latter, and Manifest wraps entries in the Products
 * root.
 */
#pragma once

#include "webupdate/ovraUpdateInfo.h"

#include <QMap>
#include <QString>

namespace kg::test {

// A machine the catalogue tests control: OS facts and folders chosen per test.
class TFakeUpdateEnvironment final : public IUpdateEnvironment
{
public:
    TCatalogueWindowsVersion Version = TCatalogueWindowsVersion::wvWin8;
    bool NTFamily = true;
    // Both maps return an empty string for a method or macro the test did not set.
    QMap<int, QString> Locations;
    QMap<int, QString> Macros;

    TCatalogueWindowsVersion WindowsVersion() const override { return Version; }
    bool IsWindowsNTFamily() const override { return NTFamily; }
    QString LocationFolder(TovraFileLocationMethod method) const override { return Locations.value(method); }
    QString MacroFolder(TovraPathMacro macro) const override { return Macros.value(macro); }
};

// One manifest entry with the members every entry needs, plus the given inner XML.
inline QString Entry(const QString& name, const QString& extra = QString(), bool v3 = false)
{
    const QString tag = v3 ? QStringLiteral("ProductV3") : QStringLiteral("Product");
    // Every entry carries the same size, version and date; a test varies an entry only through
    // extra.
    return QStringLiteral("<%1><Name>%2</Name><DownloadSize>100</DownloadSize>"
                          "<Version><VersionNum>7</VersionNum><VersionText>1.2.3</VersionText></Version>"
                          "<IssueDate Day=\"5\" Month=\"6\" Year=\"2026\"/>%3</%1>")
        .arg(tag, name, extra);
}

inline QString V3(const QString& name, const QString& extra = QString())
{
    return Entry(name, extra, true);
}

inline QByteArray Manifest(const QString& entries, const QString& version = QString())
{
    // A null version omits the attribute, while an empty string gives version="".
    const QString attribute = version.isNull() ? QString() : QStringLiteral(" version=\"%1\"").arg(version);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Products%1>%2</Products>")
        .arg(attribute, entries)
        .toUtf8();
}

} // namespace kg::test
