// From process start to the update offer's balloon on screen, under Xvfb with a real tray host.
// Target: median under 300 ms.

#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace {

// Set by main once the display has started; the polling lambda reads it during each iteration.
kg::test::TTrayDisplay* gDisplay = nullptr;

void BM_TrayStartToBalloon(benchmark::State& state)
{
    // Name of the alert atom that is looked up and cleared after every kill.
    const QString atomName = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The xcb platform makes the tray put its windows on the X display that ProcessWindows
    // inspects.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (auto _ : state) {
        QProcess tray;
        tray.setProcessEnvironment(environment);
        tray.setStandardOutputFile(QProcess::nullDevice());
        tray.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer timer;
        // The timer starts before start(), so launching the process counts toward the measured
        // time.
        timer.start();
        tray.start(QStringLiteral(KG_BIN_DIR "/KGTrayNotify"), {QStringLiteral("KGTN_DOWNLOADUPDATE")});
        // Shown is true only if the process starts within 10 s and WaitUntil sees one of its
        // windows with type TOOLTIP before giving up.
        const bool shown = tray.waitForStarted(10000) &&
                           kg::test::WaitUntil(
                               [&tray]() {
                                   for (const auto& window : gDisplay->ProcessWindows(tray.processId())) {
                                       if (window.Type == QLatin1String("TOOLTIP"))
                                           return true;
                                   }
                                   return false;
                               },
                               20000, 2);
        // The time is recorded before the kill, so teardown stays outside the measurement; a
        // failed wait is recorded too.
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        tray.kill();
        tray.waitForFinished(10000);
        // A killed tray leaves its alert atom behind; the next start must find it free.
        while (const quint16 atom = kg::platform::GlobalAtomFind(atomName))
            kg::platform::GlobalAtomDelete(atom);
        // The skip comes after the cleanup, so the display and the atom table are left in order.
        if (!shown) {
            state.SkipWithError("the balloon did not show");
            break;
        }
    }
}
// Five iterations in each of five repetitions, with only the aggregate rows, such as the median,
// reported.
BENCHMARK(BM_TrayStartToBalloon)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // Everything the program records goes to a private root, never the machine.
    QTemporaryDir root;
    ::setenv("KG_PLATFORM_ROOT", root.path().toLocal8Bit().constData(), 1);
    QCoreApplication app(argc, argv);
    kg::test::TTrayDisplay display;
    const QString error = display.Start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "no tray display: %s\n", qPrintable(error));
        return 1;
    }
    // Assigned only after Start succeeded, so the lambda never sees a display that failed.
    gDisplay = &display;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
