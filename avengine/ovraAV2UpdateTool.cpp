/*
 * Wraps the server's definitions object. A factory provides the object, retrying when it fails.
 * This tool advises itself on the object as event sink. Each query reconnects if needed and turns
 * settings server errors into EDefinitionsError. Events from the server pass through PassOn to the
 * sink given at construction, and status events also reach OnStatusChanged. The two date functions
 * are static and read stored values under one key instead of asking the server.
 */
#include "avengine/ovraAV2UpdateTool.h"

#include "avdata/ovraAV2SettingsTool.h"
#include "foundation/ovraRegistryTools.h"

namespace {

// Key under HKEY_LOCAL_MACHINE holding both definitions dates.
const QString kOptionsKey = QStringLiteral("\\software\\ovra\\Keel Guard\\Options");

} // namespace

// The message is converted with toStdString for what() and also kept as the given QString for
// Message().
EDefinitionsError::EDefinitionsError(const QString& message)
    : std::runtime_error(message.toStdString()), fMessage(message)
{
}

// An empty factory falls back to the D-Bus server. Connect does not raise, so an unreachable
// server leaves the tool built but disconnected, and later queries try again.
TovraAV2UpdateTool::TovraAV2UpdateTool(IAVDefsEvent* defsEvent, TDefsServerFactory factory, IWaiter& waiter)
    : fDefsEvent(defsEvent),
      fFactory(factory ? std::move(factory) : TDefsServerFactory(DBusDefinitionsServer)), fWaiter(waiter)
{
    Connect();
}

TovraAV2UpdateTool::~TovraAV2UpdateTool()
{
    Disconnect();
}

void TovraAV2UpdateTool::Connect()
{
    // Already connected: nothing to do.
    if (fIntf)
        return;
    std::unique_ptr<IAVDefs> object;
    // A factory that raises counts the same as one that returns null. The wait is skipped after
    // the last try, so with 150 tries 2000 ms apart, a server that never answers costs 149 waits,
    // 298000 ms.
    for (int attempt = 1; attempt <= kConnectAttempts && !object; ++attempt) {
        try {
            object = fFactory();
        } catch (const std::exception&) {
            object.reset();
        }
        if (!object && attempt < kConnectAttempts)
            fWaiter.WaitMs(kConnectRetryMs);
    }
    if (!object)
        return;
    try {
        // Advised before it is kept. If Advise raises, the object is dropped and fIntf stays null,
        // so the next DefaultInterface starts over.
        object->Advise(this);
    } catch (const std::exception&) {
        return;
    }
    fIntf = std::move(object);
}

void TovraAV2UpdateTool::Disconnect()
{
    if (!fIntf)
        return;
    // Unadvise comes before the reset so the server stops calling this tool before the object goes
    // away.
    fIntf->Unadvise();
    fIntf.reset();
}

IAVDefs& TovraAV2UpdateTool::DefaultInterface()
{
    // Reconnects on every call while disconnected, so each query during an outage can block
    // through the whole retry loop before raising.
    Connect();
    if (!fIntf)
        throw EDefinitionsError(
            QStringLiteral("The definitions object of the settings server cannot be reached."));
    return *fIntf;
}

qint32 TovraAV2UpdateTool::Status()
{
    // Only ESettingsServerError is translated; other exceptions pass through unchanged, including
    // the EDefinitionsError from DefaultInterface. The four methods below use the same pattern.
    try {
        return DefaultInterface().Status();
    } catch (const ESettingsServerError& e) {
        throw EDefinitionsError(e.Message());
    }
}

TDateTime TovraAV2UpdateTool::TimeStamp()
{
    try {
        return DefaultInterface().TimeStamp();
    } catch (const ESettingsServerError& e) {
        throw EDefinitionsError(e.Message());
    }
}

void TovraAV2UpdateTool::CheckForUpdate()
{
    try {
        DefaultInterface().CheckForUpdate();
    } catch (const ESettingsServerError& e) {
        throw EDefinitionsError(e.Message());
    }
}

void TovraAV2UpdateTool::RefreshStatus()
{
    try {
        DefaultInterface().RefreshStatus();
    } catch (const ESettingsServerError& e) {
        throw EDefinitionsError(e.Message());
    }
}

QString TovraAV2UpdateTool::LastError()
{
    try {
        return DefaultInterface().LastError();
    } catch (const ESettingsServerError& e) {
        throw EDefinitionsError(e.Message());
    }
}

bool TovraAV2UpdateTool::IsEngineRunning()
{
    // Any exception means false; when not connected, the check may block through the retry loop.
    try {
        DefaultInterface();
        return true;
    } catch (...) {
        return false;
    }
}

TDateTime TovraAV2UpdateTool::DefsInstalled()
{
    return RegistryReadDate(HKEY_LOCAL_MACHINE, kOptionsKey, false, QStringLiteral("DefsInstalled"), 0);
}

TDateTime TovraAV2UpdateTool::DefsChecked()
{
    return RegistryReadDate(HKEY_LOCAL_MACHINE, kOptionsKey, false, QStringLiteral("DefsChecked"), 0);
}

template <class F> bool TovraAV2UpdateTool::PassOn(F call)
{
    // With no sink, every event is acknowledged with true.
    if (!fDefsEvent)
        return true;
    // An exception from the sink becomes false instead of reaching the server's event delivery.
    try {
        return call(*fDefsEvent);
    } catch (...) {
        return false;
    }
}

bool TovraAV2UpdateTool::UpdateCheckStarted()
{
    return PassOn([](IAVDefsEvent& sink) { return sink.UpdateCheckStarted(); });
}

bool TovraAV2UpdateTool::UpdateProgress(qint32 percent)
{
    return PassOn([percent](IAVDefsEvent& sink) { return sink.UpdateProgress(percent); });
}

bool TovraAV2UpdateTool::UpdateFailed()
{
    return PassOn([](IAVDefsEvent& sink) { return sink.UpdateFailed(); });
}

bool TovraAV2UpdateTool::UpToDate()
{
    return PassOn([](IAVDefsEvent& sink) { return sink.UpToDate(); });
}

bool TovraAV2UpdateTool::DefinitionsInstalled()
{
    return PassOn([](IAVDefsEvent& sink) { return sink.DefinitionsInstalled(); });
}

bool TovraAV2UpdateTool::StatusChanged(qint32 status)
{
    // OnStatusChanged runs only when the sink accepted the event, or when there is no sink.
    if (!PassOn([status](IAVDefsEvent& sink) { return sink.StatusChanged(status); }))
        return false;
    if (OnStatusChanged)
        OnStatusChanged(status);
    return true;
}

bool TovraAV2UpdateTool::UpdateCheckFinished(qint32 result)
{
    return PassOn([result](IAVDefsEvent& sink) { return sink.UpdateCheckFinished(result); });
}
