/*
 * Exercises the settings server, the kgsettings tool and the definitions service over a private
 * system bus brought up by TPrivateSettingsBus. Each fixture only checks that the bus started and
 * leaves starting the server to the test, so a fifo, a corrupt document, a mirror configuration or
 * no server at all can be set up first. Tests reach the server three ways: through the in-process
 * settings and definitions classes, through the kgsettings program, and through dbus-send,
 * sometimes run as user 65534 with setpriv. Results are judged by exit codes, printed text, event
 * order and the bytes of the stored documents in SettingsFolder. SpinUntil keeps the Qt event loop
 * turning so D-Bus signals reach the in-process objects while a test waits.
 */
#include "avdata/ovraAV2SettingsTool.h"
#include "avdata/ovraSettingsDBus.h"
#include "avengine/ovraAV2UpdateTool.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/services/SettingsBus.h"
#include "tests/support/TestSupport.h"

#include <QDBusConnection>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kg::settings;
using namespace kg::test;

namespace {

// Run as a separate process in each tool test, so that its exit code and printed text can be
// checked.
const QString kKgSettings = QStringLiteral(KG_BIN_DIR "/kgsettings");

// Runs the event loop until done() holds or the time is up.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QEventLoop loop;
    QTimer poll;
    // The poll checks done() every 5 ms and the single shot ends the loop after timeoutMs. Running
    // a real event loop, rather than sleeping, is what lets queued D-Bus signals and timers fire
    // while waiting.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start(5);
    // If done() already holds, the loop is never entered. The final done() is the result, so a
    // timeout returns false.
    if (!done())
        loop.exec();
    return done();
}

class SettingsServer : public ::testing::Test
{
protected:
    // Only the bus is required here; the server is started by each test when it needs one.
    void SetUp() override { ASSERT_TRUE(fBus.Started()); }
    TPrivateSettingsBus fBus;
};

TEST_F(SettingsServer, ChangeFromAnotherProcessReachesThisOne)
{
    ASSERT_TRUE(fBus.StartServer());
    TovraAV2OnDemandSettings onDemand;
    onDemand.Create(nullptr);
    // Before any change the default depth of 5 is read back from the server.
    EXPECT_EQ(onDemand.ArchiveDepth, 5);
    int changes = 0;
    onDemand.OnSettingsChanged = [&] { ++changes; };

    QString output;
    ASSERT_EQ(RunProgram(kKgSettings, {"set", "ondemand", "archivedepth", "7"}, &output), 0)
        << output.toStdString();
    EXPECT_EQ(output.trimmed(), "archivedepth = 7");
    // The change made by the other process arrives as a signal, so the event loop has to run
    // before ArchiveDepth can show 7.
    ASSERT_TRUE(SpinUntil([&] { return changes > 0; }));
    EXPECT_EQ(onDemand.ArchiveDepth, 7);

    ASSERT_EQ(RunProgram(kKgSettings, {"show", "ondemand"}, &output), 0);
    EXPECT_TRUE(output.contains("archivedepth = 7\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("scanpacked = true\n"));
    // defaults prints the built-in values rather than the stored ones, so it still reads 5 after 7
    // was stored.
    ASSERT_EQ(RunProgram(kKgSettings, {"defaults", "ondemand"}, &output), 0);
    EXPECT_TRUE(output.contains("archivedepth = 5\n"));
}

TEST_F(SettingsServer, ToolRefusesValuesThatDoNotFitTheKey)
{
    ASSERT_TRUE(fBus.StartServer());
    // Each case must end with exit code 1 and name, in its output, the reason the value does not
    // fit the key.
    const struct
    {
        QStringList args;
        const char* reason;
    } cases[] = {
        {{"set", "general", "startatboot", "maybe"}, "true or false"},
        {{"set", "email", "pop3proxyport", "many"}, "whole number"},
        {{"set", "general", "nosuchkey", "1"}, "no key"},
        {{"set", "background", "cpuusage", "often"}, "not a value"},
        {{"set", "updates", "proxytype", "uptCarrierPigeon"}, "not a value"},
        {{"set", "ondemand", "filepriorityactions", "0:patQuarantine,1:patShred"}, "is not an action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QString output;
        EXPECT_EQ(RunProgram(kKgSettings, c.args, &output), 1);
        EXPECT_TRUE(output.contains(c.reason)) << output.toStdString();
    }
    QString output;
    // An unknown group gives exit code 2, which keeps it apart from a refused value (1). The
    // message lists the groups in the order shown.
    EXPECT_EQ(RunProgram(kKgSettings, {"show", "nosuchgroup"}, &output), 2);
    EXPECT_TRUE(output.contains("unknown group \"nosuchgroup\"; the groups are: ondemand, onaccess, email, "
                                "general, updates, background"))
        << output.toStdString();
    EXPECT_EQ(RunProgram(kKgSettings, {"set", "background", "cpuusagethreshold", "95"}, &output), 1)
        << "95 is stored as 100 and reads back as 25: the tool must not report it as set";
    EXPECT_EQ(RunProgram(kKgSettings, {"set", "email", "emailclients", "thunderbird,mutt"}, &output), 0);
    // The tool echoes the value as stored, which shows that email client names are upper-cased.
    EXPECT_EQ(output.trimmed(), "emailclients = THUNDERBIRD,MUTT");
}

// Every stored settings document by name, to show that a refused change stored nothing.
QMap<QString, QByteArray> StoredDocuments()
{
    // Keyed by file name, so comparing two maps catches an added, removed or changed document.
    QMap<QString, QByteArray> documents;
    for (const QString& name : QDir(SettingsFolder()).entryList(QDir::Files))
        documents[name] = ReadFile(SettingsFolder() + name);
    return documents;
}

TEST_F(SettingsServer, ToolRefusesTheWholeValueForOneBadEntryOrANumberOutOfRange)
{
    ASSERT_TRUE(fBus.StartServer());
    QString output;
    // Three accepted sets across three groups store three documents. The size check below makes
    // sure the later comparison starts from exactly these.
    ASSERT_EQ(RunProgram(kKgSettings,
                         {"set", "ondemand", "filepriorityactions", "0:patQuarantine,2:patDelete"}, &output),
              0)
        << output.toStdString();
    ASSERT_EQ(RunProgram(kKgSettings, {"set", "email", "pop3proxyport", "8110"}, &output), 0);
    ASSERT_EQ(RunProgram(kKgSettings, {"set", "updates", "proxyport", "3128"}, &output), 0);
    const QMap<QString, QByteArray> stored = StoredDocuments();
    ASSERT_EQ(stored.size(), 3);

    const struct
    {
        QStringList args;
        const char* reason;
    } cases[] = {
        {{"ondemand", "filepriorityactions", "0:patQuarntine"},
         "\"patQuarntine\" is not an action; the actions are patQuarantine, patDelete, patRename"},
        {{"ondemand", "filepriorityactions", "-1:patDelete"}, "the slots are 0, 1 and 2"},
        {{"ondemand", "archivepriorityactions", "patDelete"}, "write slot:action"},
        {{"ondemand", "filepriorityactions", "0:patDelete,0:patRename"},
         "slot 0 of filepriorityactions is given twice"},
        {{"ondemand", "malwaretypes", "foo:bar"},
         "\"foo\" is not a malware type; the types are mtIgnoreDetectionTypeNone, "
         "mtIgnoreDetectionTypeVirus"},
        {{"ondemand", "malwaretypes", "mtIgnoreDetectionTypeVirus:maybe"}, "true or false"},
        {{"ondemand", "archivedepth", "-5"}, "from 1 to 99"},
        {{"onaccess", "archivedepth", "1000"}, "from 1 to 99"},
        {{"ondemand", "archivedepth", "2147483647"}, "from 1 to 99"},
        {{"email", "pop3proxyport", "-1"}, "from 1 to 65535"},
        {{"email", "smtpproxyport", "70000"}, "from 1 to 65535"},
        {{"updates", "proxyport", "70000"}, "from 0 to 65535"},
        {{"updates", "updatesinterval", "-100"}, "from 0 to 2147483647"},
        {{"background", "cpuusagethreshold", "1e10"}, "from 10 to 90"},
        {{"background", "idletimerequired", "99999999999"}, "from 0 to 35791394"},
    };
    // Every case must be refused with exit code 1. A value with one bad entry, such as
    // 0:patDelete,0:patRename, is refused whole rather than stored in part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(RunProgram(kKgSettings, QStringList{"set"} + c.args, &output), 1);
        EXPECT_TRUE(output.contains(c.reason)) << output.toStdString();
    }
    // Unchanged bytes in all three documents, and no new document, show that no refused set stored
    // anything.
    EXPECT_EQ(StoredDocuments(), stored);
    ASSERT_EQ(RunProgram(kKgSettings, {"show", "background"}, &output), 0);
    // The background group was never stored, so after 1e10 is refused it still shows its default
    // of 25.
    EXPECT_TRUE(output.contains("cpuusagethreshold = 25\n")) << output.toStdString();
}

TEST_F(SettingsServer, ShownValuesStayOneLineEach)
{
    ASSERT_TRUE(fBus.StartServer());
    QString output;
    ASSERT_EQ(RunProgram(kKgSettings, {"set", "updates", "proxyserver", "proxy\nexample\\x"}, &output), 0)
        << output.toStdString();
    // The newline is shown as \n and the backslash is doubled, so the value takes exactly one
    // output line.
    EXPECT_EQ(output, "proxyserver = proxy\\nexample\\\\x\n");
    ASSERT_EQ(RunProgram(kKgSettings, {"show", "updates"}, &output), 0);
    // The next key, proxyport, following on its own line shows that the escaping also holds in
    // show.
    EXPECT_TRUE(output.contains("\nproxyserver = proxy\\nexample\\\\x\nproxyport = "))
        << output.toStdString();
}

TEST_F(SettingsServer, AFifoInPlaceOfADocumentHoldsNothingUp)
{
    ASSERT_TRUE(QDir().mkpath(SettingsFolder()));
    const QByteArray path = QFile::encodeName(SettingsFolder() + "ondemand.xml");
    // Made before the server starts. Opening a FIFO for reading blocks while it has no writer, so
    // a reply within the 5000 ms timeout shows the server did not wait on it.
    ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
    ASSERT_TRUE(fBus.StartServer());
    QString output;
    ASSERT_EQ(
        RunProgram("dbus-send",
                   {"--system", "--print-reply", "--reply-timeout=5000", "--dest=net.keelguard.Settings",
                    "/net/keelguard/Settings/OnDemand", "net.keelguard.Settings.Group.GetXml"},
                   &output),
        0)
        << output.toStdString();
    EXPECT_TRUE(output.contains("<archivedepth value=\"5\"/>")) << output.toStdString();
    // QDir::System is needed because a FIFO is not a regular file and is not listed as one.
    const QStringList aside = QDir(SettingsFolder()).entryList({"ondemand.xml.bad-*"}, QDir::System);
    ASSERT_EQ(aside.size(), 1);
    struct stat facts;
    ASSERT_EQ(::lstat(QFile::encodeName(SettingsFolder() + aside.first()).constData(), &facts), 0);
    // The FIFO was moved aside rather than copied, and a regular file with the defaults now stands
    // under the original name.
    EXPECT_TRUE(S_ISFIFO(facts.st_mode));
    ASSERT_EQ(::lstat(path.constData(), &facts), 0);
    EXPECT_TRUE(S_ISREG(facts.st_mode));
}

TEST_F(SettingsServer, OrdinaryUserReadsWithoutSecretsAndCannotPut)
{
    ASSERT_TRUE(fBus.StartServer());
    TovraAV2UpdatesSettings updates;
    updates.Create(nullptr);
    updates.ProxyType = uptSpecificProxy;
    updates.ProxyServer = "proxy.example";
    updates.ProxyUsername = "alice";
    updates.ProxyPassword = "s3cret";
    // Saved as root through the class, with a proxy user name and password. The stored file is
    // checked to hold the password before the reads below are judged.
    updates.SaveSettings();
    ASSERT_TRUE(updates.LastPutError().isEmpty()) << updates.LastPutError().toStdString();
    const QString file = SettingsFolder() + "updates.xml";
    const QByteArray stored = ReadFile(file);
    ASSERT_TRUE(stored.contains("s3cret"));
    // The document must give no read or write access to other users.
    EXPECT_EQ(QFile::permissions(file) & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

    auto asNobody = [](const QString& method, const QString& argument, QString* output) {
        // setpriv drops to uid and gid 65534 with no supplementary groups before dbus-send calls
        // the Updates group. The lambda returns the exit code.
        QStringList args{"--reuid=65534",
                         "--regid=65534",
                         "--clear-groups",
                         "dbus-send",
                         "--system",
                         "--print-reply",
                         "--dest=net.keelguard.Settings",
                         "/net/keelguard/Settings/Updates",
                         "net.keelguard.Settings.Group." + method};
        if (!argument.isEmpty())
            args << "string:" + argument;
        return RunProgram("setpriv", args, output);
    };
    QString output;
    // An ordinary user may read the document; the proxy server appears, but the user name and
    // password are left out.
    ASSERT_EQ(asNobody("GetXml", QString(), &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("proxy.example")) << output.toStdString();
    EXPECT_FALSE(output.contains("s3cret"));
    EXPECT_FALSE(output.contains("alice"));

    // A put from the same user must be refused with AccessDenied and leave the stored bytes as
    // they were.
    EXPECT_NE(asNobody("PutXml", "<s><proxyserver>evil.example</proxyserver></s>", &output), 0);
    EXPECT_TRUE(output.contains("AccessDenied")) << output.toStdString();
    EXPECT_EQ(ReadFile(file), stored);

    // Root still gets the whole document.
    TovraAV2UpdatesSettings again;
    // Root reading through the class still gets the password back.
    again.Create(nullptr);
    EXPECT_EQ(again.ProxyPassword, "s3cret");
}

TEST_F(SettingsServer, NonDocumentPutIsRefusedAndChangesNothing)
{
    ASSERT_TRUE(fBus.StartServer());
    TovraAV2GeneralSettings general;
    general.Create(nullptr);
    general.StartAtBoot = false;
    general.SaveSettings();
    const QByteArray stored = ReadFile(SettingsFolder() + "general.xml");
    QString output;
    // Unbalanced XML is refused as InvalidDocument before anything is written, so the stored
    // general.xml stays byte-equal.
    EXPECT_NE(RunProgram("dbus-send",
                         {"--system", "--print-reply", "--dest=net.keelguard.Settings",
                          "/net/keelguard/Settings/General", "net.keelguard.Settings.Group.PutXml",
                          "string:<general><unclosed></general>"},
                         &output),
              0);
    EXPECT_TRUE(output.contains("InvalidDocument")) << output.toStdString();
    EXPECT_EQ(ReadFile(SettingsFolder() + "general.xml"), stored);
}

TEST_F(SettingsServer, CorruptStoredFileIsKeptAsideAndDefaultsServed)
{
    // A truncated document is in place before the server starts.
    WriteFile(SettingsFolder() + "email.xml", "<keelguardsettings><enabled value=\"false\"");
    ASSERT_TRUE(fBus.StartServer());
    TovraAV2EmailSettings email;
    // Create must not throw. The server serves defaults (enabled, port 7110), keeps the unreadable
    // bytes in email.xml.bad-*, and writes a fresh email.xml holding the defaults.
    ASSERT_NO_THROW(email.Create(nullptr));
    EXPECT_TRUE(email.Enabled);
    EXPECT_EQ(email.POP3ProxyPort, 7110);
    const QStringList aside = QDir(SettingsFolder()).entryList({"email.xml.bad-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(ReadFile(SettingsFolder() + aside.first()), "<keelguardsettings><enabled value=\"false\"");
    EXPECT_TRUE(ReadFile(SettingsFolder() + "email.xml").contains("<pop3proxyport value=\"7110\"/>"));
}

// Only operators start a definitions check: anyone else is refused by the server, and nothing runs.
TEST_F(SettingsServer, OrdinaryUserCannotStartADefinitionsCheck)
{
    ASSERT_TRUE(fBus.StartServer());
    QString output;
    // CheckForUpdate is called as user 65534 and must be refused with AccessDenied. The message
    // names who may call it.
    EXPECT_NE(RunProgram("setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send", "--system",
                          "--print-reply", "--dest=net.keelguard.Settings", kDefinitionsPath,
                          QString::fromLatin1(kDefinitionsInterface) + ".CheckForUpdate"},
                         &output),
              0);
    EXPECT_TRUE(output.contains("AccessDenied")) << output.toStdString();
    EXPECT_TRUE(output.contains("Only root, the settings service and members of the keelguard group"))
        << output.toStdString();
    TDBusDefinitions defs;
    // A status other than updating and an empty last error show that no check began after the
    // refusal.
    EXPECT_NE(defs.Status(), dsUpdating);
    EXPECT_TRUE(defs.LastError().isEmpty()) << defs.LastError().toStdString();
}

TEST_F(SettingsServer, UnreachableServerRaisesFromCreate)
{
    // No server is started in this test, so Create raises ESettingsServerError and the tool exits
    // with 1.
    TovraAV2GeneralSettings general;
    EXPECT_THROW(general.Create(nullptr), ESettingsServerError);
    QString output;
    EXPECT_EQ(RunProgram(kKgSettings, {"show", "general"}, &output), 1);
    // Either message is accepted, depending on how the bus answers for a name nobody owns.
    EXPECT_TRUE(output.contains("cannot be reached") || output.contains("refused")) << output.toStdString();
}

// A plain test without the fixture, so no private bus exists.
TEST(SettingsTool, InsideAPrivateRootTalksOnlyToAPrivateBus)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With the address removed, the tool refuses with exit code 1 instead of reaching the
    // machine's own system bus. The check covers both a settings command and a definitions
    // command.
    environment.remove("DBUS_SYSTEM_BUS_ADDRESS");
    for (const QStringList& args : {QStringList{"show", "ondemand"}, QStringList{"defs", "status"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(kKgSettings, args);
        ASSERT_TRUE(tool.waitForFinished(30000));
        EXPECT_EQ(tool.exitCode(), 1);
        EXPECT_TRUE(tool.readAll().contains("private bus only, and DBUS_SYSTEM_BUS_ADDRESS is not set"));
    }
}

// --- Definitions ----------------------------------------------------------------------------

// Records the events of the definitions object in order.
class TEventLog final : public IAVDefsEvent
{
public:
    QStringList Events;
    // Set only by UpdateCheckFinished; Check spins until it turns true.
    bool Finished = false;
    // Each handler returns true after recording, so every event is accepted and the order of calls
    // can be compared as one joined string.
    bool UpdateCheckStarted() override { return Add("started"); }
    bool UpdateProgress(qint32 percent) override { return Add(QStringLiteral("progress %1").arg(percent)); }
    bool UpdateFailed() override { return Add("failed"); }
    bool UpToDate() override { return Add("uptodate"); }
    bool DefinitionsInstalled() override { return Add("installed"); }
    bool StatusChanged(qint32 status) override { return Add("status " + DefsStatusName(status)); }
    bool UpdateCheckFinished(qint32 result) override
    {
        Finished = true;
        // A result of 0 is recorded as ok and any other value as error.
        return Add(QStringLiteral("finished %1").arg(result == 0 ? "ok" : "error"));
    }

private:
    bool Add(const QString& event)
    {
        Events << event;
        return true;
    }
};

class DefinitionsServer : public SettingsServer
{
protected:
    void SetUp() override
    {
        SettingsServer::SetUp();
        ASSERT_TRUE(fMirror.isValid());
        // A custom signature file: the MD5 and size of "hello\n".
        WriteFile(fMirror.filePath("kgtest.hdb"), "b1946ac92492d2347c6235b4d2611184:6:Kg.Test.Hello\n");
        // Serves the temporary mirror folder over loopback HTTP. A port above 0 shows that it is
        // listening.
        fHttp = std::make_unique<TLoopbackHttp>(fMirror.path());
        ASSERT_GT(fHttp->Port(), 0);
    }

    // The root-owned mirror configuration: only the loopback server, no public database.
    void WriteMirrorConfig(const QString& customFile)
    {
        // The custom file is fetched from the loopback server. The three standard databases are
        // excluded so nothing else is downloaded, and MaxAttempts 1 keeps a failing fetch to one
        // try. Each test writes this before it starts the server.
        const QString mirror = QStringLiteral("127.0.0.1:%1").arg(fHttp->Port());
        WriteFile(
            kg::platform::MachinePath("/etc/keelguard/definitions.conf"),
            QStringLiteral("# test mirror\nPrivateMirror %1\nExcludeDatabase daily\nExcludeDatabase main\n"
                           "ExcludeDatabase bytecode\nDatabaseCustomURL http://%1/%2\nMaxAttempts 1\n")
                .arg(mirror, customFile)
                .toUtf8());
    }

    void Check(TEventLog& log, IAVDefs& defs)
    {
        // Cleared before each check so the joined events cover that check alone.
        log.Events.clear();
        log.Finished = false;
        defs.CheckForUpdate();
        // A long limit, since each check runs an actual download from the loopback mirror.
        ASSERT_TRUE(SpinUntil([&] { return log.Finished; }, 120000)) << log.Events.join(", ").toStdString();
    }

    QTemporaryDir fMirror;
    std::unique_ptr<TLoopbackHttp> fHttp;
};

TEST_F(DefinitionsServer, CheckInstallsFromALoopbackMirror)
{
    WriteMirrorConfig("kgtest.hdb");
    ASSERT_TRUE(fBus.StartServer());
    TDBusDefinitions defs;
    TEventLog log;
    defs.Advise(&log);
    // DefinitionsChanged starts a timer: a receiver with a slot, without a class of its own.
    QTimer changed;
    // An hour-long interval keeps the timer active for the rest of the test once the signal has
    // started it, so isActive() records that DefinitionsChanged arrived.
    changed.setInterval(3600000);
    ASSERT_TRUE(QDBusConnection::systemBus().connect(kServiceName, kDefinitionsPath, kDefinitionsInterface,
                                                     "DefinitionsChanged", &changed, SLOT(start())));
    // Before the first check there are no definitions: status none, time stamp 0, and no recorded
    // check.
    EXPECT_EQ(defs.Status(), dsNone);
    EXPECT_EQ(defs.TimeStamp(), 0);
    EXPECT_EQ(TovraAV2UpdateTool::DefsChecked(), 0);

    Check(log, defs);
    // A successful install runs started, updating, progress 0 to 100, installed, current, finished
    // ok, in that order.
    EXPECT_EQ(log.Events.join(", ").toStdString(),
              "started, status updating, progress 0, progress 100, installed, status current, finished ok");
    EXPECT_TRUE(QFile::exists(DefinitionsFolder() + "kgtest.hdb"));
    EXPECT_EQ(defs.Status(), dsCurrent);
    EXPECT_GT(defs.TimeStamp(), 0);
    EXPECT_GT(TovraAV2UpdateTool::DefsChecked(), 0);
    EXPECT_GT(TovraAV2UpdateTool::DefsInstalled(), 0);
    EXPECT_TRUE(SpinUntil([&] { return changed.isActive(); }));

    // Nothing new on the mirror: checked again, nothing installed, no reload asked for.
    changed.stop();
    // The second check finds the same file, so it reports uptodate instead of installed and emits
    // no DefinitionsChanged; the stopped timer stays inactive.
    Check(log, defs);
    EXPECT_EQ(log.Events.join(", ").toStdString(),
              "started, status updating, progress 0, progress 100, uptodate, status current, finished ok");
    EXPECT_FALSE(changed.isActive());
}

TEST_F(DefinitionsServer, FailingMirrorKeepsTheDefinitionsInPlace)
{
    WriteMirrorConfig("missing.hdb");
    // Old definitions are already in the folder when the server starts, so the status is current
    // before any check.
    WriteFile(DefinitionsFolder() + "kgold.hdb", "b1946ac92492d2347c6235b4d2611184:6:Kg.Test.Old\n");
    ASSERT_TRUE(fBus.StartServer());
    TDBusDefinitions defs;
    TEventLog log;
    defs.Advise(&log);
    EXPECT_EQ(defs.Status(), dsCurrent);
    const TDateTime before = defs.TimeStamp();

    Check(log, defs);
    EXPECT_EQ(log.Events.join(", ").toStdString(),
              "started, status updating, progress 0, failed, status failed, finished error");
    EXPECT_EQ(ReadFile(DefinitionsFolder() + "kgold.hdb"),
              "b1946ac92492d2347c6235b4d2611184:6:Kg.Test.Old\n");
    EXPECT_EQ(defs.Status(), dsFailed);
    EXPECT_EQ(defs.TimeStamp(), before);
    EXPECT_TRUE(defs.LastError().contains("freshclam failed")) << defs.LastError().toStdString();
    // A failed check is not counted as checked.
    EXPECT_EQ(TovraAV2UpdateTool::DefsChecked(), 0);
}

TEST_F(DefinitionsServer, ProxyValueThatWouldAddADirectiveIsRefused)
{
    WriteMirrorConfig("kgtest.hdb");
    ASSERT_TRUE(fBus.StartServer());
    TovraAV2UpdatesSettings updates;
    updates.Create(nullptr);
    updates.ProxyType = uptSpecificProxy;
    // The newline would put a DatabaseCustomURL line of its own into the generated configuration.
    updates.ProxyServer = "127.0.0.1\nDatabaseCustomURL http://127.0.0.1/evil.ndb";
    updates.ProxyPort = 3128;
    updates.SaveSettings();

    TDBusDefinitions defs;
    TEventLog log;
    defs.Advise(&log);
    Check(log, defs);
    // Refused before the download stage, so not even a status updating event is emitted, and
    // kgtest.hdb is never fetched.
    EXPECT_EQ(log.Events.join(", ").toStdString(), "started, failed, status failed, finished error");
    EXPECT_TRUE(defs.LastError().contains("proxy server")) << defs.LastError().toStdString();
    EXPECT_FALSE(QFile::exists(DefinitionsFolder() + "kgtest.hdb"));
}

// --- The definitions tool's connection ------------------------------------------------------

// Counts the waits and starts the server during the second one, so the third try finds it.
class TStartingWaiter final : public IWaiter
{
public:
    explicit TStartingWaiter(TPrivateSettingsBus* bus) : fBus(bus) {}
    int Waits = 0;
    // Sum of the requested waits; the tests compare it against 2000 ms per wait.
    qint64 WaitedMs = 0;
    void WaitMs(int milliseconds) override
    {
        ++Waits;
        WaitedMs += milliseconds;
        // Starting the server during the second wait makes the third connect attempt succeed. A
        // null bus never starts it.
        if (Waits == 2 && fBus)
            fBus->StartServer();
    }

private:
    TPrivateSettingsBus* fBus;
};

TEST_F(SettingsServer, UpdateToolConnectsWhenTheServerAnswersTheThirdTry)
{
    TStartingWaiter waiter(&fBus);
    TEventLog log;
    TovraAV2UpdateTool tool(&log, {}, waiter);
    EXPECT_TRUE(tool.Connected());
    // Trace: the first try fails, wait 1; the second try fails, wait 2 starts the server; the
    // third try connects. That gives 2 waits and 2 × 2000 = 4000 ms.
    EXPECT_EQ(waiter.Waits, 2);
    EXPECT_EQ(waiter.WaitedMs, 4000);
    EXPECT_TRUE(tool.IsEngineRunning());
    EXPECT_EQ(tool.Status(), dsNone);
    // Refreshing makes the service report its status, which arrives as a single status none event
    // once the loop runs.
    tool.RefreshStatus();
    EXPECT_TRUE(SpinUntil([&] { return !log.Events.isEmpty(); }));
    EXPECT_EQ(log.Events.join(", ").toStdString(), "status none");
}

TEST_F(SettingsServer, UpdateToolGivesUpAfterItsRetriesAndRaisesOnUse)
{
    TStartingWaiter waiter(nullptr);
    TovraAV2UpdateTool tool(nullptr, {}, waiter);
    EXPECT_FALSE(tool.Connected());
    // With no server ever started, there is one wait between each pair of the kConnectAttempts
    // tries, so one wait fewer than tries.
    EXPECT_EQ(waiter.Waits, TovraAV2UpdateTool::kConnectAttempts - 1);
    EXPECT_EQ(waiter.WaitedMs, qint64(TovraAV2UpdateTool::kConnectAttempts - 1) * 2000);
    // Once the tool is unconnected, its calls raise EDefinitionsError, while IsEngineRunning
    // returns false instead of raising.
    EXPECT_THROW(tool.Status(), EDefinitionsError);
    EXPECT_THROW(tool.CheckForUpdate(), EDefinitionsError);
    EXPECT_FALSE(tool.IsEngineRunning());
    EXPECT_EQ(TovraAV2UpdateTool::DefsInstalled(), 0);
}

} // namespace
