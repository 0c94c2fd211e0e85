/*
 * Builds a usage-report address and requests it once from a thread that frees itself. The machine
 * identifier is the MD5 hex of the first usable adapter address, read from a sysfs network folder
 * with physical adapters ahead of virtual ones. A user name, when given, is AES-encrypted,
 * Base64-encoded and percent-encoded into the address. CallMarketingLinkOnlyTF counts each sender
 * it starts in a process-wide atomic before starting it, and run() makes one request with short
 * time-outs, ignores the answer and any exception, then uncounts itself.
 */
#include "traynotify/ovraMarketingLinkThread.h"

#include "webupdate/ovraWebUpdateHelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <atomic>
#include <openssl/evp.h>

namespace {

// Senders started by CallMarketingLinkOnlyTF whose run() has not yet ended; threads built directly
// leave fCounted false and are never counted.
std::atomic<int> gRunningSenders{0};

class TSysfsNetworkAdapters final : public INetworkAdapterSource
{
public:
    explicit TSysfsNetworkAdapters(const QString& netFolder) : fNetFolder(netFolder) {}

    // Returns false only when the folder is missing; a folder without usable entries gives true
    // and an empty list.
    bool AdapterAddresses(QStringList& addresses) const override
    {
        addresses.clear();
        const QDir net(fNetFolder);
        if (!net.exists())
            return false;
        QStringList physical;
        QStringList virtualOnes;
        // Sorted by name, which gives each group its stable order.
        const QStringList names = net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
        for (const QString& name : names) {
            // A type file that cannot be read does not exclude the entry; only the address file is
            // required.
            QFile type(net.filePath(name + QStringLiteral("/type")));
            // 772 is the loopback device type.
            if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "772")
                continue;
            QFile address(net.filePath(name + QStringLiteral("/address")));
            if (!address.open(QIODevice::ReadOnly))
                continue;
            // For example "aa:bb:cc:dd:ee:ff\n" becomes "AA-BB-CC-DD-EE-FF", 17 characters; empty
            // or longer addresses fail the size test below.
            const QString text = QString::fromLatin1(address.readAll().trimmed()).toUpper().replace(':', '-');
            // Only Ethernet-style addresses of six groups take part.
            if (text.size() != 17)
                continue;
            // The presence of a "device" entry alone decides the group.
            QStringList& group =
                QFileInfo::exists(net.filePath(name + QStringLiteral("/device"))) ? physical : virtualOnes;
            if (!group.contains(text))
                group.append(text);
        }
        // A virtual address equal to a physical one is not added a second time.
        addresses = physical;
        for (const QString& text : virtualOnes) {
            if (!addresses.contains(text))
                addresses.append(text);
        }
        return true;
    }

private:
    QString fNetFolder;
};

} // namespace

INetworkAdapterSource& SystemNetworkAdapters()
{
    // Built once on the first call and kept until exit; the default argument of
    // CallMarketingLinkOnlyTF shares this one instance.
    static TSysfsNetworkAdapters adapters(QStringLiteral("/sys/class/net"));
    return adapters;
}

std::unique_ptr<INetworkAdapterSource> CreateSysfsNetworkAdapters(const QString& netFolder)
{
    return std::make_unique<TSysfsNetworkAdapters>(netFolder);
}

QString MachineIdentifier(const INetworkAdapterSource& adapters)
{
    QStringList addresses;
    if (!adapters.AdapterAddresses(addresses))
        return QString();
    // The first entry that is non-empty after trimming and not all zeros wins; the hash is over
    // its Latin-1 bytes as given, so the case the source uses changes the result.
    for (const QString& entry : addresses) {
        const QString address = entry.trimmed();
        if (address.isEmpty() ||
            address.compare(QLatin1String("00-00-00-00-00-00"), Qt::CaseInsensitive) == 0)
            continue;
        return QString::fromLatin1(
            QCryptographicHash::hash(address.toLatin1(), QCryptographicHash::Md5).toHex());
    }
    return QString();
}

QString EncryptUserName(const QString& userName, const QString& passphrase)
{
    // The first 16 bytes of SHA-256 match the 128-bit key that AES-128 needs.
    const QByteArray key = QCryptographicHash::hash(passphrase.toUtf8(), QCryptographicHash::Sha256).left(16);
    const QByteArray plain = userName.toLocal8Bit();
    // Room for the padding added by EncryptFinal: a 5-byte name encrypts to 16 bytes, a 16-byte
    // name to 32.
    QByteArray cipher(plain.size() + 32, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return QString();
    int written = 0;
    int last = 0;
    // A failing step skips the rest, and the context is freed whatever the outcome.
    const bool ok =
        EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), nullptr) == 1 &&
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(cipher.data()) + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return QString();
    // For a 5-byte name, written is 0 and last is 16, giving 16 bytes and 24 Base64 characters.
    cipher.resize(written + last);
    return QString::fromLatin1(cipher.toBase64());
}

QString BuildMarketingLink(const QString& address, const QString& userName,
                           const INetworkAdapterSource& adapters)
{
    // Parameters are appended with "&" unchanged, so they only read as parameters when the address
    // already carries a query.
    QString link = address;
    const QString machine = MachineIdentifier(adapters);
    if (!machine.isEmpty())
        link += QStringLiteral("&m=") + machine;
    if (!userName.isEmpty()) {
        // A failed encryption leaves out only the u parameter.
        const QString encrypted = EncryptUserName(userName, WebUpdateSecrets().UsageReportPassphrase);
        // Base64 carries "+", "/" and "=", which a query must not carry raw.
        if (!encrypted.isEmpty())
            link += QStringLiteral("&u=") + QString::fromLatin1(QUrl::toPercentEncoding(encrypted));
    }
    return link;
}

TovraMarketingLinkThread::TovraMarketingLinkThread(
    bool, const QString& marketingLink, std::function<std::unique_ptr<IHttpClient>()> clientFactory)
    : fMarketingLink(marketingLink), fClientFactory(std::move(clientFactory))
{
}

int TovraMarketingLinkThread::Running()
{
    return gRunningSenders.load();
}

void TovraMarketingLinkThread::run()
{
    try {
        // A factory given to the constructor replaces the default client.
        std::unique_ptr<IHttpClient> client = fClientFactory ? fClientFactory() : CreateHttpClient();
        THttpRequest request;
        request.Url = fMarketingLink;
        // Both 3-second limits bound how long a sender thread can live.
        request.ReadTimeoutMs = 3000;
        request.ConnectTimeoutMs = 3000;
        THttpHandlers handlers; // the answer is not looked at
        client->Execute(request, handlers);
    } catch (...) {
        // A report that cannot be delivered is simply dropped.
    }
    // Reached even when the request threw, so Running() falls to zero once every counted sender
    // has ended.
    if (fCounted)
        --gRunningSenders;
}

void CallMarketingLinkOnlyTF(const QString& address, const QString& userName,
                             const INetworkAdapterSource& adapters)
{
    try {
        auto* thread = new TovraMarketingLinkThread(true, BuildMarketingLink(address, userName, adapters));
        // Set and counted before start(), so run() sees the flag and its decrement cannot come
        // before the increment.
        thread->fCounted = true;
        ++gRunningSenders;
        // deleteLater is delivered to the caller's thread, which needs a running event loop for
        // the object to be freed.
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start(QThread::NormalPriority);
    } catch (...) {
    }
}
