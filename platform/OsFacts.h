#pragma once

#include <QString>

// The operating-system version facts the product classifies. The product was written against
// the Windows version scheme; this system reports itself as its newest recognised member (NT 6.2
// workstation) and tells bitness from the machine architecture.
namespace kg::platform {

enum class TOsPlatform
{
    opWin32s,
    opWindows9x,
    opNT,
};

struct TOsVersionFacts
{
    TOsPlatform platform = TOsPlatform::opNT;
    quint32 majorVersion = 0;
    quint32 minorVersion = 0;
    quint32 buildNumber = 0;
    QString servicePack; // the service-pack text; 9x releases carry their letter in it (" B")
    bool workstation = true;
};

// Processor architecture codes as the product stores and compares them.
enum TProcessorArchitecture : quint16
{
    paIntel = 0,
    paArm = 5,
    paIA64 = 6,
    paAMD64 = 9,
    paArm64 = 12,
    paUnknown = 0xFFFF,
};

// NT 6.2 workstation.
TOsVersionFacts OsVersionFacts();
// The machine's native architecture from uname(2).
quint16 NativeProcessorArchitecture();
// Maps a uname machine name ("x86_64", "aarch64", "i686"...) to an architecture code.
quint16 ProcessorArchitectureFromMachine(const QString& machine);

} // namespace kg::platform
