// Quarantines the files named on its command line, one after the other, into this process's
// quarantine folder. Around each move it says "recorded" and pauses, so the crash tests can kill
// it just before or just after a move. Exits 1 when a file could not be quarantined.
#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2QuarantineTool.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2)
        return 2;
    TKGDBManager::SetDatabaseNameVar(arguments.at(1));
    // A user's first run makes the user's own database.
    if (!QFileInfo::exists(arguments.at(1)) && !TKGDBManager::UpdateDatabase())
        return 3;
    const QString folder = QuarantineFolder();
    if (folder.isEmpty())
        return 4;
    TovraAV2QuarantineTool tool;
    tool.OnQuarantineStep = [](int step) {
        if (step == 0) {
            std::fputs("recorded\n", stdout);
            std::fflush(stdout);
        }
        ::usleep(200000);
    };
    int result = 0;
    for (int i = 2; i < arguments.size(); ++i)
        if (!tool.QuarantineFile(arguments.at(i), nullptr, QStringLiteral("Kill-Test"), avctOnDemand,
                                 mtIgnoreDetectionTypeVirus, folder))
            result = 1;
    return result;
}
