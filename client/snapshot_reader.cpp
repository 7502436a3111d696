// Apart from the turn loop, so that a client with a turn loop of its own (the
// benchmark's reference, the tests' deliberately wrong client) reads alike.
#include "client/client.h"

namespace qk {

bool readSnapshot(os::PipeHandle pipe, StateSnapshot& snapshot) {
    std::span<std::byte> missing = bytesOf(snapshot);
    while (!missing.empty()) {
        const os::ReadResult result = os::readPipe(pipe, missing);
        if (result.status == os::ReadStatus::closed) return false;
        if (result.status == os::ReadStatus::data) missing = missing.subspan(result.count);
    }
    return true;
}

}  // namespace qk
