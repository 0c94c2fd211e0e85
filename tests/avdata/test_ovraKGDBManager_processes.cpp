// The database across processes: repair through helper processes, the admin tool, and two
// programs sharing one file.

#include "avdata/ovraKGDBManager.h"
#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <pthread.h>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kg::test;

namespace {

// Each page is read as cPageSize bytes; a page counts as a data page when its first byte equals
// cDataPage.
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
    // Integer division drops a trailing partial page, and page 0 is never touched because the loop
    // starts at 1.
    const int pages = file.size() / cPageSize;
    // Spread over the relation's pages rather than only its first ones.
    for (int page = 1; page < pages && overwritten < count; page += 7) {
        // The qsizetype cast keeps the byte offset from overflowing int on a large file.
        char* at = file.data() + qsizetype(page) * cPageSize;
        quint16 owner = 0;
        // The 16-bit owner at offset 20 of the page is copied out with memcpy rather than read
        // through a cast, which avoids an unaligned access.
        std::memcpy(&owner, at + 20, sizeof(owner));
        // Only data pages owned by the given relation are filled; with a stride of 7 fewer than
        // count pages may match, so the return value can fall short of count.
        if (at[0] != cDataPage || owner != relation)
            continue;
        std::memset(at, 0x5a, cPageSize);
        ++overwritten;
    }
    WriteFile(path, file);
    return overwritten;
}

// Finished is false when kgdb did not start or did not end within the timeout and was killed;
// ExitCode and Crashed then describe the killed process.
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
    // waitForStarted short-circuits the wait, so a process that never started is reported as not
    // finished.
    run.Finished = process.waitForStarted() && process.waitForFinished(timeoutMs);
    if (!run.Finished) {
        process.kill();
        process.waitForFinished();
    }
    run.Crashed = process.exitStatus() != QProcess::NormalExit;
    run.ExitCode = process.exitCode();
    // Channels are merged, so Output holds stdout and stderr together, read only after the process
    // ended.
    run.Output = QString::fromLocal8Bit(process.readAll());
    return run;
}

// SetUp installs fClock before creating the database, so the safety copies a repair makes are
// named from this clock; TearDown clears the pointer because fClock is destroyed with the fixture
// and a later test would otherwise reach a dangling clock.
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

// 2000 rows spread the relation over enough data pages for the stride of 7 in OverwriteDataPages
// to find three of them.
TEST_F(DatabaseRepair, OverwrittenDataPagesComeBackWithMostRows)
{
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 2000; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 2000);
    // The relation id from rdb$relations is the value OverwriteDataPages compares with each data
    // page's 16-bit owner field.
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
    // Rows on the three overwritten pages are lost while the rest come back, so the count must
    // land between 1800 and 2000.
    EXPECT_GE(count, 1800);
    EXPECT_LT(count, 2000);
    EXPECT_FALSE(verbose.isEmpty());
    // The damaged original is kept beside the file; the backup is gone.
    const QDir folder = QFileInfo(DatabasePath()).dir();
    // The name is fixed because the repair takes its time from fClock, set in SetUp.
    EXPECT_TRUE(folder.exists(QStringLiteral("KGDB-250601_123045.fdb")));
    EXPECT_FALSE(folder.exists(QStringLiteral("kgdb.fbk")));
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
}

TEST_F(DatabaseRepair, AFileThatCannotBeCopiedIsLeftAlone)
{
    // A folder where the copy is written first makes the copy fail.
    WriteFile(QFileInfo(DatabasePath()).absolutePath() + QStringLiteral("/kgdb.copy.part/inside"), "x");
    const QByteArray before = ReadFile(DatabasePath());
    EXPECT_FALSE(TKGDBManager::RepairDatabase());
    // Only the file's size is compared with its earlier state, not its bytes.
    EXPECT_EQ(ReadFile(DatabasePath()).size(), before.size());
    EXPECT_EQ(QFileInfo(DatabasePath()).dir().entryList({QStringLiteral("KGDB-*")}, QDir::Files),
              QStringList());
    EXPECT_FALSE(TKGDBManager::UpdateDatabase());
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
}

// The schema version stored in another database file, or -1.
int VersionIn(const QString& path)
{
    try {
        kg::fb::TFbConnectParams params = DirectParams();
        params.Database = path;
        auto db = kg::fb::TFbAttachment::Attach(params);
        // The statement and cursor live inside the transaction and attachment here; the cursor is
        // fetched before any of them go out of scope.
        kg::fb::TFbTransaction tr(*db, true);
        kg::fb::TFbStatement statement(tr, QStringLiteral("select \"Version\" from \"VersionInfo\""));
        auto cursor = statement.Open();
        return cursor->Fetch() ? int(cursor->AsInt64(0)) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// A file already holding the clock's name forces the first repair onto the -1 suffix and the
// second onto -2, while the existing copies stay byte for byte as they were.
TEST_F(DatabaseRepair, NeverOverwritesASafetyCopy)
{
    // Two repairs in one second, after a copy of that second already exists.
    const QDir folder = QFileInfo(DatabasePath()).dir();
    const QString first = folder.filePath(QStringLiteral("KGDB-250601_123045.fdb"));
    WriteFile(first, "an earlier copy");
    const TDBRepairReport report = TKGDBManager::RepairDatabaseReport();
    EXPECT_EQ(report.Result, TDBRepairResult::rrRepaired);
    EXPECT_EQ(report.SafetyCopy, folder.filePath(QStringLiteral("KGDB-250601_123045-1.fdb")));
    // VersionIn opens the copy as a database, so this checks that the copy is a real database and
    // not just a file of the right name.
    EXPECT_EQ(VersionIn(report.SafetyCopy), 1);
    const QByteArray copy = ReadFile(report.SafetyCopy);
    EXPECT_TRUE(TKGDBManager::RepairDatabase());
    EXPECT_EQ(ReadFile(first), QByteArray("an earlier copy"));
    EXPECT_EQ(ReadFile(report.SafetyCopy), copy);
    EXPECT_EQ(VersionIn(folder.filePath(QStringLiteral("KGDB-250601_123045-2.fdb"))), 1);
    // No leftover .part file may remain after either repair.
    EXPECT_EQ(folder.entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
}

struct TStopCase
{
    const char* Name;
    // The repair is asked to stop once its output showed this; at once when empty.
    const char* After;
};

// Lets gtest print a case by its Name in failure messages instead of its raw bytes.
void PrintTo(const TStopCase& value, std::ostream* os)
{
    *os << value.Name;
}

class RepairStopped : public DatabaseRepair, public ::testing::WithParamInterface<TStopCase>
{
};

TEST_P(RepairStopped, LeavesTheDatabaseAsItWas)
{
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 50; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 50);
    const QString marker = QString::fromUtf8(GetParam().After);
    // With an empty marker, seen starts true and the stop callback answers yes on its first call,
    // which is the AfterTheCopy case.
    bool seen = marker.isEmpty();
    // The first callback receives each progress message and sets seen once one contains the
    // marker; the second is polled by the repair and asks it to stop, and because seen never goes
    // back to false, the repair stops at the first poll after the marker.
    const TDBRepairReport report = TKGDBManager::RepairDatabaseReport(
        [&](void*, const QString& message) { seen = seen || message.contains(marker); },
        [&] { return seen; });
    EXPECT_EQ(report.Result, TDBRepairResult::rrInterrupted);
    // A safety copy is reported even though the repair was stopped, so the copy was made before
    // the stop in every case.
    EXPECT_FALSE(report.SafetyCopy.isEmpty());
    const QDir folder = QFileInfo(DatabasePath()).dir();
    EXPECT_EQ(folder.entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
    EXPECT_EQ(TKGDBManager::LoadCollection(&loaded, true), 50);
    // What the stopped repair left does not stand in the way of the next one.
    EXPECT_TRUE(TKGDBManager::RepairDatabase());
    EXPECT_EQ(TKGDBManager::LoadCollection(&loaded, true), 50);
}

// The markers are lines from gbak's output, one during the backup and one during the restore; the
// last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, RepairStopped,
                         ::testing::Values(TStopCase{"AfterTheCopy", ""},
                                           TStopCase{"DuringTheBackup", "gbak:starting transaction"},
                                           TStopCase{"DuringTheRestore", "gbak:restoring domain"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DatabaseRepair, AMissingFileCannotBeRepaired)
{
    ASSERT_TRUE(QFile::remove(DatabasePath()));
    EXPECT_FALSE(TKGDBManager::RepairDatabase());
}

// The first update creates the tool's own database; each of the twenty repairs must end within 60
// seconds with a normal exit and code 0 before the next one starts.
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

// What a case puts where its "@" argument points, a database path of its own.
enum class TPlaced
{
    // pNone leaves "@" unused, pNothing uses the path while placing nothing there, pJunk writes
    // 16384 bytes of 'j', pFifo makes a named pipe, pDirectory a folder, and pDevice a symlink to
    // /dev/null.
    pNone,
    pNothing,
    pJunk,
    pFifo,
    pDirectory,
    pDevice
};

// Arguments may contain "@", replaced by the case's own path; ExitCode is the status kgdb must
// return, and Expected a text its output must contain.
struct TToolCase
{
    const char* Name;
    QStringList Arguments;
    TPlaced Placed;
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
    // One quarantined row tagged "q" gives the List case a file name to find in the output.
    rows.AddRow(DetectionRow(7, QStringLiteral("q")));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 1);
    const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/other");
    const QString path = folder + QStringLiteral("/kgdb.fdb");
    const QByteArray native = QFile::encodeName(path);
    // pNone and pNothing prepare nothing; the fifo and device cases create the folder first
    // because mkfifo and link do not create parents.
    switch (GetParam().Placed) {
    case TPlaced::pNone:
    case TPlaced::pNothing:
        break;
    case TPlaced::pJunk:
        WriteFile(path, QByteArray(16384, 'j'));
        break;
    case TPlaced::pFifo:
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
        break;
    case TPlaced::pDirectory:
        ASSERT_TRUE(QDir().mkpath(path));
        break;
    case TPlaced::pDevice:
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), path));
        break;
    }
    QStringList arguments = GetParam().Arguments;
    // Only an argument that is exactly "@" is replaced; the empty-name case keeps its "" as given.
    for (QString& argument : arguments)
        if (argument == u"@"_qs)
            argument = path;
    const TRun run = RunKgdb(arguments, 60000);
    // A hang or a crash fails the case outright, whatever the expected exit code.
    ASSERT_TRUE(run.Finished && !run.Crashed) << run.Output.toStdString();
    EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(QString::fromUtf8(GetParam().Expected))) << run.Output.toStdString();
    // With nothing at the path, a read-only command must not have created the folder on its way to
    // reporting the missing database.
    if (GetParam().Placed == TPlaced::pNothing) {
        EXPECT_FALSE(QFileInfo::exists(folder)) << "a read-only command created " << folder.toStdString();
    }
    // The pipe must still be there and must not have been replaced by a regular file.
    if (GetParam().Placed == TPlaced::pFifo) {
        EXPECT_FALSE(QFileInfo(path).isFile());
    }
}

// Usage errors and unusable database paths end with code 1, a repair that had to start over with
// an empty database ends with 3, and success with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseToolCommands,
    ::testing::Values(
        TToolCase{"Update", {"update"}, TPlaced::pNone, 0, "Database is at version 1"},
        TToolCase{"List", {"list", "Quarantined"}, TPlaced::pNone, 0, "/home/user/Downloads/q/file-7.exe"},
        TToolCase{
            "ListUnknown", {"list", "Nothing"}, TPlaced::pNone, 1, "no stored collection named Nothing"},
        TToolCase{"UnknownCommand", {"frobnicate"}, TPlaced::pNone, 1, "usage: kgdb"},
        TToolCase{"NoCommand", {}, TPlaced::pNone, 1, "usage: kgdb"},
        TToolCase{"NotADatabase", {"--database", "@", "stats"}, TPlaced::pJunk, 1, "kgdb: "},
        TToolCase{"EmptyDatabaseName",
                  {"--database", "", "stats"},
                  TPlaced::pNone,
                  1,
                  "--database needs the name of a database file"},
        TToolCase{
            "StatsWithoutDatabase", {"--database", "@", "stats"}, TPlaced::pNothing, 1, "no database at "},
        TToolCase{"ListWithoutDatabase",
                  {"--database", "@", "list", "Quarantined"},
                  TPlaced::pNothing,
                  1,
                  "no database at "},
        TToolCase{
            "RepairWithoutDatabase", {"--database", "@", "repair"}, TPlaced::pNothing, 1, "no database at "},
        TToolCase{"RepairOfAFifo",
                  {"--database", "@", "repair"},
                  TPlaced::pFifo,
                  1,
                  "is a FIFO, not a database file"},
        TToolCase{"StatsOfAFifo",
                  {"--database", "@", "stats"},
                  TPlaced::pFifo,
                  1,
                  "is a FIFO, not a database file"},
        TToolCase{"UpdateOfADirectory",
                  {"--database", "@", "update"},
                  TPlaced::pDirectory,
                  1,
                  "is a directory, not a database file"},
        TToolCase{"StatsThroughALinkToADevice",
                  {"--database", "@", "stats"},
                  TPlaced::pDevice,
                  1,
                  "is a link, not a database file"},
        TToolCase{"Repair", {"repair"}, TPlaced::pNone, 0, "Database repaired: "},
        TToolCase{"RepairThatCannotRestore",
                  {"--database", "@", "repair"},
                  TPlaced::pJunk,
                  3,
                  "the data could not be recovered; a new, empty database was created; the damaged file is "
                  "kept as "}),
    [](const auto& info) { return std::string(info.param.Name); });

// Returns the permission bits including setuid, setgid and sticky; a path that cannot be stat'ed
// yields 0.
mode_t ModeOf(const QString& path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The sticky, world-writable folder exists before kgdb runs and must keep its mode 01777, while
// the two folders kgdb creates get 0700 and the database in the shared folder gets no bits for
// others.
TEST(DatabaseTool, ChangesOnlyTheFoldersItCreated)
{
    const QString shared = kg::platform::PrivateRoot() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString made = kg::platform::PrivateRoot() + QStringLiteral("/made");
    for (const QString& database :
         {shared + QStringLiteral("/x.fdb"), made + QStringLiteral("/deeper/x.fdb")}) {
        const TRun run = RunKgdb({QStringLiteral("--database"), database, QStringLiteral("update")});
        ASSERT_EQ(run.ExitCode, 0) << run.Output.toStdString();
    }
    EXPECT_EQ(ModeOf(shared), mode_t(01777));
    // A database other than the machine's is its owner's alone.
    EXPECT_EQ(ModeOf(made), mode_t(0700));
    EXPECT_EQ(ModeOf(made + QStringLiteral("/deeper")), mode_t(0700));
    EXPECT_EQ(ModeOf(shared + QStringLiteral("/x.fdb")) & 0007, mode_t(0));
}

// A repair killed or interrupted anywhere leaves the data readable, and the next program finds
// the database free. The interruptions fall at random over the time one whole repair takes; the
// seed is printed to replay a failure. KG_INTERRUPTED_REPAIR_TRIALS sets the number of trials.
TEST(DatabaseTool, InterruptedRepairsNeverLoseTheData)
{
    bool given = false;
    // Without the variable, or with a value of zero or less, 20 trials run.
    const int trials = qEnvironmentVariableIntValue("KG_INTERRUPTED_REPAIR_TRIALS", &given);
    constexpr int cRows = 300;
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < cRows; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), cRows);

    QElapsedTimer timer;
    timer.start();
    // One repair run to its end measures how long a whole repair takes; the random delays are
    // drawn from 0 to that time plus a tenth, so some signals come after the repair is already
    // over.
    const TRun whole = RunKgdb({QStringLiteral("repair")});
    ASSERT_EQ(whole.ExitCode, 0) << whole.Output.toStdString();
    const qint64 duration = timer.elapsed();

    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<qint64> delay(0, duration + duration / 10);
    for (int trial = 0; trial < (given && trials > 0 ? trials : 20); ++trial) {
        // Even trials send SIGKILL and odd ones SIGINT, so both an abrupt death and an orderly
        // stop are exercised.
        const int signal = trial % 2 == 0 ? SIGKILL : SIGINT;
        const qint64 after = delay(random);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", trial " << trial << ", "
                     << (signal == SIGKILL ? "SIGKILL" : "SIGINT") << " after " << after << " ms");
        QProcess repair;
        repair.setProcessChannelMode(QProcess::MergedChannels);
        repair.start(QStringLiteral(KG_BIN_DIR "/kgdb"), {QStringLiteral("repair")});
        ASSERT_TRUE(repair.waitForStarted());
        // A repair that ends before its delay gets no signal at all.
        if (!repair.waitForFinished(int(after))) {
            ::kill(pid_t(repair.processId()), signal);
            ASSERT_TRUE(repair.waitForFinished(120000)) << "the repair did not end";
        }
        const QString output = QString::fromLocal8Bit(repair.readAll());
        if (signal == SIGINT && repair.exitStatus() == QProcess::NormalExit) {
            // A repair that handled SIGINT may either have finished (0) or stopped with 128 + 2 =
            // 130.
            EXPECT_TRUE(repair.exitCode() == 0 || repair.exitCode() == 128 + SIGINT) << output.toStdString();
        }

        TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
        // After every trial all 300 rows must load, which also shows that the killed process left
        // no lock that blocks this one.
        ASSERT_EQ(TKGDBManager::LoadCollection(&loaded, true), cRows) << output.toStdString();
        std::set<QString> names;
        // Collecting the first field of each row into a set checks that the 300 rows are distinct
        // and not duplicated by an interrupted restore.
        for (int r = 0; r < loaded.RecordCount(); ++r)
            names.insert(loaded.Row(r)[0].toString());
        ASSERT_EQ(int(names.size()), cRows);
    }
}

// A program killed inside the engine can leave the engine's shared state held: its mutexes are
// not robust. Here a helper process takes two of them by hand (the trace configuration's and the
// user-mapping cache's, the ones a killed repair's tool left held) and is killed; everything else
// must go on as before, and what the dead engine left is cleared away later.
TEST(DatabaseEngine, OneKilledHoldingItsSharedStateStopsNoOther)
{
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    ASSERT_TRUE(TKGDBManager::UpdateDatabase()); // this process's engine stays up meanwhile
    QProcess victim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KG_DB_VICTIM_ROOT"), kg::platform::PrivateRoot());
    victim.setProcessEnvironment(env);
    victim.setProcessChannelMode(QProcess::MergedChannels);
    // The same test binary is started again, filtered to the Victim test, which only runs because
    // of the environment set here.
    victim.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=DatabaseEngine.Victim")});
    ASSERT_TRUE(victim.waitForFinished(120000));
    const QString said = QString::fromLocal8Bit(victim.readAll());
    // The victim ends by SIGKILL, so a crash exit is expected; its output must report both mutexes
    // taken, otherwise nothing below would test a held mutex.
    ASSERT_EQ(victim.exitStatus(), QProcess::CrashExit) << said.toStdString();
    ASSERT_TRUE(said.contains(QStringLiteral("holding 2 of the engine's mutexes"))) << said.toStdString();

    // A repair runs the engine in kgdb and in its gfix and gbak, which create a database.
    const TRun repair = RunKgdb({QStringLiteral("repair")}, 60000);
    // Finishing within 60 seconds shows that neither kgdb nor its gfix and gbak blocked on the
    // mutexes the victim left held.
    ASSERT_TRUE(repair.Finished) << "the repair waited for the killed engine's mutex";
    EXPECT_EQ(repair.ExitCode, 0) << repair.Output.toStdString();
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    rows.AddRow(DetectionRow(1));
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 1);

    // Once they have been left long enough, the lock folders of engines that ended go.
    const QString base = kg::fb::LockFolder();
    const QString own = QFileInfo(kg::fb::ProcessLockFolder()).fileName();
    const QStringList before = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_GE(before.size(), 3) << before.join(u' ').toStdString(); // this one, the victim's, kgdb's
    // Both access and modification times are moved back 60 seconds on every folder, so all of them
    // count as left long enough.
    const timespec lastMinute[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    for (const QString& folder : before)
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(base + u'/' + folder).constData(), lastMinute, 0),
                  0);
    // Every folder but this process's own is removed, since this process's engine is still
    // running, so the count is one less than the folders found.
    EXPECT_EQ(kg::fb::RemoveAbandonedLockFolders(), before.size() - 1);
    EXPECT_EQ(QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{own});
}

// The process killed in the test above; only runs when started by it.
TEST(DatabaseEngine, Victim)
{
    const QByteArray root = qgetenv("KG_DB_VICTIM_ROOT");
    if (root.isEmpty())
        GTEST_SKIP() << "started by OneKilledHoldingItsSharedStateStopsNoOther";
    ::setenv("KG_PLATFORM_ROOT", root.constData(), 1); // the machine of the process that started it
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    // Loading a collection starts the engine in this process and sets up its lock folder and
    // regions.
    ASSERT_GE(TKGDBManager::LoadCollection(&rows, true), 0);
    // Creating a database sets up the user-mapping cache's region too.
    kg::fb::TFbConnectParams params;
    // The temporary database is named after the pid so that concurrent runs do not collide; it is
    // removed once it has served its purpose.
    params.Database = QDir::tempPath() + QStringLiteral("/victim-%1.fdb").arg(::getpid());
    params.UserName = QStringLiteral("SYSDBA");
    kg::fb::TFbAttachment::Create(params, 4096)->Detach();
    QFile::remove(params.Database);

    int held = 0;
    // Each region file is mapped and the mutex 16 bytes into it is locked; held counts the
    // successes, which the parent reads from the output.
    for (const char* region : {"fb12_trace", "fb_user_mapping"}) {
        const QByteArray path = QFile::encodeName(kg::fb::ProcessLockFolder() + u'/' + QLatin1String(region));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        void* at = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        // A region starts with its type, versions and a time stamp (16 bytes), then its mutex.
        if (at != MAP_FAILED &&
            ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(at) + 16)) == 0)
            ++held;
    }
    std::cout << "holding " << held << " of the engine's mutexes" << std::endl;
    ::raise(SIGKILL);
}

// Whether another thread could take the database lock now.
kg::platform::TWaitResult ProbeLock()
{
    // The wait runs on a fresh thread with a zero timeout; when the lock is taken it is released
    // at once, so a probe never leaves the lock held.
    return std::async(std::launch::async,
                      [] {
                          kg::platform::TNamedMutex lock(TKGDBManager::LockName());
                          const kg::platform::TWaitResult result = lock.Wait(0);
                          if (result == kg::platform::TWaitResult::Signalled)
                              lock.Release();
                          return result;
                      })
        .get();
}

// BeginUpdate calls nest: the lock stays held until the outer EndUpdate, a SaveCollection inside
// does not release it, and ResetUpdate releases it after two BeginUpdate calls at once.
TEST(DatabaseLock, BeginUpdateHoldsItUntilTheMatchingEndUpdate)
{
    // The connection kept open between the two holds the file: another process that got the lock
    // meanwhile would wait for the file and give up.
    TKGDBManager::SetDatabaseNameVar(DatabasePath());
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    ASSERT_EQ(ProbeLock(), kg::platform::TWaitResult::Signalled);
    TKGDBManager::BeginUpdate();
    EXPECT_EQ(ProbeLock(), kg::platform::TWaitResult::TimedOut);
    TKGDBManager::BeginUpdate();
    TKGDBManager::EndUpdate();
    EXPECT_EQ(ProbeLock(), kg::platform::TWaitResult::TimedOut);
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    rows.AddRow(DetectionRow(1));
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), 1);
    EXPECT_EQ(ProbeLock(), kg::platform::TWaitResult::TimedOut);
    TKGDBManager::EndUpdate();
    EXPECT_EQ(ProbeLock(), kg::platform::TWaitResult::Signalled);
    TKGDBManager::BeginUpdate();
    TKGDBManager::BeginUpdate();
    TKGDBManager::ResetUpdate();
    EXPECT_EQ(ProbeLock(), kg::platform::TWaitResult::Signalled);
}

QByteArray SessionId()
{
    QFile file(QStringLiteral("/proc/self/sessionid"));
    // An unreadable file yields an empty id.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

TEST(DatabaseLock, IsSharedByProcessesOfOtherLoginSessions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a process in a login session of its own";
    // This process holds the lock for the whole run of the probe and releases it only after the
    // probe has answered.
    kg::platform::TNamedMutex held(TKGDBManager::LockName());
    ASSERT_EQ(held.Wait(0), kg::platform::TWaitResult::Signalled);
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KG_LOCK_PROBE_ROOT"), kg::platform::PrivateRoot());
    env.insert(QStringLiteral("KG_LOCK_PROBE_SESSION"), QString::fromLatin1(SessionId()));
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DatabaseLock.ProbeFromAnotherSession")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(probe.readAll());
    EXPECT_EQ(probe.exitCode(), 0) << output.toStdString();
    // The pass line is checked as well because a skipped test also exits with 0.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    held.Release();
}

// The other side of the test above; only runs when started by it.
TEST(DatabaseLock, ProbeFromAnotherSession)
{
    const QByteArray root = qgetenv("KG_LOCK_PROBE_ROOT");
    if (root.isEmpty())
        GTEST_SKIP() << "started by IsSharedByProcessesOfOtherLoginSessions";
    ::setenv("KG_PLATFORM_ROOT", root.constData(), 1);
    // Setting the login user starts a new audit session, as a login does.
    {
        QFile loginUid(QStringLiteral("/proc/self/loginuid"));
        ASSERT_TRUE(loginUid.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // Writing this process's uid to loginuid starts a new audit session; the next assertion
        // confirms the session id changed.
        ASSERT_GT(loginUid.write(QByteArray::number(::getuid())), 0);
    }
    ASSERT_NE(SessionId(), qgetenv("KG_LOCK_PROBE_SESSION"));
    kg::platform::TNamedMutex lock(TKGDBManager::LockName());
    ASSERT_TRUE(lock.IsValid());
    // TimedOut shows that the lock the parent holds is seen from this other login session too.
    EXPECT_EQ(lock.Wait(0), kg::platform::TWaitResult::TimedOut);
}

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
    // The statistics table's count for the relation must agree with the real row count, so no
    // update to it was lost between the two writers.
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 2 * cRounds);
    EXPECT_EQ(Query(QStringLiteral("select \"Count\" from \"Collection.Statistics\" where \"TableName\" = "
                                   "'Collection.FilesDetected'")),
              QVariantList{2 * cRounds});

    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    // A full gfix validation that exits 0 and prints nothing is taken as a sound file.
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
        // The appended table holds only this round's row and is saved without replacing, so each
        // round adds exactly one row.
        appended.ClearRecords();
        appended.AddRow(DetectionRow(round, tag));
        ASSERT_EQ(TKGDBManager::SaveCollection(&appended, QString(), false), 1) << round;
        // The history holds both workers' rows, so only a lower bound is asserted; rows containing
        // "/tag/" must number exactly round + 1.
        ASSERT_GE(TKGDBManager::LoadCollection(&history, true), round + 1) << round;
        int mine = 0;
        for (int r = 0; r < history.RecordCount(); ++r)
            mine += history.Row(r)[0].toString().contains(u'/' + tag + u'/') ? 1 : 0;
        ASSERT_EQ(mine, round + 1) << round;

        // Only rounds 0, 10, …, 190 replace the quarantine table, twenty times per worker.
        if (round % 10 != 0)
            continue;
        // A table replaced as a whole is seen whole: all three rows of one writer.
        ASSERT_EQ(TKGDBManager::SaveCollection(&quarantine, QString(), true), 3) << round;
        ASSERT_EQ(TKGDBManager::LoadCollection(&quarantine, true), 3) << round;
        // Section 4 of a path split on '/' is the worker's tag, as in
        // "/home/user/Downloads/q/file-7.exe", which gives "q"; all three rows must share it.
        const QString owner = quarantine.Row(0)[0].toString().section(u'/', 4, 4);
        for (int r = 1; r < 3; ++r)
            ASSERT_EQ(quarantine.Row(r)[0].toString().section(u'/', 4, 4), owner) << round;
        // The load overwrote the rows with whatever was stored, possibly the other worker's, so
        // they are rebuilt with this worker's tag for the next replacement.
        quarantine.ClearRecords();
        for (int i = 0; i < 3; ++i)
            quarantine.AddRow(DetectionRow(i, tag));
    }
}

} // namespace
