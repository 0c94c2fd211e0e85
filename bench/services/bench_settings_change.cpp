// How long a settings change saved by one process takes to reach another: a writer process
// saves the on-demand group through the settings server (kg-settingsd on a private bus); this
// process times from the request to the writer until its own group object has reloaded and
// fired OnSettingsChanged. Target: under 100 ms.
#include "avdata/ovraAV2SettingsTool.h"
#include "tests/services/SettingsBus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

QProcess* gWriter = nullptr;

// The other process: saves the archive depth it reads from standard input, one value per line.
int RunWriter()
{
    TovraAV2OnDemandSettings onDemand;
    onDemand.Create(nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        onDemand.ArchiveDepth = std::stoi(line);
        onDemand.SaveSettings();
    }
    return 0;
}

void BM_SettingsChangeReachesAnotherProcess(benchmark::State& state)
{
    TovraAV2OnDemandSettings onDemand;
    onDemand.Create(nullptr);
    QEventLoop loop;
    int changes = 0;
    onDemand.OnSettingsChanged = [&] {
        ++changes;
        loop.quit();
    };
    int depth = 10;
    for (auto _ : state) {
        ++depth;
        const int before = changes;
        QElapsedTimer timer;
        timer.start();
        gWriter->write(QByteArray::number(depth) + '\n');
        gWriter->waitForBytesWritten(1000);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        while (changes == before && timer.elapsed() < 5000)
            loop.exec();
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        if (onDemand.ArchiveDepth != depth) {
            state.SkipWithError("the change did not arrive");
            break;
        }
    }
}
BENCHMARK(BM_SettingsChangeReachesAnotherProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--writer") {
        QCoreApplication app(argc, argv);
        return RunWriter();
    }
    QTemporaryDir root;
    qputenv("KG_PLATFORM_ROOT", root.path().toUtf8());
    QCoreApplication app(argc, argv);
    kg::test::TPrivateSettingsBus bus;
    if (!bus.Started() || !bus.StartServer()) {
        std::fprintf(stderr, "the private bus or the settings server did not start\n");
        return 1;
    }
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QCoreApplication::applicationFilePath(), {"--writer"});
    if (!writer.waitForStarted(10000) || !writer.waitForReadyRead(20000)) {
        std::fprintf(stderr, "the writer process did not start\n");
        return 1;
    }
    gWriter = &writer;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    writer.closeWriteChannel();
    writer.waitForFinished(5000);
    return 0;
}
