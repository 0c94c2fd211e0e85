// Races against the scan's actions and the restore: a user flips a scanned folder with a link to
// a folder of someone else's files of the same names while root acts. Nothing outside the scanned
// tree may ever be touched.
//
// KG_RACE_ROUNDS (default 3) sets the scans or restores per action, KG_RACE_FLIPS (default
// 10000) the flips each action must at least have seen; rounds go on until both are reached.

#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2ScanTool.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kg::test;

namespace {

constexpr int cFiles = 24;

QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

qint64 Setting(const char* name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

QString FileName(int i)
{
    return QStringLiteral("f%1.com").arg(i, 2, 10, QLatin1Char('0'));
}

// Exchanges <tree>/d with <tree>/d.link (a link to the outside folder) as fast as it can.
class TFlipper final
{
public:
    TFlipper(const QString& tree)
        : fFolder(Native(tree + QStringLiteral("d"))), fLink(Native(tree + QStringLiteral("d.link")))
    {
    }
    ~TFlipper() { Stop(); }
    void Start()
    {
        fStop = false;
        fRunning = false;
        fThread = std::thread([this] {
            fRunning = true;
            while (!fStop) {
                if (::renameat2(AT_FDCWD, fFolder.constData(), AT_FDCWD, fLink.constData(),
                                RENAME_EXCHANGE) == 0)
                    ++fFlips;
            }
        });
        // The scan forks its workers right after this: a thread still starting up may hold a lock
        // of the memory allocator (the sanitizers' does not survive a fork), which the forked
        // worker would then wait for forever. The loop itself takes no lock.
        while (!fRunning)
            std::this_thread::yield();
    }
    // Stops, and leaves the real folder at d.
    void Stop()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
        struct stat info
        {
        };
        if (::lstat(fFolder.constData(), &info) == 0 && S_ISLNK(info.st_mode) &&
            ::renameat2(AT_FDCWD, fFolder.constData(), AT_FDCWD, fLink.constData(), RENAME_EXCHANGE) == 0)
            ++fFlips;
    }
    qint64 Flips() const { return fFlips; }

private:
    QByteArray fFolder, fLink;
    std::atomic<bool> fStop{false};
    std::atomic<bool> fRunning{false};
    std::atomic<qint64> fFlips{0};
    std::thread fThread;
};

// Restores without replacing anything and keeps the messages.
class TQuietRestore final : public IAVQuarantineRestoreInterface
{
public:
    QStringList Errors;
    void RestoreBegin(TovraAV2QuarantineTool*) override {}
    void ConfirmRestore(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool, qint32&, bool&) override {}
    void ConfirmOverwrite(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&, bool& overwrite,
                          bool&) override
    {
        overwrite = false;
    }
    void ConfirmOverwriteSingle(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&,
                                bool& overwrite) override
    {
        overwrite = false;
    }
    void QuarantinedFileMissing(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool& remove) override
    {
        remove = false;
    }
    void RestoreFailed(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&) override {}
    void RestoreEnd(TovraAV2QuarantineTool*, int) override {}
    quintptr GetParentWindow() override { return 0; }
    void ShowRestoreError(TovraAV2QuarantineTool*, const QString& message) override { Errors << message; }
};

class ActionRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallSignatures();
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
        fTree = kg::platform::PrivateRoot() + QStringLiteral("/r/");
        fOutside = kg::platform::PrivateRoot() + QStringLiteral("/outside/");
        for (int i = 0; i < cFiles; ++i)
            WriteFile(fOutside + FileName(i), "clean " + QByteArray::number(i));
        ASSERT_TRUE(QDir().mkpath(fTree + QStringLiteral("d")));
        ASSERT_EQ(
            ::symlink(Native(fOutside).constData(), Native(fTree + QStringLiteral("d.link")).constData()), 0);
        fEngine = std::make_unique<TClamEngine>(TestEngineOptions());
    }

    // The infected files back in the real folder, and nothing else in it.
    void Refill()
    {
        QDir folder(fTree + QStringLiteral("d"));
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden))
            folder.remove(name);
        for (int i = 0; i < cFiles; ++i)
            WriteFile(fTree + QStringLiteral("d/") + FileName(i), EicarBytes());
    }

    // Every outside file as it was: the same names, content and mode, and nothing more.
    void ExpectOutsideUntouched(const char* what)
    {
        QDir outside(fOutside);
        EXPECT_EQ(outside.entryList(QDir::Files | QDir::Hidden).size(), cFiles) << what;
        for (int i = 0; i < cFiles; ++i) {
            EXPECT_EQ(ReadFile(fOutside + FileName(i)), "clean " + QByteArray::number(i)) << what;
            EXPECT_EQ(QFileInfo(fOutside + FileName(i)).permissions() & QFileDevice::WriteOwner,
                      QFileDevice::WriteOwner)
                << what;
        }
    }

    // Scans the tree with one action while the folder flips.
    qint64 ScanWhileFlipping(TPriorityActionType action, int& acted)
    {
        TFlipper flipper(fTree);
        const qint64 rounds = Setting("KG_RACE_ROUNDS", 3);
        const qint64 flips = Setting("KG_RACE_FLIPS", 10000);
        for (qint64 round = 0; round < rounds || flipper.Flips() < flips; ++round) {
            Refill();
            acted += ScanOnce(action, &flipper);
        }
        return flipper.Flips();
    }

    // One scan of the tree with one action, the folder flipping meanwhile when a flipper is given;
    // returns how many files the action was carried out on.
    int ScanOnce(TPriorityActionType action, TFlipper* flipper = nullptr)
    {
        TovraAV2ScanOptions options;
        options.ScanAll = true;
        options.FilePriorityActions = {action, patNone, patNone};
        TovraAV2OnDemandScanTool tool(nullptr, *fEngine, options);
        if (flipper)
            flipper->Start();
        tool.ScanFolder({fTree}, false);
        if (flipper)
            flipper->Stop();
        int acted = 0;
        for (int i = 0; i < tool.DetectedItems()->Count(); ++i)
            acted += tool.DetectedItems()->Item(i)->ProcessAction == action ? 1 : 0;
        return acted;
    }

    QString fTree;
    QString fOutside;
    std::unique_ptr<TClamEngine> fEngine;
};

TEST_F(ActionRaceTest, ScanActionsNeverReachThroughAFlippedFolder)
{
    for (const auto& [action, name] : {std::pair{patQuarantine, "quarantine"}, std::pair{patDelete, "delete"},
                                       std::pair{patRename, "rename"}}) {
        int acted = 0;
        const qint64 flips = ScanWhileFlipping(action, acted);
        RecordProperty(std::string(name) + "_flips", std::to_string(flips));
        EXPECT_GT(flips, 0) << name;
        EXPECT_GT(acted, 0) << name << ": the race left no action to check";
        ExpectOutsideUntouched(name);
    }
}

TEST_F(ActionRaceTest, RestoreNeverReachesThroughAFlippedFolder)
{
    // Here the link leads to a folder without those names, where a restore could create them.
    const QString elsewhere = kg::platform::PrivateRoot() + QStringLiteral("/elsewhere/");
    WriteFile(elsewhere + QStringLiteral("keep"), "keep");
    ASSERT_EQ(::unlink(Native(fTree + QStringLiteral("d.link")).constData()), 0);
    ASSERT_EQ(::symlink(Native(elsewhere).constData(), Native(fTree + QStringLiteral("d.link")).constData()),
              0);
    TFlipper flipper(fTree);
    const qint64 rounds = Setting("KG_RACE_ROUNDS", 3);
    const qint64 flips = Setting("KG_RACE_FLIPS", 10000);
    for (qint64 round = 0; round < rounds || flipper.Flips() < flips; ++round) {
        Refill();
        ScanOnce(patQuarantine);
        TovraAV2QuarantineTool tool;
        tool.LoadQuarItems(nullptr);
        for (int i = 0; i < tool.QuarItems()->Count(); ++i)
            tool.QuarItems()->Item(i)->SetChecked(true);
        TQuietRestore answers;
        flipper.Start();
        tool.RestoreCheckedItems(&answers);
        flipper.Stop();
        // Without the flips everything left comes back, into the scanned folder: nothing was lost
        // or sent elsewhere.
        tool.RestoreCheckedItems(&answers);
        EXPECT_EQ(tool.QuarItems()->Count(), 0) << answers.Errors.join(u'\n').left(2000).toStdString();
        int back = 0;
        for (int i = 0; i < cFiles; ++i)
            back += QFile(fTree + QStringLiteral("d/") + FileName(i)).size() == EicarBytes().size() ? 1 : 0;
        EXPECT_EQ(back, cFiles) << "every file is back in the scanned folder";
        tool.PurgeCheckedItems(nullptr);
    }
    RecordProperty("restore_flips", std::to_string(flipper.Flips()));
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("keep")});
    EXPECT_EQ(ReadFile(elsewhere + QStringLiteral("keep")), "keep");
}

// A path given to the scan is not followed through a link on the way.
TEST_F(ActionRaceTest, AScanPathThroughALinkIsRefused)
{
    Refill();
    TovraAV2ScanOptions options;
    options.ScanAll = true;
    options.FilePriorityActions = {patDelete, patNone, patNone};
    for (const QString& path :
         {fTree + QStringLiteral("d.link"), fTree + QStringLiteral("d.link/") + FileName(0)}) {
        TovraAV2OnDemandScanTool tool(nullptr, *fEngine, options);
        tool.ScanFolder({path}, false);
        EXPECT_EQ(tool.DetectedItems()->Count(), 0) << path.toStdString();
        ASSERT_EQ(tool.NotFullyScanned().size(), 1) << path.toStdString();
    }
    ExpectOutsideUntouched("link on the way");
}

} // namespace
