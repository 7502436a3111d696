/*
 * Carries one client's session from opening its outputs and channels, through registration,
 * messages and snapshots, to the client's end. Bytes read from the pipe land in a buffer in the
 * session, pass through its message reader and come back one message at a time, traced and, for
 * commands, recorded on the way. What listening learns is kept for later steps: the arrival time
 * stamps recorded commands, and a pipe seen closed changes how long the ending waits. The client
 * has to be ended before the outputs are finished, because ending it still writes to the trace and
 * the recorder.
 */
#include "match/engine/session.h"

#include <algorithm>
#include <utility>

#include "protocol/control_block.h"

namespace qk {
namespace {

// The window from inboundBegin up to inboundEnd: bytes read from the pipe but not yet handed to
// the message reader.
std::span<const std::byte> unreadBytes(const Session& session) {
    return std::span{session.inbound}.subspan(session.inboundBegin, session.inboundEnd - session.inboundBegin);
}

// Traces and records a whole message as it is heard.
void noteMessage(Session& session, const ClientMessage& message) {
    switch (message.kind) {
        // Only traced here: awaitRegistration does the recording, so a registration message heard
        // at any later point does not reach the recorder through this path.
        case ClientMessageKind::registration: traceRegistration(session.trace, message.team); break;
        case ClientMessageKind::stateRequest: traceRequest(session.trace); break;
        case ClientMessageKind::command:
            traceCommand(session.trace, message.command);
            recordCommand(session.recorder, message.command, session.lastArrival);
            break;
        default: break;
    }
}

// Takes the next message from the bytes already read, if they hold one.
std::optional<ClientMessage> takeUnread(Session& session) {
    std::span<const std::byte> unread = unreadBytes(session);
    if (unread.empty()) return std::nullopt;
    const ClientMessage message = takeClientMessage(session.reader, unread);
    // takeClientMessage shortens the span by what it consumed, so the new start is counted back
    // from the end: with inboundEnd at 20 and 8 bytes left over, inboundBegin becomes 12.
    session.inboundBegin = session.inboundEnd - unread.size();
    if (message.kind == ClientMessageKind::needMore) return std::nullopt;
    noteMessage(session, message);
    return message;
}

std::string registrationViolation(const TeamInfo& team) {
    const std::pair<const TeamSlot*, const char*> slots[] = {
        {&team.teamName, "teamName"},   {&team.heroName1, "heroName1"}, {&team.heroName2, "heroName2"},
        {&team.heroName3, "heroName3"}, {&team.userName, "userName"},   {&team.passcode, "passcode"}};
    for (const auto& [slot, name] : slots) {
        // Text as long as its slot means no terminator was found within it. The first such slot in
        // the table's order is the one reported.
        if (teamSlotText(*slot).size() == slot->size()) {
            return std::string{"wrong registration: "} + name + " has no NUL unit";
        }
    }
    return {};
}

}  // namespace

// Returns an empty string on success, otherwise the first failure, and later steps are then not
// tried. The trace and recorder are opened before the channels, so both are ready before the
// client can send anything.
std::string openSession(Session& session, SessionSettings settings, std::int64_t startedAt) {
    session.settings = std::move(settings);
    session.startedAt = startedAt;
    if (std::string failure = openTrace(session.settings.traceFile, startedAt, session.trace); !failure.empty()) {
        return failure;
    }
    if (std::string failure = openRecorder(session.settings.recordFile, startedAt, session.recorder);
        !failure.empty()) {
        return failure;
    }
    if (session.settings.clientLinesThroughFile) {
        if (std::string failure = makeClientOutputFile(session.clientOutput); !failure.empty()) return failure;
        // Has to be set before openChannels, which is given these client settings.
        session.settings.client.outputFile = session.clientOutput.path;
    }
    std::string failure = openChannels(session.settings.client, session.settings.timeoutMilliseconds, session.channels);
    // A client that ended, or never connected, may have said why: its lines are shown now.
    if (!failure.empty()) finishClientOutput(session.clientOutput);
    return failure;
}

// Messages left over from an earlier read are returned before the pipe is touched, even if the
// deadline has passed. When one read brings several messages, each call returns one, and all of
// them share that read's lastArrival.
Hearing listen(Session& session, os::Deadline deadline) {
    if (const auto message = takeUnread(session)) return {Heard::message, *message};
    for (;;) {
        session.inboundBegin = session.inboundEnd = 0;  // all taken: the reader holds what a message began
        const os::ReadResult read = os::readConnection(session.channels.connection.get(), session.inbound, deadline);
        switch (read.status) {
            case os::ReadStatus::data:
                session.inboundEnd = read.count;
                session.lastArrival = os::monotonicNanoseconds();
                if (const auto message = takeUnread(session)) return {Heard::message, *message};
                // Bytes came but no whole message yet. This is told apart from quiet so that a
                // caller can simply listen again.
                return {Heard::partial, {}};
            case os::ReadStatus::timedOut: return {Heard::quiet, {}};
            case os::ReadStatus::closed: session.clientClosedThePipe = true; return {Heard::closed, {}};
            // An interrupted read is tried again with the same deadline, so the wait is not
            // lengthened.
            case os::ReadStatus::interrupted: break;
        }
    }
}

RegistrationHeard awaitRegistration(Session& session) {
    // One deadline covers the whole registration: a client that sends it in small pieces gains no
    // extra time with each piece.
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{session.settings.timeoutMilliseconds});
    for (;;) {
        const Hearing heard = listen(session, deadline);
        if (heard.what == Heard::partial) continue;
        if (heard.what == Heard::message && heard.message.kind == ClientMessageKind::registration) {
            // Recorded before the slots are checked, so a registration that breaks the rule is in
            // the recording too.
            recordRegistration(session.recorder, heard.message.team);
            return {heard.message.team, registrationViolation(heard.message.team)};
        }
        if (heard.what == Heard::message) {
            return {std::nullopt, "wrong registration: the first 4 bytes are not the wide text \"i\""};
        }
        // Reached both when the time ran out and when the pipe closed; the count of bytes held
        // shows how far the client got.
        return {std::nullopt, "client did not register: " + std::to_string(heldMessageBytes(session.reader)) + " of " +
                                  std::to_string(registrationMessageBytes) + " bytes came"};
    }
}

std::string sendSnapshot(Session& session, const StateSnapshot& snapshot) {
    const auto timeout = std::chrono::milliseconds{session.settings.timeoutMilliseconds};
    // Taken before the write, so the recorded time does not include however long the client took
    // to read.
    session.snapshotSentAt = os::monotonicNanoseconds();
    const os::Error error =
        os::writeConnection(session.channels.connection.get(), bytesOf(snapshot), os::Deadline::in(timeout));
    // Traced and recorded before the error is looked at, so a snapshot that failed to go out
    // appears in both as well.
    traceSnapshot(session.trace, snapshot);
    recordSnapshot(session.recorder, snapshot, session.snapshotSentAt);
    if (error.ok()) return {};
    if (os::isTimedOut(error)) {
        return "client did not read its snapshot for " + std::to_string(session.settings.timeoutMilliseconds) + " ms";
    }
    return "the snapshot could not be sent: " + os::errorText(error);
}

// Dereferences the control block, so callers check isControlled first.
void sendLetter(Session& session, std::uint8_t letter) {
    writeLetter(*session.channels.control, letter);
    traceLetter(session.trace, letter);
    recordLetter(session.recorder, letter);
}

std::string finishOutputs(Session& session) {
    if (const auto interrupt = os::interruption()) {
        // Must come before finishTrace, which closes off the trace.
        traceNote(session.trace, std::string{"interrupted by "} + interrupt->name + ": the match ends here");
    }
    finishClientOutput(session.clientOutput);
    std::string failure = finishRecorder(session.recorder);
    // The trace is finished even when the recorder failed, but only the first failure is returned.
    if (std::string traceFailure = finishTrace(session.trace); failure.empty()) failure = std::move(traceFailure);
    return failure;
}

// Goes from mildest to harshest: see whether the client has ended by itself, tell it to end and
// wait, then kill it. Each path that learns how the process ended records it with the way it came
// about.
ClientEnding endClient(Session& session) {
    MatchChannels& channels = session.channels;
    const os::ProcessHandle client = channels.client.get();
    // A client that closed its end is on its way out: the system closes a
    // process's pipes a moment before it ends, a moment a busy machine can
    // stretch, and the end it comes to is its own, never one it was told.
    const std::chrono::milliseconds ownEndGrace{
        session.clientClosedThePipe ? std::min(session.settings.timeoutMilliseconds, 2000) : 0};
    // With a time-out of 5000 ms a client that closed its pipe gets 2000 ms here, with 500 ms it
    // gets 500; one whose pipe was not seen closed gets zero, which merely checks whether it has
    // already ended.
    if (const auto end = os::waitProcess(client, os::Deadline::in(ownEndGrace))) {
        // After an interrupt the stand-in killed it, whatever the system says.
        recordClientEnd(session.recorder, *end, os::interruption() ? ClientEndWay::killed : ClientEndWay::onItsOwn);
        return {end, {}, {}};
    }
    if (isControlled(session)) {
        sendLetter(session, endLetter);
    } else {
        // Without a control block there is no letter to send, so the closed pipe is the signal.
        // Nothing can be sent or heard on this session afterwards.
        channels.connection.reset();
        traceNote(session.trace, "pipe closed to end the client");
    }
    const std::int64_t toldAt = os::monotonicNanoseconds();
    const auto timeout = std::chrono::milliseconds{session.settings.timeoutMilliseconds};
    // A full time-out counted from the telling; the time the client took to obey is returned with
    // its end.
    if (const auto end = os::waitProcess(client, os::Deadline::in(timeout))) {
        traceNote(session.trace, "client exited with status " + std::to_string(end->exitStatus));
        recordClientEnd(session.recorder, *end, ClientEndWay::whenTold);
        return {end, os::monotonicNanoseconds() - toldAt, false};
    }
    os::killProcess(client);
    // Waits without a deadline, since the kill has already been issued. If no end can be had, none
    // is recorded, yet the result still says the client was killed.
    const auto end = os::waitProcess(client, os::Deadline::never());
    if (end) recordClientEnd(session.recorder, *end, ClientEndWay::killed);
    return {end, {}, true};
}

}  // namespace qk
