/*
 * Checks that the reported OS facts describe an NT 6.2 workstation, that machine strings map to
 * processor architecture codes, and that the native architecture is never paUnknown.
 */
#include "platform/OsFacts.h"

#include <gtest/gtest.h>

using namespace kg::platform;

TEST(OsFacts, ReportsNt62WorkstationAndMapsArchitectures)
{
    const TOsVersionFacts facts = OsVersionFacts();
    EXPECT_EQ(facts.platform, TOsPlatform::opNT);
    EXPECT_EQ(facts.majorVersion, 6u);
    EXPECT_EQ(facts.minorVersion, 2u);
    EXPECT_TRUE(facts.workstation);

    // riscv64 has no code of its own, so it falls back to paUnknown.
    const std::pair<const char*, quint16> rows[] = {
        {"x86_64", paAMD64}, {"aarch64", paArm64}, {"ia64", paIA64},       {"i686", paIntel},
        {"i386", paIntel},   {"armv7l", paArm},    {"riscv64", paUnknown},
    };
    for (const auto& [machine, code] : rows)
        EXPECT_EQ(ProcessorArchitectureFromMachine(QString::fromLatin1(machine)), code) << machine;
    EXPECT_NE(NativeProcessorArchitecture(), paUnknown);
}
