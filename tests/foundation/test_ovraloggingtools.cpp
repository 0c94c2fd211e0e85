/*
 * Checks the logging hook and the log-file helpers. Assertion messages that start with a "&" or
 * "!" marker go to the common log or standard error instead of raising. Unmarked messages still
 * reach the previous handler, or throw EAssertionFailed when there is none. InitializeLogging
 * deletes the old Common.log, and WriteLogLine appends timestamped CRLF lines. Event-log
 * registration is checked for its registry values and for running only once. Two root-only tests
 * play other users in child processes to check the group-shared log and the refusal of a foreign
 * folder, and a last test puts a link and a FIFO in the log's place.
 */
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/Notices.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Registry key under the machine hive that holds the event-log sources; the tests read it, delete
// it and recreate it empty.
const QString kEventLogKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\ovra Applications");

// Returns one fixed instant so the timestamps WriteLogLine writes can be compared byte for byte;
// MonotonicMs stays zero.
class TFixedClock final : public IClock
{
public:
    QDateTime CurrentDateTime() const override { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4, 12)); }
    qint64 MonotonicMs() const override { return 0; }
};

// What reached the handler before the logging hook.
QStringList gPreviousMessages;
// Installed with SetAssertionHandler before InitializeLogging, so the logging hook chains to it
// and every message the hook passes on is recorded here.
void RecordingHandler(const QString& message, const QString&, int, const void*)
{
    gPreviousMessages.append(message);
}

// One table row: the message handed to Assert(false, ...), the expected log line, the expected
// standard-error text, and whether the recording handler must see the message.
struct TMarkerCase
{
    const char* name;
    const char* message;
    const char* logged;     // text of the log line, nullptr: no line
    const char* stderrText; // what goes to standard error, "" for nothing
    bool reachesPrevious;
};

// Lets gtest print a row by its name in failure output instead of dumping the raw struct.
std::ostream& operator<<(std::ostream& out, const TMarkerCase& value)
{
    return out << value.name;
}

class AssertionMarkersTest : public ::testing::TestWithParam<TMarkerCase>
{
};

// The handler is set before InitializeLogging so the hook wraps it, and the log must be absent
// after start-up because start-up deletes it.
TEST_P(AssertionMarkersTest, RouteTheMessage)
{
    const TMarkerCase& row = GetParam();
    gPreviousMessages.clear();
    SetAssertionHandler(&RecordingHandler);
    InitializeLogging();
    ASSERT_FALSE(QFileInfo::exists(GetCommonLogPath()));

    ::testing::internal::CaptureStderr();
    Assert(false, QString::fromUtf8(row.message));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(row.stderrText));

    const QByteArray log = kg::test::ReadFile(GetCommonLogPath());
    if (row.logged == nullptr) {
        EXPECT_FALSE(QFileInfo::exists(GetCommonLogPath()));
    } else {
        // The file must end in exactly the logged text followed by CRLF, with the marker
        // characters already stripped.
        ASSERT_TRUE(log.endsWith(QByteArray(row.logged) + "\r\n")) << log.toStdString();
        EXPECT_EQ(log.count('\n'), 1);
        // "[MM/dd/yy hh:mm:ss] " before the text.
        EXPECT_EQ(log.size(), 20 + int(strlen(row.logged)) + 2);
        // The prefix is "[" plus eight date characters, a space, eight time characters, then "] ".
        // Index 18 is "]" and index 19 a space, so the prefix is 20 bytes. For "scan started" (12
        // bytes) the file is 20 + 12 + 2 = 34 bytes.
        EXPECT_TRUE(log.startsWith('[') && log.mid(18, 2) == "] ") << log.toStdString();
    }
    // A message the hook acts on is consumed. Only unmarked text or a lone marker is passed
    // unchanged to the previous handler.
    EXPECT_EQ(gPreviousMessages,
              row.reachesPrevious ? QStringList{QString::fromUtf8(row.message)} : QStringList{});
    // A true condition must do nothing: the log stays byte-identical even though this message
    // carries a log marker.
    Assert(true, QStringLiteral("&never"));
    EXPECT_EQ(kg::test::ReadFile(GetCommonLogPath()), log);
}

// A lone marker counts as unmarked. "!" writes the text plus a newline to standard error. Both
// markers, in either order, are stripped and both routes are taken. The non-ASCII row checks that
// UTF-8 text reaches the file intact.
INSTANTIATE_TEST_SUITE_P(
    Table, AssertionMarkersTest,
    ::testing::Values(TMarkerCase{"LogMarkerAlone", "&", nullptr, "", true},
                      TMarkerCase{"DebugMarkerAlone", "!", nullptr, "", true},
                      TMarkerCase{"Unmarked", "plain text", nullptr, "", true},
                      TMarkerCase{"Log", "&scan started", "scan started", "", false},
                      TMarkerCase{"Debug", "!engine loaded", nullptr, "engine loaded\n", false},
                      TMarkerCase{"DebugThenLog", "!&both", "both", "both\n", false},
                      TMarkerCase{"LogThenDebug", "&!both", "both", "both\n", false},
                      // A marker in second place marks the message; only the first character goes.
                      TMarkerCase{"SecondCharacterLog", "x&rest", "&rest", "", false},
                      TMarkerCase{"NonAscii", "&Prüfung läuft", "Prüfung läuft", "", false}),
    [](const auto& info) { return kg::test::TestName(info.param.name); });

// With no handler an unmarked Assert throws. After InitializeLogging it still throws, and the
// exception carries the message, file name and line number.
TEST(Assertion, UnmarkedMessageRaisesAsWithoutTheHook)
{
    SetAssertionHandler(nullptr);
    EXPECT_THROW(Assert(false, QStringLiteral("plain")), EAssertionFailed);
    InitializeLogging();
    InitializeLogging(); // a second start-up must not chain the hook to itself
    try {
        Assert(false, QStringLiteral("plain"), "file.cpp", 12);
        FAIL() << "no exception";
    } catch (const EAssertionFailed& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("plain"));
        EXPECT_EQ(error.FileName(), QStringLiteral("file.cpp"));
        EXPECT_EQ(error.LineNumber(), 12);
    }
    // A marker with no text is treated as unmarked, so it raises; "&logged" is absorbed by the
    // hook and does not.
    EXPECT_THROW(Assert(false, QStringLiteral("&")), EAssertionFailed);
    EXPECT_NO_THROW(Assert(false, QStringLiteral("&logged")));
}

TEST(Logging, StartupDeletesTheOldLogAndLinesAppend)
{
    const QString path = GetLogFilePath(QStringLiteral("Common.log"));
    // The log path is the logs folder under the common data folder.
    EXPECT_EQ(path, GetCommonDataFolder() + QStringLiteral("logs/Common.log"));
    // Old content is planted so that its deletion by start-up can be observed.
    kg::test::WriteFile(path, "old line\r\n");
    InitializeLogging();
    EXPECT_EQ(GetCommonLogPath(), path);
    EXPECT_FALSE(QFileInfo::exists(path));

    const TFixedClock clock;
    // With false the stamp has seconds only; with true it adds milliseconds, shown as ".012" in
    // the expected text.
    WriteLogLine(path, QStringLiteral("one"), false, clock);
    WriteLogLine(path, QStringLiteral("two"), true, clock);
    // The test runs in the C locale: "/" and ":" separators.
    EXPECT_EQ(kg::test::ReadFile(path),
              QByteArray("[03/07/26 09:05:04] one\r\n[03/07/26 09:05:04.012] two\r\n"));
    // A line that cannot be written is lost silently.
    WriteLogLine(GetCommonDataFolder() + QStringLiteral("missing/x.log"), QStringLiteral("lost"), false,
                 clock);
    // LogTrace with a log marker leaves Common.log at its two lines.
    LogTrace(QStringLiteral("&trace"));
    EXPECT_EQ(kg::test::ReadFile(path).count('\n'), 2);
}

TEST(EventLogSources, RegisteredOnceWithNineSources)
{
    // The private root's machine hive belongs to whoever runs the tests, so the registration
    // always has the rights it needs: a missing key is a broken registration.
    RegisterEventLogSources();
    ASSERT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kEventLogKey, false))
        << "the event-log registration did not create its key";
    // Registration writes MaxSize 0x100000 and Retention 0 on the parent key; the defaults passed
    // to the reads differ from those values, so a missing value fails.
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 0),
              0x100000);
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("Retention"), -1),
              0);
    // Exactly nine source names are expected, and the first one is checked by name.
    const QStringList sources = GetEventLogSourceNames();
    ASSERT_EQ(sources.size(), 9);
    EXPECT_EQ(sources.first(), QStringLiteral("Keel Guard"));
    for (const QString& source : sources) {
        const QString key = kEventLogKey + "\\" + source;
        // Each source subkey points EventMessageFile at EventMsg.dll in the shared library folder
        // and sets TypesSupported to 7.
        EXPECT_EQ(RegistryReadString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("EventMessageFile"), {}),
                  GetSharedLibraryFolder() + QStringLiteral("EventMsg.dll"));
        EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("TypesSupported"), 0),
                  7);
    }

    // Once: a registration in place is not written again.
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 5));
    // MaxSize was set to 5 just before, so if it is still 5 afterwards the second call wrote
    // nothing.
    RegisterEventLogSources();
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 0), 5);
}

// An existing but empty key is enough for InitializeLogging to skip registration: no MaxSize and
// no source subkeys appear.
TEST(EventLogSources, ExistingKeyIsLeftAlone)
{
    // The key is deleted first so that the recreated key is guaranteed to be empty.
    RegistryDeleteKey(HKEY_LOCAL_MACHINE, kEventLogKey, false);
    ASSERT_TRUE(RegistryEnsureKey(HKEY_LOCAL_MACHINE, kEventLogKey, false, QString()));
    InitializeLogging();
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize")));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kEventLogKey + QStringLiteral("\\Keel Guard"), false));
}

// --- many users ------------------------------------------------------------------------------------

#define REQUIRE_ROOT()                                                                                       \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "needs root: the test plays other users in child processes"

// Ownership and permission bits of a log file, next to its text.
struct TLogFile
{
    QByteArray text;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

// Uses lstat so a link is reported as itself. If the call fails, owner, group and mode stay 0 and
// only the text read is filled in.
TLogFile ReadLog(const QString& path)
{
    TLogFile log;
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) {
        log.owner = info.st_uid;
        log.group = info.st_gid;
        // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the
        // file-type bits.
        log.mode = info.st_mode & 07777;
    }
    log.text = kg::test::ReadFile(path);
    return log;
}

// The tray logs as the desktop user: with the product group every member appends to
// "Common.log", and each start deletes the log another member left; where the folder does not
// allow that (someone made it sticky), the start says so in the log and appends.
TEST(LoggingForManyUsers, TheProductGroupsMembersShareTheCommonLog)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    const QString path = GetLogFilePath(QStringLiteral("Common.log"));
    ASSERT_FALSE(path.isEmpty());
    struct stat folder = {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &folder), 0);
    // 02775 means setgid, so new files inherit the folder's group, and the group may create and
    // delete entries.
    EXPECT_EQ(folder.st_mode & 07777, 02775u);
    EXPECT_EQ(folder.st_gid, kg::test::cPosedProductGid);

    // Runs in the child: starts logging, logs one marked line, and returns 0 only when the child
    // resolved the same common log path as the parent.
    const auto startAndLog = [&](const char* line) {
        InitializeLogging();
        Assert(false, QString::fromLatin1(line));
        return GetCommonLogPath() == path ? 0 : 1;
    };
    const std::vector<unsigned> group{kg::test::cPosedProductGid};
    ASSERT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, group,
                              [&] { return startAndLog("&from A"); }),
              0);
    TLogFile log = ReadLog(path);
    EXPECT_TRUE(log.text.endsWith("from A\r\n")) << log.text.toStdString();
    EXPECT_EQ(log.owner, kg::test::cOtherUid);
    EXPECT_EQ(log.group, kg::test::cPosedProductGid);
    // Created by the first member as 0660, so owner and group may both read and write.
    EXPECT_EQ(log.mode, 0660u);

    ASSERT_EQ(kg::test::RunAs(kg::test::cSecondOtherUid, kg::test::cSecondOtherUid, group,
                              [&] { return startAndLog("&from B"); }),
              0);
    log = ReadLog(path);
    // The second member could delete the first member's file because the folder is group-writable
    // and not sticky.
    EXPECT_FALSE(log.text.contains("from A")) << "the other member's log was not deleted";
    EXPECT_TRUE(log.text.endsWith("from B\r\n")) << log.text.toStdString();
    EXPECT_EQ(log.owner, kg::test::cSecondOtherUid);

    // 03775 adds the sticky bit, so only a file's owner may delete it; A's start cannot remove B's
    // log and must append after a notice.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 03775), 0);
    ASSERT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, group,
                              [&] { return startAndLog("&A again"); }),
              0);
    log = ReadLog(path);
    EXPECT_TRUE(log.text.contains("from B")) << log.text.toStdString();
    EXPECT_TRUE(
        log.text.contains("The previous log could not be deleted (Operation not permitted); this start's "
                          "lines follow it"))
        << log.text.toStdString();
    EXPECT_TRUE(log.text.endsWith("A again\r\n")) << log.text.toStdString();
}

// A log folder another user made is not written to: the lines are lost, the refusal is said.
TEST(LoggingForManyUsers, ALogFolderAnotherUserMadeIsNotUsed)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    const QString folder = GetCommonDataFolder() + QStringLiteral("logs");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The logs folder now belongs to another uid, which is what makes GetLogFilePath refuse it.
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kg::test::cOtherUid, kg::test::cOtherUid), 0);
    kg::platform::SetNoticeSink(nullptr); // as before a program's log starts
    ::testing::internal::CaptureStderr();
    // An empty path is how the refusal is returned; the reason goes to standard error because no
    // notice sink is set.
    EXPECT_TRUE(GetLogFilePath(QStringLiteral("Common.log")).isEmpty());
    const std::string said = ::testing::internal::GetCapturedStderr();
    kg::platform::SetNoticeSink([](const QString&) {}); // the notice kept for a log is done with
    kg::platform::SetNoticeSink(nullptr);
    EXPECT_NE(said.find("logs is not used: it belongs to uid 64123"), std::string::npos) << said;
    // Nothing was created inside the refused folder.
    EXPECT_TRUE(QDir(folder).isEmpty());
}

// Nothing another user may have put in the log's place is written through: not a link to
// another file, not a FIFO (which would also hang the writer).
TEST(Logging, NeverWritesThroughWhatStandsInTheLogsPlace)
{
    const QString path = GetLogFilePath(QStringLiteral("placed.log"));
    const QString target = GetCommonDataFolder() + QStringLiteral("target.txt");
    kg::test::WriteFile(target, "keep\n");
    // A symbolic link stands where the log would be.
    ASSERT_TRUE(QFile::link(target, path));
    WriteLogLine(path, QStringLiteral("line"));
    // The link target keeps its text, so the line was not written through the link.
    EXPECT_EQ(kg::test::ReadFile(target), QByteArray("keep\n"));
    ASSERT_TRUE(QFile::remove(path));
    // A FIFO now stands in the log's place; writing must neither block nor replace it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    WriteLogLine(path, QStringLiteral("line"));
    struct stat info = {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    // The FIFO is still there and the call returned, so the writer neither opened it for writing
    // nor swapped it for a regular file.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

} // namespace
