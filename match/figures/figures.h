// The stand-in's ground floor: words and figures every other floor shares.
// It offers printf into a string and the one quantile of a set of times
// (formatting.h), durations in their units through std::chrono alone
// (durations.h), arithmetic that stops at the ends of the range
// (saturating.h), a series' columns (series.h), the body the stand-in lays out in its snapshots
// (snapshot_body.h), how two commands differ (command_difference.h) and the
// build a program file names (program_build.h). It stands on protocol/ and
// os/ alone.
#pragma once

#include "match/figures/command_difference.h"
#include "match/figures/durations.h"
#include "match/figures/formatting.h"
#include "match/figures/program_build.h"
#include "match/figures/saturating.h"
#include "match/figures/series.h"
#include "match/figures/snapshot_body.h"
