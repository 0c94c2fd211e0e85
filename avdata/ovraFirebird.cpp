/*
 * Wraps the Firebird client API for the rest of the program: a process-wide master interface
 * loaded once under a lock, and attachments, transactions, prepared statements, cursors and blobs.
 * Each wrapper gives its engine handle back when destroyed: it detaches, rolls back, frees or
 * closes it. Before the engine first starts, the process removes lock folders that dead holders
 * abandoned. It then makes and flock-holds its own lock folder and points FIREBIRD_LOCK at it.
 * Engine calls go through a short-lived TStatus that turns errors into EFbError, carrying the
 * message and the gds codes. A statement turns :name markers into ?, binds QVariants into the
 * input message by the engine's metadata, and a cursor decodes each fetched row back into
 * QVariants, with dates as TDateTime days.
 */
#include "avdata/ovraFirebird.h"

#include "platform/FolderTrust.h"
#include "platform/PlatformRoot.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>

#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <firebird/Interface.h>
#include <ibase.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Firebird;

namespace kg::fb {

namespace {

// Modified Julian day of 1899-12-30, the origin of TDateTime; the engine counts from 1858-11-17.
constexpr int kDateTimeOriginMjd = 15018;
// A day has 86400 × 10000 engine time units, so half a day is 432000000 units.
constexpr double kTimeUnitsPerDay = 864000000.0; // 1/10000 s
// Chunk size for blob transfer: the size of ReadBlob's stack buffer and of WriteBlob's largest
// putSegment.
constexpr unsigned kMaxSegment = 32765;

// A folder of an engine whose holder died is left alone this long after its last change: its
// maker locks a new folder a moment after making it.
constexpr time_t cAbandonedAfterSeconds = 10;

// Guards gClientLibrary, gMaster and gProcessLockFolder; Master and SetClientLibrary both take it,
// so the master is loaded at most once.
QMutex gLibraryLock;
// Set by SetClientLibrary and heeded only by the first load of the master.
QString gClientLibrary;
// Chosen by LoadMaster and handed to the engine through FIREBIRD_LOCK; empty until Master first
// runs.
QString gProcessLockFolder;
// Created lazily by Master and kept for the life of the process.
IMaster* gMaster = nullptr;

using TGetMaster = IMaster* (*)();

// Walks a status vector of kind-and-argument entries up to isc_arg_end and keeps only the gds
// error codes. A cstring entry carries two words (length and pointer), so it skips two; every
// other kind is taken to carry one word. A null vector gives an empty list.
std::vector<long> StatusCodes(const ISC_STATUS* vector)
{
    std::vector<long> codes;
    if (!vector)
        return codes;
    for (const ISC_STATUS* p = vector; *p != isc_arg_end;) {
        const ISC_STATUS kind = *p++;
        switch (kind) {
        case isc_arg_gds:
            codes.push_back(long(*p++));
            break;
        case isc_arg_cstring:
            p += 2;
            break;
        default:
            ++p;
            break;
        }
    }
    return codes;
}

// The formatter gets one byte less than the buffer, so the zero-filled last byte keeps the text
// terminated; the trimmed message and the gds codes travel together in EFbError.
[[noreturn]] void Raise(IStatus* status)
{
    char text[1024] = {0};
    Master()->getUtilInterface()->formatStatus(text, sizeof(text) - 1, status);
    EFbError error(QString::fromLocal8Bit(text).trimmed(), StatusCodes(status->getErrors()));
    throw error;
}

// A status object per call site; raises EFbError when the engine reports an error.
class TStatus final
{
public:
    // Takes a fresh status from the master and wraps it; the destructor disposes of it, which is
    // why copying is forbidden.
    TStatus() : fStatus(Master()->getStatus()), fWrapper(fStatus) {}
    ~TStatus() { fStatus->dispose(); }
    TStatus(const TStatus&) = delete;
    TStatus& operator=(const TStatus&) = delete;

    // Overloads unary & so that calls written as f(&status, ...) receive the wrapper the engine
    // API expects; the real address of a TStatus therefore needs std::addressof.
    CheckStatusWrapper* operator&() { return &fWrapper; }
    // Raises only when errors were recorded; warnings pass.
    void Check()
    {
        if (fWrapper.getState() & IStatus::STATE_ERRORS)
            Raise(fStatus);
    }
    // Lets cleanup paths test for an error without throwing, so they can release a handle before
    // calling Check.
    bool Failed() const { return fStatus->getState() & IStatus::STATE_ERRORS; }
    void Clear() { fWrapper.init(); }

private:
    IStatus* fStatus;
    CheckStatusWrapper fWrapper;
};

// The names in an open folder, without "." and "..".
std::vector<std::string> FolderEntries(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it gets, and closedir closes it, so the listing runs on
    // a duplicate and the caller's descriptor stays open.
    const int listing = ::dup(folder); // closedir closes it
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes what an engine left in its lock folder (plain files only), relative to the open folder so
// that a name swapped meanwhile for a link never leads elsewhere.
void EmptyFolder(int folder)
{
    // With no flags, unlinkat refuses subfolders, so only files and links go; failures are
    // ignored, and a later rmdir of a folder that is not empty then fails in turn.
    for (const std::string& name : FolderEntries(folder))
        ::unlinkat(folder, name.c_str(), 0);
}

// "<pid>-XXXXXX", the names TEngineLockFolder gives.
bool IsEngineFolderName(const std::string& name)
{
    // Needs at least one digit before the first dash, only digits there, and exactly six
    // characters after it. For example, "4711-a1B2c3" passes, while "-abcdef" and "4711-abc" fail.
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || name.size() != dash + 7)
        return false;
    for (size_t i = 0; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// The user's own folder of lock folders, kept to the user alone; true when it can be used.
bool PrepareOwnLockBase(const QString& folder)
{
    if (!kg::platform::EnsureFolder(folder, 0700))
        return false;
    const QByteArray native = QFile::encodeName(folder);
    struct stat info
    {
    };
    // lstat does not follow links, so a link put in the folder's place is refused; the folder must
    // also be owned by the effective user.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    ::chmod(native.constData(), 0700);
    // AT_EACCESS tests with the effective ids whether the folder can be written and entered, which
    // creating lock folders inside it needs.
    return ::faccessat(AT_FDCWD, native.constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Runs once, under gLibraryLock, from Master. The engine's environment is set before any client
// library is loaded. Then it tries the configured library, then libfbclient.so in that library's
// folder, and finally the client linked into the program.
IMaster* LoadMaster()
{
    // The lock folder is fixed before the engine starts; it has none of another process's state
    // that a process killed inside the engine could have left held.
    RemoveAbandonedLockFolders();
    // Made once and never deleted, so its flock holds the folder until the process ends. If it
    // could not be made, its Path is empty and the shared base folder is used instead.
    static TEngineLockFolder* const own = new TEngineLockFolder; // for the life of the process
    gProcessLockFolder = own->Path().isEmpty() ? LockFolder() : own->Path();
    qputenv("FIREBIRD_LOCK", QFile::encodeName(gProcessLockFolder));
    // With a private root, the engine's temp files go to the platform temp folder, made
    // world-writable with the sticky bit (01777).
    if (kg::platform::HasPrivateRoot()) {
        const QString temp = kg::platform::TempFolder();
        kg::platform::EnsureFolder(temp, 01777);
        qputenv("FIREBIRD_TMP", QFile::encodeName(temp));
    }

    QStringList candidates;
    if (!gClientLibrary.isEmpty()) {
        candidates << gClientLibrary;
        // A candidate that does not exist is skipped, so a configured path that is missing still
        // lets libfbclient.so beside it be tried.
        candidates << QFileInfo(gClientLibrary).absolutePath() + QStringLiteral("/libfbclient.so");
    }
    for (const QString& candidate : candidates) {
        if (!QFileInfo::exists(candidate))
            continue;
        QLibrary library(candidate);
        // Resolves all symbols at load time, so a library with unresolved symbols fails here
        // rather than later inside the engine.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (auto getMaster = reinterpret_cast<TGetMaster>(library.resolve("fb_get_master_interface")))
            return getMaster(); // the library stays loaded for the life of the process
    }
    // Used when no candidate exists or none exports the entry point.
    return fb_get_master_interface();
}

// Errors from all the getters collect in one status and are raised once at the end. The type's low
// bit, which marks a nullable column, is cleared, so a nullable SQL_VARYING compares equal to
// SQL_VARYING.
TFbColumn DescribeColumn(IMessageMetadata* meta, unsigned index)
{
    TStatus status;
    TFbColumn column;
    column.Name = QString::fromUtf8(meta->getField(&status, index));
    column.Relation = QString::fromUtf8(meta->getRelation(&status, index));
    column.Alias = QString::fromUtf8(meta->getAlias(&status, index));
    column.Type = meta->getType(&status, index) & ~1u;
    column.SubType = meta->getSubType(&status, index);
    column.Scale = meta->getScale(&status, index);
    column.Length = meta->getLength(&status, index);
    column.CharSet = meta->getCharSet(&status, index);
    status.Check();
    return column;
}

// Dates and date-times go through DateTimeFromQDateTime, a bare date at its start of day. A bare
// time becomes a fraction of a day: 06:00 gives 21600000 / 86400000 = 0.25. Anything else is read
// as a number of days.
TDateTime VariantToDateTime(const QVariant& value)
{
    if (value.typeId() == QMetaType::QDateTime)
        return DateTimeFromQDateTime(value.toDateTime());
    if (value.typeId() == QMetaType::QDate)
        return DateTimeFromQDateTime(value.toDate().startOfDay());
    if (value.typeId() == QMetaType::QTime)
        return value.toTime().msecsSinceStartOfDay() / 86400000.0;
    return value.toDouble();
}

// Byte arrays pass unchanged; everything else is sent as UTF-8 text.
QByteArray VariantToBytes(const QVariant& value)
{
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    return value.toString().toUtf8();
}

// memcpy writes at any offset the engine's metadata gives, without alignment or aliasing concerns.
template <typename T> void Store(unsigned char* at, T value)
{
    std::memcpy(at, &value, sizeof(T));
}

template <typename T> T Load(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

} // namespace

// Keeps the gds codes so that callers can ask, through Has, whether a particular engine error
// occurred.
EFbError::EFbError(const QString& message, std::vector<long> codes)
    : std::runtime_error(message.toStdString()), fCodes(std::move(codes))
{
}

// A linear search: true when any recorded code equals the one asked for.
bool EFbError::Has(long code) const
{
    for (long c : fCodes)
        if (c == code)
            return true;
    return false;
}

// Takes effect only before the first Master call; once the master exists, a new path is silently
// ignored.
void SetClientLibrary(const QString& path)
{
    QMutexLocker lock(&gLibraryLock);
    if (!gMaster)
        gClientLibrary = path;
}

// LoadMaster runs while this holds the non-recursive QMutex, so nothing it calls may call Master
// or SetClientLibrary.
IMaster* Master()
{
    QMutexLocker lock(&gLibraryLock);
    if (!gMaster)
        gMaster = LoadMaster();
    return gMaster;
}

const char* ProductGroupName()
{
    return "keelguard";
}

QString LockFolder()
{
    // A lock file there is created, chmod-ed and truncated by the engine through its name, so
    // nobody else may be able to put anything in its place: root's engines use a folder only
    // root may write, in a folder nobody else may write (made by the package; on tmpfs, so that
    // what killed engines leave there is gone after a restart); everybody else's use a folder
    // of their own. A folder set up with the wrong owner or mode is refused with a notice.
    if (::geteuid() == 0) {
        const QString machine =
            kg::platform::MachinePath(QStringLiteral("/run/keelguard/firebird-lock/root"));
        kg::platform::TSharedFolder folder{machine, 0700, 0700};
        folder.ownerOnly = true;
        if (kg::platform::EnsureSharedFolder(folder))
            return machine;
    }
    // Non-root users, and root when the machine folder cannot be set up, get a folder under their
    // data home. PrepareOwnLockBase's answer is ignored: the path is returned either way, and
    // folder creation inside it fails later if it cannot be used.
    const QString own = kg::platform::DataHome() + QStringLiteral("/keelguard/firebird-lock");
    PrepareOwnLockBase(own);
    return own;
}

// Calls Master first so that the folder has been chosen, then reads it under the lock. Master has
// already released the lock before this takes it again.
QString ProcessLockFolder()
{
    Master();
    QMutexLocker lock(&gLibraryLock);
    return gProcessLockFolder;
}

// Makes "<pid>-XXXXXX" under LockFolder with mkdtemp, which gives a unique name and mode 0700. It
// holds an exclusive flock on the folder for its lifetime; RemoveAbandonedLockFolders in other
// processes tests that lock to tell whether the holder lives. On any failure the folder is gone
// and Path stays empty.
TEngineLockFolder::TEngineLockFolder()
{
    QByteArray path =
        QFile::encodeName(LockFolder()) + '/' + QByteArray::number(qint64(::getpid())) + "-XXXXXX";
    if (!::mkdtemp(path.data()))
        return;
    // O_NOFOLLOW refuses a link swapped in after mkdtemp, and O_CLOEXEC keeps child processes from
    // inheriting the descriptor, and with it the lock.
    const int hold = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An unlocked folder would look abandoned to other processes, so it is removed rather than
    // used.
    if (hold < 0 || ::flock(hold, LOCK_EX) != 0) {
        if (hold >= 0)
            ::close(hold);
        ::rmdir(path.constData());
        return;
    }
    // Its files are this process's alone (mkdir passes on the set-group-id bit of the group's folder).
    ::fchmod(hold, 0700);
    fHold = hold;
    fPath = QFile::decodeName(path);
}

TEngineLockFolder::~TEngineLockFolder()
{
    // Empties and removes the folder while still holding its lock, so no cleaner can take it
    // meanwhile; closing the descriptor last drops the lock.
    if (fHold < 0)
        return;
    EmptyFolder(fHold);
    ::rmdir(QFile::encodeName(fPath).constData());
    ::close(fHold);
}

// Returns how many folders were removed, or 0 when the base cannot be opened. A folder qualifies
// only if its name has the engine form, it is a real folder owned by this user, and it is
// unchanged for cAbandonedAfterSeconds. Its flock must also be takeable without waiting, which
// means no live process holds it.
int RemoveAbandonedLockFolders()
{
    const int base =
        ::open(QFile::encodeName(LockFolder()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0)
        return 0;
    int removed = 0;
    const time_t now = ::time(nullptr);
    for (const std::string& name : FolderEntries(base)) {
        if (!IsEngineFolderName(name))
            continue;
        // Opened relative to the base with O_NOFOLLOW, so a link named like an engine folder is
        // skipped.
        const int folder = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat info
        {
        };
        // Its holder keeps the lock until it ends; only the owner clears a folder away.
        if (::fstat(folder, &info) == 0 && info.st_uid == ::geteuid() &&
            now - info.st_mtime >= cAbandonedAfterSeconds && ::flock(folder, LOCK_EX | LOCK_NB) == 0) {
            EmptyFolder(folder);
            // The lock is still held through the folder's descriptor while the emptied folder is
            // removed by name, and is dropped by the close below.
            if (::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0)
                ++removed;
        }
        ::close(folder);
    }
    ::close(base);
    return removed;
}

QString ConvertNamedParameters(const QString& sql, QStringList* names)
{
    QString out;
    out.reserve(sql.size());
    QStringList found;
    const int n = sql.size();
    auto isNameChar = [](QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; };
    int i = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            // A doubled quote inside stays part of the literal or identifier.
            int j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    // Inside a quote, a doubled quote such as the one in 'it''s' is skipped as a
                    // pair, and the scan continues.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unterminated quote runs to the end of the text, which is copied as it is.
            const int end = qMin(j + 1, n);
            out += QStringView(sql).mid(i, end - i);
            i = end;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            // The comment stops before the newline, which the next pass copies as an ordinary
            // character; without a newline it runs to the end.
            int j = sql.indexOf(u'\n', i);
            j = j < 0 ? n : j;
            out += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            int j = sql.indexOf(QStringLiteral("*/"), i + 2);
            // An unterminated block comment takes the rest of the text.
            j = j < 0 ? n : j + 2;
            out += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u':' && i + 1 < n && isNameChar(sql[i + 1])) {
            int j = i + 1;
            while (j < n && isNameChar(sql[j]))
                ++j;
            found << sql.mid(i + 1, j - i - 1);
            out += u'?';
            i = j;
        } else if (c == u'?') {
            found << QString();
            out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    if (names)
        *names = found;
    return out;
}

// Splits the value into whole days, truncated toward zero, and the absolute fraction, rounded to
// engine units. A fraction that rounds up to a full day carries into the date, away from zero. For
// example, 1.75 gives days 1 and units 648000000, so the date is 1 + 15018 = 15019.
void EncodeTimestamp(TDateTime value, int* date, unsigned* time)
{
    double days = std::trunc(value);
    double units = std::round(std::fabs(value - days) * kTimeUnitsPerDay);
    if (units >= kTimeUnitsPerDay) {
        units = 0;
        days += value < 0 ? -1 : 1;
    }
    *date = int(days) + kDateTimeOriginMjd;
    *time = unsigned(units);
}

// Reverses EncodeTimestamp. Date 15019 with 648000000 units gives 1.75. Before the origin the
// fraction is subtracted, matching the absolute fraction Encode stores: date 15017 with 216000000
// units gives -1.25.
TDateTime DecodeTimestamp(int date, unsigned time)
{
    const double days = date - kDateTimeOriginMjd;
    const double fraction = time / kTimeUnitsPerDay;
    return days < 0 ? days - fraction : days + fraction;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Builds the parameter block from the user, password and connection character set; page size,
// dialect and default character set are added only when creating. The local guard disposes of the
// builder on every path, including exceptions thrown by Check. The dispatcher is released before
// the attach result is checked.
std::unique_ptr<TFbAttachment> Open(const TFbConnectParams& params, bool create, int pageSize,
                                    TFbAttachment* (*make)(IAttachment*))
{
    IMaster* master = Master();
    TStatus status;
    IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    status.Check();
    struct TDispose
    {
        IXpbBuilder* b;
        ~TDispose() { b->dispose(); }
    } disposer{dpb};
    dpb->insertString(&status, isc_dpb_user_name, params.UserName.toUtf8().constData());
    dpb->insertString(&status, isc_dpb_password, params.Password.toUtf8().constData());
    dpb->insertString(&status, isc_dpb_lc_ctype, params.CharacterSet.toUtf8().constData());
    // Only the in-process engine: a failed local attach must never reach for a TCP listener.
    dpb->insertString(&status, isc_dpb_config, "Providers=Engine12");
    if (create) {
        dpb->insertInt(&status, isc_dpb_page_size, pageSize);
        dpb->insertInt(&status, isc_dpb_sql_dialect, params.Dialect);
        dpb->insertString(&status, isc_dpb_set_db_charset, params.CharacterSet.toUtf8().constData());
    }
    // Errors from all the inserts are raised here at once.
    status.Check();
    IProvider* provider = master->getDispatcher();
    const QByteArray path = QFile::encodeName(params.Database);
    const unsigned length = dpb->getBufferLength(&status);
    const unsigned char* buffer = dpb->getBuffer(&status);
    IAttachment* handle = create ? provider->createDatabase(&status, path.constData(), length, buffer)
                                 : provider->attachDatabase(&status, path.constData(), length, buffer);
    provider->release();
    status.Check();
    return std::unique_ptr<TFbAttachment>(make(handle));
}

} // namespace

std::unique_ptr<TFbAttachment> TFbAttachment::Attach(const TFbConnectParams& params)
{
    return Open(params, false, 0, [](IAttachment* h) { return new TFbAttachment(h); });
}

// pageSize is sent only on this path.
std::unique_ptr<TFbAttachment> TFbAttachment::Create(const TFbConnectParams& params, int pageSize)
{
    return Open(params, true, pageSize, [](IAttachment* h) { return new TFbAttachment(h); });
}

// If detach fails, the reference is released instead, so the handle is not kept and no error
// leaves the destructor.
TFbAttachment::~TFbAttachment()
{
    if (!fHandle)
        return;
    TStatus status;
    fHandle->detach(&status);
    if (status.Failed())
        fHandle->release();
    fHandle = nullptr;
}

// Unlike the destructor, this reports a failed detach by throwing. It first releases and clears
// the handle, so the destructor later does nothing.
void TFbAttachment::Detach()
{
    if (!fHandle)
        return;
    TStatus status;
    fHandle->detach(&status);
    if (status.Failed()) {
        // The handle is gone for us either way; the engine keeps nothing we could retry with.
        fHandle->release();
        fHandle = nullptr;
        status.Check();
    }
    fHandle = nullptr;
}

// ---------------------------------------------------------------------------------------------

TFbTransaction::TFbTransaction(TFbAttachment& attachment, bool readOnly) : fAttachment(attachment)
{
    // Both blocks ask for read committed with record versions and waiting on lock conflicts; they
    // differ only in read or write access.
    const unsigned char writeTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                      isc_tpb_rec_version, isc_tpb_wait};
    const unsigned char readTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_wait};
    TStatus status;
    fHandle = readOnly ? attachment.Handle()->startTransaction(&status, sizeof(readTpb), readTpb)
                       : attachment.Handle()->startTransaction(&status, sizeof(writeTpb), writeTpb);
    status.Check();
}

TFbTransaction::~TFbTransaction()
{
    // A transaction still active at destruction is rolled back, never committed, and errors are
    // swallowed.
    if (!fHandle)
        return;
    TStatus status;
    fHandle->rollback(&status);
    if (status.Failed())
        fHandle->release();
    fHandle = nullptr;
}

void TFbTransaction::Commit()
{
    // A successful commit clears the handle, so a second Commit throws. A failed commit throws
    // with the handle kept, and the destructor later rolls it back.
    if (!fHandle)
        throw EFbError(QStringLiteral("The transaction is not active"));
    TStatus status;
    fHandle->commit(&status);
    status.Check();
    fHandle = nullptr;
}

// Commits but keeps the same handle open, so further statements and a later Commit or Rollback
// still work.
void TFbTransaction::CommitRetaining()
{
    if (!fHandle)
        throw EFbError(QStringLiteral("The transaction is not active"));
    TStatus status;
    fHandle->commitRetaining(&status);
    status.Check();
}

void TFbTransaction::Rollback()
{
    // Does nothing on an inactive transaction. On failure the handle is released and cleared
    // before the error is raised, which leaves nothing for the destructor.
    if (!fHandle)
        return;
    TStatus status;
    fHandle->rollback(&status);
    if (status.Failed())
        fHandle->release();
    fHandle = nullptr;
    status.Check();
}

// ---------------------------------------------------------------------------------------------

TFbStatement::TFbStatement(TFbTransaction& transaction, const QString& sql) : fTransaction(transaction)
{
    // fParamNames gets one entry per marker, in order, empty for a plain ?.
    QString converted = ConvertNamedParameters(sql, &fParamNames).trimmed();
    // Scripts end statements with a semicolon; a single statement sent to the engine must not.
    while (converted.endsWith(u';'))
        converted = converted.chopped(1).trimmed();
    const QByteArray text = converted.toUtf8();
    TStatus status;
    // The statement is prepared in this transaction with its metadata prefetched, so the calls
    // below can read input metadata at once.
    fHandle = transaction.Attachment().Handle()->prepare(&status, transaction.Handle(), text.size(),
                                                         text.constData(), SQL_DIALECT_V6,
                                                         IStatement::PREPARE_PREFETCH_METADATA);
    status.Check();
    fInputMeta = fHandle->getInputMetadata(&status);
    if (status.Failed()) {
        fHandle->release();
        status.Check();
    }
    const unsigned count = fInputMeta->getCount(&status);
    if (count != unsigned(fParamNames.size())) {
        // Markers the engine counts differently from ours would bind values to the wrong places.
        fInputMeta->release();
        fHandle->release();
        throw EFbError(QStringLiteral("Parameter markers do not match the statement (%1 of %2)")
                           .arg(fParamNames.size())
                           .arg(count));
    }
    // Gives one value slot per marker and a zeroed input message of the engine's length; FillInput
    // writes into it at the metadata offsets.
    fValues.resize(count);
    fInput.assign(fInputMeta->getMessageLength(&status), 0);
    status.Check();
}

TFbStatement::~TFbStatement()
{
    if (fInputMeta)
        fInputMeta->release();
    // A failed free falls back to releasing the reference, so no error leaves the destructor.
    if (fHandle) {
        TStatus status;
        fHandle->free(&status);
        if (status.Failed())
            fHandle->release();
    }
}

// Matches case-insensitively and fills every matching slot, so ":id" used twice sets both markers.
// Returns false when no marker has the name. Plain ? markers have empty names, so an empty name
// sets all of them.
bool TFbStatement::SetParam(const QString& name, const QVariant& value)
{
    bool found = false;
    for (int i = 0; i < fParamNames.size(); ++i) {
        if (fParamNames[i].compare(name, Qt::CaseInsensitive) == 0) {
            fValues[size_t(i)] = value;
            found = true;
        }
    }
    return found;
}

// The index counts all markers, named and ?, from 0 in text order.
void TFbStatement::SetParam(int index, const QVariant& value)
{
    if (index < 0 || size_t(index) >= fValues.size())
        throw EFbError(QStringLiteral("Parameter index out of range (%1)").arg(index));
    fValues[size_t(index)] = value;
}

// An invalid QVariant is sent as NULL by FillInput.
void TFbStatement::ClearParams()
{
    for (QVariant& value : fValues)
        value = QVariant();
}

// Runs before each Execute or Open. Each slot is written by the engine's type, offset, null
// offset, length and scale for that marker. A null or invalid QVariant sets the indicator to -1
// and leaves the data bytes untouched.
void TFbStatement::FillInput()
{
    TStatus status;
    unsigned char* base = fInput.data();
    for (unsigned i = 0; i < fValues.size(); ++i) {
        const QVariant& value = fValues[i];
        const unsigned type = fInputMeta->getType(&status, i) & ~1u;
        const unsigned offset = fInputMeta->getOffset(&status, i);
        const unsigned nullOffset = fInputMeta->getNullOffset(&status, i);
        const unsigned length = fInputMeta->getLength(&status, i);
        const int scale = fInputMeta->getScale(&status, i);
        status.Check();
        const bool isNull = value.isNull() || !value.isValid();
        Store<ISC_SHORT>(base + nullOffset, isNull ? -1 : 0);
        if (isNull)
            continue;
        unsigned char* at = base + offset;
        // For a negative scale the value is multiplied by 10^-scale and rounded, so 1.5 at scale
        // -2 is stored as 150. Otherwise a bool becomes 0 or 1 and other values convert straight
        // to integers.
        auto scaled = [&]() -> qint64 {
            if (scale < 0)
                return qint64(std::llround(value.toDouble() * std::pow(10.0, -scale)));
            return value.typeId() == QMetaType::Bool ? qint64(value.toBool()) : value.toLongLong();
        };
        switch (type) {
        case SQL_VARYING:
        case SQL_TEXT: {
            const QByteArray bytes = VariantToBytes(value);
            // The limit is checked in bytes after UTF-8 encoding; the message names the parameter,
            // which is empty for a ?.
            if (unsigned(bytes.size()) > length)
                throw EFbError(QStringLiteral("String too long for parameter %1 (%2 bytes, at most %3)")
                                   .arg(fParamNames.value(int(i)))
                                   .arg(bytes.size())
                                   .arg(length));
            // VARYING stores a two-byte length and then the bytes. TEXT is space-padded to its
            // full length, so "ab" in a length of 5 becomes "ab   ".
            if (type == SQL_VARYING) {
                Store<ISC_USHORT>(at, ISC_USHORT(bytes.size()));
                std::memcpy(at + sizeof(ISC_USHORT), bytes.constData(), size_t(bytes.size()));
            } else {
                std::memset(at, ' ', length);
                std::memcpy(at, bytes.constData(), size_t(bytes.size()));
            }
            break;
        }
        case SQL_SHORT:
            Store<ISC_SHORT>(at, ISC_SHORT(scaled()));
            break;
        case SQL_LONG:
            Store<ISC_LONG>(at, ISC_LONG(scaled()));
            break;
        case SQL_INT64:
            Store<ISC_INT64>(at, ISC_INT64(scaled()));
            break;
        case SQL_FLOAT:
            Store<float>(at, float(value.toDouble()));
            break;
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            Store<double>(at, value.toDouble());
            break;
        case SQL_BOOLEAN:
            Store<FB_BOOLEAN>(at, value.toBool() ? FB_TRUE : FB_FALSE);
            break;
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME: {
            int date = 0;
            unsigned time = 0;
            EncodeTimestamp(VariantToDateTime(value), &date, &time);
            // All three types share one encoding: DATE keeps only the day number and TIME only the
            // units within the day.
            if (type == SQL_TIMESTAMP) {
                Store<ISC_DATE>(at, date);
                Store<ISC_TIME>(at + sizeof(ISC_DATE), time);
            } else if (type == SQL_TYPE_DATE) {
                Store<ISC_DATE>(at, date);
            } else {
                Store<ISC_TIME>(at, time);
            }
            break;
        }
        case SQL_BLOB: {
            // The bytes are first written as a new blob in this statement's transaction; only its
            // id goes into the message.
            ISC_QUAD id;
            WriteBlob(fTransaction, VariantToBytes(value), &id);
            Store<ISC_QUAD>(at, id);
            break;
        }
        case SQL_NULL:
            break;
        default:
            throw EFbError(QStringLiteral("Parameter type %1 is not supported").arg(type));
        }
    }
}

quint64 TFbStatement::Execute()
{
    // Binds the current values, runs the statement once with no output message, and returns the
    // engine's count of affected records.
    FillInput();
    TStatus status;
    ITransaction* tra = fTransaction.Handle();
    fHandle->execute(&status, tra, fInputMeta, fInput.data(), nullptr, nullptr);
    status.Check();
    const quint64 affected = fHandle->getAffectedRecords(&status);
    status.Check();
    return affected;
}

std::unique_ptr<TFbCursor> TFbStatement::Open()
{
    FillInput();
    TStatus status;
    IMessageMetadata* out = fHandle->getOutputMetadata(&status);
    status.Check();
    // The cursor takes over both the result set and the metadata and releases them itself. If
    // opening fails, the metadata is released here before raising.
    IResultSet* rs = fHandle->openCursor(&status, fTransaction.Handle(), fInputMeta, fInput.data(), out, 0);
    if (status.Failed()) {
        out->release();
        status.Check();
    }
    return std::unique_ptr<TFbCursor>(new TFbCursor(fTransaction, rs, out));
}

std::vector<TFbColumn> TFbStatement::Columns() const
{
    TStatus status;
    IMessageMetadata* out = fHandle->getOutputMetadata(&status);
    status.Check();
    std::vector<TFbColumn> columns;
    const unsigned count = out->getCount(&status);
    for (unsigned i = 0; i < count; ++i)
        columns.push_back(DescribeColumn(out, i));
    out->release();
    return columns;
}

// ---------------------------------------------------------------------------------------------

TFbCursor::TFbCursor(TFbTransaction& transaction, IResultSet* handle, IMessageMetadata* meta)
    : fTransaction(transaction), fHandle(handle), fMeta(meta)
{
    // Each column's description, data offset and null offset are cached once, so reading a value
    // is just a lookup in fBuffer, which holds one whole output row.
    TStatus status;
    const unsigned count = meta->getCount(&status);
    for (unsigned i = 0; i < count; ++i) {
        fColumns.push_back(DescribeColumn(meta, i));
        fOffsets.push_back(meta->getOffset(&status, i));
        fNullOffsets.push_back(meta->getNullOffset(&status, i));
    }
    fBuffer.assign(meta->getMessageLength(&status), 0);
    status.Check();
}

TFbCursor::~TFbCursor()
{
    // A failed close falls back to releasing the reference; the metadata is released either way.
    if (fHandle) {
        TStatus status;
        fHandle->close(&status);
        if (status.Failed())
            fHandle->release();
    }
    if (fMeta)
        fMeta->release();
}

bool TFbCursor::Fetch()
{
    // Overwrites fBuffer with the next row. It returns false when no row is left and throws on an
    // error.
    TStatus status;
    const int result = fHandle->fetchNext(&status, fBuffer.data());
    status.Check();
    return result == IStatus::RESULT_OK;
}

int TFbCursor::IndexOf(const QString& alias) const
{
    // Exact, case-sensitive match on the alias; the first of several equal aliases wins, and -1
    // means none matched.
    for (size_t i = 0; i < fColumns.size(); ++i)
        if (fColumns[i].Alias == alias)
            return int(i);
    return -1;
}

const unsigned char* TFbCursor::Data(int index) const
{
    if (index < 0 || size_t(index) >= fColumns.size())
        throw EFbError(QStringLiteral("Column index out of range (%1)").arg(index));
    // Points into the current row, so the pointer is valid only until the next Fetch.
    return fBuffer.data() + fOffsets[size_t(index)];
}

bool TFbCursor::IsNull(int index) const
{
    // Called only for its range check, so a bad index throws before any null offset is read.
    Data(index);
    // A nonzero indicator means NULL.
    return Load<ISC_SHORT>(fBuffer.data() + fNullOffsets[size_t(index)]) != 0;
}

// NULL gives an empty array. VARYING returns exactly its stored length, and TEXT returns its
// declared length, padding included. A blob is read whole, and other types go through Value as
// text.
QByteArray TFbCursor::AsBytes(int index) const
{
    if (IsNull(index))
        return QByteArray();
    const TFbColumn& column = fColumns[size_t(index)];
    const unsigned char* at = Data(index);
    switch (column.Type) {
    case SQL_VARYING:
        return QByteArray(reinterpret_cast<const char*>(at) + sizeof(ISC_USHORT), Load<ISC_USHORT>(at));
    case SQL_TEXT:
        return QByteArray(reinterpret_cast<const char*>(at), int(column.Length));
    case SQL_BLOB:
        return ReadBlob(fTransaction, at);
    default:
        return Value(index).toString().toUtf8();
    }
}

QString TFbCursor::AsString(int index) const
{
    if (IsNull(index))
        return QString();
    const unsigned type = fColumns[size_t(index)].Type;
    // Text and blob bytes are read as UTF-8; other types use QVariant's own string form.
    if (type == SQL_VARYING || type == SQL_TEXT || type == SQL_BLOB)
        return QString::fromUtf8(AsBytes(index));
    return Value(index).toString();
}

qint64 TFbCursor::AsInt64(int index) const
{
    const QVariant value = Value(index);
    // Scaled numerics arrive from Value as doubles and are rounded half away from zero, so 2.5
    // gives 3. NULL gives 0 because an invalid QVariant converts to 0.
    return value.typeId() == QMetaType::Double ? qint64(std::llround(value.toDouble())) : value.toLongLong();
}

double TFbCursor::AsDouble(int index) const
{
    return Value(index).toDouble();
}

TDateTime TFbCursor::AsDateTime(int index) const
{
    // Date and time columns come back from Value as TDateTime days; other numeric columns are read
    // as plain numbers, and NULL as 0.
    return Value(index).toDouble();
}

QVariant TFbCursor::Value(int index) const
{
    if (IsNull(index))
        return QVariant();
    const TFbColumn& column = fColumns[size_t(index)];
    const unsigned char* at = Data(index);
    // A negative scale turns the raw integer into a double, so raw 1235 at scale -2 gives 12.35; a
    // zero scale keeps it an integer.
    auto scaled = [&](qint64 raw) -> QVariant {
        if (column.Scale < 0)
            return double(raw) / std::pow(10.0, -column.Scale);
        return raw;
    };
    switch (column.Type) {
    case SQL_VARYING:
    case SQL_TEXT:
        return QString::fromUtf8(AsBytes(index));
    case SQL_BLOB:
        return AsBytes(index);
    case SQL_SHORT:
        return scaled(Load<ISC_SHORT>(at));
    case SQL_LONG:
        return scaled(Load<ISC_LONG>(at));
    case SQL_INT64:
        return scaled(Load<ISC_INT64>(at));
    case SQL_FLOAT:
        return double(Load<float>(at));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return Load<double>(at);
    case SQL_BOOLEAN:
        return Load<FB_BOOLEAN>(at) != FB_FALSE;
    case SQL_TIMESTAMP:
        return DecodeTimestamp(Load<ISC_DATE>(at), Load<ISC_TIME>(at + sizeof(ISC_DATE)));
    case SQL_TYPE_DATE:
        return DecodeTimestamp(Load<ISC_DATE>(at), 0);
    case SQL_TYPE_TIME:
        // A TIME is decoded at the origin day, so only the day fraction remains: 216000000 units
        // give 0.25.
        return DecodeTimestamp(kDateTimeOriginMjd, Load<ISC_TIME>(at));
    default:
        return QVariant();
    }
}

// ---------------------------------------------------------------------------------------------

QByteArray ReadBlob(TFbTransaction& transaction, const void* blobId)
{
    ISC_QUAD id;
    // Copies the id out of the row buffer, which need not be aligned for ISC_QUAD.
    std::memcpy(&id, blobId, sizeof(id));
    TStatus status;
    IBlob* blob = transaction.Attachment().Handle()->openBlob(&status, transaction.Handle(), &id, 0, nullptr);
    status.Check();
    QByteArray data;
    char chunk[kMaxSegment];
    // Full and partial segments are both appended; any other result, end of blob included, stops
    // the loop.
    for (;;) {
        unsigned got = 0;
        const int result = blob->getSegment(&status, sizeof(chunk), chunk, &got);
        if (result != IStatus::RESULT_OK && result != IStatus::RESULT_SEGMENT)
            break;
        data.append(chunk, int(got));
    }
    // A read error releases the blob and raises. Otherwise the blob is closed, with release as the
    // fallback if closing fails.
    const bool failed = status.Failed();
    if (failed) {
        blob->release();
        status.Check();
    }
    blob->close(&status);
    if (status.Failed())
        blob->release();
    return data;
}

void WriteBlob(TFbTransaction& transaction, const QByteArray& data, void* blobId)
{
    ISC_QUAD id;
    TStatus status;
    IBlob* blob =
        transaction.Attachment().Handle()->createBlob(&status, transaction.Handle(), &id, 0, nullptr);
    status.Check();
    // Writes at most kMaxSegment bytes per segment and stops at the first error: 70000 bytes go as
    // 32765, 32765 and 4470. Empty data writes no segment, and an empty blob is closed.
    for (int pos = 0; pos < data.size() && !status.Failed(); pos += int(kMaxSegment))
        blob->putSegment(&status, unsigned(qMin<int>(int(kMaxSegment), data.size() - pos)),
                         data.constData() + pos);
    if (status.Failed()) {
        blob->release();
        status.Check();
    }
    blob->close(&status);
    if (status.Failed()) {
        blob->release();
        status.Check();
    }
    // The id is copied out only after a successful close, so blobId is left untouched whenever
    // this throws.
    std::memcpy(blobId, &id, sizeof(id));
}

} // namespace kg::fb
