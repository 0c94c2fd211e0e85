#pragma once

#include "avdata/ovraAV2StatsTool.h"
#include "avdata/ovraDBEnumerator.h"
#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// The product's embedded database: history, quarantine list, statistics and scan/definitions
// history in one Firebird file, reached in-process.
//
//   caller ──> TKGDBManager::SaveCollection(collection)      (class-level operations)
//                 │ named mutex "Global\BDB1FA11-…" (every process and session, re-entrant)
//                 │ shared connection (one per process; open during an operation, or
//                 │                    between BeginUpdate and EndUpdate)
//                 └─> IDBEnumerator of the collection  ─> table "Collection.<TableName>"
//
// Each operation takes the lock, connects, works, disconnects and releases, on every path.
// Failures are answered by the operation's failure value (-1, false, empty); errors of the
// collection's enumerator and connection errors other than a missing file reach the caller.

// Raised for database errors of the manager itself (an unsupported field type).
class EDBManagerError : public std::runtime_error
{
public:
    explicit EDBManagerError(const QString& message);
    QString Message() const { return QString::fromUtf8(what()); }
};

// The database file is damaged (not a database, cut short, pages overwritten). Raised where the
// caller does not repair: a reader, or a failure the engine could not read past.
class EDBDamaged : public EDBManagerError
{
public:
    using EDBManagerError::EDBManagerError;
};

// Another process held the database for longer than the manager waits.
class EDBBusy : public EDBManagerError
{
public:
    using EDBManagerError::EDBManagerError;
};

// Given by a caller that shows the progress of a load or save.
class IDBEnumeratorProgress : public virtual IInterface
{
public:
    virtual void Begin() = 0;
    virtual void End() = 0;
    virtual void Progress(int position, int max, bool& cancel, const QString& caption) = 0;
};

// The values of one stored row, by field index, handed to IDBOnItemAddEvents before the row
// becomes an item.
class IDBRowValues : public virtual IInterface
{
public:
    virtual int Count() const = 0;
    // Replaces the values by n null ones.
    virtual void SetCount(int n) = 0;
    virtual QVariant GetRowValue(int index) const = 0;
    virtual void SetRowValue(int index, const QVariant& value) = 0;
    virtual void Clear() = 0;
};

// Given by a caller that filters or merges loaded rows: setting skip keeps the row out of the
// collection.
class IDBOnItemAddEvents : public virtual IInterface
{
public:
    virtual void OnItemAdd(IDBEnumerator* collection, IDBRowValues* rowValues, bool& skip) = 0;
};

class TDBRowValuesEnumObject final : public IDBRowValues
{
public:
    TDBRowValuesEnumObject() = default;
    TDBRowValuesEnumObject(const TDBRowValuesEnumObject&) = delete;
    TDBRowValuesEnumObject& operator=(const TDBRowValuesEnumObject&) = delete;

    int Count() const override { return int(fValues.size()); }
    void SetCount(int n) override;
    QVariant GetRowValue(int index) const override;
    void SetRowValue(int index, const QVariant& value) override;
    void Clear() override { SetCount(0); }

private:
    std::vector<QVariant> fValues;
};

// An in-memory copy of a query's result: one field per column (name and field type), one record
// per row, positioned on its first record.
class TDBMemoryDataSet final
{
public:
    struct TField
    {
        QString Name;
        TFieldType Type = ftUnknown;
        int Size = 0;
    };

    int FieldCount() const { return int(fFields.size()); }
    const TField& Field(int index) const { return fFields.at(size_t(index)); }
    int FieldIndex(const QString& name) const;
    int RecordCount() const { return int(fRows.size()); }
    int RecNo() const { return fRecNo; }
    bool Eof() const { return fRecNo < 0 || fRecNo >= RecordCount(); }
    void First() { fRecNo = fRows.empty() ? -1 : 0; }
    void Next();
    // A value of the current record; null when the name is unknown or there is no current record.
    QVariant FieldByName(const QString& name) const;
    QVariant Value(int record, int field) const;

private:
    friend class TKGDBManager;
    std::vector<TField> fFields;
    std::vector<std::vector<QVariant>> fRows;
    int fRecNo = -1;
};

// Verbose text of the schema update and repair; sender is null.
using TVerboseEvent = std::function<void(void* sender, const QString& message)>;
// The schema version found before an update ran.
using TDBUpdatedEvent = std::function<void(void* sender, int version)>;
// Asked between the steps of a repair and while its tools run; true ends the repair early.
using TStopRequest = std::function<bool()>;

enum class TDBRepairResult
{
    rrFailed,           // nothing usable came back; the file is as it was or gone (see the copy)
    rrRepaired,         // the data came back
    rrNewEmptyDatabase, // the data could not be restored: a new, empty database took its place
    rrInterrupted       // stopped on request; the database is as it was before the repair
};

struct TDBRepairReport
{
    TDBRepairResult Result = TDBRepairResult::rrFailed;
    // The untouched copy of the file as it was found, kept beside it; empty when none was made.
    QString SafetyCopy;
};

class TKGDBManager final
{
public:
    TKGDBManager() = delete;

    // The engine library ("fbembed.dll" in the shared library folder names the product's own copy
    // of the Firebird client library) and the database file.
    static QString GetLibraryNameVar();
    static void SetLibraryNameVar(const QString& value);
    static QString GetDatabaseNameVar();
    static void SetDatabaseNameVar(const QString& value);
    // The time source of the stored dates; the system clock unless a test gives another.
    static void SetClockVar(const IClock* clock);
    // A reader (history, status, a quarantine list) never changes the file: it neither creates,
    // upgrades nor repairs it, a write raises EDBManagerError, and a file this user may read but
    // not write (the machine's database for the product group) is read through a private copy,
    // since the embedded engine opens a file for writing or not at all.
    static void SetReadOnlyVar(bool readOnly);
    static bool GetReadOnlyVar();
    // How long an operation waits for another process to let go of the database before it
    // raises EDBBusy (two minutes unless a test gives another).
    static void SetLockWaitVar(int milliseconds);

    // The product's own names: the shared library folder + "fbembed.dll"; the database root's
    // programs keep (MachineDatabaseName: the common data folder + "Keel Guard/kgdb.fdb") or, for
    // everybody else, the user's own (the user data folder + "Keel Guard/kgdb.fdb"), since only
    // root writes the machine's.
    static QString DefaultLibraryName();
    static QString DefaultDatabaseName();
    static QString MachineDatabaseName();

    // Brings the schema to the current version; true only when an upgrade ran and completed.
    static bool UpdateDatabase(const TVerboseEvent& onVerbose = {}, const TDBUpdatedEvent& onUpdated = {},
                               TDateTime installDate = 0);
    // Mends, backs up and restores a damaged file; true when a usable file is back (the data or,
    // when it could not be restored, a new empty database).
    static bool RepairDatabase(const TVerboseEvent& onVerbose = {});
    // The same, telling which: the file is replaced only by a restored copy that reads back, the
    // copy kept beside it is never overwritten, and a stop request leaves the database as it was.
    static TDBRepairReport RepairDatabaseReport(const TVerboseEvent& onVerbose = {},
                                                const TStopRequest& stopRequested = {});
    // What stands at a database path when it is not a regular file ("a FIFO", "a directory",
    // "a link"...); empty for a regular file or nothing at all.
    static QString NonDatabaseFileKind(const QString& path);
    // Reads every table of the schema without changing anything; raises EDBDamaged (naming the
    // file, the engine's reason and how to repair it) when the file is damaged, EDBBusy when it
    // stays held. A missing file is no fault.
    static void CheckDatabase();
    // Whether an error of the engine says the file itself is damaged, as opposed to held,
    // unreachable or shut down: only such a file is ever repaired.
    static bool IsDamage(const std::exception& error);
    // The program that writes opens the database through this: the schema brought up to date
    // and, when the file is damaged, repaired; onRepair is told what the repair did.
    static void OpenForWriting(const std::function<void(const QString& message)>& onRepair = {});

    // Keep the shared connection open across several operations. Each BeginUpdate holds the
    // process lock until its EndUpdate, which the same thread calls.
    static void BeginUpdate();
    static void EndUpdate();
    static void ResetUpdate();
    static bool Updating();

    // Rows loaded, or -1 when the lock or the connection was not obtained. progress may offer
    // IDBEnumeratorProgress and onItemAdd IDBOnItemAddEvents; both are optional.
    static int LoadCollection(IInterface* collection, bool autoClearCollection,
                              IInterface* progress = nullptr, IInterface* onItemAdd = nullptr);
    // Rows inserted, or -1 when the lock or the connection was not obtained.
    static int SaveCollection(IInterface* collection, const QString& customData, bool autoClearTable,
                              IInterface* progress = nullptr);
    static void DeleteCollectionItem(IInterface* collection, const QVariant& itemKeyValue);
    static void EmptyCollectionStorage(IInterface* collection);
    static bool ResetHistory(IInterface* collection);
    static void RebuildIndexes();

    // Statistics rows ("CurrentStats", "LifeTimeStats") and the two capped history tables.
    static void LoadStats(IAV2StatisticsInterface* stats);
    static bool UpdateStats(IAV2StatisticsInterface* stats);
    static bool UpdateOnAccessStats(IAV2StatisticsInterface* stats);
    static bool UpdateEmailStats(IAV2StatisticsInterface* stats);
    static bool InsertStats(IAV2StatisticsInterface* stats);
    static bool InsertOnAccessStats(IAV2StatisticsInterface* stats);
    static bool InsertEmailStats(IAV2StatisticsInterface* stats);
    static bool ResetStats(const QString& table);
    static bool ResetEmailStats(const QString& table);
    static bool InsertFSHistory(IAV2StatisticsInterface* stats);
    static bool InsertDefsHistory(TDateTime dateUpdated);
    static std::unique_ptr<TDBMemoryDataSet> FSHistoryGetList();
    static std::unique_ptr<TDBMemoryDataSet> DefsHistoryGetList();

    // Any stored table (quoted name) as an in-memory data set, for the admin tool; empty on failure.
    static std::unique_ptr<TDBMemoryDataSet> SelectTable(const QString& table);

    // The name of the named mutex that serialises the database between processes.
    static QString LockName();

private:
    class TOperation;
    static bool UpdateCounters(IAV2StatisticsInterface* stats, int kind);
    static bool InsertCounters(IAV2StatisticsInterface* stats, int kind);
    static bool ResetCounters(const QString& table, bool email);
    static bool InsertHistory(const QString& table, const QString& key, const QVariantList& values);
    static std::unique_ptr<TDBMemoryDataSet> ReadList(const QString& sql);
};
