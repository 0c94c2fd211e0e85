#pragma once

#include <QString>

// kg-backgroundcare publishes what it is doing in a small text file of its own root-owned
// folder on /run, so `kgscan status` can show it to any user without asking the daemon.
QString BackgroundCareStateFolder();
QString BackgroundCareStatePath();
