/*
 * Tests how the usage link gets its machine and user parameters and how it is sent. A fake address
 * source feeds MachineIdentifier and BuildMarketingLink with chosen address lists. A folder tree
 * laid out like sysfs in the temp folder feeds CreateSysfsNetworkAdapters. A local test HTTP
 * server receives what CallMarketingLinkOnlyTF sends from its background sender. The caller
 * returns while that sender still runs, so the sender tests rely on WaitForSenders pumping the
 * main event loop, and only then read the query the server recorded.
 */
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/TestHttpServer.h"
#include "traynotify/ovraMarketingLinkThread.h"
#include "webupdate/ovraWebUpdateHelpers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QUrl>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <ostream>

// Lets gtest print a QString in failure messages as its text in quotes rather than as raw bytes.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Address source whose answer each test sets directly: AdapterAddresses hands back Addresses as
// they stand and reports Available as the query's success, so a failed query can still carry
// addresses.
class TFakeAdapters final : public INetworkAdapterSource
{
public:
    bool AdapterAddresses(QStringList& addresses) const override
    {
        addresses = Addresses;
        return Available;
    }
    QStringList Addresses;
    bool Available = true;
};

// Lower-case hex MD5 of the Latin-1 bytes, the form the tests expect as the machine parameter;
// Md5Hex("0A-1B-2C-3D-4E-5F") is what an adapter with that address should yield.
QString Md5Hex(const QString& text)
{
    return QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex();
}

// One address list and the address MachineIdentifier should pick from it; FirstUsable holds the
// trimmed form, so the expected digest is taken of the text without its surrounding spaces.
struct TIdentifierCase
{
    const char* Name;
    QStringList Addresses;
    bool Available;
    const char* FirstUsable; // "" = no identifier
};

// Names each case by its Name in gtest output.
void PrintTo(const TIdentifierCase& c, std::ostream* out)
{
    *out << c.Name;
}

class MachineIdentifierTest : public ::testing::TestWithParam<TIdentifierCase>
{
};

// Checks the identifier and the link built from it together: an empty identifier leaves the base
// link untouched, otherwise &m= and the digest are appended, and an empty user name adds nothing
// more.
TEST_P(MachineIdentifierTest, DigestsTheFirstUsableAddress)
{
    TFakeAdapters adapters;
    adapters.Addresses = GetParam().Addresses;
    adapters.Available = GetParam().Available;
    // An empty FirstUsable means no address qualifies, so the identifier must be the empty string
    // rather than a digest of empty text.
    const QString expected =
        QString(GetParam().FirstUsable).isEmpty() ? QString() : Md5Hex(GetParam().FirstUsable);
    EXPECT_EQ(MachineIdentifier(adapters), expected);
    EXPECT_EQ(BuildMarketingLink("http://x/p?t=5", "", adapters),
              expected.isEmpty() ? QString("http://x/p?t=5") : "http://x/p?t=5&m=" + expected);
}

// An all-zero address alone yields nothing; blanks and all-zero entries are skipped and the first
// real address is used after trimming, though a later one also qualifies; a failed query yields
// nothing despite a usable address; no adapters yields nothing.
INSTANTIATE_TEST_SUITE_P(Adapters, MachineIdentifierTest,
                         ::testing::Values(TIdentifierCase{"OnlyAllZero", {"00-00-00-00-00-00"}, true, ""},
                                           TIdentifierCase{"SkipsEmptyAndZero",
                                                           {"  ", "00-00-00-00-00-00", " 0A-1B-2C-3D-4E-5F ",
                                                            "11-22-33-44-55-66"},
                                                           true,
                                                           "0A-1B-2C-3D-4E-5F"},
                                           TIdentifierCase{"QueryFailed", {"0A-1B-2C-3D-4E-5F"}, false, ""},
                                           TIdentifierCase{"NoAdapters", {}, true, ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

// What the report's receiver does with the user parameter: AES-128-ECB with the first 16
// bytes of SHA-256 of the passphrase as key, written independently of the sender.
QByteArray DecryptUserName(const QByteArray& cipher, const QString& passphrase)
{
    const QByteArray key = QCryptographicHash::hash(passphrase.toUtf8(), QCryptographicHash::Sha256).left(16);
    // The 32 spare bytes beyond the cipher size give Update and Final room, so neither writes past
    // the buffer.
    QByteArray plain(cipher.size() + 32, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    // The three calls run in order and stop at the first failure; any failure gives the marker
    // text, which never equals a real name, and that is all the wrong-passphrase check needs.
    const bool ok =
        EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), nullptr) == 1 &&
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size()) == 1 &&
        EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
    // Freed whatever the outcome, before the result is chosen.
    EVP_CIPHER_CTX_free(context);
    // Only written + last bytes are plain text; the rest of the buffer is zero fill.
    return ok ? plain.left(written + last) : QByteArray("<undecryptable>");
}

// Each name must come back through percent decoding, Base64 decoding and decryption with the
// shared passphrase, and must not come back with any other passphrase.
TEST(MarketingLink, UserNameTravelsEncryptedAndQuoted)
{
    TFakeAdapters adapters;
    adapters.Addresses = {"0A-1B-2C-3D-4E-5F"};
    // A name whose cipher text needs quoting in a query.
    for (const QString& name : {QString("alice"), QString::fromUtf8("Jürgen Müller-Lüdenscheidt")}) {
        const QString link = BuildMarketingLink("http://x/p?t=6", name, adapters);
        // The user part follows the machine part, so everything after &u= is the encoded cipher
        // text.
        const QString prefix = "http://x/p?t=6&m=" + Md5Hex("0A-1B-2C-3D-4E-5F") + "&u=";
        ASSERT_TRUE(link.startsWith(prefix)) << link.toStdString();
        const QString user = link.mid(prefix.size());
        // '+', '/' and '=' from Base64 carry meaning in a query, so finding none of them shows the
        // sender percent-encoded the text.
        EXPECT_FALSE(user.contains('+') || user.contains('/') || user.contains('='));
        const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromPercentEncoding(user.toLatin1()));
        // The expected plain text is the name in the local 8-bit encoding, so for the second name
        // the bytes of its umlauts follow the test machine's locale.
        EXPECT_EQ(DecryptUserName(cipher, WebUpdateSecrets().UsageReportPassphrase), name.toLocal8Bit());
        EXPECT_NE(DecryptUserName(cipher, "another passphrase"), name.toLocal8Bit());
    }
}

// One fake machine: interface lines to lay out as sysfs folders, and the addresses
// CreateSysfsNetworkAdapters should report, in order.
struct TSysfsCase
{
    const char* Name;
    // "name address [device] [loopback]" per interface
    QStringList Interfaces;
    QStringList Expected;
};

void PrintTo(const TSysfsCase& c, std::ostream* out)
{
    *out << c.Name;
}

class SysfsAdaptersTest : public ::testing::TestWithParam<TSysfsCase>
{
};

TEST_P(SysfsAdaptersTest, PhysicalInterfacesComeFirst)
{
    // Each case gets its own folder named after the case, so cases never read each other's
    // interfaces.
    const QString net = kg::platform::TempFolder() + "/sys-class-net-" + GetParam().Name;
    for (const QString& line : GetParam().Interfaces) {
        const QStringList parts = line.split(' ');
        const QString folder = net + "/" + parts[0];
        QDir().mkpath(folder);
        // The address file holds the colon-separated form with a trailing newline; the source must
        // report it upper-case with dashes.
        kg::test::WriteFile(folder + "/address", parts[1].toLatin1() + "\n");
        // Lines marked loopback get the loopback type value, all others a different one.
        kg::test::WriteFile(folder + "/type", parts.contains("loopback") ? "772\n" : "1\n");
        // In these cases a device subfolder is what marks an interface as physical.
        if (parts.contains("device"))
            QDir().mkpath(folder + "/device");
    }
    const std::unique_ptr<INetworkAdapterSource> adapters = CreateSysfsNetworkAdapters(net);
    QStringList addresses;
    ASSERT_TRUE(adapters->AdapterAddresses(addresses));
    EXPECT_EQ(addresses, GetParam().Expected);
    // The identifier follows the first reported address; value(0) gives an empty string should no
    // address be expected.
    EXPECT_EQ(MachineIdentifier(*adapters), Md5Hex(GetParam().Expected.value(0)));
}

// In the first case the two physical cards lead in name order, the bridge follows and lo is left
// out; in the second no interface has a device folder, yet eth0 still precedes veth1, so order
// within a group is by name.
INSTANTIATE_TEST_SUITE_P(
    Machines, SysfsAdaptersTest,
    ::testing::Values(TSysfsCase{"BridgeSortsBeforeTheCard",
                                 {"br0 02:42:ac:11:00:01", "enp3s0 0a:1b:2c:3d:4e:5f device",
                                  "lo 00:00:00:00:00:00 loopback", "wlp2s0 0a:1b:2c:3d:4e:60 device"},
                                 {"0A-1B-2C-3D-4E-5F", "0A-1B-2C-3D-4E-60", "02-42-AC-11-00-01"}},
                      TSysfsCase{"OnlyVirtualInterfaces",
                                 {"veth1 02:00:00:00:00:02", "eth0 02:00:00:00:00:01"},
                                 {"02-00-00-00-00-01", "02-00-00-00-00-02"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Runs each test against a fresh local HTTP server and one fake adapter, so the expected m
// parameter is always the digest of 0A-1B-2C-3D-4E-5F.
class MarketingSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString folder = kg::platform::TempFolder() + "/serve";
        QDir().mkpath(folder);
        fServer = std::make_unique<kg::test::TTestHttpServer>(folder);
        ASSERT_TRUE(fServer->Started());
        fAdapters.Addresses = {"0A-1B-2C-3D-4E-5F"};
    }

    // Serves queued calls until every sender has ended; false when one hangs for good.
    static bool WaitForSenders()
    {
        // 20 s bounds the whole wait; each pass handles events for up to 20 ms and then rechecks
        // the count.
        QDeadlineTimer guard(20000);
        while (TovraMarketingLinkThread::Running() > 0 && !guard.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more pass delivers anything posted as the last sender ended.
        QCoreApplication::processEvents();
        return TovraMarketingLinkThread::Running() == 0;
    }

    // The query string of the last request the server recorded, field 3 of its entry, or an empty
    // string when nothing arrived.
    QString LastQuery()
    {
        const QJsonArray requests = fServer->Requests();
        return requests.isEmpty() ? QString() : requests.last().toArray()[3].toString();
    }

    std::unique_ptr<kg::test::TTestHttpServer> fServer;
    TFakeAdapters fAdapters;
};

// One call must reach the server exactly once, with the machine parameter appended to the given
// query.
TEST_F(MarketingSenderTest, SendsTheCompletedAddressOnce)
{
    CallMarketingLinkOnlyTF(fServer->Url("/usage.html?p=kg&t=5"), "", fAdapters);
    ASSERT_TRUE(WaitForSenders());
    EXPECT_EQ(fServer->Requests().size(), 1);
    EXPECT_EQ(LastQuery(), "p=kg&t=5&m=" + Md5Hex("0A-1B-2C-3D-4E-5F"));
}

// The server takes the request and never answers; the caller must return at once, and the sender
// must end by itself within the guard.
TEST_F(MarketingSenderTest, SilentServerEndsTheSenderAloneAndUnnoticed)
{
    fServer->AddFault("path=/usage.html&kind=silent");
    CallMarketingLinkOnlyTF(fServer->Url("/usage.html?t=6"), "", fAdapters);
    EXPECT_EQ(TovraMarketingLinkThread::Running(), 1); // the caller is already back
    ASSERT_TRUE(WaitForSenders());
    // The query was still recorded, so the request went out before the silence.
    EXPECT_EQ(LastQuery(), "t=6&m=" + Md5Hex("0A-1B-2C-3D-4E-5F"));
}

// Nothing answers at this address; the only demand is that the sender ends without hanging.
TEST_F(MarketingSenderTest, UnreachableServerIsIgnored)
{
    CallMarketingLinkOnlyTF("http://127.0.0.1:1/usage.html?t=5", "", fAdapters);
    EXPECT_TRUE(WaitForSenders());
}

} // namespace
