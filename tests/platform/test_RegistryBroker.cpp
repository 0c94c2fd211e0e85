/*
 * Tests the registry broker: which write and delete requests its allow table admits, how requests
 * and replies are framed, how the kg-regbroker daemon claims its --socket path, and how it treats
 * slow, greedy and unauthorised callers. Requests are built as TBrokerRequest, encoded into
 * frames, and sent either through TRegistryBrokerClient or over raw sockets. In a reply, Status
 * reports the exchange and Succeeded reports the registry operation. The daemon tests start the
 * real binary with QProcess, wait for its ready line, and read its standard error as the log once
 * it is terminated.
 */
#include "platform/PlatformRoot.h"
#include "platform/RegistryBroker.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <cstring>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kg::platform;

namespace {

// One request for BrokerRequestAllowed: root, key path, value name, operation, claimed type and
// size, and whether the table admits it.
struct TAllowCase
{
    const char* Name;
    HKEY Root;
    TBrokerOperation Operation;
    const char* KeyPath;
    const char* ValueName;
    quint32 Type;
    int Size;
    bool Allowed;
};

// gtest finds this overload for failure messages, so a failing case is reported by its Name.
void PrintTo(const TAllowCase& c, std::ostream* os)
{
    *os << c.Name;
}

class BrokerAllowTest : public ::testing::TestWithParam<TAllowCase>
{
};

TEST_P(BrokerAllowTest, OnlyTheValuesOfTheTable)
{
    const TAllowCase& c = GetParam();
    TBrokerRequest request;
    request.Operation = c.Operation;
    request.Root = static_cast<quint32>(c.Root);
    request.KeyPath = QString::fromUtf8(c.KeyPath);
    request.ValueName = QString::fromUtf8(c.ValueName);
    request.TypeCode = static_cast<qint32>(c.Type);
    request.ByteSize = c.Size;
    // Data is Size zero bytes, so ByteSize always agrees with the data and only the table decides
    // the outcome.
    request.Data = QByteArray(c.Size, '\0');
    EXPECT_EQ(BrokerRequestAllowed(request), c.Allowed);
}

constexpr auto kWrite = TBrokerOperation::boWriteValue;
constexpr auto kDeleteKey = TBrokerOperation::boDeleteKey;
constexpr auto kDeleteValue = TBrokerOperation::boDeleteValue;
// Macros rather than constants, so the deeperKey row can extend AUTO_MEND by string-literal
// concatenation.
#define RUN_ONCE "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
#define AUTO_MEND "Software\\ovra\\AutoMend"

// Worked rows: anyCaseAndRedirectedByName shows that the key match ignores case, a leading and
// trailing backslash and a WOW6432Node segment. Each value's rule also fixes type and size, so
// KGAMEnabled passes only as a 4-byte REG_DWORD. DontRunAfter may be deleted but KGAMEnabled may
// not. Key deletes, a subkey of an allowed key and the same path under HKEY_CURRENT_USER are all
// refused. A match therefore needs root, exact key, value name, operation, type and size together.
INSTANTIATE_TEST_SUITE_P(
    Requests, BrokerAllowTest,
    ::testing::Values(
        TAllowCase{"tableValue", HKEY_LOCAL_MACHINE, kWrite, AUTO_MEND, "KGAMEnabled", REG_DWORD, 4, true},
        TAllowCase{"anyCaseAndRedirectedByName", HKEY_LOCAL_MACHINE, kWrite,
                   "\\SOFTWARE\\WOW6432Node\\OVRA\\automend\\", "kgamenabled", REG_DWORD, 4, true},
        TAllowCase{"wrongType", HKEY_LOCAL_MACHINE, kWrite, AUTO_MEND, "KGAMEnabled", REG_SZ, 4, false},
        TAllowCase{"wrongSize", HKEY_LOCAL_MACHINE, kWrite, AUTO_MEND, "KGAMEnabled", REG_DWORD, 8, false},
        TAllowCase{"dateValue", HKEY_LOCAL_MACHINE, kWrite, AUTO_MEND, "DontRunAfter", REG_BINARY, 8, true},
        TAllowCase{"dateDelete", HKEY_LOCAL_MACHINE, kDeleteValue, AUTO_MEND, "DontRunAfter", REG_NONE, 0,
                   true},
        TAllowCase{"deleteOfAKeptValue", HKEY_LOCAL_MACHINE, kDeleteValue, AUTO_MEND, "KGAMEnabled", REG_NONE,
                   0, false},
        TAllowCase{"toolEntry", HKEY_LOCAL_MACHINE, kWrite,
                   "Software\\ovra\\Keel Guard\\Available Tools\\Scan", "Auto Repair", REG_DWORD, 4, true},
        TAllowCase{"usageDate", HKEY_LOCAL_MACHINE, kWrite,
                   "\\Software\\ovra\\webupdate\\882362E0-C71A-411B-B16F-46D1B66E1890", "Last check",
                   REG_BINARY, 8, true},
        TAllowCase{"definitionsDate", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\Keel Guard\\Options",
                   "DefsChecked", REG_BINARY, 8, true},
        TAllowCase{"updateGroup", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\ovraUpdate", "WUGroupID",
                   REG_DWORD, 4, true},
        TAllowCase{"rebootMarker", HKEY_LOCAL_MACHINE, kWrite, RUN_ONCE, "ovra WebUpdate Reboot", REG_SZ, 2,
                   true},
        TAllowCase{"rebootMarkerDelete", HKEY_LOCAL_MACHINE, kDeleteValue, RUN_ONCE, "OVRA WEBUPDATE REBOOT",
                   REG_NONE, 0, true},
        TAllowCase{"otherRunOnceValue", HKEY_LOCAL_MACHINE, kWrite, RUN_ONCE, "Other", REG_SZ, 2, false},
        TAllowCase{"databasePassword", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\Keel Guard\\Database",
                   "Password", REG_SZ, 10, false},
        TAllowCase{"updatePassphrase", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\webupdate",
                   "ConfigPassphrase", REG_SZ, 10, false},
        TAllowCase{"applicationPath", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\Keel Guard", "AppPath",
                   REG_SZ, 10, false},
        TAllowCase{"trayPath", HKEY_LOCAL_MACHINE, kWrite, "Software\\ovra\\Keel Guard", "TrayPath", REG_SZ,
                   10, false},
        TAllowCase{"installedProduct", HKEY_LOCAL_MACHINE, kWrite,
                   "Software\\ovra\\Installed Products\\{882362E0-C71A-411B-B16F-46D1B66E1890}", "AppKey",
                   REG_SZ, 10, false},
        TAllowCase{"eventSource", HKEY_LOCAL_MACHINE, kWrite,
                   "SYSTEM\\CurrentControlSet\\Services\\EventLog\\ovra Applications\\Keel Guard",
                   "EventMessageFile", REG_SZ, 10, false},
        TAllowCase{"anyKeyDelete", HKEY_LOCAL_MACHINE, kDeleteKey, AUTO_MEND, "", REG_NONE, 0, false},
        TAllowCase{"deeperKey", HKEY_LOCAL_MACHINE, kWrite, AUTO_MEND "\\x", "KGAMEnabled", REG_DWORD, 4,
                   false},
        TAllowCase{"otherRoot", HKEY_CURRENT_USER, kWrite, AUTO_MEND, "KGAMEnabled", REG_DWORD, 4, false}),
    [](const ::testing::TestParamInfo<TAllowCase>& info) { return std::string(info.param.Name); });

TEST(RegistryBrokerTest, RequestsAndRepliesSurviveEncoding)
{
    // Every field must come back unchanged after encoding and decoding, including non-Latin key
    // text, an odd-length binary payload and the 64-bit view flag.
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

    // Status and Succeeded travel as independent fields; a bad-request status with Succeeded true
    // only shows that both survive as given.
    TBrokerReply reply{kBrokerStatusBadRequest, true};
    TBrokerReply replyDecoded;
    ASSERT_TRUE(DecodeBrokerReply(EncodeBrokerReply(reply), &replyDecoded));
    EXPECT_EQ(replyDecoded.Status, kBrokerStatusBadRequest);
    EXPECT_TRUE(replyDecoded.Succeeded);

    // Broken frames are refused rather than half-read.
    QByteArray frame = EncodeBrokerRequest(request);
    TBrokerRequest ignored;
    // One byte short, one byte extra, random bytes and a changed first byte each make decoding
    // fail: the decoder needs the frame to end exactly where its content ends and to start with
    // the expected magic.
    EXPECT_FALSE(DecodeBrokerRequest(frame.left(frame.size() - 1), &ignored));
    EXPECT_FALSE(DecodeBrokerRequest(frame + "x", &ignored));
    EXPECT_FALSE(DecodeBrokerRequest(QByteArray("garbage"), &ignored));
    QByteArray badMagic = frame;
    badMagic[0] = 'X';
    EXPECT_FALSE(DecodeBrokerRequest(badMagic, &ignored));
    // The encoder writes the mismatched ByteSize as given; the decoder is what refuses a frame
    // whose ByteSize disagrees with the data length.
    request.ByteSize = 4; // disagrees with the data
    EXPECT_FALSE(DecodeBrokerRequest(EncodeBrokerRequest(request), &ignored));
}

TEST(RegistryBrokerTest, MissingBrokerCannotBeReached)
{
    // No broker runs here, so Connect to the default socket fails. Call fails as well, leaving a
    // non-Ok status and Succeeded false in the reply.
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
    // The zero-initialised address supplies the terminating NUL after the copied path.
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 1 is enough: the socket only has to make the path look like a live broker.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0)
        return -1;
    return fd;
}

struct TSocketPathCase
{
    // Name is also the file name inside the sockets folder and the generated test name.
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
    // lstat rather than stat, so a link is judged by itself, not by its target. Its inode and
    // content are recorded now and compared after the broker runs, proving nothing was replaced or
    // rewritten.
    struct stat before = {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);
    const QByteArray content = kg::test::ReadFile(path);

    QProcess broker;
    broker.start(QStringLiteral(KG_BIN_DIR "/kg-regbroker"), {QStringLiteral("--socket"), path});
    // When replacement is allowed, the broker must print ready and accept a client on the same
    // path before it is terminated.
    if (c.Replaced) {
        ASSERT_TRUE(broker.waitForReadyRead(30000)) << broker.readAllStandardError().toStdString();
        EXPECT_EQ(broker.readLine().trimmed(), "ready");
        TRegistryBrokerClient client;
        EXPECT_TRUE(client.Connect(path));
        broker.terminate();
        ASSERT_TRUE(broker.waitForFinished(30000));
    } else {
        // A refusal makes the broker exit with code 1 and leave the path as it was: same inode,
        // same content.
        ASSERT_TRUE(broker.waitForFinished(30000));
        EXPECT_EQ(broker.exitCode(), 1);
        EXPECT_TRUE(broker.readAllStandardError().contains(c.Message));
        struct stat after = {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(kg::test::ReadFile(path), content);
    }
    // Only the live case returns an open descriptor; closing it here keeps that path listening for
    // as long as the broker runs.
    if (keep >= 0)
        ::close(keep);
}

// The stale row binds and closes at once, leaving a socket file with no listener, and that is the
// only case the broker may take over. The live row keeps its listener, so the broker finds someone
// there and refuses.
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

// --- the daemon with many callers --------------------------------------------------------------------

#define REQUIRE_ROOT()                                                                                       \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "needs root: the test plays other users in child processes"

// The broker on its usual socket in the private root, until the object goes.
class TRunningBroker final
{
public:
    // Started with no arguments, the broker uses its usual socket; it counts as ready only if its
    // first output line is ready within 30 seconds.
    TRunningBroker()
    {
        fProcess.start(QStringLiteral(KG_BIN_DIR "/kg-regbroker"), {});
        fReady = fProcess.waitForReadyRead(30000) && fProcess.readLine().trimmed() == "ready";
    }
    // Terminating and waiting here leaves no broker running after the test, even when an assertion
    // stopped it early.
    ~TRunningBroker()
    {
        fProcess.terminate();
        fProcess.waitForFinished(30000);
    }
    bool Ready() const { return fReady; }
    // Stops the broker first, so all of its standard error has been written before it is read.
    // Call it last, since the broker serves nobody afterwards.
    QString Log()
    {
        fProcess.terminate();
        fProcess.waitForFinished(30000);
        return QString::fromUtf8(fProcess.readAllStandardError());
    }

private:
    QProcess fProcess;
    bool fReady = false;
};

// Builds a request on HKEY_LOCAL_MACHINE with ByteSize taken from data, so its frame always
// decodes. Operation keeps its default, and callers set boDeleteKey where they need it.
TBrokerRequest Write(const char* key, const char* value, quint32 type, const QByteArray& data)
{
    TBrokerRequest request;
    request.Root = static_cast<quint32>(HKEY_LOCAL_MACHINE);
    request.KeyPath = QString::fromLatin1(key);
    request.ValueName = QString::fromLatin1(value);
    request.TypeCode = static_cast<qint32>(type);
    request.ByteSize = static_cast<qint32>(data.size());
    request.Data = data;
    return request;
}

// Four bytes, the size the table demands for the DWORD values.
const QByteArray kOne("\1\0\0\0", 4);

// Succeeded of one call on a new connection: 1 done, 0 refused, -1 the exchange broke.
int CallOnce(const TBrokerRequest& request)
{
    TRegistryBrokerClient client;
    TBrokerReply reply;
    // A failed connect, a broken exchange and a non-Ok status all give -1, so 0 means the broker
    // answered normally and refused the operation.
    if (!client.Connect() || !client.Call(request, &reply) || reply.Status != kBrokerStatusOk)
        return -1;
    return reply.Succeeded ? 1 : 0;
}

bool Closed(int fd)
{
    char byte = 0;
    // A non-blocking recv returning 0 means the broker closed the connection. No data yet, or an
    // error such as EAGAIN, counts as still open, so the check never blocks.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A caller that sends half a frame and then a byte now and then holds only its own connection:
// another caller is served while it is still connected, and its frame is cut off at the deadline.
TEST(RegistryBrokerDaemon, ASlowCallerHoldsUpNoOther)
{
    TRunningBroker broker;
    ASSERT_TRUE(broker.Ready());
    const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(RegistryBrokerSocketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const QByteArray frame = EncodeBrokerRequest(Write(AUTO_MEND, "KGAMEnabled", REG_DWORD, kOne));
    // A four-byte header with frame.size() in its first byte; sending only two of its bytes leaves
    // the broker waiting for the rest.
    const char header[4] = {static_cast<char>(frame.size()), 0, 0, 0};
    ASSERT_EQ(::send(slow, header, 2, MSG_NOSIGNAL), 2);

    // This call must succeed while the slow connection is still open. A broker serving one caller
    // at a time would have had to drop the slow one first, which the next check catches.
    EXPECT_EQ(CallOnce(Write(AUTO_MEND, "CPUUsageThreshold", REG_DWORD, kOne)), 1);
    EXPECT_FALSE(Closed(slow)) << "the other call was served only after the slow caller was dropped";

    // One byte a second would need longer than the deadline for the frame: it never completes.
    int sent = 2;
    // Each round sends the same filler byte, header[2], and sent counts the bytes that got
    // through. The loop ends once the broker closes the connection. Because sent stays below the
    // 4-byte header plus the frame, the frame was never complete when it was cut off.
    for (int i = 0; i < 60 && !Closed(slow); ++i) {
        if (::send(slow, header + 2, 1, MSG_NOSIGNAL) == 1)
            ++sent;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(Closed(slow));
    EXPECT_LT(sent, 4 + frame.size());
    ::close(slow);
}

// Whether the broker answers (or closes) a connection within a generous while: a connection it
// never takes stays unanswered. Reply: 1 answered, 0 closed at once, -1 nothing.
int AnswerOf(int fd, const TBrokerRequest& request)
{
    // A failed write means the broker has already closed the connection, counted as 0 like a reply
    // that cannot be read.
    if (!WriteBrokerFrame(fd, EncodeBrokerRequest(request)))
        return 0;
    pollfd waiting{fd, POLLIN, 0};
    // Nothing readable within 5 seconds gives -1.
    if (::poll(&waiting, 1, 5000) <= 0)
        return -1;
    QByteArray frame;
    return ReadBrokerFrame(fd, &frame) ? 1 : 0;
}

// Opens a fresh connection to the broker's usual socket, or returns -1 if the connect fails; the
// caller closes the descriptor.
int Connected()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(RegistryBrokerSocketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One user holding many connections gets no more, and starves neither root nor other users; its
// refusals are logged, but not once each.
TEST(RegistryBrokerDaemon, ACallerHoldingManyConnectionsStarvesNobody)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0); // for the other users
    TRunningBroker broker;
    ASSERT_TRUE(broker.Ready());
    // held carries the holder's verdict to the parent. release keeps the holder, and with it its
    // connections, alive until the parent has finished its own checks.
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(held[0]);
        ::close(release[1]);
        // Supplementary groups and gid are dropped before uid, since once setuid has run the child
        // can no longer change them; exit 100 marks that failure.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kg::test::cOtherUid) != 0 ||
            ::setuid(kg::test::cOtherUid) != 0)
            _exit(100);
        std::vector<int> connections;
        // The test expects 64 connections to reach the per-user limit, so that each of the five
        // extra attempts is closed without an answer.
        for (int i = 0; i < 64; ++i)
            connections.push_back(Connected());
        // Its next connection is closed at once, however often it tries.
        int refused = 0;
        for (int i = 0; i < 5; ++i) {
            const int extra = Connected();
            refused += AnswerOf(extra, Write(AUTO_MEND, "KGAMEnabled", REG_DWORD, kOne)) == 0 ? 1 : 0;
            ::close(extra);
        }
        // A single byte reports whether all five were refused; anything but y fails the parent's
        // check.
        const char done = refused == 5 ? 'y' : 'n';
        (void)!::write(held[1], &done, 1);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        _exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char done = 0;
    // This read blocks until the holder has reported, so the checks below run while its
    // connections are still open.
    ASSERT_EQ(::read(held[0], &done, 1), 1);
    EXPECT_EQ(done, 'y') << "the holder's extra connections were not refused at once";

    const int own = Connected();
    EXPECT_EQ(AnswerOf(own, Write(AUTO_MEND, "CPUUsageThreshold", REG_DWORD, kOne)), 1) << "root starved";
    ::close(own);
    // A second non-root user with no extra groups must also be answered; RunAs returns the
    // lambda's result, here 0 for answered.
    EXPECT_EQ(kg::test::RunAs(kg::test::cSecondOtherUid, kg::test::cSecondOtherUid, {},
                              [] {
                                  const int fd = Connected();
                                  return AnswerOf(fd, Write(AUTO_MEND, "KGAMEnabled", REG_DWORD, kOne)) == 1
                                             ? 0
                                             : 1;
                              }),
              0)
        << "another user starved";
    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    ::close(held[0]);

    // There are at least five refused connections. Between one and three refusal lines shows they
    // are logged, but not once each.
    const QStringList refusals =
        broker.Log().split(QLatin1Char('\n')).filter(QStringLiteral("too many connections"));
    EXPECT_GE(refusals.size(), 1);
    EXPECT_LE(refusals.size(), 3) << refusals.join(QLatin1Char('\n')).toStdString();
}

// With the product group only root and its members reach the broker (the socket is the group's,
// and the broker asks the kernel who called), and even they write only the values of the table.
TEST(RegistryBrokerDaemon, OnlyTheProductGroupsMembersAndOnlyTheTable)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    TRunningBroker broker;
    ASSERT_TRUE(broker.Ready());
    const QByteArray socket = QFile::encodeName(RegistryBrokerSocketPath());
    struct stat info = {};
    ASSERT_EQ(::stat(socket.constData(), &info), 0);
    // The socket is read-write for owner and group only, and belongs to the posed product group.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, kg::test::cPosedProductGid);

    // A REG_SZ payload of 14 bytes in two-byte characters with a terminator; every write that
    // carries it must be refused.
    const QByteArray secret = QByteArray("s\0e\0c\0r\0e\0t\0\0\0", 14);
    // The member gets the product group as a supplementary group, and each step returns its own
    // code, so a failure shows which call went wrong. The table value must pass. The three
    // protected values and the key delete must each be refused with 0, not broken with -1.
    const int member = kg::test::RunAs(
        kg::test::cSecondOtherUid, kg::test::cSecondOtherUid, {kg::test::cPosedProductGid}, [&] {
            if (CallOnce(Write(AUTO_MEND, "KGAMEnabled", REG_DWORD, kOne)) != 1)
                return 1;
            if (CallOnce(Write("Software\\ovra\\Keel Guard\\Database", "Password", REG_SZ, secret)) != 0)
                return 2;
            if (CallOnce(Write("Software\\ovra\\webupdate", "ConfigPassphrase", REG_SZ, secret)) != 0)
                return 3;
            if (CallOnce(Write("Software\\ovra\\Keel Guard", "TrayPath", REG_SZ, secret)) != 0)
                return 4;
            TBrokerRequest deleteKey = Write(AUTO_MEND, "", REG_NONE, {});
            deleteKey.Operation = TBrokerOperation::boDeleteKey;
            return CallOnce(deleteKey) == 0 ? 0 : 5;
        });
    EXPECT_EQ(member, 0);
    const auto outsider = [&] { return CallOnce(Write(AUTO_MEND, "IdleTimeRequired", REG_DWORD, kOne)); };
    // Adding 10 turns -1 into 9 and 0 into 10, so 9 means the outsider got no normal answer at all
    // while the socket has mode 0660.
    EXPECT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, {}, [&] { return outsider() + 10; }),
              9)
        << "the socket lets the outsider in";
    // Past a socket opened too widely, the broker itself still refuses the outsider.
    ASSERT_EQ(::chmod(socket.constData(), 0666), 0);
    // With the socket opened to everyone, the outsider connects and the broker answers with a
    // refusal, so CallOnce gives 0 and the result is 10.
    EXPECT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, {}, [&] { return outsider() + 10; }),
              10);
    const QString log = broker.Log();
    // The refusal must appear in the log with a uid and the missing group membership as its
    // reason.
    EXPECT_TRUE(log.contains(QStringLiteral("uid 64123"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("refused: not a member of the group keelguard")))
        << log.toStdString();

    HKEY key = 0;
    // The registry confirms the outcomes: the member's allowed write exists, the outsider's value
    // never landed, and the refused Database key was never created.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral(AUTO_MEND), 0, KEY_READ, &key), ERROR_SUCCESS);
    quint32 type = 0;
    quint32 size = 0;
    EXPECT_EQ(RegQueryValueEx(key, QStringLiteral("KGAMEnabled"), &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(key, QStringLiteral("IdleTimeRequired"), &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\ovra\\Keel Guard\\Database"), 0,
                           KEY_READ, &key),
              ERROR_SUCCESS);
}

} // namespace
