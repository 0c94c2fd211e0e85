/*
 * Reads and writes the update configuration file and turns it into the address of the update
 * manifest. OpenControlFileConfig sorts file bytes into plain XML, the sealed AES-256-GCM form or
 * the legacy DES form. LoadFromXml parses the result into the shared TImpl document, and
 * FindConfigControlFileURL walks Product, Partner and URL entries to pick an address.
 * ResolveControlFileURL runs that chain, first for the given partner and then for the generic one.
 * ControlFileURLWithLanguage, GetUpdateGroupID and ProbeControlFile (through
 * SelectControlFileGroup) then decide whether that address or a group's address is downloaded.
 */
#include "webupdate/ovraWebUpdateConfigXML.h"

#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "webupdate/ovraVersionCompare.h"
#include "webupdate/webupdateXML.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>

const char* const kControlFileConfigName = "ovraWUCFConfig.xml";
const char* const kDefaultControlFileURL = "https://download.keelguard.com/kg/4/control/ovrawebupdate2.xml";

namespace {

// Registry key and value name under HKEY_LOCAL_MACHINE where GetUpdateGroupID keeps the
// installation's group number.
const QString kGroupKey = QStringLiteral("Software\\ovra\\ovraUpdate");
const QString kGroupValue = QStringLiteral("WUGroupID");

// Lays the signature out least significant byte first, so a value of 0x11223344 becomes the bytes
// 44 33 22 11 in file order; the same four bytes open every signed file and begin the sealed
// form's authenticated data.
QByteArray SignatureBytes()
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((kControlFileConfigSignature >> (8 * i)) & 0xFF);
    return bytes;
}

// The sealed form's layout after the signature and its marker.
const QByteArray kSealedMarker = QByteArrayLiteral("KG2:");
// Byte counts of the sealed layout's fields; the header is salt, rounds and nonce, 16 + 4 + 12 =
// 32 bytes, and kKeySize is the AES-256 key length that PBKDF2 produces.
constexpr int kSaltSize = 16;
constexpr int kRoundsSize = 4;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;
// Files come from an installer; a larger count would only let a damaged file stall the tray
// (two million rounds took over ten seconds on a busy machine). The written count stays well
// below the cap, so it can still be raised.
constexpr quint32 kMinRounds = 1000;
// Both bounds are inclusive. Unseal refuses a stored count outside them before deriving any key,
// and EncryptControlFileConfig clamps requested counts into the same range, so whatever it writes
// can be read back.
constexpr quint32 kMaxRounds = 600000;

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Writes exactly kKeySize bytes into key, so the caller's buffer must hold 32; false when OpenSSL
// reports failure. The rounds cast to int cannot overflow within kMaxRounds.
bool DeriveKey(const QString& passphrase, const QByteArray& salt, quint32 rounds, unsigned char* key)
{
    const QByteArray secret = passphrase.toUtf8();
    return PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(),
                             reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(),
                             static_cast<int>(rounds), EVP_sha256(), kKeySize, key) == 1;
}

// Stores the count big-endian, so 200000 (0x00030D40) becomes 00 03 0D 40; RoundsOf reverses this
// and reads the first four bytes, which Unseal's length check guarantees exist.
QByteArray RoundsBytes(quint32 rounds)
{
    QByteArray bytes(kRoundsSize, '\0');
    for (int i = 0; i < kRoundsSize; ++i)
        bytes[i] = static_cast<char>((rounds >> (8 * (kRoundsSize - 1 - i))) & 0xFF);
    return bytes;
}

quint32 RoundsOf(const QByteArray& bytes)
{
    quint32 rounds = 0;
    for (int i = 0; i < kRoundsSize; ++i)
        rounds = (rounds << 8) | static_cast<unsigned char>(bytes[i]);
    return rounds;
}

// salt | rounds | nonce | ciphertext | tag; empty on failure.
QByteArray Seal(const QByteArray& plain, const QString& passphrase, quint32 rounds,
                const QByteArray& aadPrefix)
{
    // A fresh random salt and nonce on every call make two seals of the same text differ; if the
    // random source fails, the result is empty rather than weaker.
    QByteArray salt(kSaltSize, '\0');
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1 ||
        RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1)
        return {};
    unsigned char key[kKeySize];
    if (!DeriveKey(passphrase, salt, rounds, key))
        return {};
    // The header is stored in the clear but is also authenticated after aadPrefix, so changing the
    // salt, rounds, nonce, signature or marker makes the tag check in Unseal fail.
    const QByteArray header = salt + RoundsBytes(rounds) + nonce;
    const QByteArray aad = aadPrefix + header;
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM output is as long as its input; the 16 spare bytes only give EncryptFinal_ex room, and
    // the buffer is trimmed to the real length below.
    QByteArray cipher(plain.size() + 16, '\0');
    QByteArray tag(kTagSize, '\0');
    int written = 0;
    int last = 0;
    int ignored = 0;
    // The chain stops at the first failing step. The update with a null output feeds only the
    // authenticated data and has to come before the plaintext update; the tag can be fetched only
    // after the final step.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key,
                           reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &ignored,
                          reinterpret_cast<const unsigned char*>(aad.constData()), aad.size()) == 1 &&
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + written,
                            &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
    // The derived key is wiped on the failure path and the success path alike before returning.
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return {};
    cipher.resize(written + last);
    // For a 100-byte document this returns 32 header bytes, 100 ciphertext bytes and 16 tag bytes,
    // 148 in all.
    return header + cipher + tag;
}

bool Unseal(const QByteArray& sealed, const QString& passphrase, const QByteArray& aadPrefix,
            QByteArray& plain)
{
    constexpr int kHeaderSize = kSaltSize + kRoundsSize + kNonceSize;
    // The smallest acceptable input is 48 bytes (header plus tag), which is an empty ciphertext;
    // anything shorter is refused before any field is read.
    if (sealed.size() < kHeaderSize + kTagSize)
        return false;
    const QByteArray salt = sealed.left(kSaltSize);
    const quint32 rounds = RoundsOf(sealed.mid(kSaltSize, kRoundsSize));
    // The count is checked before DeriveKey, so a damaged field cannot start a derivation of
    // billions of rounds.
    if (rounds < kMinRounds || rounds > kMaxRounds)
        return false;
    const QByteArray nonce = sealed.mid(kSaltSize + kRoundsSize, kNonceSize);
    // The authenticated data must be rebuilt byte for byte as Seal built it: the caller's prefix
    // followed by the header exactly as stored.
    const QByteArray aad = aadPrefix + sealed.left(kHeaderSize);
    const QByteArray cipher = sealed.mid(kHeaderSize, sealed.size() - kHeaderSize - kTagSize);
    QByteArray tag = sealed.right(kTagSize);
    unsigned char key[kKeySize];
    if (!DeriveKey(passphrase, salt, rounds, key))
        return false;
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray output(cipher.size() + 16, '\0');
    int written = 0;
    int last = 0;
    int ignored = 0;
    // The expected tag is set after the ciphertext and before DecryptFinal_ex, which then fails on
    // any mismatch; a wrong passphrase and an altered byte both end here as false.
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key,
                           reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &ignored,
                          reinterpret_cast<const unsigned char*>(aad.constData()), aad.size()) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size()) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                            &last) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return false;
    output.resize(written + last);
    // plain is assigned only on success, so a refused input leaves the caller's buffer as it was.
    plain = output;
    return true;
}

// The DES key is the first 8 bytes of the passphrase's SHA-256 digest with odd parity set on each
// byte, matching the legacy form described for readers of old files.
DES_key_schedule KeyScheduleFor(const QString& passphrase)
{
    const QByteArray digest = QCryptographicHash::hash(passphrase.toUtf8(), QCryptographicHash::Sha256);
    DES_cblock key;
    std::memcpy(key, digest.constData(), sizeof(key));
    DES_set_odd_parity(&key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    return schedule;
}

// Each 8-byte block is processed independently in ECB mode in the given direction; bytes past the
// last whole block would stay zero, but OpenLegacy passes only multiples of 8.
QByteArray DesEcb(const QByteArray& input, const QString& passphrase, int direction)
{
    DES_key_schedule schedule = KeyScheduleFor(passphrase);
    QByteArray output(input.size(), '\0');
    for (int offset = 0; offset + 8 <= input.size(); offset += 8) {
        DES_cblock in;
        DES_cblock out;
        std::memcpy(in, input.constData() + offset, sizeof(in));
        DES_ecb_encrypt(&in, &out, &schedule, direction);
        std::memcpy(output.data() + offset, out, sizeof(out));
    }
    return output;
}

// A missing attribute reads as an empty string, which FindConfigControlFileURL treats as an unset
// bound or an empty identifier.
QString Attribute(const pugi::xml_node& node, const char* name)
{
    return QString::fromUtf8(node.attribute(name).value());
}

bool SameText(const QString& left, const QString& right)
{
    return left.compare(right, Qt::CaseInsensitive) == 0;
}

// Element names compare case-insensitively here, so "controlfileconfig" is accepted as the root.
bool SameName(const pugi::xml_node& node, const char* name)
{
    return SameText(QString::fromUtf8(node.name()), QString::fromLatin1(name));
}

// Missing or unreadable reads as true; "false" and "0" are the only ways to say no.
bool SubscriptionFlag(const QString& value)
{
    const QString text = value.trimmed();
    if (SameText(text, QStringLiteral("false")))
        return false;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return !(ok && number == 0);
}

// The minimum is inclusive and the maximum exclusive, so with 5.0 and 6.0 the version 5.0 matches
// and 6.0 does not. Empty bounds are widened to the full range, and any EConvertError while
// comparing makes the entry not match.
bool VersionInRange(const QString& version, QString minimum, QString maximum)
{
    if (minimum.isEmpty())
        minimum = QStringLiteral("0.0.0.0");
    if (maximum.isEmpty())
        maximum = QStringLiteral("32766.32766.32766.32766");
    try {
        return CompareVersionStrings(minimum, version) <= 0 && CompareVersionStrings(version, maximum) < 0;
    } catch (const EConvertError&) {
        return false;
    }
}

// The text of the element, or of its CDATA child.
QString ElementText(const pugi::xml_node& node)
{
    // Only the first text or CDATA child counts, trimmed; an element with no text child yields an
    // empty string.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            return QString::fromUtf8(child.value()).trimmed();
    }
    return QString();
}

} // namespace

QByteArray EncryptControlFileConfig(const QByteArray& xml, const QString& passphrase, quint32 rounds)
{
    // The same prefix is written in the clear at the start of the file and authenticated inside
    // the seal, so OpenControlFileConfig must pass identical bytes when opening.
    const QByteArray prefix = SignatureBytes() + kSealedMarker;
    const QByteArray sealed = Seal(xml, passphrase, std::clamp(rounds, kMinRounds, kMaxRounds), prefix);
    if (sealed.isEmpty())
        return {};
    // Only the sealed bytes are Base64-encoded after the prefix; any failure in Seal gives an
    // empty result instead of a partial file.
    return prefix + sealed.toBase64();
}

namespace {

// The old form has no integrity: its padding holds by chance for about one wrong passphrase
// in 256, so the text must also be a configuration document.
bool OpenLegacy(const QByteArray& body, const QString& passphrase, QByteArray& xml)
{
    // Base64 is decoded strictly after trimming whitespace, and the result must be a non-empty
    // whole number of DES blocks before any decryption.
    const auto decoded =
        QByteArray::fromBase64Encoding(body.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() % 8 != 0)
        return false;
    QByteArray plain = DesEcb(decoded.decoded, passphrase, DES_DECRYPT);
    // PKCS#7 check: the last byte n must be 1 to 8 and so must each of the final n bytes. A block
    // ending 03 03 03 loses three bytes; one ending 03 02 03 is refused.
    const int padding = static_cast<unsigned char>(plain.back());
    if (padding < 1 || padding > 8)
        return false;
    for (int i = plain.size() - padding; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != padding)
            return false;
    }
    plain.chop(padding);
    // A full parse on a throwaway object stands in for the missing integrity check; LoadFromFile
    // parses the returned text once more afterwards.
    TovraControlFileConfig check;
    if (!check.LoadFromXml(plain))
        return false;
    xml = plain;
    return true;
}

} // namespace

TControlFileContainer OpenControlFileConfig(const QByteArray& fileData, const QString& passphrase,
                                            QByteArray& xml)
{
    // Size comes first. LoadFromFile reads one byte more than the limit so that an oversized file
    // reaches this check and is refused.
    if (fileData.size() > kMaxControlFileConfigSize)
        return TControlFileContainer::cfcRefused;
    const QByteArray signature = SignatureBytes();
    // Unsigned bytes pass through unchanged as plain, even when they are not XML; LoadFromXml
    // judges them later.
    if (!fileData.startsWith(signature)) {
        xml = fileData;
        return TControlFileContainer::cfcPlain;
    }
    const QByteArray body = fileData.mid(signature.size());
    // Once the marker is present, any decoding or authentication failure is final; such a body is
    // never retried as the legacy form.
    if (body.startsWith(kSealedMarker)) {
        const auto decoded = QByteArray::fromBase64Encoding(body.mid(kSealedMarker.size()).trimmed(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        QByteArray plain;
        if (!decoded || !Unseal(decoded.decoded, passphrase, signature + kSealedMarker, plain))
            return TControlFileContainer::cfcRefused;
        xml = plain;
        return TControlFileContainer::cfcSealed;
    }
    // Any other signed body is tried as the legacy DES form.
    return OpenLegacy(body, passphrase, xml) ? TControlFileContainer::cfcLegacy
                                             : TControlFileContainer::cfcRefused;
}

// Plain, sealed and legacy files all count as success here.
bool DecryptControlFileConfig(const QByteArray& fileData, const QString& passphrase, QByteArray& xml)
{
    return OpenControlFileConfig(fileData, passphrase, xml) != TControlFileContainer::cfcRefused;
}

// ---------------------------------------------------------------------------------------------

struct TovraControlFileConfig::TImpl
{
    // Document holds the parsed tree. Loaded becomes true only at the end of a successful
    // LoadFromXml, and both load methods clear it first, so a failed load never leaves an earlier
    // configuration in use.
    pugi::xml_document Document;
    bool Loaded = false;
};

TovraControlFileConfig::TovraControlFileConfig() : fImpl(std::make_unique<TImpl>()) {}

TovraControlFileConfig::~TovraControlFileConfig() = default;

bool TovraControlFileConfig::Loaded() const
{
    return fImpl->Loaded;
}

bool TovraControlFileConfig::LoadFromXml(const QByteArray& xml)
{
    fImpl->Loaded = false;
    fImpl->Document.reset();
    // A quick search for the closing root tag rejects unrelated text before parsing. It tries a
    // byte match first, then a case-insensitive match on the UTF-8 decoding.
    if (!xml.contains("</ControlFileConfig>") &&
        !QString::fromUtf8(xml).contains(QStringLiteral("</ControlFileConfig>"), Qt::CaseInsensitive))
        return false;
    // Parses with pugixml's default options; any parse error leaves nothing loaded.
    if (!fImpl->Document.load_buffer(xml.constData(), static_cast<size_t>(xml.size())))
        return false;
    if (!SameName(fImpl->Document.document_element(), "ControlFileConfig"))
        return false;
    fImpl->Loaded = true;
    return true;
}

bool TovraControlFileConfig::LoadFromFile(const QString& fileName, const QString& passphrase)
{
    fImpl->Loaded = false;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Reads at most one byte over the limit, which is enough for OpenControlFileConfig to tell
    // that the file is too large.
    const QByteArray data = file.read(kMaxControlFileConfigSize + 1);
    QByteArray xml;
    if (!DecryptControlFileConfig(data, passphrase, xml))
        return false;
    return LoadFromXml(xml);
}

bool TovraControlFileConfig::FindConfigControlFileURL(const QString& productID, const QString& partnerID,
                                                      const QString& languageCode,
                                                      const QString& productVersion, QString& url) const
{
    // url is cleared first, so every false return leaves it empty.
    url.clear();
    if (!fImpl->Loaded)
        return false;
    const pugi::xml_node root = fImpl->Document.document_element();
    pugi::xml_node product;
    // The first Product whose GUID matches wins, comparing case-insensitively; the element names
    // Product, Partner and URL are matched by pugixml exactly as written, unlike the root name.
    for (pugi::xml_node node : root.children("Product")) {
        if (SameText(Attribute(node, "GUID"), productID)) {
            product = node;
            break;
        }
    }
    if (!product)
        return false;
    for (pugi::xml_node partner : product.children("Partner")) {
        // A partner must match both GUID and Locale; an empty partnerID matches a Partner whose
        // GUID is empty or missing.
        if (!SameText(Attribute(partner, "GUID"), partnerID) ||
            !SameText(Attribute(partner, "Locale"), languageCode))
            continue;
        // The first partner that matches decides; later partners are not tried.
        for (pugi::xml_node entry : partner.children("URL")) {
            // Within the chosen partner, the first URL entry in document order whose version range
            // holds and whose subscription flag reads as true supplies the address.
            if (VersionInRange(productVersion, Attribute(entry, "MinVersion"),
                               Attribute(entry, "MaxVersion")) &&
                SubscriptionFlag(Attribute(entry, "IsSubscription"))) {
                url = ElementText(entry);
                return true;
            }
        }
        return false;
    }
    return false;
}

bool ResolveControlFileURL(const QString& configFileName, const QString& productID, const QString& partnerID,
                           const QString& languageCode, const QString& productVersion, QString& url,
                           const QString& passphrase)
{
    TovraControlFileConfig config;
    if (!config.LoadFromFile(configFileName, passphrase))
        return false;
    if (config.FindConfigControlFileURL(productID, partnerID, languageCode, productVersion, url))
        return true;
    // The fallback to the generic partner runs whenever the specific search returns false,
    // including when the partner exists but none of its entries matched.
    return config.FindConfigControlFileURL(productID, QString(), languageCode, productVersion, url);
}

QString ControlFileURLWithLanguage(const QString& url, int languageIndex, const QString& languageCode)
{
    // Index 0, an unparsable address and an address without a host are all returned unchanged.
    if (languageIndex == 0)
        return url;
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return url;
    QString result = parsed.scheme() + QStringLiteral("://") + parsed.host(QUrl::FullyEncoded);
    if (parsed.port() != -1)
        result += QLatin1Char(':') + QString::number(parsed.port());
    result += QLatin1Char('/') + languageCode.toLower();
    result += parsed.path(QUrl::FullyEncoded);
    if (parsed.hasQuery())
        result += QLatin1Char('?') + parsed.query(QUrl::FullyEncoded);
    return result;
}

int GetUpdateGroupID(const std::function<int()>& draw)
{
    // A stored value is reused only when it lies in 0..99; an unreadable value reads as -1 and is
    // replaced.
    if (RegistryValueExists(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue)) {
        const qint32 stored = RegistryReadInteger(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue, -1);
        if (stored >= 0 && stored <= 99)
            return stored;
    }
    // draw lets callers supply the number; by default it is uniform over 0..99. The new value is
    // written back, and a failed write returns -1 whatever was drawn.
    const int group = draw ? draw() : static_cast<int>(QRandomGenerator::global()->bounded(100));
    if (!RegistryWriteInteger(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue, group))
        return -1;
    return group;
}

TControlFileAnswer SelectControlFileGroup(bool probeFailed, const QByteArray& answer, int groupID,
                                          QString& groupURL)
{
    groupURL.clear();
    // With no answer at all, the control-file address itself is downloaded.
    if (probeFailed)
        return TControlFileAnswer::cfaManifest;
    pugi::xml_document document;
    if (!document.load_buffer(answer.constData(), static_cast<size_t>(answer.size())))
        return TControlFileAnswer::cfaNone;
    const pugi::xml_node root = document.document_element();
    if (SameName(root, "Products"))
        return TControlFileAnswer::cfaManifest;
    // A negative group number, as GetUpdateGroupID returns when it cannot store one, never selects
    // a group.
    if (!SameName(root, "WUGroups") || groupID < 0)
        return TControlFileAnswer::cfaNone;
    // The first Group whose range holds the number wins. MinID is inclusive and MaxID exclusive,
    // so 0 and 50 cover groups 0 to 49. Groups missing either attribute, a URL child or a readable
    // number are skipped.
    for (pugi::xml_node group = root.first_child(); group; group = group.next_sibling()) {
        if (group.type() != pugi::node_element || !SameName(group, "Group"))
            continue;
        const pugi::xml_attribute minID = group.attribute("MinID");
        const pugi::xml_attribute maxID = group.attribute("MaxID");
        pugi::xml_node urlNode;
        for (pugi::xml_node child : group.children()) {
            if (child.type() == pugi::node_element && SameName(child, "URL")) {
                urlNode = child;
                break;
            }
        }
        if (!minID || !maxID || !urlNode)
            continue;
        bool minOk = false;
        bool maxOk = false;
        const int minimum = QString::fromUtf8(minID.value()).trimmed().toInt(&minOk);
        const int maximum = QString::fromUtf8(maxID.value()).trimmed().toInt(&maxOk);
        if (minOk && maxOk && minimum <= groupID && maximum > groupID) {
            groupURL = ElementText(urlNode);
            return TControlFileAnswer::cfaGroup;
        }
    }
    return TControlFileAnswer::cfaNone;
}

TControlFileAnswer ProbeControlFile(const QString& controlFileURL, int groupID,
                                    const TovraProxySettings& proxy, QString& manifestURL,
                                    IHttpClient* client, QString* failure, int deadlineMs)
{
    // A client is created only when none is given, and it is destroyed when this function returns.
    std::unique_ptr<IHttpClient> own;
    if (!client) {
        own = CreateHttpClient();
        client = own.get();
    }
    client->SetProxy(proxy);
    THttpRequest request;
    request.Method = THttpMethod::hmPost;
    request.Url = controlFileURL;
    request.ReadTimeoutMs = 2000;
    request.DeadlineMs = deadlineMs > 0 ? deadlineMs : TTransferLimits().DeadlineMs(kMaxManifestSize);
    request.MaxBodyBytes = kMaxManifestSize;
    QByteArray answer;
    bool tooLarge = false;
    THttpHandlers handlers;
    // Returning false stops the transfer as soon as the collected answer would exceed
    // kMaxManifestSize.
    handlers.OnData = [&answer, &tooLarge](const char* data, qint64 size) {
        if (answer.size() + size > kMaxManifestSize) {
            tooLarge = true;
            return false;
        }
        answer.append(data, static_cast<int>(size));
        return true;
    };
    bool failed = false;
    // A too-large answer is handled apart from other HTTP errors, which only set failed;
    // SelectControlFileGroup then falls back to downloading the control-file address.
    try {
        client->Execute(request, handlers);
    } catch (const EHttpTooLarge&) {
        tooLarge = true;
    } catch (const EHttpError&) {
        failed = true;
    }
    // failure is cleared on every path and filled only for the too-large case.
    if (failure)
        failure->clear();
    if (tooLarge) {
        // Neither a manifest nor a group document is this large; nothing is downloaded.
        const QString reason = QStringLiteral("The control file answer from %1 is larger than %2 bytes")
                                   .arg(HostOfUrl(controlFileURL))
                                   .arg(kMaxManifestSize);
        LogTrace(reason);
        if (failure)
            *failure = reason;
        manifestURL.clear();
        return TControlFileAnswer::cfaNone;
    }
    QString groupURL;
    const TControlFileAnswer choice = SelectControlFileGroup(failed, answer, groupID, groupURL);
    // The address to download follows the choice: the probed address for cfaManifest, the group's
    // address for cfaGroup, and empty for cfaNone.
    manifestURL = choice == TControlFileAnswer::cfaManifest ? controlFileURL
                  : choice == TControlFileAnswer::cfaGroup  ? groupURL
                                                            : QString();
    return choice;
}
