/*
 * Reports fixed version facts (NT 6.2, build 9200, workstation, no service-pack text) and maps the
 * uname machine name to the product's architecture codes.
 */
#include "platform/OsFacts.h"

#include <sys/utsname.h>

namespace kg::platform {

TOsVersionFacts OsVersionFacts()
{
    // 6.2 is the newest version the product's scheme knows; later Windows report it as well.
    TOsVersionFacts facts;
    facts.platform = TOsPlatform::opNT;
    facts.majorVersion = 6;
    facts.minorVersion = 2;
    facts.buildNumber = 9200;
    facts.workstation = true;
    return facts;
}

quint16 ProcessorArchitectureFromMachine(const QString& machine)
{
    if (machine == QLatin1String("x86_64") || machine == QLatin1String("amd64"))
        return paAMD64;
    if (machine == QLatin1String("aarch64") || machine == QLatin1String("arm64"))
        return paArm64;
    if (machine == QLatin1String("ia64"))
        return paIA64;
    // Matches the four-character 32-bit x86 names "i386" to "i686"; a name such as "i86" or "x86"
    // does not match.
    if (machine.size() == 4 && machine.startsWith(QLatin1Char('i')) && machine.endsWith(QLatin1String("86")))
        return paIntel;
    // Any other name starting with "arm", such as "armv7l", is 32-bit ARM; "arm64" never gets here
    // because it was matched above.
    if (machine.startsWith(QLatin1String("arm")))
        return paArm;
    return paUnknown;
}

quint16 NativeProcessorArchitecture()
{
    utsname name{};
    // A failing uname gives paUnknown rather than a guess.
    if (::uname(&name) != 0)
        return paUnknown;
    return ProcessorArchitectureFromMachine(QString::fromLatin1(name.machine));
}

} // namespace kg::platform
