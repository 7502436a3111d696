// --replay FOLDER: every recording in a folder, replayed side by side.
#pragma once

#include <string>
#include <vector>

#include "match/replay.h"

namespace qk {

// Replays every recording in the folder, as many at once as there are
// processors, each under channel names of its own; the reports in the order
// of the files' names.
std::vector<ReplayReport> replayFolder(const SessionSettings& settings, const std::string& folder);

}  // namespace qk
