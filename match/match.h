// The stand-in platform: plays one match against a client on this machine,
// the way the contest's platform would, and judges what the client does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/platform_side.h"
#include "protocol/match_protocol.h"

namespace qk {

// Silence from the client after 'S' that counts as a paused client, in a
// match and in a replay alike.
inline constexpr int quietMilliseconds = 30;

struct MatchOptions {
    std::string clientProgram;                    // qk-client beside qk-match when empty
    std::vector<std::u16string> clientArguments;  // what the client is started with
    std::int32_t states = 3000;                   // new states to serve before the end
    std::int32_t requestsPerState = 2;            // the counter advances every k requests...
    double statesPerSecond = 0;                   // ...or at this rate when set
    std::int32_t pauseAt = -1;                    // state at which to pause; -1: half way
    std::int32_t pauseEvery = 0;                  // and again every N states when set
    bool pause = true;
    int pauseMilliseconds = 50;  // how long the client is held once it is quiet
    std::uint64_t seed = 1;
    int timeoutMilliseconds = 5000;       // longest silence taken from a client that should talk
    std::int64_t budgetMicroseconds = 0;  // commands slower than this are named as warnings; 0: none
    std::string traceFile;
    std::string recordFile;  // --record: the match in the recording format
    std::string reportFile;  // --report: a page with the match's picture
    bool progress = false;   // a live line on the terminal
};

struct Registration {
    std::u16string teamName, heroName1, heroName2, heroName3, userName;
    std::size_t passcodeLength = 0;  // the code itself is never shown
};

struct Violation {
    std::int64_t state;  // the state being served when it happened; -1 during registration
    std::string what;
};

// Commands that came too late for something, and the worst of them.
struct SlowCommands {
    std::int64_t count = 0;
    std::int64_t worstNanoseconds = 0;  // by how much, or how long it took
    std::int64_t worstState = -1;
};

// One pause the schedule asked for. A figure is there only when it was
// measured: a pause the client never reached (the match ended first) has none.
struct PauseReaction {
    std::int64_t state = 0;                          // the state at which 'S' was written
    std::optional<std::int64_t> stoppedNanoseconds;  // from 'S' to the client's last byte
    std::optional<std::int64_t> resumedNanoseconds;  // from 'R' to its first byte again
};

struct MatchReport {
    std::string failure;  // why the match could not be played at all; empty when it was
    bool registered = false;
    Registration registration;
    std::int64_t statesServed = 0;
    std::int64_t requests = 0;
    std::int64_t commands = 0;
    std::vector<std::int64_t> commandLatencies;      // snapshot written to record received, ns
    std::vector<std::int64_t> commandLatencyStates;  // the state of each of those
    std::vector<std::int64_t> lateStates;            // the states whose command came late
    // Under a rate: commands whose state the platform had already replaced
    // when they came, and states the client never saw because it was still
    // thinking about an earlier one.
    SlowCommands late;
    std::optional<std::int64_t> statesSkipped;
    SlowCommands overBudget;  // commands slower than the budget, when one is set
    std::vector<PauseReaction> pauses;
    std::optional<std::int64_t> pauseBeyondEnd;  // the first pause state the match never came to
    bool controlled = true;                      // false when the block has no name to reach it by
    std::optional<std::int64_t> endNanoseconds;  // 'E' (or the close) to the client's exit
    std::optional<os::ProcessEnd> clientEnd;
    bool clientKilled = false;  // it did not end when told, so the platform ended it
    std::vector<Violation> violations;
    std::int64_t playNanoseconds = 0;  // from registration to the last state served
    // The client's peak resident memory a tenth of the way in and at the end:
    // a client that leaks shows the second well above the first.
    std::optional<std::size_t> clientPeakMemoryEarly;
    std::optional<std::size_t> clientPeakMemoryAtEnd;
    double seconds = 0;
};

MatchReport runMatch(const MatchOptions& options);

// The body of a snapshot, from the seed and the state alone. Layout (offsets
// in the body, which starts at byte 4 of the snapshot):
//   0  uint32  state number
//   4  uint32  low 32 bits of the seed
//   8  3 x (binary64 x, binary64 y)  hero positions in [0, 100)
//  56  the rest, zero
void fillSnapshotBody(std::span<std::byte, snapshotBodyBytes> body, std::uint64_t seed, std::int64_t state);
// That layout in words, for the trace.
std::string describeSnapshotBody(std::span<const std::byte, snapshotBodyBytes> body);

std::string describeCommand(const CommandRecord& command);
// Median, 99th percentile and maximum, each divided by `scale`; none for no values.
struct Spread {
    double median, p99, max;
};
std::optional<Spread> spreadOf(std::vector<std::int64_t> values, double scale);
// printf into a string, for the reports (up to 511 characters).
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* pattern, ...);
// What a person reads, each line within 80 columns.
std::string summaryText(const MatchOptions& options, const MatchReport& report);
// The same for a program; every figure is measured or null.
std::string jsonText(const MatchOptions& options, const MatchReport& report);
// A self-contained page: latency over the match, pauses, violations and late
// commands marked, and a histogram of latencies.
std::string htmlReport(const MatchOptions& options, const MatchReport& report);
// 0: a clean match; 1: the client broke the protocol or did not end well; 2: no match.
int matchExitStatus(const MatchReport& report);

}  // namespace qk
