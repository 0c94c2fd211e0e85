/*
 * Exercises the AV2 settings group classes by loading and saving XML documents through
 * TFakeServer, whose factory gives each group object a TGroup that reads and writes one map entry
 * per group. A typical test stores a document, builds a group object from fServer.Factory(), calls
 * Create to load it, and then checks the parsed fields, the XML written back, the number of puts
 * or the change callback. Create has to come before field reads and SaveSettings, because it is
 * the call that pulls the document from the server. Installation defaults come from
 * InstallationDefaultsServer instead, and the background care tests read and write registry values
 * under kAutoMend.
 */
#include "avdata/ovraAV2SettingsTool.h"
#include "foundation/ovraRegistryTools.h"

#include <gtest/gtest.h>
#include <map>

using namespace kg::settings;

namespace {

// An in-memory settings server: one document per group, counting puts, able to refuse or to
// report a change like the real one.
class TFakeServer
{
public:
    // Keyed by group value. Reading a group that was never stored goes through
    // std::map::operator[], which inserts and returns an empty QString.
    std::map<int, QString> Documents;
    std::map<int, QString> Defaults;
    // Counts only puts that got through: a refused put throws before the increment, so
    // SaveSendsOnlyChanges can count real writes.
    int Puts = 0;
    // When set, PutXml throws ESettingsServerError carrying "refused" and leaves both Documents
    // and Puts as they were.
    bool Refuse = false;
    // Holds one callback per group; a later ConnectChanged for the same group replaces the earlier
    // one.
    std::map<int, std::function<void()>> Listeners;

    // The lambda captures this, so the server must outlive every settings object built from it.
    // Each call creates a new TGroup whose ownership passes to the caller through the unique_ptr.
    TSettingsServerFactory Factory()
    {
        return
            [this](TSettingsGroup group) { return std::unique_ptr<IAVSettings>(new TGroup(*this, group)); };
    }

    // Calls the group's stored callback. For a group that never connected, operator[] inserts an
    // empty std::function, and calling that throws std::bad_function_call;
    // ServerChangeReloadsAndNotifies therefore reports a change only after Create has run.
    void ReportChange(TSettingsGroup group) { Listeners[group](); }

private:
    class TGroup final : public IAVSettings
    {
    public:
        TGroup(TFakeServer& server, TSettingsGroup group) : fServer(server), fGroup(group) {}
        // Reads the map at call time, so a document changed between calls is what a reload sees.
        QString GetXml() override { return fServer.Documents[fGroup]; }
        void PutXml(const QString& xml) override
        {
            if (fServer.Refuse)
                throw ESettingsServerError(QStringLiteral("refused"));
            // The count and the stored text change together, and only after the refusal check.
            ++fServer.Puts;
            fServer.Documents[fGroup] = xml;
        }
        QString GetDefaultXml() override { return fServer.Defaults[fGroup]; }
        void ConnectChanged(std::function<void()> onChanged) override
        {
            // Keeps the settings object's callback so that ReportChange can imitate a server
            // notification.
            fServer.Listeners[fGroup] = onChanged;
        }

    private:
        TFakeServer& fServer;
        TSettingsGroup fGroup;
    };
};

// Gives each test its own server, so documents, puts and listeners never carry over between tests.
class SettingsGroups : public ::testing::Test
{
protected:
    TFakeServer fServer;
};

// A document holding only scanall must leave the other on-demand fields at their defaults: archive
// depth 5, three empty action slots, archive scanning and ignoring remote templates on, and no
// malware types.
TEST_F(SettingsGroups, MissingKeysGiveDefaults)
{
    fServer.Documents[sgOnDemand] = "<s><scanall value=\"true\"/></s>";
    TovraAV2OnDemandSettings onDemand(fServer.Factory());
    onDemand.Create(nullptr);
    EXPECT_TRUE(onDemand.ScanAll());
    EXPECT_EQ(onDemand.ArchiveDepth, 5);
    EXPECT_EQ(onDemand.FilePriorityActions, (TPriorityActionTypeArray{patNone, patNone, patNone}));
    EXPECT_TRUE(onDemand.ScanArchives);
    EXPECT_TRUE(onDemand.IgnoreRemoteTemplates());
    EXPECT_EQ(onDemand.MalwareTypes.Count(), 0);

    // An unknown proxy type name and a port that is not a number both fall back, to uptAutomatic
    // and 0, while the absent enabled key reads as true.
    fServer.Documents[sgUpdates] = "<s><proxytype>uptSomethingElse</proxytype><proxyport value=\"x\"/></s>";
    TovraAV2UpdatesSettings updates(fServer.Factory());
    updates.Create(nullptr);
    EXPECT_EQ(updates.ProxyType, uptAutomatic);
    EXPECT_EQ(updates.ProxyPort, 0);
    EXPECT_TRUE(updates.Enabled);
}

// A fresh installation protects, in both scanning groups, where a document's missing keys do not.
TEST(InstallationDefaults, BothScanningGroupsScanEverythingAndQuarantineThenDelete)
{
    // The action chain expected in both the file and the archive slots: quarantine, then delete,
    // with the third slot empty.
    const TPriorityActionTypeArray chain{patQuarantine, patDelete, patNone};
    TovraAV2OnDemandSettings onDemand(InstallationDefaultsServer);
    onDemand.Create(nullptr);
    EXPECT_TRUE(onDemand.ScanAll());
    TovraAV2OnAccessSettings onAccess(InstallationDefaultsServer);
    onAccess.Create(nullptr);
    // Both groups are checked through their common base class; SCOPED_TRACE names the group in any
    // failure message.
    for (TovraAV2ScanSettingsBase* group : {static_cast<TovraAV2ScanSettingsBase*>(&onDemand),
                                            static_cast<TovraAV2ScanSettingsBase*>(&onAccess)}) {
        SCOPED_TRACE(GroupKeyName(group->Group()).toStdString());
        EXPECT_EQ(group->FilePriorityActions, chain);
        EXPECT_EQ(group->ArchivePriorityActions, chain);
        EXPECT_TRUE(group->UseHeuristics);
        EXPECT_TRUE(group->ScanArchives);
    }
    // Every key is written out, and what the server hands out reads back unchanged.
    for (int i = 0; i < kSettingsGroupCount; ++i) {
        const auto group = static_cast<TSettingsGroup>(i);
        const std::unique_ptr<IAVSettings> server = InstallationDefaultsServer(group);
        EXPECT_EQ(server->GetXml(), InstallationDefaultXml(group));
        EXPECT_EQ(server->GetDefaultXml(), InstallationDefaultXml(group));
    }
    // The written defaults spell out the archive depth key instead of leaving it to the reader's
    // default.
    EXPECT_TRUE(InstallationDefaultXml(sgOnDemand).contains(u"<archivedepth value=\"5\"/>"_qs));
}

// Expected clamping: 0 and -5 read as 1, 150 and 2147483647 read as 99, and 42, already in range,
// stays 42. The document written back is then parsed with pugixml and handed to
// CheckSettingsValues, which must report no problem.
TEST_F(SettingsGroups, NumbersStoredOutsideTheirRangeReadAsTheNearestEnd)
{
    // As the engine limits them, so that such a group can be saved again.
    const struct
    {
        const char* stored;
        qint32 depth;
    } cases[] = {{"0", 1}, {"150", 99}, {"-5", 1}, {"2147483647", 99}, {"42", 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        fServer.Documents[sgOnAccess] = QStringLiteral("<s><archivedepth value=\"%1\"/></s>").arg(c.stored);
        TovraAV2OnAccessSettings onAccess(fServer.Factory());
        onAccess.Create(nullptr);
        EXPECT_EQ(onAccess.ArchiveDepth, c.depth);
        pugi::xml_document written;
        // An ASSERT failure here returns from the whole test and skips the remaining cases.
        ASSERT_TRUE(written.load_string(onAccess.DocumentXml().toUtf8().constData()));
        EXPECT_EQ(CheckSettingsValues(written.document_element()), QString());
    }
}

// Slots are written by position with an id attribute, and the empty middle slot is left out
// entirely. Reading ids 0 and 2 back must restore patNone in slot 1.
TEST_F(SettingsGroups, ActionSlotsRoundTripAroundAnEmptyOne)
{
    fServer.Documents[sgOnDemand] = "<s/>";
    TovraAV2OnDemandSettings onDemand(fServer.Factory());
    onDemand.Create(nullptr);
    onDemand.FilePriorityActions = {patQuarantine, patNone, patDelete};
    onDemand.SaveSettings();
    // indexOf returns -1 when the text is absent; streaming the document makes a failure show what
    // was actually written.
    EXPECT_NE(
        fServer.Documents[sgOnDemand].indexOf(
            "<filepriorityactions><action id=\"0\">patQuarantine</action><action id=\"2\">patDelete</action>"
            "</filepriorityactions>"),
        -1)
        << fServer.Documents[sgOnDemand].toStdString();
    TovraAV2OnDemandSettings again(fServer.Factory());
    again.Create(nullptr);
    EXPECT_EQ(again.FilePriorityActions, (TPriorityActionTypeArray{patQuarantine, patNone, patDelete}));
}

// The first save puts once because the loaded document lacked keys. A second object then loads
// that saved document: saving it unchanged must not put, while one edited field must make exactly
// one more put.
TEST_F(SettingsGroups, SaveSendsOnlyChanges)
{
    fServer.Documents[sgGeneral] = "<s/>";
    TovraAV2GeneralSettings general(fServer.Factory());
    general.Create(nullptr);
    general.SaveSettings(); // the missing keys are written: a real change
    EXPECT_EQ(fServer.Puts, 1);

    TovraAV2GeneralSettings loaded(fServer.Factory());
    loaded.Create(nullptr);
    loaded.SaveSettings();
    EXPECT_EQ(fServer.Puts, 1) << "a save right after a load sent the unchanged document";
    loaded.ShowTrayIcon = false;
    loaded.SaveSettings();
    EXPECT_EQ(fServer.Puts, 2);
}

// SaveSettings must swallow the server's exception and keep its message in LastPutError. The
// stored document stays the one loaded, because the server refuses before writing.
TEST_F(SettingsGroups, RefusedPutIsKeptNotRaised)
{
    fServer.Documents[sgGeneral] = "<s/>";
    TovraAV2GeneralSettings general(fServer.Factory());
    general.Create(nullptr);
    fServer.Refuse = true;
    general.StartAtBoot = false;
    EXPECT_NO_THROW(general.SaveSettings());
    EXPECT_EQ(general.LastPutError(), "refused");
    EXPECT_EQ(fServer.Documents[sgGeneral], "<s/>");
}

// Client names are upper-cased both when read and when written. The mappedpop3 value attribute
// gives the default port and its items the extra ports, and the absent SMTP proxy port reads as
// 7025.
TEST_F(SettingsGroups, EmailClientsAndMappedPorts)
{
    fServer.Documents[sgEmail] =
        "<s><emailclients><item process=\"thunderbird\"/><item process=\"Evolution\"/></emailclients>"
        "<mappedpop3 value=\"110\"><item>995</item><item>1110</item></mappedpop3></s>";
    TovraAV2EmailSettings email(fServer.Factory());
    email.Create(nullptr);
    EXPECT_EQ(email.EmailClients, (QStringList{"THUNDERBIRD", "EVOLUTION"}));
    EXPECT_EQ(email.POP3MappedPortsDefault, 110);
    EXPECT_EQ(email.POP3MappedPorts, (QStringList{"995", "1110"}));
    EXPECT_EQ(email.SMTPProxyPort, 7025);
    // A client added in lower case must also come out upper-cased in the written XML.
    email.EmailClients << "mutt";
    const QString xml = email.DocumentXml();
    EXPECT_NE(xml.indexOf("<item process=\"MUTT\"/>"), -1) << xml.toStdString();
    EXPECT_NE(xml.indexOf("<mappedpop3 value=\"110\"><item>995</item><item>1110</item></mappedpop3>"), -1)
        << xml.toStdString();
}

// One element carries both settings. Its value attribute holds the switch, read from "0" as false
// and written as "true", and its text holds the log path, which is written with & escaped as
// &amp;.
TEST_F(SettingsGroups, HistoryLogSwitchAndPathShareOneElement)
{
    fServer.Documents[sgGeneral] = "<s><savehistorytolog value=\"0\">/var/log/old.log</savehistorytolog></s>";
    TovraAV2GeneralSettings general(fServer.Factory());
    general.Create(nullptr);
    EXPECT_FALSE(general.SaveHistoryToLog);
    EXPECT_EQ(general.LogFile, "/var/log/old.log");
    general.SaveHistoryToLog = true;
    general.LogFile = "/tmp/a & b.log";
    EXPECT_NE(general.DocumentXml().indexOf(
                  "<savehistorytolog value=\"true\">/tmp/a &amp; b.log</savehistorytolog>"),
              -1)
        << general.DocumentXml().toStdString();
}

// The XML declaration names a single-byte encoding, but the document arrives as a QString, and the
// accented character in the path must come back unchanged instead of being reinterpreted.
TEST_F(SettingsGroups, TextsReadAsSentWhateverEncodingADeclarationNames)
{
    fServer.Documents[sgGeneral] =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>"
                       "<savehistorytolog value=\"1\">/var/log/caf\u00e9.log</savehistorytolog></s>");
    TovraAV2GeneralSettings general(fServer.Factory());
    general.Create(nullptr);
    EXPECT_EQ(general.LogFile, QStringLiteral("/var/log/caf\u00e9.log"));
}

// An item without a value attribute reads as checked, and an unknown type name is dropped, so
// three items give two. On writing, each kept item gets an explicit value attribute, and ItemValue
// carries the display name, not the enum text.
TEST_F(SettingsGroups, MalwareTypesKeepTheirCheckedState)
{
    fServer.Documents[sgOnAccess] =
        "<s><malwaretypes><item "
        "value=\"false\">mtIgnoreDetectionTypeVirus</item><item>mtIgnoreDetectionTypeAdware"
        "</item><item>noSuchType</item></malwaretypes></s>";
    TovraAV2OnAccessSettings onAccess(fServer.Factory());
    onAccess.Create(nullptr);
    ASSERT_EQ(onAccess.MalwareTypes.Count(), 2);
    EXPECT_EQ(onAccess.MalwareTypes.Item(0)->MalwareType, mtIgnoreDetectionTypeVirus);
    EXPECT_FALSE(onAccess.MalwareTypes.Item(0)->GetChecked());
    EXPECT_TRUE(onAccess.MalwareTypes.Item(1)->GetChecked());
    EXPECT_EQ(onAccess.MalwareTypes.Item(0)->ItemValue, MalwareTypeDisplayName(mtIgnoreDetectionTypeVirus));
    EXPECT_NE(onAccess.DocumentXml().indexOf(
                  "<malwaretypes><item value=\"false\">mtIgnoreDetectionTypeVirus</item>"
                  "<item value=\"true\">mtIgnoreDetectionTypeAdware</item></malwaretypes>"),
              -1);
}

// After Create, a server change must reload the document, update ArchiveDepth to 9 and call
// OnSettingsChanged once. A document that is not XML must neither throw out of the callback nor
// call OnSettingsChanged.
TEST_F(SettingsGroups, ServerChangeReloadsAndNotifies)
{
    fServer.Documents[sgOnDemand] = "<s/>";
    TovraAV2OnDemandSettings onDemand(fServer.Factory());
    onDemand.Create(nullptr);
    int changes = 0;
    onDemand.OnSettingsChanged = [&] { ++changes; };
    fServer.Documents[sgOnDemand] = "<s><archivedepth value=\"9\"/></s>";
    fServer.ReportChange(sgOnDemand);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(onDemand.ArchiveDepth, 9);
    fServer.Documents[sgOnDemand] = "not xml";
    EXPECT_NO_THROW(fServer.ReportChange(sgOnDemand));
    EXPECT_EQ(changes, 1) << "a failed reload is not reported as a change";
}

// The factory returns an empty unique_ptr, as for a server that cannot be reached; both Create and
// LoadDefaults must throw ESettingsServerError.
TEST_F(SettingsGroups, UnreachableServerRaises)
{
    TovraAV2UpdatesSettings updates([](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); });
    EXPECT_THROW(updates.Create(nullptr), ESettingsServerError);
    EXPECT_THROW(updates.LoadDefaults(), ESettingsServerError);
}

// An editor page for the general group: records what it was given and hands back its own values.
class TGeneralPage final : public IAV2GeneralSettingsInterface
{
public:
    // All fields start false, so the test can tell which values Create pushed into the page.
    bool Tray = false, Boot = false, History = false, Progress = false;
    QString Log;
    void SetShowTrayIcon(bool v) override { Tray = v; }
    void SetStartAtBoot(bool v) override { Boot = v; }
    void SetSaveHistoryToLog(bool v) override { History = v; }
    void SetLogFile(const QString& v) override { Log = v; }
    void SetShowDownloadProgress(bool v) override { Progress = v; }
    bool GetShowTrayIcon() override { return Tray; }
    bool GetStartAtBoot() override { return Boot; }
    bool GetSaveHistoryToLog() override { return History; }
    QString GetLogFile() override { return Log; }
    bool GetShowDownloadProgress() override { return Progress; }
};

// Create(&page) must fill the page from the loaded document: the tray icon on by default and
// start-at-boot off from the stored false. SaveSettings must first read the page's values back, so
// the path typed into the page reaches both LogFile and the server.
TEST_F(SettingsGroups, EditorIsFilledAndReadThroughTheInterfaceQuery)
{
    fServer.Documents[sgGeneral] = "<s><startatboot value=\"false\"/></s>";
    TGeneralPage page;
    TovraAV2GeneralSettings general(fServer.Factory());
    general.Create(&page);
    EXPECT_TRUE(page.Tray);
    EXPECT_FALSE(page.Boot);
    page.Log = "/tmp/kg.log";
    general.SaveSettings();
    EXPECT_EQ(general.LogFile, "/tmp/kg.log");
    EXPECT_NE(fServer.Documents[sgGeneral].indexOf("/tmp/kg.log"), -1);
    // An object without the editor interface detaches the page.
    TovraAV2OnDemandSettings other(fServer.Factory());
    // The document is stored after other is constructed but before Create, which is the call that
    // reads it.
    fServer.Documents[sgOnDemand] = "<s/>";
    EXPECT_NO_THROW(other.Create(&page));
}

// --- Background care ------------------------------------------------------------------------

const QString kAutoMend = QStringLiteral("Software\\ovra\\AutoMend");

// Stored values 95 and 119 must read as threshold 25 and idle time 1, with CPU usage off, and
// saving must write 100 and 60 back. These tests write under HKEY_LOCAL_MACHINE, so the values
// remain after the test ends.
TEST(BackgroundCare, ThresholdAndIdleTimeRules)
{
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, kAutoMend, false, "CPUUsageThreshold", 95));
    ASSERT_TRUE(RegistryWriteInteger(HKEY_LOCAL_MACHINE, kAutoMend, false, "IdleTimeRequired", 119));
    TovraAV2AMSettings am;
    am.Create(nullptr);
    EXPECT_FALSE(am.CPUUsage);
    EXPECT_EQ(am.CPUUsageThreshold, 25);
    EXPECT_EQ(am.IdleTimeRequired, 1);
    EXPECT_TRUE(am.AMEnabled);
    // After Create the enabled value must exist in the registry, whatever the key held before.
    EXPECT_TRUE(RegistryValueExists(HKEY_LOCAL_MACHINE, kAutoMend, false, "KGAMEnabled"));
    EXPECT_FALSE(am.NoRunPeriod);
    am.SaveSettings();
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kAutoMend, false, "CPUUsageThreshold", 0), 100);
    EXPECT_EQ(RegistryReadInteger(HKEY_LOCAL_MACHINE, kAutoMend, false, "IdleTimeRequired", 0), 60);
}

// Start and end are fractions of a day, and a start later than the end must survive a save and a
// reload. Once DontRunBefore is deleted, a reload must turn the period off with a zero start, and
// the next save must remove DontRunAfter as well.
TEST(BackgroundCare, NoRunPeriodNeedsBothTimes)
{
    TovraAV2AMSettings am;
    am.LoadDefaults();
    am.NoRunPeriod = true;
    am.PeriodStart = 0.75;
    am.PeriodEnd = 0.25;
    am.SaveSettings();
    TovraAV2AMSettings loaded;
    loaded.Create(nullptr);
    EXPECT_TRUE(loaded.NoRunPeriod);
    EXPECT_DOUBLE_EQ(loaded.PeriodStart, 0.75);
    EXPECT_DOUBLE_EQ(loaded.PeriodEnd, 0.25);
    ASSERT_TRUE(RegistryDeleteValue(HKEY_LOCAL_MACHINE, kAutoMend, false, "DontRunBefore"));
    loaded.LoadSettings(nullptr);
    EXPECT_FALSE(loaded.NoRunPeriod);
    EXPECT_EQ(loaded.PeriodStart, 0);
    loaded.SaveSettings();
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, kAutoMend, false, "DontRunAfter"));
}

} // namespace
