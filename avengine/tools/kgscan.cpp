// kgscan: the anti-virus layer from a terminal or a script.
//
//   kgscan [--actions quarantine,delete,rename | --report-only] [--] PATH...   scan files and folders
//   kgscan --full                                         scan every local file system
//   kgscan quarantine list | restore ID [--overwrite] [--exclude] | purge ID
//   kgscan history | status | protect
//
// Exit codes as clamscan's: 0 nothing found, 1 something found, 2 an error or something not fully
// scanned; a scan stopped by SIGINT or SIGTERM ends with 130 or 143 after its report.
#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "avdata/ovraSettingsBus.h"
#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2ToolServices.h"
#include "avengine/ovraClamEngine.h"
#include "foundation/ovraBackgroundCareState.h"
#include "foundation/ovraDateTime.h"
#include "platform/DisplayText.h"
#include "platform/PlatformRoot.h"
#include "platform/SafeFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Exit statuses in clamscan's convention. A signal stop adds 128 to the signal number, so SIGINT
// (2) gives 130 and SIGTERM (15) gives 143.
constexpr int cClean = 0;
constexpr int cFound = 1;
constexpr int cError = 2;

using kg::platform::EscapeForDisplay;

// Converts the text to the locale's 8-bit encoding and adds a newline. Nothing is flushed here, so
// callers flush stdout where the order of output matters.
void Print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

const char* const kUsage = "usage: kgscan [--actions quarantine,delete,rename | --report-only] [--] PATH...\n"
                           "       kgscan --full\n"
                           "       kgscan quarantine list | restore ID [--overwrite] [--exclude] | purge ID\n"
                           "       kgscan history | status | protect";

// The short form goes to stderr by default. Only a stdout request adds the rules on actions and
// quarantine. The return is always cError, so a caller can `return Usage();` and exit with status
// 2.
int Usage(FILE* stream = stderr)
{
    Print(stream, QString::fromLatin1(kUsage));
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

// Prints to stdout and exits 0, unlike Usage, because help was asked for.
int Help()
{
    Print(stdout,
          QString::fromLatin1(kUsage) +
              QStringLiteral(
                  "\n\n"
                  "Scans the files and folders named, or with --full every local file system.\n"
                  "What is done with a finding comes from the on-demand settings (a fresh installation\n"
                  "quarantines, then deletes); kgscan says so before it scans.\n"
                  "  --actions LIST   this run only: quarantine, delete, rename or none, tried in turn\n"
                  "  --report-only    this run only: report findings, touch nothing (--actions none)\n"
                  "  --               ends the options; every later argument is a path\n"
                  "\n"
                  "Exit status: 0 nothing found, 1 something found, 2 an error or something not fully\n"
                  "scanned, 130 or 143 stopped by SIGINT or SIGTERM (after the report and the history)."));
    return cClean;
}

// SIGINT and SIGTERM for the program itself. The database library takes both when it first
// opens a database and then shuts every connection on either, calling an earlier handler only
// after that, so a scan ran on under a closed connection and lost its report. The handlers are
// installed before the library is loaded and taken back once the database is open. The handler
// only writes the signal's number into a pipe.
class TStopSignals final
{
public:
    static void Install()
    {
        // The pipe is created only once: the second Install after the database opens re-registers
        // the handlers on the same pipe. If pipe2 fails, no handler is installed and both signals
        // keep their default action. O_NONBLOCK keeps the handler's write from blocking and lets
        // Take's read loop end once the pipe is drained.
        if (fPipe[0] < 0 && ::pipe2(fPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls that the signal interrupted resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    static int ReadFd() { return fPipe[0]; }
    // The first signal's number, or 0.
    static int Take()
    {
        unsigned char number = 0;
        int first = 0;
        // Drains every queued byte and keeps the first. For example, SIGTERM followed by SIGINT
        // returns 15. An empty pipe makes read fail with EAGAIN, and 0 is returned.
        while (::read(fPipe[0], &number, 1) == 1)
            if (first == 0)
                first = number;
        return first;
    }

private:
    static void OnSignal(int signalNumber)
    {
        // Only write is called here, since it is async-signal-safe. errno is restored because
        // write may change it under the code the signal interrupted. If the pipe is full the byte
        // is lost, but bytes already queued still wake the reader.
        const int saved = errno;
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(fPipe[1], &number, 1);
        errno = saved;
    }
    // -1 marks a pipe that has not been created yet.
    static inline int fPipe[2] = {-1, -1};
};

// Stops a running scan from its own thread (the scan holds the main thread until it ends). A
// signal before the scan has begun is kept and stops it as it begins; any other command ends at
// once, as it would have without the handlers.
class TScanStopper final
{
public:
    TScanStopper() = default;
    TScanStopper(const TScanStopper&) = delete;
    TScanStopper& operator=(const TScanStopper&) = delete;
    ~TScanStopper()
    {
        // The watcher checks fQuit at least once per 200 ms poll, so the join waits at most about
        // that long. When Start was never called (protect), there is no thread to join.
        fQuit = true;
        if (fThread.joinable())
            fThread.join();
    }

    // scanning decides what a signal does. Outside a scan, the process exits at once; during a
    // scan, the signal stops the scan and is reported.
    void Start(bool scanning)
    {
        fScanning = scanning;
        fThread = std::thread([this] { Watch(); });
    }
    int Signal() const { return fSignal.load(); }

    // Called by the scan's events on the main thread.
    void ScanBegins(TovraAV2Tool* tool)
    {
        // The lock keeps the watcher from reading fTool while it changes. A signal that arrived
        // before the scan began stops the scan as soon as the tool is known.
        std::lock_guard<std::mutex> guard(fLock);
        fTool = tool;
        if (fSignal.load() != 0)
            fTool->StopOnDemandScan();
    }
    void ScanEnds()
    {
        std::lock_guard<std::mutex> guard(fLock);
        // After this, the watcher never calls into a tool that may already be destroyed.
        fTool = nullptr;
    }

private:
    void Watch()
    {
        while (!fQuit) {
            pollfd watched{TStopSignals::ReadFd(), POLLIN, 0};
            // The 200 ms timeout lets the loop see fQuit even when no signal arrives.
            if (::poll(&watched, 1, 200) <= 0)
                continue;
            const int number = TStopSignals::Take();
            if (number == 0)
                continue;
            if (!fScanning)
                std::_Exit(128 + number);
            int none = 0;
            // Only the first signal is recorded: a later SIGINT after SIGTERM leaves 15, and that
            // value decides the exit status.
            fSignal.compare_exchange_strong(none, number);
            // Holding the lock across the check and the call keeps ScanEnds from clearing fTool in
            // between.
            std::lock_guard<std::mutex> guard(fLock);
            if (fTool)
                fTool->StopOnDemandScan();
        }
    }

    std::thread fThread;
    std::atomic<bool> fQuit{false};
    std::atomic<int> fSignal{0};
    bool fScanning = false;
    std::mutex fLock;
    TovraAV2Tool* fTool = nullptr;
};

// Progress on a terminal, the findings as lines, and the figures of the summary.
class TScanReport final : public IAVBaseScannerInterface, public IAVOnAccessEventInterface
{
public:
    // Files counts only objects the engine read to the end. Bytes sums only the sizes of regular
    // files among them.
    qint64 Files = 0;
    qint64 Bytes = 0;
    // Progress is drawn only when stderr is a terminal, so redirected output gets no control
    // sequences.
    bool Terminal = ::isatty(STDERR_FILENO) != 0;
    // Scan sets both. In protect they stay null and OnScanBegin does nothing.
    TScanStopper* Stopper = nullptr;
    TovraAV2Tool* Tool = nullptr;

    void OnScanBegin(TCVSEScanner*, IVSEObject*, TovraAV2OnDemandItems*, TovraAV2ScanState,
                     TovraItemAction&) override
    {
        if (Stopper)
            Stopper->ScanBegins(Tool);
    }
    void OnScanBeginInObject(TCVSEScanner*, IVSEObject*) override {}
    void OnScanBeginObject(TCVSEScanner*, IVSEObject* object) override
    {
        if (!object)
            return;
        // Only what the engine read to the end counts: a file skipped for its size, one that could
        // not be read and an archive with a member cut short are listed as not fully scanned.
        if (object->NotFullyScanned().isEmpty()) {
            ++Files;
            struct stat info;
            // lstat does not follow a symbolic link, so a link adds nothing to Bytes, and neither
            // do members inside an archive or a path that fails lstat.
            if (object->Type() == votFile && ::lstat(TextToPath(object->Name()).constData(), &info) == 0 &&
                S_ISREG(info.st_mode))
                Bytes += info.st_size;
        }
        if (Terminal) {
            QString name = EscapeForDisplay(object->Name());
            // Long names keep their tail. An 80-character name shows "..." plus its last 47
            // characters, 50 characters in all.
            if (name.size() > 50)
                name = QStringLiteral("...") + name.right(47);
            // Carriage return plus erase-line makes each progress line overwrite the previous one.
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
        // Clears the stopper's tool, then erases the last progress line so the findings printed
        // afterwards start on a clean line.
        if (Stopper)
            Stopper->ScanEnds();
        if (Terminal)
            std::fputs("\r\033[K", stderr);
    }
    void OnAccessDetection(TCVSEActiveProtection*, IVSEObject* object, IVSEDetection* detection,
                           TPriorityActionType action, TovraAV2MalwareType) override
    {
        // In protect the program runs indefinitely, so each detection is flushed as it happens.
        Print(stdout, QStringLiteral("%1: %2 FOUND (%3)")
                          .arg(EscapeForDisplay(object->Name()), EscapeForDisplay(detection->ThreatName()),
                               ActionText(action, QString())));
        std::fflush(stdout);
    }

    // What happened to a finding: the action taken, "no action", or each failed step of the chain.
    static QString ActionText(TPriorityActionType action, const QString& failedSteps)
    {
        // Examples: patFailed with steps "A" gives "A". patNone with no steps gives "no action".
        // Any other action with steps "A" gives "A; " followed by that action's result text.
        if (action == patFailed)
            return failedSteps.isEmpty() ? PriorityActionResultText(action) : failedSteps;
        const QString done =
            action == patNone ? QStringLiteral("no action") : PriorityActionResultText(action);
        return failedSteps.isEmpty() ? done : failedSteps + QStringLiteral("; ") + done;
    }
};

bool ParseActions(const QString& text, TPriorityActionList& list)
{
    // The list is reset to three patNone first, so unnamed slots do nothing. The caller uses the
    // list only when true is returned.
    list = {patNone, patNone, patNone};
    // Empty parts are skipped, so "quarantine,,delete" gives two steps, and "" or four names are
    // rejected. Names are trimmed and compared case-insensitively.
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

// "quarantined, then deleted", or empty when the chain does nothing.
QString ChainText(const TPriorityActionList& list)
{
    QStringList steps;
    for (const TPriorityActionType action : list) {
        // The text stops at the first patNone, so "none,delete" is described as an empty chain.
        if (action == patNone)
            break;
        steps << PriorityActionResultText(action).toLower();
    }
    return steps.join(QStringLiteral(", then "));
}

QString IntentText(const TovraAV2ScanOptions& options, const QString& source)
{
    const QString files = ChainText(options.FilePriorityActions);
    const QString archives = ChainText(options.ArchivePriorityActions);
    QString text = files.isEmpty() ? QStringLiteral("kgscan: found files will only be reported")
                                   : QStringLiteral("kgscan: found files will be %1").arg(files);
    // The archive phrase appears only when its chain differs from the file chain. For example,
    // files that are quarantined while archives have no chain give "found files will be
    // quarantined, archives with findings only reported (source)".
    if (archives != files)
        text += archives.isEmpty() ? QStringLiteral(", archives with findings only reported")
                                   : QStringLiteral(", archives with findings %1").arg(archives);
    return text + QStringLiteral(" (%1)").arg(source);
}

// A path of the command line as the product keeps paths: its bytes, absolute, without "." or "..".
bool CommandLinePath(const QByteArray& argument, QString& path)
{
    struct stat info;
    // stat follows links and only checks that the path exists. On failure errno is left for the
    // caller's message.
    if (::stat(argument.constData(), &info) != 0)
        return false;
    QByteArray absolute = argument;
    if (!absolute.startsWith('/')) {
        // getcwd with a null buffer and size 0 allocates the buffer, which is freed right after
        // use.
        char* current = ::getcwd(nullptr, 0);
        if (!current)
            return false;
        absolute = QByteArray(current) + '/' + argument;
        std::free(current);
    }
    // cleanPath works on the text alone. With a working folder of /home/u, "../x/./y" becomes
    // /home/x/y.
    path = QDir::cleanPath(PathToText(absolute));
    return true;
}

int Scan(TovraAV2Tool& tool, IAV2ToolSettings& settings, const QString& settingsSource,
         const QList<QByteArray>& args, TScanStopper& stopper)
{
    TScanReport report;
    report.Stopper = &stopper;
    report.Tool = &tool;
    QStringList paths;
    bool full = false;
    TovraAV2ScanOptions options = settings.OnDemandOptions();
    bool customActions = false;
    bool optionsEnded = false;
    // Every argument is examined in turn. "--" turns all later arguments into paths, and a lone
    // "-" is taken as a path because of the size check.
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = PathToText(args[i]);
        if (!optionsEnded && arg == u"--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == u"--full") {
            full = true;
        } else if (!optionsEnded && (arg == u"--actions" || arg == u"--report-only")) {
            const QString list =
                arg == u"--report-only" ? QStringLiteral("none") : PathToText(args.value(++i));
            if (i >= args.size())
                return Usage();
            TPriorityActionList chain;
            if (!ParseActions(list, chain)) {
                Print(stderr, QStringLiteral("kgscan: unknown actions \"%1\"").arg(EscapeForDisplay(list)));
                return cError;
            }
            // A single chain replaces both the file and the archive actions for this run only.
            options.FilePriorityActions = options.ArchivePriorityActions = chain;
            customActions = true;
        } else if (!optionsEnded && arg.startsWith(u'-') && arg.size() > 1) {
            return Usage();
        } else {
            QString path;
            if (!CommandLinePath(args[i], path)) {
                Print(stderr, QStringLiteral("kgscan: %1: %2")
                                  .arg(EscapeForDisplay(arg),
                                       errno == ENOENT ? QStringLiteral("no such file or folder")
                                                       : QString::fromLocal8Bit(std::strerror(errno))));
                return cError;
            }
            paths << path;
        }
    }
    // Exactly one of --full or a path list is needed. Both or neither is a usage error.
    if (full == !paths.isEmpty())
        return Usage();
    Print(stderr, IntentText(options, customActions ? QStringLiteral("this run's actions") : settingsSource));
    {
        // However the scan ends, a later signal must not reach a tool that may be gone.
        struct TEnds
        {
            TScanStopper& Stopper;
            ~TEnds() { Stopper.ScanEnds(); }
        } ends{stopper};
        if (full) {
            // A null options pointer lets the tool use the on-demand settings unchanged.
            tool.OnDemandScanSystem(&report, customActions ? &options : nullptr);
        } else {
            tool.OnDemandScanFolder(&report, paths, customActions ? &options : nullptr);
        }
    }
    TovraAV2OnDemandScanTool* scan = tool.ScanTool();
    TovraAV2OnDemandItems* found = scan->DetectedItems();
    // A file counts once however many findings it holds, and only for an action that happened.
    std::set<QString> actedOn;
    for (int i = 0; i < found->Count(); ++i) {
        const TovraAV2OnDemandItem* item = found->Item(i);
        const QString where =
            item->ArchiveName.isEmpty() ? item->FileName() : item->FileName() + u'/' + item->ArchiveName;
        if (item->ProcessAction == patQuarantine || item->ProcessAction == patDelete ||
            item->ProcessAction == patRename)
            actedOn.insert(item->FileName());
        Print(stdout, QStringLiteral("%1: %2 FOUND (%3)")
                          .arg(EscapeForDisplay(where), EscapeForDisplay(item->InfectionName),
                               TScanReport::ActionText(item->ProcessAction, item->ActionNote)));
    }
    const QStringList notFully = scan->NotFullyScanned();
    for (const QString& line : notFully)
        Print(stdout, QStringLiteral("%1: not fully scanned").arg(EscapeForDisplay(line)));
    // Read after the scan has returned, so any signal that stopped it is already recorded.
    const int signal = stopper.Signal();
    const bool cancelled = scan->IsCancelled();
    Print(stdout, QStringLiteral("\n----------- SCAN SUMMARY -----------\n"
                                 "Scanned files: %1\nScanned bytes: %2\nFound: %3\nActed on: %4\n"
                                 "Not fully scanned: %5%6")
                      .arg(report.Files)
                      .arg(report.Bytes)
                      .arg(found->Count())
                      .arg(actedOn.size())
                      .arg(notFully.size())
                      .arg(cancelled ? (signal != 0 ? QStringLiteral("\nThe scan was stopped by %1.")
                                                          .arg(signal == SIGINT ? QStringLiteral("SIGINT")
                                                                                : QStringLiteral("SIGTERM"))
                                                    : QStringLiteral("\nThe scan was stopped."))
                                     : QString()));
    std::fflush(stdout);
    // Kept before ScanComplete so the exit status uses the same figure that the summary printed as
    // Found.
    const int foundCount = found->Count();
    tool.ScanComplete();
    // Precedence: a signal wins over findings, and findings win over an incomplete scan. SIGINT
    // with three findings gives 130, not 1.
    if (signal != 0)
        return 128 + signal;
    if (foundCount > 0)
        return cFound;
    return cancelled || !notFully.isEmpty() ? cError : cClean;
}

TovraAV2QuarantineItem* FindEntry(TovraAV2Tool& tool, const QString& id)
{
    // Reloads the quarantine list, then matches the id as a case-insensitive prefix of an entry's
    // hash. With entries ab12 and ab34, "ab" is ambiguous and "ab1" names one. An empty id matches
    // nothing.
    tool.LoadQuarantineItems(nullptr);
    TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
    TovraAV2QuarantineItem* match = nullptr;
    for (int i = 0; i < items->Count(); ++i) {
        if (!id.isEmpty() && items->Item(i)->Hash().startsWith(id, Qt::CaseInsensitive)) {
            if (match) {
                Print(stderr,
                      QStringLiteral("kgscan: %1 names more than one entry").arg(EscapeForDisplay(id)));
                return nullptr;
            }
            match = items->Item(i);
        }
    }
    if (!match)
        Print(stderr, QStringLiteral("kgscan: no quarantine entry %1").arg(EscapeForDisplay(id)));
    return match;
}

// Answers the restore dialog's questions from the command-line flags. Failed is set by any
// reported problem, and Restored counts the confirmations received.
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
        // The answer depends only on --exclude. Each confirmation is counted so that a restore
        // which never asked is treated as a failure.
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
        // Without --overwrite an existing file is kept, and the run is marked failed with a hint
        // about the flag.
        overwrite = Overwrite;
        if (!Overwrite) {
            Print(stderr, QStringLiteral("kgscan: %1 exists; --overwrite replaces it")
                              .arg(EscapeForDisplay(item->FileName())));
            Failed = true;
        }
    }
    void QuarantinedFileMissing(TovraAV2QuarantineTool*, TovraAV2QuarantineItem* item, bool& remove) override
    {
        // The entry is kept, not removed, and the message points to purge for removing it.
        remove = false;
        Failed = true;
        Print(stderr, QStringLiteral("kgscan: the quarantined copy of %1 is missing; purge removes the entry")
                          .arg(EscapeForDisplay(item->FileName())));
    }
    void RestoreFailed(TovraAV2QuarantineTool*, TovraAV2QuarantineItem* item, bool&) override
    {
        Failed = true;
        Print(stderr,
              QStringLiteral("kgscan: %1 could not be restored").arg(EscapeForDisplay(item->FileName())));
    }
    void RestoreEnd(TovraAV2QuarantineTool*, int) override {}
    quintptr GetParentWindow() override { return 0; }
    void ShowRestoreError(TovraAV2QuarantineTool*, const QString& message) override
    {
        Failed = true;
        Print(stderr, QStringLiteral("kgscan: ") + EscapeForDisplay(message));
    }
};

int Quarantine(TovraAV2Tool& tool, const QStringList& args)
{
    // args no longer include "quarantine", so args[0] is the subcommand and args[1] the id.
    const QString command = args.value(0);
    if (command == u"list" && args.size() == 1) {
        tool.LoadQuarantineItems(nullptr);
        TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
        for (int i = 0; i < items->Count(); ++i)
            Print(stdout, QStringLiteral("%1\t%2\t%3")
                              .arg(items->Item(i)->Hash(), EscapeForDisplay(items->Item(i)->FileName()),
                                   EscapeForDisplay(items->Item(i)->InfectionName)));
        return cClean;
    }
    if (command == u"restore" && args.size() >= 2) {
        TConsoleRestore answers;
        // Options after the id may come in any order. Anything unknown is a usage error.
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
        // Success needs no reported problem and at least one confirmation, since a silent return
        // would otherwise look like a restore.
        if (answers.Failed || answers.Restored == 0)
            return cError;
        Print(stdout, QStringLiteral("%1: restored").arg(EscapeForDisplay(name)));
        return cClean;
    }
    if (command == u"purge" && args.size() == 2) {
        TovraAV2QuarantineItem* item = FindEntry(tool, args[1]);
        if (!item)
            return cError;
        TovraAV2QuarantineItems* items = tool.QuarantineTool()->QuarItems();
        // Only the target entry is checked, so PurgeCheckedItems acts on it alone.
        for (int i = 0; i < items->Count(); ++i)
            items->Item(i)->SetChecked(items->Item(i) == item);
        const int before = items->Count();
        // A refusal, such as another user's entry, is reported before anything is purged.
        const QString refusal = tool.QuarantineTool()->RefusalFor(*item);
        if (!refusal.isEmpty()) {
            Print(stderr, QStringLiteral("kgscan: ") + refusal);
            return cError;
        }
        tool.QuarantineTool()->PurgeCheckedItems(nullptr);
        // An unchanged entry count is taken as a purge that did not happen.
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
    // A value of 0 or below means the event never happened.
    return value > 0 ? QDateTimeFromDateTime(value).toString(Qt::ISODate) : QStringLiteral("never");
}

int History(TovraAV2Tool& tool)
{
    tool.LoadHistory(nullptr);
    TovraAV2OnDemandItems* items = tool.HistoryTool()->HistoryItems();
    for (int i = 0; i < items->Count(); ++i) {
        const TovraAV2OnDemandItem* item = items->Item(i);
        Print(stdout,
              QStringLiteral("%1\t%2\t%3\t%4")
                  .arg(DateText(item->ItemDate), EscapeForDisplay(item->FileName()),
                       EscapeForDisplay(item->InfectionName), PriorityActionResultText(item->ProcessAction)));
    }
    // When the list cannot be obtained, the scan summaries are skipped and the command still exits
    // 0.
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

// What kg-backgroundcare published; it is root's daemon, so its file is only read and shown.
void PrintBackgroundCare()
{
    // Reads at most 16 KiB of the state file, and a missing file is reported as the service not
    // running.
    const kg::platform::TReadResult state = kg::platform::ReadSmallFile(BackgroundCareStatePath(), 16 * 1024);
    if (state.outcome == kg::platform::TReadOutcome::roMissing) {
        Print(stdout, QStringLiteral("Background care: not running (kg-backgroundcare.service)"));
        return;
    }
    if (state.outcome != kg::platform::TReadOutcome::roRead) {
        Print(stdout, QStringLiteral("Background care: state not readable (%1)")
                          .arg(kg::platform::EscapeForDisplay(state.error)));
        return;
    }
    // Each line is escaped because the file's contents are shown as they are.
    for (const QString& line : QString::fromUtf8(state.data).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        Print(stdout, kg::platform::EscapeForDisplay(line));
}

int Status(TovraAV2Tool& tool)
{
    // Maps status values 0 to 3 to their names, in that order.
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
    // The engine version may throw when the engine is not ready. The error is shown, and status
    // still prints the rest and exits 0.
    try {
        const TovraAV2EngineVersion version = tool.ScanEngineVersion();
        Print(stdout, QStringLiteral("Engine: %1, definitions %2, %3 signatures")
                          .arg(version.Engine)
                          .arg(version.Definitions)
                          .arg(version.Signatures));
    } catch (const std::exception& error) {
        Print(stdout, QStringLiteral("Engine: not ready (%1)").arg(QString::fromLocal8Bit(error.what())));
    }
    PrintBackgroundCare();
    return cClean;
}

int Protect(TovraAV2Tool& tool)
{
    // protect has no stopper thread, so the signal pipe is read through the Qt event loop. A
    // signal quits exec, and DisableOnAccess then runs normally.
    QSocketNotifier notifier(TStopSignals::ReadFd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, [] {
        if (TStopSignals::Take() != 0)
            QCoreApplication::quit();
    });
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
    // Installed before the application and the database library, so the library sees these as the
    // earlier handlers. The same Install is repeated once the tool has opened the database.
    TStopSignals::Install();
    QCoreApplication app(argc, argv);
    // Paths are bytes and need not be UTF-8: they are taken from argv as they are.
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    if (args.isEmpty())
        return Usage();
    if (args[0] == "--help" || args[0] == "-h")
        return Help();
    const QByteArray command = args[0];
    // Any first argument that is not a subcommand, whether a path or an option, starts a scan.
    const bool scanning =
        command != "quarantine" && command != "history" && command != "status" && command != "protect";
    // The subcommands take no stray argument: "history x" is a mistake, not a path to scan.
    if ((command == "history" || command == "status" || command == "protect") && args.size() != 1)
        return Usage();
    QStringList textArgs;
    for (const QByteArray& arg : args)
        textArgs << PathToText(arg);
    TScanStopper stopper;
    // protect reads the signal pipe itself, and a watcher thread would compete with it for the
    // bytes.
    if (command != "protect")
        stopper.Start(scanning);
    try {
        TClamEngineOptions engineOptions;
        // Inside a private root only a private bus may be used.
        engineOptions.FollowDefinitionsSignal = kg::settings::MayUseSystemBus();
        TClamEngine engine(engineOptions);
        // The settings server when there is a bus to reach it on, else the same installation
        // defaults the server starts from.
        std::unique_ptr<IAV2ToolSettings> settings;
        QString source = QStringLiteral("product settings");
        if (kg::settings::MayUseSystemBus()) {
            try {
                settings = std::make_unique<TovraAV2ToolSettings>();
            } catch (const std::exception& error) {
                Print(stderr,
                      QStringLiteral("kgscan: settings server not reached (%1); using the installation "
                                     "defaults")
                          .arg(QString::fromLocal8Bit(error.what())));
            }
        }
        // Without a reachable server, the installation defaults are used, and the source named in
        // the intent line says so.
        if (!settings) {
            settings = std::make_unique<TovraAV2ToolSettings>(InstallationDefaultsServer);
            source = QStringLiteral("installation defaults; no settings server");
        }
        // The commands that only read never create, upgrade or repair the database.
        TKGDBManager::SetReadOnlyVar((command == "quarantine" && args.value(1) == "list") ||
                                     command == "history" || command == "status");
        TovraAV2Tool tool(engine, settings.get(), nullptr);
        // Takes SIGINT and SIGTERM back from the database library, which installed its own
        // handlers when the database opened.
        TStopSignals::Install();
        if (command == "quarantine")
            return Quarantine(tool, textArgs.mid(1));
        if (command == "history")
            return History(tool);
        if (command == "status")
            return Status(tool);
        if (command == "protect")
            return Protect(tool);
        // Scan receives the raw bytes including args[0], because the first argument is already a
        // path or an option.
        return Scan(tool, *settings, source, args, stopper);
    } catch (const std::exception& error) {
        Print(stderr, QStringLiteral("kgscan: %1").arg(QString::fromLocal8Bit(error.what())));
        // An error raised after a signal still exits with 128 plus that signal, so the signal's
        // status is kept.
        if (stopper.Signal() != 0)
            return 128 + stopper.Signal();
        return cError;
    }
}
