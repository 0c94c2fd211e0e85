// Warm one-shot registry read: RegistryReadString opens the key, checks and reads the value and
// closes the key again, the way every caller of the product does it.

#include "foundation/ovraRegistryTools.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>

namespace {

// Keeps the benchmark off the machine's real hives when run without a private root.
std::unique_ptr<QTemporaryDir> EnsurePrivateRoot()
{
    const char* root = std::getenv("KG_PLATFORM_ROOT");
    if (root != nullptr && *root != '\0')
        return nullptr;
    auto dir = std::make_unique<QTemporaryDir>();
    ::setenv("KG_PLATFORM_ROOT", dir->path().toLocal8Bit().constData(), 1);
    return dir;
}

void ReadString(benchmark::State& state, HKEY root, bool view64)
{
    static std::unique_ptr<QTemporaryDir> privateRoot = EnsurePrivateRoot();
    const QString key = QStringLiteral("Software\\ovra\\KeelGuard\\Bench");
    const QString name = QStringLiteral("InstallPath");
    if (!RegistryWriteString(root, key, view64, name, QStringLiteral("/opt/ovra/keelguard"))) {
        state.SkipWithError("cannot write the value");
        return;
    }
    for (auto _ : state) {
        QString value = RegistryReadString(root, key, view64, name, QString());
        benchmark::DoNotOptimize(value);
    }
}

void BM_RegistryReadStringMachine(benchmark::State& state)
{
    ReadString(state, HKEY_LOCAL_MACHINE, false);
}

void BM_RegistryReadStringMachine64(benchmark::State& state)
{
    ReadString(state, HKEY_LOCAL_MACHINE, true);
}

void BM_RegistryReadStringUser(benchmark::State& state)
{
    ReadString(state, HKEY_CURRENT_USER, false);
}

} // namespace

BENCHMARK(BM_RegistryReadStringMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryReadStringMachine64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryReadStringUser)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
