#pragma once

#include "foundation/ovraDateTime.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QIODevice;

// The update catalogue: the in-memory form of one update manifest.
//
//   TovraUpdatesFound ──owns──> TovraUpdateItem ──owns──> SubEntries (a TovraUpdatesFound)
//          ^                          │                          │
//          └──── ParentUpdate ────────┴──── (non-owning) ────────┘
//
// The list is keyed by text ("Name=BuildNodeName" for format-2 entries, "Name" for format-3
// ones); keys compare without case. Reading and writing the manifest live in webupdateXML.cpp,
// the availability check in CheckUpdateItem below.

enum TovraUpdateCheckMethod : quint8
{
    upcm_ByFileVer,
    upcm_ByFileMD5,
    upcm_ByFileDate,
    upcm_Dispatch,
};

enum TovraFileLocationMethod : quint8
{
    upfl_Registry,
    upfl_AppPath,
    upfl_DynPath,
    upfl_CommonDynPath,
    upfl_LibPath,
    upfl_ParsePath,
    upfl_None,
};

enum TovraVersionMatchesWhen : quint8
{
    vmw_Default,
    vmw_Same,
    vmw_Different,
    vmw_Bigger,
    vmw_Lower,
};

enum TovraOSBrand : quint8
{
    osb_All,
    osb_NT,
    osb_9x,
};

namespace kg::webupdate {

// The Windows versions a manifest names, in their stored order. This is the finer list the
// manifests have always used, not the foundation's classification codes.
enum class TWindowsVersion : quint8
{
    wvUnknown,
    wvWin95,
    wvWin95OSR2,
    wvWin98,
    wvWin98SE,
    wvWinME,
    wvWinNT31,
    wvWinNT35,
    wvWinNT351,
    wvWinNT4,
    wvWin2000,
    wvWinXP,
    wvWin2003,
    wvWinXP64,
    wvWin2003R2,
    wvWinVista,
    wvWinServer2008,
    wvWin7,
    wvWinServer2008R2,
    wvWin8,
    // A manifest name that is no member: above every member, so as a lower bound it excludes the
    // entry everywhere and as an upper bound it limits nothing.
    wvUnrecognised = 255,
};

} // namespace kg::webupdate

using TCatalogueWindowsVersion = kg::webupdate::TWindowsVersion;

// "wvWin8" for a member, empty for wvUnrecognised.
QString CatalogueWindowsVersionName(TCatalogueWindowsVersion version);
// A manifest's Windows version name, with or without its "wv" prefix, any case; wvUnrecognised
// for a name that is no member. The text must not be empty.
TCatalogueWindowsVersion CatalogueWindowsVersionFromName(const QString& name);

// A manifest that cannot be read at all (not well-formed, too large, unreadable).
class EUpdateManifestError : public std::runtime_error
{
public:
    explicit EUpdateManifestError(const QString& message);
    QString Message() const;
};

class TovraUpdatesFound;
class IUpdateEnvironment;

class TovraUpdateItem final
{
public:
    TovraUpdateItem();
    ~TovraUpdateItem();
    TovraUpdateItem(const TovraUpdateItem&) = delete;
    TovraUpdateItem& operator=(const TovraUpdateItem&) = delete;

    // Copies every field, the components and a deep copy of the sub-list; the copied
    // sub-entries get this item as parent. ParentUpdate is not copied.
    void Assign(const TovraUpdateItem& source);

    const QString& ProductName() const { return F.ProductName; }
    void SetProductName(const QString& value) { F.ProductName = value; }
    const QString& InternalName() const { return F.InternalName; }
    void SetInternalName(const QString& value) { F.InternalName = value; }
    const QString& UpdateDescription() const { return F.UpdateDescription; }
    void SetUpdateDescription(const QString& value) { F.UpdateDescription = value; }
    const QStringList& UpdateComponents() const { return F.UpdateComponents; }
    void SetUpdateComponents(const QStringList& value) { F.UpdateComponents = value; }
    TDateTime UpdateIssueDate() const { return F.UpdateIssueDate; }
    void SetUpdateIssueDate(TDateTime value) { F.UpdateIssueDate = value; }
    bool IsForWebUpdate3() const { return F.IsForWebUpdate3; }
    void SetIsForWebUpdate3(bool value) { F.IsForWebUpdate3 = value; }
    bool IsBrandFile() const { return F.IsBrandFile; }
    void SetIsBrandFile(bool value) { F.IsBrandFile = value; }
    qint32 UpdateVersion() const { return F.UpdateVersion; }
    void SetUpdateVersion(qint32 value) { F.UpdateVersion = value; }
    const QString& UpdateVersionString() const { return F.UpdateVersionString; }
    void SetUpdateVersionString(const QString& value) { F.UpdateVersionString = value; }
    const QString& UpdateVersionDisplay() const { return F.UpdateVersionDisplay; }
    void SetUpdateVersionDisplay(const QString& value) { F.UpdateVersionDisplay = value; }
    qint32 MinProductVersion() const { return F.MinProductVersion; }
    void SetMinProductVersion(qint32 value) { F.MinProductVersion = value; }
    qint32 MaxProductVersion() const { return F.MaxProductVersion; }
    void SetMaxProductVersion(qint32 value) { F.MaxProductVersion = value; }
    TovraOSBrand OSBrand() const { return F.OSBrand; }
    void SetOSBrand(TovraOSBrand value) { F.OSBrand = value; }
    TCatalogueWindowsVersion MinWindowsVersion() const { return F.MinWindowsVersion; }
    void SetMinWindowsVersion(TCatalogueWindowsVersion value) { F.MinWindowsVersion = value; }
    TCatalogueWindowsVersion MaxWindowsVersion() const { return F.MaxWindowsVersion; }
    void SetMaxWindowsVersion(TCatalogueWindowsVersion value) { F.MaxWindowsVersion = value; }
    const QString& MajorUpdateMinMinorVersion() const { return F.MajorUpdateMinMinorVersion; }
    void SetMajorUpdateMinMinorVersion(const QString& value) { F.MajorUpdateMinMinorVersion = value; }
    const QString& MajorUpdateVersionString() const { return F.MajorUpdateVersionString; }
    void SetMajorUpdateVersionString(const QString& value) { F.MajorUpdateVersionString = value; }
    const QString& MajorUpdateVersionDisplay() const { return F.MajorUpdateVersionDisplay; }
    void SetMajorUpdateVersionDisplay(const QString& value) { F.MajorUpdateVersionDisplay = value; }
    qint32 MajorUpdateVersion() const { return F.MajorUpdateVersion; }
    void SetMajorUpdateVersion(qint32 value) { F.MajorUpdateVersion = value; }
    const QString& MajorUpdateControlFileURL() const { return F.MajorUpdateControlFileURL; }
    void SetMajorUpdateControlFileURL(const QString& value) { F.MajorUpdateControlFileURL = value; }
    const QString& MajorUpdateInstallHintURL() const { return F.MajorUpdateInstallHintURL; }
    void SetMajorUpdateInstallHintURL(const QString& value) { F.MajorUpdateInstallHintURL = value; }
    const QString& UpdateDownloadName() const { return F.UpdateDownloadName; }
    void SetUpdateDownloadName(const QString& value) { F.UpdateDownloadName = value; }
    const QString& UpdateDownloadURL() const { return F.UpdateDownloadURL; }
    void SetUpdateDownloadURL(const QString& value) { F.UpdateDownloadURL = value; }
    const QString& UpdateDownloadURLProtected() const { return F.UpdateDownloadURLProtected; }
    void SetUpdateDownloadURLProtected(const QString& value) { F.UpdateDownloadURLProtected = value; }
    qint32 UpdateDownloadSize() const { return F.UpdateDownloadSize; }
    void SetUpdateDownloadSize(qint32 value) { F.UpdateDownloadSize = value; }
    const QString& UpdateFileMD5() const { return F.UpdateFileMD5; }
    void SetUpdateFileMD5(const QString& value) { F.UpdateFileMD5 = value; }
    const QString& UpdateFileSHA1() const { return F.UpdateFileSHA1; }
    void SetUpdateFileSHA1(const QString& value) { F.UpdateFileSHA1 = value; }
    // 64 hexadecimal digits; the digest a signed manifest vouches for (MD5 and SHA-1 are kept
    // for older manifests but are not trusted alone).
    const QString& UpdateFileSHA256() const { return F.UpdateFileSHA256; }
    void SetUpdateFileSHA256(const QString& value) { F.UpdateFileSHA256 = value; }
    bool IsInstallerEXE() const { return F.IsInstallerEXE; }
    void SetIsInstallerEXE(bool value) { F.IsInstallerEXE = value; }
    const QString& UpdateLaunchParams() const { return F.UpdateLaunchParams; }
    void SetUpdateLaunchParams(const QString& value) { F.UpdateLaunchParams = value; }
    const QString& UpdateLaunchParamsSilent() const { return F.UpdateLaunchParamsSilent; }
    void SetUpdateLaunchParamsSilent(const QString& value) { F.UpdateLaunchParamsSilent = value; }
    bool UpdateRecommendedSilent() const { return F.UpdateRecommendedSilent; }
    void SetUpdateRecommendedSilent(bool value) { F.UpdateRecommendedSilent = value; }
    qint32 UpdateSetupSuccessExitCode() const { return F.UpdateSetupSuccessExitCode; }
    void SetUpdateSetupSuccessExitCode(qint32 value) { F.UpdateSetupSuccessExitCode = value; }
    qint32 UpdateRebootExitCode() const { return F.UpdateRebootExitCode; }
    void SetUpdateRebootExitCode(qint32 value) { F.UpdateRebootExitCode = value; }
    const QString& UpdateExternalLaunchEngine() const { return F.UpdateExternalLaunchEngine; }
    void SetUpdateExternalLaunchEngine(const QString& value) { F.UpdateExternalLaunchEngine = value; }
    bool SupplyProcessName() const { return F.SupplyProcessName; }
    void SetSupplyProcessName(bool value) { F.SupplyProcessName = value; }
    bool RemoveAfterInstall() const { return F.RemoveAfterInstall; }
    void SetRemoveAfterInstall(bool value) { F.RemoveAfterInstall = value; }
    TovraUpdateCheckMethod UpdateCheckMethod() const { return F.UpdateCheckMethod; }
    void SetUpdateCheckMethod(TovraUpdateCheckMethod value) { F.UpdateCheckMethod = value; }
    TovraFileLocationMethod FileLocationMethod() const { return F.FileLocationMethod; }
    void SetFileLocationMethod(TovraFileLocationMethod value) { F.FileLocationMethod = value; }
    TovraVersionMatchesWhen UpdateVersionMatchesWhen() const { return F.UpdateVersionMatchesWhen; }
    void SetUpdateVersionMatchesWhen(TovraVersionMatchesWhen value) { F.UpdateVersionMatchesWhen = value; }
    const QString& LocalFilePath() const { return F.LocalFilePath; }
    void SetLocalFilePath(const QString& value) { F.LocalFilePath = value; }
    const QString& LocalRegistryKey() const { return F.LocalRegistryKey; }
    void SetLocalRegistryKey(const QString& value) { F.LocalRegistryKey = value; }
    const QString& LocalRegistryValue() const { return F.LocalRegistryValue; }
    void SetLocalRegistryValue(const QString& value) { F.LocalRegistryValue = value; }
    const QString& AppMainEXE() const { return F.AppMainEXE; }
    void SetAppMainEXE(const QString& value) { F.AppMainEXE = value; }
    const QString& LocalAppFileName() const { return F.LocalAppFileName; }
    void SetLocalAppFileName(const QString& value) { F.LocalAppFileName = value; }
    bool CompareFileDateOnly() const { return F.CompareFileDateOnly; }
    void SetCompareFileDateOnly(bool value) { F.CompareFileDateOnly = value; }
    const QString& UpdateDispatchProgID() const { return F.UpdateDispatchProgID; }
    void SetUpdateDispatchProgID(const QString& value) { F.UpdateDispatchProgID = value; }
    const QString& UpdateDispatchPropName() const { return F.UpdateDispatchPropName; }
    void SetUpdateDispatchPropName(const QString& value) { F.UpdateDispatchPropName = value; }
    bool FullAntivirusDefinitions() const { return F.FullAntivirusDefinitions; }
    void SetFullAntivirusDefinitions(bool value) { F.FullAntivirusDefinitions = value; }
    bool Updated() const { return F.Updated; }
    void SetUpdated(bool value) { F.Updated = value; }
    bool SortSubEntries() const { return F.SortSubEntries; }
    void SetSortSubEntries(bool value) { F.SortSubEntries = value; }
    bool StopWhenSubUpdateFound() const { return F.StopWhenSubUpdateFound; }
    void SetStopWhenSubUpdateFound(bool value) { F.StopWhenSubUpdateFound = value; }

    // Setting true also makes every parent available; false leaves the parents alone.
    bool Available() const { return FAvailable; }
    void SetAvailable(bool value);
    // Setting true also flags the parent (one level).
    bool RebootRequired() const { return FRebootRequired; }
    void SetRebootRequired(bool value);
    // Setting it also records the same path on every parent.
    const QString& DownloadedUpdateFile() const { return FDownloadedUpdateFile; }
    void SetDownloadedUpdateFile(const QString& value);

    // UpdateVersionString lower than MajorUpdateMinMinorVersion (both non-empty). Raises
    // EConvertError when one of them is not a version text.
    bool MajorUpdateAvailable() const;

    TovraUpdatesFound& SubEntries() { return *FSubEntries; }
    const TovraUpdatesFound& SubEntries() const { return *FSubEntries; }
    bool HasSubEntries() const;
    TovraUpdateItem* ParentUpdate() const { return FParentUpdate; }
    void SetParentUpdate(TovraUpdateItem* value) { FParentUpdate = value; }
    // 1/0 without sub-entries, else the number of available sub-entries.
    int AvailableUpdatesCount() const;

private:
    struct TFields
    {
        QString ProductName;
        QString InternalName;
        QString UpdateDescription;
        QStringList UpdateComponents;
        TDateTime UpdateIssueDate = 0;
        bool IsForWebUpdate3 = true;
        bool IsBrandFile = false;
        qint32 UpdateVersion = -1;
        QString UpdateVersionString;
        QString UpdateVersionDisplay;
        qint32 MinProductVersion = 0;
        qint32 MaxProductVersion = 2147483647;
        TovraOSBrand OSBrand = osb_All;
        TCatalogueWindowsVersion MinWindowsVersion = TCatalogueWindowsVersion::wvUnknown;
        TCatalogueWindowsVersion MaxWindowsVersion = TCatalogueWindowsVersion::wvUnknown;
        QString MajorUpdateMinMinorVersion;
        QString MajorUpdateVersionString;
        QString MajorUpdateVersionDisplay;
        qint32 MajorUpdateVersion = -1;
        QString MajorUpdateControlFileURL;
        QString MajorUpdateInstallHintURL;
        QString UpdateDownloadName;
        QString UpdateDownloadURL;
        QString UpdateDownloadURLProtected;
        qint32 UpdateDownloadSize = -1;
        QString UpdateFileMD5;
        QString UpdateFileSHA1;
        QString UpdateFileSHA256;
        bool IsInstallerEXE = true;
        QString UpdateLaunchParams;
        QString UpdateLaunchParamsSilent;
        bool UpdateRecommendedSilent = false;
        qint32 UpdateSetupSuccessExitCode = 0;
        qint32 UpdateRebootExitCode = 33;
        QString UpdateExternalLaunchEngine;
        bool SupplyProcessName = true;
        bool RemoveAfterInstall = false;
        TovraUpdateCheckMethod UpdateCheckMethod = upcm_ByFileVer;
        TovraFileLocationMethod FileLocationMethod = upfl_Registry;
        TovraVersionMatchesWhen UpdateVersionMatchesWhen = vmw_Default;
        QString LocalFilePath;
        QString LocalRegistryKey;
        QString LocalRegistryValue;
        QString AppMainEXE;
        QString LocalAppFileName;
        bool CompareFileDateOnly = false;
        QString UpdateDispatchProgID;
        QString UpdateDispatchPropName;
        bool FullAntivirusDefinitions = false;
        bool Updated = false;
        bool SortSubEntries = true;
        bool StopWhenSubUpdateFound = false;
    };

    TFields F;
    bool FAvailable = false;
    bool FRebootRequired = false;
    QString FDownloadedUpdateFile;
    std::unique_ptr<TovraUpdatesFound> FSubEntries;
    TovraUpdateItem* FParentUpdate = nullptr;
};

class TovraUpdatesFound final
{
public:
    explicit TovraUpdatesFound(qint32 aInstalledProductVersion = 0);
    ~TovraUpdatesFound();
    TovraUpdatesFound(const TovraUpdatesFound&) = delete;
    TovraUpdatesFound& operator=(const TovraUpdatesFound&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    const QString& Strings(int index) const;
    TovraUpdateItem* Objects(int index) const;

    // Appends a fresh item under the key and returns its index. A key already present (compared
    // without case) is not added again: the existing index is returned, except while loading for
    // editing, where duplicates are kept.
    int Add(const QString& key);
    int Add(const QString& key, TovraUpdateItem* aParentUpdate);
    // As Add, storing a copy of the given item; the caller keeps its object. The copy has no
    // parent: it belongs to this list, not to the list its source came from.
    int AddObject(const QString& key, const TovraUpdateItem& item);
    void InsertObject(int index, const QString& key, const TovraUpdateItem& item);
    void Delete(int index);
    void Clear();
    // Index of the key (no case), or -1.
    int IndexOf(const QString& key) const;
    // Index of the first key whose part before "=" is the name (no case), or -1.
    int IndexOfName(const QString& name) const;

    void Assign(const TovraUpdatesFound& source);
    void RemoveNonUpdates();
    int FindFirstAvailable() const;
    void Sort();

    // Clear, read the manifest, sort. EUpdateManifestError when the document cannot be read;
    // the list is empty then.
    void LoadFromXML(const QString& fileName);
    void LoadFromStream(QIODevice& stream);
    // The same from bytes already in memory.
    void LoadFromBytes(const QByteArray& document);
    // LoadFromXML with every filter and the path macro expansion off.
    void LoadFromXMLForEditing(const QString& fileName);
    // LoadFromBytes with every filter and the path macro expansion off.
    void LoadFromBytesForEditing(const QByteArray& document);
    // EUpdateManifestError when the file cannot be written.
    void SaveToXML(const QString& fileName, bool AIndentNodes = true) const;
    QByteArray SaveToBytes(bool AIndentNodes = true) const;

    qint32 InstalledProductVersion() const { return FInstalledProductVersion; }
    // Also sets it on every item's sub-list, recursively.
    void SetInstalledProductVersion(qint32 value);
    const QString& WebUpdateVersion() const { return FWebUpdateVersion; }
    void SetWebUpdateVersion(const QString& value) { FWebUpdateVersion = value; }
    bool KeepVersionNodesOnly() const { return FKeepVersionNodesOnly; }
    void SetKeepVersionNodesOnly(bool value) { FKeepVersionNodesOnly = value; }
    bool EditorMode() const { return FEditorMode; }
    // Entries of the last manifest read that were left out because they cannot be used, each as
    // "<name>: <reason>" (sub-entries included, in document order).
    QStringList DroppedEntries() const { return FDroppedEntries; }
    void AddDroppedEntry(const QString& text) { FDroppedEntries.append(text); }
    // The machine the reader filters against and the writer's macros; null: the default.
    void SetEnvironment(const IUpdateEnvironment* value) { FEnvironment = value; }
    const IUpdateEnvironment& Environment() const;

    bool AnyUpdateAvailable() const;
    // Raises EConvertError like TovraUpdateItem::MajorUpdateAvailable.
    bool AnyMajorUpdateAvailable() const;
    bool AnyUpdateRebootRequired() const;
    bool AnyUpdateFailed() const;
    int AvailableUpdatesCount() const;
    int AvailableUpdatesCountWithSubEntries() const;
    int UpdatedUpdatesCount() const;
    int UpdatedUpdatesCountWithSubEntries() const;

private:
    friend class TManifestReader;
    void SetEditorMode(bool value) { FEditorMode = value; }
    int AppendItem(const QString& key, std::unique_ptr<TovraUpdateItem> item);
    void IndexKey(const QString& key, int delta);
    void RebuildKeyIndex();
    bool HasName(const QString& name) const;

    std::vector<std::pair<QString, std::unique_ptr<TovraUpdateItem>>> FItems;
    // Case-folded keys and key name parts with their counts, so that the duplicate tests of a
    // large manifest stay linear.
    QHash<QString, int> FKeyCounts;
    QHash<QString, int> FNameCounts;
    const IUpdateEnvironment* FEnvironment = nullptr;
    qint32 FInstalledProductVersion = 0;
    QString FWebUpdateVersion = QStringLiteral("2");
    bool FKeepVersionNodesOnly = true;
    bool FEditorMode = false;
    QStringList FDroppedEntries;
};

// Items compare as the catalogue sorts them: <0, 0 or >0.
int CompareUpdateItems(const TovraUpdateItem& a, const TovraUpdateItem& b);

// The path macros of the manifest, in the order they are expanded and written back.
enum TovraPathMacro : quint8
{
    pm_ProgramFiles,
    pm_System,
    pm_Windows,
    pm_MyDocuments,
    pm_ApplicationData,
    pm_CommonFiles,
    pm_Startup,
    pm_CommonStartup,
    pm_CommonApplicationData,
    pm_Desktop,
    pm_WindowsTemp,
};
constexpr int kPathMacroCount = pm_WindowsTemp + 1;
// "%ProgramFiles%" ... "%WindowsTemp%".
QString PathMacroText(TovraPathMacro macro);

// What the catalogue asks of the machine: the OS facts its filters use and the folders its
// locations and path macros stand for. Tests pass their own; DefaultUpdateEnvironment() answers
// from the platform and the foundation.
class IUpdateEnvironment
{
public:
    virtual ~IUpdateEnvironment() = default;
    virtual TCatalogueWindowsVersion WindowsVersion() const = 0;
    virtual bool IsWindowsNTFamily() const = 0;
    // The base folder of upfl_AppPath, upfl_DynPath, upfl_CommonDynPath or upfl_LibPath with a
    // trailing "/"; empty for the other methods.
    virtual QString LocationFolder(TovraFileLocationMethod method) const = 0;
    // The folder a path macro stands for, without trailing separator; empty when unknown.
    virtual QString MacroFolder(TovraPathMacro macro) const = 0;
};

const IUpdateEnvironment& DefaultUpdateEnvironment();

// Replaces the first occurrence of each macro (no case) by its folder, in macro order.
QString ExpandPathMacros(const QString& text, const IUpdateEnvironment& environment);
// The reverse: the first occurrence of each folder (no case) becomes its macro.
QString CollapsePathMacros(const QString& text, const IUpdateEnvironment& environment);

class IDispatchPropertyReader;

// What the availability check needs besides the item: the controller's product code and brand
// (as the controller keeps them, in braces), the machine and the automation objects.
struct TUpdateCheckContext
{
    QString ProductCode;
    QString ProductBrand;
    const IUpdateEnvironment* Environment = nullptr; // null: DefaultUpdateEnvironment()
    IDispatchPropertyReader* Dispatch = nullptr;     // null: no automation object can be reached
};

// Decides whether the item applies and is newer than the installed copy, sets its Available
// (a true value reaches the parents) and LocalAppFileName, and returns Available. An empty
// currentVersion means none was given. Missing files, keys and unreadable versions never raise;
// a version text that is not one raises EConvertError (the dispatch relation excepted).
bool CheckUpdateItem(TovraUpdateItem& item, const QString& currentVersion,
                     const TUpdateCheckContext& context);
