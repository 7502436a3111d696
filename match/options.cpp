#include "match/options.h"

#include <charconv>
#include <limits>

#include "platform/platform.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

template <typename Number>
bool parseNumber(const std::string& text, Number& value, Number minimum) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && stop == end && value >= minimum;
}

}  // namespace

const char* matchUsage() {
    return "usage: qk-match [options] [-- CLIENT [ARGS...]]\n"
           "Plays one match against a client on this machine, as the contest platform would, and\n"
           "reports what the client did. Without CLIENT it plays the qk-client built beside it,\n"
           "started with the launch argument.\n"
           "\n"
           "  --argument TEXT   launch argument for the client (default: a number unique to this run)\n"
           "  --states N        new states to serve before ending the client (default 3000)\n"
           "  --every K         the counter advances every K requests (default 2)\n"
           "  --rate N          the counter advances N times a second instead\n"
           "  --pause-at N      pause the client when state N is reached (default: half way)\n"
           "  --pause-every N   pause it again every N states after that\n"
           "  --pause-for MS    how long each pause holds once the client is quiet (default 50)\n"
           "  --no-pause        never pause the client\n"
           "  --seed N          seed of the snapshot bodies (default 1)\n"
           "  --timeout MS      longest silence taken from a client that should talk (default 5000)\n"
           "  --trace FILE      write every message of the match to FILE, one a line\n"
           "  --json            print the summary as JSON\n"
           "  --progress        a live progress line (default when output is a terminal)\n"
           "  --no-progress     no progress line\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 for a clean match, 1 when the client broke the protocol or did not end\n"
           "with status 0, 2 when no match could be played.\n";
}

MatchCommand parseMatchCommand(const std::vector<std::u16string>& arguments, bool terminal) {
    MatchCommand command;
    MatchOptions& options = command.options;
    options.progress = terminal;
    std::u16string launchArgument = utf8ToUtf16Escaped(std::to_string(platformProcessId()));
    bool clientGiven = false;
    for (std::size_t i = 0; i < arguments.size() && command.error.empty(); ++i) {
        const std::string option = utf16ToDisplayText(arguments[i]);
        if (option == "--") {
            if (i + 1 == arguments.size()) {
                command.error = "-- must be followed by the client program";
                break;
            }
            options.clientProgram = utf16ToUtf8Escaped(arguments[i + 1]).value_or("");
            options.clientArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2, arguments.end());
            clientGiven = true;
            break;
        }
        const bool takesValue = option == "--argument" || option == "--states" || option == "--every" ||
                                option == "--rate" || option == "--pause-at" || option == "--pause-every" ||
                                option == "--pause-for" || option == "--seed" || option == "--timeout" ||
                                option == "--trace";
        if (takesValue && i + 1 == arguments.size()) {
            command.error = option + " needs a value";
            break;
        }
        const std::u16string wideValue = takesValue ? arguments[++i] : u"";
        const std::string value = utf16ToUtf8Escaped(wideValue).value_or("");
        bool good = true;
        if (option == "--help" || option == "-h")
            command.help = true;
        else if (option == "--json")
            command.json = true;
        else if (option == "--progress")
            options.progress = true;
        else if (option == "--no-progress")
            options.progress = false;
        else if (option == "--no-pause")
            options.pause = false;
        else if (option == "--argument")
            launchArgument = wideValue;
        else if (option == "--states")
            good = parseNumber(value, options.states, 1);
        else if (option == "--every")
            good = parseNumber(value, options.requestsPerState, 1);
        else if (option == "--rate")
            good = parseNumber(value, options.statesPerSecond, std::numeric_limits<double>::min());
        else if (option == "--pause-at")
            good = parseNumber(value, options.pauseAt, 0);
        else if (option == "--pause-every")
            good = parseNumber(value, options.pauseEvery, 1);
        else if (option == "--pause-for")
            good = parseNumber(value, options.pauseMilliseconds, 0);
        else if (option == "--seed")
            good = parseNumber<std::uint64_t>(value, options.seed, 0);
        else if (option == "--timeout")
            good = parseNumber(value, options.timeoutMilliseconds, 1);
        else if (option == "--trace")
            options.traceFile = value;
        else
            command.error = "unknown option " + option + " (see --help)";
        if (!good) command.error = "bad value for " + option + ": " + value;
    }
    if (!clientGiven) options.clientArguments = {launchArgument};
    return command;
}

}  // namespace qk
