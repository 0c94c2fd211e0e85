#pragma once

#include "foundation/ovraDateTime.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <stdexcept>
#include <vector>

// A small RAII layer over Firebird's own object API (firebird/Interface.h). Every object frees
// its engine handle when it goes out of scope, so an exception thrown half-way through a
// database operation never leaks an attachment, a transaction or an open cursor.
//
//   TFbAttachment ──> TFbTransaction ──> TFbStatement ──> TFbCursor
//                                               └── parameters by name (":Name")
//
// The engine runs embedded, in-process. Errors of the engine raise EFbError carrying the
// status vector's codes, so callers can tell "file cannot be opened" from other failures.

namespace Firebird {
class IAttachment;
class IMaster;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
} // namespace Firebird

namespace kg::fb {

class EFbError : public std::runtime_error
{
public:
    explicit EFbError(const QString& message, std::vector<long> codes = {});
    // True when the status vector holds the given engine error code (isc_*).
    bool Has(long code) const;
    const std::vector<long>& Codes() const { return fCodes; }
    QString Message() const { return QString::fromUtf8(what()); }

private:
    std::vector<long> fCodes;
};

// Names the client library to load ("fbembed.dll" of the product maps to a Firebird client
// library file). When the file is absent or cannot be loaded, the system's libfbclient is
// used. Only the first call before any engine use has an effect.
void SetClientLibrary(const QString& path);

// The engine's master interface. The first call gives the process an engine lock folder of its
// own (TEngineLockFolder) before the engine starts.
Firebird::IMaster* Master();

// Where the engines' lock folders live, inside the private root when one is set: for root a
// machine folder cleared at boot that only root may write, all the way up (0700); for everybody
// else (or when root's cannot be used) a folder of the calling user's own (0700).
QString LockFolder();

// The lock folder of this process's engine (its FIREBIRD_LOCK), fixed by the first Master().
QString ProcessLockFolder();

// An engine lock folder for one process, "<LockFolder()>/<pid>-XXXXXX" (0700), held by this object
// and removed with it; a folder whose holder died is removed by the next process that starts an
// engine.
//
// Why each engine has its own: the engine keeps process-wide state (the trace configuration, the
// user-mapping cache) in shared memory in its lock folder, guarded by mutexes that are not robust
// in this build. A process killed while holding one (a repair's gbak stopped mid-restore) left it
// held for good, and every later engine in the same folder waited for it forever. What keeps two
// engines off one database does not need a shared folder: the engine (ServerMode Super) locks the
// database file itself, a lock the kernel drops when its holder dies, and the product's database
// mutex lets one process at a time attach.
class TEngineLockFolder final
{
public:
    TEngineLockFolder();
    ~TEngineLockFolder();
    TEngineLockFolder(const TEngineLockFolder&) = delete;
    TEngineLockFolder& operator=(const TEngineLockFolder&) = delete;

    // Empty when no folder could be made.
    const QString& Path() const { return fPath; }

private:
    QString fPath;
    int fHold = -1;
};

// Removes the engine lock folders in LockFolder() whose holders have ended; answers how many.
int RemoveAbandonedLockFolders();

// Members of this group share the database and its lock files; without the group only the owner
// of a file may open it.
const char* ProductGroupName();

// Replaces each named parameter (":Name") of a statement with the positional marker "?" and
// lists the names in marker order. String literals, quoted identifiers and comments are left
// alone; an existing "?" keeps its place with an empty name.
QString ConvertNamedParameters(const QString& sql, QStringList* names);

struct TFbConnectParams
{
    QString Database;
    QString UserName;
    QString Password;
    QString CharacterSet = QStringLiteral("NONE");
    int Dialect = 3;
};

// One column of a result set or one parameter of a statement.
struct TFbColumn
{
    QString Name;      // the field name in its relation, or the expression's name
    QString Alias;     // the name the select list gives it
    QString Relation;  // the table, when the column comes from one
    unsigned Type = 0; // SQL_* code without the nullable bit
    int SubType = 0;
    int Scale = 0;
    unsigned Length = 0; // bytes
    unsigned CharSet = 0;
};

class TFbAttachment final
{
public:
    // Attaches through the embedded engine only (a failed local attach never tries TCP).
    static std::unique_ptr<TFbAttachment> Attach(const TFbConnectParams& params);
    static std::unique_ptr<TFbAttachment> Create(const TFbConnectParams& params, int pageSize);
    ~TFbAttachment();
    TFbAttachment(const TFbAttachment&) = delete;
    TFbAttachment& operator=(const TFbAttachment&) = delete;

    // Ends the attachment now; the destructor does it quietly otherwise.
    void Detach();
    Firebird::IAttachment* Handle() const { return fHandle; }

private:
    explicit TFbAttachment(Firebird::IAttachment* handle) : fHandle(handle) {}
    Firebird::IAttachment* fHandle = nullptr;
};

class TFbTransaction final
{
public:
    // A read-committed transaction that waits for locks; readOnly for pure readers.
    explicit TFbTransaction(TFbAttachment& attachment, bool readOnly = false);
    ~TFbTransaction(); // rolls back what is still open
    TFbTransaction(const TFbTransaction&) = delete;
    TFbTransaction& operator=(const TFbTransaction&) = delete;

    void Commit();
    void CommitRetaining();
    void Rollback();
    bool Active() const { return fHandle != nullptr; }
    TFbAttachment& Attachment() const { return fAttachment; }
    Firebird::ITransaction* Handle() const { return fHandle; }

private:
    TFbAttachment& fAttachment;
    Firebird::ITransaction* fHandle = nullptr;
};

class TFbCursor;

// A prepared statement with named parameters. Values are converted to the type the engine
// describes for each marker; a null QVariant binds SQL NULL. A double bound to a date or
// time marker is a TDateTime; a QByteArray or QString bound to a blob marker fills a new blob.
class TFbStatement final
{
public:
    TFbStatement(TFbTransaction& transaction, const QString& sql);
    ~TFbStatement();
    TFbStatement(const TFbStatement&) = delete;
    TFbStatement& operator=(const TFbStatement&) = delete;

    int ParamCount() const { return fParamNames.size(); }
    const QStringList& ParamNames() const { return fParamNames; }
    // Binds every marker of that name (case-insensitive); false when there is none.
    bool SetParam(const QString& name, const QVariant& value);
    void SetParam(int index, const QVariant& value);
    void ClearParams();

    // Runs the statement and answers the number of rows it changed.
    quint64 Execute();
    std::unique_ptr<TFbCursor> Open();
    std::vector<TFbColumn> Columns() const;

private:
    void FillInput();

    TFbTransaction& fTransaction;
    Firebird::IStatement* fHandle = nullptr;
    Firebird::IMessageMetadata* fInputMeta = nullptr;
    QStringList fParamNames;
    std::vector<QVariant> fValues;
    std::vector<unsigned char> fInput;
};

// A forward-only cursor. Values are read from the current row by column index.
class TFbCursor final
{
public:
    ~TFbCursor();
    TFbCursor(const TFbCursor&) = delete;
    TFbCursor& operator=(const TFbCursor&) = delete;

    // Moves to the next row; false at the end.
    bool Fetch();
    int ColumnCount() const { return int(fColumns.size()); }
    const std::vector<TFbColumn>& Columns() const { return fColumns; }
    // Index of the column with that alias (case-sensitive), or -1.
    int IndexOf(const QString& alias) const;

    bool IsNull(int index) const;
    QString AsString(int index) const; // text decoded from UTF-8; blobs read whole
    QByteArray AsBytes(int index) const;
    qint64 AsInt64(int index) const;
    double AsDouble(int index) const;
    TDateTime AsDateTime(int index) const;
    // The natural value: text as QString, integers as qint64, dates as TDateTime (double), blobs
    // as QByteArray, null as a null QVariant.
    QVariant Value(int index) const;

private:
    friend class TFbStatement;
    TFbCursor(TFbTransaction& transaction, Firebird::IResultSet* handle, Firebird::IMessageMetadata* meta);
    const unsigned char* Data(int index) const;

    TFbTransaction& fTransaction;
    Firebird::IResultSet* fHandle = nullptr;
    Firebird::IMessageMetadata* fMeta = nullptr;
    std::vector<TFbColumn> fColumns;
    std::vector<unsigned> fOffsets;
    std::vector<unsigned> fNullOffsets;
    std::vector<unsigned char> fBuffer;
};

// Blob contents through a transaction.
QByteArray ReadBlob(TFbTransaction& transaction, const void* blobId);
void WriteBlob(TFbTransaction& transaction, const QByteArray& data, void* blobId);

// Conversions between the product's date-time value and the engine's date and time words.
void EncodeTimestamp(TDateTime value, int* date, unsigned* time);
TDateTime DecodeTimestamp(int date, unsigned time);

} // namespace kg::fb
