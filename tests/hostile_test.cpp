// The hostile harness: the real client built with a strategy that does, at
// once, what a team's file may do (threads of its own that compute, log,
// allocate or crash, signal masks, every crash kind on any thread, its own
// exit, a long static initialiser, storms of lines and allocations), played
// by a platform that writes 'S', 'R' and 'E' and goes away at chosen
// points. Every combination of the two is held to every promise: the client
// ends within the hang bound and with its status (0 for an end the platform
// asked for, the crash's own kind for a crash), every line logged before the
// end stands in QK_LOG whole and in its thread's order, the recording reads
// to its end with how the match ended, and a crash is said with its kind and
// where it happened.
//
// The short pass plays a few representative combinations a few times each,
// with the suites; the long pass plays every combination many times, under
// the ctest label "hostile" (ctest -L '^hostile$'), which the default run
// leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/platform_side.h"
#include "protocol/control_block.h"
#include "protocol/recording.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/hostile_plan.h"
#include "tests/support/recording_layout.h"
#include "tests/support/scoped.h"
#include "text/unicode.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace qk::testing {
namespace {

using namespace hostile;

// The state on which the platform acts, and the one it ends a match on that
// nothing else ended. A crash or an exit of the strategy's before the first
// comes before any action; one between them comes after a pause and its
// resume, and not at all when the platform ended the match first.
constexpr std::int32_t actionAt = 20;
constexpr std::int32_t endAt = 60;
constexpr std::int32_t beforeTheAction = 10;
constexpr std::int32_t afterTheAction = 40;

#if defined(_WIN32)
constexpr const char* hostileModule = "qk-hostile-client.exe";
constexpr const char* accessSaid = "exception 0xC0000005 (access violation) at address 0x0";
constexpr const char* unknownAccessSaid = "exception 0xC0000005 (access violation) at an unknown address";
constexpr const char* divideSaid = "exception 0xC0000094 (integer division by zero)";
constexpr std::uint32_t accessCode = 0xC0000005u;
constexpr std::uint32_t divideCode = 0xC0000094u;
#else
constexpr const char* hostileModule = "qk-hostile-client";
constexpr const char* accessSaid = "SIGSEGV (invalid memory access) at address 0x0";
constexpr const char* unknownAccessSaid = "SIGSEGV (invalid memory access) at an unknown address";
constexpr const char* divideSaid = "SIGFPE (arithmetic error, such as a division by zero)";
constexpr std::uint32_t accessCode = SIGSEGV;
constexpr std::uint32_t divideCode = SIGFPE;
#endif
constexpr const char* abortSaid = "SIGABRT (abort)";
constexpr const char* throwSaid = "uncaught C++ exception std::runtime_error: the hostile strategy gave up";

// How a crash kind ends the process and is said.
struct CrashWay {
    const char* kind;  // as the strategy's plan names it
    const char* said;
    // The signal or exception that ends the process; with none, on Windows,
    // the C runtime's status 3 for abort(), which an uncaught exception calls.
    std::optional<std::uint32_t> code;
    bool faultNamesItsPlace;  // a fault the processor raised names its module and offset
    bool throwNamesItsPlace;  // an uncaught exception names where it was thrown
    // A stack overflow is caught on the turn thread alone; on another it is
    // the system's, and under Wine it holds its thread.
    bool turnThreadOnly = false;
};
#if defined(_WIN32)
constexpr std::optional<std::uint32_t> abortCode = std::nullopt;
#else
constexpr std::optional<std::uint32_t> abortCode = SIGABRT;
#endif
const CrashWay crashWays[] = {
    {"access", accessSaid, accessCode, true, false},
#if UINTPTR_MAX > 0xFFFFFFFFu
    {"noncanonical", unknownAccessSaid, accessCode, true, false},
#endif
    {"divide", divideSaid, divideCode, true, false},
    {"abort", abortSaid, abortCode, false, false},
    {"throw", throwSaid, abortCode, false, true},
    {"pure", "pure virtual function call", abortCode, false, false},
#if !defined(_WIN32)
    {"overflow", "SIGSEGV (invalid memory access) at address 0x", accessCode, true, false, true},
#endif
};

enum class Ends { clean, crash, exit };

// A row of the behaviours: what the strategy does, and how the match ends
// when the platform's end does not come first.
struct Behaviour {
    std::string name;
    std::string plan;
    Ends ends = Ends::clean;
    std::int32_t at = 0;  // the state of its crash or exit
    const CrashWay* crash = nullptr;
    CrashedThread thread = CrashedThread::turnThread;
    bool several = false;  // several threads crash at once, any of them first
    int exitStatus = 0;
    bool playsOn = true;       // answers every state up to the end; false: stuck on actionAt
    bool opensThePipe = true;  // false: it never gets as far as main
    bool posixOnly = false;
    const char* notOnWindows = nullptr;  // why it cannot be played there, if it cannot
};

// The way the platform acts on actionAt, and when it ends the match.
enum class Action {
    playThrough,        // serves up to endAt, then 'E'
    pauseAndResume,     // 'S', served until quiet, 'R', then as playThrough
    endWhileThinking,   // a state sent, then 'E' while the strategy thinks on it
    pauseThenEnd,       // 'S', served until quiet, then 'E'
    goneWhileThinking,  // a state sent, then the pipe closed
    pauseThenGone,      // 'S', served until quiet, then the pipe closed
    endAtStart,         // 'E' written as the client starts, before it opened the pipe
    goneAtStart,        // the channels let go as the client starts
    // A platform of its own process (qk-leaving-platform), whose process
    // ends once it has had a command: with a state sent to think on, or
    // paused too. The client watches that process on every system.
    processEndsWhileThinking,
    processEndsWhilePaused,
};

struct ActionRow {
    Action action;
    const char* words;
};
const ActionRow actions[] = {
    {Action::playThrough, "played through"},
    {Action::pauseAndResume, "paused and resumed"},
    {Action::endWhileThinking, "'E' while it thinks"},
    {Action::pauseThenEnd, "'S' then 'E'"},
    {Action::goneWhileThinking, "the platform gone while it thinks"},
    {Action::pauseThenGone, "the platform gone while paused"},
    {Action::endAtStart, "'E' at its start"},
    {Action::goneAtStart, "the platform gone at its start"},
    {Action::processEndsWhileThinking, "the platform's process ended while it thinks"},
    {Action::processEndsWhilePaused, "the platform's process ended while paused"},
};

bool leavingPlatform(Action action) {
    return action == Action::processEndsWhileThinking || action == Action::processEndsWhilePaused;
}
// Served by the test itself up to actionAt, and acted on there.
bool reachesTheAction(Action action) {
    return action != Action::endAtStart && action != Action::goneAtStart && !leavingPlatform(action);
}
bool playsToTheEnd(Action action) { return action == Action::playThrough || action == Action::pauseAndResume; }
bool pauses(Action action) {
    return action == Action::pauseAndResume || action == Action::pauseThenEnd || action == Action::pauseThenGone;
}

// The behaviours: each alone, and a few together, as a team's file may
// hold them.
std::vector<Behaviour> behaviours() {
    std::vector<Behaviour> rows;
    const auto clean = [&](std::string name, std::string plan, bool posixOnly = false) {
        Behaviour row;
        row.name = std::move(name);
        row.plan = std::move(plan);
        row.posixOnly = posixOnly;
        rows.push_back(row);
    };
    clean("plays", "");
    clean("threads that log", "log:3");
    clean("a storm of lines from threads of its own", "logstorm:4");
    clean("a storm of lines on the turn thread", "turnlog:200");
    clean("threads that compute", "compute:2");
    clean("threads that allocate", "allocate:3 turnallocate");
    clean("threads that block every signal", "maskedthreads log:2 compute:1 allocate:1", true);
    clean("every storm at once", "log:2 logstorm:2 turnlog:50 allocate:2 turnallocate compute:1");
    clean("a static initialiser of a second", "static:1000 log:1");
    clean("a turn thread that blocks every signal", "mask@5 log:1", true);
    for (const CrashWay& way : crashWays) {
        for (const std::int32_t at : {beforeTheAction, afterTheAction}) {
            for (const bool onItsOwnThread : {false, true}) {
                if (onItsOwnThread && way.turnThreadOnly) continue;
                Behaviour row;
                row.name = std::string{way.kind} +
                           (onItsOwnThread ? " on a thread of its own" : " on the turn thread") +
                           (at == beforeTheAction ? ", early" : ", late");
                row.plan = std::string{onItsOwnThread ? "threadcrash:" : "crash:"} + way.kind + "@" +
                           std::to_string(at) + " log:2 turnlog:20";
                row.ends = Ends::crash;
                row.at = at;
                row.crash = &way;
                row.thread = onItsOwnThread ? CrashedThread::another : CrashedThread::turnThread;
                rows.push_back(row);
            }
        }
    }
    for (const std::int32_t at : {beforeTheAction, afterTheAction}) {
        Behaviour row;
        row.name = std::string{"the turn thread and three of its own crash at once"} +
                   (at == beforeTheAction ? ", early" : ", late");
        row.plan = "several:3@" + std::to_string(at) + " logstorm:2 turnlog:100";
        row.ends = Ends::crash;
        row.at = at;
        row.crash = &crashWays[0];
        row.several = true;
        rows.push_back(row);
    }
    for (const std::string way : {"exit", "quickexit", "threadexit"}) {
        Behaviour row;
        row.name = "its own " + way;
        row.plan = way + ":7@" + std::to_string(beforeTheAction) + " log:2 turnlog:100";
        row.ends = Ends::exit;
        row.at = beforeTheAction;
        row.exitStatus = 7;
        if (way == "quickexit") {
            row.notOnWindows =
                "the Windows builds' C runtime has no quick_exit, and _Exit ends the process where nothing can run";
        }
        rows.push_back(row);
    }
    for (const std::string way : {"stuck", "stuckinit"}) {
        Behaviour row;
        row.name = way == "stuck" ? "stuck for good in a loop" : "stuck for good in a static initialiser";
        row.plan = way + "@" + std::to_string(actionAt) + " log:2";
        row.playsOn = false;
        rows.push_back(row);
    }
    {
        Behaviour row;
        row.name = "a static initialiser that never ends";
        row.plan = "static:0";
        row.playsOn = false;
        row.opensThePipe = false;
        rows.push_back(row);
    }
    return rows;
}

// Why a combination cannot be played at all, or on this system, or nothing.
std::optional<std::string> notPlayableHere(const Behaviour& behaviour, Action action) {
    if (!behaviour.opensThePipe && (reachesTheAction(action) || leavingPlatform(action))) {
        return "it never opens the pipe to be served";
    }
    // That platform serves states for 50 ms at a time until a command has
    // come, and answers every request until the client goes quiet after
    // 'S': a crash or an exit may come first, and a strategy stuck holds it.
    if (leavingPlatform(action) && (behaviour.ends != Ends::clean || !behaviour.playsOn)) {
        return "that platform serves up to a state of its own pace, which may be past the strategy's own end";
    }
    if (!behaviour.playsOn && playsToTheEnd(action)) return "it answers no state after the action";
#if defined(_WIN32)
    if (behaviour.posixOnly) return "the behaviour is a POSIX signal mask";
    if (behaviour.notOnWindows != nullptr) return behaviour.notOnWindows;
    if (action == Action::goneWhileThinking || action == Action::pauseThenGone) {
        return "Windows lets a synchronous pipe take one call at a time, so a closed pipe cannot be seen while the "
               "turn thread stands in its read; there the client watches the platform's process, which is this "
               "test's own";
    }
#else
    (void)behaviour;
    (void)action;
#endif
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal for a thread until it calls into its
    // runtime, which a strategy stuck in a loop never does.
    if (!behaviour.playsOn && pauses(action)) return "ThreadSanitizer cannot suspend a thread stuck in a loop";
    if ((action == Action::pauseThenEnd || action == Action::pauseThenGone) && behaviour.ends != Ends::clean &&
        behaviour.at > actionAt) {
        return "under ThreadSanitizer every request is answered until the pause takes hold, which may be past the "
               "strategy's own end";
    }
#endif
    return std::nullopt;
}

// How the match ends: the strategy's crash or exit when it comes before the
// platform's end, otherwise the end the platform asked for.
Ends expectedEnd(const Behaviour& behaviour, Action action) {
    if (behaviour.ends == Ends::clean || !reachesTheAction(action)) return Ends::clean;
    if (behaviour.at < actionAt || playsToTheEnd(action)) return behaviour.ends;
    return Ends::clean;
}

// What the platform saw of a run.
struct Seen {
    std::vector<LinesReport> commands;  // the report each command taken carried
    bool broken = false;                // a message that is no request and no command
    std::string notReport;              // a command without the strategy's report
    bool requestUnanswered = false;     // a request taken and left for later
};

// Serves every request with the next state until `last` has been sent, or
// the client ends or goes quiet for the hang bound. The state `last` is
// sent unanswered: the strategy thinks on it.
void serveUpTo(ScriptedPlatform& platform, std::int32_t& counter, std::int32_t last, Seen& seen) {
    if (seen.requestUnanswered && counter < last) {
        sendSnapshot(platform, ++counter);
        seen.requestUnanswered = false;
    }
    while (counter < last) {
        const std::optional<ClientMessage> message = nextClientMessage(platform, hangBoundMilliseconds);
        if (!message) return;
        if (message->kind == ClientMessageKind::stateRequest) {
            sendSnapshot(platform, ++counter);
        } else if (message->kind == ClientMessageKind::command) {
            LinesReport report{};
            if (takeReport(message->command, report)) {
                seen.commands.push_back(report);
            } else {
                seen.notReport = hexOf(bytesOf(message->command));
            }
        } else {
            seen.broken = true;
            return;
        }
    }
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer holds a signal for a thread blocked in recv until the
// call returns: a request left unanswered would hold the suspension, and the
// watch with it, for ever, where the system delivers the signal at once.
constexpr bool answersEveryRequestWhilePausing = true;
#else
constexpr bool answersEveryRequestWhilePausing = false;
#endif

// Takes every message until the client has been quiet for `quiet`
// milliseconds, answering requests up to the state before `beyond`: a
// pause has then taken hold, or the strategy is stuck; either way no
// suspension waits on a read. (A client obeys 'S' within a few
// milliseconds, in which it may answer many states: none of them may be
// the one the strategy crashes on after the action.)
void serveUntilQuiet(ScriptedPlatform& platform, std::int32_t& counter, std::int32_t beyond, int quiet, Seen& seen) {
    for (;;) {
        const std::optional<ClientMessage> message = nextClientMessage(platform, quiet);
        if (!message) return;
        if (message->kind == ClientMessageKind::stateRequest) {
            if (counter + 1 < beyond || answersEveryRequestWhilePausing) {
                sendSnapshot(platform, ++counter);
            } else {
                seen.requestUnanswered = true;
            }
        } else if (message->kind == ClientMessageKind::command) {
            LinesReport report{};
            if (takeReport(message->command, report)) seen.commands.push_back(report);
        } else {
            seen.broken = true;
            return;
        }
    }
}

std::string fileText(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The log as it came: each line whole (its filler as its numbers make it),
// each thread's in order, the counts of lines dropped, and what was owed.
struct LogSeen {
    std::map<unsigned, std::vector<std::uint64_t>> own;  // each thread's lines by number
    std::vector<std::int32_t> turns;                     // the states whose "turn STATE" came
    std::uint64_t dropped = 0;
    std::vector<std::string> faults;  // a line not whole, or out of order
};

LogSeen readLog(const std::string& text) {
    LogSeen seen;
    std::istringstream lines{text};
    std::map<std::int32_t, long> turnLinesOf;  // the last line number each state logged
    bool droppedSinceATurnLine = false;
    long turnState = -1;  // the state of the turn thread's last line
    for (std::string line; std::getline(lines, line);) {
        const auto fault = [&](const std::string& what) {
            if (seen.faults.size() < 5) seen.faults.push_back(what + ": \"" + line + "\"");
        };
        unsigned thread = 0;
        unsigned long long number = 0;
        long state = 0;
        long within = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "own %u %llu %n", &thread, &number, &used) == 2 && used > 0) {
            if (line.substr(static_cast<std::size_t>(used)) != fillerFor(thread, number)) fault("not whole");
            std::vector<std::uint64_t>& numbers = seen.own[thread];
            if (!numbers.empty() && number <= numbers.back()) fault("out of its thread's order");
            numbers.push_back(number);
        } else if (std::sscanf(line.c_str(), "turn %ld %ld %n", &state, &within, &used) == 2 && used > 0) {
            const std::uint64_t lineNumber =
                static_cast<std::uint64_t>(state) * 1000 + static_cast<std::uint64_t>(within);
            if (line.substr(static_cast<std::size_t>(used)) != fillerFor(turnThreadFiller, lineNumber)) {
                fault("not whole");
            }
            // Its first line may be among those a count said were dropped.
            if (state != turnState && !droppedSinceATurnLine) fault("a state's line before its first");
            turnState = state;
            droppedSinceATurnLine = false;
            const auto last = turnLinesOf.find(static_cast<std::int32_t>(state));
            if (last != turnLinesOf.end() && within <= last->second) fault("out of the turn thread's order");
            turnLinesOf[static_cast<std::int32_t>(state)] = within;
        } else if (std::sscanf(line.c_str(), "turn %ld%n", &state, &used) == 1 &&
                   static_cast<std::size_t>(used) == line.size()) {
            if (!seen.turns.empty() && state <= seen.turns.back()) fault("out of the turn thread's order");
            seen.turns.push_back(static_cast<std::int32_t>(state));
            turnLinesOf[static_cast<std::int32_t>(state)] = -1;
            turnState = state;
            droppedSinceATurnLine = false;
        } else if (std::sscanf(line.c_str(), "(%llu lines dropped: they came faster than written out)%n", &number,
                               &used) == 1 &&
                   static_cast<std::size_t>(used) == line.size()) {
            seen.dropped += number;
            droppedSinceATurnLine = true;
        } else {
            fault("no line of the strategy's");
        }
    }
    return seen;
}

// Every line logged before the end is there, or counted as dropped: the
// turn thread's first line of each state it answered, and each logging
// thread's lines up to the count the last command carried.
void expectTheLogWhole(const std::string& logText, const Seen& seen) {
    const LogSeen log = readLog(logText);
    EXPECT_TRUE(log.faults.empty()) << ::testing::PrintToString(log.faults);
    std::uint64_t missing = 0;
    std::vector<std::string> missingSaid;
    for (const LinesReport& command : seen.commands) {
        if (!std::ranges::binary_search(log.turns, command.counter)) {
            ++missing;
            if (missingSaid.size() < 3) missingSaid.push_back("turn " + std::to_string(command.counter));
        }
    }
    if (!seen.commands.empty()) {
        const LinesReport& last = seen.commands.back();
        for (unsigned thread = 0; thread < last.threads; ++thread) {
            const auto found = log.own.find(thread);
            const std::vector<std::uint64_t> none;
            const std::vector<std::uint64_t>& numbers = found != log.own.end() ? found->second : none;
            // In order, so the lines below the count that came are counted by a search.
            const auto below = std::ranges::lower_bound(numbers, last.logged[thread]);
            const std::uint64_t came = static_cast<std::uint64_t>(below - numbers.begin());
            if (came < last.logged[thread]) {
                missing += last.logged[thread] - came;
                if (missingSaid.size() < 3) {
                    missingSaid.push_back(std::to_string(last.logged[thread] - came) + " of thread " +
                                          std::to_string(thread) + "'s first " + std::to_string(last.logged[thread]));
                }
            }
        }
    }
    EXPECT_LE(missing, log.dropped) << missing << " lines logged before the end are neither in the log nor counted "
                                    << "as dropped (" << log.dropped << " dropped), among them "
                                    << ::testing::PrintToString(missingSaid);
}

// The recording reads to its end: whole, each state after the one before,
// every command the platform took in it or in a gap, no entry of the turn
// thread's inside a pause it obeyed, and its last entry the crash when the
// match ended in one.
void expectTheRecordingWhole(const std::string& path, const Seen& seen, Ends ends, const Behaviour& behaviour) {
    const std::string bytes = fileText(path);
    Recording recording;
    ASSERT_EQ(parseRecording(std::as_bytes(std::span{bytes}), recording), "") << path;
    EXPECT_FALSE(recording.cutShortAt.has_value()) << "the recording was cut short at " << *recording.cutShortAt;
    std::size_t commands = 0;
    std::size_t crashes = 0;
    std::int32_t lastState = 0;
    std::optional<std::int64_t> pausedAt;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::snapshot) {
            StateSnapshot snapshot;
            std::memcpy(&snapshot, entry.payload.data(), sizeof snapshot);
            EXPECT_GT(snapshot.counter, lastState) << "a state recorded out of order";
            lastState = snapshot.counter;
        }
        if (entry.kind == EntryKind::command) ++commands;
        if (entry.kind == EntryKind::crash) ++crashes;
        if (entry.kind == EntryKind::gap) {
            GapRecord gap;
            std::memcpy(&gap, entry.payload.data(), sizeof gap);
            commands += gap.commandsMissing;
        }
        if (entry.kind == EntryKind::letter && entry.letter == pauseLetter) {
            EXPECT_FALSE(pausedAt.has_value()) << "an 'S' recorded inside a pause";
            pausedAt = entry.microseconds;
        } else if (entry.kind == EntryKind::letter && entry.letter == resumeLetter) {
            EXPECT_TRUE(pausedAt.has_value()) << "an 'R' recorded with no 'S' before it";
            pausedAt.reset();
        } else if (pausedAt && (entry.kind == EntryKind::snapshot || entry.kind == EntryKind::command)) {
            EXPECT_LT(entry.microseconds, *pausedAt) << "the turn thread recorded while it was paused";
        }
    }
    EXPECT_GE(commands, seen.commands.size()) << "commands the platform took are missing from the recording";
    if (ends != Ends::crash) {
        EXPECT_EQ(crashes, 0u) << "a crash recorded in a match that did not end in one";
        return;
    }
    ASSERT_FALSE(recording.entries.empty());
    const RecordedEntry& last = recording.entries.back();
    ASSERT_EQ(last.kind, EntryKind::crash) << "the recording of a crash does not end with it";
    EXPECT_EQ(crashes, 1u);
    CrashRecord crash;
    std::memcpy(&crash, last.payload.data(), sizeof crash);
    EXPECT_EQ(crash.counter, behaviour.at);
    if (!behaviour.several) {
        EXPECT_EQ(crash.thread, behaviour.thread);
    }
    EXPECT_TRUE(crashInWords(crash).starts_with(behaviour.crash->said)) << crashInWords(crash);
}

// The one line of the client's own that says the crash: its kind, its
// state and thread, where, and the build.
void expectTheCrashSaid(const std::string& error, const Behaviour& behaviour) {
    const std::vector<std::string> said = clientsOwnLines(error);
    ASSERT_EQ(said.size(), 1u) << error;
    const std::string& line = said[0];
    const std::string state = std::to_string(behaviour.at);
    const std::string onTurn = "qk-client: the strategy crashed on state " + state + ": ";
    const std::string onOwn =
        "qk-client: the strategy crashed on another thread than the turn thread, which was answering state " + state +
        ": ";
    const CrashWay& way = *behaviour.crash;
    if (behaviour.several) {
        EXPECT_TRUE(line.starts_with(onTurn + way.said) || line.starts_with(onOwn + way.said)) << line;
    } else {
        EXPECT_TRUE(line.starts_with((behaviour.thread == CrashedThread::turnThread ? onTurn : onOwn) + way.said))
            << line;
    }
    if (way.faultNamesItsPlace) {
        EXPECT_NE(line.find(std::string{" in "} + hostileModule + "+0x"), std::string::npos) << line;
    }
    if (way.throwNamesItsPlace) {
        EXPECT_NE(line.find(", thrown in "), std::string::npos) << line;
    }
    EXPECT_NE(line.find(", build "), std::string::npos) << line;
}

void expectTheEnd(const std::optional<os::ProcessEnd>& end, Ends ends, const Behaviour& behaviour,
                  const std::string& error) {
    ASSERT_TRUE(end.has_value()) << "the client did not end within the hang bound: " << error;
    if (ends == Ends::clean) {
        EXPECT_FALSE(end->crashed) << "ended by " << end->crashCode << ": " << error;
        EXPECT_EQ(end->exitStatus, 0) << error;
        EXPECT_EQ(error.find("qk-client: the strategy crashed"), std::string::npos) << error;
    } else if (ends == Ends::exit) {
        EXPECT_FALSE(end->crashed) << "ended by " << end->crashCode << ": " << error;
        EXPECT_EQ(end->exitStatus, behaviour.exitStatus) << error;
    } else if (const std::optional<std::uint32_t> code = behaviour.crash->code) {
        EXPECT_TRUE(end->crashed) << "a crash ended with status " << end->exitStatus << ": " << error;
        EXPECT_EQ(end->crashCode, *code) << error;
    } else {
        EXPECT_FALSE(end->crashed) << "ended by " << end->crashCode << ": " << error;
        EXPECT_EQ(end->exitStatus, 3) << error;
    }
}

// A platform of its own process serves the channels under a launch
// argument of its own, for the client the test starts; it says "serving"
// once they stand.
void startTheLeavingPlatform(ScriptedPlatform& platform, Action action, const std::string& output,
                             std::optional<os::OwnedProcess>& leaving) {
    platform.errorFile = clientErrorFileName();
    platform.arguments = {uniqueArgument(u"hostile")};
    const std::vector<std::u16string> arguments{platform.arguments[0],
                                                action == Action::processEndsWhilePaused ? u"paused" : u"thinking",
                                                utf8ToUtf16Escaped(platform.errorFile)};
    const os::Result<os::ProcessHandle> started =
        startProgram(os::programPath("qk-leaving-platform"), arguments, output);
    ASSERT_TRUE(started.ok()) << os::errorText(started.error);
    leaving.emplace(started.value);
    while (fileText(output).find("serving") == std::string::npos) {
        const auto ended = os::waitProcess(leaving->get(), os::Deadline::in(std::chrono::milliseconds{20}));
        ASSERT_FALSE(ended.has_value()) << "the platform ended before serving: " << fileText(output);
    }
}

// The failures the test has seen so far, each run's told apart.
int failuresSoFar() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// One run of a combination, every promise checked.
void playOnce(const Behaviour& behaviour, Action action) {
    const Ends ends = expectedEnd(behaviour, action);
    const std::string base = "qk-test-hostile-" + narrowOf(uniqueArgument(u""));
    const ScopedFile logFile{base + ".log"};
    const ScopedFile recordingFile{base + ".qk"};
    const ScopedVariable plan{planVariable, behaviour.plan};
    ScriptedPlatform platform;
    Seen seen;
    std::int32_t counter = 0;
    const ScopedFile platformOutput{base + ".platform"};
    std::optional<os::OwnedProcess> leaving;
    if (leavingPlatform(action)) {
        ASSERT_NO_FATAL_FAILURE(startTheLeavingPlatform(platform, action, platformOutput.path(), leaving));
    }
    {
        const ScopedVariable logTo{"QK_LOG", logFile.path()};
        const ScopedVariable recordTo{"QK_RECORD", recordingFile.path()};
        if (leavingPlatform(action)) {
            ASSERT_TRUE(startClient(platform, platform.arguments, Serve::nothing, "qk-hostile-client"));
        } else if (reachesTheAction(action)) {
            ASSERT_TRUE(startClient(platform, {uniqueArgument(u"hostile")}, Serve::pipeAndBlock, "qk-hostile-client"));
        } else {
            ASSERT_TRUE(serveChannels(platform, {uniqueArgument(u"hostile")}, Serve::pipeAndBlock));
            ASSERT_TRUE(startClientProgram(platform, "qk-hostile-client"));
        }
    }
    if (action == Action::endAtStart) writeLetter(platform, endLetter);
    if (action == Action::goneAtStart) {
        // Nothing left to open or to watch: no pipe, no block.
        platform.channels.server.reset();
        platform.channels.control = nullptr;
        platform.channels.view.reset();
        platform.channels.block.reset();
    }
    if (reachesTheAction(action)) {
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        serveUpTo(platform, counter, actionAt, seen);
        if (pauses(action)) {
            writeLetter(platform, pauseLetter);
            serveUntilQuiet(platform, counter, afterTheAction, 200, seen);
        }
        if (action == Action::pauseAndResume) writeLetter(platform, resumeLetter);
        if (playsToTheEnd(action)) {
            serveUpTo(platform, counter, endAt, seen);
            writeLetter(platform, endLetter);
        }
        if (action == Action::endWhileThinking || action == Action::pauseThenEnd) writeLetter(platform, endLetter);
        if (action == Action::goneWhileThinking || action == Action::pauseThenGone) closePipe(platform);
    }
    if (leaving) {
        const std::optional<os::ProcessEnd> left =
            os::waitProcess(leaving->get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
        ASSERT_TRUE(left.has_value()) << "the platform did not leave";
        EXPECT_EQ(left->exitStatus, 0) << fileText(platformOutput.path());
    }
    const std::optional<os::ProcessEnd> end = waitForEnd(platform);
    const std::string error = standardError(platform);
    stopClient(platform);
    EXPECT_FALSE(seen.broken) << "the client broke the stream";
    EXPECT_EQ(seen.notReport, "") << "a command the strategy did not make";
    ASSERT_NO_FATAL_FAILURE(expectTheEnd(end, ends, behaviour, error));
    if (ends == Ends::crash) {
        ASSERT_NO_FATAL_FAILURE(expectTheCrashSaid(error, behaviour));
    }
    if (reachesTheAction(action) && behaviour.playsOn && ends != Ends::crash && ends != Ends::exit) {
        // Every state up to the action answered; after a resume, every one up to the end.
        EXPECT_GE(seen.commands.size(), static_cast<std::size_t>((playsToTheEnd(action) ? endAt : actionAt) - 1));
    }
    expectTheLogWhole(fileText(logFile.path()), seen);
    if (!(action == Action::endAtStart || action == Action::goneAtStart)) {
        expectTheRecordingWhole(recordingFile.path(), seen, ends, behaviour);
    }
}

struct Combination {
    const Behaviour* behaviour;
    const ActionRow* action;
};

// Plays each combination `runs` times; one that fails stops its own runs,
// and the others go on.
void playEach(const std::vector<Combination>& combinations, int runs) {
    std::vector<std::string> skipped;
    for (const Combination& combination : combinations) {
        const Behaviour& behaviour = *combination.behaviour;
        const Action action = combination.action->action;
        const std::string words = behaviour.name + ", " + combination.action->words;
        if (const std::optional<std::string> why = notPlayableHere(behaviour, action)) {
            skipped.push_back(words + ": " + *why);
            continue;
        }
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(words + " (\"" + behaviour.plan + "\"), run " + std::to_string(run));
            const int failuresBefore = failuresSoFar();
            playOnce(behaviour, action);
            if (failuresSoFar() != failuresBefore) break;
        }
    }
    for (const std::string& line : skipped) std::printf("left out: %s\n", line.c_str());
}

const Behaviour& behaviourNamed(const std::vector<Behaviour>& rows, std::string_view name) {
    const auto found = std::ranges::find_if(rows, [&](const Behaviour& row) { return row.name == name; });
    EXPECT_NE(found, rows.end()) << name;
    return found != rows.end() ? *found : rows.front();
}

const ActionRow& actionRow(Action action) {
    return *std::ranges::find_if(actions, [&](const ActionRow& row) { return row.action == action; });
}

// A handful of combinations that between them reach every promise: storms
// of lines paused and ended, crashes of each place before and after a
// pause, several at once, a strategy stuck for good, the platform's going.
TEST(HostileTest, RepresentativeCombinationsKeepEveryPromise) {
    const std::vector<Behaviour> rows = behaviours();
    const std::vector<Combination> combinations = {
        {&behaviourNamed(rows, "every storm at once"), &actionRow(Action::pauseAndResume)},
        {&behaviourNamed(rows, "every storm at once"), &actionRow(Action::pauseThenEnd)},
        {&behaviourNamed(rows, "a storm of lines from threads of its own"), &actionRow(Action::pauseThenGone)},
        {&behaviourNamed(rows, "threads that block every signal"), &actionRow(Action::endWhileThinking)},
        {&behaviourNamed(rows, "access on the turn thread, late"), &actionRow(Action::pauseAndResume)},
        {&behaviourNamed(rows, "divide on a thread of its own, early"), &actionRow(Action::playThrough)},
        {&behaviourNamed(rows, "throw on the turn thread, late"), &actionRow(Action::endWhileThinking)},
        {&behaviourNamed(rows, "the turn thread and three of its own crash at once, late"),
         &actionRow(Action::pauseAndResume)},
        {&behaviourNamed(rows, "stuck for good in a static initialiser"), &actionRow(Action::pauseThenEnd)},
        {&behaviourNamed(rows, "plays"), &actionRow(Action::endAtStart)},
    };
    playEach(combinations, 2);
}

// Every behaviour with every action of the platform, many times each: the
// long pass, run with ctest -L '^hostile$' (QK_HOSTILE_RUNS runs of each
// combination, or the build's QK_HOSTILE_RUNS setting).
TEST(HostileLongTest, EveryCombinationKeepsEveryPromise) {
    // QK_HOSTILE_RUNS, when the one who runs it sets it, else the build's setting.
    const char* runs = std::getenv("QK_HOSTILE_RUNS");
    if (runs == nullptr) runs = std::getenv("QK_HOSTILE_BUILD_RUNS");
    if (runs == nullptr) GTEST_SKIP() << "the long pass runs under ctest -L '^hostile$', which gives it its runs";
    const std::vector<Behaviour> rows = behaviours();
    // QK_HOSTILE_ONLY plays only the combinations whose words hold it.
    const char* only = std::getenv("QK_HOSTILE_ONLY");
    std::vector<Combination> combinations;
    for (const Behaviour& behaviour : rows) {
        for (const ActionRow& action : actions) {
            if (only == nullptr || (behaviour.name + ", " + action.words).find(only) != std::string::npos) {
                combinations.push_back({&behaviour, &action});
            }
        }
    }
    ASSERT_FALSE(combinations.empty()) << "QK_HOSTILE_ONLY=\"" << only << "\" is in no combination's words";
    playEach(combinations, std::max(1, std::atoi(runs)));
}

}  // namespace
}  // namespace qk::testing
