#include "match/command_difference.h"

#include <algorithm>
#include <cinttypes>

#include "match/formatting.h"

namespace qk {

std::optional<CommandDifference> differenceBetween(const CommandRecord& expected, const CommandRecord& actual) {
    const auto want = bytesOf(expected);
    const auto got = bytesOf(actual);
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset < want.size(); ++offset) {
        if (want[offset] != got[offset]) offsets.push_back(offset);
    }
    if (offsets.empty()) return std::nullopt;
    const auto touches = [&](std::size_t offset, std::size_t size) {
        return std::ranges::any_of(offsets, [&](std::size_t o) { return o >= offset && o < offset + size; });
    };
    std::string text;
    if (touches(offsetof(CommandRecord, kind), sizeof expected.kind)) {
        text += formatted("kind %" PRId32 " instead of %" PRId32 "; ", actual.kind, expected.kind);
    }
    if (touches(offsetof(CommandRecord, firstReal), sizeof expected.firstReal)) {
        text += "firstReal " + realText(actual.firstReal) + " instead of " + realText(expected.firstReal) + "; ";
    }
    if (touches(offsetof(CommandRecord, secondReal), sizeof expected.secondReal)) {
        text += "secondReal " + realText(actual.secondReal) + " instead of " + realText(expected.secondReal) + "; ";
    }
    text += "bytes";
    for (std::size_t i = 0; i < offsets.size() && i < 16; ++i) text += " " + std::to_string(offsets[i]);
    if (offsets.size() > 16) text += " and " + std::to_string(offsets.size() - 16) + " more";
    return CommandDifference{text + " differ", std::move(offsets)};
}

}  // namespace qk
