#include "protocol/recording.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qk {
namespace {

std::size_t payloadBytesOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::snapshot: return sizeof(StateSnapshot);
        case EntryKind::command: return sizeof(CommandRecord);
        case EntryKind::letter:
        case EntryKind::again: return 0;
    }
    return 0;
}

bool isKnownKind(std::uint8_t kind, std::uint32_t version) {
    switch (static_cast<EntryKind>(kind)) {
        case EntryKind::snapshot:
        case EntryKind::command:
        case EntryKind::letter: return true;
        case EntryKind::again: return version >= 2;
    }
    return false;
}

std::string at(std::size_t offset, const std::string& what) {
    return "at byte " + std::to_string(offset) + ": " + what;
}

std::string checkHeader(const RecordingHeader& header) {
    if (header.magic != recordingMagic) return at(0, "not a match recording (the magic is wrong)");
    if (header.version < oldestReadableRecordingVersion || header.version > recordingVersion) {
        return at(offsetof(RecordingHeader, version),
                  "format version " + std::to_string(header.version) + ", this program reads versions " +
                      std::to_string(oldestReadableRecordingVersion) + " to " + std::to_string(recordingVersion));
    }
    if (header.snapshotBytes != sizeof(StateSnapshot)) {
        return at(offsetof(RecordingHeader, snapshotBytes), "snapshots of " + std::to_string(header.snapshotBytes) +
                                                                " bytes, not " + std::to_string(sizeof(StateSnapshot)));
    }
    if (header.commandBytes != sizeof(CommandRecord)) {
        return at(offsetof(RecordingHeader, commandBytes), "commands of " + std::to_string(header.commandBytes) +
                                                               " bytes, not " + std::to_string(sizeof(CommandRecord)));
    }
    if (header.side != RecordingSide::client && header.side != RecordingSide::platform) {
        return at(offsetof(RecordingHeader, side), "recorded by an unknown side");
    }
    return {};
}

}  // namespace

RecordingHeader makeRecordingHeader(RecordingSide side) {
    return {recordingMagic, recordingVersion, sizeof(StateSnapshot), sizeof(CommandRecord), side, 0};
}

std::span<const std::byte> encodeEntry(std::span<std::byte> buffer, EntryKind kind, std::int64_t microseconds,
                                       std::span<const std::byte> payload, std::uint8_t letter) {
    const RecordingEntry entry{kind, letter, {}, 0, microseconds};
    std::memcpy(buffer.data(), &entry, sizeof entry);
    if (!payload.empty())
        std::memcpy(buffer.data() + sizeof entry, payload.data(), payload.size());  // a letter has none
    return buffer.first(sizeof entry + payload.size());
}

std::span<const std::byte> encodeRepeats(std::span<std::byte> buffer, std::uint32_t repeats,
                                         std::int64_t microseconds) {
    const RecordingEntry entry{EntryKind::again, 0, {}, repeats, microseconds};
    std::memcpy(buffer.data(), &entry, sizeof entry);
    return buffer.first(sizeof entry);
}

namespace {

std::span<std::byte> room(RecordingBatch& batch) { return std::span{batch.bytes}.subspan(batch.used); }

}  // namespace

void batchRepeats(RecordingBatch& batch) {
    if (batch.repeats == 0) return;
    batch.used += encodeRepeats(room(batch), batch.repeats, batch.lastRepeatAt).size();
    batch.repeats = 0;
}

bool batchSnapshot(RecordingBatch& batch, const StateSnapshot& snapshot, std::int64_t microseconds) {
    if (batch.anySnapshot && std::memcmp(&batch.lastSnapshot, &snapshot, sizeof snapshot) == 0) {
        ++batch.repeats;
        batch.lastRepeatAt = microseconds;
        return false;
    }
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::snapshot, microseconds, bytesOf(snapshot)).size();
    batch.lastSnapshot = snapshot;
    batch.anySnapshot = true;
    return true;
}

void batchCommand(RecordingBatch& batch, const CommandRecord& command, std::int64_t microseconds) {
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::command, microseconds, bytesOf(command)).size();
}

void batchLetter(RecordingBatch& batch, std::uint8_t letter, std::int64_t microseconds) {
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::letter, microseconds, {}, letter).size();
}

std::span<const std::byte> takeBatch(RecordingBatch& batch) {
    return std::span<const std::byte>{batch.bytes}.first(std::exchange(batch.used, 0));
}

std::size_t RecordingReader::fill(std::span<std::byte> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t part = source_(bytes.subspan(got));
        if (part == 0) break;
        got += part;
    }
    offset_ += got;
    return got;
}

std::string RecordingReader::readHeader() {
    if (fill(bytesOf(header_)) < sizeof header_) return error_ = at(offset_, "the file ends inside its header");
    return error_ = checkHeader(header_);
}

bool RecordingReader::next(RecordedEntry& entry) {
    if (!error_.empty() || cutShortAt_) return false;
    const std::size_t entryOffset = offset_;
    RecordingEntry head;
    const std::size_t got = fill(bytesOf(head));
    if (got == 0) return false;
    if (got < sizeof head) {
        cutShortAt_ = entryOffset;
        return false;
    }
    if (!isKnownKind(static_cast<std::uint8_t>(head.kind), header_.version)) {
        error_ = at(entryOffset, "an entry of unknown kind " + std::to_string(static_cast<int>(head.kind)));
        return false;
    }
    if (head.kind == EntryKind::again && head.repeats == 0) {
        error_ = at(entryOffset, "a repeat entry that stands for no snapshot");
        return false;
    }
    if (head.kind == EntryKind::again && !sawSnapshot_) {
        error_ = at(entryOffset, "a repeat entry before any snapshot");
        return false;
    }
    sawSnapshot_ = sawSnapshot_ || head.kind == EntryKind::snapshot;
    entry.kind = head.kind;
    entry.letter = head.letter;
    entry.repeats = head.kind == EntryKind::again ? head.repeats : 0;
    entry.microseconds = head.microseconds;
    entry.payload.resize(payloadBytesOf(head.kind));
    if (fill(entry.payload) < entry.payload.size()) {
        cutShortAt_ = entryOffset;
        return false;
    }
    return true;
}

std::string parseRecording(std::span<const std::byte> bytes, Recording& recording) {
    recording = {};
    RecordingReader reader{[&bytes](std::span<std::byte> buffer) {
        const std::size_t count = std::min(buffer.size(), bytes.size());
        std::memcpy(buffer.data(), bytes.data(), count);
        bytes = bytes.subspan(count);
        return count;
    }};
    if (std::string error = reader.readHeader(); !error.empty()) return error;
    recording.side = reader.side();
    for (RecordedEntry entry; reader.next(entry);) recording.entries.push_back(std::move(entry));
    recording.cutShortAt = reader.cutShortAt();
    return reader.error();
}

}  // namespace qk
