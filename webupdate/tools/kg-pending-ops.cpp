// kg-pending-ops: run once at boot (kg-pending-ops.service), before anyone logs in. Deletes the
// files an update left for the restart and removes the product's pending-restart marker. It
// only ever deletes the absolute paths of the root-only list; it runs nothing.
//
//   kg-pending-ops [--reboot-value NAME]     exit 0 done, 1 not root, 2 wrong usage

#include "platform/PlatformRoot.h"
#include "webupdate/ovraWebUpdate.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    QString rebootValue = QString::fromLatin1(kDefaultRebootValueName);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--reboot-value") && i + 1 < args.size()) {
            rebootValue = args[++i];
        } else if (args.size() == 1 &&
                   (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
            QTextStream(stdout)
                << "usage: kg-pending-ops [--reboot-value NAME]\n"
                   "Run once at boot as root: deletes the files an update left for the restart\n"
                   "and removes the pending-restart marker (the machine value NAME).\n";
            return 0;
        } else {
            QTextStream(stderr) << "usage: kg-pending-ops [--reboot-value NAME]" << Qt::endl;
            return 2;
        }
    }
    if (::geteuid() != 0 && !kg::platform::HasPrivateRoot()) {
        QTextStream(stderr) << "kg-pending-ops: must run as root" << Qt::endl;
        return 1;
    }
    QStringList log;
    ApplyMachinePendingOperations(rebootValue, &log);
    QTextStream out(stdout);
    for (const QString& line : log)
        out << line << Qt::endl;
    return 0;
}
