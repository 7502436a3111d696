/*
 * Turns the messages of a match into lines of text, each stamped with the time since the match
 * began. The functions for messages build the text and hand it to traceLine, which adds the stamp
 * and the direction and passes the line to the trace's OutputFile. openTrace comes first, since it
 * sets the start the stamps count from, and finishTrace last, since the output stands at its path
 * only after it.
 */
#include "match/engine/match_trace.h"

#include <cinttypes>

#include "match/figures/figures.h"
#include "os/os.h"
#include "text/unicode.h"

namespace qk {
namespace {

// The stamp is whole seconds and a remainder padded to six digits: 1,002,003,000 ns gives 1 and
// 2003, written 1.002003; unpadded it would read 1.2003.
void traceLine(MatchTrace& trace, const char* direction, const std::string& text) {
    if (!trace.file) return;
    const std::chrono::nanoseconds elapsed{os::monotonicNanoseconds() - trace.startedAt};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const std::int64_t microseconds = microsecondsIn(elapsed - seconds);
    trace.file.write(formatted("%" PRId64 ".%06" PRId64 " %s ", static_cast<std::int64_t>(seconds.count()),
                               microseconds, direction) +
                     text + "\n");
}

std::string quoted(const TeamSlot& slot) { return quotedForDisplay(teamSlotText(slot)); }

constexpr const char* fromClient = "client>";
constexpr const char* toClient = "<platform";

}  // namespace

std::string openTrace(const std::string& path, std::int64_t startedAt, MatchTrace& trace) {
    trace.startedAt = startedAt;
    // Without a path no file is begun, and traceLine then drops every line.
    if (path.empty()) return {};
    return trace.file.begin(path, "the trace");
}

std::string finishTrace(MatchTrace& trace) { return trace.file.finish(); }

void traceRegistration(MatchTrace& trace, const TeamInfo& team) {
    traceLine(trace, fromClient, "Hello");
    traceLine(trace, fromClient,
              "TeamInfo teamName=" + quoted(team.teamName) + " heroName1=" + quoted(team.heroName1) +
                  " heroName2=" + quoted(team.heroName2) + " heroName3=" + quoted(team.heroName3) +
                  " userName=" + quoted(team.userName) + " passcode=(" +
                  std::to_string(teamSlotText(team.passcode).size()) + " characters, not shown)");
}

void traceRequest(MatchTrace& trace) { traceLine(trace, fromClient, "StateRequest"); }

void traceSnapshot(MatchTrace& trace, const StateSnapshot& snapshot) {
    traceLine(trace, toClient,
              "StateSnapshot counter=" + std::to_string(snapshot.counter) + " " + describeSnapshotBody(snapshot.body));
}

void traceCommand(MatchTrace& trace, const CommandRecord& command) {
    traceLine(trace, fromClient, "CommandTag");
    traceLine(trace, fromClient, "CommandRecord " + describeCommand(command));
}

void traceLetter(MatchTrace& trace, std::uint8_t letter) {
    // The cast makes the byte a character, so that 83 shows as 'S'.
    traceLine(trace, toClient, std::string{"ControlBlock runState='"} + static_cast<char>(letter) + "'");
}

void traceNote(MatchTrace& trace, const std::string& text) { traceLine(trace, "#", text); }

}  // namespace qk
