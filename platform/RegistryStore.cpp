#include "platform/RegistryStore.h"

#include "platform/FolderTrust.h"
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kg::platform {

namespace {

// Storage layout: every key is a row addressed by its folded (upper-case) full path inside the
// hive, so opening a key is one indexed lookup whatever its depth. Tree roots are rows without a
// parent ("HKLM", "HKU", "HKCC" in the machine hive, "HKCU" in the user hive).
const char* const kSchema = "CREATE TABLE IF NOT EXISTS keys("
                            " id INTEGER PRIMARY KEY,"
                            " parent INTEGER NOT NULL,"
                            " fold TEXT NOT NULL UNIQUE,"
                            " name TEXT NOT NULL);"
                            "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, fold);"
                            "CREATE TABLE IF NOT EXISTS vals("
                            " key INTEGER NOT NULL,"
                            " fold TEXT NOT NULL,"
                            " name TEXT NOT NULL,"
                            " type INTEGER NOT NULL,"
                            " data BLOB NOT NULL,"
                            " UNIQUE(key, fold));";

const QString kTreeMachine = QStringLiteral("HKLM");
const QString kTreeUsers = QStringLiteral("HKU");
const QString kTreeConfig = QStringLiteral("HKCC");
const QString kTreeUser = QStringLiteral("HKCU");
const QString kSoftware = QStringLiteral("SOFTWARE");
const QString kWowNode = QStringLiteral("WOW6432Node");
const QString kWowNodeFold = QStringLiteral("WOW6432NODE");
const QString kClassesFold = QStringLiteral("CLASSES");

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS | WRITE_DAC | WRITE_OWNER;

enum THiveKind
{
    hkMachine,
    hkUser,
    hkSecrets, // the secret values of the machine hive's tree, readable by root alone
    hkKinds
};

// Finalised with the connection; reset after each use so the next caller starts clean.
class TStatement
{
public:
    explicit TStatement(sqlite3_stmt* statement) : fStatement(statement) {}
    ~TStatement()
    {
        if (fStatement != nullptr) {
            sqlite3_reset(fStatement);
            sqlite3_clear_bindings(fStatement);
        }
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    bool Valid() const { return fStatement != nullptr; }
    void Bind(int index, qint64 value) { sqlite3_bind_int64(fStatement, index, value); }
    void Bind(int index, const QString& value)
    {
        sqlite3_bind_text16(fStatement, index, value.utf16(), static_cast<int>(value.size() * 2),
                            SQLITE_STATIC);
    }
    void BindBlob(int index, const void* data, int size)
    {
        sqlite3_bind_blob(fStatement, index, size > 0 ? data : "", size, SQLITE_STATIC);
    }
    int Step() { return sqlite3_step(fStatement); }
    qint64 Int(int column) { return sqlite3_column_int64(fStatement, column); }
    QString Text(int column)
    {
        const void* text = sqlite3_column_text16(fStatement, column);
        const int bytes = sqlite3_column_bytes16(fStatement, column);
        return QString(static_cast<const QChar*>(text), bytes / 2);
    }
    const void* Blob(int column, int* size)
    {
        const void* data = sqlite3_column_blob(fStatement, column);
        *size = sqlite3_column_bytes(fStatement, column);
        return data;
    }

private:
    sqlite3_stmt* fStatement;
};

enum TStatementId
{
    sFindKey,
    sKeyById,
    sInsertKey,
    sChildCount,
    sDeleteKey,
    sDeleteKeyValues,
    sGetValue,
    sSetValue,
    sDeleteValue,
    sEnumKey,
    sEnumValue,
    sKeyInfoKeys,
    sKeyInfoValues,
    sBegin,
    sBeginRead,
    sCommit,
    sRollback,
    sCount
};

const char* const kStatements[sCount] = {
    "SELECT id FROM keys WHERE fold = ?1",
    "SELECT 1 FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, fold, name) VALUES(?1, ?2, ?3)",
    "SELECT count(*) FROM keys WHERE parent = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "DELETE FROM vals WHERE key = ?1",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, length(data) FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM vals WHERE key = "
    "?1",
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

// One SQLite connection per hive file and process, shared by all threads under fMutex.
class THive final
{
public:
    THive(THiveKind kind, QString path) : fKind(kind), fPath(std::move(path)) {}
    ~THive()
    {
        for (sqlite3_stmt* statement : fStatements)
            sqlite3_finalize(statement);
        if (fDb != nullptr)
            sqlite3_close_v2(fDb);
    }
    THive(const THive&) = delete;
    THive& operator=(const THive&) = delete;

    // Opens the hive file, creating it when missing. A hive file that is damaged (not a regular
    // file, not a database, or a database that fails its check) is never set up afresh in place:
    // with mayReplaceDamaged a damaged regular file is kept aside and a new hive started,
    // otherwise the hive stays unusable and Damaged() says why.
    bool Open(bool mayReplaceDamaged);
    bool Usable() const { return fUsable; }
    bool Damaged() const { return fDamaged; }
    // Not opened on principle (a link in the hive's place): access is denied.
    bool Refused() const { return fRefused; }
    // What Open did that the user should learn of (a damaged file kept aside), or empty.
    QString Notice() const { return fNotice; }
    int Changes() const { return sqlite3_changes(fDb); }
    bool Writable() const { return fWritable; }
    std::recursive_mutex& Mutex() { return fMutex; }
    TStatement Get(TStatementId id) { return TStatement(fStatements[id]); }

    // Write transaction helpers; false when the hive is busy beyond the time-out.
    bool Begin()
    {
        EndReadSnapshot();
        return Get(sBegin).Step() == SQLITE_DONE;
    }
    bool Commit() { return Get(sCommit).Step() == SQLITE_DONE; }
    // Writes the log back and empties it, so the older versions of its pages are gone too.
    void Checkpoint()
    {
        EndReadSnapshot();
        sqlite3_wal_checkpoint_v2(fDb, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    void Rollback() { Get(sRollback).Step(); }

    // A read scope keeps one snapshot open across several reads, so the hive's file locks are
    // taken once rather than for every statement. Called with the hive mutex held.
    void BeginReadScope()
    {
        if (fReadScopes++ == 0)
            fReadOpen = Get(sBeginRead).Step() == SQLITE_DONE;
    }
    void EndReadScope()
    {
        if (--fReadScopes == 0)
            EndReadSnapshot();
    }
    // Writes inside a read scope end its snapshot first, so they never work on stale pages.
    void EndReadSnapshot()
    {
        if (fReadOpen) {
            Get(sCommit).Step();
            fReadOpen = false;
        }
    }

    qint64 FindKey(const QString& fold)
    {
        TStatement find = Get(sFindKey);
        find.Bind(1, fold);
        return find.Step() == SQLITE_ROW ? find.Int(0) : 0;
    }
    bool KeyAlive(qint64 id)
    {
        TStatement find = Get(sKeyById);
        find.Bind(1, id);
        return find.Step() == SQLITE_ROW;
    }
    // Creates the tree root and every missing component; returns the last key's id (0 on failure).
    qint64 EnsurePath(const QString& tree, const QStringList& components);
    qint64 InsertKey(qint64 parent, const QString& fold, const QString& name)
    {
        TStatement insert = Get(sInsertKey);
        insert.Bind(1, parent);
        insert.Bind(2, fold);
        insert.Bind(3, name);
        return insert.Step() == SQLITE_DONE ? sqlite3_last_insert_rowid(fDb) : 0;
    }

private:
    bool Exec(const char* sql) { return sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool CreateSchema();
    bool Intact();
    bool KeepDamagedAside(const struct stat& checked);
    void Close();
    void SetValueRaw(qint64 key, const QString& name, quint32 type, const QByteArray& data);

    THiveKind fKind;
    QString fPath;
    sqlite3* fDb = nullptr;
    sqlite3_stmt* fStatements[sCount] = {};
    bool fWritable = false;
    bool fUsable = false;
    bool fDamaged = false;
    bool fRefused = false;
    QString fNotice;
    std::recursive_mutex fMutex;
    int fReadScopes = 0;
    bool fReadOpen = false;
};

QByteArray Utf16Z(const QString& text)
{
    QByteArray bytes(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    bytes.append('\0').append('\0');
    return bytes;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsDamageCode(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT;
}

void THive::Close()
{
    for (sqlite3_stmt*& statement : fStatements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (fDb != nullptr)
        sqlite3_close_v2(fDb);
    fDb = nullptr;
}

// False only for a file that holds no intact hive: not a database, a database that fails its
// quick check, or another program's database (tables of its own but no hive version). Errors
// that say nothing of the content (busy, no rights) count as intact; the open then fails as usual.
bool THive::Intact()
{
    sqlite3_stmt* query = nullptr;
    int status = sqlite3_prepare_v2(fDb, "PRAGMA quick_check", -1, &query, nullptr);
    bool intact = !IsDamageCode(status);
    if (status == SQLITE_OK) {
        status = sqlite3_step(query);
        if (status == SQLITE_ROW)
            intact = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "ok") == 0;
        else
            intact = !IsDamageCode(status);
    }
    sqlite3_finalize(query);
    if (!intact)
        return false;
    query = nullptr;
    if (sqlite3_prepare_v2(fDb,
                           "SELECT (SELECT user_version FROM pragma_user_version),"
                           " (SELECT count(*) FROM sqlite_master)",
                           -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
        intact = sqlite3_column_int(query, 0) != 0 || sqlite3_column_int(query, 1) == 0;
    sqlite3_finalize(query);
    return intact;
}

// Moves the damaged file checked at open out of the way, unless another process did so first.
// Holding an exclusive flock on it while doing so makes sure two processes that find the same
// damaged file move only that file, never the fresh hive one of them started.
bool THive::KeepDamagedAside(const struct stat& checked)
{
    const QByteArray native = QFile::encodeName(fPath);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT; // gone already: start afresh
    struct stat opened = {};
    struct stat current = {};
    bool moved = false;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0) {
        if (::stat(native.constData(), &current) != 0 || !SameFile(opened, current) ||
            !SameFile(opened, checked)) {
            moved = true; // someone else replaced it meanwhile
        } else {
            const QString aside =
                KeepDamagedFileAside(fPath, {QStringLiteral("-wal"), QStringLiteral("-shm")});
            moved = !aside.isEmpty();
            if (moved)
                fNotice = QStringLiteral("the hive file at %1 is damaged; it was kept as %2 and a new, "
                                         "empty hive was started")
                              .arg(fPath, aside);
        }
    }
    ::close(fd);
    return moved;
}

bool THive::Open(bool mayReplaceDamaged)
{
    const QByteArray native = QFile::encodeName(fPath);
    const mode_t mode = fKind == hkMachine ? 0644 : 0600;
    const bool machineFolder = fKind != hkUser;
    struct stat checked = {};
    const bool existed = ::lstat(native.constData(), &checked) == 0;
    if (existed && S_ISLNK(checked.st_mode)) {
        // Opening through it would have SQLite make its -wal and -shm files beside the target.
        fNotice = QStringLiteral("the hive file at %1 is a link; it is not used").arg(fPath);
        fRefused = true;
        return false;
    }
    if (existed && !S_ISREG(checked.st_mode)) {
        // A folder, FIFO or device in the hive's place is not ours to move or open.
        fDamaged = true;
        return false;
    }
    // The machine hive's folder decides who may swap the hive: refused (with a notice) unless
    // only root can change it. Ordinary users read the hive, so it is not private.
    const QString folder = QFileInfo(fPath).absolutePath();
    if (machineFolder && !EnsureSharedFolder({folder, 0755, 0755}))
        return false;
    if (!existed) {
        // Missing parents are ordinary folders; only a user's own hive folder is private.
        EnsureFolder(QFileInfo(folder).absolutePath(), 0755);
        EnsureFolder(folder, machineFolder ? 0755 : 0700);
        // Created with its final mode before SQLite writes anything, so a user hive is never
        // readable by others even for a moment.
        const int fd = ::open(native.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            ::fchmod(fd, mode);
            ::close(fd);
        }
    }
    fWritable = ::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) == 0;
    // A link put in the hive's place since the check is refused by SQLite itself.
    const int flags = (fWritable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_NOFOLLOW;
    if (::access(native.constData(), R_OK) != 0 ||
        sqlite3_open_v2(native.constData(), &fDb, flags, nullptr) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(fDb, 10000);
    if (existed && checked.st_size > 0 && !Intact()) {
        Close();
        fDamaged = true;
        if (!mayReplaceDamaged || !fWritable || !KeepDamagedAside(checked))
            return false;
        fDamaged = false;
        return Open(false);
    }
    if (fWritable) {
        // WAL keeps readers and one writer of several processes apart; persistent WAL files let
        // ordinary users read a root-owned hive, since they cannot create those files themselves.
        int persist = 1;
        sqlite3_file_control(fDb, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // What is deleted is overwritten, so a secret moved out leaves no copy for readers.
        Exec("PRAGMA secure_delete = ON");
        if (!CreateSchema())
            return false;
    }
    for (int i = 0; i < sCount; ++i) {
        if (sqlite3_prepare_v3(fDb, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &fStatements[i],
                               nullptr) != SQLITE_OK)
            return false;
    }
    fUsable = true;
    return true;
}

bool THive::CreateSchema()
{
    int version = 0;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(fDb, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
        version = sqlite3_column_int(query, 0);
    sqlite3_finalize(query);
    if (version == 0) {
        // Must come before the first table exists.
        Exec("PRAGMA encoding = 'UTF-16le'");
    }
    if (!Exec("PRAGMA journal_mode = WAL") || !Exec("PRAGMA synchronous = NORMAL"))
        return false;
    if (version != 0)
        return true;
    if (!Exec("BEGIN IMMEDIATE"))
        return false;
    bool ok = Exec(kSchema);
    // Another process may have set the hive up while we waited for the lock.
    if (ok && sqlite3_prepare_v2(fDb, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
        version = sqlite3_column_int(query, 0);
    sqlite3_finalize(query);
    if (ok && version == 0) {
        for (int i = 0; i < sCount; ++i)
            sqlite3_prepare_v3(fDb, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &fStatements[i], nullptr);
        if (fKind == hkUser) {
            ok = EnsurePath(kTreeUser, {QStringLiteral("Software")}) != 0;
        } else if (fKind == hkSecrets) {
            ok = EnsurePath(kTreeMachine, {}) != 0;
        } else {
            ok = EnsurePath(kTreeUsers, {}) != 0 && EnsurePath(kTreeConfig, {}) != 0 &&
                 EnsurePath(kTreeMachine, {QStringLiteral("SOFTWARE"), QStringLiteral("Classes")}) != 0 &&
                 EnsurePath(kTreeMachine, {QStringLiteral("SYSTEM")}) != 0;
            const QStringList current = {QStringLiteral("Microsoft"), QStringLiteral("Windows"),
                                         QStringLiteral("CurrentVersion")};
            for (const QStringList& prefix : {QStringList{kSoftware}, QStringList{kSoftware, kWowNode}}) {
                const qint64 key = EnsurePath(kTreeMachine, prefix + current);
                ok = ok && key != 0;
                SetValueRaw(key, QStringLiteral("ProgramFilesDir"), REG_SZ, Utf16Z(QStringLiteral("/opt")));
                SetValueRaw(key, QStringLiteral("ProgramFilesDir (x86)"), REG_SZ,
                            Utf16Z(QStringLiteral("/opt")));
                SetValueRaw(key, QStringLiteral("CommonFilesDir"), REG_SZ,
                            Utf16Z(QStringLiteral("/opt/common")));
            }
        }
        ok = ok && Exec("PRAGMA user_version = 1");
        for (sqlite3_stmt*& statement : fStatements) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    }
    if (ok)
        ok = Exec("COMMIT");
    else
        Exec("ROLLBACK");
    return ok;
}

void THive::SetValueRaw(qint64 key, const QString& name, quint32 type, const QByteArray& data)
{
    TStatement set = Get(sSetValue);
    const QString fold = name.toUpper();
    set.Bind(1, key);
    set.Bind(2, fold);
    set.Bind(3, name);
    set.Bind(4, type);
    set.BindBlob(5, data.constData(), static_cast<int>(data.size()));
    set.Step();
}

// Creates the tree root and every missing component; returns the last key's id (0 on failure).
qint64 THive::EnsurePath(const QString& tree, const QStringList& components)
{
    QString fold = tree;
    qint64 id = FindKey(fold);
    if (id == 0)
        id = InsertKey(0, fold, tree);
    for (const QString& component : components) {
        if (id == 0)
            return 0;
        fold += QLatin1Char('\\') + component.toUpper();
        const qint64 child = FindKey(fold);
        id = child != 0 ? child : InsertKey(id, fold, component);
    }
    return id;
}

// The hive connections of this process. A forked child must not reuse its parent's connections
// and a process that switches platform roots gets other files, so the cache is dropped on fork
// and keyed by the root. The user is read when a hive is looked up again: a process that changes
// its user does so before it first touches the registry, or forks first.
struct THiveCache
{
    std::mutex Mutex;
    bool Forked = false;
    std::map<QString, std::unique_ptr<THive>> Hives;
    std::string RootKey[hkKinds];
    bool Resolved[hkKinds] = {};
    THive* Current[hkKinds] = {};
    std::set<QString> DamageReported;
};

THiveCache& Cache()
{
    static THiveCache* cache = [] {
        auto* created = new THiveCache; // never destroyed: handles may outlive static teardown
        ::pthread_atfork(nullptr, nullptr, [] { Cache().Forked = true; });
        return created;
    }();
    return *cache;
}

QString HivePath(THiveKind kind)
{
    if (kind == hkMachine)
        return MachinePath(QStringLiteral("/var/lib/keelguard/registry/machine.hive"));
    if (kind == hkSecrets)
        return MachinePath(QStringLiteral("/var/lib/keelguard/registry/secrets.hive"));
    return ConfigHome() + QStringLiteral("/keelguard/user.hive");
}

// The hive of a kind for the current root and user, or null with *failure set: ERROR_BADDB when
// the hive file is damaged, else fallback (the hive cannot be opened, typically for want of
// rights). forWrite allows a damaged hive to be kept aside and started afresh; a reader only
// reports the damage, once per process and file.
THive* AcquireHive(THiveKind kind, bool forWrite, LSTATUS fallback, LSTATUS* failure)
{
    THiveCache& cache = Cache();
    QStringList notices;
    THive* result = nullptr;
    {
        std::lock_guard<std::mutex> lock(cache.Mutex);
        if (cache.Forked) {
            // Connections inherited over fork belong to the parent; leave them untouched.
            for (auto& entry : cache.Hives)
                (void)entry.second.release();
            cache.Hives.clear();
            for (int kind = 0; kind < hkKinds; ++kind) {
                cache.Resolved[kind] = false;
                cache.Current[kind] = nullptr;
            }
            cache.Forked = false;
        }
        const char* root = std::getenv("KG_PLATFORM_ROOT");
        if (root == nullptr)
            root = "";
        if (!cache.Resolved[kind] || cache.RootKey[kind] != root || cache.Current[kind] == nullptr ||
            !cache.Current[kind]->Usable()) {
            const QString path = HivePath(kind);
            const QString key = path + QLatin1Char('#') + QString::number(::geteuid());
            std::unique_ptr<THive>& hive = cache.Hives[key];
            if (!hive || !hive->Usable()) {
                // A hive that could not be opened is tried again: root may have created it since.
                hive = std::make_unique<THive>(kind, path);
                hive->Open(forWrite);
                if (!hive->Notice().isEmpty() && cache.DamageReported.insert(hive->Notice()).second)
                    notices.append(hive->Notice());
                if (hive->Damaged() && cache.DamageReported.insert(path).second)
                    notices.append(QStringLiteral("the hive file at %1 is damaged").arg(path));
            }
            cache.RootKey[kind] = root;
            cache.Resolved[kind] = true;
            cache.Current[kind] = hive.get();
        }
        if (cache.Current[kind]->Usable())
            result = cache.Current[kind];
        else
            *failure = cache.Current[kind]->Damaged()   ? ERROR_BADDB
                       : cache.Current[kind]->Refused() ? ERROR_ACCESS_DENIED
                                                        : fallback;
    }
    // Outside the lock: a notice sink may well read the registry itself.
    for (const QString& notice : notices)
        ReportNotice(notice);
    return result;
}

// An open key of this process. Paths are kept folded: every lookup is case-insensitive.
struct TOpenKey
{
    THiveKind Kind = hkMachine;
    QString Tree;
    QStringList Path;
    qint64 Id = 0;
    REGSAM Access = 0;
};

struct THandleTable
{
    std::mutex Mutex;
    std::unordered_map<HKEY, TOpenKey> Keys;
    HKEY Next = 0x1000;
};

THandleTable& Handles()
{
    static THandleTable* table = new THandleTable;
    return *table;
}

bool IsPredefined(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS || key == HKEY_CURRENT_CONFIG;
}

// Where a handle points: a predefined root or an open key. Open keys carry their id.
bool ResolveHandle(HKEY key, TOpenKey* result)
{
    switch (key) {
    case HKEY_LOCAL_MACHINE:
        *result = {hkMachine, kTreeMachine, {}, 0, KEY_ALL_ACCESS};
        return true;
    case HKEY_CLASSES_ROOT:
        *result = {hkMachine, kTreeMachine, {kSoftware, kClassesFold}, 0, KEY_ALL_ACCESS};
        return true;
    case HKEY_USERS:
        *result = {hkMachine, kTreeUsers, {}, 0, KEY_ALL_ACCESS};
        return true;
    case HKEY_CURRENT_CONFIG:
        *result = {hkMachine, kTreeConfig, {}, 0, KEY_ALL_ACCESS};
        return true;
    case HKEY_CURRENT_USER:
        *result = {hkUser, kTreeUser, {}, 0, KEY_ALL_ACCESS};
        return true;
    default:
        break;
    }
    THandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.Mutex);
    auto found = table.Keys.find(key);
    if (found == table.Keys.end())
        return false;
    *result = found->second;
    return true;
}

HKEY AddHandle(const TOpenKey& key)
{
    THandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.Mutex);
    HKEY handle = table.Next;
    table.Next += 4;
    table.Keys.emplace(handle, key);
    return handle;
}

// Full path of subKey under a base, with the 32-bit view's redirection of HKLM\SOFTWARE\X to
// HKLM\SOFTWARE\WOW6432Node\X. Returns original-case names and their folded twins.
void ComposePath(const TOpenKey& base, const QString& subKey, REGSAM access, QStringList* names,
                 QStringList* folds)
{
    *names = base.Path;
    *folds = base.Path;
    for (const QString& component : subKey.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        names->append(component);
        folds->append(component.toUpper());
    }
    const bool view64 = (access & KEY_WOW64_64KEY) != 0 && (access & KEY_WOW64_32KEY) == 0;
    if (!view64 && base.Tree == kTreeMachine && folds->size() >= 2 && folds->at(0) == kSoftware &&
        folds->at(1) != kWowNodeFold && folds->at(1) != kClassesFold) {
        names->insert(1, kWowNode);
        folds->insert(1, kWowNodeFold);
    }
}

QString FoldedPath(const QString& tree, const QStringList& folds)
{
    QString fold = tree;
    for (const QString& component : folds)
        fold += QLatin1Char('\\') + component;
    return fold;
}

// A handle's id, looked up again when it stands for a predefined root.
qint64 BaseId(THive* hive, const TOpenKey& key)
{
    return key.Id != 0 ? key.Id : hive->FindKey(FoldedPath(key.Tree, key.Path));
}

struct TTransaction
{
    explicit TTransaction(THive* hive) : fHive(hive), fActive(hive->Begin()) {}
    ~TTransaction()
    {
        if (fActive)
            fHive->Rollback();
    }
    bool Active() const { return fActive; }
    bool Commit()
    {
        fActive = false;
        return fHive->Commit();
    }

private:
    THive* fHive;
    bool fActive;
};

LSTATUS OpenOrCreate(HKEY key, const QString& subKey, REGSAM access, bool create, HKEY* result,
                     quint32* disposition)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = 0;
    TOpenKey base;
    if (!ResolveHandle(key, &base))
        return ERROR_INVALID_HANDLE;
    LSTATUS failure = ERROR_SUCCESS;
    THive* hive = AcquireHive(base.Kind, create || (access & kWriteRights) != 0,
                              create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, &failure);
    if (hive == nullptr)
        return failure;
    QStringList names;
    QStringList folds;
    ComposePath(base, subKey, access, &names, &folds);
    // As on Windows, a predefined root opened with an empty path hands back the root itself.
    if (IsPredefined(key) && folds == base.Path) {
        *result = key;
        if (disposition != nullptr)
            *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    if ((access & kWriteRights) != 0 && !hive->Writable())
        return ERROR_ACCESS_DENIED;
    const QString fold = FoldedPath(base.Tree, folds);

    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    qint64 id = hive->FindKey(fold);
    bool created = false;
    if (id == 0) {
        if (!create)
            return ERROR_FILE_NOT_FOUND;
        if ((base.Access & KEY_CREATE_SUB_KEY) == 0 || !hive->Writable())
            return ERROR_ACCESS_DENIED;
        TTransaction transaction(hive);
        if (!transaction.Active())
            return ERROR_CANTWRITE;
        QString prefix = base.Tree;
        qint64 parent = hive->FindKey(prefix);
        for (int i = 0; i < folds.size() && parent != 0; ++i) {
            prefix += QLatin1Char('\\') + folds[i];
            qint64 child = hive->FindKey(prefix);
            if (child == 0) {
                child = hive->InsertKey(parent, prefix, names[i]);
                created = true;
            }
            parent = child;
        }
        if (parent == 0 || !transaction.Commit())
            return ERROR_CANTWRITE;
        id = parent;
    }
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = AddHandle({base.Kind, base.Tree, folds, id, access});
    return ERROR_SUCCESS;
}

// Resolves a handle for a value operation that needs the given right.
LSTATUS ValueTarget(HKEY key, REGSAM right, TOpenKey* target, THive** hive)
{
    if (!ResolveHandle(key, target))
        return ERROR_INVALID_HANDLE;
    if ((target->Access & right) == 0)
        return ERROR_ACCESS_DENIED;
    const bool write = (right & kWriteRights) != 0;
    LSTATUS failure = ERROR_SUCCESS;
    *hive = AcquireHive(target->Kind, write, write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, &failure);
    if (*hive == nullptr)
        return failure;
    if ((right & kWriteRights) != 0 && !(*hive)->Writable())
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The secret values an administrator stores under HKEY_LOCAL_MACHINE live in the secrets hive
// (0600 root) instead of the machine hive every user reads; keys stay where they are. Folded,
// without the redirection node.
bool IsSecretTarget(const TOpenKey& target, const QString& valueFold)
{
    if (target.Kind != hkMachine || target.Tree != kTreeMachine)
        return false;
    QStringList path = target.Path;
    if (path.size() >= 2 && path[1] == kWowNodeFold)
        path.removeAt(1);
    return IsSecretRegistryValue(path.join(QLatin1Char('\\')), valueFold);
}

// Points a value operation on a secret at the secrets hive: the same folded key path there, made
// when writing. Anything else is left as it is.
LSTATUS RouteSecret(const QString& valueFold, bool write, TOpenKey* target, THive** hive)
{
    if (!IsSecretTarget(*target, valueFold))
        return ERROR_SUCCESS;
    LSTATUS failure = ERROR_SUCCESS;
    THive* secrets =
        AcquireHive(hkSecrets, write, write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, &failure);
    if (secrets == nullptr)
        return failure;
    if (write && !secrets->Writable())
        return ERROR_ACCESS_DENIED;
    target->Id = 0;
    if (write) {
        std::lock_guard<std::recursive_mutex> lock(secrets->Mutex());
        TTransaction transaction(secrets);
        if (!transaction.Active())
            return ERROR_CANTWRITE;
        target->Id = secrets->EnsurePath(target->Tree, target->Path);
        if (target->Id == 0 || !transaction.Commit())
            return ERROR_CANTWRITE;
    }
    target->Kind = hkSecrets;
    *hive = secrets;
    return ERROR_SUCCESS;
}

// The stored type and bytes of one value; false when the key or the value is not there.
bool ReadStoredValue(THive* hive, const TOpenKey& at, const QString& fold, quint32* type, QByteArray* data)
{
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    const qint64 id = BaseId(hive, at);
    TStatement get = hive->Get(sGetValue);
    get.Bind(1, id);
    get.Bind(2, fold);
    if (id == 0 || get.Step() != SQLITE_ROW)
        return false;
    int stored = 0;
    const void* bytes = get.Blob(1, &stored);
    *type = static_cast<quint32>(get.Int(0));
    *data = QByteArray(static_cast<const char*>(bytes), stored);
    return true;
}

// A secret an older release stored in the machine hive moves to the secrets hive the first time
// a process that may write both (root) reads it; nobody reads it from the machine hive any more.
void MoveSecretFromMachineHive(const TOpenKey& machineTarget, THive* machine, const QString& valueName)
{
    if (!machine->Writable())
        return;
    const QString fold = valueName.toUpper();
    quint32 type = 0;
    QByteArray data;
    if (!ReadStoredValue(machine, machineTarget, fold, &type, &data))
        return;
    TOpenKey target = machineTarget;
    THive* secrets = nullptr;
    if (RouteSecret(fold, true, &target, &secrets) != ERROR_SUCCESS)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(secrets->Mutex());
        secrets->EndReadSnapshot();
        // One root stored since the upgrade is newer than the old copy, which only goes.
        TStatement newer = secrets->Get(sGetValue);
        newer.Bind(1, target.Id);
        newer.Bind(2, fold);
        const bool stored = newer.Step() == SQLITE_ROW;
        TStatement set = secrets->Get(sSetValue);
        set.Bind(1, target.Id);
        set.Bind(2, fold);
        set.Bind(3, valueName);
        set.Bind(4, type);
        set.BindBlob(5, data.constData(), static_cast<int>(data.size()));
        if (!stored && set.Step() != SQLITE_DONE)
            return;
    }
    std::lock_guard<std::recursive_mutex> lock(machine->Mutex());
    machine->EndReadSnapshot();
    {
        TStatement remove = machine->Get(sDeleteValue);
        remove.Bind(1, BaseId(machine, machineTarget));
        remove.Bind(2, fold);
        remove.Step();
    }
    machine->Checkpoint();
}

// Names the index-th subkey or value of an open key; the rest of the row is read while the hive
// is still locked, since the statement's row is only valid until then.
template <typename TReadRest>
LSTATUS EnumerateName(HKEY key, REGSAM right, TStatementId id, quint32 index, QString* name, quint32 capacity,
                      TReadRest readRest)
{
    TOpenKey target;
    THive* hive = nullptr;
    const LSTATUS status = ValueTarget(key, right, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    TStatement enumerate = hive->Get(id);
    enumerate.Bind(1, BaseId(hive, target));
    enumerate.Bind(2, index);
    if (enumerate.Step() != SQLITE_ROW)
        return ERROR_NO_MORE_ITEMS;
    const QString found = enumerate.Text(0);
    if (static_cast<quint32>(found.size()) + 1 > capacity)
        return ERROR_MORE_DATA;
    if (name != nullptr)
        *name = found;
    readRest(enumerate);
    return ERROR_SUCCESS;
}

} // namespace

LSTATUS RegOpenKeyEx(HKEY key, const QString& subKey, quint32 options, REGSAM access, HKEY* result)
{
    (void)options;
    return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

LSTATUS RegCreateKeyEx(HKEY key, const QString& subKey, quint32 reserved, quint32 options, REGSAM access,
                       HKEY* result, quint32* disposition)
{
    (void)reserved;
    (void)options;
    return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY key)
{
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    THandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.Mutex);
    return table.Keys.erase(key) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueEx(HKEY key, const QString& valueName, quint32* type, void* data, quint32* size)
{
    TOpenKey target;
    THive* hive = nullptr;
    LSTATUS status = ValueTarget(key, KEY_QUERY_VALUE, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    const QString fold = valueName.toUpper();
    if (IsSecretTarget(target, fold)) {
        MoveSecretFromMachineHive(target, hive, valueName);
        // A caller that may not read the secrets (not root) finds no value: its default applies.
        status = RouteSecret(fold, false, &target, &hive);
        if (status != ERROR_SUCCESS)
            return ERROR_FILE_NOT_FOUND;
    }
    quint32 storedType = 0;
    QByteArray stored;
    if (!ReadStoredValue(hive, target, fold, &storedType, &stored))
        return ERROR_FILE_NOT_FOUND;
    if (type != nullptr)
        *type = storedType;
    if (data != nullptr) {
        if (*size < static_cast<quint32>(stored.size())) {
            *size = static_cast<quint32>(stored.size());
            return ERROR_MORE_DATA;
        }
        if (!stored.isEmpty())
            std::memcpy(data, stored.constData(), static_cast<size_t>(stored.size()));
    }
    if (size != nullptr)
        *size = static_cast<quint32>(stored.size());
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueEx(HKEY key, const QString& valueName, quint32 type, const void* data, quint32 size)
{
    TOpenKey target;
    THive* hive = nullptr;
    LSTATUS status = ValueTarget(key, KEY_SET_VALUE, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    if (data == nullptr && size != 0)
        return ERROR_INVALID_PARAMETER;
    const QString fold = valueName.toUpper();
    status = RouteSecret(fold, true, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    hive->EndReadSnapshot();
    const qint64 id = BaseId(hive, target);
    if (id == 0 || !hive->KeyAlive(id))
        return ERROR_KEY_DELETED;
    TStatement set = hive->Get(sSetValue);
    set.Bind(1, id);
    set.Bind(2, fold);
    set.Bind(3, valueName);
    set.Bind(4, type);
    set.BindBlob(5, data, static_cast<int>(size));
    return set.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteValue(HKEY key, const QString& valueName)
{
    TOpenKey target;
    THive* hive = nullptr;
    LSTATUS status = ValueTarget(key, KEY_SET_VALUE, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    const QString fold = valueName.toUpper();
    if (IsSecretTarget(target, fold)) {
        // An older release's copy in the machine hive goes too.
        {
            std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
            hive->EndReadSnapshot();
            bool removed = false;
            {
                TStatement old = hive->Get(sDeleteValue);
                old.Bind(1, BaseId(hive, target));
                old.Bind(2, fold);
                removed = old.Step() == SQLITE_DONE && hive->Changes() > 0;
            }
            if (removed)
                hive->Checkpoint();
        }
        status = RouteSecret(fold, false, &target, &hive);
        if (status != ERROR_SUCCESS)
            return status;
    }
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    hive->EndReadSnapshot();
    TStatement remove = hive->Get(sDeleteValue);
    remove.Bind(1, BaseId(hive, target));
    remove.Bind(2, fold);
    if (remove.Step() != SQLITE_DONE)
        return ERROR_CANTWRITE;
    return hive->Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyEx(HKEY key, const QString& subKey, REGSAM viewFlags, quint32 reserved)
{
    (void)reserved;
    TOpenKey base;
    if (!ResolveHandle(key, &base))
        return ERROR_INVALID_HANDLE;
    QStringList names;
    QStringList folds;
    ComposePath(base, subKey, viewFlags, &names, &folds);
    // The predefined roots and the tree roots behind them are never deleted.
    if (folds.isEmpty() || (IsPredefined(key) && folds == base.Path))
        return ERROR_ACCESS_DENIED;
    LSTATUS failure = ERROR_SUCCESS;
    THive* hive = AcquireHive(base.Kind, true, ERROR_FILE_NOT_FOUND, &failure);
    if (hive == nullptr)
        return failure;
    if (!hive->Writable()) {
        std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
        return hive->FindKey(FoldedPath(base.Tree, folds)) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    TTransaction transaction(hive);
    if (!transaction.Active())
        return ERROR_CANTWRITE;
    const qint64 id = hive->FindKey(FoldedPath(base.Tree, folds));
    if (id == 0)
        return ERROR_FILE_NOT_FOUND;
    {
        TStatement children = hive->Get(sChildCount);
        children.Bind(1, id);
        if (children.Step() != SQLITE_ROW || children.Int(0) != 0)
            return ERROR_ACCESS_DENIED;
    }
    {
        TStatement values = hive->Get(sDeleteKeyValues);
        values.Bind(1, id);
        if (values.Step() != SQLITE_DONE)
            return ERROR_CANTWRITE;
    }
    {
        TStatement remove = hive->Get(sDeleteKey);
        remove.Bind(1, id);
        if (remove.Step() != SQLITE_DONE)
            return ERROR_CANTWRITE;
    }
    return transaction.Commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteKey(HKEY key, const QString& subKey)
{
    return RegDeleteKeyEx(key, subKey, 0, 0);
}

LSTATUS RegDeleteTree(HKEY root, const QString& path, REGSAM viewFlags)
{
    HKEY key = 0;
    LSTATUS status = RegOpenKeyEx(root, path, 0, KEY_READ | viewFlags, &key);
    if (status != ERROR_SUCCESS)
        return status;
    TKeyInfo info;
    if (RegQueryInfoKey(key, &info) == ERROR_SUCCESS) {
        for (qint64 index = static_cast<qint64>(info.SubKeys) - 1; index >= 0; --index) {
            QString name;
            if (RegEnumKeyEx(key, static_cast<quint32>(index), &name, info.MaxSubKeyLen + 1) ==
                ERROR_SUCCESS) {
                status = RegDeleteTree(root, path + QLatin1Char('\\') + name, viewFlags);
                if (status != ERROR_SUCCESS) {
                    RegCloseKey(key);
                    return status;
                }
            }
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyEx(root, path, viewFlags, 0);
}

LSTATUS RegEnumKeyEx(HKEY key, quint32 index, QString* name, quint32 capacity)
{
    return EnumerateName(key, KEY_ENUMERATE_SUB_KEYS, sEnumKey, index, name, capacity, [](TStatement&) {});
}

LSTATUS RegEnumValue(HKEY key, quint32 index, QString* name, quint32 capacity, quint32* type, quint32* size)
{
    return EnumerateName(key, KEY_QUERY_VALUE, sEnumValue, index, name, capacity, [&](TStatement& row) {
        if (type != nullptr)
            *type = static_cast<quint32>(row.Int(1));
        if (size != nullptr)
            *size = static_cast<quint32>(row.Int(2));
    });
}

LSTATUS RegQueryInfoKey(HKEY key, TKeyInfo* info)
{
    if (info == nullptr)
        return ERROR_INVALID_PARAMETER;
    TOpenKey target;
    THive* hive = nullptr;
    const LSTATUS status = ValueTarget(key, KEY_QUERY_VALUE, &target, &hive);
    if (status != ERROR_SUCCESS)
        return status;
    std::lock_guard<std::recursive_mutex> lock(hive->Mutex());
    const qint64 id = BaseId(hive, target);
    if (id == 0 || !hive->KeyAlive(id))
        return ERROR_KEY_DELETED;
    TStatement keys = hive->Get(sKeyInfoKeys);
    keys.Bind(1, id);
    TStatement values = hive->Get(sKeyInfoValues);
    values.Bind(1, id);
    if (keys.Step() != SQLITE_ROW || values.Step() != SQLITE_ROW)
        return ERROR_CANTREAD;
    info->SubKeys = static_cast<quint32>(keys.Int(0));
    info->MaxSubKeyLen = static_cast<quint32>(keys.Int(1));
    info->Values = static_cast<quint32>(values.Int(0));
    info->MaxValueNameLen = static_cast<quint32>(values.Int(1));
    info->MaxValueLen = static_cast<quint32>(values.Int(2));
    return ERROR_SUCCESS;
}

TRegistryReadScope::TRegistryReadScope(HKEY root)
{
    TOpenKey base;
    if (!ResolveHandle(root, &base))
        return;
    LSTATUS failure = ERROR_SUCCESS;
    THive* hive = AcquireHive(base.Kind, false, ERROR_FILE_NOT_FOUND, &failure);
    if (hive == nullptr)
        return;
    hive->Mutex().lock();
    hive->BeginReadScope();
    fHive = hive;
}

TRegistryReadScope::~TRegistryReadScope()
{
    if (fHive == nullptr)
        return;
    THive* hive = static_cast<THive*>(fHive);
    hive->EndReadScope();
    hive->Mutex().unlock();
}

QString RegistryErrorText(LSTATUS status, HKEY key)
{
    TOpenKey target;
    if (status != ERROR_BADDB || !ResolveHandle(key, &target))
        return RegistryErrorText(status);
    return QStringLiteral("the hive file at %1 is damaged.").arg(HivePath(target.Kind));
}

bool IsSecretRegistryValue(const QString& keyPath, const QString& valueName)
{
    static const struct
    {
        const char* Key;
        const char* Value;
    } secrets[] = {
        {"SOFTWARE\\OVRA\\KEEL GUARD\\DATABASE", "PASSWORD"},
        {"SOFTWARE\\OVRA\\KEEL GUARD\\DATABASE", "USERNAME"},
        {"SOFTWARE\\OVRA\\WEBUPDATE", "CONFIGPASSPHRASE"},
        {"SOFTWARE\\OVRA\\WEBUPDATE", "SCRAMBLESEED"},
        {"SOFTWARE\\OVRA\\WEBUPDATE", "SIGNEDURLSUFFIX"},
        {"SOFTWARE\\OVRA\\WEBUPDATE", "USAGEREPORTPASSPHRASE"},
    };
    QStringList path = keyPath.toUpper().split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (path.size() >= 2 && path[1] == kWowNodeFold)
        path.removeAt(1);
    const QString key = path.join(QLatin1Char('\\'));
    const QString value = valueName.toUpper();
    for (const auto& secret : secrets) {
        if (key == QLatin1String(secret.Key) && value == QLatin1String(secret.Value))
            return true;
    }
    return false;
}

QString SecretsHivePath()
{
    return HivePath(hkSecrets);
}

QString MachineHivePath()
{
    return HivePath(hkMachine);
}

QString UserHivePath()
{
    return HivePath(hkUser);
}

QString RegistryErrorText(LSTATUS status)
{
    switch (status) {
    case ERROR_SUCCESS:
        return QStringLiteral("The operation completed successfully.");
    case ERROR_FILE_NOT_FOUND:
        return QStringLiteral("The system was unable to find the specified registry key or value.");
    case ERROR_ACCESS_DENIED:
        return QStringLiteral("Access is denied.");
    case ERROR_INVALID_HANDLE:
        return QStringLiteral("The handle is invalid.");
    case ERROR_INVALID_PARAMETER:
        return QStringLiteral("The parameter is incorrect.");
    case ERROR_MORE_DATA:
        return QStringLiteral("More data is available.");
    case ERROR_NO_MORE_ITEMS:
        return QStringLiteral("No more data is available.");
    case ERROR_KEY_DELETED:
        return QStringLiteral(
            "Illegal operation attempted on a registry key that has been marked for deletion.");
    case ERROR_CANTWRITE:
        return QStringLiteral("The registry could not write the hive.");
    case ERROR_CANTREAD:
        return QStringLiteral("The registry could not read the hive.");
    case ERROR_BADDB:
        return QStringLiteral("The hive file is damaged.");
    default:
        return QStringLiteral("Registry error %1.").arg(status);
    }
}

} // namespace kg::platform
