#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

const QString kEventLogKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\ovra Applications");

class TFixedClock final : public IClock
{
public:
    QDateTime CurrentDateTime() const override { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4, 12)); }
    qint64 MonotonicMs() const override { return 0; }
};

// What reached the handler before the logging hook.
QStringList gPreviousMessages;
void RecordingHandler(const QString& message, const QString&, int, const void*)
{
    gPreviousMessages.append(message);
}

struct TMarkerCase
{
    const char* name;
    const char* message;
    const char* logged;     // text of the log line, nullptr: no line
    const char* stderrText; // what goes to standard error, "" for nothing
    bool reachesPrevious;
};

std::ostream& operator<<(std::ostream& out, const TMarkerCase& value)
{
    return out << value.name;
}

class AssertionMarkersTest : public ::testing::TestWithParam<TMarkerCase>
{
};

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
        ASSERT_TRUE(log.endsWith(QByteArray(row.logged) + "\r\n")) << log.toStdString();
        EXPECT_EQ(log.count('\n'), 1);
        // "[MM/dd/yy hh:mm:ss] " before the text.
        EXPECT_EQ(log.size(), 20 + int(strlen(row.logged)) + 2);
        EXPECT_TRUE(log.startsWith('[') && log.mid(18, 2) == "] ") << log.toStdString();
    }
    EXPECT_EQ(gPreviousMessages,
              row.reachesPrevious ? QStringList{QString::fromUtf8(row.message)} : QStringList{});
    Assert(true, QStringLiteral("&never"));
    EXPECT_EQ(kg::test::ReadFile(GetCommonLogPath()), log);
}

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
    EXPECT_THROW(Assert(false, QStringLiteral("&")), EAssertionFailed);
    EXPECT_NO_THROW(Assert(false, QStringLiteral("&logged")));
}

TEST(Logging, StartupDeletesTheOldLogAndLinesAppend)
{
    const QString path = GetLogFilePath(QStringLiteral("Common.log"));
    EXPECT_EQ(path, GetCommonDataFolder() + QStringLiteral("logs/Common.log"));
    kg::test::WriteFile(path, "old line\r\n");
    InitializeLogging();
    EXPECT_EQ(GetCommonLogPath(), path);
    EXPECT_FALSE(QFileInfo::exists(path));

    const TFixedClock clock;
    WriteLogLine(path, QStringLiteral("one"), false, clock);
    WriteLogLine(path, QStringLiteral("two"), true, clock);
    // The test runs in the C locale: "/" and ":" separators.
    EXPECT_EQ(kg::test::ReadFile(path),
              QByteArray("[03/07/26 09:05:04] one\r\n[03/07/26 09:05:04.012] two\r\n"));
    // A line that cannot be written is lost silently.
    WriteLogLine(GetCommonDataFolder() + QStringLiteral("missing/x.log"), QStringLiteral("lost"), false,
                 clock);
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
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 0),
              0x100000);
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("Retention"), -1),
              0);
    const QStringList sources = GetEventLogSourceNames();
    ASSERT_EQ(sources.size(), 9);
    EXPECT_EQ(sources.first(), QStringLiteral("Keel Guard"));
    for (const QString& source : sources) {
        const QString key = kEventLogKey + "\\" + source;
        EXPECT_EQ(RegistryReadString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("EventMessageFile"), {}),
                  GetSharedLibraryFolder() + QStringLiteral("EventMsg.dll"));
        EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("TypesSupported"), 0),
                  7);
    }

    // Once: a registration in place is not written again.
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 5));
    RegisterEventLogSources();
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize"), 0), 5);
}

TEST(EventLogSources, ExistingKeyIsLeftAlone)
{
    RegistryDeleteKey(HKEY_LOCAL_MACHINE, kEventLogKey, false);
    ASSERT_TRUE(RegistryEnsureKey(HKEY_LOCAL_MACHINE, kEventLogKey, false, QString()));
    InitializeLogging();
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, kEventLogKey, false, QStringLiteral("MaxSize")));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kEventLogKey + QStringLiteral("\\Keel Guard"), false));
}

} // namespace
