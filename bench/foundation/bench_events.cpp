// Cross-process event latency. One iteration of the round trip is two set -> wake hand-overs
// between this process and a forked partner over two manual-reset events, so one set -> wake takes
// half the reported time.

#include "foundation/ovraMutexTools.h"
#include "platform/NamedObjects.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using kg::platform::cInfiniteTimeout;
using kg::platform::TNamedEvent;
using kg::platform::TWaitResult;

namespace {

// Answers every ping with a pong until the stop event is set; runs in the forked child, which
// opens the events itself (a child inherits no object of its parent).
[[noreturn]] void Partner()
{
    TNamedEvent ping(QStringLiteral("Global\\bench-ping"), kg::platform::TOpenMode::omOpenExisting);
    TNamedEvent pong(QStringLiteral("Global\\bench-pong"), kg::platform::TOpenMode::omOpenExisting);
    TNamedEvent stop(QStringLiteral("Global\\bench-stop"), kg::platform::TOpenMode::omOpenExisting);
    if (!ping.IsValid() || !pong.IsValid() || !stop.IsValid())
        _exit(1);
    for (;;) {
        if (ping.Wait(cInfiniteTimeout) != TWaitResult::Signalled || stop.IsSignalled())
            _exit(0);
        ping.Reset();
        pong.Set();
    }
}

void BM_CrossProcessEventRoundTrip(benchmark::State& state)
{
    TNamedEvent ping(QStringLiteral("Global\\bench-ping"));
    TNamedEvent pong(QStringLiteral("Global\\bench-pong"));
    TNamedEvent stop(QStringLiteral("Global\\bench-stop"));
    if (!ping.IsValid() || !pong.IsValid() || !stop.IsValid()) {
        state.SkipWithError("cannot create the events");
        return;
    }
    stop.Reset();
    ping.Reset();
    pong.Reset();
    const pid_t child = fork();
    if (child < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (child == 0)
        Partner();

    for (auto _ : state) {
        ping.Set();
        if (pong.Wait(cInfiniteTimeout) != TWaitResult::Signalled) {
            state.SkipWithError("wait failed");
            break;
        }
        pong.Reset();
    }
    stop.Set();
    ping.Set();
    int status = 0;
    waitpid(child, &status, 0);
}
BENCHMARK(BM_CrossProcessEventRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The operation the programs use as a test: a zero-time-out WaitNamedEvent (open, test, close) on
// a marker that another process holds, as a scan runner tests the running marker.
void BM_WaitNamedEventZeroTimeout(benchmark::State& state)
{
    const QString marker = QStringLiteral("Global\\bench-marker");
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t child = fork();
    if (child < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (child == 0) {
        TNamedEvent held(marker);
        held.Set();
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) {
        state.SkipWithError("the holder did not start");
    } else {
        for (auto _ : state)
            benchmark::DoNotOptimize(WaitNamedEvent(marker, 0));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}
BENCHMARK(BM_WaitNamedEventZeroTimeout)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Never the real machine's namespaces: a private root unless the caller chose one.
    std::unique_ptr<QTemporaryDir> root;
    if (!qEnvironmentVariableIsSet("KG_PLATFORM_ROOT")) {
        root = std::make_unique<QTemporaryDir>();
        qputenv("KG_PLATFORM_ROOT", root->path().toLocal8Bit());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
