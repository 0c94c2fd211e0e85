// KGSysAnalyzer's whole run (process start to exit: start gate, database, definitions, the
// full-system scan with its window, quarantine of the findings) against `clamscan -r` over the
// demo's drive with the same signatures, in the same run. Needs a private platform root
// (scripts/bench); brings its own X display and settings server on a private bus.

#include "tests/scanrunner/ScanRunnerSetup.h"
#include "tests/services/SettingsBus.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>

using TClock = std::chrono::steady_clock;

namespace {

// Number of clean files written once into the drive's tidy folder; the final summary line prints
// it too.
constexpr int cCleanFiles = 2000;
// Best (lowest) wall time of each side in seconds, where 0 means no sample yet; main prints the
// ratio only when both are above 0.
double gBestRunner = 0;
double gBestClamscan = 0;
// Number of sample files written by the latest PrepareDrive call, printed in the summary.
int gSamples = 0;

// The demo's drive: the samples (put back before each run, the scan quarantines them) and the
// clean files.
void PrepareDrive()
{
    // The clean files are written only on the first call in the process; every later call rebuilds
    // just the samples.
    static bool clean = false;
    if (!clean) {
        kg::test::WriteCleanFiles(kg::test::DriveFolder() + QStringLiteral("/tidy"), cCleanFiles);
        clean = true;
    }
    // The old samples folder is removed first, so the tree holds exactly what WriteSampleTree
    // writes, whatever the previous run moved or left behind.
    QProcess::execute(QStringLiteral("rm"),
                      {QStringLiteral("-rf"), kg::test::DriveFolder() + QStringLiteral("/samples")});
    gSamples = int(kg::test::WriteSampleTree(kg::test::DriveFolder() + QStringLiteral("/samples")).size());
}

// Keeps the minimum and treats 0 as unset: with best 0, 4.2 s gives 4.2, then 3.9 gives 3.9, and a
// later 4.5 leaves 3.9.
void Keep(double seconds, double& best)
{
    if (best == 0 || seconds < best)
        best = seconds;
}

// The drive is prepared once, outside the loop, because this clamscan command only reports
// findings and moves no files, so all three iterations scan the same tree.
void BM_ClamscanDrive(benchmark::State& state)
{
    PrepareDrive();
    int found = 0;
    for (auto _ : state) {
        QProcess clamscan;
        clamscan.setProcessChannelMode(QProcess::MergedChannels);
        const auto start = TClock::now();
        // -d points clamscan at the definitions folder under the private platform root; --infected
        // with --no-summary limits the output to the findings lines.
        clamscan.start(QStringLiteral("clamscan"),
                       {QStringLiteral("-r"), QStringLiteral("--no-summary"), QStringLiteral("--infected"),
                        QStringLiteral("-d"),
                        QFile::decodeName(qgetenv("KG_PLATFORM_ROOT")) +
                            QStringLiteral("/var/lib/ovra/Keel Guard/Definitions"),
                        kg::test::DriveFolder()});
        // -1 waits with no time limit, so a slow scan is timed in full and never cut short.
        clamscan.waitForFinished(-1);
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        state.SetIterationTime(seconds);
        Keep(seconds, gBestClamscan);
        // Counts " FOUND" in the merged output; only the last iteration's count ends up in the
        // counter.
        found = int(clamscan.readAll().count(" FOUND"));
    }
    state.counters["detections"] = found;
}
BENCHMARK(BM_ClamscanDrive)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// Each iteration rebuilds the drive with the timer paused, since a run quarantines the samples;
// the time reported comes from the steady clock around start and wait.
void BM_KGSysAnalyzerRun(benchmark::State& state)
{
    int code = -1;
    for (auto _ : state) {
        state.PauseTiming();
        PrepareDrive();
        state.ResumeTiming();
        const auto start = TClock::now();
        auto process = kg::test::StartScanRunner();
        code = kg::test::WaitForScanRunner(*process);
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        state.SetIterationTime(seconds);
        Keep(seconds, gBestRunner);
    }
    state.counters["exit_code"] = code;
    // Reported per iteration by dividing the list's size by the iteration count: 3 runs and 30
    // entries give 10.
    state.counters["quarantined"] = double(kg::test::QuarantineList().size()) / state.iterations();
}
BENCHMARK(BM_KGSysAnalyzerRun)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Exits with 2 before any display, bus or server is started.
    if (qEnvironmentVariableIsEmpty("KG_PLATFORM_ROOT")) {
        std::fprintf(stderr,
                     "bench_scanrunner: set KG_PLATFORM_ROOT to a private platform root (scripts/bench)\n");
        return 2;
    }
    // The display and the bus live until main returns, so both benchmarks run against them.
    kg::test::TTrayDisplay display(false);
    const QString error = display.Start();
    kg::test::TPrivateSettingsBus bus;
    // An error text from the display, a bus that did not start or a server that did not start all
    // end the run with 1.
    if (!error.isEmpty() || !bus.Started() || !bus.StartServer()) {
        std::fprintf(stderr, "bench_scanrunner: no private display or settings server\n");
        return 1;
    }
    // Installs the product once, before either benchmark runs.
    kg::test::InstallProductForScans();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed only when both sides have a time: 12.0 s against 8.0 s gives ratio 1.50.
    if (gBestRunner > 0 && gBestClamscan > 0)
        std::printf("KGSysAnalyzer run vs clamscan -r over the demo drive (%d clean files, %d samples): "
                    "%.2f s vs %.2f s, ratio %.2f\n",
                    cCleanFiles, gSamples, gBestRunner, gBestClamscan, gBestRunner / gBestClamscan);
    return 0;
}
