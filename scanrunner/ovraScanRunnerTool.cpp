/*
 * Builds the scan runner's anti-virus tool host. The engine, the settings and the definitions
 * status are made as members, then the process-wide tool is created over them and destroyed before
 * they are.
 */
#include "scanrunner/ovraScanRunnerTool.h"

#include "avdata/ovraSettingsBus.h"
#include "avengine/ovraAV2Tool.h"
#include "avengine/ovraAV2ToolServices.h"
#include "avengine/ovraClamEngine.h"

#include <stdexcept>

namespace {

TClamEngineOptions EngineOptions()
{
    TClamEngineOptions options;
    options.FollowDefinitionsSignal = kg::settings::MayUseSystemBus();
    return options;
}

std::unique_ptr<TovraAV2ToolSettings> ConnectSettings()
{
    // Without the system bus no host is built; the form's factory call catches this as a
    // std::exception and reports it.
    if (!kg::settings::MayUseSystemBus())
        throw std::runtime_error(kg::settings::PrivateBusMissingMessage().toStdString());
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
    // The body runs before the members are destroyed, so the tool never outlives the parts it
    // refers to.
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
