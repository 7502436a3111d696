// A test that fails on purpose, for the test of the tests' own support: its
// client's strategy crashes, and the test fails after it. The test
// tests.client_lines_on_failure runs it and passes only when the failure's
// output holds the client's own crash line.
#include <gtest/gtest.h>

#include "protocol/match_protocol.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/scoped.h"

namespace qk::testing {
namespace {

TEST(FailingOnPurposeTest, AClientWhoseStrategyCrashed) {
    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", "3"};
    ScriptedPlatform platform;
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"failing")}, Serve::pipeAndBlock, "qk-crashing-client"));
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    std::int32_t counter = 0;
    serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);  // until the client has gone
    ASSERT_TRUE(waitForEnd(platform).has_value());
    FAIL() << "this test fails on purpose, after its client crashed";
}

}  // namespace
}  // namespace qk::testing
