/*
 * Runs a Python loopback HTTP or HTTPS server as a child process and adds file helpers for
 * transfer tests. The constructor makes a self-signed certificate with openssl when asked, starts
 * the script on the folder and reads the port from its first output line. If any step fails, fPort
 * stays 0 and Started() reports false. Control fetches one of the server's underscore-prefixed
 * endpoints through the real client, and AddFault, Reset, ServedBytes and Requests are thin
 * wrappers over it. The destructor closes the child's input, waits, and kills it if it has not
 * ended in time.
 */
#include "tests/webupdate/TestHttpServer.h"

#include "tests/TestPaths.h"
#include "webupdate/ovraHttpClient.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kg::test {

TTestHttpServer::TTestHttpServer(const QString& folder, TMode mode)
    : fProcess(std::make_unique<QProcess>()), fMode(mode)
{
    // The script is located relative to the test data folder compiled into the build.
    const QString script = QStringLiteral(KG_TEST_DATA_DIR "/../support/kg_http_test_server.py");
    QStringList arguments{script, folder};
    if (mode == TLS) {
        const QString cert = folder + QStringLiteral("/selfsigned.crt");
        const QString key = folder + QStringLiteral("/selfsigned.key");
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                       "1", "-keyout", key, "-out", cert});
        // If openssl fails or takes over 60 seconds, the server is never started and the port
        // stays 0.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return;
        arguments << QStringLiteral("--tls") << cert << key;
    }
    // Only stderr is forwarded to the test's own output; stdout stays readable for the port line.
    fProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter directly: a version-manager shim in PATH costs seconds per start.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    fProcess->start(python, arguments);
    if (!fProcess->waitForStarted(10000))
        return;
    // Reading waits until a whole line is buffered, giving up if no data arrives within 10
    // seconds.
    while (!fProcess->canReadLine() && fProcess->waitForReadyRead(10000)) {
    }
    const QByteArray line = fProcess->readLine().trimmed();
    // Only a line such as "PORT 8123" sets the port; mid(5) skips the "PORT " prefix.
    if (line.startsWith("PORT "))
        fPort = line.mid(5).toInt();
}

TTestHttpServer::~TTestHttpServer()
{
    fProcess->closeWriteChannel();
    // Up to three seconds for a normal end, then a kill and another three-second wait.
    if (!fProcess->waitForFinished(3000)) {
        fProcess->kill();
        fProcess->waitForFinished(3000);
    }
}

QString TTestHttpServer::Url(const QString& path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(fMode == TLS ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(fPort)
        .arg(path);
}

QByteArray TTestHttpServer::Control(const QString& pathAndQuery)
{
    // Each control call uses a fresh client. The body is gathered through OnData, which returns
    // true so the transfer continues.
    auto client = CreateHttpClient();
    QByteArray body;
    THttpRequest request;
    request.Url = Url(pathAndQuery);
    THttpHandlers handlers;
    handlers.OnData = [&body](const char* data, qint64 size) {
        body.append(data, size);
        return true;
    };
    client->Execute(request, handlers);
    return body;
}

void TTestHttpServer::AddFault(const QString& query)
{
    Control(QStringLiteral("/_fault?") + query);
}

void TTestHttpServer::Reset()
{
    Control(QStringLiteral("/_reset"));
}

qint64 TTestHttpServer::ServedBytes()
{
    // If the reply is not a JSON object or lacks "served", this yields 0.
    return QJsonDocument::fromJson(Control(QStringLiteral("/_stats"))).object().value("served").toInteger();
}

QJsonArray TTestHttpServer::Requests()
{
    return QJsonDocument::fromJson(Control(QStringLiteral("/_stats"))).object().value("requests").toArray();
}

void WritePatternFile(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    // If the file cannot be opened, nothing is written and the caller gets no signal.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    constexpr qint64 kChunk = 1 << 20;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    quint64 word = seed * 0x9E3779B97F4A7C15ULL;
    // Every pass fills a full 1 MiB chunk, but the last pass writes only the remainder. A 2.5 MiB
    // size takes three passes, writing 1, 1 and 0.5 MiB.
    for (qint64 written = 0; written < size; written += kChunk) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (qint64 i = 0; i < kChunk / 8; ++i) {
            // A 64-bit multiply-add recurrence, wrapping modulo 2^64, makes each word from the one
            // before it, so the stream never repeats a chunk.
            word = word * 6364136223846793005ULL + 1442695040888963407ULL;
            words[i] = word;
        }
        file.write(chunk.constData(), std::min(kChunk, size - written));
    }
}

// Returns the lowercase hex SHA-1 of the file, streamed from the open device, or an empty array if
// the file cannot be opened.
QByteArray Sha1OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(&file);
    return hash.result().toHex();
}

} // namespace kg::test
