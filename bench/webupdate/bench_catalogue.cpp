// Loading and evaluating a large manifest: 2,000 entries, every fourth with three sub-entries,
// checked against files in a private folder the way the controller checks a catalogue.
#include "webupdate/ovraDispatchProperty.h"
#include "webupdate/ovraUpdateInfo.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Reports Windows 8 of the NT family, resolves every file location to root/app/ and each macro to
// root/m followed by its number.
class TBenchEnvironment final : public IUpdateEnvironment
{
public:
    explicit TBenchEnvironment(QString root) : fRoot(std::move(root)) {}
    TCatalogueWindowsVersion WindowsVersion() const override { return TCatalogueWindowsVersion::wvWin8; }
    bool IsWindowsNTFamily() const override { return true; }
    QString LocationFolder(TovraFileLocationMethod) const override { return fRoot + "/app/"; }
    QString MacroFolder(TovraPathMacro macro) const override { return fRoot + "/m" + QString::number(macro); }

private:
    QString fRoot;
};

class TBenchDispatch final : public IDispatchPropertyReader
{
public:
    std::optional<QString> ReadProperty(const QString&, const QString&) override
    {
        return QStringLiteral("1.5.0.0");
    }
};

// The check method is picked by index % 4, so each method covers a quarter of the entries.
const char* const kMethods[] = {"VersionInfo", "MD5", "FileDate", "Dispatch"};

// Builds one entry from its index. Index 8 at depth 0 gives file f8.bin, installer True (8 % 3 is
// 2), method VersionInfo (8 % 4 is 0) and, since 8 % 4 is 0, sub-entries 81, 82 and 83. Sub-entry
// 81 gives f31.bin, installer False and method MD5.
QString EntryXml(int index, int depth, const QString& md5)
{
    QString xml =
        QStringLiteral(
            "<ProductV3><Name>entry%1</Name><DownloadURL>http://127.0.0.1/f%1.bin</DownloadURL>"
            "<DownloadSize>%2</DownloadSize><DownloadFileName>f%3.bin</DownloadFileName>"
            "<DownloadFileMD5>%4</DownloadFileMD5><Description>Update number %1</Description>"
            "<Version><VersionNum>%1</VersionNum><VersionText>2.%1</VersionText></Version>"
            "<IssueDate Day=\"1\" Month=\"6\" Year=\"2026\" Hour=\"10\"/>"
            "<Components><Component>Scanner</Component><Component>Tray</Component></Components>"
            "<MinVersion>1</MinVersion><MaxVersion>100</MaxVersion><MinOSVersion>WinXP</MinOSVersion>"
            "<InstallerExecutable>%5</InstallerExecutable><CheckMethod>%6</CheckMethod>"
            "<DispatchProgramName>org.keelguard.Engine</DispatchProgramName>"
            "<DispatchPropertyName>Version</DispatchPropertyName>"
            "<FileLocationMethod>AppPath</FileLocationMethod><DownloadFileParams>/u</DownloadFileParams>")
            .arg(index)
            .arg(1000 + index)
            .arg(index % 50)
            .arg(md5)
            .arg(index % 3 == 0 ? "False" : "True")
            .arg(QLatin1String(kMethods[index % 4]));
    // Only top-level entries get sub-entries, so nesting stops at one level: 500 of the 2,000
    // entries carry three each, 1,500 in all.
    if (depth == 0 && index % 4 == 0) {
        xml += "<Files>";
        for (int sub = 1; sub <= 3; ++sub)
            xml += EntryXml(index * 10 + sub, 1, md5);
        xml += "</Files>";
    }
    return xml + "</ProductV3>";
}

struct TBenchData
{
    // The folder is removed when the static data is destroyed at program exit.
    QTemporaryDir dir;
    QByteArray manifest;
    std::unique_ptr<TBenchEnvironment> environment;

    TBenchData()
    {
        // The app folder is where LocationFolder points every entry.
        QDir().mkpath(dir.filePath("app"));
        const QByteArray content(4096, 'k');
        // Half of the referenced files exist; the rest count as missing installations.
        for (int i = 0; i < 50; i += 2) {
            QFile file(dir.filePath(QStringLiteral("app/f%1.bin").arg(i)));
            file.open(QIODevice::WriteOnly);
            file.write(content);
        }
        // All files share one content, so the single MD5 written into every entry matches every
        // file that exists.
        const QString md5 =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Products version=\"3\">");
        for (int i = 0; i < 2000; ++i)
            xml += EntryXml(i, 0, md5);
        manifest = (xml + "</Products>").toUtf8();
        environment = std::make_unique<TBenchEnvironment>(dir.path());
    }
};

// Built on the first call and shared by both benchmarks; each calls it before its timed loop, so
// setup never enters a measurement.
TBenchData& Data()
{
    static TBenchData data;
    return data;
}

void LoadAndEvaluate(benchmark::State& state)
{
    TBenchData& data = Data();
    TBenchDispatch dispatch;
    // The context is built once and points at the shared environment and the constant dispatch
    // reader.
    TUpdateCheckContext context;
    context.Environment = data.environment.get();
    context.Dispatch = &dispatch;
    for (auto _ : state) {
        // A new catalogue each iteration, so parsing is repeated and part of every measurement.
        TovraUpdatesFound catalogue(50);
        catalogue.SetEnvironment(data.environment.get());
        catalogue.LoadFromBytes(data.manifest);
        int available = 0;
        for (int i = 0; i < catalogue.Count(); ++i) {
            TovraUpdateItem& item = *catalogue.Objects(i);
            // Availability is cleared first; an entry with sub-entries is checked only through
            // them, and afterwards it is counted by its own Available flag.
            item.SetAvailable(false);
            if (item.HasSubEntries()) {
                for (int s = 0; s < item.SubEntries().Count(); ++s)
                    CheckUpdateItem(*item.SubEntries().Objects(s), QString(), context);
            } else {
                CheckUpdateItem(item, QString(), context);
            }
            available += item.Available() ? 1 : 0;
        }
        // Keeps the count alive so the loop of checks cannot be dropped as unused.
        benchmark::DoNotOptimize(available);
    }
    // The entries counter is the fixed top-level count; sub-entries are not included.
    state.counters["entries"] = 2000;
    state.counters["bytes"] = static_cast<double>(data.manifest.size());
}

// The reading part alone, to tell parsing cost from file system cost.
void LoadOnly(benchmark::State& state)
{
    TBenchData& data = Data();
    for (auto _ : state) {
        TovraUpdatesFound catalogue(50);
        catalogue.SetEnvironment(data.environment.get());
        catalogue.LoadFromBytes(data.manifest);
        benchmark::DoNotOptimize(catalogue.Count());
    }
}

// Nine repetitions each, with only the aggregate rows reported, so parsing alone can be set
// against parsing plus checks.
BENCHMARK(LoadOnly)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(LoadAndEvaluate)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // The application object exists before any Qt work inside the benchmarks.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
