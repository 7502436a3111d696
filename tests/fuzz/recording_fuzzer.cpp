// Any bytes as a recording: the reader takes them or says what is wrong, and
// what it takes is measured (the figures of the recorded match's page)
// without overflow or any other undefined behaviour, whatever the numbers
// inside say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "match/recordings/recorded_match.h"
#include "protocol/recording.h"
#include "tests/support/recording_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qk::Recording recording;
    // What is wrong is of no matter here: the entries up to a fault are kept.
    (void)qk::parseRecording(std::as_bytes(std::span{data, size}), recording);
    const qk::RecordedMatch match = qk::measureRecording(recording);
    // Figures a page shows can never be negative, whatever the file holds.
    if (match.statesNeverSeen < 0 || match.snapshots < 0 || match.states > match.snapshots) std::abort();
    for (const qk::RecordedPace& pace : match.paces) {
        if (pace.nanoseconds < 0) std::abort();
    }
    for (const qk::RecordedThink& think : match.thinks) {
        if (think.nanoseconds < 0) std::abort();
    }
    return 0;
}
