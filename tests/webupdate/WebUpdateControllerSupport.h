/*
 * Provides fakes for the proxy source, the serial store, the installer launcher and the clock,
 * each holding its state in public fields the test sets or reads. TSignedUpdateServer is used in
 * order: constructing it makes the private folders, the loopback server and a fresh key pair.
 * Publish then writes the served files, the manifest and its signed envelope. Configure points a
 * TovraWebUpdate at that manifest, trusting PublicKey. The update keeps pointers to this object's
 * Serials and NoProxy, so the server object must outlive any use of that update.
 */
#pragma once

// What the controller tests share: a loopback update server publishing signed manifests, a
// key pair of the test's own, and fakes for the parts of the machine the controller reaches.

#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "tests/webupdate/TestHttpServer.h"
#include "webupdate/ovraUpdateSignature.h"
#include "webupdate/ovraWebUpdate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace kg::test {

// Reports no proxy from the environment or the desktop, so clients connect to the loopback server
// directly.
class TNoProxy final : public IProxyConfigSource
{
public:
    QString Environment(const QString&) const override { return {}; }
    QStringList DesktopManualProxies() const override { return {}; }
};

class TMemorySerialStore final : public IUpdateSerialStore
{
public:
    // -1 means that no serial has been stored yet, so any serial of 0 or more is taken.
    qint64 Last = -1;
    qint64 LastSerial() const override { return Last; }
    bool StoreSerial(qint64 serial) override
    {
        // Only a lower serial is refused; an equal one is accepted. With Last at 3, storing 2
        // fails, while 3 and 4 succeed.
        if (serial < Last)
            return false;
        Last = serial;
        return true;
    }
};

class TRecordingLauncher final : public IInstallerLauncher
{
public:
    QStringList Commands;
    QList<bool> Waits;
    QList<bool> Hidden;
    qint32 Result = 0;
    // Each launch appends to all three lists, so index i of Commands, Waits and Hidden describes
    // the same call; every call returns Result.
    qint32 LaunchInstaller(const QString& commandLine, bool wait, bool hidden) override
    {
        Commands << commandLine;
        Waits << wait;
        Hidden << hidden;
        return Result;
    }
};

class TSettableClock final : public IClock
{
public:
    // The wall-clock time is fixed at construction and moved only by the test. MonotonicMs still
    // follows the system clock, so timeouts and pauses run in real time.
    QDateTime Now = QDateTime::currentDateTime();
    QDateTime CurrentDateTime() const override { return Now; }
    qint64 MonotonicMs() const override { return SystemClock().MonotonicMs(); }
};

// Lowercase hex, since toHex emits lowercase digits.
inline QString Sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// One served file and the manifest entry that offers it. The entry is found available because
// its local copy (below LocalFolder) does not exist yet.
struct TServedEntry
{
    QString Name;
    QString FileName;
    QByteArray Content;
    bool Installer = true;
    QString Extra;          // further members
    // This field tells null apart from empty: a null value pins the SHA-256 of Content, while an
    // empty one leaves the SHA-256 element out of the entry.
    QString DigestOverride; // null: the content's SHA-256
    QString UrlPath;        // null: "/" + FileName
    // Sub-entries are written out like top-level ones and nested inside a Files element.
    QList<TServedEntry> SubEntries;
};

class TSignedUpdateServer
{
public:
    TSignedUpdateServer()
    {
        // Everything below the private root's temporary folder, which must exist first.
        QDir().mkpath(kg::platform::TempFolder());
        // QTemporaryDir replaces the X's with a unique suffix and removes the whole tree when the
        // object goes.
        fDir = std::make_unique<QTemporaryDir>(kg::platform::TempFolder() + QStringLiteral("/upd-XXXXXX"));
        if (!fDir->isValid() || !kg::platform::HasPrivateRoot())
            throw std::runtime_error("no private temporary folder for the update server");
        fServe = fDir->path() + QStringLiteral("/serve");
        LocalFolder = fDir->path() + QStringLiteral("/installed/");
        QDir().mkpath(fServe);
        QDir().mkpath(LocalFolder);
        // The server serves only the serve folder; tests check Server->Started() themselves.
        Server = std::make_unique<TTestHttpServer>(fServe);
        QString error;
        // Each server object gets its own key pair. Publish signs with PrivateKey, and Configure
        // hands PublicKey to the client.
        GenerateSigningKeyPair(PrivateKey, PublicKey, error);
    }

    QString Folder() const { return fDir->path(); }
    QString ServeFolder() const { return fServe; }
    QString ManifestURL() const { return Server->Url(QStringLiteral("/control.xml")); }

    // Writing the XML also writes the entry's file, and recursively those of its sub-entries, into
    // the serve folder. LocalFilePath is LocalFolder for every entry, which is why each entry is
    // offered until its file appears there.
    QString EntryXml(const TServedEntry& entry)
    {
        WriteFile(fServe + QLatin1Char('/') + entry.FileName, entry.Content);
        QString subs;
        for (const TServedEntry& sub : entry.SubEntries)
            subs += EntryXml(sub);
        const QString digest =
            entry.DigestOverride.isNull() ? Sha256Hex(entry.Content) : entry.DigestOverride;
        // Chained arg calls fill markers in order. The first fills %1 (used twice, also in
        // DisplayVersion) and %2, the second %3, and the last %4 through %9. An empty digest drops
        // the SHA-256 element, and an empty subs drops Files.
        return QStringLiteral(
                   "<Product><Name>%1</Name><DownloadURL>%2</DownloadURL><DownloadSize>%3</DownloadSize>"
                   "<DownloadFileName>%4</DownloadFileName>%5"
                   "<Version><VersionNum>2</VersionNum><VersionText>2.0</VersionText>"
                   "<DisplayVersion>2.0 (%1)</DisplayVersion></Version>"
                   "<IssueDate Day=\"5\" Month=\"6\" Year=\"2026\"/>"
                   "<InstallerExecutable>%6</InstallerExecutable><CheckMethod>MD5</CheckMethod>"
                   "<FileLocationMethod>ParsePath</FileLocationMethod><LocalFilePath>%7</LocalFilePath>"
                   "%8%9</Product>")
            .arg(entry.Name,
                 Server->Url(entry.UrlPath.isNull() ? QLatin1Char('/') + entry.FileName : entry.UrlPath))
            .arg(entry.Content.size())
            .arg(entry.FileName,
                 digest.isEmpty() ? QString()
                                  : QStringLiteral("<DownloadFileSHA256>%1</DownloadFileSHA256>").arg(digest),
                 entry.Installer ? QStringLiteral("True") : QStringLiteral("False"), LocalFolder, entry.Extra,
                 subs.isEmpty() ? QString() : QStringLiteral("<Files>%1</Files>").arg(subs));
    }

    // Builds the same bytes Publish serves, without writing the manifest or signing it; entry
    // files are still written.
    QByteArray ManifestBytes(const QList<TServedEntry>& entries)
    {
        QString xml;
        for (const TServedEntry& entry : entries)
            xml += EntryXml(entry);
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Products>%1</Products>")
            .arg(xml)
            .toUtf8();
    }

    // Publishes the manifest and its envelope; the manifest bytes are returned.
    QByteArray Publish(const QList<TServedEntry>& entries, qint64 serial = 1,
                       const QDateTime& expires = QDateTime::currentDateTimeUtc().addDays(30))
    {
        // The manifest is written before signing. A failed signature is recorded as a test
        // failure, but the envelope is still written, possibly empty.
        const QByteArray manifest = ManifestBytes(entries);
        WriteFile(fServe + QStringLiteral("/control.xml"), manifest);
        QByteArray envelope;
        QString error;
        EXPECT_TRUE(SignManifest(PrivateKey, manifest, serial, expires, envelope, error))
            << error.toStdString();
        WriteFile(fServe + QStringLiteral("/control.xml.sig"), envelope);
        return manifest;
    }

    // Retry pauses of 20 ms keep failure tests fast. Downloads go to a folder under the temporary
    // tree, so nothing outlives the test.
    void Configure(TovraWebUpdate& update)
    {
        update.SetControlFileURLEx(ManifestURL());
        update.SigningKey = PublicKey;
        update.SerialStore = &Serials;
        update.ProxySource = &NoProxy;
        update.RetryPauseMs = 20;
        update.SetRetryCount(2);
        update.SetResumeCount(3);
        update.TempPath = fDir->path() + QStringLiteral("/downloads");
        update.SilentCheck = true;
    }

    std::unique_ptr<TTestHttpServer> Server;
    QByteArray PrivateKey;
    QByteArray PublicKey;
    QString LocalFolder;
    TMemorySerialStore Serials;
    TNoProxy NoProxy;

private:
    std::unique_ptr<QTemporaryDir> fDir;
    QString fServe;
};

} // namespace kg::test
