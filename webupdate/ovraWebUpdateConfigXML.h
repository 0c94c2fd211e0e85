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
// followed by one of two sealed forms:
//   sealed (written): "KG2:" then Base64 of salt (16) | PBKDF2 rounds (4, big-endian) |
//     nonce (12) | AES-256-GCM ciphertext | tag (16); key = PBKDF2-HMAC-SHA256(UTF-8 of the
//     passphrase, salt, rounds, 32 bytes); the signature, "KG2:", salt, rounds and nonce are
//     authenticated with the text, so a changed byte or a wrong passphrase is always refused.
//   legacy (read only): Base64 text of the XML encrypted with single DES in ECB mode, PKCS#7
//     padding, key = the first 8 bytes of SHA-256(UTF-8 of the passphrase), odd parity. It has
//     no integrity, so it is taken only when its padding holds and the text is a
//     ControlFileConfig document.
// Neither form is larger than kMaxControlFileConfigSize.

constexpr quint32 kControlFileConfigSignature = 0x0171326D;
constexpr qint64 kMaxControlFileConfigSize = 8 * 1024 * 1024;
constexpr quint32 kControlFileConfigRounds = 200000;
extern const char* const kControlFileConfigName; // "ovraWUCFConfig.xml"
extern const char* const kDefaultControlFileURL; // the maker's default control file

// What a configuration file turned out to be.
enum class TControlFileContainer
{
    cfcPlain,  // no signature: plain XML
    cfcSealed, // the authenticated form
    cfcLegacy, // the old DES form
    cfcRefused // too large, damaged, or not for this passphrase
};

// The container: XML text in, file bytes out (signature + the sealed form). rounds is for
// the tests and the fuzzer's seeds; files use the default.
QByteArray EncryptControlFileConfig(const QByteArray& xml, const QString& passphrase,
                                    quint32 rounds = kControlFileConfigRounds);
// File bytes in: which form they are and, unless refused, the XML text.
TControlFileContainer OpenControlFileConfig(const QByteArray& fileData, const QString& passphrase,
                                            QByteArray& xml);
// As OpenControlFileConfig; false when refused (a plain file passes through).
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
// An answer larger than a manifest may be (kMaxManifestSize) is cut off and ends as cfaNone, with the
// reason in failure when given. deadlineMs bounds the whole request (0: the default limits' deadline
// for an answer of kMaxManifestSize).
TControlFileAnswer ProbeControlFile(const QString& controlFileURL, int groupID,
                                    const TovraProxySettings& proxy, QString& manifestURL,
                                    IHttpClient* client = nullptr, QString* failure = nullptr,
                                    int deadlineMs = 0);
