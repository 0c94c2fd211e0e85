#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kg::test {

// A private dbus-daemon posing as the system bus for one test process (DBUS_SYSTEM_BUS_ADDRESS
// is set for the process and the programs it starts), and kg-settingsd on it on request. Qt keeps
// one system-bus connection per process, so each test case runs in a process of its own.
class TPrivateSettingsBus
{
public:
    TPrivateSettingsBus();
    ~TPrivateSettingsBus();
    TPrivateSettingsBus(const TPrivateSettingsBus&) = delete;
    TPrivateSettingsBus& operator=(const TPrivateSettingsBus&) = delete;

    bool Started() const { return !fAddress.isEmpty(); }
    QString Address() const { return fAddress; }
    // Starts kg-settingsd and returns once it owns its name.
    bool StartServer();
    void StopServer();

private:
    QTemporaryDir fDir;
    QProcess fDaemon;
    std::unique_ptr<QProcess> fServer;
    QString fAddress;
};

// The loopback HTTP server of tests/support, serving one folder.
class TLoopbackHttp
{
public:
    explicit TLoopbackHttp(const QString& folder);
    ~TLoopbackHttp();
    int Port() const { return fPort; }

private:
    QProcess fProcess;
    int fPort = 0;
};

// Runs a program of the build to its end; returns its exit code (-1 when it did not run) and
// fills output with standard output and error.
int RunProgram(const QString& program, const QStringList& arguments, QString* output, int timeoutMs = 60000);

} // namespace kg::test
