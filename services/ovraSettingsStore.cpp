#include "services/ovraSettingsStore.h"

#include "avdata/ovraAV2SettingsTool.h"
#include "foundation/ovraloggingtools.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformRoot.h"
#include "platform/SafeFiles.h"

#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>

#include <cstdio>
#include <grp.h>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <unistd.h>

using namespace kg::settings;

namespace {

// Every group's document has this root element.
constexpr const char* kRootElement = "keelguardsettings";

} // namespace

TovraSettingsStore::TovraSettingsStore(const QString& folder) : fFolder(folder)
{
    if (!fFolder.endsWith(u'/'))
        fFolder += u'/';
}

QString TovraSettingsStore::FilePath(TSettingsGroup group) const
{
    return fFolder + GroupKeyName(group) + QStringLiteral(".xml");
}

QString TovraSettingsStore::DefaultXml(TSettingsGroup group)
{
    // Written by the client classes themselves, so a save right after a load of the defaults
    // finds nothing to send; kgscan without a server uses the same text.
    return InstallationDefaultXml(group);
}

namespace {

// XML as every reader accepts it: well-formed, one root element, no document type (whose
// entities could grow without limit). Parsers differ in what they forgive; the strict one decides.
bool IsWellFormed(const QString& xml, QString* rootName, QString* error)
{
    QXmlStreamReader reader(xml);
    int roots = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            *error = QStringLiteral("The document has a document type declaration; none is accepted.");
            return false;
        }
        if (token == QXmlStreamReader::StartElement) {
            if (++roots == 1 && rootName)
                *rootName = reader.name().toString();
            // The content is still checked while it is skipped.
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
        *error = QStringLiteral("The document is not well-formed XML: %1 (line %2, column %3).")
                     .arg(reader.errorString())
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber());
        return false;
    }
    if (roots != 1) {
        *error = QStringLiteral("The document has no root element.");
        return false;
    }
    return true;
}

} // namespace

bool TovraSettingsStore::IsDocument(const QString& xml, QString* error)
{
    QString reason;
    if (xml.toUtf8().size() > kMaxDocument)
        reason = QStringLiteral("The document is larger than %1 bytes.").arg(kMaxDocument);
    else if (IsWellFormed(xml, nullptr, &reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

bool TovraSettingsStore::Normalize(TSettingsGroup group, const QString& xml, QByteArray* normalized,
                                   QString* error)
{
    QString reason;
    QString rootName;
    if (xml.toUtf8().size() > kMaxDocument) {
        reason = QStringLiteral("The document is larger than %1 bytes.").arg(kMaxDocument);
    } else if (IsWellFormed(xml, &rootName, &reason)) {
        if (rootName != QLatin1String(kRootElement)) {
            reason = QStringLiteral("The root element is <%1>; a settings document has <%2>.")
                         .arg(rootName, QLatin1String(kRootElement));
        } else {
            const QByteArray bytes = xml.toUtf8();
            pugi::xml_document document;
            // The text is UTF-8 now, whatever encoding its declaration names.
            if (!document.load_buffer(bytes.constData(), bytes.size(), pugi::parse_default,
                                      pugi::encoding_utf8)) {
                reason = QStringLiteral("The document cannot be read.");
            } else {
                const pugi::xml_node root = document.document_element();
                const pugi::xml_attribute named = root.attribute("group");
                if (named && QString::fromUtf8(named.value()) != GroupKeyName(group))
                    reason = QStringLiteral("The document is one of the %1 group, not of %2.")
                                 .arg(QString::fromUtf8(named.value()), GroupKeyName(group));
                else
                    reason = CheckSettingsValues(root);
                if (reason.isEmpty()) {
                    std::ostringstream out;
                    document.document_element().print(out, "", pugi::format_raw);
                    *normalized = QByteArray::fromStdString(out.str());
                    return true;
                }
            }
        }
    }
    if (error)
        *error = reason;
    return false;
}

QString TovraSettingsStore::Load(TSettingsGroup group)
{
    const QString path = FilePath(group);
    // Without blocking: whatever is found in place of the document (a FIFO, a device) is refused
    // at once instead of holding up every caller of the server.
    const kg::platform::TReadResult read = kg::platform::ReadSmallFile(path, kMaxDocument);
    if (read.outcome == kg::platform::TReadOutcome::roMissing)
        return DefaultXml(group);
    QString reason = read.error;
    if (read.outcome == kg::platform::TReadOutcome::roRead) {
        const QString xml = QString::fromUtf8(read.data);
        if (IsDocument(xml, &reason))
            return xml;
    }
    const QString aside = path + QStringLiteral(".bad-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // A plain rename in the server's own folder: no copy fallback that would open a FIFO.
    const bool kept =
        ::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0;
    LogSettingsProblem(
        QStringLiteral("Settings file %1 is unreadable (%2); %3, defaults in its place.")
            .arg(path, reason, kept ? QStringLiteral("kept as ") + aside : QStringLiteral("left in place")));
    const QString defaults = DefaultXml(group);
    if (kept)
        Write(path, defaults.toUtf8(), nullptr);
    return defaults;
}

bool TovraSettingsStore::Save(TSettingsGroup group, const QString& xml, QString* error)
{
    QByteArray normalized;
    if (!Normalize(group, xml, &normalized, error))
        return false;
    return Write(FilePath(group), normalized, error);
}

bool TovraSettingsStore::Write(const QString& path, const QByteArray& bytes, QString* error)
{
    if (!kg::platform::EnsureFolder(fFolder, 0750)) {
        if (error)
            *error = QStringLiteral("The settings folder %1 cannot be created.").arg(fFolder);
        return false;
    }
    // The files carry the proxy password: readable by root and the product group only.
    const QString failure = kg::platform::WriteFileSafely(path, bytes, 0640, ProductGroupId());
    if (failure.isEmpty())
        return true;
    LogSettingsProblem(QStringLiteral("Settings file not written: ") + failure);
    if (error)
        *error = QStringLiteral("The settings file cannot be written: %1").arg(failure);
    return false;
}

QString WithoutSecrets(TSettingsGroup group, const QString& xml)
{
    if (group != sgUpdates)
        return xml;
    // Made afresh from the keys the group knows, so nothing else of the stored document (an
    // attribute, a repeated element, an unknown key) can carry a secret out.
    const TSettingsServerFactory none = [](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); };
    TovraAV2UpdatesSettings stored(none);
    if (!stored.LoadFromXml(xml))
        return TovraSettingsStore::DefaultXml(group);
    TovraAV2UpdatesSettings shown(none);
    shown.LoadFromXml(
        QStringLiteral("<%1 group=\"%2\"/>").arg(QLatin1String(kRootElement), GroupKeyName(group)));
    shown.Enabled = stored.Enabled;
    shown.ProxyType = stored.ProxyType;
    shown.ProxyServer = stored.ProxyServer;
    shown.ProxyPort = stored.ProxyPort;
    shown.ProxyAuth = stored.ProxyAuth;
    shown.Interval = stored.Interval;
    return shown.DocumentXml();
}

// The platform's answer, so that inside a private root only the root's own group file counts.
gid_t ProductGroupId()
{
    gid_t gid = 0;
    return kg::platform::ProductGroupId(&gid) ? gid : static_cast<gid_t>(-1);
}

bool CallerMayWrite(const TCallerIdentity& caller, gid_t productGroup)
{
    if (caller.Uid == 0)
        return true;
    return productGroup != static_cast<gid_t>(-1) && caller.Groups.contains(productGroup);
}
