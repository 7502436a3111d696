// The command line of qk-match.
#pragma once

#include <string>
#include <vector>

#include "match/match.h"
#include "match/replay.h"

namespace qk {

struct MatchCommand {
    MatchOptions options;
    std::string replay;  // --replay: a recording, or a folder of them
    ReplayPace pace = ReplayPace::asAsked;
    bool json = false;
    bool help = false;
    std::string error;  // a one-line reason the command line is wrong
};

MatchCommand parseMatchCommand(const std::vector<std::u16string>& arguments, bool terminal);
std::string matchUsage();

}  // namespace qk
