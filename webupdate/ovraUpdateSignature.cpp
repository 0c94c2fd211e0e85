#include "webupdate/ovraUpdateSignature.h"

#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kUpdateSigningKeyFile = "/etc/keelguard/update-signing.pub";
const char* const kUpdateSerialFile = "/var/lib/keelguard/update-serial";

namespace {

const QByteArray kMagic = QByteArrayLiteral("KGSIG 1");
const QString kSerialKey = QStringLiteral("Software\\ovra\\webupdate");
const QString kSerialValue = QStringLiteral("LastManifestSerial");

struct TPKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TMdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TBioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TBio = std::unique_ptr<BIO, TBioFree>;

QString OpenSslError(const QString& what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return what + QStringLiteral(" (") + QString::fromLatin1(text) + QLatin1Char(')');
}

QByteArray BioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

TPKey ReadPublicKey(const QByteArray& pem)
{
    TBio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    TPKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

TPKey ReadPrivateKey(const QByteArray& pem)
{
    TBio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    TPKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

QString ExpiresText(const QDateTime& expires)
{
    return expires.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// A file another user could have written must not decide what this machine runs.
bool TrustedFile(const QString& fileName, QString& error)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(fileName).constData(), &info) != 0) {
        error = QStringLiteral("%1 cannot be read").arg(fileName);
        return false;
    }
    const bool ownerOk = info.st_uid == 0 || (kg::platform::HasPrivateRoot() && info.st_uid == ::geteuid());
    if (!S_ISREG(info.st_mode) || !ownerOk || (info.st_mode & 0022) != 0) {
        error = QStringLiteral("%1 must be a file owned by root and writable by nobody else (mode %2)")
                    .arg(fileName)
                    .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

class TSystemUpdateSerialStore final : public IUpdateSerialStore
{
public:
    qint64 LastSerial() const override
    {
        if (::geteuid() == 0) {
            const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSerialFile));
            QString error;
            if (!QFileInfo::exists(path) || !TrustedFile(path, error))
                return -1;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return -1;
            bool ok = false;
            const qint64 value = file.readAll().trimmed().toLongLong(&ok);
            return ok ? value : -1;
        }
        const QString text =
            RegistryReadString(HKEY_CURRENT_USER, kSerialKey, false, kSerialValue, QString());
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        return ok ? value : -1;
    }

    bool StoreSerial(qint64 serial) override
    {
        if (serial < LastSerial())
            return false;
        if (::geteuid() == 0) {
            const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSerialFile));
            if (!kg::platform::EnsureFolder(QFileInfo(path).absolutePath(), 0755))
                return false;
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(QByteArray::number(serial) + '\n');
            return file.commit();
        }
        // The user's own hive: written directly, never through the broker on another's behalf.
        return RegistryWriteString(HKEY_CURRENT_USER, kSerialKey, false, kSerialValue,
                                   QString::number(serial));
    }
};

} // namespace

QByteArray EnvelopeSignedText(const TSignatureEnvelope& envelope)
{
    return kMagic + "\nSerial: " + QByteArray::number(envelope.Serial) +
           "\nExpires: " + ExpiresText(envelope.Expires).toLatin1() +
           "\nManifest-SHA256: " + envelope.ManifestSHA256.toHex() + "\n";
}

QByteArray FormatSignatureEnvelope(const TSignatureEnvelope& envelope)
{
    return EnvelopeSignedText(envelope) + "Signature: " + envelope.Signature.toBase64() + "\n";
}

bool ParseSignatureEnvelope(const QByteArray& text, TSignatureEnvelope& envelope, QString& error)
{
    error = QStringLiteral("The update signature is not in a known format.");
    if (text.size() > 4096)
        return false;
    QList<QByteArray> lines = text.split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    if (lines.size() != 5 || lines[0] != kMagic)
        return false;
    const auto field = [&lines](int index, const char* name, QByteArray& value) {
        const QByteArray prefix = QByteArray(name) + ": ";
        if (!lines[index].startsWith(prefix))
            return false;
        value = lines[index].mid(prefix.size());
        return !value.isEmpty();
    };
    QByteArray serial, expires, digest, signature;
    if (!field(1, "Serial", serial) || !field(2, "Expires", expires) ||
        !field(3, "Manifest-SHA256", digest) || !field(4, "Signature", signature))
        return false;
    TSignatureEnvelope parsed;
    bool ok = false;
    parsed.Serial = serial.toLongLong(&ok);
    if (!ok || parsed.Serial < 0 || QByteArray::number(parsed.Serial) != serial)
        return false;
    parsed.Expires =
        QDateTime::fromString(QString::fromLatin1(expires), QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    parsed.Expires.setTimeSpec(Qt::UTC);
    if (!parsed.Expires.isValid())
        return false;
    parsed.ManifestSHA256 = QByteArray::fromHex(digest);
    if (parsed.ManifestSHA256.size() != 32 || parsed.ManifestSHA256.toHex() != digest)
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(signature, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64)
        return false;
    parsed.Signature = decoded.decoded;
    // The signed text is rebuilt from the fields; it must be the very text that came.
    if (EnvelopeSignedText(parsed) != lines.mid(0, 4).join('\n') + '\n')
        return false;
    envelope = parsed;
    error.clear();
    return true;
}

bool GenerateSigningKeyPair(QByteArray& privatePem, QByteArray& publicPem, QString& error)
{
    TPKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        error = OpenSslError(QStringLiteral("Cannot generate an Ed25519 key"));
        return false;
    }
    TBio privateBio(BIO_new(BIO_s_mem()));
    TBio publicBio(BIO_new(BIO_s_mem()));
    if (!privateBio || !publicBio ||
        PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        error = OpenSslError(QStringLiteral("Cannot write the key pair"));
        return false;
    }
    privatePem = BioBytes(privateBio.get());
    publicPem = BioBytes(publicBio.get());
    return true;
}

bool SignManifest(const QByteArray& privatePem, const QByteArray& manifest, qint64 serial,
                  const QDateTime& expires, QByteArray& envelopeText, QString& error)
{
    TPKey key = ReadPrivateKey(privatePem);
    if (!key) {
        error = OpenSslError(QStringLiteral("The private key is not an Ed25519 key in PEM form"));
        return false;
    }
    if (serial < 0 || !expires.isValid()) {
        error = QStringLiteral("The serial must be 0 or more and the expiry a valid time");
        return false;
    }
    TSignatureEnvelope envelope;
    envelope.Serial = serial;
    envelope.Expires = expires.toUTC();
    envelope.ManifestSHA256 = QCryptographicHash::hash(manifest, QCryptographicHash::Sha256);
    const QByteArray signedText = EnvelopeSignedText(envelope);
    TMdCtx ctx(EVP_MD_CTX_new());
    size_t length = 64;
    QByteArray signature(64, '\0');
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signedText.constData()),
                       static_cast<size_t>(signedText.size())) != 1 ||
        length != 64) {
        error = OpenSslError(QStringLiteral("Cannot sign the manifest"));
        return false;
    }
    envelope.Signature = signature;
    envelopeText = FormatSignatureEnvelope(envelope);
    return true;
}

bool VerifyManifestSignature(const QByteArray& publicPem, const QByteArray& manifest,
                             const QByteArray& envelopeText, const QDateTime& nowUtc, qint64 lastSerial,
                             qint64& serial, QString& error)
{
    if (envelopeText.isEmpty()) {
        error = QStringLiteral("The update signature is missing.");
        return false;
    }
    TSignatureEnvelope envelope;
    if (!ParseSignatureEnvelope(envelopeText, envelope, error))
        return false;
    TPKey key = ReadPublicKey(publicPem);
    if (!key) {
        error = OpenSslError(QStringLiteral("The publisher's key is not an Ed25519 public key."));
        return false;
    }
    const QByteArray signedText = EnvelopeSignedText(envelope);
    TMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(envelope.Signature.constData()),
                         static_cast<size_t>(envelope.Signature.size()),
                         reinterpret_cast<const unsigned char*>(signedText.constData()),
                         static_cast<size_t>(signedText.size())) != 1) {
        ERR_clear_error();
        error = QStringLiteral("The update signature is not valid: the manifest was not signed by the "
                               "product's publisher.");
        return false;
    }
    if (QCryptographicHash::hash(manifest, QCryptographicHash::Sha256) != envelope.ManifestSHA256) {
        error = QStringLiteral("The update manifest does not match its signature: it was changed after "
                               "signing.");
        return false;
    }
    if (nowUtc >= envelope.Expires) {
        error = QStringLiteral("The update signature expired on %1.").arg(ExpiresText(envelope.Expires));
        return false;
    }
    if (envelope.Serial < lastSerial) {
        error = QStringLiteral("The update manifest is older than one accepted before (serial %1, last "
                               "accepted %2): it may be a replay.")
                    .arg(envelope.Serial)
                    .arg(lastSerial);
        return false;
    }
    serial = envelope.Serial;
    error.clear();
    return true;
}

QByteArray BuiltInUpdateSigningKey()
{
    // The publisher's release key; its private half is kept by the publisher alone.
    return QByteArrayLiteral("-----BEGIN PUBLIC KEY-----\n"
                             "MCowBQYDK2VwAyEAGgCFEIGNM4soBEhlTXoaRck47rBjkX3BihmNjuMGRZw=\n"
                             "-----END PUBLIC KEY-----\n");
}

bool LoadUpdateSigningKey(QByteArray& publicPem, QString& error)
{
    const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSigningKeyFile));
    if (!QFileInfo::exists(path)) {
        publicPem = BuiltInUpdateSigningKey();
        return true;
    }
    if (!TrustedFile(path, error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    publicPem = file.read(16384);
    if (!ReadPublicKey(publicPem)) {
        ERR_clear_error();
        error = QStringLiteral("%1 does not hold an Ed25519 public key").arg(path);
        return false;
    }
    return true;
}

IUpdateSerialStore& SystemUpdateSerialStore()
{
    static TSystemUpdateSerialStore store;
    return store;
}

QString FileSHA256Hex(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}
