#include "platform/PlatformRoot.h"
#include "tests/webupdate/TestHttpServer.h"
#include "traynotify/ovraMarketingLinkThread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>

#include <gtest/gtest.h>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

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

QString Md5Hex(const QString& text)
{
    return QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex();
}

struct TIdentifierCase
{
    const char* Name;
    QStringList Addresses;
    bool Available;
    const char* FirstUsable; // "" = no identifier
};

void PrintTo(const TIdentifierCase& c, std::ostream* out)
{
    *out << c.Name;
}

class MachineIdentifierTest : public ::testing::TestWithParam<TIdentifierCase>
{
};

TEST_P(MachineIdentifierTest, DigestsTheFirstUsableAddress)
{
    TFakeAdapters adapters;
    adapters.Addresses = GetParam().Addresses;
    adapters.Available = GetParam().Available;
    const QString expected =
        QString(GetParam().FirstUsable).isEmpty() ? QString() : Md5Hex(GetParam().FirstUsable);
    EXPECT_EQ(MachineIdentifier(adapters), expected);
    EXPECT_EQ(BuildMarketingLink("http://x/p?t=5", "", adapters),
              expected.isEmpty() ? QString("http://x/p?t=5") : "http://x/p?t=5&m=" + expected);
}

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

TEST(MarketingLink, UserNameTravelsEncryptedAndQuoted)
{
    TFakeAdapters adapters;
    adapters.Addresses = {"0A-1B-2C-3D-4E-5F"};
    const QString link = BuildMarketingLink("http://x/p?t=6", "alice", adapters);
    const QString prefix = "http://x/p?t=6&m=" + Md5Hex("0A-1B-2C-3D-4E-5F") + "&u=";
    ASSERT_TRUE(link.startsWith(prefix)) << link.toStdString();
    const QString user = link.mid(prefix.size());
    EXPECT_FALSE(user.isEmpty());
    EXPECT_FALSE(user.contains("alice"));
    EXPECT_FALSE(user.contains('+') || user.contains('/') || user.contains('='));
    EXPECT_EQ(EncryptUserName("alice", "k"), EncryptUserName("alice", "k"));
    EXPECT_NE(EncryptUserName("alice", "k"), EncryptUserName("alice", "other"));
}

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
        QDeadlineTimer guard(20000);
        while (TovraMarketingLinkThread::Running() > 0 && !guard.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
        return TovraMarketingLinkThread::Running() == 0;
    }

    QString LastQuery()
    {
        const QJsonArray requests = fServer->Requests();
        return requests.isEmpty() ? QString() : requests.last().toArray()[3].toString();
    }

    std::unique_ptr<kg::test::TTestHttpServer> fServer;
    TFakeAdapters fAdapters;
};

TEST_F(MarketingSenderTest, SendsTheCompletedAddressOnce)
{
    CallMarketingLinkOnlyTF(fServer->Url("/usage.html?p=kg&t=5"), "", fAdapters);
    ASSERT_TRUE(WaitForSenders());
    EXPECT_EQ(fServer->Requests().size(), 1);
    EXPECT_EQ(LastQuery(), "p=kg&t=5&m=" + Md5Hex("0A-1B-2C-3D-4E-5F"));
}

TEST_F(MarketingSenderTest, SilentServerEndsTheSenderAloneAndUnnoticed)
{
    fServer->AddFault("path=/usage.html&kind=silent");
    CallMarketingLinkOnlyTF(fServer->Url("/usage.html?t=6"), "", fAdapters);
    EXPECT_EQ(TovraMarketingLinkThread::Running(), 1); // the caller is already back
    ASSERT_TRUE(WaitForSenders());
    EXPECT_EQ(LastQuery(), "t=6&m=" + Md5Hex("0A-1B-2C-3D-4E-5F"));
}

TEST_F(MarketingSenderTest, UnreachableServerIsIgnored)
{
    CallMarketingLinkOnlyTF("http://127.0.0.1:1/usage.html?t=5", "", fAdapters);
    EXPECT_TRUE(WaitForSenders());
}

} // namespace
