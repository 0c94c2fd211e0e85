/*
 * Declares the two classes that serve the facade's settings and definitions status interfaces, and
 * the ScanOptionsFrom overloads that turn one settings group into scan options. Both classes own a
 * tool that holds a server connection, and neither can be copied. TovraAV2DefsStatus is also the
 * event sink of the update tool it owns and answers most events with a plain true.
 */
#pragma once

// The facade's settings and definitions status served by the settings server:
//
//   TovraAV2Tool ──IAV2ToolSettings──> TovraAV2ToolSettings ──> TovraAV2SettingsTool (groups)
//                ──IAV2DefsStatus────> TovraAV2DefsStatus   ──> TovraAV2UpdateTool
//                                         └─ IAVDefsEvent: status and check-finished events
//                                            become the product's status notice

#include "avdata/ovraAV2SettingsTool.h"
#include "avdata/ovraDefinitionsClient.h"
#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2UpdateTool.h"

#include <memory>

TovraAV2ScanOptions ScanOptionsFrom(TovraAV2OnDemandSettings& settings);
TovraAV2ScanOptions ScanOptionsFrom(TovraAV2OnAccessSettings& settings);

class TovraAV2ToolSettings final : public IAV2ToolSettings
{
public:
    // Connects to the settings server and reads every group (raises when it cannot).
    explicit TovraAV2ToolSettings(TSettingsServerFactory factory = {});
    TovraAV2ToolSettings(const TovraAV2ToolSettings&) = delete;
    TovraAV2ToolSettings& operator=(const TovraAV2ToolSettings&) = delete;

    // Hands out the wrapped settings tool itself, for groups this interface does not cover; the
    // reference is valid only while this object lives.
    TovraAV2SettingsTool& Tool() { return fTool; }

    void AddExcludedFile(const QString& fileName) override;
    void LoadSettings(IInterface* intf) override;
    void SaveSettings() override;
    void RestoreDefaults() override;
    TovraAV2ScanOptions OnDemandOptions() override;
    TovraAV2ScanOptions OnAccessOptions() override;
    bool OnAccessEnabled() override;
    void SetOnAccessEnabled(bool value) override;
    bool OnAccessDisplayMessage() override;
    void SetOnAccessDisplayMessage(bool value) override;
    bool EmailEnabled() override;
    void SetEmailEnabled(bool value) override;
    bool UpdatesEnabled() override;
    void SetUpdatesEnabled(bool value) override;
    bool AMEnabled() override;
    void SetOnAccessChanged(std::function<void()> onChanged) override;

private:
    // Held by value, so its groups and connection last exactly as long as this object.
    TovraAV2SettingsTool fTool;
};

class TovraAV2DefsStatus final : public IAV2DefsStatus, public IAVDefsEvent
{
public:
    explicit TovraAV2DefsStatus(TDefsServerFactory factory = {});
    // Not copyable: the owned update tool keeps a pointer to this object as its sink, so a copy
    // would still send events to the original.
    TovraAV2DefsStatus(const TovraAV2DefsStatus&) = delete;
    TovraAV2DefsStatus& operator=(const TovraAV2DefsStatus&) = delete;

    qint32 Status() override;
    TDateTime TimeStamp() override;
    TDateTime DefsChecked() override;
    TDateTime DefsInstalled() override;
    void CheckForUpdate() override;
    void RefreshStatus() override;

    // These five events are acknowledged with true and otherwise ignored.
    bool UpdateCheckStarted() override { return true; }
    bool UpdateProgress(qint32) override { return true; }
    bool UpdateFailed() override { return true; }
    bool UpToDate() override { return true; }
    bool DefinitionsInstalled() override { return true; }
    bool StatusChanged(qint32 status) override;
    bool UpdateCheckFinished(qint32 result) override;

private:
    // Created in the constructor with this object as sink. Destroying it disconnects before the
    // rest of this object is torn down, so no event reaches a half-destroyed sink.
    std::unique_ptr<TovraAV2UpdateTool> fUpdateTool;
};
