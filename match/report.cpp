// The closing summary, for a person or, with --json, for a program.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "match/match.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

struct Spread {
    double median, p99, max;  // microseconds
};

Spread spreadOf(std::vector<std::int64_t> values) {
    if (values.empty()) return {0, 0, 0};
    std::ranges::sort(values);
    const auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
        return static_cast<double>(values[index]) / 1000.0;
    };
    return {at(0.5), at(0.99), static_cast<double>(values.back()) / 1000.0};
}

std::string jsonString(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double milliseconds(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

double requestsPerState(const MatchReport& report) {
    return report.statesServed > 0 ? static_cast<double>(report.requests) / static_cast<double>(report.statesServed)
                                   : 0.0;
}

std::vector<std::int64_t> reactionTimes(const MatchReport& report, bool stop) {
    std::vector<std::int64_t> times;
    for (const PauseReaction& pause : report.pauses) {
        const std::int64_t value = stop ? pause.stoppedNanoseconds : pause.resumedNanoseconds;
        if (value >= 0) times.push_back(value);
    }
    return times;
}

}  // namespace

std::string describeCommand(const CommandRecord& command) {
    char line[120];
    std::snprintf(line, sizeof line, "kind=%" PRId32 " firstReal=%g secondReal=%g", command.kind, command.firstReal,
                  command.secondReal);
    return line;
}

int matchExitStatus(const MatchReport& report) {
    if (!report.failure.empty()) return 2;
    const bool endedWell = report.clientExitStatus && *report.clientExitStatus == 0;
    return report.violations.empty() && endedWell ? 0 : 1;
}

void printSummary(const MatchOptions& options, const MatchReport& report) {
    if (!report.failure.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", report.failure.c_str());
        return;
    }
    const Registration& team = report.registration;
    if (report.registered) {
        std::printf(
            "registered  team \"%s\", heroes \"%s\", \"%s\", \"%s\", user \"%s\", access code of %zu characters\n",
            utf16ToDisplayText(team.teamName).c_str(), utf16ToDisplayText(team.heroName1).c_str(),
            utf16ToDisplayText(team.heroName2).c_str(), utf16ToDisplayText(team.heroName3).c_str(),
            utf16ToDisplayText(team.userName).c_str(), team.passcodeLength);
    } else {
        std::printf("registered  no\n");
    }
    std::printf("states      %" PRId64 " of %d served in %.2f s, %" PRId64 " requests (%.2f per state)\n",
                report.statesServed, options.states, report.seconds, report.requests, requestsPerState(report));
    std::printf("commands    %" PRId64 "\n", report.commands);
    const Spread latency = spreadOf(report.commandLatencies);
    std::printf("latency     median %.1f us, p99 %.1f us, max %.1f us (snapshot written to record received)\n",
                latency.median, latency.p99, latency.max);
    if (!report.pauses.empty()) {
        const Spread stop = spreadOf(reactionTimes(report, true));
        const Spread resume = spreadOf(reactionTimes(report, false));
        std::printf(
            "pauses      %zu: traffic stopped %.3f ms after 'S' (p99 %.3f), resumed %.3f ms after 'R' "
            "(p99 %.3f)\n",
            report.pauses.size(), stop.median / 1000, stop.p99 / 1000, resume.median / 1000, resume.p99 / 1000);
    }
    std::printf("memory      client peak %.1f MiB a tenth of the way in, %.1f MiB at the end\n",
                mebibytes(report.clientPeakMemoryEarly), mebibytes(report.clientPeakMemoryAtEnd));
    std::printf("end         %s; client exited %.3f ms later with status %s\n",
                report.controlled ? "'E' written" : "pipe closed (the block has no name the client can share)",
                milliseconds(report.endNanoseconds),
                report.clientExitStatus ? std::to_string(*report.clientExitStatus).c_str() : "unknown");
    if (report.violations.empty()) {
        std::printf("violations  none\n");
        return;
    }
    std::printf("violations  %zu\n", report.violations.size());
    for (const Violation& violation : report.violations) {
        std::printf("  state %" PRId64 ": %s\n", violation.state, violation.what.c_str());
    }
}

void printJson(const MatchOptions& options, const MatchReport& report) {
    const Registration& team = report.registration;
    const Spread latency = spreadOf(report.commandLatencies);
    const Spread stop = spreadOf(reactionTimes(report, true));
    const Spread resume = spreadOf(reactionTimes(report, false));
    std::printf("{\n  \"failure\": %s,\n", report.failure.empty() ? "null" : jsonString(report.failure).c_str());
    std::printf("  \"registered\": %s,\n", report.registered ? "true" : "false");
    std::printf(
        "  \"team\": {\"teamName\": %s, \"heroNames\": [%s, %s, %s], \"userName\": %s, \"passcodeLength\": %zu},\n",
        jsonString(utf16ToDisplayText(team.teamName)).c_str(), jsonString(utf16ToDisplayText(team.heroName1)).c_str(),
        jsonString(utf16ToDisplayText(team.heroName2)).c_str(), jsonString(utf16ToDisplayText(team.heroName3)).c_str(),
        jsonString(utf16ToDisplayText(team.userName)).c_str(), team.passcodeLength);
    std::printf("  \"statesPlanned\": %d,\n  \"statesServed\": %" PRId64 ",\n  \"requests\": %" PRId64
                ",\n  \"requestsPerState\": %.3f,\n  \"commands\": %" PRId64 ",\n  \"seconds\": %.3f,\n",
                options.states, report.statesServed, report.requests, requestsPerState(report), report.commands,
                report.seconds);
    std::printf("  \"commandLatencyMicroseconds\": {\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f},\n", latency.median,
                latency.p99, latency.max);
    std::printf("  \"pauses\": %zu,\n  \"pauseStopMicroseconds\": {\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f},\n",
                report.pauses.size(), stop.median, stop.p99, stop.max);
    std::printf("  \"resumeMicroseconds\": {\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f},\n", resume.median,
                resume.p99, resume.max);
    std::printf("  \"clientPeakMemoryEarlyBytes\": %zu,\n  \"clientPeakMemoryAtEndBytes\": %zu,\n",
                report.clientPeakMemoryEarly, report.clientPeakMemoryAtEnd);
    std::printf("  \"controlled\": %s,\n  \"endMilliseconds\": %.3f,\n", report.controlled ? "true" : "false",
                milliseconds(report.endNanoseconds));
    std::printf("  \"clientExitStatus\": %s,\n",
                report.clientExitStatus ? std::to_string(*report.clientExitStatus).c_str() : "null");
    std::printf("  \"violations\": [");
    for (std::size_t i = 0; i < report.violations.size(); ++i) {
        std::printf("%s\n    {\"state\": %" PRId64 ", \"what\": %s}", i == 0 ? "" : ",", report.violations[i].state,
                    jsonString(report.violations[i].what).c_str());
    }
    std::printf("%s]\n}\n", report.violations.empty() ? "" : "\n  ");
}

}  // namespace qk
