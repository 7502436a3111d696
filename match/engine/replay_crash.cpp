// Whether a replay's client crashed as the recorded one did: the same
// state, the same kind of crash (in either system's words) and, where both
// recordings say it, the same place.
#include "match/engine/replay_internal.h"

namespace qk {
namespace {

// A crash's kind whatever system said it: an invalid access is one kind
// whether a POSIX signal or a Windows exception names it, so that a
// recording made on one system replays as recorded into the build of the
// other.
enum class CrashKind { invalidAccess, divideByZero, illegalInstruction, stackOverflow, abort, other };

CrashKind kindOf(CrashSource source, std::uint32_t code) {
    if (source == CrashSource::signal) {
        switch (code) {
            case 11:                                  // SIGSEGV
            case 7: return CrashKind::invalidAccess;  // SIGBUS
            case 8: return CrashKind::divideByZero;   // SIGFPE
            case 4: return CrashKind::illegalInstruction;
            case 6: return CrashKind::abort;  // SIGABRT
            default: return CrashKind::other;
        }
    }
    if (source == CrashSource::windowsException) {
        switch (code) {
            case 0xC0000005u:                                   // access violation
            case 0xC0000006u: return CrashKind::invalidAccess;  // in-page error
            case 0xC0000094u: return CrashKind::divideByZero;
            case 0xC000001Du: return CrashKind::illegalInstruction;
            case 0xC00000FDu: return CrashKind::stackOverflow;
            default: return CrashKind::other;
        }
    }
    if (source == CrashSource::runtimeSignal && code == 22) return CrashKind::abort;  // the C runtime's SIGABRT
    return CrashKind::other;
}

// The same kind of crash: the same words, or two systems' words for one kind.
bool sameCrashKind(CrashSource source, std::uint32_t code, CrashSource otherSource, std::uint32_t otherCode) {
    if (source == otherSource && code == otherCode) return true;
    const CrashKind kind = kindOf(source, code);
    return kind != CrashKind::other && kind == kindOf(otherSource, otherCode);
}

}  // namespace

void judgeRecordedCrash(ReplayCrash& recorded, const os::ProcessEnd& end, bool endedOnItsOwn,
                        const std::optional<RecordedMatch>& own) {
    // The recorded strategy ended the process itself, with a status its
    // client never saw: any end of this one's own there is the same.
    if (!recorded.statusKnown) {
        recorded.reproduced = endedOnItsOwn;
        return;
    }
    if (!end.crashed && end.exitStatus == 0) return;  // it did not end there
    // A client's 'X' entry against this client's own, in the same words: the kind and the place.
    if (recorded.inClientsWords && own && own->crash && own->crash->counter == recorded.counter) {
        const CrashRecord& crash = *own->crash;
        const std::string place = placeOf(crash);
        if (!sameCrashKind(crash.source, crash.code, recorded.source, recorded.code) ||
            (!recorded.place.empty() && !place.empty() && place != recorded.place)) {
            recorded.otherwise = "it crashed otherwise (" + crashInWords(crash) + ")";
        }
        recorded.reproduced = recorded.otherwise.empty();
        return;
    }
    if (!recorded.crashed) {
        recorded.reproduced = !end.crashed && static_cast<std::uint32_t>(end.exitStatus) == recorded.code;
        if (!recorded.reproduced) {
            recorded.otherwise = end.crashed ? "it crashed (" + os::crashName(end.crashCode) + ")"
                                             : "it exited with status " + std::to_string(end.exitStatus);
        }
        return;
    }
    // The process's end is in the system's words: the platform's recording
    // says its kind in them, so it is compared whole. A client's 'X' entry
    // is compared with it only where the two say the same thing alike.
    const bool comparable = !recorded.inClientsWords || (end.crashed && end.crashSource == recorded.source);
    const bool differs =
        comparable && (!end.crashed || !sameCrashKind(end.crashSource, end.crashCode, recorded.source, recorded.code));
    if (differs) {
        recorded.otherwise = end.crashed ? "it crashed otherwise (" + os::crashName(end.crashCode) + ")"
                                         : "it exited with status " + std::to_string(end.exitStatus);
        return;
    }
    recorded.reproduced = true;
}

}  // namespace qk
