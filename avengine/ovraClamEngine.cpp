#include "avengine/ovraClamEngine.h"

#include "avdata/ovraAV2Types.h"
#include "avdata/ovraSettingsBus.h"
#include "avengine/ovraClamProtection.h"
#include "avengine/ovraClamScanner.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraloggingtools.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QThread>

#include <clamav.h>
#include <mutex>

namespace {

const char* const kSettingsService = "net.keelguard.Settings";
const char* const kDefinitionsPath = "/net/keelguard/Settings/Definitions";
const char* const kDefinitionsInterface = "net.keelguard.Definitions";

void InitializeLibrary()
{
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
    const char* word;
    int type;
};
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

} // namespace

QString EngineDefinitionsFolder()
{
    const QString folder = DefinitionsFolder();
    QDir().mkpath(folder);
    return folder;
}

QString EngineQuarantineFolder()
{
    return GetCommonDataFolder() + QStringLiteral("Keel Guard/Quarantined/");
}

bool IsEngineLibrary(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    // Loading the installed libclamav again hands back the copy this program already uses.
    QLibrary library(path);
    return library.load() && library.resolve("cl_scandesc") != nullptr &&
           library.resolve("cl_init") != nullptr;
}

void EngineLog(const QString& line)
{
    WriteLogLine(GetLogFilePath(QStringLiteral("Common.log")), QStringLiteral("Engine: ") + line);
}

QString ThreatNameFromSignature(const QString& signature)
{
    static const QString suffix = QStringLiteral(".UNOFFICIAL");
    return signature.endsWith(suffix) ? signature.left(signature.size() - suffix.size()) : signature;
}

int AccuracyFromSignature(const QString& signature)
{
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
    for (const QString& part : ThreatNameFromSignature(signature).toLower().split(QLatin1Char('.'))) {
        words << part;
        if (part.contains(QLatin1Char('-')))
            words << part.split(QLatin1Char('-'));
    }
    for (const TTypeWord& row : kTypeWords)
        if (words.contains(QLatin1String(row.word)))
            return row.type;
    return mtIgnoreDetectionTypeVirus;
}

bool IsLimitSignature(const QString& signature)
{
    return signature.startsWith(QLatin1String("Heuristics.Limits.Exceeded"));
}

TClamDefinitions::TClamDefinitions(const QString& folder) : fFolder(folder)
{
    InitializeLibrary();
    fEngine = cl_engine_new();
    if (!fEngine)
        throw EVSEError(QStringLiteral("The scan engine could not be created"));
    unsigned int signatures = 0;
    const QByteArray path = QFile::encodeName(folder);
    cl_error_t result = cl_load(path.constData(), fEngine, &signatures, CL_DB_STDOPT);
    if (result == CL_SUCCESS)
        result = cl_engine_compile(fEngine);
    if (result != CL_SUCCESS) {
        cl_engine_free(fEngine);
        fEngine = nullptr;
        throw EVSEError(QStringLiteral("The definitions in \"%1\" could not be loaded: %2")
                            .arg(folder, QString::fromUtf8(cl_strerror(result))));
    }
    fSignatures = signatures;
    fVersion = quint32(cl_engine_get_num(fEngine, CL_ENGINE_DB_VERSION, nullptr));
}

TClamDefinitions::~TClamDefinitions()
{
    if (fEngine)
        cl_engine_free(fEngine);
}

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

TVSESettings::TValues TVSESettings::Values() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fValues;
}

TClamEngine::TClamEngine(const TClamEngineOptions& options) : fOptions(options)
{
    if (fOptions.DefinitionsFolder.isEmpty())
        fOptions.DefinitionsFolder = EngineDefinitionsFolder();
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
    return std::make_unique<TClamScanner>(*this);
}

std::unique_ptr<IVSEActiveProtection> TClamEngine::CreateActiveProtection()
{
    return std::make_unique<TClamProtection>(*this);
}

int TClamEngine::SetOption(quintptr, int option, const void* value, int size)
{
    if ((option != kVSEOptionSelfMoveBegin && option != kVSEOptionSelfMoveEnd) || !value || size != 4)
        return -1;
    qint32 tid = 0;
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
    return fSelfMoving.count(tid) != 0;
}

std::shared_ptr<const TClamDefinitions> TClamEngine::Current()
{
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (fCurrent)
            return fCurrent;
    }
    Reload();
    std::lock_guard<std::mutex> guard(fLock);
    return fCurrent;
}

void TClamEngine::Reload()
{
    // Compiled outside the lock: scans keep using the old definitions meanwhile.
    auto fresh = std::make_shared<const TClamDefinitions>(fOptions.DefinitionsFolder);
    EngineLog(QStringLiteral("definitions loaded from \"%1\": %2 signatures, version %3")
                  .arg(fOptions.DefinitionsFolder)
                  .arg(fresh->Signatures())
                  .arg(fresh->Version()));
    std::lock_guard<std::mutex> guard(fLock);
    fCurrent = std::move(fresh);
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
    return qMax(1, QThread::idealThreadCount());
}

void TClamEngine::DefinitionsChanged()
{
    try {
        Reload();
    } catch (const EVSEError& error) {
        EngineLog(QStringLiteral("new definitions were announced but not loaded: ") + error.Message());
    }
}
