/*
 * Signs and verifies update manifests with Ed25519 through OpenSSL, using a five-line text
 * envelope: a magic line, a serial, an expiry, the manifest's SHA-256 and a signature over the
 * first four lines. SignManifest, ParseSignatureEnvelope and VerifyManifestSignature all rebuild
 * the signed text with EnvelopeSignedText, so the two sides agree byte for byte. The publisher's
 * key comes from a machine file read through ReadTrustedFile, or from the built-in key when that
 * file does not exist. VerifyManifestSignature takes the last accepted serial as input and returns
 * the envelope's serial, which the serial store can then record with StoreSerial.
 */
#include "webupdate/ovraUpdateSignature.h"

#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "platform/SafeFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

// LoadUpdateSigningKey passes this path through MachinePath before reading it; when the file does
// not exist, BuiltInUpdateSigningKey is used instead.
const char* const kUpdateSigningKeyFile = "/etc/keelguard/update-signing.pub";
// Root's last accepted serial as decimal text followed by a newline; at most 64 bytes of it are
// read back.
const char* const kUpdateSerialFile = "/var/lib/keelguard/update-serial";

namespace {

// The first line of every envelope, compared exactly, with no trimming.
const QByteArray kMagic = QByteArrayLiteral("KGSIG 1");
// In the machine hive this value is root's witness copy of the serial; in the user hive it is a
// non-root process's only copy.
const QString kSerialKey = QStringLiteral("Software\\ovra\\webupdate");
const QString kSerialValue = QStringLiteral("LastManifestSerial");

// Deleters for the unique_ptr aliases below, so OpenSSL objects are freed on every early return.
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

// Takes the oldest queued OpenSSL error and empties the queue, so a later call cannot report a
// stale error; with nothing queued, only the plain description is returned.
QString OpenSslError(const QString& what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    // ERR_error_string_n truncates longer texts to fit these 256 bytes and terminates them.
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return what + QStringLiteral(" (") + QString::fromLatin1(text) + QLatin1Char(')');
}

// A memory BIO with nothing written to it yields an empty array.
QByteArray BioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

// Null both for text that is not a PEM public key and for any key type other than Ed25519.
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

// The same type check for private keys; no passphrase is supplied to the PEM reader.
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

// Whole seconds only: milliseconds are dropped, so an expiry round-trips through the envelope to
// the second.
QString ExpiresText(const QDateTime& expires)
{
    return expires.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// Root always qualifies; the effective user qualifies as well, but only inside a private root.
bool OwnerIsTrusted(uid_t uid)
{
    return uid == 0 || (kg::platform::HasPrivateRoot() && uid == ::geteuid());
}

// Whoever may write to a folder above a file may put another file in its place: every folder
// from the file's up to "/" (inside a private root: up to the root) must be a real folder of
// root's that no one else may write to (a sticky folder of root's is fine).
QString FoldersAboveProblem(const QString& fileName)
{
    // The walk stops at the private root when there is one, otherwise at "/".
    const QString top = kg::platform::HasPrivateRoot() ? kg::platform::PrivateRoot() : QStringLiteral("/");
    QString folder = QFileInfo(fileName).absolutePath();
    // The walk is bounded at 64 levels; deeper nesting is reported as a problem rather than
    // accepted.
    for (int depth = 0; depth < 64; ++depth) {
        struct stat info = {};
        // lstat, so a symbolic link among the folders fails the S_ISDIR test instead of being
        // followed.
        if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
            return QStringLiteral("the folder %1 cannot be examined").arg(folder);
        if (!S_ISDIR(info.st_mode))
            return QStringLiteral("%1 is %2, not a folder")
                .arg(folder, kg::platform::DescribeFileType(info.st_mode));
        // The sticky bit excuses write bits only on a root-owned folder: mode 1777 owned by root
        // passes, while mode 0775 fails because 0775 & 0022 leaves the group write bit 0020.
        const bool sticky = (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
        if (!OwnerIsTrusted(info.st_uid) || ((info.st_mode & 0022) != 0 && !sticky))
            return QStringLiteral("the folder %1 may be changed by others (owner %2, mode %3)")
                .arg(folder)
                .arg(info.st_uid)
                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        // This test runs only after the folder has passed its own checks, so the top folder is
        // examined too; the absolutePath of "/" is "/", so the "/" test ends the walk.
        if (folder == top || folder == QLatin1String("/") || folder.isEmpty())
            return QString();
        // One level up: the absolutePath of a folder is its parent.
        folder = QFileInfo(folder).absolutePath();
    }
    return QStringLiteral("the folders above %1 nest too deeply").arg(fileName);
}

// Missing is kept apart from refused, so a caller can fall back to a default only when the file is
// absent.
enum class TTrustedRead
{
    trRead,
    trMissing,
    trRefused
};

// Reads a file that decides what this machine accepts: opened once without following a link,
// and judged by what that descriptor is (a regular file of root's that no one else may write,
// in folders no one else may change), never by a second look at the name.
TTrustedRead ReadTrustedFile(const QString& fileName, qint64 maxBytes, QByteArray& data, QString& error)
{
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP; O_NONBLOCK keeps the
    // open from waiting on a FIFO, which the S_ISREG test then refuses.
    const int fd =
        ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // ENOENT alone counts as missing; every other open failure is a refusal, with the reason in
    // error.
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return TTrustedRead::trMissing;
        error = code == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(fileName)
                              : QStringLiteral("%1 cannot be opened: %2")
                                    .arg(fileName, QString::fromLocal8Bit(std::strerror(code)));
        return TTrustedRead::trRefused;
    }
    struct stat info = {};
    QString problem;
    // The checks run in order and the first failing one sets the message; the file checks use
    // fstat on the already opened descriptor.
    if (::fstat(fd, &info) != 0)
        problem = QStringLiteral("%1 cannot be examined").arg(fileName);
    else if (!S_ISREG(info.st_mode))
        problem = QStringLiteral("%1 is %2, not a file")
                      .arg(fileName, kg::platform::DescribeFileType(info.st_mode));
    else if (!OwnerIsTrusted(info.st_uid) || (info.st_mode & 0022) != 0)
        problem =
            QStringLiteral("%1 must be a file owned by root and writable by nobody else (owner %2, mode %3)")
                .arg(fileName)
                .arg(info.st_uid)
                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else if (info.st_size > maxBytes)
        problem = QStringLiteral("%1 is larger than %2 bytes").arg(fileName).arg(maxBytes);
    else if (const QString above = FoldersAboveProblem(fileName); !above.isEmpty())
        problem = QStringLiteral("%1 cannot be trusted: %2").arg(fileName, above);
    // The size is checked again while reading, because st_size is only the size at fstat time; the
    // loop stops once more than maxBytes have arrived. A read error other than EINTR ends the loop
    // the same way end of file does.
    if (problem.isEmpty()) {
        data.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            data.append(buffer, static_cast<int>(got));
            if (data.size() > maxBytes) {
                problem = QStringLiteral("%1 is larger than %2 bytes").arg(fileName).arg(maxBytes);
                break;
            }
        }
    }
    ::close(fd);
    // Any problem means refusal; data may then hold bytes read before the limit was passed.
    if (!problem.isEmpty()) {
        error = problem;
        return TTrustedRead::trRefused;
    }
    return TTrustedRead::trRead;
}

// The machine's serial store: root keeps its serial in a state file, with a registry witness in
// the machine hive; any other user keeps it only in its own user hive.
class TSystemUpdateSerialStore final : public IUpdateSerialStore
{
public:
    // A read error yields -1, the same value as no serial at all.
    qint64 LastSerial() const override
    {
        qint64 serial = -1;
        QString error;
        return ReadLastSerial(serial, error) ? serial : -1;
    }

    // Root's serial lives in its state file and, as a witness that one was ever accepted, in the
    // machine hive: a missing file is a fresh start only when the hive has no serial either.
    bool ReadLastSerial(qint64& serial, QString& error) const override
    {
        serial = -1;
        // A non-root process reads only its user hive; an absent value is a fresh start, returning
        // true with -1.
        if (::geteuid() != 0) {
            if (!RegistryValueExists(HKEY_CURRENT_USER, kSerialKey, false, kSerialValue))
                return true;
            const QString text =
                RegistryReadString(HKEY_CURRENT_USER, kSerialKey, false, kSerialValue, QString());
            bool ok = false;
            serial = text.toLongLong(&ok);
            // Negative or non-numeric text is refused rather than treated as no serial.
            if (!ok || serial < 0) {
                serial = -1;
                error =
                    QStringLiteral("the value %1 of the user's settings is not a serial").arg(kSerialValue);
                return false;
            }
            return true;
        }
        const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSerialFile));
        // The witness is read first, so that a missing file can be told apart from a first run.
        const bool witnessed = RegistryValueExists(HKEY_LOCAL_MACHINE, kSerialKey, false, kSerialValue);
        bool witnessOk = false;
        // The witness counts as present whenever the value exists, even when its text is not a
        // number; only the message and the final comparison use the number itself.
        const qint64 witness =
            RegistryReadString(HKEY_LOCAL_MACHINE, kSerialKey, false, kSerialValue, QString())
                .toLongLong(&witnessOk);
        QByteArray data;
        // The 64-byte cap leaves ample room for a decimal qint64 and its newline.
        switch (ReadTrustedFile(path, 64, data, error)) {
        case TTrustedRead::trMissing:
            if (!witnessed)
                return true;
            error = QStringLiteral("%1 is missing, but serial %2 was accepted before")
                        .arg(path, witnessOk ? QString::number(witness) : QStringLiteral("(unknown)"));
            return false;
        case TTrustedRead::trRefused:
            return false;
        case TTrustedRead::trRead:
            break;
        }
        bool ok = false;
        const QByteArray text = data.trimmed();
        serial = text.toLongLong(&ok);
        // toLongLong accepts a leading plus sign, so it is refused here: "+5" fails, while "5"
        // followed by a newline passes after trimming.
        if (!ok || serial < 0 || text.startsWith('+')) {
            serial = -1;
            error = QStringLiteral("%1 does not hold a serial").arg(path);
            return false;
        }
        // A file lower than the witness is refused: file 7 with witness 9 fails, while file 9 with
        // witness 7 is accepted.
        if (witnessed && witnessOk && witness > serial) {
            error = QStringLiteral("%1 holds %2, but serial %3 was accepted before")
                        .arg(path)
                        .arg(serial)
                        .arg(witness);
            serial = -1;
            return false;
        }
        return true;
    }

    // Refuses to lower the serial and refuses while the current one cannot be read; an equal
    // serial is written again.
    bool StoreSerial(qint64 serial) override
    {
        qint64 last = -1;
        QString error;
        if (!ReadLastSerial(last, error) || serial < last)
            return false;
        if (::geteuid() == 0) {
            const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSerialFile));
            // The folder is created with mode 0755 and the file with 0600. The file is written
            // before the witness, a non-empty result from WriteFileSafely counts as failure, and a
            // failed file write leaves the witness unchanged.
            if (!kg::platform::EnsureFolder(QFileInfo(path).absolutePath(), 0755))
                return false;
            if (!kg::platform::WriteFileSafely(path, QByteArray::number(serial) + '\n', 0600).isEmpty())
                return false;
            return RegistryWriteString(HKEY_LOCAL_MACHINE, kSerialKey, false, kSerialValue,
                                       QString::number(serial));
        }
        // The user's own hive: written directly, never through the broker on another's behalf.
        return RegistryWriteString(HKEY_CURRENT_USER, kSerialKey, false, kSerialValue,
                                   QString::number(serial));
    }
};

} // namespace

// The signed bytes are four newline-terminated lines: the magic, the serial in decimal, the expiry
// in ExpiresText form and the digest as 64 lowercase hex digits.
QByteArray EnvelopeSignedText(const TSignatureEnvelope& envelope)
{
    return kMagic + "\nSerial: " + QByteArray::number(envelope.Serial) +
           "\nExpires: " + ExpiresText(envelope.Expires).toLatin1() +
           "\nManifest-SHA256: " + envelope.ManifestSHA256.toHex() + "\n";
}

// Adds the fifth line, holding the 64-byte signature in standard base64 (88 characters with
// padding).
QByteArray FormatSignatureEnvelope(const TSignatureEnvelope& envelope)
{
    return EnvelopeSignedText(envelope) + "Signature: " + envelope.Signature.toBase64() + "\n";
}

bool ParseSignatureEnvelope(const QByteArray& text, TSignatureEnvelope& envelope, QString& error)
{
    // The error is set up front so that every early false carries it; it is cleared only on
    // success.
    error = QStringLiteral("The update signature is not in a known format.");
    // Text over 4096 bytes is refused before it is split.
    if (text.size() > 4096)
        return false;
    QList<QByteArray> lines = text.split('\n');
    // Trailing blank lines are dropped, so a final newline is allowed; what remains must be
    // exactly five lines.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    if (lines.size() != 5 || lines[0] != kMagic)
        return false;
    // A value must follow "Name: " exactly and must not be empty; it is not trimmed.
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
    // The round-trip test rejects leading zeros, signs and spaces: "007" parses to 7 but prints as
    // "7".
    if (!ok || parsed.Serial < 0 || QByteArray::number(parsed.Serial) != serial)
        return false;
    // fromString yields local time; setTimeSpec then reads the same clock fields as UTC, and an
    // unparsable text stays invalid for the check that follows.
    parsed.Expires =
        QDateTime::fromString(QString::fromLatin1(expires), QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    parsed.Expires.setTimeSpec(Qt::UTC);
    if (!parsed.Expires.isValid())
        return false;
    parsed.ManifestSHA256 = QByteArray::fromHex(digest);
    // The round trip also rejects uppercase hex and any stray characters, because fromHex skips
    // invalid characters and toHex writes lowercase.
    if (parsed.ManifestSHA256.size() != 32 || parsed.ManifestSHA256.toHex() != digest)
        return false;
    // Malformed base64 is refused outright, and the decoded signature must be exactly 64 bytes.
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

// Both keys are written as unencrypted PEM, since no cipher is given.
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
    // The key is checked before the other arguments, so a bad key is reported even when the serial
    // or expiry is also wrong.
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
    // Stored in UTC; the signed text keeps only whole seconds of it.
    envelope.Expires = expires.toUTC();
    envelope.ManifestSHA256 = QCryptographicHash::hash(manifest, QCryptographicHash::Sha256);
    const QByteArray signedText = EnvelopeSignedText(envelope);
    TMdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the whole message in one EVP_DigestSign call with no separate digest, and the
    // length must come back as 64.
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

// Checks run in order: format, key, signature over the rebuilt text, manifest digest, expiry,
// serial. The first failure sets error and leaves serial unchanged; on success serial receives the
// envelope's serial.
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
        // Clears the OpenSSL error queue, so the fixed message replaces those errors and none of
        // them reaches a later OpenSslError.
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
    // The expiry is exclusive: at the exact second of expiry the signature is already refused.
    if (nowUtc >= envelope.Expires) {
        error = QStringLiteral("The update signature expired on %1.").arg(ExpiresText(envelope.Expires));
        return false;
    }
    // An equal serial passes, so the same manifest can be verified again; only a lower one is
    // refused. With a last serial of 12, an envelope with 12 passes and one with 11 fails.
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

// Fails only when the file is refused or does not hold an Ed25519 public key; the file's PEM text
// is returned exactly as read.
bool LoadUpdateSigningKey(QByteArray& publicPem, QString& error)
{
    const QString path = kg::platform::MachinePath(QString::fromLatin1(kUpdateSigningKeyFile));
    QByteArray data;
    // Key files larger than 16384 bytes are refused.
    switch (ReadTrustedFile(path, 16384, data, error)) {
    case TTrustedRead::trMissing:
        publicPem = BuiltInUpdateSigningKey();
        return true;
    case TTrustedRead::trRefused:
        return false;
    case TTrustedRead::trRead:
        break;
    }
    if (!ReadPublicKey(data)) {
        ERR_clear_error();
        error = QStringLiteral("%1 does not hold an Ed25519 public key").arg(path);
        return false;
    }
    publicPem = data;
    return true;
}

// A function-local static, so there is one store per process, created on the first call.
IUpdateSerialStore& SystemUpdateSerialStore()
{
    static TSystemUpdateSerialStore store;
    return store;
}

// Empty text when the file cannot be opened or read; otherwise 64 lowercase hex digits.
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
