// Quarantining many findings: files per second, and how the time splits between writing the rows
// (before the move) and the move itself. KG_BENCH_QUARANTINE_FILES sets the findings (default
// 1000). Run inside a private platform root (scripts/bench).

#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2QuarantineTool.h"
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"

#include <QDir>

#include <benchmark/benchmark.h>
#include <chrono>

using TClock = std::chrono::steady_clock;

namespace {

// Number of findings per round, read from the environment; a missing, unparsable, zero or negative
// value falls back to 1000.
int Files()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("KG_BENCH_QUARANTINE_FILES", &ok);
    return ok && value > 0 ? value : 1000;
}

void BM_Quarantine(benchmark::State& state)
{
    if (!kg::platform::HasPrivateRoot())
        qFatal("bench_quarantine must run inside a private platform root (KG_PLATFORM_ROOT)");
    const QString root = kg::platform::PrivateRoot();
    // A database under the private root, brought up to date before any quarantine writes rows to
    // it.
    TKGDBManager::SetDatabaseNameVar(root + QStringLiteral("/db/kgdb.fdb"));
    if (!TKGDBManager::UpdateDatabase())
        qFatal("the database could not be prepared");
    const QString folder = QuarantineFolder();
    const int files = Files();
    double rowsSeconds = 0, moveSeconds = 0, totalSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round writes its findings into a new numbered folder, so files from an earlier
        // round never collide with this one.
        const QString data = root + QStringLiteral("/bench-quarantine/%1/").arg(round++);
        QStringList paths;
        for (int i = 0; i < files; ++i) {
            paths << data + QStringLiteral("f%1.exe").arg(i);
            kg::test::WriteFile(paths.back(), "infected " + QByteArray::number(i));
        }
        TovraAV2QuarantineTool tool;
        TClock::time_point begin, rowsDone;
        // Step 0 marks the end of row writing and adds the time since this file's begin to the
        // rows total; any other step adds the time since step 0 to the move total.
        tool.OnQuarantineStep = [&](int step) {
            const TClock::time_point now = TClock::now();
            if (step == 0) {
                rowsSeconds += std::chrono::duration<double>(now - begin).count();
                rowsDone = now;
            } else {
                moveSeconds += std::chrono::duration<double>(now - rowsDone).count();
            }
        };
        state.ResumeTiming();
        const TClock::time_point start = TClock::now();
        for (const QString& path : paths) {
            // begin is reset for each file, so the step 0 interval covers only that file's row
            // writing.
            begin = TClock::now();
            if (!tool.QuarantineFile(path, nullptr, QStringLiteral("Bench"), avctOnDemand,
                                     mtIgnoreDetectionTypeVirus, folder))
                state.SkipWithError("a file was not quarantined");
        }
        totalSeconds += std::chrono::duration<double>(TClock::now() - start).count();
    }
    // The per-file figures divide by every file of every round; for example, 1000 files in one
    // round taking 2 s give 500 files per second.
    const double total = double(files) * double(round);
    state.counters["files_per_second"] = total / totalSeconds;
    state.counters["rows_ms_per_file"] = 1000.0 * rowsSeconds / total;
    state.counters["move_ms_per_file"] = 1000.0 * moveSeconds / total;
}

BENCHMARK(BM_Quarantine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
