// Run control: the second half of the main thread. It opens the control
// block, starts the turn thread and obeys the platform's letters until the
// platform asks for the end or the pipe is gone.
#include <atomic>

#include "client/client.h"
#include "protocol/channel_names.h"

namespace qk {
namespace {

void printFailure(std::string_view what, bool withSystemReason) {
    std::string line = "qk-client: ";
    line += what;
    if (withSystemReason) line += ": " + platformLastErrorText();
    line += '\n';
    platformWriteStandardError(std::as_bytes(std::span{line}));
}

// The platform writes the letter from another process, so it is read from
// the shared page on every pass, never from a copy the compiler kept.
std::uint8_t readRunState(ControlBlock& block) {
    return std::atomic_ref<std::uint8_t>{block.runState}.load(std::memory_order_acquire);
}

void watchControlBlock(ControlBlock& block, ThreadHandle turnThread) {
    bool suspended = false;
    for (;;) {
        const std::uint8_t runState = readRunState(block);
        if (runState == runStatePause && !suspended) {
            platformSuspendThread(turnThread);
            suspended = true;
        } else if (runState == runStateResume && suspended) {
            platformResumeThread(turnThread);
            suspended = false;
        } else if (runState == runStateEnd) {
            return;
        } else if (platformThreadFinished(turnThread)) {
            return;  // the pipe is gone: nobody is left to ask for the end
        }
        platformSleepMilliseconds(1);
    }
}

}  // namespace

int runControl(std::u16string_view launchArgument) {
    const std::optional<std::string> narrowArgument = platformNarrowText(launchArgument);
    if (!narrowArgument) {
        printFailure("the launch argument has characters with no narrow form, so the control block cannot be named",
                     false);
        return 1;
    }
    const std::string blockName{blockNameFor(*narrowArgument)};
    const BlockHandle block = platformOpenBlock(blockName);
    if (block == BlockHandle::invalid) {
        printFailure("cannot create or open the control block \"" + blockName + "\"", true);
        return 1;
    }
    ControlBlock* view = platformMapBlock(block);
    if (view == nullptr) {
        printFailure("cannot map the control block \"" + blockName + "\"", true);
        platformCloseBlock(block);
        return 1;
    }
    const ThreadHandle turnThread = platformStartThread(turnThreadBody);
    if (turnThread == ThreadHandle::invalid) {
        printFailure("cannot start the turn thread", true);
        platformUnmapBlock(view);
        platformCloseBlock(block);
        return 1;
    }

    watchControlBlock(*view, turnThread);

    platformUnmapBlock(view);
    platformCloseBlock(block);
    platformCloseThread(turnThread);
    return 0;
}

}  // namespace qk
