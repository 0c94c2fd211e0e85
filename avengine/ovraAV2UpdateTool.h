#pragma once

#include "avdata/ovraDefinitionsClient.h"
#include "foundation/ovraDateTime.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// The definitions tool: the settings server's definitions object as the engine layer sees it.
//
//   facade ──(sink: IAVDefsEvent)──> TovraAV2UpdateTool ──IAVDefs──> kg-settingsd definitions
//      ^                                  │  (implements IAVDefsEvent, advised on the object)
//      └────── every event passed on ─────┘  + OnStatusChanged on status events
//
// The connection is retried (150 tries, 2000 ms apart) through an IWaiter, so tests pass the
// minutes at once.

// Raised by Status, TimeStamp, CheckForUpdate and RefreshStatus when no definitions object can be had.
class EDefinitionsError : public std::runtime_error
{
public:
    explicit EDefinitionsError(const QString& message);
    QString Message() const { return fMessage; }

private:
    QString fMessage;
};

using TOnDefsStatusChanged = std::function<void(qint32 status)>;

class TovraAV2UpdateTool final : public IAVDefsEvent
{
public:
    static constexpr int kConnectAttempts = 150;
    static constexpr int kConnectRetryMs = 2000;

    // Connects at once (blocking through the retries). factory and waiter default to the D-Bus
    // server and real sleeps.
    explicit TovraAV2UpdateTool(IAVDefsEvent* defsEvent, TDefsServerFactory factory = {},
                                IWaiter& waiter = SystemWaiter());
    ~TovraAV2UpdateTool() override;
    TovraAV2UpdateTool(const TovraAV2UpdateTool&) = delete;
    TovraAV2UpdateTool& operator=(const TovraAV2UpdateTool&) = delete;

    void Connect();
    void Disconnect();
    bool Connected() const { return fIntf != nullptr; }

    qint32 Status();
    TDateTime TimeStamp();
    void CheckForUpdate();
    void RefreshStatus();
    // Why the server's last check failed; empty after a successful one.
    QString LastError();
    // Whether a definitions object can be had now; never raises.
    bool IsEngineRunning();

    // "DefsInstalled" / "DefsChecked" under HKEY_LOCAL_MACHINE "\software\ovra\Keel Guard\Options"; 0 when
    // missing.
    static TDateTime DefsInstalled();
    static TDateTime DefsChecked();

    TOnDefsStatusChanged OnStatusChanged;

    // IAVDefsEvent: passed on to the sink; a failure of the sink is this call's failure.
    bool UpdateCheckStarted() override;
    bool UpdateProgress(qint32 percent) override;
    bool UpdateFailed() override;
    bool UpToDate() override;
    bool DefinitionsInstalled() override;
    bool StatusChanged(qint32 status) override;
    bool UpdateCheckFinished(qint32 result) override;

private:
    IAVDefs& DefaultInterface();
    template <class F> bool PassOn(F call);

    std::unique_ptr<IAVDefs> fIntf;
    IAVDefsEvent* fDefsEvent;
    TDefsServerFactory fFactory;
    IWaiter& fWaiter;
};
