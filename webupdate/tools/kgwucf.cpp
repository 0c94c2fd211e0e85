// kgwucf: writes and reads the encrypted control-file configuration.
//
//   kgwucf encrypt <plain.xml> <ovraWUCFConfig.xml> [--passphrase TEXT]
//   kgwucf decrypt <ovraWUCFConfig.xml> [<plain.xml>] [--passphrase TEXT]
//
// Without --passphrase the installation's configured passphrase is used.

#include "webupdate/ovraWebUpdateConfigXML.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: kgwucf encrypt <plain.xml> <config.xml> [--passphrase TEXT]\n"
                         "       kgwucf decrypt <config.xml> [<plain.xml>] [--passphrase TEXT]\n");
    return 2;
}

bool ReadAll(const QString& name, QByteArray& data)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kgwucf: cannot read %s\n", qPrintable(name));
        return false;
    }
    data = file.readAll();
    return true;
}

bool WriteAll(const QString& name, const QByteArray& data)
{
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "kgwucf: cannot write %s\n", qPrintable(name));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString passphrase = WebUpdateSecrets().ConfigPassphrase;
    const int option = args.indexOf(QStringLiteral("--passphrase"));
    if (option >= 0) {
        if (option + 1 >= args.size())
            return Usage();
        passphrase = args.at(option + 1);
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
        return WriteAll(args.at(2), EncryptControlFileConfig(xml, passphrase)) ? 0 : 1;
    }
    if (command == QLatin1String("decrypt") && (args.size() == 2 || args.size() == 3)) {
        QByteArray data;
        QByteArray xml;
        if (!ReadAll(args.at(1), data))
            return 1;
        if (!DecryptControlFileConfig(data, passphrase, xml)) {
            std::fprintf(stderr, "kgwucf: %s cannot be decrypted with this passphrase\n",
                         qPrintable(args.at(1)));
            return 1;
        }
        if (args.size() == 3)
            return WriteAll(args.at(2), xml) ? 0 : 1;
        std::fwrite(xml.constData(), 1, static_cast<size_t>(xml.size()), stdout);
        return 0;
    }
    return Usage();
}
