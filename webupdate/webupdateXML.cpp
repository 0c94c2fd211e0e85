/*
 * Reads and writes update manifests: XML with a Products root holding version-2 Product and
 * version-3 ProductV3 entries, each of which may nest further entries under Files.
 * ReadUpdateManifest caps the size, ParseDocument turns encodings pugixml cannot read into UTF-8
 * and parses, and TManifestReader walks the entries, finding each one's members through
 * TIndexedEntry. Outside editor mode, entries with duplicate names or failing product and Windows
 * version bounds are skipped. An invalid entry is dropped and recorded on the top list rather than
 * failing the document. WriteUpdateManifest works the other way, leaving out members at their read
 * defaults so that a written manifest reads back to the same values.
 */
#include "webupdate/webupdateXML.h"

#include "foundation/ovraloggingtools.h"
#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/ovraVersionCompare.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>

namespace {

// Sub-entries may nest; a hostile document must not be able to nest them without end.
constexpr int kMaxEntryDepth = 16;

// An entry that must be dropped (or, for its sub-entries, emptied).
struct TEntryError
{
    // Logged in the trace and recorded on the top list as "name: reason".
    QString reason;
};

// A download name is stored beside the other downloads: it must not name another folder.
bool IsBareFileName(const QString& name)
{
    // Only separators of either kind and the two dot names are refused: "setup.exe" passes, while
    // "../setup.exe", "a\\b" and ".." fail. An empty name passes this test.
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

// A sub-folder below a located base folder must stay below it once "." and ".." are resolved;
// a leading separator does not make it absolute, it is appended all the same.
bool StaysBelowItsBase(const QString& relative)
{
    // Backslashes become slashes and leading slashes are skipped before cleaning: "\\..\\x"
    // becomes "../x" and is refused, "a/../../b" cleans to "../b" and is refused, and "a/./b"
    // cleans to "a/b" and is kept.
    QString path = relative;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    int start = 0;
    while (start < path.size() && path.at(start) == QLatin1Char('/'))
        ++start;
    const QString clean = QDir::cleanPath(path.mid(start));
    return clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../"));
}

QString Utf8(const char* text)
{
    return QString::fromUtf8(text);
}

QByteArray ToUtf8(const QString& text)
{
    return text.toUtf8();
}

// The text of a child element; a missing element reads as empty.
template <class P> const char* ChildBytes(const P& node, const char* name)
{
    // pugixml gives an empty string, never null, for a missing element or one without text, so the
    // result can go straight to ParseInt or Utf8.
    return node.child(name).text().get();
}

template <class P> QString ChildText(const P& node, const char* name)
{
    return Utf8(ChildBytes(node, name));
}

// The optional-text rule: the child exists and its first child is text or CDATA. Null when not.
template <class P> const char* NodeBytes(const P& node, const char* name)
{
    const pugi::xml_node child = node.child(name);
    if (!child)
        return nullptr;
    const pugi::xml_node first = child.first_child();
    if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata))
        return nullptr;
    return first.value();
}

template <class P> bool ReadNodeText(const P& node, const char* name, QString& value)
{
    const char* const bytes = NodeBytes(node, name);
    if (!bytes)
        return false;
    value = Utf8(bytes);
    return true;
}

bool IsAsciiSpace(char c)
{
    // Space plus the five control characters from tab (9) to carriage return (13).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsAscii(const char* text)
{
    for (; *text; ++text) {
        // A byte of 0x80 or more belongs to a multibyte UTF-8 sequence, which sends the text to
        // the Unicode comparison.
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    }
    return true;
}

// Both texts ASCII: equal when ignoring the case of letters.
bool AsciiEqualNoCase(const char* a, const char* b)
{
    // Only A to Z are lowered; the loop stops at the shorter text and the final test requires both
    // to end together, so "Tru" does not equal "True".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a && *b; ++a, ++b) {
        if (lower(*a) != lower(*b))
            return false;
    }
    return *a == *b;
}

// Trims Unicode whitespace and reads base 10; on failure value is left untouched and false is
// returned.
bool ParseInt(const QString& text, qint32& value)
{
    bool ok = false;
    const int parsed = text.trimmed().toInt(&ok, 10);
    if (ok)
        value = parsed;
    return ok;
}

// Nearly every number of a manifest is a few plain digits: those are read from the bytes
// without making a string first. Up to nine digits cannot overflow; anything else (signs,
// Unicode spaces, long numbers) takes the general way above.
bool ParseInt(const char* text, qint32& value)
{
    const char* at = text;
    while (IsAsciiSpace(*at))
        ++at;
    const bool negative = *at == '-';
    if (negative)
        ++at;
    const char* const digits = at;
    qint32 parsed = 0;
    // Nine digits reach at most 999,999,999, which fits qint32; a tenth digit stops the loop, and
    // the leftover digit then sends the text to the general parser.
    while (*at >= '0' && *at <= '9' && at - digits < 9) {
        parsed = parsed * 10 + (*at - '0');
        ++at;
    }
    const bool anyDigits = at > digits;
    while (IsAsciiSpace(*at))
        ++at;
    // E.g. " 42 " is read here as 42, while "+7", "-" alone and "1234567890" take the general way,
    // where the first and last succeed and "-" fails.
    if (!anyDigits || *at != '\0')
        return ParseInt(Utf8(text), value);
    value = negative ? -parsed : parsed;
    return true;
}

// Optional integer: the stated default when missing or not a number.
template <class P>
qint32 OptionalInt(const P& node, const char* name, qint32 fallback, bool* present = nullptr)
{
    // present reports whether the member has text at all, even when it is not a number: "abc"
    // gives fallback with present true.
    const char* const bytes = NodeBytes(node, name);
    if (present)
        *present = bytes != nullptr;
    qint32 value = fallback;
    if (bytes && !ParseInt(bytes, value))
        value = fallback;
    return value;
}

template <class P> bool OptionalBool(const P& node, const char* name, bool fallback)
{
    // Only "True" in any letter case reads as true; other text such as "1" or "yes" reads as
    // false, not as the fallback, which covers only a missing or empty member.
    const char* const bytes = NodeBytes(node, name);
    if (!bytes)
        return fallback;
    // ASCII text is compared as bytes; other text goes through Unicode case folding.
    if (IsAscii(bytes))
        return AsciiEqualNoCase(bytes, "True");
    return Utf8(bytes).compare(QLatin1String("True"), Qt::CaseInsensitive) == 0;
}

// A missing or empty member gives an empty string.
template <class P> QString OptionalText(const P& node, const char* name)
{
    QString text;
    ReadNodeText(node, name, text);
    return text;
}

// Index of the text in the table (no case), or -1. The table's names are ASCII.
template <size_t N> int Lookup(const char* bytes, const char* const (&table)[N])
{
    // E.g. "md5" in kCheckNames gives 1; a name not found gives -1.
    if (IsAscii(bytes)) {
        for (size_t i = 0; i < N; ++i) {
            if (AsciiEqualNoCase(bytes, table[i]))
                return static_cast<int>(i);
        }
        return -1;
    }
    const QString text = Utf8(bytes);
    for (size_t i = 0; i < N; ++i) {
        if (text.compare(QLatin1String(table[i]), Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Reading turns a table index into the enum and writing indexes these tables by the enum value, so
// each table's order has to match its enum's values.
const char* const kMatchNames[] = {"Default", "Same", "Different", "Bigger", "Lower"};
const char* const kCheckNames[] = {"VersionInfo", "MD5", "FileDate", "Dispatch"};
const char* const kLocationNames[] = {"Registry",    "AppPath",   "DynPath", "CommonDynPath",
                                      "LibraryPath", "ParsePath", "None"};

template <class E, size_t N, class P>
E OptionalEnum(const P& node, const char* name, E fallback, const char* const (&table)[N])
{
    const char* const bytes = NodeBytes(node, name);
    if (!bytes)
        return fallback;
    const int index = Lookup(bytes, table);
    // An unknown name such as "Biggest" gives the fallback, just as a missing member does.
    return index < 0 ? fallback : static_cast<E>(index);
}

// False when the attribute is missing or not a number.
bool RequiredIntAttribute(pugi::xml_node node, const char* name, qint32& value)
{
    const pugi::xml_attribute attribute = node.attribute(name);
    return attribute && ParseInt(attribute.value(), value);
}

// A missing or non-numeric attribute reads as 0.
qint32 OptionalIntAttribute(pugi::xml_node node, const char* name)
{
    qint32 value = 0;
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute || !ParseInt(attribute.value(), value))
        return 0;
    return value;
}

// Declared here because ReadIssueDate uses it and the definition comes after TIndexedEntry.
TDateTime EncodeIssueDate(int year, int month, int day, int hour, int minute, int second);

template <class P> TDateTime ReadIssueDate(const P& entry)
{
    const pugi::xml_node node = entry.child("IssueDate");
    qint32 day = 0;
    qint32 month = 0;
    qint32 year = 0;
    // Day, Month and Year are required; Hour, Minute and Second default to 0.
    if (!node || !RequiredIntAttribute(node, "Day", day) || !RequiredIntAttribute(node, "Month", month) ||
        !RequiredIntAttribute(node, "Year", year))
        throw TEntryError{QStringLiteral("IssueDate needs Day, Month and Year")};
    const qint32 hour = OptionalIntAttribute(node, "Hour");
    const qint32 minute = OptionalIntAttribute(node, "Minute");
    const qint32 second = OptionalIntAttribute(node, "Second");
    // E.g. 31 February, year 0 or an hour of 24 drop the entry; QTime::isValid accepts hours 0 to
    // 23, minutes and seconds 0 to 59.
    if (year < 1 || year > 9999 || !QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second))
        throw TEntryError{QStringLiteral("IssueDate is not a valid date")};
    return EncodeIssueDate(year, month, day, hour, minute, second);
}

// The members of one entry, found in one pass over its children: an entry has some forty
// members and each is asked for, so looking each up by a scan would cost a scan per member.
class TIndexedEntry
{
public:
    // Only element children whose names are in kMembers are kept, matched by exact case; when a
    // name repeats, the first one wins.
    explicit TIndexedEntry(pugi::xml_node element)
    {
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const int slot = Slots().Find(child.name());
            if (slot >= 0 && !fChildren[slot])
                fChildren[slot] = child;
        }
    }

    // A name not listed in kMembers always reads as missing, so a new member has to be added to
    // kMembers before it can be read.
    pugi::xml_node child(const char* name) const
    {
        const int slot = Slots().Find(name);
        return slot < 0 ? pugi::xml_node() : fChildren[slot];
    }

private:
    // A member's slot is its position in this list.
    static constexpr const char* kMembers[] = {
        "Name",
        "BuildNodeName",
        "MainExecutable",
        "DownloadURL",
        "DownloadURLIntro",
        "DownloadSize",
        "DownloadFileName",
        "DownloadFileMD5",
        "DownloadFileSHA1",
        "DownloadFileSHA256",
        "Description",
        "Version",
        "IssueDate",
        "MajorUpdate",
        "Components",
        "MinVersion",
        "MaxVersion",
        "OSBrand",
        "MinOSVersion",
        "MaxOSVersion",
        "InstallerExecutable",
        "FullAntivirusDefinitions",
        "VersionMatchesWhen",
        "CheckMethod",
        "DispatchProgramName",
        "DispatchPropertyName",
        "FileLocationMethod",
        "LocalFilePath",
        "RegistryKey",
        "RegistryValueName",
        "DownloadFileParams",
        "DownloadFileParamsSilent",
        "SilentModeRequested",
        "SetupSuccessExitCode",
        "SetupRebootExitCode",
        "ExternalSetupLauncher",
        "SupplyProcessName",
        "RemoveAfterInstall",
        "CompareFileDateOnly",
        "SortEntries",
        "StopWhenFirstUpdateFound",
        "Files",
    };
    static constexpr size_t kMemberCount = sizeof(kMembers) / sizeof(kMembers[0]);

    // Member names to their slots. Every element of a document and every member asked for goes
    // through here, so it is a small open-addressed table with a cheap hash instead of a general
    // map: hashing and bucket division dominated reading a large manifest.
    class TSlotTable
    {
    public:
        // Filled by linear probing: a name whose hash cell is taken goes to the next free cell,
        // wrapping at the end through kMask.
        TSlotTable()
        {
            std::fill(std::begin(fEntries), std::end(fEntries), -1);
            for (size_t i = 0; i < kMemberCount; ++i) {
                size_t at = Hash(kMembers[i]);
                while (fEntries[at] >= 0)
                    at = (at + 1) & kMask;
                fEntries[at] = static_cast<int>(i);
            }
        }

        int Find(const char* name) const
        {
            // A search ends at the matching name or at a free cell (-1); there are fewer members
            // than cells, so a free cell always exists and the loop ends.
            for (size_t at = Hash(name);; at = (at + 1) & kMask) {
                const int slot = fEntries[at];
                if (slot < 0 || std::strcmp(kMembers[slot], name) == 0)
                    return slot;
            }
        }

    private:
        // Well over twice the member count, so that probe runs stay short and a free cell
        // always ends a search.
        static constexpr size_t kSize = 128;
        static constexpr size_t kMask = kSize - 1;
        static_assert(kMemberCount * 2 < kSize, "the slot table needs room to spare");

        static size_t Hash(const char* name)
        {
            // FNV-1a.
            quint32 hash = 2166136261u;
            for (; *name; ++name)
                hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
            // Masked to the low seven bits, a cell from 0 to 127.
            return hash & kMask;
        }

        // -1 for a free cell, otherwise an index into kMembers.
        int fEntries[kSize];
    };

    static const TSlotTable& Slots()
    {
        // Built once on first use and shared by every TIndexedEntry.
        static const TSlotTable table;
        return table;
    }

    // Default-constructed pugi nodes are null, so a member not found reads as missing.
    pugi::xml_node fChildren[kMemberCount];
};

// Date-time values of the manifest are wall-clock values: encoded by arithmetic, never through
// a time zone, so that the writer gives back exactly what the reader took.
TDateTime EncodeIssueDate(int year, int month, int day, int hour, int minute, int second)
{
    // Whole days after the epoch plus the time as a fraction of a day: 06:00:00 on the day after
    // the epoch gives 1 + 21600/86400 = 1.25.
    return static_cast<double>(QDate(year, month, day).toJulianDay() - kDateTimeEpochJulianDay) +
           (hour * 3600 + minute * 60 + second) / 86400.0;
}

} // namespace

// Fills catalogue lists from manifest entries; a friend of TovraUpdatesFound for its editor
// mode and duplicate index.
class TManifestReader
{
public:
    // The Windows version and NT family are read once per reader and used for every entry.
    TManifestReader(const IUpdateEnvironment& environment, bool editorMode)
        : fEnvironment(environment), fEditorMode(editorMode), fWindowsVersion(environment.WindowsVersion()),
          fNTFamily(environment.IsWindowsNTFamily())
    {
    }

    void ReadDocument(const pugi::xml_document& document, TovraUpdatesFound& list)
    {
        const pugi::xml_node root = document.document_element();
        // The control-file probe takes any letter case for a manifest; so does the reader.
        if (!root ||
            QString::fromUtf8(root.name()).compare(QLatin1String("Products"), Qt::CaseInsensitive) != 0)
            throw EUpdateManifestError(QStringLiteral("The document is not an update manifest"));
        const pugi::xml_attribute versionAttribute = root.attribute("version");
        // A missing version attribute counts as "2".
        const QString version = versionAttribute ? Utf8(versionAttribute.value()) : QStringLiteral("2");
        list.SetWebUpdateVersion(version);
        fTop = &list;
        // In editor mode, or when the list keeps more than version nodes, both kinds are read;
        // otherwise only the kind named by the version attribute, so version "3" reads only
        // ProductV3 and any other value reads neither.
        const bool all = fEditorMode || !list.KeepVersionNodesOnly();
        if (all || version.compare(QLatin1String("2"), Qt::CaseInsensitive) == 0) {
            for (pugi::xml_node entry : root.children("Product"))
                ReadEntry(entry, list, nullptr, false, 0);
        }
        if (all || version.compare(QLatin1String("3"), Qt::CaseInsensitive) == 0) {
            for (pugi::xml_node entry : root.children("ProductV3"))
                ReadEntry(entry, list, nullptr, true, 0);
        }
        // Sorted once, after both kinds have been appended.
        list.Sort();
    }

private:
    // The defaults 0 and 32766 are the values the writer treats as missing bounds.
    struct TFilterValues
    {
        bool hasMin = false;
        bool hasMax = false;
        qint32 minVersion = 0;
        qint32 maxVersion = 32766;
        TovraOSBrand brand = osb_All;
        bool hasMinOS = false;
        bool hasMaxOS = false;
        TCatalogueWindowsVersion minOS = TCatalogueWindowsVersion::wvUnknown;
        TCatalogueWindowsVersion maxOS = TCatalogueWindowsVersion::wvUnknown;
    };

    static TFilterValues ReadFilterValues(const TIndexedEntry& entry)
    {
        TFilterValues values;
        values.minVersion = OptionalInt(entry, "MinVersion", 0, &values.hasMin);
        values.maxVersion = OptionalInt(entry, "MaxVersion", 32766, &values.hasMax);
        QString text;
        // Text other than "NT" or "9x" leaves the brand at osb_All, with no filter.
        if (ReadNodeText(entry, "OSBrand", text)) {
            if (text.compare(QLatin1String("NT"), Qt::CaseInsensitive) == 0)
                values.brand = osb_NT;
            else if (text.compare(QLatin1String("9x"), Qt::CaseInsensitive) == 0)
                values.brand = osb_9x;
        }
        // An empty MinOSVersion or MaxOSVersion counts as missing.
        if (ReadNodeText(entry, "MinOSVersion", text) && !text.isEmpty()) {
            values.hasMinOS = true;
            values.minOS = CatalogueWindowsVersionFromName(text);
        }
        if (ReadNodeText(entry, "MaxOSVersion", text) && !text.isEmpty()) {
            values.hasMaxOS = true;
            values.maxOS = CatalogueWindowsVersionFromName(text);
        }
        return values;
    }

    // E.g. with installed version 500, a MinVersion of 600 or a MaxVersion of 400 rejects the
    // entry. Windows versions are compared by their enum values, so that enum's order decides
    // which versions fall inside a bound.
    bool PassesFilters(const TFilterValues& values, const TovraUpdatesFound& list, bool trace) const
    {
        const qint32 installed = list.InstalledProductVersion();
        if (values.hasMin) {
            if (trace)
                LogTrace(QStringLiteral("FillWithOldUpdateData : Checking whether %1 > %2")
                             .arg(values.minVersion)
                             .arg(installed));
            if (values.minVersion > installed)
                return false;
        }
        if (values.hasMax) {
            if (trace)
                LogTrace(QStringLiteral("FillWithOldUpdateData : Checking whether %1 < %2")
                             .arg(values.maxVersion)
                             .arg(installed));
            if (values.maxVersion < installed)
                return false;
        }
        if (values.brand == osb_NT && !fNTFamily)
            return false;
        if (values.brand == osb_9x && fNTFamily)
            return false;
        const int running = static_cast<int>(fWindowsVersion);
        if (values.hasMinOS) {
            if (trace)
                LogTrace(QStringLiteral("FillWithOldUpdateData : Checking whether %1 < %2")
                             .arg(running)
                             .arg(static_cast<int>(values.minOS)));
            if (running < static_cast<int>(values.minOS))
                return false;
        }
        if (values.hasMaxOS && running > static_cast<int>(values.maxOS))
            return false;
        return true;
    }

    // In editor mode macros stay as written, so saving writes them back unchanged; otherwise they
    // are expanded for this environment.
    QString Expand(const QString& text) const
    {
        return fEditorMode ? text : ExpandPathMacros(text, fEnvironment);
    }

    // Missing members mostly read as empty text or their defaults, but a missing or invalid
    // DownloadSize, DownloadFileName, Version/VersionNum or IssueDate, or a LocalFilePath leaving
    // its base, throws TEntryError and drops the whole entry.
    void FillFields(const TIndexedEntry& entry, TovraUpdateItem& item, const TFilterValues& filters) const
    {
        item.SetAppMainEXE(ChildText(entry, "MainExecutable"));
        item.SetUpdateDownloadURL(ChildText(entry, "DownloadURL"));
        item.SetUpdateDownloadURLProtected(OptionalText(entry, "DownloadURLIntro"));

        qint32 size = 0;
        // An element that is present but empty gives "", which both ParseInt ways reject, so it is
        // dropped as well.
        if (!entry.child("DownloadSize") || !ParseInt(ChildBytes(entry, "DownloadSize"), size))
            throw TEntryError{QStringLiteral("DownloadSize is missing or not a number")};
        item.SetUpdateDownloadSize(size);

        const QString fileName = ChildText(entry, "DownloadFileName");
        if (!IsBareFileName(fileName))
            throw TEntryError{QStringLiteral("DownloadFileName is not a bare file name")};
        item.SetUpdateDownloadName(fileName);
        // The name has no '/' here, so lastIndexOf gives -1 and this is the whole name; e.g.
        // "update.BRND" is a brand file, "update.brnd.zip" is not.
        const QString lastElement = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
        const int dot = lastElement.lastIndexOf(QLatin1Char('.'));
        item.SetIsBrandFile(dot >= 0 &&
                            lastElement.mid(dot).compare(QLatin1String(".brnd"), Qt::CaseInsensitive) == 0);
        item.SetUpdateFileMD5(ChildText(entry, "DownloadFileMD5"));
        item.SetUpdateFileSHA1(OptionalText(entry, "DownloadFileSHA1"));
        item.SetUpdateFileSHA256(OptionalText(entry, "DownloadFileSHA256"));
        item.SetUpdateDescription(ChildText(entry, "Description"));

        const pugi::xml_node version = entry.child("Version");
        qint32 versionNum = 0;
        if (!version || !version.child("VersionNum") ||
            !ParseInt(ChildBytes(version, "VersionNum"), versionNum))
            throw TEntryError{QStringLiteral("Version/VersionNum is missing or not a number")};
        item.SetUpdateVersion(versionNum);
        item.SetUpdateVersionString(ChildText(version, "VersionText"));
        item.SetUpdateVersionDisplay(ChildText(version, "DisplayVersion"));

        item.SetUpdateIssueDate(ReadIssueDate(entry));

        const pugi::xml_node major = entry.child("MajorUpdate");
        item.SetMajorUpdateMinMinorVersion(ChildText(major, "MinMinorVersionText"));
        item.SetMajorUpdateVersionString(ChildText(major, "VersionText"));
        item.SetMajorUpdateVersionDisplay(ChildText(major, "DisplayVersion"));
        qint32 majorNum = 0;
        // A missing MajorUpdate reads as empty texts, and its number as 0.
        if (!ParseInt(ChildBytes(major, "VersionNum"), majorNum))
            majorNum = 0;
        item.SetMajorUpdateVersion(majorNum);
        item.SetMajorUpdateControlFileURL(ChildText(major, "ControlFileURL"));
        item.SetMajorUpdateInstallHintURL(ChildText(major, "InstallHintURL"));

        QStringList components;
        // Components keep document order; the order attribute the writer adds is not read.
        for (pugi::xml_node component : entry.child("Components").children("Component"))
            components.append(Utf8(component.text().get()));
        item.SetUpdateComponents(components);

        item.SetMinProductVersion(filters.minVersion);
        item.SetMaxProductVersion(filters.maxVersion);
        item.SetOSBrand(filters.brand);
        // wvUnknown stands for no bound.
        item.SetMinWindowsVersion(filters.hasMinOS ? filters.minOS : TCatalogueWindowsVersion::wvUnknown);
        item.SetMaxWindowsVersion(filters.hasMaxOS ? filters.maxOS : TCatalogueWindowsVersion::wvUnknown);

        item.SetIsInstallerEXE(OptionalBool(entry, "InstallerExecutable", true));
        item.SetFullAntivirusDefinitions(OptionalBool(entry, "FullAntivirusDefinitions", false));
        item.SetUpdateVersionMatchesWhen(OptionalEnum(entry, "VersionMatchesWhen", vmw_Default, kMatchNames));
        item.SetUpdateCheckMethod(OptionalEnum(entry, "CheckMethod", upcm_ByFileVer, kCheckNames));
        // The dispatch names are read only for the Dispatch method; otherwise the item keeps what
        // it has.
        if (item.UpdateCheckMethod() == upcm_Dispatch) {
            item.SetUpdateDispatchProgID(OptionalText(entry, "DispatchProgramName"));
            item.SetUpdateDispatchPropName(OptionalText(entry, "DispatchPropertyName"));
        }
        item.SetFileLocationMethod(OptionalEnum(entry, "FileLocationMethod", upfl_Registry, kLocationNames));
        // A ParsePath path is expanded and exempt from the base check below; every other method's
        // path must stay below its base, e.g. "..\\bin" drops the entry.
        if (item.FileLocationMethod() == upfl_ParsePath)
            item.SetLocalFilePath(Expand(OptionalText(entry, "LocalFilePath")));
        else if (item.FileLocationMethod() != upfl_None)
            item.SetLocalFilePath(OptionalText(entry, "LocalFilePath"));
        if (item.FileLocationMethod() != upfl_ParsePath && !StaysBelowItsBase(item.LocalFilePath()))
            throw TEntryError{QStringLiteral("LocalFilePath leaves its base folder")};
        if (item.FileLocationMethod() == upfl_Registry) {
            item.SetLocalRegistryKey(ChildText(entry, "RegistryKey"));
            item.SetLocalRegistryValue(ChildText(entry, "RegistryValueName"));
        }

        // Installer entries read their launch members with these defaults; other entries get fixed
        // launch values whatever the document says, and only they may compare file dates alone.
        if (item.IsInstallerEXE()) {
            item.SetCompareFileDateOnly(false);
            item.SetUpdateLaunchParams(ChildText(entry, "DownloadFileParams"));
            item.SetUpdateLaunchParamsSilent(OptionalText(entry, "DownloadFileParamsSilent"));
            item.SetUpdateRecommendedSilent(OptionalBool(entry, "SilentModeRequested", false));
            item.SetUpdateSetupSuccessExitCode(OptionalInt(entry, "SetupSuccessExitCode", 0));
            item.SetUpdateRebootExitCode(OptionalInt(entry, "SetupRebootExitCode", 33));
            item.SetUpdateExternalLaunchEngine(Expand(OptionalText(entry, "ExternalSetupLauncher")));
            item.SetSupplyProcessName(OptionalBool(entry, "SupplyProcessName", true));
            item.SetRemoveAfterInstall(OptionalBool(entry, "RemoveAfterInstall", false));
        } else {
            item.SetCompareFileDateOnly(OptionalBool(entry, "CompareFileDateOnly", false));
            item.SetUpdateLaunchParams(QString());
            item.SetUpdateLaunchParamsSilent(QString());
            item.SetUpdateRecommendedSilent(false);
            item.SetUpdateSetupSuccessExitCode(0);
            item.SetUpdateRebootExitCode(33);
            item.SetUpdateExternalLaunchEngine(QString());
            item.SetSupplyProcessName(false);
            item.SetRemoveAfterInstall(false);
        }
    }

    // The sub-list takes the editor mode and installed version of its parent list, and it ends
    // with editor mode off. An error that reaches the catch below empties the sub-list but keeps
    // the entry itself.
    void ReadSubEntries(const TIndexedEntry& entry, TovraUpdateItem& item, const TovraUpdatesFound& list,
                        bool v3, int depth)
    {
        TovraUpdatesFound& subs = item.SubEntries();
        subs.Clear();
        subs.SetEditorMode(list.EditorMode());
        subs.SetInstalledProductVersion(list.InstalledProductVersion());
        const pugi::xml_node files = entry.child("Files");
        try {
            if (files) {
                // Both flags are read only when Files exists; without it the item keeps its own
                // values.
                item.SetSortSubEntries(OptionalBool(entry, "SortEntries", true));
                item.SetStopWhenSubUpdateFound(OptionalBool(entry, "StopWhenFirstUpdateFound", false));
                // With a limit of 16 the top entry is at depth 0, so an entry at depth 15 whose
                // Files hold entries throws, and its own sub-list is emptied instead.
                if (depth + 1 >= kMaxEntryDepth && files.child(v3 ? "ProductV3" : "Product"))
                    throw TEntryError{QStringLiteral("Sub-entries nest too deeply")};
                // Sub-entries must be of the same kind as their parent: Product under Product,
                // ProductV3 under ProductV3.
                for (pugi::xml_node sub : files.children(v3 ? "ProductV3" : "Product"))
                    ReadEntry(sub, subs, &item, v3, depth + 1);
                if (item.SortSubEntries() && subs.Count() > 0)
                    subs.Sort();
            }
        } catch (const TEntryError&) {
            subs.Clear();
        }
        subs.SetEditorMode(false);
    }

    // Order per entry: name, duplicate check, filters, fields, sub-entries, and only then the
    // append. An entry without a name is skipped without being recorded as dropped.
    void ReadEntry(pugi::xml_node element, TovraUpdatesFound& list, TovraUpdateItem* parent, bool v3,
                   int depth)
    {
        const TIndexedEntry entry(element);
        const QString name = ChildText(entry, "Name");
        const QString buildNode = ChildText(entry, "BuildNodeName");
        // Only version-2 entries are traced in detail.
        const bool trace = !v3;
        if (trace)
            LogTrace(QStringLiteral("FillWithOldUpdateData : Processing update config XML item %1 (%2)")
                         .arg(name, buildNode));
        if (name.isEmpty())
            return;
        if (!fEditorMode) {
            // The first entry of a name wins: version 3 looks up the key, version 2 asks HasName.
            // In editor mode duplicates are all kept.
            const bool duplicate = v3 ? list.IndexOf(name) >= 0 : list.HasName(name);
            if (duplicate) {
                if (trace)
                    LogTrace(
                        QStringLiteral("FillWithOldUpdateData : Config XML item %1 (%2) already in update "
                                       "list, skipping processing.")
                            .arg(name, buildNode));
                return;
            }
        }

        const TFilterValues filters = ReadFilterValues(entry);
        // Editor mode skips the filters so that every entry can be edited.
        if (!fEditorMode && !PassesFilters(filters, list, trace))
            return;

        // E.g. Name "Scanner" with BuildNodeName "scan64" gives "Scanner=scan64", with an empty
        // one "Scanner=Scanner"; a version-3 entry is keyed by "Scanner" alone.
        const QString key = v3 ? name : name + QLatin1Char('=') + (buildNode.isEmpty() ? name : buildNode);
        auto item = std::make_unique<TovraUpdateItem>();
        item->SetParentUpdate(parent);
        item->SetIsForWebUpdate3(v3);
        if (!v3) {
            item->SetProductName(name);
            item->SetInternalName(buildNode);
        }
        try {
            FillFields(entry, *item, filters);
        } catch (const TEntryError& error) {
            LogTrace(QStringLiteral("FillWithOldUpdateData : Config XML item %1 (%2) dropped: %3")
                         .arg(name, buildNode, error.reason));
            // Dropped sub-entries are recorded on the top list too, so every drop shows in one
            // place.
            if (fTop)
                fTop->AddDroppedEntry(QStringLiteral("%1: %2").arg(name, error.reason));
            return;
        }
        // Read only after the fields succeeded, so a dropped entry's sub-entries are never read.
        ReadSubEntries(entry, *item, list, v3, depth);
        list.AppendItem(key, std::move(item));
        if (trace)
            LogTrace(QStringLiteral("FillWithOldUpdateData : Added %1 to updates list").arg(key));
    }

    const IUpdateEnvironment& fEnvironment;
    bool fEditorMode;
    // Set by ReadDocument to the list it fills; null until then.
    TovraUpdatesFound* fTop = nullptr;
    TCatalogueWindowsVersion fWindowsVersion;
    bool fNTFamily;
};

namespace {

// The encoding named by the XML declaration, or empty.
QString DeclaredEncoding(const QByteArray& document)
{
    // Only a declaration at the very first byte counts; with a byte-order mark in front, no
    // encoding is found and pugixml detects it.
    if (!document.startsWith("<?xml"))
        return QString();
    const int end = document.indexOf("?>");
    if (end < 0)
        return QString();
    // E.g. encoding="windows-1252" captures windows-1252.
    static const QRegularExpression pattern(QStringLiteral("encoding\\s*=\\s*[\"']([A-Za-z0-9._:-]+)[\"']"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(document.left(end)));
    return match.hasMatch() ? match.captured(1) : QString();
}

// pugixml reads the Unicode forms and Latin-1 itself; other 8-bit encodings are decoded here.
void ParseDocument(const QByteArray& document, pugi::xml_document& parsed)
{
    const unsigned options = pugi::parse_default;
    QByteArray converted;
    const char* data = document.constData();
    size_t size = static_cast<size_t>(document.size());
    pugi::xml_encoding encoding = pugi::encoding_auto;
    const QString declared = DeclaredEncoding(document);
    // Names pugixml reads itself, e.g. "UTF-8", "utf16le" or "latin1", are left to its own
    // detection.
    static const QRegularExpression native(
        QStringLiteral("^(utf-?(8|16|32)(le|be)?|iso-8859-1|latin-?1|us-ascii|ascii)$"),
        QRegularExpression::CaseInsensitiveOption);
    // Other encodings are decoded and re-encoded as UTF-8, and encoding_utf8 is passed explicitly,
    // because the declaration inside still names the old encoding.
    if (!declared.isEmpty() && !native.match(declared).hasMatch()) {
        QStringDecoder decoder(declared.toLatin1().constData());
        if (!decoder.isValid())
            throw EUpdateManifestError(
                QStringLiteral("The manifest's encoding %1 is not supported").arg(declared));
        const QString text = decoder.decode(document);
        // A single byte that does not decode rejects the whole manifest.
        if (decoder.hasError())
            throw EUpdateManifestError(QStringLiteral("The manifest is not valid %1 text").arg(declared));
        converted = text.toUtf8();
        data = converted.constData();
        size = static_cast<size_t>(converted.size());
        encoding = pugi::encoding_utf8;
    }
    // For a converted document, the offset in an error counts bytes of the UTF-8 copy, not of the
    // original.
    const pugi::xml_parse_result result = parsed.load_buffer(data, size, options, encoding);
    if (!result)
        throw EUpdateManifestError(QStringLiteral("The manifest is not well-formed XML: %1 at offset %2")
                                       .arg(QString::fromLatin1(result.description()))
                                       .arg(static_cast<qint64>(result.offset)));
}

const char* Bool(bool value)
{
    return value ? "True" : "False";
}

void AddText(pugi::xml_node parent, const char* name, const QString& value)
{
    parent.append_child(name).text().set(ToUtf8(value).constData());
}

void AddInt(pugi::xml_node parent, const char* name, qint64 value)
{
    parent.append_child(name).text().set(static_cast<long long>(value));
}

void AddBool(pugi::xml_node parent, const char* name, bool value)
{
    parent.append_child(name).text().set(Bool(value));
}

// A version-2 entry without a product name takes the key's part before '=': "Scanner=scan64" gives
// "Scanner".
QString EntryName(const QString& key, const TovraUpdateItem& item)
{
    if (item.IsForWebUpdate3())
        return key;
    if (!item.ProductName().isEmpty())
        return item.ProductName();
    const int eq = key.indexOf(QLatin1Char('='));
    return eq < 0 ? key : key.left(eq);
}

// MajorUpdateAvailable may throw EConvertError; that counts as not available, and the other fields
// then decide.
bool WritesMajorUpdate(const TovraUpdateItem& item)
{
    bool available = false;
    try {
        available = item.MajorUpdateAvailable();
    } catch (const EConvertError&) {
    }
    // Written whenever it carries something, so that the reader gets back what it gave.
    return available || !item.MajorUpdateMinMinorVersion().isEmpty() ||
           !item.MajorUpdateVersionString().isEmpty() || !item.MajorUpdateVersionDisplay().isEmpty() ||
           item.MajorUpdateVersion() != 0 || !item.MajorUpdateControlFileURL().isEmpty() ||
           !item.MajorUpdateInstallHintURL().isEmpty();
}

void WriteEntry(pugi::xml_node parent, const QString& key, const TovraUpdateItem& item,
                const IUpdateEnvironment& environment)
{
    const bool v3 = item.IsForWebUpdate3();
    pugi::xml_node entry = parent.append_child(v3 ? "ProductV3" : "Product");
    AddText(entry, "Name", EntryName(key, item));
    if (!v3 && !item.InternalName().isEmpty())
        AddText(entry, "BuildNodeName", item.InternalName());
    AddText(entry, "Description", item.UpdateDescription());
    AddText(entry, "MainExecutable", item.AppMainEXE());
    AddText(entry, "DownloadURL", item.UpdateDownloadURL());
    if (!item.UpdateDownloadURLProtected().isEmpty())
        AddText(entry, "DownloadURLIntro", item.UpdateDownloadURLProtected());
    AddInt(entry, "DownloadSize", item.UpdateDownloadSize());
    AddText(entry, "DownloadFileName", item.UpdateDownloadName());
    AddText(entry, "DownloadFileMD5", item.UpdateFileMD5());
    if (!item.UpdateFileSHA1().isEmpty())
        AddText(entry, "DownloadFileSHA1", item.UpdateFileSHA1());
    if (!item.UpdateFileSHA256().isEmpty())
        AddText(entry, "DownloadFileSHA256", item.UpdateFileSHA256());

    pugi::xml_node version = entry.append_child("Version");
    AddInt(version, "VersionNum", item.UpdateVersion());
    AddText(version, "VersionText", item.UpdateVersionString());
    AddText(version, "DisplayVersion", item.UpdateVersionDisplay());

    // Days are floored and the time rounded to whole seconds: 2.5 gives day 2 at 12:00:00, while
    // 1.9999999 rounds to 86400 seconds and is carried into day 2 at 00:00:00.
    const double value = item.UpdateIssueDate();
    qint64 days = static_cast<qint64>(std::floor(value));
    qint64 seconds = qRound64((value - static_cast<double>(days)) * 86400.0);
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    // The reverse of EncodeIssueDate's day count.
    const QDate day = QDate::fromJulianDay(days + kDateTimeEpochJulianDay);
    pugi::xml_node date = entry.append_child("IssueDate");
    date.append_attribute("Day").set_value(day.day());
    date.append_attribute("Month").set_value(day.month());
    date.append_attribute("Year").set_value(day.year());
    date.append_attribute("Hour").set_value(static_cast<int>(seconds / 3600));
    date.append_attribute("Minute").set_value(static_cast<int>(seconds / 60 % 60));
    date.append_attribute("Second").set_value(static_cast<int>(seconds % 60));

    if (WritesMajorUpdate(item)) {
        pugi::xml_node major = entry.append_child("MajorUpdate");
        AddText(major, "MinMinorVersionText", item.MajorUpdateMinMinorVersion());
        AddText(major, "VersionText", item.MajorUpdateVersionString());
        AddText(major, "DisplayVersion", item.MajorUpdateVersionDisplay());
        AddInt(major, "VersionNum", item.MajorUpdateVersion());
        AddText(major, "ControlFileURL", item.MajorUpdateControlFileURL());
        AddText(major, "InstallHintURL", item.MajorUpdateInstallHintURL());
    }
    if (!item.UpdateComponents().isEmpty()) {
        pugi::xml_node components = entry.append_child("Components");
        int order = 0;
        for (const QString& component : item.UpdateComponents()) {
            pugi::xml_node node = components.append_child("Component");
            node.append_attribute("order").set_value(order++);
            node.text().set(ToUtf8(component).constData());
        }
    }

    // Bounds at their "missing" values are left out: written, they would turn into filters.
    if (item.MinProductVersion() != 0)
        AddInt(entry, "MinVersion", item.MinProductVersion());
    if (item.MaxProductVersion() != 32766)
        AddInt(entry, "MaxVersion", item.MaxProductVersion());
    if (item.OSBrand() != osb_All)
        AddText(entry, "OSBrand", QLatin1String(item.OSBrand() == osb_NT ? "NT" : "9x"));
    // A version without a name is written as "Unrecognised".
    auto osName = [](TCatalogueWindowsVersion version) {
        const QString name = CatalogueWindowsVersionName(version);
        return name.isEmpty() ? QStringLiteral("Unrecognised") : name;
    };
    if (item.MinWindowsVersion() != TCatalogueWindowsVersion::wvUnknown)
        AddText(entry, "MinOSVersion", osName(item.MinWindowsVersion()));
    if (item.MaxWindowsVersion() != TCatalogueWindowsVersion::wvUnknown)
        AddText(entry, "MaxOSVersion", osName(item.MaxWindowsVersion()));

    AddBool(entry, "InstallerExecutable", item.IsInstallerEXE());
    AddBool(entry, "FullAntivirusDefinitions", item.FullAntivirusDefinitions());
    AddText(entry, "VersionMatchesWhen", QLatin1String(kMatchNames[item.UpdateVersionMatchesWhen()]));
    AddText(entry, "CheckMethod", QLatin1String(kCheckNames[item.UpdateCheckMethod()]));
    if (item.UpdateCheckMethod() == upcm_Dispatch) {
        AddText(entry, "DispatchProgramName", item.UpdateDispatchProgID());
        AddText(entry, "DispatchPropertyName", item.UpdateDispatchPropName());
    }
    AddText(entry, "FileLocationMethod", QLatin1String(kLocationNames[item.FileLocationMethod()]));
    // ParsePath is collapsed back into macros, the reverse of the reader's Expand.
    if (item.FileLocationMethod() == upfl_ParsePath)
        AddText(entry, "LocalFilePath", CollapsePathMacros(item.LocalFilePath(), environment));
    else if (item.FileLocationMethod() != upfl_None)
        AddText(entry, "LocalFilePath", item.LocalFilePath());
    if (item.FileLocationMethod() == upfl_Registry) {
        AddText(entry, "RegistryKey", item.LocalRegistryKey());
        AddText(entry, "RegistryValueName", item.LocalRegistryValue());
    }
    if (item.IsInstallerEXE()) {
        AddText(entry, "DownloadFileParams", item.UpdateLaunchParams());
        AddText(entry, "DownloadFileParamsSilent", item.UpdateLaunchParamsSilent());
        AddBool(entry, "SilentModeRequested", item.UpdateRecommendedSilent());
        AddInt(entry, "SetupSuccessExitCode", item.UpdateSetupSuccessExitCode());
        AddInt(entry, "SetupRebootExitCode", item.UpdateRebootExitCode());
        AddText(entry, "ExternalSetupLauncher",
                CollapsePathMacros(item.UpdateExternalLaunchEngine(), environment));
        AddBool(entry, "SupplyProcessName", item.SupplyProcessName());
        AddBool(entry, "RemoveAfterInstall", item.RemoveAfterInstall());
    } else {
        AddBool(entry, "CompareFileDateOnly", item.CompareFileDateOnly());
    }

    const TovraUpdatesFound& subs = item.SubEntries();
    // Files is written when there are sub-entries or when either flag differs from the reader's
    // defaults (sort true, stop false), so the flags survive a round trip.
    if (subs.Count() > 0 || !item.SortSubEntries() || item.StopWhenSubUpdateFound()) {
        AddBool(entry, "SortEntries", item.SortSubEntries());
        AddBool(entry, "StopWhenFirstUpdateFound", item.StopWhenSubUpdateFound());
        pugi::xml_node files = entry.append_child("Files");
        for (int i = 0; i < subs.Count(); ++i)
            WriteEntry(files, subs.Strings(i), *subs.Objects(i), environment);
    }
}

// Collects pugixml's output in memory instead of writing it to a stream.
struct TByteWriter final : pugi::xml_writer
{
    QByteArray bytes;
    void write(const void* data, size_t size) override
    {
        bytes.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    }
};

} // namespace

void ReadUpdateManifest(const QByteArray& document, TovraUpdatesFound& list)
{
    list.Clear();
    // Checked before parsing; the list is already empty, so an oversized manifest leaves nothing
    // behind.
    if (document.size() > kMaxManifestSize)
        throw EUpdateManifestError(QStringLiteral("The manifest is larger than %1 bytes")
                                       .arg(static_cast<qint64>(kMaxManifestSize)));
    pugi::xml_document parsed;
    ParseDocument(document, parsed);
    TManifestReader reader(list.Environment(), list.EditorMode());
    reader.ReadDocument(parsed, list);
}

QByteArray WriteUpdateManifest(const TovraUpdatesFound& list, bool indentNodes)
{
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = document.append_child("Products");
    root.append_attribute("version").set_value(ToUtf8(list.WebUpdateVersion()).constData());
    // Version-2 entries are written first, then version-3 entries, each kind in list order.
    for (bool v3 : {false, true}) {
        for (int i = 0; i < list.Count(); ++i) {
            if (list.Objects(i)->IsForWebUpdate3() == v3)
                WriteEntry(root, list.Strings(i), *list.Objects(i), list.Environment());
        }
    }
    TByteWriter writer;
    // Two spaces per level when indenting, no whitespace added otherwise.
    const unsigned flags = indentNodes ? pugi::format_indent : pugi::format_raw;
    document.save(writer, "  ", flags, pugi::encoding_utf8);
    return writer.bytes;
}

// ---------------------------------------------------------------------------------------------
// The catalogue's file and stream operations

void TovraUpdatesFound::LoadFromBytes(const QByteArray& document)
{
    // Any failure clears the list before passing the exception on, so a failed read leaves an
    // empty list, never a partial one.
    try {
        ReadUpdateManifest(document, *this);
    } catch (...) {
        Clear();
        throw;
    }
}

void TovraUpdatesFound::LoadFromStream(QIODevice& stream)
{
    Clear();
    // A stream already open is read as it is; a closed one is opened for reading.
    if (!stream.isOpen() && !stream.open(QIODevice::ReadOnly))
        throw EUpdateManifestError(
            QStringLiteral("The manifest cannot be read: %1").arg(stream.errorString()));
    // Seekable streams are read from the start; sequential ones from where they stand.
    if (!stream.isSequential())
        stream.seek(0);
    // Read in pieces, up to one byte more than allowed: that tells an oversized manifest without
    // reading it whole or reserving the whole allowance up front.
    QByteArray document;
    while (document.size() <= kMaxManifestSize) {
        // E.g. with 10 bytes of allowance left, 11 are asked for; getting the extra byte makes the
        // document one byte too large, which ReadUpdateManifest refuses. An empty piece ends
        // reading.
        const QByteArray piece = stream.read(qMin<qint64>(64 * 1024, kMaxManifestSize + 1 - document.size()));
        if (piece.isEmpty())
            break;
        document.append(piece);
    }
    LoadFromBytes(document);
}

void TovraUpdatesFound::LoadFromXML(const QString& fileName)
{
    Clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EUpdateManifestError(
            QStringLiteral("The manifest %1 cannot be opened: %2").arg(fileName, file.errorString()));
    LoadFromStream(file);
}

void TovraUpdatesFound::LoadFromXMLForEditing(const QString& fileName)
{
    // Editor mode is on only while loading and is switched off again whether the load succeeds or
    // throws.
    SetEditorMode(true);
    try {
        LoadFromXML(fileName);
    } catch (...) {
        SetEditorMode(false);
        throw;
    }
    SetEditorMode(false);
}

void TovraUpdatesFound::LoadFromBytesForEditing(const QByteArray& document)
{
    SetEditorMode(true);
    try {
        LoadFromBytes(document);
    } catch (...) {
        SetEditorMode(false);
        throw;
    }
    SetEditorMode(false);
}

QByteArray TovraUpdatesFound::SaveToBytes(bool AIndentNodes) const
{
    return WriteUpdateManifest(*this, AIndentNodes);
}

void TovraUpdatesFound::SaveToXML(const QString& fileName, bool AIndentNodes) const
{
    const QByteArray bytes = SaveToBytes(AIndentNodes);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so on any
    // failure the old file stays as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw EUpdateManifestError(
            QStringLiteral("The manifest %1 cannot be written: %2").arg(fileName, file.errorString()));
}
