// kgupdate: the web update without a desktop, for administrators and the systemd timer.
//
//   kgupdate [--url ADDRESS] [--yes] [--time-limit SECONDS] check|download|install|status
//
// --time-limit bounds the whole run's network requests (default 7200 s); each request also has a
// deadline of its own from its size (30 s plus its size at 8 KiB/s).
//
// Exit codes:
//   0  done: check found updates; download fetched and verified them; install installed them
//      (a needed restart is reported on standard output and by "status")
//   1  no update is available
//   2  wrong usage, or install refused (no --yes and no terminal to ask on)
//   3  the check failed (server unreachable, signature missing, invalid, expired or replayed,
//      manifest unreadable); nothing was downloaded or run
//   4  a download failed or did not match the signed manifest; nothing was run
//   5  an installation failed

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraStartup.h"
#include "platform/DisplayText.h"
#include "platform/PlatformRoot.h"
#include "webupdate/ovraUpdateSignature.h"
#include "webupdate/ovraWebUpdate.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>

namespace {

enum TExitCode
{
    ecDone = 0,
    ecNoUpdate = 1,
    ecUsage = 2,
    ecCheckFailed = 3,
    ecDownloadFailed = 4,
    ecInstallFailed = 5
};

const QString kOptionsKey = QStringLiteral("Software\\ovra\\Keel Guard");
const char* const kUsage =
    "usage: kgupdate [--url ADDRESS] [--yes] [--time-limit SECONDS] check|download|install|status";
constexpr int kDefaultTimeLimitSeconds = 7200;

// A single stream on standard output, built on first use and shared by every caller; each line
// ends with Qt::endl, which flushes it, so its text is out before anything Err() writes next.
QTextStream& Out()
{
    static QTextStream out(stdout);
    return out;
}

QTextStream& Err()
{
    static QTextStream err(stderr);
    return err;
}

int Usage(bool help = false)
{
    if (help) {
        QTextStream(stdout) << kUsage << Qt::endl;
        return 0;
    }
    Err() << kUsage << Qt::endl;
    return ecUsage;
}

// Written only by the OnUpdateCheckComplete callback that main installs before calling Check;
// checkCompleted stays false when that callback never ran, and Check treats that as a failed
// check.
struct TRun
{
    bool checkCompleted = false;
    bool found = false;
    QString checkMessage;
    QString downloadMessage;
};

// Prints one line per available entry: two spaces, its key in the list, two spaces and the display
// version, or the version string when no display version is set.
void ListAvailable(const TovraWebUpdate& update)
{
    const TovraUpdatesFound& list = update.UpdatesFound();
    for (int i = 0; i < list.Count(); ++i) {
        const TovraUpdateItem* item = list.Objects(i);
        if (!item->Available())
            continue;
        const QString version = item->UpdateVersionDisplay().isEmpty() ? item->UpdateVersionString()
                                                                       : item->UpdateVersionDisplay();
        Out() << "  " << list.Strings(i) << "  " << version << Qt::endl;
    }
}

// Maps the check to an exit code: found gives ecDone plus the list, the exact no-update message
// gives ecNoUpdate, and anything else, including no callback at all, gives ecCheckFailed.
int Check(TovraWebUpdate& update, TRun& run)
{
    // Run and the dropped-entry list are read as soon as this returns, so the callback has to have
    // run within this call.
    update.CheckUpdate(true, false, true);
    // Entries the manifest offers but that cannot be used are said, not silently left out.
    for (const QString& dropped : update.UpdatesFound().DroppedEntries())
        Err() << "kgupdate: entry ignored: " << kg::platform::EscapeForDisplay(dropped) << Qt::endl;
    if (!run.checkCompleted) {
        Err() << "kgupdate: the check failed: " << update.AdditionalInfo() << Qt::endl;
        return ecCheckFailed;
    }
    if (run.found) {
        Out() << run.checkMessage << Qt::endl;
        ListAvailable(update);
        return ecDone;
    }
    // Only this exact message counts as nothing to do; any other message without updates found is
    // reported as a failed check, exit 3.
    if (run.checkMessage == QLatin1String("No updates are available at this time.")) {
        Out() << run.checkMessage << Qt::endl;
        return ecNoUpdate;
    }
    Err() << "kgupdate: the check failed: " << run.checkMessage << Qt::endl;
    return ecCheckFailed;
}

// An entry counts as downloaded when its DownloadedUpdateFile is set. An entry with sub-entries is
// judged only by its available sub-entries, not by its own file. Every entry is reported even
// after a failure, and any missing file gives ecDownloadFailed.
int Download(TovraWebUpdate& update)
{
    update.DownloadUpdate(QString(), true, false, false);
    const TovraUpdatesFound& list = update.UpdatesFound();
    bool allDone = true;
    for (int i = 0; i < list.Count(); ++i) {
        const TovraUpdateItem* item = list.Objects(i);
        if (!item->Available())
            continue;
        const auto check = [&allDone](const TovraUpdateItem& entry, const QString& name) {
            if (entry.DownloadedUpdateFile().isEmpty()) {
                allDone = false;
                Err() << "kgupdate: " << name << " was not downloaded" << Qt::endl;
            } else {
                Out() << "downloaded " << entry.DownloadedUpdateFile() << Qt::endl;
            }
        };
        if (!item->HasSubEntries()) {
            check(*item, list.Strings(i));
            continue;
        }
        for (int s = 0; s < item->SubEntries().Count(); ++s) {
            if (item->SubEntries().Objects(s)->Available())
                check(*item->SubEntries().Objects(s), item->SubEntries().Strings(s));
        }
    }
    if (!allDone) {
        if (!update.AdditionalInfo().isEmpty())
            Err() << "kgupdate: " << update.AdditionalInfo() << Qt::endl;
        return ecDownloadFailed;
    }
    return ecDone;
}

// Without a terminal on standard input the install is refused rather than reading an answer from a
// pipe. Otherwise only "y" or "yes", in any letter case and with spaces trimmed, agree, so an
// empty line or end of input declines.
bool Confirm(bool yes)
{
    if (yes)
        return true;
    if (!::isatty(STDIN_FILENO)) {
        Err() << "kgupdate: not installing without --yes when no one can be asked" << Qt::endl;
        return false;
    }
    Out() << "Install these updates now? [y/N] " << Qt::flush;
    QTextStream in(stdin);
    const QString answer = in.readLine().trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

// Reads stored state only, with no request: the last check date (0 means never), the last accepted
// serial, the restart flag and the pending operations. ReadLastSerial returning false means the
// stored serial cannot be relied on, and problem says why; a negative serial means none is stored.
int Status(const TovraWebUpdate& update)
{
    const QString key = kOptionsKey + QStringLiteral("\\webupdate");
    const TDateTime last =
        RegistryReadDate(HKEY_CURRENT_USER, key, false, QStringLiteral("LastCheckDate"), 0);
    Out() << "Control file: " << update.ControlFileURL() << Qt::endl;
    Out() << "Last check: "
          << (last == 0 ? QStringLiteral("never") : QDateTimeFromDateTime(last).toString(Qt::ISODate))
          << Qt::endl;
    qint64 serial = -1;
    QString problem;
    const bool trusted = SystemUpdateSerialStore().ReadLastSerial(serial, problem);
    Out() << "Last accepted manifest serial: "
          << (!trusted     ? QStringLiteral("not trustworthy: ") + problem
              : serial < 0 ? QStringLiteral("none")
                           : QString::number(serial))
          << Qt::endl;
    Out() << "Restart pending: " << (update.RegistryRebootFlag() ? "yes" : "no") << Qt::endl;
    QFile list(kg::platform::MachinePath(QString::fromLatin1(kPendingOperationsFile)));
    int pending = 0;
    // The count is the number of newline bytes, so a missing or unreadable file gives 0 and a last
    // line without a newline is not counted.
    if (list.open(QIODevice::ReadOnly))
        pending = static_cast<int>(list.readAll().count('\n'));
    Out() << "Operations waiting for the restart: " << pending << Qt::endl;
    return ecDone;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kgupdate"));
    // Recognised only as the sole argument, and before RunProgramStartup, so help needs no
    // startup.
    if (QCoreApplication::arguments().size() == 2 &&
        (QCoreApplication::arguments()[1] == QLatin1String("--help") ||
         QCoreApplication::arguments()[1] == QLatin1String("-h")))
        return Usage(true);
    RunProgramStartup(GetCommonFixedWords());

    QStringList args = QCoreApplication::arguments().mid(1);
    QString url;
    bool urlGiven = false;
    bool yes = false;
    int timeLimit = kDefaultTimeLimitSeconds;
    QString command;
    // Options may come in any order around the single command word. --url or --time-limit with
    // nothing after it, a second bare word or an unknown option ends in Usage(); e.g. "kgupdate
    // check download" exits with 2.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--url") && i + 1 < args.size()) {
            url = args[++i];
            urlGiven = true;
        } else if (args[i] == QLatin1String("--time-limit") && i + 1 < args.size()) {
            bool ok = false;
            timeLimit = args[++i].toInt(&ok);
            // Text that is not a whole number and values of 0 or below are both refused, e.g. "0",
            // "-5" and "10s" all exit with ecUsage.
            if (!ok || timeLimit <= 0) {
                Err() << "kgupdate: --time-limit needs a number of seconds above 0" << Qt::endl;
                return ecUsage;
            }
        } else if (args[i] == QLatin1String("--yes")) {
            yes = true;
        } else if (command.isEmpty() && !args[i].startsWith(QLatin1String("--"))) {
            command = args[i];
        } else {
            return Usage();
        }
    }
    if (command != QLatin1String("check") && command != QLatin1String("download") &&
        command != QLatin1String("install") && command != QLatin1String("status"))
        return Usage();
    if (urlGiven && url.trimmed().isEmpty()) {
        Err() << "kgupdate: --url needs an address; an empty one is not the built-in address" << Qt::endl;
        return ecUsage;
    }

    TovraWebUpdate update;
    ConfigureProductUpdate(update, QStringLiteral("kgupdate"));
    if (urlGiven)
        update.SetControlFileURLEx(url);
    // An absolute deadline on the monotonic clock, so changing the wall clock does not move it:
    // with the default 7200 s it is now plus 7,200,000 ms.
    update.RunDeadlineMs = SystemClock().MonotonicMs() + qint64(timeLimit) * 1000;
    // "download" leaves its files for the administrator; the other commands clean up after them.
    update.KeepDownloads = command == QLatin1String("download");
    update.LoadOptions(kOptionsKey);
    update.SetRetryCount(5);
    update.SetResumeCount(10);
    // Root's downloads sit in a folder only root can read, so a user's session could not start
    // them: root runs the installers itself, as the administrator of a headless machine would.
    TSessionInstallerLauncher sessionLauncher(kg::platform::SystemUserSessions());
    // Both launchers live on main's stack until main returns, so the pointer stored in update
    // stays valid for the whole run; the direct one gets the same time limit in milliseconds.
    TDirectInstallerLauncher directLauncher(timeLimit * 1000);
    update.Launcher = ::geteuid() == 0 ? static_cast<IInstallerLauncher*>(&directLauncher) : &sessionLauncher;

    // Returns before the check callback is installed and before any request is made.
    if (command == QLatin1String("status"))
        return Status(update);

    TRun run;
    update.OnUpdateCheckComplete = [&run](TovraWebUpdate*, bool found, const QString& message) {
        run.checkCompleted = true;
        run.found = found;
        run.checkMessage = message;
    };
    // Steps run in a fixed chain, check then download then install; the run stops at the step
    // named by the command or at the first result other than ecDone.
    int code = Check(update, run);
    if (code != ecDone || command == QLatin1String("check"))
        return code;
    code = Download(update);
    if (code != ecDone || command == QLatin1String("download"))
        return code;
    // A declined or impossible confirmation exits with ecUsage, the code the usage text gives for
    // a refused install.
    if (!Confirm(yes))
        return ecUsage;
    bool rebootRequired = false;
    update.OnUpdateLaunchComplete = [&rebootRequired](TovraWebUpdate*, bool, bool reboot) {
        rebootRequired = reboot;
    };
    const bool installed = update.LaunchUpdate(QString(), true);
    if (!installed) {
        Err() << "kgupdate: the installation failed: " << update.AdditionalInfo() << Qt::endl;
        return ecInstallFailed;
    }
    Out() << "The updates were installed." << Qt::endl;
    // A restart is reported when either the install callback or the stored registry flag asks for
    // one.
    if (rebootRequired || update.RegistryRebootFlag())
        Out() << "A restart is needed to finish the update." << Qt::endl;
    return ecDone;
}
