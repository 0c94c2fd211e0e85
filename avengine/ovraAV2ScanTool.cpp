/*
 * Scans with the engine on demand and on access, records each reported detection as an item, and
 * runs the configured chain of actions (quarantine, delete, rename) on the file the engine
 * reported. The shared base owns the detected items, quarantine items, statistics and quarantine
 * tool, and remembers the object being scanned so that an action reopens exactly that object. In
 * the on-demand tool, scanner callbacks drive the flow: beginning an object remembers it, a
 * detection adds an item, ending an object runs the chain, and the end of a pass moves the scan
 * state to its matching complete state. The on-access tool handles one detection at a time under
 * its options lock and saves history after each one. Both push their options to the engine through
 * ApplyEngineSettings, which reads every written value back.
 */
#include "avengine/ovraAV2ScanTool.h"

#include "avdata/ovraPathText.h"
#include "avengine/ovraAV2HistoryTool.h"
#include "avengine/ovraClamEngine.h"
#include "foundation/ovraDateTime.h"
#include "foundation/ovraMutexTools.h"
#include "platform/Locations.h"

#include <QFile>

#include <cerrno>
#include <cstring>

using kg::platform::TActionFile;

// Boot, memory, MBR and the file pass of a full run; StopScan uses this to choose the full or
// plain cancelled state.
bool IsFullPhase(TovraAV2ScanState state)
{
    return state == tssScanningBoot || state == tssScanningMemory || state == tssScanningMBR ||
           state == tssScanningFilesFull;
}

// Either cancelled state; the full variant comes from a stop during a full-system phase.
bool IsCancelledState(TovraAV2ScanState state)
{
    return state == tssCancelled || state == tssCancelledFull;
}

// Only the cancelled states and the two final complete states count. Intermediate states such as
// tssCompleteFiles or tssCompleteMemory do not, so loops over entries or roots continue past them.
bool IsFinishedState(TovraAV2ScanState state)
{
    return state == tssCancelled || state == tssComplete || state == tssCancelledFull ||
           state == tssCompleteFull;
}

// Types outside 1..30 give 0, so the shift never reaches the sign bit; for example, type 3 gives
// 8, while type 0 or 31 gives 0.
int MalwareTypeBit(int type)
{
    return type <= 0 || type >= 31 ? 0 : 1 << type;
}

// With archives on, the depth is clamped to 1..99 (0 becomes 1, 150 becomes 99); with archives off
// it is 0.
int EngineArchiveDepth(bool scanArchives, qint32 depth)
{
    return scanArchives ? qBound(1, depth, 99) : 0;
}

namespace {

// The property text is the short tag callers pass, so the error names which write the engine
// refused.
void CheckWrite(bool same, const char* property)
{
    if (!same)
        throw EVSEError(
            QStringLiteral("The engine did not take the setting %1").arg(QString::fromLatin1(property)));
}

// Writes through the setter, then compares the getter's result. A value the engine dropped or
// altered throws, so ApplyEngineSettings stops at the first refusal and later settings stay as
// they were.
void WriteInt(IVSESettings& s, void (IVSESettings::*set)(int), int (IVSESettings::*get)() const, int value,
              const char* name)
{
    (s.*set)(value);
    CheckWrite((s.*get)() == value, name);
}

// Same check for text settings, compared as exact strings.
void WriteText(IVSESettings& s, void (IVSESettings::*set)(const QString&),
               QString (IVSESettings::*get)() const, const QString& value, const char* name)
{
    (s.*set)(value);
    CheckWrite((s.*get)() == value, name);
}

int VseBool(bool value)
{
    return value ? kVSETrue : kVSEFalse;
}

} // namespace

// The onAccess profile turns on scanning on open, forces ScanAll off, adds the excluded masks,
// sets drive kinds, and leaves remote templates untouched. Writes happen in this order, and a
// refused one throws partway through.
void ApplyEngineSettings(IVSESettings& s, const TovraAV2ScanOptions& o, bool onAccess,
                         const QString& quarantineFolder)
{
    WriteInt(s, &IVSESettings::SetScanPacked, &IVSESettings::GetScanPacked, VseBool(o.ScanPacked), "1");
    WriteInt(s, &IVSESettings::SetScanMail, &IVSESettings::GetScanMail, 0, "2");
    // Off-access writes 0 here, not kVSEFalse.
    WriteInt(s, &IVSESettings::SetScanOnOpen, &IVSESettings::GetScanOnOpen, onAccess ? kVSETrue : 0, "3");
    WriteInt(s, &IVSESettings::SetArchiveDepth, &IVSESettings::GetArchiveDepth,
             EngineArchiveDepth(o.ScanArchives, o.ArchiveDepth), "4");
    // The value is 2 when macros are disinfected, otherwise 0.
    WriteInt(s, &IVSESettings::SetMacros, &IVSESettings::GetMacros, o.DisinfectMacros ? 2 : 0, "5");
    if (!onAccess)
        WriteInt(s, &IVSESettings::SetRemoteTemplates, &IVSESettings::GetRemoteTemplates,
                 VseBool(!o.IgnoreRemoteTemplates), "6");
    WriteInt(s, &IVSESettings::SetScanAll, &IVSESettings::GetScanAll, onAccess ? 0 : VseBool(o.ScanAll), "7");
    // Heuristics are always on in the engine; the UseHeuristics option is applied afterwards by
    // ShouldReport, which drops detections of accuracy 2.
    WriteInt(s, &IVSESettings::SetHeuristics, &IVSESettings::GetHeuristics, kVSETrue, "8");
    WriteText(s, &IVSESettings::SetIncludedExtensions, &IVSESettings::GetIncludedExtensions,
              o.IncludedFileExt.join(u'|'), "10");
    // INFECTED, the suffix RenameCurrentFile gives, is always excluded. On access the user masks
    // follow it, e.g. masks {"*.tmp","*.bak"} give "INFECTED|*.tmp|*.bak".
    WriteText(s, &IVSESettings::SetExcludedExtensions, &IVSESettings::GetExcludedExtensions,
              onAccess ? QStringLiteral("INFECTED|") + o.ExcludedFileMasks.join(u'|')
                       : QStringLiteral("INFECTED"),
              "11");
    WriteText(s, &IVSESettings::SetExcludedFiles, &IVSESettings::GetExcludedFiles, o.ExcludedFiles.join(u'|'),
              "12");
    // Empty entries are left out: an empty folder name must never stand for every folder.
    QStringList folderList{quarantineFolder};
    // The definitions folder is excluded only for on-demand scans.
    if (!onAccess)
        folderList << EngineDefinitionsFolder();
    folderList << o.ExcludedFolders;
    folderList.removeAll(QString());
    const QString folders = folderList.join(u'|');
    WriteText(s, &IVSESettings::SetExcludedFolders, &IVSESettings::GetExcludedFolders, folders, "13");
    if (onAccess) {
        // Each bit is set or cleared starting from the value read back, so bits for kinds not
        // listed survive, and each step is written and verified on its own. For example, starting
        // at 3 with hard on, floppy off, CD on and network off: 3|1=3, 3&~8=3, 3|4=7, 7&~2=5.
        const std::pair<bool, int> kinds[] = {
            {o.ScanHardDrives, 1}, {o.ScanFloppyDrives, 8}, {o.ScanCDRoms, 4}, {o.ScanNetworkDrives, 2}};
        for (const auto& [on, bit] : kinds) {
            const int value = on ? (s.GetDriveKinds() | bit) : (s.GetDriveKinds() & ~bit);
            WriteInt(s, &IVSESettings::SetDriveKinds, &IVSESettings::GetDriveKinds, value, "14");
        }
    }
    // The mask is cleared first, then each unchecked type is ORed in with its own verified write;
    // types {2,5} go 0, then 4, then 36, and out-of-range types add nothing.
    WriteInt(s, &IVSESettings::SetIgnoredThreatTypes, &IVSESettings::GetIgnoredThreatTypes, 0, "15");
    for (int type : o.UncheckedMalwareTypes)
        WriteInt(s, &IVSESettings::SetIgnoredThreatTypes, &IVSESettings::GetIgnoredThreatTypes,
                 s.GetIgnoredThreatTypes() | MalwareTypeBit(type), "15");
}

// ---------------------------------------------------------------------------------------------

TovraAV2ScanToolBase::TovraAV2ScanToolBase(IInterface* intf, IVSEEngine* engine,
                                           const TovraAV2ScanOptions& options)
    : fIntf(intf), fEngine(engine), fOptions(options),
      fDetectedItems(std::make_unique<TovraAV2OnDemandItems>()),
      fQuarantinedItems(std::make_unique<TovraAV2QuarantineItems>()),
      FStats(std::make_unique<TovraAV2StatsTool>()),
      fQuarTool(std::make_unique<TovraAV2QuarantineTool>(fQuarantinedItems.get())),
      fQuarFolder(QuarantineFolder())
{
}

TovraAV2ScanToolBase::~TovraAV2ScanToolBase() = default;

// Every state change goes through here, so the named event pulses on each one and watchers can
// re-read the status.
void TovraAV2ScanToolBase::SetScanState(TovraAV2ScanState state)
{
    FScanState = state;
    PulseNamedEvent(QString::fromLatin1(cScanStatusEventName));
}

// Captures what an action needs to reopen this object. File facts are gathered only when the
// engine supplied no origin, and they stay invalid if FileFactsOf fails.
void TovraAV2ScanToolBase::RememberObject(IVSEObject* object)
{
    fObjectName = object->Name();
    const kg::platform::TFileOrigin* origin = object->Origin();
    fObjectOrigin = origin ? *origin : kg::platform::TFileOrigin();
    fObjectFactsValid = !origin && kg::platform::FileFactsOf(TextToPath(fObjectName), fObjectFacts);
}

// Any name but the remembered one returns ESTALE, so an action never opens a different path than
// the object last begun. Otherwise it opens through the origin, or by path with the facts (or null
// when they could not be read). It returns 0 on success.
int TovraAV2ScanToolBase::OpenScannedFile(const QString& fileName, TActionFile& file) const
{
    if (fileName != fObjectName)
        return ESTALE;
    if (fObjectOrigin.IsValid())
        return file.OpenOrigin(fObjectOrigin, TextToPath(fileName));
    return file.Open(TextToPath(fileName), fObjectFactsValid ? &fObjectFacts : nullptr);
}

// Appends an item and makes it current. Statistics receive the raw type, while the item gets it
// clamped into the enum range, e.g. -1 becomes 0.
void TovraAV2ScanToolBase::AddDetectedItem(IVSEObject* object, IVSEDetection* detection, int malwareType,
                                           TovraAVComponentType component)
{
    FStats->SetDetectType(malwareType);
    fCurrentItem = fDetectedItems->Add();
    fCurrentItem->InfectionName = detection->ThreatName();
    fCurrentItem->Accuracy = detection->Accuracy();
    fCurrentItem->DetectionType = TovraAV2MalwareType(qBound(0, malwareType, kMalwareTypeCount - 1));
    fCurrentItem->SetFileName(object->Name());
    fCurrentItem->ArchiveName = object->ArchiveName();
    fCurrentItem->ItemDate = Now();
    fCurrentItem->ComponentType = component;
}

// The remembered name and action let ApplyAction reuse the result for further archive members of a
// file already handled.
void TovraAV2ScanToolBase::ActionDone(TPriorityActionType action, const QString& fileName)
{
    fCurrentItem->ProcessAction = action;
    fLastAction = action;
    fLastFilename = fileName;
}

// Archive members use the archive chain, plain files the file chain. An empty chain, or one
// starting with none, ends as patNone with no note. For example, if quarantine fails with EACCES
// and delete succeeds, the call returns true with the note "quarantine failed: Permission denied".
bool TovraAV2ScanToolBase::ProcessCurrentItem()
{
    if (!fCurrentItem)
        return false;
    const TPriorityActionList& p = fCurrentItem->ArchiveName.trimmed().isEmpty()
                                       ? fOptions.FilePriorityActions
                                       : fOptions.ArchivePriorityActions;
    // Each failed action moves one step along the list, which a "none" ends. Only a step that
    // succeeded may stand as the item's action: a chain that failed throughout ends as a failure,
    // so neither the summary nor the history tells of an action that never happened.
    QStringList failures;
    fCurrentItem->ActionNote.clear();
    for (const TPriorityActionType action : p) {
        if (action == patNone)
            break;
        // Cleared so the message reflects only this attempt; an action that fails without setting
        // errno gets a plain "failed".
        errno = 0;
        if (ApplyAction(action)) {
            fCurrentItem->ActionNote = failures.join(QStringLiteral("; "));
            return true;
        }
        const int error = errno;
        failures << (error != 0 ? QStringLiteral("%1 failed: %2")
                                      .arg(PriorityActionVerbText(action).toLower(),
                                           QString::fromLocal8Bit(std::strerror(error)))
                                : QStringLiteral("%1 failed").arg(PriorityActionVerbText(action).toLower()));
    }
    fCurrentItem->ActionNote = failures.join(QStringLiteral("; "));
    fCurrentItem->ProcessAction = failures.isEmpty() ? patNone : patFailed;
    return false;
}

// When an archive member's file was already acted on, the last action is reused and reported as
// done without touching the file again. Otherwise the attempted action is stored before dispatch,
// and ProcessCurrentItem overwrites it if the whole chain fails.
bool TovraAV2ScanToolBase::ApplyAction(TPriorityActionType action)
{
    if (!fCurrentItem)
        return false;
    if (!fCurrentItem->ArchiveName.trimmed().isEmpty() &&
        fLastFilename.trimmed() == fCurrentItem->FileName().trimmed()) {
        fCurrentItem->ProcessAction = fLastAction;
        return true;
    }
    fCurrentItem->ProcessAction = action;
    switch (action) {
    case patQuarantine:
        return QuarantineCurrentFile();
    case patDelete:
        return DeleteCurrentFile();
    case patRename:
        return RenameCurrentFile();
    // These never succeed, so the chain moves to its next step; unlisted actions count as done
    // with no file work.
    case patAccessDenied:
    case patFailed:
        return false;
    default:
        return true;
    }
}

// The marker lives until return, spanning both the open and the move. Statistics and ActionDone
// are updated only when an item comes back.
bool TovraAV2ScanToolBase::QuarantineCurrentFile()
{
    const QString name = fCurrentItem->FileName();
    TSelfMoveScope marker(fEngine, 0);
    TActionFile file;
    if (OpenScannedFile(name, file) != 0)
        return false;
    TovraAV2QuarantineItem* item =
        fQuarTool->QuarantineOpenedFile(file, name, fCurrentItem->InfectionName, fCurrentItem->ComponentType,
                                        fCurrentItem->DetectionType, fQuarFolder);
    if (!item)
        return false;
    FStats->SetQuarantinedCount(1);
    ActionDone(patQuarantine, name);
    return true;
}

// The file is removed through the handle that was opened, not by a fresh path lookup; Remove
// returns 0 on success.
bool TovraAV2ScanToolBase::DeleteCurrentFile()
{
    const QString name = fCurrentItem->FileName();
    TSelfMoveScope marker(fEngine, 0);
    TActionFile file;
    if (OpenScannedFile(name, file) != 0 || file.Remove() != 0)
        return false;
    ActionDone(patDelete, name);
    FStats->SetDeletedCount(1);
    return true;
}

bool TovraAV2ScanToolBase::RenameCurrentFile()
{
    const QString name = fCurrentItem->FileName();
    TSelfMoveScope marker(fEngine, 0);
    TActionFile file;
    if (OpenScannedFile(name, file) != 0)
        return false;
    // The stem is the text before the last dot, and a leading dot keeps the whole name. For
    // example, "report.doc" gives the base "report.INFECTED", and UniqueNameIn picks a free name
    // from it.
    const QByteArray base = file.Name();
    const int dot = int(base.lastIndexOf('.'));
    const QByteArray stem = dot > 0 ? base.left(dot) : base;
    // The new name is taken in the folder that was scanned, never through its path; a name taken
    // by someone else between the choice and the rename means another choice.
    int error = EEXIST;
    // The error starts at EEXIST to enter the loop. Up to 16 choices are tried while the rename
    // hits EEXIST; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt)
        error = file.RenameHere(kg::platform::UniqueNameIn(file.FolderFd(), stem + ".INFECTED"));
    if (error != 0)
        return false;
    ActionDone(patRename, name);
    FStats->SetRenamedCount(1);
    return true;
}

// ---------------------------------------------------------------------------------------------

TovraAV2OnDemandScanTool::TovraAV2OnDemandScanTool(IInterface* intf, IVSEEngine& engine,
                                                   const TovraAV2ScanOptions& options)
    : TovraAV2ScanToolBase(intf, &engine, options), fScanner(std::make_unique<TCVSEScanner>(engine))
{
    // The scanner is initialised before handlers are attached and settings written.
    fScanner->Initialize();
    fScanner->OnBeginHandler = [this](TCVSEScanner* s, IVSEObject* o) { DoBegin(s, o); };
    fScanner->OnBeginObjectHandler = [this](TCVSEScanner* s, IVSEObject* o) { DoBeginObject(s, o); };
    fScanner->OnBeginInObjectHandler = [this](TCVSEScanner* s, IVSEObject* o) { DoBeginInObject(s, o); };
    fScanner->OnDetectHandler = [this](TCVSEScanner* s, IVSEObject* o, IVSEDetection* d) {
        DoDetect(s, o, d);
    };
    fScanner->OnEndInObjectHandler = [this](TCVSEScanner* s, IVSEObject* o, IVSEDetection* d) {
        DoEndInObject(s, o, d);
    };
    fScanner->OnEndObjectHandler = [this](TCVSEScanner* s, IVSEObject* o, IVSEDetection* d) {
        DoEndObject(s, o, d);
    };
    fScanner->OnEndHandler = [this](TCVSEScanner* s, IVSEObject* o, IVSEDetection* d) { DoEnd(s, o, d); };
    // Written as the on-demand profile; a refused setting throws out of the constructor.
    ApplyEngineSettings(*fScanner->GetSettings(), fOptions, false, fQuarFolder);
}

// std::exception from UnInitialize is swallowed so destruction does not throw.
TovraAV2OnDemandScanTool::~TovraAV2OnDemandScanTool()
{
    if (fScanner) {
        try {
            fScanner->UnInitialize();
        } catch (const std::exception&) {
        }
    }
}

// May be null; every caller checks before use.
IAVBaseScannerInterface* TovraAV2OnDemandScanTool::Intf() const
{
    return Supports<IAVBaseScannerInterface>(fIntf);
}

void TovraAV2OnDemandScanTool::ReloadDefs()
{
    fScanner->ReloadDatFiles();
}

// The state is set before the engine stops, so DoEnd, which returns early when cancelled, cannot
// overwrite the cancel with a complete state.
void TovraAV2OnDemandScanTool::StopScan()
{
    SetScanState(IsFullPhase(FScanState) ? tssCancelledFull : tssCancelled);
    fScanner->StopScan();
}

// Runs boot, MBR and memory with one reused object, then each fixed drive root, skipping later
// stages once cancelled. Save and OnScanFinished run whether the run completed or was cancelled.
void TovraAV2OnDemandScanTool::ScanFullSystem()
{
    if (!fScanner)
        return;
    TCVSEObject object;
    ScanArea(object, tssScanningBoot, QStringLiteral("Boot"), votBootArea);
    QStringList roots;
    if (!IsCancelled())
        ScanArea(object, tssScanningMBR, QStringLiteral("MBR"), votMasterBootRecord);
    if (!IsCancelled()) {
        ScanArea(object, tssScanningMemory, QStringLiteral("Memory"), votMemory);
        roots = kg::platform::FixedDriveRoots();
    }
    if (!IsCancelled()) {
        for (const QString& root : roots) {
            if (IsFinishedState(FScanState))
                break;
            ScanFolder({root}, true);
        }
    }
    // Only a file pass ending in tssCompleteFilesFull is promoted and recorded as the last system
    // scan. With no roots the state stays tssCompleteMemory and nothing is recorded.
    if (FScanState == tssCompleteFilesFull) {
        SetScanState(tssCompleteFull);
        FStats->SetLastSystemScan(Now());
        FStats->CurrentStats().SetLastProcessed(FStats->CurrentStats().ProcessedCount());
        FStats->CurrentStats().SetLastInfected(FStats->CurrentStats().DetectedCount());
    }
    Save();
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanFinished(this, FScanState);
}

// The state is set first so DoEnd maps this scanning state to its own complete state.
void TovraAV2OnDemandScanTool::ScanArea(TCVSEObject& object, TovraAV2ScanState state, const QString& name,
                                        TVSEObjectType type)
{
    SetScanState(state);
    object.SetName(name);
    object.SetType(type);
    fScanner->Disinfect(&object, 0);
}

void TovraAV2OnDemandScanTool::ScanFolder(const QStringList& items, bool fullSystem)
{
    if (!fScanner)
        return;
    SetScanState(fullSystem ? tssScanningFilesFull : tssScanningFiles);
    // Cleared so ApplyAction's archive shortcut cannot match a file from an earlier run.
    fLastFilename.clear();
    fLastAction = patNone;
    for (const QString& entry : items) {
        if (IsFinishedState(FScanState))
            break;
        try {
            fScanner->Scan(entry, 0);
        } catch (const std::exception&) {
            // A throwing scan is treated as the end of that entry, and the remaining entries still
            // run.
            DoEnd(nullptr, nullptr, nullptr);
        }
        // Entries the engine could not fully scan accumulate across all items.
        fNotFullyScanned << fScanner->NotFullyScanned();
    }
    // Standalone folder scans save and report here; full-system runs leave this to ScanFullSystem.
    if (!fullSystem) {
        Save();
        if (FScanState == tssCompleteFiles)
            SetScanState(tssComplete);
        if (IAVBaseScannerInterface* intf = Intf())
            intf->OnScanFinished(this, FScanState);
    }
}

// History is written first, then quarantine items, then leftover placeholders are removed, and the
// connection is released last.
void TovraAV2OnDemandScanTool::Save()
{
    TovraAV2HistoryTool history(FStats.get(), fDetectedItems.get());
    history.SaveHistory(nullptr);
    fQuarTool->SaveQuarItems(nullptr);
    // Placeholders of earlier runs that were killed before they wrote their rows.
    fQuarTool->RemoveAbandonedPlaceholders();
    fQuarTool->ReleaseConnection();
}

// Whatever action the interface fills in is stored in slot 0 of the detected items.
void TovraAV2OnDemandScanTool::DoBegin(TCVSEScanner* sender, IVSEObject* object)
{
    if (IAVBaseScannerInterface* intf = Intf()) {
        TovraItemAction action;
        intf->OnScanBegin(sender, object, fDetectedItems.get(), FScanState, action);
        fDetectedItems->SetAction(0, action);
    }
}

void TovraAV2OnDemandScanTool::DoBeginObject(TCVSEScanner* sender, IVSEObject* object)
{
    // Archive indices belong to one top-level object, so they are reset with each new object.
    fArchiveList.clear();
    if (object)
        RememberObject(object);
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanBeginObject(sender, object);
}

void TovraAV2OnDemandScanTool::DoBeginInObject(TCVSEScanner* sender, IVSEObject* object)
{
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanBeginInObject(sender, object);
}

void TovraAV2OnDemandScanTool::DoDetect(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection)
{
    // The type is 0 without a detection. Archive members are kept by index so DoEndObject can give
    // them the action taken on their container. OnScanDetect fires even for detections that were
    // not reported.
    const int type = detection ? detection->ThreatType() : 0;
    if (object && detection && ShouldReport(object, detection, type)) {
        AddDetectedItem(object, detection, type, avctOnDemand);
        if (!fCurrentItem->ArchiveName.trimmed().isEmpty())
            fArchiveList.push_back(fCurrentItem->Index());
    }
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanDetect(sender, &FStats->CurrentStats());
}

void TovraAV2OnDemandScanTool::DoEndInObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection*)
{
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanEndInObject(sender, object, &FStats->CurrentStats());
}

// The current item stays set after its object ends, and Processed stops later objects without a
// new detection from running the chain again. Area objects are marked processed without actions.
// The processed count grows once per object.
void TovraAV2OnDemandScanTool::DoEndObject(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection)
{
    // The boot area, master boot record and memory are reported, never acted on: their names are
    // descriptions, not files a chain could move.
    const bool area = object && object->Type() != votFile;
    if (fCurrentItem && !fCurrentItem->Processed) {
        if (!area)
            ProcessCurrentItem();
        fCurrentItem->Processed = true;
        for (int index : fArchiveList) {
            if (index >= 0 && index < fDetectedItems->Count())
                fDetectedItems->Item(index)->ProcessAction = fCurrentItem->ProcessAction;
        }
        fArchiveList.clear();
    }
    FStats->SetProcessedCount(1);
    fQuarTool->ReleaseIdleConnection();
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanEndObject(sender, object, detection);
}

// Maps each scanning state to its complete state; any other state, including an already complete
// one, becomes tssCompleteFiles.
void TovraAV2OnDemandScanTool::DoEnd(TCVSEScanner* sender, IVSEObject*, IVSEDetection*)
{
    if (IsCancelled())
        return;
    switch (FScanState) {
    case tssScanningBoot:
        SetScanState(tssCompleteBoot);
        break;
    case tssScanningMemory:
        SetScanState(tssCompleteMemory);
        break;
    case tssScanningMBR:
        SetScanState(tssCompleteMBR);
        break;
    case tssScanningFilesFull:
        SetScanState(tssCompleteFilesFull);
        break;
    default:
        SetScanState(tssCompleteFiles);
        break;
    }
    if (IAVBaseScannerInterface* intf = Intf())
        intf->OnScanEnd(sender, &FStats->CurrentStats(), FScanState);
}

// Accuracy 0 is never reported. For example, accuracy 2 with heuristics off gives false, and
// accuracy 1 of the macro type with DisinfectMacros on gives true.
bool TovraAV2OnDemandScanTool::ShouldReport(IVSEObject*, IVSEDetection* detection, int malwareType)
{
    const int accuracy = detection->Accuracy();
    if (!fOptions.UseHeuristics && accuracy == 2)
        return false;
    if (!fOptions.DisinfectMacros && malwareType == mtIgnoreDetectionTypeMacro)
        return false;
    if (fOptions.IgnoreRemoteTemplates && malwareType == mtIgnoreDetectionTypeRemote)
        return false;
    return accuracy != 0;
}

// ---------------------------------------------------------------------------------------------

TovraAV2OnAccessScanTool::TovraAV2OnAccessScanTool(IInterface* intf, IVSEEngine& engine,
                                                   const TovraAV2ScanOptions& options)
    : TovraAV2ScanToolBase(intf, &engine, options),
      fActiveProt(std::make_unique<TCVSEActiveProtection>(engine))
{
    // Starts with definitions loaded and scanning mode 0; ApplySettings then turns scanning on
    // according to Enabled.
    fActiveProt->Initialize();
    fActiveProt->ReloadDatFiles();
    fActiveProt->SetScanningMode(0);
    fActiveProt->OnDetectHandler = [this](TCVSEActiveProtection* s, IVSEObject* o, IVSEDetection* d) {
        DoProtectionDetect(s, o, d);
    };
    ApplySettings();
}

// Scanning is switched off before UnInitialize, and std::exception is swallowed.
TovraAV2OnAccessScanTool::~TovraAV2OnAccessScanTool()
{
    try {
        fActiveProt->SetScanningMode(0);
        fActiveProt->UnInitialize();
    } catch (const std::exception&) {
    }
}

IAVOnAccessEventInterface* TovraAV2OnAccessScanTool::Intf() const
{
    return Supports<IAVOnAccessEventInterface>(fIntf);
}

void TovraAV2OnAccessScanTool::SetEnabled(bool value)
{
    {
        // Only the option change is locked; ApplySettings then pushes the options and sets the
        // mode.
        std::lock_guard<std::mutex> guard(fOptionsLock);
        fOptions.Enabled = value;
    }
    ApplySettings();
}

void TovraAV2OnAccessScanTool::SetOptions(const TovraAV2ScanOptions& options)
{
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        fOptions = options;
    }
    ApplySettings();
}

void TovraAV2OnAccessScanTool::ApplySettings()
{
    // The engine's protection settings are shared, so these reach the running protection.
    ApplyEngineSettings(*fActiveProt->GetSettings(), fOptions, true, fQuarFolder);
    // Mode 1 when enabled, 0 otherwise.
    fActiveProt->SetScanningMode(fOptions.Enabled ? 1 : 0);
}

void TovraAV2OnAccessScanTool::ReloadDefs()
{
    fActiveProt->ReloadDatFiles();
}

// Archive members are dropped when ScanArchives is off. Unlike on demand, the remote-template type
// is not filtered here.
bool TovraAV2OnAccessScanTool::ShouldReport(IVSEObject* object, IVSEDetection* detection, int malwareType)
{
    if (!fOptions.ScanArchives && !object->ArchiveName().trimmed().isEmpty())
        return false;
    const int accuracy = detection->Accuracy();
    if (!fOptions.UseHeuristics && accuracy == 2)
        return false;
    if (!fOptions.DisinfectMacros && malwareType == mtIgnoreDetectionTypeMacro)
        return false;
    return accuracy != 0;
}

bool TovraAV2OnAccessScanTool::ProcessCurrentItem()
{
    // A file already gone when its detection arrives is marked patAccessDenied and counted as
    // handled, without running the chain.
    if (fCurrentItem && !QFile::exists(QFile::decodeName(TextToPath(fCurrentItem->FileName())))) {
        fCurrentItem->ProcessAction = patAccessDenied;
        return true;
    }
    return TovraAV2ScanToolBase::ProcessCurrentItem();
}

// The options lock is held for the whole handling, so SetOptions and SetEnabled wait until it
// finishes. Statistics and both item lists are reset so history and quarantine saves cover only
// this detection. A detection that is not reported returns with everything emptied.
void TovraAV2OnAccessScanTool::DoProtectionDetect(TCVSEActiveProtection* sender, IVSEObject* object,
                                                  IVSEDetection* detection)
{
    if (!object || !detection)
        return;
    std::lock_guard<std::mutex> guard(fOptionsLock);
    const int type = detection->ThreatType();
    FStats->CurrentStats().Reset();
    FStats->InstalledStats().Reset();
    fDetectedItems->Clear();
    fQuarantinedItems->Clear();
    fCurrentItem = nullptr;
    if (!ShouldReport(object, detection, type))
        return;
    // The marker, holding the protection's raw handle, spans the actions and saves.
    TSelfMoveScope marker(fEngine, fActiveProt->GetrawHandle());
    AddDetectedItem(object, detection, type, avctOnAccess);
    // Cleared so the archive shortcut in ApplyAction cannot reuse a previous detection's result.
    fLastFilename.clear();
    fLastAction = patNone;
    RememberObject(object);
    ProcessCurrentItem();
    fQuarTool->ReleaseConnection();
    // Non-null here, since AddDetectedItem just set it.
    fCurrentItem->Processed = true;
    TovraAV2HistoryTool history(FStats.get(), fDetectedItems.get());
    history.SaveOnAccessHistory(nullptr);
    fQuarTool->SaveQuarItems(nullptr);
    // The message is sent only when DisplayMessage is on; the items are cleared afterwards either
    // way.
    if (IAVOnAccessEventInterface* intf = Intf(); intf && fOptions.DisplayMessage)
        intf->OnAccessDetection(sender, object, detection, fCurrentItem->ProcessAction,
                                fCurrentItem->DetectionType);
    fDetectedItems->Clear();
    fCurrentItem = nullptr;
}
