// Who may do what with the database: readers never repair, a held file is never replaced, a held
// lock ends in an error naming its holder, and the machine's database is root's.

#include "avdata/ovraFirebird.h"
#include "avdata/ovraKGDBManager.h"
#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kg::test;

namespace {

QStringList SafetyCopies(const QString& database)
{
    return QFileInfo(database).dir().entryList({QStringLiteral("KGDB-*")}, QDir::Files);
}

void MakeDatabaseWithRows(const QString& database, int count)
{
    TKGDBManager::SetReadOnlyVar(false);
    TKGDBManager::SetDatabaseNameVar(database);
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("Quarantined"), DetectionFields());
    for (int i = 0; i < count; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), count);
}

ino_t InodeOf(const QString& path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

struct TDamage
{
    const char* Name;
    std::function<QByteArray(const QByteArray&)> Apply;
};

// A reader of a damaged file says so and how to repair it, and leaves the file as it found it;
// a program that writes repairs it and says what it did.
TEST(DatabaseReader, ReportsADamagedFileAndNeverRepairsIt)
{
    const std::vector<TDamage> damages = {
        {"random bytes",
         [](const QByteArray& file) {
             std::mt19937 random(7);
             QByteArray junk(file.size(), '\0');
             for (char& c : junk)
                 c = char(random());
             return junk;
         }},
        {"empty", [](const QByteArray&) { return QByteArray(); }},
        {"truncated", [](const QByteArray& file) { return file.left(file.size() / 3); }},
    };
    int n = 0;
    for (const TDamage& damage : damages) {
        SCOPED_TRACE(damage.Name);
        const QString database = kg::platform::PrivateRoot() + QStringLiteral("/db%1/kgdb.fdb").arg(++n);
        MakeDatabaseWithRows(database, 3);
        const QByteArray damaged = damage.Apply(ReadFile(database));
        WriteFile(database, damaged);

        TKGDBManager::SetReadOnlyVar(true);
        try {
            TKGDBManager::CheckDatabase();
            ADD_FAILURE() << "a damaged file passed the check";
        } catch (const EDBDamaged& error) {
            EXPECT_TRUE(error.Message().contains(QStringLiteral("is damaged"))) << error.what();
            EXPECT_TRUE(
                error.Message().contains(QStringLiteral("kgdb --database \"%1\" repair").arg(database)))
                << error.what();
        }
        TTestRows rows(QStringLiteral("Quarantined"), DetectionFields());
        EXPECT_THROW(TKGDBManager::LoadCollection(&rows, true), EDBDamaged);
        EXPECT_EQ(ReadFile(database), damaged);
        EXPECT_TRUE(SafetyCopies(database).isEmpty());

        TKGDBManager::SetReadOnlyVar(false);
        QStringList told;
        TKGDBManager::OpenForWriting([&](const QString& message) { told << message; });
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told[0].contains(QStringLiteral("was damaged"))) << told[0].toStdString();
        EXPECT_EQ(SafetyCopies(database).size(), 1);
        EXPECT_EQ(ReadFile(QFileInfo(database).dir().filePath(SafetyCopies(database).value(0))), damaged);
    }
}

// A reader changes nothing, not even a file that needs an upgrade or a missing one.
TEST(DatabaseReader, CreatesAndChangesNothing)
{
    const QString database = kg::platform::PrivateRoot() + QStringLiteral("/reader/kgdb.fdb");
    TKGDBManager::SetDatabaseNameVar(database);
    TKGDBManager::SetReadOnlyVar(true);
    TKGDBManager::CheckDatabase();
    TTestRows rows(QStringLiteral("Quarantined"), DetectionFields());
    EXPECT_EQ(TKGDBManager::LoadCollection(&rows, true), -1);
    EXPECT_THROW(TKGDBManager::UpdateDatabase(), EDBManagerError);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(database).path()));

    MakeDatabaseWithRows(database, 2);
    TKGDBManager::SetReadOnlyVar(true);
    EXPECT_EQ(TKGDBManager::LoadCollection(&rows, true), 2);
    EXPECT_THROW(TKGDBManager::SaveCollection(&rows, QString(), false), EDBManagerError);
    EXPECT_THROW(TKGDBManager::RepairDatabaseReport(), EDBManagerError);
    TTestRows otherShape(QStringLiteral("Quarantined"), {{QStringLiteral("FileName"), ftWideString, 10}});
    EXPECT_EQ(TKGDBManager::LoadCollection(&otherShape, true), 0);
    TKGDBManager::SetReadOnlyVar(false);
    EXPECT_EQ(TKGDBManager::LoadCollection(&rows, true), 2);
}

// Another program keeps the file open (an administrator's isql) while this process's engine is
// shut down, as SIGTERM does to it: the tools fail on the file as on a damaged one, yet it is
// not damaged and must be neither repaired nor replaced.
TEST(DatabaseRepair, AFileHeldByAnotherProgramIsNeverReplaced)
{
    const QString isql = QStandardPaths::findExecutable(QStringLiteral("isql-fb"));
    if (isql.isEmpty())
        GTEST_SKIP() << "isql-fb is not installed";
    const QString database = TKGDBManager::DefaultDatabaseName();
    MakeDatabaseWithRows(database, 93);
    TKGDBManager::SetLockWaitVar(1000);
    const ino_t before = InodeOf(database);

    const kg::fb::TEngineLockFolder holderLocks;
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FIREBIRD_LOCK"), holderLocks.Path());
    env.insert(QStringLiteral("ISC_USER"), QStringLiteral("ovra"));
    env.insert(QStringLiteral("ISC_PASSWORD"), QStringLiteral("fernlock"));
    holder.setProcessEnvironment(env);
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start(isql, {QStringLiteral("-q"), database});
    ASSERT_TRUE(holder.waitForStarted());
    holder.write("select count(*) from \"Collection.Quarantined\";\n");
    QByteArray seen;
    while (!seen.contains("93") && holder.waitForReadyRead(30000))
        seen += holder.readAll();
    ASSERT_TRUE(seen.contains("93")) << seen.constData();

    fb_shutdown(0, fb_shutrsn_signal);
    EXPECT_ANY_THROW(TKGDBManager::OpenForWriting());
    QStringList said;
    const TDBRepairReport report =
        TKGDBManager::RepairDatabaseReport([&](void*, const QString& m) { said << m; });
    EXPECT_EQ(report.Result, TDBRepairResult::rrFailed) << said.join(u'\n').toStdString();
    EXPECT_TRUE(QFileInfo::exists(database));
    EXPECT_EQ(InodeOf(database), before);

    holder.write("select count(*) from \"Collection.Quarantined\";\nquit;\n");
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(30000));
    seen += holder.readAll();
    EXPECT_EQ(seen.count("93"), 2) << seen.constData();
}

// The repair's tools write their validation to the engine's log: from inside a private root, into
// the root's own log folder, never the machine's.
TEST(DatabaseRepair, ToolsLogIntoThePrivateRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root writes the engine's log";
    MakeDatabaseWithRows(TKGDBManager::DefaultDatabaseName(), 1);
    ASSERT_TRUE(TKGDBManager::RepairDatabase());
    const QByteArray log =
        ReadFile(kg::platform::MachinePath(QStringLiteral("/var/log/firebird/firebird3.0.log")));
    EXPECT_TRUE(log.contains("Validation")) << log.constData();
}

// Another process holds the lock: an operation gives up after the wait it was given and names
// the process that has the file open.
TEST(DatabaseLock, AHeldLockEndsInAnErrorNamingTheHolder)
{
    const QString database = kg::platform::PrivateRoot() + QStringLiteral("/held.fdb");
    WriteFile(database, QByteArray());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        kg::platform::TNamedMutex lock(TKGDBManager::LockName());
        const int fd = ::open(QFile::encodeName(database).constData(), O_RDONLY);
        const char byte = lock.Wait(0) == kg::platform::TWaitResult::Signalled && fd >= 0 ? 1 : 0;
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    TKGDBManager::SetDatabaseNameVar(database);
    TKGDBManager::SetLockWaitVar(300);
    TTestRows rows(QStringLiteral("Quarantined"), DetectionFields());
    try {
        TKGDBManager::LoadCollection(&rows, true);
        ADD_FAILURE() << "the operation did not give up";
    } catch (const EDBBusy& error) {
        EXPECT_TRUE(error.Message().contains(QStringLiteral("process %1 ").arg(child))) << error.what();
    }
    EXPECT_THROW(TKGDBManager::BeginUpdate(), EDBBusy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

int RunKgdbAs(unsigned uid, const std::vector<unsigned>& groups, const QStringList& arguments)
{
    std::vector<QByteArray> args = {QByteArrayLiteral(KG_BIN_DIR "/kgdb")};
    for (const QString& a : arguments)
        args.push_back(QFile::encodeName(a));
    return RunAs(uid, groups.empty() ? uid : groups[0], groups, [&] {
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (!qEnvironmentVariableIsSet("KG_DEBUG")) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv.data());
        return 127;
    });
}

// The machine's database is root's: the group reads it (operators read the history), nobody but
// root writes it, and a link in its place is refused rather than followed.
TEST(MachineDatabase, IsRootsAndTheGroupOnlyReadsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the machine's database is root's";
    PoseProductGroup();
    const QString database = TKGDBManager::MachineDatabaseName();
    ASSERT_EQ(TKGDBManager::DefaultDatabaseName(), database);
    MakeDatabaseWithRows(database, 4);
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(database).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0640));
    EXPECT_EQ(info.st_uid, uid_t(0));
    EXPECT_EQ(info.st_gid, gid_t(cPosedProductGid));
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(database).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0750));
    EXPECT_EQ(info.st_uid, uid_t(0));

    // The member's engine keeps its lock folder in the member's home.
    const QString home = kg::platform::HomeFolder(cOtherUid);
    ASSERT_TRUE(home.startsWith(kg::platform::PrivateRoot()));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), cOtherUid, cPosedProductGid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(home).path()).constData(), 0755), 0);
    EXPECT_EQ(RunKgdbAs(cOtherUid, {cPosedProductGid},
                        {QStringLiteral("--database"), database, QStringLiteral("list"),
                         QStringLiteral("Quarantined")}),
              0);
    EXPECT_NE(RunKgdbAs(cOtherUid, {cPosedProductGid},
                        {QStringLiteral("--database"), database, QStringLiteral("update")}),
              0);
    EXPECT_NE(RunKgdbAs(cSecondOtherUid, {},
                        {QStringLiteral("--database"), database, QStringLiteral("list"),
                         QStringLiteral("Quarantined")}),
              0);

    // Nor make copies and backups by name in a folder others may write to.
    const QString shared = kg::platform::PrivateRoot() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_TRUE(QFile::copy(database, shared + QStringLiteral("/kgdb.fdb")));
    TKGDBManager::SetDatabaseNameVar(shared + QStringLiteral("/kgdb.fdb"));
    QStringList said;
    EXPECT_EQ(TKGDBManager::RepairDatabaseReport([&](void*, const QString& m) { said << m; }).Result,
              TDBRepairResult::rrFailed);
    EXPECT_TRUE(said.join(u'\n').contains(QStringLiteral("may be written by others")))
        << said.join(u'\n').toStdString();
    EXPECT_EQ(QDir(shared).entryList(QDir::Files), QStringList{QStringLiteral("kgdb.fdb")});

    // Root's programs neither follow nor create through a link at the database's name.
    const QString target = kg::platform::PrivateRoot() + QStringLiteral("/etc/secret");
    WriteFile(target, "root's own\n");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
    ASSERT_TRUE(QFile::remove(database));
    ASSERT_TRUE(QFile::link(target, database));
    TKGDBManager::SetDatabaseNameVar(database);
    EXPECT_ANY_THROW(TKGDBManager::UpdateDatabase());
    EXPECT_FALSE(TKGDBManager::RepairDatabase());
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(info.st_gid, gid_t(0));
    EXPECT_EQ(ReadFile(target), "root's own\n");
}

} // namespace
