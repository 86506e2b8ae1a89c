/*
 * Checks the reading of a host-redirect setting from the environment, which must point at the
 * local machine to count. The first test drives the list filter alone. The second puts both
 * variables through read_environment, and the third shows that from_environment applies a further
 * condition to the same settings. TempHome supplies the environment changes for the last two.
 */
#include "quillo/common/test_api_route.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quillo::test_api_route {
namespace {

TEST(TestApiRoute, KeepsOnlyMappingsOntoThisMachine) {
    struct Case {
        const char* list;
        std::vector<std::string> kept;
    } cases[] = {
        {"quillo.app:443:127.0.0.1:4431", {"quillo.app:443:127.0.0.1:4431"}},
        {"quillo.app:443:127.0.0.1:1, auth.example:443:[::1]:2,x:443:localhost:3",
         {"quillo.app:443:127.0.0.1:1", "auth.example:443:[::1]:2", "x:443:localhost:3"}},
        {"quillo.app:443:127.8.9.10:5", {"quillo.app:443:127.8.9.10:5"}},
        // Elsewhere, or a loopback address that is only part of the target.
        {"quillo.app:443:10.0.0.1:443", {}},
        {"quillo.app:443:127.0.0.1.evil.example:443", {}},
        {"quillo.app:443:evil.example:127.0.0.1:443", {}},
        {"quillo.app:443:[::1]evil:443", {}},
        {"quillo.app:443:1270.0.0.1:443", {}},
        // Ports that are no ports, missing parts, extra parts.
        {"quillo.app:443:127.0.0.1:0", {}},
        {"quillo.app:443:127.0.0.1:65536", {}},
        {"quillo.app:https:127.0.0.1:443", {}},
        {"quillo.app:443:127.0.0.1", {}},
        {"quillo.app:443:127.0.0.1:443:9", {}},
        {":443:127.0.0.1:443", {}},
        {"", {}},
        {",,", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback_mappings(c.list), c.kept) << c.list;
}

TEST(TestApiRoute, NeedsBothVariablesAndOneLoopbackMapping) {
    test::TempHome home;
    struct Case {
        std::optional<std::string> ca, connect;
        bool route;
    } cases[] = {
        {"/tmp/ca.pem", "quillo.app:443:127.0.0.1:9", true},
        {std::nullopt, "quillo.app:443:127.0.0.1:9", false},
        {"", "quillo.app:443:127.0.0.1:9", false},
        {"/tmp/ca.pem", std::nullopt, false},
        {"/tmp/ca.pem", "quillo.app:443:192.168.1.2:9", false},
    };
    for (const auto& c : cases) {
        // Both variables are set again on every round, so no case inherits a value from the one
        // before.
        home.set_env(kCaVariable, c.ca);
        home.set_env(kConnectToVariable, c.connect);
        auto route = read_environment();
        EXPECT_EQ(route.has_value(), c.route) << c.ca.value_or("(unset)") << " " << c.connect.value_or("(unset)");
        if (route) {
            EXPECT_EQ(route->ca_file, *c.ca);
            EXPECT_EQ(route->connect_to, std::vector<std::string>{*c.connect});
        }
    }
}

// This test program's folder carries no test-build marker, like an installed program's.
TEST(TestApiRoute, IsIgnoredOutsideATestBuildsProgramFolder) {
    test::TempHome home;
    home.set_env(kCaVariable, std::string("/tmp/ca.pem"));
    home.set_env(kConnectToVariable, std::string("quillo.app:443:127.0.0.1:9"));
    // Proves the variables themselves are acceptable, so the empty result below can only come from
    // the program folder.
    ASSERT_TRUE(read_environment());
    EXPECT_FALSE(from_environment());
}

}  // namespace
}  // namespace quillo::test_api_route
