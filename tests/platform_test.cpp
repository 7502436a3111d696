// The platform layer's promises that the client's run control stands on.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/posix/posix_channels.h"
#endif

namespace qk {
namespace {

// The thread function takes no arguments, so the tests steer it through this flag. Set it before
// starting a thread: a false left over from an earlier round would end the loop at its first
// check.
std::atomic<bool> keepRunning{true};
// Never reset between rounds, so checks compare it with a sampled value, not with zero.
std::atomic<std::int64_t> progress{0};

// Relaxed order is enough, since no other data is published through either atomic.
void countUntilStopped() {
    while (keepRunning.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
}

// Gives up after 5000 polls of about a millisecond each and doesn't say which way it ended, so
// callers check platformThreadFinished themselves.
void waitUntilFinished(ThreadHandle thread) {
    for (int i = 0; i < 5000 && !platformThreadFinished(thread); ++i) platformSleepMilliseconds(1);
}

TEST(ThreadTest, SuspendStopsTheThreadAtOnceEvenRightAfterItStarts) {
    for (int round = 0; round < 50; ++round) {
        keepRunning = true;
        const ThreadHandle thread = platformStartThread(countUntilStopped);
        ASSERT_NE(thread, ThreadHandle::invalid);
        platformSuspendThread(thread);  // must return, however early
        // Sampled only after the suspend call has returned: if the thread were still running then,
        // its increments during the sleep would show as a difference.
        const std::int64_t stoppedAt = progress.load();
        platformSleepMilliseconds(5);
        EXPECT_EQ(progress.load(), stoppedAt) << "round " << round;
        platformResumeThread(thread);
        // A resumed thread may not be scheduled at once, so this polls up to 1000 times and leaves
        // as soon as the counter moves.
        for (int i = 0; i < 1000 && progress.load() == stoppedAt; ++i) platformSleepMilliseconds(1);
        EXPECT_NE(progress.load(), stoppedAt) << "round " << round;
        // Cleared only after the resume, because a suspended thread could not see the flag and the
        // wait would run out.
        keepRunning = false;
        waitUntilFinished(thread);
        EXPECT_TRUE(platformThreadFinished(thread));
        platformCloseThread(thread);
    }
}

TEST(ThreadTest, SuspendingAThreadThatHasFinishedReturns) {
    keepRunning = false;
    const ThreadHandle thread = platformStartThread(countUntilStopped);
    waitUntilFinished(thread);
    ASSERT_TRUE(platformThreadFinished(thread));
    // Returning is the whole check here; a failure would show as a hang.
    platformSuspendThread(thread);
    platformResumeThread(thread);
    platformCloseThread(thread);
}

TEST(BlockTest, BothSidesSeeOneBlockAndAnUnnamedBlockIsPrivate) {
    // The process id keeps test runs at the same time from meeting in one block.
    const std::string name = "qkblocktest" + std::to_string(platformProcessId());
    const BlockHandle platformSide = platformCreateFreshBlock(name);
    ASSERT_NE(platformSide, BlockHandle::invalid);
    const BlockHandle clientSide = platformOpenBlock(name);
    ASSERT_NE(clientSide, BlockHandle::invalid);
    ControlBlock* written = platformMapBlock(platformSide);
    ControlBlock* read = platformMapBlock(clientSide);
    ASSERT_TRUE(written != nullptr && read != nullptr);
    EXPECT_EQ(read->runState, 0);
    written->runState = runStatePause;
    EXPECT_EQ(read->runState, runStatePause);

    const BlockHandle unnamed = platformOpenBlock("");
    ControlBlock* privateView = platformMapBlock(unnamed);
    ASSERT_NE(privateView, nullptr);
    // The named block holds runStatePause by now, so a zero here tells the two apart.
    EXPECT_EQ(privateView->runState, 0);

    for (ControlBlock* view : {written, read, privateView}) platformUnmapBlock(view);
    for (BlockHandle block : {clientSide, platformSide, unnamed}) platformCloseBlock(block);
}

TEST(PipeTest, OpeningAPipeNobodyServesFailsAtOnce) {
    // This name is well formed but has no server; the next lacks the pipe prefix.
    EXPECT_EQ(platformOpenPipe(u"\\\\.\\pipe\\QK14nobody-serves-this\\"), PipeHandle::invalid);
    EXPECT_EQ(platformOpenPipe(u"not a pipe name"), PipeHandle::invalid);
}

// Only a real folder of this user's, closed to everyone else, may hold the
// sockets: anything else could let another user plant or reach an endpoint.
TEST(SocketDirectoryTest, OnlyAPrivateFolderOfThisUserIsTrusted) {
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes need no folder on Windows";
#else
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qk-dir-test-" + std::to_string(platformProcessId()));
    fs::create_directories(root);
    const auto make = [&](const char* name, mode_t mode) {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        // create_directory leaves the mode subject to the umask, so chmod sets the exact bits.
        chmod(folder.c_str(), mode);
        return folder.string();
    };
    using posix::DirectoryState;
    EXPECT_EQ(posix::socketDirectoryState(make("private", 0700)), DirectoryState::secure);
    EXPECT_EQ(posix::socketDirectoryState(make("readable", 0755)), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState(make("group", 0770)), DirectoryState::insecure);
    // Mode 0701 lets others enter without listing, which is enough to reach a name they already
    // know.
    EXPECT_EQ(posix::socketDirectoryState(make("others-enter", 0701)), DirectoryState::insecure);
    // The target passed above, so only the link itself can cause the refusal.
    fs::create_directory_symlink(root / "private", root / "link");
    EXPECT_EQ(posix::socketDirectoryState((root / "link").string()), DirectoryState::insecure);
    std::ofstream{root / "file"} << "not a folder";
    // Closed to group and others, so the mode can't be what gets the file refused.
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
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\pipe\\QK147\\"), folder + "QK147%5C");
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\pipe\\QK14"), folder + "QK14");
    // An encoded slash keeps the argument inside the folder, even with dots beside it. U+4E2D
    // becomes its three UTF-8 bytes, E4 B8 AD, each escaped.
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\pipe\\QK14a/../b c\u4E2D\\"), folder + "QK14a%2F..%2Fb%20c%E4%B8%AD%5C");
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\pipe\\QK14" + std::u16string(200, u'x')), std::nullopt);  // too long
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\pipe\\QK14\xDC80"), std::nullopt);                        // no UTF-8 form
    EXPECT_EQ(posix::socketPathFor(u"\\\\.\\other\\QK14"), std::nullopt);
    EXPECT_EQ(posix::sharedMemoryNameFor("12"), "/qk-" + std::to_string(getuid()) + "-12");
    EXPECT_EQ(posix::sharedMemoryNameFor("a/b"), "/qk-" + std::to_string(getuid()) + "-a%2Fb");
#endif
}

}  // namespace
}  // namespace qk
