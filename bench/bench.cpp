// qk-bench: how close qk-client comes to what this machine allows. Each
// figure is measured beside its reference in the same run, alternating, so
// that the ratio holds on a noisy machine. It prints figures; it asserts none.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bench/direct_peer.h"
#include "bench/ratio_interval.h"
#include "match/engine/engine.h"
#include "protocol/recording.h"
#include "recording_files/recording_file_reader.h"
#include "os/platform_side.h"
#include "scripted_platform/scripted_platform.h"
#include "text/unicode.h"

namespace {

using namespace qk;
using testing::ScriptedPlatform;

constexpr const char* clientProgram = "qk-client";
constexpr const char* referenceProgram = "qk-reference-client";

struct Settings {
    int minRounds = 6;              // paired rounds before the interval is looked at
    int maxRounds = 30;             // where the rounds stop, however wide the interval
    double targetHalfWidth = 0.03;  // rounds go on until the ratio's interval is within this
    std::int32_t states = 20000;
    int watchSeconds = 3;
    std::string only;  // one section's name, or empty for them all
};

// The stand-in's one rank rule, so that the benchmark's p99 is the summary's.
double percentile(std::vector<double> values, double fraction) { return quantileOf(std::move(values), fraction); }

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (const double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

// Which of the two (0: qk-client, 1: reference) runs at this turn of a round.
// The order flips every round, so that whatever the first run of a pair
// leaves behind weighs on both alike.
int firstOfRound(int round, int turn) { return round % 2 == 0 ? turn : 1 - turn; }

void printHeader(const char* section, const char* first = "qk-client", const char* second = "reference") {
    std::printf("\n%s\n%-40s %12s %12s %8s  %-15s  %s\n", section, "figure", first, second, "ratio", "95% interval",
                "goal, verdict");
}

// A figure this system cannot measure (Wine does not account other
// processes' CPU time, for one) is printed as n/a, never as a number.
void printRow(const char* figure, double client, double reference, const char* bound) {
    if (client <= 0 || reference <= 0) {
        std::printf("%-40s %12s %12s %8s  %-15s  %s\n", figure, "n/a", "n/a", "n/a", "", bound);
        return;
    }
    std::printf("%-40s %12.3f %12.3f %8.3f  %-15s  %s\n", figure, client, reference, client / reference, "", bound);
}

// The verdict on a goal "below bound" for a figure measured once, with no interval.
std::string belowBoundText(double value, double bound, const char* goal) {
    if (value <= 0) return std::string{goal};
    return std::string{goal} + (value < bound ? ": met" : ": missed") + " (one figure, no interval)";
}

// Each round's figure for both sides, run back to back.
struct PairedRounds {
    std::vector<double> side[2];
};

std::vector<double> ratiosOf(const PairedRounds& rounds) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < rounds.side[0].size() && round < rounds.side[1].size(); ++round) {
        ratios.push_back(rounds.side[0][round] / rounds.side[1][round]);
    }
    return ratios;
}

// Runs paired rounds, the order alternating, until the interval of the
// median ratio is within the target or the rounds run out. `measure(which)`
// gives one side's figure for one run, or a negative one for a failed run.
template <typename Measure>
PairedRounds measurePairs(const Settings& settings, Measure measure) {
    PairedRounds rounds;
    for (int round = 0; round < settings.maxRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = firstOfRound(round, turn);
            rounds.side[which].push_back(measure(which));
        }
        if (round + 1 >= settings.minRounds &&
            bench::relativeHalfWidth(bench::medianInterval(ratiosOf(rounds))) <= settings.targetHalfWidth) {
            break;
        }
    }
    return rounds;
}

// A goal on a ratio: at least `ratio` (a pace), or at most (a latency, a
// cost); none when the ratio is 0.
struct Goal {
    double ratio = 0;
    bool atMost = false;
};

// The median of each side, the median of the paired ratios with its interval,
// and the verdict on the goal.
void printPairedRow(const char* figure, const PairedRounds& rounds, Goal goal, const char* bound) {
    // One run the system could not measure, and the figure is not given.
    for (const std::vector<double>& side : rounds.side) {
        if (side.empty() || std::ranges::any_of(side, [](double value) { return value <= 0; })) {
            printRow(figure, -1, -1, bound);
            return;
        }
    }
    const bench::MedianInterval interval = bench::medianInterval(ratiosOf(rounds));
    char range[32];
    std::snprintf(range, sizeof range, "%.3f-%.3f", interval.low, interval.high);
    std::string verdict = bound;
    if (goal.ratio > 0) {
        verdict += std::string{": "} + bench::verdictWords(goal.atMost ? bench::verdictAtMost(interval, goal.ratio)
                                                                       : bench::verdictAtLeast(interval, goal.ratio));
    }
    std::printf("%-40s %12.3f %12.3f %8.3f  %-15s  %s\n", figure, median(rounds.side[0]), median(rounds.side[1]),
                interval.median, range, verdict.c_str());
}

// Counts whose ratio says little (a side may have none): each side's median.
void printCounts(const char* figure, const PairedRounds& rounds, const char* what) {
    for (const std::vector<double>& side : rounds.side) {
        if (side.empty() || std::ranges::any_of(side, [](double value) { return value < 0; })) {
            std::printf("%-40s %12s %12s %8s  %-15s  %s\n", figure, "n/a", "n/a", "", "", what);
            return;
        }
    }
    std::printf("%-40s %12.0f %12.0f %8s  %-15s  %s\n", figure, median(rounds.side[0]), median(rounds.side[1]), "", "",
                what);
}

void printRoundsUsed(const PairedRounds& rounds) {
    const bench::MedianInterval interval = bench::medianInterval(ratiosOf(rounds));
    std::printf(
        "%-40s %zu paired rounds; the interval is +-%.1f%% of the ratio (holds the true median %.1f%% of the "
        "time)\n",
        "", rounds.side[0].size(), 100 * bench::relativeHalfWidth(interval), 100 * interval.coverage);
}

// CPU time a turn, all the client's threads: what a turn costs the machine
// beside what it waits for. Not accounted under Wine.
double cpuMicrosecondsPerTurn(const bench::DirectRun& run, std::int32_t turns) {
    return run.clientCpuNanoseconds < 0 ? -1 : run.clientCpuNanoseconds / 1e3 / turns;
}

bench::DirectRun runDirectly(const std::string& program, std::int32_t states, std::int32_t requestsPerState,
                             std::u16string_view option = {}, std::optional<SnapshotBodies> bodies = std::nullopt) {
    bench::DirectRun run = bench::serveDirectly(program, states, requestsPerState, option, bodies);
    if (!run.failure.empty()) {
        std::fprintf(stderr, "qk-bench: a run failed: %s\n", run.failure.c_str());
        std::exit(1);
    }
    return run;
}

std::vector<double> latencyMicroseconds(const bench::DirectRun& run) {
    std::vector<double> microseconds;
    for (const std::int64_t sample : run.latencies) microseconds.push_back(static_cast<double>(sample) / 1e3);
    return microseconds;
}

// The client against the reference with a thread beside it that sleeps 1 ms
// again and again: any watch of the control block wakes that often, and a
// wake takes a core from the turns on a small machine. What is left is what
// the client adds to the wake itself.
void measureTurnsBesideASleepLoop(const Settings& settings) {
    PairedRounds p99s;
    const PairedRounds turns = measurePairs(settings, [&](int which) {
        const bench::DirectRun run =
            which == 0 ? runDirectly(os::programPath(clientProgram), settings.states, 1)
                       : runDirectly(os::programPath(referenceProgram), settings.states, 1, u"--beside-a-sleep-loop");
        const std::vector<double> runLatency = latencyMicroseconds(run);
        p99s.side[which].push_back(percentile(runLatency, 0.99));
        return run.turnsPerSecond;
    });
    printHeader("The same, the reference beside a loop of 1 ms sleeps (what the client adds to its watch's wake)");
    printPairedRow("turn throughput, turns/s (median)", turns, Goal{}, "reference: the transport beside the loop");
    printRoundsUsed(turns);
    printPairedRow("command latency, us (p99 of each run)", p99s, Goal{}, "reference: the transport beside the loop");
}

void measureTurns(const Settings& settings) {
    // The same runs give each side's median latency, paired within each round.
    PairedRounds latencies;
    PairedRounds p99s;
    PairedRounds cpu;
    PairedRounds clientSwitches;
    PairedRounds peerSwitches;
    std::vector<double> allLatencies[2];
    const PairedRounds turns = measurePairs(settings, [&](int which) {
        const bench::DirectRun run =
            runDirectly(os::programPath(which == 0 ? clientProgram : referenceProgram), settings.states, 1);
        const std::vector<double> runLatency = latencyMicroseconds(run);
        allLatencies[which].insert(allLatencies[which].end(), runLatency.begin(), runLatency.end());
        latencies.side[which].push_back(median(runLatency));
        p99s.side[which].push_back(percentile(runLatency, 0.99));
        cpu.side[which].push_back(cpuMicrosecondsPerTurn(run, settings.states));
        clientSwitches.side[which].push_back(run.clientInvoluntarySwitches);
        peerSwitches.side[which].push_back(run.peerInvoluntarySwitches);
        return run.turnsPerSecond;
    });
    printHeader("Turns against a direct peer (each turn: request, snapshot, command)");
    printPairedRow("turn throughput, turns/s (median)", turns, Goal{0.95}, "ratio >= 0.95");
    printRoundsUsed(turns);
    printPairedRow("command latency, us (median)", latencies, Goal{}, "reference: the transport");
    printPairedRow("command latency, us (p99 of each run)", p99s, Goal{1.10, true}, "ratio <= 1.10");
    printRow("command latency, us (p99, all runs)", percentile(allLatencies[0], 0.99),
             percentile(allLatencies[1], 0.99), "reference: the transport");
    printPairedRow("client CPU a turn, us (all threads)", cpu, Goal{}, "reference: the same turn on one thread");
    printCounts("involuntary switches a run, client", clientSwitches, "all its threads");
    printCounts("involuntary switches a run, peer", peerSwitches, "the thread that serves it");
    measureTurnsBesideASleepLoop(settings);
}

// Sets a variable the clients started from here inherit; an empty value removes it.
void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

void setRecording(const std::string& path) { setEnvironment("QK_RECORD", path); }

// What a recording holds a state, as it is and as every snapshot whole
// would have made it (the form before version 10): the same entries, each
// snapshot's 16 + 2808 bytes in place of what it took.
struct RecordingSize {
    double bytesPerState = -1;
    double wholeBytesPerState = -1;
};

RecordingSize recordingSizeOf(const std::string& path, std::int32_t states) {
    RecordingFileReader file;
    if (!file.open(path).empty()) return {};
    std::size_t whole = sizeof(RecordingHeader);
    for (RecordedEntry entry; file.entries().next(entry);) whole += sizeof(RecordingEntry) + entry.payload.size();
    std::error_code error;
    const auto bytes = static_cast<double>(std::filesystem::file_size(path, error));
    if (error || !file.failure().empty()) return {};
    return {bytes / states, static_cast<double>(whole) / states};
}

// The client with QK_RECORD against itself without, in the same rounds, on
// the stand-in's states (bodies that change as a game's): a new state every
// request (a write for each), and every 4 requests, as at a platform's own
// pace (the repeats are only counted); then on random bodies, the worst case
// for the recording's size, at every request.
void measureRecordingCost(const Settings& settings) {
    const std::string file = "qk-bench-recording-" + std::to_string(os::processId()) + ".qk";
    printHeader("Recording (QK_RECORD) against the same client without it", "recording", "without");
    struct Served {
        SnapshotBodies bodies;
        std::int32_t requestsPerState;
    };
    for (const Served served :
         {Served{SnapshotBodies::game, 1}, Served{SnapshotBodies::game, 4}, Served{SnapshotBodies::random, 1}}) {
        RecordingSize size;
        PairedRounds cpu, latencies;
        std::vector<double> allLatencies[2];
        const PairedRounds rounds = measurePairs(settings, [&](int which) {  // 0: recording, 1: not
            setRecording(which == 0 ? file : "");
            const bench::DirectRun run = runDirectly(os::programPath(clientProgram), settings.states,
                                                     served.requestsPerState, {}, served.bodies);
            setRecording("");
            cpu.side[which].push_back(cpuMicrosecondsPerTurn(run, settings.states));
            // Whether the recording's cost is in every turn (the median moves)
            // or in a few delayed ones (only the tail does).
            const std::vector<double> runLatency = latencyMicroseconds(run);
            allLatencies[which].insert(allLatencies[which].end(), runLatency.begin(), runLatency.end());
            latencies.side[which].push_back(median(runLatency));
            if (which == 0) size = recordingSizeOf(file, settings.states);
            return run.turnsPerSecond;
        });
        const std::string figure = std::string{served.bodies == SnapshotBodies::game ? "game" : "random"} +
                                   " bodies, turns/s, new state every " + std::to_string(served.requestsPerState);
        printPairedRow(figure.c_str(), rounds, Goal{0.97}, "ratio >= 0.97");
        printRoundsUsed(rounds);
        printPairedRow("  client CPU a turn, us (all threads)", cpu, Goal{1.05, true}, "ratio <= 1.05");
        printPairedRow("  command latency, us (median)", latencies, Goal{}, "");
        printRow("  command latency, us (p99, all runs)", percentile(allLatencies[0], 0.99),
                 percentile(allLatencies[1], 0.99), "");
        printRow("  command latency, us (mean, all runs)", mean(allLatencies[0]), mean(allLatencies[1]), "");
        std::printf("%-40s %12.0f %12.0f %8.3f  %-15s  %s\n", "  recording's size, bytes a state", size.bytesPerState,
                    size.wholeBytesPerState, size.bytesPerState / size.wholeBytesPerState, "",
                    served.bodies == SnapshotBodies::game
                        ? (size.bytesPerState <= 300 ? "<= 300: met" : "<= 300: MISSED")
                        : (size.bytesPerState <= size.wholeBytesPerState ? "no larger than whole: met"
                                                                         : "no larger than whole: MISSED"));
    }
    std::remove(file.c_str());
}

// Standard error, this process's and so the clients' it starts, goes to the
// null device while `run` runs: a terminal's drawing is no cost of either
// side, and the figures printed stay readable beside a chatty client.
template <typename Run>
auto withStandardErrorDiscarded(Run run) {
    std::fflush(stderr);
#if defined(_WIN32)
    const int saved = _dup(2);
    const int null = _open("NUL", _O_WRONLY);
    if (null >= 0) _dup2(null, 2);  // for a console program this sets the handle children inherit too
#else
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 2);
#endif
    auto result = run();
    std::fflush(stderr);
#if defined(_WIN32)
    if (saved >= 0) _dup2(saved, 2);
    if (null >= 0) _close(null);
    if (saved >= 0) _close(saved);
#else
    if (saved >= 0) dup2(saved, 2);
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
#endif
    return result;
}

// A match against a strategy that prints a line every state, with the
// stand-in's progress line against the same match without it: the lines
// then come through the stand-in, which must not slow the match.
void measureProgressLine(const Settings& settings) {
    const char* const savedLog = std::getenv("QK_LOG");
    const std::string log = savedLog ? savedLog : "";
    setEnvironment("QK_LOG", "");  // the strategy's lines go to standard error
    std::string failure;
    const PairedRounds rounds = withStandardErrorDiscarded([&] {
        return measurePairs(settings, [&](int which) {  // 0: with the progress line, 1: without
            MatchOptions options;
            options.session.client.program = os::programPath("qk-logging-client");
            options.session.client.arguments = {testing::uniqueArgument(u"progress")};
            options.states = settings.states;
            options.requestsPerState = 1;
            options.pause = false;
            options.progress = which == 0;
            const MatchReport report = runMatch(options);
            if (!report.failure.empty() || !report.violations.empty()) {
                failure = report.failure.empty() ? report.violations.front().what : report.failure;
                return -1.0;
            }
            return report.seconds > 0 ? static_cast<double>(report.statesServed) / report.seconds : -1.0;
        });
    });
    setEnvironment("QK_LOG", log);
    if (!failure.empty()) std::fprintf(stderr, "qk-bench: a match failed: %s\n", failure.c_str());
    printHeader("The progress line, a strategy printing a line every state", "progress", "without");
    printPairedRow("states/s of the whole match", rounds, Goal{0.95}, "ratio >= 0.95");
    printRoundsUsed(rounds);
}

void measurePauses(const Settings& settings) {
    MatchOptions options;
    options.session.client.arguments = {testing::uniqueArgument(u"pauses")};
    options.states = 40 * 500;
    options.requestsPerState = 1;
    options.pauseAt = 500;
    options.pauseEvery = 500;
    options.pauseMilliseconds = 5;
    std::vector<double> stop, resume;
    for (int round = 0; round < std::max(1, settings.minRounds / 2); ++round) {
        const MatchReport report = runMatch(options);
        for (const PauseReaction& pause : report.pauses) {
            if (pause.stoppedNanoseconds) stop.push_back(static_cast<double>(*pause.stoppedNanoseconds) / 1e6);
            if (pause.resumedNanoseconds) resume.push_back(static_cast<double>(*pause.resumedNanoseconds) / 1e6);
        }
    }
    printHeader("Pause reaction, ms (reference: the watch period, 1 ms)");
    printRow("'S' to traffic stopped (median)", median(stop), 1.0, "");
    printRow("'S' to traffic stopped (p99)", percentile(stop, 0.99), 1.0,
             belowBoundText(percentile(stop, 0.99), 2, "< 2 ms").c_str());
    printRow("'R' to traffic again (median)", median(resume), 1.0, "");
    printRow("'R' to traffic again (p99)", percentile(resume, 0.99), 1.0,
             belowBoundText(percentile(resume, 0.99), 2, "< 2 ms").c_str());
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
        StateNumber counter = 0;
        testing::serveTurns(platform, counter, 1000, 100);
        testing::writeLetter(platform, pauseLetter);
        testing::serveTurns(platform, counter, 100, 5000);
        paused = cpuShare(platform.channels.client.get(), settings.watchSeconds) * 100;
        bareLoop[0] = bareSleepLoopShare(settings.watchSeconds) * 100;
        testing::writeLetter(platform, resumeLetter);
        testing::requestArrives(platform);
        waiting = cpuShare(platform.channels.client.get(), settings.watchSeconds) * 100;
        bareLoop[1] = bareSleepLoopShare(settings.watchSeconds) * 100;
        testing::writeLetter(platform, endLetter);
        testing::waitForExit(platform);
    }
    testing::stopClient(platform);
    printHeader("Watch cost, % of one core (reference: a bare loop of 1 ms sleeps)");
    printRow("while paused", paused, bareLoop[0], belowBoundText(paused, 2, "< 2%").c_str());
    printRow("while the platform answers nothing", waiting, bareLoop[1], belowBoundText(waiting, 2, "< 2%").c_str());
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
        StateNumber counter = 0;
        testing::serveTurns(platform, counter, 1000, 200);
        const auto peak = os::processPeakMemoryBytes(platform.channels.client.get());
        result.peakMegabytes = peak ? static_cast<double>(*peak) / (1 << 20) : -1;
    }
    testing::writeLetter(platform, endLetter);
    testing::closePipe(platform);
    testing::waitForExit(platform);
    testing::stopClient(platform);
    return result;
}

void measureStartUp(const Settings& settings) {
    PairedRounds memory;
    const PairedRounds launch = measurePairs(settings, [&](int which) {
        const StartUp result = startOnce(which == 0 ? clientProgram : referenceProgram);
        memory.side[which].push_back(result.peakMegabytes);
        return result.milliseconds;
    });
    printHeader("Start-up and memory");
    printPairedRow("launch to Hello received, ms (median)", launch, Goal{}, "reference: same launch");
    printPairedRow("peak resident memory, MiB (median)", memory, Goal{}, "reference: same runtime");
}

constexpr const char* usage =
    "usage: qk-bench [--rounds N | --min-rounds N --max-rounds N] [--states N] [--watch-seconds N]\n"
    "                [--only SECTION]\n"
    "  Measures qk-client beside a reference in paired rounds, the order alternating, and prints\n"
    "  each ratio's median with a 95% interval and a verdict on its goal.\n"
    "  --rounds N          exactly N paired rounds for each figure\n"
    "  --min-rounds N      at least N (default 6), then more until the interval is within +-3%\n"
    "  --max-rounds N      at most N (default 30)\n"
    "  --states N          turns a run (default 20000)\n"
    "  --watch-seconds N   how long the watch's cost is measured (default 3)\n"
    "  --only SECTION      one section: turns, recording, progress, pauses, watch or startup\n";

struct Section {
    const char* name;
    void (*measure)(const Settings&);
};

constexpr Section sections[] = {{"turns", measureTurns},           {"recording", measureRecordingCost},
                                {"progress", measureProgressLine}, {"pauses", measurePauses},
                                {"watch", measureWatchCost},       {"startup", measureStartUp}};

// A whole positive number, or nothing.
std::optional<int> positiveNumber(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// The settings, or a line saying what is wrong with the options.
std::variant<Settings, std::string> parseOptions(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return "qk-bench: " + std::string{option} + " wants a value";
        if (option == "--only") {
            settings.only = argv[i + 1];
            if (std::ranges::none_of(sections, [&](const Section& section) { return settings.only == section.name; }))
                return "qk-bench: no section is called \"" + settings.only + "\"";
            continue;
        }
        const std::optional<int> value = positiveNumber(argv[i + 1]);
        if (!value)
            return "qk-bench: " + std::string{option} + " wants a whole number above 0, not \"" + argv[i + 1] + "\"";
        if (option == "--rounds") {
            settings.minRounds = settings.maxRounds = *value;
        } else if (option == "--min-rounds") {
            settings.minRounds = *value;
        } else if (option == "--max-rounds") {
            settings.maxRounds = *value;
        } else if (option == "--states") {
            settings.states = *value;
        } else if (option == "--watch-seconds") {
            settings.watchSeconds = *value;
        } else {
            return "qk-bench: unknown option " + std::string{option};
        }
    }
    if (settings.minRounds > settings.maxRounds) return std::string{"qk-bench: --min-rounds is above --max-rounds"};
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view{argv[i]} == "--help" || std::string_view{argv[i]} == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    const std::variant<Settings, std::string> parsed = parseOptions(argc, argv);
    if (const auto* complaint = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n%s", complaint->c_str(), usage);
        return 2;
    }
    const Settings settings = std::get<Settings>(parsed);
    std::printf(
        "qk-bench: %d to %d paired rounds of %d turns for each figure, qk-client and the reference client "
        "back to back\n",
        settings.minRounds, settings.maxRounds, settings.states);
    std::fflush(stdout);
    for (const Section& section : sections) {
        if (!settings.only.empty() && settings.only != section.name) continue;
        section.measure(settings);
        std::fflush(stdout);  // each section as it ends, even into a pipe
    }
    return 0;
}
