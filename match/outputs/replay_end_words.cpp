// How a replay's client ended, in words, beside the recorded one's end and
// build: for the replay's line, its JSON and its page.
#include "match/outputs/outputs.h"

namespace qk {
namespace {

// The text for how comes first and the state follows, so "crashed" with counter 12 gives "crashed
// on state 12" and with no counter gives "crashed before any state". An empty how leaves a leading
// space, which the exit-status sentence below uses as its joint.
std::string endedOnState(const std::string& how, const std::optional<StateNumber>& counter) {
    return counter ? how + " on state " + std::to_string(*counter) : how + " before any state";
}

}  // namespace

// The tests run in order and the first that holds decides the words: killed, crashed, exited on
// its own, then ended when told. An absent clientEnd gives an empty string, which is also what
// keeps the dereference after it valid.
std::string replayedEndInWords(const ReplayReport& report) {
    if (!report.clientEnd) return {};
    const os::ProcessEnd& end = *report.clientEnd;
    if (report.clientKilled) return "did not end when told, and was killed";
    // A crash is the strategy's, even one that came as the stand-in was telling the client to end.
    if (end.crashed) {
        return endedOnState("crashed", report.lastServedCounter) + " (" + os::crashName(end.crashCode) + ")";
    }
    if (report.clientEndedOnItsOwn) {
        // Status 3 after state 7 reads "exited with status 3 on state 7".
        return "exited with status " + std::to_string(end.exitStatus) + endedOnState("", report.lastServedCounter);
    }
    return "ended when told, with status " + std::to_string(end.exitStatus);
}

std::string endComparison(const ReplayReport& report) {
    if (!report.clientEnd || report.recordedCrash) return {};  // a recorded crash is compared where it is said
    const bool endedWell = !report.clientEndedOnItsOwn && !report.clientKilled && !report.clientEnd->crashed &&
                           report.clientEnd->exitStatus == 0;
    const auto& recorded = report.recordedEnd;
    // A recording without an end counts as having ended well, so a replay that ended well beside
    // it gives no comparison at all.
    const bool recordedEndedWell =
        !recorded || (recorded->way == ClientEndWay::whenTold && !endedInACrash(*recorded) && recorded->code == 0);
    if (endedWell && recordedEndedWell) return {};
    std::string comparison = "the client " + replayedEndInWords(report);
    if (!recorded) {
        return comparison + (report.recordingWentOn ? ", where the recorded one played on"
                                                    : "; the recording does not say how the recorded one ended");
    }
    // An early recorded end names its state before the words of clientEndInWords; one that came
    // when told has those words alone.
    const std::string recordedWords =
        endedBeforeItWasTold(*recorded)
            ? endedOnState(endedInACrash(*recorded) ? "crashed" : "ended", recorded->counter) + " (" +
                  clientEndInWords(*recorded) + ")"
            : clientEndInWords(*recorded);
    // A killed client that neither crashed nor ended on its own takes the plainer sentence below,
    // since it too lasted until it was told to end.
    if (!endedBeforeItWasTold(*recorded) && (report.clientEndedOnItsOwn || report.clientEnd->crashed)) {
        return comparison + ", where the recorded one played on and " + recordedWords;
    }
    return comparison + "; the recorded one " + recordedWords;
}

// An absent clientBuild gives no remark, as nothing is known to differ. One that is present but
// empty does differ from the recorded build, and is worded "names no build".
std::string otherBuild(const ReplayReport& report) {
    if (!report.recordedCrash || report.recordedCrash->build.empty() || !report.clientBuild) return {};
    const std::string& recorded = report.recordedCrash->build;
    if (*report.clientBuild == recorded) return {};
    return "the recorded crash came from build " + recorded + ", and the client replayed into " +
           (report.clientBuild->empty() ? std::string{"names no build"} : "is build " + *report.clientBuild) +
           ": another build, so the recorded crash's offsets name other instructions than its own";
}

}  // namespace qk
