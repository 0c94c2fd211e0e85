#pragma once

#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Authenticated manifests. The publisher signs the exact bytes of a manifest; the signature
// travels in a small text envelope served beside the manifest (the same address + ".sig"):
//
//   KGSIG 1
//   Serial: 42
//   Expires: 2027-01-31T00:00:00Z
//   Manifest-SHA256: <64 lower-case hex digits>
//   Signature: <Base64 of the Ed25519 signature over every line above, "\n"-terminated>
//
// The serial only ever grows: a client remembers the highest serial it accepted and refuses an
// older envelope, so a replayed old manifest (with its old, valid signature) is rejected. The
// expiry bounds how long a captured manifest can be replayed to a client that has never seen a
// newer one.
//
//   kgsign sign --> MANIFEST.sig --download--> VerifyManifestSignature(public key, bytes,
//       envelope, now, last serial) --ok--> serial stored, catalogue loaded

// One envelope, parsed.
struct TSignatureEnvelope
{
    qint64 Serial = 0;
    QDateTime Expires;         // UTC
    QByteArray ManifestSHA256; // 32 raw bytes
    QByteArray Signature;      // 64 raw bytes
};

// The signed part of an envelope: the lines before "Signature:".
QByteArray EnvelopeSignedText(const TSignatureEnvelope& envelope);
QByteArray FormatSignatureEnvelope(const TSignatureEnvelope& envelope);
// false with the reason when the text is not an envelope of this format.
bool ParseSignatureEnvelope(const QByteArray& text, TSignatureEnvelope& envelope, QString& error);

// Key pairs in PEM (PKCS#8 private key, SubjectPublicKeyInfo public key).
bool GenerateSigningKeyPair(QByteArray& privatePem, QByteArray& publicPem, QString& error);
// Signs manifest bytes; false with the reason when the key is not an Ed25519 private key.
bool SignManifest(const QByteArray& privatePem, const QByteArray& manifest, qint64 serial,
                  const QDateTime& expires, QByteArray& envelopeText, QString& error);

// Checks an envelope against the manifest's exact bytes. lastSerial is the highest serial
// accepted before (-1: none). On success serial is the envelope's. The reasons are the texts a
// user sees.
bool VerifyManifestSignature(const QByteArray& publicPem, const QByteArray& manifest,
                             const QByteArray& envelopeText, const QDateTime& nowUtc, qint64 lastSerial,
                             qint64& serial, QString& error);

// The publisher's public key: the file below (must belong to root and be writable by nobody
// else; inside a private platform root the caller may own it), or the built-in key when the
// file is missing. false with the reason when the file is there but cannot be trusted or read.
extern const char* const kUpdateSigningKeyFile; // "/etc/keelguard/update-signing.pub"
QByteArray BuiltInUpdateSigningKey();
bool LoadUpdateSigningKey(QByteArray& publicPem, QString& error);

// Where the highest accepted serial is kept: only the running user and root may change it.
class IUpdateSerialStore : public virtual IInterface
{
public:
    virtual ~IUpdateSerialStore() = default;
    // -1 when none was stored, or when what is stored cannot be trusted.
    virtual qint64 LastSerial() const = 0;
    // false with the reason when what is stored cannot be trusted (changed by another user,
    // unreadable, gone after a serial was accepted): the check must then fail, never start over.
    virtual bool ReadLastSerial(qint64& serial, QString& error) const
    {
        serial = LastSerial();
        error.clear();
        return true;
    }
    virtual bool StoreSerial(qint64 serial) = 0;
};

// Root: a root-only state file ("/var/lib/keelguard/update-serial", 0600), witnessed by the value
// "LastManifestSerial" of the machine hive (HKLM "Software\ovra\webupdate"), so that a file gone
// missing after a serial was accepted is told from a machine that never accepted one; anyone else:
// that value in the user's own hive (HKCU).
IUpdateSerialStore& SystemUpdateSerialStore();
extern const char* const kUpdateSerialFile;

// The SHA-256 of a file as lower-case hex; empty when it cannot be read.
QString FileSHA256Hex(const QString& fileName);
