// Recordings read and measured, above the figures: what a recording tells of
// its match, measured from its entries alone (recorded_match.h), and the
// steps a replay takes from it, with where its client crashed
// (replay_steps.h). Every payload comes from the one reader
// (RecordedEntry::record); nothing here plays a match.
#pragma once

#include "match/recordings/recorded_match.h"
#include "match/recordings/replay_steps.h"
