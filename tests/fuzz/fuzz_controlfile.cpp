// Feeds arbitrary bytes to the control-file configuration as the tray reads it: the container
// (signature, sealed or old form), the XML behind it and the address selection; and, as the
// probe's answer, to the group selection. Nothing may crash, leak or read out of bounds.
#include "webupdate/ovraWebUpdateConfigXML.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QByteArray xml;
    if (OpenControlFileConfig(bytes, QStringLiteral("pass-1"), xml) != TControlFileContainer::cfcRefused) {
        TovraControlFileConfig config;
        if (config.LoadFromXml(xml)) {
            QString url;
            for (const QString& partner : {QStringLiteral("{PARTNER-A}"), QString()}) {
                config.FindConfigControlFileURL(QStringLiteral("{PROD-1}"), partner, QStringLiteral("en"),
                                                QStringLiteral("1.5.0.0"), url);
                config.FindConfigControlFileURL(QStringLiteral("{prod-1}"), partner, QStringLiteral("DE"),
                                                QStringLiteral("x.y"), url);
            }
        }
    }
    QString groupURL;
    SelectControlFileGroup(false, bytes, size > 0 ? data[0] % 101 - 1 : 0, groupURL);
    return 0;
}
