/*
 * Derives the state folder from the platform's machine path and puts the state file inside it.
 */
#include "foundation/ovraBackgroundCareState.h"

#include "platform/PlatformRoot.h"

QString BackgroundCareStateFolder()
{
    return kg::platform::MachinePath(QStringLiteral("/run/keelguard/backgroundcare"));
}

QString BackgroundCareStatePath()
{
    return BackgroundCareStateFolder() + QStringLiteral("/state");
}
