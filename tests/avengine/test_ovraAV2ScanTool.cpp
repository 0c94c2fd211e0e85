/*
 * Checks the on-demand and on-access scan tools against a fake engine, where each test plants
 * findings by path and SetUp places the database and data folder under the platform's private
 * root. The on-demand tests use a subclass that can force quarantine, delete or rename to fail and
 * records what each item's processing returned, so the fallback along the priority list can be
 * traced case by case. Sinks record what the tools report: scan states, and each on-access
 * detection with its action and malware type. Saved history, stats and quarantine are reloaded
 * through fresh tools to show what was persisted. Two settings fakes stand in for the saved
 * on-access switch and for a settings server whose change signal the test fires by hand.
 */
#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2HistoryTool.h"
#include "avengine/ovraAV2ScanTool.h"
#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2ToolServices.h"
#include "avengine/vsecapi.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/FakeEngine.h"
#include "tests/support/TestSupport.h"

#include <QDir>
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
    // Each flag makes its action report failure before the real action is attempted, so the file
    // is untouched and the chain must move on to the next entry.
    bool FailQuarantine = false, FailDelete = false, FailRename = false;
    // One entry per ProcessCurrentItem call, in order; tests use its size to count how many files
    // were acted on.
    std::vector<bool> Results;

    bool QuarantineCurrentFile() override
    {
        return !FailQuarantine && TovraAV2OnDemandScanTool::QuarantineCurrentFile();
    }
    bool DeleteCurrentFile() override { return !FailDelete && TovraAV2OnDemandScanTool::DeleteCurrentFile(); }
    bool RenameCurrentFile() override { return !FailRename && TovraAV2OnDemandScanTool::RenameCurrentFile(); }
    // Wraps the base processing only to record its result; the value returned is unchanged.
    bool ProcessCurrentItem() override
    {
        Results.push_back(TovraAV2OnDemandScanTool::ProcessCurrentItem());
        return Results.back();
    }
};

class TFinishedSink final : public IAVBaseScannerInterface
{
public:
    // Both callbacks write here, and finished states are offset by 100 so the two kinds stay apart
    // in one vector: ending with tssCompleteFiles and finishing with tssComplete gives
    // {tssCompleteFiles, 100 + tssComplete}.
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
    // Each test starts from a database at the private root, which UpdateDatabase must bring up;
    // history, stats and quarantine tools later read back from it. fData ends in a slash so names
    // can be appended directly.
    void SetUp() override
    {
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
        fData = kg::platform::PrivateRoot() + QStringLiteral("/data/");
    }

    // Writes a test file under the data folder and returns its full path; the quarantine check
    // later reads the default content back from the quarantined copy.
    QString File(const QString& name, const QByteArray& content = "infected")
    {
        kg::test::WriteFile(fData + name, content);
        return fData + name;
    }

    // The tests read back from the fake engine the last scanner and protection it created, the
    // settings written to them and the self-move options set.
    TFakeEngine fEngine;
    // Tests set these before constructing a tool, because some checks read the engine settings
    // right after construction.
    TovraAV2ScanOptions fOptions;
    QString fData;
};

// One fallback case: the priority list, which actions to force to fail, the action expected on the
// item and in history, the processing result, and whether the file survives.
struct TChainCase
{
    const char* Name;
    TPriorityActionList List;
    bool FailQuarantine, FailDelete, FailRename;
    TPriorityActionType Shown;
    bool Result;
    bool FileStays;
};

// Lets gtest print a case by its name instead of its raw bytes.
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
    // An empty member name marks a finding on the file itself; the archive test uses member names
    // instead.
    fEngine.Findings[path] = {{QString(), QStringLiteral("Trojan.Test")}};
    fOptions.FilePriorityActions = c.List;
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.FailQuarantine = c.FailQuarantine;
    tool.FailDelete = c.FailDelete;
    tool.FailRename = c.FailRename;
    // The test expects this scan to produce exactly one detection and one processing result.
    tool.ScanFolder({fData}, false);

    ASSERT_EQ(tool.DetectedItems()->Count(), 1);
    EXPECT_EQ(tool.DetectedItems()->Item(0)->ProcessAction, c.Shown);
    ASSERT_EQ(tool.Results.size(), 1u);
    EXPECT_EQ(tool.Results[0], c.Result);
    EXPECT_EQ(QFileInfo::exists(path), c.FileStays);
    EXPECT_EQ(tool.ScanState(), tssComplete);
    // Each failed step is told, so the report can say what happened instead of an action.
    EXPECT_EQ(tool.DetectedItems()->Item(0)->ActionNote.count(u"failed"_qs),
              int(c.FailQuarantine && c.List[0] == patQuarantine) +
                  int(c.FailDelete && c.List[1] == patDelete) + int(c.FailRename && c.List[2] == patRename));

    // A fresh history tool reads what the scan saved, showing that the action shown on the item is
    // also the one persisted.
    TovraAV2HistoryTool history;
    history.LoadHistory(nullptr);
    ASSERT_EQ(history.HistoryItems()->Count(), 1);
    EXPECT_EQ(history.HistoryItems()->Item(0)->ProcessAction, c.Shown);
}

// Expected failure notes follow the formula in the test: AllThreeFail counts 3,
// QuarantineFailsDeleteWorks counts 1, and QuarantineThenNone counts 1 because only slot zero
// holds a real action. Names become test names, so each must be unique and a valid identifier.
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
            "AllThreeFail", {patQuarantine, patDelete, patRename}, true, true, true, patFailed, false, true},
        TChainCase{"QuarantineThenNone",
                   {patQuarantine, patNone, patNone},
                   true,
                   false,
                   false,
                   patFailed,
                   false,
                   true},
        TChainCase{"NoAction", {patNone, patNone, patNone}, false, false, false, patNone, false, true},
        TChainCase{
            "RenameFirst", {patRename, patNone, patNone}, false, false, false, patRename, true, false}),
    [](const ::testing::TestParamInfo<TChainCase>& info) { return std::string(info.param.Name); });

// Two members of one archive are two detections but one processed item; the action falls on the
// archive file, so both items show quarantine and one quarantine entry exists.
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

// evil.exe and evil.com both become evil.INFECTED once the extension is replaced, so one of the
// two renames must pick evil(1).INFECTED instead of overwriting.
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

// The test treats this finding as heuristic; with heuristics off it must leave no detection, no
// count, and the file in place.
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
        // The tool lives in its own scope so that it is gone before the sink and the saved state
        // are read.
        TTestScanTool tool(&sink, fEngine, fOptions);
        tool.ScanFolder({fData}, false);
        EXPECT_EQ(tool.Stats()->CurrentStats().ProcessedCount(), 1);
    }
    // The folder scan ends as tssCompleteFiles and then finishes as tssComplete, shown with the
    // sink's offset.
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
    // A mounts file listing only proc gives the full scan no drive to walk, so it stops after the
    // memory area.
    kg::test::WriteFile(kg::platform::PrivateRoot() + QStringLiteral("/proc/self/mounts"),
                        "proc /proc proc rw 0 0\n");
    // Memory is the name of a scan area, not a path.
    fEngine.Findings[QStringLiteral("Memory")] = {{QString(), QStringLiteral("Trojan.Resident")}};
    TFinishedSink sink;
    TTestScanTool tool(&sink, fEngine, fOptions);
    tool.ScanFullSystem();
    EXPECT_EQ(tool.ScanState(), tssCompleteMemory);
    // An area is no file: its finding is reported, and no action is tried on a name that is not a path.
    ASSERT_EQ(tool.DetectedItems()->Count(), 1);
    EXPECT_EQ(tool.DetectedItems()->Item(0)->ProcessAction, patNone);
    EXPECT_TRUE(tool.Results.empty());
    // LastSystemScan stays 0 because the full scan never reached the drives.
    EXPECT_EQ(tool.Stats()->CurrentStats().LastSystemScan(), 0);
    EXPECT_EQ(sink.States.back(), 100 + tssCompleteMemory);
}

TEST_F(ScanToolTest, FullScanCoversEachDriveAndRecordsTheScan)
{
    const QString path = File(QStringLiteral("drive/evil.exe"));
    fEngine.Findings[path] = {{QString(), QStringLiteral("Trojan.Test")}};
    // The single mount points at the data folder's drive subfolder, so the full scan walks it,
    // acts on the file, and records the scan time and the infected count.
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
    // The test expects depth 1 for 0 and 99 for 150 when archives are on, and 0 when archives are
    // off, whatever the number.
    EXPECT_EQ(EngineArchiveDepth(true, 0), 1);
    EXPECT_EQ(EngineArchiveDepth(true, 150), 99);
    EXPECT_EQ(EngineArchiveDepth(false, 5), 0);
    fOptions.ArchiveDepth = 150;
    fOptions.UncheckedMalwareTypes = {0, 2, 24};
    fOptions.ExcludedFiles = {QStringLiteral("/a"), QStringLiteral("/b")};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    // Settings are read right after construction with no scan run, so the tool must write them to
    // the scanner when it is built.
    const TFakeSettings& s = fEngine.LastScanner->Settings;
    // The clamped archive depth from the checks above reaches the scanner.
    EXPECT_EQ(s.Ints[4], 99);
    EXPECT_EQ(s.Ints[8], kVSETrue);
    // From {0, 2, 24} the expected mask is bits 2 and 24, that is 4 | 16777216; type 0 adds no
    // bit.
    EXPECT_EQ(s.Ints[15], (1 << 2) | (1 << 24));
    EXPECT_EQ(s.Texts[11], QStringLiteral("INFECTED"));
    // Excluded files are joined with '|', and the quarantine folder followed by '|' leads the text
    // in slot 13.
    EXPECT_EQ(s.Texts[12], QStringLiteral("/a|/b"));
    EXPECT_TRUE(s.Texts[13].startsWith(tool.QuarFolder() + u'|'));
}

TEST_F(ScanToolTest, ActionsAreBracketedForTheEngine)
{
    fEngine.Findings[File(QStringLiteral("m.exe"))] = {{QString(), QStringLiteral("Trojan.M")}};
    TTestScanTool tool(nullptr, fEngine, fOptions);
    tool.ScanFolder({fData}, false);
    // One detected file under the default actions gives exactly one begin/end pair around the
    // move.
    EXPECT_EQ(fEngine.Options, (std::vector<int>{kVSEOptionSelfMoveBegin, kVSEOptionSelfMoveEnd}));
}

// What the protection's owner was told.
class TAccessSink final : public IAVOnAccessEventInterface
{
public:
    // One recorded detection: the object's name, the threat name, the chosen action and the
    // malware type.
    struct TCall
    {
        QString Name, Threat;
        TPriorityActionType Action;
        TovraAV2MalwareType Type;
    };
    std::vector<TCall> Calls;
    // Name and threat are read during the call, so the object and the detection must be valid
    // while the callback runs.
    void OnAccessDetection(TCVSEActiveProtection*, IVSEObject* object, IVSEDetection* detection,
                           TPriorityActionType processAction, TovraAV2MalwareType malwareType) override
    {
        Calls.push_back({object->Name(), detection->ThreatName(), processAction, malwareType});
    }
};

// Reported says whether the owner hears of the detection, Action gives the action it is told, and
// Left names the file the folder should hold afterward.
struct TAccessCase
{
    const char* Name;
    TPriorityActionList List;
    TFinding Finding;
    bool UseHeuristics;
    bool Reported;
    TPriorityActionType Action;
    const char* Left; // the name left in the folder, "" when the file is gone
};

void PrintTo(const TAccessCase& value, std::ostream* out)
{
    *out << value.Name;
}

class OnAccessTest : public ScanToolTest, public ::testing::WithParamInterface<TAccessCase>
{
};

TEST_P(OnAccessTest, DetectionRunsTheChainAndReachesTheOwner)
{
    const TAccessCase& c = GetParam();
    // The file sits in its own subfolder so the listing below sees only what the handling left
    // behind.
    const QString path = File(QStringLiteral("hot/evil.exe"));
    fOptions.FilePriorityActions = c.List;
    fOptions.UseHeuristics = c.UseHeuristics;
    TAccessSink sink;
    // Constructing the tool creates the protection on the fake engine; Detect then plays a
    // detection into it as the engine would.
    TovraAV2OnAccessScanTool tool(&sink, fEngine, fOptions);
    ASSERT_NE(fEngine.LastProtection, nullptr);
    fEngine.LastProtection->Detect(path, c.Finding);

    ASSERT_EQ(sink.Calls.size(), c.Reported ? 1u : 0u);
    if (c.Reported) {
        EXPECT_EQ(sink.Calls[0].Name, path);
        EXPECT_EQ(sink.Calls[0].Threat, c.Finding.Threat);
        EXPECT_EQ(sink.Calls[0].Action, c.Action);
        EXPECT_EQ(sink.Calls[0].Type, TovraAV2MalwareType(c.Finding.Type));
    }
    const QStringList left = QDir(fData + QStringLiteral("hot")).entryList(QDir::Files);
    // An empty Left means the folder must hold no file at all.
    EXPECT_EQ(left, *c.Left ? QStringList{QString::fromLatin1(c.Left)} : QStringList());
    TovraAV2QuarantineTool quarantine;
    quarantine.LoadQuarItems(nullptr);
    // Only the quarantine case leaves an entry, and that entry keeps the original path, the
    // on-access component, and a copy holding the planted content.
    ASSERT_EQ(quarantine.QuarItems()->Count(), c.Action == patQuarantine ? 1 : 0);
    if (c.Action == patQuarantine) {
        const TovraAV2QuarantineItem* item = quarantine.QuarItems()->Item(0);
        EXPECT_EQ(item->FileName(), path);
        EXPECT_EQ(item->ComponentType, avctOnAccess);
        EXPECT_TRUE(item->QuarPath.startsWith(tool.QuarFolder())) << item->QuarPath.toStdString();
        EXPECT_EQ(kg::test::ReadFile(item->QuarPath), QByteArray("infected"));
    }
    // The handling and each action in it are bracketed for the protection, so it does not judge
    // the program's own move.
    if (c.Action == patNone) {
        // With no action there is one begin/end pair for the handling if the detection was
        // reported, and none if it was dropped; any action adds a nested pair inside.
        EXPECT_EQ(fEngine.Options, (std::vector<int>(c.Reported ? std::vector<int>{kVSEOptionSelfMoveBegin,
                                                                                   kVSEOptionSelfMoveEnd}
                                                                : std::vector<int>{})));
    } else {
        EXPECT_EQ(fEngine.Options, (std::vector<int>{kVSEOptionSelfMoveBegin, kVSEOptionSelfMoveBegin,
                                                     kVSEOptionSelfMoveEnd, kVSEOptionSelfMoveEnd}));
    }
    // Unlike a scan, the on-access tool does not collect detections in its list.
    EXPECT_EQ(tool.DetectedItems()->Count(), 0) << "each detection is handled on its own";
}

// Each finding's last field is the malware type the owner must be told back unchanged; the
// heuristic case differs in its third field and, with heuristics off, is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnAccessTest,
    ::testing::Values(TAccessCase{"Quarantined",
                                  {patQuarantine, patDelete, patRename},
                                  {QString(), QStringLiteral("Trojan.Hot"), 1, mtIgnoreDetectionTypeTrojan},
                                  true,
                                  true,
                                  patQuarantine,
                                  ""},
                      TAccessCase{"Deleted",
                                  {patDelete, patNone, patNone},
                                  {QString(), QStringLiteral("Adware.Hot"), 1, mtIgnoreDetectionTypeAdware},
                                  true,
                                  true,
                                  patDelete,
                                  ""},
                      TAccessCase{
                          "Renamed",
                          {patRename, patNone, patNone},
                          {QString(), QStringLiteral("Backdoor.Hot"), 1, mtIgnoreDetectionTypeBackdoor},
                          true,
                          true,
                          patRename,
                          "evil.INFECTED"},
                      TAccessCase{"NoActionLeavesTheFile",
                                  {patNone, patNone, patNone},
                                  {QString(), QStringLiteral("Joke.Hot"), 1, mtIgnoreeDetectionTypeJoke},
                                  true,
                                  true,
                                  patNone,
                                  "evil.exe"},
                      TAccessCase{"HeuristicDroppedWhenHeuristicsAreOff",
                                  {patQuarantine, patDelete, patRename},
                                  {QString(), QStringLiteral("Heur.Hot"), 2, mtIgnoreDetectionTypeVirus},
                                  false,
                                  false,
                                  patNone,
                                  "evil.exe"}),
    [](const ::testing::TestParamInfo<TAccessCase>& info) { return std::string(info.param.Name); });

// The file is removed after the tool starts but before the detection arrives, so no action can run
// and the owner is told access was denied.
TEST_F(ScanToolTest, OnAccessDetectionOfAVanishedFileIsAccessDenied)
{
    const QString path = File(QStringLiteral("hot/gone.exe"));
    TAccessSink sink;
    TovraAV2OnAccessScanTool tool(&sink, fEngine, fOptions);
    ASSERT_TRUE(QFile::remove(path));
    fEngine.LastProtection->Detect(path, {QString(), QStringLiteral("Trojan.Gone")});
    ASSERT_EQ(sink.Calls.size(), 1u);
    EXPECT_EQ(sink.Calls[0].Action, patAccessDenied);
}

// Enabled switches the running protection, and the facade saves the setting with it.
class TSavedSwitch final : public IAV2ToolSettings
{
public:
    // Backs both the options the tool reads and the Enabled switch.
    TovraAV2ScanOptions OnAccess;
    std::vector<bool> Saved;
    void AddExcludedFile(const QString&) override {}
    void LoadSettings(IInterface*) override {}
    void SaveSettings() override {}
    void RestoreDefaults() override {}
    TovraAV2ScanOptions OnDemandOptions() override { return {}; }
    TovraAV2ScanOptions OnAccessOptions() override { return OnAccess; }
    bool OnAccessEnabled() override { return OnAccess.Enabled; }
    // Each call is recorded, so the test can see that the facade saved both switching on and
    // switching off.
    void SetOnAccessEnabled(bool value) override
    {
        OnAccess.Enabled = value;
        Saved.push_back(value);
    }
    bool OnAccessDisplayMessage() override { return OnAccess.DisplayMessage; }
    void SetOnAccessDisplayMessage(bool value) override { OnAccess.DisplayMessage = value; }
    bool EmailEnabled() override { return false; }
    void SetEmailEnabled(bool) override {}
    bool UpdatesEnabled() override { return false; }
    void SetUpdatesEnabled(bool) override {}
    bool AMEnabled() override { return false; }
    void SetOnAccessChanged(std::function<void()>) override {}
};

TEST_F(ScanToolTest, OnAccessEnabledSwitchesTheProtectionAndIsSaved)
{
    {
        // With Enabled false the protection is still initialized but left in mode 0, and the
        // scan-on-open and archive settings are written regardless.
        fOptions.Enabled = false;
        fOptions.ScanArchives = false;
        TovraAV2OnAccessScanTool tool(nullptr, fEngine, fOptions);
        TFakeProtection* protection = fEngine.LastProtection;
        EXPECT_TRUE(protection->Initialized);
        EXPECT_FALSE(tool.Enabled());
        EXPECT_EQ(protection->Mode, 0);
        EXPECT_EQ(fEngine.ProtectionSettings.Ints[3], kVSETrue) << "scan on open";
        EXPECT_EQ(fEngine.ProtectionSettings.Ints[4], 0) << "archives off";
        // SetEnabled moves the same protection object between modes 1 and 0.
        tool.SetEnabled(true);
        EXPECT_TRUE(tool.Enabled());
        EXPECT_EQ(protection->Mode, 1);
        tool.SetEnabled(false);
        EXPECT_EQ(protection->Mode, 0);
    }

    TSavedSwitch settings;
    settings.OnAccess.Enabled = false;
    // The facade starts from a saved switch of false; EnableOnAccess turns it on and saves true,
    // and DisableOnAccess saves false.
    TovraAV2Tool facade(fEngine, &settings, nullptr);
    TAccessSink sink;
    facade.EnableOnAccess(&sink);
    TFakeProtection* protection = fEngine.LastProtection;
    EXPECT_EQ(protection->Mode, 1);
    EXPECT_TRUE(facade.RealTimeProtectionEnabled());
    const QString path = File(QStringLiteral("hot/facade.exe"));
    // A detection on the protection the facade made must reach the sink given to EnableOnAccess,
    // handled with the default options' first action.
    protection->Detect(path, {QString(), QStringLiteral("Trojan.Facade")});
    ASSERT_EQ(sink.Calls.size(), 1u) << "the facade's callback object gets the detection";
    EXPECT_EQ(sink.Calls[0].Action, patQuarantine);
    facade.DisableOnAccess();
    EXPECT_EQ(settings.Saved, (std::vector<bool>{true, false}));
    EXPECT_FALSE(facade.RealTimeProtectionEnabled());
}

} // namespace

namespace {

// Settings groups in memory whose change the test announces, as the server's signal would.
class TChangingServer
{
public:
    // One XML document per group, seeded with the installation defaults when a group is first
    // made; emplace keeps an edited document if the same group is made again.
    std::map<int, QString> Documents;
    // Holds the last callback connected for each group, which the test calls to announce a change.
    // Indexing a group that nobody connected would call an empty function.
    std::map<int, std::function<void()>> Listeners;

    // The factory captures this server by pointer, so the server must outlive every settings group
    // it makes.
    TSettingsServerFactory Factory()
    {
        return [this](kg::settings::TSettingsGroup group) {
            Documents.emplace(group, InstallationDefaultXml(group));
            return std::unique_ptr<IAVSettings>(new TGroup(*this, group));
        };
    }

private:
    class TGroup final : public IAVSettings
    {
    public:
        // Keeps a reference to the server and its group number, so reads and writes go straight to
        // the server's map.
        TGroup(TChangingServer& server, int group) : fServer(server), fGroup(group) {}
        QString GetXml() override { return fServer.Documents[fGroup]; }
        void PutXml(const QString& xml) override { fServer.Documents[fGroup] = xml; }
        QString GetDefaultXml() override
        {
            return InstallationDefaultXml(kg::settings::TSettingsGroup(fGroup));
        }
        // Replaces any earlier listener for the group.
        void ConnectChanged(std::function<void()> onChanged) override
        {
            fServer.Listeners[fGroup] = onChanged;
        }

    private:
        TChangingServer& fServer;
        int fGroup;
    };
};

} // namespace

TEST_F(ScanToolTest, AChangedOnAccessGroupReachesTheRunningProtection)
{
    TChangingServer server;
    TovraAV2ToolSettings settings(server.Factory());
    TovraAV2Tool facade(fEngine, &settings, nullptr);
    TAccessSink sink;
    facade.EnableOnAccess(&sink);
    TFakeProtection* protection = fEngine.LastProtection;

    // The edited document starts from the installation defaults, then sets rename as the first
    // action and adds one excluded file.
    TovraAV2OnAccessSettings edited(InstallationDefaultsServer);
    edited.Create(nullptr);
    edited.FilePriorityActions = {patRename, patNone, patNone};
    edited.ExcludedFiles = {QStringLiteral("/srv/skip.exe")};
    server.Documents[kg::settings::sgOnAccess] = edited.DocumentXml();
    // Firing the listener plays the server's change signal, and the settings are expected to
    // reread the group and pass it to the running protection.
    server.Listeners[kg::settings::sgOnAccess]();

    // The excluded list reaches the protection settings as text, the protection keeps mode 1, and
    // its next detection uses the edited rename action.
    EXPECT_EQ(fEngine.ProtectionSettings.Texts[12], QStringLiteral("/srv/skip.exe"));
    EXPECT_EQ(protection->Mode, 1) << "the change leaves the protection running";
    const QString path = File(QStringLiteral("hot/changed.exe"));
    protection->Detect(path, {QString(), QStringLiteral("Trojan.Changed")});
    ASSERT_EQ(sink.Calls.size(), 1u);
    EXPECT_EQ(sink.Calls[0].Action, patRename);

    facade.DisableOnAccess();
    // After disabling, a further change signal must neither fail nor report any detection.
    server.Listeners[kg::settings::sgOnAccess]();
    EXPECT_EQ(sink.Calls.size(), 1u);
}
