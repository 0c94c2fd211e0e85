#pragma once

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraAV2Types.h"
#include "avdata/ovraSettingsBus.h"
#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>

// The anti-virus settings groups, clients of the settings server (kg-settingsd).
//
//   TovraAV2SettingsTool ─owns─> on-demand, on-access, e-mail, general, updates (server groups)
//                        └─owns─> TovraAV2AMSettings (background care, machine registry)
//
//   group ──IAVSettings──> server (D-Bus by default; a test may hand in its own)
//     Create/LoadSettings: GetXml -> document -> parse -> push into the editor
//     SaveSettings:        pull from the editor -> write keys -> PutXml when the text differs
//     server's Changed():  reload -> OnSettingsChanged
//
// The editor (a settings page) is found by interface query on the object given to Create or
// LoadSettings; the groups work without one.

// Writes a problem of the settings to standard error (the journal for services) and to
// "Common.log" when the program keeps one.
void LogSettingsProblem(const QString& line);

// Raised when the settings server cannot be reached or refuses a call.
class ESettingsServerError : public std::runtime_error
{
public:
    explicit ESettingsServerError(const QString& message);
    QString Message() const { return fMessage; }

private:
    QString fMessage;
};

// One group of the settings server. Every call raises ESettingsServerError on failure.
class IAVSettings
{
public:
    virtual ~IAVSettings() = default;
    virtual QString GetXml() = 0;
    virtual void PutXml(const QString& xml) = 0;
    virtual QString GetDefaultXml() = 0;
    // onChanged runs on the thread that created the object whenever the server reports a change
    // of the group; it stays connected for the life of the object.
    virtual void ConnectChanged(std::function<void()> onChanged) = 0;
};

// Makes the connection to one group; the default reaches kg-settingsd on the system bus.
using TSettingsServerFactory = std::function<std::unique_ptr<IAVSettings>(kg::settings::TSettingsGroup)>;
std::unique_ptr<IAVSettings> DBusSettingsServer(kg::settings::TSettingsGroup group);

// What a fresh installation starts with, for the settings server's groups: the server serves it
// for a group it holds no document of, and kgscan uses it when no server can be reached, so one
// command behaves one way on a machine. It protects where a document's missing keys (the fields'
// defaults below) stay conservative: every file is scanned, heuristics and archives are on, and
// both action chains quarantine, then delete.
QString InstallationDefaultXml(kg::settings::TSettingsGroup group);
// A server in this process that starts from the installation defaults; what is put lives as long
// as the object.
std::unique_ptr<IAVSettings> InstallationDefaultsServer(kg::settings::TSettingsGroup group);

using TPriorityActionTypeArray = std::array<TPriorityActionType, 3>;
using TOnSettingsChanged = std::function<void()>;

enum TovraUpdatesProxyType
{
    uptAutomatic = 0,
    uptNoProxy = 1,
    uptSpecificProxy = 2
};
QString ProxyTypeValueName(TovraUpdatesProxyType type);
// A missing or unknown name reads as uptAutomatic.
TovraUpdatesProxyType ProxyTypeFromValueName(const QString& name);

// What a whole-number key accepts; a document or a tool refuses a value outside it, naming the
// range. Where the scan engine limits a value (archive depth) the range is the engine's.
struct TSettingRange
{
    const char* Key;
    qint64 Min;
    qint64 Max;
};
// The range of a whole-number key of the server groups or of background care, or nullptr.
const TSettingRange* FindSettingRange(const QString& key);
// "archivedepth takes a whole number from 1 to 99; 1000 is not one of them", or empty when the
// text is a whole number inside the key's range (or the key has no range).
QString CheckSettingNumber(const QString& key, const QString& text);

// "patQuarantine"... for a priority action; empty when out of range.
QString PriorityActionValueName(int action);
bool PriorityActionFromValueName(const QString& name, TPriorityActionType& action);
// The accepted names, comma-separated, for messages.
QString PriorityActionValueNames();
QString MalwareTypeValueNames();

// Why a group document holds something no client may store: a whole number outside its key's
// range, an action slot other than 0, 1 or 2 or twice the same slot, an unknown action or malware
// type name. Empty when every value is acceptable.
QString CheckSettingsValues(const pugi::xml_node& root);

// Editors: one setter per field, then one getter per field. List getters fill the given list.
class IAV2OnDemandSettingsInterface : public virtual IInterface
{
public:
    virtual void SetFilePriorityActions(const TPriorityActionTypeArray& value) = 0;
    virtual void SetArchivePriorityActions(const TPriorityActionTypeArray& value) = 0;
    virtual void SetScanAll(bool value) = 0;
    virtual void SetScanArchives(bool value) = 0;
    virtual void SetArchiveDepth(qint32 value) = 0;
    virtual void SetScanPacked(bool value) = 0;
    virtual void SetExcludedFolders(const QStringList& value) = 0;
    virtual void SetExcludedFiles(const QStringList& value) = 0;
    virtual void SetIncludedFileExt(const QStringList& value) = 0;
    virtual void SetUseHeuristics(bool value) = 0;
    virtual void SetDisinfectMacros(bool value) = 0;
    virtual void SetIgnoreRemoteTemplates(bool value) = 0;
    virtual void SetMalwareTypes(TovraAV2SearchForMalwareListItems* value) = 0;
    virtual TPriorityActionTypeArray GetFilePriorityActions() = 0;
    virtual TPriorityActionTypeArray GetArchivePriorityActions() = 0;
    virtual bool GetScanAll() = 0;
    virtual bool GetScanArchives() = 0;
    virtual qint32 GetArchiveDepth() = 0;
    virtual bool GetScanPacked() = 0;
    virtual void GetExcludedFolders(QStringList& list) = 0;
    virtual void GetExcludedFiles(QStringList& list) = 0;
    virtual void GetIncludedFileExt(QStringList& list) = 0;
    virtual bool GetUseHeuristics() = 0;
    virtual bool GetDisinfectMacros() = 0;
    virtual bool GetIgnoreRemoteTemplates() = 0;
};

class IAV2OnAccessSettingsInterface : public virtual IInterface
{
public:
    virtual void SetEnabled(bool value) = 0;
    virtual void SetFilePriorityActions(const TPriorityActionTypeArray& value) = 0;
    virtual void SetArchivePriorityActions(const TPriorityActionTypeArray& value) = 0;
    virtual void SetDisplayMessage(bool value) = 0;
    virtual void SetMalwareTypes(TovraAV2SearchForMalwareListItems* value) = 0;
    virtual void SetScanHardDrives(bool value) = 0;
    virtual void SetScanFloppyDrives(bool value) = 0;
    virtual void SetScanCDRoms(bool value) = 0;
    virtual void SetScanNetworkDrives(bool value) = 0;
    virtual void SetScanArchives(bool value) = 0;
    virtual void SetArchiveDepth(qint32 value) = 0;
    virtual void SetScanPacked(bool value) = 0;
    virtual void SetExcludedFolders(const QStringList& value) = 0;
    virtual void SetExcludedFileMasks(const QStringList& value) = 0;
    virtual void SetIncludedFileExt(const QStringList& value) = 0;
    virtual void SetExcludedFiles(const QStringList& value) = 0;
    virtual void SetUseHeuristics(bool value) = 0;
    virtual void SetDisinfectMacros(bool value) = 0;
    virtual bool GetEnabled() = 0;
    virtual TPriorityActionTypeArray GetFilePriorityActions() = 0;
    virtual TPriorityActionTypeArray GetArchivePriorityActions() = 0;
    virtual bool GetDisplayMessage() = 0;
    virtual bool GetScanHardDrives() = 0;
    virtual bool GetScanFloppyDrives() = 0;
    virtual bool GetScanCDRoms() = 0;
    virtual bool GetScanNetworkDrives() = 0;
    virtual bool GetScanArchives() = 0;
    virtual qint32 GetArchiveDepth() = 0;
    virtual bool GetScanPacked() = 0;
    virtual void GetExcludedFolders(QStringList& list) = 0;
    virtual void GetExcludedFileMasks(QStringList& list) = 0;
    virtual void GetIncludedFileExt(QStringList& list) = 0;
    virtual void GetExcludedFiles(QStringList& list) = 0;
    virtual bool GetUseHeuristics() = 0;
    virtual bool GetDisinfectMacros() = 0;
};

class IAV2EmailSettingsInterface : public virtual IInterface
{
public:
    virtual void SetEnabled(bool value) = 0;
    virtual void SetUseHeuristics(bool value) = 0;
    virtual void SetAppendScanResults(bool value) = 0;
    virtual void SetScanOutgoingMessages(bool value) = 0;
    virtual void SetPOP3ProxyPort(qint32 value, qint32 defaultPort) = 0;
    virtual void SetSMTPProxyPort(qint32 value, qint32 defaultPort) = 0;
    virtual void SetPOP3MappedPorts(const QStringList& value, qint32 defaultPort) = 0;
    virtual void SetSMTPMappedPorts(const QStringList& value, qint32 defaultPort) = 0;
    virtual void SetEmailClients(const QStringList& value) = 0;
    virtual bool GetEnabled() = 0;
    virtual bool GetUseHeuristics() = 0;
    virtual bool GetAppendScanResults() = 0;
    virtual bool GetScanOutgoingMessages() = 0;
    virtual qint32 GetPOP3ProxyPort() = 0;
    virtual qint32 GetSMTPProxyPort() = 0;
    virtual void GetPOP3MappedPorts(QStringList& list) = 0;
    virtual void GetSMTPMappedPorts(QStringList& list) = 0;
    virtual void GetEmailClients(QStringList& list) = 0;
};

class IAV2GeneralSettingsInterface : public virtual IInterface
{
public:
    virtual void SetShowTrayIcon(bool value) = 0;
    virtual void SetStartAtBoot(bool value) = 0;
    virtual void SetSaveHistoryToLog(bool value) = 0;
    virtual void SetLogFile(const QString& value) = 0;
    virtual void SetShowDownloadProgress(bool value) = 0;
    virtual bool GetShowTrayIcon() = 0;
    virtual bool GetStartAtBoot() = 0;
    virtual bool GetSaveHistoryToLog() = 0;
    virtual QString GetLogFile() = 0;
    virtual bool GetShowDownloadProgress() = 0;
};

class IAV2UpdatesSettingsInterface : public virtual IInterface
{
public:
    virtual void SetEnabled(bool value) = 0;
    virtual void SetProxyType(TovraUpdatesProxyType value) = 0;
    virtual void SetProxyServer(const QString& value) = 0;
    virtual void SetProxyPort(qint32 value) = 0;
    virtual void SetProxyAuth(bool value) = 0;
    virtual void SetProxyUsername(const QString& value) = 0;
    virtual void SetProxyPassword(const QString& value) = 0;
    virtual void SetInterval(qint32 value) = 0;
    virtual bool GetEnabled() = 0;
    virtual TovraUpdatesProxyType GetProxyType() = 0;
    virtual QString GetProxyServer() = 0;
    virtual qint32 GetProxyPort() = 0;
    virtual bool GetProxyAuth() = 0;
    virtual QString GetProxyUsername() = 0;
    virtual QString GetProxyPassword() = 0;
    virtual qint32 GetInterval() = 0;
};

class IAV2AMSettingsInterface : public virtual IInterface
{
public:
    virtual void SetAMEnabled(bool value) = 0;
    virtual void SetIdleTimeRequired(qint64 minutes) = 0;
    virtual void SetNoRunPeriod(bool value) = 0;
    virtual void SetPeriodStart(TDateTime value) = 0;
    virtual void SetPeriodEnd(TDateTime value) = 0;
    virtual void SetDontRunOnBatteryPower(bool value) = 0;
    virtual void SetDontRunOnFullScreen(bool value) = 0;
    virtual void SetCPUUsage(bool value) = 0;
    virtual void SetCPUUsageThreshold(qint32 value) = 0;
    virtual bool GetAMEnabled() = 0;
    virtual qint64 GetIdleTimeRequired() = 0;
    virtual bool GetNoRunPeriod() = 0;
    virtual TDateTime GetPeriodStart() = 0;
    virtual TDateTime GetPeriodEnd() = 0;
    virtual bool GetDontRunOnBatteryPower() = 0;
    virtual bool GetDontRunOnFullScreen() = 0;
    virtual bool GetCPUUsage() = 0;
    virtual qint32 GetCPUUsageThreshold() = 0;
};

// One server group: its document, its connection and the XML element operations of every group.
class TovraAV2SettingsBase
{
public:
    virtual ~TovraAV2SettingsBase();
    TovraAV2SettingsBase(const TovraAV2SettingsBase&) = delete;
    TovraAV2SettingsBase& operator=(const TovraAV2SettingsBase&) = delete;

    kg::settings::TSettingsGroup Group() const { return fGroup; }
    TOnSettingsChanged OnSettingsChanged;

    // Connects, fetches and parses the group; intf's editor (if any) is attached.
    virtual void Create(IInterface* intf);
    void LoadSettings(IInterface* intf);
    void SaveSettings();
    virtual void LoadDefaults();

    // Parses a whole document into the fields (defaults for what it lacks) without the server;
    // false when the text is not XML with a root element. DocumentXml gives the document after
    // writing every field into it. Both serve the tools and the fuzzer.
    bool LoadFromXml(const QString& xml);
    QString DocumentXml();
    // Why the last put of SaveSettings was refused (SaveSettings itself ignores it); empty after
    // a put that went through.
    QString LastPutError() const { return fLastPutError; }

protected:
    TovraAV2SettingsBase(kg::settings::TSettingsGroup group, TSettingsServerFactory factory);

    virtual IAVSettings& GetServer();
    virtual void Reload();
    // Fields from the root element (missing keys give defaults), then into the editor.
    virtual void ParseFromElement(const pugi::xml_node& root) = 0;
    // Fields into the root element (after pulling them from the editor).
    virtual void WriteToElement(pugi::xml_node root) = 0;
    virtual void AttachEditor(IInterface* intf) = 0;

    // The element operations; readers give the default when the key or attribute is missing.
    // ReadInteger brings a number outside its key's range (FindSettingRange) to the nearest end.
    static QString ReadString(const pugi::xml_node& root, const char* key, const QString& defaultValue);
    static void WriteString(pugi::xml_node root, const char* key, const QString& value);
    static bool ReadBool(const pugi::xml_node& root, const char* key, bool defaultValue);
    static void WriteBool(pugi::xml_node root, const char* key, bool value);
    static qint32 ReadInteger(const pugi::xml_node& root, const char* key, qint32 defaultValue);
    static void WriteInteger(pugi::xml_node root, const char* key, qint32 value);
    static TPriorityActionTypeArray ReadPriorityActions(const pugi::xml_node& root, const char* key);
    static void WritePriorityActions(pugi::xml_node root, const char* key,
                                     const TPriorityActionTypeArray& value);
    static void ReadMalwareTypes(const pugi::xml_node& root, const char* key,
                                 TovraAV2SearchForMalwareListItems& list);
    static void WriteMalwareTypes(pugi::xml_node root, const char* key,
                                  const TovraAV2SearchForMalwareListItems& list);
    // attribute null: the items' texts; else the named attribute of each item.
    static QStringList ReadStringList(const pugi::xml_node& root, const char* key,
                                      const char* attribute = nullptr);
    static void WriteStringList(pugi::xml_node root, const char* key, const QStringList& list,
                                const char* attribute = nullptr);
    // The key's element, appended when missing.
    static pugi::xml_node Element(pugi::xml_node root, const char* key);

private:
    void LoadDocument(const QString& xml);
    pugi::xml_node Root();
    void ServerChanged();

    kg::settings::TSettingsGroup fGroup;
    TSettingsServerFactory fFactory;
    std::unique_ptr<IAVSettings> fServer;
    pugi::xml_document fDocument;
    QString fLastPutError;
};

// Fields the on-demand and on-access groups share.
class TovraAV2ScanSettingsBase : public TovraAV2SettingsBase
{
public:
    TPriorityActionTypeArray FilePriorityActions{patNone, patNone, patNone};
    TPriorityActionTypeArray ArchivePriorityActions{patNone, patNone, patNone};
    bool ScanArchives = true;
    bool ScanPacked = true;
    qint32 ArchiveDepth = 5;
    QStringList ExcludedFolders;
    QStringList IncludedFileExt;
    QStringList ExcludedFiles;
    TovraAV2SearchForMalwareListItems MalwareTypes;
    bool UseHeuristics = false;
    bool DisinfectMacros = true;

protected:
    using TovraAV2SettingsBase::TovraAV2SettingsBase;
};

class TovraAV2OnDemandSettings final : public TovraAV2ScanSettingsBase
{
public:
    explicit TovraAV2OnDemandSettings(TSettingsServerFactory factory = {});

    bool ScanAll() const { return fScanAll; }
    bool IgnoreRemoteTemplates() const { return fIgnoreRemoteTemplates; }

protected:
    void ParseFromElement(const pugi::xml_node& root) override;
    void WriteToElement(pugi::xml_node root) override;
    void AttachEditor(IInterface* intf) override;

private:
    bool fScanAll = false;
    bool fIgnoreRemoteTemplates = true;
    IAV2OnDemandSettingsInterface* fEditor = nullptr;
};

class TovraAV2OnAccessSettings final : public TovraAV2ScanSettingsBase
{
public:
    explicit TovraAV2OnAccessSettings(TSettingsServerFactory factory = {});

    bool Enabled = true;
    QStringList ExcludedFileMasks;
    bool DisplayMessage = true;
    bool ScanHardDrives = true;
    bool ScanFloppyDrives = true;
    bool ScanCDRoms = true;
    bool ScanNetworkDrives = true;

protected:
    void ParseFromElement(const pugi::xml_node& root) override;
    void WriteToElement(pugi::xml_node root) override;
    void AttachEditor(IInterface* intf) override;

private:
    IAV2OnAccessSettingsInterface* fEditor = nullptr;
};

class TovraAV2EmailSettings final : public TovraAV2SettingsBase
{
public:
    explicit TovraAV2EmailSettings(TSettingsServerFactory factory = {});

    bool Enabled = true;
    bool UseHeuristics = true;
    bool AppendScanResults = true;
    bool ScanOutgoingMessages = true;
    qint32 POP3ProxyPort = 7110;
    qint32 SMTPProxyPort = 7025;
    qint32 POP3MappedPortsDefault = 0;
    qint32 SMTPMappedPortsDefault = 0;
    QStringList POP3MappedPorts;
    QStringList SMTPMappedPorts;
    QStringList EmailClients;
    qint32 POP3ProxyDefaultPort() const { return fPOP3ProxyDefaultPort; }
    qint32 SMTPProxyDefaultPort() const { return fSMTPProxyDefaultPort; }

protected:
    void ParseFromElement(const pugi::xml_node& root) override;
    void WriteToElement(pugi::xml_node root) override;
    void AttachEditor(IInterface* intf) override;

private:
    qint32 fPOP3ProxyDefaultPort = 7110;
    qint32 fSMTPProxyDefaultPort = 7025;
    IAV2EmailSettingsInterface* fEditor = nullptr;
};

class TovraAV2GeneralSettings final : public TovraAV2SettingsBase
{
public:
    explicit TovraAV2GeneralSettings(TSettingsServerFactory factory = {});

    bool ShowTrayIcon = true;
    bool StartAtBoot = true;
    bool SaveHistoryToLog = true;
    bool ShowDownloadProgress = true;
    QString LogFile;

protected:
    void ParseFromElement(const pugi::xml_node& root) override;
    void WriteToElement(pugi::xml_node root) override;
    void AttachEditor(IInterface* intf) override;

private:
    IAV2GeneralSettingsInterface* fEditor = nullptr;
};

class TovraAV2UpdatesSettings final : public TovraAV2SettingsBase
{
public:
    explicit TovraAV2UpdatesSettings(TSettingsServerFactory factory = {});

    bool Enabled = true;
    bool ProxyAuth = false;
    TovraUpdatesProxyType ProxyType = uptAutomatic;
    QString ProxyServer;
    QString ProxyUsername;
    QString ProxyPassword;
    qint32 ProxyPort = 0;
    qint32 Interval = 0;

protected:
    void ParseFromElement(const pugi::xml_node& root) override;
    void WriteToElement(pugi::xml_node root) override;
    void AttachEditor(IInterface* intf) override;

private:
    IAV2UpdatesSettingsInterface* fEditor = nullptr;
};

// Background care: a plain object over HKEY_LOCAL_MACHINE "Software\ovra\AutoMend".
class TovraAV2AMSettings final
{
public:
    TovraAV2AMSettings() = default;
    TovraAV2AMSettings(const TovraAV2AMSettings&) = delete;
    TovraAV2AMSettings& operator=(const TovraAV2AMSettings&) = delete;

    bool AMEnabled = true;
    bool NoRunPeriod = false;
    bool DontRunOnBatteryPower = true;
    bool DontRunOnFullScreen = true;
    bool CPUUsage = true;
    qint64 IdleTimeRequired = 20; // minutes
    TDateTime PeriodStart = 0;
    TDateTime PeriodEnd = 0;
    qint32 CPUUsageThreshold = 25;

    void Create(IInterface* intf);
    void LoadSettings(IInterface* intf);
    void SaveSettings();
    void LoadDefaults();

private:
    void Load();
    void PushToEditor();
    IAV2AMSettingsInterface* fEditor = nullptr;
};

// The six groups, created, saved, loaded and reset together in the order on-demand, on-access,
// e-mail, general, updates, background care.
class TovraAV2SettingsTool final
{
public:
    explicit TovraAV2SettingsTool(TSettingsServerFactory factory = {});
    ~TovraAV2SettingsTool();
    TovraAV2SettingsTool(const TovraAV2SettingsTool&) = delete;
    TovraAV2SettingsTool& operator=(const TovraAV2SettingsTool&) = delete;

    void Create(IInterface* intf);
    void SaveSettings();
    void LoadSettings(IInterface* intf);
    void RestoreDefaults();

    TovraAV2OnDemandSettings& OnDemandSettings() { return fOnDemand; }
    TovraAV2OnAccessSettings& OnAccessSettings() { return fOnAccess; }
    TovraAV2EmailSettings& EmailSettings() { return fEmail; }
    TovraAV2GeneralSettings& GeneralSettings() { return fGeneral; }
    TovraAV2UpdatesSettings& UpdatesSettings() { return fUpdates; }
    TovraAV2AMSettings& AMSettings() { return fAM; }

private:
    TovraAV2OnDemandSettings fOnDemand;
    TovraAV2OnAccessSettings fOnAccess;
    TovraAV2EmailSettings fEmail;
    TovraAV2GeneralSettings fGeneral;
    TovraAV2UpdatesSettings fUpdates;
    TovraAV2AMSettings fAM;
};
