/*
 * Runs the daemons the tests talk to as child processes and hands back what each one prints when
 * it is ready. TPrivateSettingsBus writes a bus configuration into a temporary directory and
 * starts dbus-daemon on it. It reads the bus address the daemon prints and exports it as
 * DBUS_SYSTEM_BUS_ADDRESS. StartServer then launches kg-settingsd on that bus and waits for its
 * "ready" line, and the destructor stops the server before killing the daemon it depends on.
 * TLoopbackHttp reads its port the same way from a Python script, and RunProgram runs one program
 * to completion with a time limit.
 */
#include "tests/services/SettingsBus.h"

#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QThread>

namespace kg::test {

TPrivateSettingsBus::TPrivateSettingsBus()
{
    // When the temporary directory could not be made, the constructor returns with fAddress empty,
    // so Started() reports false and no daemon runs.
    if (!fDir.isValid())
        return;
    // Other users reach the socket too (the tests of ordinary callers run as nobody).
    QFile::setPermissions(fDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup);
    // The configuration makes a bus of type system that listens on a socket named "bus" in the
    // temporary directory, authenticates by EXTERNAL and lets every user own names, send and
    // receive.
    const QString config = fDir.filePath("bus.conf");
    WriteFile(
        config,
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                       "<busconfig><type>system</type><listen>unix:path=%1/bus</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/></policy></busconfig>")
            .arg(fDir.path())
            .toUtf8());
    // --print-address makes the address the daemon's first line of output, and --nofork keeps the
    // daemon itself as the child, so the kill in the destructor reaches it.
    fDaemon.start("dbus-daemon", {"--config-file=" + config, "--print-address", "--nofork", "--nopidfile"});
    if (!fDaemon.waitForStarted(10000))
        return;
    // Each wait lasts up to 10 s, and a wait that times out before a whole line arrives returns
    // with fAddress still empty.
    while (!fDaemon.canReadLine())
        if (!fDaemon.waitForReadyRead(10000))
            return;
    fAddress = QString::fromUtf8(fDaemon.readLine()).trimmed();
    // Setting the variable in this process also reaches every program the test starts later,
    // because QProcess passes on the current environment by default.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", fAddress.toUtf8());
}

TPrivateSettingsBus::~TPrivateSettingsBus()
{
    // The server is a client of the daemon, so it is stopped first.
    StopServer();
    fDaemon.kill();
    fDaemon.waitForFinished(5000);
}

bool TPrivateSettingsBus::StartServer()
{
    // Stopping first means a second call replaces a running server instead of leaving it behind.
    StopServer();
    fServer = std::make_unique<QProcess>();
    // Standard error goes to the test's own output, while standard output stays readable for the
    // ready line.
    fServer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fServer->start(QStringLiteral(KG_BIN_DIR "/kg-settingsd"), {});
    if (!fServer->waitForStarted(10000))
        return false;
    while (!fServer->canReadLine())
        if (!fServer->waitForReadyRead(20000))
            return false;
    // Only a first line that reads exactly "ready" after trimming counts as started.
    return fServer->readLine().trimmed() == "ready";
}

void TPrivateSettingsBus::StopServer()
{
    if (!fServer)
        return;
    fServer->terminate();
    if (!fServer->waitForFinished(5000)) {
        fServer->kill();
        fServer->waitForFinished(5000);
    }
    fServer.reset();
}

TLoopbackHttp::TLoopbackHttp(const QString& folder)
{
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(KG_TEST_DATA_DIR "/../support/kg_http_test_server.py"), folder});
    if (!fProcess.waitForStarted(10000))
        return;
    // The loop waits until a whole line is buffered or a 10 s wait passes with nothing new, and
    // then reads whatever is there.
    while (!fProcess.canReadLine() && fProcess.waitForReadyRead(10000)) {
    }
    const QByteArray line = fProcess.readLine().trimmed();
    // For example, "PORT 8123" gives mid(5) = "8123" and a port of 8123; any other line leaves
    // fPort at 0.
    if (line.startsWith("PORT "))
        fPort = line.mid(5).toInt();
}

TLoopbackHttp::~TLoopbackHttp()
{
    fProcess.closeWriteChannel();
    if (!fProcess.waitForFinished(3000)) {
        fProcess.kill();
        fProcess.waitForFinished(3000);
    }
}

int RunProgram(const QString& program, const QStringList& arguments, QString* output, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that fails to start or outlives timeoutMs is killed, and -1 is returned with
    // output left untouched.
    if (!process.waitForStarted(10000) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(3000);
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    // A crash also gives -1, so -1 cannot be told apart from a program that itself exits with -1.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace kg::test
