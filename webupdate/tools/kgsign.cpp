// kgsign: the publisher's tool for update manifests.
//
//   kgsign keygen PRIVATE PUBLIC
//   kgsign sign PRIVATE MANIFEST --serial N [--expires YYYY-MM-DD]   writes MANIFEST.sig
//   kgsign verify PUBLIC MANIFEST                                     reads MANIFEST.sig
//
// Exit codes: 0 done (verify: the envelope is valid for those exact bytes), 1 refused or
// invalid (the reason on standard error), 2 wrong usage.

#include "platform/FileActions.h"
#include "platform/SafeFiles.h"
#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/ovraUpdateSignature.h"
#include "webupdate/ovraUpdateTargets.h"
#include "webupdate/webupdateXML.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstdio>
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

// Keys and envelopes are a few hundred bytes; a manifest is as large as clients accept one.
constexpr qint64 cMaxKeySize = 4 * 1024;
constexpr qint64 cMaxEnvelopeSize = 4 * 1024;

bool ReadInput(const QString& path, qint64 maxBytes, QByteArray& data, QString& error)
{
    const kg::platform::TReadResult read = kg::platform::ReadSmallFile(path, maxBytes);
    if (read.outcome != kg::platform::TReadOutcome::roRead) {
        error = read.error;
        return false;
    }
    data = read.data;
    return true;
}

// Clients drop an entry whose download name would leave their download folder, and so does the
// catalogue reader: the names are read from the document itself, where no entry is missing yet.
QStringList UnsafeDownloadNames(const QByteArray& manifest)
{
    QStringList unsafe;
    QXmlStreamReader reader(manifest);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("DownloadFileName")) {
            const QString name = reader.readElementText(QXmlStreamReader::SkipChildElements);
            const QString problem = name.isEmpty() ? QString() : DownloadNameProblem(name);
            if (!problem.isEmpty())
                unsafe << problem;
        }
    }
    return unsafe;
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

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The private half is written under a temporary name and only given its own name once the
// public half is in place too: a failure leaves neither behind, so the same command can simply
// be run again. An existing private key is never replaced.
int Keygen(const QString& privatePath, const QString& publicPath)
{
    QByteArray folderPath, name;
    kg::platform::SplitPath(QFile::encodeName(privatePath), folderPath, name);
    if (name.isEmpty() || name == "." || name == "..")
        return Fail(QStringLiteral("%1 does not name a file").arg(privatePath));
    if (QFileInfo(privatePath).absoluteFilePath() == QFileInfo(publicPath).absoluteFilePath())
        return Fail(QStringLiteral("the private and the public key need two different files"), 2);
    const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return Fail(QStringLiteral("the folder of %1 cannot be opened: %2").arg(privatePath, ErrnoText()));
    struct stat facts
    {
    };
    if (::fstatat(folder, name.constData(), &facts, AT_SYMLINK_NOFOLLOW) == 0) {
        ::close(folder);
        return Fail(QStringLiteral("%1 already exists (%2); a private key is never overwritten")
                        .arg(privatePath, kg::platform::DescribeFileType(facts.st_mode)));
    }
    QByteArray privatePem, publicPem;
    QString error;
    if (!GenerateSigningKeyPair(privatePem, publicPem, error)) {
        ::close(folder);
        return Fail(error);
    }
    const QByteArray temporary = "." + name + ".new-" + QByteArray::number(::getpid());
    const int fd =
        ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QStringLiteral("%1 cannot be written: %2").arg(privatePath, ErrnoText());
        ::close(folder);
        return Fail(error);
    }
    qint64 written = 0;
    while (written < privatePem.size()) {
        const ssize_t put =
            ::write(fd, privatePem.constData() + written, static_cast<size_t>(privatePem.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += put;
    }
    bool complete = written == privatePem.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    if (!complete)
        error = QStringLiteral("%1 cannot be written: %2").arg(privatePath, ErrnoText());
    ::close(fd);
    if (complete) {
        error = kg::platform::WriteFileSafely(publicPath, publicPem, 0644);
        complete = error.isEmpty();
    }
    // Never over a name that appeared meanwhile.
    if (complete &&
        ::renameat2(folder, temporary.constData(), folder, name.constData(), RENAME_NOREPLACE) != 0) {
        error = QStringLiteral("%1 cannot be written: %2").arg(privatePath, ErrnoText());
        complete = false;
    }
    if (!complete)
        ::unlinkat(folder, temporary.constData(), 0);
    else
        ::fsync(folder);
    ::close(folder);
    return complete ? 0 : Fail(error);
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
    if (expires <= QDateTime::currentDateTimeUtc())
        return Fail(QStringLiteral("not signed: the envelope would already be expired (valid until %1)")
                        .arg(expires.toString(Qt::ISODate)));
    QByteArray privatePem, manifest;
    QString error;
    if (!ReadInput(privatePath, cMaxKeySize, privatePem, error) ||
        !ReadInput(manifestPath, kMaxManifestSize, manifest, error))
        return Fail(error);
    // Checked from the very bytes that are signed, not from a second read of the file.
    TovraUpdatesFound catalogue;
    try {
        catalogue.LoadFromBytesForEditing(manifest);
    } catch (const EUpdateManifestError& failure) {
        return Fail(QStringLiteral("%1 is not a readable manifest: %2").arg(manifestPath, failure.Message()));
    }
    const QStringList unsafe = UnsafeDownloadNames(manifest);
    if (!unsafe.isEmpty())
        return Fail(QStringLiteral("not signed: clients would drop the entries of these download names, "
                                   "which are not plain file names: %1")
                        .arg(unsafe.join(QStringLiteral("; "))));
    QStringList missing;
    FindUnpinnedEntries(catalogue, QString(), missing);
    if (!missing.isEmpty())
        return Fail(QStringLiteral("not signed: these entries download a file but carry no valid "
                                   "DownloadFileSHA256: %1")
                        .arg(missing.join(QStringLiteral(", "))));
    QByteArray envelope;
    if (!SignManifest(privatePem, manifest, serial, expires, envelope, error))
        return Fail(error);
    error = kg::platform::WriteFileSafely(manifestPath + QStringLiteral(".sig"), envelope, 0644);
    return error.isEmpty() ? 0 : Fail(error);
}

int Verify(const QString& publicPath, const QString& manifestPath)
{
    QByteArray publicPem, manifest, envelope;
    QString error;
    if (!ReadInput(publicPath, cMaxKeySize, publicPem, error) ||
        !ReadInput(manifestPath, kMaxManifestSize, manifest, error) ||
        !ReadInput(manifestPath + QStringLiteral(".sig"), cMaxEnvelopeSize, envelope, error))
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
