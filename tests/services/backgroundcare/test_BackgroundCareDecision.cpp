/*
 * Tests TBackgroundCareDecision against a fake clock and one fake machine that serves as its
 * session, power, full-screen and CPU source. The parameterized table starts from a pose that
 * allows a scan: 14:00, last scan 25 hours earlier, session idle for 30 minutes, AC power, no
 * full-screen window and 5% CPU. Each case then changes one input and checks which reason comes
 * back. Separate tests cover a no-run period that spans midnight, the narrower rules ShouldStop
 * applies to a scan already running, and TProcStatCpu's one-minute busy share, computed from a
 * proc/stat file under the platform root.
 */
#include "platform/PlatformRoot.h"
#include "services/backgroundcare/BackgroundCareDecision.h"
#include "services/backgroundcare/BackgroundCareSources.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// Time moves on a millisecond at every reading, as it does between two readings of a real clock.
class TTestClock final : public IClock
{
public:
    // Now is mutable so the const CurrentDateTime can advance it by 1 ms per reading, while
    // Monotonic moves only when a test changes it.
    mutable QDateTime Now = QDateTime(QDate(2026, 12, 14), QTime(14, 0));
    qint64 Monotonic = 1000;
    QDateTime CurrentDateTime() const override
    {
        Now = Now.addMSecs(1);
        return Now;
    }
    qint64 MonotonicMs() const override { return Monotonic; }
};

// A single object is passed four times to the decision's constructor, so one field change in a
// case affects only its own source.
struct TMachine final : ISessionActivity, IPowerState, IFullScreenState, ICpuLoad
{
    TSessionActivity Session{true, true, QDateTime()};
    bool Battery = false;
    TFullScreen Screen = TFullScreen::fsNo;
    // 5% is well under the 25% threshold that the CpuBusy and CpuAtTheThreshold cases test.
    double Cpu = 5;
    TSessionActivity Activity() override { return Session; }
    bool OnBattery() override { return Battery; }
    TFullScreen FullScreen() override { return Screen; }
    double UsagePercent() override { return Cpu; }
};

struct TCase
{
    const char* Name;
    TCareReason Expected;
    std::function<void(TCareSettings&, TScanRecord&, TMachine&, TTestClock&)> Pose;
};

// Without this overload, gtest would print the parameter as raw bytes when a case fails.
void PrintTo(const TCase& c, std::ostream* os)
{
    *os << c.Name;
}

class BackgroundCareDecisionTable : public ::testing::TestWithParam<TCase>
{
};

// 14:00 on a day; the last full scan 25 hours ago; the session idle for 30 minutes; AC power.
TEST_P(BackgroundCareDecisionTable, EachConditionAloneHoldsTheScanBack)
{
    TTestClock clock;
    TMachine machine;
    // 30 idle minutes is enough by default; the IdleNotLongEnough case raises the requirement to
    // 31 and gets crUserActive.
    machine.Session.IdleSince = clock.Now.addSecs(-30 * 60);
    TCareSettings settings;
    TScanRecord record;
    // 25 hours is past the default interval, while the 23-hour case gives crNotDue. A last scan 3
    // days in the future (ClockSetBack) still starts a scan.
    record.LastScan = DateTimeFromQDateTime(clock.Now.addSecs(-25 * 3600));
    GetParam().Pose(settings, record, machine, clock);
    TBackgroundCareDecision decision(clock, machine, machine, machine, machine);
    const TCareVerdict verdict = decision.Decide(settings, record);
    EXPECT_EQ(verdict.Reason, GetParam().Expected) << verdict.Text.toStdString();
    // The text starts with "waiting: " exactly when the reason is something other than crStart.
    EXPECT_EQ(verdict.Text.startsWith(QLatin1String("waiting: ")), GetParam().Expected != crStart);
}

// With no change, the base pose is the AllClear case.
const auto nothing = [](TCareSettings&, TScanRecord&, TMachine&, TTestClock&) {};

INSTANTIATE_TEST_SUITE_P(
    Conditions, BackgroundCareDecisionTable,
    ::testing::Values(
        TCase{"AllClear", crStart, nothing},
        TCase{"NeverScanned", crStart, [](auto&, auto& r, auto&, auto&) { r.LastScan = 0; }},
        TCase{"NobodyLoggedIn", crStart, [](auto&, auto&, auto& m, auto&) { m.Session = {}; }},
        TCase{"Wayland", crStart, [](auto&, auto&, auto& m, auto&) { m.Screen = TFullScreen::fsUnknown; }},
        TCase{"IdleWithoutATime", crStart, [](auto&, auto&, auto& m, auto&) { m.Session.IdleSince = {}; }},
        TCase{"ClockSetBack", crStart,
              [](auto&, auto& r, auto&, auto& c) { r.LastScan = DateTimeFromQDateTime(c.Now.addDays(3)); }},
        TCase{"Disabled", crDisabled, [](auto& s, auto&, auto&, auto&) { s.Enabled = false; }},
        TCase{"ScannedWithinTheDay", crNotDue,
              [](auto&, auto& r, auto&, auto& c) { r.LastScan = DateTimeFromQDateTime(c.Now.addSecs(-23 * 3600)); }},
        TCase{"LongerInterval", crNotDue, [](auto& s, auto&, auto&, auto&) { s.IntervalHours = 48; }},
        TCase{"StatisticsUnreadable", crUnknownLastScan, [](auto&, auto& r, auto&, auto&) { r.Known = false; }},
        TCase{"FailedRunHeld", crRetryLater,
              [](auto&, auto& r, auto&, auto& c) { r.RetryNotBefore = c.Now.addSecs(600); }},
        TCase{"UserActive", crUserActive, [](auto&, auto&, auto& m, auto&) { m.Session.Idle = false; }},
        TCase{"IdleNotLongEnough", crUserActive,
              [](auto& s, auto&, auto&, auto&) { s.IdleMinutes = 31; }},
        TCase{"OnBattery", crOnBattery, [](auto&, auto&, auto& m, auto&) { m.Battery = true; }},
        TCase{"BatteryAllowed", crStart,
              [](auto& s, auto&, auto& m, auto&) {
                  // Being on battery holds the scan back only while DontRunOnBattery is set.
                  m.Battery = true;
                  s.DontRunOnBattery = false;
              }},
        TCase{"FullScreen", crFullScreen, [](auto&, auto&, auto& m, auto&) { m.Screen = TFullScreen::fsYes; }},
        TCase{"FullScreenAllowed", crStart,
              [](auto& s, auto&, auto& m, auto&) {
                  m.Screen = TFullScreen::fsYes;
                  s.DontRunOnFullScreen = false;
              }},
        TCase{"CpuBusy", crCpuBusy, [](auto&, auto&, auto& m, auto&) { m.Cpu = 25.5; }},
        TCase{"CpuAtTheThreshold", crStart, [](auto&, auto&, auto& m, auto&) { m.Cpu = 25; }},
        TCase{"CpuNotWatched", crStart,
              [](auto& s, auto&, auto& m, auto&) {
                  // 99% CPU does not matter once CPUUsage watching is off; when it is on, 25 still
                  // starts a scan and 25.5 does not, so the threshold is exceeded only above 25.
                  m.Cpu = 99;
                  s.CPUUsage = false;
              }},
        TCase{"InTheNoRunPeriod", crNoRunPeriod,
              [](auto& s, auto&, auto&, auto&) {
                  // 13:30 to 15:00 covers the 14:00 base time even though the encoded day differs
                  // from the clock's, so only the time of day is compared.
                  s.NoRunPeriod = true;
                  s.PeriodStart = EncodeDateTime(2020, 1, 1, 13, 30);
                  s.PeriodEnd = EncodeDateTime(2020, 1, 1, 15, 0);
              }}),
    [](const auto& info) { return kg::test::TestName(info.param.Name); });

// The no-run period 22:00..06:00 spans midnight; its end is outside, its start inside.
TEST(BackgroundCareDecision, NoRunPeriodAcrossMidnight)
{
    TCareSettings settings;
    settings.NoRunPeriod = true;
    // The period starts at 22:00 and ends at 06:00 the following day.
    settings.PeriodStart = EncodeDateTime(2021, 3, 4, 22, 0);
    settings.PeriodEnd = EncodeDateTime(2021, 3, 5, 6, 0);
    const struct
    {
        QTime Time;
        bool Blocked;
    } table[] = {{QTime(21, 59), false}, {QTime(22, 0), true}, {QTime(23, 59, 59), true}, {QTime(0, 0), true},
                 {QTime(5, 59), true},   {QTime(6, 0), false}, {QTime(12, 0), false}};
    // The rows show a half-open interval: 22:00 is blocked and 21:59 is not, while 05:59 is
    // blocked and 06:00 is not.
    for (const auto& row : table)
        EXPECT_EQ(TBackgroundCareDecision::InNoRunPeriod(settings, row.Time), row.Blocked)
            << row.Time.toString().toStdString();
    // Equal ends make no period at all.
    settings.PeriodEnd = settings.PeriodStart;
    EXPECT_FALSE(TBackgroundCareDecision::InNoRunPeriod(settings, QTime(22, 0)));

    // The whole decision at 23:30 and at 06:30, the scan being due.
    TTestClock clock;
    TMachine machine;
    TBackgroundCareDecision decision(clock, machine, machine, machine, machine);
    settings.PeriodEnd = EncodeDateTime(2021, 3, 5, 6, 0);
    // 23:30 falls inside 22:00..06:00, so the default record gets crNoRunPeriod; at 06:30 the same
    // record gets crStart.
    clock.Now = QDateTime(QDate(2026, 12, 14), QTime(23, 30));
    EXPECT_EQ(decision.Decide(settings, {}).Reason, crNoRunPeriod);
    clock.Now = QDateTime(QDate(2026, 12, 15), QTime(6, 30));
    EXPECT_EQ(decision.Decide(settings, {}).Reason, crStart);
}

// While a scan runs only the person, the battery and a full-screen window stop it; the scan's
// own CPU use and the no-run period do not.
TEST(BackgroundCareDecision, WhatStopsARunningScan)
{
    TTestClock clock;
    TMachine machine;
    TBackgroundCareDecision decision(clock, machine, machine, machine, machine);
    TCareSettings settings;
    settings.NoRunPeriod = true;
    // A period covering 00:00 to 23:59 and 100% CPU would both block a start, yet ShouldStop still
    // returns crStart.
    settings.PeriodStart = EncodeDateTime(2020, 1, 1, 0, 0);
    settings.PeriodEnd = EncodeDateTime(2020, 1, 1, 23, 59);
    machine.Cpu = 100;
    EXPECT_EQ(decision.ShouldStop(settings).Reason, crStart);
    machine.Session.Idle = false;
    EXPECT_EQ(decision.ShouldStop(settings).Reason, crUserActive);
    machine.Session.Idle = true;
    machine.Battery = true;
    EXPECT_EQ(decision.ShouldStop(settings).Reason, crOnBattery);
    // With battery use allowed, being on battery no longer stops the scan; a full-screen window
    // then does.
    settings.DontRunOnBattery = false;
    EXPECT_EQ(decision.ShouldStop(settings).Reason, crStart);
    machine.Screen = TFullScreen::fsYes;
    EXPECT_EQ(decision.ShouldStop(settings).Reason, crFullScreen);
}

// CPU use over the last minute from the root's proc/stat; one sample gives the share since boot.
TEST(BackgroundCareCpu, BusyShareOfTheLastMinute)
{
    const QString stat = kg::platform::MachinePath(QStringLiteral("/proc/stat"));
    TTestClock clock;
    TProcStatCpu cpu(clock);
    // A negative share means there is no sample yet.
    EXPECT_LT(cpu.UsagePercent(), 0);
    // user nice system idle iowait irq softirq steal: 300 busy of 1000.
    kg::test::WriteFile(stat, "cpu  200 0 100 600 100 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
    cpu.Sample();
    EXPECT_DOUBLE_EQ(cpu.UsagePercent(), 30);
    // 50 s later: 900 more ticks, 810 of them busy.
    clock.Monotonic += 50000;
    // The deltas are user 700, nice 10, system 100 and idle 90, so 810 busy of 900 gives 90%.
    kg::test::WriteFile(stat, "cpu  900 10 200 690 100 0 0 0 0 0\n");
    cpu.Sample();
    EXPECT_DOUBLE_EQ(cpu.UsagePercent(), 90);
    // 40 s after that the first sample is older than a minute: only the last 40 s count.
    clock.Monotonic += 40000;
    // The first sample is now 90 s old, so the base is the 50 s sample; only idle rose, by 400,
    // which gives 0% busy.
    kg::test::WriteFile(stat, "cpu  900 10 200 1090 100 0 0 0 0 0\n");
    cpu.Sample();
    EXPECT_DOUBLE_EQ(cpu.UsagePercent(), 0);
    // A file that is not what the kernel writes changes nothing.
    kg::test::WriteFile(stat, "garbage\n");
    // An unparsable file adds no sample, so the previous 0% is kept.
    cpu.Sample();
    EXPECT_DOUBLE_EQ(cpu.UsagePercent(), 0);
}

} // namespace
