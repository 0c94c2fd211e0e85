#pragma once

#include "avdata/ovraSettingsBus.h"

#include <QList>
#include <QString>

#include <sys/types.h>

// Storage of the settings server: one document per group in SettingsFolder(), named
// "<group>.xml" ("ondemand.xml"...). Writes go to a temporary file that is flushed to disk and
// renamed over the old one, so a crash leaves either the old or the new document; a link, device,
// FIFO or folder in place of a document is never written through. The files carry the proxy
// password, so they are readable by their owner and the product group only (0640).
class TovraSettingsStore final
{
public:
    explicit TovraSettingsStore(const QString& folder = SettingsFolder());
    TovraSettingsStore(const TovraSettingsStore&) = delete;
    TovraSettingsStore& operator=(const TovraSettingsStore&) = delete;

    QString FilePath(kg::settings::TSettingsGroup group) const;

    // The stored document, or the defaults when there is none. A stored file that is not a
    // settings document (or not a regular file) is renamed to "<group>.xml.bad-<yyyyMMdd-hhmmss>", logged,
    // and replaced by the defaults.
    QString Load(kg::settings::TSettingsGroup group);
    // Checks and stores a document; false with a reason when it is not one or cannot be written
    // (the stored file is then unchanged).
    bool Save(kg::settings::TSettingsGroup group, const QString& xml, QString* error);

    // The group's default document (every key with its default value).
    static QString DefaultXml(kg::settings::TSettingsGroup group);
    // Whether the text is well-formed XML with one root element and no document type, at most
    // kMaxDocument bytes: what a stored file must be to be served.
    static bool IsDocument(const QString& xml, QString* error);
    // A document as it is stored: besides the above, its root is the settings root element (of
    // this group when it names one) and every value is one a client may store; written again
    // without anything but the elements.
    static bool Normalize(kg::settings::TSettingsGroup group, const QString& xml, QByteArray* normalized,
                          QString* error);
    static constexpr int kMaxDocument = 1024 * 1024;

private:
    bool Write(const QString& path, const QByteArray& bytes, QString* error);
    QString fFolder;
};

// The document a caller outside the product group gets: for the updates group one made from its
// known keys, with the proxy user name and password empty.
QString WithoutSecrets(kg::settings::TSettingsGroup group, const QString& xml);

// Who may do what. Root and members of the product group may read everything and put; anyone
// else may read, minus the secrets.
struct TCallerIdentity
{
    uid_t Uid = static_cast<uid_t>(-1);
    QList<gid_t> Groups; // primary and supplementary
};
// The product group's id, or -1 when the machine has no "keelguard" group.
gid_t ProductGroupId();
bool CallerMayWrite(const TCallerIdentity& caller, gid_t productGroup);
