#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "webupdate/ovraETA.h"
#include "webupdate/ovraUpdateThread.h"
#include "webupdate/ovraWebUpdateHelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

namespace {

class TFakeClock final : public IClock
{
public:
    QDateTime CurrentDateTime() const override { return Now; }
    qint64 MonotonicMs() const override { return Ms; }
    QDateTime Now = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    qint64 Ms = 1000;
};

struct TEtaCase
{
    int Position;
    int Maximum;
    qint64 ElapsedMs;
    const char* Text;
};

void PrintTo(const TEtaCase& c, std::ostream* out)
{
    *out << c.Position << '/' << c.Maximum << '@' << c.ElapsedMs;
}

class EtaTest : public ::testing::TestWithParam<TEtaCase>
{
};

TEST_P(EtaTest, EstimatesTheRemainingTime)
{
    TFakeClock clock;
    TovraETA eta(clock);
    clock.Ms += GetParam().ElapsedMs;
    eta.Recalculate(GetParam().Position, GetParam().Maximum);
    EXPECT_EQ(eta.GetETA(), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Texts, EtaTest,
                         ::testing::Values(TEtaCase{10, 100, 16700, "2 min 31 sec"},
                                           TEtaCase{50, 100, 44200, "45 sec"},
                                           TEtaCase{5, 100, 200000, "1 hrs 3 min 21 sec"},
                                           TEtaCase{4, 100, 16700, "Calculating ETA..."},
                                           TEtaCase{10, 0, 16700, "Calculating ETA..."},
                                           // below one second nothing is estimated yet
                                           TEtaCase{50, 100, 500, ""}),
                         [](const auto& info) {
                             return "At" + std::to_string(info.param.Position) + "of" +
                                    std::to_string(info.param.Maximum) + "After" +
                                    std::to_string(info.param.ElapsedMs) + "ms";
                         });

TEST(Eta, KeepsTheEstimateWhileItMovesByHalfASecondOrLess)
{
    TFakeClock clock;
    TovraETA eta(clock);
    clock.Ms += 16700;
    eta.Recalculate(10, 100);
    EXPECT_EQ(eta.SecondsLeft(), 150);
    clock.Ms += 1880; // 18.58 s at 11 %: 150.3 s left again
    eta.Recalculate(11, 100);
    EXPECT_EQ(eta.GetETA(), "2 min 31 sec");
    eta.Recalculate(0, 100);
    EXPECT_EQ(eta.SecondsLeft(), 0);
    EXPECT_EQ(eta.GetETA(), "Calculating ETA...");
}

struct TProxyCase
{
    const char* List;
    const char* Scheme;
    const char* Server;
    int Port;
};

void PrintTo(const TProxyCase& c, std::ostream* out)
{
    *out << c.Scheme << ':' << c.List;
}

class ProxyListTest : public ::testing::TestWithParam<TProxyCase>
{
};

TEST_P(ProxyListTest, PicksTheEntryForTheScheme)
{
    QString server = "stale";
    int port = 7;
    ParseProxyList(GetParam().List, GetParam().Scheme, server, port);
    EXPECT_EQ(server, GetParam().Server);
    EXPECT_EQ(port, GetParam().Port);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ProxyListTest,
    ::testing::Values(TProxyCase{"http=proxy1:8080 https=proxy2:8443", "http", "proxy1", 8080},
                      TProxyCase{"http=proxy1:8080;https=proxy2:8443", "HTTPS", "", -1},
                      TProxyCase{"http=proxy1:8080,https=proxy2:8443", "https", "proxy2", 8443},
                      TProxyCase{"https=proxy2:8443 proxy3:3128", "http", "proxy3", 3128},
                      TProxyCase{"(http://p4:81)", "http", "p4", 81},
                      TProxyCase{"ftp://f:21", "http", "", -1}, TProxyCase{"<LOCAL>", "http", "<local>", -1},
                      TProxyCase{"web:x", "http", "web", -1},
                      TProxyCase{"plainhost", "https", "plainhost", -1}, TProxyCase{"", "http", "", -1}),
    [](const auto& info) {
        // "http=proxy1:8080 https=..." for http -> "http_from_http_proxy1_8080_https_..."
        std::string name = std::string(info.param.Scheme) + "_from_" + info.param.List;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name + "_" + std::to_string(info.index);
    });

class TFakeProxySource final : public IProxyConfigSource
{
public:
    QString Environment(const QString& name) const override { return Values.value(name); }
    QStringList DesktopManualProxies() const override { return Desktop; }
    QHash<QString, QString> Values;
    QStringList Desktop;
};

TEST(DetectSystemProxy, TurnsTheUsersSettingsIntoOneList)
{
    TFakeProxySource source;
    source.Values["http_proxy"] = "http://alice:s3cret@envproxy:3128/";
    source.Values["HTTP_PROXY"] = "ignored:1";
    source.Values["HTTPS_PROXY"] = "secure:8443";
    source.Values["all_proxy"] = "anyproxy:8000";
    source.Desktop = {"http=desk:9000"};
    const QString list = BuildProxyList(source);
    EXPECT_EQ(list, "http=envproxy:3128,https=secure:8443,anyproxy:8000,http=desk:9000");
    EXPECT_FALSE(list.contains("s3cret"));

    QString server;
    int port = 0;
    DetectSystemProxy("http", server, port, source);
    EXPECT_EQ(server, "envproxy");
    EXPECT_EQ(port, 3128);
    DetectSystemProxy("ftp", server, port, source);
    EXPECT_EQ(server, "anyproxy");

    source.Values.clear();
    DetectSystemProxy("http", server, port, source);
    EXPECT_EQ(server, "desk");
    EXPECT_EQ(port, 9000);

    source.Values["NO_PROXY"] = "*";
    DetectSystemProxy("http", server, port, source);
    EXPECT_TRUE(server.isEmpty());
    EXPECT_EQ(port, -1);
}

struct TNoProxyCase
{
    const char* Name;
    const char* NoProxy;
    const char* Host;
    bool Exempt;
};

void PrintTo(const TNoProxyCase& c, std::ostream* out)
{
    *out << c.Name;
}

class NoProxyTest : public ::testing::TestWithParam<TNoProxyCase>
{
};

TEST_P(NoProxyTest, ExemptsTheUpdateHostAsCurlDoes)
{
    TFakeProxySource source;
    source.Values["http_proxy"] = "envproxy:3128";
    source.Values["NO_PROXY"] = GetParam().NoProxy;
    EXPECT_EQ(NoProxyMatches(GetParam().NoProxy, GetParam().Host), GetParam().Exempt);
    EXPECT_EQ(BuildProxyList(source, GetParam().Host), GetParam().Exempt ? "" : "http=envproxy:3128");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTest,
    ::testing::Values(TNoProxyCase{"Star", "*", "dl.example.com", true},
                      TNoProxyCase{"ExactHost", "intranet,dl.example.com", "dl.example.com", true},
                      TNoProxyCase{"HostCaseAndTrailingDot", "DL.Example.COM", "dl.example.com.", true},
                      TNoProxyCase{"DomainSuffix", "example.com", "dl.example.com", true},
                      TNoProxyCase{"LeadingDotSuffix", " .example.com , other", "dl.example.com", true},
                      TNoProxyCase{"LeadingDotMatchesTheDomainItself", ".example.com", "example.com", true},
                      TNoProxyCase{"NotOnALabelBoundary", "ample.com", "dl.example.com", false},
                      TNoProxyCase{"OtherHost", "intranet,example.org", "dl.example.com", false},
                      TNoProxyCase{"StarAmongOthersIsNoWildcard", "intranet,*", "dl.example.com", false},
                      TNoProxyCase{"BracketedAddress", "[::1]", "[::1]", true},
                      TNoProxyCase{"NoHostOnlyStar", "example.com", "", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DetectSystemProxy, InsideAPrivateRootTheDesktopSettingsOfTheRealHomeStayUntouched)
{
    if (QStandardPaths::findExecutable("gsettings").isEmpty())
        GTEST_SKIP() << "no gsettings";
    // Stands for the real user's home and runtime folder, outside the private root.
    QDir().mkpath(kg::platform::TempFolder());
    QTemporaryDir realHome(kg::platform::TempFolder() + "/real-home-XXXXXX");
    ASSERT_TRUE(realHome.isValid());
    const QByteArray names[] = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
    QList<QByteArray> saved;
    for (const QByteArray& name : names) {
        saved << qgetenv(name.constData());
        qputenv(name.constData(), QFile::encodeName(realHome.path()));
    }
    SystemProxyConfigSource().DesktopManualProxies();
    for (int i = 0; i < 4; ++i) {
        if (saved[i].isNull())
            qunsetenv(names[i].constData());
        else
            qputenv(names[i].constData(), saved[i]);
    }
    EXPECT_TRUE(
        QDir(realHome.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << QDir(realHome.path())
               .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
               .join(' ')
               .toStdString();
}

TEST(Scramble, RoundTripsAndLeavesEmptyTextEmpty)
{
    EXPECT_EQ(ScrambleText(""), "");
    EXPECT_EQ(UnscrambleText(""), "");
    for (const QString& password : {QString("p"), QString("Pa55 w#rd!"), QString::fromUtf8("Grüße 🙂")}) {
        const QString scrambled = ScrambleText(password);
        EXPECT_TRUE(scrambled.endsWith('#'));
        EXPECT_EQ(scrambled.count('#'), password.size());
        EXPECT_NE(scrambled, ScrambleText(password, 12345));
        EXPECT_EQ(UnscrambleText(scrambled), password);
    }
    EXPECT_EQ(UnscrambleText("12#x#"), "");
}

TEST(SignedDownloadURL, HasTheAgreedLayout)
{
    TFakeClock clock;
    const QString address = "http://dl.example.com/protected/files/setup.exe";
    const QString result =
        BuildSignedDownloadURL("http://dl.example.com/protected/", address, clock, "kGw7Rq2z");
    const QByteArray token = "expiretime=1704067230;badurl=" + address.toUtf8().toBase64();
    const QByteArray hash = QCryptographicHash::hash(token + "kGw7Rq2z", QCryptographicHash::Md5).toHex();
    EXPECT_EQ(result, "http://dl.example.com/protected/" + token + "/" + hash + "/files/setup.exe");
    EXPECT_EQ(hash.size(), 32);

    // Another host keeps the whole address after the hash; long addresses wrap at 76.
    const QString other = "https://mirror.example.org/" + QString(60, 'a') + ".exe";
    const QString wrapped = BuildSignedDownloadURL("HTTP://DL.EXAMPLE.COM/p", other, clock, "kGw7Rq2z");
    EXPECT_TRUE(wrapped.startsWith("HTTP://DL.EXAMPLE.COM/p/expiretime=1704067230;badurl="));
    EXPECT_TRUE(wrapped.endsWith(other));
    EXPECT_EQ(wrapped.count("\r\n"), 1);
    EXPECT_EQ(wrapped.indexOf("\r\n") - wrapped.indexOf("badurl=") - 7, 76);

    EXPECT_EQ(BuildSignedDownloadURL("", address, clock), "");
    EXPECT_EQ(BuildSignedDownloadURL("http://x/", "", clock), "");
}

TEST(TempNames, AreFormedInsideAPrivateFolder)
{
    const QString folder = kg::platform::TempFolder() + "/ovrawupd-test";
    const QString name = GetTempNameWithinFolder(folder);
    EXPECT_TRUE(name.startsWith(folder + "/"));
    EXPECT_TRUE(name.endsWith(".TMP"));
    EXPECT_EQ(QFileInfo(name).fileName().size(), 3 + 4 + 4) << name.toStdString();
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The name is taken at once: an empty file only its owner can open.
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(FormTempFileName("/x", "12345", 0x1ABCD), "/x/123ABCD.TMP");
    // Never the shared temporary folder, where another user could claim the name first.
    EXPECT_FALSE(GetRealTempPath("").startsWith(kg::platform::TempFolder()));
    EXPECT_EQ(GetRealTempPath(""), DownloadBaseFolder() + "/");
    EXPECT_EQ(GetRealTempPath("/data/dl"), "/data/dl/");
}

TEST(TempNames, NeverHandOutANameThatExists)
{
    // Every name of the day but one is a leftover of earlier runs ("123" is the first three
    // digits of about one draw in 200, so the search finds it).
    const QString folder = kg::platform::TempFolder() + "/ovrawupd-full";
    GetTempNameWithinFolder(folder);
    const quint32 day = static_cast<quint32>(static_cast<qint64>(Now()));
    for (int prefix = 100; prefix <= 999; ++prefix) {
        if (prefix != 123)
            kg::test::WriteFile(FormTempFileName(folder, QString::number(prefix), day), "leftover");
    }
    QFile::remove(FormTempFileName(folder, "123", day));
    EXPECT_EQ(GetTempNameWithinFolder(folder), FormTempFileName(folder, "123", day));
    EXPECT_EQ(kg::test::ReadFile(FormTempFileName(folder, "123", day)), "");
    try {
        GetTempNameWithinFolder(folder);
        FAIL() << "no exception";
    } catch (const EWebUpdateError& error) {
        EXPECT_EQ(error.Message(), "GetTempNameWithinFolder failed: " + folder);
    }
}

TEST(TempNames, ReportTheFolderWhenNoNameCanBeFormed)
{
    const QString blocker = kg::platform::TempFolder() + "/plain-file";
    kg::test::WriteFile(blocker, "x");
    const QString folder = blocker + "/sub";
    try {
        GetTempNameWithinFolder(folder);
        FAIL() << "no exception";
    } catch (const EWebUpdateError& error) {
        EXPECT_EQ(error.Message(), "GetTempNameWithinFolder failed: " + folder);
    }
}

TEST(ResetFileAccess, GivesInstalledFileAccess)
{
    const QString folder = kg::platform::TempFolder();
    kg::test::WriteFile(folder + "/data.bin", "data");
    kg::test::WriteFile(folder + "/script.sh", "#!/bin/sh\n");
    QFile::setPermissions(folder + "/data.bin", QFileDevice::Permissions(0x7777));
    EXPECT_TRUE(ResetFileAccess(folder + "/data.bin"));
    EXPECT_TRUE(ResetFileAccess(folder + "/script.sh"));
    EXPECT_FALSE(ResetFileAccess(folder + "/missing.bin"));
    struct stat info = {};
    ::stat(QFile::encodeName(folder + "/data.bin").constData(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ::stat(QFile::encodeName(folder + "/script.sh").constData(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

class TFakeRestarter final : public ISystemRestarter
{
public:
    bool Reboot() override
    {
        ++Calls;
        return Result;
    }
    int Calls = 0;
    bool Result = true;
};

TEST(RestartSystem, AsksTheRestarterOnce)
{
    TFakeRestarter restarter;
    EXPECT_TRUE(RestartSystem(true, false, restarter));
    restarter.Result = false;
    EXPECT_FALSE(RestartSystem(false, false, restarter));
    EXPECT_EQ(restarter.Calls, 2);
}

TEST(Secrets, MachineSettingsOverrideTheDefaults)
{
    const TWebUpdateSecrets defaults = DefaultWebUpdateSecrets();
    EXPECT_EQ(defaults.ConfigPassphrase.size(), 36);
    EXPECT_EQ(defaults.SignedURLSuffix.size(), 8);
    TWebUpdateSecrets read = ReadWebUpdateSecrets();
    EXPECT_EQ(read.ConfigPassphrase, defaults.ConfigPassphrase);
    EXPECT_EQ(read.ScrambleSeed, defaults.ScrambleSeed);
    EXPECT_EQ(read.SignedURLSuffix, defaults.SignedURLSuffix);
    EXPECT_EQ(read.UsageReportPassphrase, defaults.UsageReportPassphrase);

    const QString key = "Software\\ovra\\webupdate";
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, "ConfigPassphrase", "site passphrase"));
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, key, false, "ScrambleSeed", 77));
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, "SignedURLSuffix", "suffix9"));
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, key, false, "UsageReportPassphrase", "report key"));
    read = ReadWebUpdateSecrets();
    EXPECT_EQ(read.ConfigPassphrase, "site passphrase");
    EXPECT_EQ(read.ScrambleSeed, 77u);
    EXPECT_EQ(read.SignedURLSuffix, "suffix9");
    EXPECT_EQ(read.UsageReportPassphrase, "report key");
}

} // namespace
