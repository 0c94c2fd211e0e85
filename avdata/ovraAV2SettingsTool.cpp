/*
 * Keeps the anti-virus settings groups in step with a settings server that trades whole XML
 * documents per group, with pugixml as the in-memory form. Each group class parses the document
 * into public fields and pushes them into an optional editor interface; saving pulls the editor
 * back into the fields, writes them into the held document and puts it only when it differs from
 * the server's current one. The background-care group is kept in the HKLM registry instead, and
 * its enabled flag is mirrored to a full-scan tool entry. Validation helpers check a document's
 * numbers, action chains and malware types against fixed tables, and installation defaults are
 * built by running a few override keys through an offline group so that every missing key is
 * written with its default. TovraAV2SettingsTool drives all six groups in a fixed order.
 */
#include "avdata/ovraAV2SettingsTool.h"

#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

using namespace kg::settings;

namespace {

// The position of each name is the action value it stands for in both directions
// (PriorityActionValueName and PriorityActionFromValueName), so reordering the table changes what
// stored documents mean.
const char* const kActionNames[kPriorityActionCount] = {
    "patQuarantine",    "patDelete",        "patRename",           "patNone",         "patQuarantinePending",
    "patDeletePending", "patRenamePending", "patDisinfectPending", "patAccessDenied", "patFailed",
};

// Indexed directly by the TovraUpdatesProxyType value, both when writing a name and when looking
// one up.
const char* const kProxyTypeNames[] = {"uptAutomatic", "uptNoProxy", "uptSpecificProxy"};

// QString::toStdString yields UTF-8, which is what the char-based pugixml calls in this file are
// given.
std::string Utf8(const QString& text)
{
    return text.toStdString();
}

// pugixml hands back an empty C string for a missing node or attribute, so an absent value arrives
// here as an empty QString rather than a null pointer.
QString FromUtf8(const char* text)
{
    return QString::fromUtf8(text);
}

// The platform's variant-to-boolean rule: "true"/"false" in any case, or a number (non-zero is
// true). Anything else keeps the default.
bool TextToBool(const QString& text, bool defaultValue)
{
    const QString value = text.trimmed();
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    // For example "1" and " 2.5 " give true, "0.0" gives false, and "yes" fails the number parse
    // and returns defaultValue.
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number != 0 : defaultValue;
}

// Removes element, text and any other child nodes but leaves the node's own attributes, so a
// "value" attribute set on the same element survives a list rewrite.
void RemoveChildren(pugi::xml_node node)
{
    while (pugi::xml_node child = node.first_child())
        node.remove_child(child);
}

// format_raw prints without indentation or line breaks, so two documents compare equal as text
// only when their elements, attributes and values match in the same order. Only the given node is
// printed, never a declaration.
QString SerializeRoot(const pugi::xml_node& root)
{
    std::ostringstream out;
    root.print(out, "", pugi::format_raw);
    return QString::fromStdString(out.str());
}

bool ParseDocument(pugi::xml_document& document, const QString& xml)
{
    const std::string bytes = Utf8(xml);
    // The text is UTF-8 from the QString, whatever encoding a declaration in it names.
    const pugi::xml_parse_result result =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
    // A well-formed text with no root element, such as one holding only a declaration, is treated
    // as unreadable too.
    return result && document.document_element();
}

// The background-care key and the tool entry whose "Auto Repair" mirrors AMEnabled.
const QString kAutoMendKey = QStringLiteral("Software\\ovra\\AutoMend");
// Matched exactly against the "Tool Name" value of each entry below the product's "Available
// Tools" key.
const QString kFullScanToolName = QStringLiteral("TovraTFHomePageToolItemAV2FullScanStatus");

// "<application key>\Available Tools\<entry>" of the first installed product's full-scan tool,
// or empty.
QString FullScanToolKey()
{
    // With no installed product or no application key, the background-care settings run without
    // the tool mirror.
    const QString product = FindInstalledProduct();
    if (product.isEmpty())
        return {};
    const QString appKey = GetProductAppKey(product);
    if (appKey.isEmpty())
        return {};
    const QString toolsKey = appKey + QStringLiteral("\\Available Tools");
    TovraRegistry registry(KEY_READ, false);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(toolsKey))
        return {};
    QStringList entries;
    // The names are collected and the key closed before each entry's value is read by its full
    // path.
    registry.GetKeyNames(entries);
    registry.CloseKey();
    for (const QString& entry : entries) {
        const QString key = toolsKey + u'\\' + entry;
        // Entries are tried in the order GetKeyNames returns them, and the first whose tool name
        // matches is used.
        if (RegistryReadString(HKEY_LOCAL_MACHINE, key, false, QStringLiteral("Tool Name"), QString()) ==
            kFullScanToolName)
            return key;
    }
    return {};
}

} // namespace

// Always written to stderr; copied to the common log only when a log path is known.
void LogSettingsProblem(const QString& line)
{
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    const QString log = GetCommonLogPath();
    if (!log.isEmpty())
        WriteLogLine(log, line);
}

// what() carries the message converted to a UTF-8 std::string, and the QString form is kept
// alongside it.
ESettingsServerError::ESettingsServerError(const QString& message)
    : std::runtime_error(message.toStdString()), fMessage(message)
{
}

QString ProxyTypeValueName(TovraUpdatesProxyType type)
{
    // A value outside the table gives an empty name; WriteString then leaves the element without
    // text, and reading it back yields uptAutomatic.
    return type >= uptAutomatic && type <= uptSpecificProxy ? QLatin1String(kProxyTypeNames[type])
                                                            : QString();
}

TovraUpdatesProxyType ProxyTypeFromValueName(const QString& name)
{
    for (int i = uptAutomatic; i <= uptSpecificProxy; ++i)
        if (name == QLatin1String(kProxyTypeNames[i]))
            return static_cast<TovraUpdatesProxyType>(i);
    // An empty or unknown name falls back to uptAutomatic.
    return uptAutomatic;
}

// --- Accepted values ------------------------------------------------------------------------

namespace {

constexpr qint64 kPortMax = 65535;

// One table serves three uses: CheckSettingNumber rejects values outside it, ReadInteger clamps
// stored values into it, and CheckSettingsValues uses membership to decide which elements are
// numbers. Keys must match element names exactly, case included.
const TSettingRange kSettingRanges[] = {
    // The scan engine takes archive depths 1 to 99 only.
    {"archivedepth", 1, 99},
    {"pop3proxyport", 1, kPortMax},
    {"smtpproxyport", 1, kPortMax},
    {"pop3proxydefaultport", 1, kPortMax},
    {"smtpproxydefaultport", 1, kPortMax},
    // 0: no mapped default port.
    {"mappedpop3", 0, kPortMax},
    {"mappedsmtp", 0, kPortMax},
    // 0: the proxy's usual port.
    {"proxyport", 0, kPortMax},
    {"updatesinterval", 0, INT32_MAX},
    // Background care: outside 10 to 90 % the threshold is not used at all.
    {"cpuusagethreshold", 10, 90},
    // Stored in seconds as a 32-bit number.
    {"idletimerequired", 0, INT32_MAX / 60},
};

// The forms the reader takes as a boolean.
bool IsBooleanText(const QString& text)
{
    // Accepts just the texts for which TextToBool would not fall back to its default, so "2"
    // passes (it reads as true) while "yes" fails.
    const QString value = text.trimmed();
    bool ok = false;
    value.toDouble(&ok);
    return ok || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
           value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

// Returns the text of the first problem in the element's action children, or an empty string when
// all are acceptable. Unlike ReadPriorityActions, which silently skips bad entries, this rejects
// them.
QString CheckActions(const pugi::xml_node& node)
{
    const QString key = FromUtf8(node.name());
    // Marks each slot already seen; for ids 0, 2, 0 the third action yields "slot 0 is given
    // twice".
    bool used[3] = {false, false, false};
    for (const pugi::xml_node action : node.children("action")) {
        const QString id = FromUtf8(action.attribute("id").value()).trimmed();
        bool ok = false;
        const int slot = id.toInt(&ok);
        if (!ok || slot < 0 || slot > 2)
            return QStringLiteral("%1: \"%2\" is not a slot; the slots are 0, 1 and 2").arg(key, id);
        if (used[slot])
            return QStringLiteral("%1: slot %2 is given twice").arg(key).arg(slot);
        used[slot] = true;
        const QString name = FromUtf8(action.child_value()).trimmed();
        TPriorityActionType type;
        if (!PriorityActionFromValueName(name, type))
            return QStringLiteral("%1: \"%2\" is not an action; the actions are %3")
                .arg(key, name, PriorityActionValueNames());
    }
    return {};
}

QString CheckMalwareTypes(const pugi::xml_node& node)
{
    const QString key = FromUtf8(node.name());
    // Each item's text must name a type; a value attribute is optional, and when present it must
    // be boolean text in the form TextToBool reads.
    for (const pugi::xml_node item : node.children("item")) {
        const QString name = FromUtf8(item.child_value()).trimmed();
        TovraAV2MalwareType type;
        if (!MalwareTypeFromValueName(name, type))
            return QStringLiteral("%1: \"%2\" is not a malware type; the types are %3")
                .arg(key, name, MalwareTypeValueNames());
        const pugi::xml_attribute checked = item.attribute("value");
        if (checked && !IsBooleanText(FromUtf8(checked.value())))
            return QStringLiteral("%1: \"%2\" of %3 is neither true nor false")
                .arg(key, FromUtf8(checked.value()), name);
    }
    return {};
}

} // namespace

const TSettingRange* FindSettingRange(const QString& key)
{
    // A linear search over the table. nullptr means the key has no range: CheckSettingNumber then
    // uses the 32-bit limits and ReadInteger returns the stored number unclamped.
    for (const TSettingRange& range : kSettingRanges)
        if (key == QLatin1String(range.Key))
            return &range;
    return nullptr;
}

QString CheckSettingNumber(const QString& key, const QString& text)
{
    const TSettingRange* range = FindSettingRange(key);
    const qint64 low = range ? range->Min : INT32_MIN;
    const qint64 high = range ? range->Max : INT32_MAX;
    bool ok = false;
    // The text is parsed as 64-bit, so a 32-bit overflow is caught by the range comparison rather
    // than by the parse. Example: key "archivedepth" with "0" gives "takes a whole number from 1
    // to 99; "0" is not one of them".
    const qint64 number = text.trimmed().toLongLong(&ok);
    if (ok && number >= low && number <= high)
        return {};
    return QStringLiteral("\"%1\" takes a whole number from %2 to %3; \"%4\" is not one of them")
        .arg(key)
        .arg(low)
        .arg(high)
        .arg(text);
}

QString PriorityActionValueName(int action)
{
    // A value outside the table gives an empty name.
    return action >= 0 && action < kPriorityActionCount ? QLatin1String(kActionNames[action]) : QString();
}

bool PriorityActionFromValueName(const QString& name, TPriorityActionType& action)
{
    // The comparison is exact and case-sensitive; on no match the output parameter is left
    // untouched and false is returned.
    for (int i = 0; i < kPriorityActionCount; ++i)
        if (name == QLatin1String(kActionNames[i])) {
            action = static_cast<TPriorityActionType>(i);
            return true;
        }
    return false;
}

QString PriorityActionValueNames()
{
    // Lists the names in enum order, for the error texts of CheckActions.
    QStringList names;
    for (int i = 0; i < kPriorityActionCount; ++i)
        names << PriorityActionValueName(i);
    return names.join(QStringLiteral(", "));
}

QString MalwareTypeValueNames()
{
    // Lists the names for indexes 0 to kMalwareTypeCount - 1 in order, for the error texts of
    // CheckMalwareTypes.
    QStringList names;
    for (int i = 0; i < kMalwareTypeCount; ++i)
        names << MalwareTypeValueName(i);
    return names.join(QStringLiteral(", "));
}

QString CheckSettingsValues(const pugi::xml_node& root)
{
    // Only the root's direct element children are checked; comments and text between them are
    // skipped. The first problem in document order is returned, and an empty string means every
    // checked value is accepted.
    for (const pugi::xml_node node : root.children()) {
        if (node.type() != pugi::node_element)
            continue;
        const QString key = FromUtf8(node.name());
        QString problem;
        if (FindSettingRange(key)) {
            // A ranged element with no value attribute passes, since there is nothing to check.
            if (const pugi::xml_attribute value = node.attribute("value"))
                problem = CheckSettingNumber(key, FromUtf8(value.value()));
        } else if (key.endsWith(QLatin1String("priorityactions"))) {
            problem = CheckActions(node);
        } else if (key == QLatin1String("malwaretypes")) {
            problem = CheckMalwareTypes(node);
        }
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

// --- TovraAV2SettingsBase -------------------------------------------------------------------

TovraAV2SettingsBase::TovraAV2SettingsBase(TSettingsGroup group, TSettingsServerFactory factory)
    : fGroup(group), fFactory(factory ? std::move(factory) : TSettingsServerFactory(DBusSettingsServer))
{
    // The document starts with only a declaration; Root() adds a "settings" element the first time
    // one is needed.
    fDocument.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
}

TovraAV2SettingsBase::~TovraAV2SettingsBase() = default;

IAVSettings& TovraAV2SettingsBase::GetServer()
{
    // The server is created on first use. If the factory yields nothing, every call throws until
    // one does, because fServer stays empty.
    if (!fServer) {
        std::unique_ptr<IAVSettings> server = fFactory(fGroup);
        if (!server)
            throw ESettingsServerError(QStringLiteral("The settings server cannot be reached."));
        // The callback holds this, and the server that calls it is owned by this object, so it
        // cannot run after the object is gone.
        server->ConnectChanged([this] { ServerChanged(); });
        fServer = std::move(server);
    }
    return *fServer;
}

void TovraAV2SettingsBase::LoadDocument(const QString& xml)
{
    pugi::xml_document document;
    // The text is parsed into a temporary first, so an unreadable document throws before the held
    // document is touched and the previous contents survive.
    if (!ParseDocument(document, xml))
        throw ESettingsServerError(
            QStringLiteral("The settings server sent an unreadable %1 document.").arg(GroupKeyName(fGroup)));
    // The document is rebuilt as a fresh declaration plus a copy of the received root; any
    // declaration or other top-level nodes the server sent are dropped.
    fDocument.reset();
    fDocument.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
    fDocument.append_copy(document.document_element());
}

pugi::xml_node TovraAV2SettingsBase::Root()
{
    pugi::xml_node root = fDocument.document_element();
    // Only when nothing has been loaded yet; an existing root is returned whatever its name.
    if (!root)
        root = fDocument.append_child("settings");
    return root;
}

void TovraAV2SettingsBase::Create(IInterface* intf)
{
    // The document is fetched first, so a server failure throws before the editor is attached. The
    // editor must be attached before ParseFromElement, which pushes the values into it.
    LoadDocument(GetServer().GetXml());
    AttachEditor(intf);
    ParseFromElement(Root());
}

void TovraAV2SettingsBase::LoadSettings(IInterface* intf)
{
    AttachEditor(intf);
    Reload();
}

// Keeps whichever editor is attached; the server's document replaces the held one and every field.
void TovraAV2SettingsBase::Reload()
{
    LoadDocument(GetServer().GetXml());
    ParseFromElement(Root());
}

void TovraAV2SettingsBase::SaveSettings()
{
    pugi::xml_node root = Root();
    // Pulls the editor's values into the fields and the fields into the held document before
    // anything is compared.
    WriteToElement(root);
    IAVSettings& server = GetServer();
    const QString mine = SerializeRoot(root);
    pugi::xml_document current;
    // Only the root elements are compared, declarations aside. A current document that cannot be
    // parsed counts as different and leads to a put; any difference in element or attribute order
    // does too.
    if (ParseDocument(current, server.GetXml()) && SerializeRoot(current.document_element()) == mine)
        return;
    // Cleared only when a put is attempted, so after an early return an earlier failure text
    // remains.
    fLastPutError.clear();
    try {
        server.PutXml(mine);
    } catch (const ESettingsServerError& e) {
        // Callers do not learn of a refused put; it is logged and kept, and a tool reads the group back.
        fLastPutError = e.Message();
        LogSettingsProblem(QStringLiteral("Settings put failed: ") + e.Message());
    } catch (const std::exception& e) {
        // Other standard exceptions are kept but not logged; exceptions of other types reach the
        // caller.
        fLastPutError = QString::fromUtf8(e.what());
    }
}

void TovraAV2SettingsBase::LoadDefaults()
{
    // The defaults replace only the held document, the fields and the editor's values; nothing
    // reaches the server until SaveSettings.
    LoadDocument(GetServer().GetDefaultXml());
    ParseFromElement(Root());
}

void TovraAV2SettingsBase::ServerChanged()
{
    // Reported back to the server's signal, never raised into the event loop.
    try {
        // Values not yet saved from the editor are replaced here by the server's, since parsing
        // pushes the fields into the editor.
        Reload();
    } catch (const std::exception& e) {
        LogSettingsProblem(QStringLiteral("Settings reload after a change failed: ") +
                           QString::fromUtf8(e.what()));
        return;
    }
    // Called only after a successful reload.
    if (OnSettingsChanged)
        OnSettingsChanged();
}

bool TovraAV2SettingsBase::LoadFromXml(const QString& xml)
{
    try {
        // Only an unreadable document gives false; exceptions from parsing the fields reach the
        // caller. The server is not involved, which lets offline groups use this.
        LoadDocument(xml);
    } catch (const ESettingsServerError&) {
        return false;
    }
    ParseFromElement(Root());
    return true;
}

QString TovraAV2SettingsBase::DocumentXml()
{
    // The editor and fields are written in first, so the text reflects the current values; no
    // declaration is included.
    pugi::xml_node root = Root();
    WriteToElement(root);
    return SerializeRoot(root);
}

pugi::xml_node TovraAV2SettingsBase::Element(pugi::xml_node root, const char* key)
{
    // Uses the first child of that name; a missing one is appended after the existing children.
    pugi::xml_node node = root.child(key);
    return node ? node : root.append_child(key);
}

QString TovraAV2SettingsBase::ReadString(const pugi::xml_node& root, const char* key,
                                         const QString& defaultValue)
{
    const pugi::xml_node node = root.child(key);
    // A present but empty element gives an empty string, not the default: <proxyserver/> reads as
    // "".
    return node ? FromUtf8(node.child_value()) : defaultValue;
}

void TovraAV2SettingsBase::WriteString(pugi::xml_node root, const char* key, const QString& value)
{
    // Only text nodes are replaced; attributes and child elements of the element stay.
    pugi::xml_node node = Element(root, key);
    // An empty text leaves no text node, so a document reads back and writes out the same.
    for (pugi::xml_node child = node.first_child(); child;) {
        // Taken before removal, since a removed node can no longer lead to its sibling.
        pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            node.remove_child(child);
        child = next;
    }
    if (!value.isEmpty())
        node.append_child(pugi::node_pcdata).set_value(Utf8(value).c_str());
}

bool TovraAV2SettingsBase::ReadBool(const pugi::xml_node& root, const char* key, bool defaultValue)
{
    // A missing element gives a null node whose attribute is null too, so either absence returns
    // the default.
    const pugi::xml_attribute value = root.child(key).attribute("value");
    return value ? TextToBool(FromUtf8(value.value()), defaultValue) : defaultValue;
}

void TovraAV2SettingsBase::WriteBool(pugi::xml_node root, const char* key, bool value)
{
    pugi::xml_node node = Element(root, key);
    // The existing attribute is reused so it keeps its place, and the text written is always the
    // canonical "true" or "false".
    pugi::xml_attribute attribute = node.attribute("value");
    if (!attribute)
        attribute = node.append_attribute("value");
    attribute.set_value(value ? "true" : "false");
}

qint32 TovraAV2SettingsBase::ReadInteger(const pugi::xml_node& root, const char* key, qint32 defaultValue)
{
    const pugi::xml_attribute value = root.child(key).attribute("value");
    if (!value)
        return defaultValue;
    bool ok = false;
    // A text that is not a whole 32-bit number, such as "5.0" or "3000000000", falls back to the
    // default.
    const qint32 number = FromUtf8(value.value()).trimmed().toInt(&ok);
    if (!ok)
        return defaultValue;
    // A document stored before the ranges were enforced may hold anything; brought into the
    // range as the engine would, so the group can be saved again.
    if (const TSettingRange* range = FindSettingRange(QLatin1String(key)))
        return static_cast<qint32>(qBound<qint64>(range->Min, number, range->Max));
    return number;
}

void TovraAV2SettingsBase::WriteInteger(pugi::xml_node root, const char* key, qint32 value)
{
    pugi::xml_node node = Element(root, key);
    pugi::xml_attribute attribute = node.attribute("value");
    if (!attribute)
        attribute = node.append_attribute("value");
    // Written as given; nothing is clamped on the way out.
    attribute.set_value(value);
}

TPriorityActionTypeArray TovraAV2SettingsBase::ReadPriorityActions(const pugi::xml_node& root,
                                                                   const char* key)
{
    // Slots not named by the document stay patNone. Ids outside 0 to 2 and unknown names are
    // skipped, and a later entry for the same slot overwrites an earlier one. For example, id 1
    // patDelete plus id 5 patRename gives {patNone, patDelete, patNone}.
    TPriorityActionTypeArray actions{patNone, patNone, patNone};
    for (const pugi::xml_node action : root.child(key).children("action")) {
        bool ok = false;
        const int slot = FromUtf8(action.attribute("id").value()).toInt(&ok);
        if (!ok || slot < 0 || slot > 2)
            continue;
        TPriorityActionType type;
        if (PriorityActionFromValueName(FromUtf8(action.child_value()).trimmed(), type))
            actions[slot] = type;
    }
    return actions;
}

void TovraAV2SettingsBase::WritePriorityActions(pugi::xml_node root, const char* key,
                                                const TPriorityActionTypeArray& value)
{
    pugi::xml_node node = Element(root, key);
    RemoveChildren(node);
    for (int slot = 0; slot < 3; ++slot) {
        // Empty slots and values past the name table are left out. The id records the slot, so
        // gaps survive a round trip: {patNone, patDelete, patNone} is written as a single action
        // with id 1.
        if (value[slot] == patNone || value[slot] >= kPriorityActionCount)
            continue;
        pugi::xml_node action = node.append_child("action");
        action.append_attribute("id") = slot;
        action.text().set(kActionNames[value[slot]]);
    }
}

void TovraAV2SettingsBase::ReadMalwareTypes(const pugi::xml_node& root, const char* key,
                                            TovraAV2SearchForMalwareListItems& list)
{
    // The list is emptied first, so items are rebuilt from the document alone; names that are not
    // malware types are dropped.
    list.Clear();
    for (const pugi::xml_node item : root.child(key).children("item")) {
        TovraAV2MalwareType type;
        if (!MalwareTypeFromValueName(FromUtf8(item.child_value()).trimmed(), type))
            continue;
        TovraAV2SearchForMalwareListItem* entry = list.Add();
        entry->MalwareType = type;
        // The display name and description come from the type, never from the document.
        entry->ItemValue = MalwareTypeDisplayName(type);
        entry->ItemDesc = MalwareTypeDescription(type);
        const pugi::xml_attribute checked = item.attribute("value");
        // A missing value attribute, and one TextToBool cannot read, both leave the item checked.
        entry->SetChecked(checked ? TextToBool(FromUtf8(checked.value()), true) : true);
    }
}

void TovraAV2SettingsBase::WriteMalwareTypes(pugi::xml_node root, const char* key,
                                             const TovraAV2SearchForMalwareListItems& list)
{
    pugi::xml_node node = Element(root, key);
    RemoveChildren(node);
    for (int i = 0; i < list.Count(); ++i) {
        const TovraAV2SearchForMalwareListItem* entry = list.Item(i);
        pugi::xml_node item = node.append_child("item");
        // Every entry gets an explicit value attribute, so the reader's default never applies to a
        // saved list.
        item.append_attribute("value") = entry->GetChecked() ? "true" : "false";
        item.text().set(Utf8(MalwareTypeValueName(entry->MalwareType)).c_str());
    }
}

QStringList TovraAV2SettingsBase::ReadStringList(const pugi::xml_node& root, const char* key,
                                                 const char* attribute)
{
    QStringList list;
    for (const pugi::xml_node item : root.child(key).children("item"))
        list << FromUtf8(attribute ? item.attribute(attribute).value() : item.child_value());
    return list;
}

void TovraAV2SettingsBase::WriteStringList(pugi::xml_node root, const char* key, const QStringList& list,
                                           const char* attribute)
{
    pugi::xml_node node = Element(root, key);
    // Replaces all items, but attributes on the list element itself stay; the e-mail mapped ports
    // rely on this.
    RemoveChildren(node);
    for (const QString& entry : list) {
        pugi::xml_node item = node.append_child("item");
        if (attribute)
            item.append_attribute(attribute) = Utf8(entry).c_str();
        else
            item.text().set(Utf8(entry).c_str());
    }
}

// --- On-demand ------------------------------------------------------------------------------

TovraAV2OnDemandSettings::TovraAV2OnDemandSettings(TSettingsServerFactory factory)
    : TovraAV2ScanSettingsBase(sgOnDemand, std::move(factory))
{
}

void TovraAV2OnDemandSettings::AttachEditor(IInterface* intf)
{
    // fEditor may end up null; parsing and writing then work on the fields alone.
    fEditor = Supports<IAV2OnDemandSettingsInterface>(intf);
}

void TovraAV2OnDemandSettings::ParseFromElement(const pugi::xml_node& root)
{
    // Each key is read with its own default, and the fields are set even when no editor is
    // attached.
    FilePriorityActions = ReadPriorityActions(root, "filepriorityactions");
    ArchivePriorityActions = ReadPriorityActions(root, "archivepriorityactions");
    fScanAll = ReadBool(root, "scanall", false);
    ScanArchives = ReadBool(root, "scanarchives", true);
    ArchiveDepth = ReadInteger(root, "archivedepth", 5);
    ScanPacked = ReadBool(root, "scanpacked", true);
    ExcludedFolders = ReadStringList(root, "excludedfolders");
    ExcludedFiles = ReadStringList(root, "excludedfiles");
    IncludedFileExt = ReadStringList(root, "includedfileext");
    UseHeuristics = ReadBool(root, "useheuristics", false);
    DisinfectMacros = ReadBool(root, "disinfectmacros", true);
    fIgnoreRemoteTemplates = ReadBool(root, "ignoreremotetemplates", true);
    ReadMalwareTypes(root, "malwaretypes", MalwareTypes);
    if (!fEditor)
        return;
    fEditor->SetFilePriorityActions(FilePriorityActions);
    fEditor->SetArchivePriorityActions(ArchivePriorityActions);
    fEditor->SetScanAll(fScanAll);
    fEditor->SetScanArchives(ScanArchives);
    fEditor->SetArchiveDepth(ArchiveDepth);
    fEditor->SetScanPacked(ScanPacked);
    fEditor->SetExcludedFolders(ExcludedFolders);
    fEditor->SetExcludedFiles(ExcludedFiles);
    fEditor->SetIncludedFileExt(IncludedFileExt);
    fEditor->SetUseHeuristics(UseHeuristics);
    fEditor->SetDisinfectMacros(DisinfectMacros);
    fEditor->SetIgnoreRemoteTemplates(fIgnoreRemoteTemplates);
    // The editor is given a pointer to the list owned here, not a copy of it.
    fEditor->SetMalwareTypes(&MalwareTypes);
}

void TovraAV2OnDemandSettings::WriteToElement(pugi::xml_node root)
{
    // MalwareTypes is not read back from the editor; the list as it now stands, the one whose
    // pointer the editor was given, is written.
    if (fEditor) {
        FilePriorityActions = fEditor->GetFilePriorityActions();
        ArchivePriorityActions = fEditor->GetArchivePriorityActions();
        fScanAll = fEditor->GetScanAll();
        ScanArchives = fEditor->GetScanArchives();
        ArchiveDepth = fEditor->GetArchiveDepth();
        ScanPacked = fEditor->GetScanPacked();
        // Each list is emptied before the editor's getter fills it.
        ExcludedFolders.clear();
        fEditor->GetExcludedFolders(ExcludedFolders);
        ExcludedFiles.clear();
        fEditor->GetExcludedFiles(ExcludedFiles);
        IncludedFileExt.clear();
        fEditor->GetIncludedFileExt(IncludedFileExt);
        UseHeuristics = fEditor->GetUseHeuristics();
        DisinfectMacros = fEditor->GetDisinfectMacros();
        fIgnoreRemoteTemplates = fEditor->GetIgnoreRemoteTemplates();
    }
    WritePriorityActions(root, "filepriorityactions", FilePriorityActions);
    WritePriorityActions(root, "archivepriorityactions", ArchivePriorityActions);
    WriteBool(root, "scanall", fScanAll);
    WriteBool(root, "scanarchives", ScanArchives);
    WriteInteger(root, "archivedepth", ArchiveDepth);
    WriteBool(root, "scanpacked", ScanPacked);
    WriteStringList(root, "excludedfolders", ExcludedFolders);
    WriteStringList(root, "excludedfiles", ExcludedFiles);
    WriteStringList(root, "includedfileext", IncludedFileExt);
    WriteBool(root, "useheuristics", UseHeuristics);
    WriteBool(root, "disinfectmacros", DisinfectMacros);
    WriteBool(root, "ignoreremotetemplates", fIgnoreRemoteTemplates);
    WriteMalwareTypes(root, "malwaretypes", MalwareTypes);
}

// --- On-access ------------------------------------------------------------------------------

TovraAV2OnAccessSettings::TovraAV2OnAccessSettings(TSettingsServerFactory factory)
    : TovraAV2ScanSettingsBase(sgOnAccess, std::move(factory))
{
}

void TovraAV2OnAccessSettings::AttachEditor(IInterface* intf)
{
    fEditor = Supports<IAV2OnAccessSettingsInterface>(intf);
}

// The same pattern as on-demand, but the included extensions are kept under "includedfilemasks"
// here, and scanall and ignoreremotetemplates are not part of this group.
void TovraAV2OnAccessSettings::ParseFromElement(const pugi::xml_node& root)
{
    Enabled = ReadBool(root, "enabled", true);
    FilePriorityActions = ReadPriorityActions(root, "filepriorityactions");
    ArchivePriorityActions = ReadPriorityActions(root, "archivepriorityactions");
    DisplayMessage = ReadBool(root, "displaymessage", true);
    ReadMalwareTypes(root, "malwaretypes", MalwareTypes);
    ScanHardDrives = ReadBool(root, "scanharddrives", true);
    ScanFloppyDrives = ReadBool(root, "scanfloppydrives", true);
    ScanCDRoms = ReadBool(root, "scancdroms", true);
    ScanNetworkDrives = ReadBool(root, "scannetworkdrives", true);
    ScanArchives = ReadBool(root, "scanarchives", true);
    // The range table clamps the depth into 1 to 99 on reading.
    ArchiveDepth = ReadInteger(root, "archivedepth", 5);
    ScanPacked = ReadBool(root, "scanpacked", true);
    ExcludedFolders = ReadStringList(root, "excludedfolders");
    ExcludedFileMasks = ReadStringList(root, "excludedfilemasks");
    IncludedFileExt = ReadStringList(root, "includedfilemasks");
    ExcludedFiles = ReadStringList(root, "excludedfiles");
    UseHeuristics = ReadBool(root, "useheuristics", false);
    DisinfectMacros = ReadBool(root, "disinfectmacros", true);
    if (!fEditor)
        return;
    fEditor->SetEnabled(Enabled);
    fEditor->SetFilePriorityActions(FilePriorityActions);
    fEditor->SetArchivePriorityActions(ArchivePriorityActions);
    fEditor->SetDisplayMessage(DisplayMessage);
    fEditor->SetMalwareTypes(&MalwareTypes);
    fEditor->SetScanHardDrives(ScanHardDrives);
    fEditor->SetScanFloppyDrives(ScanFloppyDrives);
    fEditor->SetScanCDRoms(ScanCDRoms);
    fEditor->SetScanNetworkDrives(ScanNetworkDrives);
    fEditor->SetScanArchives(ScanArchives);
    fEditor->SetArchiveDepth(ArchiveDepth);
    fEditor->SetScanPacked(ScanPacked);
    fEditor->SetExcludedFolders(ExcludedFolders);
    fEditor->SetExcludedFileMasks(ExcludedFileMasks);
    fEditor->SetIncludedFileExt(IncludedFileExt);
    fEditor->SetExcludedFiles(ExcludedFiles);
    fEditor->SetUseHeuristics(UseHeuristics);
    fEditor->SetDisinfectMacros(DisinfectMacros);
}

void TovraAV2OnAccessSettings::WriteToElement(pugi::xml_node root)
{
    // Editor values are pulled first when an editor is attached; the malware type list is written
    // as held, as in the on-demand group.
    if (fEditor) {
        Enabled = fEditor->GetEnabled();
        FilePriorityActions = fEditor->GetFilePriorityActions();
        ArchivePriorityActions = fEditor->GetArchivePriorityActions();
        DisplayMessage = fEditor->GetDisplayMessage();
        ScanHardDrives = fEditor->GetScanHardDrives();
        ScanFloppyDrives = fEditor->GetScanFloppyDrives();
        ScanCDRoms = fEditor->GetScanCDRoms();
        ScanNetworkDrives = fEditor->GetScanNetworkDrives();
        ScanArchives = fEditor->GetScanArchives();
        ArchiveDepth = fEditor->GetArchiveDepth();
        ScanPacked = fEditor->GetScanPacked();
        ExcludedFolders.clear();
        fEditor->GetExcludedFolders(ExcludedFolders);
        ExcludedFileMasks.clear();
        fEditor->GetExcludedFileMasks(ExcludedFileMasks);
        IncludedFileExt.clear();
        fEditor->GetIncludedFileExt(IncludedFileExt);
        ExcludedFiles.clear();
        fEditor->GetExcludedFiles(ExcludedFiles);
        UseHeuristics = fEditor->GetUseHeuristics();
        DisinfectMacros = fEditor->GetDisinfectMacros();
    }
    WriteBool(root, "enabled", Enabled);
    WritePriorityActions(root, "filepriorityactions", FilePriorityActions);
    WritePriorityActions(root, "archivepriorityactions", ArchivePriorityActions);
    WriteBool(root, "displaymessage", DisplayMessage);
    WriteMalwareTypes(root, "malwaretypes", MalwareTypes);
    WriteBool(root, "scanharddrives", ScanHardDrives);
    WriteBool(root, "scanfloppydrives", ScanFloppyDrives);
    WriteBool(root, "scancdroms", ScanCDRoms);
    WriteBool(root, "scannetworkdrives", ScanNetworkDrives);
    WriteBool(root, "scanarchives", ScanArchives);
    WriteInteger(root, "archivedepth", ArchiveDepth);
    WriteBool(root, "scanpacked", ScanPacked);
    WriteStringList(root, "excludedfolders", ExcludedFolders);
    WriteStringList(root, "excludedfilemasks", ExcludedFileMasks);
    // The same key the reader uses for IncludedFileExt.
    WriteStringList(root, "includedfilemasks", IncludedFileExt);
    WriteStringList(root, "excludedfiles", ExcludedFiles);
    WriteBool(root, "useheuristics", UseHeuristics);
    WriteBool(root, "disinfectmacros", DisinfectMacros);
}

// --- E-mail ---------------------------------------------------------------------------------

TovraAV2EmailSettings::TovraAV2EmailSettings(TSettingsServerFactory factory)
    : TovraAV2SettingsBase(sgEmail, std::move(factory))
{
}

void TovraAV2EmailSettings::AttachEditor(IInterface* intf)
{
    fEditor = Supports<IAV2EmailSettingsInterface>(intf);
}

void TovraAV2EmailSettings::ParseFromElement(const pugi::xml_node& root)
{
    Enabled = ReadBool(root, "enabled", true);
    UseHeuristics = ReadBool(root, "useheuristics", true);
    AppendScanResults = ReadBool(root, "appendscanresults", true);
    ScanOutgoingMessages = ReadBool(root, "scanoutgoingmessages", true);
    // The range table clamps proxy ports into 1 to 65535 on reading.
    POP3ProxyPort = ReadInteger(root, "pop3proxyport", 7110);
    fPOP3ProxyDefaultPort = ReadInteger(root, "pop3proxydefaultport", 7110);
    SMTPProxyPort = ReadInteger(root, "smtpproxyport", 7025);
    fSMTPProxyDefaultPort = ReadInteger(root, "smtpproxydefaultport", 7025);
    // One element carries both the default mapped port, as its value attribute, and the list of
    // ports, as item children.
    POP3MappedPortsDefault = ReadInteger(root, "mappedpop3", 0);
    POP3MappedPorts = ReadStringList(root, "mappedpop3");
    SMTPMappedPortsDefault = ReadInteger(root, "mappedsmtp", 0);
    SMTPMappedPorts = ReadStringList(root, "mappedsmtp");
    EmailClients.clear();
    for (const QString& client : ReadStringList(root, "emailclients", "process"))
        EmailClients << client.toUpper();
    if (!fEditor)
        return;
    fEditor->SetEnabled(Enabled);
    fEditor->SetUseHeuristics(UseHeuristics);
    fEditor->SetAppendScanResults(AppendScanResults);
    fEditor->SetScanOutgoingMessages(ScanOutgoingMessages);
    fEditor->SetPOP3ProxyPort(POP3ProxyPort, fPOP3ProxyDefaultPort);
    fEditor->SetSMTPProxyPort(SMTPProxyPort, fSMTPProxyDefaultPort);
    fEditor->SetPOP3MappedPorts(POP3MappedPorts, POP3MappedPortsDefault);
    fEditor->SetSMTPMappedPorts(SMTPMappedPorts, SMTPMappedPortsDefault);
    fEditor->SetEmailClients(EmailClients);
}

void TovraAV2EmailSettings::WriteToElement(pugi::xml_node root)
{
    // The proxy default ports and mapped defaults are not taken from the editor. The mapped
    // defaults are written back as read, while pop3proxydefaultport and smtpproxydefaultport are
    // not written and stay in the document as loaded.
    if (fEditor) {
        Enabled = fEditor->GetEnabled();
        UseHeuristics = fEditor->GetUseHeuristics();
        AppendScanResults = fEditor->GetAppendScanResults();
        ScanOutgoingMessages = fEditor->GetScanOutgoingMessages();
        POP3ProxyPort = fEditor->GetPOP3ProxyPort();
        SMTPProxyPort = fEditor->GetSMTPProxyPort();
        POP3MappedPorts.clear();
        fEditor->GetPOP3MappedPorts(POP3MappedPorts);
        SMTPMappedPorts.clear();
        fEditor->GetSMTPMappedPorts(SMTPMappedPorts);
        EmailClients.clear();
        fEditor->GetEmailClients(EmailClients);
    }
    WriteBool(root, "enabled", Enabled);
    WriteBool(root, "useheuristics", UseHeuristics);
    WriteBool(root, "appendscanresults", AppendScanResults);
    WriteBool(root, "scanoutgoingmessages", ScanOutgoingMessages);
    WriteInteger(root, "pop3proxyport", POP3ProxyPort);
    WriteInteger(root, "smtpproxyport", SMTPProxyPort);
    // The list rewrite removes only the children, so the value attribute written next shares the
    // same element without conflict, in either order.
    WriteStringList(root, "mappedpop3", POP3MappedPorts);
    WriteInteger(root, "mappedpop3", POP3MappedPortsDefault);
    WriteStringList(root, "mappedsmtp", SMTPMappedPorts);
    WriteInteger(root, "mappedsmtp", SMTPMappedPortsDefault);
    QStringList clients;
    for (const QString& client : EmailClients)
        clients << client.toUpper();
    WriteStringList(root, "emailclients", clients, "process");
}

// --- General --------------------------------------------------------------------------------

TovraAV2GeneralSettings::TovraAV2GeneralSettings(TSettingsServerFactory factory)
    : TovraAV2SettingsBase(sgGeneral, std::move(factory))
{
}

void TovraAV2GeneralSettings::AttachEditor(IInterface* intf)
{
    fEditor = Supports<IAV2GeneralSettingsInterface>(intf);
}

void TovraAV2GeneralSettings::ParseFromElement(const pugi::xml_node& root)
{
    ShowTrayIcon = ReadBool(root, "showtrayicon", true);
    StartAtBoot = ReadBool(root, "startatboot", true);
    // One element holds the flag as its value attribute and the log file path as its text.
    SaveHistoryToLog = ReadBool(root, "savehistorytolog", true);
    LogFile = ReadString(root, "savehistorytolog", QString());
    ShowDownloadProgress = ReadBool(root, "showdownloadprogress", true);
    if (!fEditor)
        return;
    fEditor->SetShowTrayIcon(ShowTrayIcon);
    fEditor->SetStartAtBoot(StartAtBoot);
    fEditor->SetSaveHistoryToLog(SaveHistoryToLog);
    fEditor->SetLogFile(LogFile);
    fEditor->SetShowDownloadProgress(ShowDownloadProgress);
}

void TovraAV2GeneralSettings::WriteToElement(pugi::xml_node root)
{
    if (fEditor) {
        ShowTrayIcon = fEditor->GetShowTrayIcon();
        StartAtBoot = fEditor->GetStartAtBoot();
        SaveHistoryToLog = fEditor->GetSaveHistoryToLog();
        LogFile = fEditor->GetLogFile();
        ShowDownloadProgress = fEditor->GetShowDownloadProgress();
    }
    WriteBool(root, "showtrayicon", ShowTrayIcon);
    WriteBool(root, "startatboot", StartAtBoot);
    WriteBool(root, "savehistorytolog", SaveHistoryToLog);
    // WriteString removes only text children, so the value attribute written just before stays in
    // place.
    WriteString(root, "savehistorytolog", LogFile);
    WriteBool(root, "showdownloadprogress", ShowDownloadProgress);
}

// --- Updates --------------------------------------------------------------------------------

TovraAV2UpdatesSettings::TovraAV2UpdatesSettings(TSettingsServerFactory factory)
    : TovraAV2SettingsBase(sgUpdates, std::move(factory))
{
}

void TovraAV2UpdatesSettings::AttachEditor(IInterface* intf)
{
    fEditor = Supports<IAV2UpdatesSettingsInterface>(intf);
}

void TovraAV2UpdatesSettings::ParseFromElement(const pugi::xml_node& root)
{
    Enabled = ReadBool(root, "enabled", true);
    // The type is stored as element text, not a value attribute; an empty or unknown name gives
    // uptAutomatic.
    ProxyType = ProxyTypeFromValueName(ReadString(root, "proxytype", QString()).trimmed());
    ProxyServer = ReadString(root, "proxyserver", QString());
    ProxyPort = ReadInteger(root, "proxyport", 0);
    ProxyAuth = ReadBool(root, "proxyauth", false);
    ProxyUsername = ReadString(root, "proxyusername", QString());
    ProxyPassword = ReadString(root, "proxypassword", QString());
    // The range table clamps a negative stored interval to 0.
    Interval = ReadInteger(root, "updatesinterval", 0);
    if (!fEditor)
        return;
    fEditor->SetEnabled(Enabled);
    fEditor->SetProxyType(ProxyType);
    fEditor->SetProxyServer(ProxyServer);
    fEditor->SetProxyPort(ProxyPort);
    fEditor->SetProxyAuth(ProxyAuth);
    fEditor->SetProxyUsername(ProxyUsername);
    fEditor->SetProxyPassword(ProxyPassword);
    fEditor->SetInterval(Interval);
}

void TovraAV2UpdatesSettings::WriteToElement(pugi::xml_node root)
{
    if (fEditor) {
        Enabled = fEditor->GetEnabled();
        ProxyType = fEditor->GetProxyType();
        ProxyServer = fEditor->GetProxyServer();
        ProxyPort = fEditor->GetProxyPort();
        ProxyAuth = fEditor->GetProxyAuth();
        ProxyUsername = fEditor->GetProxyUsername();
        ProxyPassword = fEditor->GetProxyPassword();
        Interval = fEditor->GetInterval();
    }
    WriteBool(root, "enabled", Enabled);
    WriteString(root, "proxytype", ProxyTypeValueName(ProxyType));
    WriteString(root, "proxyserver", ProxyServer);
    WriteInteger(root, "proxyport", ProxyPort);
    WriteBool(root, "proxyauth", ProxyAuth);
    WriteString(root, "proxyusername", ProxyUsername);
    WriteString(root, "proxypassword", ProxyPassword);
    WriteInteger(root, "updatesinterval", Interval);
}

// --- Background care ------------------------------------------------------------------------

void TovraAV2AMSettings::Create(IInterface* intf)
{
    // Create and LoadSettings do the same thing: attach the editor and read the registry.
    fEditor = Supports<IAV2AMSettingsInterface>(intf);
    Load();
}

void TovraAV2AMSettings::LoadSettings(IInterface* intf)
{
    fEditor = Supports<IAV2AMSettingsInterface>(intf);
    Load();
}

void TovraAV2AMSettings::Load()
{
    // Loading can write to the registry: the tool entry's "Auto Repair" wins over KGAMEnabled and
    // is copied into it, and a missing KGAMEnabled is created as true with the tool entry set to
    // match.
    const HKEY hklm = HKEY_LOCAL_MACHINE;
    if (RegistryValueExists(hklm, kAutoMendKey, false, QStringLiteral("KGAMEnabled"))) {
        AMEnabled = RegistryReadBool(hklm, kAutoMendKey, false, QStringLiteral("KGAMEnabled"), true);
        const QString tool = FullScanToolKey();
        if (!tool.isEmpty()) {
            const bool autoRepair = RegistryReadBool(hklm, tool, false, QStringLiteral("Auto Repair"), false);
            if (autoRepair != AMEnabled) {
                AMEnabled = autoRepair;
                RegistryWriteBool(hklm, kAutoMendKey, false, QStringLiteral("KGAMEnabled"), AMEnabled);
            }
        }
    } else {
        AMEnabled = true;
        RegistryWriteBool(hklm, kAutoMendKey, false, QStringLiteral("KGAMEnabled"), true);
        const QString tool = FullScanToolKey();
        if (!tool.isEmpty() && !RegistryReadBool(hklm, tool, false, QStringLiteral("Auto Repair"), false))
            RegistryWriteBool(hklm, tool, false, QStringLiteral("Auto Repair"), true);
    }
    // Stored in seconds and held in minutes; the default 1200 gives 20, and integer division turns
    // a stored 90 into 1.
    IdleTimeRequired =
        RegistryReadInteger(hklm, kAutoMendKey, false, QStringLiteral("IdleTimeRequired"), 1200) / 60;
    // The period counts only when both values exist; otherwise both dates are 0.
    NoRunPeriod = RegistryValueExists(hklm, kAutoMendKey, false, QStringLiteral("DontRunAfter")) &&
                  RegistryValueExists(hklm, kAutoMendKey, false, QStringLiteral("DontRunBefore"));
    PeriodStart =
        NoRunPeriod ? RegistryReadDate(hklm, kAutoMendKey, false, QStringLiteral("DontRunAfter"), 0) : 0;
    PeriodEnd =
        NoRunPeriod ? RegistryReadDate(hklm, kAutoMendKey, false, QStringLiteral("DontRunBefore"), 0) : 0;
    DontRunOnBatteryPower =
        RegistryReadBool(hklm, kAutoMendKey, false, QStringLiteral("DontRunOnBatteryPower"), true);
    DontRunOnFullScreen =
        RegistryReadBool(hklm, kAutoMendKey, false, QStringLiteral("DontRunOnFullScreen"), true);
    CPUUsageThreshold =
        RegistryReadInteger(hklm, kAutoMendKey, false, QStringLiteral("CPUUsageThreshold"), 25);
    // A stored threshold outside 10 to 90 turns the check off and shows 25. The 100 that
    // SaveSettings writes for "off" therefore reads back as CPUUsage false with threshold 25.
    CPUUsage = CPUUsageThreshold <= 90 && CPUUsageThreshold >= 10;
    if (!CPUUsage)
        CPUUsageThreshold = 25;
    PushToEditor();
}

void TovraAV2AMSettings::PushToEditor()
{
    // Without an editor the loaded values stay in the fields only.
    if (!fEditor)
        return;
    fEditor->SetAMEnabled(AMEnabled);
    fEditor->SetIdleTimeRequired(IdleTimeRequired);
    fEditor->SetNoRunPeriod(NoRunPeriod);
    fEditor->SetPeriodStart(PeriodStart);
    fEditor->SetPeriodEnd(PeriodEnd);
    fEditor->SetDontRunOnBatteryPower(DontRunOnBatteryPower);
    fEditor->SetDontRunOnFullScreen(DontRunOnFullScreen);
    fEditor->SetCPUUsage(CPUUsage);
    fEditor->SetCPUUsageThreshold(CPUUsageThreshold);
}

void TovraAV2AMSettings::SaveSettings()
{
    if (fEditor) {
        AMEnabled = fEditor->GetAMEnabled();
        IdleTimeRequired = fEditor->GetIdleTimeRequired();
        NoRunPeriod = fEditor->GetNoRunPeriod();
        PeriodStart = fEditor->GetPeriodStart();
        PeriodEnd = fEditor->GetPeriodEnd();
        DontRunOnBatteryPower = fEditor->GetDontRunOnBatteryPower();
        DontRunOnFullScreen = fEditor->GetDontRunOnFullScreen();
        CPUUsage = fEditor->GetCPUUsage();
        CPUUsageThreshold = fEditor->GetCPUUsageThreshold();
    }
    const HKEY hklm = HKEY_LOCAL_MACHINE;
    RegistryWriteBool(hklm, kAutoMendKey, false, QStringLiteral("KGAMEnabled"), AMEnabled);
    const QString tool = FullScanToolKey();
    // The tool entry is written only when its value differs from AMEnabled.
    if (!tool.isEmpty() &&
        RegistryReadBool(hklm, tool, false, QStringLiteral("Auto Repair"), false) != AMEnabled)
        RegistryWriteBool(hklm, tool, false, QStringLiteral("Auto Repair"), AMEnabled);
    // Minutes are stored as seconds, with negatives stored as 0; 20 minutes becomes 1200.
    RegistryWriteInteger(
        hklm, kAutoMendKey, false, QStringLiteral("IdleTimeRequired"),
        static_cast<qint32>(qBound<qint64>(qint64(0), IdleTimeRequired * 60, qint64(INT32_MAX))));
    if (NoRunPeriod) {
        RegistryWriteDate(hklm, kAutoMendKey, false, QStringLiteral("DontRunAfter"), PeriodStart);
        RegistryWriteDate(hklm, kAutoMendKey, false, QStringLiteral("DontRunBefore"), PeriodEnd);
    } else {
        // Deleting both values makes Load read NoRunPeriod as false.
        RegistryDeleteValue(hklm, kAutoMendKey, false, QStringLiteral("DontRunAfter"));
        RegistryDeleteValue(hklm, kAutoMendKey, false, QStringLiteral("DontRunBefore"));
    }
    RegistryWriteBool(hklm, kAutoMendKey, false, QStringLiteral("DontRunOnBatteryPower"),
                      DontRunOnBatteryPower);
    RegistryWriteBool(hklm, kAutoMendKey, false, QStringLiteral("DontRunOnFullScreen"), DontRunOnFullScreen);
    // 100 lies outside 10 to 90, which Load reads as the check being off.
    RegistryWriteInteger(hklm, kAutoMendKey, false, QStringLiteral("CPUUsageThreshold"),
                         CPUUsage ? CPUUsageThreshold : 100);
}

void TovraAV2AMSettings::LoadDefaults()
{
    // Fixed values that match Load's fallbacks (1200 seconds is 20 minutes, threshold 25); the
    // registry is neither read nor written until SaveSettings.
    AMEnabled = true;
    IdleTimeRequired = 20;
    NoRunPeriod = false;
    PeriodStart = 0;
    PeriodEnd = 0;
    DontRunOnBatteryPower = true;
    DontRunOnFullScreen = true;
    CPUUsage = true;
    CPUUsageThreshold = 25;
    PushToEditor();
}

// --- TovraAV2SettingsTool -------------------------------------------------------------------

TovraAV2SettingsTool::TovraAV2SettingsTool(TSettingsServerFactory factory)
    : fOnDemand(factory), fOnAccess(factory), fEmail(factory), fGeneral(factory), fUpdates(factory)
{
}

TovraAV2SettingsTool::~TovraAV2SettingsTool() = default;

void TovraAV2SettingsTool::Create(IInterface* intf)
{
    // Groups run in a fixed order, and an exception from one, such as an unreachable server, stops
    // the groups after it.
    fOnDemand.Create(intf);
    fOnAccess.Create(intf);
    fEmail.Create(intf);
    fGeneral.Create(intf);
    fUpdates.Create(intf);
    fAM.Create(intf);
}

void TovraAV2SettingsTool::SaveSettings()
{
    // Put failures are caught inside each group, so one refused put does not stop the later
    // groups; failures to reach a server still propagate.
    fOnDemand.SaveSettings();
    fOnAccess.SaveSettings();
    fEmail.SaveSettings();
    fGeneral.SaveSettings();
    fUpdates.SaveSettings();
    fAM.SaveSettings();
}

void TovraAV2SettingsTool::LoadSettings(IInterface* intf)
{
    fOnDemand.LoadSettings(intf);
    fOnAccess.LoadSettings(intf);
    fEmail.LoadSettings(intf);
    fGeneral.LoadSettings(intf);
    fUpdates.LoadSettings(intf);
    fAM.LoadSettings(intf);
}

void TovraAV2SettingsTool::RestoreDefaults()
{
    // Fields and editors get the defaults, but nothing is stored until SaveSettings.
    fOnDemand.LoadDefaults();
    fOnAccess.LoadDefaults();
    fEmail.LoadDefaults();
    fGeneral.LoadDefaults();
    fUpdates.LoadDefaults();
    fAM.LoadDefaults();
}

// --- Installation defaults -----------------------------------------------------------------

namespace {

// Only the keys where an installation differs from a document's missing keys; the group classes
// add every other key with its default.
QString InstallationOverrides(TSettingsGroup group)
{
    // Slot 0 quarantines and slot 1 deletes; slot 2 stays patNone.
    const QString chain =
        QStringLiteral("<action id=\"0\">patQuarantine</action><action id=\"1\">patDelete</action>");
    const QString scan = QStringLiteral("<filepriorityactions>%1</filepriorityactions>"
                                        "<archivepriorityactions>%1</archivepriorityactions>"
                                        "<scanarchives value=\"true\"/><useheuristics value=\"true\"/>")
                             .arg(chain);
    switch (group) {
    case sgOnDemand:
        return scan + QStringLiteral("<scanall value=\"true\"/>");
    case sgOnAccess:
        return scan;
    // Other groups get no overrides; their document consists of the defaults their parsing
    // supplies.
    default:
        return QString();
    }
}

std::unique_ptr<TovraAV2SettingsBase> OfflineGroup(TSettingsGroup group)
{
    // Never asked: the document is given, not fetched.
    TSettingsServerFactory none = [](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); };
    switch (group) {
    case sgOnDemand:
        return std::make_unique<TovraAV2OnDemandSettings>(none);
    case sgOnAccess:
        return std::make_unique<TovraAV2OnAccessSettings>(none);
    case sgEmail:
        return std::make_unique<TovraAV2EmailSettings>(none);
    case sgGeneral:
        return std::make_unique<TovraAV2GeneralSettings>(none);
    case sgUpdates:
        return std::make_unique<TovraAV2UpdatesSettings>(none);
    }
    // Groups not listed in the switch give nullptr.
    return nullptr;
}

// An in-memory server for one group: GetXml returns the last document put, GetDefaultXml always
// returns the installation document, and the change signal is never raised.
class TInstallationDefaultsServer final : public IAVSettings
{
public:
    // Both the current and default documents start as the same installation document.
    explicit TInstallationDefaultsServer(TSettingsGroup group) : fDocument(InstallationDefaultXml(group))
    {
        fDefaults = fDocument;
    }
    QString GetXml() override { return fDocument; }
    void PutXml(const QString& xml) override { fDocument = xml; }
    QString GetDefaultXml() override { return fDefaults; }
    void ConnectChanged(std::function<void()>) override {}

private:
    QString fDocument;
    QString fDefaults;
};

} // namespace

QString InstallationDefaultXml(TSettingsGroup group)
{
    std::unique_ptr<TovraAV2SettingsBase> object = OfflineGroup(group);
    // The group's fields take the overrides and every missing key's default, and the group
    // attribute survives because the root element is copied whole.
    object->LoadFromXml(QStringLiteral("<keelguardsettings group=\"%1\">%2</keelguardsettings>")
                            .arg(GroupKeyName(group), InstallationOverrides(group)));
    // Writes every key, so the result is a full document: for on-demand, scanall true from the
    // overrides and archivedepth 5 from the default.
    return object->DocumentXml();
}

std::unique_ptr<IAVSettings> InstallationDefaultsServer(TSettingsGroup group)
{
    // Takes a group and returns an IAVSettings, the same shape as a server factory.
    return std::make_unique<TInstallationDefaultsServer>(group);
}
