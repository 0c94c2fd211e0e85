#pragma once

#include <QString>

#include <functional>
#include <memory>

// Named kernel objects shared between processes: manual-reset events, semaphores, mutexes and
// the global atom table.
//
//   base folder       MachinePath("/dev/shm/keelguard"): 3770 root:keelguard when the product
//                     group exists (the package makes it), else sticky and world-writable;
//                     checked before use (FolderTrust.h), refused when anyone else could change it
//   global/           the machine-wide namespace: made by the package (3770 root:keelguard, else
//                     1777 root), never by the first member who comes along; refused when another
//                     user owns it
//   session-N/, user-U/  a login session's or user's namespace: that user's alone (0700), made by
//                     the user or by root on the user's behalf; refused when anyone else owns it
//     <encoded name>  one page, its pages reserved when made (a full store is oeNoSpace, never a
//                     SIGBUS): in global/ 0660 group keelguard (else 0666), elsewhere 0600 of the
//                     namespace's user; kind, state, futex words / robust mutex
//     atoms           the atom table of a login session (0600, the session's user's alone)
//       byte 0  shared OFD lock held by every open handle    -> "the object exists"
//       byte 1  exclusive OFD lock while a handle opens/closes -> no race with the last close
//
// An object exists exactly while some process holds a handle: every handle holds a shared
// open-file-description lock on its file, and the kernel drops those locks when the process
// dies, even by SIGKILL. A file nobody locks is a leftover of a dead process and is treated as
// absent (and reinitialised by the next create). No daemon is involved.
//
// Names: "Global\X" lives in the machine-wide namespace; "Session\N\X", "Local\X" and plain "X"
// in the namespace of login session N (the audit session id; a process without one uses its
// user id's own namespace). Atoms are reference-counted and live until deleted, even when the
// process that added them dies; each login session has its own table (logind's XDG_SESSION_ID,
// else the audit session id, else the user), so an atom a crashed program left behind silences
// only its own session, and only until that session ends.
namespace kg::platform {

// WaitForSingleObject's infinite time-out.
constexpr quint32 cInfiniteTimeout = 0xFFFFFFFFu;

enum class TWaitResult
{
    Signalled,
    Abandoned,
    TimedOut,
    Failed
};

enum class TOpenMode
{
    omCreateOrOpen, // create the object, or open it when it exists already
    omOpenExisting  // open only; fails with oeNotFound when nobody holds the object
};

enum class TObjectError
{
    oeNone,
    oeNotFound,        // no such object (open only)
    oeKindMismatch,    // the name belongs to an object of another kind
    oeInvalidName,     // empty, malformed prefix or too long
    oeInvalidArgument, // counts out of range
    oeAccessDenied,
    oeNoSpace, // the object store (the memory file system) is full
    oeSystemError
};

// Mode bits of an object page on a machine without the product group: open security, so every
// user and session may open, wait on, set and reset the objects (the service's included). With
// the group, pages are 0660 and belong to it: its members (and root) have that open security.
constexpr unsigned cOpenObjectMode = 0666;

class TObjectCore;

// A manual-reset event, non-signalled when created.
class TNamedEvent final
{
public:
    TNamedEvent() = default;
    explicit TNamedEvent(const QString& name, TOpenMode mode = TOpenMode::omCreateOrOpen);
    ~TNamedEvent();
    TNamedEvent(TNamedEvent&&) noexcept;
    TNamedEvent& operator=(TNamedEvent&&) noexcept;
    TNamedEvent(const TNamedEvent&) = delete;
    TNamedEvent& operator=(const TNamedEvent&) = delete;

    bool IsValid() const { return fCore != nullptr; }
    TObjectError Error() const { return fError; }
    // True when this handle brought the object into existence (false: it existed already).
    bool WasCreated() const { return fCreated; }

    bool Set();
    // Sets the event in one atomic step unless it is signalled already; true when this call set
    // it. Two processes racing to claim a marker event cannot both win.
    bool SetIfNotSignalled();
    bool Reset();
    // Releases the waiters present now and leaves the event non-signalled.
    bool Pulse();
    bool IsSignalled() const;
    TWaitResult Wait(quint32 timeoutMs);

    // Internal: the shared per-process state, used by registered waits.
    std::shared_ptr<TObjectCore> Core() const { return fCore; }

private:
    std::shared_ptr<TObjectCore> fCore;
    TObjectError fError = TObjectError::oeNone;
    bool fCreated = false;
};

class TNamedSemaphore final
{
public:
    TNamedSemaphore() = default;
    explicit TNamedSemaphore(const QString& name, TOpenMode mode = TOpenMode::omCreateOrOpen,
                             qint32 initialCount = 1, qint32 maximumCount = 1);
    ~TNamedSemaphore();
    TNamedSemaphore(TNamedSemaphore&&) noexcept;
    TNamedSemaphore& operator=(TNamedSemaphore&&) noexcept;
    TNamedSemaphore(const TNamedSemaphore&) = delete;
    TNamedSemaphore& operator=(const TNamedSemaphore&) = delete;

    bool IsValid() const { return fCore != nullptr; }
    TObjectError Error() const { return fError; }
    bool WasCreated() const { return fCreated; }

    TWaitResult Wait(quint32 timeoutMs);
    // Adds count; fails (and changes nothing) when the maximum would be exceeded.
    bool Release(qint32 count = 1);
    qint32 Count() const;

private:
    std::shared_ptr<TObjectCore> fCore;
    TObjectError fError = TObjectError::oeNone;
    bool fCreated = false;
};

// A mutex owned by a thread: re-entrant for its owner (each Wait needs a Release), and robust:
// when the owner dies, the next Wait takes it and answers Abandoned.
class TNamedMutex final
{
public:
    TNamedMutex() = default;
    explicit TNamedMutex(const QString& name, TOpenMode mode = TOpenMode::omCreateOrOpen);
    ~TNamedMutex();
    TNamedMutex(TNamedMutex&&) noexcept;
    TNamedMutex& operator=(TNamedMutex&&) noexcept;
    TNamedMutex(const TNamedMutex&) = delete;
    TNamedMutex& operator=(const TNamedMutex&) = delete;

    bool IsValid() const { return fCore != nullptr; }
    TObjectError Error() const { return fError; }
    bool WasCreated() const { return fCreated; }

    TWaitResult Wait(quint32 timeoutMs);
    // Fails when the calling thread does not own the mutex.
    bool Release();

private:
    std::shared_ptr<TObjectCore> fCore;
    TObjectError fError = TObjectError::oeNone;
    bool fCreated = false;
};

// Registered waits: the callback runs on a background thread, never on the registering one.
// Each time the event is found signalled the callback runs with timedOut = false; when the
// time-out (cInfiniteTimeout for none) passes first it runs with timedOut = true. Unless runOnce,
// the wait is re-armed afterwards, so while the event stays signalled the callback runs again
// about every cRegisteredWaitRepeatMs milliseconds (instead of spinning).
constexpr int cRegisteredWaitRepeatMs = 20;
using TEventWaitCallback = std::function<void(bool timedOut)>;
// Returns a wait handle, or 0 when the event is not valid or the thread cannot start.
quintptr RegisterEventWait(const TNamedEvent& event, bool runOnce, quint32 timeoutMs,
                           TEventWaitCallback callback);
// Cancels the wait without waiting for a callback that is running now; no new callback starts
// once this returns. False for an unknown handle.
bool UnregisterEventWait(quintptr waitHandle);

// Global atoms: per login session (see above), case-insensitive names of 1 to 255 characters, values 0xC000
// and up. Adding an existing name adds a reference; each delete removes one and the last frees it.
quint16 GlobalAtomAdd(const QString& name);  // 0 = failed
quint16 GlobalAtomFind(const QString& name); // 0 = no such atom
bool GlobalAtomDelete(quint16 atom);         // false = no such atom
QString GlobalAtomName(quint16 atom);        // empty = no such atom

// The namespace folder a name resolves to and the object's name inside it (for tools and tests).
bool ResolveObjectName(const QString& name, QString* folder, QString* objectName);
// The atom table file of the calling process's login session.
QString AtomTablePath();

} // namespace kg::platform
