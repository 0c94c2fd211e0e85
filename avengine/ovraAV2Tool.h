#pragma once

// The one entry point of the anti-virus layer for a front end:
//
//   front end ──> TovraAV2Tool ──owns──> history tool, quarantine tool
//                     │          ──owns──> the scan tool of the last scan, the on-access tool
//                     ├── IAV2ToolSettings  (the settings groups; a front end's settings server)
//                     ├── IAV2DefsStatus    (the definitions-status tool)
//                     └── IVSEEngine        (the scanning engine)
//
// Construction prepares the database (update, else repair). Status questions read the stored
// history and statistics.

#include "avengine/ovraAV2HistoryTool.h"
#include "avengine/ovraAV2QuarantineTool.h"
#include "avengine/ovraAV2ScanTool.h"
#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

enum TovraAV2LastScanStatusType : std::uint8_t
{
    lssOK = 0,
    lssWarning = 1,
    lssCritical = 2,
    lssNever = 3
};

// What the engine's version interface told, kept after the engine object is gone.
struct TovraAV2EngineVersion
{
    QString Engine;
    quint32 Definitions = 0;
    quint32 Signatures = 0;
};

// The anti-virus settings the facade reads and changes; each setter saves its group.
class IAV2ToolSettings : public IAVQuarantineExclusions
{
public:
    virtual void LoadSettings(IInterface* intf) = 0;
    virtual void SaveSettings() = 0;
    virtual void RestoreDefaults() = 0;
    virtual TovraAV2ScanOptions OnDemandOptions() = 0;
    virtual TovraAV2ScanOptions OnAccessOptions() = 0;
    virtual bool OnAccessEnabled() = 0;
    virtual void SetOnAccessEnabled(bool value) = 0;
    virtual bool OnAccessDisplayMessage() = 0;
    virtual void SetOnAccessDisplayMessage(bool value) = 0;
    virtual bool EmailEnabled() = 0;
    virtual void SetEmailEnabled(bool value) = 0;
    virtual bool UpdatesEnabled() = 0;
    virtual void SetUpdatesEnabled(bool value) = 0;
    virtual bool AMEnabled() = 0;
    // onChanged runs on the thread that made the settings whenever the on-access group changed
    // (empty: nothing runs).
    virtual void SetOnAccessChanged(std::function<void()> onChanged) = 0;
};

// The definitions-status tool as the facade uses it.
class IAV2DefsStatus : public virtual IInterface
{
public:
    virtual qint32 Status() = 0;
    virtual TDateTime TimeStamp() = 0;
    virtual TDateTime DefsChecked() = 0;
    virtual TDateTime DefsInstalled() = 0;
    virtual void CheckForUpdate() = 0;
    virtual void RefreshStatus() = 0;
};

// Offered by a front end that shows the product's status; the facade calls the methods in order.
class IAVSystemInfoInterface : public virtual IInterface
{
public:
    virtual void SetRealTimeProtection(bool enabled) = 0;                        // 1
    virtual void SetEmailProtection(bool enabled) = 0;                           // 2
    virtual void SetInstalledProcessed(qint64 count) = 0;                        // 3
    virtual void SetInstalledEmailScanned(qint64 count) = 0;                     // 4
    virtual void SetCurrentProcessed(qint64 count) = 0;                          // 5
    virtual void SetCurrentEmailScanned(qint64 count) = 0;                       // 6
    virtual void SetInstalledDetected(qint64 count) = 0;                         // 7
    virtual void SetInstalledEmailInfected(qint64 count) = 0;                    // 8
    virtual void SetCurrentEmailInfected(qint64 count) = 0;                      // 9
    virtual void SetCurrentDetected(qint64 count) = 0;                           // 10
    virtual void SetSinceDate(TDateTime date) = 0;                               // 11
    virtual void SetLastScanStatus(TovraAV2LastScanStatusType status) = 0;       // 12
    virtual void SetLastSystemScan(TDateTime date) = 0;                          // 13
    virtual void SetLastProcessed(qint64 count) = 0;                             // 14
    virtual void SetLastInfected(qint64 count) = 0;                              // 15
    virtual void SetScanEngineVersion(const TovraAV2EngineVersion& version) = 0; // 16
    virtual void SetTrayAppRunning(bool running) = 0;                            // 17
    virtual void SetLastDefsStatus(qint32 status) = 0;                           // 18
    virtual void SetLastDefsStatusCheckDate(TDateTime date) = 0;                 // 19
    virtual void SetLastInstalledDefsDate(TDateTime date) = 0;                   // 20
};

// The status of a last full scan at time now (whole days, truncated).
TovraAV2LastScanStatusType LastScanStatusAt(TDateTime lastSystemScan, TDateTime now);

class TovraAV2Tool final : public virtual IInterface
{
public:
    // settings and defs may be null (the answers are then the defaults and nothing is checked).
    TovraAV2Tool(IVSEEngine& engine, IAV2ToolSettings* settings, IAV2DefsStatus* defs,
                 const IClock& clock = SystemClock());
    ~TovraAV2Tool() override;
    TovraAV2Tool(const TovraAV2Tool&) = delete;
    TovraAV2Tool& operator=(const TovraAV2Tool&) = delete;

    // The process-wide instance.
    static TovraAV2Tool* Instance();
    static TovraAV2Tool* CreateAVTool(IVSEEngine& engine, IAV2ToolSettings* settings, IAV2DefsStatus* defs);
    static void DestroyAVTool();

    void OnDemandScanSystem(IInterface* intf, const TovraAV2ScanOptions* options = nullptr);
    // options, when given, replace the on-demand settings for this scan only.
    void OnDemandScanFolder(IInterface* intf, const QStringList& folders,
                            const TovraAV2ScanOptions* options = nullptr);
    void StopOnDemandScan();
    void ScanComplete();
    void ReloadDefs();
    void EnableOnAccess(IInterface* intf);
    void DisableOnAccess();
    void LoadSettings(IInterface* intf);
    void SaveSettings(IInterface* intf);
    void RestoreDefaults(IInterface* intf);
    void LoadHistory(IInterface* intf);
    void LoadQuarantineItems(IInterface* intf);
    void RefreshStats();
    void EnableRealTimeProtection(IInterface* intf, bool enable);
    void EnableEmailProtection(IInterface* intf, bool enable);
    void EnableAutoDefsUpdates(IInterface* intf, bool enable);
    void CheckForUpdates(IInterface* intf);
    void RefreshDefsStatus();
    void StartTrayApp(IInterface* intf);
    void GetSystemInfo(IInterface* intf);
    // Definitions status events 6 and 7 become the product's status notice.
    void DefinitionsStatusNotice();

    bool IsScanning() const { return fIsScanning; }
    bool Cancelled() const { return fCancelled; }
    bool AMEnabled();
    bool RealTimeProtectionEnabled();
    bool EmalProtectionEnabled();
    bool ShowRealTimeMessage();
    void SetShowRealTimeMessage(bool value);
    bool AutoDefsUpdates();
    bool TrayAppRunning() const;
    TovraAV2LastScanStatusType LastScanStatus();
    TDateTime LastScanDate();
    qint64 LastScanFileCount();
    qint64 LastScanInfectedCount();
    qint64 FileScanCountSinceInstall();
    qint64 EmailScanCountSinceInstall();
    qint64 FileScanCountSinceReset();
    qint64 EmailScanCountSinceReset();
    qint64 FileInfectionCountSinceInstall();
    qint64 EmailInfectionCountSinceInstall();
    qint64 FileInfectionCountSinceReset();
    qint64 EmailInfectionCountSinceReset();
    TDateTime OdometerDate();
    qint32 LastDefsStatus();
    TDateTime DefsTimestamp();
    TDateTime LastDefsStatusCheckDate();
    TDateTime LastInstalledDefsDate();
    // A temporary scanner's version answer; empty when the engine gives none.
    TovraAV2EngineVersion ScanEngineVersion();

    TovraAV2OnDemandScanTool* ScanTool() const { return fScanTool.get(); }
    TovraAV2HistoryTool* HistoryTool() const { return fHistoryTool.get(); }
    TovraAV2QuarantineTool* QuarantineTool() const { return fQuarTool.get(); }

private:
    TovraAV2StatsTool& LoadedStats();

    IVSEEngine& fEngine;
    IAV2ToolSettings* fSettings;
    IAV2DefsStatus* fUpdatesTool;
    const IClock& fClock;
    std::unique_ptr<TovraAV2OnDemandScanTool> fScanTool;
    std::unique_ptr<TovraAV2OnAccessScanTool> fOnAccessTool;
    std::unique_ptr<TovraAV2HistoryTool> fHistoryTool;
    std::unique_ptr<TovraAV2QuarantineTool> fQuarTool;
    bool fIsScanning = false;
    bool fCancelled = false;
};
