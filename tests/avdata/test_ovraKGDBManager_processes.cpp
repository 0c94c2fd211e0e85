// The database across processes: repair through helper processes, the admin tool, and two
// programs sharing one file.

#include "avdata/ovraKGDBManager.h"
#include "tests/TestPaths.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstring>
#include <gtest/gtest.h>

using namespace kg::test;

namespace {

constexpr int cPageSize = 4096;
constexpr int cDataPage = 5;

// The product's own database in this private root, where the admin tool looks too.
QString DatabasePath()
{
    return TKGDBManager::DefaultDatabaseName();
}

// Overwrites `count` data pages of one relation with a fill pattern, as a failing disk would.
int OverwriteDataPages(const QString& path, int relation, int count)
{
    QByteArray file = ReadFile(path);
    int overwritten = 0;
    const int pages = file.size() / cPageSize;
    // Spread over the relation's pages rather than only its first ones.
    for (int page = 1; page < pages && overwritten < count; page += 7) {
        char* at = file.data() + qsizetype(page) * cPageSize;
        quint16 owner = 0;
        std::memcpy(&owner, at + 20, sizeof(owner));
        if (at[0] != cDataPage || owner != relation)
            continue;
        std::memset(at, 0x5a, cPageSize);
        ++overwritten;
    }
    WriteFile(path, file);
    return overwritten;
}

struct TRun
{
    int ExitCode = -1;
    bool Crashed = false;
    bool Finished = false;
    QString Output;
};

TRun RunKgdb(const QStringList& arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KG_BIN_DIR "/kgdb"), arguments);
    TRun run;
    run.Finished = process.waitForStarted() && process.waitForFinished(timeoutMs);
    if (!run.Finished) {
        process.kill();
        process.waitForFinished();
    }
    run.Crashed = process.exitStatus() != QProcess::NormalExit;
    run.ExitCode = process.exitCode();
    run.Output = QString::fromLocal8Bit(process.readAll());
    return run;
}

class DatabaseRepair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TKGDBManager::SetClockVar(&fClock);
        TKGDBManager::SetDatabaseNameVar(DatabasePath());
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    }
    void TearDown() override { TKGDBManager::SetClockVar(nullptr); }

    TSettableClock fClock;
};

TEST_F(DatabaseRepair, OverwrittenDataPagesComeBackWithMostRows)
{
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 2000; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 2000);
    const int relation =
        Query(QStringLiteral("select rdb$relation_id from rdb$relations where rdb$relation_name = "
                             "'Collection.FilesDetected'"))
            .value(0)
            .toInt();
    ASSERT_GT(relation, 0);
    ASSERT_EQ(OverwriteDataPages(DatabasePath(), relation, 3), 3);
    TTestRows damaged(QStringLiteral("FilesDetected"), DetectionFields());
    EXPECT_ANY_THROW(TKGDBManager::LoadCollection(&damaged, true));

    QStringList verbose;
    EXPECT_TRUE(TKGDBManager::RepairDatabase([&](void*, const QString& m) { verbose << m; }));
    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
    const int count = TKGDBManager::LoadCollection(&loaded, true);
    EXPECT_GE(count, 1800);
    EXPECT_LT(count, 2000);
    EXPECT_FALSE(verbose.isEmpty());
    // The damaged original is kept beside the file; the backup is gone.
    const QDir folder = QFileInfo(DatabasePath()).dir();
    EXPECT_TRUE(folder.exists(QStringLiteral("KGDB-250601_123045.fdb")));
    EXPECT_FALSE(folder.exists(QStringLiteral("kgdb.fbk")));
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
}

TEST_F(DatabaseRepair, AFileThatCannotBeCopiedIsLeftAlone)
{
    // A folder where the copy must go makes the copy fail.
    const QString blocker =
        QFileInfo(DatabasePath()).absolutePath() + QStringLiteral("/KGDB-250601_123045.fdb");
    WriteFile(blocker + QStringLiteral("/inside"), "x");
    const QByteArray before = ReadFile(DatabasePath());
    EXPECT_FALSE(TKGDBManager::RepairDatabase());
    EXPECT_EQ(ReadFile(DatabasePath()), before);
    EXPECT_FALSE(TKGDBManager::UpdateDatabase());
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
}

TEST_F(DatabaseRepair, AMissingFileCannotBeRepaired)
{
    ASSERT_TRUE(QFile::remove(DatabasePath()));
    EXPECT_FALSE(TKGDBManager::RepairDatabase());
}

TEST(DatabaseTool, RepairsTwentyTimesWithoutHangingOrCrashing)
{
    // The tool's own database in this private root.
    TRun update = RunKgdb({QStringLiteral("update")});
    ASSERT_TRUE(update.Finished && !update.Crashed && update.ExitCode == 0) << update.Output.toStdString();
    EXPECT_TRUE(update.Output.contains(QStringLiteral("version 1"))) << update.Output.toStdString();
    for (int i = 0; i < 20; ++i) {
        const TRun repair = RunKgdb({QStringLiteral("repair")}, 60000);
        ASSERT_TRUE(repair.Finished) << "run " << i << " hung";
        ASSERT_FALSE(repair.Crashed) << "run " << i << ": " << repair.Output.toStdString();
        ASSERT_EQ(repair.ExitCode, 0) << "run " << i << ": " << repair.Output.toStdString();
    }
    const TRun stats = RunKgdb({QStringLiteral("stats")});
    EXPECT_EQ(stats.ExitCode, 0);
    EXPECT_TRUE(stats.Output.contains(QStringLiteral("CurrentStats:")));
    EXPECT_TRUE(stats.Output.contains(QStringLiteral("LifeTimeStats:")));
    EXPECT_TRUE(stats.Output.contains(QStringLiteral("Trojan")));
}

struct TToolCase
{
    const char* Name;
    QStringList Arguments;
    int ExitCode;
    const char* Expected;
};

void PrintTo(const TToolCase& value, std::ostream* os)
{
    *os << value.Name;
}

class DatabaseToolCommands : public ::testing::TestWithParam<TToolCase>
{
};

TEST_P(DatabaseToolCommands, AnswerWithTheirOutputAndExitStatus)
{
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("Quarantined"), DetectionFields());
    rows.AddRow(DetectionRow(7, QStringLiteral("q")));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 1);
    QStringList arguments = GetParam().Arguments;
    for (QString& argument : arguments) {
        if (argument.startsWith(u'@')) {
            argument = kg::platform::PrivateRoot() + argument.mid(1);
            WriteFile(argument, QByteArray(16384, 'j'));
        }
    }
    const TRun run = RunKgdb(arguments);
    ASSERT_TRUE(run.Finished && !run.Crashed);
    EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(QString::fromUtf8(GetParam().Expected))) << run.Output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseToolCommands,
    ::testing::Values(TToolCase{"Update", {"update"}, 0, "Database is at version 1"},
                      TToolCase{"List", {"list", "Quarantined"}, 0, "/home/user/Downloads/q/file-7.exe"},
                      TToolCase{"ListUnknown", {"list", "Nothing"}, 1, "no stored collection named Nothing"},
                      TToolCase{"UnknownCommand", {"frobnicate"}, 1, "usage: kgdb"},
                      TToolCase{"NoCommand", {}, 1, "usage: kgdb"},
                      TToolCase{"NotADatabase", {"--database", "@/junk.fdb", "stats"}, 1, "kgdb: "}),
    [](const auto& info) { return std::string(info.param.Name); });

// Two programs of the product saving and loading the same collections: every operation waits
// for the other's, nothing is lost, and the file stays sound.
constexpr int cRounds = 200;

TEST(DatabaseConcurrency, TwoProcessesShareTheFileWithoutLosingRows)
{
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    const QString gfix = QStandardPaths::findExecutable(QStringLiteral("gfix"));
    ASSERT_FALSE(gfix.isEmpty());
    // Forced writes only make this slower; what is checked here is the locking between processes.
    ASSERT_EQ(QProcess::execute(gfix, {QStringLiteral("-write"), QStringLiteral("async"), DatabasePath()}),
              0);

    std::vector<std::unique_ptr<QProcess>> workers;
    for (const char* tag : {"one", "two"}) {
        auto worker = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KG_DB_WORKER"), QString::fromLatin1(tag));
        env.insert(QStringLiteral("KG_DB_PATH"), DatabasePath());
        worker->setProcessEnvironment(env);
        worker->setProcessChannelMode(QProcess::MergedChannels);
        worker->start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=DatabaseConcurrency.Worker")});
        ASSERT_TRUE(worker->waitForStarted());
        workers.push_back(std::move(worker));
    }
    for (auto& worker : workers) {
        ASSERT_TRUE(worker->waitForFinished(280000)) << "a worker did not finish";
        const QString output = QString::fromLocal8Bit(worker->readAll());
        EXPECT_EQ(worker->exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(worker->exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    }
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 2 * cRounds);
    EXPECT_EQ(Query(QStringLiteral("select \"Count\" from \"Collection.Statistics\" where \"TableName\" = "
                                   "'Collection.FilesDetected'")),
              QVariantList{2 * cRounds});

    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(gfix, {QStringLiteral("-v"), QStringLiteral("-full"), DatabasePath()});
    ASSERT_TRUE(check.waitForFinished(120000));
    EXPECT_EQ(check.exitCode(), 0);
    EXPECT_EQ(check.readAll().trimmed(), QByteArray());
}

// One side of the test above; only runs when started by it.
TEST(DatabaseConcurrency, Worker)
{
    const QString tag = qEnvironmentVariable("KG_DB_WORKER");
    if (tag.isEmpty())
        GTEST_SKIP() << "started by TwoProcessesShareTheFileWithoutLosingRows";
    TKGDBManager::SetDatabaseNameVar(qEnvironmentVariable("KG_DB_PATH"));
    TTestRows appended(QStringLiteral("FilesDetected"), DetectionFields());
    TTestRows history(QStringLiteral("FilesDetected"), DetectionFields());
    TTestRows quarantine(QStringLiteral("Quarantined"), DetectionFields());
    for (int i = 0; i < 3; ++i)
        quarantine.AddRow(DetectionRow(i, tag));
    for (int round = 0; round < cRounds; ++round) {
        appended.ClearRecords();
        appended.AddRow(DetectionRow(round, tag));
        ASSERT_EQ(TKGDBManager::SaveCollection(&appended, QString(), false), 1) << round;
        ASSERT_GE(TKGDBManager::LoadCollection(&history, true), round + 1) << round;
        int mine = 0;
        for (int r = 0; r < history.RecordCount(); ++r)
            mine += history.Row(r)[0].toString().contains(u'/' + tag + u'/') ? 1 : 0;
        ASSERT_EQ(mine, round + 1) << round;

        if (round % 10 != 0)
            continue;
        // A table replaced as a whole is seen whole: all three rows of one writer.
        ASSERT_EQ(TKGDBManager::SaveCollection(&quarantine, QString(), true), 3) << round;
        ASSERT_EQ(TKGDBManager::LoadCollection(&quarantine, true), 3) << round;
        const QString owner = quarantine.Row(0)[0].toString().section(u'/', 4, 4);
        for (int r = 1; r < 3; ++r)
            ASSERT_EQ(quarantine.Row(r)[0].toString().section(u'/', 4, 4), owner) << round;
        quarantine.ClearRecords();
        for (int i = 0; i < 3; ++i)
            quarantine.AddRow(DetectionRow(i, tag));
    }
}

} // namespace
