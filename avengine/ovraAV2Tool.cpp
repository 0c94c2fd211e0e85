/*
 * Implements the anti-virus facade. It owns the history and quarantine tools, the scan tool of the
 * last on-demand scan and the on-access tool, and passes other requests to the settings,
 * definitions-status and engine objects, each of which may be absent. CreateAVTool and
 * DestroyAVTool manage one process-wide instance. Scans run to completion inside the call, with
 * fIsScanning set around them; ScanComplete keeps the cancellation result and drops the scan tool.
 * Every statistics getter reloads the stored history first, so its answer reflects storage at the
 * time of the call.
 */
#include "avengine/ovraAV2Tool.h"

#include "avdata/ovraKGDBManager.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraSystemInfo.h"
#include "platform/Notices.h"
#include "platform/Processes.h"

#include <cmath>

namespace {

// The process-wide instance. CreateAVTool and DestroyAVTool set and clear it, and the destructor
// clears it only when it points at the object being destroyed.
TovraAV2Tool* gInstance = nullptr;

} // namespace

TovraAV2LastScanStatusType LastScanStatusAt(TDateTime lastSystemScan, TDateTime now)
{
    // Written as a negated comparison so that zero, negative values and NaN all count as never
    // scanned.
    if (!(lastSystemScan > 0))
        return lssNever;
    // Truncation counts whole elapsed days. For example, 9.9 days gives 9 (lssOK), 10.2 gives 10
    // (lssWarning) and 30.0 gives 30 (lssCritical). A scan dated slightly in the future, such as
    // -0.5, truncates to zero and gives lssOK.
    const double days = std::trunc(now - lastSystemScan);
    if (days >= 30)
        return lssCritical;
    if (days >= 10)
        return lssWarning;
    return lssOK;
}

TovraAV2Tool::TovraAV2Tool(IVSEEngine& engine, IAV2ToolSettings* settings, IAV2DefsStatus* defs,
                           const IClock& clock)
    : fEngine(engine), fSettings(settings), fUpdatesTool(defs), fClock(clock),
      fHistoryTool(std::make_unique<TovraAV2HistoryTool>()),
      fQuarTool(std::make_unique<TovraAV2QuarantineTool>(settings))
{
    // The lambda captures this. It stays valid because the quarantine tool is owned here and is
    // destroyed in the destructor.
    fQuarTool->OnSelfMove = [this](bool moving) { SetSelfMoveMarker(&fEngine, 0, moving); };
    // Both default names are set before either branch below works on the database.
    TKGDBManager::SetLibraryNameVar(TKGDBManager::DefaultLibraryName());
    TKGDBManager::SetDatabaseNameVar(TKGDBManager::DefaultDatabaseName());
    // A reader never repairs: it says the file is damaged and how to repair it. A program that
    // writes repairs a damaged file (never one that is only held) and says what it did.
    if (TKGDBManager::GetReadOnlyVar())
        TKGDBManager::CheckDatabase();
    else
        TKGDBManager::OpenForWriting([](const QString& message) { kg::platform::ReportNotice(message); });
}

TovraAV2Tool::~TovraAV2Tool()
{
    // The on-access callback captures this. It is removed before any member goes away, so a
    // settings change arriving during destruction cannot reach a destroyed tool.
    if (fSettings && fOnAccessTool)
        fSettings->SetOnAccessChanged({});
    // Members are released in this explicit order: scan tool, history, quarantine, on-access. This
    // replaces the reverse order of their declaration.
    fScanTool.reset();
    fHistoryTool.reset();
    fQuarTool.reset();
    fOnAccessTool.reset();
    if (gInstance == this)
        gInstance = nullptr;
}

TovraAV2Tool* TovraAV2Tool::Instance()
{
    return gInstance;
}

TovraAV2Tool* TovraAV2Tool::CreateAVTool(IVSEEngine& engine, IAV2ToolSettings* settings, IAV2DefsStatus* defs)
{
    // Uses the default system clock. The previous value of gInstance is replaced without being
    // deleted.
    gInstance = new TovraAV2Tool(engine, settings, defs);
    return gInstance;
}

void TovraAV2Tool::DestroyAVTool()
{
    delete gInstance;
    gInstance = nullptr;
}

void TovraAV2Tool::OnDemandScanSystem(IInterface* intf, const TovraAV2ScanOptions* options)
{
    // Any earlier scan tool is destroyed first, so only one on-demand scan tool exists at a time.
    fScanTool.reset();
    // Caller options win for this scan only. Otherwise the on-demand settings are used, or the
    // defaults when there are no settings.
    const TovraAV2ScanOptions used =
        options ? *options : (fSettings ? fSettings->OnDemandOptions() : TovraAV2ScanOptions());
    fScanTool = std::make_unique<TovraAV2OnDemandScanTool>(intf, fEngine, used);
    fIsScanning = true;
    fCancelled = false;
    // ScanFullSystem runs the whole scan inside this call. If it throws, the flag is cleared
    // before the exception propagates, so IsScanning never stays true.
    try {
        fScanTool->ScanFullSystem();
    } catch (...) {
        fIsScanning = false;
        throw;
    }
    fIsScanning = false;
}

void TovraAV2Tool::OnDemandScanFolder(IInterface* intf, const QStringList& folders,
                                      const TovraAV2ScanOptions* options)
{
    fScanTool.reset();
    const TovraAV2ScanOptions used =
        options ? *options : (fSettings ? fSettings->OnDemandOptions() : TovraAV2ScanOptions());
    fScanTool = std::make_unique<TovraAV2OnDemandScanTool>(intf, fEngine, used);
    fIsScanning = true;
    try {
        // false marks an ordinary folder scan. Each listed entry is scanned on its own.
        fScanTool->ScanFolder(folders, false);
    } catch (...) {
        fIsScanning = false;
        throw;
    }
    fIsScanning = false;
}

void TovraAV2Tool::StopOnDemandScan()
{
    // Only asks the current tool to stop. The scan call that is running returns once the tool
    // finishes.
    if (fScanTool)
        fScanTool->StopScan();
}

void TovraAV2Tool::ScanComplete()
{
    if (fScanTool) {
        // Cancellation is read before the tool is destroyed, so Cancelled() still answers after
        // the tool is gone.
        fCancelled = fScanTool->IsCancelled();
        fScanTool.reset();
    }
}

void TovraAV2Tool::ReloadDefs()
{
    if (fScanTool)
        fScanTool->ReloadDefs();
}

void TovraAV2Tool::EnableOnAccess(IInterface* intf)
{
    // Any running on-access tool is destroyed before the new one is built from the current
    // on-access settings.
    fOnAccessTool.reset();
    TovraAV2ScanOptions options = fSettings ? fSettings->OnAccessOptions() : TovraAV2ScanOptions();
    fOnAccessTool = std::make_unique<TovraAV2OnAccessScanTool>(intf, fEngine, options);
    fOnAccessTool->SetEnabled(true);
    if (fSettings) {
        fSettings->SetOnAccessEnabled(true);
        // A changed exclusion or action reaches the running protection; whether it runs stays
        // with the caller that started it.
        fSettings->SetOnAccessChanged([this] {
            // The tool can be gone when a change arrives, so the callback does nothing in that
            // case.
            if (!fOnAccessTool)
                return;
            TovraAV2ScanOptions changed = fSettings->OnAccessOptions();
            // The running tool's enabled state overrides the stored one, so a settings change
            // never starts or stops protection on its own.
            changed.Enabled = fOnAccessTool->Enabled();
            fOnAccessTool->SetOptions(changed);
        });
    }
}

void TovraAV2Tool::DisableOnAccess()
{
    // The callback is removed first, so a change arriving during teardown does not touch the tool
    // being reset.
    if (fSettings)
        fSettings->SetOnAccessChanged({});
    if (fOnAccessTool) {
        // Protection is switched off and recorded in the settings before the tool is destroyed.
        fOnAccessTool->SetEnabled(false);
        if (fSettings)
            fSettings->SetOnAccessEnabled(false);
        fOnAccessTool.reset();
    }
}

void TovraAV2Tool::LoadSettings(IInterface* intf)
{
    if (fSettings)
        fSettings->LoadSettings(intf);
}

void TovraAV2Tool::SaveSettings(IInterface*)
{
    if (fSettings)
        fSettings->SaveSettings();
}

void TovraAV2Tool::RestoreDefaults(IInterface*)
{
    if (fSettings)
        fSettings->RestoreDefaults();
}

void TovraAV2Tool::LoadHistory(IInterface* intf)
{
    fHistoryTool->LoadHistory(intf);
}

void TovraAV2Tool::LoadQuarantineItems(IInterface* intf)
{
    fQuarTool->LoadQuarItems(intf);
}

void TovraAV2Tool::RefreshStats()
{
    fHistoryTool->LoadStats();
}

void TovraAV2Tool::EnableRealTimeProtection(IInterface* intf, bool enable)
{
    if (!fSettings)
        return;
    // Settings are loaded through intf before the change, so the setter saves a group that is
    // current. The running on-access tool is not started or stopped here.
    fSettings->LoadSettings(intf);
    fSettings->SetOnAccessEnabled(enable);
    // The front end is told only when it offers the system-info interface.
    if (auto* info = Supports<IAVSystemInfoInterface>(intf))
        info->SetRealTimeProtection(enable);
}

void TovraAV2Tool::EnableEmailProtection(IInterface* intf, bool enable)
{
    if (!fSettings)
        return;
    fSettings->LoadSettings(intf);
    fSettings->SetEmailEnabled(enable);
    if (auto* info = Supports<IAVSystemInfoInterface>(intf))
        info->SetEmailProtection(enable);
}

void TovraAV2Tool::EnableAutoDefsUpdates(IInterface* intf, bool enable)
{
    if (!fSettings)
        return;
    fSettings->LoadSettings(intf);
    fSettings->SetUpdatesEnabled(enable);
}

void TovraAV2Tool::CheckForUpdates(IInterface*)
{
    if (fUpdatesTool)
        fUpdatesTool->CheckForUpdate();
}

void TovraAV2Tool::RefreshDefsStatus()
{
    if (fUpdatesTool)
        fUpdatesTool->RefreshStatus();
}

void TovraAV2Tool::DefinitionsStatusNotice()
{
    PulseNamedEvent(QString::fromLatin1(cScanStatusEventName));
}

void TovraAV2Tool::StartTrayApp(IInterface*)
{
    // AppKey is read from the installed product's key and names another key holding TrayPath. If
    // either value is empty, no launch is attempted.
    const QString appKey =
        RegistryReadString(HKEY_LOCAL_MACHINE, GetInstalledProductKey(GetKeelGuardProductCode()), false,
                           QStringLiteral("AppKey"), QString());
    if (!appKey.isEmpty()) {
        const QString trayPath =
            RegistryReadString(HKEY_LOCAL_MACHINE, appKey, false, QStringLiteral("TrayPath"), QString());
        if (!trayPath.isEmpty())
            RunInUserSession(trayPath, QString(), false, false, QStringLiteral("WinSta0\\Default"), 10);
    }
    // The status event is pulsed whether or not the tray application was started.
    PulseNamedEvent(QString::fromLatin1(cScanStatusEventName));
}

bool TovraAV2Tool::TrayAppRunning() const
{
    kg::platform::TConsoleSession session;
    // Without an active console session the answer is false. Otherwise the per-session mutex named
    // from the session id decides.
    if (!kg::platform::SystemUserSessions().ActiveConsoleSession(session))
        return false;
    return NamedMutexHeld(TrayAppMutexName(session.sessionId.toInt()));
}

TovraAV2StatsTool& TovraAV2Tool::LoadedStats()
{
    // A null interface reloads the history without reporting it anywhere. Each getter below pays
    // for this reload on every call.
    fHistoryTool->LoadHistory(nullptr);
    return *fHistoryTool->Stats();
}

TovraAV2LastScanStatusType TovraAV2Tool::LastScanStatus()
{
    if (!fHistoryTool)
        return lssNever;
    // Uses the lifetime statistics' last system scan, while LastScanDate reports the current
    // statistics' value.
    return LastScanStatusAt(LoadedStats().InstalledStats().LastSystemScan(), Now(fClock));
}

bool TovraAV2Tool::AMEnabled()
{
    return fSettings && fSettings->AMEnabled();
}

bool TovraAV2Tool::RealTimeProtectionEnabled()
{
    return fSettings && fSettings->OnAccessEnabled();
}

bool TovraAV2Tool::EmalProtectionEnabled()
{
    return fSettings && fSettings->EmailEnabled();
}

bool TovraAV2Tool::ShowRealTimeMessage()
{
    return fSettings && fSettings->OnAccessDisplayMessage();
}

void TovraAV2Tool::SetShowRealTimeMessage(bool value)
{
    if (fSettings)
        fSettings->SetOnAccessDisplayMessage(value);
}

bool TovraAV2Tool::AutoDefsUpdates()
{
    return fSettings && fSettings->UpdatesEnabled();
}

TDateTime TovraAV2Tool::LastScanDate()
{
    return LoadedStats().CurrentStats().LastSystemScan();
}

qint64 TovraAV2Tool::LastScanFileCount()
{
    return LoadedStats().CurrentStats().LastProcessed();
}

qint64 TovraAV2Tool::LastScanInfectedCount()
{
    return LoadedStats().CurrentStats().LastInfected();
}

qint64 TovraAV2Tool::FileScanCountSinceInstall()
{
    return LoadedStats().InstalledStats().ProcessedCount();
}

qint64 TovraAV2Tool::EmailScanCountSinceInstall()
{
    return LoadedStats().InstalledStats().EmailScannedCount();
}

qint64 TovraAV2Tool::FileScanCountSinceReset()
{
    return LoadedStats().CurrentStats().ProcessedCount();
}

qint64 TovraAV2Tool::EmailScanCountSinceReset()
{
    return LoadedStats().CurrentStats().EmailScannedCount();
}

qint64 TovraAV2Tool::FileInfectionCountSinceInstall()
{
    return LoadedStats().InstalledStats().DetectedCount();
}

qint64 TovraAV2Tool::EmailInfectionCountSinceInstall()
{
    return LoadedStats().InstalledStats().EmailInfectedCount();
}

qint64 TovraAV2Tool::FileInfectionCountSinceReset()
{
    return LoadedStats().CurrentStats().DetectedCount();
}

qint64 TovraAV2Tool::EmailInfectionCountSinceReset()
{
    return LoadedStats().CurrentStats().EmailInfectedCount();
}

TDateTime TovraAV2Tool::OdometerDate()
{
    return LoadedStats().CurrentStats().SinceDate();
}

qint32 TovraAV2Tool::LastDefsStatus()
{
    // Without a definitions-status tool, these answers are zero.
    return fUpdatesTool ? fUpdatesTool->Status() : 0;
}

TDateTime TovraAV2Tool::DefsTimestamp()
{
    return fUpdatesTool ? fUpdatesTool->TimeStamp() : 0;
}

TDateTime TovraAV2Tool::LastDefsStatusCheckDate()
{
    return fUpdatesTool ? fUpdatesTool->DefsChecked() : 0;
}

TDateTime TovraAV2Tool::LastInstalledDefsDate()
{
    return fUpdatesTool ? fUpdatesTool->DefsInstalled() : 0;
}

TovraAV2EngineVersion TovraAV2Tool::ScanEngineVersion()
{
    TovraAV2EngineVersion result;
    // A temporary scanner is created on each call.
    TCVSEScanner scanner(fEngine);
    scanner.Initialize();
    try {
        if (IVSEVersion* version = scanner.GetVersion()) {
            result.Engine = version->EngineVersion();
            result.Definitions = version->DefinitionsVersion();
            result.Signatures = version->SignatureCount();
        }
    } catch (...) {
        // UnInitialize runs on both the exception path and the normal path. If the engine gives no
        // version interface, the result keeps its empty defaults.
        scanner.UnInitialize();
        throw;
    }
    scanner.UnInitialize();
    return result;
}

void TovraAV2Tool::GetSystemInfo(IInterface* intf)
{
    // Statistics are loaded before the interface check, so the reload happens even when intf
    // offers no system-info interface.
    TovraAV2StatsTool& stats = LoadedStats();
    auto* info = Supports<IAVSystemInfoInterface>(intf);
    if (!info)
        return;
    const TovraAV2StatisticsLifeTime& installed = stats.InstalledStats();
    const TovraAV2StatisticsCurrent& current = stats.CurrentStats();
    info->SetRealTimeProtection(RealTimeProtectionEnabled());
    info->SetEmailProtection(EmalProtectionEnabled());
    info->SetInstalledProcessed(installed.ProcessedCount());
    info->SetInstalledEmailScanned(installed.EmailScannedCount());
    info->SetCurrentProcessed(current.ProcessedCount());
    info->SetCurrentEmailScanned(current.EmailScannedCount());
    info->SetInstalledDetected(installed.DetectedCount());
    info->SetInstalledEmailInfected(installed.EmailInfectedCount());
    info->SetCurrentDetected(current.DetectedCount());
    info->SetCurrentEmailInfected(current.EmailInfectedCount());
    info->SetSinceDate(current.SinceDate());
    // Computed from the statistics loaded above rather than through LastScanStatus, which would
    // reload the history again.
    info->SetLastScanStatus(LastScanStatusAt(installed.LastSystemScan(), Now(fClock)));
    info->SetLastSystemScan(current.LastSystemScan());
    info->SetLastProcessed(current.LastProcessed());
    info->SetLastInfected(current.LastInfected());
    // Creates and releases a scanner of its own, in addition to the history reload done for each
    // of the status getters used here.
    info->SetScanEngineVersion(ScanEngineVersion());
    info->SetTrayAppRunning(TrayAppRunning());
    info->SetLastDefsStatus(LastDefsStatus());
    info->SetLastDefsStatusCheckDate(LastDefsStatusCheckDate());
    info->SetLastInstalledDefsDate(LastInstalledDefsDate());
}
