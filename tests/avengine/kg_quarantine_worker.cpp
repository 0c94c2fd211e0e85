// Quarantines the files named on its command line, one after the other, into this process's
// quarantine folder. Around each move it says "recorded" and pauses, so the crash tests can kill
// it just before or just after a move, away from the database engine's own shared state.
#include "avdata/ovraKGDBManager.h"
#include "avengine/ovraAV2QuarantineTool.h"

#include <QCoreApplication>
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
    const QString folder = QuarantineFolder();
    TovraAV2QuarantineTool tool;
    tool.OnQuarantineStep = [](int step) {
        if (step == 0) {
            std::fputs("recorded\n", stdout);
            std::fflush(stdout);
        }
        ::usleep(200000);
    };
    for (int i = 2; i < arguments.size(); ++i)
        tool.QuarantineFile(arguments.at(i), nullptr, QStringLiteral("Kill-Test"), avctOnDemand,
                            mtIgnoreDetectionTypeVirus, folder);
    return 0;
}
