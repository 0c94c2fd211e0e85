#include "platform/PlatformRoot.h"
#include "platform/RegistryBroker.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kg::platform;

namespace {

struct TAllowCase
{
    const char* Name;
    HKEY Root;
    TBrokerOperation Operation;
    const char* KeyPath;
    const char* ValueName;
    bool Allowed;
};

void PrintTo(const TAllowCase& c, std::ostream* os)
{
    *os << c.Name;
}

class BrokerAllowTest : public ::testing::TestWithParam<TAllowCase>
{
};

TEST_P(BrokerAllowTest, OnlyTheProductsOwnKeys)
{
    const TAllowCase& c = GetParam();
    TBrokerRequest request;
    request.Operation = c.Operation;
    request.Root = static_cast<quint32>(c.Root);
    request.KeyPath = QString::fromUtf8(c.KeyPath);
    request.ValueName = QString::fromUtf8(c.ValueName);
    EXPECT_EQ(BrokerRequestAllowed(request), c.Allowed);
}

constexpr auto kWrite = TBrokerOperation::boWriteValue;
constexpr auto kDeleteKey = TBrokerOperation::boDeleteKey;
constexpr auto kDeleteValue = TBrokerOperation::boDeleteValue;
#define RUN_ONCE "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
#define EVENT_LOG "SYSTEM\\CurrentControlSet\\Services\\EventLog\\"

INSTANTIATE_TEST_SUITE_P(
    Requests, BrokerAllowTest,
    ::testing::Values(
        TAllowCase{"makerKey", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra", "X", true},
        TAllowCase{"makerSubkeyAnyCase", HKEY_LOCAL_MACHINE, kDeleteKey, "SOFTWARE\\OVRA\\KeelGuard\\Tray",
                   "", true},
        TAllowCase{"makerKeyRedirectedByName", HKEY_LOCAL_MACHINE, kWrite, "Software\\WOW6432Node\\ovra\\KG",
                   "X", true},
        TAllowCase{"emptyComponents", HKEY_LOCAL_MACHINE, kWrite, "\\Software\\\\ovra\\", "X", true},
        TAllowCase{"similarName", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovraEvil", "X", false},
        TAllowCase{"softwareItself", HKEY_LOCAL_MACHINE, kDeleteKey, "Software", "", false},
        TAllowCase{"classes", HKEY_LOCAL_MACHINE, kWrite, "Software\\Classes\\ovra", "X", false},
        TAllowCase{"otherRoot", HKEY_CURRENT_USER, kWrite, "Software\\ovra", "X", false},
        TAllowCase{"classesRoot", HKEY_CLASSES_ROOT, kWrite, "ovra", "X", false},
        TAllowCase{"eventSources", HKEY_LOCAL_MACHINE, kWrite, EVENT_LOG "ovra Applications\\KGSysAnalyzer",
                   "EventMessageFile", true},
        TAllowCase{"eventSourcesKey", HKEY_LOCAL_MACHINE, kDeleteKey, EVENT_LOG "ovra applications", "",
                   true},
        TAllowCase{"otherEventLog", HKEY_LOCAL_MACHINE, kWrite, EVENT_LOG "Application", "X", false},
        TAllowCase{"runOnceValue", HKEY_LOCAL_MACHINE, kWrite, RUN_ONCE, "ovra WebUpdate Reboot", true},
        TAllowCase{"runOnceValueDelete", HKEY_LOCAL_MACHINE, kDeleteValue, RUN_ONCE, "OVRA WEBUPDATE REBOOT",
                   true},
        TAllowCase{"runOnceRedirected", HKEY_LOCAL_MACHINE, kWrite,
                   "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                   "ovra WebUpdate Reboot", true},
        TAllowCase{"runOnceOtherValue", HKEY_LOCAL_MACHINE, kWrite, RUN_ONCE, "Other", false},
        TAllowCase{"runOnceKeyDelete", HKEY_LOCAL_MACHINE, kDeleteKey, RUN_ONCE, "ovra WebUpdate Reboot",
                   false},
        TAllowCase{"runOnceSubkey", HKEY_LOCAL_MACHINE, kWrite, RUN_ONCE "\\x", "ovra WebUpdate Reboot",
                   false}),
    [](const ::testing::TestParamInfo<TAllowCase>& info) { return std::string(info.param.Name); });

TEST(RegistryBrokerTest, RequestsAndRepliesSurviveEncoding)
{
    TBrokerRequest request;
    request.Operation = TBrokerOperation::boWriteValue;
    request.Root = static_cast<quint32>(HKEY_LOCAL_MACHINE);
    request.KeyPath = QStringLiteral("Software\\ovra\\Ünïcode");
    request.ValueName = QStringLiteral("Value");
    request.TypeCode = REG_BINARY;
    request.Data = QByteArray("\0\1\2", 3); // odd sizes travel as they are
    request.ByteSize = 3;
    request.View64 = true;
    TBrokerRequest decoded;
    ASSERT_TRUE(DecodeBrokerRequest(EncodeBrokerRequest(request), &decoded));
    EXPECT_EQ(decoded.Operation, request.Operation);
    EXPECT_EQ(decoded.Root, request.Root);
    EXPECT_EQ(decoded.KeyPath, request.KeyPath);
    EXPECT_EQ(decoded.ValueName, request.ValueName);
    EXPECT_EQ(decoded.TypeCode, request.TypeCode);
    EXPECT_EQ(decoded.ByteSize, 3);
    EXPECT_EQ(decoded.Data, request.Data);
    EXPECT_TRUE(decoded.View64);

    TBrokerReply reply{kBrokerStatusBadRequest, true};
    TBrokerReply replyDecoded;
    ASSERT_TRUE(DecodeBrokerReply(EncodeBrokerReply(reply), &replyDecoded));
    EXPECT_EQ(replyDecoded.Status, kBrokerStatusBadRequest);
    EXPECT_TRUE(replyDecoded.Succeeded);

    // Broken frames are refused rather than half-read.
    QByteArray frame = EncodeBrokerRequest(request);
    TBrokerRequest ignored;
    EXPECT_FALSE(DecodeBrokerRequest(frame.left(frame.size() - 1), &ignored));
    EXPECT_FALSE(DecodeBrokerRequest(frame + "x", &ignored));
    EXPECT_FALSE(DecodeBrokerRequest(QByteArray("garbage"), &ignored));
    QByteArray badMagic = frame;
    badMagic[0] = 'X';
    EXPECT_FALSE(DecodeBrokerRequest(badMagic, &ignored));
    request.ByteSize = 4; // disagrees with the data
    EXPECT_FALSE(DecodeBrokerRequest(EncodeBrokerRequest(request), &ignored));
}

TEST(RegistryBrokerTest, MissingBrokerCannotBeReached)
{
    TRegistryBrokerClient client;
    EXPECT_FALSE(client.Connect());
    TBrokerReply reply;
    EXPECT_FALSE(client.Call(TBrokerRequest(), &reply));
    EXPECT_NE(reply.Status, kBrokerStatusOk);
    EXPECT_FALSE(reply.Succeeded);
}

// --- the broker's --socket path -------------------------------------------------------------------

// A socket bound at path; it keeps listening while the returned descriptor is open.
int BindSocket(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0)
        return -1;
    return fd;
}

struct TSocketPathCase
{
    const char* Name;
    std::function<int(const QString& path)>
        Place;           // puts something at the path; returns a descriptor to close after
    bool Replaced;       // the broker may take the path over
    const char* Message; // what it says when it refuses
};

void PrintTo(const TSocketPathCase& value, std::ostream* out)
{
    *out << value.Name;
}

class BrokerSocketPathTest : public ::testing::TestWithParam<TSocketPathCase>
{
};

// The broker replaces a stale socket of an earlier broker, and nothing else: not a file, a folder
// or a link that --socket happens to name, nor the socket of a broker that still runs.
TEST_P(BrokerSocketPathTest, ReplacesOnlyAStaleSocket)
{
    const TSocketPathCase& c = GetParam();
    const QString folder = PrivateRoot() + QStringLiteral("/sockets");
    ASSERT_TRUE(EnsureFolder(folder));
    const QString path = folder + QLatin1Char('/') + QString::fromLatin1(c.Name);
    const int keep = c.Place(path);
    struct stat before = {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);
    const QByteArray content = kg::test::ReadFile(path);

    QProcess broker;
    broker.start(QStringLiteral(KG_BIN_DIR "/kg-regbroker"), {QStringLiteral("--socket"), path});
    if (c.Replaced) {
        ASSERT_TRUE(broker.waitForReadyRead(30000)) << broker.readAllStandardError().toStdString();
        EXPECT_EQ(broker.readLine().trimmed(), "ready");
        TRegistryBrokerClient client;
        EXPECT_TRUE(client.Connect(path));
        broker.terminate();
        ASSERT_TRUE(broker.waitForFinished(30000));
    } else {
        ASSERT_TRUE(broker.waitForFinished(30000));
        EXPECT_EQ(broker.exitCode(), 1);
        EXPECT_TRUE(broker.readAllStandardError().contains(c.Message));
        struct stat after = {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(kg::test::ReadFile(path), content);
    }
    if (keep >= 0)
        ::close(keep);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BrokerSocketPathTest,
    ::testing::Values(TSocketPathCase{"file",
                                      [](const QString& path) {
                                          kg::test::WriteFile(path, "keep me\n");
                                          return -1;
                                      },
                                      false, "is not a socket"},
                      TSocketPathCase{"folder",
                                      [](const QString& path) {
                                          QDir().mkpath(path);
                                          return -1;
                                      },
                                      false, "is not a socket"},
                      TSocketPathCase{"link",
                                      [](const QString& path) {
                                          kg::test::WriteFile(path + QStringLiteral(".target"), "keep me\n");
                                          QFile::link(path + QStringLiteral(".target"), path);
                                          return -1;
                                      },
                                      false, "is not a socket"},
                      TSocketPathCase{"live", [](const QString& path) { return BindSocket(path); }, false,
                                      "another broker is listening"},
                      TSocketPathCase{"stale",
                                      [](const QString& path) {
                                          ::close(BindSocket(path)); // the socket file stays, nobody listens
                                          return -1;
                                      },
                                      true, ""}),
    [](const ::testing::TestParamInfo<TSocketPathCase>& info) { return std::string(info.param.Name); });

} // namespace
