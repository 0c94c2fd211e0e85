#include "scanrunner/ovraScanRunnerTool.h"

#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2ToolServices.h"
#include "avengine/ovraClamEngine.h"
#include "platform/PlatformRoot.h"

#include <stdexcept>

namespace {

// Inside a private platform root only a private bus may be used: the real system bus would be
// another machine's settings server.
bool MayUseSystemBus()
{
    return !kg::platform::HasPrivateRoot() || qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
}

TClamEngineOptions EngineOptions()
{
    TClamEngineOptions options;
    options.FollowDefinitionsSignal = MayUseSystemBus();
    return options;
}

std::unique_ptr<TovraAV2ToolSettings> ConnectSettings()
{
    if (!MayUseSystemBus())
        throw std::runtime_error(
            "The settings server cannot be reached: inside a private platform root it is "
            "reached on a private bus only, and DBUS_SYSTEM_BUS_ADDRESS is not set.");
    return std::make_unique<TovraAV2ToolSettings>();
}

// Holds the parts the process-wide tool refers to; the tool goes first when the host goes.
class TScanRunnerToolHost final : public IAVToolHost
{
public:
    TScanRunnerToolHost()
        : fEngine(EngineOptions()), fSettings(ConnectSettings()),
          fDefs(std::make_unique<TovraAV2DefsStatus>())
    {
        TovraAV2Tool::CreateAVTool(fEngine, fSettings.get(), fDefs.get());
    }
    ~TScanRunnerToolHost() override { TovraAV2Tool::DestroyAVTool(); }
    TScanRunnerToolHost(const TScanRunnerToolHost&) = delete;
    TScanRunnerToolHost& operator=(const TScanRunnerToolHost&) = delete;

private:
    TClamEngine fEngine;
    std::unique_ptr<TovraAV2ToolSettings> fSettings;
    std::unique_ptr<TovraAV2DefsStatus> fDefs;
};

} // namespace

std::unique_ptr<IAVToolHost> CreateScanRunnerToolHost()
{
    return std::make_unique<TScanRunnerToolHost>();
}
