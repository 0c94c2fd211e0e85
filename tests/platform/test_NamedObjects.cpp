/*
 * Tests named events, semaphores and mutexes and the global atom table, all kept as files under a
 * shared base folder into which ResolveObjectName maps prefixed names. The tests move from name
 * mapping to object lifetime (an object exists while a handle is open, and a file without a holder
 * counts as absent) and to clashes between kinds. Next come each kind's wait and release rules
 * across threads, forked processes and separately executed processes, then registered waits, atom
 * counting and damaged atom tables. Tests that play other users or mount a store need root and
 * skip otherwise.
 */
#include "platform/NamedObjects.h"
#include "platform/Notices.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <ostream>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kg::platform;

namespace {

// Polls a condition for a generous while; only the outcome is checked, never the time taken.
template <class TCondition> bool Eventually(TCondition condition)
{
    // At most 1000 polls 10 ms apart, about ten seconds, then one last look, so a condition met
    // during the final sleep still counts.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The full path of the object's file, or an empty string for a name that does not resolve, which
// then exists nowhere.
QString ObjectFile(const QString& name)
{
    QString folder;
    QString objectName;
    if (!ResolveObjectName(name, &folder, &objectName))
        return {};
    return folder + QLatin1Char('/') + objectName;
}

} // namespace

// --- names --------------------------------------------------------------------------------------

struct TNameCase
{
    const char* name;
    const char* folder; // last folder component; nullptr = invalid name; "*" = this session's
    const char* objectName;
};

// Quotes the name so an empty one still shows in failure output.
void PrintTo(const TNameCase& c, std::ostream* out)
{
    *out << "'" << c.name << "'";
}

class NameResolution : public ::testing::TestWithParam<TNameCase>
{
};

TEST_P(NameResolution, MapsPrefixesToNamespaceFolders)
{
    const TNameCase& c = GetParam();
    QString folder;
    QString objectName;
    const bool ok = ResolveObjectName(QString::fromUtf8(c.name), &folder, &objectName);
    if (!c.folder) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok);
    // Every valid name lands in a folder under the shared base folder; only the last component of
    // that folder tells the namespaces apart.
    EXPECT_TRUE(folder.startsWith(MachinePath(QStringLiteral("/dev/shm/keelguard/"))))
        << folder.toStdString();
    const QString space = QFileInfo(folder).fileName();
    // Unprefixed and Local names go to this session's folder, which may be named session- or
    // user-.
    if (QByteArray(c.folder) == "*")
        EXPECT_TRUE(space.startsWith(QLatin1String("session-")) || space.startsWith(QLatin1String("user-")));
    else
        EXPECT_EQ(space.toStdString(), c.folder);
    EXPECT_EQ(objectName.toStdString(), c.objectName);
}

// Prefixes match without case, and Session\3 selects the folder session-3. Slashes, spaces and a
// leading dot are percent-encoded, so an object name is never a path, "." or "..". Empty names, an
// empty object part, a non-numeric or missing session part and a backslash without a known prefix
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Names, NameResolution,
    ::testing::Values(TNameCase{"Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}", "global",
                                "{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}"},
                      TNameCase{"global\\x", "global", "x"},
                      TNameCase{"Session\\3\\68EFAAB9-41B0-45B4-AAB5-457AE5FD0BB1", "session-3",
                                "68EFAAB9-41B0-45B4-AAB5-457AE5FD0BB1"},
                      TNameCase{"Local\\marker", "*", "marker"}, TNameCase{"marker", "*", "marker"},
                      TNameCase{"a/b c", "*", "a%2Fb%20c"}, TNameCase{"..", "*", "%2E."},
                      TNameCase{"", nullptr, nullptr}, TNameCase{"Global\\", nullptr, nullptr},
                      TNameCase{"Session\\x\\y", nullptr, nullptr}, TNameCase{"Session\\3", nullptr, nullptr},
                      TNameCase{"a\\b", nullptr, nullptr}));

TEST(NamedObjects, GlobalAndSessionNamesAreDifferentObjects)
{
    // Global\same and same share the text but not the object: the session one is newly created and
    // stays unset when the global one is set.
    TNamedEvent global(QStringLiteral("Global\\same"));
    TNamedEvent session(QStringLiteral("same"));
    ASSERT_TRUE(global.IsValid());
    ASSERT_TRUE(session.IsValid());
    EXPECT_TRUE(session.WasCreated());
    global.Set();
    EXPECT_FALSE(session.IsSignalled());
}

// --- lifetime -----------------------------------------------------------------------------------

TEST(NamedObjects, ObjectExistsExactlyWhileAHandleIsOpen)
{
    const QString name = QStringLiteral("Global\\lifetime");
    // Before any handle exists, an open-only request finds nothing.
    EXPECT_EQ(TNamedEvent(name, TOpenMode::omOpenExisting).Error(), TObjectError::oeNotFound);
    {
        TNamedEvent first(name);
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.WasCreated());
        EXPECT_FALSE(first.IsSignalled());
        first.Set();
        // The second handle shares the first's state, so the Set made through first shows through
        // second.
        TNamedEvent second(name, TOpenMode::omOpenExisting);
        ASSERT_TRUE(second.IsValid());
        EXPECT_FALSE(second.WasCreated());
        EXPECT_TRUE(second.IsSignalled());
        EXPECT_TRUE(QFileInfo::exists(ObjectFile(name)));
    }
    // With both handles closed the file is gone, and the next create starts unsignalled.
    EXPECT_FALSE(QFileInfo::exists(ObjectFile(name)));
    TNamedEvent again(name);
    EXPECT_TRUE(again.WasCreated());
    EXPECT_FALSE(again.IsSignalled());
}

// What a killed holder leaves behind: the object's file, but nobody's lock on it.
void LeaveLeftover(const QString& name)
{
    // The copy is taken while the event is held and set, then renamed into place after the handle
    // closed and removed the file: the file comes back with set state but no holder.
    const QString copy = ObjectFile(name) + QStringLiteral(".copy");
    {
        TNamedEvent event(name);
        event.Set();
        ASSERT_TRUE(QFile::copy(ObjectFile(name), copy));
    }
    ASSERT_TRUE(QFile::rename(copy, ObjectFile(name)));
}

TEST(NamedObjects, LeftoverFileOfADeadProcessCountsAsAbsent)
{
    const QString name = QStringLiteral("Global\\leftover");
    LeaveLeftover(name);
    // An open-only look at a file with no holder reports not found.
    EXPECT_EQ(TNamedEvent(name, TOpenMode::omOpenExisting).Error(), TObjectError::oeNotFound);
    EXPECT_FALSE(QFileInfo::exists(ObjectFile(name))) << "an open-only look clears it away";

    LeaveLeftover(name);
    TNamedEvent fresh(name);
    EXPECT_TRUE(fresh.WasCreated());
    EXPECT_FALSE(fresh.IsSignalled()) << "created afresh, not with the dead holder's state";

    const QString other = QStringLiteral("Global\\leftover2");
    LeaveLeftover(other);
    TNamedMutex mutex(other);
    EXPECT_TRUE(mutex.IsValid()) << "a leftover event does not block another kind";
}

// --- kinds --------------------------------------------------------------------------------------

enum class TKind
{
    Event,
    Semaphore,
    Mutex
};

void PrintTo(TKind kind, std::ostream* os)
{
    *os << (kind == TKind::Event ? "Event" : kind == TKind::Semaphore ? "Semaphore" : "Mutex");
}

namespace kg::platform {
// Found by argument-dependent lookup, so it lives in the namespace of the type.
void PrintTo(TOpenMode mode, std::ostream* os)
{
    *os << (mode == TOpenMode::omCreateOrOpen ? "CreateOrOpen" : "OpenExisting");
}
} // namespace kg::platform

// Opens or creates one object of the given kind and reports only the outcome. The handle closes on
// return, so the object lasts only as long as another handle holds it.
bool OpenAs(TKind kind, const QString& name, TOpenMode mode, TObjectError* error)
{
    switch (kind) {
    case TKind::Event: {
        TNamedEvent object(name, mode);
        *error = object.Error();
        return object.IsValid();
    }
    case TKind::Semaphore: {
        TNamedSemaphore object(name, mode);
        *error = object.Error();
        return object.IsValid();
    }
    case TKind::Mutex: {
        TNamedMutex object(name, mode);
        *error = object.Error();
        return object.IsValid();
    }
    }
    // Not reached for the three kinds; keeps every path returning a value.
    return false;
}

// Held kind, requested kind and open mode, combined into 3 × 3 × 2 = 18 cases.
class KindClash : public ::testing::TestWithParam<std::tuple<TKind, TKind, TOpenMode>>
{
};

TEST_P(KindClash, ANameOfAnotherKindMakesCreateAndOpenFail)
{
    const auto [held, requested, mode] = GetParam();
    const QString name = QStringLiteral("Global\\clash");
    // Default-constructed handles hold nothing; only the handle of the held kind is assigned, and
    // it keeps the name alive until the test ends.
    TNamedEvent event;
    TNamedSemaphore semaphore;
    TNamedMutex mutex;
    if (held == TKind::Event)
        event = TNamedEvent(name);
    else if (held == TKind::Semaphore)
        semaphore = TNamedSemaphore(name);
    else
        mutex = TNamedMutex(name);
    TObjectError error = TObjectError::oeNone;
    const bool opened = OpenAs(requested, name, mode, &error);
    // A matching kind opens in both modes; any other kind fails with oeKindMismatch, even when
    // asked to create.
    if (held == requested) {
        EXPECT_TRUE(opened);
    } else {
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, TObjectError::oeKindMismatch);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindClash,
                         ::testing::Combine(::testing::Values(TKind::Event, TKind::Semaphore, TKind::Mutex),
                                            ::testing::Values(TKind::Event, TKind::Semaphore, TKind::Mutex),
                                            ::testing::Values(TOpenMode::omCreateOrOpen,
                                                              TOpenMode::omOpenExisting)));

// --- events -------------------------------------------------------------------------------------

TEST(NamedEvent, ManualResetStaysSignalledForEveryWaiterUntilReset)
{
    TNamedEvent event(QStringLiteral("Global\\manual"));
    ASSERT_TRUE(event.IsValid());
    // Wait(0) polls without blocking and, for this event, without consuming the signal, so
    // repeated waits keep returning Signalled until Reset.
    EXPECT_EQ(event.Wait(0), TWaitResult::TimedOut);
    EXPECT_EQ(event.Wait(20), TWaitResult::TimedOut);
    ASSERT_TRUE(event.Set());
    EXPECT_EQ(event.Wait(0), TWaitResult::Signalled);
    EXPECT_EQ(event.Wait(cInfiniteTimeout), TWaitResult::Signalled);
    ASSERT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), TWaitResult::TimedOut);
}

TEST(NamedEvent, SetWakesAWaiterOnAnotherThread)
{
    TNamedEvent event(QStringLiteral("Global\\wake"));
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        // The waiter opens its own handle by name; the sleep below gives it time to block, though
        // an event already set would be seen just the same.
        TNamedEvent own(QStringLiteral("Global\\wake"), TOpenMode::omOpenExisting);
        result = int(own.Wait(cInfiniteTimeout));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.Set();
    waiter.join();
    EXPECT_EQ(result.load(), int(TWaitResult::Signalled));
}

TEST(NamedEvent, PulseReleasesPresentWaitersAndLeavesItNonSignalled)
{
    TNamedEvent event(QStringLiteral("Global\\pulse"));
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Each waiter makes its own handle, so three handles wait on one object.
            if (TNamedEvent(QStringLiteral("Global\\pulse")).Wait(cInfiniteTimeout) == TWaitResult::Signalled)
                ++released;
        });
    // Pulse until every waiter has been released; each pulse only frees those already waiting.
    ASSERT_TRUE(Eventually([&] {
        event.Pulse();
        return released.load() == 3;
    }));
    for (auto& waiter : waiters)
        waiter.join();
    // After the last pulse the event is unset, so a zero-time wait times out.
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_EQ(event.Wait(0), TWaitResult::TimedOut);

    event.Set();
    event.Pulse();
    EXPECT_FALSE(event.IsSignalled()) << "a pulse of a set event resets it";
}

// --- semaphores ---------------------------------------------------------------------------------

TEST(NamedEvent, OnlyOneOfManyRacingProcessesClaimsAnUnsetEvent)
{
    const QString name = QStringLiteral("Global\\ClaimRace");
    TNamedEvent keep(name);
    ASSERT_TRUE(keep.IsValid());
    // A shared anonymous mapping stays the same memory across fork, so every child's win lands in
    // one counter; placement new constructs the atomic in it.
    auto* wins = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(wins, MAP_FAILED);
    new (wins) std::atomic<int>(0);
    for (int round = 0; round < 5; ++round) {
        wins->store(0);
        // Each round starts unset, so exactly one claim can succeed.
        keep.Reset();
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                TNamedEvent event(name, TOpenMode::omOpenExisting);
                // SetIfNotSignalled is the claim: it returns true only for the call that moves the
                // event from unset to set.
                if (event.SetIfNotSignalled())
                    wins->fetch_add(1);
                // _exit leaves the child without running the parent's exit handlers or gtest's
                // teardown.
                _exit(0);
            }
            children.push_back(child);
        }
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
        // Of 12 racing children one wins; afterwards the event is set and a further claim through
        // the keeping handle fails.
        EXPECT_EQ(wins->load(), 1) << "round " << round;
        EXPECT_TRUE(keep.IsSignalled());
        EXPECT_FALSE(keep.SetIfNotSignalled());
    }
    munmap(wins, sizeof(std::atomic<int>));
}

// A scan worker is forked and closes every descriptor it inherited; what it inherited must not
// keep its parent's objects alive once the parent died (a killed scan runner's running marker).
TEST(NamedEvent, AForkedChildKeepsNoObjectOfItsParentAlive)
{
    const QString name = QStringLiteral("Global\\ForkedChild");
    // The pipe carries the worker's pid back to the test, and its arrival also shows that the
    // worker has closed its other inherited descriptors.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    // The first child creates the event, forks a worker and waits to be killed; the worker is what
    // must not keep the object alive.
    if (parent == 0) {
        TNamedEvent event(name);
        if (!event.IsValid())
            _exit(1);
        const pid_t worker = fork();
        if (worker == 0) {
            // Reports only once everything else it inherited is closed: killing the parent
            // earlier would find the object still held by the worker's copy of the descriptor.
            const int report = ready[1];
            // Closes everything from 3 up except the pipe's write end; descriptors 0 to 2 stay
            // open.
            close_range(3, unsigned(report) - 1, 0);
            close_range(unsigned(report) + 1, ~0u, 0);
            const pid_t self = getpid();
            if (write(report, &self, sizeof self) != sizeof self)
                _exit(1);
            close(report);
            pause();
            _exit(0);
        }
        // This copy of the write end and the test's own copy must both be closed for the test's
        // read to see end of file if the worker fails before writing.
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t worker = -1;
    const ssize_t got = read(ready[0], &worker, sizeof worker);
    close(ready[0]);
    // On a short read the first child is killed and reaped before the assertion below returns, so
    // no paused process stays behind.
    if (got != ssize_t(sizeof worker)) {
        kill(parent, SIGKILL);
        waitpid(parent, nullptr, 0);
    }
    ASSERT_EQ(got, ssize_t(sizeof worker));
    // Killing the creator leaves only the worker, which no longer holds any descriptor of the
    // object, so an open-only look finds nothing.
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    TNamedEvent again(name, TOpenMode::omOpenExisting);
    EXPECT_FALSE(again.IsValid());
    kill(worker, SIGKILL);

    // A child opens objects by name for itself.
    TNamedEvent keep(name);
    // The test now holds the event itself; a forked child opens it by name and sets it, and the
    // set shows through keep.
    const pid_t opener = fork();
    if (opener == 0) {
        TNamedEvent own(name, TOpenMode::omOpenExisting);
        _exit(own.IsValid() && own.Set() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(keep.IsSignalled());
}

TEST(NamedSemaphore, CountsBetweenZeroAndItsMaximum)
{
    // Starts at count 1 with maximum 2: the first Wait(0) takes it to 0 and the next times out.
    // Release(2) brings it to 2, so Release(1) would make 3 and fails, and Release(0) is refused
    // as well.
    TNamedSemaphore semaphore(QStringLiteral("Global\\sem"), TOpenMode::omCreateOrOpen, 1, 2);
    ASSERT_TRUE(semaphore.IsValid());
    EXPECT_EQ(semaphore.Wait(0), TWaitResult::Signalled);
    EXPECT_EQ(semaphore.Wait(10), TWaitResult::TimedOut);
    EXPECT_TRUE(semaphore.Release(2));
    EXPECT_FALSE(semaphore.Release(1)) << "above the maximum";
    EXPECT_EQ(semaphore.Count(), 2);
    EXPECT_FALSE(semaphore.Release(0));

    std::atomic<int> result{-1};
    EXPECT_EQ(semaphore.Wait(0), TWaitResult::Signalled);
    EXPECT_EQ(semaphore.Wait(0), TWaitResult::Signalled);
    // The waiter blocks on a count of 0 through its own handle; one Release wakes it and it takes
    // that unit, leaving 0.
    std::thread waiter(
        [&] { result = int(TNamedSemaphore(QStringLiteral("Global\\sem")).Wait(cInfiniteTimeout)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    semaphore.Release();
    waiter.join();
    EXPECT_EQ(result.load(), int(TWaitResult::Signalled));
    EXPECT_EQ(semaphore.Count(), 0);
}

TEST(NamedSemaphore, RejectsImpossibleCounts)
{
    // An initial count above the maximum, a negative initial count and a maximum of 0 are each
    // refused.
    EXPECT_EQ(TNamedSemaphore(QStringLiteral("Global\\bad"), TOpenMode::omCreateOrOpen, 2, 1).Error(),
              TObjectError::oeInvalidArgument);
    EXPECT_EQ(TNamedSemaphore(QStringLiteral("Global\\bad"), TOpenMode::omCreateOrOpen, -1, 1).Error(),
              TObjectError::oeInvalidArgument);
    EXPECT_EQ(TNamedSemaphore(QStringLiteral("Global\\bad"), TOpenMode::omCreateOrOpen, 0, 0).Error(),
              TObjectError::oeInvalidArgument);
}

// --- mutexes ------------------------------------------------------------------------------------

TEST(NamedMutex, IsReentrantForItsOwnerAndExclusiveForOthers)
{
    const QString name = QStringLiteral("Global\\db");
    TNamedMutex mutex(name);
    TNamedMutex secondHandle(name);
    // Two handles on the same thread both acquire the mutex: ownership belongs to the thread, and
    // the second Wait adds a second level.
    ASSERT_EQ(mutex.Wait(0), TWaitResult::Signalled);
    ASSERT_EQ(secondHandle.Wait(100), TWaitResult::Signalled) << "same thread, another handle";
    // Tries from a fresh thread with its own handle and releases at once if it got the mutex, so a
    // probe never keeps it.
    auto otherThreadTry = [&] {
        std::atomic<int> result{-1};
        std::thread other([&] {
            TNamedMutex own(name);
            result = int(own.Wait(0));
            if (result == int(TWaitResult::Signalled))
                own.Release();
        });
        other.join();
        return TWaitResult(result.load());
    };
    EXPECT_EQ(otherThreadTry(), TWaitResult::TimedOut);
    EXPECT_TRUE(mutex.Release());
    // One release of two leaves the mutex owned. The second frees it, a third release by the
    // former owner fails, and only then can another thread take it.
    EXPECT_EQ(otherThreadTry(), TWaitResult::TimedOut) << "still held once";
    EXPECT_TRUE(secondHandle.Release());
    EXPECT_FALSE(mutex.Release()) << "not owned any more";
    EXPECT_EQ(otherThreadTry(), TWaitResult::Signalled);
}

TEST(NamedMutex, ReleaseFromAThreadThatDoesNotOwnItFails)
{
    TNamedMutex mutex(QStringLiteral("Global\\owned"));
    ASSERT_EQ(mutex.Wait(cInfiniteTimeout), TWaitResult::Signalled);
    std::atomic<bool> released{true};
    // A handle opened on another thread names the same mutex, but that thread does not own it, so
    // its Release fails and the owner's Release still succeeds.
    std::thread other([&] { released = TNamedMutex(QStringLiteral("Global\\owned")).Release(); });
    other.join();
    EXPECT_FALSE(released.load());
    EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutex, AnOwnerThreadThatEndsAbandonsIt)
{
    const QString name = QStringLiteral("Global\\abandoned");
    TNamedMutex mutex(name);
    std::thread owner([&] {
        TNamedMutex own(name);
        own.Wait(0);
        // Ends without releasing; the handle stays open through `mutex`.
    });
    owner.join();
    // The next waiter gets the mutex with Abandoned instead of Signalled and owns it, so its
    // Release succeeds.
    EXPECT_EQ(mutex.Wait(1000), TWaitResult::Abandoned);
    EXPECT_TRUE(mutex.Release());
    EXPECT_EQ(mutex.Wait(0), TWaitResult::Signalled) << "usable again";
    EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutex, TimesOutWhileAnotherThreadHoldsIt)
{
    const QString name = QStringLiteral("Global\\busy");
    std::atomic<bool> taken{false};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        TNamedMutex own(name);
        own.Wait(cInfiniteTimeout);
        taken = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        own.Release();
    });
    // Waits until the owner thread holds the mutex, so the timed wait below meets a held mutex
    // rather than a race.
    ASSERT_TRUE(Eventually([&] { return taken.load(); }));
    TNamedMutex mutex(name);
    EXPECT_EQ(mutex.Wait(30), TWaitResult::TimedOut);
    done = true;
    // After done is set, the owner releases within a few milliseconds and the unbounded wait
    // acquires.
    EXPECT_EQ(mutex.Wait(cInfiniteTimeout), TWaitResult::Signalled);
    EXPECT_TRUE(mutex.Release());
    owner.join();
}

TEST(NamedMutex, ExcludesOtherProcessesThatOpenAndCloseItEachTime)
{
    // Each round opens and closes its own handle, so the object also comes and goes between
    // rounds: the exclusion must hold across that too.
    auto* shared = static_cast<std::atomic<int>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(static_cast<void*>(shared), MAP_FAILED);
    // Four counters in one shared page: the inside flag, the overlaps seen, the failed waits and
    // the shared count.
    std::atomic<int>& inside = shared[0];
    std::atomic<int>& overlaps = shared[1];
    std::atomic<int>& failures = shared[2];
    std::atomic<int>& counter = shared[3];
    constexpr int cWorkers = 2;
    constexpr int cRounds = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < cWorkers; ++w) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int round = 0; round < cRounds; ++round) {
                TNamedMutex mutex(QStringLiteral("Global\\shared-file"));
                if (mutex.Wait(cInfiniteTimeout) != TWaitResult::Signalled) {
                    ++failures;
                    continue;
                }
                // exchange marks this worker as inside; a previous value of 1 means another worker
                // was inside at the same time.
                if (inside.exchange(1) != 0)
                    ++overlaps;
                // The count is read and written in two steps with an occasional yield between
                // them, so without exclusion an increment would be lost and the total would fall
                // short of 2 × 300 = 600.
                const int seen = counter.load();
                if (round % 16 == 0)
                    std::this_thread::yield();
                counter.store(seen + 1);
                inside.store(0);
                mutex.Release();
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter.load(), cWorkers * cRounds);
    munmap(shared, 4096);
}

// --- registered waits ---------------------------------------------------------------------------

TEST(RegisteredWait, RepeatsWhileSignalledUnlessRunOnce)
{
    TNamedEvent event(QStringLiteral("Global\\cancel"));
    std::atomic<int> repeating{0};
    std::atomic<int> once{0};
    std::atomic<bool> onRegisteringThread{false};
    const auto self = std::this_thread::get_id();
    // The second argument chooses repeating (false) or a single call (true); the callback gets
    // true when the wait timed out.
    const quintptr repeat = RegisterEventWait(event, false, cInfiniteTimeout, [&](bool timedOut) {
        if (!timedOut)
            ++repeating;
        if (std::this_thread::get_id() == self)
            onRegisteringThread = true;
    });
    const quintptr single = RegisterEventWait(event, true, cInfiniteTimeout, [&](bool) { ++once; });
    ASSERT_NE(repeat, 0u);
    ASSERT_NE(single, 0u);
    EXPECT_EQ(repeating.load(), 0);
    event.Set();
    // The event stays set, so the repeating wait keeps firing while the single one fires exactly
    // once; neither callback runs on the registering thread.
    EXPECT_TRUE(Eventually([&] { return repeating.load() >= 3; }));
    EXPECT_EQ(once.load(), 1);
    EXPECT_FALSE(onRegisteringThread.load());

    EXPECT_TRUE(UnregisterEventWait(repeat));
    EXPECT_FALSE(UnregisterEventWait(repeat)) << "already gone";
    // The first pause lets a callback already under way finish; a count unchanged over the second
    // pause shows that no new callback started.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * cRegisteredWaitRepeatMs));
    const int after = repeating.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * cRegisteredWaitRepeatMs));
    EXPECT_EQ(repeating.load(), after) << "no callback starts after unregistering";
    // The single wait, though it already fired, still counts as registered and is removed here.
    EXPECT_TRUE(UnregisterEventWait(single));
}

TEST(RegisteredWait, ReportsTimeOutsAndRejectsInvalidEvents)
{
    TNamedEvent event(QStringLiteral("Global\\quiet"));
    std::atomic<int> timeouts{0};
    // A 10 ms timeout on an unset event: the single-shot callback fires once, with timedOut true.
    const quintptr handle = RegisterEventWait(event, true, 10, [&](bool timedOut) {
        if (timedOut)
            ++timeouts;
    });
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(Eventually([&] { return timeouts.load() == 1; }));
    UnregisterEventWait(handle);

    // A default-constructed event is invalid and cannot be registered; 0 is never a handle.
    EXPECT_EQ(RegisterEventWait(TNamedEvent(), false, cInfiniteTimeout, [](bool) {}), 0u);
    EXPECT_FALSE(UnregisterEventWait(0));
}

// --- atoms --------------------------------------------------------------------------------------

TEST(GlobalAtoms, CountReferencesAndMatchNamesWithoutCase)
{
    const QString name = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
    EXPECT_EQ(GlobalAtomFind(name), 0);
    const quint16 atom = GlobalAtomAdd(name);
    // Added atoms are at least 0xC000.
    ASSERT_GE(atom, 0xC000);
    // Names match without case: the lowercase spelling finds the same atom and adds a second
    // reference.
    EXPECT_EQ(GlobalAtomAdd(name.toLower()), atom);
    EXPECT_EQ(GlobalAtomFind(name.toLower()), atom);
    EXPECT_EQ(GlobalAtomName(atom), name) << "the first spelling is kept";
    const quint16 other = GlobalAtomAdd(QStringLiteral("other"));
    EXPECT_NE(other, atom);

    // Two adds mean two deletes. The atom survives the first delete and is gone after the second;
    // a third delete and a name lookup then fail.
    EXPECT_TRUE(GlobalAtomDelete(atom));
    EXPECT_EQ(GlobalAtomFind(name), atom) << "one reference left";
    EXPECT_TRUE(GlobalAtomDelete(atom));
    EXPECT_EQ(GlobalAtomFind(name), 0);
    EXPECT_FALSE(GlobalAtomDelete(atom));
    EXPECT_TRUE(GlobalAtomName(atom).isEmpty());
    EXPECT_EQ(GlobalAtomFind(QStringLiteral("other")), other);
}

TEST(GlobalAtoms, RejectInvalidNamesAndValues)
{
    EXPECT_EQ(GlobalAtomAdd(QString()), 0);
    // Names of 1 to 255 characters are accepted; an empty name and one of 256 characters are
    // refused.
    EXPECT_EQ(GlobalAtomAdd(QString(256, QLatin1Char('x'))), 0);
    EXPECT_NE(GlobalAtomAdd(QString(255, QLatin1Char('x'))), 0);
    EXPECT_FALSE(GlobalAtomDelete(0));
    // The value 0 and a value below 0xC000 that was never handed out are not atoms.
    EXPECT_FALSE(GlobalAtomDelete(0x1234));
}

// --- a damaged atoms file -------------------------------------------------------------------------

namespace {

QStringList gNotices;

void CollectNotice(const QString& text)
{
    gNotices.append(text);
}

struct TAtomsDamage
{
    const char* Name;
    int Size; // bytes of noise; 0: as many as a table has
};

void PrintTo(const TAtomsDamage& value, std::ostream* out)
{
    *out << value.Name;
}

class DamagedAtomsFile : public ::testing::TestWithParam<TAtomsDamage>
{
};

// The damaged file is kept aside with a notice, never reset in place, and the new table gets the
// open mode every user needs, whatever mode the damaged one had.
TEST_P(DamagedAtomsFile, IsKeptAsideAndANewOneStarted)
{
    const kg::test::TPrivatePlatformRoot root;
    // The first add creates the table, whose size the noise then copies.
    ASSERT_NE(GlobalAtomAdd(QStringLiteral("before")), 0);
    const QString path = AtomTablePath();
    const qint64 tableSize = QFileInfo(path).size();
    ASSERT_GT(tableSize, 0);
    // A fixed seed makes the noise the same on every run; each byte is taken from bit 16 upward of
    // the next step.
    QByteArray noise(GetParam().Size > 0 ? GetParam().Size : int(tableSize), '\0');
    quint32 state = 12345;
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    // Removing the table first makes the noise a new file rather than an overwrite of the old
    // table, and its mode is then set explicitly.
    ASSERT_TRUE(QFile::remove(path));
    kg::test::WriteFile(path, noise);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    gNotices.clear();
    SetNoticeSink(&CollectNotice);

    // The first use after the damage finds the table unreadable, sets it aside and starts an empty
    // one: after is found and before is not.
    const quint16 atom = GlobalAtomAdd(QStringLiteral("after"));
    EXPECT_NE(atom, 0);
    EXPECT_EQ(GlobalAtomFind(QStringLiteral("after")), atom);
    EXPECT_EQ(GlobalAtomFind(QStringLiteral("before")), 0);
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "a session's atoms are its user's alone";
    // The new table has the size of a fresh one, whatever the noise's length.
    EXPECT_EQ(info.st_size, tableSize);
    // Exactly one file named atoms.damaged-* sits beside the table, holding the noise byte for
    // byte.
    const QStringList aside =
        QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("atoms.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const QString kept = QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first();
    EXPECT_EQ(kg::test::ReadFile(kept), noise);
    EXPECT_EQ(gNotices,
              QStringList{QStringLiteral("the atoms file at %1 is damaged; it was kept as %2 and a new, "
                                         "empty one was started")
                              .arg(path, kept)});
    SetNoticeSink(nullptr);
}

// --- many users ------------------------------------------------------------------------------------

#define REQUIRE_ROOT()                                                                                       \
    if (::geteuid() != 0)                                                                                    \
    GTEST_SKIP() << "needs root: the test plays other users in child processes"

// With the product group the objects are its members': another user may neither open an object
// page nor signal through it, a member may, and the files say so in their modes.
TEST(ManyUsers, OnlyTheProductGroupsMembersReachTheObjects)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    const QString name = QStringLiteral("Global\\{2952E68F-A80C-4799-B306-DFBFD756C3F9}");
    TNamedEvent event(name);
    ASSERT_TRUE(event.IsValid());
    struct stat info = {};
    // The posed group owns the object file with mode 0660. The base and namespace folders are
    // 03770: group rwx, setgid so new entries take the group, and sticky.
    ASSERT_EQ(::stat(QFile::encodeName(ObjectFile(name)).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, kg::test::cPosedProductGid);
    ASSERT_EQ(::stat(QFile::encodeName(MachinePath(QStringLiteral("/dev/shm/keelguard"))).constData(), &info),
              0);
    EXPECT_EQ(info.st_mode & 07777, 03770u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(ObjectFile(name)).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 03770u);

    // A process of its own (this one's children would share its mapping of the page).
    const auto kgobjSet = [](const QString& object) {
        const QByteArray native = object.toUtf8();
        ::execl(KG_BIN_DIR "/kgobj", "kgobj", "event", "set", native.constData(),
                static_cast<char*>(nullptr));
        return 99;
    };
    // A user outside the group gets 1 and the event stays unset; a user with the group as a
    // supplementary group gets 0 and the event is set.
    EXPECT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, {}, [&] { return kgobjSet(name); }),
              1);
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_EQ(kg::test::RunAs(kg::test::cSecondOtherUid, kg::test::cSecondOtherUid,
                              {kg::test::cPosedProductGid}, [&] { return kgobjSet(name); }),
              0);
    EXPECT_TRUE(event.IsSignalled());
    // Nor can the outsider make objects of its own beside them.
    EXPECT_EQ(kg::test::RunAs(kg::test::cOtherUid, kg::test::cOtherUid, {},
                              [&] { return kgobjSet(QStringLiteral("Global\\mine")); }),
              1);
}

// Each login session has its own atoms: an atom one user's tray left behind (crashed, never
// deleted) does not silence the same alert of another user.
TEST(ManyUsers, EachLoginSessionKeepsItsOwnAtoms)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    const QString alert = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
    // Runs body as uid in a child that sets XDG_SESSION_ID first, which picks the login session
    // the atoms belong to.
    const auto inSession = [&](const char* session, unsigned uid, const std::function<int()>& body) {
        return kg::test::RunAs(uid, uid, {}, [&] {
            ::setenv("XDG_SESSION_ID", session, 1);
            return body();
        });
    };
    ASSERT_EQ(GlobalAtomFind(alert), 0); // lays out the base folder, as the package would
    // The first user's tray adds the atom and dies without deleting it.
    EXPECT_EQ(inSession("41", kg::test::cOtherUid, [&] { return GlobalAtomAdd(alert) != 0 ? 0 : 1; }), 0);
    // The second user's session does not see it and keeps its own.
    EXPECT_EQ(inSession("42", kg::test::cSecondOtherUid,
                        [&] {
                            if (GlobalAtomFind(alert) != 0)
                                return 1;
                            const quint16 atom = GlobalAtomAdd(alert);
                            // In session 42 the atom is absent, then added, found and deleted; any
                            // other outcome returns 1 or 2.
                            return atom != 0 && GlobalAtomFind(alert) == atom && GlobalAtomDelete(atom) ? 0
                                                                                                        : 2;
                        }),
              0);
    // The first session still has its leftover, until that session ends.
    EXPECT_EQ(inSession("41", kg::test::cOtherUid, [&] { return GlobalAtomFind(alert) != 0 ? 0 : 1; }), 0);
}

// The machine-wide namespace folder is the package's: a member cannot make it first (and own it,
// and close it for everybody), and one that another user owns is refused by everyone.
TEST(ManyUsers, OnlyThePackagesMachineWideNamespaceIsUsed)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    // global is the machine-wide namespace folder and base is the folder above it; base is laid
    // out owned by root and the group, with mode 03770.
    const QString global = QFileInfo(ObjectFile(QStringLiteral("Global\\x"))).path();
    const QByteArray base = QFile::encodeName(QFileInfo(global).path());
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(base)));
    ASSERT_EQ(::chown(base.constData(), 0, kg::test::cPosedProductGid), 0);
    ASSERT_EQ(::chmod(base.constData(), 03770), 0);
    // Runs as uid with the product group added and tries to create the event: 0 means valid, 1
    // access denied, 2 any other failure.
    const auto member = [](unsigned uid, const char* name) {
        return kg::test::RunAs(uid, uid, {kg::test::cPosedProductGid}, [name] {
            TNamedEvent event{QString::fromLatin1(name)};
            return event.IsValid() ? 0 : event.Error() == TObjectError::oeAccessDenied ? 1 : 2;
        });
    };
    // A member may not create the machine-wide folder itself, so it is refused and the folder
    // stays absent.
    EXPECT_EQ(member(kg::test::cOtherUid, "Global\\x"), 1);
    EXPECT_FALSE(QFileInfo::exists(global)) << "a member made the machine-wide namespace";
    gNotices.clear();
    SetNoticeSink(&CollectNotice);

    // One made by a member anyway (before the package was there) and closed to everybody else.
    const QByteArray native = QFile::encodeName(global);
    // A folder owned by another uid with mode 0700: even this root process is refused, with a
    // notice naming the owner.
    ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
    ASSERT_EQ(::chown(native.constData(), kg::test::cOtherUid, kg::test::cPosedProductGid), 0);
    EXPECT_EQ(TNamedEvent(QStringLiteral("Global\\y")).Error(), TObjectError::oeAccessDenied);
    SetNoticeSink(nullptr);
    EXPECT_EQ(gNotices, QStringList{QStringLiteral(
                                        "the folder %1 is not used: it belongs to uid 64123, not to root; it "
                                        "is made by the package (systemd-tmpfiles --create)")
                                        .arg(global)});
    EXPECT_EQ(member(kg::test::cSecondOtherUid, "Global\\y"), 1);

    // The package's folder serves every member.
    ASSERT_EQ(::rmdir(native.constData()), 0);
    // Remade owned by root with the product group and mode 03770, the folder serves both members.
    ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
    ASSERT_EQ(::chown(native.constData(), 0, kg::test::cPosedProductGid), 0);
    ASSERT_EQ(::chmod(native.constData(), 03770), 0);
    EXPECT_EQ(member(kg::test::cOtherUid, "Global\\x"), 0);
    EXPECT_EQ(member(kg::test::cSecondOtherUid, "Global\\y"), 0);
}

// A member cannot add an atom to another user's login session (and so silence that user's alert),
// neither to a table the session has nor by making the session's folder first.
TEST(ManyUsers, OnlyASessionsUserChangesItsAtoms)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    kg::test::PoseProductGroup();
    const unsigned victim = kg::test::cSecondOtherUid;
    // Session records for 42, 43 and 44 name the victim's uid, so these sessions are the victim's.
    for (const char* session : {"42", "43", "44"})
        kg::test::WriteFile(MachinePath(QStringLiteral("/run/systemd/sessions/") + QLatin1String(session)),
                            "UID=" + QByteArray::number(victim) + "\nUSER=victim\n");
    const QString alert = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
    ASSERT_EQ(GlobalAtomFind(alert), 0); // lays out the base folder, as the package would
    const auto inSession = [&](const char* session, unsigned uid, const std::function<int()>& body) {
        return kg::test::RunAs(uid, uid, {kg::test::cPosedProductGid}, [&] {
            ::setenv("XDG_SESSION_ID", session, 1);
            return body();
        });
    };
    // Each probe returns 0 on success: add for adding the alert, absent for not finding it.
    const auto add = [&] { return GlobalAtomAdd(alert) != 0 ? 0 : 1; };
    const auto absent = [&] { return GlobalAtomFind(alert) == 0 ? 0 : 1; };

    // Session 42 has its table already; session 43 has nothing yet; session 44 has a table an older
    // release made the group's, which its user closes at the next use.
    ASSERT_EQ(inSession("42", victim, [] { return GlobalAtomAdd(QStringLiteral("mine")) != 0 ? 0 : 1; }), 0);
    ASSERT_EQ(inSession("44", victim, [] { return GlobalAtomAdd(QStringLiteral("mine")) != 0 ? 0 : 1; }), 0);
    const QString old = MachinePath(QStringLiteral("/dev/shm/keelguard/session-44"));
    // Widens session 44's folder and table to group-owned 03770 and 0660; the victim's next find
    // narrows them back to 0700 and 0600.
    for (const auto& [path, mode] :
         {std::make_pair(old, 03770), std::make_pair(old + QStringLiteral("/atoms"), 0660)}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), victim, kg::test::cPosedProductGid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    }
    ASSERT_EQ(inSession("44", victim, [] { return GlobalAtomFind(QStringLiteral("mine")) != 0 ? 0 : 1; }), 0);
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(old).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(old + QStringLiteral("/atoms")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    for (const char* session : {"42", "43", "44"}) {
        SCOPED_TRACE(session);
        // In each session a group member who is not the victim cannot add the alert, the victim
        // still sees none, and the victim's own add works. In session 43 the member's attempt
        // comes before anything of that session exists.
        EXPECT_EQ(inSession(session, kg::test::cOtherUid, add), 1);
        EXPECT_EQ(inSession(session, victim, absent), 0);
        EXPECT_EQ(inSession(session, victim, add), 0);
    }
}

// A full object store (the memory file system) is an error the caller reports, never a SIGBUS at
// the first write into an object.
TEST(ObjectStore, AFullStoreIsAnErrorNotASignal)
{
    REQUIRE_ROOT();
    const kg::test::TPrivatePlatformRoot root;
    const QByteArray store = QFile::encodeName(MachinePath(QStringLiteral("/dev/shm")));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(store)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In its own mount namespace, with / made recursively private so the new mount stays there,
    // the child mounts a 1 MiB tmpfs over the store; exit 100 means that cannot be done here.
    if (child == 0) {
        // A tiny store seen by this child alone.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kgtest", store.constData(), "tmpfs", 0, "size=1m,mode=1777") != 0)
            _exit(100);
        TNamedEvent before(QStringLiteral("Global\\before")); // the folders, while there is room
        if (!before.IsValid() || GlobalAtomFind(QStringLiteral("x")) != 0)
            _exit(1);
        // Writes 4 KiB blocks until the store is full.
        const int fill = ::open((store + "/fill").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        char block[4096] = {};
        while (fill >= 0 && ::write(fill, block, sizeof block) > 0) {
        }
        // With no room left a new event fails with oeNoSpace, and a mutex cannot be made either.
        TNamedEvent event(QStringLiteral("Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}"));
        if (event.IsValid() || event.Error() != TObjectError::oeNoSpace)
            _exit(2);
        TNamedMutex mutex(QStringLiteral("Global\\mutex"));
        if (mutex.IsValid())
            _exit(3);
        // The atoms table made while there was room has its pages: adding still works.
        if (GlobalAtomAdd(QStringLiteral("alert")) == 0)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 100 is the child's sign that the mount could not be made, so the test is skipped
    // rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "no private mount namespace here";
    // A signal ending the child, as a bus error would, fails here and names the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Noise as long as the table and 100 bytes of noise; each case is named by its Name.
INSTANTIATE_TEST_SUITE_P(Kinds, DamagedAtomsFile,
                         ::testing::Values(TAtomsDamage{"NoiseOfTheTableSize", 0},
                                           TAtomsDamage{"ShortNoise", 100}),
                         [](const ::testing::TestParamInfo<TAtomsDamage>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
