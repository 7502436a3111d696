// The operating-system layer's promises that the client and the platform's side stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/platform_side.h"
#include "protocol/channel_names.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/scoped.h"
#include "text/unicode.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "os/posix/posix_channels.h"
#else
#include "os/win32/win32_handles.h"
#endif

namespace qk::os {
namespace {

Deadline hangBound() { return Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}); }

std::atomic<bool> keepRunning{true};
std::atomic<std::int64_t> progress{0};

void countUntilStopped(void*) {
    while (keepRunning.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
}

void waitUntilFinished(ThreadHandle thread) {
    for (const Deadline bound = hangBound(); !threadFinished(thread) && !bound.passed();) sleepMilliseconds(1);
}

TEST(ThreadTest, SuspendStopsTheThreadAtOnceEvenRightAfterItStarts) {
    for (int round = 0; round < 50; ++round) {
        keepRunning = true;
        const ThreadHandle thread = startThread(countUntilStopped, nullptr).value;
        ASSERT_NE(thread, ThreadHandle::invalid);
        suspendThread(thread);  // must return, however early
        const std::int64_t stoppedAt = progress.load();
        sleepMilliseconds(5);
        EXPECT_EQ(progress.load(), stoppedAt) << "round " << round;
        resumeThread(thread);
        for (const Deadline bound = hangBound(); progress.load() == stoppedAt && !bound.passed();) sleepMilliseconds(1);
        EXPECT_NE(progress.load(), stoppedAt) << "round " << round;
        keepRunning = false;
        waitUntilFinished(thread);
        EXPECT_TRUE(threadFinished(thread));
        closeThread(thread);
    }
}

TEST(ThreadTest, SuspendingAThreadThatHasFinishedReturns) {
    keepRunning = false;
    const ThreadHandle thread = startThread(countUntilStopped, nullptr).value;
    waitUntilFinished(thread);
    ASSERT_TRUE(threadFinished(thread));
    suspendThread(thread);
    resumeThread(thread);
    closeThread(thread);
}

// The thread is handed its context, and a suspension taken while it waits in
// a system call holds it there until the resume.
TEST(ThreadTest, BodyGetsItsContextAndAParkedThreadResumesInsideItsCall) {
    struct Context {
        std::atomic<int> steps{0};
    } context;
    const auto body = [](void* argument) {
        auto& self = *static_cast<Context*>(argument);
        for (int step = 0; step < 40; ++step) {
            sleepMilliseconds(1);
            self.steps.fetch_add(1);
        }
    };
    const Result<ThreadHandle> thread = startThread(body, &context);
    ASSERT_TRUE(thread.ok()) << errorText(thread.error);
    for (const Deadline bound = hangBound(); context.steps.load() == 0 && !bound.passed();) sleepMilliseconds(1);
    EXPECT_FALSE(suspendThread(thread.value));
    const int stoppedAt = context.steps.load();
    sleepMilliseconds(20);
    EXPECT_EQ(context.steps.load(), stoppedAt);
    EXPECT_FALSE(resumeThread(thread.value));
    waitUntilFinished(thread.value);
    EXPECT_EQ(context.steps.load(), 40);
    closeThread(thread.value);
}

TEST(BlockTest, BothSidesSeeOneBlockAndAnUnnamedBlockIsPrivate) {
    const std::string name = "qkblocktest" + std::to_string(processId());
    const Result<BlockHandle> platformSide = createFreshBlock(name);
    ASSERT_TRUE(platformSide.ok()) << errorText(platformSide.error);
    const Result<BlockHandle> clientSide = openBlock(name);
    ASSERT_TRUE(clientSide.ok()) << errorText(clientSide.error);
    auto* written = static_cast<volatile std::uint8_t*>(mapBlock(platformSide.value).value);
    auto* read = static_cast<volatile std::uint8_t*>(mapBlock(clientSide.value).value);
    ASSERT_TRUE(written != nullptr && read != nullptr);
    EXPECT_EQ(read[0], 0);
    EXPECT_EQ(read[blockBytes - 1], 0);
    written[0] = 'S';
    written[blockBytes - 1] = 'x';  // the whole page is shared
    EXPECT_EQ(read[0], 'S');
    EXPECT_EQ(read[blockBytes - 1], 'x');

    const BlockHandle unnamed = openBlock("").value;
    auto* privateView = static_cast<volatile std::uint8_t*>(mapBlock(unnamed).value);
    ASSERT_NE(privateView, nullptr);
    EXPECT_EQ(privateView[0], 0);

    for (volatile std::uint8_t* view : {written, read, privateView}) unmapBlock(const_cast<std::uint8_t*>(view));
    for (BlockHandle block : {clientSide.value, platformSide.value, unnamed}) closeBlock(block);
}

// A platform may shrink its block under the client's mapping, or make it anew
// under the same name. Reading a letter never faults, and says the block has
// gone once the byte is no longer there; checkBlockServes says so as soon as
// the block is less than whole or its name is another's.
TEST(BlockTest, AShrunkOrReplacedBlockIsSeenWithoutAFault) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps a mapped block whole, and its name its own, while a handle is open";
#else
    struct Case {
        const char* what;
        bool replaced;
        off_t newSize;
        bool letterStillRead;  // the byte at offset 1 is still in the object
    };
    for (const Case& change :
         {Case{"shrunk below the block", false, 16, true}, Case{"shrunk to nothing", false, 0, false},
          Case{"made anew under its name", true, off_t{blockBytes}, true}}) {
        SCOPED_TRACE(change.what);
        const std::string name = "qkshrinktest" + std::to_string(processId());
        const OwnedBlock platformSide{createFreshBlock(name).value};
        ASSERT_NE(platformSide.get(), BlockHandle::invalid);
        const Result<BlockHandle> clientSide = openBlock(name);
        ASSERT_TRUE(clientSide.ok()) << errorText(clientSide.error);
        const OwnedBlock ownedClientSide{clientSide.value};
        const OwnedView view{mapBlock(clientSide.value).value};
        ASSERT_TRUE(view);
        const std::string objectName = posix::sharedMemoryNameFor(name);
        const int descriptor = shm_open(objectName.c_str(), O_RDWR, 0);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(pwrite(descriptor, "xS", 2, 0), 2);
        EXPECT_EQ(readBlockByte(clientSide.value, view.get(), 1).value, 'S');
        EXPECT_FALSE(checkBlockServes(clientSide.value).failed());

        if (change.replaced) {
            ASSERT_EQ(shm_unlink(objectName.c_str()), 0);
            const int another = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(another, 0);
            EXPECT_EQ(ftruncate(another, change.newSize), 0);
            close(another);
        } else {
            EXPECT_EQ(ftruncate(descriptor, change.newSize), 0);
        }
        close(descriptor);
        EXPECT_EQ(checkBlockServes(clientSide.value).code, blockGoneCode);
        const Result<std::uint8_t> letter = readBlockByte(clientSide.value, view.get(), 1);
        if (change.letterStillRead) {
            EXPECT_EQ(letter.value, 'S');
        } else {
            EXPECT_EQ(letter.error.code, blockGoneCode);
        }
    }  // the platform's side removes the name, whichever object it names
#endif
}

// Each failure carries its own reason, whatever an earlier call left behind.
TEST(ErrorTest, AFailedCallReturnsItsOwnReason) {
    const Result<PipeHandle> nobody = openPipe(u"\\\\.\\pipe\\QK14nobody-serves-this\\");
    EXPECT_EQ(nobody.value, PipeHandle::invalid);
    EXPECT_TRUE(nobody.error);
    EXPECT_EQ(openPipe(u"not a pipe name").value, PipeHandle::invalid);

    // A name far past what either system takes, after a call that failed for another reason.
    const Result<PipeServerHandle> tooLong = createPipeServer(pipeNameFor(1, std::u16string(1000, u'x')));
    EXPECT_EQ(tooLong.value, PipeServerHandle::invalid);
    ASSERT_TRUE(tooLong.error);
#if !defined(_WIN32)
    EXPECT_EQ(errorText(tooLong.error), errorText(Error{ENAMETOOLONG}));
#endif
    EXPECT_FALSE(errorText(tooLong.error).empty());

    const Result<ProcessHandle> missing = startProcess("no-such-program-anywhere", {});
    EXPECT_EQ(missing.value, ProcessHandle::invalid);
    EXPECT_TRUE(missing.error);
}

TEST(OwnerTest, ReleasesOnScopeExitAndMovesOwnership) {
    const std::string name = "qkownertest" + std::to_string(processId());
    {
        OwnedBlock first{createFreshBlock(name).value};
        ASSERT_TRUE(first);
        OwnedBlock second = std::move(first);
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(second);
    }
    // Released once, by the last owner: the name is free for a fresh block.
    OwnedBlock again{createFreshBlock(name).value};
    EXPECT_TRUE(again);
}

// Only a real folder of this user's, closed to everyone else, may hold the
// sockets: anything else could let another user plant or reach an endpoint.
TEST(SocketDirectoryTest, OnlyAPrivateFolderOfThisUserIsTrusted) {
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes need no folder on Windows";
#else
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qk-dir-test-" + std::to_string(processId()));
    fs::create_directories(root);
    const auto make = [&](const char* name, mode_t mode) {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        chmod(folder.c_str(), mode);
        return folder.string();
    };
    using posix::DirectoryState;
    EXPECT_EQ(posix::socketDirectoryState(make("private", 0700)), DirectoryState::secure);
    EXPECT_EQ(posix::socketDirectoryState(make("readable", 0755)), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState(make("group", 0770)), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState(make("others-enter", 0701)), DirectoryState::insecure);
    fs::create_directory_symlink(root / "private", root / "link");
    EXPECT_EQ(posix::socketDirectoryState((root / "link").string()), DirectoryState::insecure);
    std::ofstream{root / "file"} << "not a folder";
    chmod((root / "file").c_str(), 0600);
    EXPECT_EQ(posix::socketDirectoryState((root / "file").string()), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState((root / "missing").string()), DirectoryState::missing);
    fs::remove_all(root);
#endif
}

TEST(SocketDirectoryTest, PipeNamesMapToEncodedSocketPaths) {
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes are used as they are on Windows";
#else
    const std::string folder = "/tmp/qk-" + std::to_string(getuid()) + "/";
    struct Case {
        std::u16string pipeName;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {u"\\\\.\\pipe\\QK147\\", folder + "QK147%5C", 0},
        {u"\\\\.\\pipe\\QK14", folder + "QK14", 0},
        {u"\\\\.\\pipe\\QK14a/../b c\u4E2D\\", folder + "QK14a%2F..%2Fb%20c%E4%B8%AD%5C", 0},
        {u"\\\\.\\pipe\\QK14" + std::u16string(200, u'x'), "", ENAMETOOLONG},
        {u"\\\\.\\pipe\\QK14\xDC80", "", EILSEQ},  // no UTF-8 form
        {u"\\\\.\\other\\QK14", "", EINVAL},
    };
    for (const Case& c : cases) {
        const Result<std::string> path = posix::socketPathFor(c.pipeName);
        EXPECT_EQ(path.value, c.path);
        EXPECT_EQ(path.error.code, c.error) << c.path;
    }
    EXPECT_EQ(posix::sharedMemoryNameFor("12"), "/qk-" + std::to_string(getuid()) + "-12");
    EXPECT_EQ(posix::sharedMemoryNameFor("a/b"), "/qk-" + std::to_string(getuid()) + "-a%2Fb");
#endif
}

// A thread that ends while suspensions come in a tight loop: none may park
// it once its body has returned, which would hang every later suspension
// and the handle's close.
TEST(ThreadTest, SuspensionsRacingTheEndOfAThreadNeverHang) {
#if defined(_WIN32)
    GTEST_SKIP() << "a POSIX suspension is a signal the ending thread could be parked by; under Wine, "
                    "suspensions in a tight loop against threads that end can hang the next thread's start";
#endif
    for (int run = 0; run < 300; ++run) {
        const Result<ThreadHandle> thread = startThread([](void*) {}, nullptr);
        ASSERT_TRUE(thread.ok());
        while (!threadFinished(thread.value)) {
            EXPECT_FALSE(suspendThread(thread.value));
            EXPECT_FALSE(resumeThread(thread.value));
        }
        EXPECT_FALSE(suspendThread(thread.value));
        closeThread(thread.value);
    }
}

// Every answer ReadFile can give on the pipe: only a cancelled call is worth
// another try, so an unexpected error cannot make the turn thread spin.
TEST(PipeTest, AReadErrorOtherThanACancelEndsThePipe) {
#if defined(_WIN32)
    EXPECT_EQ(win32::readResultOf(true, 5, 0).status, ReadStatus::data);
    EXPECT_EQ(win32::readResultOf(true, 0, 0).status, ReadStatus::interrupted);
    EXPECT_EQ(win32::readResultOf(false, 3, ERROR_MORE_DATA).status, ReadStatus::data);
    EXPECT_EQ(win32::readResultOf(false, 0, ERROR_OPERATION_ABORTED).status, ReadStatus::interrupted);
    for (const DWORD error : {ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED, ERROR_NO_DATA, ERROR_INVALID_HANDLE,
                              ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_IO_DEVICE}) {
        const ReadResult result = win32::readResultOf(false, 0, error);
        EXPECT_EQ(result.status, ReadStatus::closed) << error;
        EXPECT_EQ(result.error.code, static_cast<std::int32_t>(error));
    }
#else
    GTEST_SKIP() << "what Windows' own calls answer";
#endif
}

// A write the system says succeeded but that took no byte is no progress:
// an error, so that writing the rest cannot loop for ever.
TEST(PipeTest, AWriteThatTakesNothingIsAnError) {
#if defined(_WIN32)
    EXPECT_FALSE(win32::writeResultOf(true, 128, 128, 0));
    EXPECT_FALSE(win32::writeResultOf(true, 0, 0, 0));
    EXPECT_TRUE(win32::writeResultOf(true, 0, 128, 0));
    EXPECT_EQ(win32::writeResultOf(false, 0, 128, ERROR_BROKEN_PIPE).code, ERROR_BROKEN_PIPE);
#else
    GTEST_SKIP() << "what Windows' own calls answer";
#endif
}

// The far end's close is seen without a read; on Windows through the
// serving process too, which the client's end names (here this process).
TEST(PipeTest, APeerThatClosesIsSeenGoneWithoutARead) {
    const std::string suffix = "qkpeertest" + std::to_string(processId());
    const std::u16string name = pipeNameFor(1, std::u16string(suffix.begin(), suffix.end()));
    const Result<PipeServerHandle> server = createPipeServer(name);
    ASSERT_TRUE(server.ok()) << errorText(server.error);
    const OwnedPipeServer serverOwner{server.value};
    const Result<PipeHandle> client = openPipe(name);
    ASSERT_TRUE(client.ok()) << errorText(client.error);
    const Result<PipeConnection> connection =
        acceptPipe(server.value, Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}));
    ASSERT_TRUE(connection.ok()) << errorText(connection.error);
    const Result<PeerHandle> peer = watchPeer(client.value);
    ASSERT_TRUE(peer.ok()) << errorText(peer.error);
#if defined(_WIN32)
    EXPECT_NE(peer.value, PeerHandle::invalid);
#endif
    EXPECT_FALSE(peerHasGone(client.value, peer.value));
    closeConnection(connection.value);
    EXPECT_TRUE(peerHasGone(client.value, peer.value));
}

// ---- Calls safe while the turn thread is frozen --------------------------------

#if !defined(_WIN32)
// The functions a header marks safe while the turn thread is frozen, or in
// a crash handler, in the one form os/os.h gives: a comment line of its
// own, in the comment just above the declaration.
std::vector<std::string> markedIn(const std::filesystem::path& header) {
    static const std::string forms[] = {"Safe while the turn thread is frozen, and in a crash handler",
                                        "Safe while the turn thread is frozen", "Safe in a crash handler"};
    std::vector<std::string> marked;
    std::ifstream file{header};
    bool markSeen = false;
    for (std::string line; std::getline(file, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            markSeen = false;
            continue;
        }
        const std::string_view text = std::string_view{line}.substr(start);
        if (text.starts_with("//")) {
            const std::string_view words = text.substr(text.starts_with("// ") ? 3 : 2);
            for (const std::string& form : forms) {
                if (words.starts_with(form) && words.size() > form.size() &&
                    (words[form.size()] == '.' || words[form.size()] == ':')) {
                    markSeen = true;
                }
            }
            continue;
        }
        if (markSeen) {
            const std::size_t open = line.find('(');
            std::size_t end = open;
            while (end > 0 && line[end - 1] == ' ') --end;
            std::size_t begin = end;
            while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) {
                --begin;
            }
            EXPECT_NE(open, std::string::npos) << header << ": a mark above no function: " << line;
            if (open != std::string::npos) marked.push_back(line.substr(begin, end - begin));
        }
        markSeen = false;
    }
    return marked;
}
#endif

// What a program printed into the file it was given, once it has ended.
struct HelperRun {
    std::optional<ProcessEnd> end;
    std::string said;
};
HelperRun runFrozenCalls(const std::vector<std::u16string>& arguments, const std::string& base) {
    const std::string output = base + ".out";
    const Result<ProcessHandle> started = startProcess(programPath("qk-frozen-calls"), arguments, output);
    EXPECT_TRUE(started.ok()) << errorText(started.error);
    if (!started.ok()) return {};
    const OwnedProcess process{started.value};
    HelperRun run{waitProcess(process.get(), hangBound()), {}};
    if (!run.end) killProcess(process.get());
    std::ifstream file{output, std::ios::binary};
    run.said.assign(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
    file.close();
    std::remove(output.c_str());
    return run;
}

// A table: each way a thread can hold a lock a marked call must not take,
// the thread frozen through the layer while it holds it, and each marked
// call made meanwhile on a thread of its own (tests/support/frozen_calls.cpp)
// must return; then each of the two ends ends the process, as it says. The
// table's calls are the headers' marks, neither more nor fewer.
TEST(FrozenTest, EveryCallMarkedSafeReturnsWhileAFrozenThreadHoldsALock) {
    const std::string base = "qk-test-frozen-" + std::to_string(processId());
    const HelperRun listed = runFrozenCalls({u"--list"}, base);
    ASSERT_TRUE(listed.end.has_value());
    std::vector<std::string> calls;
    std::istringstream lines{listed.said};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) calls.push_back(line);
    }
#if !defined(_WIN32)
    {
        namespace fs = std::filesystem;
        const fs::path source = QK_SOURCE_DIR;
        std::vector<fs::path> headers{source / "os/os.h", source / "os/cxx_crash.h"};
        for (const auto& entry : fs::directory_iterator{source / "client"}) {
            if (entry.path().extension() == ".h") headers.push_back(entry.path());
        }
        std::multiset<std::string> marked;
        for (const fs::path& header : headers) {
            for (const std::string& name : markedIn(header)) marked.insert(name);
        }
        EXPECT_EQ(marked, std::multiset<std::string>(calls.begin(), calls.end()))
            << "the table of tests/support/frozen_calls.cpp follows the headers' marks";
    }
#endif
    struct Holder {
        const char* name;
        bool windowsOnly;
    };
    const Holder holders[] = {{"allocator", false}, {"process-heap", true}, {"initialiser", false}, {"stream", false}};
    for (const Holder& holder : holders) {
#if !defined(_WIN32)
        if (holder.windowsOnly) continue;
#endif
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's own end of the process flushes the C runtime's
        // streams, and so waits for ever on the frozen thread's locks.
        if (std::string_view{holder.name} == "stream") continue;
#endif
        for (const char* ender : {"end", "crash"}) {
            SCOPED_TRACE(std::string{holder.name} + ", " + ender);
            const testing::ScopedFile scratch{base + ".scratch"};
            const testing::ScopedFile recording{base + ".qk"};
            const testing::ScopedVariable recordTo{"QK_RECORD", recording.path()};
            const HelperRun run = runFrozenCalls(
                {utf8ToUtf16Escaped(holder.name), utf8ToUtf16Escaped(ender), utf8ToUtf16Escaped(scratch.path())}, base);
            ASSERT_TRUE(run.end.has_value()) << "it did not end: " << run.said;
            if (!run.end->crashed && run.end->exitStatus == 77) {
                std::printf("the row %s is left out here: %s", holder.name, run.said.c_str());
                continue;
            }
            ASSERT_NE(run.said.find("frozen\n"), std::string::npos) << run.said;
            for (const std::string& call : calls) {
                if (call == "endProcess" || call == "endProcessByCrash") continue;
                EXPECT_NE(run.said.find("\n" + call + " returned\n"), std::string::npos) << call << "\n" << run.said;
            }
            if (std::string_view{ender} == "end") {
                EXPECT_FALSE(run.end->crashed) << run.said;
                EXPECT_EQ(run.end->exitStatus, 42) << run.said;
            } else {
                EXPECT_TRUE(run.end->crashed) << run.end->exitStatus << "\n" << run.said;
#if defined(_WIN32)
                EXPECT_EQ(run.end->crashCode, 0xC0000005u);
#else
                EXPECT_EQ(run.end->crashCode, static_cast<std::uint32_t>(SIGSEGV));
#endif
            }
        }
    }
}

}  // namespace
}  // namespace qk::os
