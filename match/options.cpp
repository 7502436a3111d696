// Each option is defined once, with its value, its allowed range and its help
// text; the parser and --help both read that one definition.
#include "match/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "os/platform_side.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();

// What the options fill in that is not a MatchOptions field as it stands.
struct Extras {
    std::string launchArgument;  // UTF-8, with bytes that are no text kept as they came
    bool noPause = false;
    bool progress = false;
    bool noProgress = false;
};

// CLI11's own positive-number check prints its range with hundreds of digits.
CLI::Validator aboveZero() {
    return CLI::Validator{[](std::string& text) -> std::string {
                              double value = 0;
                              if (CLI::detail::lexical_cast(text, value) && value > 0) return {};
                              return "Value " + text + " is not a number above 0";
                          },
                          "FLOAT > 0"};
}

void defineOptions(CLI::App& app, MatchCommand& command, Extras& extras) {
    MatchOptions& options = command.options;
    app.name("qk-match");
    app.description(
        "Plays one match against a client on this machine, as the contest platform would, and reports what\n"
        "the client did. It plays the qk-client built beside it, started with the launch argument, or, as\n"
        "qk-match [OPTIONS] -- CLIENT [ARGS...], any client program started with the arguments given.");
    app.footer(
        "Exit status: 0 for a clean match, 1 when the client broke the protocol or did not end with status 0,\n"
        "2 when no match could be played. With --replay: 0 when every command matches, 1 when one differs,\n"
        "2 when a recording cannot be used.");
    app.set_help_flag("-h,--help", "this text");
    app.add_option("--argument", extras.launchArgument,
                   "launch argument for the client (default: a number unique to this run)");
    app.add_option("--states", options.states, "new states to serve before ending the client")
        ->capture_default_str()
        ->check(CLI::Range(1, largest));
    app.add_option("--every", options.requestsPerState, "the counter advances every K requests")
        ->capture_default_str()
        ->check(CLI::Range(1, largest));
    app.add_option("--rate", options.statesPerSecond, "the counter advances N times a second instead")
        ->check(aboveZero());
    app.add_option("--pause-at", options.pauseAt, "pause the client when state N is reached (default: half way)")
        ->check(CLI::Range(0, largest));
    app.add_option("--pause-every", options.pauseEvery, "pause it again every N states after that")
        ->check(CLI::Range(1, largest));
    app.add_option("--pause-for", options.pauseMilliseconds, "how long each pause holds once the client is quiet, ms")
        ->capture_default_str()
        ->check(CLI::Range(0, largest));
    app.add_flag("--no-pause", extras.noPause, "never pause the client");
    app.add_option("--seed", options.seed, "seed of the snapshot bodies")->capture_default_str();
    app.add_option("--timeout", options.timeoutMilliseconds, "longest quiet taken from a client that should talk, ms")
        ->capture_default_str()
        ->check(CLI::Range(1, largest));
    app.add_option("--budget-us", options.budgetMicroseconds,
                   "name every command slower than N microseconds as a warning (not a violation)")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{3'600'000'000}));
    app.add_option("--trace", options.traceFile, "write every message of the match to FILE, one a line")
        ->type_name("FILE");
    app.add_option("--record", options.recordFile, "write the match to FILE in the recording format")
        ->type_name("FILE");
    app.add_option("--report", options.reportFile, "write a page with the match's picture to FILE (HTML)")
        ->type_name("FILE");
    app.add_option("--replay", command.replay,
                   "play the recorded states of FILE, or of every recording in FOLDER, and compare the commands")
        ->type_name("FILE|FOLDER");
    app.add_flag("--json", command.json, "print the summary as JSON");
    app.add_flag("--progress", extras.progress, "a live progress line (default when output is a terminal)");
    app.add_flag("--no-progress", extras.noProgress, "no progress line");
}

// Everything before "--" is for qk-match; the rest is the client's command line.
struct SplitCommandLine {
    std::vector<std::u16string> own;
    bool clientGiven = false;
    std::vector<std::u16string> client;
};

SplitCommandLine splitAtClient(const std::vector<std::u16string>& arguments) {
    const auto separator = std::find(arguments.begin(), arguments.end(), u"--");
    SplitCommandLine split{{arguments.begin(), separator}, separator != arguments.end(), {}};
    if (split.clientGiven) split.client.assign(separator + 1, arguments.end());
    return split;
}

}  // namespace

std::string matchUsage() {
    CLI::App app;
    MatchCommand command;
    Extras extras;
    defineOptions(app, command, extras);
    return app.help();
}

MatchCommand parseMatchCommand(const std::vector<std::u16string>& arguments, bool terminal) {
    MatchCommand command;
    Extras extras;
    CLI::App app;
    defineOptions(app, command, extras);

    const SplitCommandLine split = splitAtClient(arguments);
    std::vector<std::string> own;  // CLI11 takes them last first
    for (auto argument = split.own.rbegin(); argument != split.own.rend(); ++argument) {
        own.push_back(utf16ToUtf8Escaped(*argument).value_or(""));
    }
    try {
        app.parse(own);
    } catch (const CLI::CallForHelp&) {
        command.help = true;
        return command;
    } catch (const CLI::ParseError& error) {
        command.error = error.what();
        return command;
    }

    MatchOptions& options = command.options;
    options.pause = !extras.noPause;
    options.progress = extras.noProgress ? false : extras.progress || terminal;
    if (split.clientGiven) {
        if (app.count("--argument") > 0) {
            command.error =
                "--argument cannot go with a client command line: the client's arguments after -- name "
                "its channels";
            return command;
        }
        if (split.client.empty()) {
            command.error = "-- must be followed by the client program";
            return command;
        }
        options.client.program = utf16ToUtf8Escaped(split.client[0]).value_or("");
        options.client.arguments.assign(split.client.begin() + 1, split.client.end());
    } else {
        const std::string launchArgument =
            app.count("--argument") > 0 ? extras.launchArgument : std::to_string(os::processId());
        options.client.arguments = {utf8ToUtf16Escaped(launchArgument)};
    }
    return command;
}

}  // namespace qk
