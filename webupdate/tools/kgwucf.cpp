// kgwucf: writes and reads the encrypted control-file configuration.
//
//   kgwucf encrypt <plain.xml> <ovraWUCFConfig.xml> [--passphrase-file FILE|-]
//   kgwucf decrypt <ovraWUCFConfig.xml> [<plain.xml>] [--passphrase-file FILE|-]
//
// Without a passphrase option the installation's configured passphrase is used. Files are
// written whole or not at all (a temporary file renamed into place).

#include "platform/SafeFiles.h"
#include "webupdate/ovraWebUpdateConfigXML.h"

#include <QCoreApplication>
#include <QFile>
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
    const kg::platform::TReadResult read = kg::platform::ReadSmallFile(name, kMaxControlFileConfigSize);
    if (read.outcome != kg::platform::TReadOutcome::roRead) {
        std::fprintf(stderr, "kgwucf: %s\n", qPrintable(read.error));
        return false;
    }
    data = read.data;
    return true;
}

// The first line of the file or of standard input, without its line end.
bool ReadPassphrase(const QString& name, QString& passphrase)
{
    QByteArray line;
    if (name == QLatin1String("-")) {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly)) {
            std::fprintf(stderr, "kgwucf: cannot read the passphrase from standard input\n");
            return false;
        }
        line = input.readLine(64 * 1024);
    } else {
        const kg::platform::TReadResult read = kg::platform::ReadSmallFile(name, 64 * 1024);
        if (read.outcome != kg::platform::TReadOutcome::roRead) {
            std::fprintf(stderr, "kgwucf: cannot read the passphrase: %s\n", qPrintable(read.error));
            return false;
        }
        line = read.data;
        const int end = line.indexOf('\n');
        if (end >= 0)
            line.truncate(end);
    }
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        std::fprintf(stderr, "kgwucf: the passphrase from %s is empty\n", qPrintable(name));
        return false;
    }
    passphrase = QString::fromUtf8(line);
    return true;
}

// Replaced whole or not at all, and never through a link or over a device: the file keeps the
// access it had, a new one gets what a plain create would give it (a private 0600 would lock
// the tray's users out of the configuration).
bool WriteAll(const QString& name, const QByteArray& data)
{
    struct stat existing = {};
    mode_t mode = 0;
    if (::lstat(QFile::encodeName(name).constData(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const QString error = kg::platform::WriteFileSafely(name, data, mode);
    if (!error.isEmpty())
        std::fprintf(stderr, "kgwucf: %s\n", qPrintable(error));
    return error.isEmpty();
}

// Decrypting over the encrypted file would leave only the plain text behind.
bool SameFile(const QString& first, const QString& second)
{
    struct stat a = {};
    struct stat b = {};
    return ::stat(QFile::encodeName(first).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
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
        if (args.size() == 3 && SameFile(args.at(1), args.at(2))) {
            std::fprintf(stderr, "kgwucf: %s is the input file; the plain text goes to another file\n",
                         qPrintable(args.at(2)));
            return 1;
        }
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
