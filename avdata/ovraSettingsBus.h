#pragma once

#include <QString>

// The settings server's address book, shared by the server (kg-settingsd), the settings groups
// and the definitions tool.
//
//   client process                      system bus                    kg-settingsd
//   TovraAV2OnDemandSettings ──GetXml/PutXml/GetDefaultXml──> /net/keelguard/Settings/OnDemand
//            ^                                                    │ (net.keelguard.Settings.Group)
//            └──────────────── Changed() ─────────────────────────┘
//   TovraAV2UpdateTool ──Status/TimeStamp/CheckForUpdate/RefreshStatus──>
//            ^                             /net/keelguard/Settings/Definitions
//            └── the seven events + DefinitionsChanged() ──┘    (net.keelguard.Definitions)
//
// Clients always use the system bus; tests and the demo point DBUS_SYSTEM_BUS_ADDRESS at a
// private dbus-daemon, so no client code knows about them. Inside a private platform root the
// machine's system bus is never used: it would reach the machine's own settings server.

namespace kg::settings {

constexpr const char* kServiceName = "net.keelguard.Settings";
constexpr const char* kGroupInterface = "net.keelguard.Settings.Group";
constexpr const char* kDefinitionsPath = "/net/keelguard/Settings/Definitions";
constexpr const char* kDefinitionsInterface = "net.keelguard.Definitions";

// The five groups the server keeps (background care lives in the registry).
enum TSettingsGroup
{
    sgOnDemand = 0,
    sgOnAccess = 1,
    sgEmail = 2,
    sgGeneral = 3,
    sgUpdates = 4
};
constexpr int kSettingsGroupCount = 5;

// "/net/keelguard/Settings/OnDemand" and its siblings (OnAccess, Email, General, Updates).
QString GroupObjectPath(TSettingsGroup group);
// "ondemand", "onaccess", "email", "general", "updates": the tools' names and the file names.
QString GroupKeyName(TSettingsGroup group);
bool GroupFromKeyName(const QString& name, TSettingsGroup& group);

// The status of the installed definitions as the definitions object reports it.
enum TovraDefsStatus
{
    dsNone = 0,      // no signature database in the definitions folder
    dsCurrent = 1,   // the newest database is at most kDefsMaxAgeDays old
    dsOutOfDate = 2, // the newest database is older
    dsUpdating = 3,  // a check for new definitions is running
    dsFailed = 4     // the last check failed; the definitions in place were kept
};
constexpr int kDefsMaxAgeDays = 7;
QString DefsStatusName(int status);

// False inside a private platform root when DBUS_SYSTEM_BUS_ADDRESS names no private bus.
bool MayUseSystemBus();
// Why the settings server is not reached when MayUseSystemBus() is false.
QString PrivateBusMissingMessage();

// The error name a refused put carries.
constexpr const char* kErrorAccessDenied = "net.keelguard.Settings.Error.AccessDenied";
constexpr const char* kErrorInvalidDocument = "net.keelguard.Settings.Error.InvalidDocument";
constexpr const char* kErrorStorage = "net.keelguard.Settings.Error.Storage";

} // namespace kg::settings

// The common data folder + "Keel Guard/Definitions/" (not created): the signature databases the
// engine loads and the settings server updates.
QString DefinitionsFolder();
// The common data folder + "Settings/" (not created): one document per settings group.
QString SettingsFolder();
