#include "services/ovraSettingsStore.h"

#include "avdata/ovraAV2SettingsTool.h"
#include "foundation/ovraloggingtools.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformRoot.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <grp.h>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <unistd.h>

using namespace kg::settings;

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

bool TovraSettingsStore::IsDocument(const QString& xml, QString* error)
{
    const QByteArray bytes = xml.toUtf8();
    if (bytes.size() > kMaxDocument) {
        if (error)
            *error = QStringLiteral("The document is larger than %1 bytes.").arg(kMaxDocument);
        return false;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(bytes.constData(), bytes.size());
    if (!result || !document.document_element()) {
        if (error)
            *error = QStringLiteral("The document is not XML with a root element: %1 at offset %2.")
                         .arg(QString::fromUtf8(result.description()))
                         .arg(result.offset);
        return false;
    }
    return true;
}

QString TovraSettingsStore::Load(TSettingsGroup group)
{
    const QString path = FilePath(group);
    QFile file(path);
    if (!file.exists())
        return DefaultXml(group);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.read(kMaxDocument + 1);
    file.close();
    const QString xml = QString::fromUtf8(bytes);
    QString reason;
    if (IsDocument(xml, &reason))
        return xml;
    const QString aside = path + QStringLiteral(".bad-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const bool kept = QFile::rename(path, aside);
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
    if (!IsDocument(xml, error))
        return false;
    return Write(FilePath(group), xml.toUtf8(), error);
}

bool TovraSettingsStore::Write(const QString& path, const QByteArray& bytes, QString* error)
{
    if (!kg::platform::EnsureFolder(fFolder, 0750)) {
        if (error)
            *error = QStringLiteral("The settings folder %1 cannot be created.").arg(fFolder);
        return false;
    }
    // QSaveFile writes a temporary file beside the target, flushes it to disk and renames it.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup)) {
        if (error)
            *error =
                QStringLiteral("The settings file %1 cannot be written: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    const gid_t productGroup = ProductGroupId();
    if (productGroup != static_cast<gid_t>(-1) &&
        ::fchown(file.handle(), static_cast<uid_t>(-1), productGroup) != 0)
        LogSettingsProblem(
            QStringLiteral("Settings file %1 cannot be given to the product group.").arg(path));
    if (!file.commit()) {
        if (error)
            *error =
                QStringLiteral("The settings file %1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString WithoutSecrets(TSettingsGroup group, const QString& xml)
{
    if (group != sgUpdates)
        return xml;
    const QByteArray bytes = xml.toUtf8();
    pugi::xml_document document;
    if (!document.load_buffer(bytes.constData(), bytes.size()))
        return QString();
    pugi::xml_node root = document.document_element();
    for (const char* key : {"proxyusername", "proxypassword"})
        if (pugi::xml_node node = root.child(key))
            while (pugi::xml_node child = node.first_child())
                node.remove_child(child);
    std::ostringstream out;
    root.print(out, "", pugi::format_raw);
    return QString::fromStdString(out.str());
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
