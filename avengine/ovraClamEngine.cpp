/*
 * Builds the ClamAV side of the scan engine. TClamDefinitions compiles a definitions folder into a
 * cl_engine, but only after OpenTrustedDefinitions has checked who can write the folder and its
 * files. TClamEngine keeps the current definitions behind a shared_ptr. Current loads them on
 * first use. Reload runs on demand or when the settings server announces new definitions on the
 * system bus; it compiles a fresh set outside the lock and swaps it in, while scanners holding the
 * old set keep it alive. TVSESettings guards scan settings with one mutex, and the free functions
 * turn signature names into threat names, accuracy and malware types.
 */
#include "avengine/ovraClamEngine.h"

#include "avdata/ovraAV2Types.h"
#include "avdata/ovraSettingsBus.h"
#include "avengine/ovraClamProtection.h"
#include "avengine/ovraClamScanner.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraloggingtools.h"
#include "platform/FolderTrust.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QThread>

#include <clamav.h>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Sender, path and interface of the DefinitionsChanged signal; the constructor matches on all
// three.
const char* const kSettingsService = "net.keelguard.Settings";
const char* const kDefinitionsPath = "/net/keelguard/Settings/Definitions";
const char* const kDefinitionsInterface = "net.keelguard.Definitions";

void InitializeLibrary()
{
    // cl_init runs once per process and its result is kept. If it failed, every later call raises
    // the same error, because call_once counts the normally returning lambda as done and never
    // retries.
    static std::once_flag once;
    static cl_error_t result = CL_SUCCESS;
    std::call_once(once, [] { result = cl_init(CL_INIT_DEFAULT); });
    if (result != CL_SUCCESS)
        throw EVSEError(QStringLiteral("The scan engine library could not start: %1")
                            .arg(QString::fromUtf8(cl_strerror(result))));
}

// The malware type by a word of the signature name. The first row whose word is one of the
// name's words wins, so the more specific words come first.
struct TTypeWord
{
    // Matched against whole lower-case words of the name, including each part of a hyphenated
    // word.
    const char* word;
    int type;
};
// Order matters: "email-worm" sits above "worm", so a name with Email-Worm becomes a mass mailer,
// not a net worm.
const TTypeWord kTypeWords[] = {
    {"p2p-worm", mtIgnoreDetectionTypeP2Worm},
    {"email-worm", mtIgnoreDetectionTypeMassMailer},
    {"massmailer", mtIgnoreDetectionTypeMassMailer},
    {"net-worm", mtIgnoreDetectionTypeNetWorm},
    {"worm", mtIgnoreDetectionTypeNetWorm},
    {"trojan", mtIgnoreDetectionTypeTrojan},
    {"backdoor", mtIgnoreDetectionTypeBackdoor},
    {"downloader", mtIgnoreDetectionTypeDownloader},
    {"dropper", mtIgnoreDetectionTypeDownloader},
    {"adware", mtIgnoreDetectionTypeAdware},
    {"spyware", mtIgnoreDetectionTypeSpyware},
    {"keylogger", mtIgnoreDetectionTypeSpyware},
    {"psw", mtIgnoreDetectionTypePasswordStealer},
    {"passwordstealer", mtIgnoreDetectionTypePasswordStealer},
    {"exploit", mtIgnoreDetectionTypeExploit},
    {"cve", mtIgnoreDetectionTypeExploit},
    {"dialer", mtIgnoreDetectionTypeDialer},
    {"joke", mtIgnoreeDetectionTypeJoke},
    {"hoax", mtIgnoreeDetectionTypeJoke},
    {"macro", mtIgnoreDetectionTypeMacro},
    {"proxy", mtIgnoreDetectionTypeProxy},
    {"rat", mtIgnoreDetectionTypeRemote},
    {"remote", mtIgnoreDetectionTypeRemote},
    {"dos", mtIgnoreDetectionTypeDenial},
    {"flooder", mtIgnoreDetectionTypeDenial},
    {"bomb", mtIgnoreDetectionTypeBomb},
    {"boot", mtIgnoreDetectionTypeBootVirus},
    {"mbr", mtIgnoreDetectionTypeBootVirus},
    {"hacktool", mtIgnoreDetectionTypeTool},
    {"tool", mtIgnoreDetectionTypeTool},
    {"pua", mtIgnoreDetectionTypeRisk},
    {"riskware", mtIgnoreDetectionTypeRisk},
    {"test", mtIgnoreDetectionTypeIntended},
    {"eicar", mtIgnoreDetectionTypeIntended},
    {"application", mtIgnoreDetectionTypeApplication},
    {"virus", mtIgnoreDetectionTypeVirus},
};

// Root and the settings server's own user (it runs freshclam) write the definitions; a
// signature that anybody else could have put there would steer root's scans.
std::vector<uid_t> DefinitionsWriters()
{
    // Root and this process's effective user always count. When the process runs as root, 0
    // appears twice, which does not change the lookup.
    std::vector<uid_t> writers = {0, ::geteuid()};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed size, so 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // If the lookup fails or the user does not exist, only the first two ids are trusted.
    if (::getpwnam_r("kg-settings", &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        writers.push_back(found->pw_uid);
    return writers;
}

// The definitions folder opened without following links, once nobody but root and the settings
// server could have changed it or any of its files; raises EVSEError naming what is wrong.
int OpenTrustedDefinitions(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    // O_NOFOLLOW refuses a link in place of the folder itself; O_CLOEXEC keeps the descriptor out
    // of child processes.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw EVSEError(QStringLiteral("The definitions folder \"%1\" cannot be opened: %2")
                            .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    // Closes fd and returns the exception to throw, so every refusal releases the descriptor. Only
    // a successful return hands fd to the caller, who must close it.
    const auto refuse = [&](const QString& reason) {
        ::close(fd);
        return EVSEError(
            QStringLiteral("The definitions in \"%1\" are not used: %2; only root and the settings "
                           "server's user may write them")
                .arg(folder, reason));
    };
    const std::vector<uid_t> writers = DefinitionsWriters();
    // A non-empty answer names the problem and becomes the refusal reason.
    const QString problem = kg::platform::FolderWritableByOthers(folder, writers);
    if (!problem.isEmpty())
        throw refuse(problem);
    struct stat opened = {};
    struct stat named = {};
    // The folder checked by name must still be the one held open: the descriptor and lstat of the
    // path must show the same device and inode.
    if (::fstat(fd, &opened) != 0 || ::lstat(native.constData(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        throw refuse(QStringLiteral("the folder was replaced while it was checked"));
    // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate is
    // therefore listed, and fd stays open for the caller.
    const int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        throw refuse(QStringLiteral("its files cannot be listed"));
    }
    QString fault;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        struct stat info = {};
        // Entries are examined through fd without following links; an entry that cannot be
        // examined is skipped rather than refused.
        if (name == u"." || name == u".." || ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Each entry must not be a link, must belong to a trusted uid, and must not be writable by
        // others or by a group other than gid 0. A uid 0 file with mode 0664 and gid 1000 is
        // refused with "(mode 0664)"; mode 0644 passes.
        const bool trusted = std::find(writers.begin(), writers.end(), info.st_uid) != writers.end();
        if (S_ISLNK(info.st_mode))
            fault = QStringLiteral("%1 is a link").arg(name);
        else if (!trusted)
            fault = QStringLiteral("%1 belongs to uid %2").arg(name).arg(info.st_uid);
        else if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0))
            fault = QStringLiteral("%1 may be written by others (mode %2)")
                        .arg(name)
                        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        // Stops at the first fault, so only one reason is reported.
        if (!fault.isEmpty())
            break;
    }
    ::closedir(dir);
    if (!fault.isEmpty())
        throw refuse(fault);
    return fd;
}

} // namespace

QString EngineDefinitionsFolder()
{
    // Creates the folder when it is missing, then returns its path.
    const QString folder = DefinitionsFolder();
    QDir().mkpath(folder);
    return folder;
}

QString EngineQuarantineFolder()
{
    // A fixed subfolder of the common data folder, ending in a slash so file names can be appended
    // directly.
    return GetCommonDataFolder() + QStringLiteral("Keel Guard/Quarantined/");
}

bool IsEngineLibrary(const QString& path)
{
    // Anything that is not an existing file is rejected before a load is tried.
    if (!QFileInfo(path).isFile())
        return false;
    // Loading the installed libclamav again hands back the copy this program already uses.
    QLibrary library(path);
    // Counts as the engine library only when it loads and exports both cl_scandesc and cl_init.
    return library.load() && library.resolve("cl_scandesc") != nullptr &&
           library.resolve("cl_init") != nullptr;
}

void EngineLog(const QString& line)
{
    // Every line goes to Common.log with an "Engine: " prefix.
    WriteLogLine(GetLogFilePath(QStringLiteral("Common.log")), QStringLiteral("Engine: ") + line);
}

QString ThreatNameFromSignature(const QString& signature)
{
    static const QString suffix = QStringLiteral(".UNOFFICIAL");
    // Only a trailing ".UNOFFICIAL" is removed, and case must match:
    // "Win.Trojan.Agent-1.UNOFFICIAL" gives "Win.Trojan.Agent-1".
    return signature.endsWith(suffix) ? signature.left(signature.size() - suffix.size()) : signature;
}

int AccuracyFromSignature(const QString& signature)
{
    // Returns 2 for a heuristic detection and 1 otherwise. Only the first three words are checked,
    // never the last one: "Heuristics.Limits.Exceeded" gives 2 from its first word, while a bare
    // "Heuristics" with no dot gives 1.
    const QStringList words = signature.split(QLatin1Char('.'));
    // "Heuristics." anywhere among the leading words: "BC.Heuristics.", "PUA.Heuristics." ...
    for (int i = 0; i < words.size() - 1 && i < 3; ++i)
        if (words[i].compare(QLatin1String("Heuristics"), Qt::CaseInsensitive) == 0 ||
            words[i].compare(QLatin1String("Heuristic"), Qt::CaseInsensitive) == 0)
            return 2;
    return 1;
}

int ThreatTypeFromSignature(const QString& signature)
{
    QStringList words;
    // Works on the lower-case threat name and adds each hyphen part as a word too:
    // "Win.Trojan.Agent-1.UNOFFICIAL" yields win, trojan, agent-1, agent and 1.
    for (const QString& part : ThreatNameFromSignature(signature).toLower().split(QLatin1Char('.'))) {
        words << part;
        if (part.contains(QLatin1Char('-')))
            words << part.split(QLatin1Char('-'));
    }
    // The first table row found among the words wins, so the example above gives the trojan type;
    // a name with no known word counts as a virus.
    for (const TTypeWord& row : kTypeWords)
        if (words.contains(QLatin1String(row.word)))
            return row.type;
    return mtIgnoreDetectionTypeVirus;
}

bool IsLimitSignature(const QString& signature)
{
    // Case-sensitive prefix test on the raw signature.
    return signature.startsWith(QLatin1String("Heuristics.Limits.Exceeded"));
}

TClamDefinitions::TClamDefinitions(const QString& folder) : fFolder(folder)
{
    // The order is library start, engine, folder check, load, compile. Every failure after
    // cl_engine_new frees the engine before raising.
    InitializeLibrary();
    fEngine = cl_engine_new();
    if (!fEngine)
        throw EVSEError(QStringLiteral("The scan engine could not be created"));
    unsigned int signatures = 0;
    int held = -1;
    try {
        // held is the checked descriptor; it is closed right after cl_load, whatever the result.
        held = OpenTrustedDefinitions(folder);
    } catch (...) {
        cl_engine_free(fEngine);
        fEngine = nullptr;
        throw;
    }
    // Loaded through the checked folder's descriptor: a folder put in its place meanwhile is not
    // the one read.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(held);
    // signatures receives the number loaded; CL_DB_STDOPT selects the library's standard database
    // options.
    cl_error_t result = cl_load(path.constData(), fEngine, &signatures, CL_DB_STDOPT);
    ::close(held);
    if (result == CL_SUCCESS)
        result = cl_engine_compile(fEngine);
    if (result != CL_SUCCESS) {
        cl_engine_free(fEngine);
        fEngine = nullptr;
        throw EVSEError(QStringLiteral("The definitions in \"%1\" could not be loaded: %2")
                            .arg(folder, QString::fromUtf8(cl_strerror(result))));
    }
    fSignatures = signatures;
    // The database version as the compiled engine reports it.
    fVersion = quint32(cl_engine_get_num(fEngine, CL_ENGINE_DB_VERSION, nullptr));
}

TClamDefinitions::~TClamDefinitions()
{
    if (fEngine)
        cl_engine_free(fEngine);
}

// Each generated getter and setter takes fLock, so settings can be read and written from different
// threads. These setters accept any value, unlike the three range-checked ones below.
#define KG_SETTING_INT(Name)                                                                                 \
    int TVSESettings::Get##Name() const                                                                      \
    {                                                                                                        \
        std::lock_guard<std::mutex> guard(fLock);                                                            \
        return fValues.Name;                                                                                 \
    }                                                                                                        \
    void TVSESettings::Set##Name(int value)                                                                  \
    {                                                                                                        \
        std::lock_guard<std::mutex> guard(fLock);                                                            \
        fValues.Name = value;                                                                                \
    }
#define KG_SETTING_TEXT(Name)                                                                                \
    QString TVSESettings::Get##Name() const                                                                  \
    {                                                                                                        \
        std::lock_guard<std::mutex> guard(fLock);                                                            \
        return fValues.Name;                                                                                 \
    }                                                                                                        \
    void TVSESettings::Set##Name(const QString& value)                                                       \
    {                                                                                                        \
        std::lock_guard<std::mutex> guard(fLock);                                                            \
        fValues.Name = value;                                                                                \
    }

KG_SETTING_INT(ScanPacked)
KG_SETTING_INT(ScanMail)
KG_SETTING_INT(ScanOnOpen)
KG_SETTING_INT(Macros)
KG_SETTING_INT(RemoteTemplates)
KG_SETTING_INT(ScanAll)
KG_SETTING_INT(Heuristics)
KG_SETTING_INT(DriveKinds)
KG_SETTING_INT(IgnoredThreatTypes)
KG_SETTING_TEXT(IncludedExtensions)
KG_SETTING_TEXT(ExcludedExtensions)
KG_SETTING_TEXT(ExcludedFiles)
KG_SETTING_TEXT(ExcludedFolders)

int TVSESettings::GetArchiveDepth() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fValues.ArchiveDepth;
}

void TVSESettings::SetArchiveDepth(int value)
{
    // The range is checked before the lock, so an out-of-range value raises and leaves the stored
    // value unchanged.
    if (value < 0 || value > 99)
        throw EVSEError(QStringLiteral("Archive depth %1 is outside 0..99").arg(value));
    std::lock_guard<std::mutex> guard(fLock);
    fValues.ArchiveDepth = value;
}

int TVSESettings::GetMaxFileSizeMB() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fValues.MaxFileSizeMB;
}

void TVSESettings::SetMaxFileSizeMB(int value)
{
    if (value < 1 || value > 4095)
        throw EVSEError(QStringLiteral("Largest file size %1 MiB is outside 1..4095").arg(value));
    std::lock_guard<std::mutex> guard(fLock);
    fValues.MaxFileSizeMB = value;
}

int TVSESettings::GetMaxScanSeconds() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fValues.MaxScanSeconds;
}

void TVSESettings::SetMaxScanSeconds(int value)
{
    if (value < 1 || value > 3600)
        throw EVSEError(QStringLiteral("Longest scan time %1 s is outside 1..3600").arg(value));
    std::lock_guard<std::mutex> guard(fLock);
    fValues.MaxScanSeconds = value;
}

// Copies all values under one lock, so they form one consistent set. Calling the getters one by
// one could mix values from before and after a concurrent change.
TVSESettings::TValues TVSESettings::Values() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fValues;
}

TClamEngine::TClamEngine(const TClamEngineOptions& options) : fOptions(options)
{
    // An empty folder option means the default definitions folder, created if missing.
    if (fOptions.DefinitionsFolder.isEmpty())
        fOptions.DefinitionsFolder = EngineDefinitionsFolder();
    // Nothing is loaded here; the first Current loads the definitions. Without the system bus the
    // signal is not followed, and reloads then come only from explicit Reload calls.
    if (fOptions.FollowDefinitionsSignal) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (bus.isConnected())
            // Only the settings server's announcements count, whoever else sends the signal.
            bus.connect(QLatin1String(kSettingsService), QLatin1String(kDefinitionsPath),
                        QLatin1String(kDefinitionsInterface), QStringLiteral("DefinitionsChanged"), this,
                        SLOT(DefinitionsChanged()));
    }
}

TClamEngine::~TClamEngine() = default;

std::unique_ptr<IVSEScanner> TClamEngine::CreateScanner()
{
    // Scanners and protections are built on this engine and take their definitions from it.
    return std::make_unique<TClamScanner>(*this);
}

std::unique_ptr<IVSEActiveProtection> TClamEngine::CreateActiveProtection()
{
    return std::make_unique<TClamProtection>(*this);
}

int TClamEngine::SetOption(quintptr, int option, const void* value, int size)
{
    // Only the two self-move options with a 4-byte thread id are accepted; anything else returns
    // -1 and changes nothing. The first argument is not used.
    if ((option != kVSEOptionSelfMoveBegin && option != kVSEOptionSelfMoveEnd) || !value || size != 4)
        return -1;
    qint32 tid = 0;
    // memcpy reads the id without assuming value is aligned for qint32.
    std::memcpy(&tid, value, sizeof tid);
    std::lock_guard<std::mutex> guard(fLock);
    if (option == kVSEOptionSelfMoveBegin) {
        fSelfMoving.insert(tid);
    } else {
        // Only the innermost bracket ends; an outer one still holds.
        const auto found = fSelfMoving.find(tid);
        if (found != fSelfMoving.end())
            fSelfMoving.erase(found);
    }
    return 0;
}

bool TClamEngine::IsSelfMoving(pid_t tid) const
{
    std::lock_guard<std::mutex> guard(fLock);
    // True while at least one begin for this thread has not been ended.
    return fSelfMoving.count(tid) != 0;
}

std::shared_ptr<const TClamDefinitions> TClamEngine::Current()
{
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Fast path: once definitions exist, callers share them.
        if (fCurrent)
            return fCurrent;
    }
    // Loaded without the lock, so two first callers may both load, and the later swap wins. A load
    // failure raises out of Current.
    Reload();
    std::lock_guard<std::mutex> guard(fLock);
    return fCurrent;
}

// TClamDefinitions raises EVSEError when the folder is refused or cannot be loaded; the current
// definitions and the load count then stay unchanged.
void TClamEngine::Reload()
{
    // Compiled outside the lock: scans keep using the old definitions meanwhile.
    auto fresh = std::make_shared<const TClamDefinitions>(fOptions.DefinitionsFolder);
    EngineLog(QStringLiteral("definitions loaded from \"%1\": %2 signatures, version %3")
                  .arg(fOptions.DefinitionsFolder)
                  .arg(fresh->Signatures())
                  .arg(fresh->Version()));
    std::lock_guard<std::mutex> guard(fLock);
    // Scans that already hold the old shared_ptr keep using it until they let go.
    fCurrent = std::move(fresh);
    // Counts successful loads only.
    ++fLoadCount;
}

int TClamEngine::LoadCount() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fLoadCount;
}

int TClamEngine::WorkerCount() const
{
    if (fOptions.Workers > 0)
        return fOptions.Workers;
    // With no fixed worker count, one worker per ideal thread, and at least 1 even when the count
    // cannot be determined.
    return qMax(1, QThread::idealThreadCount());
}

void TClamEngine::DefinitionsChanged()
{
    try {
        // A failed reload is logged and the previous definitions stay in use; exceptions other
        // than EVSEError are not caught here.
        Reload();
    } catch (const EVSEError& error) {
        EngineLog(QStringLiteral("new definitions were announced but not loaded: ") + error.Message());
    }
}
