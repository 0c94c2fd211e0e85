#pragma once

#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The machine kg-backgroundcare watches, posed for one test: logind and UPower from
// python3-dbusmock's templates on the test's private system bus (TPrivateSettingsBus must exist
// first), a seat0 session, and a stand-in scan runner that records each start in the root.
namespace kg::test {

class TCareMachine
{
public:
    TCareMachine();
    ~TCareMachine();
    TCareMachine(const TCareMachine&) = delete;
    TCareMachine& operator=(const TCareMachine&) = delete;

    // Empty when both services own their names, else what failed.
    QString Start();
    // seat0's active session "c1" of this process's user: its type ("x11", "tty"), idle or not,
    // and since how many minutes.
    void PoseSession(const QString& type, bool idle, int idleMinutes);
    void SetIdle(bool idle);
    void SetOnBattery(bool onBattery);

    // A scan runner that records "<pid> <uid> <QT_QPA_PLATFORM>" per start, then ends with 0
    // at once (waitForCancel false) or waits up to 60 s for the cancel event and ends with 1.
    QString FakeRunner(bool waitForCancel) const;
    QStringList RunnerStarts() const;

    // kg-backgroundcare --once with a scan runner; the exit code and what it said.
    TProgramRun Once(const QString& runner) const;
    // The lines of "Common.log" that background care wrote.
    QStringList CareLogLines() const;

private:
    void AddSession();
    bool UpdateProperties(const QString& service, const QString& path, const QString& interface,
                          const QVariantMap& values);
    std::vector<std::unique_ptr<QProcess>> fMocks;
    QString fSessionPath;
};

} // namespace kg::test
