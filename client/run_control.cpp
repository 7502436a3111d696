// Run control: the second half of the main thread. It opens the control
// block, starts the turn thread and obeys the platform's letters until the
// platform asks for the end or the pipe is gone.

#include "client/client.h"
#include "client/strategy_log.h"
#include "protocol/channel_names.h"

namespace qk {
namespace {

void printFailure(std::string_view what, os::Error reason = {}) {
    std::string line = "qk-client: ";
    line += what;
    if (reason) line += ": " + os::errorText(reason);
    line += '\n';
    os::writeStandardError(std::as_bytes(std::span{line}));
}

void turnThreadBody(void* context) { runTurnLoop(*static_cast<const TurnContext*>(context)); }

void watchControlBlock(ControlBlock& block, os::ThreadHandle turnThread, LogOutput& log) {
    bool suspended = false;
    for (;;) {
        const std::uint8_t runState = readRunState(block);
        if (runState == runStatePause && !suspended) {
            os::suspendThread(turnThread);
            suspended = true;
        } else if (runState == runStateResume && suspended) {
            os::resumeThread(turnThread);
            suspended = false;
        } else if (runState == runStateEnd) {
            return;
        } else if (os::threadFinished(turnThread)) {
            return;  // the pipe is gone: nobody is left to ask for the end
        }
        writeOutLog(log);  // after obeying the letter, so that a pause is not held up
        os::sleepMilliseconds(1);
    }
}

}  // namespace

int runControl(std::u16string_view launchArgument, os::PipeHandle pipe) {
    const os::Result<std::string> narrowArgument = os::narrowText(launchArgument);
    if (!narrowArgument.ok()) {
        printFailure("the launch argument has characters with no narrow form, so the control block cannot be named");
        return 1;
    }
    const std::string blockName{blockNameFor(narrowArgument.value)};
    const os::Result<os::BlockHandle> block = os::openBlock(blockName);
    if (!block.ok()) {
        printFailure("cannot create or open the control block \"" + blockName + "\"", block.error);
        return 1;
    }
    const os::Result<ControlBlock*> view = os::mapBlock(block.value);
    if (!view.ok()) {
        printFailure("cannot map the control block \"" + blockName + "\"", view.error);
        os::closeBlock(block.value);
        return 1;
    }
    // On the heap: a thread still running at the end may stand on it until
    // the process is gone, after run control has returned.
    auto* turnContext = new TurnContext{pipe, openClientRecording(), os::monotonicNanoseconds()};
    const os::Result<os::ThreadHandle> turnThread = os::startThread(turnThreadBody, turnContext);
    if (!turnThread.ok()) {
        printFailure("cannot start the turn thread", turnThread.error);
        os::unmapBlock(view.value);
        os::closeBlock(block.value);
        os::closeFile(turnContext->recording);
        delete turnContext;
        return 1;
    }

    LogOutput log;
    watchControlBlock(*view.value, turnThread.value, log);
    closeLogOutput(log);  // what the strategy logged last, before the end

    const bool turnThreadFinished = os::threadFinished(turnThread.value);
    os::unmapBlock(view.value);
    os::closeBlock(block.value);
    os::closeThread(turnThread.value);
    if (turnThreadFinished) {  // else the end of the process releases them, as it ends the thread
        os::closeFile(turnContext->recording);
        delete turnContext;
    }
    return 0;
}

}  // namespace qk
