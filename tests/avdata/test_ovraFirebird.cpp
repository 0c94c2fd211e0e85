/*
 * Tests the Firebird wrapper. It turns named parameters into positional markers while leaving
 * quoted text and comments alone, and converts timestamps to and from the engine's day and time
 * parts. Against a real database file it checks attach errors, round trips of each bound type, and
 * recovery after a failed statement. It also checks how the engine's lock folders are placed,
 * owned and cleaned up. Each FirebirdDatabase test builds its parameters under the private
 * platform root and creates the database itself.
 */
#include "avdata/ovraFirebird.h"
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace kg::fb;

namespace {

// Sql is the input, Expected the rewritten text, and Names the parameter names in marker order.
struct TNamedCase
{
    const char* Sql;
    const char* Expected;
    QStringList Names;
};

void PrintTo(const TNamedCase& value, std::ostream* os)
{
    *os << value.Sql;
}

class NamedParameters : public ::testing::TestWithParam<TNamedCase>
{
};

// ConvertNamedParameters returns the rewritten SQL and fills names with one entry per marker, in
// order.
TEST_P(NamedParameters, BecomePositionalMarkersOutsideLiteralsAndComments)
{
    QStringList names;
    EXPECT_EQ(ConvertNamedParameters(QString::fromUtf8(GetParam().Sql), &names).toStdString(),
              GetParam().Expected);
    EXPECT_EQ(names, GetParam().Names);
}

// Cases: colons inside string literals, doubled quotes, quoted identifiers and both comment styles
// are kept. A ? already in the text gets an empty name. A repeated name gets one entry for each
// use. A lone colon followed by a space is not a parameter. An unterminated literal swallows the
// rest of the text. Names may hold non-ASCII letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedParameters,
    ::testing::Values(
        TNamedCase{"update \"T\" set \"A\" = (\"A\" + :A), \"B\" = :B_2",
                   "update \"T\" set \"A\" = (\"A\" + ?), \"B\" = ?",
                   {"A", "B_2"}},
        TNamedCase{"select ':Not' from t where a = :A", "select ':Not' from t where a = ?", {"A"}},
        TNamedCase{
            "select 'it''s :no' from t where a = :Yes", "select 'it''s :no' from t where a = ?", {"Yes"}},
        TNamedCase{"select \"odd:name\"\"x:y\" from t where b = :B",
                   "select \"odd:name\"\"x:y\" from t where b = ?",
                   {"B"}},
        TNamedCase{
            "select a -- :Comment\nfrom t where c = :C", "select a -- :Comment\nfrom t where c = ?", {"C"}},
        TNamedCase{
            "select /* :x\n:y */ a from t where d = :D", "select /* :x\n:y */ a from t where d = ?", {"D"}},
        TNamedCase{"insert into t values (:A, ?, :A)", "insert into t values (?, ?, ?)", {"A", "", "A"}},
        TNamedCase{"select a : b from t", "select a : b from t", {}},
        TNamedCase{"select 'unterminated :x", "select 'unterminated :x", {}},
        TNamedCase{"where x = :Déjà", "where x = ?", {"Déjà"}}),
    [](const auto& info) { return kg::test::TestName(info.param.Sql) + "_" + std::to_string(info.index); });

// The values cover the origin, fractions of a day, two seconds, a date before the origin and a
// time just short of midnight. Each must survive encoding into the date and time parts within 1e-9
// days.
TEST(TimestampCoding, RoundTripsDatesAroundTheOrigin)
{
    for (TDateTime value : {0.0, 1.5, 45000.25, 2.0 / 86400.0, -1.25, 73050.999}) {
        int date = 0;
        unsigned time = 0;
        EncodeTimestamp(value, &date, &time);
        EXPECT_NEAR(DecodeTimestamp(date, time), value, 1e-9) << value;
    }
    int date = 0;
    unsigned time = 0;
    // 17 November 1858 is the Modified Julian Date origin, so it must encode to day 0 at time 0.
    EncodeTimestamp(EncodeDateTime(1858, 11, 17), &date, &time);
    EXPECT_EQ(date, 0);
    EXPECT_EQ(time, 0u);
}

class FirebirdDatabase : public ::testing::Test
{
protected:
    // The database path is built under the private root, so every test works on its own file and
    // creates it as needed.
    void SetUp() override
    {
        const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/db");
        ASSERT_TRUE(kg::platform::EnsureFolder(folder));
        fParams.Database = folder + QStringLiteral("/test.fdb");
        fParams.UserName = QStringLiteral("ovra");
        fParams.Password = QStringLiteral("secret");
    }

    TFbConnectParams fParams;
};

// A missing file must report an open error. A file of 8192 junk bytes opens but must report a bad
// format and no open error, so callers can tell the two cases apart.
TEST_F(FirebirdDatabase, MissingFileReportsOpenErrorAndOtherFileBadFormat)
{
    try {
        TFbAttachment::Attach(fParams);
        FAIL() << "attached to a missing file";
    } catch (const EFbError& error) {
        EXPECT_TRUE(error.Has(isc_io_open_err)) << error.what();
    }
    kg::test::WriteFile(fParams.Database, QByteArray(8192, 'x'));
    try {
        TFbAttachment::Attach(fParams);
        FAIL() << "attached to a file that is no database";
    } catch (const EFbError& error) {
        EXPECT_FALSE(error.Has(isc_io_open_err)) << error.what();
        EXPECT_TRUE(error.Has(isc_bad_db_format)) << error.what();
    }
}

// Creates the database with a 4096-byte page size, then commits the table in its own transaction
// before inserting into it.
TEST_F(FirebirdDatabase, StoresAndReadsBackEveryBoundType)
{
    auto db = TFbAttachment::Create(fParams, 4096);
    {
        TFbTransaction ddl(*db);
        TFbStatement(ddl,
                     QStringLiteral("create table t (s varchar(10) character set unicode_fss, c char(3), "
                                    "i integer, b bigint, d double precision, ts timestamp, "
                                    "bl blob sub_type 0, n integer, nm numeric(9,2));"))
            .Execute();
        ddl.Commit();
    }
    const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 14, 15, 678);
    const QByteArray blob(100000, 'z');
    {
        TFbTransaction tr(*db);
        TFbStatement insert(tr,
                            QStringLiteral("insert into t values (:S, :C, :I, :B, :D, :TS, :BL, :N, :NM)"));
        EXPECT_EQ(insert.ParamCount(), 9);
        // Parameter lookup ignores case: "s" finds :S. The text mixes accented letters and a
        // three-byte character to exercise the unicode_fss column.
        EXPECT_TRUE(insert.SetParam(QStringLiteral("s"), QStringLiteral("Grüße€")));
        insert.SetParam(QStringLiteral("C"), QStringLiteral("ab"));
        insert.SetParam(QStringLiteral("I"), 42);
        insert.SetParam(QStringLiteral("B"), Q_INT64_C(1) << 40);
        insert.SetParam(QStringLiteral("D"), 2.5);
        insert.SetParam(QStringLiteral("TS"), when);
        insert.SetParam(QStringLiteral("BL"), blob);
        // An invalid QVariant binds SQL NULL, which is read back below through both IsNull and
        // Value.
        insert.SetParam(QStringLiteral("N"), QVariant());
        // numeric(9,2) keeps two decimals, so 12.345 is stored and read back as 12.35.
        insert.SetParam(QStringLiteral("NM"), 12.345);
        // An unknown name returns false instead of throwing, and the other bindings stay as they
        // were.
        EXPECT_FALSE(insert.SetParam(QStringLiteral("Missing"), 1));
        EXPECT_EQ(insert.Execute(), 1u);
        tr.Commit();
    }
    // The second constructor argument opens this transaction read-only, which is enough for the
    // select.
    TFbTransaction tr(*db, true);
    TFbStatement select(tr, QStringLiteral("select s, c, i, b, d, ts, bl, n, nm from t"));
    auto cursor = select.Open();
    ASSERT_TRUE(cursor->Fetch());
    EXPECT_EQ(cursor->AsString(0), QStringLiteral("Grüße€"));
    // char(3) pads "ab" with one trailing space.
    EXPECT_EQ(cursor->AsString(1), QStringLiteral("ab "));
    EXPECT_EQ(cursor->AsInt64(2), 42);
    EXPECT_EQ(cursor->AsInt64(3), Q_INT64_C(1) << 40);
    EXPECT_DOUBLE_EQ(cursor->AsDouble(4), 2.5);
    EXPECT_NEAR(cursor->AsDateTime(5), when, 1e-9);
    // The 100000-byte blob must come back byte for byte.
    EXPECT_EQ(cursor->AsBytes(6), blob);
    EXPECT_TRUE(cursor->IsNull(7));
    EXPECT_FALSE(cursor->Value(7).isValid());
    EXPECT_NEAR(cursor->AsDouble(8), 12.35, 1e-9);
    EXPECT_EQ(cursor->IndexOf(QStringLiteral("TS")), 5);
    EXPECT_EQ(cursor->Columns()[0].Length, 30u); // three bytes per character with a NONE connection
    EXPECT_FALSE(cursor->Fetch());
}

// A value longer than varchar(4) makes Execute throw, but the statement and transaction stay
// usable. "abcd" inserts, and CommitRetaining makes it durable while keeping tr open. "wxyz" is
// then rolled back, so exactly one row remains.
TEST_F(FirebirdDatabase, RejectsTextThatDoesNotFitAndKeepsTheTransactionUsable)
{
    auto db = TFbAttachment::Create(fParams, 4096);
    {
        TFbTransaction ddl(*db);
        TFbStatement(ddl, QStringLiteral("create table t (s varchar(4) character set unicode_fss)"))
            .Execute();
        ddl.Commit();
    }
    TFbTransaction tr(*db);
    TFbStatement insert(tr, QStringLiteral("insert into t values (:S)"));
    insert.SetParam(0, QStringLiteral("abcdefghijklmn"));
    EXPECT_THROW(insert.Execute(), EFbError);
    insert.SetParam(0, QStringLiteral("abcd"));
    EXPECT_EQ(insert.Execute(), 1u);
    tr.CommitRetaining();
    insert.SetParam(0, QStringLiteral("wxyz"));
    insert.Execute();
    tr.Rollback();
    TFbTransaction check(*db, true);
    TFbStatement count(check, QStringLiteral("select count(*) from t"));
    auto cursor = count.Open();
    ASSERT_TRUE(cursor->Fetch());
    EXPECT_EQ(cursor->AsInt64(0), 1);
}

// Both an unparsable statement and an unknown table are reported when the statement is built,
// before anything runs.
TEST_F(FirebirdDatabase, ReportsSyntaxErrorsAsEngineErrors)
{
    auto db = TFbAttachment::Create(fParams, 4096);
    TFbTransaction tr(*db);
    EXPECT_THROW(TFbStatement(tr, QStringLiteral("selec nothing")), EFbError);
    EXPECT_THROW(TFbStatement(tr, QStringLiteral("select * from \"NoSuchTable\"")), EFbError);
}

// Returns the mode and sets owner. lstat does not follow a symlink, so a link standing in for a
// folder shows up as a link. On failure it returns 0 and leaves owner untouched.
mode_t ModeOf(const QString& path, uid_t* owner)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    *owner = info.st_uid;
    return info.st_mode;
}

// The process's lock folder must be 0700, owned by the effective user, and named to the engine
// through FIREBIRD_LOCK. The folder holding it must also be 0700 and owned by the effective user.
// Root's folders live under the machine's run area, while any other user's live under their data
// home.
TEST_F(FirebirdDatabase, KeepsItsLockFolderToTheProductsUsers)
{
    auto db = TFbAttachment::Create(fParams, 4096);
    EXPECT_TRUE(LockFolder().startsWith(kg::platform::PrivateRoot()));
    // The engine's lock folder is this process's own, in the folder of lock folders.
    const QString own = ProcessLockFolder();
    EXPECT_EQ(qgetenv("FIREBIRD_LOCK"), QFile::encodeName(own));
    EXPECT_EQ(QFileInfo(own).absolutePath(), LockFolder());
    uid_t owner = 0;
    EXPECT_EQ(ModeOf(own, &owner), mode_t(S_IFDIR | 0700));
    EXPECT_EQ(owner, ::geteuid());
    // A folder another account may write to, or rename, lets it swap the engine's lock files.
    const mode_t base = ModeOf(LockFolder(), &owner);
    EXPECT_EQ(owner, ::geteuid());
    EXPECT_EQ(base, mode_t(S_IFDIR | 0700));
    if (::geteuid() == 0)
        EXPECT_TRUE(LockFolder().endsWith(QStringLiteral("/run/keelguard/firebird-lock/root")));
    else
        EXPECT_TRUE(LockFolder().startsWith(kg::platform::DataHome()));
}

// Root's engines never use a folder a member could swap: one the group may write, or one in a
// folder the group may write (renamed aside, another put in its place), is refused.
TEST(EngineLockFolder, RootRefusesAFolderTheGroupCouldSwap)
{
    // Changing ownership to another group needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's lock folder is root's only";
    kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    const QString base = kg::platform::MachinePath(QStringLiteral("/run/keelguard/firebird-lock"));
    const QString own = base + QStringLiteral("/root");
    struct TCase
    {
        const char* folder; // the folder made group-writable
        mode_t mode;
        bool refused;
    };
    // Base or own at 02770 gives the group write access, so it is refused. 0755 gives the group no
    // write access. 01775 gives write access, but the sticky bit stops members renaming entries
    // they do not own, so neither of these is refused.
    for (const TCase& c : {TCase{"base", 02770, true}, TCase{"own", 02770, true}, TCase{"base", 0755, false},
                           TCase{"base", 01775, false}}) {
        // Each case first puts own back to 0700 and base back to 0755, so only the one folder
        // named by the case differs.
        ASSERT_TRUE(QDir().mkpath(own));
        ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(base).constData(), 0755), 0);
        const QString changed = QString::fromLatin1(c.folder) == u"base"_qs ? base : own;
        ASSERT_EQ(::chown(QFile::encodeName(changed).constData(), 0, kg::test::cPosedProductGid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(changed).constData(), c.mode), 0);
        // A refused folder shows up as LockFolder() returning some path other than own.
        EXPECT_EQ(LockFolder() != own, c.refused) << c.folder << " " << std::oct << c.mode;
    }
}

// A folder is held by its object: a running engine's is never cleared away, its object's end
// removes it with what the engine left there.
TEST_F(FirebirdDatabase, LockFoldersGoWithTheirHolders)
{
    // A separately held lock folder gets its own path, distinct from the process one.
    auto folder = std::make_unique<TEngineLockFolder>();
    const QString path = folder->Path();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_NE(path, ProcessLockFolder());
    kg::test::WriteFile(path + QStringLiteral("/fb_init"), QByteArray());
    // The engine's init file is created and the folder is backdated an hour, so it looks old. A
    // cleanup that judged by age alone would remove it.
    const timespec lastHour[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), lastHour, 0), 0);
    // A cleanup pass removes nothing while the folder's object still holds it.
    EXPECT_EQ(RemoveAbandonedLockFolders(), 0);
    EXPECT_TRUE(QFileInfo(path).isDir());
    // Destroying the holder removes the folder along with the file the engine left there.
    folder.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace
