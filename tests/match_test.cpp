// The stand-in platform's verdicts: on the real client, and on clients that
// break the protocol on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/client_recording.h"
#include "client/team_settings.h"
#include "match/engine/client_output.h"
#include "match/figures/formatting.h"
#include "match/outputs/html_page.h"
#include "match/engine/match.h"
#include "match/options.h"
#include "match/figures/series.h"
#include "match/outputs/outputs.h"
#include "match/figures/program_build.h"
#include "match/recordings/recorded_match.h"
#include "match/engine/replay_folder.h"
#include "os/platform_side.h"
#include "protocol/channel_names.h"
#include "recording_files/recording_file.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/echo_policy.h"
#include "tests/support/recording_layout.h"
#include "tests/support/scoped.h"
#include "tests/support/second_user.h"
#include "tests/support/side_by_side.h"
#include "text/unicode.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/posix/posix_channels.h"
#endif

namespace qk::testing {
namespace {

// Starts the program with QK_RECORD (and QK_LOG, when a log is named) set for
// its start alone, so that the next client a test starts records nothing.
bool startRecorded(ScriptedPlatform& platform, std::u16string_view tag, const char* program,
                   const std::string& recording, const std::string& log = {}) {
    const ScopedVariable recordTo{"QK_RECORD", recording};
    std::optional<ScopedVariable> logTo;
    if (!log.empty()) logTo.emplace("QK_LOG", log);
    return startClient(platform, {uniqueArgument(tag)}, Serve::pipeAndBlock, program);
}

// A page's charts alone, their keys (each mark in small) and tables left out.
std::string chartsOf(const std::string& page) {
    std::string charts;
    for (std::size_t at = page.find("<svg class=\"chart\""); at != std::string::npos;
         at = page.find("<svg class=\"chart\"", at + 1)) {
        charts += page.substr(at, page.find("</svg>", at) - at);
    }
    return charts;
}

// How often `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

MatchOptions quickMatch(std::u16string_view tag) {
    MatchOptions options;
    options.session.client.arguments = {uniqueArgument(tag)};
    options.states = 400;
    options.pauseMilliseconds = 20;
    options.session.timeoutMilliseconds = hangBoundMilliseconds;
    return options;
}

// The same, played by the tests' strategy of the snapshot alone: the tests
// that replay a recording and expect every command to match play it, as the
// team's strategy may keep state or read the clock.
MatchOptions echoMatch(std::u16string_view tag) {
    MatchOptions options = quickMatch(tag);
    options.session.client.program = os::programPath("qk-echo-client");
    return options;
}

std::string allViolations(const MatchReport& report) {
    std::string text;
    for (const Violation& violation : report.violations) text += violation.what + "\n";
    return text;
}

#if !defined(_WIN32)
struct StandInRun {
    std::optional<int> status;  // none when it outlived the hang bound
    std::string output, errors;
};

// Runs qk-match with its standard output and error each in a file of its own,
// after the shell commands of the preamble.
StandInRun runStandIn(const std::string& arguments, const std::string& preamble = "") {
    const std::string base = "qk-test-stand-in-" + narrowOf(uniqueArgument(u""));
    const std::string command =
        preamble + "exec '" + os::programPath("qk-match") + "' " + arguments + " >" + base + ".out 2>" + base + ".err";
    const os::OwnedProcess shell{os::startProcess("sh", {{u"-c", utf8ToUtf16Escaped(command)}}).value};
    EXPECT_TRUE(shell);
    const auto end = os::waitProcess(shell.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
    const auto read = [](const std::string& path) {
        std::ifstream file{path};
        std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
        std::remove(path.c_str());
        return text;
    };
    StandInRun run{std::nullopt, read(base + ".out"), read(base + ".err")};
    if (end) run.status = end->exitStatus;
    return run;
}
#endif

// Nothing of a match may outlive it: no socket, no shared-memory object.
void expectNothingLeftBehind([[maybe_unused]] const MatchOptions& options) {
#if !defined(_WIN32)
    const std::u16string argument =
        options.session.client.arguments.empty() ? u"" : options.session.client.arguments[0];
    const auto socket = os::posix::socketPathFor(pipeNameFor(options.session.client.arguments.size(), argument));
    if (socket.ok()) {
        EXPECT_FALSE(std::filesystem::exists(socket.value)) << socket.value;
    }
    const std::string block{blockNameFor(utf16ToUtf8Escaped(argument).value_or(""))};
    if (!block.empty()) {
        EXPECT_FALSE(std::filesystem::exists("/dev/shm" + os::posix::sharedMemoryNameFor(block)));
    }
#endif
}

std::string textOf(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// An output is written beside its target and renamed into place; nothing of
// that may stay once the run is over, however it ended.
void expectNoPartialFileBeside(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::absolute(target).parent_path();
    const std::string name = fs::path{target}.filename().string();
    for (const auto& entry : fs::directory_iterator{folder}) {
        const std::string other = entry.path().filename().string();
        EXPECT_FALSE(other.starts_with(name + ".") && other.ends_with(".partial")) << other;
    }
}

void expectFitsEightyColumns(const std::string& summary) {
    std::size_t lineStart = 0;
    for (std::size_t end = summary.find('\n'); end != std::string::npos; end = summary.find('\n', lineStart)) {
        EXPECT_LE(end - lineStart, 80u) << summary.substr(lineStart, end - lineStart);
        lineStart = end + 1;
    }
}

TEST(MatchTest, RealClientPlaysACleanMatchWithAPauseOnSchedule) {
    MatchOptions options = quickMatch(u"clean");
    options.pauseAt = 100;
    options.pauseEvery = 100;
    const MatchReport report = runMatch(options);
    EXPECT_EQ(report.failure, "");
    EXPECT_EQ(allViolations(report), "");
    EXPECT_TRUE(report.registered);
    EXPECT_EQ(report.registration.teamName, team::teamName);
    EXPECT_EQ(report.registration.heroName2, team::heroName2);
    EXPECT_EQ(report.registration.passcodeLength, team::passcode.size());
    EXPECT_EQ(report.statesServed, 400);
    EXPECT_EQ(report.commands, 400);  // one command per state, none more
    EXPECT_GE(report.requests, 2 * 400);
    ASSERT_EQ(report.pauses.size(), 3u);  // at 100, 200 and 300
    for (const PauseReaction& pause : report.pauses) {
        EXPECT_TRUE(pause.tookHold()) << pause.state;
        EXPECT_TRUE(pause.resumedNanoseconds.has_value()) << pause.state;
    }
    ASSERT_TRUE(report.clientEnd.has_value());
    EXPECT_FALSE(report.clientEnd->crashed);
    EXPECT_EQ(report.clientEnd->exitStatus, 0);
    EXPECT_TRUE(report.endNanoseconds.has_value());
    EXPECT_TRUE(report.clientPeakMemoryEarly.has_value());
    EXPECT_TRUE(report.clientPeakMemoryAtEnd.has_value());
    EXPECT_EQ(matchExitStatus(report), 0);
    expectFitsEightyColumns(summaryText(options, report));
    expectNothingLeftBehind(options);
}

// A crashed run can leave a block behind with a letter still in it; the next
// match under that name must start on a fresh one.
TEST(MatchTest, AStaleBlockOfTheSameNameIsReplaced) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows removes a mapping with its last handle: nothing goes stale";
#else
    MatchOptions options = quickMatch(u"stale");
    options.pause = false;
    const os::BlockHandle stale = os::openBlock(narrowOf(options.session.client.arguments[0])).value;
    auto* view = static_cast<ControlBlock*>(os::mapBlock(stale).value);
    ASSERT_NE(view, nullptr);
    view->runState = endLetter;  // would end the client at once
    os::unmapBlock(view);
    const MatchReport report = runMatch(options);
    EXPECT_EQ(report.failure, "");
    EXPECT_EQ(allViolations(report), "");
    EXPECT_EQ(report.commands, options.states);
    os::closeBlock(stale);
    expectNothingLeftBehind(options);
#endif
}

TEST(MatchTest, CounterCanAdvanceAtARateInsteadOfEveryFewRequests) {
    MatchOptions options = quickMatch(u"rate");
    options.states = 100;
    options.statesPerSecond = 1000;
    options.pause = false;
    const MatchReport report = runMatch(options);
    EXPECT_EQ(allViolations(report), "");
    EXPECT_EQ(report.commands, report.statesServed);
    EXPECT_GT(report.requests, report.statesServed);  // the client asks far faster than 1000 a second
    EXPECT_EQ(matchExitStatus(report), 0);
}

TEST(MatchTest, EachWrongClientIsCaughtByName) {
#if defined(_WIN32)
    const std::string crash = "client crashed: 0xC0000005 access violation";
#else
    const std::string crash = "client crashed: SIGABRT";
#endif
    // This client never watches the block, so most cases wait this long for
    // their verdict or its end. A crash only bounds a hang: under Wine the
    // crashed client first runs the debugger, which takes a while.
    constexpr int verdictWait = 2000;
    struct Case {
        const char16_t* mode;
        std::string violation;
        std::optional<int> exitStatus;
        int timeoutMilliseconds = verdictWait;
    };
    const Case cases[] = {
        {u"no_registration", "client did not register: 0 of 244 bytes came", std::nullopt},
        {u"wrong_registration", "wrong registration", std::nullopt},
        {u"tag_without_record", "command tag without its record", std::nullopt},
        {u"unchanged_command", "command for the unchanged counter", std::nullopt},
        {u"no_command", "no command for the new counter", std::nullopt},
        {u"garbage", "byte 0x78 where a request or a command tag belongs", std::nullopt},
        {u"silent", "client stopped asking for states", std::nullopt},
        {u"dies_mid_match", "client exited with status 3 in the middle of the match", 3},
        {u"crash", crash, std::nullopt, hangBoundMilliseconds},
        {u"unread", "client did not read its snapshot for 2000 ms", std::nullopt},
        {u"flood", "client stopped asking for states for 2000 ms, though it sent other bytes", std::nullopt},
    };
    for (const Case& c : cases) {
        MatchOptions options = quickMatch(c.mode);
        options.session.client.program = os::programPath("qk-misbehaving-client");
        options.session.client.arguments = {std::u16string{c.mode} + u"." + uniqueArgument(u"m")};
        options.session.timeoutMilliseconds = c.timeoutMilliseconds;
        const MatchReport report = runMatch(options);
        EXPECT_EQ(report.failure, "") << narrowOf(c.mode);
        EXPECT_NE(allViolations(report).find(c.violation), std::string::npos) << narrowOf(c.mode) << " gave:\n"
                                                                              << allViolations(report);
        if (c.exitStatus) {
            ASSERT_TRUE(report.clientEnd.has_value());
            EXPECT_EQ(report.clientEnd->exitStatus, c.exitStatus);
        }
        EXPECT_EQ(matchExitStatus(report), 1);
        EXPECT_LE(report.violations.size(), violationsKept + 3);  // the rest only counted
        if (std::u16string_view{c.mode} == u"flood") {
            EXPECT_GT(report.violationsNotKept, 0);
        }
        expectNothingLeftBehind(options);
    }
}

// The figures the summary, the JSON and the page all show agree, for any
// match: each comes from one place.
void expectOutputsAgree(const MatchOptions& options, const MatchReport& report) {
    const std::string page = htmlReport(options, report);
    const std::string summary = summaryText(options, report);
    const auto json = nlohmann::json::parse(jsonText(options, report));
    const auto figure = [&page](const std::string& key) {
        const std::string marker = "data-" + key + "=\"";
        const std::size_t at = page.find(marker);
        if (at == std::string::npos) return std::string{"(not on the page)"};
        const std::size_t begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    };
    // The summary's line for a figure: its name in a column of 12, then the figure.
    const auto line = [&summary](const std::string& name, const std::string& value) {
        return summary.find(name + std::string(12 - name.size(), ' ') + value) != std::string::npos;
    };
    const std::string commands = std::to_string(json["commands"].get<std::int64_t>());
    EXPECT_EQ(figure("commands"), commands);
    EXPECT_TRUE(line("commands", commands + " ")) << summary;
    const std::int64_t violations = json["violationCount"].get<std::int64_t>();
    EXPECT_EQ(figure("violations"), std::to_string(violations));
    EXPECT_TRUE(line("violations", violations == 0 ? "none" : std::to_string(violations))) << summary;
    const std::size_t pauses = json["pauses"].get<std::size_t>();
    EXPECT_EQ(figure("pauses"), std::to_string(pauses));
    if (pauses > 0) {
        EXPECT_TRUE(line("pauses", std::to_string(pauses))) << summary;
    }
    EXPECT_EQ(figure("states-served").find(std::to_string(json["statesServed"].get<std::int64_t>()) + " of "), 0u);
    if (options.statesPerSecond > 0) {
        EXPECT_EQ(figure("late"), std::to_string(json["lateCommands"]["count"].get<std::int64_t>()));
        const std::int64_t neverSeen = json["statesNeverSeen"].get<std::int64_t>();
        if (neverSeen > 0) {
            EXPECT_EQ(figure("states-never-seen"), std::to_string(neverSeen));
            EXPECT_NE(summary.find(std::to_string(neverSeen) + " never"), std::string::npos) << summary;
        }
        if (const auto passed = json["statesPassedWhilePaused"].get<std::int64_t>(); passed > 0) {
            EXPECT_EQ(figure("states-passed-while-paused"), std::to_string(passed));
        }
    }
    if (!json["clientCrash"].is_null()) {
        // With the state it crashed on, as the violation that says so gives it.
        std::string state = "?";
        for (const auto& violation : json["violations"]) {
            if (violation["what"].get<std::string>().starts_with("client crashed")) {
                state = std::to_string(violation["state"].get<std::int64_t>());
            }
        }
        EXPECT_EQ(figure("end"), "crashed on state " + state + ": " + json["clientCrash"].get<std::string>());
    } else if (!json["clientExitStatus"].is_null()) {
        EXPECT_EQ(figure("end"), "exit status " + std::to_string(json["clientExitStatus"].get<int>()));
    }
}

// A client that has died can no longer be measured: no end reaction and no
// memory at the end, in the summary or the JSON, rather than zeros.
TEST(MatchTest, ACrashIsCalledACrashAndWhatWasNotMeasuredIsLeftOut) {
    MatchOptions options = quickMatch(u"crash");
    options.session.client.program = os::programPath("qk-misbehaving-client");
    options.session.client.arguments = {u"crash." + uniqueArgument(u"c")};
    const MatchReport report = runMatch(options);
    ASSERT_TRUE(report.clientEnd.has_value());
    EXPECT_TRUE(report.clientEnd->crashed);
    EXPECT_FALSE(report.endNanoseconds.has_value());
    EXPECT_FALSE(report.clientPeakMemoryAtEnd.has_value());
    const std::string summary = summaryText(options, report);
    EXPECT_NE(summary.find("the client had already crashed: " + os::crashName(report.clientEnd->crashCode)),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("at the end"), std::string::npos) << summary;
    expectFitsEightyColumns(summary);
    const auto json = nlohmann::json::parse(jsonText(options, report));
    EXPECT_TRUE(json["endMilliseconds"].is_null());
    EXPECT_TRUE(json["clientExitStatus"].is_null());
    EXPECT_TRUE(json["clientPeakMemoryAtEndBytes"].is_null());
    EXPECT_EQ(json["clientCrash"], os::crashName(report.clientEnd->crashCode));
    // The pause set half way, which the crash came before, is named.
    EXPECT_NE(summary.find("none: the first was set for state 200, which the match never came to"), std::string::npos)
        << summary;
    EXPECT_EQ(json["pauseBeyondEnd"], 200);
    expectOutputsAgree(options, report);

    // Under a rate, what was played is measured: the states never seen up to
    // the crash are counted, in the summary and the JSON.
    MatchOptions paced = options;
    paced.statesPerSecond = 1000;
    paced.session.client.arguments = {u"crash." + uniqueArgument(u"c")};
    const MatchReport crashedPaced = runMatch(paced);
    ASSERT_TRUE(crashedPaced.statesNeverSeen.has_value()) << summaryText(paced, crashedPaced);
    EXPECT_GE(*crashedPaced.statesNeverSeen, 0);
    EXPECT_NE(summaryText(paced, crashedPaced).find(std::to_string(*crashedPaced.statesNeverSeen) + " never seen"),
              std::string::npos)
        << summaryText(paced, crashedPaced);
    EXPECT_EQ(nlohmann::json::parse(jsonText(paced, crashedPaced))["statesNeverSeen"], *crashedPaced.statesNeverSeen);
    expectOutputsAgree(paced, crashedPaced);
}

// A pause is reported as it happened: one the client ignored (it does not
// watch the block, so it keeps asking for the state held at the pause) has
// no stop or resume figure and is a violation, and one set past the last
// state is named. A deaf client that the system happens not to run for a
// while after 'S' looks quiet, so the pause is judged through its whole hold,
// held long here: the deaf client talks during it however busy the machine.
TEST(MatchTest, APauseThatNeverHappenedIsNotReportedAsAFastOne) {
    MatchOptions unreached = quickMatch(u"deaf");
    unreached.session.client.program = os::programPath("qk-misbehaving-client");
    unreached.session.client.arguments = {u"deaf." + uniqueArgument(u"d")};
    unreached.pauseAt = 100;
    unreached.pauseMilliseconds = hangBoundMilliseconds;
    unreached.session.timeoutMilliseconds = 2000;  // it does not obey 'E' either: it is killed after this
    const MatchReport deaf = runMatch(unreached);
    ASSERT_EQ(deaf.pauses.size(), 1u);
    EXPECT_EQ(deaf.pauses[0].state, 100);
    EXPECT_TRUE(deaf.pauses[0].ignored);
    EXPECT_FALSE(deaf.pauses[0].stoppedNanoseconds.has_value());
    EXPECT_FALSE(deaf.pauses[0].resumedNanoseconds.has_value());
    EXPECT_FALSE(deaf.pauses[0].quietFromLetter);
    const std::string summary = summaryText(unreached, deaf);
    EXPECT_NE(summary.find("the pause at state 100 never took hold: the client kept asking"), std::string::npos)
        << summary;
    EXPECT_NE(allViolations(deaf).find("after 'S': it was not paused"), std::string::npos) << allViolations(deaf);
    EXPECT_LT(deaf.seconds * 1000, hangBoundMilliseconds) << "the hold went on although the client talked";
    EXPECT_EQ(matchExitStatus(deaf), 1);
    EXPECT_EQ(summary.find("traffic stopped"), std::string::npos) << summary;
    EXPECT_NE(summary.find("it was killed"), std::string::npos) << summary;
    const auto json = nlohmann::json::parse(jsonText(unreached, deaf));
    EXPECT_TRUE(json["pauseStopMicroseconds"].is_null());
    EXPECT_TRUE(json["pauseDetails"][0]["stopMicroseconds"].is_null());

    MatchOptions pastTheEnd = quickMatch(u"late");
    pastTheEnd.pauseAt = 5000;
    const MatchReport late = runMatch(pastTheEnd);
    EXPECT_TRUE(late.pauses.empty());
    EXPECT_EQ(late.pauseBeyondEnd, 5000);
    EXPECT_NE(summaryText(pastTheEnd, late).find("the first was set for state 5000"), std::string::npos);
    EXPECT_EQ(matchExitStatus(late), 0);
}

// A client that sent nothing at all after 'S' was held, but how soon it
// obeyed was never measured: no output shows that as zero, nor puts it into
// the spread of the measured ones.
TEST(MatchTest, APauseQuietFromItsLetterIsNeverShownAsObeyedInNoTime) {
    MatchOptions options = quickMatch(u"quiet");
    MatchReport report;
    report.registered = true;
    report.statesServed = report.commands = 400;
    report.clientEnd = os::ProcessEnd{};
    report.pauses = {
        {.state = 100, .stoppedNanoseconds = 2'000'000, .resumedNanoseconds = 1'000'000},
        {.state = 200, .stoppedNanoseconds = {}, .resumedNanoseconds = 1'000'000, .quietFromLetter = true}};
    const std::string summary = summaryText(options, report);
    EXPECT_NE(summary.find("traffic stopped a median 2.000 ms after 'S'"), std::string::npos) << summary;
    EXPECT_NE(summary.find("1 of them quiet from 'S' on: how soon it obeyed is not measured"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("never took hold"), std::string::npos) << summary;
    const auto json = nlohmann::json::parse(jsonText(options, report));
    EXPECT_EQ(json["pauseStopMicroseconds"]["median"], 2000.0);
    EXPECT_TRUE(json["pauseDetails"][1]["stopMicroseconds"].is_null());
    EXPECT_EQ(json["pauseDetails"][1]["quietFromLetter"], true);
    const std::string page = htmlReport(options, report);
    const std::size_t row = page.find("<tr><td class=\"whole\">200</td>");
    ASSERT_NE(row, std::string::npos);
    EXPECT_LT(page.find("<td>quiet from 'S' on</td>", row), page.find("</tr>", row));
    EXPECT_EQ(page.find("0.000"), std::string::npos);
}

// Two platforms on one launch argument: the second finds the control block
// held, says so before it starts a client, and leaves the first's block as
// it was; once the first has let it go, the name is free again.
TEST(MatchTest, AControlBlockAnotherPlatformHoldsIsNamedAsSuch) {
    const std::u16string argument = uniqueArgument(u"held");
    const std::string blockName{blockNameFor(narrowOf(argument))};
    const os::Result<os::BlockHandle> held = os::createFreshBlock(blockName);
    ASSERT_TRUE(held.ok()) << os::errorText(held.error);
    os::OwnedBlock holder{held.value};
    const os::Result<void*> view = os::mapBlock(held.value);
    ASSERT_TRUE(view.ok()) << os::errorText(view.error);
    os::OwnedView holderView{view.value};
    static_cast<ControlBlock*>(view.value)->runState = pauseLetter;  // what the first platform wrote

    const os::Result<os::BlockHandle> second = os::createFreshBlock(blockName);
    EXPECT_FALSE(second.ok());
    EXPECT_TRUE(os::isHeldElsewhere(second.error)) << os::errorText(second.error);
    if (second.ok()) os::closeBlock(second.value);
    MatchOptions options = quickMatch(u"held");
    options.session.client.program = "no-such-client-program";  // refused before it would start
    options.session.client.arguments = {argument};
    const MatchReport refused = runMatch(options);
    EXPECT_NE(refused.failure.find("another platform holds the control block \"" + blockName + "\""), std::string::npos)
        << refused.failure;
    EXPECT_EQ(matchExitStatus(refused), 2);
    // A client still meets the first platform's block.
    const os::Result<os::BlockHandle> opened = os::openBlock(blockName);
    ASSERT_TRUE(opened.ok()) << os::errorText(opened.error);
    os::OwnedBlock client{opened.value};
    const os::Result<void*> clientView = os::mapBlock(opened.value);
    ASSERT_TRUE(clientView.ok()) << os::errorText(clientView.error);
    os::OwnedView clientViewOwned{clientView.value};
    const os::Result<std::uint8_t> letter =
        os::readBlockByte(opened.value, clientView.value, offsetof(ControlBlock, runState));
    ASSERT_TRUE(letter.ok());
    EXPECT_EQ(letter.value, pauseLetter);
    clientViewOwned.reset();
    client.reset();

    holderView.reset();
    holder.reset();
    const MatchReport after = runMatch(options);
    EXPECT_EQ(after.failure.find("another platform holds"), std::string::npos) << after.failure;
    EXPECT_NE(after.failure.find("cannot start the client"), std::string::npos) << after.failure;
}

#if !defined(_WIN32)
// "of user NAME (uid N)", as the stand-in says whose an object is.
std::string ownerWords(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return "of user " + std::string{entry != nullptr ? entry->pw_name : "?"} + " (uid " + std::to_string(uid) + ")";
}
#endif

// Something planted where a match's control block is to be named (a FIFO,
// whose opening would wait for ever, a link, a folder) is neither opened
// through, waited on nor removed: the stand-in refuses at once, before any
// client starts, saying what stands there and whose it is.
TEST(MatchTest, AnObjectPlantedAtTheBlocksNameIsRefusedAtOnceSayingWhatAndWhose) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names its blocks in a namespace of its own";
#else
    namespace fs = std::filesystem;
    const ScopedFile leadsTo{"qk-test-leads-to-" + narrowOf(uniqueArgument(u""))};
    std::ofstream{leadsTo.path()} << "a file of the team's\n";
    struct Case {
        const char* kind;
        int (*plant)(const char* path, const char* leadsTo);
    };
    const Case cases[] = {
        {"a FIFO", [](const char* path, const char*) { return mkfifo(path, 0600); }},
        {"a symbolic link", [](const char* path, const char* to) { return symlink(to, path); }},
        {"a folder", [](const char* path, const char*) { return mkdir(path, 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string argument = narrowOf(uniqueArgument(u"planted"));
        const std::string place = "/dev/shm" + os::posix::sharedMemoryNameFor(argument);
        const ScopedFile planted{place};
        ASSERT_EQ(c.plant(place.c_str(), fs::absolute(leadsTo.path()).c_str()), 0) << std::strerror(errno);
        const StandInRun run = runStandIn("--no-progress --states 20 --argument " + argument);
        EXPECT_EQ(run.status, 2) << run.errors;
        EXPECT_NE(run.errors.find("cannot create the control block \"" + argument + "\": its name is taken: " + place +
                                  " is " + c.kind + " " + ownerWords(geteuid())),
                  std::string::npos)
            << run.errors;
        EXPECT_TRUE(fs::exists(fs::symlink_status(place)));
    }
    EXPECT_EQ(textOf(leadsTo.path()), "a file of the team's\n");
#endif
}

// Another user's object at a match's names is never used or removed, and the
// refusal names its owner: their object where the block is to be named, and
// a folder of another user's (root's, here) where a user's pipes belong.
TEST(MatchTest, AnotherUsersObjectAtAMatchsNamesIsRefusedNamingItsOwner) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX owners";
#else
    namespace fs = std::filesystem;
    const SecondUser other;
    if (!other) GTEST_SKIP() << other.whyNone();
    const std::string argument = narrowOf(uniqueArgument(u"theirs"));
    const std::string place = "/dev/shm" + os::posix::sharedMemoryNameFor(argument);
    const ScopedFile planted{place};
    std::ofstream{place} << "theirs";
    ASSERT_EQ(chown(place.c_str(), other.uid(), other.gid()), 0);
    const StandInRun run = runStandIn("--no-progress --states 20 --argument " + argument);
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_NE(run.errors.find(place + " is a file " + ownerWords(other.uid())), std::string::npos) << run.errors;
    EXPECT_EQ(textOf(place), "theirs");

    // The folder of the second user's pipes, made first by root.
    const std::string pipes = "/tmp/qk-" + std::to_string(other.uid());
    const ScopedFolder taken{pipes};
    const ScopedFolder theirs{"qk-test-theirs-" + narrowOf(uniqueArgument(u""))};
    ASSERT_EQ(chown(theirs.path().c_str(), other.uid(), other.gid()), 0);
    const std::string out = (theirs.path() / "out").string();
    const std::string theirArgument = narrowOf(uniqueArgument(u"pipes"));
    EXPECT_EQ(other.run("exec '" + os::programPath("qk-match") + "' --no-progress --states 20 --argument " +
                        theirArgument + " >" + out + " 2>&1"),
              2);
    const std::string said = textOf(out);
    EXPECT_NE(said.find("cannot create the pipe \\\\.\\pipe\\QK14" + theirArgument + "\\: "), std::string::npos)
        << said;
    EXPECT_NE(said.find(pipes + " is a folder " + ownerWords(0)), std::string::npos) << said;
    EXPECT_TRUE(fs::is_directory(pipes));
#endif
}

// A launch argument is the team's text: wherever the stand-in shows it, a
// control character in it is escaped, so that it can neither move the
// cursor nor forge a line; so is the client program's name.
TEST(MatchTest, ALaunchArgumentsControlCharactersAreShownEscaped) {
    const std::u16string mark = u"\x1B[2J\r\n";  // clears the screen, then a line of its own
    const std::string shownMark = "\\x1B[2J\\x0D\\x0A";
    const std::u16string heldTag = uniqueArgument(u"esc");
    const std::u16string heldArgument = heldTag + mark;
    const std::string heldBlock = *utf16ToUtf8Strict(heldArgument);
    const os::Result<os::BlockHandle> held = os::createFreshBlock(heldBlock);
    ASSERT_TRUE(held.ok()) << os::errorText(held.error);
    const os::OwnedBlock holder{held.value};
    const std::u16string longArgument = uniqueArgument(u"esc") + mark + u"-" + std::u16string(300, u'x');
    struct Case {
        std::string program;
        std::u16string argument;
        std::string said;
    };
    const Case cases[] = {
        {"no-such-client-program", heldArgument,
         "another platform holds the control block \"" + narrowOf(heldTag) + shownMark + "\""},
        {"no-such-client-program", longArgument,
         "cannot create the pipe \\\\.\\pipe\\QK14" + narrowOf(longArgument.substr(0, longArgument.find(u'\x1B'))) +
             shownMark + "-xxx"},
        {"no-such-client" + narrowOf(mark), uniqueArgument(u"esc"),
         "cannot start the client no-such-client" + shownMark + ": "},
    };
    for (const Case& c : cases) {
        MatchOptions options = quickMatch(u"esc");
        options.session.client.program = c.program;
        options.session.client.arguments = {c.argument};
        const MatchReport report = runMatch(options);
        EXPECT_NE(report.failure.find(c.said), std::string::npos) << report.failure;
        EXPECT_EQ(report.failure.find_first_of("\x1B\r\n"), std::string::npos) << report.failure;
        EXPECT_EQ(matchExitStatus(report), 2);
    }
}

// A launch argument of up to 85 characters of any script, whose encoded
// names are too long for a socket address or a shared-memory name, names
// both channels on Linux all the same: the match plays whole and leaves
// nothing behind.
TEST(MatchTest, ALaunchArgumentOf85CharactersOfAnyScriptPlays) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names a block in its locale's code page, which holds few of these characters";
#else
    for (const char16_t* character : {u"\u4E2D", u"\U0001F989", u"\u0416", u"\u05D0"}) {
        std::u16string argument = uniqueArgument(u"s");  // apart from every other run's
        const std::size_t ownLength = argument.size();
        while (argument.size() < ownLength + (85 - ownLength) * std::char_traits<char16_t>::length(character)) {
            argument += character;
        }
        SCOPED_TRACE(narrowOf(argument));
        MatchOptions options = quickMatch(u"script");
        options.session.client.arguments = {argument};
        options.states = 100;
        const MatchReport report = runMatch(options);
        EXPECT_EQ(report.failure, "");
        EXPECT_EQ(allViolations(report), "");
        EXPECT_EQ(matchExitStatus(report), 0);
        expectNothingLeftBehind(options);
    }
#endif
}

// The client's lines pass through a file in the folder for temporary files,
// which other users share as /tmp is: it is made anew under a name nobody
// can guess, readable by its owner alone, and removed once shown.
TEST(MatchTest, TheFileTheClientsLinesPassThroughIsItsOwnersAlone) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX modes and TMPDIR";
#else
    namespace fs = std::filesystem;
    const ScopedFolder temporary{"qk-test-tmp-" + narrowOf(uniqueArgument(u""))};
    chmod(temporary.path().c_str(), 01777);
    const ScopedVariable tmpdir{"TMPDIR", fs::absolute(temporary.path()).string()};
    ClientOutput first, second;
    ASSERT_EQ(makeClientOutputFile(first), "");
    ASSERT_EQ(makeClientOutputFile(second), "");
    EXPECT_NE(first.path, second.path);
    for (const ClientOutput* output : {&first, &second}) {
        const fs::path path = output->path;
        EXPECT_EQ(path.parent_path(), fs::absolute(temporary.path()));
        const std::string name = path.filename().string();
        ASSERT_TRUE(name.starts_with("qk-match-") && name.ends_with("-client-output.txt")) << name;
        const std::string random = name.substr(9, name.size() - 9 - 18);
        EXPECT_EQ(random.size(), 16u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    finishClientOutput(first);
    finishClientOutput(second);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
#endif
}

TEST(MatchTest, AMatchThatCannotBePlayedSaysWhyAndLeavesNothing) {
    struct Case {
        std::string program;
        std::u16string argument;
        std::string traceFile;
        std::string reason;
        int timeoutMilliseconds = hangBoundMilliseconds;  // only a client that never opens the pipe waits it out
    };
    // A name too long for the system says so and gives the limit, not whatever
    // an earlier call left behind. A program named without a folder is looked
    // for as a shell would: on PATH, or on Windows also beside qk-match.
#if defined(_WIN32)
    const std::u16string tooLong(1000, u'x');
    const std::string tooLongReason = os::errorText(os::Error{206}) + " (" + os::nameLimit(os::ChannelKind::block);
    const std::string bareProgram = "qk-misbehaving-client";
    const std::u16string bareArgument = u"exit_at_once." + uniqueArgument(u"bare");
    const std::string bareReason = "the client exited with status 4 before it opened the pipe";
#else
    const std::u16string tooLong = uniqueArgument(u"long") + std::u16string(300, u'x');  // past Windows' pipe names
    const std::string tooLongReason = "cannot create the pipe \\\\.\\pipe\\QK14" + narrowOf(tooLong) +
                                      "\\: " + os::errorText(os::Error{ENAMETOOLONG}) + " (" +
                                      os::nameLimit(os::ChannelKind::pipe);
    const std::string bareProgram = "true";
    const std::u16string bareArgument = uniqueArgument(u"bare");
    const std::string bareReason = "the client exited with status 0 before it opened the pipe";
#endif
    const Case cases[] = {
        {"no-such-client-program", uniqueArgument(u"missing"), "", "cannot start the client"},
        {os::programPath("qk-misbehaving-client"), u"exit_at_once." + uniqueArgument(u"x"), "",
         "the client exited with status 4 before it opened the pipe"},
        {"", tooLong, "", tooLongReason},
        {bareProgram, bareArgument, "", bareReason},
        // Refused before any client starts: the program named here does not even exist.
        {"no-such-client-program", uniqueArgument(u"trace"), "no-such-folder-qk/trace.txt",
         "cannot write the trace no-such-folder-qk/trace.txt: "},
        // Named with the one cause in a client's reach: its own setup opens the pipe before
        // the strategy's static initialisers, but not before one that orders itself first.
        {os::programPath("qk-misbehaving-client"), u"never_opens." + uniqueArgument(u"n"), "",
         "the client did not open the pipe within 300 ms; a static initialiser that runs long before the "
         "client's own setup",
         300},
    };
    for (const Case& c : cases) {
        MatchOptions options = quickMatch(u"fail");
        options.session.client.program = c.program;
        options.session.client.arguments = {c.argument};
        options.session.traceFile = c.traceFile;
        options.session.timeoutMilliseconds = c.timeoutMilliseconds;
        const MatchReport report = runMatch(options);
        EXPECT_NE(report.failure.find(c.reason), std::string::npos) << report.failure;
        EXPECT_EQ(matchExitStatus(report), 2);
        // A client that ends before it connects is noticed at once, not at the time-out.
        if (c.timeoutMilliseconds == hangBoundMilliseconds) {
            EXPECT_LT(report.seconds * 1000, options.session.timeoutMilliseconds / 2) << report.failure;
        }
        const auto json = nlohmann::json::parse(jsonText(options, report));
        EXPECT_EQ(json["failure"], report.failure);
        for (const char* figure :
             {"endMilliseconds", "commandLatencyMicroseconds", "clientPeakMemoryAtEndBytes", "requestsPerState"}) {
            EXPECT_TRUE(json[figure].is_null()) << figure << " was never measured";
        }
        // A client that exited before it connected: the JSON gives the status the failure names.
        const std::size_t named = report.failure.find("exited with status ");
        if (named != std::string::npos) {
            EXPECT_EQ(json["clientExitStatus"], std::stoi(report.failure.substr(named + 18))) << report.failure;
        } else {
            EXPECT_TRUE(json["clientExitStatus"].is_null()) << report.failure;
        }
        expectNothingLeftBehind(options);
    }
}

TEST(MatchTest, TraceShowsEveryMessageButNeverThePasscode) {
    MatchOptions options = quickMatch(u"trace");
    options.states = 5;
    options.requestsPerState = 3;
    options.pause = false;
    options.session.traceFile = "qk-test-trace-" + narrowOf(uniqueArgument(u"")) + ".txt";
    // A match that cannot be played leaves the trace that stood there; one
    // that is played replaces it whole.
    std::ofstream{options.session.traceFile, std::ios::binary} << "an earlier trace\n";
    MatchOptions unplayable = options;
    unplayable.session.client.program = "no-such-client-program";
    EXPECT_EQ(matchExitStatus(runMatch(unplayable)), 2);
    EXPECT_EQ(textOf(options.session.traceFile), "an earlier trace\n");
    const MatchReport report = runMatch(options);
    EXPECT_EQ(matchExitStatus(report), 0);
    const std::string trace = textOf(options.session.traceFile);
    expectNoPartialFileBeside(options.session.traceFile);
    std::remove(options.session.traceFile.c_str());
    EXPECT_EQ(trace.find("an earlier trace"), std::string::npos);
    auto count = [&](std::string_view what) {
        std::size_t found = 0;
        for (std::size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count("client> Hello"), 1u);
    EXPECT_EQ(count(" state=4 seed=1 heroes=("), 3u);  // each snapshot's body, decoded
    EXPECT_EQ(count("teamName=\"" + narrowOf(team::teamName) + "\""), 1u);
    EXPECT_EQ(count("<platform StateSnapshot counter="), 15u);
    EXPECT_EQ(count("client> CommandRecord kind="), 5u);
    EXPECT_EQ(count("runState='E'"), 1u);
    // The passcode is never shown, only its length.
    EXPECT_EQ(count("passcode=(" + std::to_string(team::passcode.size()) + " characters, not shown)"), 1u);
    EXPECT_EQ(count("passcode=\"" + narrowOf(team::passcode)), 0u);
}

std::int64_t statesIn(const std::vector<StateRun>& runs) {
    std::int64_t states = 0;
    for (const StateRun& run : runs) {
        EXPECT_LE(run.first, run.last);
        states += run.last - run.first + 1;
    }
    return states;
}

// The summary with each line's continuations joined to it: its words as one
// line each, wherever the 80 columns wrapped them.
std::string unwrapped(const std::string& summary) {
    std::string joined;
    for (std::size_t at = 0; at < summary.size(); ++at) {
        if (summary[at] == '\n' && summary.compare(at + 1, 12, std::string(12, ' ')) == 0) {
            joined += ' ';
            at += 12;
        } else {
            joined += summary[at];
        }
    }
    return joined;
}

// Under a rate, a strategy slower than the states' pace answers states that
// are gone by then (late) and never sees others (never seen); a budget names the
// slow commands as warnings, not violations. The sample keeps up with a slow
// enough rate.
TEST(MatchTest, LateCommandsStatesNeverSeenAndTheBudgetAreReported) {
    MatchOptions slowOptions = quickMatch(u"slow");
    slowOptions.session.client.program = os::programPath("qk-misbehaving-client");
    slowOptions.session.client.arguments = {u"slow." + uniqueArgument(u"s")};
    slowOptions.states = 30;
    slowOptions.statesPerSecond = 100;
    slowOptions.pause = false;
    slowOptions.budgetMicroseconds = 5000;
    slowOptions.session.timeoutMilliseconds = 2000;  // it does not obey 'E': it is killed after this
    const MatchReport slow = runMatch(slowOptions);
    EXPECT_GT(slow.late.count, 0);
    EXPECT_GT(slow.late.worstNanoseconds, 0);
    ASSERT_TRUE(slow.statesNeverSeen.has_value());
    EXPECT_GT(*slow.statesNeverSeen, 0);
    EXPECT_EQ(slow.statesServed + *slow.statesNeverSeen, slowOptions.states);
    EXPECT_EQ(statesIn(slow.neverSeenRuns), *slow.statesNeverSeen);  // no pause: every one is in a run
    EXPECT_EQ(slow.overBudget.count, slow.commands);                 // every one took 30 ms against 5 ms
    // Each named by its state, in the summary, the JSON and the page.
    EXPECT_EQ(slow.overBudgetStates, columnOf(slow.timedCommands, &TimedCommand::state));
    EXPECT_EQ(allViolations(slow).find("budget"), std::string::npos) << allViolations(slow);
    const std::string summary = summaryText(slowOptions, slow);
    EXPECT_NE(summary.find("came after their state was replaced (worst"), std::string::npos) << summary;
    EXPECT_NE(summary.find("commands slower (worst"), std::string::npos) << summary;
    ASSERT_FALSE(slow.overBudgetStates.empty());
    EXPECT_NE(unwrapped(summary).find("), at states " + std::to_string(slow.overBudgetStates[0]) + ", "),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("not a violation"), std::string::npos) << summary;
    const auto json = nlohmann::json::parse(jsonText(slowOptions, slow));
    EXPECT_EQ(json["lateCommands"]["count"], slow.late.count);
    EXPECT_EQ(json["statesNeverSeen"], *slow.statesNeverSeen);
    EXPECT_EQ(json["overBudget"]["states"], slow.overBudgetStates);
    EXPECT_EQ(json["overBudget"]["statesNotKept"], 0);
    EXPECT_NE(htmlReport(slowOptions, slow)
                  .find("<details><summary>states whose command was slower than the budget: " +
                        std::to_string(slow.overBudget.count) + "</summary>"),
              std::string::npos);

    MatchOptions sampleOptions = quickMatch(u"keepsup");
    sampleOptions.states = 20;
    sampleOptions.statesPerSecond = 10;  // 100 ms a state: far more than the sample needs
    sampleOptions.pause = false;
    const MatchReport sample = runMatch(sampleOptions);
    EXPECT_EQ(sample.late.count, 0);
    EXPECT_EQ(matchExitStatus(sample), 0) << allViolations(sample);
}

// Standard output carries the JSON alone, whatever the client prints; the
// client's lines reach standard error whole, each on its own line and
// escaped (tabs kept), never on the progress line; the progress line goes to
// standard error. A match and a replay at either pace handle them alike,
// and a run whose folder for them cannot be had is refused before any
// client starts.
TEST(MatchTest, TheClientsLinesComeThroughAloneAndEscapedInAMatchAndAReplay) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection this test uses is POSIX";
#else
    namespace fs = std::filesystem;
    const ScopedFolder made{"qk-test-client-lines-" + narrowOf(uniqueArgument(u""))};
    const fs::path& folder = made.path();
    struct Client {
        const char* name;
        std::string launch;  // the program and its arguments
        const char* shownLine;
        bool linePerState;  // else a line in all
    };
    const Client clients[] = {
        // The strategy logs a line for each state.
        {"logging", "'" + os::programPath("qk-logging-client") + "' " + narrowOf(uniqueArgument(u"log")), "turn ",
         true},
        {"chatty", "'" + os::programPath("qk-misbehaving-client") + "' chatty." + narrowOf(uniqueArgument(u"c")),
         "chatter on standard output \\x1B]0;owned\\x07 \\u009B2J \\uDCFF\tend\n", false},
    };
    for (const Client& client : clients) {
        const std::string recording = (folder / (std::string{client.name} + ".qk")).string();
        const std::string match = "--json --progress --no-pause --states 200 --timeout 2000 ";
        const struct {
            const char* run;
            std::string arguments;
        } runs[] = {
            {"match", match + "--record " + recording + " -- " + client.launch},
            {"replay at the asked pace", "--json --progress --replay " + recording + " -- " + client.launch},
            {"replay at the recorded pace",
             "--json --progress --pace recorded --replay " + recording + " -- " + client.launch},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string{client.name} + ", " + run.run);
            const StandInRun done = runStandIn(run.arguments);
            ASSERT_TRUE(done.status.has_value());
            nlohmann::json json;
            EXPECT_NO_THROW(json = nlohmann::json::parse(done.output)) << done.output.substr(0, 400);
            const std::string_view errors = done.errors;
            EXPECT_TRUE(errors.find("states 200/200") != std::string::npos ||
                        errors.find("commands match   \n") != std::string::npos)
                << errors.substr(0, 400);
            std::size_t lines = 0;
            for (std::size_t at = errors.find(client.shownLine); at != std::string::npos;
                 at = errors.find(client.shownLine, at + 1)) {
                ++lines;
                const bool ownLine = at == 0 || errors[at - 1] == '\n' || errors.substr(at - 4, 4) == "\r\x1b[K";
                EXPECT_TRUE(ownLine) << errors.substr(at < 60 ? 0 : at - 60, 80);
            }
            // At the recorded pace a busy machine may make the client miss states, and so their lines.
            const nlohmann::json& figures = json.is_array() && !json.empty() ? json[0] : json;
            const std::int64_t states = figures.value("statesServed", figures.value("statesReplayed", 0));
            EXPECT_GE(static_cast<std::int64_t>(lines), client.linePerState ? states / 2 : 1) << errors.substr(0, 2000);
            EXPECT_EQ(errors.find('\x07'), std::string::npos) << "a control byte reached the terminal raw";
        }
    }

    const StandInRun refused = runStandIn("--json --progress --states 20 -- '" + os::programPath("qk-logging-client") +
                                              "' " + narrowOf(uniqueArgument(u"tmp")),
                                          "TMPDIR='" + (folder / "no-such-folder").string() + "' ");
    EXPECT_EQ(refused.status, 2) << refused.errors;
    EXPECT_NE(refused.output.find("no folder for the client's output"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("\"registered\": false"), std::string::npos) << refused.output;
#endif
}

// Whatever the client prints costs the stand-in bounded time and memory
// while its lines come through beside the progress line: a line redrawn
// with '\r' and never ended, and 64 MiB with no line end at all, are shown
// in part and the rest counted; the match plays on as it would. How soon
// 64 MiB goes through on a busy machine is no part of it: the client has
// half the hang bound to register and each time to ask, so a stand-in that
// its printing held up fails on its own verdict, named. The '-' before the
// mode names no control block, so the stand-in ends this client, which never
// watches one, by closing the pipe instead of killing it after that bound.
TEST(MatchTest, AClientThatPrintsAnythingCannotHoldUpTheStandIn) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection this test uses is POSIX";
#else
    // What is left out is counted in one of two ways, depending on how far
    // behind the client's writing the stand-in's looks happen to fall.
    constexpr const char* lineCounted = "more bytes of that line left out]";
    constexpr const char* outputCounted = "bytes of the client's output left out: it writes faster than";
    struct Case {
        const char* mode;
        std::vector<const char*> errorsShowOneOf;
    };
    const Case cases[] = {{"endless_line", {lineCounted, outputCounted}}, {"torrent", {outputCounted}}};
    for (const Case& c : cases) {
        for (const char* progress : {"--progress", "--no-progress"}) {
            SCOPED_TRACE(std::string{c.mode} + " " + progress);
            const StandInRun run =
                runStandIn("--json --no-pause --states 2000 --timeout " + std::to_string(hangBoundMilliseconds / 2) +
                           " " + progress + " -- '" + os::programPath("qk-misbehaving-client") + "' -" + c.mode + "." +
                           narrowOf(uniqueArgument(u"p")));
            ASSERT_TRUE(run.status.has_value());
            nlohmann::json json;
            EXPECT_NO_THROW(json = nlohmann::json::parse(run.output)) << run.output.substr(0, 200);
            EXPECT_EQ(json["statesServed"], 2000);
            EXPECT_EQ(json["violations"], nlohmann::json::array()) << run.errors.substr(0, 2000);
            EXPECT_EQ(json["clientExitStatus"], 0);
            EXPECT_EQ(run.status, 0);
            if (std::string_view{progress} == "--progress") {
                EXPECT_TRUE(std::ranges::any_of(c.errorsShowOneOf, [&](const char* counted) {
                    return run.errors.find(counted) != std::string::npos;
                })) << run.errors.substr(0, 2000);
                EXPECT_LT(run.errors.size(), 4u << 20) << "the stand-in showed what it should have left out";
            }
        }
    }
#endif
}

// ---- Recordings and replays -------------------------------------------------

Recording readRecording(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    Recording recording;
    EXPECT_EQ(parseRecording(std::as_bytes(std::span{bytes}), recording), "") << path;
    return recording;
}

std::size_t countOf(const Recording& recording, EntryKind kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(recording.entries, [&](const RecordedEntry& entry) { return entry.kind == kind; }));
}

// A client's own recording of a paced match, with pauses and a strategy that
// now and then thinks 25 ms over a state, tells the pauses and the missed
// states as the stand-in's recording of the same match does: the client
// records the letters it obeyed, so a stall on a busy machine is no pause,
// and a snapshot asked for as 'S' came, read after 'R', does not end the
// pause early. Each pause the stand-in held, the client obeyed over the same
// states; a long think is never a pause; the states a think let pass are
// missed; and both sides count the same jumps and states never seen.
TEST(RecordingMatchTest, AClientsRecordingShowsThePausesAndMissedStatesTheStandInsDoes) {
    const ScopedFile platformFile{"qk-test-two-sides-platform-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    const ScopedFile clientFile{"qk-test-two-sides-client-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    MatchOptions options = echoMatch(u"twosides");
    options.states = 1000;
    options.statesPerSecond = 500;  // 2 ms a state: a think of 25 ms lets some 12 pass
    options.pauseAt = 250;
    options.pauseEvery = 300;
    options.session.recordFile = platformFile.path();
    constexpr std::int32_t thinkEvery = 100;
    const ScopedVariable think{"QK_TEST_THINK_EVERY", std::to_string(thinkEvery)};
    const ScopedVariable record{"QK_RECORD", clientFile.path()};
    const MatchReport report = runMatch(options);
    ASSERT_EQ(matchExitStatus(report), 0) << report.failure << allViolations(report);
    RecordedMatch platform, client;
    ASSERT_EQ(measureRecordingFile(platformFile.path(), platform), "");
    ASSERT_EQ(measureRecordingFile(clientFile.path(), client), "");

    std::string livedPauses;
    for (const RecordedPause& pause : client.pauses) {
        livedPauses += formatted(" %" PRId32 " to %" PRId32 " (%" PRId64 " us)", pause.counter,
                                 pause.resumedCounter.value_or(-1), pause.toMicroseconds - pause.fromMicroseconds);
    }
    ASSERT_EQ(platform.pauses.size(), 3u);
    EXPECT_EQ(client.pauses.size(), platform.pauses.size()) << "the client lived:" << livedPauses;
    for (const RecordedPause& held : platform.pauses) {
        const auto overState = [&](const RecordedPause& lived) {
            return lived.counter <= held.resumedCounter.value_or(held.counter) &&
                   lived.resumedCounter.value_or(lived.counter) >= held.counter && lived.byLetters &&
                   // at least half the hold, whatever a timer's tick takes off either side's wait
                   lived.toMicroseconds - lived.fromMicroseconds >= std::int64_t{options.pauseMilliseconds} * 500;
        };
        EXPECT_TRUE(std::ranges::any_of(client.pauses, overState))
            << "no pause lived over states " << held.counter << " to " << held.resumedCounter.value_or(-1)
            << "; the client lived:" << livedPauses;
        EXPECT_EQ(std::ranges::count(columnOf(platform.jumps, &RecordedJump::from), held.counter), 0) << held.counter;
    }
    std::size_t longThinks = 0;
    for (std::size_t i = 0; i < client.thinks.size(); ++i) {
        const std::int32_t thought = client.thinks[i].counter;
        // A sleep may end up to a timer's tick early: half of it still tells a think from an answer.
        if (thought % thinkEvery != 0 ||
            client.thinks[i].nanoseconds < std::int64_t{testing::longThinkMilliseconds} * 500'000) {
            continue;
        }
        ++longThinks;
        const std::int64_t from = client.thinks[i].snapshotAt / 1000, to = from + client.thinks[i].nanoseconds / 1000;
        for (const RecordedPause& pause : client.pauses) {
            EXPECT_FALSE(pause.fromMicroseconds < to && pause.toMicroseconds > from)
                << "the think over state " << thought << " taken for a pause; the client lived:" << livedPauses;
        }
        EXPECT_EQ(std::ranges::count(columnOf(platform.jumps, &RecordedJump::from), thought), 1) << thought;
    }
    EXPECT_GT(longThinks, 0u);
    if (client.statesMissing == 0) {
        EXPECT_EQ(client.statesNeverSeen, platform.statesNeverSeen);
        std::vector<std::int32_t> onOneSide;
        std::ranges::set_symmetric_difference(columnOf(client.jumps, &RecordedJump::from),
                                              columnOf(platform.jumps, &RecordedJump::from),
                                              std::back_inserter(onOneSide));
        std::string pauses;
        for (const RecordedPause& held : platform.pauses) {
            pauses += formatted(" %" PRId32 " to %" PRId32, held.counter, held.resumedCounter.value_or(-1));
        }
        EXPECT_EQ(onOneSide, std::vector<std::int32_t>{}) << "jumps after these states on one side only; the "
                                                             "stand-in held:"
                                                          << pauses << "; the client lived:" << livedPauses;
    }
}

// A match recorded by both sides replays against the same client with every
// command matching, and against a client with another strategy with the
// first difference named; a folder of recordings replays in one go.
TEST(RecordingMatchTest, ARecordedMatchReplaysAndAChangedStrategyIsNamed) {
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-recordings-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    const std::string platformFile = (folder / "platform.qk").string();
    const std::string clientFile = (folder / "client.qk").string();
    MatchOptions recorded = echoMatch(u"rec");
    recorded.states = 200;
    recorded.pauseAt = 100;
    recorded.session.recordFile = platformFile;
    setEnvironment("QK_RECORD", clientFile);
    const MatchReport report = runMatch(recorded);
    clearEnvironment("QK_RECORD");
    ASSERT_EQ(matchExitStatus(report), 0) << report.failure << allViolations(report);

    const Recording platformSide = readRecording(platformFile);
    EXPECT_EQ(platformSide.side, RecordingSide::platform);
    EXPECT_EQ(countOf(platformSide, EntryKind::command), 200u);
    EXPECT_EQ(countOf(platformSide, EntryKind::letter), 3u);  // 'S', 'R', 'E'
    const Recording clientSide = readRecording(clientFile);
    EXPECT_EQ(clientSide.side, RecordingSide::client);
    EXPECT_EQ(countOf(clientSide, EntryKind::command), 200u);
    EXPECT_EQ(countOf(clientSide, EntryKind::snapshot), countOf(platformSide, EntryKind::snapshot));

    // Both sides keep who registered, and when, but the passcode only as its length.
    const std::u16string_view code = team::passcode;
    const std::span<const std::byte> codeBytes = std::as_bytes(std::span{code.data(), code.size()});
    for (const std::string& file : {platformFile, clientFile}) {
        EXPECT_EQ(countOf(readRecording(file), EntryKind::registration), 1u) << file;
        RecordedMatch measured;
        ASSERT_EQ(measureRecordingFile(file, measured), "");
        ASSERT_TRUE(measured.registration.has_value()) << file;
        const Registration kept = registrationOf(*measured.registration);
        EXPECT_EQ(kept.teamName, report.registration.teamName);
        EXPECT_EQ(kept.heroName3, report.registration.heroName3);
        EXPECT_EQ(kept.userName, report.registration.userName);
        EXPECT_EQ(kept.passcodeLength, code.size());
        EXPECT_TRUE(utcDate(measured.startedUnixSeconds).has_value()) << measured.startedUnixSeconds;
        const std::string bytes = textOf(file);
        if (!code.empty()) {
            const std::span<const std::byte> held = std::as_bytes(std::span{bytes});
            EXPECT_TRUE(std::search(held.begin(), held.end(), codeBytes.begin(), codeBytes.end()) == held.end())
                << file << " holds the passcode";
        }
        const std::string page = recordingPage(file, measured, nullptr);
        EXPECT_NE(page.find("data-team=\"&quot;" + narrowOf(team::teamName) + "&quot;\""), std::string::npos);
        EXPECT_NE(page.find("data-date=\"" + *utcDate(measured.startedUnixSeconds) + "\""), std::string::npos);
    }

    // A replay records what it served, as a match does.
    SessionSettings recordedAgain = echoMatch(u"again").session;
    recordedAgain.recordFile = (folder / "again.qk").string();
    EXPECT_EQ(replayExitStatus(replayRecording(recordedAgain, platformFile)), 0);
    EXPECT_EQ(countOf(readRecording(recordedAgain.recordFile), EntryKind::command), 200u);
    fs::remove(recordedAgain.recordFile);

    for (const std::string& file : {platformFile, clientFile}) {
        const ReplayReport same = replayRecording(echoMatch(u"replay").session, file);
        EXPECT_EQ(replayExitStatus(same), 0) << replayLine(same);
        EXPECT_EQ(same.statesReplayed, 200);
        EXPECT_EQ(same.commandsMatching, 200);
        EXPECT_EQ(same.commandsCompared, 200);
    }

    MatchOptions changed = quickMatch(u"changed");
    changed.session.client.program = os::programPath("qk-logging-client");  // its commands are kind 7
    const ReplayReport differs = replayRecording(changed.session, platformFile);
    EXPECT_EQ(replayExitStatus(differs), 1) << replayLine(differs);
    // Every command differs: each is counted and its state kept, the first few said in words.
    EXPECT_EQ(differs.differingStates.size(), 200u);
    EXPECT_EQ(differs.commandsCompared - differs.commandsMatching, 200);
    EXPECT_TRUE(std::ranges::is_sorted(differs.differingStates));
    ASSERT_EQ(differs.differences.size(), differencesInWords);
    for (std::size_t i = 0; i < differencesInWords; ++i) {
        EXPECT_EQ(differs.differences[i].counter, differs.differingStates[i]);
        const CommandDifference& difference = differs.differences[i].difference;
        ASSERT_FALSE(difference.offsets.empty());
        EXPECT_EQ(difference.offsets[0], 0u);  // the kind
        EXPECT_NE(difference.what.find("kind 7 instead of"), std::string::npos);
    }
    EXPECT_EQ(differs.differences[0].snapshotServed, 1);  // the first state's first snapshot
    const std::string line = replayLine(differs);
    EXPECT_NE(line.find("200 commands differ, first difference at state " +
                        std::to_string(differs.differences[0].counter) + " (snapshot 1 served)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; differing too at states " + std::to_string(differs.differingStates[1]) + ", " +
                        std::to_string(differs.differingStates[2]) + ", " + std::to_string(differs.differingStates[3]) +
                        ", " + std::to_string(differs.differingStates[4]) + " and 195 more"),
              std::string::npos)
        << line;
    const nlohmann::json json = nlohmann::json::parse(replayJsonText({differs}));
    EXPECT_EQ(json[0]["commandsDiffering"], 200);
    EXPECT_EQ(json[0]["differingStates"].size(), 200u);
    EXPECT_EQ(json[0]["differences"].size(), differencesInWords);
    RecordedMatch measured;
    ASSERT_EQ(measureRecordingFile(platformFile, measured), "");
    const std::string page = recordingPage(platformFile, measured, &differs);
    EXPECT_NE(page.find("data-replay-differing=\"200\""), std::string::npos);
    // Each a triangle, the first on their own and the rest in one path.
    const std::size_t marks = occurrences(chartsOf(page), "h10l-5");
    EXPECT_TRUE(marks > 0 && marks % 200 == 0) << marks << " marks: each chart marks every differing state";

    // The control block is named from the argument up to its first '-': the
    // replays side by side must not share one whatever the argument holds.
    for (const std::u16string& argument : {uniqueArgument(u"folder"), uniqueArgument(u"folder") + u"-team-x"}) {
        MatchOptions replays = echoMatch(u"");
        replays.session.client.arguments = {argument};
        const std::vector<ReplayReport> all = replayFolder(replays.session, folder.string());
        ASSERT_EQ(all.size(), 2u);
        for (const ReplayReport& one : all)
            EXPECT_EQ(replayExitStatus(one), 0) << narrowOf(argument) << ": " << replayLine(one);
    }
    fs::remove_all(folder);
}

// Recordings the version 9 writers made, both sides of one match of ten
// states, replay into today's client as they did: every state served, every
// command the same.
TEST(RecordingMatchTest, RecordingsOfVersion9ReplayAsBefore) {
    for (const char* name : {"version9-platform.qk", "version9-client.qk"}) {
        const std::string file = std::string{QK_SOURCE_DIR} + "/tests/recordings/" + name;
        const ReplayReport report = replayRecording(echoMatch(u"version9").session, file);
        EXPECT_EQ(replayExitStatus(report), 0) << name << ": " << replayLine(report);
        EXPECT_EQ(report.statesReplayed, 10) << name;
        EXPECT_EQ(report.commandsCompared, 10) << name;
        EXPECT_EQ(report.commandsMatching, 10) << name;
    }
}

// Replays of a folder side by side each get a pipe and a control block no
// other replay's names, whatever the launch argument holds ('-' ends the
// block's part of it).
TEST(RecordingMatchTest, EachReplayOfAFolderHasChannelsOfItsOwn) {
    for (const std::u16string argument : {u"team", u"team-x", u"-lead", u"a-b-c", u""}) {
        SessionSettings settings;
        settings.client.arguments = {argument};
        std::set<std::u16string> pipes;
        std::set<std::string> blocks;
        constexpr std::size_t replays = 24;
        for (std::size_t index = 0; index < replays; ++index) {
            const std::u16string own = settingsForReplay(settings, index).client.arguments.at(0);
            pipes.insert(pipeNameFor(1, own));
            blocks.insert(std::string{blockNameFor(narrowOf(own))});
        }
        EXPECT_EQ(pipes.size(), replays) << narrowOf(argument);
        EXPECT_EQ(blocks.size(), replays) << narrowOf(argument);
    }
}

// A recording laid out entry by entry, as a test wants it, whatever the
// numbers: the bytes a hand-edited or damaged file could hold.
class HandMadeRecording {
public:
    explicit HandMadeRecording(RecordingSide side) {
        const RecordingHeader header = makeRecordingHeader(side, 0);
        append(bytesOf(header));
    }
    // A snapshot answered by the echo strategy's command `think` microseconds after it.
    HandMadeRecording& snapshot(std::int32_t counter, std::int64_t microseconds, bool answered = true,
                                std::int64_t think = 0) {
        last_.counter = counter;
        append(encodeEntry(buffer_, EntryKind::snapshot, microseconds, bytesOf(last_)));
        if (answered) {
            append(
                encodeEntry(buffer_, EntryKind::command, microseconds + think, bytesOf(testing::echoCommand(last_))));
        }
        return *this;
    }
    // A snapshot answered with a command the echo strategy never sends.
    HandMadeRecording& misanswered(std::int32_t counter, std::int64_t microseconds) {
        snapshot(counter, microseconds, false);
        CommandRecord other = testing::echoCommand(last_);
        other.kind += 1;
        append(encodeEntry(buffer_, EntryKind::command, microseconds, bytesOf(other)));
        return *this;
    }
    // A snapshot answered by the echo strategy's command with its first real
    // `units` representable values higher, as another C runtime may compute it.
    HandMadeRecording& nudged(std::int32_t counter, std::int64_t microseconds, int units) {
        snapshot(counter, microseconds, false);
        CommandRecord other = testing::echoCommand(last_);
        for (int unit = 0; unit < units; ++unit) other.firstReal = std::nextafter(other.firstReal, INFINITY);
        append(encodeEntry(buffer_, EntryKind::command, microseconds, bytesOf(other)));
        return *this;
    }
    HandMadeRecording& crash(std::int32_t counter, std::int64_t microseconds) {
        CrashRecord crash{
            CrashSource::signal, 11, counter, CrashedThread::turnThread, 0, CrashAddress::given, {}, {}, {}};
        append(encodeEntry(buffer_, EntryKind::crash, microseconds, bytesOf(crash)));
        return *this;
    }
    HandMadeRecording& repeats(std::uint32_t count, std::int64_t microseconds) {
        append(encodeRepeats(buffer_, count, microseconds));
        return *this;
    }
    HandMadeRecording& letter(std::uint8_t letter, std::int64_t microseconds) {
        append(encodeEntry(buffer_, EntryKind::letter, microseconds, {}, letter));
        return *this;
    }
    void writeTo(const std::string& path) const {
        std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes_.data()),
                                                    static_cast<std::streamsize>(bytes_.size()));
    }

private:
    void append(std::span<const std::byte> laid) { bytes_.insert(bytes_.end(), laid.begin(), laid.end()); }

    std::vector<std::byte> bytes_;
    std::array<std::byte, largestEntryBytes> buffer_{};
    StateSnapshot last_{};
};

// Each case of a table at both paces, the asked one first.
template <typename Case, std::size_t count>
std::vector<std::pair<Case&, ReplayPace>> casesAtBothPaces(Case (&cases)[count]) {
    std::vector<std::pair<Case&, ReplayPace>> both;
    for (Case& c : cases) {
        for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) both.emplace_back(c, pace);
    }
    return both;
}

// Every entry of a folder replayed is named: one that cannot be read as a
// recording (a link that loops, a link that leads nowhere, a folder, a pipe)
// as not replayed, with the reason, and the others are replayed as ever.
TEST(RecordingMatchTest, AFolderEntryThatCannotBeReadIsNamedWithItsReasonAndTheOthersAreReplayed) {
    namespace fs = std::filesystem;
    const ScopedFolder folder{"qk-test-entries-" + narrowOf(uniqueArgument(u""))};
    HandMadeRecording recording{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 5; ++counter) recording.snapshot(counter, counter * std::int64_t{1000});
    recording.writeTo((folder.path() / "a-good.qk").string());
    fs::create_directory(folder.path() / "sub");
    std::vector<std::pair<std::string, std::string>> unread = {{"sub", "not a regular file"}};
#if !defined(_WIN32)
    fs::create_symlink("loop-b.qk", folder.path() / "loop-a.qk");
    fs::create_symlink("loop-a.qk", folder.path() / "loop-b.qk");
    fs::create_symlink("nowhere.qk", folder.path() / "dangling.qk");
    ASSERT_EQ(mkfifo((folder.path() / "pipe.qk").c_str(), 0600), 0) << std::strerror(errno);
    unread.insert(unread.end(), {{"loop-a.qk", std::strerror(ELOOP)},
                                 {"loop-b.qk", std::strerror(ELOOP)},
                                 {"dangling.qk", std::strerror(ENOENT)},
                                 {"pipe.qk", "not a regular file"}});
#endif
    const std::vector<ReplayReport> reports = replayFolder(echoMatch(u"entries").session, folder.path().string());
    ASSERT_EQ(reports.size(), unread.size() + 1);
    int worst = 0;
    for (const ReplayReport& report : reports) {
        worst = std::max(worst, replayExitStatus(report));
        const std::string name = fs::path{report.recording}.filename().string();
        if (name == "a-good.qk") {
            EXPECT_EQ(report.failure, "");
            EXPECT_EQ(report.commandsMatching, 5) << replayLine(report);
            continue;
        }
        const auto said = std::ranges::find(unread, name, &std::pair<std::string, std::string>::first);
        ASSERT_NE(said, unread.end()) << name;
        const std::string line = replayLine(report);
        EXPECT_NE(line.find(name + ": not replayed: cannot read the recording "), std::string::npos) << line;
        EXPECT_NE(line.find(said->second), std::string::npos) << line;
    }
    EXPECT_EQ(worst, 2);
}

// An entry this user may not read is named with its reason, and the others
// are replayed. Root reads every file: there the stand-in runs as a second
// user, and the entry is root's own.
TEST(RecordingMatchTest, AFolderEntryThisUserMayNotReadIsNamedAndTheOthersAreReplayed) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX permissions";
#else
    namespace fs = std::filesystem;
    const ScopedFolder folder{"qk-test-unreadable-" + narrowOf(uniqueArgument(u""))};
    chmod(folder.path().c_str(), 0755);
    HandMadeRecording recording{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 5; ++counter) recording.snapshot(counter, counter * std::int64_t{1000});
    recording.writeTo((folder.path() / "readable.qk").string());
    recording.writeTo((folder.path() / "secret.qk").string());
    chmod((folder.path() / "readable.qk").c_str(), 0644);
    chmod((folder.path() / "secret.qk").c_str(), geteuid() == 0 ? 0600 : 0);
    const std::string replay = "--no-progress --replay " + folder.path().string() + " -- '" +
                               os::programPath("qk-echo-client") + "' " + narrowOf(uniqueArgument(u"unreadable"));
    std::string said;
    std::optional<int> status;
    if (geteuid() != 0) {
        const StandInRun run = runStandIn(replay);
        said = run.output + run.errors;
        status = run.status;
    } else {
        const SecondUser other;
        if (!other) GTEST_SKIP() << other.whyNone();
        const RemovedAtEnd theirPipes{"/tmp/qk-" + std::to_string(other.uid())};
        const ScopedFolder theirs{"qk-test-theirs-" + narrowOf(uniqueArgument(u""))};
        ASSERT_EQ(chown(theirs.path().c_str(), other.uid(), other.gid()), 0);
        const std::string out = (theirs.path() / "out").string();
        status = other.run("exec '" + os::programPath("qk-match") + "' " + replay + " >" + out + " 2>&1");
        said = textOf(out);
    }
    EXPECT_EQ(status, 2) << said;
    EXPECT_NE(said.find("secret.qk: not replayed: cannot read the recording " + folder.path().string() +
                        "/secret.qk: " + std::strerror(EACCES)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("readable.qk: 5 states, 5 of 5 commands match"), std::string::npos) << said;
#endif
}

// Whatever numbers a recording holds, its replay takes time bounded by its
// size, and its measuring (the page) computes every figure without overflow:
// the sanitizers' builds run this too.
TEST(RecordingMatchTest, EveryRecordingReplaysInBoundedTimeWhateverItsNumbersSay) {
    constexpr std::int32_t most32 = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t most64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least64 = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        HandMadeRecording recording;
        std::string lineShows;       // at the asked pace
        std::string pacedLineShows;  // at the recorded pace
    };
    HandMadeRecording hugeRepeats{RecordingSide::platform};
    hugeRepeats.snapshot(1, 10, false).repeats(0xFF000001u, 100).snapshot(1, 110).snapshot(2, 200);
    HandMadeRecording manyLetters{RecordingSide::platform};
    manyLetters.snapshot(1, 10);
    for (int i = 0; i < 2000; ++i) manyLetters.letter(resumeLetter, 20 + i);
    manyLetters.snapshot(2, 5000);
    // 1500 pauses, each of which costs what the client takes to obey it.
    HandMadeRecording lettersOnly{RecordingSide::platform};
    for (int i = 0; i < 3000; ++i) lettersOnly.letter(i % 2 == 0 ? pauseLetter : resumeLetter, i);
    // The sixth state ten years after the fifth.
    constexpr std::int64_t tenYears = std::int64_t{10} * 365 * 24 * 3600 * 1'000'000;
    HandMadeRecording farApart{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 7; ++counter) {
        farApart.snapshot(counter, counter * std::int64_t{1000} + (counter >= 6 ? tenYears : 0));
    }
    HandMadeRecording statesOnly{RecordingSide::client};
    for (std::int32_t counter = 1; counter <= 3000; ++counter)
        statesOnly.snapshot(counter, counter * std::int64_t{50}, false);
    HandMadeRecording afterTheEnd{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 10; ++counter) {
        afterTheEnd.snapshot(counter, counter * std::int64_t{100});
        if (counter == 5) afterTheEnd.letter(endLetter, 550);
    }
    HandMadeRecording extremes{RecordingSide::client};
    extremes.snapshot(most32 - 1, least64).snapshot(most32, most64).snapshot(-most32, least64);
    extremes.repeats(0xFFFFFFFFu, most64).snapshot(0, 0).repeats(7, least64).snapshot(most32, most64 / 2);
    const std::string notServed =
        "repeats were not served, more than the recording's times can hold or than 10000 for one entry (first at "
        "state 1)";
    Case cases[] = {
        {"huge repeats", hugeRepeats, notServed, notServed},
        {"2000 letters", manyLetters, "2 states, 2 of 2 commands match", "; at the recorded pace, "},
        {"letters only", lettersOnly, "0 states", "0 states"},
        {"states only", statesOnly, "3000 states", "; at the recorded pace, "},
        {"extreme values", extremes, "repeats were not served", "waits longer than the time-out cut to it"},
        {"states after 'E'", afterTheEnd,
         "5 states, 5 of 5 commands match; the recording goes on for 5 states after its 'E', which were not replayed",
         "the recording goes on for 5 states after its 'E', which were not replayed"},
        {"ten years apart", farApart, "7 states, 7 of 7 commands match",
         "1 wait longer than the time-out cut to it (315359995.001 s taken out)"},
    };
    const std::string path = "qk-test-hand-made-" + narrowOf(uniqueArgument(u"")) + ".qk";
    for (const auto& [c, pace] : casesAtBothPaces(cases)) {
        const bool paced = pace == ReplayPace::recorded;
        SCOPED_TRACE(std::string{c.name} + (paced ? ", at the recorded pace" : ", at the asked pace"));
        c.recording.writeTo(path);
        const std::int64_t startedAt = os::monotonicNanoseconds();
        // The bound is on what the replay itself costs: a client that does not
        // end when told (under ThreadSanitizer one parked by a pause that came
        // while it waited for a state can stall) is killed well inside it.
        SessionSettings settings = echoMatch(u"handmade").session;
        settings.timeoutMilliseconds = 5000;
        const ReplayReport report = replayRecording(settings, path, false, pace);
        const std::int64_t tookMilliseconds = (os::monotonicNanoseconds() - startedAt) / 1'000'000;
        EXPECT_LT(tookMilliseconds, hangBoundMilliseconds / 2);
        EXPECT_EQ(report.failure, "");
        EXPECT_NE(replayLine(report).find(paced ? c.pacedLineShows : c.lineShows), std::string::npos)
            << replayLine(report);
        const nlohmann::json json = nlohmann::json::parse(replayJsonText({report}));
        if (paced && std::string_view{c.name} == "ten years apart") {
            EXPECT_EQ(report.waitsCut, 1);
            EXPECT_EQ(json[0]["waitsCut"], 1);
            EXPECT_NEAR(json[0]["secondsCut"].get<double>(), tenYears / 1e6 - 5, 0.01);
        }
        if (report.statesAfterEnd > 0) {
            EXPECT_EQ(replayExitStatus(report), 1);
        }

        RecordedMatch measured;
        EXPECT_EQ(measureRecordingFile(path, measured), "");
        for (const RecordedPace& between : measured.paces) EXPECT_GE(between.nanoseconds, 0);
        for (const RecordedThink& think : measured.thinks) EXPECT_GE(think.nanoseconds, 0);
        EXPECT_GE(measured.statesNeverSeen, 0);
        const std::string page = recordingPage(path, measured, &report);
        EXPECT_NE(page.find("</html>"), std::string::npos);
        // A time past what can be counted is said to be, not shown as a number that looks measured.
        EXPECT_EQ(page.find("data-beyond-range=") != std::string::npos, std::string_view{c.name} == "extreme values");
    }
    std::remove(path.c_str());
}

// The page of a recorded match draws what the recording says, whatever the
// replay did: against a client that never connects, and with a fault after
// the last good entry (drawn up to it, and said so).
TEST(RecordingMatchTest, ThePageOfARecordedMatchDrawsTheRecordingWhateverTheReplayDid) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection and the client this test uses are POSIX";
#else
    const std::string base = "qk-test-drawn-" + narrowOf(uniqueArgument(u""));
    const std::string recording = base + ".qk", page = base + ".html";
    HandMadeRecording twenty{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 20; ++counter) twenty.snapshot(counter, counter * std::int64_t{1000});
    twenty.writeTo(recording);
    const StandInRun neverConnects =
        runStandIn("--no-progress --replay " + recording + " --report " + page + " -- true " +
                   narrowOf(uniqueArgument(u"never")));  // an argument of its own: no other client's pipe
    EXPECT_EQ(neverConnects.status, 2);
    std::string drawn = textOf(page);
    EXPECT_NE(drawn.find("data-side=\"the platform\""), std::string::npos);
    EXPECT_NE(drawn.find("data-states=\"20\""), std::string::npos);
    EXPECT_NE(drawn.find("data-replay-states=\"0\""), std::string::npos);

    std::ofstream{recording, std::ios::binary | std::ios::app} << std::string(sizeof(RecordingEntry), '\xEE');
    const StandInRun faulty = runStandIn("--no-progress --replay " + recording + " --report " + page);
    EXPECT_EQ(faulty.status, 2) << faulty.output;
    drawn = textOf(page);
    EXPECT_NE(drawn.find("data-states=\"20\""), std::string::npos);
    EXPECT_NE(drawn.find("data-unread-from=\""), std::string::npos);
    EXPECT_NE(drawn.find("data-replay-states=\"20\""), std::string::npos);
    std::remove(recording.c_str());
    std::remove(page.c_str());
#endif
}

// At the recorded pace each state is served from the time the recording
// says it came, and a pause's letters go out at theirs: the replay cannot end
// before the last state is due. A strategy slower than that pace answers
// late and misses states, said as a match under a rate says it.
TEST(RecordingMatchTest, AtTheRecordedPaceStatesComeWhenTheRecordingSaysAndASlowStrategyIsLate) {
    constexpr std::int32_t states = 40;
    constexpr std::int64_t spacingMicroseconds = 25'000;
    HandMadeRecording paced{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= states; ++counter) {
        const std::int64_t at = counter * spacingMicroseconds;
        paced.snapshot(counter, at);
        if (counter == 20) paced.letter(pauseLetter, at + 1000).letter(resumeLetter, at + 201'000);
    }
    const std::string path = "qk-test-paced-" + narrowOf(uniqueArgument(u"")) + ".qk";
    paced.writeTo(path);

    const std::int64_t startedAt = os::monotonicNanoseconds();
    const ReplayReport report = replayRecording(echoMatch(u"atpace").session, path, false, ReplayPace::recorded);
    const std::int64_t tookMicroseconds = (os::monotonicNanoseconds() - startedAt) / 1000;
    EXPECT_GE(tookMicroseconds, (states - 1) * spacingMicroseconds) << "states served before their time";
    EXPECT_EQ(replayExitStatus(report), 0) << replayLine(report);
    EXPECT_TRUE(report.violations.empty()) << replayLine(report);  // quiet while held by 'S' is no violation
    // States go on coming while the client is held, as the platform's do: those are never seen, and so
    // is one the client does not ask for while it is current (on a busy machine).
    EXPECT_EQ(report.statesReplayed + report.statesNeverSeen, states) << replayLine(report);
    EXPECT_EQ(report.commandsMatching, report.commandsCompared);
    EXPECT_NE(replayLine(report).find("; at the recorded pace, "), std::string::npos) << replayLine(report);

    // This client thinks 30 ms over each new state, and the states here last 25 ms.
    SessionSettings slow = quickMatch(u"slowpace").session;
    slow.client.program = os::programPath("qk-misbehaving-client");
    slow.client.arguments = {u"slow." + uniqueArgument(u"s")};
    slow.timeoutMilliseconds = 1000;  // it never watches the block, so it is killed at the end
    const ReplayReport late = replayRecording(slow, path, false, ReplayPace::recorded);
    EXPECT_GT(late.late.count, 0) << replayLine(late);
    EXPECT_GE(late.late.worstNanoseconds, 5'000'000) << replayLine(late);  // 30 ms thought, 25 ms a state
    EXPECT_GT(late.statesNeverSeen, 0) << replayLine(late);
    const nlohmann::json json = nlohmann::json::parse(replayJsonText({late}));
    EXPECT_EQ(json[0]["pace"], "recorded");
    EXPECT_EQ(json[0]["lateCommands"]["count"], late.late.count);
    EXPECT_EQ(json[0]["statesNeverSeen"], late.statesNeverSeen);
    // Which commands were late and which states went unseen, for the replay's own chart; and its
    // think times, each the strategy's 30 ms sleep, which a system's timer may end up to a tick (15.6 ms
    // on Windows) early, and so far above the microseconds of a strategy that answers at once.
    EXPECT_EQ(late.lateStates.size(), static_cast<std::size_t>(late.late.count));
    std::int64_t inRuns = 0;
    for (const auto& [first, last] : late.neverSeenRuns) inRuns += last - first + 1;
    EXPECT_EQ(inRuns, late.statesNeverSeen);
    ASSERT_FALSE(late.thinks.empty());
    EXPECT_GE(std::ranges::min(columnOf(late.thinks, &ReplayedThink::nanoseconds)), 14'000'000);
    RecordedMatch measured;
    ASSERT_EQ(measureRecordingFile(path, measured), "");
    const std::string page = recordingPage(path, measured, &late);
    EXPECT_NE(page.find("data-replay-late=\"" + std::to_string(late.late.count) + "\""), std::string::npos);
    EXPECT_NE(page.find("data-replay-never-seen=\"" + std::to_string(late.statesNeverSeen) + "\""), std::string::npos);
    EXPECT_NE(page.find("data-replay-think-median-change=\"slower"), std::string::npos);
    EXPECT_NE(page.find("<h2>Think time by state, replayed</h2>"), std::string::npos);
    std::remove(path.c_str());
}

// A replay times the strategy it replays into: each state's think, from the
// snapshot's serving to its command, set against the recording's. Here the
// recorded strategy thought a second over each state, and the echo
// strategy answers at once.
TEST(RecordingMatchTest, AReplayTimesItsOwnStrategyAgainstTheRecordings) {
    constexpr std::int32_t states = 30;
    HandMadeRecording recording{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= states; ++counter) {
        recording.snapshot(counter, counter * std::int64_t{2'000'000}, true, 1'000'000);
    }
    const ScopedFile path{"qk-test-think-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    recording.writeTo(path.path());
    const ReplayReport report = replayRecording(echoMatch(u"thinks").session, path.path());
    ASSERT_EQ(replayExitStatus(report), 0) << replayLine(report);
    std::vector<std::int32_t> everyState(states);
    std::iota(everyState.begin(), everyState.end(), 1);
    EXPECT_EQ(columnOf(report.thinks, &ReplayedThink::counter), everyState);  // each state's command, once
    const nlohmann::json json = nlohmann::json::parse(replayJsonText({report}));
    EXPECT_EQ(json[0]["thinkMicroseconds"]["answered"], states);
    EXPECT_LT(json[0]["thinkMicroseconds"]["median"].get<double>(), 1e6);
    RecordedMatch measured;
    ASSERT_EQ(measureRecordingFile(path.path(), measured), "");
    const std::string page = recordingPage(path.path(), measured, &report);
    EXPECT_NE(page.find("data-replay-think-median-change=\"faster, ratio 0."), std::string::npos);
}

// At the recorded pace a client can see other states than the recorded one
// did, and a strategy that keeps state may then answer otherwise for that
// alone. The replay says from which state, and counts the differences
// before it apart from those after. Here states 6 and 7 come at the same
// time, so no client can see 6, which the recorded one answered; a busy
// machine may make it miss an earlier one, never a later one first.
TEST(RecordingMatchTest, AtTheRecordedPaceTheReplaySaysFromWhichStateTheClientSawOtherStates) {
    HandMadeRecording recording{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 5; ++counter) recording.snapshot(counter, counter * std::int64_t{20'000});
    recording.snapshot(6, 120'000).snapshot(7, 120'000);
    // Answers this client never gives: differences, all after state 6.
    for (std::int32_t counter = 8; counter <= 10; ++counter)
        recording.misanswered(counter, counter * std::int64_t{20'000});
    const ScopedFile path{"qk-test-other-states-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    recording.writeTo(path.path());

    const ReplayReport paced =
        replayRecording(echoMatch(u"otherstates").session, path.path(), false, ReplayPace::recorded);
    ASSERT_TRUE(paced.sawOtherStatesFrom.has_value()) << replayLine(paced);
    EXPECT_LE(*paced.sawOtherStatesFrom, 6) << replayLine(paced);
    EXPECT_EQ(differencesBeforeOtherStates(paced), 0) << replayLine(paced);
    EXPECT_FALSE(paced.differingStates.empty()) << replayLine(paced);  // the last state is always served
    const std::string line = replayLine(paced);
    EXPECT_NE(line.find("; from state " + std::to_string(*paced.sawOtherStatesFrom) +
                        " on this client saw other states than the recorded one"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("(0 differences before it, " + std::to_string(paced.differingStates.size()) + " from it)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("--pace asked"), std::string::npos) << line;
    const nlohmann::json json = nlohmann::json::parse(replayJsonText({paced}));
    EXPECT_EQ(json[0]["sawOtherStatesFrom"], *paced.sawOtherStatesFrom);
    EXPECT_EQ(json[0]["differencesBeforeOtherStates"], 0);

    // At the asked pace every recorded state is served: nothing to say.
    const ReplayReport asked = replayRecording(echoMatch(u"askedstates").session, path.path());
    EXPECT_FALSE(asked.sawOtherStatesFrom.has_value()) << replayLine(asked);
    EXPECT_EQ(asked.differingStates, (std::vector<std::int32_t>{8, 9, 10})) << replayLine(asked);
    EXPECT_EQ(nlohmann::json::parse(replayJsonText({asked}))[0]["sawOtherStatesFrom"], nullptr);
}

// A client that stops asking before the state its recorded client crashed on
// is waited for twice at the recorded pace (for that state, then for the
// crash): the violation is stated once.
TEST(RecordingMatchTest, AViolationIsStatedOnce) {
    HandMadeRecording recording{RecordingSide::client};
    for (std::int32_t counter = 1; counter <= 12; ++counter)
        recording.snapshot(counter, counter * std::int64_t{10'000});
    recording.crash(12, 121'000);
    const ScopedFile path{"qk-test-stated-once-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    recording.writeTo(path.path());
    SessionSettings settings = quickMatch(u"once").session;
    settings.client.program = os::programPath("qk-misbehaving-client");
    // Asks for nothing after its first state: at the recorded pace a client
    // that asks ten times may not be done before the recording's last state
    // on a busy machine.
    settings.client.arguments = {u"silent_after_one." + uniqueArgument(u"s")};
    settings.timeoutMilliseconds = 1000;
    for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) {
        const ReplayReport report = replayRecording(settings, path.path(), false, pace);
        EXPECT_EQ(
            std::count(report.violations.begin(), report.violations.end(), "the client stopped asking for states"), 1)
            << replayLine(report);
    }
}

// The stand-in's recording ends with how its client ended, and a replay
// always says how its own client ended beside it: into the client that
// crashed, the crash comes again on its state; into one mended, the replay
// fails and says the recorded client crashed; a clean match replayed into a
// client that crashes says where, and that the recorded one played on; a
// recording that does not say how its client ended is said to.
TEST(RecordingMatchTest, AReplaySaysHowItsClientEndedBesideHowTheRecordedOneDid) {
#if defined(_WIN32)
    const std::string crashSaid = "exception 0xC0000005 (access violation)";
#else
    const std::string crashSaid = "SIGSEGV (invalid memory access)";
#endif
    const ScopedFile crashed{"qk-test-ended-crashed-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    const ScopedFile clean{"qk-test-ended-clean-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    std::optional<ScopedVariable> crashKind{std::in_place, "QK_TEST_CRASH", "access"};
    const ScopedVariable crashAt{"QK_TEST_CRASH_AT", "100"};
    MatchOptions options = quickMatch(u"ended");
    options.session.client.program = os::programPath("qk-crashing-client");
    options.session.recordFile = crashed.path();
    options.pause = false;
    options.states = 300;
    const MatchReport match = runMatch(options);
    ASSERT_TRUE(match.clientEnd && match.clientEnd->crashed) << allViolations(match);

    const Recording recording = readRecording(crashed.path());
    ASSERT_FALSE(recording.entries.empty());
    ASSERT_EQ(recording.entries.back().kind, EntryKind::clientEnd);
    const ClientEndRecord end = recording.entries.back().record<ClientEndRecord>().value();
    EXPECT_EQ(end.way, ClientEndWay::onItsOwn);
    EXPECT_EQ(end.counter, 100);
    EXPECT_EQ(clientEndInWords(end), crashSaid);
    RecordedMatch measured;
    ASSERT_EQ(measureRecordingFile(crashed.path(), measured), "");
    const std::string crashedPage = recordingPage(crashed.path(), measured, nullptr);
    EXPECT_NE(crashedPage.find("crashed, " + crashSaid + "; the state last served: 100"), std::string::npos);
    // Drawn on the chart too, and named in its key.
    EXPECT_NE(crashedPage.find("<line class=\"crash\""), std::string::npos);
    EXPECT_NE(crashedPage.find("the state the client crashed on"), std::string::npos);

    SessionSettings settings = options.session;
    settings.recordFile.clear();
    for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) {
        SCOPED_TRACE(pace == ReplayPace::asAsked ? "at the asked pace" : "at the recorded pace");
        settings.client.arguments = {uniqueArgument(u"again")};
        const ReplayReport again = replayRecording(settings, crashed.path(), false, pace);
        ASSERT_TRUE(again.recordedCrash.has_value()) << replayLine(again);
        EXPECT_TRUE(again.recordedCrash->reproduced) << replayLine(again);
        EXPECT_NE(replayLine(again).find("; crashed at state 100, as recorded (" + crashSaid + ")"), std::string::npos)
            << replayLine(again);
        EXPECT_EQ(replayExitStatus(again), 0) << replayLine(again);
    }

    crashKind.reset();  // the strategy mended
    settings.client.arguments = {uniqueArgument(u"mended")};
    const ReplayReport mended = replayRecording(settings, crashed.path());
    EXPECT_NE(
        replayLine(mended).find("; the recorded client crashed at state 100 (" + crashSaid + "), this one did not"),
        std::string::npos)
        << replayLine(mended);
    EXPECT_EQ(replayExitStatus(mended), 1);
    const nlohmann::json mendedJson = nlohmann::json::parse(replayJsonText({mended}))[0];
    EXPECT_EQ(mendedJson["recordedEnd"]["way"], "onItsOwn");
    EXPECT_EQ(mendedJson["recordedEnd"]["lastState"], 100);
    EXPECT_EQ(mendedJson["clientEnd"]["how"], "ended when told, with status 0");

    // A clean match, replayed into a client that crashes on state 50.
    options.session.recordFile = clean.path();
    options.session.client.arguments = {uniqueArgument(u"clean")};
    const MatchReport cleanMatch = runMatch(options);
    ASSERT_EQ(matchExitStatus(cleanMatch), 0) << allViolations(cleanMatch);
    crashKind.emplace("QK_TEST_CRASH", "access");
    const ScopedVariable crashEarlier{"QK_TEST_CRASH_AT", "50"};
    settings.client.arguments = {uniqueArgument(u"crashes")};
    const ReplayReport crashes = replayRecording(settings, clean.path());
    const std::string line = replayLine(crashes);
    EXPECT_NE(line.find("; the client crashed on state 50 ("), std::string::npos) << line;
    EXPECT_NE(line.find("), where the recorded one played on and ended when told, with status 0"), std::string::npos)
        << line;
    EXPECT_EQ(replayExitStatus(crashes), 1);
    const nlohmann::json crashesJson = nlohmann::json::parse(replayJsonText({crashes}))[0];
    EXPECT_EQ(crashesJson["clientEnd"]["crashed"], true);
    EXPECT_EQ(crashesJson["clientEnd"]["lastState"], 50);
    EXPECT_EQ(crashesJson["recordedEnd"]["way"], "whenTold");
    EXPECT_NE(crashesJson["endComparison"].get<std::string>().find("the client crashed on state 50"),
              std::string::npos);
    RecordedMatch cleanMeasured;
    ASSERT_EQ(measureRecordingFile(clean.path(), cleanMeasured), "");
    const std::string page = recordingPage(clean.path(), cleanMeasured, &crashes);
    EXPECT_NE(page.find("data-replay-end-comparison"), std::string::npos);
    // The recorded client did not crash: no such mark on the recording's charts, and none in their
    // key. The replayed one did, and its own chart draws it, once.
    const std::size_t replayedChart = page.find("<h2>Think time by state, replayed</h2>");
    ASSERT_NE(replayedChart, std::string::npos);
    const std::size_t crashMark = page.find("<line class=\"crash\"");
    EXPECT_GT(crashMark, replayedChart);
    EXPECT_EQ(occurrences(chartsOf(page), "<line class=\"crash\""), 1u);
    EXPECT_EQ(page.find("the state the client crashed on"), std::string::npos);
    EXPECT_NE(page.find("the state the replayed client crashed on"), std::string::npos);

    // A recording that says nothing of how its client ended (a client's, its last entries cut off). The
    // last state has its command, so the replay waits for it rather than telling the client to end as it
    // crashes: a crash that meets the platform's 'E' may end the process with status 0 under Wine.
    HandMadeRecording cutOff{RecordingSide::client};
    for (std::int32_t counter = 1; counter <= 50; ++counter) cutOff.snapshot(counter, counter * std::int64_t{1000});
    const ScopedFile cutPath{"qk-test-ended-cut-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    cutOff.writeTo(cutPath.path());
    settings.client.arguments = {uniqueArgument(u"cut")};
    const ReplayReport cut = replayRecording(settings, cutPath.path());
    EXPECT_NE(replayLine(cut).find("; the client crashed on state 50 ("), std::string::npos) << replayLine(cut);
    EXPECT_NE(replayLine(cut).find("; the recording does not say how the recorded one ended"), std::string::npos)
        << replayLine(cut);
}

// A command whose reals differ from the recorded one's only in their last
// bits is counted apart from a real difference, in the line, the JSON and
// the exit status; asked to be exact, the replay counts it as a difference.
TEST(RecordingMatchTest, RealsDifferingInTheirLastBitsAreCountedApartUnlessExact) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, int>> nudges;  // a state, and its real's units apart
        bool exact;
        std::int64_t close, differing;
        int status;
    } cases[] = {
        {"last bits alone", {{6, 1}, {7, 1}, {8, 4}}, false, 3, 0, 0},
        {"the same, exact", {{6, 1}, {7, 1}, {8, 4}}, true, 0, 3, 1},
        {"one unit too many beside them", {{6, 1}, {9, 5}}, false, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandMadeRecording recording{RecordingSide::client};
        for (std::int32_t counter = 1; counter <= 12; ++counter) {
            const auto nudge = std::ranges::find(c.nudges, counter, &std::pair<std::int32_t, int>::first);
            if (nudge == c.nudges.end()) {
                recording.snapshot(counter, counter * std::int64_t{1000});
            } else {
                recording.nudged(counter, counter * std::int64_t{1000}, nudge->second);
            }
        }
        const ScopedFile path{"qk-test-last-bits-" + narrowOf(uniqueArgument(u"")) + ".qk"};
        recording.writeTo(path.path());
        const ReplayReport report = replayRecording(echoMatch(u"lastbits").session, path.path(), false,
                                                    ReplayPace::asAsked, std::nullopt, c.exact);
        const std::string line = replayLine(report);
        EXPECT_EQ(report.commandsCompared, 12) << line;
        EXPECT_EQ(report.commandsClose, c.close) << line;
        EXPECT_EQ(differingCommands(report), c.differing) << line;
        EXPECT_EQ(report.commandsMatching, 12 - c.close - c.differing) << line;
        EXPECT_EQ(replayExitStatus(report), c.status) << line;
        const nlohmann::json json = nlohmann::json::parse(replayJsonText({report}));
        EXPECT_EQ(json[0]["commandsClose"], c.close);
        EXPECT_EQ(json[0]["commandsDiffering"], c.differing);
        EXPECT_EQ(json[0]["exact"], c.exact);
        RecordedMatch measured;
        ASSERT_EQ(measureRecordingFile(path.path(), measured), "");
        const std::string page = recordingPage(path.path(), measured, &report);
        EXPECT_EQ(page.find("data-replay-close=\"" + std::to_string(c.close) + "\"") != std::string::npos, c.close > 0);
        if (c.close > 0) {
            EXPECT_NE(line.find(std::to_string(c.close) + (c.close == 1 ? " command differs" : " commands differ") +
                                " only in a real's last bits"),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("first at state 6: firstReal 6 instead of 6.000000000000001"), std::string::npos)
                << line;
            ASSERT_EQ(json[0]["closeDifferences"].size(), static_cast<std::size_t>(c.close));
            EXPECT_EQ(json[0]["closeDifferences"][0]["counter"], 6);
        } else {
            EXPECT_EQ(line.find("last bits"), std::string::npos) << line;
        }
    }
}

// A client that registers and then only sends commands: at either pace the
// replay keeps the states of the first differing commands and counts the
// rest, in the line and the JSON; and a client that never stops sending
// them is told it stopped asking, within the time-out.
TEST(RecordingMatchTest, ACommandFloodCostsAReplayBoundedTimeAndMemory) {
    HandMadeRecording recording{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 5; ++counter)
        recording.snapshot(counter, counter * std::int64_t{1'000'000});
    const ScopedFile path{"qk-test-flood-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    recording.writeTo(path.path());
    SessionSettings settings = quickMatch(u"flood").session;
    settings.client.program = os::programPath("qk-misbehaving-client");
    for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) {
        SCOPED_TRACE(pace == ReplayPace::asAsked ? "at the asked pace" : "at the recorded pace");
        // 15000 commands, then the client leaves; the time-out only bounds a hang.
        settings.timeoutMilliseconds = hangBoundMilliseconds / 2;
        settings.client.arguments = {u"flood_and_leave." + uniqueArgument(u"f")};
        const ReplayReport report = replayRecording(settings, path.path(), false, pace);
        const std::string line = replayLine(report);
        EXPECT_EQ(report.commandsCompared, 15000) << line;
        EXPECT_EQ(report.differingStates.size(), differingStatesKept) << line;
        EXPECT_EQ(report.differingStatesNotKept, 5000) << line;
        EXPECT_EQ(differingCommands(report), 15000) << line;
        EXPECT_NE(line.find("15000 commands differ"), std::string::npos) << line;
        EXPECT_NE(line.find("the rest counted"), std::string::npos) << line;
        const nlohmann::json json = nlohmann::json::parse(replayJsonText({report}));
        EXPECT_EQ(json[0]["differingStates"].size(), differingStatesKept);
        EXPECT_EQ(json[0]["differingStatesNotKept"], 5000);
        EXPECT_EQ(json[0]["commandsDiffering"], 15000);

        // One that floods for ever is stopped by the time-out.
        settings.timeoutMilliseconds = 1000;
        settings.client.arguments = {u"flood." + uniqueArgument(u"f")};
        const ReplayReport endless = replayRecording(settings, path.path(), false, pace);
        EXPECT_NE(std::ranges::find_if(
                      endless.violations,
                      [](const std::string& what) { return what.starts_with("the client stopped asking for states"); }),
                  endless.violations.end())
            << replayLine(endless);
        EXPECT_LE(endless.differingStates.size(), differingStatesKept);
    }

    // One that answers every repeat too: the replay times each state once, however many answers it sends.
    HandMadeRecording repeated{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 5; ++counter) {
        repeated.snapshot(counter, counter * std::int64_t{1'000'000})
            .repeats(2000, counter * std::int64_t{1'000'000} + 500'000);
    }
    const ScopedFile repeatedPath{"qk-test-answers-repeats-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    repeated.writeTo(repeatedPath.path());
    settings.timeoutMilliseconds = hangBoundMilliseconds / 2;
    settings.client.arguments = {u"unchanged_command." + uniqueArgument(u"u")};
    const ReplayReport answersRepeats = replayRecording(settings, repeatedPath.path());
    EXPECT_GT(answersRepeats.commandsCompared, 5000) << replayLine(answersRepeats);
    EXPECT_EQ(columnOf(answersRepeats.thinks, &ReplayedThink::counter), (std::vector<std::int32_t>{1, 2, 3, 4, 5}))
        << replayLine(answersRepeats);
    EXPECT_EQ(columnOf(answersRepeats.thinks, &ReplayedThink::nanoseconds).size(), answersRepeats.thinks.size());
}

// A recorded pause longer than the longest quiet taken from a client is
// the platform's doing: it is cut to that time-out and said, the client
// held by it is not blamed for its quiet, then or after 'R', and the
// stand-in waits for the 'R' without spinning.
TEST(RecordingMatchTest, AtTheRecordedPaceAPauseLongerThanTheTimeoutIsNoViolation) {
    HandMadeRecording paced{RecordingSide::platform};
    paced.snapshot(1, 10'000).snapshot(2, 20'000).letter(pauseLetter, 21'000).letter(resumeLetter, 3'021'000);
    paced.snapshot(3, 3'030'000).snapshot(4, 3'040'000);
    const std::string path = "qk-test-long-pause-" + narrowOf(uniqueArgument(u"")) + ".qk";
    paced.writeTo(path);
    SessionSettings settings = echoMatch(u"longpause").session;
    // Shorter than the pause, and long enough for a client under the sanitizers to end when told.
    settings.timeoutMilliseconds = 2000;
    const std::clock_t cpuBefore = std::clock();
    const std::int64_t startedAt = os::monotonicNanoseconds();
    const ReplayReport report = replayRecording(settings, path, false, ReplayPace::recorded);
    const double wallSeconds = static_cast<double>(os::monotonicNanoseconds() - startedAt) / 1e9;
    const double cpuSeconds = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    for (const std::string& violation : report.violations) {
        EXPECT_EQ(violation.find("stopped asking"), std::string::npos) << replayLine(report);
    }
    EXPECT_EQ(report.commandsMatching, report.commandsCompared) << replayLine(report);
    EXPECT_EQ(report.waitsCut, 1) << replayLine(report);
#if !defined(_WIN32)  // there std::clock is the wall clock
    EXPECT_LT(cpuSeconds, wallSeconds / 2) << "the stand-in spun while the client was held";
#else
    (void)cpuSeconds;
    (void)wallSeconds;
#endif
    std::remove(path.c_str());
}

// A replay asked for its progress shows it, as a match does, for one
// recording and for a folder; standard output keeps the lines alone.
TEST(RecordingMatchTest, AReplayShowsItsProgressWhenAsked) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection this test uses is POSIX";
#else
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-progress-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    HandMadeRecording twenty{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 20; ++counter) twenty.snapshot(counter, counter * std::int64_t{1000});
    twenty.writeTo((folder / "a.qk").string());
    twenty.writeTo((folder / "b.qk").string());
    // An argument of its own: a client with none opens the one pipe every such client on the machine opens.
    const std::string echoClient =
        " -- '" + os::programPath("qk-echo-client") + "' " + narrowOf(uniqueArgument(u"progress"));
    const StandInRun one = runStandIn("--progress --replay " + (folder / "a.qk").string() + echoClient);
    EXPECT_EQ(one.status, 0) << one.output;
    EXPECT_NE(one.errors.find("replayed 20 states  20 of 20 commands match"), std::string::npos) << one.errors;
    EXPECT_EQ(one.output.find("replayed 20 states"), std::string::npos) << one.output;
    const StandInRun both = runStandIn("--progress --replay " + folder.string() + echoClient);
    EXPECT_EQ(both.status, 0) << both.output;
    EXPECT_NE(both.errors.find("replayed 2 of 2 recordings"), std::string::npos) << both.errors;
    fs::remove_all(folder);
#endif
}

// The same match in the former layout, where every copy of a snapshot was stored.
std::vector<std::byte> inFormerLayout(const Recording& recording) {
    RecordingHeader header = makeRecordingHeader(recording.side, 0);
    header.version = 1;
    std::vector<std::byte> bytes(bytesOf(header).begin(), bytesOf(header).end());
    std::array<std::byte, largestEntryBytes> buffer;
    std::span<const std::byte> lastSnapshot;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::registration || entry.kind == EntryKind::clientEnd) continue;  // versions 4 and 6
        const std::uint32_t copies = entry.kind == EntryKind::again ? entry.repeats : 1;
        const EntryKind kind = entry.kind == EntryKind::again ? EntryKind::snapshot : entry.kind;
        if (entry.kind == EntryKind::snapshot) lastSnapshot = entry.payload;
        const std::span<const std::byte> payload = entry.kind == EntryKind::again ? lastSnapshot : entry.payload;
        for (std::uint32_t copy = 0; copy < copies; ++copy) {
            const auto laid = encodeEntry(buffer, kind, entry.microseconds, payload, entry.letter);
            bytes.insert(bytes.end(), laid.begin(), laid.end());
        }
    }
    return bytes;
}

// At a platform's own pace the client asks for each state many times. Each
// state's snapshot is stored once, on both sides, whatever the pace, and
// the same match in the former layout replays with the same verdicts.
TEST(RecordingMatchTest, APacedMatchStoresEachStateOnceAndBothLayoutsReplayAlike) {
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-paced-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    const std::string platformFile = (folder / "platform.qk").string();
    const std::string clientFile = (folder / "client.qk").string();
    MatchOptions paced = echoMatch(u"paced");
    paced.states = 1000;
    paced.statesPerSecond = 1000;
    paced.pauseAt = 500;
    paced.session.recordFile = platformFile;
    setEnvironment("QK_RECORD", clientFile);
    const MatchReport report = runMatch(paced);
    clearEnvironment("QK_RECORD");
    ASSERT_EQ(report.failure, "");
    ASSERT_GT(report.statesServed, 0);

    // A state at most: a repeat entry, its snapshot and its command; and the letters and the client's end.
    const std::uintmax_t bound = sizeof(RecordingHeader) + sizeof(RecordingEntry) + sizeof(RegistrationRecord) +
                                 3 * sizeof(RecordingEntry) + sizeof(RecordingEntry) + sizeof(ClientEndRecord) +
                                 static_cast<std::uintmax_t>(report.statesServed) *
                                     (3 * sizeof(RecordingEntry) + sizeof(StateSnapshot) + sizeof(CommandRecord));
    for (const std::string& file : {platformFile, clientFile}) {
        const Recording recording = readRecording(file);
        EXPECT_LE(countOf(recording, EntryKind::snapshot), static_cast<std::size_t>(report.statesServed)) << file;
        const RecordedMatch measured = measureRecording(recording);
        RecordedMatch measuredFromFile;
        EXPECT_EQ(measureRecordingFile(file, measuredFromFile), "");
        EXPECT_TRUE(measuredFromFile == measured) << file << ": read entry by entry, it measures otherwise";
        EXPECT_EQ(measured.states, report.statesServed) << file;
        EXPECT_EQ(measured.commands, report.commands) << file;
        // Every snapshot served, each repeat counted (the last request went unanswered: the match was over).
        // The client's count of repeats of the last state is still held by its turn thread at the end.
        if (recording.side == RecordingSide::platform) {
            EXPECT_EQ(measured.snapshots, report.requests - 1) << file;
        } else {
            EXPECT_LE(measured.snapshots, report.requests - 1) << file;
            EXPECT_GE(measured.snapshots, report.statesServed) << file;
        }
        EXPECT_LE(fs::file_size(file), bound) << file;
        EXPECT_LT(fs::file_size(file), 10u << 20) << file;

        const ReplayReport compact = replayRecording(echoMatch(u"compact").session, file);
        EXPECT_EQ(replayExitStatus(compact), 0) << replayLine(compact);
        EXPECT_EQ(compact.commandsMatching, report.commands) << file;

        const std::string former = file + ".v1";
        const std::vector<std::byte> formerBytes = inFormerLayout(recording);
        std::ofstream{former, std::ios::binary}.write(reinterpret_cast<const char*>(formerBytes.data()),
                                                      static_cast<std::streamsize>(formerBytes.size()));
        const ReplayReport old = replayRecording(echoMatch(u"former").session, former);
        EXPECT_EQ(replayLine(old), replayLine(compact).replace(0, file.size(), former));
    }
    fs::remove_all(folder);
}

// A pause can hold the client between a command's tag and its record, and
// the platform then writes 'R' before the record comes: the command still
// belongs to the snapshot before the letters.
TEST(RecordingMatchTest, ACommandRecordedAfterTheLettersOfAPauseIsStillComparedWithItsSnapshot) {
    const std::string file = "qk-test-letters-" + narrowOf(uniqueArgument(u"")) + ".qk";
    {
        RecordingLayout recording{RecordingSide::platform};
        RecordingBatch& batch = recording.batch;
        std::int64_t now = 0;
        for (std::int32_t counter = 0; counter < 3; ++counter) {
            const StateSnapshot snapshot = snapshotWithCounter(counter);
            if (counter == 1) batchLetter(batch, pauseLetter, ++now);
            recording.take();
            batchSnapshot(batch, snapshot, ++now);
            recording.take();
            if (counter == 1) batchLetter(batch, resumeLetter, ++now);
            batchCommand(batch, testing::echoCommand(snapshot), ++now);
            recording.take();
        }
        std::ofstream{file, std::ios::binary}.write(reinterpret_cast<const char*>(recording.bytes.data()),
                                                    static_cast<std::streamsize>(recording.bytes.size()));
    }
    const ReplayReport report = replayRecording(echoMatch(u"letters").session, file);
    EXPECT_EQ(replayExitStatus(report), 0) << replayLine(report);
    EXPECT_EQ(report.commandsMatching, 3);
    EXPECT_EQ(report.commandsCompared, 3);
    std::remove(file.c_str());
}

// A recording cut short is replayed up to the cut, and said to be cut; what
// is not a regular file is refused with the reason, never read for ever.
TEST(RecordingMatchTest, ACutRecordingIsReplayedToTheCutAndAPipeOrDeviceIsRefused) {
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-cut-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    MatchOptions recorded = echoMatch(u"cut");
    recorded.states = 50;
    recorded.pause = false;
    recorded.session.recordFile = (folder / "whole.qk").string();
    ASSERT_EQ(matchExitStatus(runMatch(recorded)), 0);
    const std::string cut = (folder / "cut.qk").string();
    fs::copy_file(recorded.session.recordFile, cut);
    fs::resize_file(cut, fs::file_size(cut) - 100);  // inside the last entry
    const ReplayReport report = replayRecording(echoMatch(u"cutreplay").session, cut);
    ASSERT_TRUE(report.cutShortAt.has_value());
    EXPECT_NE(replayLine(report).find("the recording is cut short at byte " + std::to_string(*report.cutShortAt)),
              std::string::npos)
        << replayLine(report);
    EXPECT_GT(report.commandsMatching, 0);
    EXPECT_EQ(report.commandsMatching, report.commandsCompared);
    // Its page measures the match up to the cut, and says where it was cut.
    RecordedMatch measured;
    EXPECT_EQ(measureRecordingFile(cut, measured), "");
    EXPECT_EQ(measured.cutShortAt, report.cutShortAt);
    EXPECT_EQ(measured.commands, report.commandsCompared);
    fs::remove_all(folder);
#if !defined(_WIN32)
    RecordedMatch unread;
    EXPECT_EQ(measureRecordingFile("/dev/zero", unread),
              "cannot read the recording /dev/zero: it is not a regular file");
    const ReplayReport device = replayRecording(quickMatch(u"zero").session, "/dev/zero");
    EXPECT_EQ(device.failure, "cannot read the recording /dev/zero: it is not a regular file");
    EXPECT_EQ(replayExitStatus(device), 2);
#endif
}

// The client asked to record where it cannot says so once and plays on.
// A place that cannot take a file, or that would block the client or
// swallow what it writes (a device, a pipe nobody reads), or that another
// user could have turned elsewhere (a link in a folder others may write, as
// /tmp is), is said once; the client plays on, and obeys 'E', either way,
// and the file such a link leads to stays as it was. Its own lines are
// counted: a strategy may log lines of its own.
TEST(RecordingMatchTest, AClientThatCannotRecordOrLogSaysWhyOnceAndPlaysOn) {
#if defined(_WIN32)
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
    const std::string fifo = "qk-test-fifo-" + narrowOf(uniqueArgument(u""));
    const os::OwnedProcess made{os::startProcess("mkfifo", {{utf8ToUtf16Escaped(fifo)}}).value};
    ASSERT_TRUE(made &&
                os::waitProcess(made.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds})));
#endif
    struct Case {
        const char* variable;
        std::string path;
        std::string said;
    };
    // Each line names the variable and the path it holds.
    std::vector<Case> cases = {
        {"QK_RECORD", "no-such-folder-qk/recording.qk",
         "qk-client: cannot record to QK_RECORD \"no-such-folder-qk/recording.qk\" ("},
        {"QK_RECORD", device, "qk-client: cannot record to QK_RECORD \"" + device + "\" (not a regular file"},
        {"QK_LOG", device, "qk-client: cannot write the log to QK_LOG \"" + device + "\" (not a regular file"},
        {"QK_LOG", "off", ""},  // switched off: no line, and the strategy's lines go nowhere
    };
#if !defined(_WIN32)
    cases.push_back({"QK_RECORD", fifo, "qk-client: cannot record to QK_RECORD \"" + fifo + "\" (not a regular file"});
    cases.push_back({"QK_LOG", fifo, "qk-client: cannot write the log to QK_LOG \"" + fifo + "\" (not a regular file"});
    namespace fs = std::filesystem;
    const ScopedFolder shared{"qk-test-shared-" + narrowOf(uniqueArgument(u""))};
    chmod(shared.path().c_str(), 01777);
    const ScopedFile victim{"qk-test-victim-" + narrowOf(uniqueArgument(u""))};
    std::ofstream{victim.path()} << "the team's own\n";
    chmod(victim.path().c_str(), 0600);
    const std::string link = (shared.path() / "match.qk").string();
    fs::create_symlink(fs::absolute(victim.path()), link);
    const std::string planted = " (a symbolic link in a folder that others may write";
    cases.push_back({"QK_RECORD", link, "qk-client: cannot record to QK_RECORD \"" + link + "\"" + planted});
    cases.push_back({"QK_LOG", link, "qk-client: cannot write the log to QK_LOG \"" + link + "\"" + planted});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.variable} + "=" + c.path);
        setEnvironment(c.variable, c.path);
        ScriptedPlatform platform;
        const bool started = startClient(platform, {uniqueArgument(u"norec")}, Serve::pipeAndBlock,
                                         std::string_view{c.variable} == "QK_LOG" ? "qk-logging-client" : "qk-client");
        clearEnvironment(c.variable);
        ASSERT_TRUE(started);
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        EXPECT_GT(serveUntilACommand(platform, counter), 0);
        writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
        const std::string error = standardError(platform);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        std::size_t ownLines = 0;
        for (std::size_t at = error.find("qk-client:"); at != std::string::npos;
             at = error.find("qk-client:", at + 1)) {
            ++ownLines;
        }
        EXPECT_EQ(ownLines, c.said.empty() ? 0u : 1u) << error;
        if (std::string_view{c.variable} == "QK_LOG") {
            // The lines went to standard error, unless the log is off.
            EXPECT_EQ(error.find("turn 1\n") != std::string::npos, !c.said.empty()) << error;
        }
        stopClient(platform);
    }
#if !defined(_WIN32)
    std::remove(fifo.c_str());
    EXPECT_EQ(textOf(victim.path()), "the team's own\n");
#endif
}

// ---- A strategy that crashes ------------------------------------------------

std::string fileText(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::string lastLineOf(const std::string& text) {
    const std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

SessionSettings crashingClientReplay() {
    SessionSettings settings = quickMatch(u"crashreplay").session;
    settings.client.program = os::programPath("qk-crashing-client");
    return settings;
}

// How the client words each way a strategy can crash, on the system it runs on.
struct CrashKind {
    const char* how;   // QK_TEST_CRASH
    const char* said;  // what the crash line and the 'X' entry say of it
    CrashedThread thread;
    // For a fault the processor raised: what the source line of the
    // instruction that faulted holds.
    const char* faultingSource = nullptr;
    // For an uncaught exception: what the source line of its throw holds,
    // or, for one the C++ runtime threw, the line that called the runtime.
    const char* thrownSource = nullptr;
    bool thrownByTheRuntime = false;
};
#if defined(_WIN32)
constexpr const char* accessSaid = "exception 0xC0000005 (access violation) at address 0x0";
constexpr const char* unknownAccessSaid = "exception 0xC0000005 (access violation) at an unknown address";
#else
constexpr const char* accessSaid = "SIGSEGV (invalid memory access) at address 0x0";
constexpr const char* unknownAccessSaid = "SIGSEGV (invalid memory access) at an unknown address";
#endif
const CrashKind crashKinds[] = {
    {"access", accessSaid, CrashedThread::turnThread, "*nowhere = 1"},
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Through a pointer no 64-bit processor maps: the system gives no address.
    {"noncanonical", unknownAccessSaid, CrashedThread::turnThread, "= 1"},
#endif
#if defined(_WIN32)
    {"divide", "exception 0xC0000094 (integer division by zero)", CrashedThread::turnThread, "numerator / zero"},
    {"abort", "SIGABRT (abort)", CrashedThread::turnThread},
// Wine lets a thread that overflows its stack hang, reaching no filter and ending nothing.
#else
    {"divide", "SIGFPE (arithmetic error, such as a division by zero)", CrashedThread::turnThread, "numerator / zero"},
    {"abort", "SIGABRT (abort)", CrashedThread::turnThread},
    {"overflow", "SIGSEGV (invalid memory access) at address 0x", CrashedThread::turnThread, "depth"},
#endif
    {"throw", "uncaught C++ exception std::runtime_error: the strategy gave up", CrashedThread::turnThread, nullptr,
     "throw std::runtime_error"},
    {"range", "uncaught C++ exception std::out_of_range: vector::_M_range_check", CrashedThread::turnThread, nullptr,
     ".at(", true},
    {"pure", "pure virtual function call", CrashedThread::turnThread},
    {"thread", accessSaid, CrashedThread::another, "*nowhere = 1"},
};

#if defined(_WIN32)
constexpr const char* crashingModule = "qk-crashing-client.exe";
#else
constexpr const char* crashingModule = "qk-crashing-client";
#endif

#if !defined(_WIN32)
// The source lines addr2line gives for an offset in the crashing client, the
// lines it was inlined into too, each as the file holds it. (A Windows
// build's symbols are read by the cross tools, which a test under Wine
// cannot run: the shipped.crash tests look them up.)
std::vector<std::string> sourceLinesAt(const std::string& offset) {
    std::vector<std::string> lines;
    const std::string command = "addr2line -i -e '" + os::programPath("qk-crashing-client") + "' 0x" + offset;
    std::unique_ptr<FILE, int (*)(FILE*)> found{popen(command.c_str(), "r"), pclose};
    std::array<char, 4096> located{};
    while (found != nullptr && std::fgets(located.data(), located.size(), found.get()) != nullptr) {
        const std::string location{located.data(), std::strcspn(located.data(), "\n")};
        const std::size_t colon = location.rfind(':');
        if (colon == std::string::npos) continue;
        std::ifstream source{location.substr(0, colon)};
        const int lineNumber = std::atoi(location.c_str() + colon + 1);
        std::string line;
        for (int number = 1; number <= lineNumber && std::getline(source, line); ++number) {
        }
        lines.push_back(location + ": " + line);
    }
    return lines;
}
#endif

// The offset in the crashing client that the crash line gives after `where`
// ("in ", "thrown in ", "called from "); empty when it names none there.
std::string offsetAfter(const std::string& error, const std::string& where) {
    const std::string place = where + crashingModule + "+0x";
    const std::size_t at = error.find(place);
    if (at == std::string::npos) return {};
    const std::size_t start = at + place.size();
    return error.substr(start, error.find_first_not_of("0123456789abcdef", start) - start);
}

// The offsets of the calls the line names outward from the function that
// threw: "called from A, from B, ...", those in the crashing client.
std::vector<std::string> callerOffsets(const std::string& error) {
    std::vector<std::string> offsets;
    std::size_t at = error.find(", called from ");
    for (std::size_t skip = 14; at != std::string::npos; skip = 7) {
        const std::string place = error.substr(at + skip, error.find(',', at + skip) - at - skip);
        const std::string prefix = std::string{crashingModule} + "+0x";
        if (place.starts_with(prefix)) offsets.push_back(place.substr(prefix.size()));
        at = error.compare(error.find(',', at + skip), 7, ", from ") == 0 ? error.find(',', at + skip)
                                                                          : std::string::npos;
    }
    return offsets;
}

// The source lines of each offset, as sourceLinesAt gives them.
void expectSourceAt(const std::string& error, std::vector<std::string> offsets, std::string_view sourceText) {
    std::erase(offsets, std::string{});
    ASSERT_FALSE(offsets.empty()) << "no place in " << crashingModule << " in: " << error;
#if !defined(_WIN32)
    std::vector<std::string> lines;
    for (const std::string& offset : offsets) std::ranges::copy(sourceLinesAt(offset), std::back_inserter(lines));
    EXPECT_TRUE(
        std::ranges::any_of(lines, [&](const std::string& line) { return line.find(sourceText) != std::string::npos; }))
        << ::testing::PrintToString(offsets) << " is not at \"" << sourceText
        << "\": " << ::testing::PrintToString(lines);
#else
    (void)sourceText;
#endif
}

// The crash line names where it happened, in the module that holds it and
// the offset there, which addr2line takes to the source line: a fault's
// instruction; an uncaught exception's throw and the calls outward from the
// function that threw (the runtime's own throw, for `.at()`, lies outside
// the program on Linux); and the build that crashed, the program's own.
void expectItNamesWhere(const std::string& error, const CrashKind& kind) {
    if (kind.faultingSource != nullptr) expectSourceAt(error, {offsetAfter(error, " in ")}, kind.faultingSource);
    if (kind.thrownSource != nullptr) {
        if (kind.thrownByTheRuntime) {
            EXPECT_NE(error.find(", thrown in "), std::string::npos) << error;
#if !defined(_WIN32)
            // On Linux the runtime is a library of its own; Windows links it into the program.
            EXPECT_TRUE(offsetAfter(error, ", thrown in ").empty())
                << "the runtime's throw placed in the program: " << error;
#endif
            // The strategy's call is one of those outward from the runtime's
            // function, past any of the library's frames that were not inlined.
            expectSourceAt(error, callerOffsets(error), kind.thrownSource);
        } else {
            expectSourceAt(error, {offsetAfter(error, ", thrown in ")}, kind.thrownSource);
        }
    }
    const std::string build = programBuildOf(os::programPath("qk-crashing-client")).value_or("");
    ASSERT_EQ(build.size(), 16u) << "the crashing client holds no build";
    EXPECT_NE(error.find(", build " + build + "\n"), std::string::npos) << error;
}

// Each way a strategy can crash, played with QK_RECORD and QK_LOG set: the
// client's recording ends with the state the strategy crashed on and says
// how, its log ends with the line logged on that state, one line says the
// crash, and the process still ends as a crash. The recording's replay
// crashes the same client on the same state; a mended one plays on.
TEST(CrashTest, ACrashLosesNothingAndItsRecordingReplaysTheCrash) {
    constexpr std::int32_t crashAt = 150;
    for (const CrashKind& kind : crashKinds) {
        const std::string how = kind.how;
        SCOPED_TRACE(how);
        const std::string base = "qk-test-crash-" + narrowOf(uniqueArgument(u""));
        const std::string recordingFile = base + ".qk";
        const std::string logFile = base + ".log";
        std::optional<ScopedVariable> crashKind{std::in_place, "QK_TEST_CRASH", how};
        const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
        ScriptedPlatform platform;
        bool started = false;
        {
            const ScopedVariable recordTo{"QK_RECORD", recordingFile};
            const ScopedVariable logTo{"QK_LOG", logFile};
            started = startClient(platform, {uniqueArgument(u"crash")}, Serve::pipeAndBlock, "qk-crashing-client");
        }
        ASSERT_TRUE(started);
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        const Served served = serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);
        EXPECT_EQ(served.commands, crashAt - 1);  // every state before the one it crashed on
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value());
        // The C runtime's abort() ends a Windows program with status 3, not by an exception.
        EXPECT_TRUE(end->crashed || end->exitStatus != 0) << end->exitStatus;
        const std::string error = standardError(platform);
        const std::string line =
            kind.thread == CrashedThread::turnThread
                ? "qk-client: the strategy crashed on state " + std::to_string(crashAt) + ": " + kind.said
                : "qk-client: the strategy crashed on another thread than the turn thread, which was answering state " +
                      std::to_string(crashAt) + ": " + kind.said;
        EXPECT_NE(error.find(line), std::string::npos) << error;
        expectItNamesWhere(error, kind);
        stopClient(platform);

        EXPECT_EQ(lastLineOf(fileText(logFile)), "turn " + std::to_string(crashAt));
        const Recording recording = readRecording(recordingFile);
        ASSERT_GE(recording.entries.size(), 2u);
        const RecordedEntry& last = recording.entries.back();
        ASSERT_EQ(last.kind, EntryKind::crash);
        const CrashRecord crash = last.record<CrashRecord>().value();
        EXPECT_EQ(crash.counter, crashAt);
        EXPECT_EQ(crash.thread, kind.thread);
        EXPECT_TRUE(crashInWords(crash).starts_with(kind.said)) << crashInWords(crash);
        const RecordedEntry& crashedOn = recording.entries[recording.entries.size() - 2];
        ASSERT_EQ(crashedOn.kind, EntryKind::snapshot);  // no command after it
        const StateSnapshot snapshot = crashedOn.record<StateSnapshot>().value();
        EXPECT_EQ(snapshot.counter, crashAt);
        EXPECT_EQ(countOf(recording, EntryKind::snapshot), static_cast<std::size_t>(crashAt));
        RecordedMatch measured;
        EXPECT_EQ(measureRecordingFile(recordingFile, measured), "");
        ASSERT_TRUE(measured.crash.has_value());
        EXPECT_EQ(measured.crash->counter, crashAt);
        const std::string page = recordingPage(recordingFile, measured, nullptr);
        const std::string where = kind.thread == CrashedThread::turnThread
                                      ? "the strategy crashed on state "
                                      : "the strategy crashed on another thread than the turn thread, during state ";
        EXPECT_NE(page.find(where + std::to_string(crashAt)), std::string::npos);
        EXPECT_NE(page.find("data-crash=\"" + htmlEscaped(crashInWords(crash)) + "\""), std::string::npos);

        for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) {
            const ReplayReport again = replayRecording(crashingClientReplay(), recordingFile, false, pace);
            ASSERT_TRUE(again.recordedCrash.has_value()) << replayLine(again);
            EXPECT_TRUE(again.recordedCrash->reproduced) << replayLine(again);
            // The same program: the same build, and nothing said of it.
            EXPECT_EQ(again.recordedCrash->build, programBuildOf(os::programPath("qk-crashing-client")).value_or("?"));
            EXPECT_EQ(again.clientBuild, std::optional{again.recordedCrash->build});
            EXPECT_EQ(otherBuild(again), "");
            EXPECT_EQ(replayExitStatus(again), 0) << replayLine(again);
            EXPECT_NE(replayLine(again).find("crashed at state " + std::to_string(crashAt) + ", as recorded ("),
                      std::string::npos)
                << replayLine(again);
        }

        crashKind.reset();
        const ReplayReport mended = replayRecording(crashingClientReplay(), recordingFile);
        ASSERT_TRUE(mended.recordedCrash.has_value()) << replayLine(mended);
        EXPECT_FALSE(mended.recordedCrash->reproduced);
        EXPECT_EQ(mended.commandsMatching, crashAt - 1);
        EXPECT_EQ(replayExitStatus(mended), 1);
        EXPECT_NE(replayLine(mended).find("this one did not"), std::string::npos) << replayLine(mended);
        if (how == "access") {
            // Another program is another build: said in the line, the JSON and the page.
            SessionSettings other = crashingClientReplay();
            other.client.program = os::programPath("qk-echo-client");
            const ReplayReport elsewhere = replayRecording(other, recordingFile);
            const std::string said = std::string{"the recorded crash came from build "} + crash.build.data() +
                                     ", and the client replayed into is build " +
                                     programBuildOf(other.client.program).value_or("?") + ": another build";
            EXPECT_NE(replayLine(elsewhere).find(said), std::string::npos) << replayLine(elsewhere);
            const nlohmann::json json = nlohmann::json::parse(replayJsonText({elsewhere}));
            EXPECT_EQ(json[0]["recordedCrash"]["build"], std::string{crash.build.data()});
            EXPECT_EQ(json[0]["clientBuild"], programBuildOf(other.client.program).value_or("?"));
            EXPECT_TRUE(json[0]["otherBuild"].get<std::string>().starts_with(said));
            RecordedMatch measuredAgain;
            ASSERT_EQ(measureRecordingFile(recordingFile, measuredAgain), "");
            EXPECT_NE(recordingPage(recordingFile, measuredAgain, &elsewhere).find("data-replay-other-build"),
                      std::string::npos);
        }
        std::remove(recordingFile.c_str());
        std::remove(logFile.c_str());
    }
}

// The lines of a log that are the strategy's "flood N", each shown or
// counted as dropped, in order.
struct FloodSeen {
    std::uint64_t shown = 0;
    std::uint64_t dropped = 0;
    bool inOrder = true;
};
FloodSeen floodIn(const std::string& log) {
    FloodSeen seen;
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("flood ")) {
            seen.inOrder = seen.inOrder && std::stoull(line.substr(6)) >= seen.shown + seen.dropped;
            ++seen.shown;
        } else if (line.starts_with("(") && line.find(" lines dropped") != std::string::npos) {
            seen.dropped += std::stoull(line.substr(1));
        }
    }
    return seen;
}

// The turn thread and three threads of the strategy's own crash at once,
// just after it logged 2000 lines: whichever crashed first is reported
// whole (its line, the recording's crash on its state, every line logged
// before it), the others are counted in the line as they came before it was
// said, and the process ends by the crash's kind. Rounds, so that any of
// them can come first.
TEST(CrashTest, ThreadsCrashingAtOnceLeaveTheFirstCrashReportedWhole) {
    constexpr std::int32_t crashAt = 60;
    constexpr int floodLines = 2000;
    constexpr unsigned otherThreads = 3;
    const ScopedVariable crashKind{"QK_TEST_CRASH", "several"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
    const ScopedVariable threads{"QK_TEST_THREADS", std::to_string(otherThreads)};
    const ScopedVariable flood{"QK_TEST_FLOOD", std::to_string(floodLines)};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string base = "qk-test-several-" + narrowOf(uniqueArgument(u""));
        const ScopedFile recordingFile{base + ".qk"};
        const ScopedFile logFile{base + ".log"};
        ScriptedPlatform platform;
        ASSERT_TRUE(startRecorded(platform, u"several", "qk-crashing-client", recordingFile.path(), logFile.path()));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        const Served served = serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);
        EXPECT_EQ(served.commands, crashAt - 1);
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value());
        const std::string error = standardError(platform);
        stopClient(platform);
        EXPECT_TRUE(end->crashed) << end->exitStatus << "\n" << error;
#if defined(_WIN32)
        EXPECT_EQ(end->crashCode, 0xC0000005u) << error;
#else
        EXPECT_EQ(end->crashCode, static_cast<std::uint32_t>(SIGSEGV)) << error;
#endif
        // One line, for the first crash, on whichever thread it was.
        const std::vector<std::string> said = clientsOwnLines(error);
        ASSERT_EQ(said.size(), 1u) << error;
        const std::string& line = said[0];
        const std::string onState = "state " + std::to_string(crashAt) + ": " + accessSaid + " in qk-crashing-client";
        EXPECT_TRUE(line.starts_with("qk-client: the strategy crashed on ")) << line;
        EXPECT_NE(line.find(onState), std::string::npos) << line;
        if (const std::size_t and_ = line.find(", and "); and_ != std::string::npos) {
            const unsigned others = static_cast<unsigned>(std::stoul(line.substr(and_ + 6)));
            EXPECT_GE(others, 1u) << line;
            EXPECT_LE(others, otherThreads) << line;
            EXPECT_TRUE(line.ends_with(others == 1 ? " other thread crashed" : " other threads crashed")) << line;
        }
        const std::string log = fileText(logFile.path());
        EXPECT_NE(log.find("turn " + std::to_string(crashAt) + "\n"), std::string::npos);
        const FloodSeen seen = floodIn(log);
        EXPECT_EQ(seen.shown + seen.dropped, static_cast<std::uint64_t>(floodLines)) << seen.shown << " shown";
        EXPECT_TRUE(seen.inOrder);
        const Recording recording = readRecording(recordingFile.path());
        ASSERT_GE(recording.entries.size(), 2u);
        ASSERT_EQ(recording.entries.back().kind, EntryKind::crash);
        const CrashRecord crash = recording.entries.back().record<CrashRecord>().value();
        EXPECT_EQ(crash.counter, crashAt);
        EXPECT_EQ(crash.addressKind, CrashAddress::given);
        EXPECT_EQ(line.find("another thread") != std::string::npos, crash.thread == CrashedThread::another) << line;
        EXPECT_EQ(countOf(recording, EntryKind::snapshot), static_cast<std::size_t>(crashAt));
    }
}

// The thread handling a crash crashes again inside its handling (a thread
// of the strategy's own sends it SIGFPE there): no wait for itself, and the
// process ends by the first crash's kind, not the second's.
TEST(CrashTest, ACrashInsideTheHandlingOfOneEndsTheProcessByTheFirst) {
#if defined(_WIN32)
    GTEST_SKIP() << "the second crash is sent here as a POSIX signal to the thread";
#else
    const ScopedVariable crashKind{"QK_TEST_CRASH", "again"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", "5"};
    ScriptedPlatform platform;
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"again")}, Serve::pipeAndBlock, "qk-crashing-client"));
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    std::int32_t counter = 0;
    serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);
    const std::optional<os::ProcessEnd> end = waitForEnd(platform);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->crashed);
    EXPECT_EQ(end->crashCode, static_cast<std::uint32_t>(SIGSEGV)) << standardError(platform);
    stopClient(platform);
#endif
}

// Lines logged just before a crash, far faster than they can be written
// out: every one is either shown or counted as dropped, ahead of the line
// that says the crash.
TEST(CrashTest, TheLinesDroppedJustBeforeACrashAreSaid) {
    constexpr int floodLines = 100000;
    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", "5"};
    const ScopedVariable flood{"QK_TEST_FLOOD", std::to_string(floodLines)};
    ScriptedPlatform platform;
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"dropped")}, Serve::pipeAndBlock, "qk-crashing-client"));
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    std::int32_t counter = 0;
    serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);
    const std::optional<os::ProcessEnd> end = waitForEnd(platform);
    ASSERT_TRUE(end.has_value());
    const std::string error = standardError(platform);
    std::istringstream lines{error};
    std::uint64_t shown = 0;
    std::uint64_t dropped = 0;
    bool crashSaid = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("flood ")) {
            EXPECT_FALSE(crashSaid) << "a line after the crash's";
            ++shown;
        } else if (line.starts_with("(") && line.find(" lines dropped") != std::string::npos) {
            EXPECT_FALSE(crashSaid) << "a count after the crash's line";
            dropped += std::stoull(line.substr(1));
        } else if (line.starts_with("qk-client: the strategy crashed on state 5: ")) {
            crashSaid = true;
        }
    }
    EXPECT_TRUE(crashSaid) << error.substr(error.size() > 2000 ? error.size() - 2000 : 0);
    EXPECT_EQ(shown + dropped, static_cast<std::uint64_t>(floodLines)) << shown << " shown, " << dropped << " dropped";
    stopClient(platform);
}

// A writer that has had nothing to write for a while sleeps until a thread
// hands it something. After each quiet spell the next turn's line and
// state are written out while the client waits for the state after it, and
// a crash after a quiet spell is written out whole before the process ends.
TEST(CrashTest, AfterAQuietSpellTheWritersWakeForALineAStateAndACrash) {
    constexpr std::int32_t crashAt = 4;
    // Far longer than a writer looks before it sleeps until woken; a shorter
    // spell on a slow machine only makes the test weaker, never wrong.
    constexpr unsigned quietSpellMilliseconds = 200;
    const std::string base = "qk-test-quiet-" + narrowOf(uniqueArgument(u""));
    const ScopedFile recordingFile{base + ".qk"};
    const ScopedFile logFile{base + ".log"};
    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
    ScriptedPlatform platform;
    ASSERT_TRUE(startRecorded(platform, u"quiet", "qk-crashing-client", recordingFile.path(), logFile.path()));
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    const auto turnWrittenOut = [&](std::int32_t counter) {
        if (lastLineOf(fileText(logFile.path())) != "turn " + std::to_string(counter)) return false;
        const std::string bytes = fileText(recordingFile.path());
        Recording recording;  // a write under way reads as a cut file: looked at again
        return parseRecording(std::as_bytes(std::span{bytes}), recording).empty() &&
               countOf(recording, EntryKind::snapshot) == static_cast<std::size_t>(counter) &&
               countOf(recording, EntryKind::command) == static_cast<std::size_t>(counter);
    };
    for (std::int32_t counter = 1; counter <= crashAt; ++counter) {
        SCOPED_TRACE(counter);
        os::sleepMilliseconds(quietSpellMilliseconds);
        ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
        sendSnapshot(platform, counter);
        if (counter == crashAt) break;
        ASSERT_EQ(receive(platform, 129).size(), 129u);
        const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
        while (!turnWrittenOut(counter)) {
            ASSERT_FALSE(deadline.passed()) << "the turn's line and state were not written out while the match went on";
            os::sleepMilliseconds(1);
        }
    }
    const std::optional<os::ProcessEnd> end = waitForEnd(platform);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->crashed);
    EXPECT_NE(standardError(platform).find("qk-client: the strategy crashed on state " + std::to_string(crashAt)),
              std::string::npos)
        << standardError(platform);
    stopClient(platform);
    EXPECT_EQ(lastLineOf(fileText(logFile.path())), "turn " + std::to_string(crashAt));
    const Recording recording = readRecording(recordingFile.path());
    ASSERT_FALSE(recording.entries.empty());
    ASSERT_EQ(recording.entries.back().kind, EntryKind::crash);
    const CrashRecord crash = recording.entries.back().record<CrashRecord>().value();
    EXPECT_EQ(crash.counter, crashAt);
}

// The strategy crashes on a state the recording's ring had no room for (its
// writer held): the recording still ends with a gap for the states dropped
// before it, the state itself and the crash, and the replay crashes the
// same client on that state.
TEST(CrashTest, ACrashOnAStateTheFullRingDroppedIsStillRecorded) {
    const ScopedFile kept{"qk-test-fullring-" + narrowOf(uniqueArgument(u"")) + ".qk"};
    const std::string& recordingFile = kept.path();
    ClientRecording recording;
    {
        const ScopedVariable recordTo{"QK_RECORD", recordingFile};
        recording = openClientRecording(makeTeamInfo());
    }
    ASSERT_NE(recording.ring, nullptr);
    const std::unique_ptr<RecordingRing> ringOwner{recording.ring};  // the client leaves them to the process's end
    const std::unique_ptr<RecordingFileForm> formOwner{recording.form};
    // The turn loop's hand-over, with nobody emptying the ring.
    RecordingHandOver handOver;
    handOver.ring = recording.ring;
    std::int32_t counter = 0;
    int droppedBefore = 0;
    constexpr int alsoDropped = 3;
    StateSnapshot answered;
    for (;;) {
        answered = snapshotWithCounter(++counter);
        ASSERT_TRUE(batchSnapshot(handOver.batch, answered, recordingMicroseconds(*recording.ring)));
        handOverBatch(handOver, counter, true, false);
        if (handOver.snapshotDropped && droppedBefore++ == alsoDropped) break;  // crashes on this one
        batchCommand(handOver.batch, CommandRecord{}, recordingMicroseconds(*recording.ring));
        handOverBatch(handOver, counter, false, true);
        ASSERT_LT(counter, 100000) << "the ring never filled";
    }
    const CrashRecord crash{
        CrashSource::signal, 11, counter, CrashedThread::turnThread, 0, CrashAddress::given, {}, {}, {}};
    writeOutRecording(recording);
    recordCrash(recording, &handOver, &answered, crash);
    closeClientRecording(recording);

    const Recording recorded = readRecording(recordingFile);
    ASSERT_GE(recorded.entries.size(), 3u);
    const auto last = [&](std::size_t back) { return recorded.entries[recorded.entries.size() - 1 - back]; };
    ASSERT_EQ(last(0).kind, EntryKind::crash);
    const CrashRecord readCrash = last(0).record<CrashRecord>().value();
    EXPECT_EQ(readCrash, crash);
    ASSERT_EQ(last(1).kind, EntryKind::snapshot);
    const StateSnapshot readState = last(1).record<StateSnapshot>().value();
    EXPECT_EQ(readState.counter, counter);
    ASSERT_EQ(last(2).kind, EntryKind::gap);
    const GapRecord gap = last(2).record<GapRecord>().value();
    EXPECT_EQ(gap.statesMissing, static_cast<std::uint32_t>(alsoDropped));
    EXPECT_EQ(gap.commandsMissing, static_cast<std::uint32_t>(alsoDropped));
    EXPECT_EQ(gap.firstCounter, counter - alsoDropped);
    EXPECT_EQ(gap.lastCounter, counter - 1);

    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(counter)};
    const ReplayReport again = replayRecording(crashingClientReplay(), recordingFile);
    ASSERT_TRUE(again.recordedCrash.has_value()) << replayLine(again);
    EXPECT_TRUE(again.recordedCrash->reproduced) << replayLine(again);
}

// ---- The client keeps its word ------------------------------------------------

// Serves turns until 'S' takes hold: the client then stays quiet.
void pauseTheClient(ScriptedPlatform& platform) {
    std::int32_t counter = 0;
    // At least one command, however slowly the client starts.
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (serveTurns(platform, counter, hangBoundMilliseconds, 50).commands == 0) {
        ASSERT_FALSE(deadline.passed()) << "the client answered no state";
    }
    writeLetter(platform, pauseLetter);
    // Whatever it still sends before it freezes is taken, and its request left unanswered.
    while (!staysQuiet(platform, 200)) {
    }
}

// A crash signal that another process sends is none of the strategy's, paused
// or playing: the client says who sent it, ends by it all the same, and its
// recording holds no crash.
TEST(CrashTest, ASignalSentFromOutsideIsSaidAsSuch) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no signal that another process can send";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds a signal sent to the process until the thread it picked calls into "
                    "its runtime, which a thread blocked in recv does not";
#else
    // Playing, paused, or after a quiet spell in which the writers, having
    // nothing to write, sleep until woken: the signal's handler must wake them.
    enum class Before { playing, paused, quietSpell };
    struct Case {
        int signal;
        const char* said;
        Before before;
    };
    const char* const beforeWords[] = {"playing", "paused", "after a quiet spell"};
    for (const Case c :
         {Case{SIGSEGV, "SIGSEGV (invalid memory access)", Before::playing},
          Case{SIGSEGV, "SIGSEGV (invalid memory access)", Before::paused},
          Case{SIGABRT, "SIGABRT (abort)", Before::playing}, Case{SIGABRT, "SIGABRT (abort)", Before::paused},
          Case{SIGSEGV, "SIGSEGV (invalid memory access)", Before::quietSpell}}) {
        SCOPED_TRACE(std::string{c.said} + ", " + beforeWords[static_cast<int>(c.before)]);
        const ScopedFile kept{"qk-test-outside-" + narrowOf(uniqueArgument(u"")) + ".qk"};
        ScriptedPlatform platform;
        ASSERT_TRUE(startRecorded(platform, u"outside", "qk-crashing-client", kept.path()));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        if (c.before == Before::paused) {
            pauseTheClient(platform);
        } else {
            std::int32_t counter = 0;
            ASSERT_GT(serveUntilACommand(platform, counter), 0);  // however slowly its first turn comes
        }
        // Far longer than a writer looks before it sleeps until woken; a
        // shorter spell on a slow machine only makes the case weaker.
        if (c.before == Before::quietSpell) os::sleepMilliseconds(200);
        ASSERT_EQ(::kill(static_cast<pid_t>(os::processIdOf(platform.channels.client.get())), c.signal), 0);
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->crashed);
        EXPECT_EQ(end->crashCode, static_cast<std::uint32_t>(c.signal));
        const std::string error = standardError(platform);
        EXPECT_NE(error.find("qk-client: process " + std::to_string(getpid()) + " sent " + c.said +
                             " from outside; the strategy did not crash"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("the strategy crashed"), std::string::npos) << error;
        stopClient(platform);
        const Recording recording = readRecording(kept.path());
        EXPECT_GT(countOf(recording, EntryKind::command), 0u);
        EXPECT_EQ(countOf(recording, EntryKind::crash), 0u);
    }
#endif
}

// A platform that goes away while the client is paused sends no 'R' and no
// 'E' any more: the client sees the pipe's end while frozen and ends.
TEST(ClientKeepsItsWordTest, APlatformThatGoesAwayDuringAPauseEndsTheClient) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lets a synchronous pipe take one call at a time, and the frozen turn thread "
                    "stands in its read: there the client sees the platform's process end, and the scripted "
                    "platform is this test's own process, which lives on; a closed pipe alone cannot be seen "
                    "(APlatformWhoseProcessEndsEndsTheClientWhereverItStands ends that process)";
#else
    ScriptedPlatform platform;
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"gone")}));
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    pauseTheClient(platform);
    closePipe(platform);
    EXPECT_EQ(waitForExit(platform), 0);
    stopClient(platform);
#endif
}

// The platform's process ends under the client, as a platform that crashed or
// was closed does: with the strategy paused while it thinks, stuck for good,
// or stuck and paused, the client ends with 0. The platform is a process of
// its own here, not the client's parent, so that its end is what the client
// sees: on Windows the frozen turn thread stands in its read, and the client
// watches the platform's process. So it does on POSIX, where a process the
// platform started may hold the platform's end of the pipe after it.
TEST(ClientKeepsItsWordTest, APlatformWhoseProcessEndsEndsTheClientWhereverItStands) {
    struct Case {
        const char* how;
        const char* stuck;  // how the strategy gets stuck, or nothing
    };
    std::vector<Case> cases = {{"paused", nullptr},
                               {"stuck", "loop"},
                               {"stuck-paused", "loop"},
                               {"stuck-paused", "initialiser"},
                               {"stuck", "before-main"}};
#if !defined(_WIN32)
    cases.push_back({"paused-child", nullptr});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.how} + (c.stuck != nullptr ? std::string{", stuck in "} + c.stuck : ""));
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a signal for a thread until it calls into the
        // runtime, which a strategy stuck in a loop never does.
        if (std::string_view{c.how} == "stuck-paused") continue;
#endif
        std::optional<ScopedVariable> stuck;
        std::optional<ScopedVariable> stuckAt;
        if (c.stuck != nullptr) {
            stuck.emplace("QK_TEST_STUCK", c.stuck);
            stuckAt.emplace("QK_TEST_STUCK_AT", "3");
        }
        ScriptedPlatform platform;
        platform.errorFile = clientErrorFileName();
        const ScopedFile platformOutput{"qk-test-platform-" + narrowOf(uniqueArgument(u"")) + ".txt"};
        const std::u16string argument = uniqueArgument(u"leaving");
        const std::vector<std::u16string> platformArguments{argument, utf8ToUtf16Escaped(c.how),
                                                            utf8ToUtf16Escaped(platform.errorFile)};
        const os::Result<os::ProcessHandle> started =
            startProgram(os::programPath("qk-leaving-platform"), platformArguments, platformOutput.path());
        ASSERT_TRUE(started.ok()) << os::errorText(started.error);
        os::OwnedProcess leaving{started.value};
        while (fileText(platformOutput.path()).find("serving") == std::string::npos) {
            const auto ended = os::waitProcess(leaving.get(), os::Deadline::in(std::chrono::milliseconds{20}));
            ASSERT_FALSE(ended.has_value()) << "the platform ended before serving: " << fileText(platformOutput.path());
        }
        ASSERT_TRUE(startClient(platform, {argument}, Serve::nothing, "qk-stubborn-client"));
        const std::optional<os::ProcessEnd> left =
            os::waitProcess(leaving.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
        ASSERT_TRUE(left.has_value()) << "the platform did not leave";
        ASSERT_EQ(left->exitStatus, 0) << fileText(platformOutput.path()) << standardError(platform);
        const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
        ASSERT_TRUE(ended.has_value()) << "the client did not end: " << standardError(platform);
        EXPECT_FALSE(ended->crashed) << standardError(platform);
        EXPECT_EQ(ended->exitStatus, 0) << standardError(platform);
        stopClient(platform);
    }
}

// A strategy that allocates and logs, frozen anywhere (in the allocator
// too) and ended while frozen, many times over: the client always ends.
TEST(ClientKeepsItsWordTest, AFrozenStrategyThatAllocatesNeverHoldsUpTheEnd) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds a signal for a thread blocked in recv until the call returns, so "
                    "suspending a turn thread that waits for a snapshot nobody sends waits for ever, where the "
                    "system delivers it at once";
#endif
    const std::string logFile = "qk-test-frozen-" + narrowOf(uniqueArgument(u"")) + ".log";
    const ScopedVariable allocating{"QK_TEST_ALLOCATE", "1"};
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        ScriptedPlatform platform;
        bool started = false;
        {
            const ScopedVariable logTo{"QK_LOG", logFile};
            started = startClient(platform, {uniqueArgument(u"frozen")}, Serve::pipeAndBlock, "qk-crashing-client");
        }
        ASSERT_TRUE(started);
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        pauseTheClient(platform);
        writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
        stopClient(platform);
    }
    std::remove(logFile.c_str());
}

// Serves every request until the client's standard error holds `line`:
// a stuck strategy says so before it gets stuck, and then asks for nothing.
void serveUntilItSays(ScriptedPlatform& platform, std::int32_t& counter, const std::string& line) {
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (standardError(platform).find(line) == std::string::npos) {
        ASSERT_FALSE(deadline.passed()) << "the client never said \"" << line << "\"";
        serveTurns(platform, counter, 20, 100);
    }
}

void serveUntilItSays(ScriptedPlatform& platform, const std::string& line) {
    std::int32_t counter = 0;
    serveUntilItSays(platform, counter, line);
}

enum class EndBy { pauseThenEnd, endWhilePlaying, pipeClosedWhilePaused, pipeClosed };

const char* wordsFor(EndBy end) {
    switch (end) {
        case EndBy::pauseThenEnd: return "'S' then 'E'";
        case EndBy::endWhilePlaying: return "'E' while the strategy thinks";
        case EndBy::pipeClosedWhilePaused: return "the pipe closed while paused";
        case EndBy::pipeClosed: return "the pipe closed";
    }
    return "";
}

// A strategy with globals that free at exit, thinking (allocating) when the
// end comes, paused or playing, with the log and the recording on or off:
// the end touches nothing the strategy holds, and the client ends with 0.
TEST(ClientKeepsItsWordTest, AStrategyWithGlobalsEndsWhereverItStands) {
    const std::string base = "qk-test-globals-" + narrowOf(uniqueArgument(u""));
    std::vector<EndBy> ends{EndBy::pauseThenEnd, EndBy::endWhilePlaying};
#if !defined(_WIN32)
    // Windows cannot look at a synchronous pipe while the frozen turn thread
    // stands in its read, and this platform's process lives on to be waited
    // for; APlatformWhoseProcessEndsEndsTheClientWhereverItStands has one that ends.
    ends.push_back(EndBy::pipeClosedWhilePaused);
#endif
    for (const EndBy end : ends) {
        for (const bool logging : {false, true}) {
            for (const bool recording : {false, true}) {
                for (int run = 0; run < 3; ++run) {
                    SCOPED_TRACE(std::string{wordsFor(end)} + (logging ? ", QK_LOG" : "") +
                                 (recording ? ", QK_RECORD" : "") + ", run " + std::to_string(run));
                    ScriptedPlatform platform;
                    bool started = false;
                    {
                        std::optional<ScopedVariable> logTo;
                        std::optional<ScopedVariable> recordTo;
                        if (logging) logTo.emplace("QK_LOG", base + ".log");
                        if (recording) recordTo.emplace("QK_RECORD", base + ".qk");
                        started = startClient(platform, {uniqueArgument(u"globals")}, Serve::pipeAndBlock,
                                              "qk-stubborn-client");
                    }
                    ASSERT_TRUE(started);
                    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
                    std::int32_t counter = 0;
                    ASSERT_GT(serveUntilACommand(platform, counter), 0);
                    sendSnapshot(platform, ++counter);  // the strategy thinks on it while the letter comes
                    if (end == EndBy::endWhilePlaying) {
                        writeLetter(platform, endLetter);
                    } else {
                        writeLetter(platform, pauseLetter);
                        // Answered until quiet, so that no suspension waits on a read.
                        serveTurns(platform, counter, 200, hangBoundMilliseconds);
                        if (end == EndBy::pauseThenEnd) writeLetter(platform, endLetter);
                        if (end == EndBy::pipeClosedWhilePaused) closePipe(platform);
                    }
                    const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
                    ASSERT_TRUE(ended.has_value()) << "the client did not end";
                    ASSERT_FALSE(ended->crashed) << standardError(platform);
                    ASSERT_EQ(ended->exitStatus, 0) << standardError(platform);
                    stopClient(platform);
                }
            }
        }
    }
    std::remove((base + ".log").c_str());
    std::remove((base + ".qk").c_str());
}

// A strategy stuck for good, in a search that never ends or inside a static
// initialiser (whose lock a guarded static of the client's would wait on):
// 'E', paused or not, ends the client, and so does the platform going away.
TEST(ClientKeepsItsWordTest, AStrategyStuckForGoodStillEnds) {
    for (const std::string how : {"loop", "initialiser"}) {
        for (const EndBy end :
             {EndBy::pauseThenEnd, EndBy::endWhilePlaying, EndBy::pipeClosedWhilePaused, EndBy::pipeClosed}) {
            SCOPED_TRACE(how + ", " + wordsFor(end));
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer holds a signal for a thread until it calls into
            // the runtime, which a strategy stuck in a loop without calls
            // never does (in an initialiser too): the suspension would wait
            // for ever, where the system delivers it at once.
            if (end == EndBy::pauseThenEnd || end == EndBy::pipeClosedWhilePaused) continue;
#endif
            const ScopedVariable stuck{"QK_TEST_STUCK", how};
            const ScopedVariable stuckAt{"QK_TEST_STUCK_AT", "3"};
            ScriptedPlatform platform;
            ASSERT_TRUE(startClient(platform, {uniqueArgument(u"stuck")}, Serve::pipeAndBlock, "qk-stubborn-client"));
            ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
            serveUntilItSays(platform, "stuck in " + std::string{how == "loop" ? "a loop" : "an initialiser"});
            if (end == EndBy::pauseThenEnd || end == EndBy::pipeClosedWhilePaused) writeLetter(platform, pauseLetter);
            if (end == EndBy::pauseThenEnd || end == EndBy::endWhilePlaying) writeLetter(platform, endLetter);
            if (end == EndBy::pipeClosedWhilePaused || end == EndBy::pipeClosed) closePipe(platform);
            const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
            ASSERT_TRUE(ended.has_value()) << "the client did not end";
            EXPECT_FALSE(ended->crashed) << standardError(platform);
            EXPECT_EQ(ended->exitStatus, 0) << standardError(platform);
            stopClient(platform);
        }
    }
}

// A strategy whose static initialiser never finishes, before main: the
// client opened the pipe and registered before it, and 'E', paused or not,
// ends the client, and so does the platform going away (its process ending:
// APlatformWhoseProcessEndsEndsTheClientWhereverItStands).
TEST(ClientKeepsItsWordTest, AStaticInitialiserThatNeverEndsStillEnds) {
    const ScopedVariable stuck{"QK_TEST_STUCK", "before-main"};
    for (const EndBy end : {EndBy::endWhilePlaying, EndBy::pauseThenEnd, EndBy::pipeClosed}) {
        SCOPED_TRACE(wordsFor(end));
        ScriptedPlatform platform;
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"beforemain")}, Serve::pipeAndBlock, "qk-stubborn-client"));
        ASSERT_EQ(hexOf(receive(platform, registrationBytes().size())), hexOf(registrationBytes()));
        ASSERT_NO_FATAL_FAILURE(serveUntilItSays(platform, "stuck in a static initialiser"));
        if (end == EndBy::pauseThenEnd) writeLetter(platform, pauseLetter);
        if (end == EndBy::pipeClosed) {
            closePipe(platform);
        } else {
            writeLetter(platform, endLetter);
        }
        const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
        ASSERT_TRUE(ended.has_value()) << "the client did not end";
        EXPECT_FALSE(ended->crashed) << standardError(platform);
        EXPECT_EQ(ended->exitStatus, 0) << standardError(platform);
        stopClient(platform);
    }
}

// A static initialiser that takes long, through which the platform pauses
// the client: once it is done the client is frozen and asks for nothing
// while 'S' stands, then plays after 'R' and ends with 'E'. Its recording
// holds the pause before the first state, as the stand-in's would.
TEST(ClientKeepsItsWordTest, AClientWhoseStaticInitialiserTookLongPlaysOnceThePauseMeanwhileIsOver) {
    const std::string base = "qk-test-latemain-" + narrowOf(uniqueArgument(u""));
    const ScopedFile release{base + ".txt"};
    const ScopedFile recordingFile{base + ".qk"};
    const ScopedVariable stuck{"QK_TEST_STUCK", "before-main-until"};
    const ScopedVariable releasedBy{"QK_TEST_RELEASE", release.path()};
    ScriptedPlatform platform;
    ASSERT_TRUE(startRecorded(platform, u"latemain", "qk-stubborn-client", recordingFile.path()));
    ASSERT_EQ(hexOf(receive(platform, registrationBytes().size())), hexOf(registrationBytes()));
    ASSERT_NO_FATAL_FAILURE(serveUntilItSays(platform, "waiting in a static initialiser"));
    writeLetter(platform, pauseLetter);
    std::ofstream{release.path()} << "go\n";
    ASSERT_NO_FATAL_FAILURE(serveUntilItSays(platform, "static initialiser done"));
    EXPECT_TRUE(staysQuiet(platform, 200)) << "the client asked for a state while 'S' stood";
    std::int32_t counter = 0;
    EXPECT_TRUE(serveUntilSuspended(platform, counter)) << "the client was not seen suspended in the pause";
    EXPECT_EQ(counter, 0) << "the client asked for a state while 'S' stood";
    writeLetter(platform, resumeLetter);
    EXPECT_GT(serveUntilACommand(platform, counter), 0);
    writeLetter(platform, endLetter);
    EXPECT_EQ(waitForExit(platform), 0) << standardError(platform);
    stopClient(platform);
    const Recording recording = readRecording(recordingFile.path());
    std::vector<std::uint8_t> lettersBeforeAState;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::snapshot) break;
        if (entry.kind == EntryKind::letter) lettersBeforeAState.push_back(entry.letter);
    }
    EXPECT_EQ(lettersBeforeAState, (std::vector<std::uint8_t>{pauseLetter, resumeLetter}));
}

// What the client says when 'S' finds the strategy's signals blocked, or
// its turn thread gone; each line begins with pauseNotTaken.
const std::string pauseNotTaken = "qk-client: cannot pause the strategy";
const std::string pauseHeldOff =
    "qk-client: cannot pause the strategy yet (the thread holds the signal that stops it blocked); it pauses once "
    "decideCommand returns; trying again while 'S' stands\n";
const std::string pauseOnAGoneThread =
    "qk-client: cannot pause the strategy (the thread has ended without returning); trying again while 'S' stands\n";

std::size_t timesSaid(const std::string& text, const std::string& line) {
    std::size_t times = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++times;
    return times;
}

// Looks, serving nothing, until the client's standard error holds `line`.
void awaitSaid(const ScriptedPlatform& platform, const std::string& line) {
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (standardError(platform).find(line) == std::string::npos) {
        ASSERT_FALSE(deadline.passed()) << "the client never said \"" << line << "\": " << standardError(platform);
        os::sleepMilliseconds(1);
    }
}

// A strategy that blocks every signal inside its call, and returns with
// them still blocked once the test lets it: 'S' is said not taken, takes
// hold as soon as the call returns (before its command goes out), 'R' lets
// it play on, a later 'S' takes hold at once and is not said again, and the
// client ends with 0 by 'E' or the platform's going.
TEST(ClientKeepsItsWordTest, AStrategyThatBlocksSignalsIsPausedOnceItsCallReturns) {
#if defined(_WIN32)
    GTEST_SKIP() << "a thread's signal mask is POSIX's";
#else
    for (const EndBy end : {EndBy::pauseThenEnd, EndBy::pipeClosedWhilePaused}) {
        SCOPED_TRACE(wordsFor(end));
        const ScopedFile release{"qk-test-release-" + narrowOf(uniqueArgument(u""))};
        const ScopedFile recording{"qk-test-masked-" + narrowOf(uniqueArgument(u"")) + ".qk"};
        const ScopedVariable how{"QK_TEST_UNPAUSABLE", "masked"};
        const ScopedVariable releasedBy{"QK_TEST_RELEASE", release.path()};
        const ScopedVariable record{"QK_RECORD", recording.path()};
        ScriptedPlatform platform;
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"masked")}, Serve::pipeAndBlock, "qk-unpausable-client"));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        const unsigned long clientId = os::processIdOf(platform.channels.client.get());
        std::int32_t counter = 0;
        serveUntilItSays(platform, counter, "signals blocked");
        writeLetter(platform, pauseLetter);
        awaitSaid(platform, pauseHeldOff);
        std::ofstream{release.path()}.put('\n');
        const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
        while (!aThreadIsSuspended(clientId)) {
            ASSERT_FALSE(deadline.passed()) << "its call returned, and it was not seen suspended";
            os::sleepMilliseconds(1);
        }
        EXPECT_TRUE(staysQuiet(platform, 100)) << "its command went out under 'S'";
        writeLetter(platform, resumeLetter);
        EXPECT_EQ(faultInNextCommand(platform), "") << "its command did not come after 'R'";
        EXPECT_TRUE(serveThenAwaitARequest(platform, counter, 30).asked) << "it did not play on after 'R'";
        writeLetter(platform, pauseLetter);
        ASSERT_TRUE(serveUntilSuspended(platform, counter)) << "a second 'S' did not pause it";
        if (end == EndBy::pauseThenEnd) {
            writeLetter(platform, endLetter);
        } else {
            closePipe(platform);
        }
        const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
        ASSERT_TRUE(ended.has_value()) << "the client did not end";
        EXPECT_FALSE(ended->crashed) << standardError(platform);
        EXPECT_EQ(ended->exitStatus, 0) << standardError(platform);
        EXPECT_EQ(timesSaid(standardError(platform), pauseNotTaken), 1u) << standardError(platform);
        stopClient(platform);
        // The pause that took hold once the call returned was seen, tried
        // again while 'S' stood, and recorded; the one the match ends in is not.
        RecordedMatch lived;
        ASSERT_EQ(measureRecordingFile(recording.path(), lived), "");
        ASSERT_EQ(lived.pauses.size(), 1u);
        EXPECT_TRUE(lived.pauses[0].byLetters);
        EXPECT_EQ(lived.pauses[0].counter, 3);
    }
#endif
}

// A strategy that never lets a pause in, its signals blocked inside a call
// that never returns, or its turn thread ended from inside its call: 'S'
// is said not taken, once, however long it stands and is tried again, and
// 'E' or the platform's going still ends the client with 0.
TEST(ClientKeepsItsWordTest, AStrategyThatKeepsAPauseOutForGoodStillEnds) {
    struct Case {
        const char* how;
        const char* logs;  // once it keeps the pause out
        const std::string& said;
    };
    std::vector<Case> cases{{"ends its thread", "ending its thread", pauseOnAGoneThread}};
#if !defined(_WIN32)
    cases.push_back({"masked for good", "signals blocked", pauseHeldOff});
#endif
    for (const Case& c : cases) {
        for (const EndBy end : {EndBy::pauseThenEnd, EndBy::pipeClosedWhilePaused}) {
            SCOPED_TRACE(std::string{c.how} + ", " + wordsFor(end));
            const ScopedVariable how{"QK_TEST_UNPAUSABLE", c.how};
            const ScopedVariable at{"QK_TEST_UNPAUSABLE_AT", "2"};
            ScriptedPlatform platform;
            ASSERT_TRUE(
                startClient(platform, {uniqueArgument(u"unpausable")}, Serve::pipeAndBlock, "qk-unpausable-client"));
            ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
            const unsigned long clientId = os::processIdOf(platform.channels.client.get());
            ASSERT_TRUE(requestArrives(platform));
            sendSnapshot(platform, 1);
            ASSERT_EQ(faultInNextCommand(platform), "");
            ASSERT_TRUE(requestArrives(platform));
            const int threadsWhilePlaying = threadCountOf(clientId);  // its turn thread waits for state 2
            sendSnapshot(platform, 2);
            awaitSaid(platform, c.logs);
            if (std::string_view{c.how} == "ends its thread") {
                const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
                while (threadCountOf(clientId) >= threadsWhilePlaying) {
                    ASSERT_FALSE(deadline.passed()) << "its turn thread was not seen gone";
                    os::sleepMilliseconds(1);
                }
            }
            writeLetter(platform, pauseLetter);
            awaitSaid(platform, c.said);
            if (end == EndBy::pauseThenEnd) {
                writeLetter(platform, endLetter);
            } else {
                closePipe(platform);
            }
            const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
            ASSERT_TRUE(ended.has_value()) << "the client did not end";
            EXPECT_FALSE(ended->crashed) << standardError(platform);
            EXPECT_EQ(ended->exitStatus, 0) << standardError(platform);
            EXPECT_EQ(timesSaid(standardError(platform), pauseNotTaken), 1u) << standardError(platform);
            stopClient(platform);
        }
    }
}

#if !defined(_WIN32)
// A line a state, until the log's writer sleeps in its write to a standard
// error nobody reads (how full a pipe gets depends on how the lines fall
// into its slots, not on a count of bytes).
void serveUntilTheLogsWriterIsHeld(ScriptedPlatform& platform, std::int32_t& counter) {
    const unsigned long clientId = os::processIdOf(platform.channels.client.get());
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (!aThreadSleepsInAWrite(clientId)) {
        ASSERT_FALSE(deadline.passed()) << counter << " states served and no thread of the client waits in a write";
        serveTurns(platform, counter, hangBoundMilliseconds, 20);
    }
}
#endif

// Standard error held by a reader that never reads, as a console whose
// output is held: the strategy's lines fill it, and the client still obeys
// 'S', 'R' and 'E', with a recording or without.
TEST(ClientKeepsItsWordTest, StandardErrorThatNobodyReadsNeverHoldsUpALetter) {
#if defined(_WIN32)
    GTEST_SKIP() << "a pipe that is opened and never read is made here with a POSIX FIFO";
#else
    namespace fs = std::filesystem;
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "not recording");
        const std::string base = "qk-test-held-" + narrowOf(uniqueArgument(u""));
        const std::string fifo = base + ".fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened, never read: writes block once its buffer is full.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ScriptedPlatform platform;
        platform.errorFile = fifo;
        bool started = false;
        {
            std::optional<ScopedVariable> recordTo;
            if (recording) recordTo.emplace("QK_RECORD", base + ".qk");
            started = startClient(platform, {uniqueArgument(u"held")}, Serve::pipeAndBlock, "qk-logging-client");
        }
        ASSERT_TRUE(started);
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        ASSERT_NO_FATAL_FAILURE(serveUntilTheLogsWriterIsHeld(platform, counter));
        // More lines while it waits: they fill the log's slots and are dropped.
        serveTurns(platform, counter, hangBoundMilliseconds, 200);
        writeLetter(platform, pauseLetter);
        while (!staysQuiet(platform, 200)) {
        }
        writeLetter(platform, resumeLetter);
        sendSnapshot(platform, ++counter);  // the answer its last request waits for
        EXPECT_TRUE(requestArrives(platform));
        writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
        stopClient(platform);
        close(reader);
        if (recording) {
            // The recording has a writer of its own: the command answering
            // every state served is in it, or counted in a gap if the file
            // did not keep up.
            const Recording recorded = readRecording(base + ".qk");
            std::size_t missing = 0;
            for (const RecordedEntry& entry : recorded.entries) {
                if (entry.kind != EntryKind::gap) continue;
                const GapRecord gap = entry.record<GapRecord>().value();
                missing += gap.commandsMissing;
            }
            EXPECT_EQ(countOf(recorded, EntryKind::command) + missing, static_cast<std::size_t>(counter));
        }
        fs::remove(fifo);
        fs::remove(base + ".qk");
    }
#endif
}

// Whether the client's recording, as far as it is written, ends with an
// entry of this kind: its crash or its end, which the recording's writer
// writes only once that has decided the end.
bool recordingEndsWith(const std::string& path, EntryKind kind) {
    std::ifstream file{path, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    Recording recorded;
    if (!parseRecording(std::as_bytes(std::span{bytes}), recorded).empty()) return false;
    return !recorded.entries.empty() && recorded.entries.back().kind == kind;
}

// A crash that decided the end ends the process as a crash, never with
// status 0, whatever letter comes while it is written out: the log's writer
// is held in a write to a standard error nobody reads, so the crash waits
// for it, and 'E' comes once the crash is in the recording.
TEST(ClientKeepsItsWordTest, ACrashThatCameFirstEndsAsACrashThoughTheEndFollows) {
#if defined(_WIN32)
    GTEST_SKIP() << "a pipe that is opened and never read is made here with a POSIX FIFO";
#else
    constexpr std::int32_t crashAt = 1'000'000;  // sent when the test is ready, whatever the states before
    const std::string base = "qk-test-crashfirst-" + narrowOf(uniqueArgument(u""));
    const ScopedFile recording{base + ".qk"};
    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
    const ScopedVariable flood{"QK_TEST_FLOOD", "100000"};
    const std::string fifo = base + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // opened, never read
    ASSERT_GE(reader, 0);
    ScriptedPlatform platform;
    platform.errorFile = fifo;  // removed when the test stops the client
    {
        const ScopedVariable recordTo{"QK_RECORD", recording.path()};
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"crashfirst")}, Serve::pipeAndBlock, "qk-crashing-client"));
    }
    ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    std::int32_t counter = 0;
    ASSERT_NO_FATAL_FAILURE(serveUntilTheLogsWriterIsHeld(platform, counter));
    ASSERT_TRUE(requestArrives(platform));
    sendSnapshot(platform, crashAt);
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (!recordingEndsWith(recording.path(), EntryKind::crash) && !deadline.passed()) os::sleepMilliseconds(5);
    ASSERT_TRUE(recordingEndsWith(recording.path(), EntryKind::crash)) << "the crash never reached the recording";
    writeLetter(platform, endLetter);
    const std::optional<os::ProcessEnd> end = waitForEnd(platform);
    ASSERT_TRUE(end.has_value());
    stopClient(platform);
    close(reader);
    EXPECT_TRUE(end->crashed) << "a crash that decided the end ended with status " << end->exitStatus;
    if (end->crashed) {
        EXPECT_EQ(end->crashCode, static_cast<std::uint32_t>(SIGSEGV));
    }
#endif
}

// A crash that does not end the process: the strategy's access faults,
// and a thread of its own opens the page while the crash is handled, so
// that the access, done again, goes through and the strategy plays on.
// After its report the client still ends by the crash's kind: by itself
// within its bound, and on 'E' or the platform's going too, never as a
// clean end. (The page must be opened while the crash is handled, which
// lasts as long as its lines take to be written out: a flood of them
// before it keeps that far longer than the strategy's thread takes.) (Windows raises no fault again: a crash there goes
// on to the system's end, or, under Wine, a stack overflow can hold its thread, which the same bound ends.)
TEST(ClientKeepsItsWordTest, ACrashThatDoesNotEndTheProcessIsEndedByItsOwnKind) {
#if defined(_WIN32)
    GTEST_SKIP() << "a fault that goes through when done again is made here with POSIX's mprotect";
#else
    enum class Then { nothing, endLetter, pipeClosed };
    for (const Then then : {Then::nothing, Then::endLetter, Then::pipeClosed}) {
        SCOPED_TRACE(then == Then::nothing ? "no letter" : then == Then::endLetter ? "'E'" : "the pipe closed");
        const ScopedVariable crashKind{"QK_TEST_CRASH", "vanishing"};
        const ScopedVariable crashState{"QK_TEST_CRASH_AT", "5"};
        // Lines for the crash to write out, while its own thread opens the page.
        const ScopedVariable flood{"QK_TEST_FLOOD", "100000"};
        // The strategy's thread must open the page before the crash's
        // handling is over, which a busy machine need not grant it: the
        // crash then ends the process by its kind at once, as a crash
        // should, and the round says nothing of a crash that did not end.
        // Such a round is played again, a few times at most.
        bool playedOn = false;
        for (int round = 0; round < 5 && !playedOn; ++round) {
            ScriptedPlatform platform;
            ASSERT_TRUE(
                startClient(platform, {uniqueArgument(u"vanishing")}, Serve::pipeAndBlock, "qk-crashing-client"));
            ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
            std::int32_t counter = 0;
            const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
            std::optional<os::ProcessEnd> endedFirst;
            while (!playedOn && !endedFirst && !deadline.passed()) {
                serveTurns(platform, counter, 20, 100);
                playedOn = standardError(platform).find("played on after its crash") != std::string::npos;
                if (!playedOn) endedFirst = waitForEnd(platform, 0);
            }
            if (endedFirst) {
                EXPECT_TRUE(endedFirst->crashed) << "ended with status " << endedFirst->exitStatus;
                EXPECT_EQ(endedFirst->crashCode, static_cast<std::uint32_t>(SIGSEGV));
                stopClient(platform);
                continue;
            }
            ASSERT_TRUE(playedOn) << "the client never said it played on: " << standardError(platform);
            EXPECT_NE(standardError(platform).find("qk-client: the strategy crashed on state 5: SIGSEGV"),
                      std::string::npos)
                << standardError(platform);
            if (then == Then::endLetter) writeLetter(platform, endLetter);
            if (then == Then::pipeClosed) closePipe(platform);
            const std::optional<os::ProcessEnd> end = waitForEnd(platform);
            ASSERT_TRUE(end.has_value()) << "the client did not end";
            EXPECT_TRUE(end->crashed) << "ended with status " << end->exitStatus;
            EXPECT_EQ(end->crashCode, static_cast<std::uint32_t>(SIGSEGV));
            stopClient(platform);
        }
        if (!playedOn) {
            GTEST_SKIP() << "in five rounds the strategy's thread never opened the page before the crash's "
                            "handling was over, on a machine this busy: each time the crash ended the process by "
                            "its kind, as it should, and a crash that does not end could not be made";
        }
    }
#endif
}

// 'E' and the state the strategy crashes on come at once: whichever the
// client takes first decides how it ends. Either way the end says what it
// decided: a crash ends the process by the crash's own kind, and an end the
// platform asked for ends it with status 0 and says no crash, though the
// strategy crashed as it ended. A few rounds, so that both orders can come.
TEST(ClientKeepsItsWordTest, TheEndAndACrashAtOnceEndAsTheClientDecided) {
#if defined(_WIN32)
    constexpr std::uint32_t accessCrash = 0xC0000005U;
#else
    constexpr auto accessCrash = static_cast<std::uint32_t>(SIGSEGV);
#endif
    constexpr std::int32_t crashAt = 1'000'000;
    const ScopedVariable crashKind{"QK_TEST_CRASH", "access"};
    const ScopedVariable crashState{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScriptedPlatform platform;
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"crashend")}, Serve::pipeAndBlock, "qk-crashing-client"));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        ASSERT_GT(serveUntilACommand(platform, counter), 0);
        ASSERT_TRUE(requestArrives(platform));
        writeLetter(platform, endLetter);
        sendSnapshot(platform, crashAt);
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value());
        const std::string said = standardError(platform);
        stopClient(platform);
        if (end->crashed) {
            EXPECT_EQ(end->crashCode, accessCrash) << said;
        } else {
            EXPECT_EQ(end->exitStatus, 0) << said;
            EXPECT_EQ(said.find("crashed"), std::string::npos)
                << "a crash was said, and the client ended cleanly: " << said;
        }
    }
}

// How a strategy can end the process itself, on the system it runs on, and
// what its client's recording says of it.
struct OwnEnd {
    const char* how;  // QK_TEST_CRASH
    StrategyEnd said;
    const char* thread;
};
const OwnEnd ownEnds[] = {
    {"exit", StrategyEnd::exit, "on the turn thread"},
    {"exit-thread", StrategyEnd::exit, "on a thread of its own"},
#if !defined(_WIN32)
    // The Windows builds' C runtime has no quick_exit for a strategy to call.
    {"quick-exit", StrategyEnd::quickExit, "on the turn thread"},
#endif
};
constexpr int ownEndStatus = 7;  // what the tests' strategy ends the process with

// A strategy that logs 2000 lines and then ends the process itself, played
// with QK_RECORD and QK_LOG set: every line reaches the log, the recording
// ends with the state it ended on and says that its strategy ended the
// process, how, and nothing after, and the process ends with the
// strategy's own status. The recording's replay ends the same client on the
// same state; a mended one plays on.
TEST(ClientKeepsItsWordTest, AStrategyThatEndsTheProcessItselfLosesNothing) {
    constexpr std::int32_t endAt = 150;
    constexpr int floodLines = 2000;
    for (const OwnEnd& kind : ownEnds) {
        SCOPED_TRACE(std::string{kind.how} + ", " + kind.thread);
        const std::string base = "qk-test-ownend-" + narrowOf(uniqueArgument(u""));
        const ScopedFile recordingFile{base + ".qk"};
        const ScopedFile logFile{base + ".log"};
        std::optional<ScopedVariable> endKind{std::in_place, "QK_TEST_CRASH", kind.how};
        const ScopedVariable endState{"QK_TEST_CRASH_AT", std::to_string(endAt)};
        const ScopedVariable flood{"QK_TEST_FLOOD", std::to_string(floodLines)};
        ScriptedPlatform platform;
        ASSERT_TRUE(startRecorded(platform, u"ownend", "qk-crashing-client", recordingFile.path(), logFile.path()));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        const Served served = serveTurns(platform, counter, hangBoundMilliseconds, hangBoundMilliseconds);
        EXPECT_EQ(served.commands, endAt - 1);
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->crashed) << standardError(platform);
        EXPECT_EQ(end->exitStatus, ownEndStatus) << standardError(platform);
        stopClient(platform);

        std::istringstream lines{fileText(logFile.path())};
        int flooded = 0;
        bool turnLogged = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "turn " + std::to_string(endAt)) turnLogged = true;
            if (!line.starts_with("flood ")) continue;
            EXPECT_EQ(line, "flood " + std::to_string(flooded)) << "a line lost or out of order";
            ++flooded;
        }
        EXPECT_TRUE(turnLogged);
        EXPECT_EQ(flooded, floodLines);

        const Recording recording = readRecording(recordingFile.path());
        ASSERT_GE(recording.entries.size(), 2u);
        const RecordedEntry& last = recording.entries.back();
        ASSERT_EQ(last.kind, EntryKind::clientEnd);
        ClientEndRecord said;
        std::memcpy(&said, last.payload.data(), sizeof said);
        EXPECT_EQ(said, (ClientEndRecord{ClientEndWay::byItsStrategy, CrashSource{},
                                         static_cast<std::uint32_t>(kind.said), endAt}));
        const RecordedEntry& endedOn = recording.entries[recording.entries.size() - 2];
        ASSERT_EQ(endedOn.kind, EntryKind::snapshot);  // no command after it
        StateSnapshot snapshot;
        std::memcpy(&snapshot, endedOn.payload.data(), sizeof snapshot);
        EXPECT_EQ(snapshot.counter, endAt);
        EXPECT_EQ(countOf(recording, EntryKind::snapshot), static_cast<std::size_t>(endAt));

        const std::string recordedEnd =
            "ended on its own at state " + std::to_string(endAt) + ", as recorded (" + clientEndInWords(said) + ")";
        const ReplayReport again = replayRecording(crashingClientReplay(), recordingFile.path());
        ASSERT_TRUE(again.recordedCrash.has_value()) << replayLine(again);
        EXPECT_TRUE(again.recordedCrash->reproduced) << replayLine(again);
        EXPECT_EQ(replayExitStatus(again), 0) << replayLine(again);
        EXPECT_NE(replayLine(again).find(recordedEnd), std::string::npos) << replayLine(again);
        endKind.reset();
        const ReplayReport mended = replayRecording(crashingClientReplay(), recordingFile.path());
        ASSERT_TRUE(mended.recordedCrash.has_value()) << replayLine(mended);
        EXPECT_FALSE(mended.recordedCrash->reproduced);
        EXPECT_EQ(mended.commandsMatching, endAt - 1);
        EXPECT_EQ(replayExitStatus(mended), 1);
        EXPECT_NE(replayLine(mended).find("this one did not"), std::string::npos) << replayLine(mended);
    }
}

// 'E' and the state on which the strategy ends the process itself come at
// once: whichever the client takes first decides how it ends. The end the
// platform asked for ends it with status 0 and a recording that says no end
// of the strategy's; the strategy's own ends it with the strategy's status
// and a recording that says so, never with 0 and never as a client that
// did not end. A few rounds, so that both orders can come.
TEST(ClientKeepsItsWordTest, TheEndAndTheStrategysOwnEndAtOnceEndAsTheClientDecided) {
    constexpr std::int32_t endAt = 1'000'000;  // sent when the test is ready, whatever the states before
    const ScopedVariable endKind{"QK_TEST_CRASH", "exit"};
    const ScopedVariable endState{"QK_TEST_CRASH_AT", std::to_string(endAt)};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ScopedFile recordingFile{"qk-test-ownendrace-" + narrowOf(uniqueArgument(u"")) + ".qk"};
        ScriptedPlatform platform;
        ASSERT_TRUE(startRecorded(platform, u"ownendrace", "qk-crashing-client", recordingFile.path()));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        std::int32_t counter = 0;
        ASSERT_GT(serveUntilACommand(platform, counter), 0);
        ASSERT_TRUE(requestArrives(platform));
        writeLetter(platform, endLetter);
        sendSnapshot(platform, endAt);
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value()) << "the client did not end";
        const std::string said = standardError(platform);
        stopClient(platform);
        ASSERT_FALSE(end->crashed) << said;
        const bool endedByTheStrategy = recordingEndsWith(recordingFile.path(), EntryKind::clientEnd);
        EXPECT_EQ(end->exitStatus, endedByTheStrategy ? ownEndStatus : 0) << said;
        readRecording(recordingFile.path());  // whole either way
    }
}

// A static initialiser that ends the process itself, before main, after
// logging 2000 lines: every line is written out, its recording ends saying
// how on no state, and the process ends with its status.
TEST(ClientKeepsItsWordTest, AStaticInitialiserThatEndsTheProcessItselfLosesNothingEither) {
    constexpr int floodLines = 2000;
    const struct {
        const char* how;  // QK_TEST_STUCK
        StrategyEnd said;
    } kinds[] = {
        {"before-main-exit", StrategyEnd::exit},
#if !defined(_WIN32)
        // The Windows builds' C runtime has no quick_exit for a strategy to call.
        {"before-main-quick-exit", StrategyEnd::quickExit},
#endif
    };
    const ScopedVariable flood{"QK_TEST_FLOOD", std::to_string(floodLines)};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.how);
        const std::string base = "qk-test-initexit-" + narrowOf(uniqueArgument(u""));
        const ScopedFile recordingFile{base + ".qk"};
        const ScopedFile logFile{base + ".log"};
        const ScopedVariable stuck{"QK_TEST_STUCK", kind.how};
        ScriptedPlatform platform;
        ASSERT_TRUE(startRecorded(platform, u"initexit", "qk-stubborn-client", recordingFile.path(), logFile.path()));
        ASSERT_EQ(hexOf(receive(platform, registrationBytes().size())), hexOf(registrationBytes()));
        const std::optional<os::ProcessEnd> end = waitForEnd(platform);
        ASSERT_TRUE(end.has_value()) << "the client did not end";
        EXPECT_FALSE(end->crashed) << standardError(platform);
        EXPECT_EQ(end->exitStatus, ownEndStatus) << standardError(platform);
        stopClient(platform);
        const std::string logged = fileText(logFile.path());
        std::istringstream lines{logged};
        int flooded = 0;
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("flood ")) continue;
            EXPECT_EQ(line, "flood " + std::to_string(flooded)) << "a line lost or out of order";
            ++flooded;
        }
        EXPECT_EQ(flooded, floodLines);
        EXPECT_EQ(lastLineOf(logged), "giving up in a static initialiser");
        const Recording recording = readRecording(recordingFile.path());
        ASSERT_FALSE(recording.entries.empty());
        ASSERT_EQ(recording.entries.back().kind, EntryKind::clientEnd);
        ClientEndRecord said;
        std::memcpy(&said, recording.entries.back().payload.data(), sizeof said);
        EXPECT_EQ(said, (ClientEndRecord{ClientEndWay::byItsStrategy, CrashSource{},
                                         static_cast<std::uint32_t>(kind.said), noCounterYet}));
        EXPECT_EQ(countOf(recording, EntryKind::snapshot), 0u);
    }
}

// The page stands alone (nothing fetched, no script) and its figures are the
// ones the JSON summary gives.
TEST(MatchTest, TheReportPageCarriesTheSameFiguresAsTheJson) {
    MatchOptions options = quickMatch(u"page");
    options.pauseAt = 100;
    options.pauseEvery = 150;
    const MatchReport report = runMatch(options);
    ASSERT_EQ(matchExitStatus(report), 0) << allViolations(report);
    const std::string page = htmlReport(options, report);
    const auto json = nlohmann::json::parse(jsonText(options, report));
    const auto figure = [&](const std::string& key) {
        const std::string marker = "data-" + key + "=\"";
        const std::size_t at = page.find(marker);
        EXPECT_NE(at, std::string::npos) << key;
        return at == std::string::npos
                   ? std::string{}
                   : page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size());
    };
    const auto tenths = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return std::string{text};
    };
    EXPECT_EQ(figure("commands"), std::to_string(json["commands"].get<std::int64_t>()));
    EXPECT_EQ(figure("pauses"), std::to_string(json["pauses"].get<std::size_t>()));
    EXPECT_EQ(figure("median-us"), tenths(json["commandLatencyMicroseconds"]["median"].get<double>()));
    EXPECT_EQ(figure("p99-us"), tenths(json["commandLatencyMicroseconds"]["p99"].get<double>()));
    EXPECT_EQ(figure("max-us"), tenths(json["commandLatencyMicroseconds"]["max"].get<double>()));
    // What a team looks for stands in the page itself, not only in a tooltip.
    EXPECT_EQ(figure("team"), "&quot;" + json["team"]["teamName"].get<std::string>() + "&quot;");
    EXPECT_EQ(figure("seed"), std::to_string(options.seed));
    EXPECT_EQ(figure("end"), "exit status " + std::to_string(json["clientExitStatus"].get<int>()));
    char mebibytes[32];
    std::snprintf(mebibytes, sizeof mebibytes, "%.2f",
                  json["clientPeakMemoryAtEndBytes"].get<double>() / static_cast<double>(1 << 20));
    EXPECT_EQ(figure("memory-end-mib"), mebibytes);
    EXPECT_NE(page.find("<th>stopped after 'S', ms</th>"), std::string::npos);
    // Each pause's hold stands in its row, not only on hover.
    for (const PauseReaction& pause : report.pauses) {
        ASSERT_TRUE(pause.heldNanoseconds.has_value());
        EXPECT_NE(page.find(formatted("data-pause-held-ms=\"%.3f\"",
                                      realMillisecondsIn(std::chrono::nanoseconds{*pause.heldNanoseconds}))),
                  std::string::npos);
    }
    // A point for every command measured, each a dot of the one path of points.
    const std::size_t pointsAt = page.find("<path class=\"points\" d=\"");
    ASSERT_NE(pointsAt, std::string::npos);
    const std::string pointPath = page.substr(pointsAt, page.find('"', pointsAt + 27) - pointsAt);
    const std::size_t points = occurrences(pointPath, "M");
    EXPECT_EQ(points, report.timedCommands.size());
    // Every command is on the chart or counted as not timed, and the page says how many are not.
    const auto notTimed = json["commandsNotTimed"].get<std::int64_t>();
    EXPECT_EQ(json["commands"].get<std::int64_t>(), static_cast<std::int64_t>(points) + notTimed);
    if (notTimed > 0) {
        EXPECT_EQ(figure("commands-not-timed"), std::to_string(notTimed));
    }
    for (const char* outside : {"<script", "http:", "https:", "@import", "url("}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(page, '\n')), 1u);
    EXPECT_EQ(occurrences(chartsOf(page), "class=\"pause\""), report.pauses.size());
    EXPECT_EQ(figure("violations"), "0");

    // A flood's violations past the first kept in detail are counted on the page as in the JSON.
    MatchReport flooded = report;
    flooded.violations.assign(violationsKept, Violation{7, "command for the unchanged counter 7"});
    flooded.violationsNotKept = 120147;
    const std::string floodedPage = htmlReport(options, flooded);
    EXPECT_NE(floodedPage.find("data-violations=\"120247\""), std::string::npos);
    expectOutputsAgree(options, report);
    expectOutputsAgree(options, flooded);
    EXPECT_EQ(nlohmann::json::parse(jsonText(options, flooded))["violationCount"], 120247);
}

// A page of a long match is as big as one of a short one: past 2000
// points a chart draws each pixel column's median, p99 and maximum, and the
// median and the budget are lines drawn over the data, so that no cloud of
// points hides them. Both pages, a live match's and a recording's.
TEST(MatchTest, APageIsBoundedWhateverTheMatchsLengthAndDrawsTheMedianAndTheBudgetOverThePoints) {
    constexpr std::int64_t states = 200'000;
    MatchOptions options = quickMatch(u"long");
    options.states = static_cast<std::int32_t>(states);
    options.budgetMicroseconds = 40;
    MatchReport report;
    report.registered = true;
    report.statesServed = states;
    report.commands = states;
    RecordedMatch recorded;
    recorded.side = RecordingSide::platform;
    recorded.states = states;
    recorded.commands = states;
    for (StateNumber state = 0; state < states; ++state) {
        const std::int64_t nanoseconds = 20'000 + std::int64_t{state} * 7919 % 60'000;  // half of them over the budget
        report.timedCommands.push_back({state, nanoseconds, std::int64_t{state} * 100'000});
        recorded.thinks.push_back({state, nanoseconds, 0});
        if (nanoseconds > options.budgetMicroseconds * 1000) {
            noteSlow(report.overBudget, nanoseconds, state);
            if (report.overBudgetStates.size() < overBudgetStatesKept) report.overBudgetStates.push_back(state);
        }
    }
    const std::string pages[] = {htmlReport(options, report), recordingPage("long.qk", recorded, nullptr)};
    // The commands over the budget by state, bounded wherever they are named.
    const std::int64_t slow = report.overBudget.count;
    ASSERT_GT(slow, static_cast<std::int64_t>(overBudgetStatesKept));
    EXPECT_NE(
        pages[0].find("<details><summary>states whose command was slower than the budget: " + std::to_string(slow) +
                      ", the first 500 listed</summary><p>" + std::to_string(report.overBudgetStates[0]) + ", "),
        std::string::npos);
    const auto json = nlohmann::json::parse(jsonText(options, report));
    EXPECT_EQ(json["overBudget"]["states"].size(), overBudgetStatesKept);
    EXPECT_EQ(json["overBudget"]["states"][1], report.overBudgetStates[1]);
    EXPECT_EQ(json["overBudget"]["statesNotKept"], slow - static_cast<std::int64_t>(overBudgetStatesKept));
    const std::string summary = unwrapped(summaryText(options, report));
    EXPECT_NE(summary.find(" and " + std::to_string(slow - 5) + " more (--json lists the first 10000, the page"),
              std::string::npos)
        << summary;
    for (const std::string& page : pages) {
        EXPECT_LT(page.size(), 256u << 10);
        EXPECT_LT(static_cast<std::size_t>(std::ranges::count(page, '<')), 6000u);
        EXPECT_EQ(page.find("<circle"), std::string::npos);
        EXPECT_NE(page.find("<p class=\"caption\">200000 points, drawn as 800 columns"), std::string::npos);
        EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
        // Drawn after the columns, so over them.
        const std::size_t columns = page.find("class=\"column-median\"");
        ASSERT_NE(columns, std::string::npos);
        EXPECT_GT(page.find("<line class=\"median\"", columns), columns);
    }
    const std::size_t columns = pages[0].find("class=\"column-median\"");
    EXPECT_GT(pages[0].find("<line class=\"budget\"", columns), columns);
    // The key names what is drawn, and only that: this match had no pause and no violation.
    EXPECT_NE(pages[0].find("the budget (dashed)"), std::string::npos);
    EXPECT_EQ(pages[0].find("a pause, from 'S'"), std::string::npos);
    EXPECT_EQ(pages[0].find("a violation"), std::string::npos);
    for (const std::string& page : pages) EXPECT_EQ(page.find("not marked on the chart"), std::string::npos);

    // The same match under a rate, every command late, every other state
    // never seen, a client that broke the protocol 75,000 times, and a
    // client's recording with a jump after every other state: the marks
    // stop at their cap, and the page says how many it left out.
    options.statesPerSecond = 1000;
    report.statesNeverSeen = states / 2;
    for (StateNumber state = 0; state < states; state += 2) {
        report.lateStates.push_back(state);
        report.neverSeenRuns.push_back({state + 1, state + 1});
        recorded.jumps.push_back({state, state + 2});
    }
    report.late.count = static_cast<std::int64_t>(report.lateStates.size());
    for (std::size_t i = 0; i < violationsKept; ++i) report.violations.push_back({1000, "a command twice"});
    report.violationsNotKept = 75'000 - static_cast<std::int64_t>(violationsKept);
    // And its replay at the recorded pace, as late and as blind, every command differing.
    ReplayReport replay;
    replay.atRecordedPace = true;
    for (const RecordedThink& think : recorded.thinks) replay.thinks.push_back({think.counter, think.nanoseconds});
    replay.late.count = states / 2;
    replay.statesNeverSeen = states / 2;
    replay.differingStatesNotKept = states - static_cast<std::int64_t>(differingStatesKept);
    for (std::int32_t state = 0; replay.lateStates.size() < statesMarkedMost; state += 2) {
        replay.lateStates.push_back(state);
        replay.neverSeenRuns.push_back({state + 1, state + 1});
    }
    for (std::int32_t state = 0; replay.differingStates.size() < differingStatesKept; ++state) {
        replay.differingStates.push_back(state);
    }
    const std::string flooded[] = {htmlReport(options, report), recordingPage("long.qk", recorded, nullptr),
                                   recordingPage("long.qk", recorded, &replay)};
    // A replay's page has a chart more, with marks of its own. However many marks, a page holds about as
    // many elements as the browser's test allows any page (4000, each tag counted with its closing one).
    const std::size_t bytesMost[] = {1u << 20, 1u << 20, 2u << 20}, elementsMost[] = {8'000, 8'000, 8'000};
    for (std::size_t page = 0; page < std::size(flooded); ++page) {
        EXPECT_LT(flooded[page].size(), bytesMost[page]) << page;
        EXPECT_LT(static_cast<std::size_t>(std::ranges::count(flooded[page], '<')), elementsMost[page]) << page;
    }
    // Each list under a chart stops at its bound, and says how many it leaves out.
    const std::pair<std::size_t, std::string> lists[] = {
        {0, "<details><summary>states whose command came late: 100000, the first 500 listed</summary><p>0, 2, 4, "},
        {0,
         "<details><summary>runs of states never seen (those passed while held left out): 100000, the first 500 "
         "listed</summary><p>1, 3, 5, "},
        {1,
         "<details><summary>jumps of the counter in the recording: 100000, the first 500 listed</summary><p>after 0 "
         "to 2, after 2 to 4, "},
        {2, "<details><summary>states whose replayed command differs: 200000, the first 500 listed</summary><p>0, 1, "},
    };
    for (const auto& [page, list] : lists) {
        const std::size_t at = flooded[page].find(list);
        ASSERT_NE(at, std::string::npos) << list;
        const std::size_t items = flooded[page].find("<p>", at), end = flooded[page].find("</p>", at);
        EXPECT_EQ(std::ranges::count(flooded[page].substr(items, end - items), ','), 499) << list;
        EXPECT_TRUE(flooded[page].substr(0, end).ends_with(" more")) << list;
    }
    EXPECT_NE(flooded[2].find("data-replay-late-not-drawn=\"98000\""), std::string::npos);
    EXPECT_NE(flooded[2].find("data-replay-never-seen-not-drawn=\"98000\""), std::string::npos);
    EXPECT_NE(flooded[0].find("data-late-not-drawn=\"98000\""), std::string::npos);
    EXPECT_NE(flooded[0].find("data-never-seen-runs-not-drawn=\"98000\""), std::string::npos);
    EXPECT_NE(flooded[0].find("data-violations-not-drawn=\"" + std::to_string(report.violationsNotKept) + "\""),
              std::string::npos);
    EXPECT_NE(flooded[1].find("data-jumped-not-drawn=\"98000\""), std::string::npos);
}

// The live chart draws a pause from 'S' to the first state after 'R', the
// states never seen as bands of their width, and under each tick of the
// state axis when that state was reached.
TEST(MatchTest, TheLiveChartDrawsPausesWholeTheStatesNeverSeenAndATimeAxis) {
    MatchOptions options = quickMatch(u"drawn");
    options.states = 1000;
    options.statesPerSecond = 1000;
    MatchReport report;
    report.registered = true;
    report.clientEnd = os::ProcessEnd{};
    for (StateNumber state = 0; state < 1000; ++state) {
        if ((state >= 100 && state < 110) || (state >= 500 && state < 540)) continue;
        // 3 s in, a state a ms.
        report.timedCommands.push_back({state, 20'000, std::int64_t{state} * 1'000'000 + 3'000'000'000});
    }
    report.neverSeenRuns = {{100, 109}};
    PauseReaction pause;
    pause.state = 500;
    pause.stoppedNanoseconds = 1'000'000;
    pause.heldNanoseconds = 52'000'000;
    pause.resumedAtState = 540;
    report.pauses = {pause};
    const std::string page = htmlReport(options, report);

    // The x of a rect of the class, and its width, in the chart's units.
    const auto rectOf = [&page](const std::string& cssClass) {
        const std::size_t at = page.find("<rect class=\"" + cssClass + "\"");
        EXPECT_NE(at, std::string::npos) << cssClass;
        double x = 0, width = 0;
        if (at != std::string::npos) {
            std::sscanf(page.c_str() + page.find("x=\"", at) + 3, "%lf", &x);
            std::sscanf(page.c_str() + page.find("width=\"", at) + 7, "%lf", &width);
        }
        return std::pair{x, width};
    };
    constexpr double plotLeft = 150;
    const double perState = 800.0 / 999;  // the plot's width over the states, 0 to the last
    const auto [neverSeenX, neverSeenWidth] = rectOf("never-seen");
    EXPECT_NEAR(neverSeenX, plotLeft + 100 * perState, 0.1);
    EXPECT_NEAR(neverSeenWidth, 10 * perState, 0.1);
    const auto [pauseX, pauseWidth] = rectOf("pause");
    EXPECT_NEAR(pauseX, plotLeft + 500 * perState, 0.1);
    EXPECT_NEAR(pauseWidth, 40 * perState, 0.1);
    EXPECT_NE(page.find("<title>states 100 to 109 never seen</title>"), std::string::npos);
    // A band of one state stands for one state: a line a little wider than a state, not a wide smear.
    MatchReport oneUnseen = report;
    oneUnseen.neverSeenRuns = {{300, 300}};
    const std::string onePage = htmlReport(options, oneUnseen);
    const std::size_t band = onePage.find("<rect class=\"never-seen\"");
    ASSERT_NE(band, std::string::npos);
    double oneWidth = 0;
    std::sscanf(onePage.c_str() + onePage.find("width=\"", band) + 7, "%lf", &oneWidth);
    EXPECT_NEAR(oneWidth, 1.5, 0.05);
    EXPECT_NE(page.find("pause at state 500, 52.000 ms from 'S' to 'R'"), std::string::npos);
    // Ticks at round states and at 999, the last; under 500, the time the first state at or past it
    // was reached.
    for (const char* tick : {">0</text>", ">250</text>", ">500</text>", ">750</text>", ">999</text>"})
        EXPECT_NE(page.find(tick), std::string::npos) << tick;
    EXPECT_NE(page.find(">3.25 s</text>"), std::string::npos);
    EXPECT_NE(page.find(">3.54 s</text>"), std::string::npos) << "no command was measured from 500 to 539";
    EXPECT_NE(page.find("state (under it, the time since the start)"), std::string::npos);
}

// Every option against each mode it can be given in: taken, or refused with
// a line that names it; none silently ignored. The table must hold every
// option the usage lists, so that a new one cannot be left out of it.
TEST(MatchOptionsTest, EveryOptionIsTakenOrRefusedInEachMode) {
    struct Row {
        std::vector<std::u16string> option;  // with a value that is valid on its own
        bool inMatch;
        bool inReplay;
    };
    const Row rows[] = {
        {{u"--argument", u"team"}, true, true},  {{u"--states", u"5"}, true, false},
        {{u"--every", u"3"}, true, false},       {{u"--rate", u"100"}, true, false},
        {{u"--pause-at", u"5"}, true, false},    {{u"--pause-every", u"5"}, true, false},
        {{u"--pause-for", u"5"}, true, false},   {{u"--no-pause"}, true, false},
        {{u"--seed", u"7"}, true, false},        {{u"--timeout", u"100"}, true, true},
        {{u"--budget-us", u"10"}, true, false},  {{u"--trace", u"t.txt"}, true, true},
        {{u"--record", u"r.qk"}, true, true},    {{u"--report", u"p.html"}, true, true},
        {{u"--pace", u"recorded"}, false, true}, {{u"--json"}, true, true},
        {{u"--progress"}, true, true},           {{u"--no-progress"}, true, true},
        {{u"--state", u"7"}, false, true},       {{u"--exact"}, false, true},
        {{u"--bodies", u"random"}, true, false},
    };
    std::set<std::string> tabled{"--help", "--replay"};  // the help, and the mode itself
    for (const Row& row : rows) {
        const std::string name = narrowOf(row.option[0]);
        tabled.insert(name);
        for (const bool replay : {false, true}) {
            std::vector<std::u16string> arguments = row.option;
            if (replay) arguments.insert(arguments.begin(), {u"--replay", u"m.qk"});
            const MatchCommand command = parseMatchCommand(arguments, false);
            const bool taken = replay ? row.inReplay : row.inMatch;
            EXPECT_EQ(command.refusal.empty(), taken)
                << name << (replay ? " with --replay: " : ": ") << command.refusal;
            if (!taken) {
                EXPECT_EQ(command.refusal.find(name), 0u) << command.refusal;
            }
        }
    }
    const std::string usage = matchUsage();
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        const std::size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        const std::string option = usage.substr(at, end - at);
        if (option.size() > 2) {
            EXPECT_TRUE(tabled.contains(option)) << option << " is not in the table";
        }
    }
}

// A folder of replays has no one trace, recording or page to write: each is
// refused with the reason before any replay starts.
TEST(MatchOptionsTest, AFolderOfReplaysRefusesTheOutputsOfOne) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection this test uses is POSIX";
#else
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-outputs-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    for (const char* option : {"--trace", "--record", "--state"}) {
        const std::string output = (folder / "out").string();
        const std::string value = option == std::string{"--state"} ? "3" : output;
        const StandInRun run = runStandIn("--no-progress --replay " + folder.string() + " " + option + " " + value);
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_NE(run.errors.find("--trace, --record and --state take one replay, not a folder of them"),
                  std::string::npos)
            << option << ": " << run.errors;
        EXPECT_FALSE(fs::exists(output)) << option;
    }
    fs::remove_all(folder);
#endif
}

TEST(MatchOptionsTest, ParsesTheCommandLineAndNamesWhatIsWrong) {
    struct Case {
        std::vector<std::u16string> arguments;
        std::string refusal;
    };
    // Each refusal names the option and what it allows.
    const Case cases[] = {
        {{u"--states", u"10", u"--every", u"3", u"--no-pause", u"--json"}, ""},
        {{u"--bogus"}, "The following argument was not expected: --bogus"},
        {{u"--states", u"0"}, "--states: Value 0 not in range 1 to 2147483647"},
        {{u"--states", u"-5"}, "--states: Value -5 not in range 1 to 2147483647"},
        {{u"--states", u"ten"}, "--states: Value ten not in range 1 to 2147483647"},
        // The states are numbered from 0 in the snapshot's 32-bit counter: no more than it holds.
        {{u"--states", u"2147483647"}, ""},
        {{u"--states", u"2147483648"},
         "--states: Value 2147483648 is more states than a snapshot's counter can number (at most 2147483647)"},
        {{u"--states", u"99999999999999999999999"},
         "--states: Value 99999999999999999999999 is more states than a snapshot's counter can number (at most "
         "2147483647)"},
        {{u"--rate", u"-5"}, "--rate: Value -5 is not a number from 1 to 1000000"},
        {{u"--rate", u"inf"}, "--rate: Value inf is not a number from 1 to 1000000"},
        {{u"--rate", u"0.0001"}, "--rate: Value 0.0001 is not a number from 1 to 1000000"},
        {{u"--seed", u"-1"}, "--seed: Value -1 is not a whole number from 0 to 18446744073709551615"},
        {{u"--seed", u"18446744073709551616"},
         "--seed: Value 18446744073709551616 is not a whole number from 0 to 18446744073709551615"},
        {{u"--trace", u"--no-progress"}, "--trace: no file named; --no-progress is an option"},
        {{u"--no-pause", u"--pause-at", u"5"}, "--no-pause cannot go with --pause-at"},
        {{u"--trace", u"out.txt", u"--record", u"./out.txt"}, "--trace and --record name the same file"},
        {{u"--replay", u"m.qk", u"--states", u"5"},
         "--states cannot go with --replay, which serves the recording's own states"},
        {{u"--pace", u"recorded"}, "--pace goes with --replay: a match keeps the pace of --every or --rate"},
        {{u"--replay", u"m.qk", u"--pace", u"fast"}, "--pace: fast not in {asked,recorded}"},
        {{u"--bodies", u"zero"}, "--bodies: zero not in {game,random}"},
        {{u"--trace"}, "--trace: 1 required FILE missing"},
        {{u"--"}, "-- must be followed by the client program"},
        {{u"--argument", u"7", u"--", u"./client"},
         "--argument cannot go with a client command line: the client's arguments after -- name its channels"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseMatchCommand(c.arguments, false).refusal, c.refusal);
    }
    const MatchCommand good = parseMatchCommand(cases[0].arguments, false);
    EXPECT_EQ(good.options.states, 10);
    EXPECT_EQ(good.options.requestsPerState, 3);
    EXPECT_FALSE(good.options.pause);
    EXPECT_TRUE(good.json);
    EXPECT_EQ(good.options.session.client.arguments.size(), 1u);  // the launch argument of its own
    // One that another user cannot guess, and so cannot take first: not the process id, new each time.
    const std::u16string unguessable = good.options.session.client.arguments[0];
    EXPECT_EQ(unguessable.size(), 16u);
    EXPECT_EQ(unguessable.find_first_not_of(u"0123456789abcdef"), std::u16string::npos) << narrowOf(unguessable);
    EXPECT_NE(parseMatchCommand(cases[0].arguments, false).options.session.client.arguments[0], unguessable);
    EXPECT_EQ(parseMatchCommand({u"--seed", u"18446744073709551615"}, false).options.seed, 18446744073709551615ULL);
    EXPECT_EQ(parseMatchCommand({}, false).options.bodies, SnapshotBodies::game);
    EXPECT_EQ(parseMatchCommand({u"--bodies", u"random"}, false).options.bodies, SnapshotBodies::random);
    EXPECT_EQ(parseMatchCommand({u"--replay", u"m.qk"}, false).pace, ReplayPace::asAsked);
    EXPECT_EQ(parseMatchCommand({u"--replay", u"m.qk", u"--pace", u"recorded"}, false).pace, ReplayPace::recorded);
    for (std::size_t begin = 0, end = 0; end != std::string::npos; begin = end + 1) {
        end = matchUsage().find('\n', begin);
        const std::string line = matchUsage().substr(begin, end - begin);
        EXPECT_LE(line.size(), 80u) << line;
    }

    const MatchCommand custom = parseMatchCommand({u"--states", u"5", u"--", u"./client", u"a", u"b"}, false);
    EXPECT_EQ(custom.refusal, "");
    EXPECT_EQ(custom.options.session.client.program, "./client");
    EXPECT_EQ(custom.options.session.client.arguments, (std::vector<std::u16string>{u"a", u"b"}));
}

// A client that floods the stand-in with commands, and never asks for a
// state, gets its verdict within the time-out, and the stand-in's memory
// stays bounded meanwhile (unbounded, it grew by some 200 MB a second).
TEST(MatchTest, AFloodingClientCannotFloodTheStandInsMemory) {
    const std::u16string argument = u"flood." + uniqueArgument(u"f");
    const os::OwnedProcess standIn{
        startProgram(os::programPath("qk-match"),
                     {{u"--timeout", u"2000", u"--no-progress", u"--",
                       utf8ToUtf16Escaped(os::programPath("qk-misbehaving-client")), argument}})
            .value};
    ASSERT_TRUE(standIn);
    std::size_t peak = 0;
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    std::optional<os::ProcessEnd> end;
    while (!(end = os::waitProcess(standIn.get(), os::Deadline::in(std::chrono::milliseconds{20}))) &&
           !bound.passed()) {
        peak = std::max(peak, os::processPeakMemoryBytes(standIn.get()).value_or(0));
    }
    ASSERT_TRUE(end.has_value()) << "the stand-in gave no verdict";
    EXPECT_EQ(end->exitStatus, 1);
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::size_t{256} << 20) << "peak resident memory of the stand-in";
}

// An output path that names no regular file (a pipe could block the run, a
// device or a folder never holds it), or that another user could have
// turned elsewhere (a link in a folder others may write, as /tmp is, or a
// second name there of a file of ours), is refused before any client starts,
// with the reason, and is left as it was, and so is the file it leads to.
TEST(MatchTest, AnOutputPathThatIsNoRegularFileOrCouldLeadElsewhereIsRefusedAtOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection and the named pipe this test uses are POSIX";
#else
    namespace fs = std::filesystem;
    const ScopedFolder made{"qk-test-outputs-" + narrowOf(uniqueArgument(u""))};
    const std::string fifo = (made.path() / "fifo").string();
    const fs::path folder = made.path() / "folder";
    const fs::path shared = made.path() / "shared";
    const fs::path victim = made.path() / "victim";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    fs::create_directories(folder);
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    std::ofstream{victim} << "the team's own\n";
    chmod(victim.c_str(), 0600);
    fs::create_symlink(fs::absolute(victim), shared / "link");
    fs::create_hard_link(victim, shared / "second-name");
    const std::pair<std::string, std::string> targets[] = {
        {fifo, "not a regular file"},
        {folder.string(), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {(shared / "link").string(), "a symbolic link in a folder that others may write"},
        {(shared / "second-name").string(), "a file that is not this user's alone"},
    };
    const std::pair<const char*, const char*> outputs[] = {
        {"--trace", "the trace"}, {"--report", "the report"}, {"--record", "the recording"}};
    for (const auto& [option, what] : outputs) {
        for (const auto& [target, reason] : targets) {
            // The client named does not exist: a run that got as far as starting it was not refused.
            const StandInRun run =
                runStandIn(std::string{"--no-progress --states 20 "} + option + " " + target + " -- no-such-client-qk");
            EXPECT_EQ(run.status, 2) << option << " " << target;
            EXPECT_NE(run.errors.find(std::string{"cannot write "} + what + " " + target + ": "), std::string::npos)
                << run.errors;
            EXPECT_NE(run.errors.find(reason), std::string::npos) << run.errors;
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(textOf(victim.string()), "the team's own\n");
    for (const auto& entry : fs::directory_iterator{shared}) {
        EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
    }
#endif
}

// An output that cannot be written whole is an error with its reason, never a
// silent success, and the file that stood at its path stays as it was: the
// trace and the page after a match (in words and in JSON) and the page after
// a replay. A limit on the size of any file the stand-in writes makes each
// fail; the summary still fits under it.
TEST(MatchTest, AnOutputThatCannotBeWrittenWholeIsAnErrorAndTheEarlierFileStays) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell's file size limit this test uses is POSIX";
#else
    const std::string unique = narrowOf(uniqueArgument(u""));
    const std::string recording = "qk-test-whole-" + unique + ".qk";
    const std::string match = "--no-progress --states 400 ";
    const std::string echoClient =
        " -- '" + os::programPath("qk-echo-client") + "' " + narrowOf(uniqueArgument(u"whole"));
    ASSERT_EQ(runStandIn(match + "--record " + recording + echoClient).status, 0);
    const std::string limited = "trap '' XFSZ; ulimit -f 16; ";  // 8 KiB
    const std::string tooLarge = std::strerror(EFBIG);
    const std::string target = "qk-test-whole-" + unique + ".out";
    struct Case {
        std::string arguments;
        std::string reason;
        std::string outputShows;  // where the rest of the run still tells its result
    };
    const Case cases[] = {
        {match + "--trace " + target + echoClient, "qk-match: cannot write the trace " + target + ": " + tooLarge,
         "violations  none"},
        {match + "--report " + target + echoClient, "qk-match: cannot write the report " + target + ": " + tooLarge,
         "violations  none"},
        {match + "--json --report " + target + echoClient,
         "\"outputFailure\": \"cannot write the report " + target + ": " + tooLarge, "\"violationCount\": 0"},
        {"--no-progress --replay " + recording + " --report " + target + echoClient,
         "400 of 400 commands match; cannot write the report " + target + ": " + tooLarge, ""},
    };
    for (const Case& c : cases) {
        std::ofstream{target, std::ios::binary} << "an earlier output\n";
        const StandInRun run = runStandIn(c.arguments, limited);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE((run.errors + run.output).find(c.reason), std::string::npos) << run.errors << run.output;
        EXPECT_NE(run.output.find(c.outputShows), std::string::npos) << run.output;
        EXPECT_EQ(textOf(target), "an earlier output\n") << c.arguments;
        expectNoPartialFileBeside(target);
    }
    std::remove(target.c_str());
    std::remove(recording.c_str());
#endif
}

// A replay shows one state whole on asking (--state): its snapshot, the
// recorded command and the replayed one, and how they differ. A folder's
// replays make one page, which gives for each the command that shows its
// first difference, quoted so that a shell takes any file name as it is:
// run as the page gives it, it shows that state.
TEST(MatchTest, AReplayShowsAStateWholeAndAFoldersPageSaysHowToSeeEach) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell this test runs the page's command in is POSIX";
#else
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-index-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    HandMadeRecording clean{RecordingSide::platform}, differing{RecordingSide::platform};
    for (std::int32_t counter = 1; counter <= 10; ++counter) {
        clean.snapshot(counter, counter * std::int64_t{1000});
        if (counter == 7) {
            differing.misanswered(counter, counter * std::int64_t{1000});
        } else {
            differing.snapshot(counter, counter * std::int64_t{1000}, true, 250);
        }
    }
    const std::string cleanPath = (folder / "clean.qk").string(), differingPath = (folder / "it's <7>.qk").string();
    clean.writeTo(cleanPath);
    differing.writeTo(differingPath);
    const std::string client = " -- '" + os::programPath("qk-echo-client") + "' ";

    const StandInRun shown =
        runStandIn("--no-progress --replay " + shellQuoted(differingPath) + " --state 7" + client + "state");
    EXPECT_EQ(shown.status, 1) << shown.output << shown.errors;
    EXPECT_NE(shown.output.find("state 7 of "), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("  the body's 2804 bytes:\n    all 2804 bytes of zero\n"), std::string::npos)
        << shown.output;
    StateSnapshot seventh{};
    seventh.counter = 7;
    const std::int32_t echoed = testing::echoCommand(seventh).kind;
    const std::string difference =
        "  they differ: kind " + std::to_string(echoed) + " instead of " + std::to_string(echoed + 1);
    EXPECT_NE(shown.output.find("  recorded command: kind=" + std::to_string(echoed + 1) + " "), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("  replayed command: kind=" + std::to_string(echoed) + " "), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find(difference), std::string::npos) << shown.output;
    const StandInRun other =
        runStandIn("--no-progress --replay " + shellQuoted(differingPath) + " --state 6 --json" + client + "other");
    const nlohmann::json json = nlohmann::json::parse(other.output)[0]["shownState"];
    EXPECT_EQ(json["counter"], 6);
    EXPECT_EQ(json["compared"], "the same, byte for byte");
    EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), 0.006);
    // The JSON gives all the text does: the body read and whole, and both commands' times.
    const StandInRun shownJson =
        runStandIn("--no-progress --replay " + shellQuoted(differingPath) + " --state 7 --json" + client + "json");
    const nlohmann::json seventhJson = nlohmann::json::parse(shownJson.output)[0]["shownState"];
    EXPECT_NE(shown.output.find("  the body, read as the stand-in lays out its own: " +
                                seventhJson["body"].get<std::string>() + "\n"),
              std::string::npos)
        << shown.output;
    EXPECT_EQ(seventhJson["bodyBytes"], std::string(std::size_t{2} * 2804, '0'));
    ASSERT_TRUE(seventhJson["recordedCommandMillisecondsAfterSnapshot"].is_number()) << shownJson.output;
    EXPECT_NE(
        shown.output.find(formatted(", %.3f", seventhJson["recordedCommandMillisecondsAfterSnapshot"].get<double>()) +
                          " ms after the snapshot\n"),
        std::string::npos)
        << shown.output;
    // The replayed command's time is this replay's own, another in each run.
    ASSERT_TRUE(seventhJson["replayedCommandMillisecondsAfterServed"].is_number()) << shownJson.output;
    EXPECT_GE(seventhJson["replayedCommandMillisecondsAfterServed"].get<double>(), 0.0);
    const StandInRun none =
        runStandIn("--no-progress --replay " + shellQuoted(differingPath) + " --state 11" + client + "none");
    EXPECT_NE(none.output.find(": never served (the recording holds no such state"), std::string::npos) << none.output;

    // A page in the folder would be taken for a recording: it is refused before any replay.
    const StandInRun inside = runStandIn("--no-progress --replay " + folder.string() + " --report " +
                                         (folder / "index.html").string() + client + "inside");
    EXPECT_EQ(inside.status, 2);
    EXPECT_NE(inside.errors.find("--report names a file in the folder replayed"), std::string::npos) << inside.errors;
    EXPECT_FALSE(fs::exists(folder / "index.html"));
    const ScopedFile page{folder.string() + "-index.html"};
    const StandInRun index =
        runStandIn("--no-progress --replay " + folder.string() + " --report " + page.path() + client + "index");
    EXPECT_EQ(index.status, 1) << index.output << index.errors;
    const std::string drawn = textOf(page.path());
    EXPECT_NE(drawn.find("data-index-recordings=\"2\""), std::string::npos);
    EXPECT_NE(drawn.find("data-index-worst-status=\"1\""), std::string::npos);
    EXPECT_EQ(drawn.find("it's <7>"), std::string::npos);  // shown escaped
    EXPECT_NE(drawn.find("it's &lt;7&gt;"), std::string::npos);
    const std::string key = "data-index-see-state=\"";
    const std::size_t at = drawn.find(key);
    ASSERT_NE(at, std::string::npos) << drawn;
    std::string command = drawn.substr(at + key.size(), drawn.find('"', at + key.size()) - at - key.size());
    for (const auto& [escaped, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t found; (found = command.find(escaped)) != std::string::npos;) {
            command.replace(found, std::string_view{escaped}.size(), plain);
        }
    }
    ASSERT_EQ(command.rfind("qk-match --replay ", 0), 0u) << command;
    const StandInRun fromThePage = runStandIn(command.substr(9) + client + "page");
    EXPECT_NE(fromThePage.output.find(difference), std::string::npos) << command << "\n"
                                                                      << fromThePage.output << fromThePage.errors;

    // The command for each recording's page writes it beside the folder, never in it; and a file in the
    // folder that is no recording is passed over with a word, the others replayed as before.
    const std::string pageKey = "data-index-page=\"";
    for (std::size_t found = drawn.find(pageKey); found != std::string::npos; found = drawn.find(pageKey, found + 1)) {
        std::string pageCommand =
            drawn.substr(found + pageKey.size(), drawn.find('"', found + pageKey.size()) - found - pageKey.size());
        for (const auto& [escaped, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
            for (std::size_t at2; (at2 = pageCommand.find(escaped)) != std::string::npos;) {
                pageCommand.replace(at2, std::string_view{escaped}.size(), plain);
            }
        }
        ASSERT_EQ(pageCommand.rfind("qk-match --replay ", 0), 0u) << pageCommand;
        const StandInRun written = runStandIn(pageCommand.substr(9) + client + "besides");
        EXPECT_NE(written.status, 2) << pageCommand << "\n" << written.errors;
    }
    std::size_t inFolder = 0, besideIt = 0;
    for (const auto& entry : fs::directory_iterator{folder}) inFolder += entry.path().extension() == ".html";
    for (const auto& entry :
         fs::directory_iterator{folder.parent_path().empty() ? fs::path{"."} : folder.parent_path()}) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(folder.filename().string() + "-") && name.ends_with(".qk.html")) {
            ++besideIt;
            fs::remove(entry.path());
        }
    }
    EXPECT_EQ(inFolder, 0u);
    EXPECT_EQ(besideIt, 2u);
    {
        std::ofstream notes{folder / "notes.txt"};
        notes << "not a recording\n";
    }
    const StandInRun again = runStandIn("--no-progress --replay " + folder.string() + client + "again");
    EXPECT_EQ(again.status, 1) << again.output << again.errors;
    EXPECT_NE(again.output.find("notes.txt: passed over"), std::string::npos) << again.output;
    fs::remove_all(folder);
#endif
}

// A client started with no argument, or with several, opens the same pipe in
// every replay, so a folder of them is replayed one at a time, and says so;
// each still replays in full.
TEST(MatchTest, AFolderWhoseClientsWouldShareAPipeIsReplayedOneAtATime) {
#if defined(_WIN32)
    GTEST_SKIP() << "the shell redirection this test uses is POSIX";
#else
    const BareNameLock bareName;
    namespace fs = std::filesystem;
    const fs::path folder = "qk-test-shared-pipe-" + narrowOf(uniqueArgument(u""));
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
        MatchOptions recorded = echoMatch(u"shared");
        recorded.states = 30;
        recorded.pause = false;
        recorded.session.recordFile = (folder / ("match" + std::to_string(i) + ".qk")).string();
        ASSERT_EQ(matchExitStatus(runMatch(recorded)), 0);
    }
    for (const std::string arguments : {"", " first second"}) {
        const StandInRun replay = runStandIn("--no-progress --replay " + folder.string() + " -- '" +
                                             os::programPath("qk-echo-client") + "'" + arguments);
        EXPECT_EQ(replay.status, 0) << replay.output << replay.errors;
        EXPECT_NE(replay.errors.find("they run one at a time"), std::string::npos) << replay.errors;
        EXPECT_NE(replay.output.find("total: 3 recordings, 90 of 90 commands match"), std::string::npos)
            << replay.output;
    }
    fs::remove_all(folder);
#endif
}

// Under a rate the client need not ask during the very state a pause is set
// for: each pause falls at the first state at or after it, and the states the
// schedule passed while the client was held are counted apart.
TEST(MatchTest, UnderARateEveryScheduledPauseTakesHold) {
    MatchOptions paced = quickMatch(u"pacedpause");
    paced.states = 1000;
    paced.statesPerSecond = 1000;
    paced.pauseAt = 200;
    paced.pauseEvery = 200;
    const MatchReport report = runMatch(paced);
    EXPECT_EQ(allViolations(report), "");
    ASSERT_EQ(report.pauses.size(), 4u);  // at or after 200, 400, 600 and 800
    for (std::size_t i = 0; i < report.pauses.size(); ++i) {
        EXPECT_GE(report.pauses[i].state, static_cast<std::int64_t>(200 * (i + 1)));
        EXPECT_TRUE(report.pauses[i].tookHold()) << report.pauses[i].state;
    }
    ASSERT_TRUE(report.statesNeverSeen.has_value());
    EXPECT_GT(report.statesPassedWhilePaused, 0);  // a pause of 50 ms passes some 50 states
    EXPECT_LE(report.statesPassedWhilePaused, *report.statesNeverSeen);
    EXPECT_EQ(statesIn(report.neverSeenRuns) + report.statesPassedWhilePaused, *report.statesNeverSeen);
    expectOutputsAgree(paced, report);
    for (const PauseReaction& pause : report.pauses) {
        // Held from 'S' to 'R' for the 50 ms asked at least, and over by the first state after 'R'.
        ASSERT_TRUE(pause.heldNanoseconds.has_value()) << pause.state;
        EXPECT_GE(*pause.heldNanoseconds, std::int64_t{paced.pauseMilliseconds} * 1'000'000) << pause.state;
        ASSERT_TRUE(pause.resumedAtState.has_value()) << pause.state;
        EXPECT_GT(*pause.resumedAtState, pause.state);
    }
    EXPECT_TRUE(report.clientPeakMemoryEarly.has_value());
}

// A client never outlives the stand-in that started it, even one that reads
// nothing (as a paused client reads nothing), when the stand-in is killed:
// the client's beats into a file stop.
TEST(MatchTest, AClientDiesWithAStandInThatIsKilled) {
    namespace fs = std::filesystem;
    const std::string argument = "heartbeat." + narrowOf(uniqueArgument(u"beat"));
    const std::string beats = argument + ".beat";
    os::OwnedProcess standIn{
        startProgram(os::programPath("qk-match"),
                     {{u"--timeout", u"60000", u"--no-progress", u"--",
                       utf8ToUtf16Escaped(os::programPath("qk-misbehaving-client")), utf8ToUtf16Escaped(argument)}})
            .value};
    ASSERT_TRUE(standIn);
    const auto sizeOfBeats = [&] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(beats, error);
        return error ? 0 : size;
    };
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (sizeOfBeats() < 10 && !bound.passed()) os::sleepMilliseconds(10);
    ASSERT_GE(sizeOfBeats(), 10u) << "the client never beat";
    os::killProcess(standIn.get());
    os::waitProcess(standIn.get(), os::Deadline::never());
    // A live client beats 100 times a second; a second without one means it is gone.
    std::uintmax_t before = sizeOfBeats();
    for (;;) {
        os::sleepMilliseconds(1000);
        const std::uintmax_t after = sizeOfBeats();
        if (after == before || bound.passed()) break;
        before = after;
    }
    EXPECT_EQ(sizeOfBeats(), before) << "the client outlived the stand-in";
    std::error_code ignored;
    fs::remove(beats, ignored);
#if !defined(_WIN32)
    // A stand-in killed outright cannot remove its block and socket: the test does.
    fs::remove("/dev/shm" + os::posix::sharedMemoryNameFor(argument), ignored);
    if (const auto socket = os::posix::socketPathFor(pipeNameFor(1, utf8ToUtf16Escaped(argument))); socket.ok()) {
        fs::remove(socket.value, ignored);
    }
#endif
}

// An interrupt ends the match where it stands: the client is killed and not
// blamed, every output is finished and says so (the trace's last line, the
// page, the JSON), the status is what a shell gives a process the signal
// ended, and nothing is left behind: no socket, no block, no file beside an
// output, no file of the client's lines in the temporary folder. A second
// interrupt ends the stand-in at once, and still leaves nothing, and no half
// a page where an earlier page stood.
TEST(MatchTest, AnInterruptedMatchFinishesItsOutputsAndLeavesNothingBehind) {
#if defined(_WIN32)
    GTEST_SKIP() << "a console's Ctrl+C reaches the client too, and Windows removes pipes and mappings itself";
#else
    namespace fs = std::filesystem;
    struct Case {
        int signalNumber;
        const char* name;
        int status;
        bool twice;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", 130, false}, Case{SIGTERM, "SIGTERM", 143, false},
                          Case{SIGTERM, "SIGTERM", 143, true}}) {
        SCOPED_TRACE(std::string{c.name} + (c.twice ? " twice" : " once"));
        const std::u16string argument = uniqueArgument(u"interrupted");
        const std::string base = "qk-test-interrupted-" + narrowOf(argument);
        const std::string trace = base + ".trace", page = base + ".html", recording = base + ".qk";
        std::ofstream{page, std::ios::binary} << "an earlier page\n";
        const std::string command = "exec '" + os::programPath("qk-match") +
                                    "' --states 100000000 --progress --json --trace " + trace + " --report " + page +
                                    " --record " + recording + " --argument " + narrowOf(argument) + " >" + base +
                                    ".json 2>" + base + ".err";
        const os::OwnedProcess standIn{os::startProcess("sh", {{u"-c", utf8ToUtf16Escaped(command)}}).value};
        ASSERT_TRUE(standIn);
        const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
        const auto recorded = [&] {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(recording, error);
            return error ? 0 : size;
        };
        while (recorded() < std::uintmax_t{64} * 1024 && !bound.passed()) os::sleepMilliseconds(10);
        ASSERT_GE(recorded(), 64u * 1024) << "the match never got going: " << textOf(base + ".err");
        const auto standInId = static_cast<pid_t>(os::processIdOf(standIn.get()));
        kill(standInId, c.signalNumber);
        if (c.twice) kill(standInId, c.signalNumber);
        const auto end =
            os::waitProcess(standIn.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
        ASSERT_TRUE(end.has_value());

        const std::string pageText = textOf(page);
        if (!c.twice) {
            EXPECT_FALSE(end->crashed);
            EXPECT_EQ(end->exitStatus, c.status);
            nlohmann::json json;
            EXPECT_NO_THROW(json = nlohmann::json::parse(textOf(base + ".json"))) << textOf(base + ".json");
            EXPECT_EQ(json["interruptedBy"], c.name);
            EXPECT_GT(json["statesServed"], 0);
            EXPECT_EQ(json["violationCount"], 0) << json["violations"];
            EXPECT_NE(json["clientCrash"].dump().find("SIGKILL"), std::string::npos) << json["clientCrash"];
            const std::string traced = textOf(trace);
            EXPECT_TRUE(traced.ends_with(std::string{"# interrupted by "} + c.name + ": the match ends here\n"))
                << traced.substr(traced.size() - std::min<std::size_t>(traced.size(), 200));
            EXPECT_NE(pageText.find(std::string{"data-interrupted-by=\""} + c.name + "\""), std::string::npos);
        } else {
            // Either the first interrupt's end was under way and finished, or the second cut it off.
            EXPECT_TRUE(end->crashed ? end->crashCode == static_cast<std::uint32_t>(c.signalNumber)
                                     : end->exitStatus == c.status);
        }
        EXPECT_TRUE(pageText == "an earlier page\n" || pageText.ends_with("</html>\n")) << pageText.substr(0, 200);

        MatchOptions options;
        options.session.client.arguments = {argument};
        expectNothingLeftBehind(options);
        expectNoPartialFileBeside(page);
        expectNoPartialFileBeside(trace);
        const std::string clientLines = "qk-match-" + std::to_string(standInId) + "-";
        for (const auto& entry : fs::directory_iterator{fs::temp_directory_path()}) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(clientLines)) << entry.path();
        }
        for (const std::string& file : {trace, page, recording, base + ".json", base + ".err"})
            std::remove(file.c_str());
    }
#endif
}

}  // namespace
}  // namespace qk::testing
