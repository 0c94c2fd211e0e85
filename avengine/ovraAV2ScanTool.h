#pragma once

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraAV2StatsTool.h"
#include "avdata/ovraAV2Types.h"
#include "foundation/ovraInterfaces.h"

#include <cstdint>

class IVSEObject;
class IVSEDetection;
class TCVSEScanner;
class TCVSEActiveProtection;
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
