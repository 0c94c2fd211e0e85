#pragma once

#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Small services of the web update controller and the tray: temporary names, file access,
// restart, proxy detection, installer start, password scrambling and signed addresses.

// Values that used to be compiled in. They live under HKLM "Software\ovra\webupdate"
// ("ConfigPassphrase", "ScrambleSeed", "SignedURLSuffix", "UsageReportPassphrase") and are
// read once per process; a missing value keeps the product's default.
struct TWebUpdateSecrets
{
    QString ConfigPassphrase;
    quint32 ScrambleSeed = 0;
    QByteArray SignedURLSuffix;
    QString UsageReportPassphrase;
};
const TWebUpdateSecrets& WebUpdateSecrets();
TWebUpdateSecrets DefaultWebUpdateSecrets();
// The settings as they are now (WebUpdateSecrets keeps the first reading).
TWebUpdateSecrets ReadWebUpdateSecrets();

// Where each update run makes its private download folder: root's
// "/var/cache/keelguard/downloads", or for anyone else "$XDG_CACHE_HOME/keelguard/downloads"
// ("~/.cache/keelguard/downloads" by default). Never in the shared temporary folder, where
// another user could claim the name first.
QString DownloadBaseFolder();
// Creates the base (0700) when missing and checks that it is a real folder of the running user
// closed to others; the reason when it is not.
QString PrepareDownloadBase(const QString& base);
// tempPath with a trailing "/", or DownloadBaseFolder() with one.
QString GetRealTempPath(const QString& tempPath);

// A fresh name inside folder (created private to the user when missing): the file is created
// empty and exclusively (0600), so no leftover of an earlier run can be taken for it. Raises
// EWebUpdateError "GetTempNameWithinFolder failed: <folder>" when no name can be formed.
QString GetTempNameWithinFolder(const QString& folder);
// The name the system forms from a prefix and a unique number: "<first three of prefix><hex
// unique>.TMP" inside folder. Exposed for the tests of the name layout.
QString FormTempFileName(const QString& folder, const QString& prefix, quint32 unique);

// Gives a downloaded file the access of an installed one (0755 for a program or script,
// 0644 otherwise); false when the file is missing or its access cannot be set.
bool ResetFileAccess(const QString& fileName);

// Asks the system to restart.
class ISystemRestarter : public virtual IInterface
{
public:
    virtual ~ISystemRestarter() = default;
    virtual bool Reboot() = 0;
};
// systemd-logind's Manager.Reboot over the system bus.
ISystemRestarter& SystemRestarter();
// Restarts through restarter; with endProgram the application is asked to quit.
bool RestartSystem(bool forceAppsClosed, bool endProgram, ISystemRestarter& restarter = SystemRestarter());

// Where the interactive user's proxy configuration comes from.
class IProxyConfigSource : public virtual IInterface
{
public:
    virtual ~IProxyConfigSource() = default;
    // An environment variable of the user's session ("" when unset).
    virtual QString Environment(const QString& name) const = 0;
    // The desktop's manual proxy entries as "scheme=host:port", empty unless manual mode.
    virtual QStringList DesktopManualProxies() const = 0;
};
// The process environment and, when gsettings is there, the desktop's proxy settings.
IProxyConfigSource& SystemProxyConfigSource();

// The proxy list in its one textual form ("http=host:port,https=host:port,host:port") built
// from the environment and desktop settings; empty when none is configured, or when no_proxy
// is "*" or has an entry that matches host as curl matches them (the host itself, or a domain
// it lies in; a leading dot changes nothing).
QString BuildProxyList(const IProxyConfigSource& source, const QString& host = QString());
// Whether a no_proxy list ("*", or names separated by commas or blanks) exempts host.
bool NoProxyMatches(const QString& noProxy, const QString& host);
// Picks the entry for scheme from a proxy list: entries separated by blanks or commas,
// "scheme=" or "scheme://" prefixes, "(...)" stripped, "<local>" kept as a server name.
// server is empty and port -1 unless an entry applies.
void ParseProxyList(const QString& proxyList, const QString& scheme, QString& server, int& port);
// host: the update server's host, checked against no_proxy (empty: only "*" counts).
void DetectSystemProxy(const QString& scheme, QString& server, int& port,
                       const IProxyConfigSource& source = SystemProxyConfigSource(),
                       const QString& host = QString());

// Starts the command line without waiting; true when it started.
bool LaunchProcess(const QString& commandLine, int showState = 1);

QString ScrambleText(const QString& text, quint32 seed = WebUpdateSecrets().ScrambleSeed);
QString UnscrambleText(const QString& text, quint32 seed = WebUpdateSecrets().ScrambleSeed);

// base "/" "expiretime=<unix time + 30>;badurl=<Base64 of address>" "/" md5 "/rest of address".
QString BuildSignedDownloadURL(const QString& protectedBase, const QString& downloadURL,
                               const IClock& clock = SystemClock(),
                               const QByteArray& suffix = WebUpdateSecrets().SignedURLSuffix);
