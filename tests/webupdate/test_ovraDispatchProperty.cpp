/*
 * Tests the D-Bus property reader against a private dbus-daemon started for each test inside a
 * temporary folder. The fixture writes an activation file and a bus configuration, starts the
 * daemon and reads the address it prints. It passes that address both to the helper services it
 * starts and to the reader under test. One test reads values from a running service and from one
 * the bus activates on demand, and expects no value for names or properties that cannot be
 * reached. Another feeds the reader into CheckUpdateItem through a check context, and a last one
 * points the reader at a bus address that does not exist.
 */
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/WebUpdateTestSupport.h"
#include "webupdate/ovraDispatchProperty.h"
#include "webupdate/ovraUpdateInfo.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kg::test;

namespace {

// Helper program built with the tests; it is started with the bus name to own followed by
// Name=value pairs, which the tests then read back as properties of that name.
const QString kService = QStringLiteral(KG_TEST_BIN_DIR "/kg_dbus_property_service");

// A private session bus for one test: its own dbus-daemon with a configuration that listens in a
// temporary folder and activates services from a temporary service folder.
class PrivateSessionBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fDir.isValid());
        const QString services = fDir.filePath("services");
        // No test starts org.keelguard.test.Activated itself, so reading it makes the bus launch
        // the helper from this file, which then answers Version with 3.0.0.1.
        WriteFile(services + "/org.keelguard.test.Activated.service",
                  QStringLiteral("[D-BUS Service]\nName=org.keelguard.test.Activated\nExec=%1 "
                                 "org.keelguard.test.Activated Version=3.0.0.1\n")
                      .arg(kService)
                      .toUtf8());
        const QString config = fDir.filePath("bus.conf");
        // The bus listens on a socket in the temporary folder, activates services from the
        // services folder, and its policy allows sending to any destination and owning any name,
        // so the helper can claim whatever name it is given.
        WriteFile(config, QStringLiteral(
                              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                              "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                              "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<servicedir>%2</servicedir><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>")
                              .arg(fDir.path(), services)
                              .toUtf8());
        // --nofork keeps the daemon as this child process so TearDown can kill it, and
        // --print-address makes its first stdout line the address that every client here connects
        // to.
        fDaemon.start("dbus-daemon", {"--config-file=" + config, "--print-address", "--nofork"});
        ASSERT_TRUE(fDaemon.waitForStarted(10000));
        // A line may arrive in pieces, so this waits until a whole line is buffered; a ten-second
        // timeout fails the assertion and ends SetUp early.
        while (!fDaemon.canReadLine())
            ASSERT_TRUE(fDaemon.waitForReadyRead(10000)) << "the bus printed no address";
        fAddress = QString::fromUtf8(fDaemon.readLine()).trimmed();
        ASSERT_FALSE(fAddress.isEmpty());
    }

    void TearDown() override
    {
        // Services are killed before the daemon they are connected to; each was allocated in
        // StartService and is reachable only through this vector, so it is deleted here.
        for (QProcess* service : fServices) {
            service->kill();
            service->waitForFinished(5000);
            delete service;
        }
        fDaemon.kill();
        fDaemon.waitForFinished(5000);
    }

    // Starts a running instance owning the name; returns once it owns it.
    void StartService(const QStringList& arguments)
    {
        auto* service = new QProcess;
        // Stored before starting so TearDown frees and kills it even when an assertion below
        // returns from this method early.
        fServices.push_back(service);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the helper at the private bus instead of the user's session bus.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", fAddress);
        service->setProcessEnvironment(environment);
        service->start(kService, arguments);
        ASSERT_TRUE(service->waitForStarted(10000));
        while (!service->canReadLine())
            ASSERT_TRUE(service->waitForReadyRead(10000)) << "the service did not come up";
        // The helper prints ready once it owns its name, so a caller can read properties as soon
        // as this returns.
        ASSERT_EQ(service->readLine().trimmed(), "ready");
    }

    QTemporaryDir fDir;
    QProcess fDaemon;
    QString fAddress;
    std::vector<QProcess*> fServices;
};

TEST_F(PrivateSessionBus, ReadsRunningAndActivatedObjects)
{
    // Empty= gives a property whose value is the empty string; it must come back as an empty
    // string, not as no value.
    StartService({"org.keelguard.test.Running", "Version=2.0.1", "Empty="});
    TDBusDispatchPropertyReader reader(fAddress);
    EXPECT_EQ(reader.ReadProperty("org.keelguard.test.Running", "Version"), std::optional<QString>("2.0.1"));
    EXPECT_EQ(reader.ReadProperty("org.keelguard.test.Running", "Empty"), std::optional<QString>(""));
    EXPECT_EQ(reader.ReadProperty("org.keelguard.test.Activated", "Version"),
              std::optional<QString>("3.0.0.1"));

    // Each case lacks the property, any running or activatable owner, a valid bus name or a
    // property name; every one must read as nullopt rather than throw.
    const struct
    {
        const char* progId;
        const char* property;
    } unreachable[] = {
        {"org.keelguard.test.Running", "Missing"},
        {"org.keelguard.test.Nobody", "Version"},
        {"Not a bus name", "Version"},
        {"", "Version"},
        {"org.keelguard.test.Running", ""},
    };
    for (const auto& c : unreachable) {
        SCOPED_TRACE(std::string(c.progId) + "/" + c.property);
        EXPECT_EQ(reader.ReadProperty(c.progId, c.property), std::nullopt);
    }
}

// All four sub-entries ask the running helper for Version, which is 2.0.1, and then some of them
// are changed.
TEST_F(PrivateSessionBus, AvailabilityFromTheInstalledObject)
{
    StartService({"org.keelguard.test.Running", "Version=2.0.1"});
    TDBusDispatchPropertyReader reader(fAddress);
    TFakeUpdateEnvironment environment;
    TUpdateCheckContext context;
    context.Environment = &environment;
    context.Dispatch = &reader;

    TovraUpdatesFound catalogue;
    TovraUpdateItem& top = *catalogue.Objects(catalogue.Add("Engine"));
    for (const char* name : {"newer", "same", "unknown", "last"}) {
        TovraUpdateItem& sub = *top.SubEntries().Objects(top.SubEntries().Add(name, &top));
        sub.SetUpdateCheckMethod(upcm_Dispatch);
        sub.SetUpdateDispatchProgID("org.keelguard.test.Running");
        sub.SetUpdateDispatchPropName("Version");
    }
    top.SubEntries().Objects(0)->SetUpdateVersionString("2.1");
    top.SubEntries().Objects(1)->SetUpdateVersionString("2.0.1.0");
    // A sub-entry that is not the last and whose object cannot be reached is not offered.
    top.SubEntries().Objects(2)->SetUpdateDispatchProgID("org.keelguard.test.Gone");
    // The last sub-entry, whose property cannot be read, is expected to be offered.
    top.SubEntries().Objects(3)->SetUpdateDispatchPropName("Nothing");

    EXPECT_TRUE(CheckUpdateItem(*top.SubEntries().Objects(0), QString(), context));
    EXPECT_FALSE(CheckUpdateItem(*top.SubEntries().Objects(1), QString(), context));
    EXPECT_FALSE(CheckUpdateItem(*top.SubEntries().Objects(2), QString(), context));
    EXPECT_TRUE(CheckUpdateItem(*top.SubEntries().Objects(3), QString(), context));
    // Because the first sub-entry was found available, the parent reports available too.
    EXPECT_TRUE(top.Available());
}

TEST(DispatchWithoutBus, UnreachableBusAddressReadsNothing)
{
    // A socket path that cannot exist: constructing the reader must not throw, and every read
    // yields nullopt.
    TDBusDispatchPropertyReader reader("unix:path=/nonexistent/kg-test-bus");
    EXPECT_EQ(reader.ReadProperty("org.keelguard.test.Running", "Version"), std::nullopt);
}

} // namespace
