#include "foundation/ovraMutexTools.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/NamedObjects.h"
#include "platform/PlatformRoot.h"
#include "scanrunner/KGSysAnalyzerMain.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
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

TEST(KGSysAnalyzer, AMarkerThatCannotBeMadeIsToldNotTakenForAnotherRun)
{
    // Where the named objects live cannot be a folder, as in a read-only platform root.
    const QString objects = kg::platform::MachinePath(QStringLiteral("/dev/shm/keelguard"));
    ASSERT_TRUE(QDir(objects).removeRecursively());
    kg::test::WriteFile(objects, QByteArray("not a folder"));
    auto process = Start();
    EXPECT_EQ(Finish(*process), 0);
    EXPECT_TRUE(process->readAllStandardError().contains(
        "KGSysAnalyzer: the running marker cannot be created (access denied)"));
}

struct TDisplayCase
{
    const char* Name;
    const char* Display;  // nullptr: unset
    const char* Platform; // nullptr: unset
    const char* Reason;
};

void PrintTo(const TDisplayCase& row, std::ostream* os)
{
    *os << row.Name;
}

class UnusableDisplay : public ::testing::TestWithParam<TDisplayCase>
{
};

TEST_P(UnusableDisplay, IsToldBeforeQtStartsWithNothingOfQtsOwn)
{
    const TDisplayCase& row = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
        environment.remove(QString::fromLatin1(name));
    if (row.Display != nullptr)
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(row.Display));
    if (row.Platform != nullptr)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(row.Platform));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(kProgram, {});
    EXPECT_EQ(Finish(process), 0);
    const QByteArray errors = process.readAllStandardError();
    EXPECT_EQ(errors,
              QByteArray("KGSysAnalyzer: no usable display (") + row.Reason + "); no scan was started.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableDisplay,
    ::testing::Values(TDisplayCase{"NoDisplayVariable", nullptr, "xcb", "DISPLAY is not set"},
                      TDisplayCase{"NoXServer", ":4093", "xcb", "the X display :4093 cannot be opened"},
                      TDisplayCase{"NoXServerByDefault", ":4093", nullptr,
                                   "the X display :4093 cannot be opened"},
                      TDisplayCase{"MissingPlatform", ":4093", "nosuchplatform:arg",
                                   "the Qt platform \"nosuchplatform\" is not installed"},
                      TDisplayCase{"NoneOfTwoPlatforms", nullptr, "nosuchplatform;xcb",
                                   "the Qt platform \"nosuchplatform\" is not installed"}),
    [](const auto& info) { return std::string(info.param.Name); });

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

// The run only tries to create its anti-virus tool when the product is installed: registered,
// and "KeelGuard.dll" in the shared library folder is the engine library. Without a private bus
// inside the private root the attempt fails at once, which the run reports on standard error.
struct TInstalledCase
{
    const char* Name;
    bool Registered;
    const char* Library; // "" none, "junk" a file that is no library, "engine" a link to libclamav
    bool Installed;
};

class InstalledProduct : public ::testing::TestWithParam<TInstalledCase>
{
};

TEST_P(InstalledProduct, NeedsTheRegistrationAndTheEngineLibrary)
{
    const TInstalledCase& row = GetParam();
    if (row.Registered) {
        ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, GetInstalledProductKey(GetKeelGuardProductCode()),
                                        false, QStringLiteral("DisplayName"), QStringLiteral("Keel Guard")));
    }
    const QString folder =
        kg::platform::MachinePath(QStringLiteral("/opt")) + QStringLiteral("/ovra/Common/Lib");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString library = folder + QStringLiteral("/KeelGuard.dll");
    if (QByteArray(row.Library) == "junk")
        kg::test::WriteFile(library, QByteArray("MZ not really a library"));
    if (QByteArray(row.Library) == "engine") {
        ASSERT_TRUE(QFile::link(QStringLiteral(KG_ENGINE_LIBRARY), library));
    }
    EXPECT_EQ(AntiVirusComponentInstalled(), row.Installed);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    process.setProcessEnvironment(environment);
    process.start(kProgram, {});
    EXPECT_EQ(Finish(process), 0);
    EXPECT_EQ(process.readAllStandardError().contains("The settings server cannot be reached"),
              row.Installed);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledProduct,
                         ::testing::Values(TInstalledCase{"NotRegistered", false, "engine", false},
                                           TInstalledCase{"NoLibrary", true, "", false},
                                           TInstalledCase{"NotALibrary", true, "junk", false},
                                           TInstalledCase{"RegisteredWithTheEngine", true, "engine", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
