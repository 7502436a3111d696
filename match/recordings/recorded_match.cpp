#include "match/recordings/recorded_match.h"

#include <algorithm>
#include <utility>

#include "match/figures/figures.h"
#include "protocol/control_block.h"
#include "recording_files/recording_file_reader.h"

namespace qk {
namespace {

StateNumber counterOf(const RecordedEntry& entry) { return entry.record<StateSnapshot>().value().counter; }

// A time that goes back (only a damaged file holds one) counts as none.
std::int64_t nanosecondsBetween(std::int64_t earlierMicroseconds, std::int64_t laterMicroseconds) {
    const std::int64_t microseconds = saturatingDifference(laterMicroseconds, earlierMicroseconds);
    return saturatingProduct(std::max<std::int64_t>(0, microseconds), 1000);
}

std::int64_t medianOf(std::vector<std::int64_t> values) { return quantileOf(std::move(values), 0.5); }

// A quiet between two entries that may turn out to be a pause the client
// lived, once the usual interval is known at the end.
struct Quiet {
    std::int64_t fromMicroseconds = 0;
    std::int64_t toMicroseconds = 0;
    StateNumber counter = 0;
    std::uint32_t repeats = 0;  // the entry after it is a repeat entry with these
    bool beforeRepeats = false;
    std::optional<StateNumber> nextCounter{};  // the snapshot that ended it
    std::optional<std::size_t> jump{};         // the jump that snapshot made, if any, in jumps
};

// One pass over the entries, in order, so that a recording read from a file
// never has to be held whole.
class Measuring {
public:
    Measuring(RecordingSide side, bool holdsLetters) : holdsLetters_(holdsLetters) { match_.side = side; }

    void add(const RecordedEntry& entry) {
        // Who registered says nothing of the play: its time is no interval or quiet.
        if (entry.kind == EntryKind::registration) {
            match_.registration = entry.record<RegistrationRecord>();
            return;
        }
        match_.lastMicroseconds = std::max(match_.lastMicroseconds, entry.microseconds);
        if (holdsLetters_) {
            takeLetter(entry);
        } else {
            takeInterval(entry);
        }
        takePlay(entry);
        previousMicroseconds_ = entry.microseconds;
        sawEntry_ = true;
    }

    RecordedMatch finish(std::optional<std::size_t> cutShortAt) {
        match_.cutShortAt = cutShortAt;
        if (!holdsLetters_) findLivedPauses();
        return std::move(match_);
    }

private:
    void takePlay(const RecordedEntry& entry) {
        if (entry.kind == EntryKind::again) {
            pauseAwaitsItsState_ = false;  // the state current at 'S' was served again: the pause is its
            askedBeforeResume_ = false;    // those after it were asked for after 'R'
            match_.snapshots += entry.repeats;
            stateSeenAt_ = entry.microseconds;
        } else if (entry.kind == EntryKind::snapshot) {
            ++match_.snapshots;
            const StateNumber next = counterOf(entry);
            // A snapshot asked for before 'R' says nothing of the pause: the
            // states passed in it lie before the next new state.
            const bool askedBeforeResume = std::exchange(askedBeforeResume_, false);
            const bool afterPause = resumedSinceState_ && !askedBeforeResume;
            stateSeenAt_ = entry.microseconds;
            // The platform writes 'S' as a new state becomes current, before
            // it serves that state's snapshot: the pause belongs to that
            // state, as the live match's page says it.
            if (std::exchange(pauseAwaitsItsState_, false)) match_.pauses.back().counter = next;
            if (counter_ && next == *counter_) return;
            ++match_.states;
            if (counter_) {
                match_.paces.push_back({next, nanosecondsBetween(stateBeganAt_, entry.microseconds),
                                        nanosecondsBetween(0, entry.microseconds)});
                if (std::int64_t{next} > std::int64_t{*counter_} + 1) {
                    // States that passed while the platform held the client
                    // are never seen, but the client was not slow to miss them.
                    if (!afterPause) {
                        match_.jumps.push_back({*counter_, next});
                    }
                    match_.statesNeverSeen += std::int64_t{next} - *counter_ - 1;
                }
            }
            if (afterPause && !match_.pauses.empty()) match_.pauses.back().resumedCounter = next;
            counter_ = next;
            stateBeganAt_ = entry.microseconds;
            resumedSinceState_ = resumedSinceState_ && askedBeforeResume;
        } else if (entry.kind == EntryKind::command) {
            ++match_.commands;
            if (!counter_) return;
            match_.thinks.push_back(
                {*counter_, nanosecondsBetween(stateSeenAt_, entry.microseconds), nanosecondsBetween(0, stateSeenAt_)});
        } else if (entry.kind == EntryKind::crash) {
            match_.crash = entry.record<CrashRecord>();
        } else if (entry.kind == EntryKind::clientEnd) {
            match_.clientEnd = entry.record<ClientEndRecord>();
        } else if (const auto gap = entry.record<GapRecord>()) {
            match_.statesMissing += gap->statesMissing;
        }
    }

    // The letters the platform's side wrote, or the client obeyed: a pause
    // runs from 'S' to 'R'.
    void takeLetter(const RecordedEntry& entry) {
        if (entry.kind != EntryKind::letter) return;
        const StateNumber counter = counter_.value_or(0);
        if (entry.letter == pauseLetter && !pauseOpen_) {
            match_.pauses.push_back({entry.microseconds, entry.microseconds, counter, true});
            // The client was paused on the state it had; the platform wrote
            // 'S' before serving the state it paused on.
            pauseAwaitsItsState_ = match_.side == RecordingSide::platform;
            pauseOpen_ = true;
        }
        if (entry.letter == resumeLetter && std::exchange(pauseOpen_, false)) {
            match_.pauses.back().toMicroseconds = entry.microseconds;
            resumedSinceState_ = true;
            askedBeforeResume_ = entry.askedBefore;
        }
    }

    // A client's recording before letters were recorded: a pause shows as a quiet far longer
    // than the usual interval between what crossed, known only at the end. Until
    // then only the intervals are kept, and the quiets that could be long enough.
    void takeInterval(const RecordedEntry& entry) {
        if (!sawEntry_) return;
        const std::int64_t interval = saturatingDifference(entry.microseconds, previousMicroseconds_);
        if (entry.kind != EntryKind::again) intervals_.push_back(interval);
        if (entry.kind == EntryKind::snapshot) roundTrips_.push_back(interval);
        const bool beforeRepeats = entry.kind == EntryKind::again;
        const bool beforeSnapshot = entry.kind == EntryKind::snapshot;
        if (beforeSnapshot) endQuietInRepeats(counterOf(entry));
        if ((interval >= livedPauseMicroseconds && beforeSnapshot) || beforeRepeats) {
            Quiet quiet{previousMicroseconds_, entry.microseconds, counter_.value_or(0), entry.repeats, beforeRepeats};
            if (beforeSnapshot) {
                quiet.nextCounter = counterOf(entry);
                // takePlay, next, counts the jump this snapshot makes.
                if (counter_ && std::int64_t{*quiet.nextCounter} > std::int64_t{*counter_} + 1) {
                    quiet.jump = match_.jumps.size();
                }
            }
            quiets_.push_back(quiet);
        }
    }

    // A quiet that ended in repeats of its state (a snapshot asked for before
    // the pause, read after it) ends for the page at the next new state,
    // and the jump to it is the pause's, not a miss.
    void endQuietInRepeats(StateNumber next) {
        if (quiets_.empty() || !counter_ || next == *counter_) return;
        Quiet& last = quiets_.back();
        if (!last.beforeRepeats || last.nextCounter || last.counter != *counter_) return;
        last.nextCounter = next;
        if (std::int64_t{next} > std::int64_t{*counter_} + 1) last.jump = match_.jumps.size();
    }

    // A repeat entry carries only the time of its last repeat, so the quiet
    // before it is what its span leaves once each repeat has had the usual
    // round trip (the interval before a new snapshot); it is a pause only when that
    // is most of the span, not a slow platform's state asked for many times.
    void findLivedPauses() {
        const std::int64_t threshold =
            std::max(livedPauseMicroseconds, saturatingProduct(medianOf(std::move(intervals_)), 20));
        const std::int64_t roundTrip = medianOf(std::move(roundTrips_));
        std::vector<std::size_t> pauseJumps;  // in increasing order, as the quiets came
        for (const Quiet& candidate : quiets_) {
            const std::int64_t span = saturatingDifference(candidate.toMicroseconds, candidate.fromMicroseconds);
            const std::int64_t quiet =
                candidate.beforeRepeats
                    ? saturatingDifference(span,
                                           saturatingProduct(roundTrip, std::max<std::int64_t>(1, candidate.repeats)))
                    : span;
            if (quiet < threshold || quiet < saturatingDifference(span, quiet)) continue;
            match_.pauses.push_back({candidate.fromMicroseconds, candidate.toMicroseconds, candidate.counter, false,
                                     candidate.nextCounter});
            if (candidate.jump) pauseJumps.push_back(*candidate.jump);
        }
        // The states passed while the client lived a pause were not missed
        // by a slow client: as with the platform's letters, no jump is
        // counted for them (they are still never seen).
        std::size_t kept = 0;
        auto pauseJump = pauseJumps.begin();
        for (std::size_t jump = 0; jump < match_.jumps.size(); ++jump) {
            // Two quiets in a row may end at the same jump.
            while (pauseJump != pauseJumps.end() && *pauseJump < jump) ++pauseJump;
            if (pauseJump != pauseJumps.end() && *pauseJump == jump) continue;
            match_.jumps[kept] = match_.jumps[jump];
            ++kept;
        }
        match_.jumps.resize(kept);
    }

    RecordedMatch match_;
    bool holdsLetters_;
    std::optional<StateNumber> counter_;  // of the last snapshot
    std::int64_t stateSeenAt_ = 0;        // when that state's snapshot (or its last repeat) came
    std::int64_t stateBeganAt_ = 0;       // when it first came
    std::int64_t previousMicroseconds_ = 0;
    bool sawEntry_ = false;
    bool pauseAwaitsItsState_ = false;  // an 'S' came, and no snapshot since
    bool resumedSinceState_ = false;    // an 'R' came since the current state began
    bool pauseOpen_ = false;            // an 'S' came, and no 'R' since
    bool askedBeforeResume_ = false;    // a client's 'R' said the snapshot after it was asked for before it
    std::vector<std::int64_t> intervals_, roundTrips_;
    std::vector<Quiet> quiets_;
};

}  // namespace

RecordedMatch measureEntries(RecordingSide side, bool holdsLetters, const std::function<bool(RecordedEntry&)>& next) {
    Measuring measuring(side, holdsLetters);
    for (RecordedEntry entry; next(entry);) measuring.add(entry);
    return measuring.finish(std::nullopt);
}

std::string measureRecordingFile(const std::string& path, RecordedMatch& match) {
    RecordingFileReader file;
    if (std::string failure = file.open(path); !failure.empty()) return failure;
    RecordingReader& entries = file.entries();
    match = measureEntries(entries.side(), entries.holdsLetters(),
                           [&entries](RecordedEntry& entry) { return entries.next(entry); });
    match.cutShortAt = entries.cutShortAt();
    match.startedUnixSeconds = entries.startedUnixSeconds();
    match.unreadFrom = file.failure();
    return match.unreadFrom;
}

}  // namespace qk
