/*
 * Checks TovraAV2StatsTool, whose setters add each figure to two statistics objects at once,
 * CurrentStats and InstalledStats, and TKGDBManager, which adds those figures into the tables
 * named by their TableName, resets them and keeps scan and definitions histories. The first tests
 * work in memory only. StoredStatistics points TKGDBManager at a TSettableClock and a database
 * file, brings the database up to date in SetUp, and reads columns back with SQL through Query.
 * Moving the clock's fNow forward is how the tests control the dates written on reset.
 */
#include "avdata/ovraAV2StatsTool.h"
#include "avdata/ovraKGDBManager.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"

#include <gtest/gtest.h>

using namespace kg::test;

namespace {

// Of the six detect types, 12, 1 and 24 each add one to joke, virus or trojan in both sets. The
// values 0, 25 and -3 leave the counters alone, so DetectedCount ends at 3.
TEST(StatsTool, DetectTypeCountsInBothSetsAndIgnoresUnknownTypes)
{
    TovraAV2StatsTool tool;
    tool.SetDetectType(12);
    tool.SetDetectType(1);
    tool.SetDetectType(24);
    tool.SetDetectType(0);
    tool.SetDetectType(25);
    tool.SetDetectType(-3);
    for (IAV2StatisticsInterface* stats :
         std::initializer_list<IAV2StatisticsInterface*>{&tool.CurrentStats(), &tool.InstalledStats()}) {
        EXPECT_EQ(stats->Counter(scJoke), 1);
        EXPECT_EQ(stats->Counter(scVirus), 1);
        EXPECT_EQ(stats->Counter(scTrojan), 1);
        EXPECT_EQ(stats->DetectedCount(), 3);
    }
}

// The setters add instead of assigning: two calls with 5 give 10 processed, and quarantined 2,
// renamed 3, cleaned 4 and deleted 1 add up to the disinfected count of 10. Both sets receive each
// figure.
TEST(StatsTool, AssigningACountAddsIt)
{
    TovraAV2StatsTool tool;
    tool.SetProcessedCount(5);
    tool.SetProcessedCount(5);
    tool.SetQuarantinedCount(2);
    tool.SetRenamedCount(3);
    tool.SetCleanedCount(4);
    tool.SetDeletedCount(1);
    tool.SetEmailScannedCount(7);
    tool.SetEmailInfectedCount(6);
    tool.SetLastSystemScan(45000.5);
    for (IAV2StatisticsInterface* stats :
         std::initializer_list<IAV2StatisticsInterface*>{&tool.CurrentStats(), &tool.InstalledStats()}) {
        EXPECT_EQ(stats->ProcessedCount(), 10);
        EXPECT_EQ(stats->DisinfectedCount(), 10);
        EXPECT_EQ(stats->EmailScannedCount(), 7);
        EXPECT_EQ(stats->EmailInfectedCount(), 6);
        EXPECT_DOUBLE_EQ(stats->LastSystemScan(), 45000.5);
    }
    EXPECT_EQ(tool.CurrentStats().TableName(), QStringLiteral("CurrentStats"));
    EXPECT_EQ(tool.InstalledStats().TableName(), QStringLiteral("LifeTimeStats"));
}

// Each counter is set to 9, then Reset runs three days later on the clock. The detection and
// action counts fall to 0, while the email counts, the last processed and infected figures and the
// last scan time keep their values, and SinceDate takes the clock's new time.
TEST(StatsTool, ResetKeepsEmailAndLastScanFiguresAndRestartsSinceDate)
{
    TSettableClock clock;
    TovraAV2StatisticsCurrent stats(clock);
    for (int c = 0; c < scCounterCount; ++c)
        stats.SetCounter(TAV2StatCounter(c), 9);
    stats.SetLastSystemScan(44000);
    stats.SetSinceDate(1);
    clock.fNow = clock.fNow.addDays(3);
    stats.Reset();
    EXPECT_EQ(stats.DetectedCount(), 0);
    EXPECT_EQ(stats.ProcessedCount(), 0);
    EXPECT_EQ(stats.QuarantinedCount(), 0);
    EXPECT_EQ(stats.RenamedCount(), 0);
    EXPECT_EQ(stats.DeletedCount(), 0);
    EXPECT_EQ(stats.EmailScannedCount(), 9);
    EXPECT_EQ(stats.EmailInfectedCount(), 9);
    EXPECT_EQ(stats.LastProcessed(), 9);
    EXPECT_EQ(stats.LastInfected(), 9);
    EXPECT_DOUBLE_EQ(stats.LastSystemScan(), 44000);
    EXPECT_NEAR(stats.SinceDate(), DateTimeFromQDateTime(clock.fNow), 1e-9);
}

class StoredStatistics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock and the database name have to be set before UpdateDatabase, which works on
        // that file.
        TKGDBManager::SetClockVar(&fClock);
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    }
    // TKGDBManager holds the clock through a static setter; clearing it stops the manager from
    // pointing at this fixture's member after the test.
    void TearDown() override { TKGDBManager::SetClockVar(nullptr); }

    // Reads the named column of the first row returned; the statistics tables are read as a single
    // row of totals.
    static qint64 Stored(const QString& table, const QString& column)
    {
        return Query(QStringLiteral("select \"%1\" from \"%2\"").arg(column, table)).value(0).toLongLong();
    }
    static QVariant StoredValue(const QString& table, const QString& column)
    {
        return Query(QStringLiteral("select \"%1\" from \"%2\"").arg(column, table)).value(0);
    }

    TSettableClock fClock;
};

// Each UpdateStats adds the tool's totals again: after two calls Joke is 2, Processed 200 and
// EmailScanned 6, while LastProcessed and LastInfected keep the 5 and 6 written by SQL because no
// scan time was set. A third call after the scan time is set writes 77, 8 and the scan time, and
// brings Joke to 3. The lifetime row, never updated here, reads 0.
TEST_F(StoredStatistics, UpdateAddsIncrementsAndTheLastScanOnlyWhenThereWasOne)
{
    TovraAV2StatsTool tool(fClock);
    tool.SetDetectType(12);
    tool.SetProcessedCount(100);
    tool.SetEmailScannedCount(3);
    tool.CurrentStats().SetLastProcessed(77);
    Query(QStringLiteral("update \"CurrentStats\" set \"LastProcessed\" = 5, \"LastInfected\" = 6"));

    ASSERT_TRUE(TKGDBManager::UpdateStats(&tool.CurrentStats()));
    ASSERT_TRUE(TKGDBManager::UpdateStats(&tool.CurrentStats()));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Joke"_qs), 2);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Processed"_qs), 200);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"EmailScanned"_qs), 6);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"LastProcessed"_qs), 5); // no scan: untouched
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"LastInfected"_qs), 6);
    EXPECT_EQ(Stored(u"LifeTimeStats"_qs, u"Joke"_qs), 0);

    const TDateTime scan = EncodeDateTime(2025, 5, 4, 3, 2, 1);
    tool.SetLastSystemScan(scan);
    tool.CurrentStats().SetLastInfected(8);
    ASSERT_TRUE(TKGDBManager::UpdateStats(&tool.CurrentStats()));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"LastProcessed"_qs), 77);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"LastInfected"_qs), 8);
    EXPECT_NEAR(StoredValue(u"CurrentStats"_qs, u"LastSystemScan"_qs).toDouble(), scan, 1e-9);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Joke"_qs), 3);

    TovraAV2StatisticsLifeTime loaded(fClock);
    TKGDBManager::LoadStats(&loaded); // reads the lifetime row, which saw none of this
    EXPECT_EQ(loaded.Counter(scJoke), 0);
    TovraAV2StatisticsCurrent current(fClock);
    TKGDBManager::LoadStats(&current);
    EXPECT_EQ(current.Counter(scJoke), 3);
    EXPECT_EQ(current.ProcessedCount(), 300);
    EXPECT_NEAR(current.LastSystemScan(), scan, 1e-9);
}

// One way to update an empty table, with a column the inserted row must fill and one it must leave
// null.
struct TFallbackCase
{
    const char* Name;
    bool (*Update)(IAV2StatisticsInterface*);
    const char* Present; // a column the fallback insert fills
    const char* Absent;  // a column it leaves null
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const TFallbackCase& value, std::ostream* os)
{
    *os << value.Name;
}

class UpdateFallback : public StoredStatistics, public ::testing::WithParamInterface<TFallbackCase>
{
};

// With the table emptied, each update variant must insert exactly one row instead of updating
// none.
TEST_P(UpdateFallback, OnAnEmptyTableInsertsOneRow)
{
    Query(QStringLiteral("delete from \"CurrentStats\""));
    TovraAV2StatsTool tool(fClock);
    tool.SetDetectType(2);
    tool.SetEmailScannedCount(4);
    EXPECT_TRUE(GetParam().Update(&tool.CurrentStats()));
    EXPECT_EQ(Count(u"CurrentStats"_qs), 1);
    EXPECT_FALSE(StoredValue(u"CurrentStats"_qs, QString::fromLatin1(GetParam().Present)).isNull());
    EXPECT_TRUE(StoredValue(u"CurrentStats"_qs, QString::fromLatin1(GetParam().Absent)).isNull());
}

// The full update fills the detection columns but not email, the on-access update fills the scan
// time column but not email, and the email update fills email but not the detections.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFallback,
    ::testing::Values(TFallbackCase{"Full", &TKGDBManager::UpdateStats, "Adware", "EmailScanned"},
                      TFallbackCase{"OnAccess", &TKGDBManager::UpdateOnAccessStats, "LastSystemScan",
                                    "EmailScanned"},
                      TFallbackCase{"Email", &TKGDBManager::UpdateEmailStats, "EmailScanned", "Adware"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The on-access update adds the detection (type 3 lands in Application) but neither the email
// count nor the last scan time. The email update that follows adds only EmailScanned and leaves
// Application at 1.
TEST_F(StoredStatistics, OnAccessAndEmailUpdatesTouchOnlyTheirCounters)
{
    TovraAV2StatsTool tool(fClock);
    tool.SetDetectType(3);
    tool.SetEmailScannedCount(4);
    tool.SetLastSystemScan(45000);
    ASSERT_TRUE(TKGDBManager::UpdateOnAccessStats(&tool.CurrentStats()));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Application"_qs), 1);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"EmailScanned"_qs), 0);
    EXPECT_EQ(StoredValue(u"CurrentStats"_qs, u"LastSystemScan"_qs).toDouble(), 0);
    ASSERT_TRUE(TKGDBManager::UpdateEmailStats(&tool.CurrentStats()));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Application"_qs), 1);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"EmailScanned"_qs), 4);
}

// Both tables get the same figures. ResetStats on CurrentStats alone then zeroes its counters,
// email included, and stamps SinceDate with the clock moved ten days on, while LifeTimeStats keeps
// Bomb 1 and Cleaned 2. ResetEmailStats then zeroes the email column again after a further email
// update.
TEST_F(StoredStatistics, ResetStatsZeroesOnlyTheNamedTable)
{
    TovraAV2StatsTool tool(fClock);
    tool.SetDetectType(5);
    tool.SetCleanedCount(2);
    tool.SetEmailInfectedCount(1);
    ASSERT_TRUE(TKGDBManager::UpdateStats(&tool.CurrentStats()));
    ASSERT_TRUE(TKGDBManager::UpdateStats(&tool.InstalledStats()));
    fClock.fNow = fClock.fNow.addDays(10);
    EXPECT_TRUE(TKGDBManager::ResetStats(u"CurrentStats"_qs));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Bomb"_qs), 0);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"Cleaned"_qs), 0);
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"EmailInfected"_qs), 0);
    EXPECT_NEAR(StoredValue(u"CurrentStats"_qs, u"SinceDate"_qs).toDouble(),
                DateTimeFromQDateTime(fClock.fNow), 1e-6);
    EXPECT_EQ(Stored(u"LifeTimeStats"_qs, u"Bomb"_qs), 1);
    EXPECT_EQ(Stored(u"LifeTimeStats"_qs, u"Cleaned"_qs), 2);

    ASSERT_TRUE(TKGDBManager::UpdateEmailStats(&tool.CurrentStats()));
    EXPECT_TRUE(TKGDBManager::ResetEmailStats(u"CurrentStats"_qs));
    EXPECT_EQ(Stored(u"CurrentStats"_qs, u"EmailInfected"_qs), 0);
}

// Without a scan time, InsertFSHistory refuses. Of 101 scans on consecutive days only 100 rows
// stay: the row with Processed 0 is dropped, so the minimum becomes 1, and inserting the last date
// again is refused. The list reads newest first, starting with Processed 100.
TEST_F(StoredStatistics, ScanHistoryKeepsTheNewestHundred)
{
    TovraAV2StatisticsCurrent stats(fClock);
    EXPECT_FALSE(TKGDBManager::InsertFSHistory(&stats)); // no completed scan
    EXPECT_EQ(Count(u"FSHistory"_qs), 0);
    const TDateTime first = EncodeDateTime(2025, 1, 1);
    for (int i = 0; i < 101; ++i) {
        stats.SetLastSystemScan(first + i);
        stats.SetLastProcessed(i);
        stats.SetLastInfected(i % 7);
        ASSERT_TRUE(TKGDBManager::InsertFSHistory(&stats)) << i;
    }
    EXPECT_EQ(Count(u"FSHistory"_qs), 100);
    EXPECT_EQ(Query(u"select min(\"Processed\") from \"FSHistory\""_qs), QVariantList{1});
    EXPECT_FALSE(TKGDBManager::InsertFSHistory(&stats)); // the same date again

    auto list = TKGDBManager::FSHistoryGetList();
    ASSERT_EQ(list->RecordCount(), 100);
    EXPECT_EQ(list->FieldByName(u"Processed"_qs).toInt(), 100); // newest first
    EXPECT_EQ(list->Field(list->FieldIndex(u"ScanDate"_qs)).Type, ftDateTime);
}

// Of 102 update dates one day apart, 100 are kept, and the list begins with the newest, first +
// 101, followed by first + 100.
TEST_F(StoredStatistics, DefinitionsHistoryKeepsTheNewestHundred)
{
    const TDateTime first = EncodeDateTime(2025, 1, 1, 6);
    for (int i = 0; i < 102; ++i)
        ASSERT_TRUE(TKGDBManager::InsertDefsHistory(first + i)) << i;
    EXPECT_EQ(Count(u"DefsHistory"_qs), 100);
    auto list = TKGDBManager::DefsHistoryGetList();
    ASSERT_EQ(list->RecordCount(), 100);
    EXPECT_EQ(list->FieldByName(u"DateUpdated"_qs).toDateTime(), QDateTimeFromDateTime(first + 101));
    list->Next();
    EXPECT_EQ(list->FieldByName(u"DateUpdated"_qs).toDateTime(), QDateTimeFromDateTime(first + 100));
}

} // namespace
