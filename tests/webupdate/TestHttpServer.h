#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>

#include <memory>

namespace kg::test {

// The fault-injecting loopback server of tests/support/kg_http_test_server.py, serving one
// folder for the life of the object.
class TTestHttpServer
{
public:
    enum TMode
    {
        Plain,
        TLS
    };
    // TLS serves https with a self-signed certificate made in folder.
    explicit TTestHttpServer(const QString& folder, TMode mode = Plain);
    ~TTestHttpServer();
    TTestHttpServer(const TTestHttpServer&) = delete;
    TTestHttpServer& operator=(const TTestHttpServer&) = delete;

    bool Started() const { return fPort > 0; }
    int Port() const { return fPort; }
    QString Url(const QString& path) const;
    // "path=/a.bin&kind=cut&after=100&times=1"
    void AddFault(const QString& query);
    void Reset();
    qint64 ServedBytes();
    // [method, path, range header] of every file request so far.
    QJsonArray Requests();

private:
    QByteArray Control(const QString& pathAndQuery);

    std::unique_ptr<QProcess> fProcess;
    int fPort = 0;
    TMode fMode = Plain;
};

// A file of the given size whose every 8-byte word differs from its neighbours, so a byte at
// the wrong offset changes the digest.
void WritePatternFile(const QString& path, qint64 size, quint64 seed = 1);
QByteArray Sha1OfFile(const QString& path);

} // namespace kg::test
