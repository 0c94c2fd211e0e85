/*
 * Tests the HTTP download path against local servers: a loopback test HTTP server serves a pattern
 * file, and a tinyproxy process that requires basic authentication sits in front of it. The
 * ProxyTest fixture starts both. Download runs a TovraUpdateThread through the proxy, waits for it
 * in a local event loop and collects every text the thread reported, so the tests can check that
 * the proxy password never appears there. A last test starts the server with TLS and expects the
 * client to reject its self-signed certificate.
 */
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraHttpClient.h"
#include "webupdate/ovraUpdateThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

// Lets googletest print QString values as quoted text in failure messages; at global scope,
// argument-dependent lookup for QString finds it.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Binds to port 0 so the kernel picks a free loopback port, reads the chosen port back with
// getsockname and closes the socket; returns 0 if bind or getsockname fails.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Reports whether a TCP connect to the loopback port succeeds; the proxy wrapper polls it until
// tinyproxy listens.
bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<quint16>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Debian's tinyproxy on a free loopback port with a private configuration and basic
// authentication, for the life of the object.
class TTinyProxy
{
public:
    // When tinyproxy is not installed or does not come up, Port stays 0, which ProxyTest::SetUp
    // turns into a failed assertion.
    TTinyProxy(const QString& folder, const QString& user, const QString& password)
    {
        const QString program = QStandardPaths::findExecutable("tinyproxy", {"/usr/bin", "/usr/sbin"});
        if (program.isEmpty())
            return;
        fPort = FreeLoopbackPort();
        const QString config = folder + "/tinyproxy.conf";
        kg::test::WriteFile(config, QString("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                            "Allow 127.0.0.1\nBasicAuth %2 %3\nLogLevel Error\n"
                                            "LogFile \"%4/tinyproxy.log\"\nPidFile \"%4/tinyproxy.pid\"\n")
                                        .arg(fPort)
                                        .arg(user, password, folder)
                                        .toUtf8());
        // -d keeps tinyproxy in the foreground, so QProcess owns the real server process and the
        // destructor can stop it.
        fProcess.start(program, {"-d", "-c", config});
        fProcess.waitForStarted(10000);
        QDeadlineTimer guard(10000);
        // Polls about every 20 ms for at most ten seconds; waitForFinished serves as a short sleep
        // that also returns early if the proxy exits.
        while (fProcess.state() == QProcess::Running && !Accepts(fPort) && !guard.hasExpired())
            fProcess.waitForFinished(20);
        // On failure, prints the process state, exit code, output and the proxy log to stderr
        // before marking the proxy absent.
        if (fProcess.state() != QProcess::Running || !Accepts(fPort)) {
            std::fprintf(stderr, "tinyproxy (state %d, exit %d): %s\n%s\n", int(fProcess.state()),
                         fProcess.exitCode(), fProcess.readAll().constData(),
                         kg::test::ReadFile(folder + "/tinyproxy.log").constData());
            fPort = 0;
        }
    }
    ~TTinyProxy()
    {
        // Asks the proxy to terminate first and kills it only if it is still running after three
        // seconds.
        fProcess.terminate();
        if (!fProcess.waitForFinished(3000))
            fProcess.kill();
        fProcess.waitForFinished(3000);
    }
    int Port() const { return fPort; }

private:
    QProcess fProcess;
    int fPort = 0;
};

// Collects the download manager's notices so they can be searched together with the progress
// messages.
class TLines final : public IDownloadManagerNotify
{
public:
    void DownloadManagerNotify(const QString& line) override { Lines.append(line); }
    QStringList Lines;
};

class ProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fFolder = kg::platform::TempFolder() + "/proxy-case";
        QDir().mkpath(fFolder + "/serve");
        // A 300000-byte pattern file in serve/, which the test server publishes.
        kg::test::WritePatternFile(fFolder + "/serve/file.bin", 300000);
        fServer = std::make_unique<kg::test::TTestHttpServer>(fFolder + "/serve");
        ASSERT_TRUE(fServer->Started());
        // Same user name as Download passes; only the password given to Download varies between
        // tests.
        fProxy = std::make_unique<TTinyProxy>(fFolder, "kguser", "Pr0xy-Secret");
        ASSERT_GT(fProxy->Port(), 0) << "tinyproxy did not start";
    }

    // Downloads through the proxy with the given password; the texts the user could see.
    bool Download(const QString& password, QStringList& visible)
    {
        TovraUpdateThread thread(true);
        thread.DownloadURL = fServer->Url("/file.bin");
        thread.DownloadedFile = fFolder + "/file.bin.tmp";
        thread.DownloadFileName = "file.bin";
        // Taken from the served file, so a correct transfer matches it.
        thread.ExpectedSHA1 = kg::test::Sha1OfFile(fFolder + "/serve/file.bin");
        thread.RepeatTimes = 2;
        thread.RetryPauseMs = 10;
        thread.SetProxyParams("127.0.0.1", "kguser", password, fProxy->Port());
        TLines lines;
        thread.DMN = &lines;
        thread.OnProgress = [&visible](TovraUpdateThread*, int, int, int, qint64, qint64,
                                       const QString& message) { visible.append(message); };
        QEventLoop loop;
        // The thread's finished signal ends this loop, and while it runs, queued signals from the
        // thread are delivered.
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.Resume();
        loop.exec();
        // Makes sure run has fully returned before the thread object is destroyed when this method
        // ends.
        thread.wait();
        // Adds the notices and the thread's additional info to the progress messages, so the
        // caller sees every text that could reach the user.
        visible << lines.Lines << thread.AdditionalInfo();
        return thread.Downloaded();
    }

    QString fFolder;
    std::unique_ptr<kg::test::TTestHttpServer> fServer;
    std::unique_ptr<TTinyProxy> fProxy;
};

TEST_F(ProxyTest, DownloadsThroughAnAuthenticatingProxy)
{
    QStringList visible;
    EXPECT_TRUE(Download("Pr0xy-Secret", visible));
    EXPECT_FALSE(visible.join('\n').contains("Pr0xy-Secret"));
    EXPECT_EQ(fServer->Requests().size(), 2); // HEAD and GET, both forwarded
}

TEST_F(ProxyTest, WrongPasswordFailsWithoutShowingIt)
{
    QStringList visible;
    EXPECT_FALSE(Download("wrong-password", visible));
    EXPECT_TRUE(fServer->Requests().isEmpty()); // the proxy stopped every request
    EXPECT_FALSE(visible.last().isEmpty());     // the proxy's refusal is reported
    EXPECT_FALSE(visible.join('\n').contains("wrong-password"));
}

TEST(HttpClient, VerifiesCertificatesOfHttpsServers)
{
    // The loopback server presents a freshly made self-signed certificate: the transfer must
    // fail on verification, never succeed.
    const QString folder = kg::platform::TempFolder() + "/tls";
    QDir().mkpath(folder);
    kg::test::TTestHttpServer server(folder, kg::test::TTestHttpServer::TLS);
    ASSERT_TRUE(server.Started());
    auto client = CreateHttpClient();
    THttpRequest request;
    request.Url = server.Url("/_stats");
    try {
        client->Execute(request, {});
        FAIL() << "a self-signed certificate was accepted";
    } catch (const EHttpError& error) {
        // Requires the error to mention a certificate, so a failure for another reason, such as a
        // refused connection, does not pass.
        EXPECT_TRUE(error.Message().contains("certificate", Qt::CaseInsensitive)) << error.what();
    }
}

} // namespace
