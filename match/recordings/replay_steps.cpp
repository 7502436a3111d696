#include "match/recordings/replay_steps.h"

#include <algorithm>
#include <cctype>

#include "match/figures/figures.h"
#include "recording_files/recording_file_reader.h"

namespace qk {
namespace {

// A text field of a record from a file: up to its first NUL within the field.
std::string fieldText(std::span<const char> field) {
    return {field.data(), static_cast<std::size_t>(std::find(field.begin(), field.end(), '\0') - field.begin())};
}

// Where the recording says its client crashed; whether this one did too is found later.
ReplayCrash recordedCrashOf(const CrashRecord& crash) {
    std::string cause = crashInWords(crash);
    if (crash.thread != CrashedThread::turnThread) cause += ", on another thread than the turn thread";
    std::string build = fieldText(crash.build);
    // Shown and handed to the client's environment: hex digits alone.
    if (!std::all_of(build.begin(), build.end(),
                     [](char digit) { return std::isxdigit(static_cast<unsigned char>(digit)); }))
        build.clear();
    ReplayCrash recorded{crash.counter, cause, false, true, build, {}, 0, {}, true, {}};
    recorded.source = crash.source;
    recorded.code = crash.code;
    recorded.place = placeOf(crash);
    return recorded;
}

// Where the recording says its client ended before it was told to: the
// platform's, with its status, or a client's whose strategy ended it.
ReplayCrash recordedEndOf(const ClientEndRecord& end) {
    ReplayCrash recorded{end.counter, clientEndInWords(end), false, endedInACrash(end), {}, {}, 0, {}, false, {}};
    recorded.source = end.crashSource;
    recorded.code = end.code;
    recorded.statusKnown = end.way != ClientEndWay::byItsStrategy;
    return recorded;
}

// Each repeat is a request and a snapshot across the pipe, which takes a
// microsecond at the very least: a repeat entry can stand for no more than
// the microseconds since the entry before it, and never more than a bound
// that keeps one entry of a file to seconds of replay, whatever numbers are
// written in it.
std::uint32_t servingsHeldBy(std::int64_t microseconds) {
    constexpr std::int64_t mostServings = 10'000;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(microseconds, 1, mostServings));
}

constexpr std::size_t lettersLookedPast = 16;

}  // namespace

std::string placeOf(const CrashRecord& crash) {
    std::string place = fieldText(crash.detail);
    if (const std::string thrownAt = fieldText(crash.thrownAt); !thrownAt.empty()) place += ", thrown in " + thrownAt;
    return place;
}

std::string buildOfRecordedCrash(const std::string& path) {
    RecordingFileReader recording;
    if (!recording.open(path).empty() || recording.entries().side() != RecordingSide::client) return {};
    for (RecordedEntry entry; recording.entries().next(entry);) {
        if (const auto crash = entry.record<CrashRecord>()) return recordedCrashOf(*crash).build;
    }
    return {};
}

bool StepReader::next(Step& step) {
    for (RecordedEntry entry; take(entry);) {
        if (entry.kind == EntryKind::letter) {
            step = {std::nullopt, 0, std::nullopt, entry.letter};
            step.microseconds = entry.microseconds;
            return true;
        }
        if (entry.kind == EntryKind::clientEnd) {
            // The last entry: the replay compares its client's end with it,
            // and one that came before the platform asked is where the
            // recorded client stopped answering, as a crash is.
            recordedEnd_ = entry.record<ClientEndRecord>();
            if (!recordedEnd_ || !endedBeforeItWasTold(*recordedEnd_)) return false;
            step = {std::nullopt, 0, std::nullopt, 0};
            step.endsHere = recordedEndOf(*recordedEnd_);
            return true;
        }
        if (entry.kind == EntryKind::crash || entry.kind == EntryKind::gap) {
            step = {std::nullopt, 0, std::nullopt, 0};
            if (const auto crash = entry.record<CrashRecord>()) {
                step.endsHere = recordedCrashOf(*crash);
            } else {
                step.gap = entry.record<GapRecord>();
            }
            return true;
        }
        // A command with no snapshot before it has nothing to be compared
        // with; the registration is the replayed client's own to make.
        if (entry.kind == EntryKind::command || entry.kind == EntryKind::registration) continue;
        // The reader refuses a repeat entry before any snapshot.
        if (const auto snapshot = entry.record<StateSnapshot>()) last_ = *snapshot;
        step = {last_, 1, std::nullopt, 0};
        if (entry.kind == EntryKind::again) {
            step.servings =
                std::min(entry.repeats, servingsHeldBy(saturatingDifference(entry.microseconds, lastServedAt_)));
            step.servingsNotServed = entry.repeats - step.servings;
        }
        lastServedAt_ = entry.microseconds;
        step.microseconds = entry.microseconds;
        step.expected = commandAfter(step.expectedMicroseconds);
        return true;
    }
    return false;
}

bool StepReader::take(RecordedEntry& entry) {
    if (ahead_.empty()) return entries_.next(entry);
    entry = std::move(ahead_.front());
    ahead_.pop_front();
    return true;
}

// The command that follows the snapshot just taken, past letters; what else
// is read on the way waits for the next steps.
std::optional<CommandRecord> StepReader::commandAfter(std::int64_t& microseconds) {
    for (RecordedEntry following; ahead_.size() <= lettersLookedPast && entries_.next(following);) {
        if (const auto command = following.record<CommandRecord>()) {
            microseconds = following.microseconds;
            return command;
        }
        const bool letter = following.kind == EntryKind::letter;
        ahead_.push_back(std::move(following));
        if (!letter) break;
    }
    return std::nullopt;
}

}  // namespace qk
