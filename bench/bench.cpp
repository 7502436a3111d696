// qk-bench: how close qk-client comes to what this machine allows. Each
// figure is measured beside its reference in the same run, alternating, so
// that the ratio holds on a noisy machine. It prints figures; it asserts none.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/direct_peer.h"
#include "match/match.h"
#include "os/platform_side.h"
#include "protocol/unicode.h"
#include "tests/support/scripted_platform.h"

namespace {

using namespace qk;
using testing::ScriptedPlatform;

constexpr const char* clientProgram = "qk-client";
constexpr const char* referenceProgram = "qk-reference-client";

struct Settings {
    int rounds = 5;
    std::int32_t states = 20000;
    int watchSeconds = 3;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// Which of the two (0: qk-client, 1: reference) runs at this turn of a round.
// The order flips every round, so that whatever the first run of a pair
// leaves behind weighs on both alike.
int firstOfRound(int round, int turn) { return round % 2 == 0 ? turn : 1 - turn; }

// A figure this system cannot measure (Wine does not account other
// processes' CPU time, for one) is printed as n/a, never as a number.
void printRow(const char* figure, double client, double reference, const char* bound) {
    if (client <= 0 || reference <= 0) {
        std::printf("%-40s %12s %12s %8s   %s\n", figure, "n/a", "n/a", "n/a", bound);
        return;
    }
    std::printf("%-40s %12.3f %12.3f %8.3f   %s\n", figure, client, reference, client / reference, bound);
}

void printHeader(const char* section) {
    std::printf("\n%s\n%-40s %12s %12s %8s   %s\n", section, "figure", "qk-client", "reference", "ratio", "bound");
}

void measureTurns(const Settings& settings) {
    std::vector<double> rate[2], latency[2];
    for (int round = 0; round < settings.rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = firstOfRound(round, turn);
            const std::string program = os::programPath(which == 0 ? clientProgram : referenceProgram);
            const bench::DirectRun run = bench::serveDirectly(program, settings.states);
            if (!run.failure.empty()) {
                std::fprintf(stderr, "qk-bench: a run failed: %s\n", run.failure.c_str());
                std::exit(1);
            }
            rate[which].push_back(run.turnsPerSecond);
            for (const std::int64_t sample : run.latencies) latency[which].push_back(static_cast<double>(sample) / 1e3);
        }
    }
    printHeader("Turns against a direct peer (each turn: request, snapshot, command)");
    printRow("turn throughput, turns/s (median)", median(rate[0]), median(rate[1]), "goal: ratio >= 0.95");
    printRow("command latency, us (median)", median(latency[0]), median(latency[1]), "reference: the transport");
    printRow("command latency, us (p99)", percentile(latency[0], 0.99), percentile(latency[1], 0.99),
             "reference: the transport");
}

void setRecording(const std::string& path) {
#if defined(_WIN32)
    _putenv_s("QK_RECORD", path.c_str());  // an empty value removes it
#else
    if (path.empty()) {
        unsetenv("QK_RECORD");
    } else {
        setenv("QK_RECORD", path.c_str(), 1);
    }
#endif
}

// The client with QK_RECORD against itself without, in the same rounds: a
// new state every request (a write for each), and every 4 requests, as at a
// platform's own pace (the repeats are only counted).
void measureRecording(const Settings& settings) {
    const std::string file = "qk-bench-recording-" + std::to_string(os::processId()) + ".qk";
    printHeader("Recording (QK_RECORD) against the same client without it");
    for (const std::int32_t requestsPerState : {1, 4}) {
        std::vector<double> rate[2];
        double bytesPerState = 0;
        for (int round = 0; round < settings.rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const int which = firstOfRound(round, turn);  // 0: recording, 1: not
                setRecording(which == 0 ? file : "");
                const bench::DirectRun run =
                    bench::serveDirectly(os::programPath(clientProgram), settings.states, requestsPerState);
                setRecording("");
                if (!run.failure.empty()) {
                    std::fprintf(stderr, "qk-bench: a run failed: %s\n", run.failure.c_str());
                    std::exit(1);
                }
                rate[which].push_back(run.turnsPerSecond);
                std::error_code error;
                if (which == 0)
                    bytesPerState = static_cast<double>(std::filesystem::file_size(file, error)) /
                                    static_cast<double>(settings.states);
            }
        }
        const std::string figure = "turns/s, a new state every " + std::to_string(requestsPerState) + " request(s)";
        printRow(figure.c_str(), median(rate[0]), median(rate[1]), "goal: ratio >= 0.95");
        std::printf("%-40s %12.0f\n", "  recording's size, bytes a state", bytesPerState);
    }
    std::remove(file.c_str());
}

void measurePauses(const Settings& settings) {
    MatchOptions options;
    options.client.arguments = {testing::uniqueArgument(u"pauses")};
    options.states = 40 * 500;
    options.requestsPerState = 1;
    options.pauseAt = 500;
    options.pauseEvery = 500;
    options.pauseMilliseconds = 5;
    std::vector<double> stop, resume;
    for (int round = 0; round < std::max(1, settings.rounds / 2); ++round) {
        const MatchReport report = runMatch(options);
        for (const PauseReaction& pause : report.pauses) {
            if (pause.stoppedNanoseconds) stop.push_back(static_cast<double>(*pause.stoppedNanoseconds) / 1e6);
            if (pause.resumedNanoseconds) resume.push_back(static_cast<double>(*pause.resumedNanoseconds) / 1e6);
        }
    }
    printHeader("Pause reaction, ms (reference: the watch period, 1 ms)");
    printRow("'S' to traffic stopped (median)", median(stop), 1.0, "");
    printRow("'S' to traffic stopped (p99)", percentile(stop, 0.99), 1.0, "goal: < 2 ms");
    printRow("'R' to traffic again (median)", median(resume), 1.0, "");
    printRow("'R' to traffic again (p99)", percentile(resume, 0.99), 1.0, "goal: < 2 ms");
    std::printf("%zu pauses\n", stop.size());
}

// A share of one core, or -1 where the system does not account it.
double cpuShare(os::ProcessHandle process, int seconds) {
    const auto cpuBefore = os::processCpuNanoseconds(process);
    const std::int64_t wallBefore = os::monotonicNanoseconds();
    os::sleepMilliseconds(static_cast<unsigned>(seconds) * 1000);
    const auto cpuAfter = os::processCpuNanoseconds(process);
    if (!cpuBefore || !cpuAfter) return -1;
    return static_cast<double>(*cpuAfter - *cpuBefore) / static_cast<double>(os::monotonicNanoseconds() - wallBefore);
}

double bareSleepLoopShare(int seconds) {
    const os::OwnedProcess loop{os::startProcess(os::programPath(referenceProgram), {{u"--sleep-loop"}}).value};
    if (!loop) return -1;
    os::sleepMilliseconds(100);
    return cpuShare(loop.get(), seconds);
}

void measureWatchCost(const Settings& settings) {
    ScriptedPlatform platform;
    double paused = -1, waiting = -1, bareLoop[2] = {-1, -1};
    if (testing::startClient(platform, {testing::uniqueArgument(u"watch")}) &&
        testing::receive(platform, testing::registrationBytes().size()).size() == testing::registrationBytes().size()) {
        std::int32_t counter = 0;
        testing::serveTurns(platform, counter, 1000, 100);
        testing::setRunState(platform, runStatePause);
        testing::serveTurns(platform, counter, 100, 5000);
        paused = cpuShare(platform.channels.client.get(), settings.watchSeconds) * 100;
        bareLoop[0] = bareSleepLoopShare(settings.watchSeconds) * 100;
        testing::setRunState(platform, runStateResume);
        testing::requestArrives(platform);
        waiting = cpuShare(platform.channels.client.get(), settings.watchSeconds) * 100;
        bareLoop[1] = bareSleepLoopShare(settings.watchSeconds) * 100;
        testing::setRunState(platform, runStateEnd);
        testing::waitForExit(platform);
    }
    testing::stopClient(platform);
    printHeader("Watch cost, % of one core (reference: a bare loop of 1 ms sleeps)");
    printRow("while paused", paused, bareLoop[0], "goal: < 2%");
    printRow("while the platform answers nothing", waiting, bareLoop[1], "goal: < 2%");
}

struct StartUp {
    double milliseconds;
    double peakMegabytes;
};

StartUp startOnce(const char* program) {
    ScriptedPlatform platform;
    const std::int64_t startedAt = os::monotonicNanoseconds();
    StartUp result{-1, -1};
    if (testing::startClient(platform, {testing::uniqueArgument(u"start")}, testing::Serve::pipeAndBlock, program) &&
        testing::receive(platform, 4).size() == 4) {
        result.milliseconds = static_cast<double>(os::monotonicNanoseconds() - startedAt) / 1e6;
        testing::receive(platform, testing::registrationBytes().size() - 4);
        std::int32_t counter = 0;
        testing::serveTurns(platform, counter, 1000, 200);
        const auto peak = os::processPeakMemoryBytes(platform.channels.client.get());
        result.peakMegabytes = peak ? static_cast<double>(*peak) / (1 << 20) : -1;
    }
    testing::setRunState(platform, runStateEnd);
    testing::closePipe(platform);
    testing::waitForExit(platform);
    testing::stopClient(platform);
    return result;
}

void measureStartUp(const Settings& settings) {
    std::vector<double> launch[2], memory[2];
    for (int round = 0; round < settings.rounds * 2; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = firstOfRound(round, turn);
            const StartUp result = startOnce(which == 0 ? clientProgram : referenceProgram);
            launch[which].push_back(result.milliseconds);
            memory[which].push_back(result.peakMegabytes);
        }
    }
    printHeader("Start-up and memory");
    printRow("launch to Hello received, ms (median)", median(launch[0]), median(launch[1]), "reference: same launch");
    printRow("peak resident memory, MiB (median)", median(memory[0]), median(memory[1]), "reference: same runtime");
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--rounds" && value > 0)
            settings.rounds = value;
        else if (option == "--states" && value > 0)
            settings.states = value;
        else if (option == "--watch-seconds" && value > 0)
            settings.watchSeconds = value;
        else {
            std::fprintf(stderr, "usage: qk-bench [--rounds N] [--states N] [--watch-seconds N]\n");
            return 2;
        }
    }
    std::printf("qk-bench: %d rounds of %d turns each, alternating qk-client and the reference client\n",
                settings.rounds, settings.states);
    measureTurns(settings);
    measureRecording(settings);
    measurePauses(settings);
    measureWatchCost(settings);
    measureStartUp(settings);
    return 0;
}
