// What the stand-in tells when it is done: a summary for a person, JSON for a
// program, a page to look at, and the exit status; for a match and for a
// replay.
#pragma once

#include <string>
#include <vector>

#include "match/engine/engine.h"
#include "match/recordings/recordings.h"

namespace qk {

// Each line within 80 columns.
std::string summaryText(const MatchOptions& options, const MatchReport& report);
// Every figure is measured or null.
std::string jsonText(const MatchOptions& options, const MatchReport& report);
// A self-contained page: latency over the match, pauses, violations and late
// commands marked, and a histogram of latencies.
std::string htmlReport(const MatchOptions& options, const MatchReport& report);
// 0: a clean match; 1: the client broke the protocol or did not end well; 2: no match;
// after an interrupt, what a shell gives a process it ended (130 for SIGINT).
int matchExitStatus(const MatchReport& report);

std::string replayLine(const ReplayReport& report);  // one line, for a folder too
std::string replayJsonText(const std::vector<ReplayReport>& reports);
// 0: every command matched; 1: one differed, the client broke the protocol, or the recording
// goes on after its 'E'; 2: could not replay;
// after an interrupt, what a shell gives a process it ended (130 for SIGINT).
int replayExitStatus(const ReplayReport& report);
// --state: the state asked for, in lines: its snapshot's fields and bytes,
// the recorded command, the replayed one and how they differ, the times.
std::string shownStateText(const ReplayReport& report);

// How this client's process ended, in words with the state it ended on:
// "crashed on state 100 (SIGSEGV (Segmentation fault))", "exited with
// status 3 on state 7", "ended when told, with status 0". Empty when the
// replay never started it.
std::string replayedEndInWords(const ReplayReport& report);

// The two ends side by side, when either is not the ordinary one (told to
// end, and ended with status 0): "the client crashed on state 100
// (SIGSEGV ...), where the recorded one played on". Empty when both ended
// as a match should, or when the recorded crash says it already.
std::string endComparison(const ReplayReport& report);

// When the recorded crash names its build and the client replayed into is
// another (or says none): that in words, for the line, the JSON and the
// page; empty when they are the same build, or the recording says none.
std::string otherBuild(const ReplayReport& report);

// Who registered, as rows of a page's figures table.
std::string registrationRows(const Registration& team);

// A recorded match as it happened (the platform's pace, the think time on
// each state, states answered late or never seen, the pauses), beside the
// replay's comparison when one was made.
std::string recordingPage(const std::string& path, const RecordedMatch& match, const ReplayReport* replay);

// A folder's replays on one page: for each recording what its replay said,
// its figures, and the commands that show its first difference and its page.
std::string replayIndexPage(const std::string& folder, const std::vector<ReplayReport>& reports);

}  // namespace qk
