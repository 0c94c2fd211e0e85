#include "foundation/ovraMutexTools.h"
#include "platform/NamedObjects.h"
#include "scanrunner/KGSysAnalyzerMain.h"
#include "tests/TestPaths.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

// The scan runner as its callers see it: a program that ends with an exit code. These runs need
// no scan: the product is not registered as installed, so an accepted start ends with 0.

namespace {

const QString kProgram = QStringLiteral(KG_BIN_DIR "/KGSysAnalyzer");

std::unique_ptr<QProcess> Start()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(environment);
    process->start(kProgram, {});
    return process;
}

int Finish(QProcess& process)
{
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return -2;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

int RunOnce()
{
    auto process = Start();
    return Finish(*process);
}

TEST(KGSysAnalyzer, WithoutTheProductInstalledEndsAtOnceWithZeroAndResetsItsMarker)
{
    EXPECT_EQ(RunOnce(), 0);
    EXPECT_EQ(RunOnce(), 0); // the marker of the first run did not outlive it
}

TEST(KGSysAnalyzer, ConflictingComponentsRefuseTheRun)
{
    {
        kg::platform::TNamedSemaphore first(QString::fromLatin1(cFirstConflictSemaphore));
        ASSERT_TRUE(first.IsValid());
        EXPECT_EQ(RunOnce(), 255);
    }
    {
        kg::platform::TNamedSemaphore second(QString::fromLatin1(cSecondConflictSemaphore));
        EXPECT_EQ(RunOnce(), 255);
    }
    {
        kg::platform::TNamedEvent busy(QString::fromLatin1(cBusyEvent));
        EXPECT_EQ(RunOnce(), 0); // present but not signalled
        busy.Set();
        EXPECT_EQ(RunOnce(), 255);
    }
    EXPECT_EQ(RunOnce(), 0);
}

TEST(KGSysAnalyzer, ConcurrentStartsBesideARunningScanAreAllRefused)
{
    // This process stands in for a scan runner that is still scanning.
    kg::platform::TNamedEvent marker(QString::fromLatin1(cRunningMarker));
    ASSERT_TRUE(marker.SetIfNotSignalled());
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 50; ++i)
        starts.push_back(Start());
    for (auto& start : starts)
        EXPECT_EQ(Finish(*start), 255);
    EXPECT_TRUE(marker.IsSignalled()); // the refused starts left the running one's marker alone
    marker.Reset();
    EXPECT_EQ(RunOnce(), 0);
}

} // namespace
