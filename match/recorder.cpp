/*
 * Writes the platform side's recording: opening puts the header down, then each entry goes out
 * encoded with its time, and an invalid handle turns recording off.
 */
#include "match/recorder.h"

#include "protocol/unicode.h"

namespace qk {

MatchRecorder openRecorder(const std::string& path, std::int64_t startedAt, std::string& failure) {
    MatchRecorder recorder;
    recorder.startedAt = startedAt;
    if (path.empty()) return recorder;
    const os::Result<os::FileHandle> file = os::openFileForWriting(utf8ToUtf16Escaped(path), os::FileStart::empty);
    os::Error error = file.error;
    if (file.ok()) {
        const RecordingHeader header = makeRecordingHeader(RecordingSide::platform);
        error = os::writeFile(file.value, recordBytes(header));
        if (!error) {
            // Set only once the header is written, so after a failure recordEntry does nothing.
            recorder.file = file.value;
            return recorder;
        }
        os::closeFile(file.value);
    }
    failure = "cannot write the recording " + path + ": " + os::errorText(error);
    return recorder;
}

void recordEntry(MatchRecorder& recorder, EntryKind kind, std::span<const std::byte> record, std::uint8_t letter) {
    if (recorder.file == os::FileHandle::invalid) return;
    // startedAt must be a reading of this same clock; the division truncates, so 1999 ns gives 1.
    const std::int64_t microseconds = (os::monotonicNanoseconds() - recorder.startedAt) / 1000;
    os::writeFile(recorder.file, encodeEntry(recorder.buffer, kind, microseconds, record, letter));
}

void closeRecorder(MatchRecorder& recorder) {
    os::closeFile(recorder.file);
    // Entries that come after closing are dropped, not written to a closed handle.
    recorder.file = os::FileHandle::invalid;
}

}  // namespace qk
