// kgsign: the publisher's tool for update manifests.
//
//   kgsign keygen PRIVATE PUBLIC
//   kgsign sign PRIVATE MANIFEST --serial N [--expires YYYY-MM-DD]   writes MANIFEST.sig
//   kgsign verify PUBLIC MANIFEST                                     reads MANIFEST.sig
//
// Exit codes: 0 done (verify: the envelope is valid for those exact bytes), 1 refused or
// invalid (the reason on standard error), 2 wrong usage.

#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/ovraUpdateSignature.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(const QString& message, int code = 1)
{
    QTextStream(stderr) << "kgsign: " << message << Qt::endl;
    return code;
}

int Usage(FILE* stream = stderr)
{
    QTextStream(stream) << "usage: kgsign keygen PRIVATE PUBLIC\n"
                           "       kgsign sign PRIVATE MANIFEST --serial N [--expires YYYY-MM-DD]\n"
                           "       kgsign verify PUBLIC MANIFEST\n";
    return 2;
}

bool ReadAll(const QString& path, QByteArray& data, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    data = file.readAll();
    return true;
}

// Every entry that downloads something must name the SHA-256 the clients will check.
void FindUnpinnedEntries(const TovraUpdatesFound& list, const QString& prefix, QStringList& missing)
{
    for (int i = 0; i < list.Count(); ++i) {
        const TovraUpdateItem* item = list.Objects(i);
        const QString name = prefix + list.Strings(i);
        const QString digest = item->UpdateFileSHA256();
        const bool valid = digest.size() == 64 && !QByteArray::fromHex(digest.toLatin1()).isEmpty() &&
                           QByteArray::fromHex(digest.toLatin1()).toHex() == digest.toLower().toLatin1();
        if (!item->UpdateDownloadURL().isEmpty() && !valid)
            missing << name;
        FindUnpinnedEntries(item->SubEntries(), name + QLatin1Char('/'), missing);
    }
}

int Keygen(const QString& privatePath, const QString& publicPath)
{
    QByteArray privatePem, publicPem;
    QString error;
    if (!GenerateSigningKeyPair(privatePem, publicPem, error))
        return Fail(error);
    const int fd =
        ::open(QFile::encodeName(privatePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail(QStringLiteral("%1: %2").arg(privatePath, QString::fromLocal8Bit(std::strerror(errno))));
    const bool written =
        ::write(fd, privatePem.constData(), static_cast<size_t>(privatePem.size())) == privatePem.size();
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!written)
        return Fail(QStringLiteral("%1: cannot write the private key").arg(privatePath));
    QSaveFile publicFile(publicPath);
    if (!publicFile.open(QIODevice::WriteOnly) || publicFile.write(publicPem) != publicPem.size() ||
        !publicFile.commit())
        return Fail(QStringLiteral("%1: %2").arg(publicPath, publicFile.errorString()));
    QFile::setPermissions(publicPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return 0;
}

int Sign(const QStringList& args)
{
    if (args.size() < 2)
        return Usage();
    const QString privatePath = args[0];
    const QString manifestPath = args[1];
    qint64 serial = -1;
    QDateTime expires = QDateTime::currentDateTimeUtc().addDays(90);
    for (int i = 2; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--serial") && i + 1 < args.size()) {
            bool ok = false;
            serial = args[++i].toLongLong(&ok);
            if (!ok || serial < 0)
                return Fail(QStringLiteral("the serial must be a whole number of 0 or more"), 2);
        } else if (args[i] == QLatin1String("--expires") && i + 1 < args.size()) {
            const QDate day = QDate::fromString(args[++i], QStringLiteral("yyyy-MM-dd"));
            if (!day.isValid())
                return Fail(QStringLiteral("--expires takes a date as YYYY-MM-DD"), 2);
            // Valid through the whole day named.
            expires = QDateTime(day.addDays(1), QTime(0, 0), Qt::UTC);
        } else {
            return Usage();
        }
    }
    if (serial < 0)
        return Fail(QStringLiteral("--serial N is required"), 2);
    QByteArray privatePem, manifest;
    QString error;
    if (!ReadAll(privatePath, privatePem, error) || !ReadAll(manifestPath, manifest, error))
        return Fail(error);
    TovraUpdatesFound catalogue;
    try {
        catalogue.LoadFromXMLForEditing(manifestPath);
    } catch (const EUpdateManifestError& failure) {
        return Fail(QStringLiteral("%1 is not a readable manifest: %2").arg(manifestPath, failure.Message()));
    }
    QStringList missing;
    FindUnpinnedEntries(catalogue, QString(), missing);
    if (!missing.isEmpty())
        return Fail(QStringLiteral("not signed: these entries download a file but carry no valid "
                                   "DownloadFileSHA256: %1")
                        .arg(missing.join(QStringLiteral(", "))));
    QByteArray envelope;
    if (!SignManifest(privatePem, manifest, serial, expires, envelope, error))
        return Fail(error);
    QSaveFile out(manifestPath + QStringLiteral(".sig"));
    if (!out.open(QIODevice::WriteOnly) || out.write(envelope) != envelope.size() || !out.commit())
        return Fail(QStringLiteral("%1.sig: %2").arg(manifestPath, out.errorString()));
    return 0;
}

int Verify(const QString& publicPath, const QString& manifestPath)
{
    QByteArray publicPem, manifest, envelope;
    QString error;
    if (!ReadAll(publicPath, publicPem, error) || !ReadAll(manifestPath, manifest, error) ||
        !ReadAll(manifestPath + QStringLiteral(".sig"), envelope, error))
        return Fail(error);
    qint64 serial = -1;
    if (!VerifyManifestSignature(publicPem, manifest, envelope, QDateTime::currentDateTimeUtc(), -1, serial,
                                 error))
        return Fail(error);
    QTextStream(stdout) << "valid, serial " << serial << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        Usage(stdout);
        return 0;
    }
    if (args.isEmpty())
        return Usage();
    const QString command = args.first();
    if (command == QLatin1String("keygen") && args.size() == 3)
        return Keygen(args[1], args[2]);
    if (command == QLatin1String("sign"))
        return Sign(args.mid(1));
    if (command == QLatin1String("verify") && args.size() == 3)
        return Verify(args[1], args[2]);
    return Usage();
}
