// Apart from the turn loop, so that a client with a turn loop of its own (the
// benchmark's reference, the tests' deliberately wrong client) reads alike.
#include "client/client.h"

namespace qk {

bool readSnapshot(os::PipeHandle pipe, StateSnapshot& snapshot) {
    return readWhole(bytesOf(snapshot), [pipe](std::span<std::byte> missing) { return os::readPipe(pipe, missing); });
}

}  // namespace qk
