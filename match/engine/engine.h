// What plays, above the recordings: one match against a client (match.h),
// a recording replayed into one (replay.h), a folder of recordings replayed
// (replay_folder.h), and the files they write as they go (output_file.h).
// Each gives a report of what happened for the outputs above to tell; the
// session with the client, its channels, trace, recorder and the client's
// lines are the engine's own.
#pragma once

#include "match/engine/client_output.h"
#include "match/engine/match.h"
#include "match/engine/output_file.h"
#include "match/engine/replay.h"
#include "match/engine/replay_folder.h"
