/*
 * Models the entries of an update manifest and decides which of them are available.
 * TovraUpdateItem holds one entry, its flags and its own list of sub-entries; TovraUpdatesFound is
 * the ordered, keyed list used both for the top level and for those sub-entries. The list keeps
 * case-folded counts of its keys and of each key's name part before '=', so lookups fail fast and
 * duplicates are refused outside editor mode. Setting availability, reboot or the downloaded file
 * on a sub-entry is passed on to its parent. CheckUpdateItem settles one item by a given version,
 * by the local file's version, date or MD5 digest, or by a dispatch property, locating that file
 * through the registry, a known folder or a literal path, with %...% macros handled through an
 * IUpdateEnvironment.
 */
#include "webupdate/ovraUpdateInfo.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraSystemInfo.h"
#include "platform/Locations.h"
#include "platform/OsFacts.h"
#include "webupdate/ovraDispatchProperty.h"
#include "webupdate/ovraFileVersion.h"
#include "webupdate/ovraVersionCompare.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Windows version names

namespace {

// Indexed by the ordinal of TCatalogueWindowsVersion, so the order here must follow the enum's
// order. Every name starts with the two-letter "wv" prefix that the lookup below skips.
const char* const kWindowsVersionNames[] = {
    "wvUnknown",  "wvWin95",         "wvWin95OSR2", "wvWin98",           "wvWin98SE",
    "wvWinME",    "wvWinNT31",       "wvWinNT35",   "wvWinNT351",        "wvWinNT4",
    "wvWin2000",  "wvWinXP",         "wvWin2003",   "wvWinXP64",         "wvWin2003R2",
    "wvWinVista", "wvWinServer2008", "wvWin7",      "wvWinServer2008R2", "wvWin8",
};
// Table size (20 names), used both as the bound for name lookups and as the limit of the reverse
// search.
constexpr int kWindowsVersionCount = sizeof(kWindowsVersionNames) / sizeof(kWindowsVersionNames[0]);

} // namespace

QString CatalogueWindowsVersionName(TCatalogueWindowsVersion version)
{
    const int ordinal = static_cast<int>(version);
    // Ordinals past the table, such as any enum value beyond the listed names, give an empty text
    // rather than reading past the array.
    return ordinal < kWindowsVersionCount ? QString::fromLatin1(kWindowsVersionNames[ordinal]) : QString();
}

// Accepts the name with or without its prefix, case-insensitively: "Win7", "wvwin7" and "WVWIN7"
// all give wvWin7, and "Unknown" gives wvUnknown. The prefix test looks for "wv" anywhere in the
// text, not only at its start.
TCatalogueWindowsVersion CatalogueWindowsVersionFromName(const QString& name)
{
    // A name without the prefix is compared with the table's names past their "wv" instead of
    // being copied with the prefix put in front: this runs for every entry of a manifest.
    const bool prefixed = name.contains(QLatin1String("wv"), Qt::CaseInsensitive);
    for (int i = 0; i < kWindowsVersionCount; ++i) {
        // Skipping two characters turns "wvWin7" into "Win7" for unprefixed input.
        const char* const candidate = kWindowsVersionNames[i] + (prefixed ? 0 : 2);
        // Case is folded unit by unit against Latin-1, so texts of different lengths never match.
        if (name.size() != static_cast<qsizetype>(std::strlen(candidate)))
            continue;
        if (name.compare(QLatin1String(candidate), Qt::CaseInsensitive) == 0)
            return static_cast<TCatalogueWindowsVersion>(i);
    }
    // Any text matching no table entry, including an empty one, ends here.
    return TCatalogueWindowsVersion::wvUnrecognised;
}

// The message is kept as UTF-8 inside std::runtime_error and turned back into a QString by
// Message().
EUpdateManifestError::EUpdateManifestError(const QString& message) : std::runtime_error(message.toStdString())
{
}

QString EUpdateManifestError::Message() const
{
    return QString::fromStdString(what());
}

// ---------------------------------------------------------------------------------------------
// TovraUpdateItem

TovraUpdateItem::TovraUpdateItem() : FSubEntries(std::make_unique<TovraUpdatesFound>()) {}

TovraUpdateItem::~TovraUpdateItem() = default;

// Copies the fields, the flags and a deep copy of the sub-entries, but not the parent link, which
// stays as it was on this item. The copied sub-entries are then re-parented to this item so that
// their upward propagation reaches the copy and not the source.
void TovraUpdateItem::Assign(const TovraUpdateItem& source)
{
    if (&source == this)
        return;
    // The format flag travels with the copy: a copied format-2 entry must still be written back
    // as one.
    F = source.F;
    FAvailable = source.FAvailable;
    FRebootRequired = source.FRebootRequired;
    FDownloadedUpdateFile = source.FDownloadedUpdateFile;
    // The copied sub-entries still point to the source as their parent until the loop below runs.
    FSubEntries->Assign(*source.FSubEntries);
    for (int i = 0; i < FSubEntries->Count(); ++i)
        FSubEntries->Objects(i)->SetParentUpdate(this);
}

void TovraUpdateItem::SetAvailable(bool value)
{
    // Only a true value is passed on: a parent becomes available as soon as any sub-entry does,
    // and it walks up through every ancestor because the parent's SetAvailable is called. Clearing
    // a sub-entry never clears its parent.
    FAvailable = value;
    if (value && FParentUpdate)
        FParentUpdate->SetAvailable(true);
}

void TovraUpdateItem::SetRebootRequired(bool value)
{
    FRebootRequired = value;
    if (value && FParentUpdate)
        FParentUpdate->FRebootRequired = true;
}

void TovraUpdateItem::SetDownloadedUpdateFile(const QString& value)
{
    FDownloadedUpdateFile = value;
    if (FParentUpdate)
        FParentUpdate->SetDownloadedUpdateFile(value);
}

bool TovraUpdateItem::MajorUpdateAvailable() const
{
    // Both versions must be present; for example an update version "5.2" against a minimum of
    // "6.0" compares below zero and counts as major.
    return !F.UpdateVersionString.isEmpty() && !F.MajorUpdateMinMinorVersion.isEmpty() &&
           CompareVersionStrings(F.UpdateVersionString, F.MajorUpdateMinMinorVersion) < 0;
}

bool TovraUpdateItem::HasSubEntries() const
{
    return FSubEntries->Count() > 0;
}

// A leaf counts its own flag as 0 or 1; an item with sub-entries counts its available sub-entries
// and ignores its own flag.
int TovraUpdateItem::AvailableUpdatesCount() const
{
    if (!HasSubEntries())
        return FAvailable ? 1 : 0;
    int count = 0;
    for (int i = 0; i < FSubEntries->Count(); ++i)
        count += FSubEntries->Objects(i)->Available() ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------------------------------------
// TovraUpdatesFound

TovraUpdatesFound::TovraUpdatesFound(qint32 aInstalledProductVersion)
    : FInstalledProductVersion(aInstalledProductVersion)
{
}

TovraUpdatesFound::~TovraUpdatesFound() = default;

const QString& TovraUpdatesFound::Strings(int index) const
{
    // at() throws std::out_of_range for an index outside the list instead of reading past it.
    return FItems.at(static_cast<size_t>(index)).first;
}

TovraUpdateItem* TovraUpdatesFound::Objects(int index) const
{
    // Non-owning pointer; it stays valid until the entry is deleted, the list is cleared or
    // assigned over.
    return FItems.at(static_cast<size_t>(index)).second.get();
}

namespace {

QString NamePart(const QString& key)
{
    // For "Setup=2" the name part is "Setup"; a key without '=' has no name part and gives an
    // empty text.
    const int eq = key.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : key.left(eq);
}

} // namespace

// Keeps reference counts rather than sets, because editor mode admits duplicate keys: removing one
// of two equal keys must leave the key indexed. Counts that fall to zero or below are erased, so
// contains() means at least one live key.
void TovraUpdatesFound::IndexKey(const QString& key, int delta)
{
    auto bump = [delta](QHash<QString, int>& counts, const QString& folded) {
        int& count = counts[folded];
        count += delta;
        if (count <= 0)
            counts.remove(folded);
    };
    bump(FKeyCounts, key.toCaseFolded());
    // Keys without '=' are never counted as names, so IndexOfName and HasName cannot find them.
    if (key.contains(QLatin1Char('=')))
        bump(FNameCounts, NamePart(key).toCaseFolded());
}

// Used after wholesale changes to FItems (Assign copies items without going through IndexKey).
void TovraUpdatesFound::RebuildKeyIndex()
{
    FKeyCounts.clear();
    FNameCounts.clear();
    for (const auto& entry : FItems)
        IndexKey(entry.first, 1);
}

bool TovraUpdatesFound::HasName(const QString& name) const
{
    return FNameCounts.contains(name.toCaseFolded());
}

const IUpdateEnvironment& TovraUpdatesFound::Environment() const
{
    // Without an environment set on the list, the shared machine environment is used.
    return FEnvironment ? *FEnvironment : DefaultUpdateEnvironment();
}

// Outside editor mode a key already present, compared case-insensitively, is not added: the index
// of the existing entry is returned and the new item is destroyed with its unique_ptr.
int TovraUpdatesFound::AppendItem(const QString& key, std::unique_ptr<TovraUpdateItem> item)
{
    if (!FEditorMode && FKeyCounts.contains(key.toCaseFolded()))
        return IndexOf(key);
    // New entries take the list's installed product version into their own sub-entry list.
    item->SubEntries().SetInstalledProductVersion(FInstalledProductVersion);
    FItems.emplace_back(key, std::move(item));
    IndexKey(key, 1);
    return Count() - 1;
}

int TovraUpdatesFound::Add(const QString& key)
{
    return AppendItem(key, std::make_unique<TovraUpdateItem>());
}

int TovraUpdatesFound::Add(const QString& key, TovraUpdateItem* aParentUpdate)
{
    auto item = std::make_unique<TovraUpdateItem>();
    TovraUpdateItem* raw = item.get();
    const int before = Count();
    const int index = AppendItem(key, std::move(item));
    // Comparing counts tells whether the item was really appended; when a duplicate was refused,
    // the existing entry keeps its own parent.
    if (Count() > before)
        raw->SetParentUpdate(aParentUpdate);
    return index;
}

int TovraUpdatesFound::AddObject(const QString& key, const TovraUpdateItem& item)
{
    auto copy = std::make_unique<TovraUpdateItem>();
    copy->Assign(item);
    return AppendItem(key, std::move(copy));
}

// A refused duplicate is dropped silently, with no index returned.
void TovraUpdatesFound::InsertObject(int index, const QString& key, const TovraUpdateItem& item)
{
    if (!FEditorMode && FKeyCounts.contains(key.toCaseFolded()))
        return;
    // Out-of-range positions are pulled into range: with two entries, -3 inserts at the front and
    // 99 appends at position 2.
    index = std::clamp(index, 0, Count());
    auto copy = std::make_unique<TovraUpdateItem>();
    copy->Assign(item);
    copy->SubEntries().SetInstalledProductVersion(FInstalledProductVersion);
    FItems.insert(FItems.begin() + index, std::make_pair(key, std::move(copy)));
    IndexKey(key, 1);
}

void TovraUpdatesFound::Delete(int index)
{
    if (index < 0 || index >= Count())
        return;
    // The index must be updated while the key is still reachable, before the erase frees the pair.
    IndexKey(FItems[static_cast<size_t>(index)].first, -1);
    FItems.erase(FItems.begin() + index);
}

void TovraUpdatesFound::Clear()
{
    FItems.clear();
    FKeyCounts.clear();
    FNameCounts.clear();
    // Unlike Delete, clearing also forgets the dropped-entry record.
    FDroppedEntries.clear();
}

int TovraUpdatesFound::IndexOf(const QString& key) const
{
    // The hash check answers a miss without scanning; a hit scans because the counts hold no
    // positions, and with duplicates the first match wins.
    if (!FKeyCounts.contains(key.toCaseFolded()))
        return -1;
    const QString folded = key.toCaseFolded();
    for (int i = 0; i < Count(); ++i) {
        if (FItems[static_cast<size_t>(i)].first.toCaseFolded() == folded)
            return i;
    }
    return -1;
}

int TovraUpdatesFound::IndexOfName(const QString& name) const
{
    // For "Setup", a key "setup=2" matches; only the part before the first '=' is compared.
    if (!HasName(name))
        return -1;
    const QString folded = name.toCaseFolded();
    for (int i = 0; i < Count(); ++i) {
        const QString& key = FItems[static_cast<size_t>(i)].first;
        if (key.contains(QLatin1Char('=')) && NamePart(key).toCaseFolded() == folded)
            return i;
    }
    return -1;
}

void TovraUpdatesFound::Assign(const TovraUpdatesFound& source)
{
    if (&source == this)
        return;
    // The editor-mode flag and the environment of this list are kept, not copied from the source.
    FInstalledProductVersion = source.FInstalledProductVersion;
    FWebUpdateVersion = source.FWebUpdateVersion;
    FKeepVersionNodesOnly = source.FKeepVersionNodesOnly;
    FDroppedEntries = source.FDroppedEntries;
    FItems.clear();
    for (const auto& [key, item] : source.FItems) {
        auto copy = std::make_unique<TovraUpdateItem>();
        copy->Assign(*item);
        copy->SubEntries().SetInstalledProductVersion(FInstalledProductVersion);
        // A copy keeps the source's duplicates: it is a copy, not a re-read.
        FItems.emplace_back(key, std::move(copy));
    }
    // Items were copied around IndexKey, so both count tables are rebuilt from scratch here.
    RebuildKeyIndex();
}

void TovraUpdatesFound::RemoveNonUpdates()
{
    // Runs from the end so that deleting an entry never shifts an index still to be visited.
    for (int i = Count() - 1; i >= 0; --i) {
        if (!Objects(i)->Available())
            Delete(i);
    }
}

int TovraUpdatesFound::FindFirstAvailable() const
{
    for (int i = 0; i < Count(); ++i) {
        if (Objects(i)->Available())
            return i;
    }
    return -1;
}

// Orders items of the same level only: a top-level item compared with a sub-entry counts as equal.
// At the top level non-brand items come before brand files, then non-installers before installers,
// then product names ascending; among sub-entries non-installers come first, then entries without
// full antivirus definitions, then product names in descending order.
int CompareUpdateItems(const TovraUpdateItem& a, const TovraUpdateItem& b)
{
    const bool aTop = a.ParentUpdate() == nullptr;
    const bool bTop = b.ParentUpdate() == nullptr;
    if (aTop != bTop)
        return 0;
    // Returns 1 when only the first flag is set, so items carrying the flag sort after those
    // without it.
    auto order = [](bool first, bool second) { return first == second ? 0 : (first ? 1 : -1); };
    if (aTop) {
        if (int c = order(a.IsBrandFile(), b.IsBrandFile()))
            return c;
        if (int c = order(a.IsInstallerEXE(), b.IsInstallerEXE()))
            return c;
        return a.ProductName().compare(b.ProductName(), Qt::CaseInsensitive);
    }
    if (int c = order(a.IsInstallerEXE(), b.IsInstallerEXE()))
        return c;
    if (int c = order(a.FullAntivirusDefinitions(), b.FullAntivirusDefinitions()))
        return c;
    return b.ProductName().compare(a.ProductName(), Qt::CaseInsensitive);
}

void TovraUpdatesFound::Sort()
{
    // A stable sort leaves items that compare equal, including mixed-level pairs, in their
    // original order.
    std::stable_sort(FItems.begin(), FItems.end(), [](const auto& a, const auto& b) {
        return CompareUpdateItems(*a.second, *b.second) < 0;
    });
}

// The version is pushed into every item's sub-entry list, which in turn pushes it one level
// further down.
void TovraUpdatesFound::SetInstalledProductVersion(qint32 value)
{
    FInstalledProductVersion = value;
    for (const auto& entry : FItems)
        entry.second->SubEntries().SetInstalledProductVersion(value);
}

bool TovraUpdatesFound::AnyUpdateAvailable() const
{
    return FindFirstAvailable() >= 0;
}

bool TovraUpdatesFound::AnyMajorUpdateAvailable() const
{
    for (const auto& entry : FItems) {
        if (entry.second->MajorUpdateAvailable())
            return true;
    }
    return false;
}

bool TovraUpdatesFound::AnyUpdateRebootRequired() const
{
    for (const auto& entry : FItems) {
        // A reboot flag on an item not offered does not count.
        if (entry.second->Available() && entry.second->RebootRequired())
            return true;
    }
    return false;
}

// Only available entries are judged. A leaf fails when it was not updated; an entry with
// sub-entries fails when any available sub-entry was not updated, and its own Updated flag is then
// ignored.
bool TovraUpdatesFound::AnyUpdateFailed() const
{
    for (const auto& entry : FItems) {
        const TovraUpdateItem& item = *entry.second;
        if (!item.Available())
            continue;
        if (!item.HasSubEntries()) {
            if (!item.Updated())
                return true;
            continue;
        }
        const TovraUpdatesFound& subs = item.SubEntries();
        for (int i = 0; i < subs.Count(); ++i) {
            if (subs.Objects(i)->Available() && !subs.Objects(i)->Updated())
                return true;
        }
    }
    return false;
}

int TovraUpdatesFound::AvailableUpdatesCount() const
{
    int count = 0;
    for (const auto& entry : FItems)
        count += entry.second->Available() ? 1 : 0;
    return count;
}

int TovraUpdatesFound::AvailableUpdatesCountWithSubEntries() const
{
    int count = 0;
    for (const auto& entry : FItems) {
        if (entry.second->Available())
            count += entry.second->HasSubEntries() ? entry.second->AvailableUpdatesCount() : 1;
    }
    return count;
}

int TovraUpdatesFound::UpdatedUpdatesCount() const
{
    int count = 0;
    for (const auto& entry : FItems)
        count += entry.second->Updated() ? 1 : 0;
    return count;
}

// Unlike the counts above, availability is not checked here. For items with sub-entries only the
// sub-entries' Updated flags are summed.
int TovraUpdatesFound::UpdatedUpdatesCountWithSubEntries() const
{
    int count = 0;
    for (const auto& entry : FItems) {
        const TovraUpdateItem& item = *entry.second;
        if (!item.HasSubEntries()) {
            count += item.Updated() ? 1 : 0;
            continue;
        }
        for (int i = 0; i < item.SubEntries().Count(); ++i)
            count += item.SubEntries().Objects(i)->Updated() ? 1 : 0;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Path macros and the machine

namespace {

// Indexed by TovraPathMacro, so the order here must follow that enum; PathMacroText and both macro
// functions rely on it.
const char* const kPathMacros[kPathMacroCount] = {
    "%ProgramFiles%",          "%System%",      "%Windows%",     "%MyDocuments%",
    "%ApplicationData%",       "%CommonFiles%", "%Startup%",     "%CommonStartup%",
    "%CommonApplicationData%", "%Desktop%",     "%WindowsTemp%",
};

QString WithoutTrailingSeparator(QString path)
{
    // A lone "/" is kept: "C:/Windows/" becomes "C:/Windows", and "//" becomes "/" rather than
    // empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// NT 6.2 workstation is Windows 8; this maps the facts onto the finer manifest list the way the
// version detection of the manifests' era did.
TCatalogueWindowsVersion WindowsVersionFromFacts(const kg::platform::TOsVersionFacts& facts)
{
    using V = TCatalogueWindowsVersion;
    using kg::platform::TOsPlatform;
    // The 9x line is told apart by minor version and by the presence of service-pack text: 4.10
    // with any non-blank service pack is Windows 98 SE.
    if (facts.platform == TOsPlatform::opWindows9x) {
        if (facts.majorVersion == 4 && facts.minorVersion == 0)
            return facts.servicePack.trimmed().isEmpty() ? V::wvWin95 : V::wvWin95OSR2;
        if (facts.majorVersion == 4 && facts.minorVersion == 10)
            return facts.servicePack.trimmed().isEmpty() ? V::wvWin98 : V::wvWin98SE;
        if (facts.majorVersion == 4 && facts.minorVersion == 90)
            return V::wvWinME;
        return V::wvUnknown;
    }
    if (facts.platform != TOsPlatform::opNT)
        return V::wvUnknown;
    // Major and minor are packed into one number: 6.1 gives 601 and 10.0 gives 1000.
    const quint32 version = facts.majorVersion * 100 + facts.minorVersion;
    switch (version) {
    case 301:
        return V::wvWinNT31;
    case 350:
        return V::wvWinNT35;
    case 351:
        return V::wvWinNT351;
    case 400:
        return V::wvWinNT4;
    case 500:
        return V::wvWin2000;
    case 501:
        return V::wvWinXP;
    case 502:
        return facts.workstation ? V::wvWinXP64 : V::wvWin2003;
    case 600:
        return facts.workstation ? V::wvWinVista : V::wvWinServer2008;
    case 601:
        return facts.workstation ? V::wvWin7 : V::wvWinServer2008R2;
    default:
        // Any later NT release, such as 1000 for 10.0, falls into the last catalogue name.
        return version >= 602 ? V::wvWin8 : V::wvUnknown;
    }
}

class TDefaultUpdateEnvironment final : public IUpdateEnvironment
{
public:
    TCatalogueWindowsVersion WindowsVersion() const override
    {
        // The facts are read afresh on each call, not cached.
        return WindowsVersionFromFacts(kg::platform::OsVersionFacts());
    }

    bool IsWindowsNTFamily() const override { return ::IsWindowsNTFamily(); }

    QString LocationFolder(TovraFileLocationMethod method) const override
    {
        // Registry, literal-path and no-location methods have no fixed folder and return an empty
        // text.
        switch (method) {
        case upfl_AppPath:
            return GetApplicationFolder();
        case upfl_DynPath:
            return GetUserDataFolder();
        case upfl_CommonDynPath:
            return GetCommonDataFolder();
        case upfl_LibPath:
            return GetSharedLibraryFolder();
        default:
            return QString();
        }
    }

    // Each folder loses its trailing separators, so "%Windows%/x" expands to a single separator
    // and CollapsePathMacros can find the folder inside "C:/Windows/x".
    QString MacroFolder(TovraPathMacro macro) const override
    {
        using kg::platform::SpecialFolderPath;
        using kg::platform::TSpecialFolder;
        switch (macro) {
        case pm_ProgramFiles:
            return WithoutTrailingSeparator(GetProgramFilesFolder());
        case pm_System:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_SYSTEM));
        case pm_Windows:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_WINDOWS));
        case pm_MyDocuments:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_PERSONAL));
        case pm_ApplicationData:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_APPDATA));
        case pm_CommonFiles:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_PROGRAM_FILES_COMMON));
        case pm_Startup:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_STARTUP));
        case pm_CommonStartup:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_COMMON_STARTUP));
        case pm_CommonApplicationData:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_COMMON_APPDATA));
        case pm_Desktop:
            return WithoutTrailingSeparator(GetSpecialFolder(CSIDL_DESKTOPDIRECTORY));
        case pm_WindowsTemp:
            return WithoutTrailingSeparator(SpecialFolderPath(TSpecialFolder::sfTemp));
        }
        return QString();
    }
};

} // namespace

QString PathMacroText(TovraPathMacro macro)
{
    // The enum value indexes the table directly, with no range check.
    return QString::fromLatin1(kPathMacros[macro]);
}

const IUpdateEnvironment& DefaultUpdateEnvironment()
{
    // A function-local static is built once on first use, with initialisation guarded by the
    // language; it holds no state of its own.
    static const TDefaultUpdateEnvironment environment;
    return environment;
}

QString ExpandPathMacros(const QString& text, const IUpdateEnvironment& environment)
{
    // Every macro starts with a percent sign; most paths hold none and need no search.
    if (!text.contains(QLatin1Char('%')))
        return text;
    QString result = text;
    // Only the first occurrence of each macro is replaced, and macros are tried in table order. A
    // macro whose folder is unknown is replaced by an empty text.
    for (int i = 0; i < kPathMacroCount; ++i) {
        const QString macro = QString::fromLatin1(kPathMacros[i]);
        const int at = result.indexOf(macro, 0, Qt::CaseInsensitive);
        if (at >= 0)
            result.replace(at, macro.size(), environment.MacroFolder(static_cast<TovraPathMacro>(i)));
    }
    return result;
}

// Turns machine folders back into macros, matching anywhere in the text case-insensitively and
// replacing only the first occurrence of each folder. When one folder lies inside another, the one
// earlier in the table wins, and later folders no longer match text already collapsed.
QString CollapsePathMacros(const QString& text, const IUpdateEnvironment& environment)
{
    QString result = text;
    for (int i = 0; i < kPathMacroCount; ++i) {
        const QString folder = environment.MacroFolder(static_cast<TovraPathMacro>(i));
        // A root folder would match inside every path; it stands for nothing worth a macro.
        if (folder.isEmpty() || folder == QLatin1String("/"))
            continue;
        const int at = result.indexOf(folder, 0, Qt::CaseInsensitive);
        if (at >= 0)
            result.replace(at, folder.size(), QString::fromLatin1(kPathMacros[i]));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The availability check

namespace {

QString WithTrailingSeparator(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// The folder part of a path, up to and including its last separator.
QString FolderPart(const QString& path)
{
    // "C:/a/b.exe" gives "C:/a/"; a path without any '/' gives an empty text.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

// The extension of the last path element, with its dot; empty when it has none.
QString ExtensionOf(const QString& path)
{
    // Only the last element is searched, so "C:/a.b/c" has no extension while "C:/a/b.exe" gives
    // ".exe"; with no '/' at all the whole path is the name.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot);
}

// Cuts the name off the end of the path when its first occurrence sits exactly there.
void CutTrailingName(QString& path, const QString& name)
{
    if (name.isEmpty())
        return;
    // Only the first occurrence is considered, case-sensitively: in "C:/app.exe/app.exe" the first
    // match is not at the end, so nothing is cut.
    const int at = path.indexOf(name, 0, Qt::CaseSensitive);
    if (at >= 0 && at + name.size() == path.size())
        path.truncate(at);
}

// Only the full root names, with exact case, are accepted; any other root makes the lookup fail
// and the item gets no local file.
bool RootFromName(const QString& name, HKEY& root)
{
    static const struct
    {
        const char* name;
        HKEY root;
    } roots[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKEY_USERS", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& entry : roots) {
        if (name == QLatin1String(entry.name)) {
            root = entry.root;
            return true;
        }
    }
    return false;
}

// A key of "\HKEY_LOCAL_MACHINE\Software\X" splits into the HKEY_LOCAL_MACHINE root and
// "Software\X"; a key naming only the root has an empty sub-key. The value must exist and hold a
// path with a drive part, otherwise no file is located.
QString LocateByRegistry(const TovraUpdateItem& item)
{
    QString key = item.LocalRegistryKey();
    if (key.startsWith(QLatin1Char('\\')))
        key.remove(0, 1);
    const int cut = key.indexOf(QLatin1Char('\\'));
    const QString rootName = cut < 0 ? key : key.left(cut);
    const QString subKey = cut < 0 ? QString() : key.mid(cut + 1);
    HKEY root = 0;
    if (!RootFromName(rootName, root))
        return QString();
    if (!RegistryValueExists(root, subKey, false, item.LocalRegistryValue()))
        return QString();
    QString path = RegistryReadString(root, subKey, false, item.LocalRegistryValue(), QString());
    if (path.isEmpty() || !kg::platform::HasDrivePart(path))
        return QString();

    // The value may hold the full path of the main program (or of the download) instead of its
    // folder; cutting the name and appending it again below finds the same file.
    CutTrailingName(path, item.AppMainEXE());
    CutTrailingName(path, item.UpdateDownloadName());
    // An existing file is cut to its folder; an existing folder whose last element has an
    // extension, and a missing path that ends in '/' or has an extension, are also cut to their
    // folder part. An existing folder without an extension is used whole.
    const QFileInfo info(path);
    if (info.isFile()) {
        path = FolderPart(path);
    } else if ((info.isDir() && !ExtensionOf(path).isEmpty()) ||
               (!info.isDir() && (path.endsWith(QLatin1Char('/')) || !ExtensionOf(path).isEmpty()))) {
        path = FolderPart(path);
    }
    path = WithTrailingSeparator(path);
    if (!item.LocalFilePath().isEmpty())
        path = WithTrailingSeparator(path + item.LocalFilePath());
    // The file version check reads the main program, while every other method looks at the
    // download itself.
    return path +
           (item.UpdateCheckMethod() == upcm_ByFileVer ? item.AppMainEXE() : item.UpdateDownloadName());
}

QString LocateLocalFile(const TovraUpdateItem& item, const IUpdateEnvironment& environment)
{
    switch (item.FileLocationMethod()) {
    case upfl_Registry:
        return item.LocalRegistryKey().isEmpty() ? QString() : LocateByRegistry(item);
    case upfl_AppPath:
    case upfl_DynPath:
    case upfl_CommonDynPath:
    case upfl_LibPath: {
        // The folder-based methods always point at the download file, even for the file version
        // check, unlike the registry lookup above.
        QString base = environment.LocationFolder(item.FileLocationMethod());
        if (base.isEmpty() || !kg::platform::HasDrivePart(base))
            return QString();
        base = WithTrailingSeparator(base);
        if (!item.LocalFilePath().isEmpty())
            base = WithTrailingSeparator(base + item.LocalFilePath());
        return base + item.UpdateDownloadName();
    }
    case upfl_ParsePath:
        // Here LocalFilePath is itself the folder and must carry a drive part; a relative path
        // locates nothing.
        if (item.LocalFilePath().isEmpty() || !kg::platform::HasDrivePart(item.LocalFilePath()))
            return QString();
        return WithTrailingSeparator(item.LocalFilePath()) + item.UpdateDownloadName();
    case upfl_None:
        break;
    }
    return QString();
}

// Available when the local file is older than the update, or when its time cannot be read.
bool DateRuleSaysAvailable(const QString& fileName, TDateTime issueDate)
{
    QFile file(fileName);
    // An unreadable file, or one whose time is unknown, counts as out of date and so as available.
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    if (!modified.isValid())
        return true;
    // Strictly older: a file whose local modification time equals the issue date is not offered.
    return DateTimeFromQDateTime(modified.toLocalTime()) < issueDate;
}

// True when the file's MD5 differs from the expected hexadecimal digest (or cannot be taken).
bool DigestDiffers(const QString& fileName, const QString& expectedHex)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    QCryptographicHash hash(QCryptographicHash::Md5);
    // A read failure while hashing counts as a mismatch, so the update is offered.
    if (!hash.addData(&file))
        return true;
    // The lowercase digest is compared without regard to case, and blanks around the expected text
    // are ignored.
    return QString::fromLatin1(hash.result().toHex()).compare(expectedHex.trimmed(), Qt::CaseInsensitive) !=
           0;
}

// A top-level item counts as last; a sub-entry is last only when it is the final entry of its
// parent's list.
bool IsLastSubEntry(const TovraUpdateItem& item)
{
    const TovraUpdateItem* parent = item.ParentUpdate();
    if (!parent)
        return true;
    const TovraUpdatesFound& siblings = parent->SubEntries();
    return siblings.Count() > 0 && siblings.Objects(siblings.Count() - 1) == &item;
}

void CheckByDispatch(TovraUpdateItem& item, const TUpdateCheckContext& context)
{
    // Without a ProgID availability is left as it was.
    if (item.UpdateDispatchProgID().isEmpty())
        return;
    std::optional<QString> value;
    // A context without a dispatch reader is treated like a reader that gave no answer.
    if (context.Dispatch)
        value = context.Dispatch->ReadProperty(item.UpdateDispatchProgID(), item.UpdateDispatchPropName());
    if (!value || value->isEmpty()) {
        // Without an answer only the last alternative is offered, so that a chain of
        // alternatives still ends in one update.
        item.SetAvailable(IsLastSubEntry(item));
        return;
    }
    const QString& installed = *value;
    const QString& offered = item.UpdateVersionString();
    try {
        // Only vmw_Default compares version numbers; the other modes compare the texts
        // case-insensitively.
        switch (item.UpdateVersionMatchesWhen()) {
        case vmw_Default:
            item.SetAvailable(CompareVersionStrings(installed, offered) < 0);
            break;
        case vmw_Same:
            item.SetAvailable(installed.compare(offered, Qt::CaseInsensitive) == 0);
            break;
        case vmw_Different:
            item.SetAvailable(installed.compare(offered, Qt::CaseInsensitive) != 0);
            break;
        case vmw_Bigger:
            item.SetAvailable(installed.compare(offered, Qt::CaseInsensitive) < 0);
            break;
        case vmw_Lower:
            item.SetAvailable(installed.compare(offered, Qt::CaseInsensitive) > 0);
            break;
        }
    } catch (const EConvertError&) {
        // An installed version that is no version text says nothing either way.
    }
}

} // namespace

// Returns the item's availability after the check; setting it true also marks every ancestor
// available. The local file name is reset on each call and located only for the MD5 and date
// methods, or for the file version method when no version was given.
bool CheckUpdateItem(TovraUpdateItem& item, const QString& currentVersion, const TUpdateCheckContext& context)
{
    const IUpdateEnvironment& environment =
        context.Environment ? *context.Environment : DefaultUpdateEnvironment();
    const bool haveVersion = !currentVersion.isEmpty();
    const TovraUpdateCheckMethod method = item.UpdateCheckMethod();

    item.SetLocalAppFileName(QString());
    if (method == upcm_ByFileMD5 || method == upcm_ByFileDate || (method == upcm_ByFileVer && !haveVersion))
        item.SetLocalAppFileName(LocateLocalFile(item, environment));
    const QString local = item.LocalAppFileName();

    // With nothing to compare against, the item keeps its earlier availability.
    if (local.isEmpty() && !haveVersion && method != upcm_Dispatch)
        return item.Available();

    const QFileInfo localInfo(local);
    // The complete base name drops only the last suffix, so "abc.brand.dat" gives "abc.brand". A
    // brand file must carry the product code as that name and belong to the product brand; items
    // that are not brand files pass regardless.
    const QString baseName = localInfo.completeBaseName();
    const bool brand = baseName.compare(context.ProductCode, Qt::CaseInsensitive) == 0 &&
                       item.ProductName().compare(context.ProductBrand, Qt::CaseInsensitive) == 0;
    const bool brandOk = !item.IsBrandFile() || brand;

    // When no version was given and the local file is missing, the update is offered unless it is
    // a brand file of another brand.
    if (!haveVersion && method != upcm_Dispatch && !localInfo.exists()) {
        item.SetAvailable(brandOk);
        return item.Available();
    }

    switch (method) {
    case upcm_ByFileVer:
        if (haveVersion) {
            // A supplied version decides alone; the local file is not looked at.
            item.SetAvailable(CompareVersionStrings(currentVersion, item.UpdateVersionString()) < 0);
        } else if (item.CompareFileDateOnly()) {
            item.SetAvailable(DateRuleSaysAvailable(local, item.UpdateIssueDate()));
        } else {
            const std::optional<QString> installed = ReadFileVersion(local);
            // A file whose version cannot be read is offered.
            item.SetAvailable(!installed ||
                              CompareVersionStrings(*installed, item.UpdateVersionString()) < 0);
        }
        break;
    case upcm_ByFileMD5:
        // The date rule can only rule the update out here; when the file is older, the digest
        // below still decides.
        if (item.CompareFileDateOnly()) {
            item.SetAvailable(brandOk && DateRuleSaysAvailable(local, item.UpdateIssueDate()));
            if (!item.Available())
                break;
        }
        // Without an expected digest, only the brand rule decides.
        if (!item.UpdateFileMD5().isEmpty())
            item.SetAvailable(brandOk && DigestDiffers(local, item.UpdateFileMD5()));
        else
            item.SetAvailable(brandOk);
        break;
    case upcm_ByFileDate:
        item.SetAvailable(brandOk && DateRuleSaysAvailable(local, item.UpdateIssueDate()));
        break;
    case upcm_Dispatch:
        CheckByDispatch(item, context);
        break;
    }
    // Methods outside the four cases leave availability as it was.
    return item.Available();
}
