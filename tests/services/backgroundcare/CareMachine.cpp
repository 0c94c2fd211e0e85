/*
 * Sets up the machine state kg-backgroundcare reads, for one test. Start runs python3-dbusmock's
 * logind and upower templates on whatever system bus the environment names and waits until each
 * owns its name. After that, PoseSession, SetIdle and SetOnBattery change those mocks' properties
 * through the Mock interface. PoseSession must come before SetIdle, because it creates the session
 * and stores its path. FakeRunner writes a shell-script scan runner under the platform root that
 * logs each start to a file, which RunnerStarts reads back. Once runs kg-backgroundcare with that
 * runner, and CareLogLines extracts its messages from Common.log.
 */
#include "tests/services/backgroundcare/CareMachine.h"

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraloggingtools.h"
#include "tests/TestPaths.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kg::test {

namespace {

// The platform root comes from KG_PLATFORM_ROOT, decoded with the local file-name encoding.
QString Root()
{
    return QFile::decodeName(qgetenv("KG_PLATFORM_ROOT"));
}

// dbusmock adds this control interface to its objects; AddSession and UpdateProperties are called
// on it.
const char* const cMock = "org.freedesktop.DBus.Mock";

} // namespace

TCareMachine::TCareMachine() = default;

TCareMachine::~TCareMachine()
{
    // Each mock is asked to terminate and is killed if it has not ended within 5 s.
    for (auto& mock : fMocks) {
        mock->terminate();
        if (!mock->waitForFinished(5000)) {
            mock->kill();
            mock->waitForFinished(5000);
        }
    }
}

QString TCareMachine::Start()
{
    const struct
    {
        const char* Template;
        const char* Name;
    } services[] = {{"logind", "org.freedesktop.login1"}, {"upower", "org.freedesktop.UPower"}};
    for (const auto& service : services) {
        auto mock = std::make_unique<QProcess>();
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Only standard error is forwarded; standard output is discarded.
        mock->setStandardOutputFile(QProcess::nullDevice());
        mock->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                     QStringLiteral("--template"), QString::fromLatin1(service.Template)});
        // A mock that never started is not kept; mocks already started stay in fMocks and are
        // stopped by the destructor.
        if (!mock->waitForStarted(10000))
            return QStringLiteral("python3-dbusmock (%1) did not start").arg(QLatin1String(service.Template));
        fMocks.push_back(std::move(mock));
        bool owned = false;
        // The name is polled up to 200 times at 50 ms intervals, about 10 s in all, because the
        // mock registers its name some time after the process starts.
        for (int i = 0; i < 200 && !owned; ++i) {
            owned = QDBusConnection::systemBus().interface()->isServiceRegistered(
                QString::fromLatin1(service.Name));
            if (!owned)
                QThread::msleep(50);
        }
        if (!owned)
            return QStringLiteral("%1 did not appear on the private bus").arg(QLatin1String(service.Name));
    }
    return {};
}

bool TCareMachine::UpdateProperties(const QString& service, const QString& path, const QString& interface,
                                    const QVariantMap& values)
{
    // The call blocks for up to 10 s and counts as success only when a method reply comes back; an
    // error or a timeout gives false.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(cMock),
                                                       QStringLiteral("UpdateProperties"));
    call << interface << values;
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void TCareMachine::AddSession()
{
    QDBusMessage add = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QString::fromLatin1(cMock), QStringLiteral("AddSession"));
    // The arguments give the session id "c1", seat "seat0", this process's uid, user name "tester"
    // and an active flag, and the reply's first argument is the new session's object path.
    add << QStringLiteral("c1") << QStringLiteral("seat0") << uint(::getuid()) << QStringLiteral("tester")
        << true;
    const QDBusMessage reply = QDBusConnection::systemBus().call(add, QDBus::Block, 10000);
    // A failed assertion returns from this function with fSessionPath still empty.
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    fSessionPath = reply.arguments().value(0).toString();
}

void TCareMachine::PoseSession(const QString& type, bool idle, int idleMinutes)
{
    // The session is created on first use only, and later poses change the same session.
    if (fSessionPath.isEmpty())
        AddSession();
    // IdleSinceHint is in microseconds since the epoch, which is why milliseconds are multiplied
    // by 1000; with idleMinutes = 30 it is now minus 1800 s.
    const qulonglong since =
        qulonglong(QDateTime::currentDateTimeUtc().addSecs(-60LL * idleMinutes).toMSecsSinceEpoch()) * 1000;
    ASSERT_TRUE(UpdateProperties(QStringLiteral("org.freedesktop.login1"), fSessionPath,
                                 QStringLiteral("org.freedesktop.login1.Session"),
                                 {{QStringLiteral("Type"), type},
                                  {QStringLiteral("IdleHint"), idle},
                                  {QStringLiteral("IdleSinceHint"), QVariant::fromValue(since)}}));
}

void TCareMachine::SetIdle(bool idle)
{
    // Unlike PoseSession, this always stamps the idle time as now, and it relies on fSessionPath
    // set by an earlier PoseSession.
    const qulonglong now = qulonglong(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch()) * 1000;
    ASSERT_TRUE(UpdateProperties(
        QStringLiteral("org.freedesktop.login1"), fSessionPath,
        QStringLiteral("org.freedesktop.login1.Session"),
        {{QStringLiteral("IdleHint"), idle}, {QStringLiteral("IdleSinceHint"), QVariant::fromValue(now)}}));
}

void TCareMachine::SetOnBattery(bool onBattery)
{
    ASSERT_TRUE(UpdateProperties(
        QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower"),
        QStringLiteral("org.freedesktop.UPower"), {{QStringLiteral("OnBattery"), onBattery}}));
}

QString TCareMachine::FakeRunner(bool waitForCancel) const
{
    const QString path = Root() + (waitForCancel ? QStringLiteral("/bin/waiting-runner")
                                                 : QStringLiteral("/bin/quick-runner"));
    // Each start appends "pid uid platform" to runner-starts, writing "window" when
    // QT_QPA_PLATFORM is unset.
    QByteArray script =
        "#!/bin/sh\n"
        "echo \"$$ $(id -u) ${QT_QPA_PLATFORM:-window}\" >>\"$KG_PLATFORM_ROOT/runner-starts\"\n";
    // The loop runs at most 600 rounds, each a kgobj wait on the named event followed by a 0.1 s
    // sleep; a successful wait exits with 1, and otherwise the script falls through to exit 0.
    if (waitForCancel) {
        // The cancel event exists only once someone sets it.
        script += "i=0\nwhile [ $i -lt 600 ]; do\n"
                  "  \"" KG_BIN_DIR "/kgobj\" event wait 'Global\\{2952E68F-A80C-4799-B306-DFBFD756C3F9}' 100"
                  " && exit 1\n"
                  "  sleep 0.1; i=$((i + 1))\ndone\n";
    }
    script += "exit 0\n";
    WriteFile(path, script);
    // Group and others get read and execute, so a runner started under another user can still run
    // the script.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    return path;
}

QStringList TCareMachine::RunnerStarts() const
{
    // No file means no start has been recorded, so the list is empty.
    QFile file(Root() + QStringLiteral("/runner-starts"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TProgramRun TCareMachine::Once(const QString& runner) const
{
    return RunProgram(QStringLiteral(KG_BIN_DIR "/kg-backgroundcare"),
                      {"--once", "--scan-runner", QFile::encodeName(runner)});
}

QStringList TCareMachine::CareLogLines() const
{
    InitializeCommonPaths();
    QFile file(GetLogFilePath(QStringLiteral("Common.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    // The log is split on CRLF, and each matching line keeps everything after the first
    // "background care: ", so "x background care: waiting: y" gives "waiting: y".
    for (const QString& line :
         QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        if (line.contains(QLatin1String("background care: ")))
            lines << line.section(QLatin1String("background care: "), 1);
    }
    return lines;
}

} // namespace kg::test
