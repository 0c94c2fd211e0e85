#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2ScanTool.h"
#include "avengine/vsecapi.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/FakeEngine.h"
#include "tests/support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace kg::test;

// A scan tool whose actions can be made to fail, keeping the chain's results.
class TTestScanTool final : public TovraAV2OnDemandScanTool
{
public:
    using TovraAV2OnDemandScanTool::TovraAV2OnDemandScanTool;
    bool FailQuarantine = false, FailDelete = false, FailRename = false;
    std::vector<bool> Results;

    bool QuarantineCurrentFile() override
    {
        return !FailQuarantine && TovraAV2OnDemandScanTool::QuarantineCurrentFile();
    }
    bool DeleteCurrentFile() override { return !FailDelete && TovraAV2OnDemandScanTool::DeleteCurrentFile(); }
    bool RenameCurrentFile() override { return !FailRename && TovraAV2OnDemandScanTool::RenameCurrentFile(); }
    bool ProcessCurrentItem() override
    {
        Results.push_back(TovraAV2OnDemandScanTool::ProcessCurrentItem());
        return Results.back();
    }
};

class TFinishedSink final : public IAVBaseScannerInterface
{
public:
    std::vector<int> States;
    void OnScanBegin(TCVSEScanner*, IVSEObject*, TovraAV2OnDemandItems*, TovraAV2ScanState,
                     TovraItemAction&) override
    {
    }
    void OnScanBeginInObject(TCVSEScanner*, IVSEObject*) override {}
    void OnScanBeginObject(TCVSEScanner*, IVSEObject*) override {}
    void OnScanDetect(TCVSEScanner*, IAV2StatisticsInterface*) override {}
    void OnScanEnd(TCVSEScanner*, IAV2StatisticsInterface*, TovraAV2ScanState state) override
    {
        States.push_back(state);
    }
    void OnScanEndInObject(TCVSEScanner*, IVSEObject*, IAV2StatisticsInterface*) override {}
    void OnScanEndObject(TCVSEScanner*, IVSEObject*, IVSEDetection*) override {}
    void OnScanFinished(TovraAV2ScanToolBase*, TovraAV2ScanState state) override
    {
        States.push_back(100 + state);
    }
};

class ScanToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
        fData = kg::platform::PrivateRoot() + QStringLiteral("/data/");
    }

    QString File(const QString& name, const QByteArray& content = "infected")
    {
        kg::test::WriteFile(fData + name, content);
        return fData + name;
    }

    TFakeEngine fEngine;
    TovraAV2ScanOptions fOptions;
    QString fData;
};

struct TChainCase
{
    const char* Name;
    TPriorityActionList List;
    bool FailQuarantine, FailDelete, FailRename;
    TPriorityActionType Shown;
    bool Result;
    bool FileStays;
};

void PrintTo(const TChainCase& value, std::ostream* out)
{
    *out << value.Name;
}

class ChainTest : public ScanToolTest, public ::testing::WithParamInterface<TChainCase>
{
};

TEST_P(ChainTest, FallsBackAlongThePriorityList)
{
    const TChainCase& c = GetParam();
    const QString path = File(QStringLiteral("evil.exe"));
    fEngine.Findings[path] = {{QString(), QStringLiteral("Trojan.Test")}};
    fOptions.FilePriorityActions = c.List;
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.FailQuarantine = c.FailQuarantine;
    tool.FailDelete = c.FailDelete;
    tool.FailRename = c.FailRename;
    tool.ScanFolder({fData}, false);

    ASSERT_EQ(tool.DetectedItems()->Count(), 1);
    EXPECT_EQ(tool.DetectedItems()->Item(0)->ProcessAction, c.Shown);
    ASSERT_EQ(tool.Results.size(), 1u);
    EXPECT_EQ(tool.Results[0], c.Result);
    EXPECT_EQ(QFileInfo::exists(path), c.FileStays);
    EXPECT_EQ(tool.ScanState(), tssComplete);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ChainTest,
    ::testing::Values(
        TChainCase{"Quarantined",
                   {patQuarantine, patDelete, patRename},
                   false,
                   false,
                   false,
                   patQuarantine,
                   true,
                   false},
        TChainCase{"QuarantineFailsDeleteWorks",
                   {patQuarantine, patDelete, patRename},
                   true,
                   false,
                   false,
                   patDelete,
                   true,
                   false},
        TChainCase{
            "AllThreeFail", {patQuarantine, patDelete, patRename}, true, true, true, patRename, false, true},
        TChainCase{
            "QuarantineThenNone", {patQuarantine, patNone, patNone}, true, false, false, patNone, true, true},
        TChainCase{
            "RenameFirst", {patRename, patNone, patNone}, false, false, false, patRename, true, false}),
    [](const ::testing::TestParamInfo<TChainCase>& info) { return std::string(info.param.Name); });

TEST_F(ScanToolTest, ArchiveMembersShareOneActionOnTheArchive)
{
    const QString archive = File(QStringLiteral("bundle.zip"));
    fEngine.Findings[archive] = {{QStringLiteral("a.exe"), QStringLiteral("Trojan.A")},
                                 {QStringLiteral("b.exe"), QStringLiteral("Trojan.B")}};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFolder({archive}, false);

    ASSERT_EQ(tool.DetectedItems()->Count(), 2);
    EXPECT_EQ(tool.Results.size(), 1u) << "one action for the archive file";
    EXPECT_EQ(tool.DetectedItems()->Item(0)->ProcessAction, patQuarantine);
    EXPECT_EQ(tool.DetectedItems()->Item(1)->ProcessAction, patQuarantine);
    EXPECT_EQ(tool.QuarantinedItems()->Count(), 1);
    EXPECT_FALSE(QFileInfo::exists(archive));
}

TEST_F(ScanToolTest, RenamedFilesGetUniqueNames)
{
    fOptions.FilePriorityActions = {patRename, patNone, patNone};
    for (const char* name : {"one/evil.exe", "one/evil.com"})
        fEngine.Findings[File(QString::fromLatin1(name))] = {{QString(), QStringLiteral("Trojan.Test")}};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFolder({fData + QStringLiteral("one")}, false);
    EXPECT_TRUE(QFileInfo::exists(fData + QStringLiteral("one/evil.INFECTED")));
    EXPECT_TRUE(QFileInfo::exists(fData + QStringLiteral("one/evil(1).INFECTED")));
}

TEST_F(ScanToolTest, HeuristicFindingsAreDroppedWhenHeuristicsAreOff)
{
    const QString path = File(QStringLiteral("packed.exe"));
    fEngine.Findings[path] = {{QString(), QStringLiteral("Heuristics.Encrypted"), 2, 24}};
    fOptions.UseHeuristics = false;
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFolder({path}, false);
    EXPECT_EQ(tool.DetectedItems()->Count(), 0);
    EXPECT_EQ(tool.Stats()->CurrentStats().DetectedCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(ScanToolTest, FolderScanStatesAndSavedHistory)
{
    fEngine.Findings[File(QStringLiteral("x.exe"))] = {{QString(), QStringLiteral("Trojan.X")}};
    TFinishedSink sink;
    {
        TTestScanTool tool(&sink, fEngine, fOptions);
        tool.ScanFolder({fData}, false);
        EXPECT_EQ(tool.Stats()->CurrentStats().ProcessedCount(), 1);
    }
    EXPECT_EQ(sink.States, (std::vector<int>{tssCompleteFiles, 100 + tssComplete}));
    TovraAV2StatsTool stats;
    stats.LoadStats();
    EXPECT_EQ(stats.CurrentStats().QuarantinedCount(), 1);
    EXPECT_EQ(stats.CurrentStats().DetectedCount(), 1);
    TovraAV2QuarantineTool quarantine;
    quarantine.LoadQuarItems(nullptr);
    EXPECT_EQ(quarantine.QuarItems()->Count(), 1) << "stored once, at the move";
}

TEST_F(ScanToolTest, FullScanWithoutReadyDrivesEndsAfterMemory)
{
    kg::test::WriteFile(kg::platform::PrivateRoot() + QStringLiteral("/proc/self/mounts"),
                        "proc /proc proc rw 0 0\n");
    TFinishedSink sink;
    TTestScanTool tool(&sink, fEngine, fOptions);
    tool.ScanFullSystem();
    EXPECT_EQ(tool.ScanState(), tssCompleteMemory);
    EXPECT_EQ(tool.Stats()->CurrentStats().LastSystemScan(), 0);
    EXPECT_EQ(sink.States.back(), 100 + tssCompleteMemory);
}

TEST_F(ScanToolTest, FullScanCoversEachDriveAndRecordsTheScan)
{
    const QString path = File(QStringLiteral("drive/evil.exe"));
    fEngine.Findings[path] = {{QString(), QStringLiteral("Trojan.Test")}};
    kg::test::WriteFile(
        kg::platform::PrivateRoot() + QStringLiteral("/proc/self/mounts"),
        QStringLiteral("/dev/sda1 %1 ext4 rw 0 0\n").arg(fData + QStringLiteral("drive")).toUtf8());
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFullSystem();
    EXPECT_EQ(tool.ScanState(), tssCompleteFull);
    EXPECT_GT(tool.Stats()->CurrentStats().LastSystemScan(), 0);
    EXPECT_EQ(tool.Stats()->CurrentStats().LastInfected(), 1);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(ScanToolTest, EngineSettingsAreWrittenAsTheScanOptionsSay)
{
    EXPECT_EQ(EngineArchiveDepth(true, 0), 1);
    EXPECT_EQ(EngineArchiveDepth(true, 150), 99);
    EXPECT_EQ(EngineArchiveDepth(false, 5), 0);
    fOptions.ArchiveDepth = 150;
    fOptions.UncheckedMalwareTypes = {0, 2, 24};
    fOptions.ExcludedFiles = {QStringLiteral("/a"), QStringLiteral("/b")};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    const TFakeSettings& s = fEngine.LastScanner->Settings;
    EXPECT_EQ(s.Ints[4], 99);
    EXPECT_EQ(s.Ints[8], kVSETrue);
    EXPECT_EQ(s.Ints[15], (1 << 2) | (1 << 24));
    EXPECT_EQ(s.Texts[11], QStringLiteral("INFECTED"));
    EXPECT_EQ(s.Texts[12], QStringLiteral("/a|/b"));
    EXPECT_TRUE(s.Texts[13].startsWith(tool.QuarFolder() + u'|'));
}

TEST_F(ScanToolTest, ActionsAreBracketedForTheEngine)
{
    fEngine.Findings[File(QStringLiteral("m.exe"))] = {{QString(), QStringLiteral("Trojan.M")}};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFolder({fData}, false);
    EXPECT_EQ(fEngine.Options, (std::vector<int>{kVSEOptionSelfMoveBegin, kVSEOptionSelfMoveEnd}));
}

} // namespace
