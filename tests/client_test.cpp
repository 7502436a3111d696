// The real qk-client against a platform the test drives byte by byte.
#include <gtest/gtest.h>

#include "protocol/channel_names.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/logging_policy.h"
#include "tests/support/side_by_side.h"
#include "text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "os/posix/posix_channels.h"

extern char** environ;
#endif

namespace qk::testing {
namespace {

const std::string noticeBytes =
    "\xBB\xB6\xD3\xAD\xB2\xCE\xBC\xD3\xB5\xDA\xCA\xAE\xCB\xC4\xBD\xEC\x51\x4B\xB3\xCC\xD0\xF2\xC9\xE8\xBC\xC6\xB4\xF3"
    "\xC8\xFC\xA3\xA1\r\n"
    "\xC7\xEB\xCA\xB9\xD3\xC3\x51\x4B\xC6\xBD\xCC\xA8\xB4\xF2\xBF\xAA\xB4\xCB\xB3\xCC\xD0\xF2\xA3\xA1\r\n";

// Whether a shared-memory object for this block name exists; Windows keeps
// no such object once its last handle is closed, so there it never lingers.
bool blockObjectExists([[maybe_unused]] std::string_view blockName) {
#if defined(_WIN32)
    return false;
#else
    return std::filesystem::exists("/dev/shm" + os::posix::sharedMemoryNameFor(blockName));
#endif
}

// Only a platform makes a socket; a client that found none must not leave one.
bool socketExists([[maybe_unused]] const std::vector<std::u16string>& arguments) {
#if defined(_WIN32)
    return false;
#else
    const auto path = os::posix::socketPathFor(pipeNameFor(arguments.size(), arguments.empty() ? u"" : arguments[0]));
    return path.ok() && std::filesystem::exists(path.value);
#endif
}

// Something under the block's name that the client must not use: on POSIX a
// block that others may read, on Windows an object of another kind.
#if defined(_WIN32)
using PlantedObject = HANDLE;
PlantedObject plantUnusableBlock(const std::string& blockName) {
    return CreateMutexA(nullptr, FALSE, blockName.c_str());
}
void removePlanted(PlantedObject planted) { CloseHandle(planted); }
#else
using PlantedObject = std::string;
PlantedObject plantUnusableBlock(const std::string& blockName) {
    std::string objectName = os::posix::sharedMemoryNameFor(blockName);
    const int descriptor = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(descriptor, 0);
    fchmod(descriptor, 0644);
    EXPECT_EQ(ftruncate(descriptor, 4096), 0);
    close(descriptor);
    return objectName;
}
void removePlanted(const PlantedObject& planted) { shm_unlink(planted.c_str()); }
#endif

void expectRegistration(ScriptedPlatform& platform) {
    const std::vector<std::byte> expected = registrationBytes();
    EXPECT_EQ(hexOf(receive(platform, expected.size())), hexOf(expected));
}

class ClientTest : public ::testing::Test {
protected:
    void TearDown() override { stopClient(platform); }
    void endAndExpectStatusZero() {
        writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
    }
    ScriptedPlatform platform;
};

// ---- Launch and registration ------------------------------------------------

TEST_F(ClientTest, WithoutAPlatformPrintsExactlyTheNoticeAndExitsZero) {
    const std::u16string argument = uniqueArgument(u"np");
    const std::vector<std::vector<std::u16string>> commandLines = {
        {argument},
        {std::u16string(2000, u'x')},  // a name no system takes
        {u"bad\xDCFF" + argument},     // a byte that is no text (only POSIX can pass it)
    };
    for (const auto& arguments : commandLines) {
        ASSERT_TRUE(startClient(platform, arguments, Serve::nothing));
        EXPECT_EQ(waitForExit(platform), 0);
        EXPECT_EQ(standardError(platform), noticeBytes);
        EXPECT_FALSE(blockObjectExists(narrowOf(argument)));
        EXPECT_FALSE(socketExists(arguments));
        stopClient(platform);
    }
}

TEST_F(ClientTest, NoticeToAStandardErrorNobodyReadsStillExitsZero) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no SIGPIPE";
#else
    int errorPipe[2];
    ASSERT_EQ(pipe(errorPipe), 0);
    close(errorPipe[0]);  // nobody will read the notice
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    const std::string program = os::programPath("qk-client");
    const std::string argument = narrowOf(uniqueArgument(u"epipe"));
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t client = 0;
    ASSERT_EQ(posix_spawn(&client, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(errorPipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
#endif
}

TEST_F(ClientTest, RegistersWithHelloThenTeamInfoAndNothingBetween) {
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"reg")}));
    expectRegistration(platform);
    EXPECT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
    endAndExpectStatusZero();
}

// The pipe has one instance, and the first client has it.
TEST_F(ClientTest, ASecondClientFindsThePipeTakenAndPrintsTheNotice) {
    const std::u16string argument = uniqueArgument(u"second");
    ASSERT_TRUE(startClient(platform, {argument}));
    expectRegistration(platform);
    ScriptedPlatform latecomer;
    ASSERT_TRUE(startClient(latecomer, {argument}, Serve::nothing));
    EXPECT_EQ(waitForExit(latecomer), 0);
    EXPECT_EQ(standardError(latecomer), noticeBytes);
    stopClient(latecomer);
    std::int32_t counter = 0;
    EXPECT_GT(serveTurns(platform, counter, 1000, 20).requests, 0);  // the first one plays on
    endAndExpectStatusZero();
}

// The bare base name is shared by these cases, so they run one after the
// other. The last one opens the pipe but cannot name its control block: its
// first argument has a character with no narrow form.
TEST_F(ClientTest, OpensTheBareBaseNameWithNoArgumentOrWithSeveral) {
    const BareNameLock bareName;
    struct Case {
        std::vector<std::u16string> arguments;
        int exitStatus;
        std::string standardError;
    };
    const Case cases[] = {
        {{}, 0, ""},
        {{uniqueArgument(u"two"), u"second"}, 0, ""},
        {{u"\xDCFF" + uniqueArgument(u"lone"), u"second"},
         1,
         "qk-client: the launch argument has characters with no narrow form, so the control block cannot be "
         "named\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(startClient(platform, c.arguments, Serve::pipeOnly));
        expectRegistration(platform);
        if (c.exitStatus == 0) closePipe(platform);  // no block to reach it by: the pipe ends it
        EXPECT_EQ(waitForExit(platform), c.exitStatus);
        EXPECT_EQ(standardError(platform), c.standardError);
        stopClient(platform);
    }
}

// ---- Turn loop --------------------------------------------------------------

TEST_F(ClientTest, AnswersExactlyTheSnapshotsWhoseCounterChanged) {
    struct Case {
        std::vector<std::int32_t> counters;
        std::vector<bool> commanded;
    };
    const Case cases[] = {
        {{-1, -1, -1}, {false, false, false}},
        {{5, 5, 6}, {true, false, true}},
        {{5, 6, 5}, {true, true, true}},
        {{0, -1, -1, 0}, {true, true, false, true}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"turns")}));
        expectRegistration(platform);
        for (std::size_t i = 0; i < c.counters.size(); ++i) {
            ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage})) << "turn " << i;
            sendSnapshot(platform, c.counters[i]);
            if (c.commanded[i]) {
                EXPECT_EQ(faultInNextCommand(platform), "") << "turn " << i;
            }
        }
        // What follows the last snapshot is the next request and nothing else.
        EXPECT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
        EXPECT_TRUE(staysQuiet(platform, 50));
        endAndExpectStatusZero();
        stopClient(platform);
    }
}

TEST_F(ClientTest, ReadsASnapshotThatArrivesInPieces) {
    const std::vector<std::vector<std::size_t>> splits = {{1}, {3}, {4}, {5}, {2807}, {1, 2, 1400, 2806}};
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"pieces")}));
    expectRegistration(platform);
    std::int32_t counter = 100;
    for (const auto& cuts : splits) {
        ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
        StateSnapshot snapshot{};
        snapshot.counter = ++counter;
        const auto bytes = bytesOf(snapshot);
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            send(platform, bytes.subspan(from, cut - from));
            EXPECT_TRUE(staysQuiet(platform, 20)) << "the client answered a partial snapshot";
            from = cut;
        }
        send(platform, bytes.subspan(from));
        EXPECT_EQ(faultInNextCommand(platform), "");
    }
    endAndExpectStatusZero();
}

TEST_F(ClientTest, EndsWithStatusZeroWhenThePlatformClosesThePipe) {
    enum class CloseAt { beforeFirstRequestAnswer, insideSnapshot, betweenTurns };
    for (const CloseAt closeAt : {CloseAt::beforeFirstRequestAnswer, CloseAt::insideSnapshot, CloseAt::betweenTurns}) {
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"close")}));
        expectRegistration(platform);
        ASSERT_EQ(receive(platform, 1).size(), 1u);
        if (closeAt == CloseAt::insideSnapshot) {
            StateSnapshot snapshot{};
            send(platform, bytesOf(snapshot).first(1000));
        } else if (closeAt == CloseAt::betweenTurns) {
            sendSnapshot(platform, 1);
            ASSERT_EQ(receive(platform, 130).size(), 130u);  // the command and the next request
        }
        closePipe(platform);
        EXPECT_EQ(waitForExit(platform), 0) << static_cast<int>(closeAt);
        stopClient(platform);
    }
}

// ---- Run control ------------------------------------------------------------

// Each wait ends at what it waits for, the client seen suspended or a request
// seen after a letter, within the hang bound: a busy machine makes it
// slower, never wrong. Only the quiet under a pause seen to hold is timed.

TEST_F(ClientTest, PauseHeldLongSuspendsOnceAndResumeLetsItPlayAgain) {
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"pause")}));
    expectRegistration(platform);
    std::int32_t counter = 0;
    EXPECT_GT(serveUntilACommand(platform, counter), 0);
    writeLetter(platform, pauseLetter);
    ASSERT_TRUE(serveUntilSuspended(platform, counter)) << "the client was not seen suspended after 'S'";
    EXPECT_TRUE(staysQuiet(platform, 300)) << "traffic went on under a held 'S'";
    writeLetter(platform, resumeLetter);
    const StillAsking resumed = serveThenAwaitARequest(platform, counter, 100);
    EXPECT_TRUE(resumed.asked) << "a single 'R' must undo a long 'S'";
    EXPECT_FALSE(resumed.served.broken);
    endAndExpectStatusZero();
}

TEST_F(ClientTest, LettersThatAskForNothingChangeNothing) {
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"noop")}));
    expectRegistration(platform);
    std::int32_t counter = 0;
    // Still asking 30 ms after the letter: the watch, which reads it every
    // millisecond or so, has had time to take it for one that asks something.
    for (const std::uint8_t letter : {'R', 's', 'r', 'e', 'x', '\0'}) {
        writeLetter(platform, letter);
        const StillAsking after = serveThenAwaitARequest(platform, counter, 30);
        ASSERT_TRUE(after.asked) << "letter " << static_cast<char>(letter);  // each later one would wait as long
        EXPECT_FALSE(after.served.broken) << "letter " << static_cast<char>(letter);
    }
    writeLetter(platform, pauseLetter);
    ASSERT_TRUE(serveUntilSuspended(platform, counter)) << "the client was not seen suspended after 'S'";
    writeLetter(platform, 's');  // a second pause letter while suspended: still suspended
    EXPECT_TRUE(staysQuiet(platform, 100));
    writeLetter(platform, resumeLetter);
    EXPECT_TRUE(serveThenAwaitARequest(platform, counter, 30).asked) << "'R' after 's' did not resume it";
    endAndExpectStatusZero();
}

TEST_F(ClientTest, EndWhileSuspendedEndsWithStatusZero) {
    ASSERT_TRUE(startClient(platform, {uniqueArgument(u"endpaused")}));
    expectRegistration(platform);
    std::int32_t counter = 0;
    writeLetter(platform, pauseLetter);
    ASSERT_TRUE(serveUntilSuspended(platform, counter)) << "the client was not seen suspended after 'S'";
    endAndExpectStatusZero();
}

TEST_F(ClientTest, BlockIsNamedByTheArgumentUpToItsFirstHyphen) {
    const std::u16string name = uniqueArgument(u"blk");
    ASSERT_TRUE(startClient(platform, {name + u"-3"}));  // the pipe carries the whole argument
    expectRegistration(platform);
    std::int32_t counter = 0;
    writeLetter(platform, pauseLetter);  // our block is named by the part before '-'
    ASSERT_TRUE(serveUntilSuspended(platform, counter)) << "the client was not seen suspended after 'S'";
    EXPECT_TRUE(staysQuiet(platform, 100));
    endAndExpectStatusZero();
}

TEST_F(ClientTest, ArgumentStartingWithHyphenGivesAnUnnamedBlock) {
    ASSERT_TRUE(startClient(platform, {u"-" + uniqueArgument(u"dash")}, Serve::pipeOnly));
    expectRegistration(platform);
    std::int32_t counter = 0;
    EXPECT_GT(serveUntilACommand(platform, counter), 0);
    EXPECT_FALSE(blockObjectExists(""));
    closePipe(platform);
    EXPECT_EQ(waitForExit(platform), 0);
}

// The platform opens the block the client made, as a late platform would.
// The client makes it only after registering, so the test waits until it is
// there: opening it first would make the test its creator.
TEST_F(ClientTest, ABlockTheClientCreatedIsGoneAfterTheEnd) {
    const std::u16string argument = uniqueArgument(u"own");
    ASSERT_TRUE(startClient(platform, {argument}, Serve::pipeOnly));
    expectRegistration(platform);
    std::int32_t counter = 0;
    serveTurns(platform, counter, 1000, 20);
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
#if !defined(_WIN32)
    while (!blockObjectExists(narrowOf(argument)) && !deadline.passed()) os::sleepMilliseconds(1);
#endif
    os::Result<os::BlockHandle> block = os::openBlock(narrowOf(argument));
    while (!block.ok() && !deadline.passed()) {  // the client may still be sizing it
        os::sleepMilliseconds(1);
        block = os::openBlock(narrowOf(argument));
    }
    ASSERT_TRUE(block.ok()) << os::errorText(block.error);
    platform.channels.block.reset(block.value);
    const os::Result<void*> view = os::mapBlock(block.value);
    ASSERT_TRUE(view.ok()) << os::errorText(view.error);
    platform.channels.view.reset(view.value);
    platform.channels.control = static_cast<ControlBlock*>(view.value);
    endAndExpectStatusZero();
    stopClient(platform);
    EXPECT_FALSE(blockObjectExists(narrowOf(argument)));
}

// The line names the block as the launch argument gave it, a control
// character in it escaped, so that it can neither move the cursor nor
// forge a line.
TEST_F(ClientTest, ABlockThatCannotBeOpenedGivesOneClearLineAndStatusOne) {
    const std::u16string tag = uniqueArgument(u"deny");
    const std::u16string argument = tag + u"\x1B[2J";
    const PlantedObject planted = plantUnusableBlock(narrowOf(argument));
    ASSERT_TRUE(startClient(platform, {argument}, Serve::pipeOnly));
    expectRegistration(platform);
    EXPECT_EQ(waitForExit(platform), 1);
    const std::string expectedStart =
        "qk-client: cannot create or open the control block \"" + narrowOf(tag) + "\\x1B[2J\": ";
    const std::string error = standardError(platform);
    EXPECT_TRUE(error.starts_with(expectedStart)) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    removePlanted(planted);
}

// A platform that shrinks its block, or makes it anew under the same name,
// can reach the client no more: the client ends as when the platform goes
// away, with a line that says why, and never by the SIGBUS that reading a
// shrunk mapping raises. So does a FIFO planted where the name was (once
// the platform has removed it, anyone may make something there): the watch
// looks at it without opening it for reading, which would wait for ever.
TEST_F(ClientTest, ABlockShrunkOrReplacedEndsTheClientCleanly) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps a mapped block whole, and its name its own, while the client holds it";
#else
    for (const char* way : {"shrunk", "replaced", "a FIFO where it was"}) {
        SCOPED_TRACE(way);
        const std::u16string argument = uniqueArgument(u"shrunk");
        ASSERT_TRUE(startClient(platform, {argument}));
        expectRegistration(platform);
        std::int32_t counter = 0;
        ASSERT_GT(serveUntilACommand(platform, counter), 0);
        const std::string objectName = os::posix::sharedMemoryNameFor(narrowOf(argument));
        int descriptor = -1;
        if (std::string_view{way} == "replaced") {
            ASSERT_EQ(shm_unlink(objectName.c_str()), 0);
            descriptor = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(descriptor, 0);
            EXPECT_EQ(ftruncate(descriptor, 4096), 0);
        } else if (std::string_view{way} == "shrunk") {
            descriptor = shm_open(objectName.c_str(), O_RDWR, 0);
            ASSERT_GE(descriptor, 0);
            EXPECT_EQ(ftruncate(descriptor, 0), 0);
        } else {
            ASSERT_EQ(shm_unlink(objectName.c_str()), 0);
            ASSERT_EQ(mkfifo(("/dev/shm" + objectName).c_str(), 0600), 0) << std::strerror(errno);
        }
        if (descriptor >= 0) close(descriptor);
        const std::optional<os::ProcessEnd> ended = waitForEnd(platform);
        ASSERT_TRUE(ended.has_value()) << "the client did not end";
        EXPECT_FALSE(ended->crashed) << "signal " << ended->crashCode;
        EXPECT_EQ(ended->exitStatus, 0);
        EXPECT_NE(standardError(platform).find("qk-client: the control block no longer serves (the block was shrunk "
                                               "or replaced); ending as when the platform goes away\n"),
                  std::string::npos)
            << standardError(platform);
        stopClient(platform);
        shm_unlink(objectName.c_str());
    }
#endif
}

}  // namespace
}  // namespace qk::testing

namespace qk::testing {
namespace {

// ---- The strategy's log -----------------------------------------------------

class LogTest : public ClientTest {
protected:
    void startLoggingClient() {
        ASSERT_TRUE(startClient(platform, {uniqueArgument(u"log")}, Serve::pipeAndBlock, "qk-logging-client"));
        expectRegistration(platform);
    }
    // One turn with this counter: the request, the snapshot, the command.
    void playTurn(std::int32_t counter) {
        ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
        sendSnapshot(platform, counter);
        ASSERT_EQ(receive(platform, 129).size(), 129u);
    }
    std::vector<std::string> loggedLines() {
        std::vector<std::string> lines;
        std::istringstream text{standardError(platform)};
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
};

// Every line, whole and in order, through a pause and up to the end; what
// was logged just before 'E' is written out too.
TEST_F(LogTest, EveryLineArrivesWholeAndInOrderThroughPausesAndTheEnd) {
    startLoggingClient();
    std::int32_t counter = 0;
    for (; counter < 100; ++counter) playTurn(counter);
    --counter;  // serveTurns sends the counter after the one it is given
    writeLetter(platform, pauseLetter);
    int commands = 100 + serveTurns(platform, counter, 100, hangBoundMilliseconds).commands;  // until quiet
    writeLetter(platform, resumeLetter);
    commands += serveTurns(platform, counter, 1000, 200).commands;
    endAndExpectStatusZero();
    // A line is logged before its command goes out, so the last may have no command.
    const std::vector<std::string> lines = loggedLines();
    EXPECT_GE(lines.size(), static_cast<std::size_t>(commands));
    EXPECT_LE(lines.size(), static_cast<std::size_t>(commands) + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "turn " + std::to_string(i));
}

// Threads of the strategy's own log while the turn thread logs at full
// speed: every line arrives whole, each thread's in its order, and the
// client plays on and ends as asked.
TEST_F(LogTest, LinesFromThreadsOfTheStrategysOwnArriveWholeAndEachThreadsInOrder) {
    startLoggingClient();
    playTurn(threadsCounter);
    std::int32_t counter = 0;
    const auto allDone = [&] {
        const std::string said = standardError(platform);
        for (int thread = 0; thread < loggingThreads; ++thread) {
            if (said.find("thread " + std::to_string(thread) + " done\n") == std::string::npos) return false;
        }
        return true;
    };
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (!allDone() && !bound.passed()) {
        ASSERT_FALSE(serveTurns(platform, counter, hangBoundMilliseconds, 20).broken);
    }
    EXPECT_TRUE(allDone()) << "not every thread's last line came";
    endAndExpectStatusZero();
    std::vector<int> nextLine(loggingThreads, 0);
    int nextTurn = 1;
    for (const std::string& line : loggedLines()) {
        int thread = -1;
        int number = -1;
        char end = 0;
        if (std::sscanf(line.c_str(), "thread %d line %d%c", &thread, &number, &end) == 2 && thread >= 0 &&
            thread < loggingThreads) {
            EXPECT_GE(number, nextLine[thread]) << "out of its thread's order: " << line;
            nextLine[thread] = number + 1;
        } else if (std::sscanf(line.c_str(), "turn %d%c", &number, &end) == 1) {
            EXPECT_GE(number, nextTurn) << "out of the turn thread's order: " << line;
            nextTurn = number + 1;
        } else if (std::sscanf(line.c_str(), "thread %d done%c", &thread, &end) == 1) {
            EXPECT_EQ(nextLine[thread], linesAThread) << "a thread's last line before all its others: " << line;
        } else {
            ADD_FAILURE() << "not a line any thread logged: " << line;
        }
    }
}

TEST_F(LogTest, ALineLongerThan255BytesIsCutAndMarked) {
    startLoggingClient();
    playTurn(longLineCounter);
    playTurn(1);
    endAndExpectStatusZero();
    const std::vector<std::string> lines = loggedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "long " + std::string(255 - 5 - 3, 'L') + "...");
    EXPECT_EQ(lines[1], "turn 1");
}

// Far more lines at once than the ring holds: whole lines are dropped, the
// count is said where they went missing, and nothing else is lost or torn.
TEST_F(LogTest, AFloodDropsWholeLinesAndSaysHowMany) {
    int turns = 0;  // played after the flood, each logging "turn N"
#if defined(_WIN32)
    startLoggingClient();
    playTurn(floodCounter);
    playTurn(++turns);
    endAndExpectStatusZero();
    const std::string logged = standardError(platform);
#else
    // Standard error is a pipe the test does not read during the flood: the
    // writer is held, so the ring overflows whatever the machine's pace.
    // Then turns are played, the pipe read, until a turn's line comes.
    const std::string fifo = "qk-test-flood-" + narrowOf(uniqueArgument(u"")) + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    platform.errorFile = fifo;  // removed when the test stops the client
    startLoggingClient();
    playTurn(floodCounter);
    std::string logged;
    const auto readWhatCame = [&] {
        char buffer[65536];
        for (ssize_t count = 0; (count = read(reader, buffer, sizeof buffer)) > 0;) {
            logged.append(buffer, static_cast<std::size_t>(count));
        }
    };
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (logged.find("turn ") == std::string::npos) {
        ASSERT_FALSE(deadline.passed()) << "no turn's line came";
        readWhatCame();
        playTurn(++turns);
    }
    endAndExpectStatusZero();
    readWhatCame();
    close(reader);
#endif
    // The flood's lines, then the turns': each written out whole, or counted as dropped.
    std::size_t written = 0;
    std::size_t dropped = 0;
    int lastFlood = -1;
    std::istringstream lines{logged};
    for (std::string line; std::getline(lines, line);) {
        int number = 0;
        unsigned long long count = 0;
        if (std::sscanf(line.c_str(), "flood %d", &number) == 1) {
            EXPECT_GT(number, lastFlood) << "out of order: " << line;
            lastFlood = number;
            ++written;
        } else if (std::sscanf(line.c_str(), "(%llu lines dropped", &count) == 1) {
            dropped += count;
        } else if (line.starts_with("turn ")) {
            ++written;
        } else {
            ADD_FAILURE() << "not a whole line: " << line;
        }
    }
#if !defined(_WIN32)
    EXPECT_GT(dropped, 0u);
#endif
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(floodLines + turns));
}

// QK_LOG names the file the lines are appended to; nothing reaches standard error.
TEST_F(LogTest, QkLogNamesTheFileTheLinesAreAppendedTo) {
    const std::string path = "qk-test-log-" + narrowOf(uniqueArgument(u"")) + ".txt";
    {
        std::ofstream existing{path};
        existing << "kept\n";
    }
#if defined(_WIN32)
    _putenv_s("QK_LOG", path.c_str());
#else
    setenv("QK_LOG", path.c_str(), 1);
#endif
    startLoggingClient();
    playTurn(7);
    endAndExpectStatusZero();
    std::ifstream file{path};
    const std::string logged{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    file.close();
    std::remove(path.c_str());
    EXPECT_EQ(logged, "kept\nturn 7\n");
    EXPECT_EQ(standardError(platform), "");
}

}  // namespace
}  // namespace qk::testing
