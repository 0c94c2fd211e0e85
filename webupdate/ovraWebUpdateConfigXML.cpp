#include "webupdate/ovraWebUpdateConfigXML.h"

#include "foundation/ovraRegistryTools.h"
#include "webupdate/ovraVersionCompare.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>
#include <openssl/des.h>
#include <pugixml.hpp>

const char* const kControlFileConfigName = "ovraWUCFConfig.xml";
const char* const kDefaultControlFileURL = "https://download.keelguard.com/kg/4/control/ovrawebupdate2.xml";

namespace {

const QString kGroupKey = QStringLiteral("Software\\ovra\\ovraUpdate");
const QString kGroupValue = QStringLiteral("WUGroupID");

QByteArray SignatureBytes()
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((kControlFileConfigSignature >> (8 * i)) & 0xFF);
    return bytes;
}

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

QString Attribute(const pugi::xml_node& node, const char* name)
{
    return QString::fromUtf8(node.attribute(name).value());
}

bool SameText(const QString& left, const QString& right)
{
    return left.compare(right, Qt::CaseInsensitive) == 0;
}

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
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            return QString::fromUtf8(child.value()).trimmed();
    }
    return QString();
}

} // namespace

QByteArray EncryptControlFileConfig(const QByteArray& xml, const QString& passphrase)
{
    QByteArray padded = xml;
    const int padding = 8 - padded.size() % 8;
    padded.append(QByteArray(padding, static_cast<char>(padding)));
    return SignatureBytes() + DesEcb(padded, passphrase, DES_ENCRYPT).toBase64();
}

bool DecryptControlFileConfig(const QByteArray& fileData, const QString& passphrase, QByteArray& xml)
{
    if (!fileData.startsWith(SignatureBytes())) {
        xml = fileData;
        return true;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(fileData.mid(4).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() % 8 != 0)
        return false;
    QByteArray plain = DesEcb(decoded.decoded, passphrase, DES_DECRYPT);
    const int padding = static_cast<unsigned char>(plain.back());
    if (padding < 1 || padding > 8)
        return false;
    for (int i = plain.size() - padding; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != padding)
            return false;
    }
    plain.chop(padding);
    xml = plain;
    return true;
}

// ---------------------------------------------------------------------------------------------

struct TovraControlFileConfig::TImpl
{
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
    if (!xml.contains("</ControlFileConfig>") &&
        !QString::fromUtf8(xml).contains(QStringLiteral("</ControlFileConfig>"), Qt::CaseInsensitive))
        return false;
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
    QByteArray xml;
    if (!DecryptControlFileConfig(file.readAll(), passphrase, xml))
        return false;
    return LoadFromXml(xml);
}

bool TovraControlFileConfig::FindConfigControlFileURL(const QString& productID, const QString& partnerID,
                                                      const QString& languageCode,
                                                      const QString& productVersion, QString& url) const
{
    url.clear();
    if (!fImpl->Loaded)
        return false;
    const pugi::xml_node root = fImpl->Document.document_element();
    pugi::xml_node product;
    for (pugi::xml_node node : root.children("Product")) {
        if (SameText(Attribute(node, "GUID"), productID)) {
            product = node;
            break;
        }
    }
    if (!product)
        return false;
    for (pugi::xml_node partner : product.children("Partner")) {
        if (!SameText(Attribute(partner, "GUID"), partnerID) ||
            !SameText(Attribute(partner, "Locale"), languageCode))
            continue;
        // The first partner that matches decides; later partners are not tried.
        for (pugi::xml_node entry : partner.children("URL")) {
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
    return config.FindConfigControlFileURL(productID, QString(), languageCode, productVersion, url);
}

QString ControlFileURLWithLanguage(const QString& url, int languageIndex, const QString& languageCode)
{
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
    if (RegistryValueExists(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue)) {
        const qint32 stored = RegistryReadInteger(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue, -1);
        if (stored >= 0 && stored <= 99)
            return stored;
    }
    const int group = draw ? draw() : static_cast<int>(QRandomGenerator::global()->bounded(100));
    if (!RegistryWriteInteger(HKEY_LOCAL_MACHINE, kGroupKey, false, kGroupValue, group))
        return -1;
    return group;
}

TControlFileAnswer SelectControlFileGroup(bool probeFailed, const QByteArray& answer, int groupID,
                                          QString& groupURL)
{
    groupURL.clear();
    if (probeFailed)
        return TControlFileAnswer::cfaManifest;
    pugi::xml_document document;
    if (!document.load_buffer(answer.constData(), static_cast<size_t>(answer.size())))
        return TControlFileAnswer::cfaNone;
    const pugi::xml_node root = document.document_element();
    if (SameName(root, "Products"))
        return TControlFileAnswer::cfaManifest;
    if (!SameName(root, "WUGroups") || groupID < 0)
        return TControlFileAnswer::cfaNone;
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
                                    IHttpClient* client)
{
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
    QByteArray answer;
    THttpHandlers handlers;
    handlers.OnData = [&answer](const char* data, qint64 size) {
        answer.append(data, static_cast<int>(size));
        return true;
    };
    bool failed = false;
    try {
        client->Execute(request, handlers);
    } catch (const EHttpError&) {
        failed = true;
    }
    QString groupURL;
    const TControlFileAnswer choice = SelectControlFileGroup(failed, answer, groupID, groupURL);
    manifestURL = choice == TControlFileAnswer::cfaManifest ? controlFileURL
                  : choice == TControlFileAnswer::cfaGroup  ? groupURL
                                                            : QString();
    return choice;
}
