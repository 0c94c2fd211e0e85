/*
 * Tests the named events, semaphores, mutexes, global atoms and registered waits across processes,
 * with the kgobj helper program acting as the other process. RunKgObj runs kgobj once and reads
 * its answer from the exit code: 0 or 1 for yes or no, or for success or failure. THolder starts
 * kgobj with --hold, waits for its "ready" line and keeps the object alive until KillHard sends
 * SIGKILL. Tests that run as root also start kgobj as another user, to show that the objects are
 * open to everyone. A final table checks kgobj's own argument handling.
 */
#include "foundation/ovraMutexTools.h"
#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kg::platform::TNamedEvent;
using kg::platform::TNamedMutex;
using kg::platform::TOpenMode;
using kg::platform::TWaitResult;

namespace {

QString KgObj()
{
    // The helper program is built next to the tests.
    return QStringLiteral(KG_BIN_DIR "/kgobj");
}

// Another process running kgobj; it inherits the private platform root.
struct TKgObjRun
{
    // -1 means kgobj did not finish in time or ended by a signal rather than exiting.
    int exitCode = -1;
    QString errors;
    QString output;
};

// Children that run as the unprivileged "nobody" instead of the calling user.
constexpr uid_t cNobody = 65534;

void RunAsNobody(QProcess& process)
{
    // Runs in the child between fork and exec. Supplementary groups and the group are dropped
    // before the user, because once the user id has changed the process may no longer change its
    // groups. _exit(127) ends the child without running the parent's exit handlers.
    process.setChildProcessModifier([] {
        if (setgroups(0, nullptr) != 0 || setgid(cNobody) != 0 || setuid(cNobody) != 0)
            _exit(127);
    });
}

TKgObjRun RunKgObj(const QStringList& arguments, bool asNobody = false)
{
    QProcess process;
    if (asNobody)
        RunAsNobody(process);
    process.start(KgObj(), arguments);
    TKgObjRun run;
    // kgobj gets 30 seconds. A hung run is killed and reported with exit code -1 and empty texts.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash yields -1 instead of whatever exitCode() happens to hold.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return run;
}

// A kgobj that holds its object ("--hold") until it is killed.
class THolder
{
public:
    explicit THolder(const QStringList& arguments, bool asNobody = false)
    {
        if (asNobody)
            RunAsNobody(fProcess);
        // --hold makes kgobj keep its object after acting on it until it is killed.
        fProcess.start(KgObj(), arguments + QStringList{QStringLiteral("--hold")});
        // waitForReadyRead can return with only part of a line, so the loop waits until a whole
        // line is there or the process has ended.
        while (fProcess.state() != QProcess::NotRunning && !fProcess.canReadLine())
            fProcess.waitForReadyRead(30000);
        // Ready only if the first line kgobj prints is "ready". A holder that died first is never
        // ready.
        fReady = fProcess.readLine().trimmed() == "ready";
    }
    // Destroying the holder always kills its process, so no object outlives the test.
    ~THolder() { KillHard(); }
    THolder(const THolder&) = delete;
    THolder& operator=(const THolder&) = delete;

    bool Ready() const { return fReady; }

    // SIGKILL: the process gets no chance to close anything itself.
    void KillHard()
    {
        if (fProcess.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(fProcess.processId()), SIGKILL);
        fProcess.waitForFinished(30000);
    }

private:
    QProcess fProcess;
    bool fReady = false;
};

template <class TCondition> bool Eventually(TCondition condition)
{
    // Polls up to 1000 times at 10 ms intervals, about ten seconds in all, then makes one last
    // check.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The callback for registered waits. context must point to an std::atomic<int>, which is counted
// only when the wait was signalled rather than timed out.
void CountCall(void* context, bool timedOut)
{
    if (!timedOut)
        ++*static_cast<std::atomic<int>*>(context);
}

} // namespace

// --- events across processes --------------------------------------------------------------------

TEST(ProcessCoordination, MarkerEventLivesExactlyAsLongAsItsHolder)
{
    const QString marker = QString::fromLatin1(cScanRunnerRunningEventName);
    // The marker must not be set before the test starts.
    EXPECT_FALSE(WaitNamedEvent(marker, 0));
    {
        THolder holder({QStringLiteral("event"), QStringLiteral("set"), marker});
        ASSERT_TRUE(holder.Ready());
        EXPECT_TRUE(WaitNamedEvent(marker, 0)) << "another process's marker is seen";
        // Killed inside the scope, so the check below runs right after the process is gone.
        holder.KillHard();
    }
    // SIGKILL gave the holder no chance to clean up, yet the event vanished with its last handle.
    EXPECT_FALSE(WaitNamedEvent(marker, 0)) << "no handle is left once the holder is killed";
    TNamedEvent fresh(marker, TOpenMode::omOpenExisting);
    // Opening the name only succeeds for an existing event, so this shows the event no longer
    // exists at all.
    EXPECT_FALSE(fresh.IsValid());

    ASSERT_TRUE(SetNamedEvent(marker));
    EXPECT_TRUE(WaitNamedEvent(marker, 0));
    // kgobj's exit code 0 means it found the event signalled. The wait does not reset it, as the
    // next checks show.
    EXPECT_EQ(
        RunKgObj({QStringLiteral("event"), QStringLiteral("wait"), marker, QStringLiteral("0")}).exitCode, 0)
        << "this process's set event is seen by another, and stays after the call";
    EXPECT_TRUE(ResetNamedEvent(marker));
    EXPECT_FALSE(WaitNamedEvent(marker, 0));
    // Exit code 1 means the event was not signalled.
    EXPECT_EQ(
        RunKgObj({QStringLiteral("event"), QStringLiteral("wait"), marker, QStringLiteral("0")}).exitCode, 1);
}

TEST(ProcessCoordination, AnEventCreatedAfterItsHolderDiedStartsNonSignalled)
{
    const QString name = QString::fromLatin1(cComponentBusyEventName);
    {
        // The holder is destroyed at the end of the scope, and with it the event it set.
        THolder holder({QStringLiteral("event"), QStringLiteral("set"), name});
        ASSERT_TRUE(holder.Ready());
    }
    TNamedEvent event(name);
    ASSERT_TRUE(event.IsValid());
    // WasCreated shows that this is a new event; the set state did not carry over from the dead
    // holder's.
    EXPECT_TRUE(event.WasCreated());
    EXPECT_FALSE(event.IsSignalled());
}

TEST(ProcessCoordination, SetInAnotherProcessWakesAWaiter)
{
    const QString name = QStringLiteral("Global\\wake-across");
    // A wait on a missing event fails at once, so this handle makes the event exist before the
    // waiter starts.
    TNamedEvent event(name); // keeps the event in existence for the other process's set
    std::atomic<bool> woke{false};
    // Waits up to 60 seconds in another thread, while kgobj sets the event from its own process.
    std::thread waiter([&] { woke = WaitNamedEvent(name, 60000); });
    EXPECT_EQ(RunKgObj({QStringLiteral("event"), QStringLiteral("set"), name}).exitCode, 0);
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(ProcessCoordination, PulseReleasesAWaitingProcessAndLeavesTheEventNonSignalled)
{
    const QString name = QString::fromLatin1(cScanStatusEventName);
    TNamedEvent event(name);
    QProcess waiter;
    waiter.start(KgObj(), {QStringLiteral("event"), QStringLiteral("wait"), name, QStringLiteral("60000")});
    ASSERT_TRUE(waiter.waitForStarted());
    // The waiter is only released by a pulse that finds it waiting, so pulse until it is.
    ASSERT_TRUE(Eventually([&] {
        EXPECT_TRUE(PulseNamedEvent(name));
        return waiter.waitForFinished(10);
    }));
    EXPECT_EQ(waiter.exitCode(), 0);
    // After a pulse the event is left non-signalled for this process's handle as well.
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_FALSE(WaitNamedEvent(name, 0));
}

TEST(ProcessCoordination, OperationsOnAMissingEventFailWithoutCreatingIt)
{
    const QString name = QStringLiteral("Global\\nobody");
    EXPECT_FALSE(PulseNamedEvent(name));
    EXPECT_FALSE(ResetNamedEvent(name));
    // A wait on a missing event returns false at once instead of creating the event and waiting.
    EXPECT_FALSE(WaitNamedEvent(name, 60000)) << "false at once, not after the time-out";
    EXPECT_FALSE(TNamedEvent(name, TOpenMode::omOpenExisting).IsValid());
}

TEST(ProcessCoordination, EventOperationsOnANameOfAnotherKindFail)
{
    const QString name = QString::fromLatin1(cScanConflictSemaphoreName1);
    // The holder keeps a semaphore under this name for as long as it runs.
    THolder holder({QStringLiteral("semaphore"), QStringLiteral("create"), name});
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(NamedSemaphoreExists(name));
    EXPECT_FALSE(SetNamedEvent(name));
    EXPECT_FALSE(ResetNamedEvent(name));
    EXPECT_FALSE(PulseNamedEvent(name));
    EXPECT_FALSE(WaitNamedEvent(name, 0));
    EXPECT_FALSE(NamedMutexHeld(name));
    // Registering a wait on a name of another kind gives 0, and 0 is never a valid registration.
    EXPECT_EQ(RegisterNamedEventWait(name, false, CountCall, nullptr), 0u);
    EXPECT_FALSE(UnregisterNamedEventWait(0)) << "the caller's kept 0 fails without effect";
}

TEST(ProcessCoordination, SemaphoreExistsOnlyWhileHeld)
{
    const QString name = QString::fromLatin1(cScanConflictSemaphoreName2);
    EXPECT_FALSE(NamedSemaphoreExists(name));
    THolder holder({QStringLiteral("semaphore"), QStringLiteral("create"), name});
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(NamedSemaphoreExists(name));
    holder.KillHard();
    // Once its only holder is killed, the semaphore no longer exists.
    EXPECT_FALSE(NamedSemaphoreExists(name));
}

// --- mutexes across processes -------------------------------------------------------------------

TEST(ProcessCoordination, NamedMutexHeldSeesAnotherProcessUntilItDies)
{
    const QString name = TrayAppMutexName(1);
    // The mutex name for session 1 must be this exact string.
    EXPECT_EQ(name, QStringLiteral("Session\\1\\68EFAAB9-41B0-45B4-AAB5-457AE5FD0BB1"));
    EXPECT_FALSE(NamedMutexHeld(name));
    EXPECT_FALSE(TNamedMutex(name, TOpenMode::omOpenExisting).IsValid())
        << "the test leaves no mutex behind once its handle closes";

    THolder holder({QStringLiteral("mutex"), QStringLiteral("hold"), name});
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(NamedMutexHeld(name));
    // A second check gives the same answer, so checking never takes the mutex over from its
    // holder.
    EXPECT_TRUE(NamedMutexHeld(name)) << "testing does not take it over";
    holder.KillHard();
    EXPECT_FALSE(NamedMutexHeld(name));
}

TEST(ProcessCoordination, AMutexWhoseOwnerProcessDiesIsAbandonedToTheNextWaiter)
{
    const QString name = QStringLiteral("Global\\database");
    // This handle keeps the mutex object alive while the owner that holds it is killed.
    TNamedMutex mutex(name); // keeps the object while its owner dies
    THolder holder({QStringLiteral("mutex"), QStringLiteral("hold"), name});
    ASSERT_TRUE(holder.Ready());
    // While the holder owns the mutex, a zero-timeout wait here times out.
    EXPECT_EQ(mutex.Wait(0), TWaitResult::TimedOut);
    holder.KillHard();
    EXPECT_FALSE(NamedMutexHeld(name)) << "a dead owner holds nothing";
    // Another process also finds it not held, so the check above did not acquire it.
    EXPECT_EQ(RunKgObj({QStringLiteral("mutex"), QStringLiteral("held"), name}).exitCode, 1)
        << "and the test above did not keep it";
    // The wait gets ownership of the abandoned mutex and returns Signalled. Release then succeeds
    // because this process now owns it.
    EXPECT_EQ(mutex.Wait(kg::platform::cInfiniteTimeout), TWaitResult::Signalled);
    EXPECT_TRUE(mutex.Release());
}

// --- registered waits ---------------------------------------------------------------------------

TEST(ProcessCoordination, RegisteredWaitRepeatsWhileTheEventStaysSetUnlessRunOnce)
{
    const QString name = QString::fromLatin1(cScanCancelEventName);
    std::atomic<int> repeating{0};
    std::atomic<int> once{0};
    // The repeating registration fires again each time it finds the event still set. The one-shot
    // registration passed true fires only once.
    const quintptr repeat = RegisterNamedEventWait(name, false, CountCall, &repeating);
    const quintptr single = RegisterNamedEventWait(name, true, CountCall, &once);
    ASSERT_NE(repeat, 0u);
    ASSERT_NE(single, 0u);
    EXPECT_EQ(RunKgObj({QStringLiteral("event"), QStringLiteral("set"), name}).exitCode, 0)
        << "the registration keeps the event open for the other process";
    // At least three calls show that the repeating wait keeps firing while the event stays set.
    EXPECT_TRUE(Eventually([&] { return repeating.load() >= 3; }));
    EXPECT_EQ(once.load(), 1);
    EXPECT_TRUE(UnregisterNamedEventWait(repeat));
    // An id that has already been unregistered is rejected a second time.
    EXPECT_FALSE(UnregisterNamedEventWait(repeat));
    EXPECT_TRUE(UnregisterNamedEventWait(single));
    // Unregistering the waits neither resets nor removes the event.
    EXPECT_TRUE(WaitNamedEvent(name, 0)) << "the event outlives its waits";
}

// --- atoms --------------------------------------------------------------------------------------

TEST(ProcessCoordination, AtomAddedThreeTimesIsGoneAfterOneDelete)
{
    const QString name = QString::fromLatin1(cUpdateAlertAtomName);
    EXPECT_FALSE(GlobalAtomExists(name));
    // 0 is never returned for a valid atom.
    const quint16 atom = GlobalAddAtom(name);
    ASSERT_NE(atom, 0);
    // Adding the same name again in this process returns the same atom.
    EXPECT_EQ(GlobalAddAtom(name), atom);
    // kgobj adds the same name from another process, which is the third add.
    EXPECT_EQ(RunKgObj({QStringLiteral("atom"), QStringLiteral("add"), name}).exitCode, 0);
    EXPECT_TRUE(GlobalAtomExists(name));
    // One delete removes the atom even though it was added three times.
    DeleteGlobalAtom(atom);
    EXPECT_FALSE(GlobalAtomExists(name));
    EXPECT_EQ(RunKgObj({QStringLiteral("atom"), QStringLiteral("find"), name}).exitCode, 1);
    // An atom of 0 is accepted and has no effect.
    DeleteGlobalAtom(0); // ignored
}

TEST(ProcessCoordination, AnAtomOutlivesTheProcessThatAddedIt)
{
    const QString name = QString::fromLatin1(cCustomAlertAtomName);
    EXPECT_EQ(RunKgObj({QStringLiteral("atom"), QStringLiteral("add"), name}).exitCode, 0);
    EXPECT_TRUE(GlobalAtomExists(name));
    // The atom stayed after the adding process ended, and a different process can delete it.
    EXPECT_EQ(RunKgObj({QStringLiteral("atom"), QStringLiteral("delete"), name}).exitCode, 0);
    EXPECT_FALSE(GlobalAtomExists(name));
}

TEST(ProcessCoordination, ObjectsAreOpenToEveryUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    // The private root itself is the test's own; let the other user reach the namespaces in it.
    ASSERT_EQ(chmod(qgetenv("KG_PLATFORM_ROOT").constData(), 0755), 0);
    const QString mine = QStringLiteral("Global\\made-by-root");
    ASSERT_TRUE(SetNamedEvent(mine));
    // kgobj running as nobody sees the event made by root as signalled.
    EXPECT_EQ(
        RunKgObj({QStringLiteral("event"), QStringLiteral("wait"), mine, QStringLiteral("0")}, true).exitCode,
        0);
    // The same other user is also allowed to reset root's event.
    EXPECT_EQ(RunKgObj({QStringLiteral("event"), QStringLiteral("reset"), mine}, true).exitCode, 0);
    EXPECT_FALSE(WaitNamedEvent(mine, 0)) << "the other user reset it";

    const QString theirs = QStringLiteral("Global\\made-by-nobody");
    // This time the other user makes the event, and root must be able to wait on it, reset it and
    // set it.
    THolder holder({QStringLiteral("event"), QStringLiteral("set"), theirs}, true);
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(WaitNamedEvent(theirs, 0));
    EXPECT_TRUE(ResetNamedEvent(theirs));
    EXPECT_TRUE(SetNamedEvent(theirs));

    // Atoms belong to a login session: root's program shares them with the session's user.
    kg::test::WriteFile(qEnvironmentVariable("KG_PLATFORM_ROOT") +
                            QStringLiteral("/run/systemd/sessions/4711"),
                        "UID=" + QByteArray::number(cNobody) + "\n");
    // Tells the program which session it runs in, so that the atom nobody added is found here.
    qputenv("XDG_SESSION_ID", "4711");
    EXPECT_EQ(RunKgObj({QStringLiteral("atom"), QStringLiteral("add"), QStringLiteral("shared-atom")}, true)
                  .exitCode,
              0);
    EXPECT_TRUE(GlobalAtomExists(QStringLiteral("shared-atom")));
    // Cleared again so that later tests do not run in this session.
    qunsetenv("XDG_SESSION_ID");
}

// --- the remaining helpers ----------------------------------------------------------------------

// A user and group id that no account has, so the process that takes them belongs to no one
// the test could have set up for it.
bool FindUnusedIds(uid_t* uid, gid_t* gid)
{
    for (unsigned id = 47000; id < 60000; ++id) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) {
            *uid = id;
            *gid = id;
            return true;
        }
    }
    return false;
}

// One kind of object for the open-security test. create makes and keeps the object here, kgobj
// gives the command the stranger runs with the object name appended, and check tests the outcome
// back in this process.
struct TOpenCase
{
    const char* name;
    std::function<void(const QString& object)> create; // in this process, which keeps it
    QStringList kgobj;                                 // what the stranger runs; the name follows
    std::function<bool(const QString& object)> check;  // afterwards, in this process
};

// Lets gtest print a failing row by the kind's name.
void PrintTo(const TOpenCase& value, std::ostream* out)
{
    *out << value.name;
}

class OpenSecurity : public ::testing::TestWithParam<TOpenCase>
{
};

// Objects made with the open security are opened, and changed, by a process of a user id and
// group id that no account has.
TEST_P(OpenSecurity, LetsEveryUserOpenTheObjects)
{
    if (getuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(FindUnusedIds(&uid, &gid));
    // Opens the private root to the stranger, as in the test above.
    ASSERT_EQ(chmod(qgetenv("KG_PLATFORM_ROOT").constData(), 0755), 0);
    // The stranger is the user of the login session its atoms belong to.
    kg::test::WriteFile(qEnvironmentVariable("KG_PLATFORM_ROOT") +
                            QStringLiteral("/run/systemd/sessions/4712"),
                        "UID=" + QByteArray::number(uid) + "\n");
    // The kind's name is part of the object name, so each row gets its own object.
    const QString object = QStringLiteral("Global\\open-") + QString::fromLatin1(GetParam().name);
    GetParam().create(object);

    QProcess stranger;
    // Drops the groups and then the user in the same order as RunAsNobody, but to the unused ids
    // found above.
    stranger.setChildProcessModifier([uid, gid] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(127);
    });
    stranger.start(KgObj(), GetParam().kgobj + QStringList{object});
    ASSERT_TRUE(stranger.waitForFinished(30000));
    // A non-zero exit means the stranger could not open or change the object. Its error output is
    // printed to explain why.
    EXPECT_EQ(stranger.exitCode(), 0) << stranger.readAllStandardError().toStdString();
    EXPECT_TRUE(GetParam().check(object));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenSecurity,
    ::testing::Values(TOpenCase{"event",
                                [](const QString& object) { ASSERT_TRUE(SetNamedEvent(object)); },
                                {QStringLiteral("event"), QStringLiteral("reset")},
                                [](const QString& object) { return !WaitNamedEvent(object, 0); }},
                      TOpenCase{"semaphore",
                                [](const QString& object) {
                                    // The static keeps the semaphore open after the lambda
                                    // returns, so it still exists while the stranger checks it.
                                    static kg::platform::TNamedSemaphore kept(object);
                                    ASSERT_TRUE(kept.IsValid());
                                },
                                {QStringLiteral("semaphore"), QStringLiteral("exists")},
                                [](const QString& object) { return NamedSemaphoreExists(object); }},
                      TOpenCase{"mutex",
                                [](const QString& object) {
                                    static TNamedMutex kept(object);
                                    // This process takes the mutex and keeps holding it through
                                    // the static handle, so the stranger's "held" must answer 0.
                                    ASSERT_EQ(kept.Wait(0), TWaitResult::Signalled);
                                },
                                {QStringLiteral("mutex"), QStringLiteral("held")},
                                [](const QString&) { return true; }},
                      TOpenCase{"atom",
                                [](const QString& object) {
                                    // Atoms belong to a login session; the stranger runs in this one.
                                    qputenv("XDG_SESSION_ID", "4712");
                                    ASSERT_NE(kg::platform::GlobalAtomAdd(object), 0);
                                },
                                {QStringLiteral("atom"), QStringLiteral("add")},
                                [](const QString& object) {
                                    // Two references now: one delete leaves the atom.
                                    const quint16 atom = kg::platform::GlobalAtomFind(object);
                                    // The atom remains after this delete only if the stranger's
                                    // add counted as a second reference.
                                    const bool kept =
                                        kg::platform::GlobalAtomDelete(atom) && GlobalAtomExists(object);
                                    qunsetenv("XDG_SESSION_ID");
                                    return kept;
                                }}),
    [](const ::testing::TestParamInfo<TOpenCase>& info) { return std::string(info.param.name); });

TEST(ProcessCoordination, ProcessPendingMessagesDispatchesPostedWork)
{
    bool ran = false;
    // A queued call runs only when events are dispatched, so ran shows that ProcessPendingMessages
    // dispatched them.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    ProcessPendingMessages();
    EXPECT_TRUE(ran);
}

// --- kgobj --------------------------------------------------------------------------------------

struct TKgObjCase
{
    // The arguments are passed to kgobj as raw bytes.
    std::vector<const char*> arguments;
    // The expected exit code, and whether kgobj must write anything to standard error.
    int exitCode;
    bool errorText;
};

// Prints the row as the kgobj command line it stands for.
void PrintTo(const TKgObjCase& c, std::ostream* out)
{
    *out << "kgobj";
    for (const char* argument : c.arguments)
        *out << " '" << argument << "'";
}

class KgObjExitCodes : public ::testing::TestWithParam<TKgObjCase>
{
};

TEST_P(KgObjExitCodes, AnswerByExitStatus)
{
    // Byte for byte, so that names which are not UTF-8 reach kgobj as they are.
    std::vector<QByteArray> arguments;
    for (const char* argument : GetParam().arguments)
        arguments.emplace_back(argument);
    // RunProgram takes byte arrays, so that arguments which are not UTF-8 arrive unchanged.
    const kg::test::TProgramRun run = kg::test::RunProgram(KgObj(), arguments);
    EXPECT_EQ(run.ExitCode, GetParam().exitCode) << run.Errors.toStdString();
    EXPECT_EQ(!run.Errors.isEmpty(), GetParam().errorText) << run.Errors.toStdString();
}

// A wait on a missing event exits with 2. Plain no answers exit with 1 and write no error text.
// Bad usage exits with 1 and writes an error, including an unknown kind or command, missing or
// extra arguments, --hold on a command that does not take it, an empty name after the "Global\\"
// prefix, and a wait time past the 32-bit unsigned range.
INSTANTIATE_TEST_SUITE_P(
    Cases, KgObjExitCodes,
    ::testing::Values(
        TKgObjCase{{"event", "wait", "Global\\none", "0"}, 2, true},
        TKgObjCase{{"event", "set", "Global\\brief"}, 0, false}, // its handle closes as it ends
        TKgObjCase{{"event", "reset", "Global\\none"}, 1, true},
        TKgObjCase{{"event", "pulse", "none"}, 1, true},
        TKgObjCase{{"semaphore", "exists", "Global\\none"}, 1, false},
        TKgObjCase{{"semaphore", "create", "Global\\brief"}, 0, false},
        TKgObjCase{{"mutex", "held", "Global\\none"}, 1, false},
        TKgObjCase{{"mutex", "hold", "Global\\brief"}, 0, false},
        TKgObjCase{{"atom", "find", "none"}, 1, false}, TKgObjCase{{"atom", "delete", "none"}, 1, true},
        TKgObjCase{{"atom", "add", ""}, 1, true}, TKgObjCase{{}, 1, true}, TKgObjCase{{"event"}, 1, true},
        TKgObjCase{{"widget", "set", "x"}, 1, true}, TKgObjCase{{"event", "toggle", "x"}, 1, true},
        TKgObjCase{{"event", "wait", "x"}, 1, true}, TKgObjCase{{"event", "wait", "x", "soon"}, 1, true},
        TKgObjCase{{"event", "set", "x", "y"}, 1, true},
        TKgObjCase{{"event", "reset", "x", "--hold"}, 1, true},
        TKgObjCase{{"atom", "add", "x", "--hold"}, 1, true},
        TKgObjCase{{"event", "set", "Global\\"}, 1, true}, TKgObjCase{{"event", "set", "a\\b"}, 1, true},
        // Numbers with blanks or a sign are no numbers.
        TKgObjCase{{"event", "wait", "Global\\none", " 12 "}, 1, true},
        TKgObjCase{{"event", "wait", "Global\\none", "+5"}, 1, true},
        TKgObjCase{{"event", "wait", "Global\\none", "4294967296"}, 1, true},
        // Names that are not UTF-8 would become U+FFFD and meet other names.
        TKgObjCase{{"event", "set", "Global\\k\x80"}, 1, true},
        TKgObjCase{{"semaphore", "exists", "Global\\k\xFE"}, 1, true},
        TKgObjCase{{"mutex", "held", "Global\\k\xC0\xAF"}, 1, true},
        TKgObjCase{{"atom", "add", "k\xFF"}, 1, true},
        TKgObjCase{{"atom", "find", "k\xED\xA0\x80"}, 1, true}),
    [](const ::testing::TestParamInfo<TKgObjCase>& info) {
        // The arguments, joined with spaces, make up the test name.
        QString line;
        for (const char* argument : info.param.arguments)
            line += QString::fromUtf8(argument) + QLatin1Char(' ');
        // The row's index is appended to keep names distinct where the arguments alone would not.
        return kg::test::TestName(line) + "_" + std::to_string(info.index);
    });

TEST(KgObj, ReportsKindClashesAndThatAnEventItSetVanishesWithIt)
{
    THolder holder({QStringLiteral("mutex"), QStringLiteral("hold"), QStringLiteral("Global\\taken")});
    ASSERT_TRUE(holder.Ready());
    // Another kgobj finds the holder's mutex held and exits with 0.
    EXPECT_EQ(
        RunKgObj({QStringLiteral("mutex"), QStringLiteral("held"), QStringLiteral("Global\\taken")}).exitCode,
        0);
    const TKgObjRun clash =
        RunKgObj({QStringLiteral("event"), QStringLiteral("set"), QStringLiteral("Global\\taken")});
    // Using the mutex's name for an event fails, and the error text names the clash of kinds.
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_TRUE(clash.errors.contains(QLatin1String("another kind"))) << clash.errors.toStdString();
    EXPECT_EQ(
        RunKgObj({QStringLiteral("semaphore"), QStringLiteral("exists"), QStringLiteral("Global\\taken")})
            .exitCode,
        1);

    EXPECT_EQ(
        RunKgObj({QStringLiteral("event"), QStringLiteral("set"), QStringLiteral("Global\\short")}).exitCode,
        0);
    // kgobj exited right after setting the event, which took the event with it, so it is not found
    // here.
    EXPECT_FALSE(WaitNamedEvent(QStringLiteral("Global\\short"), 0));
    // --help is a successful run, not a usage error.
    EXPECT_EQ(RunKgObj({QStringLiteral("--help")}).exitCode, 0);
}
