// --replay FOLDER: every recording in a folder, replayed side by side.
#pragma once

#include <string>
#include <vector>

#include "match/engine/replay.h"

namespace qk {

// Whether replays side by side would each have channels of their own: only
// when the client is given exactly one argument (the pipe's name carries it).
bool replaysCanRunSideBySide(const SessionSettings& settings);

// The settings of the folder's replay number `index`: its channels are named
// apart from every other index's, pipe and control block alike.
SessionSettings settingsForReplay(const SessionSettings& settings, std::size_t index);

// Replays every recording in the folder, as many at once as there are
// processors (one at a time when they would share a pipe), each under
// channel names of its own; the reports in the order of the files' names.
// After an interrupt no replay starts: only those begun are reported.
// With `progress`, a line on standard error tells how many have been replayed.
std::vector<ReplayReport> replayFolder(const SessionSettings& settings, const std::string& folder,
                                       bool progress = false, ReplayPace pace = ReplayPace::asAsked,
                                       bool exact = false);

}  // namespace qk
