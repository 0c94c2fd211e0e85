#pragma once

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraAV2StatsTool.h"
#include "avdata/ovraAV2Types.h"
#include "avengine/ovraAV2QuarantineTool.h"
#include "avengine/ovraVSEWrappers.h"
#include "foundation/ovraInterfaces.h"
#include "platform/FileActions.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The scan tools turn the engine's events into the product's behaviour:
//
//   TCVSEScanner ──events──> TovraAV2OnDemandScanTool ──callbacks──> IAVBaseScannerInterface
//                                 │  detections: fDetectedItems + statistics
//                                 │  end of each object: ProcessCurrentItem (priority chain)
//                                 │      quarantine ─> TovraAV2QuarantineTool::QuarantineFile
//                                 │      delete / rename ─> no-follow file actions
//                                 └─ end of scan: history + statistics saved once
//
// Actions never follow a link and act only on the file that was scanned (device and inode
// taken when the engine began the object).

class TovraAV2ScanToolBase;

// Where a scan stands. The numbers are shared with other programs of the product through the
// status event and must not change.
enum TovraAV2ScanState : std::uint8_t
{
    tssInitializing = 0,
    tssScanningBoot = 1,
    tssScanningMemory = 2,
    tssScanningMBR = 3,
    tssScanningFiles = 4,
    tssScanningFilesFull = 5,
    tssCancelled = 6,
    tssComplete = 7,
    tssCancelledFull = 8,
    tssCompleteFull = 9,
    tssCompleteBoot = 10,
    tssCompleteMBR = 11,
    tssCompleteMemory = 12,
    tssCompleteFiles = 13,
    tssCompleteFilesFull = 14
};

// States 1, 2, 3 and 5: a step of a full-system scan is running.
bool IsFullPhase(TovraAV2ScanState state);
// States 6 and 8.
bool IsCancelledState(TovraAV2ScanState state);
// States 6, 7, 8 and 9: nothing more will be scanned.
bool IsFinishedState(TovraAV2ScanState state);

// Progress and detections of an on-demand scan, offered by the caller's callback object. The
// sender is the engine wrapper that raised the event; object and detection are the engine's.
class IAVBaseScannerInterface : public virtual IInterface
{
public:
    // The engine started a scan call; actionRef, if set, becomes action 0 of the detected items.
    virtual void OnScanBegin(TCVSEScanner* sender, IVSEObject* object, TovraAV2OnDemandItems* detectedItems,
                             TovraAV2ScanState state, TovraItemAction& actionRef) = 0;
    virtual void OnScanBeginInObject(TCVSEScanner* sender, IVSEObject* object) = 0;
    // A new top-level object is being scanned.
    virtual void OnScanBeginObject(TCVSEScanner* sender, IVSEObject* object) = 0;
    // After a detection was handled.
    virtual void OnScanDetect(TCVSEScanner* sender, IAV2StatisticsInterface* currentStats) = 0;
    // The engine call ended (not sent when cancelled).
    virtual void OnScanEnd(TCVSEScanner* sender, IAV2StatisticsInterface* currentStats,
                           TovraAV2ScanState state) = 0;
    virtual void OnScanEndInObject(TCVSEScanner* sender, IVSEObject* object,
                                   IAV2StatisticsInterface* currentStats) = 0;
    virtual void OnScanEndObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection) = 0;
    // The whole scan operation is over.
    virtual void OnScanFinished(TovraAV2ScanToolBase* scanTool, TovraAV2ScanState state) = 0;
};

// Detections of the real-time protection.
class IAVOnAccessEventInterface : public virtual IInterface
{
public:
    virtual void OnAccessDetection(TCVSEActiveProtection* sender, IVSEObject* object,
                                   IVSEDetection* detection, TPriorityActionType processAction,
                                   TovraAV2MalwareType malwareType) = 0;
};

// Implemented by the owner of a progress window and called by the window.
class IAVAMProgressInterface : public virtual IInterface
{
public:
    virtual void CancelScan(IInterface* progressWindow) = 0;
    virtual void ProgressHidden(IInterface* progressWindow) = 0;
    virtual void ProgressFinished(IInterface* progressWindow) = 0;
};

using TPriorityActionList = std::array<TPriorityActionType, 3>;

// What a scan reads from its settings group. Filled from the on-demand or on-access settings (or
// by a caller that overrides them for one run).
struct TovraAV2ScanOptions
{
    TPriorityActionList FilePriorityActions{patQuarantine, patDelete, patRename};
    TPriorityActionList ArchivePriorityActions{patQuarantine, patDelete, patRename};
    bool ScanArchives = true;
    qint32 ArchiveDepth = 5;
    bool ScanPacked = true;
    bool ScanAll = false;
    bool UseHeuristics = true;
    bool DisinfectMacros = true;
    bool IgnoreRemoteTemplates = false;
    QStringList ExcludedFolders;
    QStringList ExcludedFiles;
    QStringList IncludedFileExt;
    // On-access only.
    QStringList ExcludedFileMasks;
    bool ScanHardDrives = true;
    bool ScanNetworkDrives = false;
    bool ScanCDRoms = false;
    bool ScanFloppyDrives = false;
    bool Enabled = true;
    bool DisplayMessage = true;
    // The malware types whose entry is not checked.
    std::vector<int> UncheckedMalwareTypes;
};

// Bit of a malware type in the engine's ignored-types property (0 for type 0).
int MalwareTypeBit(int type);
// Archive depth as the engine takes it: 0 with archives off, else 1..99.
int EngineArchiveDepth(bool scanArchives, qint32 depth);
// Writes the engine settings of an on-demand (onAccess false) or on-access scan; every write is
// read back and a difference raises EVSEError.
void ApplyEngineSettings(IVSESettings& settings, const TovraAV2ScanOptions& options, bool onAccess,
                         const QString& quarantineFolder);

class TovraAV2ScanToolBase : public virtual IInterface
{
public:
    TovraAV2ScanToolBase(IInterface* intf, IVSEEngine* engine, const TovraAV2ScanOptions& options);
    ~TovraAV2ScanToolBase() override;
    TovraAV2ScanToolBase(const TovraAV2ScanToolBase&) = delete;
    TovraAV2ScanToolBase& operator=(const TovraAV2ScanToolBase&) = delete;

    TovraAV2ScanState ScanState() const { return FScanState; }
    // Stores the state and pulses the product's status event.
    void SetScanState(TovraAV2ScanState state);
    bool IsCancelled() const { return IsCancelledState(FScanState); }
    TovraAV2OnDemandItems* DetectedItems() const { return fDetectedItems.get(); }
    TovraAV2QuarantineItems* QuarantinedItems() const { return fQuarantinedItems.get(); }
    TovraAV2StatsTool* Stats() const { return FStats.get(); }
    QString QuarFolder() const { return fQuarFolder; }
    const TovraAV2ScanOptions& Options() const { return fOptions; }

    virtual bool ShouldReport(IVSEObject* object, IVSEDetection* detection, int malwareType) = 0;
    virtual bool ProcessCurrentItem();
    virtual bool ApplyAction(TPriorityActionType action);
    virtual bool DeleteCurrentFile();
    virtual bool QuarantineCurrentFile();
    virtual bool RenameCurrentFile();
    virtual void ReloadDefs() = 0;

protected:
    // Where the object the engine began was found, for the actions on it.
    void RememberObject(IVSEObject* object);
    // Opens the file an action is meant for: the very file that was scanned, reached through the
    // folder the scan held open. Without such an origin (an engine that offers none) the name is
    // opened without following links and checked against the facts noted when the object began.
    int OpenScannedFile(const QString& fileName, kg::platform::TActionFile& file) const;
    // Adds a reported detection to the detected items as the current item, and counts its type.
    void AddDetectedItem(IVSEObject* object, IVSEDetection* detection, int malwareType,
                         TovraAVComponentType component);
    // Records an action carried out on the current item; the file's other detections in the same
    // archive take it over without acting again.
    void ActionDone(TPriorityActionType action, const QString& fileName);

    IInterface* fIntf;
    IVSEEngine* fEngine;
    TovraAV2ScanOptions fOptions;
    TovraAV2ScanState FScanState = tssInitializing;
    TovraAV2OnDemandItem* fCurrentItem = nullptr;
    std::unique_ptr<TovraAV2OnDemandItems> fDetectedItems;
    std::unique_ptr<TovraAV2QuarantineItems> fQuarantinedItems;
    std::unique_ptr<TovraAV2StatsTool> FStats;
    std::unique_ptr<TovraAV2QuarantineTool> fQuarTool;
    QString fQuarFolder;
    QString fLastFilename;
    TPriorityActionType fLastAction = patNone;
    QString fObjectName;
    kg::platform::TFileOrigin fObjectOrigin;
    kg::platform::TFileFacts fObjectFacts;
    bool fObjectFactsValid = false;
};

class TovraAV2OnDemandScanTool : public TovraAV2ScanToolBase
{
public:
    TovraAV2OnDemandScanTool(IInterface* intf, IVSEEngine& engine, const TovraAV2ScanOptions& options);
    ~TovraAV2OnDemandScanTool() override;

    void ScanFullSystem();
    // Each entry is a file or folder scanned on its own.
    void ScanFolder(const QStringList& items, bool fullSystem);
    void ScanMemory() {}
    void StopScan();
    void ReloadDefs() override;
    IAVBaseScannerInterface* Intf() const;
    TCVSEScanner* Scanner() const { return fScanner.get(); }
    // Objects the engine could not scan completely in this scan, with the reason.
    QStringList NotFullyScanned() const { return fNotFullyScanned; }

    bool ShouldReport(IVSEObject* object, IVSEDetection* detection, int malwareType) override;

    virtual void DoBegin(TCVSEScanner* sender, IVSEObject* object);
    virtual void DoBeginInObject(TCVSEScanner* sender, IVSEObject* object);
    virtual void DoBeginObject(TCVSEScanner* sender, IVSEObject* object);
    virtual void DoDetect(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection);
    virtual void DoEnd(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection);
    virtual void DoEndInObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection);
    virtual void DoEndObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection);

private:
    // Scans one area of a full-system scan (boot area, master boot record, memory) as object.
    void ScanArea(TCVSEObject& object, TovraAV2ScanState state, const QString& name, TVSEObjectType type);
    void Save();

    std::unique_ptr<TCVSEScanner> fScanner;
    std::vector<int> fArchiveList;
    QStringList fNotFullyScanned;
};

class TovraAV2OnAccessScanTool : public TovraAV2ScanToolBase
{
public:
    TovraAV2OnAccessScanTool(IInterface* intf, IVSEEngine& engine, const TovraAV2ScanOptions& options);
    ~TovraAV2OnAccessScanTool() override;

    bool Enabled() const { return fOptions.Enabled; }
    void SetEnabled(bool value);
    // Called after the settings changed.
    void SetOptions(const TovraAV2ScanOptions& options);
    IAVOnAccessEventInterface* Intf() const;
    TCVSEActiveProtection* Protection() const { return fActiveProt.get(); }

    bool ShouldReport(IVSEObject* object, IVSEDetection* detection, int malwareType) override;
    bool ProcessCurrentItem() override;
    void ReloadDefs() override;
    virtual void DoProtectionDetect(TCVSEActiveProtection* sender, IVSEObject* object,
                                    IVSEDetection* detection);

private:
    void ApplySettings();

    std::unique_ptr<TCVSEActiveProtection> fActiveProt;
    // Detections are handled on the protection's delivery thread while a settings change may
    // replace the options on the caller's: one detection is handled under one set of options.
    std::mutex fOptionsLock;
};
