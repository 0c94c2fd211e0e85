/*
 * Tests real-time protection in both of its modes. A helper collects findings under a mutex from
 * the protection's delivery thread and lets the test wait for a given number. The fanotify test
 * runs only as root, inside a private mount namespace on its own tmpfs. It checks that opening an
 * infected file is denied and reported, while a read marked for this thread is let through. The
 * inotify test checks that written files are found, even in folders created after watching began,
 * and that settings changed through a second instance on the same engine apply.
 */
#include "avengine/ovraClamProtection.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace kg::test;

namespace {

// Collects the protection's findings, from its delivery thread.
class TFindings
{
public:
    // The handler runs on another thread, so fFound is only touched under fLock, and each finding
    // wakes any waiter.
    explicit TFindings(TCVSEActiveProtection& protection)
    {
        protection.OnDetectHandler = [this](TCVSEActiveProtection*, IVSEObject* object,
                                            IVSEDetection* detection) {
            std::lock_guard<std::mutex> guard(fLock);
            // Each finding is kept as name|threat, so one string comparison checks both.
            fFound << object->Name() + QLatin1Char('|') + detection->ThreatName();
            fSignal.notify_all();
        };
    }
    // Waits until at least count findings arrived (or ten seconds passed).
    QStringList WaitFor(int count)
    {
        std::unique_lock<std::mutex> lock(fLock);
        // The predicate also covers findings that arrived before the wait and spurious wakeups. On
        // timeout the findings gathered so far are returned, and the caller's comparison then
        // fails.
        fSignal.wait_for(lock, std::chrono::seconds(10), [&] { return fFound.size() >= count; });
        return fFound;
    }

private:
    std::mutex fLock;
    std::condition_variable fSignal;
    QStringList fFound;
};

bool WriteInfected(const QString& path)
{
    QFile file(path);
    // True only if the file opened and the whole test pattern was written.
    return file.open(QIODevice::WriteOnly) && file.write(EicarBytes()) == EicarBytes().size();
}

TEST(TProtection, FanotifyDeniesAnInfectedOpenButNotTheProgramsOwnMove)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify permission events need root";
    // A tmpfs of our own in a private mount namespace: the machine's mounts are never watched.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Making every mount private keeps the tmpfs mount below from spreading to the namespace the
    // test started in.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const QString watched = kg::platform::PrivateRoot() + QStringLiteral("/watched");
    QDir().mkpath(watched);
    // 16 MiB is ample for the two small files written here.
    ASSERT_EQ(::mount("kgtest", QFile::encodeName(watched).constData(), "tmpfs", 0, "size=16m"), 0);
    InstallSignatures();

    TClamEngine engine(TestEngineOptions());
    TCVSEActiveProtection protection(engine);
    TFindings findings(protection);
    protection.Initialize();
    protection.SetWatchedPaths({watched});
    // Mode 1 starts watching; mode 0, set further down, stops it.
    protection.SetScanningMode(1);
    // Running as root with fanotify allowed, the protection must pick fanotify; otherwise the
    // denial checks below would not test it.
    ASSERT_EQ(protection.ActiveMode(), QStringLiteral("fanotify"));

    const QString infected = watched + QStringLiteral("/evil.com");
    ASSERT_TRUE(WriteInfected(infected));
    // errno is saved at once, before the EXPECT macros run.
    const int fd = ::open(QFile::encodeName(infected).constData(), O_RDONLY);
    const int error = errno;
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error, EPERM);
    // Should the open succeed despite the failed expectation, the descriptor is still closed.
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(findings.WaitFor(1), QStringList{infected + QStringLiteral("|KeelGuard.Test.EICAR")});

    // The program's own move of the file, marked for this thread, is let through.
    {
        // For as long as the block runs, the scope marks this thread as moving, so opening the
        // infected file is allowed and not reported.
        TSelfMoveScope moving(&engine, protection.GetrawHandle());
        QFile file(infected);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), EicarBytes());
    }
    const QString clean = watched + QStringLiteral("/clean.txt");
    WriteFile(clean, "clean\n");
    // A clean file opens normally.
    EXPECT_EQ(ReadFile(clean), QByteArray("clean\n"));
    protection.SetScanningMode(0);
    // After stopping there is still exactly one finding: neither the marked read nor the clean
    // file was reported.
    EXPECT_EQ(findings.WaitFor(1).size(), 1);
    ::umount(QFile::encodeName(watched).constData());
}

TEST(TProtection, InotifyModeFindsWrittenFilesWithEngineWideSettings)
{
    InstallSignatures();
    TClamEngineOptions options = TestEngineOptions();
    // With fanotify forbidden the protection falls back to inotify, so this test also runs without
    // root.
    options.AllowFanotify = false;
    TClamEngine engine(options);
    const QString watched = kg::platform::PrivateRoot() + QStringLiteral("/watched");
    QDir().mkpath(watched + QStringLiteral("/sub"));
    TCVSEActiveProtection protection(engine);
    TFindings findings(protection);
    protection.Initialize();
    protection.SetWatchedPaths({watched});
    protection.SetScanningMode(1);
    EXPECT_EQ(protection.ActiveMode(), QStringLiteral("inotify"));

    // A second instance changes the settings the running protection uses.
    TCVSEActiveProtection second(engine);
    // The excluded extensions form a pipe-separated list. Changing them through the second
    // instance affects the running one, since both are built on the same engine.
    second.GetSettings()->SetExcludedExtensions(QStringLiteral("INFECTED|skip"));
    // This file would be found without the exclusion. The expected list holds only second.com, so
    // a report of first.skip arriving first fails the check.
    ASSERT_TRUE(WriteInfected(watched + QStringLiteral("/sub/first.skip")));
    // The folder is created after watching began, and a file written in it must still be found.
    QDir().mkpath(watched + QStringLiteral("/new"));
    ASSERT_TRUE(WriteInfected(watched + QStringLiteral("/new/second.com")));
    EXPECT_EQ(findings.WaitFor(1),
              QStringList{watched + QStringLiteral("/new/second.com|KeelGuard.Test.EICAR")});
    protection.SetScanningMode(0);
}

} // namespace
