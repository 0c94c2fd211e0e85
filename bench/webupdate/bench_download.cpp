// A 200 MiB download from the loopback test server through the download thread (digests
// computed while writing, progress delivered to the main thread) against `curl -o` of the
// same file followed by `sha1sum`, in the same run. Target: ratio (thread / curl + sha1sum)
// no higher than 1.

#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraUpdateThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// 200 shifted left by 20 is 209,715,200 bytes.
constexpr qint64 kSize = qint64(200) << 20;

struct TFixture
{
    QTemporaryDir Dir;
    QString ServeFolder;
    QString WorkFolder;
    QByteArray Sha1;
    std::unique_ptr<kg::test::TTestHttpServer> Server;

    TFixture() : Dir(QDir::tempPath() + QStringLiteral("/kgbench-dl-XXXXXX"))
    {
        ServeFolder = Dir.path() + QStringLiteral("/serve");
        WorkFolder = Dir.path() + QStringLiteral("/work");
        QDir().mkpath(ServeFolder);
        QDir().mkpath(WorkFolder);
        // The pattern file is written once and its SHA-1 computed once; both sides compare against
        // this one digest.
        kg::test::WritePatternFile(ServeFolder + QStringLiteral("/large.bin"), kSize, 3);
        Sha1 = kg::test::Sha1OfFile(ServeFolder + QStringLiteral("/large.bin"));
        Server = std::make_unique<kg::test::TTestHttpServer>(ServeFolder);
    }
};

// Built on the first call, so the 200 MiB file is written and hashed only once, outside any
// timing.
TFixture& Fixture()
{
    static TFixture fixture;
    return fixture;
}

void BM_UpdateThreadDownload(benchmark::State& state)
{
    TFixture& f = Fixture();
    const QString target = f.WorkFolder + QStringLiteral("/large.bin.tmp");
    for (auto _ : state) {
        // The old target is removed, so each iteration writes a complete new file.
        QFile::remove(target);
        TovraUpdateThread thread(true);
        thread.DownloadURL = f.Server->Url(QStringLiteral("/large.bin"));
        thread.DownloadedFile = target;
        thread.DownloadFileName = QStringLiteral("large.bin");
        thread.DownloadSize = kSize;
        thread.ExpectedSHA1 = f.Sha1;
        // A single attempt, so a failure shows up as a skip instead of a retried download.
        thread.RepeatTimes = 1;
        int reports = 0;
        thread.OnProgress = [&reports](TovraUpdateThread*, int, int, int, qint64, qint64, const QString&) {
            ++reports;
        };
        QEventLoop loop;
        // The finished signal is connected before Resume, so a quick finish cannot be missed and
        // leave the loop waiting.
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.Resume();
        loop.exec();
        // Waits for the thread to exit fully before the object goes out of scope at the end of the
        // iteration.
        thread.wait();
        if (!thread.Downloaded())
            state.SkipWithError("download failed");
        state.counters["reports"] = reports;
    }
    QFile::remove(target);
    // One iteration per repetition gives 209,715,200 bytes for each repetition's throughput.
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CurlPlusSha1sum(benchmark::State& state)
{
    TFixture& f = Fixture();
    const QString target = f.WorkFolder + QStringLiteral("/curl.bin");
    for (auto _ : state) {
        QFile::remove(target);
        // execute blocks until curl exits and returns its exit code.
        const int curl =
            QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), target,
                                                       f.Server->Url(QStringLiteral("/large.bin"))});
        QProcess sha1sum;
        sha1sum.start(QStringLiteral("sha1sum"), {target});
        sha1sum.waitForFinished(-1);
        // Compares by prefix, since sha1sum prints the digest followed by the file name; f.Sha1
        // must be in the same hex form to match.
        if (curl != 0 || !sha1sum.readAllStandardOutput().startsWith(f.Sha1))
            state.SkipWithError("curl or sha1sum failed");
    }
    QFile::remove(target);
    state.SetBytesProcessed(state.iterations() * kSize);
}

// One iteration in each of five repetitions, so the median is taken over five downloads.
BENCHMARK(BM_UpdateThreadDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_CurlPlusSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// Keeps the medians so the ratio can be printed after the run.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    // Stores the adjusted real time of every median row under its function name, then passes all
    // rows on to the console output.
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.aggregate_name == "median")
                Medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> Medians;
};

} // namespace

int main(int argc, char** argv)
{
    // Benchmarks stay off the machine's own state like the tests do.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kgbench-root-XXXXXX"));
    // A root that is already set is kept; the temporary one is used only otherwise.
    if (!qEnvironmentVariableIsSet("KG_PLATFORM_ROOT"))
        qputenv("KG_PLATFORM_ROOT", QFile::encodeName(root.path()));
    QCoreApplication app(argc, argv);
    // The two sides alternate so that a machine busy with other work slows both alike.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.push_back(interleave.data());
    // The count includes the added argument, so Initialize sees it.
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto thread = reporter.Medians.find("BM_UpdateThreadDownload");
    const auto curl = reporter.Medians.find("BM_CurlPlusSha1sum");
    // Printed only when both medians exist and curl's is above 0: 900 ms against 1000 ms prints
    // 0.900.
    if (thread != reporter.Medians.end() && curl != reporter.Medians.end() && curl->second > 0)
        std::printf("download thread / (curl -o + sha1sum), medians: %.3f (target <= 1)\n",
                    thread->second / curl->second);
    benchmark::Shutdown();
    return 0;
}
