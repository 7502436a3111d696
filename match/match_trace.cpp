#include "match/match_trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "match/formatting.h"
#include "match/snapshot_body.h"
#include "os/os.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

void traceLine(const MatchTrace& trace, const char* direction, const std::string& text) {
    if (!trace.file) return;
    const std::int64_t elapsed = os::monotonicNanoseconds() - trace.startedAt;
    std::fprintf(trace.file.get(), "%" PRId64 ".%06" PRId64 " %s %s\n", elapsed / 1'000'000'000,
                 (elapsed / 1000) % 1'000'000, direction, text.c_str());
}

std::string quoted(const TeamSlot& slot) { return quotedForDisplay(teamSlotText(slot)); }

constexpr const char* fromClient = "client>";
constexpr const char* toClient = "<platform";

}  // namespace

std::string openTrace(const std::string& path, std::int64_t startedAt, MatchTrace& trace) {
    trace.startedAt = startedAt;
    trace.path = path;
    if (path.empty()) return {};
    trace.file.reset(std::fopen(path.c_str(), "w"));
    if (!trace.file) return "cannot write the trace " + path + ": " + std::strerror(errno);
    return {};
}

std::string finishTrace(MatchTrace& trace) {
    if (!trace.file) return {};
    const bool failed = std::ferror(trace.file.get()) != 0;
    errno = 0;
    const bool notClosed = std::fclose(trace.file.release()) != 0;
    if (!failed && !notClosed) return {};
    // A stream remembers that a write failed, not why; the close may say.
    const std::string reason = errno != 0 ? std::strerror(errno) : "a write failed";
    return "cannot write the trace " + trace.path + ": " + reason;
}

void traceRegistration(const MatchTrace& trace, const TeamInfo& team) {
    traceLine(trace, fromClient, "Hello");
    traceLine(trace, fromClient,
              "TeamInfo teamName=" + quoted(team.teamName) + " heroName1=" + quoted(team.heroName1) +
                  " heroName2=" + quoted(team.heroName2) + " heroName3=" + quoted(team.heroName3) +
                  " userName=" + quoted(team.userName) + " passcode=(" +
                  std::to_string(teamSlotText(team.passcode).size()) + " characters, not shown)");
}

void traceRequest(const MatchTrace& trace) { traceLine(trace, fromClient, "StateRequest"); }

void traceSnapshot(const MatchTrace& trace, const StateSnapshot& snapshot) {
    traceLine(trace, toClient,
              "StateSnapshot counter=" + std::to_string(snapshot.counter) + " " + describeSnapshotBody(snapshot.body));
}

void traceCommand(const MatchTrace& trace, const CommandRecord& command) {
    traceLine(trace, fromClient, "CommandTag");
    traceLine(trace, fromClient, "CommandRecord " + describeCommand(command));
}

void traceLetter(const MatchTrace& trace, std::uint8_t letter) {
    traceLine(trace, toClient, std::string{"ControlBlock runState='"} + static_cast<char>(letter) + "'");
}

void traceNote(const MatchTrace& trace, const std::string& text) { traceLine(trace, "#", text); }

}  // namespace qk
