/*
 * Adapts the settings tool and the update tool to the facade's IAV2ToolSettings and IAV2DefsStatus
 * interfaces. TovraAV2ToolSettings owns one settings tool and forwards calls to its groups. Each
 * setter changes one field and saves that whole group at once. The two option getters flatten the
 * on-demand or on-access group into a TovraAV2ScanOptions through ScanOptionsFrom, which starts
 * from the fields both groups share. TovraAV2DefsStatus owns an update tool that reports events
 * back to it; of those events, only status changes and finished checks do anything, and both just
 * pulse the named scan status event, so a listener must ask Status again for details.
 */
#include "avengine/ovraAV2ToolServices.h"

#include "foundation/ovraMutexTools.h"

namespace {

// Copies the fields both groups share. std::copy writes into o's priority action containers
// without growing them, so each must already hold at least as many entries as the matching
// settings list. The malware list is inverted: only types whose item is unchecked are recorded, so
// with every item checked UncheckedMalwareTypes stays empty.
template <class TSettings> TovraAV2ScanOptions CommonOptions(TSettings& s)
{
    TovraAV2ScanOptions o;
    std::copy(s.FilePriorityActions.begin(), s.FilePriorityActions.end(), o.FilePriorityActions.begin());
    std::copy(s.ArchivePriorityActions.begin(), s.ArchivePriorityActions.end(),
              o.ArchivePriorityActions.begin());
    o.ScanArchives = s.ScanArchives;
    o.ScanPacked = s.ScanPacked;
    o.ArchiveDepth = s.ArchiveDepth;
    o.ExcludedFolders = s.ExcludedFolders;
    o.IncludedFileExt = s.IncludedFileExt;
    o.ExcludedFiles = s.ExcludedFiles;
    o.UseHeuristics = s.UseHeuristics;
    o.DisinfectMacros = s.DisinfectMacros;
    for (int i = 0; i < s.MalwareTypes.Count(); ++i) {
        TovraAV2SearchForMalwareListItem* item = s.MalwareTypes.Item(i);
        if (!item->GetChecked())
            o.UncheckedMalwareTypes.push_back(item->MalwareType);
    }
    return o;
}

// The pulse carries no data, so a waiter learns only that the scan status changed, not what it is
// now.
void PulseStatus()
{
    PulseNamedEvent(QString::fromLatin1(cScanStatusEventName));
}

} // namespace

// Adds the scan-everything and remote template switches to the shared fields; the on-access-only
// fields keep the defaults of TovraAV2ScanOptions.
TovraAV2ScanOptions ScanOptionsFrom(TovraAV2OnDemandSettings& settings)
{
    TovraAV2ScanOptions o = CommonOptions(settings);
    o.ScanAll = settings.ScanAll();
    o.IgnoreRemoteTemplates = settings.IgnoreRemoteTemplates();
    return o;
}

// Adds the file masks, the four drive kinds, the enabled switch and the message switch; the
// on-demand-only fields keep their defaults.
TovraAV2ScanOptions ScanOptionsFrom(TovraAV2OnAccessSettings& settings)
{
    TovraAV2ScanOptions o = CommonOptions(settings);
    o.ExcludedFileMasks = settings.ExcludedFileMasks;
    o.ScanHardDrives = settings.ScanHardDrives;
    o.ScanFloppyDrives = settings.ScanFloppyDrives;
    o.ScanCDRoms = settings.ScanCDRoms;
    o.ScanNetworkDrives = settings.ScanNetworkDrives;
    o.Enabled = settings.Enabled;
    o.DisplayMessage = settings.DisplayMessage;
    return o;
}

TovraAV2ToolSettings::TovraAV2ToolSettings(TSettingsServerFactory factory) : fTool(std::move(factory))
{
    // Create runs while the object is built, so every method below can use the groups without a
    // separate start call.
    fTool.Create(nullptr);
}

// The name goes into both groups and each group is saved, so on-demand and on-access scans both
// skip the file; nothing here checks whether the name is already listed.
void TovraAV2ToolSettings::AddExcludedFile(const QString& fileName)
{
    fTool.OnDemandSettings().ExcludedFiles << fileName;
    fTool.OnDemandSettings().SaveSettings();
    fTool.OnAccessSettings().ExcludedFiles << fileName;
    fTool.OnAccessSettings().SaveSettings();
}

void TovraAV2ToolSettings::LoadSettings(IInterface* intf)
{
    fTool.LoadSettings(intf);
}

void TovraAV2ToolSettings::SaveSettings()
{
    fTool.SaveSettings();
}

void TovraAV2ToolSettings::RestoreDefaults()
{
    fTool.RestoreDefaults();
}

TovraAV2ScanOptions TovraAV2ToolSettings::OnDemandOptions()
{
    return ScanOptionsFrom(fTool.OnDemandSettings());
}

TovraAV2ScanOptions TovraAV2ToolSettings::OnAccessOptions()
{
    return ScanOptionsFrom(fTool.OnAccessSettings());
}

bool TovraAV2ToolSettings::OnAccessEnabled()
{
    return fTool.OnAccessSettings().Enabled;
}

// Each setter writes one field and saves that group at once instead of waiting for SaveSettings;
// the email and updates setters below work the same way.
void TovraAV2ToolSettings::SetOnAccessEnabled(bool value)
{
    fTool.OnAccessSettings().Enabled = value;
    fTool.OnAccessSettings().SaveSettings();
}

bool TovraAV2ToolSettings::OnAccessDisplayMessage()
{
    return fTool.OnAccessSettings().DisplayMessage;
}

void TovraAV2ToolSettings::SetOnAccessDisplayMessage(bool value)
{
    fTool.OnAccessSettings().DisplayMessage = value;
    fTool.OnAccessSettings().SaveSettings();
}

bool TovraAV2ToolSettings::EmailEnabled()
{
    return fTool.EmailSettings().Enabled;
}

void TovraAV2ToolSettings::SetEmailEnabled(bool value)
{
    fTool.EmailSettings().Enabled = value;
    fTool.EmailSettings().SaveSettings();
}

bool TovraAV2ToolSettings::UpdatesEnabled()
{
    return fTool.UpdatesSettings().Enabled;
}

void TovraAV2ToolSettings::SetUpdatesEnabled(bool value)
{
    fTool.UpdatesSettings().Enabled = value;
    fTool.UpdatesSettings().SaveSettings();
}

// Read only: this class has no matching setter.
bool TovraAV2ToolSettings::AMEnabled()
{
    return fTool.AMSettings().AMEnabled;
}

void TovraAV2ToolSettings::SetOnAccessChanged(std::function<void()> onChanged)
{
    // Replaces any callback set earlier; the on-access group holds it.
    fTool.OnAccessSettings().OnSettingsChanged = std::move(onChanged);
}

// The update tool gets this object as its event sink and connects in its own constructor, trying
// up to 150 times 2000 ms apart. When the server is down, building this object can therefore block
// through 149 waits, about 298 s.
TovraAV2DefsStatus::TovraAV2DefsStatus(TDefsServerFactory factory)
    : fUpdateTool(std::make_unique<TovraAV2UpdateTool>(this, std::move(factory)))
{
}

qint32 TovraAV2DefsStatus::Status()
{
    return fUpdateTool->Status();
}

TDateTime TovraAV2DefsStatus::TimeStamp()
{
    return fUpdateTool->TimeStamp();
}

TDateTime TovraAV2DefsStatus::DefsChecked()
{
    // Static on the update tool: these dates come from stored values, so they answer even when the
    // definitions object cannot be reached, unlike Status and TimeStamp.
    return TovraAV2UpdateTool::DefsChecked();
}

TDateTime TovraAV2DefsStatus::DefsInstalled()
{
    return TovraAV2UpdateTool::DefsInstalled();
}

void TovraAV2DefsStatus::CheckForUpdate()
{
    fUpdateTool->CheckForUpdate();
}

void TovraAV2DefsStatus::RefreshStatus()
{
    fUpdateTool->RefreshStatus();
}

bool TovraAV2DefsStatus::StatusChanged(qint32)
{
    // The status value is dropped. Returning true lets the update tool go on to its own
    // OnStatusChanged callback.
    PulseStatus();
    return true;
}

bool TovraAV2DefsStatus::UpdateCheckFinished(qint32)
{
    // Same pulse as for a status change, so a waiter cannot tell the two events apart.
    PulseStatus();
    return true;
}
