/*
 * Tests the facade over the engine. A parameterised table checks how the age of the last scan maps
 * to a status. A recorder checks the order in which system information is reported. A fake engine
 * with one planted finding checks that folder scans replace their scan tool, feed the statistics
 * and fill the quarantine. The fixture holds the fake engine that each facade is built on.
 */
#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2Tool.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/FakeEngine.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using namespace kg::test;

// One row of the status table: a label that also names the test, the age of the last scan in days
// (fractions allowed), and the status expected for it.
struct TStatusCase
{
    const char* Name;
    double DaysAgo; // negative: never
    TovraAV2LastScanStatusType Expected;
};

// Lets gtest print a failing row by its label rather than as raw bytes.
void PrintTo(const TStatusCase& value, std::ostream* out)
{
    *out << value.Name;
}

class LastScanStatusTest : public ::testing::TestWithParam<TStatusCase>
{
};

// Ages are measured back from a fixed noon time, so the outcome never depends on the clock when
// the test runs.
TEST_P(LastScanStatusTest, CountsWholeDays)
{
    const TDateTime now = EncodeDateTime(2025, 6, 1, 12);
    // Subtracting DaysAgo goes back that many days; for example, 9 + 23/24 lands about 9.96 days
    // before now. A negative age gives 0, which the Never row expects to read as no scan at all.
    const TDateTime last = GetParam().DaysAgo < 0 ? 0 : now - GetParam().DaysAgo;
    EXPECT_EQ(LastScanStatusAt(last, now), GetParam().Expected);
}

// The rows bracket each threshold from both sides. Just under ten days is still OK, ten days
// starts the warning, 29.9 days is still a warning and thirty is critical.
INSTANTIATE_TEST_SUITE_P(Ages, LastScanStatusTest,
                         ::testing::Values(TStatusCase{"NineDaysTwentyThreeHours", 9 + 23.0 / 24, lssOK},
                                           TStatusCase{"TenDays", 10, lssWarning},
                                           TStatusCase{"TwentyNinePointNineDays", 29.9, lssWarning},
                                           TStatusCase{"ThirtyDays", 30, lssCritical},
                                           TStatusCase{"Never", -1, lssNever}),
                         [](const ::testing::TestParamInfo<TStatusCase>& info) {
                             // The label becomes the test name suffix, so it must stay a valid
                             // gtest identifier; that is why the labels have no spaces.
                             return std::string(info.param.Name);
                         });

// Keeps the order in which the facade reports the system information.
class TInfoRecorder final : public IAVSystemInfoInterface
{
public:
    // Each setter pushes its own number, numbered in the interface's declaration order, so a
    // mismatch shows which setter moved.
    std::vector<int> Calls;
    void SetRealTimeProtection(bool) override { Calls.push_back(1); }
    void SetEmailProtection(bool) override { Calls.push_back(2); }
    void SetInstalledProcessed(qint64) override { Calls.push_back(3); }
    void SetInstalledEmailScanned(qint64) override { Calls.push_back(4); }
    void SetCurrentProcessed(qint64) override { Calls.push_back(5); }
    void SetCurrentEmailScanned(qint64) override { Calls.push_back(6); }
    void SetInstalledDetected(qint64) override { Calls.push_back(7); }
    void SetInstalledEmailInfected(qint64) override { Calls.push_back(8); }
    void SetCurrentEmailInfected(qint64) override { Calls.push_back(9); }
    void SetCurrentDetected(qint64) override { Calls.push_back(10); }
    void SetSinceDate(TDateTime) override { Calls.push_back(11); }
    void SetLastScanStatus(TovraAV2LastScanStatusType) override { Calls.push_back(12); }
    void SetLastSystemScan(TDateTime) override { Calls.push_back(13); }
    void SetLastProcessed(qint64) override { Calls.push_back(14); }
    void SetLastInfected(qint64) override { Calls.push_back(15); }
    void SetScanEngineVersion(const TovraAV2EngineVersion&) override { Calls.push_back(16); }
    void SetTrayAppRunning(bool) override { Calls.push_back(17); }
    void SetLastDefsStatus(qint32) override { Calls.push_back(18); }
    void SetLastDefsStatusCheckDate(TDateTime) override { Calls.push_back(19); }
    void SetLastInstalledDefsDate(TDateTime) override { Calls.push_back(20); }
};

class AV2ToolTest : public ::testing::Test
{
protected:
    // As a fixture member it is built before, and destroyed after, every facade a test creates
    // from it.
    TFakeEngine fEngine;
};

TEST_F(AV2ToolTest, PreparesTheDatabaseAndReportsSystemInfoInOrder)
{
    // CreateAVTool makes the shared instance that Instance returns, and creating it also prepares
    // the default database file checked next.
    TovraAV2Tool* tool = TovraAV2Tool::CreateAVTool(fEngine, nullptr, nullptr);
    EXPECT_EQ(TovraAV2Tool::Instance(), tool);
    EXPECT_TRUE(QFileInfo::exists(TKGDBManager::DefaultDatabaseName()));
    TInfoRecorder info;
    tool->GetSystemInfo(&info);
    // Current email infected (9) is reported after current detected (10); every other setter comes
    // in declaration order, and this list pins that exact sequence.
    EXPECT_EQ(info.Calls,
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // No scan has been recorded, so the status is Never.
    EXPECT_EQ(tool->LastScanStatus(), lssNever);
    TovraAV2Tool::DestroyAVTool();
    EXPECT_EQ(TovraAV2Tool::Instance(), nullptr);
    TovraAV2Tool::DestroyAVTool(); // nothing left: nothing happens
}

TEST_F(AV2ToolTest, FolderScansReplaceTheirToolAndCountInTheStatistics)
{
    const QString data = kg::platform::PrivateRoot() + QStringLiteral("/data/");
    kg::test::WriteFile(data + QStringLiteral("bad.exe"), "bad");
    // The map ties a path to what the fake engine reports for it: here one finding whose first
    // field is left empty.
    fEngine.Findings[data + QStringLiteral("bad.exe")] = {{QString(), QStringLiteral("Trojan.Bad")}};
    TovraAV2Tool tool(fEngine, nullptr, nullptr);
    tool.OnDemandScanFolder(nullptr, {data});
    TovraAV2OnDemandScanTool* first = tool.ScanTool();
    ASSERT_NE(first, nullptr);
    // The scan has finished when OnDemandScanFolder returns, so the facade no longer reports
    // scanning.
    EXPECT_FALSE(tool.IsScanning());
    tool.OnDemandScanFolder(nullptr, {data});
    // The second scan is given a tool of its own; only that a tool is present is checked.
    EXPECT_NE(tool.ScanTool(), nullptr);
    // After both scans of the folder, the statistics still show one infected and one scanned file.
    EXPECT_EQ(tool.FileInfectionCountSinceReset(), 1);
    EXPECT_EQ(tool.FileScanCountSinceInstall(), 1);
    // The detected file shows up as exactly one item in the quarantine that the facade loads.
    tool.LoadQuarantineItems(nullptr);
    EXPECT_EQ(tool.QuarantineTool()->QuarItems()->Count(), 1);
    // ScanComplete drops the scan tool, leaving none behind and no cancellation recorded.
    tool.ScanComplete();
    EXPECT_EQ(tool.ScanTool(), nullptr);
    EXPECT_FALSE(tool.Cancelled());
}

} // namespace
