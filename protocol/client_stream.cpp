/*
 * Cuts a client's byte stream into whole messages, carrying an unfinished one over between calls
 * in the reader. The first held byte decides a message's length, except that a registration is
 * expected first and is checked against the hello as it arrives. A byte that fits nothing marks
 * the reader lost, and from then on it repeats the same answer.
 */
#include "protocol/client_stream.h"

#include <algorithm>
#include <cstring>

namespace qk {
namespace {

// What every call returns once the place is lost.
ClientMessage lostPlace(const ClientStreamReader& reader) {
    ClientMessage message;
    message.kind = ClientMessageKind::garbage;
    message.offset = reader.offset;
    message.strayByte = reader.held[0];
    return message;
}

// The whole length of the message that the held bytes begin, or zero when
// they begin none.
std::size_t lengthOfMessage(const ClientStreamReader& reader) {
    if (reader.awaitingRegistration) return registrationMessageBytes;
    if (reader.held[0] == stateRequestMessage) return 1;
    if (reader.held[0] == commandTagMessage) return commandMessageBytes;
    return 0;
}

ClientMessage garbageAt(ClientStreamReader& reader, std::uint64_t offset) {
    // held[0] is left alone, because lostPlace reports the stray byte from there on this call and
    // on later ones.
    reader.lost = true;
    reader.offset = offset;
    reader.heldBytes = 0;
    return lostPlace(reader);
}

// A hello that is not the wide "i" is known at its first wrong byte.
bool helloIsWrong(const ClientStreamReader& reader) {
    const std::size_t known = std::min(reader.heldBytes, helloMessage.size());
    return !std::equal(reader.held.begin(), reader.held.begin() + static_cast<std::ptrdiff_t>(known),
                       helloMessage.begin());
}

ClientMessage wholeMessage(ClientStreamReader& reader, std::uint64_t offset) {
    ClientMessage message;
    message.offset = offset;
    if (reader.awaitingRegistration) {
        message.kind = ClientMessageKind::registration;
        // Copied rather than cast, since the held bytes need not be aligned for the record.
        std::memcpy(&message.team, reader.held.data() + helloMessage.size(), sizeof message.team);
        reader.awaitingRegistration = false;
    } else if (reader.held[0] == stateRequestMessage) {
        message.kind = ClientMessageKind::stateRequest;
    } else {
        message.kind = ClientMessageKind::command;
        std::memcpy(&message.command, reader.held.data() + 1, sizeof message.command);
    }
    reader.heldBytes = 0;
    return message;
}

}  // namespace

ClientMessage takeClientMessage(ClientStreamReader& reader, std::span<const std::byte>& bytes) {
    if (reader.lost) return lostPlace(reader);
    while (!bytes.empty()) {
        const std::uint64_t messageOffset = reader.offset - reader.heldBytes;
        // Only a look at the byte, so that lengthOfMessage can judge it; it is taken by the copy
        // below, and a stray one stays in `bytes`.
        if (reader.heldBytes == 0) reader.held[0] = bytes[0];
        const std::size_t length = lengthOfMessage(reader);
        if (length == 0) return garbageAt(reader, reader.offset);
        // Never past the message's end: with 100 of a command's 129 bytes held and 50 arriving, 29
        // are taken and 21 left.
        const std::size_t count = std::min(length - reader.heldBytes, bytes.size());
        std::copy_n(bytes.begin(), count, reader.held.begin() + static_cast<std::ptrdiff_t>(reader.heldBytes));
        reader.heldBytes += count;
        reader.offset += count;
        bytes = bytes.subspan(count);
        if (reader.awaitingRegistration && helloIsWrong(reader)) return garbageAt(reader, messageOffset);
        if (reader.heldBytes == length) return wholeMessage(reader, messageOffset);
    }
    ClientMessage needMore;
    needMore.offset = reader.offset - reader.heldBytes;
    return needMore;
}

}  // namespace qk
