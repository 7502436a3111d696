// The platform layer's promises that the client's run control stands on.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

namespace qk {
namespace {

std::atomic<bool> keepRunning{true};
std::atomic<std::int64_t> progress{0};

void countUntilStopped() {
    while (keepRunning.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
}

void waitUntilFinished(ThreadHandle thread) {
    for (int i = 0; i < 5000 && !platformThreadFinished(thread); ++i) platformSleepMilliseconds(1);
}

TEST(ThreadTest, SuspendStopsTheThreadAtOnceEvenRightAfterItStarts) {
    for (int round = 0; round < 50; ++round) {
        keepRunning = true;
        const ThreadHandle thread = platformStartThread(countUntilStopped);
        ASSERT_NE(thread, ThreadHandle::invalid);
        platformSuspendThread(thread);  // must return, however early
        const std::int64_t stoppedAt = progress.load();
        platformSleepMilliseconds(5);
        EXPECT_EQ(progress.load(), stoppedAt) << "round " << round;
        platformResumeThread(thread);
        for (int i = 0; i < 1000 && progress.load() == stoppedAt; ++i) platformSleepMilliseconds(1);
        EXPECT_NE(progress.load(), stoppedAt) << "round " << round;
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
    platformSuspendThread(thread);
    platformResumeThread(thread);
    platformCloseThread(thread);
}

TEST(BlockTest, BothSidesSeeOneBlockAndAnUnnamedBlockIsPrivate) {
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
    EXPECT_EQ(privateView->runState, 0);

    for (ControlBlock* view : {written, read, privateView}) platformUnmapBlock(view);
    for (BlockHandle block : {clientSide, platformSide, unnamed}) platformCloseBlock(block);
}

TEST(PipeTest, OpeningAPipeNobodyServesFailsAtOnce) {
    EXPECT_EQ(platformOpenPipe(u"\\\\.\\pipe\\QK14nobody-serves-this\\"), PipeHandle::invalid);
    EXPECT_EQ(platformOpenPipe(u"not a pipe name"), PipeHandle::invalid);
}

}  // namespace
}  // namespace qk
