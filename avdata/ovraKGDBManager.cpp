#include "avdata/ovraKGDBManager.h"

#include "avdata/ovraFirebird.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/FolderTrust.h"
#include "platform/NamedObjects.h"
#include "platform/PlatformRoot.h"
#include "platform/Processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <ibase.h>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using kg::fb::EFbError;
using kg::fb::TFbAttachment;
using kg::fb::TFbColumn;
using kg::fb::TFbConnectParams;
using kg::fb::TFbCursor;
using kg::fb::TFbStatement;
using kg::fb::TFbTransaction;

namespace {

const QString cCollectionPrefix = QStringLiteral("Collection.");
const QString cStatisticsTable = QStringLiteral("Statistics");
const QString cCreatingStructure = QStringLiteral("Creating basic structure...");
const QString cSavingData = QStringLiteral("Saving Data...");
const QString cLoadingData = QStringLiteral("Loading Data...");
const QString cUnsupportedType = QStringLiteral("DBManager: %1 data type is not supported");

// The credentials are settings of the machine hive; the engine trusts the name in embedded mode,
// so the file's permissions are what protects the data.
const QString cSettingsKey = QStringLiteral("Software\\ovra\\Keel Guard\\Database");

// A helper tool that has not finished by then is taken as hung and killed.
constexpr int cToolTimeoutMs = 10 * 60 * 1000;
// How long an attach waits for another process's engine to let go of the file.
constexpr int cAttachWaitMs = 60 * 1000;
// How long an operation waits for the database lock another process holds.
constexpr int cLockWaitMs = 2 * 60 * 1000;

std::recursive_mutex gState;
QString gLibraryName;
QString gDatabaseName;
const IClock* gClock = nullptr;
std::unique_ptr<TFbAttachment> gConnection;
bool gConnectionCreated = false;
std::atomic<int> gUpdating{0};
int gDepth = 0;
bool gReadOnly = false;
int gLockWaitMs = cLockWaitMs;
// The private copy a reader attached to instead of a file it may not write; gone with the
// connection.
std::unique_ptr<QTemporaryDir> gSnapshot;
// The lock taken by each BeginUpdate still open, innermost last: the connection it keeps open
// holds the file, so other processes must wait for the matching EndUpdate.
kg::platform::TNamedMutex gUpdateLock;
std::vector<bool> gUpdateLocked;

TDateTime CurrentTime()
{
    return Now(gClock ? *gClock : SystemClock());
}

QString Quote(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace(u'"', QStringLiteral("\"\""));
    return u'"' + escaped + u'"';
}

QString Setting(const QString& name, const QString& fallback)
{
    return RegistryReadString(HKEY_LOCAL_MACHINE, cSettingsKey, false, name, fallback);
}

TFbConnectParams ConnectParams()
{
    TFbConnectParams params;
    params.Database = TKGDBManager::GetDatabaseNameVar();
    params.UserName = Setting(QStringLiteral("UserName"), QStringLiteral("ovra"));
    params.Password = Setting(QStringLiteral("Password"), QStringLiteral("fernlock"));
    return params;
}

// The machine's database is root's: the product group may read it (operators read the history),
// nobody else may write it. Any other database is its owner's alone.
bool IsMachineDatabase(const QString& database)
{
    return ::geteuid() == 0 && QFileInfo(database).absoluteFilePath() ==
                                   QFileInfo(TKGDBManager::MachineDatabaseName()).absoluteFilePath();
}

// Owner and mode set on the open object, so that nothing swapped in at its name meanwhile is
// changed instead. A file with other names is left alone: root would hand out whatever it is
// linked to.
bool SecureDescriptor(int fd, bool folder, bool machine)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
        return false;
    if (!folder && info.st_nlink > 1)
        return false;
    gid_t group = 0;
    bool grouped = machine && kg::platform::ProductGroupId(&group);
    if (machine) {
        if (::fchown(fd, 0, grouped ? group : gid_t(-1)) != 0)
            grouped = false;
    } else if (info.st_uid != ::geteuid()) {
        return false; // not ours to change
    }
    const mode_t mode = folder ? (grouped ? 0750 : 0700) : (grouped ? 0640 : 0600);
    return ::fchmod(fd, mode) == 0;
}

bool SecurePath(const QString& path, bool folder, bool machine)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool secured = SecureDescriptor(fd, folder, machine);
    ::close(fd);
    return secured;
}

// Creates a missing folder with its parents; answers the folders this call created.
QStringList CreateFolder(const QString& folder)
{
    QStringList missing;
    for (QString f = QDir::cleanPath(folder); !QFileInfo::exists(f);) {
        missing.prepend(f);
        const QString parent = QFileInfo(f).absolutePath();
        if (parent == f)
            break;
        f = parent;
    }
    kg::platform::EnsureFolder(folder, 0700);
    QStringList created;
    for (const QString& f : missing)
        if (QFileInfo(f).isDir())
            created << f;
    return created;
}

// The file is ours; of the folders only the database's own folder (root's for the machine's)
// and those we created are: a database named elsewhere must not change who may use a shared
// folder such as /tmp.
void SecureDatabase(const QString& database, const QStringList& createdFolders = {})
{
    const bool machine = IsMachineDatabase(database);
    const QString own = QFileInfo(database).absolutePath();
    for (const QString& folder : createdFolders) {
        // Above the machine's database folder every user passes through, as through /var/lib.
        if (machine && folder != own) {
            const int fd = ::open(QFile::encodeName(folder).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, 0755);
                ::close(fd);
            }
        } else {
            SecurePath(folder, true, false);
        }
    }
    if (machine)
        SecurePath(QFileInfo(database).absolutePath(), true, true);
    SecurePath(database, false, machine);
}

QString DamagedMessage(const QString& database, const QString& reason)
{
    const bool own = QFileInfo(database).absoluteFilePath() ==
                     QFileInfo(TKGDBManager::DefaultDatabaseName()).absoluteFilePath();
    const QString command =
        own ? QStringLiteral("kgdb repair") : QStringLiteral("kgdb --database \"%1\" repair").arg(database);
    return QStringLiteral("the database %1 is damaged (%2); nothing was changed. Repair it with \"%3\"%4")
        .arg(database, reason, command,
             IsMachineDatabase(database) || database == TKGDBManager::MachineDatabaseName()
                 ? QStringLiteral(" as root")
                 : QString());
}

void RequireWritable()
{
    if (gReadOnly)
        throw EDBManagerError(QStringLiteral("the database %1 is open for reading only")
                                  .arg(TKGDBManager::GetDatabaseNameVar()));
}

void ApplyClientLibrary()
{
    kg::fb::SetClientLibrary(TKGDBManager::GetLibraryNameVar());
}

// The engine holds the file exclusively while a process is attached. The process lock keeps the
// product's programs apart, but the engine of the previous holder may still be closing the file,
// and an administrator's tool takes no lock: such an attach waits, bounded, instead of failing.
std::unique_ptr<TFbAttachment> AttachWaiting(const TFbConnectParams& params)
{
    QDeadlineTimer deadline(qMin(cAttachWaitMs, gLockWaitMs));
    for (;;) {
        try {
            return TFbAttachment::Attach(params);
        } catch (const EFbError& error) {
            if (!error.Has(isc_already_opened) || deadline.hasExpired())
                throw;
        }
        QThread::msleep(20);
    }
}

// A reader attaches to a private copy of a file it may read but not write. The copy is taken
// under the database lock, when no program of the product is attached, so it is whole.
bool ConnectReader(TFbConnectParams params)
{
    const QByteArray native = QFile::encodeName(params.Database);
    if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) == 0) {
        gConnection = AttachWaiting(params);
        return true;
    }
    const int in = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        throw EDBManagerError(QStringLiteral("the database %1 cannot be read: %2")
                                  .arg(params.Database, QString::fromLocal8Bit(std::strerror(errno))));
    // In the user's own folder: a copy of the history is nobody else's to read or swap.
    const QString folder = kg::platform::DataHome() + QStringLiteral("/keelguard");
    kg::platform::EnsureFolder(folder, 0700);
    auto snapshot = std::make_unique<QTemporaryDir>(folder + QStringLiteral("/kgdb-read-XXXXXX"));
    const QString copy = snapshot->filePath(u"kgdb.fdb"_qs);
    bool copied = snapshot->isValid();
    if (copied) {
        const int out = ::open(QFile::encodeName(copy).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        copied = out >= 0;
        std::vector<char> buffer(1 << 16);
        while (copied) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            for (ssize_t done = 0; copied && done < got;) {
                const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                copied = put > 0;
                done += put > 0 ? put : 0;
            }
        }
        if (out >= 0)
            copied = ::close(out) == 0 && copied;
    }
    ::close(in);
    if (!copied)
        throw EDBManagerError(
            QStringLiteral("the database %1 could not be copied for reading").arg(params.Database));
    params.Database = copy;
    gConnection = TFbAttachment::Attach(params);
    gSnapshot = std::move(snapshot);
    return true;
}

bool ConnectShared()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (gConnection)
        return true;
    ApplyClientLibrary();
    gConnectionCreated = true;
    const TFbConnectParams params = ConnectParams();
    const QString kind = TKGDBManager::NonDatabaseFileKind(params.Database);
    if (!kind.isEmpty())
        throw EDBManagerError(QStringLiteral("%1 is %2, not a database file").arg(params.Database, kind));
    if (gReadOnly) {
        // Nothing stored yet is nothing to read; a reader never creates the file.
        if (!QFileInfo::exists(params.Database))
            return false;
        try {
            return ConnectReader(params);
        } catch (const EFbError& error) {
            if (TKGDBManager::IsDamage(error))
                throw EDBDamaged(DamagedMessage(params.Database, error.Message()));
            throw;
        }
    }
    try {
        gConnection = AttachWaiting(params);
        // Root takes back a machine database an earlier version left to the group to write.
        if (IsMachineDatabase(params.Database))
            SecureDatabase(params.Database);
    } catch (const EFbError& error) {
        if (!error.Has(isc_io_open_err))
            throw;
        try {
            const QStringList created = CreateFolder(QFileInfo(params.Database).absolutePath());
            gConnection = TFbAttachment::Create(params, 4096);
            SecureDatabase(params.Database, created);
        } catch (const EFbError&) {
            return false;
        }
    }
    return true;
}

void DisconnectShared()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (gUpdating.load() > 0 || !gConnection)
        return;
    std::unique_ptr<TFbAttachment> connection = std::move(gConnection);
    try {
        connection->Detach();
    } catch (const EFbError&) {
        // The attachment is gone either way; nothing is left to retry with.
    }
    gSnapshot.reset();
}

int ColumnKind(const TFbColumn& column, bool forDataSet)
{
    switch (column.Type) {
    case SQL_VARYING:
        return ftString;
    case SQL_TEXT:
        return forDataSet && column.Length == 1 ? ftBoolean : ftFixedChar;
    case SQL_SHORT:
        return column.Scale < 0 ? ftFloat : ftSmallint;
    case SQL_LONG:
        return column.Scale < 0 ? ftFloat : ftInteger;
    case SQL_INT64:
        return column.Scale < 0 ? ftFloat : ftLargeint;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return ftFloat;
    case SQL_TIMESTAMP:
        return ftDateTime;
    case SQL_BLOB:
        return ftBlob;
    case SQL_TYPE_DATE:
        return ftDate;
    case SQL_TYPE_TIME:
        return ftTime;
    default:
        return ftUnknown;
    }
}

QString UnsupportedText(int type)
{
    return cUnsupportedType.arg(FieldTypeName(TFieldType(type)));
}

QString ColumnType(IDBEnumerator* rows, int index)
{
    const int size = rows->FieldSize(index);
    switch (rows->FieldType(index)) {
    case ftString:
    case ftWideString:
        return QStringLiteral("VARCHAR(%1) CHARACTER SET UNICODE_FSS").arg(size);
    case ftFixedChar:
        return QStringLiteral("CHAR(%1) CHARACTER SET UNICODE_FSS").arg(size);
    case ftSmallint:
        return QStringLiteral("SMALLINT");
    case ftInteger:
        return QStringLiteral("INTEGER");
    case ftBoolean:
        return QStringLiteral("CHAR(1)");
    case ftFloat:
        return QStringLiteral("FLOAT");
    case ftDate:
        return QStringLiteral("DATE");
    case ftTime:
        return QStringLiteral("TIME");
    case ftDateTime:
        return QStringLiteral("TIMESTAMP");
    case ftBlob:
        return QStringLiteral("BLOB SUB_TYPE 0 SEGMENT SIZE 80");
    case ftLargeint:
        return QStringLiteral("BIGINT");
    default:
        throw EDBManagerError(UnsupportedText(rows->FieldType(index)));
    }
}

QString TableOf(IDBEnumerator* rows)
{
    return cCollectionPrefix + rows->TableName();
}

QString FieldList(IDBEnumerator* rows)
{
    QStringList names;
    for (int i = 0; i < rows->FieldCount(); ++i)
        names << Quote(rows->FieldName(i));
    return names.join(QStringLiteral(", "));
}

QString ParamName(const QString& field)
{
    QString name = field;
    name.remove(u' ');
    return name;
}

// The value of a field converted for its stored column.
QVariant BindValue(int type, const QVariant& value)
{
    const bool isNull = !value.isValid() || value.isNull();
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
        return isNull ? QString(u""_qs) : value.toString();
    case ftSmallint:
    case ftInteger:
    case ftFloat:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftLargeint:
        return isNull ? QVariant() : value;
    case ftBlob:
        return isNull ? QString(u""_qs) : value.toString();
    default:
        throw EDBManagerError(UnsupportedText(type));
    }
}

// A stored value as the collection's field of that type takes it.
QVariant ReadValue(const TFbCursor& cursor, int index, int type)
{
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftBlob:
        return cursor.AsString(index);
    case ftSmallint:
    case ftInteger:
        return cursor.IsNull(index) ? QVariant() : QVariant(int(cursor.AsInt64(index)));
    case ftFloat:
        return cursor.IsNull(index) ? QVariant() : QVariant(cursor.AsDouble(index));
    case ftDate:
    case ftTime:
    case ftDateTime:
        return cursor.IsNull(index) ? QVariant() : QVariant(QDateTimeFromDateTime(cursor.AsDateTime(index)));
    case ftLargeint:
        return cursor.IsNull(index) ? QVariant() : QVariant(cursor.AsInt64(index));
    default:
        throw EDBManagerError(UnsupportedText(type));
    }
}

// The engine's answers to a select that mean the stored table is missing or has another shape.
// Anything else (a lock, a lost connection, a name the engine cannot take) says nothing about
// the table, and dropping it then would throw stored history away.
bool IsShapeError(const EFbError& error)
{
    return error.Has(isc_dsql_relation_err) || error.Has(isc_dsql_field_err);
}

bool TableMatches(TFbAttachment& db, IDBEnumerator* rows)
{
    std::vector<TFbColumn> columns;
    try {
        TFbTransaction transaction(db, true);
        TFbStatement statement(
            transaction, QStringLiteral("select %1 from %2;").arg(FieldList(rows), Quote(TableOf(rows))));
        columns = statement.Columns();
    } catch (const EFbError& error) {
        if (!IsShapeError(error))
            throw;
        return false;
    }
    if (int(columns.size()) != rows->FieldCount())
        return false;
    for (int i = 0; i < rows->FieldCount(); ++i) {
        const QString name = rows->FieldName(i);
        const int type = rows->FieldType(i);
        const int size = rows->FieldSize(i);
        bool found = false;
        for (const TFbColumn& column : columns) {
            if (column.Name != name)
                continue;
            const int kind = ColumnKind(column, false);
            const bool text = type == ftString || type == ftWideString;
            if (text ? kind != ftString : kind != type)
                continue;
            if (type == ftString && unsigned(size) != column.Length)
                continue;
            if (type == ftWideString && unsigned(size) * 3 != column.Length)
                continue;
            found = true;
            break;
        }
        if (!found)
            return false;
    }
    return true;
}

void EnsureTable(TFbAttachment& db, IDBEnumerator* rows, bool deleteRows)
{
    const QString table = Quote(TableOf(rows));
    if (!TableMatches(db, rows)) {
        QStringList definitions;
        for (int i = 0; i < rows->FieldCount(); ++i)
            definitions << Quote(rows->FieldName(i)) + u' ' + ColumnType(rows, i);
        try {
            TFbTransaction transaction(db);
            TFbStatement(transaction, QStringLiteral("drop table %1").arg(table)).Execute();
            transaction.Commit();
        } catch (const EFbError&) {
        }
        TFbTransaction transaction(db);
        TFbStatement(transaction,
                     QStringLiteral("create table %1 (%2);").arg(table, definitions.join(u", "_qs)))
            .Execute();
        transaction.Commit();
    }
    if (deleteRows) {
        TFbTransaction transaction(db);
        TFbStatement(transaction, QStringLiteral("delete from %1;").arg(table)).Execute();
        transaction.Commit();
    }
}

// The row of the collection statistics table for one stored collection. Errors are swallowed: the
// rows themselves are stored already.
void WriteStatisticsRow(TFbAttachment& db, const QString& table, int count, const QString& customData,
                        bool accumulate)
{
    const QString statistics = Quote(cCollectionPrefix + cStatisticsTable);
    try {
        bool exists = true;
        try {
            TFbTransaction transaction(db, true);
            TFbStatement probe(transaction,
                               QStringLiteral("select first 1 \"TableName\", \"RecordDate\", \"Count\", "
                                              "\"CustomData\" from %1;")
                                   .arg(statistics));
            probe.Open();
        } catch (const EFbError&) {
            exists = false;
        }
        if (!exists) {
            try {
                TFbTransaction transaction(db);
                TFbStatement(transaction, QStringLiteral("drop table %1").arg(statistics)).Execute();
                transaction.Commit();
            } catch (const EFbError&) {
            }
            TFbTransaction transaction(db);
            TFbStatement(transaction,
                         QStringLiteral("create table %1 (\"TableName\" varchar(64) CHARACTER SET "
                                        "UNICODE_FSS, \"RecordDate\" \"TDateTime\", \"Count\" "
                                        "integer, \"CustomData\" \"TData\");")
                             .arg(statistics))
                .Execute();
            transaction.Commit();
        }
        TFbTransaction transaction(db);
        TFbStatement update(transaction,
                            QStringLiteral("update %1 set \"RecordDate\" = :RecordDate, \"CustomData\" = "
                                           ":CustomData, \"Count\" = %2 where \"TableName\" = :TableName;")
                                .arg(statistics, accumulate ? u"\"Count\" + :Count"_qs : u":Count"_qs));
        const TDateTime now = CurrentTime();
        update.SetParam(u"RecordDate"_qs, now);
        update.SetParam(u"CustomData"_qs, customData);
        update.SetParam(u"Count"_qs, count);
        update.SetParam(u"TableName"_qs, table);
        if (update.Execute() == 0) {
            TFbStatement insert(transaction, QStringLiteral("insert into %1 (\"TableName\", \"RecordDate\", "
                                                            "\"Count\", \"CustomData\") values (:TableName, "
                                                            ":RecordDate, :Count, :CustomData);")
                                                 .arg(statistics));
            insert.SetParam(u"TableName"_qs, table);
            insert.SetParam(u"RecordDate"_qs, now);
            insert.SetParam(u"Count"_qs, count);
            insert.SetParam(u"CustomData"_qs, customData);
            insert.Execute();
        }
        transaction.Commit();
    } catch (const EFbError&) {
    }
}

bool TableExists(TFbAttachment& db, const QString& table)
{
    TFbTransaction transaction(db, true);
    TFbStatement statement(transaction,
                           QStringLiteral("select 1 from rdb$relations where rdb$relation_name = "
                                          ":Name and rdb$view_source is null"));
    statement.SetParam(u"Name"_qs, table);
    auto cursor = statement.Open();
    const bool exists = cursor->Fetch();
    cursor.reset();
    transaction.Rollback();
    return exists;
}

void SetVersion(TFbAttachment& db, int version)
{
    try {
        TFbTransaction transaction(db);
        TFbStatement statement(transaction,
                               QStringLiteral("update \"VersionInfo\" set \"Version\" = :Version"));
        statement.SetParam(u"Version"_qs, version);
        statement.Execute();
        transaction.Commit();
    } catch (const EFbError&) {
    }
}

void ExecuteIgnoringFailure(TFbAttachment& db, const QString& sql)
{
    try {
        TFbTransaction transaction(db);
        TFbStatement(transaction, sql).Execute();
        transaction.Commit();
    } catch (const EFbError&) {
    }
}

QStringList StatsColumns(int first, int last)
{
    QStringList columns;
    for (int i = first; i <= last; ++i)
        columns << StatCounterColumn(TAV2StatCounter(i));
    return columns;
}

QString StatsTableDefinition(const QString& table)
{
    QStringList columns;
    for (const char* date : {"SinceDate", "EmailSinceDate", "LastSystemScan"})
        columns << Quote(QString::fromLatin1(date)) + u" \"TDateTime\""_qs;
    columns << u"\"LastProcessed\" \"TInt64\""_qs << u"\"LastInfected\" \"TInt64\""_qs;
    for (const char* counter :
         {"EmailScanned", "EmailInfected", "Processed", "Quarantined", "Renamed", "Deleted", "Cleaned"})
        columns << Quote(QString::fromLatin1(counter)) + u" \"TInt64\""_qs;
    for (const QString& counter : StatsColumns(scVirus, scTrojan))
        columns << Quote(counter) + u" \"TInt64\""_qs;
    return QStringLiteral("create table %1 (%2)").arg(Quote(table), columns.join(u", "_qs));
}

void InsertInitialStats(TFbAttachment& db, const QString& table)
{
    try {
        const QStringList counters = StatsColumns(scVirus, scLastInfected);
        QStringList columns, params;
        for (const QString& c : counters) {
            columns << Quote(c);
            params << u':' + c;
        }
        columns << u"\"LastSystemScan\""_qs << u"\"SinceDate\""_qs << u"\"EmailSinceDate\""_qs;
        params << u":LastSystemScan"_qs << u":SinceDate"_qs << u":EmailSinceDate"_qs;
        TFbTransaction transaction(db);
        TFbStatement statement(transaction,
                               QStringLiteral("insert into %1 (%2) values (%3)")
                                   .arg(Quote(table), columns.join(u", "_qs), params.join(u", "_qs)));
        for (const QString& c : counters)
            statement.SetParam(c, qint64(0));
        statement.SetParam(u"LastSystemScan"_qs, TDateTime(0));
        statement.SetParam(u"SinceDate"_qs, CurrentTime());
        statement.SetParam(u"EmailSinceDate"_qs, CurrentTime());
        statement.Execute();
        transaction.Commit();
    } catch (const EFbError&) {
    }
}

// Runs one of the engine's command-line tools as a short-lived child process, so that neither a
// crash of the engine at exit nor a hang can take the calling program down.
//
// The tool dies with the calling process, so an interrupted repair leaves no tool behind that
// still writes; it starts with the default signal mask and in its own process group, so a
// terminal's Ctrl-C reaches the caller, which decides. A stop request ends a tool whose work can
// be thrown away (stoppable); any other tool is let finish.
int RunTool(const QString& tool, const QStringList& arguments, const QString& user, const QString& password,
            const TVerboseEvent& onVerbose, const TStopRequest& stopRequested = {}, bool stoppable = false)
{
    QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(tool, {u"/usr/bin"_qs, u"/usr/sbin"_qs});
    if (program.isEmpty()) {
        if (onVerbose)
            onVerbose(nullptr, QStringLiteral("%1 not found").arg(tool));
        return -1;
    }
    // The tool's engine keeps its state apart from ours: a tool stopped (killed) inside the engine
    // must not leave anything held that this process's engine would wait for. Removed after the
    // tool has ended (declared before the process, so destroyed after it).
    const kg::fb::TEngineLockFolder toolLockFolder;
    QProcess process;
    // The credentials travel in the environment, never on a command line others can read.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"ISC_USER"_qs, user);
    environment.insert(u"ISC_PASSWORD"_qs, password);
    if (!toolLockFolder.Path().isEmpty())
        environment.insert(u"FIREBIRD_LOCK"_qs,
                           QString::fromLocal8Bit(QFile::encodeName(toolLockFolder.Path())));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    // The tools log their validation to the engine's log, whose folder Debian's build fixes at
    // /var/log/firebird: inside a private root they see the root's own folder there instead (a
    // mount namespace of their own; root only, and only root could write the machine's log).
    QByteArray privateLog;
    if (kg::platform::HasPrivateRoot() && ::geteuid() == 0) {
        const QString folder = kg::platform::MachinePath(QStringLiteral("/var/log/firebird"));
        if (kg::platform::EnsureFolder(folder, 0755))
            privateLog = QFile::encodeName(folder);
    }
    process.setChildProcessModifier([parent, privateLog] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (!privateLog.isEmpty() && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            ::mount(privateLog.constData(), "/var/log/firebird", nullptr, MS_BIND, nullptr);
        ::setpgid(0, 0);
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    });
    process.start(program, arguments);
    if (!process.waitForStarted(30000))
        return -1;
    QByteArray pending;
    QDeadlineTimer deadline(cToolTimeoutMs);
    auto flushLines = [&](bool all) {
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromLocal8Bit(pending.left(newline)).trimmed();
            pending.remove(0, newline + 1);
            if (onVerbose && !line.isEmpty())
                onVerbose(nullptr, line);
        }
        if (all && !pending.trimmed().isEmpty() && onVerbose)
            onVerbose(nullptr, QString::fromLocal8Bit(pending).trimmed());
    };
    while (process.state() != QProcess::NotRunning) {
        if (stoppable && stopRequested && stopRequested()) {
            process.kill();
            process.waitForFinished(5000);
            if (onVerbose)
                onVerbose(nullptr, QStringLiteral("%1 was stopped").arg(tool));
            return -1;
        }
        if (deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(5000);
            if (onVerbose)
                onVerbose(nullptr, QStringLiteral("%1 did not finish and was stopped").arg(tool));
            return -1;
        }
        process.waitForReadyRead(200);
        pending += process.readAll();
        flushLines(false);
    }
    pending += process.readAll();
    flushLines(true);
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// Reads every row of the schema's own tables; a table an older schema lacks is passed over
// unless strict.
void ReadSchemaTables(TFbAttachment& db, bool strict = true)
{
    TFbTransaction transaction(db, true);
    for (const char* table : {"VersionInfo", "CurrentStats", "LifeTimeStats", "FSHistory", "DefsHistory"}) {
        try {
            TFbStatement statement(transaction,
                                   QStringLiteral("select * from %1").arg(Quote(QString::fromLatin1(table))));
            auto cursor = statement.Open();
            while (cursor->Fetch()) {
            }
        } catch (const EFbError& error) {
            if (strict || !IsShapeError(error))
                throw;
        }
    }
    transaction.Commit();
}

// A new connection of its own reads every table of the schema: a restored file that cannot do
// that is not usable.
bool VerifyDatabase(const QString& path)
{
    try {
        TFbConnectParams params = ConnectParams();
        params.Database = path;
        auto db = TFbAttachment::Attach(params);
        ReadSchemaTables(*db);
        db->Detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Waits, bounded, for the database lock; raises EDBBusy naming who holds the file when it stays
// taken.
kg::platform::TWaitResult WaitForDatabaseLock(kg::platform::TNamedMutex& mutex)
{
    const kg::platform::TWaitResult result = mutex.Wait(quint32(qMax(0, gLockWaitMs)));
    if (result != kg::platform::TWaitResult::TimedOut)
        return result;
    const QString database = TKGDBManager::GetDatabaseNameVar();
    const QStringList holders = kg::platform::ProcessesHoldingFile(database);
    const QString who =
        holders.isEmpty()
            ? QStringLiteral("another program")
            : QStringLiteral("another program (process %1)").arg(holders.join(QStringLiteral(", process ")));
    throw EDBBusy(QStringLiteral("the database %1 is in use by %2 and did not become free within %3 s")
                      .arg(database, who)
                      .arg(qMax(0, gLockWaitMs) / 1000.0));
}

} // namespace

// ---------------------------------------------------------------------------------------------

// One database operation: the cross-process lock for its life, the shared connection on demand,
// and on every way out a disconnect before the lock is released (the engine holds the file
// exclusively while attached).
class TKGDBManager::TOperation final
{
public:
    TOperation() : fStateLock(gState)
    {
        fMutex = kg::platform::TNamedMutex(TKGDBManager::LockName());
        if (fMutex.IsValid()) {
            const kg::platform::TWaitResult result = WaitForDatabaseLock(fMutex);
            if (result == kg::platform::TWaitResult::Signalled) {
                fLocked = true;
            } else if (result == kg::platform::TWaitResult::Abandoned) {
                // Owned now, but what the dead holder left half-done is not ours to build on.
                fMutex.Release();
            }
        }
        ++gDepth;
    }
    ~TOperation()
    {
        if (--gDepth == 0)
            DisconnectShared();
        if (fLocked)
            fMutex.Release();
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;

    bool Locked() const { return fLocked; }
    bool Connect() { return ConnectShared(); }
    TFbAttachment& Db() { return *gConnection; }

private:
    std::lock_guard<std::recursive_mutex> fStateLock;
    kg::platform::TNamedMutex fMutex;
    bool fLocked = false;
};

namespace {

// Begin/End of a caller's progress interface around one load or save.
class TProgressScope final
{
public:
    explicit TProgressScope(IDBEnumeratorProgress* progress) : fProgress(progress)
    {
        if (fProgress)
            fProgress->Begin();
    }
    ~TProgressScope()
    {
        if (fProgress)
            fProgress->End();
    }
    TProgressScope(const TProgressScope&) = delete;
    TProgressScope& operator=(const TProgressScope&) = delete;
    IDBEnumeratorProgress* operator->() const { return fProgress; }
    explicit operator bool() const { return fProgress != nullptr; }

private:
    IDBEnumeratorProgress* fProgress;
};

} // namespace

EDBManagerError::EDBManagerError(const QString& message) : std::runtime_error(message.toStdString()) {}

void TDBRowValuesEnumObject::SetCount(int n)
{
    fValues.assign(size_t(qMax(0, n)), QVariant());
}

QVariant TDBRowValuesEnumObject::GetRowValue(int index) const
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("TDBRowValuesEnumObject.GetRowValue: index out of bounds");
    return fValues[size_t(index)];
}

void TDBRowValuesEnumObject::SetRowValue(int index, const QVariant& value)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("TDBRowValuesEnumObject.SetRowValue: index out of bounds");
    fValues[size_t(index)] = value;
}

int TDBMemoryDataSet::FieldIndex(const QString& name) const
{
    for (size_t i = 0; i < fFields.size(); ++i)
        if (fFields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TDBMemoryDataSet::Next()
{
    if (fRecNo < RecordCount())
        ++fRecNo;
}

QVariant TDBMemoryDataSet::FieldByName(const QString& name) const
{
    const int field = FieldIndex(name);
    if (field < 0 || Eof())
        return QVariant();
    return fRows[size_t(fRecNo)][size_t(field)];
}

QVariant TDBMemoryDataSet::Value(int record, int field) const
{
    return fRows.at(size_t(record)).at(size_t(field));
}

// ---------------------------------------------------------------------------------------------

QString TKGDBManager::GetLibraryNameVar()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (gLibraryName.isEmpty())
        gLibraryName = DefaultLibraryName();
    return gLibraryName;
}

void TKGDBManager::SetLibraryNameVar(const QString& value)
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    gLibraryName = value;
}

QString TKGDBManager::GetDatabaseNameVar()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (gDatabaseName.isEmpty())
        gDatabaseName = DefaultDatabaseName();
    return gDatabaseName;
}

void TKGDBManager::SetDatabaseNameVar(const QString& value)
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (value != gDatabaseName && gConnection && gUpdating.load() == 0)
        DisconnectShared();
    gDatabaseName = value;
}

void TKGDBManager::SetClockVar(const IClock* clock)
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    gClock = clock;
}

void TKGDBManager::SetReadOnlyVar(bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (readOnly != gReadOnly && gConnection && gUpdating.load() == 0)
        DisconnectShared();
    gReadOnly = readOnly;
}

bool TKGDBManager::GetReadOnlyVar()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    return gReadOnly;
}

void TKGDBManager::SetLockWaitVar(int milliseconds)
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    gLockWaitMs = milliseconds;
}

QString TKGDBManager::DefaultLibraryName()
{
    return GetSharedLibraryFolder() + QStringLiteral("fbembed.dll");
}

QString TKGDBManager::DefaultDatabaseName()
{
    if (::geteuid() == 0)
        return MachineDatabaseName();
    return GetUserDataFolder() + QStringLiteral("Keel Guard/kgdb.fdb");
}

QString TKGDBManager::MachineDatabaseName()
{
    return GetCommonDataFolder() + QStringLiteral("Keel Guard/kgdb.fdb");
}

QString TKGDBManager::LockName()
{
    // Machine-wide: a service, a desktop program and an ssh login are in different sessions but
    // share one database file.
    return QStringLiteral("Global\\BDB1FA11-839F-475C-A7C8-1D93926DCF62");
}

void TKGDBManager::BeginUpdate()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (!gUpdateLock.IsValid())
        gUpdateLock = kg::platform::TNamedMutex(LockName());
    bool locked = false;
    if (gUpdateLock.IsValid()) {
        const kg::platform::TWaitResult result = WaitForDatabaseLock(gUpdateLock);
        locked = result == kg::platform::TWaitResult::Signalled;
        if (result == kg::platform::TWaitResult::Abandoned)
            gUpdateLock.Release();
    }
    gUpdateLocked.push_back(locked);
    // Without the lock the connection must not stay open between operations: this call then
    // changes nothing, and its EndUpdate neither.
    if (!locked)
        return;
    if (++gUpdating > 0 && gConnectionCreated && !gConnection)
        ConnectShared();
}

void TKGDBManager::EndUpdate()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    if (gUpdateLocked.empty())
        return;
    const bool locked = gUpdateLocked.back();
    gUpdateLocked.pop_back();
    if (!locked)
        return;
    if (gUpdating.load() > 0 && --gUpdating == 0 && gConnection && gDepth == 0)
        DisconnectShared();
    gUpdateLock.Release();
}

void TKGDBManager::ResetUpdate()
{
    std::lock_guard<std::recursive_mutex> lock(gState);
    gUpdating = 0;
    if (gConnection && gDepth == 0)
        DisconnectShared();
    for (bool locked : gUpdateLocked)
        if (locked)
            gUpdateLock.Release();
    gUpdateLocked.clear();
}

bool TKGDBManager::Updating()
{
    return gUpdating.load() > 0;
}

// ---------------------------------------------------------------------------------------------

bool TKGDBManager::UpdateDatabase(const TVerboseEvent& onVerbose, const TDBUpdatedEvent& onUpdated,
                                  TDateTime installDate)
{
    Q_UNUSED(installDate);
    RequireWritable();
    TOperation op;
    if (!op.Locked())
        return false;

    int found = -1;
    if (op.Connect()) {
        try {
            TFbTransaction transaction(op.Db());
            TFbStatement select(transaction, QStringLiteral("select \"Version\" from \"VersionInfo\""));
            auto cursor = select.Open();
            if (cursor->Fetch()) {
                found = int(cursor->AsInt64(0));
                cursor.reset();
            } else {
                cursor.reset();
                TFbStatement(transaction,
                             QStringLiteral("insert into \"VersionInfo\" (\"Version\") values (-1)"))
                    .Execute();
            }
            transaction.Commit();
        } catch (const EFbError&) {
            ExecuteIgnoringFailure(
                op.Db(), QStringLiteral("create table \"VersionInfo\" (\"Version\" integer not null)"));
            ExecuteIgnoringFailure(op.Db(),
                                   QStringLiteral("insert into \"VersionInfo\" (\"Version\") values (-1)"));
            found = -1;
        }
    }
    if (found != -1 && found != 0)
        return false;

    int version = found;
    if (version == -1) {
        if (!op.Connect())
            return false;
        if (onVerbose)
            onVerbose(nullptr, cCreatingStructure);
        const QStringList statements = {
            u"create domain \"TBoolean\" as char(1) default 'F'"_qs,
            u"create domain \"TCode\" as varchar(4)"_qs,
            u"create domain \"TData\" as blob sub_type 0 segment size 80"_qs,
            u"create domain \"TDateTime\" as timestamp default 'Now'"_qs,
            u"create domain \"TDisplayName\" as varchar(40)"_qs,
            u"create domain TGUID as varchar(38)"_qs,
            u"create domain \"TInt64\" as bigint"_qs,
            u"create domain \"TInteger\" as integer"_qs,
            u"create domain \"TSmallInt\" as smallint"_qs,
            u"create domain \"TString\" as varchar(50)"_qs,
            u"create generator \"GEN_Actions_ID\""_qs,
            u"create generator \"GEN_Items_ID\""_qs,
            u"create generator \"GEN_SlaveActions_ID\""_qs,
            StatsTableDefinition(u"CurrentStats"_qs),
            StatsTableDefinition(u"LifeTimeStats"_qs),
        };
        for (const QString& sql : statements)
            ExecuteIgnoringFailure(op.Db(), sql);
        InsertInitialStats(op.Db(), u"CurrentStats"_qs);
        InsertInitialStats(op.Db(), u"LifeTimeStats"_qs);
        SetVersion(op.Db(), 0);
        version = 0;
    }

    bool upgraded = false;
    if (version == 0) {
        if (!op.Connect())
            return false;
        if (onVerbose)
            onVerbose(nullptr, cCreatingStructure);
        ExecuteIgnoringFailure(op.Db(), u"create table \"FSHistory\" (\"ScanDate\" \"TDateTime\" not null, "
                                        "\"Processed\" \"TInteger\", \"Infected\" \"TInteger\", constraint "
                                        "\"PK_FSHistory\" primary key (\"ScanDate\"))"_qs);
        ExecuteIgnoringFailure(op.Db(),
                               u"create table \"DefsHistory\" (\"DateUpdated\" \"TDateTime\" not null, "
                               "constraint \"PK_DefsHistory\" primary key (\"DateUpdated\"))"_qs);
        SetVersion(op.Db(), 1);
        upgraded = true;
    }
    if (onUpdated)
        onUpdated(nullptr, found);
    return upgraded;
}

namespace {

// Attaches once, waiting for a closing engine: true when the file opens or is found damaged.
bool ProbeForRepair(const QString& database, const std::function<void(const QString&)>& say)
{
    try {
        AttachWaiting(ConnectParams())->Detach();
        return true;
    } catch (const EFbError& error) {
        if (TKGDBManager::IsDamage(error))
            return true;
        if (error.Has(isc_already_opened)) {
            const QStringList holders = kg::platform::ProcessesHoldingFile(database);
            say(QStringLiteral("%1 is in use by another program%2; nothing was changed")
                    .arg(database, holders.isEmpty() ? QString()
                                                     : QStringLiteral(" (process %1)")
                                                           .arg(holders.join(QStringLiteral(", process ")))));
        } else {
            say(QStringLiteral("%1 cannot be opened (%2); nothing was changed")
                    .arg(database, error.Message()));
        }
        return false;
    }
}

bool StillDamaged(const QString& database, const std::function<void(const QString&)>& say)
{
    try {
        TFbConnectParams params = ConnectParams();
        params.Database = database;
        auto db = TFbAttachment::Attach(params);
        ReadSchemaTables(*db, false);
        db->Detach();
    } catch (const EFbError& error) {
        if (TKGDBManager::IsDamage(error))
            return true;
        say(QStringLiteral("%1 cannot be opened now (%2); it was left as it is")
                .arg(database, error.Message()));
        return false;
    }
    say(QStringLiteral("%1 could not be backed up, yet it reads; it was left as it is").arg(database));
    return false;
}

bool SyncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Copies a file into a new file that is on disk when this answers true.
bool CopyToNewFile(const QString& source, const QString& target)
{
    const int in =
        ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return false;
    // The owner's alone whatever the umask, whoever may read the database itself.
    const int out = ::open(QFile::encodeName(target).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0)
        ::fchmod(out, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
        if (!ok)
            break;
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok)
        ::unlink(QFile::encodeName(target).constData());
    return ok;
}

// The safety copy under the first free name "KGDB-<stamp>[-N].fdb": linked into place, so an
// existing copy is never replaced and a name never shows a half-written copy.
QString MakeSafetyCopy(const QString& database, const QString& folder, const QString& stamp,
                       const QString& scratch)
{
    QFile::remove(scratch);
    if (!CopyToNewFile(database, scratch))
        return QString();
    QString copy;
    for (int n = 0; n < 10000; ++n) {
        const QString name = n == 0 ? QStringLiteral("%1/KGDB-%2.fdb").arg(folder, stamp)
                                    : QStringLiteral("%1/KGDB-%2-%3.fdb").arg(folder, stamp).arg(n);
        if (::link(QFile::encodeName(scratch).constData(), QFile::encodeName(name).constData()) == 0) {
            copy = name;
            break;
        }
        if (errno != EEXIST)
            break;
    }
    QFile::remove(scratch);
    if (!copy.isEmpty())
        SyncFolder(folder);
    return copy;
}

bool ReplaceFile(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    SyncFolder(QFileInfo(to).absolutePath());
    return true;
}

} // namespace

QString TKGDBManager::NonDatabaseFileKind(const QString& path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    if (S_ISREG(info.st_mode))
        return QString();
    // The engine would follow it, and root would create or change whatever it names.
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("a link");
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(info.st_mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(info.st_mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

bool TKGDBManager::IsDamage(const std::exception& error)
{
    if (dynamic_cast<const EDBDamaged*>(&error))
        return true;
    const auto* engine = dynamic_cast<const EFbError*>(&error);
    if (!engine)
        return false;
    // Not a database, cut short, or pages that are not what they should be. A held file, a
    // shut-down engine or a lock time-out say nothing about the file.
    for (const long code : {long(isc_bad_db_format), long(isc_db_corrupt), long(isc_io_read_err),
                            long(isc_bug_check), long(isc_badpage), long(isc_page_type_err)})
        if (engine->Has(code))
            return true;
    // A file cut short fails its first read ("File size is less than expected"); the status
    // names the operation only in its text.
    return engine->Has(isc_io_error) && !engine->Has(isc_io_open_err) &&
           engine->Message().contains(QStringLiteral("\"read\" operation"));
}

void TKGDBManager::CheckDatabase()
{
    TOperation op;
    if (!op.Locked())
        return;
    const QString database = GetDatabaseNameVar();
    const QString kind = NonDatabaseFileKind(database);
    if (!kind.isEmpty())
        throw EDBDamaged(DamagedMessage(database, QStringLiteral("it is %1, not a database file").arg(kind)));
    if (!QFileInfo::exists(database))
        return;
    try {
        if (!op.Connect())
            return;
        ReadSchemaTables(op.Db(), false);
    } catch (const EFbError& error) {
        if (IsDamage(error))
            throw EDBDamaged(DamagedMessage(database, error.Message()));
        throw;
    }
}

void TKGDBManager::OpenForWriting(const std::function<void(const QString&)>& tell)
{
    try {
        UpdateDatabase();
        return;
    } catch (const std::exception& error) {
        // Only a damaged file is repaired: one that is held or cannot be reached now is left to
        // its holder, and the program fails with the reason.
        if (!IsDamage(error))
            throw;
    }
    const QString database = GetDatabaseNameVar();
    QString last;
    const TDBRepairReport report = RepairDatabaseReport([&](void*, const QString& line) { last = line; });
    const QString kept = report.SafetyCopy.isEmpty()
                             ? QString()
                             : QStringLiteral("; the damaged file is kept as %1").arg(report.SafetyCopy);
    switch (report.Result) {
    case TDBRepairResult::rrRepaired:
        if (tell)
            tell(QStringLiteral("The database %1 was damaged and has been repaired%2").arg(database, kept));
        return;
    case TDBRepairResult::rrNewEmptyDatabase:
        if (tell)
            tell(QStringLiteral(
                     "The database %1 was damaged and its data could not be recovered: a new, empty "
                     "database took its place%2")
                     .arg(database, kept));
        return;
    default:
        throw EDBDamaged(QStringLiteral("the database %1 is damaged and could not be repaired (%2)%3")
                             .arg(database, last.isEmpty() ? QStringLiteral("no reason given") : last, kept));
    }
}

bool TKGDBManager::RepairDatabase(const TVerboseEvent& onVerbose)
{
    const TDBRepairResult result = RepairDatabaseReport(onVerbose).Result;
    return result == TDBRepairResult::rrRepaired || result == TDBRepairResult::rrNewEmptyDatabase;
}

// Backup and restore never put the only copy of the data at risk:
//
//   kgdb.fdb ──copy──> KGDB-<stamp>[-N].fdb        (never overwritten)
//   kgdb.fdb ──gbak──> kgdb.fbk.part ──rename──> kgdb.fbk          (only when complete)
//   kgdb.fbk ──gbak──> kgdb.restore.part ──reads back──rename──> kgdb.fdb
//   kgdb.fbk deleted only after that
//
// A repair stopped or killed at any point leaves the database, the safety copy or the backup.
TDBRepairReport TKGDBManager::RepairDatabaseReport(const TVerboseEvent& onVerbose,
                                                   const TStopRequest& stopRequested)
{
    TDBRepairReport report;
    auto stop = [&] { return stopRequested && stopRequested(); };
    auto say = [&](const QString& message) {
        if (onVerbose)
            onVerbose(nullptr, message);
    };
    RequireWritable();
    TOperation op;
    if (!op.Locked())
        return report;
    const QString database = GetDatabaseNameVar();
    const QString kind = NonDatabaseFileKind(database);
    if (!kind.isEmpty()) {
        say(QStringLiteral("%1 is %2, not a database file").arg(database, kind));
        return report;
    }
    // The copies, the backup and the restored file are made by name beside the database: in a
    // folder another user may write to, one could put a link in the way of the tools.
    const QString unsafe =
        kg::platform::FolderWritableByOthers(QFileInfo(database).absolutePath(), {::geteuid()});
    if (!unsafe.isEmpty()) {
        say(QStringLiteral("%1 is not repaired where it is: %2; move it to a folder of your own first")
                .arg(database, unsafe));
        return report;
    }
    // The engine's environment (the shared lock folder) must be in place before the tools run.
    ApplyClientLibrary();
    kg::fb::Master();
    {
        std::lock_guard<std::recursive_mutex> lock(gState);
        if (gConnection && gUpdating.load() > 0)
            gConnection.reset(); // the tools need the file to themselves
    }

    // The engine of the file's last user (a program that just ended, a stopped repair's tool)
    // may still be closing it; copied or backed up now, the file would be caught in flux. Only a
    // file the engine finds damaged (or sound) goes on: one held by another program, or that
    // this process's engine cannot reach (it is shut down on SIGTERM), is not ours to replace.
    if (!ProbeForRepair(database, say))
        return report;

    const QFileInfo info(database);
    const QString folder = info.absolutePath();
    const QString base = folder + u'/' + info.completeBaseName();
    const QString backup = base + u".fbk"_qs;
    const QString backupPart = backup + u".part"_qs;
    const QString restorePart = base + u".restore.part"_qs;
    const QString copyPart = base + u".copy.part"_qs;
    // Leftovers of a repair that was killed; the lock says no other repair is running.
    QFile::remove(backupPart);
    QFile::remove(restorePart);

    const QString stamp = QDateTimeFromDateTime(CurrentTime()).toString(u"yyMMdd_HHmmss"_qs);
    report.SafetyCopy = MakeSafetyCopy(database, folder, stamp, copyPart);
    if (report.SafetyCopy.isEmpty()) {
        say(QStringLiteral("%1 could not be copied; nothing was changed").arg(database));
        return report;
    }
    if (stop()) {
        report.Result = TDBRepairResult::rrInterrupted;
        return report;
    }

    const QString backupUser = Setting(u"BackupUserName"_qs, u"SYSDBA"_qs);
    const QString backupPassword = Setting(u"BackupPassword"_qs, u"quillbarn"_qs);
    const TFbConnectParams params = ConnectParams();
    auto native = [](const QString& path) { return QString::fromLocal8Bit(QFile::encodeName(path)); };

    // A backup alone gives up on overwritten data pages; mending first lets it carry the rest.
    // Mending changes the file in place, so it is let finish.
    RunTool(u"gfix"_qs, {u"-mend"_qs, u"-full"_qs, u"-ignore"_qs, native(database)}, backupUser,
            backupPassword, onVerbose);
    if (stop()) {
        report.Result = TDBRepairResult::rrInterrupted;
        return report;
    }

    const int backedUp =
        RunTool(u"gbak"_qs, {u"-b"_qs, u"-ig"_qs, u"-g"_qs, u"-v"_qs, native(database), native(backupPart)},
                backupUser, backupPassword, onVerbose, stopRequested, true);
    if (stop()) {
        QFile::remove(backupPart);
        report.Result = TDBRepairResult::rrInterrupted;
        return report;
    }
    // A backup that ended with errors may still carry most of the data, but it never replaces
    // one left complete by a repair that was stopped.
    if (QFileInfo(backupPart).isFile() && (backedUp == 0 || !QFileInfo::exists(backup)))
        ReplaceFile(backupPart, backup);
    QFile::remove(backupPart);

    bool restored = false;
    if (QFileInfo::exists(backup)) {
        RunTool(u"gbak"_qs, {u"-rep"_qs, u"-v"_qs, native(backup), native(restorePart)}, params.UserName,
                params.Password, onVerbose, stopRequested, true);
        if (stop()) {
            QFile::remove(restorePart);
            report.Result = TDBRepairResult::rrInterrupted;
            return report;
        }
        if (QFileInfo(restorePart).isFile() && VerifyDatabase(restorePart)) {
            SecurePath(restorePart, false, IsMachineDatabase(database));
            restored = ReplaceFile(restorePart, database);
        }
        QFile::remove(restorePart);
    }
    // What is left now runs to its end: it is short, and the database is sound either way.
    if (!restored) {
        // The tools fail on a file that is in use as on a damaged one: only a file that is still
        // found damaged now (not held, not mended by gfix meanwhile) is replaced.
        if (!StillDamaged(database, say))
            return report;
        say(QStringLiteral("The data could not be restored; creating a new database"));
        QFile::remove(database);
    }

    bool verified = false;
    try {
        UpdateDatabase(onVerbose);
        if (QFileInfo::exists(database)) {
            {
                std::lock_guard<std::recursive_mutex> lock(gState);
                gConnection.reset();
            }
            verified = VerifyDatabase(database);
            // A restored file that no longer reads back is still the data: the backup stays.
            if (!verified && !restored)
                QFile::remove(database);
        }
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified || !QFileInfo::exists(database))
        return report;
    SecureDatabase(database);
    QFile::remove(backup);
    report.Result = restored ? TDBRepairResult::rrRepaired : TDBRepairResult::rrNewEmptyDatabase;
    return report;
}

// ---------------------------------------------------------------------------------------------

int TKGDBManager::SaveCollection(IInterface* collection, const QString& customData, bool autoClearTable,
                                 IInterface* progressIntf)
{
    RequireWritable();
    IDBEnumerator* rows = Supports<IDBEnumerator>(collection);
    if (!rows)
        return -1;
    TOperation op;
    if (!op.Locked())
        return -1;
    TProgressScope progress(Supports<IDBEnumeratorProgress>(progressIntf));
    if (!op.Connect())
        return -1;

    TFbAttachment& db = op.Db();
    EnsureTable(db, rows, autoClearTable);

    QStringList fields, params;
    std::vector<int> types;
    for (int i = 0; i < rows->FieldCount(); ++i) {
        fields << Quote(rows->FieldName(i));
        params << u':' + ParamName(rows->FieldName(i));
        types.push_back(rows->FieldType(i));
    }
    const QString table = TableOf(rows);
    int result = 0;
    int kept = 0;
    TFbTransaction transaction(db);
    TFbStatement insert(transaction, QStringLiteral("insert into %1 (%2) values (%3);")
                                         .arg(Quote(table), fields.join(u", "_qs), params.join(u", "_qs)));
    rows->First();
    while (!rows->Eof()) {
        for (int i = 0; i < int(types.size()); ++i)
            insert.SetParam(i, BindValue(types[size_t(i)], rows->GetFieldValue(i)));
        if (insert.Execute() > 0) {
            ++result;
            if (result % 100 == 0) {
                transaction.CommitRetaining();
                kept = result;
            }
        }
        rows->Next();
        if (progress) {
            bool cancel = false;
            progress->Progress(result, rows->RecordCount(), cancel, cSavingData);
            if (cancel) {
                // Only what was committed stays, so that is what the caller is told.
                transaction.Rollback();
                return kept;
            }
        }
    }
    transaction.CommitRetaining();
    WriteStatisticsRow(db, table, result, customData, true);
    transaction.Commit();
    return result;
}

int TKGDBManager::LoadCollection(IInterface* collection, bool autoClearCollection, IInterface* progressIntf,
                                 IInterface* onItemAddIntf)
{
    IDBEnumerator* rows = Supports<IDBEnumerator>(collection);
    if (!rows)
        return -1;
    IDBOnItemAddEvents* onItemAdd = Supports<IDBOnItemAddEvents>(onItemAddIntf);
    TOperation op;
    if (!op.Locked())
        return -1;
    TProgressScope progress(Supports<IDBEnumeratorProgress>(progressIntf));
    if (!op.Connect())
        return -1;

    TFbAttachment& db = op.Db();
    // A reader leaves a table of another shape as it is: it has nothing to load from it.
    if (gReadOnly) {
        if (!TableMatches(db, rows))
            return 0;
    } else {
        EnsureTable(db, rows, false);
    }
    int result = 0;
    if (autoClearCollection)
        rows->ClearRecords();

    const QString table = TableOf(rows);
    TFbTransaction transaction(db, true);
    int maximum = 0;
    try {
        TFbStatement stats(transaction,
                           QStringLiteral("select first 1 \"Count\", \"RecordDate\", \"CustomData\" "
                                          "from %1 where \"TableName\" = :TableName;")
                               .arg(Quote(cCollectionPrefix + cStatisticsTable)));
        stats.SetParam(u"TableName"_qs, table);
        auto cursor = stats.Open();
        if (cursor->Fetch())
            maximum = int(cursor->AsInt64(0));
    } catch (const EFbError&) {
        maximum = 0;
    }

    std::vector<int> types;
    for (int i = 0; i < rows->FieldCount(); ++i)
        types.push_back(rows->FieldType(i));
    TFbStatement select(transaction, QStringLiteral("select %1 from %2;").arg(FieldList(rows), Quote(table)));
    auto cursor = select.Open();
    TDBRowValuesEnumObject rowValues;
    while (cursor->Fetch()) {
        bool skip = false;
        if (onItemAdd) {
            rowValues.SetCount(int(types.size()));
            for (int i = 0; i < int(types.size()); ++i)
                rowValues.SetRowValue(i, ReadValue(*cursor, i, types[size_t(i)]));
            onItemAdd->OnItemAdd(rows, &rowValues, skip);
        }
        if (!skip)
            rows->Append();
        // A skipped row may have been merged into an item the handler moved to; with no current
        // item there is nothing to copy into.
        if (!skip || (rows->RecNo() >= 0 && rows->RecNo() < rows->RecordCount())) {
            for (int i = 0; i < int(types.size()); ++i)
                rows->SetFieldValue(i, ReadValue(*cursor, i, types[size_t(i)]));
        }
        ++result;
        if (progress) {
            bool cancel = false;
            progress->Progress(result, maximum, cancel, cLoadingData);
            if (cancel)
                break;
        }
    }
    cursor.reset();
    transaction.Rollback();
    return result;
}

void TKGDBManager::DeleteCollectionItem(IInterface* collection, const QVariant& itemKeyValue)
{
    RequireWritable();
    IDBEnumerator* rows = Supports<IDBEnumerator>(collection);
    if (!rows || rows->KeyFieldIndex() < 0)
        return;
    const int key = rows->KeyFieldIndex();
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return;
    const QString table = TableOf(rows);
    if (!TableExists(op.Db(), table))
        return;
    const QString keyName = rows->FieldName(key);
    TFbTransaction transaction(op.Db());
    TFbStatement statement(transaction, QStringLiteral("delete from %1 where %2 = :%3;")
                                            .arg(Quote(table), Quote(keyName), ParamName(keyName)));
    const bool unbindable =
        !itemKeyValue.isValid() || itemKeyValue.isNull() || itemKeyValue.typeId() == QMetaType::QVariantList;
    // An unbound key stays null, and null equals no stored key.
    if (!unbindable)
        statement.SetParam(0, BindValue(rows->FieldType(key), itemKeyValue));
    else
        BindValue(rows->FieldType(key), QVariant()); // an unsupported key type still raises
    statement.Execute();
    transaction.Commit();
}

void TKGDBManager::EmptyCollectionStorage(IInterface* collection)
{
    RequireWritable();
    IDBEnumerator* rows = Supports<IDBEnumerator>(collection);
    if (!rows)
        return;
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return;
    const QString table = TableOf(rows);
    if (!TableExists(op.Db(), table))
        return;
    TFbTransaction transaction(op.Db());
    TFbStatement(transaction, QStringLiteral("delete from %1;").arg(Quote(table))).Execute();
    transaction.Commit();
}

bool TKGDBManager::ResetHistory(IInterface* collection)
{
    RequireWritable();
    IDBEnumerator* rows = Supports<IDBEnumerator>(collection);
    TOperation op;
    if (!op.Locked() || !rows)
        return true;
    EmptyCollectionStorage(collection);
    if (op.Connect())
        WriteStatisticsRow(op.Db(), TableOf(rows), 0, QString(), true);
    return true;
}

void TKGDBManager::RebuildIndexes()
{
    RequireWritable();
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return;
    TFbTransaction transaction(op.Db());
    TFbStatement(transaction, u"execute procedure \"Maintenance_Selectivity\";"_qs).Execute();
    transaction.Commit();
}

// ---------------------------------------------------------------------------------------------
// Statistics

namespace {

enum TStatsKind
{
    skFull,
    skOnAccess,
    skEmail
};

} // namespace

void TKGDBManager::LoadStats(IAV2StatisticsInterface* stats)
{
    if (!stats)
        return;
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return;
    TFbTransaction transaction(op.Db(), true);
    TFbStatement select(transaction, QStringLiteral("select * from %1").arg(Quote(stats->TableName())));
    auto cursor = select.Open();
    if (!cursor->Fetch())
        return;
    for (int c = 0; c < scCounterCount; ++c) {
        const int index = cursor->IndexOf(StatCounterColumn(TAV2StatCounter(c)));
        if (index >= 0)
            stats->SetCounter(TAV2StatCounter(c), cursor->IsNull(index) ? 0 : cursor->AsInt64(index));
    }
    auto date = [&](const char* name) -> TDateTime {
        const int index = cursor->IndexOf(QString::fromLatin1(name));
        return index < 0 || cursor->IsNull(index) ? 0 : cursor->AsDateTime(index);
    };
    stats->SetSinceDate(date("SinceDate"));
    stats->SetEmailSinceDate(date("EmailSinceDate"));
    stats->SetLastSystemScan(date("LastSystemScan"));
}

bool TKGDBManager::UpdateCounters(IAV2StatisticsInterface* stats, int kind)
{
    RequireWritable();
    if (!stats)
        return false;
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return false;
    std::vector<TAV2StatCounter> counters;
    if (kind == skEmail) {
        counters = {scEmailScanned, scEmailInfected};
    } else {
        for (int c = scVirus; c <= scCleaned; ++c)
            if (kind == skFull || (c != scEmailScanned && c != scEmailInfected))
                counters.push_back(TAV2StatCounter(c));
    }
    QStringList increments;
    for (TAV2StatCounter c : counters) {
        const QString column = StatCounterColumn(c);
        increments << QStringLiteral("%1 = (%1 + :%2)").arg(Quote(column), column);
    }
    QString sql = QStringLiteral("update %1 set ").arg(Quote(stats->TableName())) + increments.join(u", "_qs);
    const bool withLastScan = kind == skFull && stats->LastSystemScan() != 0;
    if (withLastScan)
        sql +=
            u", \"LastProcessed\" = :LastProcessed, \"LastInfected\" = :LastInfected, \"LastSystemScan\" = "
            ":LastSystemScan"_qs;
    quint64 changed = 0;
    {
        TFbTransaction transaction(op.Db());
        TFbStatement update(transaction, sql);
        for (TAV2StatCounter c : counters)
            update.SetParam(StatCounterColumn(c), stats->Counter(c));
        if (withLastScan) {
            update.SetParam(u"LastProcessed"_qs, stats->Counter(scLastProcessed));
            update.SetParam(u"LastInfected"_qs, stats->Counter(scLastInfected));
            update.SetParam(u"LastSystemScan"_qs, stats->LastSystemScan());
        }
        changed = update.Execute();
        transaction.Commit();
    }
    if (changed > 0)
        return true;
    return kind == skEmail ? InsertEmailStats(stats) : InsertStats(stats);
}

bool TKGDBManager::InsertCounters(IAV2StatisticsInterface* stats, int kind)
{
    RequireWritable();
    if (!stats)
        return false;
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return false;
    QStringList columns;
    if (kind == skEmail) {
        columns << u"EmailSinceDate"_qs << u"EmailScanned"_qs << u"EmailInfected"_qs;
    } else {
        columns << StatsColumns(scVirus, scTrojan) << StatsColumns(scProcessed, scCleaned) << u"SinceDate"_qs;
        if (kind == skFull)
            columns << u"LastProcessed"_qs << u"LastInfected"_qs << u"LastSystemScan"_qs;
    }
    QStringList quoted, params;
    for (const QString& c : columns) {
        quoted << Quote(c);
        params << u':' + c;
    }
    TFbTransaction transaction(op.Db());
    TFbStatement insert(transaction,
                        QStringLiteral("insert into %1 (%2) values (%3)")
                            .arg(Quote(stats->TableName()), quoted.join(u", "_qs), params.join(u", "_qs)));
    for (int c = 0; c < scCounterCount; ++c)
        insert.SetParam(StatCounterColumn(TAV2StatCounter(c)), stats->Counter(TAV2StatCounter(c)));
    insert.SetParam(u"SinceDate"_qs, CurrentTime());
    insert.SetParam(u"EmailSinceDate"_qs, CurrentTime());
    insert.SetParam(u"LastProcessed"_qs, qint32(stats->Counter(scLastProcessed)));
    insert.SetParam(u"LastInfected"_qs, qint32(stats->Counter(scLastInfected)));
    insert.SetParam(u"LastSystemScan"_qs, stats->LastSystemScan());
    const bool inserted = insert.Execute() > 0;
    transaction.Commit();
    return inserted;
}

bool TKGDBManager::ResetCounters(const QString& table, bool email)
{
    RequireWritable();
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return false;
    QStringList assignments;
    QStringList counters;
    if (email)
        counters << u"EmailScanned"_qs << u"EmailInfected"_qs;
    else
        counters = StatsColumns(scVirus, scCleaned);
    for (const QString& c : counters)
        assignments << QStringLiteral("%1 = :%2").arg(Quote(c), c);
    const QString dateColumn = email ? u"EmailSinceDate"_qs : u"SinceDate"_qs;
    assignments << QStringLiteral("%1 = :%2").arg(Quote(dateColumn), dateColumn);
    TFbTransaction transaction(op.Db());
    TFbStatement update(transaction,
                        QStringLiteral("update %1 set %2").arg(Quote(table), assignments.join(u", "_qs)));
    for (const QString& c : counters)
        update.SetParam(c, qint64(0));
    update.SetParam(dateColumn, CurrentTime());
    const bool changed = update.Execute() > 0;
    transaction.Commit();
    return changed;
}

bool TKGDBManager::UpdateStats(IAV2StatisticsInterface* stats)
{
    return UpdateCounters(stats, skFull);
}

bool TKGDBManager::UpdateOnAccessStats(IAV2StatisticsInterface* stats)
{
    return UpdateCounters(stats, skOnAccess);
}

bool TKGDBManager::UpdateEmailStats(IAV2StatisticsInterface* stats)
{
    return UpdateCounters(stats, skEmail);
}

bool TKGDBManager::InsertStats(IAV2StatisticsInterface* stats)
{
    return InsertCounters(stats, skFull);
}

bool TKGDBManager::InsertOnAccessStats(IAV2StatisticsInterface* stats)
{
    return InsertCounters(stats, skOnAccess);
}

bool TKGDBManager::InsertEmailStats(IAV2StatisticsInterface* stats)
{
    return InsertCounters(stats, skEmail);
}

bool TKGDBManager::ResetStats(const QString& table)
{
    return ResetCounters(table, false);
}

bool TKGDBManager::ResetEmailStats(const QString& table)
{
    return ResetCounters(table, true);
}

bool TKGDBManager::InsertHistory(const QString& table, const QString& key, const QVariantList& values)
{
    RequireWritable();
    TOperation op;
    if (!op.Locked() || !op.Connect())
        return false;
    try {
        TFbTransaction transaction(op.Db());
        QVariant oldest;
        int count = 0;
        {
            TFbStatement select(transaction,
                                QStringLiteral("select * from %1 order by %2").arg(Quote(table), Quote(key)));
            auto cursor = select.Open();
            const int keyIndex = cursor->IndexOf(key);
            while (cursor->Fetch()) {
                if (count++ == 0)
                    oldest = cursor->AsDateTime(keyIndex);
            }
        }
        if (count >= 100) {
            TFbStatement remove(
                transaction,
                QStringLiteral("delete from %1 where %2 = :%3").arg(Quote(table), Quote(key), key));
            remove.SetParam(0, oldest);
            remove.Execute();
        }
        const bool scans = table == u"FSHistory"_qs;
        TFbStatement insert(transaction, scans ? u"insert into \"FSHistory\" (\"ScanDate\", \"Processed\", "
                                                 "\"Infected\") values (:ScanDate, :Processed, :Infected)"_qs
                                               : u"insert into \"DefsHistory\" (\"DateUpdated\") values "
                                                 "(:DateUpdated)"_qs);
        for (int i = 0; i < values.size(); ++i)
            insert.SetParam(i, values[i]);
        const bool inserted = insert.Execute() > 0;
        transaction.Commit();
        return inserted;
    } catch (const EFbError&) {
        return false;
    }
}

bool TKGDBManager::InsertFSHistory(IAV2StatisticsInterface* stats)
{
    if (!stats || stats->LastSystemScan() == 0)
        return false;
    return InsertHistory(
        u"FSHistory"_qs, u"ScanDate"_qs,
        {stats->LastSystemScan(), stats->Counter(scLastProcessed), stats->Counter(scLastInfected)});
}

bool TKGDBManager::InsertDefsHistory(TDateTime dateUpdated)
{
    return InsertHistory(u"DefsHistory"_qs, u"DateUpdated"_qs, {dateUpdated});
}

std::unique_ptr<TDBMemoryDataSet> TKGDBManager::ReadList(const QString& sql)
{
    auto list = std::make_unique<TDBMemoryDataSet>();
    TOperation op;
    if (!op.Locked())
        return list;
    try {
        if (!op.Connect())
            return list;
        TFbTransaction transaction(op.Db(), true);
        TFbStatement select(transaction, sql);
        auto cursor = select.Open();
        for (const TFbColumn& column : cursor->Columns()) {
            TDBMemoryDataSet::TField field;
            field.Name = column.Alias;
            field.Type = TFieldType(ColumnKind(column, true));
            if (field.Type == ftString || field.Type == ftFixedChar || field.Type == ftBlob)
                field.Size = int(column.Length);
            list->fFields.push_back(field);
        }
        while (cursor->Fetch()) {
            std::vector<QVariant> row;
            for (int i = 0; i < cursor->ColumnCount(); ++i) {
                const TFieldType type = list->fFields[size_t(i)].Type;
                if (cursor->IsNull(i))
                    row.emplace_back();
                else if (type == ftBoolean)
                    row.emplace_back(cursor->AsString(i) == u"T"_qs || cursor->AsString(i) == u"Y"_qs);
                else if (type == ftBlob || type == ftString || type == ftFixedChar)
                    row.emplace_back(cursor->AsString(i));
                else if (type == ftDateTime || type == ftDate || type == ftTime)
                    row.emplace_back(QDateTimeFromDateTime(cursor->AsDateTime(i)));
                else
                    row.push_back(cursor->Value(i));
            }
            list->fRows.push_back(std::move(row));
        }
    } catch (const std::exception&) {
        return std::make_unique<TDBMemoryDataSet>();
    }
    list->First();
    return list;
}

std::unique_ptr<TDBMemoryDataSet> TKGDBManager::FSHistoryGetList()
{
    return ReadList(u"select * from \"FSHistory\" order by \"ScanDate\" descending"_qs);
}

std::unique_ptr<TDBMemoryDataSet> TKGDBManager::DefsHistoryGetList()
{
    return ReadList(u"select * from \"DefsHistory\" order by \"DateUpdated\" descending"_qs);
}

std::unique_ptr<TDBMemoryDataSet> TKGDBManager::SelectTable(const QString& table)
{
    return ReadList(QStringLiteral("select * from %1").arg(Quote(table)));
}
