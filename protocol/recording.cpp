#include "protocol/recording.h"

#include <cstring>

namespace qk {
namespace {

std::size_t recordBytesOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::snapshot: return sizeof(StateSnapshot);
        case EntryKind::command: return sizeof(CommandRecord);
        case EntryKind::letter: return 0;
    }
    return 0;
}

bool isKnownKind(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(EntryKind::snapshot) ||
           kind == static_cast<std::uint8_t>(EntryKind::command) ||
           kind == static_cast<std::uint8_t>(EntryKind::letter);
}

std::string at(std::size_t offset, const std::string& what) {
    return "at byte " + std::to_string(offset) + ": " + what;
}

std::string checkHeader(const RecordingHeader& header) {
    if (header.magic != recordingMagic) return at(0, "not a match recording (the magic is wrong)");
    if (header.version != recordingVersion) {
        return at(offsetof(RecordingHeader, version), "format version " + std::to_string(header.version) +
                                                          ", this program reads version " +
                                                          std::to_string(recordingVersion));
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

std::span<const std::byte> encodeEntry(std::span<std::byte, largestEntryBytes> buffer, EntryKind kind,
                                       std::int64_t microseconds, std::span<const std::byte> record,
                                       std::uint8_t letter) {
    const RecordingEntry entry{kind, letter, {}, microseconds};
    std::memcpy(buffer.data(), &entry, sizeof entry);
    if (!record.empty()) std::memcpy(buffer.data() + sizeof entry, record.data(), record.size());  // a letter has none
    return buffer.first(sizeof entry + record.size());
}

RecordingRead parseRecording(std::span<const std::byte> bytes) {
    RecordingRead read;
    if (bytes.size() < sizeof(RecordingHeader)) {
        read.error = at(bytes.size(), "the file ends inside its header");
        return read;
    }
    RecordingHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    read.error = checkHeader(header);
    if (!read.error.empty()) return read;
    read.recording.side = header.side;

    std::size_t offset = sizeof header;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < sizeof(RecordingEntry)) {
            read.recording.cutShortAt = offset;
            break;
        }
        RecordingEntry entry;
        std::memcpy(&entry, bytes.data() + offset, sizeof entry);
        if (!isKnownKind(static_cast<std::uint8_t>(entry.kind))) {
            read.error = at(offset, "an entry of unknown kind " + std::to_string(static_cast<int>(entry.kind)));
            return read;
        }
        const std::size_t recordBytes = recordBytesOf(entry.kind);
        if (bytes.size() - offset - sizeof entry < recordBytes) {
            read.recording.cutShortAt = offset;
            break;
        }
        const auto record = bytes.subspan(offset + sizeof entry, recordBytes);
        read.recording.entries.push_back(
            {entry.kind, entry.letter, entry.microseconds, std::vector<std::byte>(record.begin(), record.end())});
        offset += sizeof entry + recordBytes;
    }
    return read;
}

}  // namespace qk
