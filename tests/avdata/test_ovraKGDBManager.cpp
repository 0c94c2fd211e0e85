/*
 * Drives the database manager against a real database file and checks the results through a second
 * connection (the Query and Count helpers). UpdateDatabase creates or upgrades the schema.
 * SaveCollection and LoadCollection move in-memory rows through the enumerator interface,
 * reporting to a progress sink that can also cancel. Collection tables are rebuilt when their
 * stored shape differs from the fields being saved. Row counts and custom data are tracked in the
 * statistics table. The fixture injects a settable clock and a private database path before each
 * test and removes the clock afterwards.
 */
#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "foundation/ovraRegistryTools.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kg::test;

namespace {

class DatabaseManager : public ::testing::Test
{
protected:
    // The manager reads the clock and database name from static variables. They must be set before
    // any manager call, because the schema's SinceDate is taken from this clock.
    void SetUp() override
    {
        TKGDBManager::SetClockVar(&fClock);
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() +
                                         QStringLiteral("/var/lib/ovra/Keel Guard/kgdb.fdb"));
    }
    // The clock is owned by the fixture, so the static pointer must be cleared before the fixture
    // is destroyed.
    void TearDown() override { TKGDBManager::SetClockVar(nullptr); }

    QString Database() const { return TKGDBManager::GetDatabaseNameVar(); }

    TSettableClock fClock;
};

// Progress sink that can look at the file through its own attachment while a save runs.
class TProgressProbe final : public IDBEnumeratorProgress
{
public:
    void Begin() override { ++fBegins; }
    void End() override { ++fEnds; }
    // Keeps the last caption and maximum, then passes the position to fOnProgress. That callback
    // can look at the database or set cancel to stop a save.
    void Progress(int position, int max, bool& cancel, const QString& caption) override
    {
        fCaption = caption;
        fMax = max;
        if (fOnProgress)
            fOnProgress(position, cancel);
    }

    int fBegins = 0;
    int fEnds = 0;
    int fMax = -1;
    QString fCaption;
    std::function<void(int, bool&)> fOnProgress;
};

// On a missing file the version callback reports -1. After creation the version is 1 and each
// statistics table holds one zeroed row dated by the injected clock.
TEST_F(DatabaseManager, FirstUpdateCreatesTheSchemaAndASecondChangesNothing)
{
    ASSERT_FALSE(QFileInfo::exists(Database()));
    QStringList verbose;
    QList<int> found;
    EXPECT_TRUE(TKGDBManager::UpdateDatabase([&](void*, const QString& m) { verbose << m; },
                                             [&](void*, int v) { found << v; }));
    ASSERT_TRUE(QFileInfo::exists(Database()));
    EXPECT_TRUE(verbose.contains(QStringLiteral("Creating basic structure...")));
    EXPECT_EQ(found, QList<int>{-1});
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
    for (const QString& table : {QStringLiteral("CurrentStats"), QStringLiteral("LifeTimeStats")}) {
        EXPECT_EQ(Count(table), 1) << table.toStdString();
        EXPECT_EQ(Query(QStringLiteral("select \"Virus\" + \"Trojan\" + \"Processed\" + \"LastProcessed\" + "
                                       "\"EmailScanned\" from \"%1\"")
                            .arg(table)),
                  QVariantList{0});
        EXPECT_NEAR(
            Query(QStringLiteral("select \"LastSystemScan\" from \"%1\"").arg(table)).value(0).toDouble(), 0,
            1e-9);
        EXPECT_NEAR(Query(QStringLiteral("select \"SinceDate\" from \"%1\"").arg(table)).value(0).toDouble(),
                    DateTimeFromQDateTime(fClock.fNow), 1e-6);
    }
    EXPECT_EQ(Count(QStringLiteral("FSHistory")), 0);
    EXPECT_EQ(Count(QStringLiteral("DefsHistory")), 0);
    // Readable and writable by the product's users only.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(Database()).constData(), &st), 0);
    // No permission bits for others may be set on the database file.
    EXPECT_EQ(st.st_mode & 0007, 0u);

    found.clear();
    // A database already at version 1 returns false and never calls the version callback.
    EXPECT_FALSE(TKGDBManager::UpdateDatabase({}, [&](void*, int v) { found << v; }));
    EXPECT_TRUE(found.isEmpty());
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
    EXPECT_EQ(Count(QStringLiteral("CurrentStats")), 1);
}

// Version 0 gets only the two history tables added and is moved to version 1. The existing
// statistics row, with its Virus value of 7, is kept rather than reseeded.
TEST_F(DatabaseManager, VersionZeroGetsOnlyTheHistoryTables)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    Query(QStringLiteral("drop table \"FSHistory\""));
    Query(QStringLiteral("drop table \"DefsHistory\""));
    Query(QStringLiteral("update \"VersionInfo\" set \"Version\" = 0"));
    Query(QStringLiteral("update \"CurrentStats\" set \"Virus\" = 7"));
    QList<int> found;
    EXPECT_TRUE(TKGDBManager::UpdateDatabase({}, [&](void*, int v) { found << v; }));
    EXPECT_EQ(found, QList<int>{0});
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{1});
    EXPECT_EQ(Count(QStringLiteral("FSHistory")), 0);
    EXPECT_EQ(Count(QStringLiteral("DefsHistory")), 0);
    EXPECT_EQ(Query(QStringLiteral("select \"Virus\" from \"CurrentStats\"")), QVariantList{7});
    EXPECT_EQ(Count(QStringLiteral("CurrentStats")), 1);
}

// An unrecognised version is not migrated: the call returns false and the version stays at 5.
TEST_F(DatabaseManager, UnknownVersionIsLeftAlone)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    Query(QStringLiteral("update \"VersionInfo\" set \"Version\" = 5"));
    EXPECT_FALSE(TKGDBManager::UpdateDatabase());
    EXPECT_EQ(Query(QStringLiteral("select \"Version\" from \"VersionInfo\"")), QVariantList{5});
}

TEST_F(DatabaseManager, SavedRowsLoadBackWithEveryValue)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows saved(QStringLiteral("FilesDetected"), DetectionFields(), 3);
    for (int i = 0; i < 30; ++i)
        saved.AddRow(DetectionRow(i));
    // A row with non-ASCII path text, a null date and an empty string checks that these survive
    // the round trip.
    saved.AddRow(
        {QStringLiteral("C:/Ünïcødé/文件.exe"), QStringLiteral("Ω"), 1, QVariant(), QString(), 0, 3, 0});
    TProgressProbe progress;
    // A save returns the number of rows written and records that number in the statistics table.
    EXPECT_EQ(TKGDBManager::SaveCollection(&saved, QStringLiteral("custom"), false, &progress), 31);
    EXPECT_EQ(progress.fBegins, 1);
    EXPECT_EQ(progress.fEnds, 1);
    EXPECT_EQ(progress.fCaption, QStringLiteral("Saving Data..."));
    EXPECT_EQ(Query(QStringLiteral("select \"Count\" from \"Collection.Statistics\" where \"TableName\" = "
                                   "'Collection.FilesDetected'")),
              QVariantList{31});

    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields(), 3);
    // The load clears what the collection held, so this row is gone afterwards and exactly 31 rows
    // remain.
    loaded.AddRow(DetectionRow(999)); // cleared by the load
    TProgressProbe loadProgress;
    EXPECT_EQ(TKGDBManager::LoadCollection(&loaded, true, &loadProgress), 31);
    // The progress maximum comes from the statistics count, 31.
    EXPECT_EQ(loadProgress.fMax, 31);
    EXPECT_EQ(loadProgress.fCaption, QStringLiteral("Loading Data..."));
    ASSERT_EQ(loaded.RecordCount(), 31);
    for (int r = 0; r < 31; ++r) {
        const auto& want = saved.Row(r);
        const auto& got = loaded.Row(r);
        EXPECT_EQ(got[0].toString(), want[0].toString()) << r;
        EXPECT_EQ(got[1].toString(), want[1].toString()) << r;
        EXPECT_EQ(got[2].toInt(), want[2].toInt()) << r;
        EXPECT_EQ(got[3].toDateTime(), want[3].toDateTime()) << r;
        EXPECT_EQ(got[4].toString(), want[4].toString()) << r;
        // The sixth field is written as its decimal text, so the integer 3 comes back as "3".
        EXPECT_EQ(got[6].toString(), QString::number(want[6].toInt())) << r; // stored as text
    }
}

TEST_F(DatabaseManager, LoadWithoutStatisticsRowLoadsEveryRow)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows saved(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 12; ++i)
        saved.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&saved, QString(), false), 12);
    Query(QStringLiteral("delete from \"Collection.Statistics\""));
    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
    TProgressProbe progress;
    EXPECT_EQ(TKGDBManager::LoadCollection(&loaded, true, &progress), 12);
    // Without a statistics row the maximum is 0, but every stored row is still loaded.
    EXPECT_EQ(progress.fMax, 0);
    EXPECT_EQ(loaded.RecordCount(), 12);
}

// Each Count in the callback opens a separate connection, so it sees only committed rows. A
// commit-retaining follows each hundredth row before its progress call: 99 sees 0, 100 and 150 see
// 100, 200 and 250 see 200. The last 50 rows are committed only after the final progress call.
TEST_F(DatabaseManager, SaveCommitsRetainingEveryHundredRows)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 250; ++i)
        rows.AddRow(DetectionRow(i));
    // What another connection sees while the save runs is what has been committed so far.
    std::map<int, qint64> visible;
    TProgressProbe progress;
    progress.fOnProgress = [&](int position, bool&) {
        if (position == 99 || position == 100 || position == 150 || position == 200 || position == 250)
            visible[position] = Count(QStringLiteral("Collection.FilesDetected"));
    };
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true, &progress), 250);
    EXPECT_EQ(visible[99], 0);
    EXPECT_EQ(visible[100], 100);
    EXPECT_EQ(visible[150], 100);
    EXPECT_EQ(visible[200], 200);
    EXPECT_EQ(visible[250], 200);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 250);
}

// Cancelling at row 150 keeps the 100 rows committed at row 100 and still calls End once.
TEST_F(DatabaseManager, CancelledSaveKeepsOnlyWhatWasCommitted)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 250; ++i)
        rows.AddRow(DetectionRow(i));
    TProgressProbe progress;
    progress.fOnProgress = [&](int position, bool& cancel) { cancel = position == 150; };
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true, &progress), 100);
    EXPECT_EQ(progress.fEnds, 1);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 100);
    // The lock and the connection were given back: the next operation works.
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 250);
}

struct TShapeCase
{
    const char* Name;
    const char* Create;
};

void PrintTo(const TShapeCase& value, std::ostream* os)
{
    *os << value.Name;
}

class TableShape : public DatabaseManager, public ::testing::WithParamInterface<TShapeCase>
{
};

// Any differing stored table is dropped and rebuilt before the three rows are written: a narrower
// FileName, a BIGINT in place of INTEGER, or missing columns. The rebuilt table has the eight
// detection columns. FileName is 6144 bytes long, which is 2048 characters at three bytes each.
TEST_P(TableShape, OfAnotherShapeIsDroppedAndRecreatedBeforeASave)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    Query(QString::fromUtf8(GetParam().Create));
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 3; ++i)
        rows.AddRow(DetectionRow(i));
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), 3);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 3);
    EXPECT_EQ(Query(QStringLiteral("select count(*) from rdb$relation_fields where rdb$relation_name = "
                                   "'Collection.FilesDetected'")),
              QVariantList{8});
    EXPECT_EQ(
        Query(QStringLiteral("select f.rdb$field_length from rdb$relation_fields r join rdb$fields f on "
                             "f.rdb$field_name = r.rdb$field_source where r.rdb$relation_name = "
                             "'Collection.FilesDetected' and r.rdb$field_name = 'FileName'")),
        QVariantList{6144});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableShape,
    ::testing::Values(
        TShapeCase{
            "NarrowerText",
            "create table \"Collection.FilesDetected\" (\"FileName\" VARCHAR(10) CHARACTER SET UNICODE_FSS, "
            "\"InfectionName\" VARCHAR(256) CHARACTER SET UNICODE_FSS, \"DetectionType\" INTEGER, "
            "\"DateFound\" TIMESTAMP, \"ArchiveName\" VARCHAR(1024) CHARACTER SET UNICODE_FSS, \"Accuracy\" "
            "INTEGER, \"Result\" VARCHAR(256) CHARACTER SET UNICODE_FSS, \"ComponentType\" INTEGER)"},
        TShapeCase{
            "OtherType",
            "create table \"Collection.FilesDetected\" (\"FileName\" VARCHAR(2048) CHARACTER SET "
            "UNICODE_FSS, "
            "\"InfectionName\" VARCHAR(256) CHARACTER SET UNICODE_FSS, \"DetectionType\" BIGINT, "
            "\"DateFound\" TIMESTAMP, \"ArchiveName\" VARCHAR(1024) CHARACTER SET UNICODE_FSS, \"Accuracy\" "
            "INTEGER, \"Result\" VARCHAR(256) CHARACTER SET UNICODE_FSS, \"ComponentType\" INTEGER)"},
        TShapeCase{"MissingColumn",
                   "create table \"Collection.FilesDetected\" (\"FileName\" VARCHAR(2048) CHARACTER "
                   "SET UNICODE_FSS)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A save whose shape check fails on the statement itself, and not on the stored table, must raise
// without dropping the table. So the three stored rows remain and still load.
TEST_F(DatabaseManager, AnErrorThatSaysNothingAboutTheTableKeepsItsRows)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows stored(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 3; ++i)
        stored.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&stored, QString(), false), 3);
    // A field name longer than the engine takes fails the shape probe with an error about the
    // statement, not about the stored table.
    std::vector<TTestField> fields = DetectionFields();
    // A 40-character field name is what makes the shape check fail on the statement.
    fields.push_back({QString(40, u'N'), ftInteger, 4});
    TTestRows other(QStringLiteral("FilesDetected"), fields);
    other.AddRow(DetectionRow(9));
    EXPECT_THROW(TKGDBManager::SaveCollection(&other, QString(), false), kg::fb::EFbError);
    EXPECT_THROW(TKGDBManager::LoadCollection(&other, true), kg::fb::EFbError);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 3);
    EXPECT_EQ(TKGDBManager::LoadCollection(&stored, true), 3);
}

// A true third argument to SaveCollection first empties the table, so it then holds one row. With
// false, rows are appended and the running count in the statistics table grows.
TEST_F(DatabaseManager, MatchingTableKeepsItsRows)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    rows.AddRow(DetectionRow(1));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), 1);
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), 1);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 2);
    EXPECT_EQ(Query(QStringLiteral("select \"Count\" from \"Collection.Statistics\"")), QVariantList{2});
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 1);
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 1);
}

// The table is emptied and its custom data cleared, but the running count of 40 saved rows stays.
TEST_F(DatabaseManager, ResetHistoryEmptiesTheTableAndKeepsTheRunningCount)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 40; ++i)
        rows.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QStringLiteral("some custom data"), false), 40);
    EXPECT_TRUE(TKGDBManager::ResetHistory(&rows));
    EXPECT_EQ(Count(QStringLiteral("Collection.FilesDetected")), 0);
    EXPECT_EQ(Query(QStringLiteral("select \"Count\" from \"Collection.Statistics\"")), QVariantList{40});
    EXPECT_EQ(
        Query(QStringLiteral("select \"CustomData\" from \"Collection.Statistics\"")).value(0).toByteArray(),
        QByteArray());
}

TEST_F(DatabaseManager, DeleteCollectionItemDeletesOnlyRowsOfThatKey)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    std::vector<TTestField> fields = {{QStringLiteral("FileName"), ftWideString, 2048},
                                      {QStringLiteral("Hash"), ftWideString, 2048}};
    TTestRows rows(QStringLiteral("Quarantined"), fields, 1);
    rows.AddRow({QStringLiteral("a"), QStringLiteral("h1")});
    rows.AddRow({QStringLiteral("b"), QStringLiteral("h2")});
    rows.AddRow({QStringLiteral("c"), QString()});
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 3);
    // A null key, a null string, a list and a value matching no row each delete nothing. Row c's
    // empty hash is not matched by a null string.
    for (const QVariant& key :
         {QVariant(), QVariant(QMetaType(QMetaType::QString)), QVariant(QVariantList{QStringLiteral("h1")}),
          QVariant(QStringLiteral("nope"))}) {
        TKGDBManager::DeleteCollectionItem(&rows, key);
        EXPECT_EQ(Count(QStringLiteral("Collection.Quarantined")), 3) << key.typeName();
    }
    TKGDBManager::DeleteCollectionItem(&rows, QStringLiteral("h2"));
    EXPECT_EQ(Query(QStringLiteral("select \"FileName\" from \"Collection.Quarantined\" order by 1")),
              (QVariantList{QStringLiteral("a"), QStringLiteral("c")}));
    // With a key index of -1 the collection has no key field, so a delete by key does nothing even
    // though "h1" matches a row.
    TTestRows keyless(QStringLiteral("Quarantined"), fields, -1);
    TKGDBManager::DeleteCollectionItem(&keyless, QStringLiteral("h1"));
    EXPECT_EQ(Count(QStringLiteral("Collection.Quarantined")), 2);
}

TEST_F(DatabaseManager, UnsupportedFieldTypeRaisesADatabaseError)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows rows(QStringLiteral("EmailsDetected"), {{QStringLiteral("Flag"), ftBoolean, 1}});
    rows.AddRow({true});
    try {
        TKGDBManager::SaveCollection(&rows, QString(), false);
        FAIL() << "saved a boolean field";
    } catch (const EDBManagerError& error) {
        // An unsupported field type gives a manager error that names the type.
        EXPECT_EQ(error.Message(), QStringLiteral("DBManager: ftBoolean data type is not supported"));
    }
    // The lock was released on the way out.
    TTestRows detections(QStringLiteral("FilesDetected"), DetectionFields());
    detections.AddRow(DetectionRow(1));
    // A save that works right after the error shows the manager's lock was released on the
    // exception path.
    EXPECT_EQ(TKGDBManager::SaveCollection(&detections, QString(), false), 1);
}

TEST_F(DatabaseManager, EnumeratorErrorsReachTheCaller)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    class TBroken final : public IDBEnumerator
    {
    public:
        QString TableName() const override { return QStringLiteral("Broken"); }
        int FieldCount() const override { return 1; }
        QString FieldName(int) const override { return QStringLiteral("A"); }
        TFieldType FieldType(int) const override { return ftInteger; }
        int FieldSize(int) const override { return 4; }
        QVariant GetFieldValue(int) const override
        {
            // The collection's own exception must reach the caller unchanged, not wrapped in a
            // database error.
            throw ECollectionError(QStringLiteral("Collection current item index out of bounds (-1)"));
        }
        void SetFieldValue(int, const QVariant&) override {}
        int KeyFieldIndex() const override { return -1; }
        int RecordCount() const override { return 1; }
        int RecNo() const override { return 0; }
        void GoToRecord(int) override {}
        bool Eof() const override { return false; }
        bool IsEmpty() const override { return false; }
        void ClearRecords() override {}
        void Append() override {}
        void First() override {}
        void Next() override {}
    } broken;
    EXPECT_THROW(TKGDBManager::SaveCollection(&broken, QString(), false), ECollectionError);
    // Resetting history for this collection still succeeds after the failed save.
    EXPECT_TRUE(TKGDBManager::ResetHistory(&broken));
}

TEST_F(DatabaseManager, RowFilterDecidesWhichRowsBecomeItems)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    TTestRows saved(QStringLiteral("FilesDetected"), DetectionFields());
    for (int i = 0; i < 6; ++i)
        saved.AddRow(DetectionRow(i));
    ASSERT_EQ(TKGDBManager::SaveCollection(&saved, QString(), true), 6);
    class TOddOnly final : public IDBOnItemAddEvents
    {
    public:
        // Row values are offered before an item is added. Reading past Count throws
        // std::out_of_range. Setting skip drops the row, and moving the collection to record -1
        // leaves it with no current item.
        void OnItemAdd(IDBEnumerator* collection, IDBRowValues* row, bool& skip) override
        {
            EXPECT_EQ(row->Count(), collection->FieldCount());
            EXPECT_THROW(row->GetRowValue(row->Count()), std::out_of_range);
            skip = row->GetRowValue(2).toInt() % 2 == 0;
            if (skip)
                collection->GoToRecord(-1);
        }
    } filter;
    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
    // The return counts rows read from the table (6), not items kept (3).
    EXPECT_EQ(TKGDBManager::LoadCollection(&loaded, true, nullptr, &filter), 6);
    ASSERT_EQ(loaded.RecordCount(), 3);
    EXPECT_EQ(loaded.Row(0)[2].toInt(), 1);
}

TEST_F(DatabaseManager, PathThatIsNotUtf8LoadsBackAsTheSameBytes)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    // A path that is not valid UTF-8 must go through PathToText, the database and TextToPath and
    // come back as the same bytes.
    const QByteArray raw("/home/user/Quarantine/\xff\xfe-latin1-\xe9t\xe9\xc3\x28.exe");
    const QString text = PathToText(raw);
    std::vector<TTestField> fields = {{QStringLiteral("FileName"), ftWideString, 2048},
                                      {QStringLiteral("QuarPath"), ftWideString, 2048}};
    TTestRows rows(QStringLiteral("Quarantined"), fields);
    rows.AddRow({text, text});
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), true), 1);
    TTestRows loaded(QStringLiteral("Quarantined"), fields);
    ASSERT_EQ(TKGDBManager::LoadCollection(&loaded, true), 1);
    EXPECT_EQ(TextToPath(loaded.Row(0)[0].toString()), raw);
    EXPECT_EQ(TextToPath(loaded.Row(0)[1].toString()), raw);
}

TEST_F(DatabaseManager, UpdatingKeepsOneConnectionAcrossOperations)
{
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    // Between BeginUpdate and EndUpdate, save and load share one connection and one lock.
    TKGDBManager::BeginUpdate();
    EXPECT_TRUE(TKGDBManager::Updating());
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    rows.AddRow(DetectionRow(1));
    EXPECT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), 1);
    EXPECT_EQ(TKGDBManager::LoadCollection(&rows, true), 1);
    TKGDBManager::EndUpdate();
    EXPECT_FALSE(TKGDBManager::Updating());
    TKGDBManager::BeginUpdate();
    TKGDBManager::BeginUpdate();
    // ResetUpdate ends updating however deep the nesting: two Begins are undone by one Reset.
    TKGDBManager::ResetUpdate();
    EXPECT_FALSE(TKGDBManager::Updating());
}

TEST_F(DatabaseManager, AFileThatIsNoDatabaseRaisesOnConnect)
{
    // A file of junk bytes must make the connection fail, without the manager creating a fresh
    // database over it. The bytes on disk stay unchanged.
    WriteFile(Database(), QByteArray(16384, '\x5a'));
    TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    EXPECT_THROW(TKGDBManager::LoadCollection(&rows, true), kg::fb::EFbError);
    EXPECT_EQ(ReadFile(Database()), QByteArray(16384, '\x5a'));
}

TEST_F(DatabaseManager, CredentialsComeFromTheMachineSettings)
{
    // A user name stored in the machine settings must be the one used to connect. The tables it
    // creates are then owned by that name, upper-cased by the engine.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE,
                                    QStringLiteral("Software\\ovra\\Keel Guard\\Database"), false,
                                    QStringLiteral("UserName"), QStringLiteral("keeper")));
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    EXPECT_EQ(Query(QStringLiteral("select rdb$owner_name from rdb$relations where rdb$relation_name = "
                                   "'VersionInfo'"))
                  .value(0)
                  .toString()
                  .trimmed(),
              QStringLiteral("KEEPER"));
}

} // namespace
