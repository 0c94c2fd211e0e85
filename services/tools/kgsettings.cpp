// kgsettings: reads and changes the product's settings through the same client classes the
// programs use, so a change reaches every running program; and shows or checks the definitions.
//
//   kgsettings show GROUP            the group's keys and values, "key = value" per line
//   kgsettings set GROUP KEY VALUE   changes one key, reads the group back, fails when it did not stick
//   kgsettings defaults GROUP        the group's default values
//   kgsettings defs status|check     the definitions' status, or a check for new definitions
//
// GROUP: ondemand, onaccess, email, general, updates, background.
// Lists are written comma-separated; priority actions as "slot:name" ("0:patQuarantine,2:patDelete");
// malware types as "name:true|false". A value with one entry or number the groups would not keep
// is refused whole, before anything is stored. Names and values print with the product's
// reversible escape, one line per key.

#include "avdata/ovraAV2SettingsTool.h"
#include "avengine/ovraAV2UpdateTool.h"
#include "foundation/ovraCommonPaths.h"
#include "platform/DisplayText.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>
#include <sstream>

using namespace kg::settings;

namespace {

// Each result line goes to standard output while Fail writes to standard error, so a script can
// read the values apart from the messages.
void Out(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
}

// Returns 1 so that callers can write "return Fail(...)" and main hands the value on as the exit
// status.
int Fail(const QString& message)
{
    std::fprintf(stderr, "kgsettings: %s\n", message.toUtf8().constData());
    return 1;
}

// The groups the tool knows: the settings server's, and the machine's background settings.
QString KnownGroups()
{
    // The server groups in enum order, then "background", which is not a server group and is
    // handled by Background instead.
    QStringList names;
    for (int i = 0; i < kSettingsGroupCount; ++i)
        names << GroupKeyName(static_cast<TSettingsGroup>(i));
    names << QStringLiteral("background");
    return names.join(QStringLiteral(", "));
}

// Returns 2 as the exit status for a usage error; main turns an explicit --help into 0 after
// printing the same text to stdout.
int Usage(FILE* stream = stderr)
{
    std::fprintf(stream, "usage: kgsettings show|defaults GROUP\n"
                         "       kgsettings set GROUP KEY VALUE\n"
                         "       kgsettings defs status|check\n"
                         "GROUP: ondemand, onaccess, email, general, updates, background\n");
    return 2;
}

// Callers pass a group obtained from GroupFromKeyName; a value outside the five cases gives
// nullptr.
std::unique_ptr<TovraAV2SettingsBase> MakeGroup(TSettingsGroup group)
{
    switch (group) {
    case sgOnDemand:
        return std::make_unique<TovraAV2OnDemandSettings>();
    case sgOnAccess:
        return std::make_unique<TovraAV2OnAccessSettings>();
    case sgEmail:
        return std::make_unique<TovraAV2EmailSettings>();
    case sgGeneral:
        return std::make_unique<TovraAV2GeneralSettings>();
    case sgUpdates:
        return std::make_unique<TovraAV2UpdatesSettings>();
    }
    return nullptr;
}

QString Text(const char* value)
{
    return QString::fromUtf8(value);
}

// One key's value in the tool's notation.
QString ValueOf(const pugi::xml_node& node)
{
    // The value attribute comes first, then either the joined child entries or the element's text,
    // separated by " | ". For example, <action id="0">patQuarantine</action> gives
    // "0:patQuarantine" and <item value="true">adware</item> gives "adware:true". A node with only
    // value="true" gives "true", and an empty node without a value gives "".
    QStringList parts;
    const pugi::xml_attribute value = node.attribute("value");
    bool hasItems = false;
    QStringList items;
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element)
            continue;
        hasItems = true;
        if (QLatin1String(child.name()) == QLatin1String("action"))
            items << Text(child.attribute("id").value()) + u':' + Text(child.child_value());
        else if (child.attribute("process"))
            items << Text(child.attribute("process").value());
        else if (child.attribute("value"))
            items << Text(child.child_value()) + u':' + Text(child.attribute("value").value());
        else
            items << Text(child.child_value());
    }
    if (value)
        parts << Text(value.value());
    const QString text = Text(node.child_value());
    // A node with children, or one with neither a value nor text, shows its list, which is "" when
    // the list is empty. A node with a value and no text shows the value alone.
    if (hasItems || (!value && text.isEmpty()))
        parts << items.join(u',');
    else if (!text.isEmpty() || !value)
        parts << text;
    return parts.join(QStringLiteral(" | "));
}

// When the text cannot be parsed the list is empty, so "show" prints nothing. Only the root's
// element children are taken, in document order, and repeated names are kept.
QList<QPair<QString, QString>> Fields(const QString& xml)
{
    QList<QPair<QString, QString>> fields;
    pugi::xml_document document;
    const QByteArray bytes = xml.toUtf8();
    if (!document.load_buffer(bytes.constData(), bytes.size(), pugi::parse_default, pugi::encoding_utf8))
        return fields;
    for (const pugi::xml_node node : document.document_element().children())
        if (node.type() == pugi::node_element)
            fields.append({Text(node.name()), ValueOf(node)});
    return fields;
}

// One "key = value" line per key, whatever the stored text holds.
void PrintField(const QString& key, const QString& value)
{
    // Both sides are escaped so that a newline or control character in a stored value cannot break
    // the one-line-per-key output.
    Out(kg::platform::EscapeForDisplay(key) + QStringLiteral(" = ") + kg::platform::EscapeForDisplay(value));
}

void PrintFields(const QList<QPair<QString, QString>>& fields)
{
    for (const auto& field : fields)
        PrintField(field.first, field.second);
}

// "slot:action": the slot 0, 1 or 2 and an action's value name.
bool AddAction(pugi::xml_node node, const QString& key, const QString& entry, bool used[3], QString* error)
{
    if (!entry.contains(u':')) {
        *error =
            QStringLiteral("\"%1\" is not an entry of %2: write slot:action, for example 0:patQuarantine")
                .arg(entry, key);
        return false;
    }
    const QString slotText = entry.section(u':', 0, 0).trimmed();
    const QString name = entry.section(u':', 1).trimmed();
    bool ok = false;
    const int slot = slotText.toInt(&ok);
    if (!ok || slot < 0 || slot > 2) {
        *error = QStringLiteral("\"%1\": \"%2\" is not a slot of %3; the slots are 0, 1 and 2")
                     .arg(entry, slotText, key);
        return false;
    }
    if (used[slot]) {
        *error = QStringLiteral("\"%1\": slot %2 of %3 is given twice").arg(entry).arg(slot).arg(key);
        return false;
    }
    used[slot] = true;
    TPriorityActionType action;
    if (!PriorityActionFromValueName(name, action)) {
        *error = QStringLiteral("\"%1\": \"%2\" is not an action; the actions are %3")
                     .arg(entry, name, PriorityActionValueNames());
        return false;
    }
    pugi::xml_node element = node.append_child("action");
    element.append_attribute("id") = slot;
    element.text().set(name.toUtf8().constData());
    return true;
}

// "type" or "type:true|false".
bool AddMalwareType(pugi::xml_node node, const QString& entry, QString* error)
{
    const QString name = entry.section(u':', 0, 0).trimmed();
    const QString checked =
        entry.contains(u':') ? entry.section(u':', 1).trimmed().toLower() : QStringLiteral("true");
    TovraAV2MalwareType type;
    if (!MalwareTypeFromValueName(name, type)) {
        *error = QStringLiteral("\"%1\": \"%2\" is not a malware type; the types are %3")
                     .arg(entry, name, MalwareTypeValueNames());
        return false;
    }
    if (checked != QLatin1String("true") && checked != QLatin1String("false")) {
        *error = QStringLiteral("\"%1\": after the type comes true or false").arg(entry);
        return false;
    }
    pugi::xml_node item = node.append_child("item");
    item.append_attribute("value") = checked.toUtf8().constData();
    item.text().set(name.toUtf8().constData());
    return true;
}

// Sets one key of a document from the tool's notation, keeping the kind the key has.
bool SetKey(pugi::xml_node root, const QString& key, const QString& value, QString* error)
{
    const std::string name = key.toStdString();
    pugi::xml_node node = root.child(name.c_str());
    if (!node) {
        *error = QStringLiteral("the group has no key \"%1\"").arg(key);
        return false;
    }
    // The fixed names are needed because a list that has been emptied has no element children left
    // to show that it is one.
    const bool isList = node.first_child().type() == pugi::node_element ||
                        QStringList{"filepriorityactions", "archivepriorityactions", "malwaretypes",
                                    "excludedfolders",     "excludedfiles",          "includedfileext",
                                    "includedfilemasks",   "excludedfilemasks",      "emailclients"}
                            .contains(key);
    // The kind comes from the stored attribute: a key holding true or false only takes a boolean,
    // for example " TRUE " is stored as "true". Any other attribute value is checked as a number
    // by CheckSettingNumber.
    if (node.attribute("value") && !isList) {
        const QString attribute = node.attribute("value").value();
        QString v = value.trimmed();
        if (attribute == QLatin1String("true") || attribute == QLatin1String("false")) {
            v = v.toLower();
            if (v != QLatin1String("true") && v != QLatin1String("false")) {
                *error = QStringLiteral("\"%1\" takes true or false").arg(key);
                return false;
            }
        } else {
            *error = CheckSettingNumber(key, v);
            if (!error->isEmpty())
                return false;
        }
        node.attribute("value").set_value(v.toUtf8().constData());
        return true;
    }
    // A plain text key is stored exactly as given, without trimming.
    if (!isList) {
        node.text().set(value.toUtf8().constData());
        return true;
    }
    // All children, text included, are removed first. Because empty parts are skipped, an empty
    // VALUE stores an empty list.
    while (pugi::xml_node child = node.first_child())
        node.remove_child(child);
    // One bad entry refuses the whole value: a list with entries silently left out would change
    // what scans do.
    bool usedSlots[3] = {false, false, false};
    for (const QString& raw : value.split(u',', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        // This branch covers both filepriorityactions and archivepriorityactions.
        if (key.endsWith(QLatin1String("priorityactions"))) {
            if (!AddAction(node, key, entry, usedSlots, error))
                return false;
        } else if (key == QLatin1String("malwaretypes")) {
            if (!AddMalwareType(node, entry, error))
                return false;
        } else if (key == QLatin1String("emailclients")) {
            // Email clients are stored in the process attribute, which is the form ValueOf reads
            // back.
            node.append_child("item").append_attribute("process") = entry.toUtf8().constData();
        } else {
            node.append_child("item").text().set(entry.toUtf8().constData());
        }
    }
    return true;
}

// Keys whose value is one word the classes may rewrite (kinds with attributes are checked by SetKey).
bool SetKeyIsScalar(const QString& key)
{
    // Only these keys take part in the exact read-back comparison in ServerGroup; other text keys
    // are not compared.
    return key == QLatin1String("proxytype");
}

// Prints only the root element, unindented, so a declaration or anything else outside the root is
// dropped.
QString Serialize(const pugi::xml_document& document)
{
    std::ostringstream out;
    document.document_element().print(out, "", pugi::format_raw);
    return QString::fromStdString(out.str());
}

// "defaults" only calls LoadDefaults. "show" and "set" start from the document as it is after
// Create(nullptr).
int ServerGroup(const QString& command, TSettingsGroup groupName, const QStringList& args)
{
    std::unique_ptr<TovraAV2SettingsBase> group = MakeGroup(groupName);
    if (command == QLatin1String("defaults")) {
        group->LoadDefaults();
        PrintFields(Fields(group->DocumentXml()));
        return 0;
    }
    group->Create(nullptr);
    if (command == QLatin1String("show")) {
        PrintFields(Fields(group->DocumentXml()));
        return 0;
    }
    // set: change the key in the document, let the group's classes parse and store it, read back.
    const QString key = args.value(0).toLower();
    pugi::xml_document document;
    const QByteArray bytes = group->DocumentXml().toUtf8();
    // The load result is not checked. If the text cannot be parsed, the document element is empty
    // and SetKey reports that the group has no such key.
    document.load_buffer(bytes.constData(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
    QString error;
    if (!SetKey(document.document_element(), key, args.value(1), &error))
        return Fail(error);
    // These values pass through the same check that TovraSettingsStore::Normalize applies, so a
    // refused value fails here before anything is stored.
    error = CheckSettingsValues(document.document_element());
    if (!error.isEmpty())
        return Fail(error);
    // After the classes parse the changed text, Fields shows the value as the classes will store
    // it, and that value becomes "wanted".
    if (!group->LoadFromXml(Serialize(document)))
        return Fail(QStringLiteral("the changed document cannot be read"));
    QString wanted;
    for (const auto& field : Fields(group->DocumentXml()))
        if (field.first == key)
            wanted = field.second;
    // A value the group's classes do not understand comes out as the default or drops from a
    // list; say so rather than store something else.
    const QString given = args.value(1).trimmed();
    // For lists only the entry counts are compared: given "a,b,c" and wanted "a,c" means 3 against
    // 2, which is refused. For a single value, the check fails only for a key listed in
    // SetKeyIsScalar with a non-empty given value that differs from the result regardless of case.
    const bool list = wanted.contains(u',') || given.contains(u',');
    if (list ? wanted.split(u',', Qt::SkipEmptyParts).size() != given.split(u',', Qt::SkipEmptyParts).size()
             : (!wanted.contains(QLatin1String(" | ")) && wanted.compare(given, Qt::CaseInsensitive) != 0 &&
                !given.isEmpty() && SetKeyIsScalar(key)))
        return Fail(QStringLiteral("\"%1\" is not a value for %2 (it would be stored as \"%3\")")
                        .arg(given, key, wanted));
    // A fresh group object reads the value back, so success means the server actually holds the
    // value, not just this object.
    group->SaveSettings();
    std::unique_ptr<TovraAV2SettingsBase> check = MakeGroup(groupName);
    check->Create(nullptr);
    for (const auto& field : Fields(check->DocumentXml()))
        if (field.first == key) {
            if (field.second == wanted) {
                PrintField(key, field.second);
                return 0;
            }
            // The group's last put error is appended when there is one, to explain why the value
            // did not stick.
            return Fail(QStringLiteral("the settings server did not keep %1 = %2 (it holds %3)%4")
                            .arg(key, wanted, field.second,
                                 group->LastPutError().isEmpty()
                                     ? QString()
                                     : QStringLiteral(": ") + group->LastPutError()));
        }
    return Fail(QStringLiteral("the settings server did not keep %1").arg(key));
}

// The names and order are fixed here. Times use 15 significant digits, so the saved and re-read
// TDateTime doubles print the same and the comparison in Background holds.
QList<QPair<QString, QString>> AMFields(const TovraAV2AMSettings& am)
{
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    auto d = [](TDateTime v) { return QString::number(v, 'g', 15); };
    return {
        {QStringLiteral("amenabled"), b(am.AMEnabled)},
        {QStringLiteral("idletimerequired"), QString::number(am.IdleTimeRequired)},
        {QStringLiteral("norunperiod"), b(am.NoRunPeriod)},
        {QStringLiteral("periodstart"), d(am.PeriodStart)},
        {QStringLiteral("periodend"), d(am.PeriodEnd)},
        {QStringLiteral("dontrunonbatterypower"), b(am.DontRunOnBatteryPower)},
        {QStringLiteral("dontrunonfullscreen"), b(am.DontRunOnFullScreen)},
        {QStringLiteral("cpuusage"), b(am.CPUUsage)},
        {QStringLiteral("cpuusagethreshold"), QString::number(am.CPUUsageThreshold)},
    };
}

// Machine background settings; main calls this before its system-bus check, so background needs no
// bus. The value is lowercased before any check.
int Background(const QString& command, const QStringList& args)
{
    TovraAV2AMSettings am;
    if (command == QLatin1String("defaults")) {
        am.LoadDefaults();
        PrintFields(AMFields(am));
        return 0;
    }
    am.Create(nullptr);
    if (command == QLatin1String("show")) {
        PrintFields(AMFields(am));
        return 0;
    }
    const QString key = args.value(0).toLower();
    const QString value = args.value(1).trimmed().toLower();
    bool ok = value == QLatin1String("true") || value == QLatin1String("false");
    const bool flag = value == QLatin1String("true");
    // Only keys that have a defined range get CheckSettingNumber; every key is then matched
    // against its kind in the chain below.
    if (FindSettingRange(key)) {
        const QString problem = CheckSettingNumber(key, value);
        if (!problem.isEmpty())
            return Fail(problem);
    }
    bool numberOk = false;
    const double number = value.toDouble(&numberOk);
    // Infinities and NaN are refused even if the conversion would take them. A number with a
    // fraction is cut toward zero for the integer keys, so 2.9 becomes 2.
    numberOk = numberOk && std::isfinite(number);
    if (key == QLatin1String("amenabled") && ok)
        am.AMEnabled = flag;
    else if (key == QLatin1String("norunperiod") && ok)
        am.NoRunPeriod = flag;
    else if (key == QLatin1String("dontrunonbatterypower") && ok)
        am.DontRunOnBatteryPower = flag;
    else if (key == QLatin1String("dontrunonfullscreen") && ok)
        am.DontRunOnFullScreen = flag;
    else if (key == QLatin1String("cpuusage") && ok)
        am.CPUUsage = flag;
    else if (key == QLatin1String("idletimerequired") && numberOk)
        am.IdleTimeRequired = static_cast<qint64>(number);
    else if (key == QLatin1String("cpuusagethreshold") && numberOk)
        am.CPUUsageThreshold = static_cast<qint32>(number);
    else if (key == QLatin1String("periodstart") && numberOk)
        am.PeriodStart = number;
    else if (key == QLatin1String("periodend") && numberOk)
        am.PeriodEnd = number;
    else
        return Fail(QStringLiteral("\"%1\" is not a background key, or \"%2\" is not a value for it")
                        .arg(key, value));
    // "wanted" is formatted by AMFields, just like the value read back after saving, so the two
    // compare exactly.
    QString wanted;
    for (const auto& field : AMFields(am))
        if (field.first == key)
            wanted = field.second;
    am.SaveSettings();
    TovraAV2AMSettings check;
    check.Create(nullptr);
    for (const auto& field : AMFields(check))
        if (field.first == key) {
            if (field.second == wanted) {
                PrintField(key, field.second);
                return 0;
            }
            return Fail(QStringLiteral("the machine settings did not keep %1 = %2 (they hold %3)")
                            .arg(key, wanted, field.second));
        }
    // Every key accepted by the chain above appears in AMFields, so the loop returns before this
    // line.
    return 1;
}

// Waits at most a few seconds in all, so a tool run does not hang for minutes when no server runs.
class TShortWaiter final : public IWaiter
{
public:
    // The 4000 ms budget is shared by every call on one instance. For example, requests of 3000,
    // 3000 and 3000 ms wait 3000, then 1000, then 0.
    void WaitMs(int milliseconds) override
    {
        const int wait = qMin(milliseconds, fLeftMs);
        fLeftMs -= wait;
        SystemWaiter().WaitMs(wait);
    }

private:
    int fLeftMs = 4000;
};

// Prints the events of a check and ends the wait when it finishes.
class TCheckReporter final : public IAVDefsEvent
{
public:
    // Quit either by UpdateCheckFinished or by the 30-minute timer in Definitions. In the timer
    // case Result stays -1, which counts as failure.
    QEventLoop Loop;
    int Result = -1;
    bool UpdateCheckStarted() override { return Say(QStringLiteral("check started")); }
    bool UpdateProgress(qint32 percent) override { return Say(QStringLiteral("progress %1%").arg(percent)); }
    bool UpdateFailed() override { return Say(QStringLiteral("check failed")); }
    bool UpToDate() override { return Say(QStringLiteral("definitions up to date")); }
    bool DefinitionsInstalled() override { return Say(QStringLiteral("new definitions installed")); }
    bool StatusChanged(qint32 status) override
    {
        return Say(QStringLiteral("status: ") + DefsStatusName(status));
    }
    bool UpdateCheckFinished(qint32 result) override
    {
        Result = result;
        Loop.quit();
        return Say(QStringLiteral("check finished (%1)").arg(result));
    }

private:
    // Flushing makes each event appear at once, even when stdout is a pipe.
    bool Say(const QString& line)
    {
        Out(line);
        std::fflush(stdout);
        return true;
    }
};

QString DateText(TDateTime value)
{
    // A value of 0 means the event has not happened, and it prints as "never".
    return value == 0 ? QStringLiteral("never") : QDateTimeFromDateTime(value).toString(Qt::ISODate);
}

int Definitions(const QString& command)
{
    TShortWaiter waiter;
    TCheckReporter reporter;
    // The reporter and waiter are declared before the tool, so they are destroyed after it and
    // stay valid for as long as it can call them.
    TovraAV2UpdateTool tool(&reporter, {}, waiter);
    if (!tool.Connected())
        return Fail(QStringLiteral("the settings server cannot be reached"));
    if (command == QLatin1String("status")) {
        Out(QStringLiteral("status = ") + DefsStatusName(tool.Status()));
        Out(QStringLiteral("timestamp = ") + DateText(tool.TimeStamp()));
        Out(QStringLiteral("installed = ") + DateText(TovraAV2UpdateTool::DefsInstalled()));
        Out(QStringLiteral("checked = ") + DateText(TovraAV2UpdateTool::DefsChecked()));
        const QString error = tool.LastError();
        if (!error.isEmpty())
            PrintField(QStringLiteral("last error"), error);
        return 0;
    }
    if (command != QLatin1String("check"))
        return Usage();
    tool.CheckForUpdate();
    // If no finished event arrives, the loop ends after 30 minutes with Result still -1, and the
    // check is reported as failed.
    QTimer::singleShot(30 * 60 * 1000, &reporter.Loop, &QEventLoop::quit);
    reporter.Loop.exec();
    if (reporter.Result != 0)
        return Fail(QStringLiteral("the check failed: ") + tool.LastError());
    Out(QStringLiteral("status = ") + DefsStatusName(tool.Status()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program name, so args[0] is the command.
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        Usage(stdout);
        return 0;
    }
    if (args.size() < 2)
        return Usage();
    const QString command = args[0];
    // Done before any settings class is made and before a group is named.
    InitializeCommonPaths();
    try {
        if (command == QLatin1String("defs"))
            return MayUseSystemBus() ? Definitions(args[1]) : Fail(PrivateBusMissingMessage());
        const bool set = command == QLatin1String("set");
        if (!set && command != QLatin1String("show") && command != QLatin1String("defaults"))
            return Usage();
        // "set" needs exactly GROUP KEY VALUE. Any arguments after GROUP for "show" or "defaults"
        // are ignored.
        if (set && args.size() != 4)
            return Usage();
        if (args[1] == QLatin1String("background"))
            return Background(command, args.mid(2));
        if (!MayUseSystemBus())
            return Fail(PrivateBusMissingMessage());
        TSettingsGroup group;
        // An unknown group gets exit status 2, like a usage error, although its message goes
        // through Fail.
        if (!GroupFromKeyName(args[1], group)) {
            Fail(QStringLiteral("unknown group \"%1\"; the groups are: %2").arg(args[1], KnownGroups()));
            return 2;
        }
        return ServerGroup(command, group, args.mid(2));
    } catch (const std::exception& e) {
        return Fail(QString::fromUtf8(e.what()));
    }
}
