// One whole update check on loopback: the control-file probe, the download of a manifest with
// 2,000 entries and of its signature envelope, the Ed25519 verification and the evaluation of
// every entry. Target: median under 100 ms. Runs inside the private root scripts/bench sets.

#include "platform/PlatformRoot.h"
#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraUpdateSignature.h"
#include "webupdate/ovraWebUpdate.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kEntries = 2000;

// Gives an empty value for every environment variable and no desktop proxies.
class TNoProxy final : public IProxyConfigSource
{
public:
    QString Environment(const QString&) const override { return {}; }
    QStringList DesktopManualProxies() const override { return {}; }
};

// Stores nothing and always reports -1, so every iteration meets the same last serial against the
// envelope's serial 1.
class TMemorySerials final : public IUpdateSerialStore
{
public:
    qint64 LastSerial() const override { return -1; }
    bool StoreSerial(qint64) override { return true; }
};

struct TFixture
{
    QTemporaryDir Dir;
    QByteArray PublicKey;
    std::unique_ptr<kg::test::TTestHttpServer> Server;

    // The folder sits in the platform temp folder, inside the private root that main requires.
    TFixture() : Dir(kg::platform::TempFolder() + QStringLiteral("/kgbench-check-XXXXXX"))
    {
        const QString serve = Dir.path() + QStringLiteral("/serve");
        QDir().mkpath(serve);
        QByteArray privateKey;
        QString error;
        // A new key pair for each process; the public key is kept for the checks, while the
        // private key is used only here to sign.
        GenerateSigningKeyPair(privateKey, PublicKey, error);
        // Every entry declares size 1 and the SHA-256 of the one-byte content "x".
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash("x", QCryptographicHash::Sha256).toHex());
        QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Products>");
        for (int i = 0; i < kEntries; ++i) {
            xml += QStringLiteral(
                       "<Product><Name>Component%1</Name><DownloadURL>http://127.0.0.1/c%1.bin</DownloadURL>"
                       "<DownloadSize>1</DownloadSize><DownloadFileName>c%1.bin</DownloadFileName>"
                       "<DownloadFileSHA256>%2</DownloadFileSHA256>"
                       "<Version><VersionNum>2</VersionNum><VersionText>2.0.%1</VersionText></Version>"
                       "<IssueDate Day=\"5\" Month=\"6\" Year=\"2026\"/><CheckMethod>MD5</CheckMethod>"
                       "<FileLocationMethod>ParsePath</FileLocationMethod>"
                       "<LocalFilePath>%3/installed/</LocalFilePath></Product>")
                       .arg(i)
                       .arg(digest, Dir.path());
        }
        xml += QStringLiteral("</Products>");
        const QByteArray manifest = xml.toUtf8();
        QByteArray envelope;
        // The envelope carries serial 1 and expires one day after it was made.
        SignManifest(privateKey, manifest, 1, QDateTime::currentDateTimeUtc().addDays(1), envelope, error);
        QFile out(serve + QStringLiteral("/control.xml"));
        if (out.open(QIODevice::WriteOnly))
            out.write(manifest);
        out.close();
        QFile sig(serve + QStringLiteral("/control.xml.sig"));
        if (sig.open(QIODevice::WriteOnly))
            sig.write(envelope);
        sig.close();
        // The server is created last, once the manifest and its signature are on disk.
        Server = std::make_unique<kg::test::TTestHttpServer>(serve);
    }
};

void BM_SignedCheck(benchmark::State& state)
{
    // Built on the first call and kept for the rest of the run, so key generation, manifest
    // building and server start stay outside the timing.
    static TFixture fixture;
    TNoProxy proxy;
    TMemorySerials serials;
    int available = 0;
    for (auto _ : state) {
        // A new update object each iteration, so nothing carries over from one check to the next.
        TovraWebUpdate update;
        update.SetControlFileURLEx(fixture.Server->Url(QStringLiteral("/control.xml")));
        update.SigningKey = fixture.PublicKey;
        update.SerialStore = &serials;
        update.ProxySource = &proxy;
        update.SilentCheck = true;
        update.CheckUpdate(true, false, true);
        available = update.UpdatesFound().AvailableUpdatesCount();
    }
    // Only the last iteration's count is checked; the run is marked skipped unless all 2,000
    // entries were available.
    if (available != kEntries)
        state.SkipWithError("the check did not find every entry available");
    state.counters["entries"] = available;
}

// Real time is measured because the check waits on loopback I/O, which CPU time would not capture.
BENCHMARK(BM_SignedCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Exits with 2 before the application object or any benchmark is created.
    if (!kg::platform::HasPrivateRoot()) {
        std::fprintf(stderr, "bench_check: run inside a private platform root (scripts/bench sets one)\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
