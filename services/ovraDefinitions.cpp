/*
 * Reads the signature databases of a folder into a snapshot: each file name maps to a version or a
 * SHA-1 digest, and the snapshot keeps the newest build or modification time. It grades a snapshot
 * as none, current or out of date. It also turns the root-owned mirror file and the updates proxy
 * settings into one freshclam configuration. ReadMirrorConfig's directive list feeds
 * BuildFreshclamConfig, which checks every value again for line breaks before joining the lines.
 */
#include "services/ovraDefinitions.h"

#include "platform/PlatformRoot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Container databases are told apart by their header. Callers lower-case the suffix before
// matching, so "MAIN.CVD" counts too.
const QStringList kContainerSuffixes = {QStringLiteral("cvd"), QStringLiteral("cld")};
// Plain signature files libclamav loads from a database folder.
const QStringList kPlainSuffixes = {
    QStringLiteral("hdb"), QStringLiteral("hsb"),  QStringLiteral("hdu"),  QStringLiteral("hsu"),
    QStringLiteral("mdb"), QStringLiteral("msb"),  QStringLiteral("mdu"),  QStringLiteral("msu"),
    QStringLiteral("ndb"), QStringLiteral("ndu"),  QStringLiteral("ldb"),  QStringLiteral("ldu"),
    QStringLiteral("idb"), QStringLiteral("cdb"),  QStringLiteral("cbc"),  QStringLiteral("fp"),
    QStringLiteral("sfp"), QStringLiteral("ign"),  QStringLiteral("ign2"), QStringLiteral("pdb"),
    QStringLiteral("gdb"), QStringLiteral("wdb"),  QStringLiteral("ftm"),  QStringLiteral("crb"),
    QStringLiteral("yar"), QStringLiteral("yara"), QStringLiteral("cat"),  QStringLiteral("pwdb"),
};

// The only freshclam directives the mirror file may hold; any other, such as DatabaseDirectory or
// a proxy line, makes ReadMirrorConfig fail.
const QStringList kMirrorDirectives = {
    QStringLiteral("DatabaseMirror"),  QStringLiteral("PrivateMirror"),   QStringLiteral("DatabaseCustomURL"),
    QStringLiteral("ExcludeDatabase"), QStringLiteral("ScriptedUpdates"), QStringLiteral("MaxAttempts"),
    QStringLiteral("ConnectTimeout"),  QStringLiteral("ReceiveTimeout"),
};

// Refuses any control character, which includes \n, \r and \t, as well as the Unicode line and
// paragraph separators, so a value can never begin a new directive in the generated configuration.
bool OneLine(const QString& value)
{
    for (const QChar c : value)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return false;
    return true;
}

// A literal IPv4 or IPv6 address passes first. Otherwise the value must be a DNS name of 1 to 253
// characters whose labels have 1 to 63 letters, digits or hyphens, with no hyphen at either end:
// "proxy.local" passes, "-proxy" and "a..b" fail.
bool IsHost(const QString& value)
{
    const QByteArray text = value.toLatin1();
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.constData(), address) == 1 ||
        ::inet_pton(AF_INET6, text.constData(), address) == 1)
        return true;
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]"
                       "{0,61}[A-Za-z0-9])?)*$"));
    return name.match(value).hasMatch();
}

// What tells one version of a database from another: the container's version, or the content of a
// plain file (a mirror may send an unchanged file again, with a new time).
QString Fingerprint(const QFileInfo& entry)
{
    const QByteArray path = QFile::encodeName(entry.filePath());
    // A container whose header cannot be read gets an empty fingerprint.
    if (kContainerSuffixes.contains(entry.suffix().toLower())) {
        struct cl_cvd* header = cl_cvdhead(path.constData());
        const QString version = header ? QStringLiteral("cvd %1").arg(header->version) : QString();
        if (header)
            cl_cvdfree(header);
        return version;
    }
    QFile file(entry.filePath());
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // A plain file that cannot be opened still gets a value, the digest of no data.
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

TDefinitionsSnapshot ScanDefinitions(const QString& folder)
{
    TDefinitionsSnapshot snapshot;
    // Only files are listed; anything without a container or plain suffix is skipped below.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString suffix = entry.suffix().toLower();
        QDateTime when;
        if (kContainerSuffixes.contains(suffix)) {
            struct cl_cvd* header = cl_cvdhead(QFile::encodeName(entry.filePath()).constData());
            if (!header)
                continue; // damaged or partly written: not a database the engine could load
            when = QDateTime::fromSecsSinceEpoch(header->stime);
            cl_cvdfree(header);
        } else if (kPlainSuffixes.contains(suffix)) {
            when = entry.lastModified();
        } else {
            continue;
        }
        snapshot.Files.insert(entry.fileName(), Fingerprint(entry));
        // Newest is the latest of the matched files' times and stays invalid when nothing matched.
        if (!snapshot.Newest.isValid() || when > snapshot.Newest)
            snapshot.Newest = when;
    }
    return snapshot;
}

int DefinitionsStatus(const TDefinitionsSnapshot& snapshot, const QDateTime& now)
{
    if (!snapshot.Newest.isValid())
        return 0; // dsNone
    // Anything up to exactly 604800 s (7 days) old is current (1). A newest time 8 days back gives
    // 691200 s, which is out of date (2). A time in the future gives a negative difference, so it
    // counts as current.
    return snapshot.Newest.secsTo(now) <= qint64(7) * 24 * 3600 ? 1 : 2;
}

QString DefinitionsMirrorConfigPath()
{
    return kg::platform::MachinePath(QStringLiteral("/etc/keelguard/definitions.conf"));
}

bool ReadMirrorConfig(const QString& path, QStringList* directives, QString* error)
{
    directives->clear();
    struct stat info;
    const QByteArray name = QFile::encodeName(path);
    // Any stat failure, not only a missing file, falls back to the public mirror and succeeds.
    if (::stat(name.constData(), &info) != 0) {
        *directives << QStringLiteral("DatabaseMirror database.clamav.net");
        return true;
    }
    // Only root (or this service itself, in a private root) may decide where definitions come from.
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        *error =
            QStringLiteral("The mirror configuration %1 must belong to root and be writable by it alone.")
                .arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error =
            QStringLiteral("The mirror configuration %1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        // Every line, comments included, advances lineNumber. '#' is a comment only at the start
        // of a trimmed line, not after a directive.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Splitting is on spaces only: the first word is the directive, matched case-sensitively,
        // and the rest is the value. "  DatabaseMirror   host  " is stored as "DatabaseMirror
        // host". A tab-separated line becomes one directive word and is refused.
        const QString directive = line.section(u' ', 0, 0, QString::SectionSkipEmpty);
        const QString value = line.section(u' ', 1, -1, QString::SectionSkipEmpty).trimmed();
        if (!kMirrorDirectives.contains(directive) || value.isEmpty() || !OneLine(value)) {
            *error = QStringLiteral("Line %1 of the mirror configuration %2 is not an allowed directive: %3")
                         .arg(lineNumber)
                         .arg(path, line);
            return false;
        }
        *directives << directive + u' ' + value;
    }
    // A file with only comments and blank lines acts like a missing one.
    if (directives->isEmpty())
        *directives << QStringLiteral("DatabaseMirror database.clamav.net");
    return true;
}

bool BuildFreshclamConfig(const QString& databaseFolder, const QString& databaseOwner,
                          const TDefinitionsProxy& proxy, const QStringList& mirrorDirectives,
                          QString* config, QString* error)
{
    // error is set only on refusal, and config only on success.
    auto refuse = [error](const QString& reason) {
        *error = reason;
        return false;
    };
    if (databaseFolder.isEmpty() || !OneLine(databaseFolder))
        return refuse(QStringLiteral("The definitions folder name is not a single line."));
    if (databaseOwner.isEmpty() || !OneLine(databaseOwner))
        return refuse(QStringLiteral("The service's user name is not a single line."));
    QStringList lines = {
        QStringLiteral("DatabaseDirectory ") + databaseFolder,
        QStringLiteral("DatabaseOwner ") + databaseOwner,
        QStringLiteral("Foreground yes"),
        QStringLiteral("LogTime no"),
    };
    // Only type 2 adds proxy lines; any other type leaves freshclam with no proxy directives.
    if (proxy.Type == 2) { // uptSpecificProxy
        if (!IsHost(proxy.Server))
            return refuse(
                QStringLiteral("The proxy server \"%1\" is not a host name or address.").arg(proxy.Server));
        if (proxy.Port < 1 || proxy.Port > 65535)
            return refuse(QStringLiteral("The proxy port %1 is not a port number.").arg(proxy.Port));
        lines << QStringLiteral("HTTPProxyServer ") + proxy.Server
              << QStringLiteral("HTTPProxyPort %1").arg(proxy.Port);
        // Credentials with leading or trailing whitespace are refused rather than written, along
        // with empty or multi-line ones.
        if (proxy.Auth) {
            if (proxy.Username.isEmpty() || !OneLine(proxy.Username) ||
                proxy.Username.trimmed() != proxy.Username)
                return refuse(
                    QStringLiteral("The proxy user name must be one line without control characters."));
            if (proxy.Password.isEmpty() || !OneLine(proxy.Password) ||
                proxy.Password.trimmed() != proxy.Password)
                return refuse(
                    QStringLiteral("The proxy password must be one line without control characters."));
            lines << QStringLiteral("HTTPProxyUsername ") + proxy.Username
                  << QStringLiteral("HTTPProxyPassword ") + proxy.Password;
        }
    }
    for (const QString& directive : mirrorDirectives) {
        if (!OneLine(directive))
            return refuse(QStringLiteral("A mirror directive is not a single line."));
        lines << directive;
    }
    *config = lines.join(u'\n') + u'\n';
    return true;
}
