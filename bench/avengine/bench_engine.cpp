// The engine's folder scan against `clamscan -r` over the same generated corpus and signatures,
// the time a stop takes inside a big file and inside a big archive, and the memory the scan
// processes share. Run inside a private platform root (scripts/bench).

#include "avengine/ovraClamScanner.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace kg::test;
using TClock = std::chrono::steady_clock;

namespace {

// File i goes into folder i % 100, so each of the 100 folders gets 100 files.
constexpr int cFiles = 10000;
constexpr int cFolders = 100;
// Best wall time of each scanner across its iterations, compared after all benchmarks have run;
// zero means that benchmark never ran.
double gBestOurs = 0;
double gBestClamscan = 0;

QString Root()
{
    return kg::platform::PrivateRoot() + QStringLiteral("/bench");
}

QString Corpus()
{
    return Root() + QStringLiteral("/corpus");
}

// 10,000 files, about 520 MB: pseudo-random data and text, one file in a hundred holding the
// test string somewhere inside, one in five hundred an exact hash-signature sample.
void PrepareCorpus()
{
    // The corpus is generated once per process, on first use by either folder benchmark.
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!kg::platform::HasPrivateRoot())
        qFatal("bench_engine must run inside a private platform root (KG_PLATFORM_ROOT)");
    InstallSignatures();
    // An xorshift generator with a fixed starting state, so file sizes and contents come out the
    // same on every run.
    quint64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const QByteArray eicar = EicarBytes();
    for (int i = 0; i < cFiles; ++i) {
        // Folder names are zero-padded to three digits; for example, i = 1234 goes into d034.
        const QString folder = Corpus() + QStringLiteral("/d%1").arg(i % cFolders, 3, 10, QLatin1Char('0'));
        // The first 100 files hit every folder index once, so creating folders only for them
        // covers all of them.
        if (i < cFolders)
            QDir().mkpath(folder);
        QByteArray data;
        // Indices 7, 507, 1007 and so on get the fixed sample text instead of generated data.
        if (i % 500 == 7) {
            data = "Keel Guard generated sample: trojan\n";
        } else {
            // Sizes run from 8 KiB up to 8 KiB + 96 KiB - 1 byte.
            const int size = 8 * 1024 + int(next() % (96 * 1024));
            data.resize(size);
            // Odd indices are filled with 8-byte words from the generator; even indices repeat the
            // text, starting at an offset that depends on i.
            if (i % 2) {
                for (int at = 0; at + 8 <= size; at += 8) {
                    const quint64 value = next();
                    std::memcpy(data.data() + at, &value, 8);
                }
            } else {
                static const char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit\n";
                for (int at = 0; at < size; ++at)
                    data[at] = words[(at + i) % (sizeof words - 1)];
            }
            // Files with i % 100 == 3 get the test bytes written at a random offset below size
            // minus their length, so they fit inside the file.
            if (i % 100 == 3)
                data.replace(int(next() % quint64(size - eicar.size())), eicar.size(), eicar);
        }
        QFile file(folder + QStringLiteral("/f%1.bin").arg(i));
        // A failed open or a short write aborts the run, because the corpus would no longer match
        // its expected counts.
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            qFatal("cannot write the benchmark corpus");
    }
}

// A recorder that only counts, so the events cost what a real caller's would.
struct TCounts
{
    int objects = 0;
    int detections = 0;
};

void BM_EngineScanFolder(benchmark::State& state)
{
    PrepareCorpus();
    TClamEngine engine(TestEngineOptions(0));
    TCVSEScanner scanner(engine);
    scanner.Initialize();
    TCounts counts;
    // The handlers only increment counters captured by reference, which is why the counts are
    // reset before each scan.
    scanner.OnEndObjectHandler = [&counts](TCVSEScanner*, IVSEObject*, IVSEDetection*) { ++counts.objects; };
    scanner.OnDetectHandler = [&counts](TCVSEScanner*, IVSEObject*, IVSEDetection*) { ++counts.detections; };
    for (auto _ : state) {
        counts = TCounts();
        const auto start = TClock::now();
        scanner.Scan(Corpus());
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        // With manual time registered, only the span around Scan is reported.
        state.SetIterationTime(seconds);
        if (gBestOurs == 0 || seconds < gBestOurs)
            gBestOurs = seconds;
    }
    // The counters hold the values from the last iteration; with one iteration registered, that is
    // the only one.
    state.counters["files"] = counts.objects;
    state.counters["detections"] = counts.detections;
    state.counters["workers"] = engine.WorkerCount();
    // Memory: the scan processes' proportional share against one process's full footprint.
    auto* clam = dynamic_cast<TClamScanner*>(scanner.Engine());
    double pss = 0;
    double rss = 0;
    // Pss is summed across workers because shared pages are split among the processes that map
    // them; for Rss only the largest single worker is kept.
    for (pid_t pid : clam->WorkerPids()) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        // A worker whose rollup file cannot be opened, for example one that has exited, is
        // skipped.
        if (!rollup.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            // simplified collapses the column padding, so a line like "Pss:   1234 kB" splits into
            // "Pss:", "1234" and "kB".
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2 && parts[0] == "Pss:")
                pss += parts[1].toDouble();
            if (parts.size() >= 2 && parts[0] == "Rss:")
                rss = qMax(rss, parts[1].toDouble());
        }
    }
    // smaps_rollup reports kB, so dividing by 1024 gives MiB.
    state.counters["workers_pss_total_MiB"] = pss / 1024;
    state.counters["one_worker_rss_MiB"] = rss / 1024;
}
BENCHMARK(BM_EngineScanFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ClamscanFolder(benchmark::State& state)
{
    PrepareCorpus();
    int found = 0;
    for (auto _ : state) {
        QProcess clamscan;
        clamscan.setProcessChannelMode(QProcess::MergedChannels);
        const auto start = TClock::now();
        clamscan.start(QStringLiteral("clamscan"),
                       {QStringLiteral("-r"), QStringLiteral("--no-summary"), QStringLiteral("--infected"),
                        QStringLiteral("-d"), EngineDefinitionsFolder(), Corpus()});
        // A timeout of -1 waits however long clamscan takes.
        clamscan.waitForFinished(-1);
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        state.SetIterationTime(seconds);
        if (gBestClamscan == 0 || seconds < gBestClamscan)
            gBestClamscan = seconds;
        // With --infected only infected files are listed, so counting " FOUND" in the merged
        // output gives the detections.
        found = clamscan.readAll().count(" FOUND");
    }
    state.counters["detections"] = found;
}
BENCHMARK(BM_ClamscanFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Polls every 200 microseconds until some worker has an open descriptor whose link resolves to the
// file's canonical path, then returns that worker's PID; if no worker ever opens the file, it
// keeps polling.
pid_t WorkerHolding(TClamScanner& scanner, const QString& file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    for (;;) {
        for (pid_t pid : scanner.WorkerPids()) {
            QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
            for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
                if (QFile::symLinkTarget(fds.filePath(fd)) == target)
                    return pid;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// From StopScan until Scan has returned, with a worker busy inside the file.
void StopInside(benchmark::State& state, const QString& file)
{
    TClamEngine engine(TestEngineOptions(0));
    TCVSEScanner scanner(engine);
    scanner.Initialize();
    // Raises the file size limit to 1024 MB, so the 400 MiB file is within it.
    scanner.GetSettings()->SetMaxFileSizeMB(1024);
    auto* clam = dynamic_cast<TClamScanner*>(scanner.Engine());
    for (auto _ : state) {
        std::atomic<long long> stoppedAt{0};
        // The stopper waits until a worker holds the file, lets it work 200 ms longer, records the
        // time, and then requests the stop, while Scan blocks on this thread.
        std::thread stopper([&] {
            WorkerHolding(*clam, file);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stoppedAt = TClock::now().time_since_epoch().count();
            scanner.StopScan();
        });
        scanner.Scan(file);
        const auto returned = TClock::now().time_since_epoch().count();
        stopper.join();
        // The reported span runs from the recorded stop time to Scan's return; stoppedAt is stored
        // before StopScan is called, so the whole stop is covered.
        state.SetIterationTime(double(returned - stoppedAt) / 1e9);
    }
}

void BM_StopInside400MiBFile(benchmark::State& state)
{
    const QString file = Root() + QStringLiteral("/big/400MiB.bin");
    // Created only when absent; resize extends the empty file to 400 MiB of zero bytes without
    // writing any data.
    if (!QFile::exists(file)) {
        QDir().mkpath(Root() + QStringLiteral("/big"));
        QFile big(file);
        if (!big.open(QIODevice::WriteOnly) || !big.resize(400LL * 1024 * 1024))
            qFatal("cannot make the big file");
    }
    StopInside(state, file);
}
BENCHMARK(BM_StopInside400MiBFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopInside3000MemberZip(benchmark::State& state)
{
    const QString file = Root() + QStringLiteral("/big/3000.zip");
    if (!QFile::exists(file)) {
        QDir().mkpath(Root() + QStringLiteral("/big"));
        QProcess python;
        // Python writes 3000 deflated members of 16 KiB of random bytes each; the archive is built
        // only when it is absent.
        python.start(
            QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import os,sys,zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                            "    for i in range(3000): z.writestr('m/%05d.bin' % i, os.urandom(16384))\n"),
             file});
        python.waitForFinished(-1);
    }
    StopInside(state, file);
}
BENCHMARK(BM_StopInside3000MemberZip)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed only when both folder benchmarks ran; the ratio is clamscan's best time over the
    // engine's, so 60 s against 20 s prints 3.00x.
    if (gBestOurs > 0 && gBestClamscan > 0)
        std::printf("engine scan vs clamscan -r: %.2f s vs %.2f s, %.2fx faster on %d cores\n", gBestOurs,
                    gBestClamscan, gBestClamscan / gBestOurs, QThread::idealThreadCount());
    return 0;
}
