#pragma once

#include "scanrunner/KGSysAnalyzerMain.h"

#include <memory>

// The scan runner's anti-virus tool over the product's real parts: the libclamav engine, the
// settings server's groups and the definitions status. Raises when a part cannot be reached.
std::unique_ptr<IAVToolHost> CreateScanRunnerToolHost();
