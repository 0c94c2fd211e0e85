#pragma once

#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QString>

#include <functional>
#include <memory>

// The client side of the settings server's definitions object (/net/keelguard/Settings/Definitions,
// names in ovraSettingsBus.h). The definitions tool of the engine layer wraps it.

// The definitions events, in the server's order (1 to 7). Each answers false for a failure
// result.
class IAVDefsEvent : public virtual IInterface
{
public:
    virtual bool UpdateCheckStarted() = 0;               // 1
    virtual bool UpdateProgress(qint32 percent) = 0;     // 2
    virtual bool UpdateFailed() = 0;                     // 3
    virtual bool UpToDate() = 0;                         // 4
    virtual bool DefinitionsInstalled() = 0;             // 5
    virtual bool StatusChanged(qint32 status) = 0;       // 6 (TovraDefsStatus)
    virtual bool UpdateCheckFinished(qint32 result) = 0; // 7 (0 = success, else freshclam's exit code or -1)
};

// The definitions object. Calls raise ESettingsServerError when the server fails them.
class IAVDefs
{
public:
    virtual ~IAVDefs() = default;
    virtual qint32 Status() = 0;
    virtual TDateTime TimeStamp() = 0;
    virtual void CheckForUpdate() = 0;
    virtual void RefreshStatus() = 0;
    // Why the last check failed (empty after a successful one).
    virtual QString LastError() = 0;
    // Events go to sink (not owned) until Unadvise or destruction; they arrive on the thread
    // that made the object.
    virtual void Advise(IAVDefsEvent* sink) = 0;
    virtual void Unadvise() = 0;
};

// Obtains the definitions object, or raises ESettingsServerError when the server is neither
// running nor startable.
using TDefsServerFactory = std::function<std::unique_ptr<IAVDefs>()>;
std::unique_ptr<IAVDefs> DBusDefinitionsServer();
