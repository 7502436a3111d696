// The command line of qk-match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "match/engine/engine.h"

namespace qk {

struct MatchCommand {
    MatchOptions options;
    std::string replay;  // --replay: a recording, or a folder of them
    ReplayPace pace = ReplayPace::asAsked;
    std::optional<StateNumber> stateToShow;  // --state
    bool exact = false;                      // --exact: a real's last bits differing is a difference
    bool json = false;
    bool help = false;
    std::string refusal;  // why the command line is refused, in one line; empty when it is taken
};

MatchCommand parseMatchCommand(const std::vector<std::u16string>& arguments, bool terminal);
std::string matchUsage();

}  // namespace qk
