// kgscan: the anti-virus layer from a terminal or a script.
//
//   kgscan [--actions quarantine,delete,rename] PATH...   scan files and folders
//   kgscan --full                                         scan every local file system
//   kgscan quarantine list | restore ID [--overwrite] [--exclude] | purge ID
//   kgscan history | status | protect
//
// Exit codes as clamscan's: 0 nothing found, 1 something found, 2 an error.
#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2ToolServices.h"
#include "avengine/ovraClamEngine.h"
#include "foundation/ovraDateTime.h"
#include "platform/PlatformRoot.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int cClean = 0;
constexpr int cFound = 1;
constexpr int cError = 2;

void Print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

int Usage(FILE* stream = stderr)
{
    Print(stream,
          QStringLiteral("usage: kgscan [--actions quarantine,delete,rename] PATH...\n"
                         "       kgscan --full\n"
                         "       kgscan quarantine list | restore ID [--overwrite] [--exclude] | purge ID\n"
                         "       kgscan history | status | protect"));
    if (stream == stdout)
        Print(
            stream,
            QStringLiteral(
                "\nQuarantine and file actions, and who may do what:\n"
                "  Actions (quarantine, delete, rename) act only on the file that was scanned, through the\n"
                "  folder the scan held open; a file or folder swapped in the meantime is left alone. Paths\n"
                "  on the command line are not followed through symbolic links.\n"
                "  root quarantines into the machine's quarantine, any other user into their own.\n"
                "  Only root or a file's owner may restore or purge its entry. A restore never follows\n"
                "  a link, refuses a folder on the way that belongs to another user or that others may\n"
                "  change, and root writes there with the owner's rights only. Names of one file (hard\n"
                "  links) share one entry's copy and are restored or purged together."));
    return cError;
}

// The product's default settings, for when no settings server can be reached.
class TDefaultSettings final : public IAV2ToolSettings
{
public:
    TDefaultSettings() { OnDemand.ScanAll = true; }

    TovraAV2ScanOptions OnDemand;
    TovraAV2ScanOptions OnAccess;
    bool Email = true, Updates = true;

    void AddExcludedFile(const QString& fileName) override
    {
        OnDemand.ExcludedFiles << fileName;
        OnAccess.ExcludedFiles << fileName;
    }
    void LoadSettings(IInterface*) override {}
    void SaveSettings() override {}
    void RestoreDefaults() override {}
    TovraAV2ScanOptions OnDemandOptions() override { return OnDemand; }
    TovraAV2ScanOptions OnAccessOptions() override { return OnAccess; }
    bool OnAccessEnabled() override { return OnAccess.Enabled; }
    void SetOnAccessEnabled(bool value) override { OnAccess.Enabled = value; }
    bool OnAccessDisplayMessage() override { return OnAccess.DisplayMessage; }
    void SetOnAccessDisplayMessage(bool value) override { OnAccess.DisplayMessage = value; }
    bool EmailEnabled() override { return Email; }
    void SetEmailEnabled(bool value) override { Email = value; }
    bool UpdatesEnabled() override { return Updates; }
    void SetUpdatesEnabled(bool value) override { Updates = value; }
    bool AMEnabled() override { return true; }
};

// Progress on a terminal, the findings as lines, and the figures of the summary.
class TScanReport final : public IAVBaseScannerInterface, public IAVOnAccessEventInterface
{
public:
    qint64 Files = 0;
    qint64 Bytes = 0;
    bool Terminal = ::isatty(STDERR_FILENO) != 0;

    void OnScanBegin(TCVSEScanner*, IVSEObject*, TovraAV2OnDemandItems*, TovraAV2ScanState,
                     TovraItemAction&) override
    {
    }
    void OnScanBeginInObject(TCVSEScanner*, IVSEObject*) override {}
    void OnScanBeginObject(TCVSEScanner*, IVSEObject* object) override
    {
        if (!object)
            return;
        ++Files;
        Bytes += QFileInfo(object->Name()).size();
        if (Terminal) {
            QString name = object->Name();
            if (name.size() > 50)
                name = QStringLiteral("...") + name.right(47);
            std::fprintf(stderr, "\r\033[K%lld files, %lld bytes: %s", static_cast<long long>(Files),
                         static_cast<long long>(Bytes), name.toLocal8Bit().constData());
            std::fflush(stderr);
        }
    }
    void OnScanDetect(TCVSEScanner*, IAV2StatisticsInterface*) override {}
    void OnScanEnd(TCVSEScanner*, IAV2StatisticsInterface*, TovraAV2ScanState) override {}
    void OnScanEndInObject(TCVSEScanner*, IVSEObject*, IAV2StatisticsInterface*) override {}
    void OnScanEndObject(TCVSEScanner*, IVSEObject*, IVSEDetection*) override {}
    void OnScanFinished(TovraAV2ScanToolBase*, TovraAV2ScanState) override
    {
        if (Terminal)
            std::fputs("\r\033[K", stderr);
    }
    void OnAccessDetection(TCVSEActiveProtection*, IVSEObject* object, IVSEDetection* detection,
                           TPriorityActionType action, TovraAV2MalwareType) override
    {
        Print(stdout, QStringLiteral("%1: %2 FOUND (%3)")
                          .arg(object->Name(), detection->ThreatName(), PriorityActionResultText(action)));
        std::fflush(stdout);
    }
};

bool ParseActions(const QString& text, TPriorityActionList& list)
{
    list = {patNone, patNone, patNone};
    const QStringList names = text.split(u',', Qt::SkipEmptyParts);
    if (names.isEmpty() || names.size() > 3)
        return false;
    for (int i = 0; i < names.size(); ++i) {
        const QString name = names[i].trimmed().toLower();
        if (name == u"quarantine")
            list[size_t(i)] = patQuarantine;
        else if (name == u"delete")
            list[size_t(i)] = patDelete;
        else if (name == u"rename")
            list[size_t(i)] = patRename;
        else if (name == u"none")
            list[size_t(i)] = patNone;
        else
            return false;
    }
    return true;
}

int Scan(TovraAV2Tool& tool, IAV2ToolSettings& settings, const QStringList& args)
{
    TScanReport report;
    QStringList paths;
    bool full = false;
    TovraAV2ScanOptions options = settings.OnDemandOptions();
    bool customActions = false;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == u"--full") {
            full = true;
        } else if (args[i] == u"--actions" && i + 1 < args.size()) {
            TPriorityActionList list;
            if (!ParseActions(args[++i], list)) {
                Print(stderr, QStringLiteral("kgscan: unknown actions \"%1\"").arg(args[i]));
                return cError;
            }
            options.FilePriorityActions = options.ArchivePriorityActions = list;
            customActions = true;
        } else if (args[i].startsWith(u"--")) {
            return Usage();
        } else {
            if (!QFileInfo::exists(args[i])) {
                Print(stderr, QStringLiteral("kgscan: %1: no such file or folder").arg(args[i]));
                return cError;
            }
            paths << QFileInfo(args[i]).absoluteFilePath();
        }
    }
    if (full == !paths.isEmpty())
        return Usage();
    if (full) {
        tool.OnDemandScanSystem(&report, customActions ? &options : nullptr);
    } else {
        tool.OnDemandScanFolder(&report, paths, customActions ? &options : nullptr);
    }
    TovraAV2OnDemandScanTool* scan = tool.ScanTool();
    TovraAV2OnDemandItems* found = scan->DetectedItems();
    int actedOn = 0;
    for (int i = 0; i < found->Count(); ++i) {
        const TovraAV2OnDemandItem* item = found->Item(i);
        const QString where =
            item->ArchiveName.isEmpty() ? item->FileName() : item->FileName() + u'/' + item->ArchiveName;
        const bool acted = item->ProcessAction == patQuarantine || item->ProcessAction == patDelete ||
                           item->ProcessAction == patRename;
        actedOn += acted ? 1 : 0;
        Print(stdout, QStringLiteral("%1: %2 FOUND (%3)")
                          .arg(where, item->InfectionName, PriorityActionResultText(item->ProcessAction)));
    }
    for (const QString& line : scan->NotFullyScanned())
        Print(stdout, QStringLiteral("%1: not fully scanned").arg(line));
    Print(stdout, QStringLiteral("\n----------- SCAN SUMMARY -----------\n"
                                 "Scanned files: %1\nScanned bytes: %2\nFound: %3\nActed on: %4\n"
                                 "Not fully scanned: %5%6")
                      .arg(report.Files)
                      .arg(report.Bytes)
                      .arg(found->Count())
                      .arg(actedOn)
                      .arg(scan->NotFullyScanned().size())
                      .arg(scan->IsCancelled() ? QStringLiteral("\nThe scan was stopped.") : QString()));
    const bool cancelled = scan->IsCancelled();
    const int foundCount = found->Count();
    tool.ScanComplete();
    if (foundCount > 0)
        return cFound;
    return cancelled ? cError : cClean;
}

TovraAV2QuarantineItem* FindEntry(TovraAV2Tool& tool, const QString& id)
{
    tool.LoadQuarantineItems(nullptr);
    TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
    TovraAV2QuarantineItem* match = nullptr;
    for (int i = 0; i < items->Count(); ++i) {
        if (!id.isEmpty() && items->Item(i)->Hash().startsWith(id, Qt::CaseInsensitive)) {
            if (match) {
                Print(stderr, QStringLiteral("kgscan: %1 names more than one entry").arg(id));
                return nullptr;
            }
            match = items->Item(i);
        }
    }
    if (!match)
        Print(stderr, QStringLiteral("kgscan: no quarantine entry %1").arg(id));
    return match;
}

class TConsoleRestore final : public IAVQuarantineRestoreInterface
{
public:
    bool Overwrite = false;
    bool Exclude = false;
    bool Failed = false;
    int Restored = 0;

    void RestoreBegin(TovraAV2QuarantineTool*) override {}
    void ConfirmRestore(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool, qint32& answer,
                        bool&) override
    {
        answer = Exclude ? 6 : 0;
        ++Restored;
    }
    void ConfirmOverwrite(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&, bool& overwrite,
                          bool&) override
    {
        overwrite = Overwrite;
    }
    void ConfirmOverwriteSingle(TovraAV2QuarantineTool*, TovraAV2QuarantineItem* item, bool&,
                                bool& overwrite) override
    {
        overwrite = Overwrite;
        if (!Overwrite) {
            Print(stderr, QStringLiteral("kgscan: %1 exists; --overwrite replaces it").arg(item->FileName()));
            Failed = true;
        }
    }
    void QuarantinedFileMissing(TovraAV2QuarantineTool*, TovraAV2QuarantineItem* item, bool& remove) override
    {
        remove = false;
        Failed = true;
        Print(stderr, QStringLiteral("kgscan: the quarantined copy of %1 is missing; purge removes the entry")
                          .arg(item->FileName()));
    }
    void RestoreFailed(TovraAV2QuarantineTool*, TovraAV2QuarantineItem* item, bool&) override
    {
        Failed = true;
        Print(stderr, QStringLiteral("kgscan: %1 could not be restored").arg(item->FileName()));
    }
    void RestoreEnd(TovraAV2QuarantineTool*, int) override {}
    quintptr GetParentWindow() override { return 0; }
    void ShowRestoreError(TovraAV2QuarantineTool*, const QString& message) override
    {
        Failed = true;
        Print(stderr, QStringLiteral("kgscan: ") + message);
    }
};

int Quarantine(TovraAV2Tool& tool, const QStringList& args)
{
    const QString command = args.value(0);
    if (command == u"list" && args.size() == 1) {
        tool.LoadQuarantineItems(nullptr);
        TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
        for (int i = 0; i < items->Count(); ++i)
            Print(stdout, QStringLiteral("%1\t%2\t%3")
                              .arg(items->Item(i)->Hash(), items->Item(i)->FileName(),
                                   items->Item(i)->InfectionName));
        return cClean;
    }
    if (command == u"restore" && args.size() >= 2) {
        TConsoleRestore answers;
        for (const QString& option : args.mid(2)) {
            if (option == u"--overwrite")
                answers.Overwrite = true;
            else if (option == u"--exclude")
                answers.Exclude = true;
            else
                return Usage();
        }
        TovraAV2QuarantineItem* item = FindEntry(tool, args[1]);
        if (!item)
            return cError;
        const QString name = item->FileName();
        tool.QuarantineTool()->RestoreSelectedItem(item, &answers);
        if (answers.Failed || answers.Restored == 0)
            return cError;
        Print(stdout, QStringLiteral("%1: restored").arg(name));
        return cClean;
    }
    if (command == u"purge" && args.size() == 2) {
        TovraAV2QuarantineItem* item = FindEntry(tool, args[1]);
        if (!item)
            return cError;
        TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
        for (int i = 0; i < items->Count(); ++i)
            items->Item(i)->SetChecked(items->Item(i) == item);
        const int before = items->Count();
        const QString refusal = tool.QuarantineTool()->RefusalFor(*item);
        if (!refusal.isEmpty()) {
            Print(stderr, QStringLiteral("kgscan: ") + refusal);
            return cError;
        }
        tool.QuarantineTool()->PurgeCheckedItems(nullptr);
        if (items->Count() == before) {
            Print(stderr, QStringLiteral("kgscan: the entry could not be purged"));
            return cError;
        }
        return cClean;
    }
    return Usage();
}

QString DateText(TDateTime value)
{
    return value > 0 ? QDateTimeFromDateTime(value).toString(Qt::ISODate) : QStringLiteral("never");
}

int History(TovraAV2Tool& tool)
{
    tool.LoadHistory(nullptr);
    TovraAV2OnDemandItems* items = tool.HistoryTool()->HistoryItems();
    for (int i = 0; i < items->Count(); ++i) {
        const TovraAV2OnDemandItem* item = items->Item(i);
        Print(stdout, QStringLiteral("%1\t%2\t%3\t%4")
                          .arg(DateText(item->ItemDate), item->FileName(), item->InfectionName,
                               PriorityActionResultText(item->ProcessAction)));
    }
    if (auto scans = TKGDBManager::FSHistoryGetList()) {
        for (scans->First(); !scans->Eof(); scans->Next())
            Print(stdout,
                  QStringLiteral("scan %1: %2 files, %3 infected")
                      .arg(scans->FieldByName(QStringLiteral("ScanDate")).toDateTime().toString(Qt::ISODate),
                           scans->FieldByName(QStringLiteral("Processed")).toString(),
                           scans->FieldByName(QStringLiteral("Infected")).toString()));
    }
    return cClean;
}

int Status(TovraAV2Tool& tool)
{
    static const char* const statusNames[] = {"ok", "warning", "critical", "never scanned"};
    Print(stdout,
          QStringLiteral("Last full scan: %1 (%2)")
              .arg(DateText(tool.LastScanDate()), QString::fromLatin1(statusNames[tool.LastScanStatus()])));
    Print(stdout, QStringLiteral("Last full scan figures: %1 files, %2 infected")
                      .arg(tool.LastScanFileCount())
                      .arg(tool.LastScanInfectedCount()));
    Print(stdout, QStringLiteral("Files scanned: %1 since install, %2 since reset")
                      .arg(tool.FileScanCountSinceInstall())
                      .arg(tool.FileScanCountSinceReset()));
    Print(stdout, QStringLiteral("Infections: %1 since install, %2 since reset")
                      .arg(tool.FileInfectionCountSinceInstall())
                      .arg(tool.FileInfectionCountSinceReset()));
    try {
        const TovraAV2EngineVersion version = tool.ScanEngineVersion();
        Print(stdout, QStringLiteral("Engine: %1, definitions %2, %3 signatures")
                          .arg(version.Engine)
                          .arg(version.Definitions)
                          .arg(version.Signatures));
    } catch (const std::exception& error) {
        Print(stdout, QStringLiteral("Engine: not ready (%1)").arg(QString::fromLocal8Bit(error.what())));
    }
    return cClean;
}

int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

int Protect(TovraAV2Tool& tool)
{
    if (::pipe(gSignalPipe) != 0)
        return cError;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    TScanReport report;
    tool.EnableOnAccess(&report);
    Print(stdout, QStringLiteral("kgscan: real-time protection on"));
    std::fflush(stdout);
    QCoreApplication::exec();
    tool.DisableOnAccess();
    Print(stdout, QStringLiteral("kgscan: real-time protection off"));
    return cClean;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return Usage();
    if (args[0] == u"--help" || args[0] == u"-h") {
        Usage(stdout);
        return 0;
    }
    try {
        TClamEngineOptions engineOptions;
        // Inside a private root only a private bus may be used.
        engineOptions.FollowDefinitionsSignal =
            !kg::platform::HasPrivateRoot() || qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
        TClamEngine engine(engineOptions);
        // The settings server when there is a bus to reach it on, else the defaults.
        std::unique_ptr<IAV2ToolSettings> settings;
        if (!kg::platform::HasPrivateRoot() || qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS")) {
            try {
                settings = std::make_unique<TovraAV2ToolSettings>();
            } catch (const std::exception& error) {
                Print(stderr, QStringLiteral("kgscan: settings server not reached (%1); using the defaults")
                                  .arg(QString::fromLocal8Bit(error.what())));
            }
        }
        if (!settings)
            settings = std::make_unique<TDefaultSettings>();
        TovraAV2Tool tool(engine, settings.get(), nullptr);
        const QString command = args[0];
        if (command == u"quarantine")
            return Quarantine(tool, args.mid(1));
        if (command == u"history" && args.size() == 1)
            return History(tool);
        if (command == u"status" && args.size() == 1)
            return Status(tool);
        if (command == u"protect" && args.size() == 1)
            return Protect(tool);
        return Scan(tool, *settings, args);
    } catch (const std::exception& error) {
        Print(stderr, QStringLiteral("kgscan: %1").arg(QString::fromLocal8Bit(error.what())));
        return cError;
    }
}
