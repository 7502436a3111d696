#include "match/recorded_match.h"

#include <algorithm>
#include <cstring>

namespace qk {
namespace {

std::int32_t counterOf(const RecordedEntry& entry) {
    std::int32_t counter;
    std::memcpy(&counter, entry.payload.data() + offsetof(StateSnapshot, counter), sizeof counter);
    return counter;
}

void measurePlay(const Recording& recording, RecordedMatch& match) {
    std::optional<std::int32_t> counter;  // of the last snapshot
    std::int64_t stateSeenAt = 0;         // when that state's snapshot (or its last repeat) came
    std::int64_t stateBeganAt = 0;        // when it first came
    for (const RecordedEntry& entry : recording.entries) {
        match.lastMicroseconds = std::max(match.lastMicroseconds, entry.microseconds);
        if (entry.kind == EntryKind::again) {
            match.snapshots += entry.repeats;
            stateSeenAt = entry.microseconds;
        } else if (entry.kind == EntryKind::snapshot) {
            ++match.snapshots;
            const std::int32_t next = counterOf(entry);
            stateSeenAt = entry.microseconds;
            if (counter && next == *counter) continue;
            ++match.states;
            if (counter) {
                match.paceCounters.push_back(next);
                match.paceNanoseconds.push_back((entry.microseconds - stateBeganAt) * 1000);
                if (next > *counter + 1) {
                    match.lateCounters.push_back(*counter);
                    match.statesNeverSeen += std::int64_t{next} - *counter - 1;
                }
            }
            counter = next;
            stateBeganAt = entry.microseconds;
        } else if (entry.kind == EntryKind::command) {
            ++match.commands;
            if (!counter) continue;
            match.thinkCounters.push_back(*counter);
            match.thinkNanoseconds.push_back((entry.microseconds - stateSeenAt) * 1000);
        }
    }
}

// The platform's side wrote its letters: a pause runs from 'S' to 'R'.
void pausesByLetters(const Recording& recording, RecordedMatch& match) {
    std::int32_t counter = 0;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::snapshot) counter = counterOf(entry);
        if (entry.kind != EntryKind::letter) continue;
        if (entry.letter == 'S') match.pauses.push_back({entry.microseconds, entry.microseconds, counter, true});
        if (entry.letter == 'R' && !match.pauses.empty()) match.pauses.back().toMicroseconds = entry.microseconds;
    }
}

std::int64_t medianOf(std::vector<std::int64_t> values) {
    if (values.empty()) return 0;
    std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
    return values[values.size() / 2];
}

// The client's side has no letters: a pause shows as a quiet far longer than
// the usual gap between what crossed. A repeat entry carries only the time of
// its last repeat, so the quiet before it is what its span leaves once each
// repeat has had the usual round trip (the gap before a new snapshot); it is
// a pause only when that is most of the span, not a slow platform's state
// asked for many times.
void pausesByQuiet(const Recording& recording, RecordedMatch& match) {
    std::vector<std::int64_t> gaps, roundTrips;
    for (std::size_t i = 1; i < recording.entries.size(); ++i) {
        const std::int64_t gap = recording.entries[i].microseconds - recording.entries[i - 1].microseconds;
        if (recording.entries[i].kind != EntryKind::again) gaps.push_back(gap);
        if (recording.entries[i].kind == EntryKind::snapshot) roundTrips.push_back(gap);
    }
    const std::int64_t threshold = std::max(livedPauseMicroseconds, 20 * medianOf(gaps));
    const std::int64_t roundTrip = medianOf(roundTrips);
    std::int32_t counter = 0;
    for (std::size_t i = 1; i < recording.entries.size(); ++i) {
        const RecordedEntry& before = recording.entries[i - 1];
        const RecordedEntry& entry = recording.entries[i];
        if (before.kind == EntryKind::snapshot) counter = counterOf(before);
        const std::int64_t span = entry.microseconds - before.microseconds;
        const std::int64_t quiet =
            entry.kind == EntryKind::again ? span - std::int64_t{entry.repeats} * roundTrip : span;
        if (quiet < threshold || 2 * quiet < span) continue;
        match.pauses.push_back({before.microseconds, entry.microseconds, counter, false});
    }
}

}  // namespace

RecordedMatch measureRecording(const Recording& recording) {
    RecordedMatch match;
    match.side = recording.side;
    match.cutShortAt = recording.cutShortAt;
    measurePlay(recording, match);
    if (recording.side == RecordingSide::platform) {
        pausesByLetters(recording, match);
    } else {
        pausesByQuiet(recording, match);
    }
    return match;
}

}  // namespace qk
