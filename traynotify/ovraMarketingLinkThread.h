#pragma once

#include "webupdate/ovraHttpClient.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

// The usage report: the controller's marketing link, completed with a machine identifier
// (and an encrypted user name when one is given), requested once on a thread of its own.
// The caller never waits and never hears of a failure.

// The machine's adapter addresses as "AA-BB-CC-DD-EE-FF", in a stable order.
class INetworkAdapterSource : public virtual IInterface
{
public:
    virtual ~INetworkAdapterSource() = default;
    // false when the list cannot be had at all.
    virtual bool AdapterAddresses(QStringList& addresses) const = 0;
};
// The network interfaces of this machine, loopback left out: those backed by a device (a
// "device" entry under /sys/class/net/<name>) first, then the virtual ones (bridges, tunnels,
// containers' links), each group by name, so a bridge made at boot cannot change the choice.
INetworkAdapterSource& SystemNetworkAdapters();
// The same over another sysfs network folder (for the tests).
std::unique_ptr<INetworkAdapterSource> CreateSysfsNetworkAdapters(const QString& netFolder);

// MD5 (32 lower-case hex digits) of the first usable address; empty when there is none.
QString MachineIdentifier(const INetworkAdapterSource& adapters);
// Base64 of the user name encrypted with AES-128-ECB; empty on failure.
QString EncryptUserName(const QString& userName, const QString& passphrase);
// The address with "&m=" and "&u=" appended as available.
QString BuildMarketingLink(const QString& address, const QString& userName,
                           const INetworkAdapterSource& adapters);

class TovraMarketingLinkThread final : public QThread
{
public:
    TovraMarketingLinkThread(bool createSuspended, const QString& marketingLink,
                             std::function<std::unique_ptr<IHttpClient>()> clientFactory =
                                 std::function<std::unique_ptr<IHttpClient>()>());
    TovraMarketingLinkThread(const TovraMarketingLinkThread&) = delete;
    TovraMarketingLinkThread& operator=(const TovraMarketingLinkThread&) = delete;

    QString MarketingLink() const { return fMarketingLink; }

    // Senders started and not yet ended in this process.
    static int Running();

protected:
    void run() override;

private:
    friend void CallMarketingLinkOnlyTF(const QString&, const QString&, const INetworkAdapterSource&);

    QString fMarketingLink;
    bool fCounted = false;
    std::function<std::unique_ptr<IHttpClient>()> fClientFactory;
};

// Completes the address and starts a sender that frees itself; returns at once.
void CallMarketingLinkOnlyTF(const QString& address, const QString& userName,
                             const INetworkAdapterSource& adapters = SystemNetworkAdapters());
