#include "services/ovraSettingsServer.h"

#include <gtest/gtest.h>

namespace {

constexpr uid_t cService = 64190;
constexpr gid_t cGroup = 64200;

// Who may start a definitions check, and how often, with the clock in the test's hand.
TEST(CheckGate, OperatorsOnlyAndOnceAMinuteButForRoot)
{
    qint64 now = 1000000;
    TovraCheckGate gate([&] { return now; });
    const TCallerIdentity outsider{64123, {64123}};
    const TCallerIdentity member{64124, {64124, cGroup}};
    const TCallerIdentity service{cService, {cService}};
    const TCallerIdentity root{0, {0}};

    EXPECT_TRUE(gate.Admit(outsider, cService, cGroup).contains(QStringLiteral("Only root")));
    EXPECT_TRUE(gate.Admit(outsider, cService, gid_t(-1)).contains(QStringLiteral("Only root")))
        << "without the group nobody but root and the service is an operator";
    EXPECT_TRUE(gate.Admit(member, cService, cGroup).isEmpty());
    // Within the minute every other caller waits, whoever started the last check.
    now += 30000;
    EXPECT_EQ(gate.Admit(member, cService, cGroup),
              QStringLiteral("A definitions check was started less than a minute ago; try again in 30 s."));
    EXPECT_FALSE(gate.Admit(service, cService, cGroup).isEmpty());
    EXPECT_TRUE(gate.Admit(root, cService, cGroup).isEmpty()) << "root is never held back";
    now += TovraCheckGate::cMinimumIntervalMs - 1;
    EXPECT_FALSE(gate.Admit(service, cService, cGroup).isEmpty()) << "root's start counts too";
    now += 1;
    EXPECT_TRUE(gate.Admit(service, cService, cGroup).isEmpty());
    // A refused caller does not push the next start further out.
    now += TovraCheckGate::cMinimumIntervalMs;
    EXPECT_FALSE(gate.Admit(outsider, cService, cGroup).isEmpty());
    EXPECT_TRUE(gate.Admit(member, cService, cGroup).isEmpty());
}

} // namespace
