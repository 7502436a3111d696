// Run control: the second half of the main thread. It opens the control
// block, starts the turn thread and obeys the platform's letters until the
// platform asks for the end or the pipe is gone.

#include "client/client.h"
#include "client/client_recording.h"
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

// What the main thread writes out for the turn thread on every pass.
struct TurnOutputs {
    LogOutput log;
    ClientRecording recording;
};

void watchControlBlock(ControlBlock& block, os::ThreadHandle turnThread, TurnOutputs& outputs) {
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
        // After obeying the letter, so that a pause is not held up.
        writeOutLog(outputs.log);
        writeOutRecording(outputs.recording);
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
    TurnOutputs outputs;
    outputs.recording = openClientRecording();
    // On the heap: a thread still running at the end may stand on it until
    // the process is gone, after run control has returned.
    auto* turnContext = new TurnContext{pipe, outputs.recording.ring};
    const os::Result<os::ThreadHandle> turnThread = os::startThread(turnThreadBody, turnContext);
    if (!turnThread.ok()) {
        printFailure("cannot start the turn thread", turnThread.error);
        os::unmapBlock(view.value);
        os::closeBlock(block.value);
        closeClientRecording(outputs.recording, true);
        delete turnContext;
        return 1;
    }

    watchControlBlock(*view.value, turnThread.value, outputs);
    // What the strategy logged and the match recorded last, before the end.
    closeLogOutput(outputs.log);
    const bool turnThreadFinished = os::threadFinished(turnThread.value);
    closeClientRecording(outputs.recording, turnThreadFinished);

    os::unmapBlock(view.value);
    os::closeBlock(block.value);
    os::closeThread(turnThread.value);
    if (turnThreadFinished) delete turnContext;  // else the end of the process releases it, as it ends the thread
    return 0;
}

}  // namespace qk
