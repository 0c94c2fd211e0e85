/*
 * Checks the shipped system files. The systemd unit must pass systemd-analyze verify, and a
 * private system bus whose configuration includes the shipped policy must load it and list the
 * settings name as activatable. Each test works in a QTemporaryDir, which is removed when the test
 * ends.
 */
#include "tests/TestPaths.h"
#include "tests/services/SettingsBus.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kg::test;

namespace {

// The shipped files are found two levels above the test data directory.
const QString kSystemFiles = QStringLiteral(KG_TEST_DATA_DIR "/../../services/system");

// The unit as shipped, with the program path of this build so the check finds the binary.
TEST(SettingsSystemFiles, UnitPassesSystemdVerify)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray unit = ReadFile(kSystemFiles + "/kg-settingsd.service");
    ASSERT_TRUE(unit.contains("ExecStart=/usr/lib/keelguard/kg-settingsd"));
    // The install path is swapped for this build's binary directory. The assertion just before it
    // guarantees the replace actually changes something.
    unit.replace("/usr/lib/keelguard/kg-settingsd", KG_BIN_DIR "/kg-settingsd");
    WriteFile(dir.filePath("kg-settingsd.service"), unit);
    QString output;
    EXPECT_EQ(RunProgram("systemd-analyze", {"verify", dir.filePath("kg-settingsd.service")}, &output), 0)
        << output.toStdString();
    // Output that names the unit file counts as a failure even when the exit code is 0.
    EXPECT_FALSE(output.contains("kg-settingsd.service:")) << output.toStdString();
}

// A system bus that includes the shipped policy and activation file loads them, and lists the
// server as activatable.
TEST(SettingsSystemFiles, BusPolicyAndActivationFileLoad)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteFile(dir.filePath("services/net.keelguard.Settings.service"),
              ReadFile(kSystemFiles + "/net.keelguard.Settings.service"));
    const QString config = dir.filePath("bus.conf");
    // The bus listens on a socket inside the temporary directory, reads activation files from its
    // services folder and allows everything by default. That leaves the included shipped policy as
    // the only file under test.
    WriteFile(
        config,
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                       "<busconfig><type>system</type><listen>unix:path=%1/bus</listen>"
                       "<auth>EXTERNAL</auth><servicedir>%1/services</servicedir>"
                       "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/></policy>"
                       "<include>%2/net.keelguard.Settings.conf</include></busconfig>")
            .arg(dir.path(), kSystemFiles)
            .toUtf8());
    // The bus warns about the service's user where it does not exist yet; only its address matters.
    QProcess daemon;
    // With --print-address the bus prints its address as a line, and with --nofork it stays a
    // child process that the test can kill.
    daemon.start("dbus-daemon", {"--config-file=" + config, "--print-address", "--nofork", "--nopidfile"});
    ASSERT_TRUE(daemon.waitForStarted(10000));
    // Waits for a full line, and a timeout fails the test with the bus's error output.
    while (!daemon.canReadLine())
        ASSERT_TRUE(daemon.waitForReadyRead(10000))
            << "the bus did not load its configuration: " << daemon.readAllStandardError().toStdString();
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_TRUE(address.startsWith("unix:")) << address.toStdString();
    QString output;
    // ListActivatableNames asks the bus for the names it can start from its service directory.
    EXPECT_EQ(RunProgram("dbus-send",
                         {"--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                         &output),
              0)
        << output.toStdString();
    EXPECT_TRUE(output.contains("net.keelguard.Settings")) << output.toStdString();
    // Stops the daemon before the temporary directory holding its socket is removed.
    daemon.kill();
    daemon.waitForFinished(5000);
}

} // namespace
