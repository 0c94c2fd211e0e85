/*
 * Tests the engine's link to the system bus and its per-thread move marker. The first test runs a
 * private bus daemon, points the system bus address at it, and checks that a definitions-changed
 * signal triggers a reload only when it comes from the owner of the settings service name. The
 * second checks that an unreachable bus is no error. The third drives the marker's begin and end
 * options directly, including nesting.
 */
#include "avengine/ovraClamEngine.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace kg::test;

namespace {

TEST(TClamEngineBus, DefinitionsChangedOnTheSystemBusReloads)
{
    // The bus lives in the test's own root, so the machine's system bus is never used.
    const QString folder = kg::platform::PrivateRoot() + QStringLiteral("/bus");
    QDir().mkpath(folder);
    // The policy lets any connection send, eavesdrop and own any name, so both test connections
    // can send and one can claim the service name. The bus listens on a socket in that folder.
    WriteFile(folder + QStringLiteral("/bus.conf"),
              QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                             "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                  .arg(folder)
                  .toUtf8());
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + folder + QStringLiteral("/bus.conf"),
                  QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    ASSERT_TRUE(daemon.waitForStarted(10000));
    // With --print-address the daemon writes its address as a line once it listens; the loop waits
    // until that line can be read.
    while (!daemon.canReadLine())
        ASSERT_TRUE(daemon.waitForReadyRead(10000));
    // The address is exported as the system bus before the engine is built, so the engine connects
    // to this daemon.
    const QByteArray address = daemon.readLine().trimmed();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1);

    InstallSignatures();
    TClamEngineOptions options = TestEngineOptions();
    options.FollowDefinitionsSignal = true;
    TClamEngine engine(options);
    // The first call to Current loads the definitions, which counts as the first load.
    engine.Current();
    ASSERT_EQ(engine.LoadCount(), 1);

    QDBusConnection sender =
        QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("sender"));
    ASSERT_TRUE(sender.isConnected());
    // The object path, interface and member the engine listens for; the same message is sent from
    // both connections.
    const QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/net/keelguard/Settings/Definitions"), QStringLiteral("net.keelguard.Definitions"),
        QStringLiteral("DefinitionsChanged"));
    // Runs the event loop for ms milliseconds so that bus messages can be delivered in the
    // meantime.
    auto pump = [](int ms) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    // A signal from anyone but the settings server is ignored.
    QDBusConnection stranger =
        QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("stranger"));
    stranger.send(signal);
    pump(500);
    // After half a second there is still only the one load: the stranger owns no service name.
    EXPECT_EQ(engine.LoadCount(), 1);
    // The engine learns the name's owner asynchronously: the server repeats until heard.
    ASSERT_TRUE(sender.registerService(QStringLiteral("net.keelguard.Settings")));
    QElapsedTimer waited;
    waited.start();
    // The signal is resent every 200 ms until the engine reloads, for at most 20 seconds; repeats
    // may cause more than one reload, hence GE.
    while (engine.LoadCount() < 2 && waited.elapsed() < 20000) {
        sender.send(signal);
        pump(200);
    }
    EXPECT_GE(engine.LoadCount(), 2);
    QDBusConnection::disconnectFromBus(QStringLiteral("sender"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
    // The daemon was started with --nofork, so killing this process ends the bus.
    daemon.kill();
    daemon.waitForFinished(5000);
}

// Points at a socket that cannot exist, so the engine must build and load without any bus.
TEST(TClamEngineBus, NoBusMeansNoSubscriptionAndNoError)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kg-no-bus", 1);
    InstallSignatures();
    TClamEngineOptions options = TestEngineOptions();
    options.FollowDefinitionsSignal = true;
    TClamEngine engine(options);
    EXPECT_NO_THROW(engine.Current());
}

TEST(TClamEngineOptions, TheMoveMarkerIsPerThread)
{
    TClamEngine engine(TestEngineOptions());
    const qint32 tid = 4242;
    // The value is the thread id to mark, passed by pointer and size; a return of 0 means success.
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveBegin, &tid, sizeof tid), 0);
    EXPECT_TRUE(engine.IsSelfMoving(4242));
    EXPECT_FALSE(engine.IsSelfMoving(4243));
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveEnd, &tid, sizeof tid), 0);
    EXPECT_FALSE(engine.IsSelfMoving(4242));
    // Nested brackets: the thread stays marked until the outer one ends; a stray end is harmless.
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveBegin, &tid, sizeof tid), 0);
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveBegin, &tid, sizeof tid), 0);
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveEnd, &tid, sizeof tid), 0);
    EXPECT_TRUE(engine.IsSelfMoving(4242));
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveEnd, &tid, sizeof tid), 0);
    EXPECT_FALSE(engine.IsSelfMoving(4242));
    EXPECT_EQ(engine.SetOption(0, kVSEOptionSelfMoveEnd, &tid, sizeof tid), 0);
    EXPECT_FALSE(engine.IsSelfMoving(4242));
    // An unknown option id is rejected with -1.
    EXPECT_EQ(engine.SetOption(0, 1234, &tid, sizeof tid), -1);
}

} // namespace
