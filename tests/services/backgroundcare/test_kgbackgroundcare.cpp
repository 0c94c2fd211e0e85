#include "foundation/ovraDateTime.h"
#include "foundation/ovraRegistryTools.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/services/SettingsBus.h"
#include "tests/services/backgroundcare/CareMachine.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

// kg-backgroundcare as a process: logind and UPower posed by python3-dbusmock on a private system
// bus, the CPU through the root's proc/stat, the settings in the root's machine registry, and a
// stand-in scan runner that records its starts.

namespace {

const QString cAutoMend = QStringLiteral("Software\\ovra\\AutoMend");

// The machine's CPU counters: busyPercent of the time since boot was busy.
void WriteProcStat(int busyPercent)
{
    kg::test::WriteFile(kg::platform::MachinePath(QStringLiteral("/proc/stat")),
                        QStringLiteral("cpu  %1 0 0 %2 0 0 0 0 0 0\n")
                            .arg(busyPercent * 100)
                            .arg((100 - busyPercent) * 100)
                            .toUtf8());
}

class BackgroundCare : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The probe for full-screen windows must never reach a display of the machine.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(fBus.Started());
        const QString error = fMachine.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        // An idle graphical session on AC power, a quiet CPU: everything allows the scan.
        fMachine.PoseSession(QStringLiteral("x11"), true, 30);
        WriteProcStat(5);
    }

    static QString Said(const kg::test::TProgramRun& run) { return QString::fromUtf8(run.Errors); }

    kg::test::TPrivateSettingsBus fBus;
    kg::test::TCareMachine fMachine;
    QProcess fHolder;
};

struct THold
{
    const char* Name;
    std::function<void(kg::test::TCareMachine&, QProcess&)> Pose;
    const char* Said;
};

class BackgroundCareHolds : public BackgroundCare, public ::testing::WithParamInterface<THold>
{
};

void PrintTo(const THold& hold, std::ostream* os)
{
    *os << hold.Name;
}

// Each condition alone keeps the scan runner from starting, says why in the log and in
// `kgscan status`'s state file.
TEST_P(BackgroundCareHolds, EachConditionAloneHoldsTheScanBack)
{
    GetParam().Pose(fMachine, fHolder);
    const kg::test::TProgramRun run = fMachine.Once(fMachine.FakeRunner(false));
    EXPECT_EQ(run.ExitCode, 0) << Said(run).toStdString();
    EXPECT_TRUE(fMachine.RunnerStarts().isEmpty());
    const QString expected = QString::fromUtf8(GetParam().Said);
    EXPECT_TRUE(Said(run).contains(QStringLiteral("background care: ") + expected))
        << Said(run).toStdString();
    const QStringList logged = fMachine.CareLogLines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const QString& line) {
        return line.startsWith(expected);
    })) << logged.join('\n').toStdString();
    const QByteArray state =
        kg::test::ReadFile(kg::platform::MachinePath(QStringLiteral("/run/keelguard/backgroundcare/state")));
    EXPECT_TRUE(QString::fromUtf8(state).contains(expected)) << state.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, BackgroundCareHolds,
    ::testing::Values(
        THold{"UserActive", [](auto& m, auto&) { m.SetIdle(false); },
              "waiting: the session has not been idle for 20 minutes"},
        THold{"IdleTooShort",
              [](auto&, auto&) {
                  RegistryWriteInteger(HKEY_LOCAL_MACHINE, cAutoMend, false, "IdleTimeRequired", 3600);
              },
              "waiting: the session has not been idle for 60 minutes"},
        THold{"OnBattery", [](auto& m, auto&) { m.SetOnBattery(true); }, "waiting: on battery power"},
        THold{"CpuBusy", [](auto&, auto&) { WriteProcStat(60); },
              "waiting: CPU use over the last minute is above 25%"},
        THold{"Disabled",
              [](auto&, auto&) {
                  RegistryWriteBool(HKEY_LOCAL_MACHINE, cAutoMend, false, "KGAMEnabled", false);
              },
              "waiting: background care is off"},
        THold{"NoRunPeriodNow",
              [](auto&, auto&) {
                  // An hour either side of now, across midnight when now is near it.
                  const QDateTime now = QDateTime::currentDateTime();
                  RegistryWriteDate(HKEY_LOCAL_MACHINE, cAutoMend, false, "DontRunAfter",
                                    DateTimeFromQDateTime(now.addSecs(-3600)));
                  RegistryWriteDate(HKEY_LOCAL_MACHINE, cAutoMend, false, "DontRunBefore",
                                    DateTimeFromQDateTime(now.addSecs(3600)));
              },
              "waiting: in the no-run period"},
        THold{"AnotherScanRunnerRuns",
              [](auto&, auto& holder) {
                  // Someone else's scan runner holds the start gate's marker.
                  holder.start(QStringLiteral(KG_BIN_DIR "/kgobj"),
                               {"event", "set", "Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}", "--hold"});
                  ASSERT_TRUE(holder.waitForReadyRead(10000));
              },
              "waiting: a scan runner is already running"}),
    [](const auto& info) { return kg::test::TestName(info.param.Name); });

// With everything clear exactly one scan runner starts; a battery allowed by the settings and a
// machine without a graphical session (no window: the offscreen platform) do not hold it back.
TEST_F(BackgroundCare, AllClearStartsExactlyOneScanRunner)
{
    const QString runner = fMachine.FakeRunner(false);
    kg::test::TProgramRun run = fMachine.Once(runner);
    EXPECT_EQ(run.ExitCode, 0);
    ASSERT_EQ(fMachine.RunnerStarts().size(), 1) << Said(run).toStdString();
    EXPECT_TRUE(fMachine.RunnerStarts().first().endsWith(QLatin1String(" window")));
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: starting the full scan")));
    EXPECT_TRUE(Said(run).contains(QLatin1String("the full scan ended without completing")));

    fMachine.PoseSession(QStringLiteral("tty"), false, 0);
    RegistryWriteBool(HKEY_LOCAL_MACHINE, cAutoMend, false, "DontRunOnBatteryPower", false);
    fMachine.SetOnBattery(true);
    QFile::remove(kg::platform::MachinePath(QStringLiteral("/runner-starts")));
    run = fMachine.Once(runner);
    ASSERT_EQ(fMachine.RunnerStarts().size(), 1) << Said(run).toStdString();
    EXPECT_TRUE(fMachine.RunnerStarts().first().endsWith(QLatin1String(" offscreen")));
    EXPECT_TRUE(Said(run).contains(QLatin1String("without a window"))) << Said(run).toStdString();
}

// A Wayland session cannot say whether a window is full screen: the log says so and the rule
// does not hold the scan back.
TEST_F(BackgroundCare, WaylandIsSaidAndDoesNotHoldTheScanBack)
{
    fMachine.PoseSession(QStringLiteral("wayland"), true, 30);
    const kg::test::TProgramRun run = fMachine.Once(fMachine.FakeRunner(false));
    EXPECT_EQ(fMachine.RunnerStarts().size(), 1) << Said(run).toStdString();
    EXPECT_TRUE(
        Said(run).contains(QLatin1String("a Wayland session cannot tell whether a window is full screen")))
        << Said(run).toStdString();
    EXPECT_TRUE(QString::fromUtf8(kg::test::ReadFile(kg::platform::MachinePath(
                                      QStringLiteral("/run/keelguard/backgroundcare/state"))))
                    .contains(QLatin1String("Background care now: the last run ended at")));
}

// `kgscan status` shows what the daemon published, and that nothing runs when nothing was.
TEST_F(BackgroundCare, KgscanStatusShowsWhyItWaits)
{
    const auto status = [] {
        const kg::test::TProgramRun run =
            kg::test::RunProgram(QStringLiteral(KG_BIN_DIR "/kgscan"), {"status"});
        EXPECT_EQ(run.ExitCode, 0) << run.Errors.toStdString();
        return QString::fromUtf8(run.Output);
    };
    EXPECT_TRUE(status().contains(QLatin1String("Background care: not running")));
    fMachine.SetOnBattery(true);
    fMachine.Once(fMachine.FakeRunner(false));
    const QString shown = status();
    for (const char* line : {"Background care: on\n", "Background care now: waiting: on battery power\n",
                             "Background care last full scan: never\n",
                             "Background care next full scan: due now, when the conditions allow\n"})
        EXPECT_TRUE(shown.contains(QLatin1String(line))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("session idle for 30 min (needs 20 min); on battery;")))
        << shown.toStdString();
}

// The user coming back asks the running scan to stop through the cancel event; the daemon says
// how far it got.
TEST_F(BackgroundCare, TheUserComingBackStopsTheScan)
{
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(QStringLiteral(KG_BIN_DIR "/kg-backgroundcare"),
                 {QStringLiteral("--once"), QStringLiteral("--scan-runner"), fMachine.FakeRunner(true)});
    QElapsedTimer timer;
    timer.start();
    while (fMachine.RunnerStarts().isEmpty() && timer.elapsed() < 20000)
        QThread::msleep(50);
    ASSERT_EQ(fMachine.RunnerStarts().size(), 1);
    fMachine.SetIdle(false);
    // The stand-in waits a minute for the event; ending well before shows it was asked.
    EXPECT_TRUE(daemon.waitForFinished(20000));
    const QString said = QString::fromUtf8(daemon.readAll());
    EXPECT_TRUE(said.contains(QLatin1String("stopping the scan: the user is back"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String("the scan stopped as asked after"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String("(exit code 1)"))) << said.toStdString();
    EXPECT_EQ(fMachine.RunnerStarts().size(), 1);
}

} // namespace

namespace {

// The daemon decides again as soon as UPower reports a change (its own timer is a minute), logs
// each decision once, and on SIGTERM stops its scan and withdraws its state.
TEST_F(BackgroundCare, TheDaemonFollowsChangesAndStopsCleanly)
{
    fMachine.SetOnBattery(true);
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(QStringLiteral(KG_BIN_DIR "/kg-backgroundcare"),
                 {QStringLiteral("--scan-runner"), fMachine.FakeRunner(true)});
    const auto waitFor = [&](const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 20000)
            QThread::msleep(50);
        return done();
    };
    ASSERT_TRUE(waitFor(
        [&] { return fMachine.CareLogLines().contains(QStringLiteral("waiting: on battery power")); }));
    fMachine.SetOnBattery(true);
    fMachine.SetOnBattery(false);
    ASSERT_TRUE(waitFor([&] { return fMachine.RunnerStarts().size() == 1; }))
        << daemon.readAll().toStdString();
    const QString state = kg::platform::MachinePath(QStringLiteral("/run/keelguard/backgroundcare/state"));
    EXPECT_TRUE(
        waitFor([&] { return kg::test::ReadFile(state).contains("Background care now: scanning since"); }));

    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished(30000));
    EXPECT_EQ(daemon.exitCode(), 0);
    const QString said = QString::fromUtf8(daemon.readAll());
    EXPECT_EQ(said.count(QLatin1String("waiting: on battery power")), 1) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String("stopping the scan: the service stops"))) << said.toStdString();
    EXPECT_FALSE(QFile::exists(state));
    EXPECT_EQ(fMachine.RunnerStarts().size(), 1);
}

} // namespace
