// The sample strategy in client/, whatever strategy the build plays: this
// program is built from the sample's own source.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/decision_policy.h"

namespace qk {
namespace {

TEST(SamplePolicyTest, AlwaysKindOneWithZeroRealsAndZeroPadding) {
    StateSnapshot snapshot;
    std::memset(&snapshot, 0xA5, sizeof snapshot);
    const CommandRecord command = decideCommand(snapshot);
    const auto bytes = bytesOf(command);
    std::vector<std::byte> expected(128, std::byte{0});
    expected[0] = std::byte{1};
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace qk
