// Each option is defined once, with its value, its allowed range and its help
// text; the parser and --help both read that one definition.
#include "match/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "os/platform_side.h"
#include "text/unicode.h"

namespace qk {
namespace {

// Upper bound of the options kept in 32 bits.
constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();

// What the options fill in that is not a MatchOptions field as it stands.
struct Extras {
    std::string launchArgument;  // UTF-8, with bytes that are no text kept as they came
    std::string seed = "1";
    std::string bodies = "game";
    bool noPause = false;
    bool progress = false;
    bool noProgress = false;
    std::string pace = "asked";
    StateNumber state = 0;
};

// The schedule counts states in whole nanoseconds from the first request, so
// a rate must keep every state's time finite and within range.
constexpr double lowestRate = 1;
// At the lowest rate a state lasts 1'000'000'000 ns, so even 2'147'483'647 states take about
// 2.1e18 ns, under the 9.2e18 a signed 64-bit count can hold. At the highest rate a state still
// lasts 1000 ns.
constexpr double highestRate = 1'000'000;

// CLI11's own range check prints its bounds with hundreds of digits.
CLI::Validator rateRange() {
    // A CLI11 validator returns an empty string to accept a value, and otherwise the reason for
    // refusing it.
    return CLI::Validator{
        [](std::string& text) -> std::string {
            double value = 0;
            // Both comparisons are false for NaN, so it is refused like a number out of range.
            if (CLI::detail::lexical_cast(text, value) && value >= lowestRate && value <= highestRate) {
                return {};
            }
            // The bounds are written out here and in the description below, so they have to change
            // together with the two constants.
            return "Value " + text + " is not a number from 1 to 1000000";
        },
        "FLOAT in [1 - 1000000]"};
}

// A match numbers its states from 0 in the snapshot's counter, so it cannot
// be asked for more than the counter holds: that is said, not only refused.
CLI::Validator statesTheCounterHolds() {
    return CLI::Validator{[](std::string& text) -> std::string {
                              constexpr StateNumber most = std::numeric_limits<StateNumber>::max();
                              double value = 0;
                              if (!CLI::detail::lexical_cast(text, value) || value <= most) return {};
                              return "Value " + text +
                                     " is more states than a snapshot's counter can number (at most " +
                                     std::to_string(most) + ")";
                          },
                          ""};
}

// A whole number from 0 to 2^64 - 1 in decimal, taken as it is: nothing
// folded, nothing rounded.
CLI::Validator seedRange() {
    return CLI::Validator{[](std::string& text) -> std::string {
                              // Signs, spaces, points and exponents all fail here. The largest
                              // value has 20 digits, so longer text is refused even when it only
                              // has leading zeros.
                              const bool digits = !text.empty() && text.size() <= 20 &&
                                                  text.find_first_not_of("0123456789") == std::string::npos;
                              // Up to 19 digits always fit. At 20 digits both texts have the same
                              // length, so comparing them as text gives the order of the numbers:
                              // one ending in 616 instead of 615 is refused.
                              if (digits && (text.size() < 20 || text <= "18446744073709551615")) return {};
                              return "Value " + text + " is not a whole number from 0 to 18446744073709551615";
                          },
                          "UINT in [0 - 2^64-1]"};
}

// A file option's value that looks like another option was most likely left
// out: "--trace --no-progress" must not make a file named --no-progress.
CLI::Validator fileName() {
    return CLI::Validator{[](std::string& text) -> std::string {
                              // Only a leading double dash is refused; a file with such a name can
                              // still be given as ./--name.
                              if (text.starts_with("--")) return "no file named; " + text + " is an option";
                              return {};
                          },
                          ""};
}

void defineOptions(CLI::App& app, MatchCommand& command, Extras& extras) {
    MatchOptions& options = command.options;
    app.name("qk-match");
    app.description(
        "Plays one match against a client on this machine, as the contest platform\n"
        "would, and reports what the client did. It plays the qk-client built beside\n"
        "it, started with the launch argument, or, as qk-match [OPTIONS] -- CLIENT\n"
        "[ARGS...], any client program started with the arguments given.");
    app.footer(
        "Exit status: 0 for a clean match; 1 when the client broke the protocol or did\n"
        "not end with status 0; 2 when no match could be played or an output could not\n"
        "be written. With --replay: 0 when every command matches, 1 when one differs,\n"
        "2 when a recording cannot be used.");
    app.set_help_flag("-h,--help", "this text");
    app.get_formatter()->column_width(30);
    app.add_option("--argument", extras.launchArgument, "the client's launch argument (default: random)");
    app.add_option("--states", options.states, "new states to serve before ending the client")
        ->capture_default_str()
        ->check(statesTheCounterHolds())
        ->check(CLI::Range(1, largest));
    app.add_option("--every", options.requestsPerState, "the counter advances every K requests")
        ->capture_default_str()
        ->check(CLI::Range(1, largest));
    app.add_option("--rate", options.statesPerSecond, "the counter advances N times a second instead")
        ->check(rateRange());
    app.add_option("--pause-at", options.pauseAt, "pause at state N (default: half way)")
        ->check(CLI::Range(0, largest));
    app.add_option("--pause-every", options.pauseEvery, "pause it again every N states after that")
        ->check(CLI::Range(1, largest));
    app.add_option("--pause-for", options.pauseMilliseconds, "hold each pause this long once quiet, ms")
        ->capture_default_str()
        ->check(CLI::Range(0, largest));
    app.add_flag("--no-pause", extras.noPause, "never pause the client");
    app.add_option("--seed", extras.seed, "seed of the snapshot bodies")->capture_default_str()->check(seedRange());
    app.add_option("--bodies", extras.bodies, "bodies like a game's, or random each state")
        ->type_name("game|random")
        ->capture_default_str()
        ->check(CLI::IsMember({"game", "random"}).description(""));
    app.add_option("--timeout", options.session.timeoutMilliseconds, "longest quiet taken from a client, ms")
        ->capture_default_str()
        ->check(CLI::Range(1, largest));
    app.add_option("--budget-us", options.budgetMicroseconds, "warn of commands slower than N us")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{3'600'000'000}));
    app.add_option("--trace", options.session.traceFile, "write every message to FILE, one a line")
        ->type_name("FILE")
        ->check(fileName());
    app.add_option("--record", options.session.recordFile, "write the match to FILE in the recording format")
        ->type_name("FILE")
        ->check(fileName());
    app.add_option("--report", options.reportFile, "write a page picturing the match (HTML)")
        ->type_name("FILE")
        ->check(fileName());
    app.add_option("--replay", command.replay, "replay a recording, or a folder of them")
        ->type_name("FILE|FOLDER")
        ->check(fileName());
    app.add_option("--pace", extras.pace, "replay as fast as asked, or at recorded times")
        ->type_name("asked|recorded")
        ->capture_default_str()
        ->check(CLI::IsMember({"asked", "recorded"}).description(""));
    app.add_option("--state", extras.state, "with --replay FILE: show state N whole")
        ->type_name("N")
        ->check(CLI::Range(0, largest));
    app.add_flag("--exact", command.exact, "with --replay: no tolerance for reals' last bits");
    app.add_flag("--json", command.json, "print the summary as JSON");
    app.add_flag("--progress", extras.progress, "a live progress line (default on a terminal)");
    app.add_flag("--no-progress", extras.noProgress, "no progress line");
}

// Everything before "--" is for qk-match; the rest is the client's command line.
struct SplitCommandLine {
    std::vector<std::u16string> own;
    bool clientGiven = false;
    std::vector<std::u16string> client;
};

// Splits at the first "--" only; later ones belong to the client. "--states 50 -- bot a -- b"
// gives own {--states, 50} and client {bot, a, --, b}. clientGiven tells a "--" with nothing after
// it from no "--" at all.
SplitCommandLine splitAtClient(const std::vector<std::u16string>& arguments) {
    const auto separator = std::find(arguments.begin(), arguments.end(), u"--");
    SplitCommandLine split{{arguments.begin(), separator}, separator != arguments.end(), {}};
    if (split.clientGiven) split.client.assign(separator + 1, arguments.end());
    return split;
}

// Whether two paths name one place, whether or not it exists yet.
bool samePlace(const std::string& first, const std::string& second) {
    std::error_code error;
    const auto resolved = [&](const std::string& path) {
        // Links are followed in the part of the path that exists and the rest is kept as named, so
        // out.txt and ./out.txt compare equal before either is written. The path is made absolute
        // first, as one that does not exist could otherwise stay relative.
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).lexically_normal();
    };
    return resolved(first) == resolved(second);
}

// One file named by two of the options would hold both outputs mixed, or
// be read and written at once.
std::string sharedFile(const MatchCommand& command) {
    const std::pair<const char*, const std::string*> files[] = {{"--trace", &command.options.session.traceFile},
                                                                {"--record", &command.options.session.recordFile},
                                                                {"--report", &command.options.reportFile},
                                                                {"--replay", &command.replay}};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        // Starting at i + 1 compares each pair once and no file with itself.
        for (std::size_t j = i + 1; j < std::size(files); ++j) {
            // An empty name is an option not given; without this, two of them would count as the
            // same file.
            if (files[i].second->empty() || files[j].second->empty()) continue;
            if (samePlace(*files[i].second, *files[j].second))
                return std::string{files[i].first} + " and " + files[j].first + " name the same file";
        }
    }
    return {};
}

// Options that the chosen mode would have to ignore are refused instead.
std::string conflictIn(const CLI::App& app, const MatchCommand& command) {
    if (std::string shared = sharedFile(command); !shared.empty()) return shared;
    if (app.count("--no-pause") > 0) {
        for (const char* option : {"--pause-at", "--pause-every", "--pause-for"}) {
            if (app.count(option) > 0) return std::string{"--no-pause cannot go with "} + option;
        }
    }
    if (command.replay.empty() && app.count("--state") > 0) {
        return "--state goes with --replay: it shows a state of the recording replayed";
    }
    if (command.replay.empty() && app.count("--exact") > 0) {
        return "--exact goes with --replay: it says how a replay compares commands";
    }
    if (command.replay.empty() && app.count("--pace") > 0) {
        return "--pace goes with --replay: a match keeps the pace of --every or --rate";
    }
    if (!command.replay.empty()) {
        for (const char* option : {"--states", "--every", "--rate", "--pause-at", "--pause-every", "--pause-for",
                                   "--no-pause", "--seed", "--bodies", "--budget-us"}) {
            if (app.count(option) > 0) {
                return std::string{option} + " cannot go with --replay, which serves the recording's own states";
            }
        }
    }
    return {};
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
        command.refusal = error.what();
        return command;
    }

    MatchOptions& options = command.options;
    if (const std::string conflict = conflictIn(app, command); !conflict.empty()) {
        command.refusal = conflict;
        return command;
    }
    options.seed = std::stoull(extras.seed);  // checked above: digits, within range
    options.bodies = extras.bodies == "random" ? SnapshotBodies::random : SnapshotBodies::game;
    options.pause = !extras.noPause;
    options.progress = extras.noProgress ? false : extras.progress || terminal;
    command.pace = extras.pace == "recorded" ? ReplayPace::recorded : ReplayPace::asAsked;
    if (app.count("--state") > 0) command.stateToShow = extras.state;
    if (split.clientGiven) {
        if (app.count("--argument") > 0) {
            command.refusal =
                "--argument cannot go with a client command line: the client's arguments after -- name "
                "its channels";
            return command;
        }
        if (split.client.empty()) {
            command.refusal = "-- must be followed by the client program";
            return command;
        }
        options.session.client.program = utf16ToUtf8Escaped(split.client[0]).value_or("");
        options.session.client.arguments.assign(split.client.begin() + 1, split.client.end());
    } else if (app.count("--argument") > 0) {
        options.session.client.arguments = {utf8ToUtf16Escaped(extras.launchArgument)};
    } else {
        // A name another user cannot guess, and so cannot take first.
        const os::Result<std::string> unguessable = os::unguessableName();
        if (!unguessable.ok()) {
            command.refusal = "no launch argument could be made: " + os::errorText(unguessable.error);
            return command;
        }
        options.session.client.arguments = {utf8ToUtf16Escaped(unguessable.value)};
    }
    return command;
}

}  // namespace qk
