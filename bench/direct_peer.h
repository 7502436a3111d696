// The least a platform can do to serve a client: one blocking read for what
// the client sent and one write for each snapshot, no time-outs, no judging,
// no trace. Faster than either client, so the benchmark's throughput ratio
// measures the client rather than its peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "match/figures/figures.h"

namespace qk::bench {

struct DirectRun {
    std::string failure;                  // empty when the run went through
    double turnsPerSecond = 0;            // from the first request to the last state served
    std::vector<std::int64_t> latencies;  // snapshot written to its command received, ns
    // The client's CPU time, all its threads, from its start to the last
    // state served; negative where the system does not account it (Wine).
    double clientCpuNanoseconds = -1;
    // Times each side was taken off a processor while it could still run,
    // over the run: the client's threads, all of them, and the thread that
    // served it; negative where the system does not say.
    double clientInvoluntarySwitches = -1;
    double peerInvoluntarySwitches = -1;
};

// Serves `states` new states to the program, a new counter every
// `requestsPerState` requests (the same snapshot in between, as a platform
// at its own pace serves it), then closes the pipe, which ends the client.
// An `option`, when given, goes before the launch argument. The snapshots'
// bodies are zero unless `bodies` says the stand-in's, made before each new
// state is first served.
DirectRun serveDirectly(const std::string& program, std::int32_t states, std::int32_t requestsPerState = 1,
                        std::u16string_view option = {}, std::optional<SnapshotBodies> bodies = std::nullopt);

}  // namespace qk::bench
