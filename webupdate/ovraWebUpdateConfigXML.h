#pragma once

#include "webupdate/ovraHttpClient.h"
#include "webupdate/ovraWebUpdateHelpers.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// Where the control file (the update manifest) comes from:
//
//   ovraWUCFConfig.xml --ResolveControlFileURL--> address A (or the built-in default with the
//   language segment) --probe POST--> manifest itself, or WUGroups --group number--> manifest
//   address, or nothing (the check fails).
//
// The configuration file is plain XML, or the 4-byte signature 0x0171326D (little-endian)
// followed by Base64 text of the XML encrypted with single DES in ECB mode, PKCS#7 padding.
// The DES key is derived from the configuration passphrase as follows (the one definition):
//   key = the first 8 bytes of SHA-256(UTF-8 of the passphrase), each byte set to odd parity.

constexpr quint32 kControlFileConfigSignature = 0x0171326D;
extern const char* const kControlFileConfigName; // "ovraWUCFConfig.xml"
extern const char* const kDefaultControlFileURL; // the maker's default control file

// The container: XML text in, file bytes out (signature + Base64 of the ciphertext).
QByteArray EncryptControlFileConfig(const QByteArray& xml, const QString& passphrase);
// File bytes in: the XML text of an encrypted or plain file; false when it cannot be decrypted.
bool DecryptControlFileConfig(const QByteArray& fileData, const QString& passphrase, QByteArray& xml);

// The loaded configuration; empty when the file is missing or unusable.
class TovraControlFileConfig final
{
public:
    TovraControlFileConfig();
    ~TovraControlFileConfig();
    TovraControlFileConfig(const TovraControlFileConfig&) = delete;
    TovraControlFileConfig& operator=(const TovraControlFileConfig&) = delete;

    // LoadControlFileConfig: false (and nothing loaded) on any failure.
    bool LoadFromFile(const QString& fileName,
                      const QString& passphrase = WebUpdateSecrets().ConfigPassphrase);
    bool LoadFromXml(const QByteArray& xml);
    bool Loaded() const;

    // FindConfigControlFileURL for one partner identifier (empty = the generic partner).
    bool FindConfigControlFileURL(const QString& productID, const QString& partnerID,
                                  const QString& languageCode, const QString& productVersion,
                                  QString& url) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> fImpl;
};

// The partner's address, else the generic partner's; false when neither has one.
bool ResolveControlFileURL(const QString& configFileName, const QString& productID, const QString& partnerID,
                           const QString& languageCode, const QString& productVersion, QString& url,
                           const QString& passphrase = WebUpdateSecrets().ConfigPassphrase);

// The address with "/<language code>" after host and port, for any language but the first
// of the table (index 0, English), whose address stays as it is.
QString ControlFileURLWithLanguage(const QString& url, int languageIndex, const QString& languageCode);

// The installation's update group 0..99 from HKLM "Software\ovra\ovraUpdate" "WUGroupID",
// drawn and stored when missing or out of range; -1 when it cannot be stored.
int GetUpdateGroupID(const std::function<int()>& draw = std::function<int()>());

enum class TControlFileAnswer
{
    cfaManifest, // download the control-file address itself
    cfaGroup,    // download the chosen group's address
    cfaNone      // nothing matches: the check fails
};

// Judges the probe's answer (probeFailed: no answer at all).
TControlFileAnswer SelectControlFileGroup(bool probeFailed, const QByteArray& answer, int groupID,
                                          QString& groupURL);

// Posts an empty form to the control-file address (2 s read time-out, redirects followed,
// the given proxy) and decides what to download; manifestURL is set unless cfaNone.
TControlFileAnswer ProbeControlFile(const QString& controlFileURL, int groupID,
                                    const TovraProxySettings& proxy, QString& manifestURL,
                                    IHttpClient* client = nullptr);
