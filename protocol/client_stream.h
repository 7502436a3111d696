// The one reading of what a client sends: its bytes go in as they arrive, in
// pieces of any size, and whole messages come out. Every user on the
// platform's side (the stand-in, its replay, the benchmark's peer and the
// tests' scripted platform) reads the client through this.
//
// A client can be frozen anywhere, in the middle of a message too, so a
// message begun is held here until its last byte comes; nothing is lost or
// taken twice however the stream is cut. The reading is pure: no system
// call, no allocation, a bound on what it holds (one registration).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/match_protocol.h"

namespace qk {

enum class ClientMessageKind : std::uint8_t {
    needMore,      // the bytes given are taken; a message has begun or none has
    registration,  // the hello and the team, whole
    stateRequest,
    command,  // the tag and its record together
    garbage,  // a byte that begins no message (or a hello that is not one): the place is lost
};

struct ClientMessage {
    ClientMessageKind kind = ClientMessageKind::needMore;
    std::uint64_t offset = 0;  // where in the stream the message, or the stray byte, begins
    TeamInfo team{};           // with registration
    CommandRecord command{};   // with command
    std::byte strayByte{};     // with garbage: the byte where the message should begin
};

struct ClientStreamReader {
    // Whether the first message still to come is the registration. A reader
    // made for a stream whose registration was read by other means starts
    // with this false.
    bool awaitingRegistration = true;
    std::array<std::byte, registrationMessageBytes> held{};  // a message begun, not yet whole
    std::size_t heldBytes = 0;
    std::uint64_t offset = 0;  // bytes of the stream taken so far
    bool lost = false;         // garbage came: no later byte can be placed
};

// Takes bytes from the front of `bytes` up to the end of the next whole
// message and returns it, leaving the rest in `bytes` for the next call.
// needMore once `bytes` is used up without a whole message. After garbage,
// every call returns garbage at the same offset and takes nothing.
ClientMessage takeClientMessage(ClientStreamReader& reader, std::span<const std::byte>& bytes);

// How many bytes of a message begun have come: what a client left held when
// it stopped in the middle of one.
inline std::size_t heldMessageBytes(const ClientStreamReader& reader) { return reader.heldBytes; }

}  // namespace qk
