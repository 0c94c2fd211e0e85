// kgwucf: writes and reads the encrypted control-file configuration.
//
//   kgwucf encrypt <plain.xml> <ovraWUCFConfig.xml> [--passphrase-file FILE|-]
//   kgwucf decrypt <ovraWUCFConfig.xml> [<plain.xml>] [--passphrase-file FILE|-]
//
// Without a passphrase option the installation's configured passphrase is used. Files are
// written whole or not at all (a temporary file renamed into place).

#include "webupdate/ovraWebUpdateConfigXML.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Usage(FILE* stream = stderr)
{
    std::fprintf(stream,
                 "usage: kgwucf encrypt <plain.xml> <config.xml> [--passphrase-file FILE]\n"
                 "       kgwucf decrypt <config.xml> [<plain.xml>] [--passphrase-file FILE]\n"
                 "  --passphrase-file FILE  the passphrase is the first line of FILE; \"-\" reads it\n"
                 "                          from standard input\n"
                 "  --passphrase TEXT       kept for old scripts: the passphrase is then visible to\n"
                 "                          every user in the process list; use --passphrase-file\n"
                 "Input files are at most %lld bytes.\n",
                 static_cast<long long>(kMaxControlFileConfigSize));
    return 2;
}

bool ReadAll(const QString& name, QByteArray& data)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kgwucf: cannot read %s: %s\n", qPrintable(name),
                     qPrintable(file.errorString()));
        return false;
    }
    data = file.read(kMaxControlFileConfigSize + 1);
    if (data.size() > kMaxControlFileConfigSize) {
        std::fprintf(stderr, "kgwucf: %s is larger than %lld bytes\n", qPrintable(name),
                     static_cast<long long>(kMaxControlFileConfigSize));
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        std::fprintf(stderr, "kgwucf: cannot read %s: %s\n", qPrintable(name),
                     qPrintable(file.errorString()));
        return false;
    }
    return true;
}

// The first line of the file or of standard input, without its line end.
bool ReadPassphrase(const QString& name, QString& passphrase)
{
    QFile file;
    const bool opened = name == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "kgwucf: cannot read the passphrase from %s\n", qPrintable(name));
        return false;
    }
    QByteArray line = file.readLine(64 * 1024);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        std::fprintf(stderr, "kgwucf: the passphrase from %s is empty\n", qPrintable(name));
        return false;
    }
    passphrase = QString::fromUtf8(line);
    return true;
}

// Writes a temporary file beside the target and renames it into place only when every byte
// and the close succeeded: a full device or a size limit leaves the old file as it was.
bool WriteAll(const QString& name, const QByteArray& data)
{
    const QFileInfo target(name);
    QByteArray temporary = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                             target.fileName() + QStringLiteral(".XXXXXX"));
    const int handle = ::mkstemp(temporary.data());
    bool ok = handle >= 0;
    int error = ok ? 0 : errno;
    // The file keeps the access it had; a new one gets what a plain create would give it
    // (mkstemp's 0600 would lock the tray's users out of the configuration).
    struct stat existing = {};
    mode_t mode = 0;
    if (::stat(QFile::encodeName(name).constData(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (ok && ::fchmod(handle, mode) != 0) {
        ok = false;
        error = errno;
    }
    for (qint64 done = 0; ok && done < data.size();) {
        const ssize_t written =
            ::write(handle, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            error = written < 0 ? errno : ENOSPC;
        } else {
            done += written;
        }
    }
    if (ok && ::fsync(handle) != 0) {
        ok = false;
        error = errno;
    }
    if (handle >= 0 && ::close(handle) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.constData(), QFile::encodeName(name).constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (handle >= 0)
            ::unlink(temporary.constData());
        std::fprintf(stderr, "kgwucf: cannot write %s: %s\n", qPrintable(name), std::strerror(error));
    }
    return ok;
}

bool WriteToStandardOutput(const QByteArray& data)
{
    if (std::fwrite(data.constData(), 1, static_cast<size_t>(data.size()), stdout) !=
            static_cast<size_t>(data.size()) ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kgwucf: cannot write to standard output\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // A file size limit is a write error like any other, reported and not a silent kill.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        Usage(stdout);
        return 0;
    }
    QString passphrase = WebUpdateSecrets().ConfigPassphrase;
    for (const QString& name : {QStringLiteral("--passphrase"), QStringLiteral("--passphrase-file")}) {
        const int option = args.indexOf(name);
        if (option < 0)
            continue;
        if (option + 1 >= args.size())
            return Usage();
        if (name == QLatin1String("--passphrase"))
            passphrase = args.at(option + 1);
        else if (!ReadPassphrase(args.at(option + 1), passphrase))
            return 1;
        args.remove(option, 2);
    }
    if (args.size() < 2)
        return Usage();
    const QString command = args.at(0);
    if (command == QLatin1String("encrypt") && args.size() == 3) {
        QByteArray xml;
        if (!ReadAll(args.at(1), xml))
            return 1;
        TovraControlFileConfig check;
        if (!check.LoadFromXml(xml)) {
            std::fprintf(stderr, "kgwucf: %s is not a ControlFileConfig document\n", qPrintable(args.at(1)));
            return 1;
        }
        const QByteArray sealed = EncryptControlFileConfig(xml, passphrase);
        if (sealed.isEmpty()) {
            std::fprintf(stderr, "kgwucf: the configuration could not be encrypted\n");
            return 1;
        }
        return WriteAll(args.at(2), sealed) ? 0 : 1;
    }
    if (command == QLatin1String("decrypt") && (args.size() == 2 || args.size() == 3)) {
        QByteArray data;
        QByteArray xml;
        if (!ReadAll(args.at(1), data))
            return 1;
        switch (OpenControlFileConfig(data, passphrase, xml)) {
        case TControlFileContainer::cfcPlain:
            std::fprintf(stderr, "kgwucf: %s is not an encrypted configuration (no signature)\n",
                         qPrintable(args.at(1)));
            return 1;
        case TControlFileContainer::cfcRefused:
            std::fprintf(stderr, "kgwucf: %s is damaged or not encrypted with this passphrase\n",
                         qPrintable(args.at(1)));
            return 1;
        case TControlFileContainer::cfcSealed:
        case TControlFileContainer::cfcLegacy:
            break;
        }
        if (args.size() == 3)
            return WriteAll(args.at(2), xml) ? 0 : 1;
        return WriteToStandardOutput(xml) ? 0 : 1;
    }
    return Usage();
}
