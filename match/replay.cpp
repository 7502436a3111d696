// The recording becomes a list of steps: each recorded snapshot, with the
// command recorded after it (if any), and each control letter in its place.
// The session hears the client as a live match does, so a pause that holds
// the client anywhere never loses the place.
#include "match/replay.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <utility>

#include "match/client_output.h"
#include "match/program_build.h"
#include "match/saturating.h"
#include "protocol/control_block.h"
#include "recording_files/recording_file_reader.h"

namespace qk {
namespace {

// A snapshot served `servings` times in a row (a repeat entry stands for
// many), with the command recorded right after it; or a letter.
struct Step {
    std::optional<StateSnapshot> snapshot;  // none for a letter
    std::uint32_t servings = 1;
    std::optional<CommandRecord> expected{};  // the command recorded after that snapshot
    std::uint8_t letter = 0;                  // a control letter, when no snapshot
    std::optional<ReplayCrash> endsHere{};    // the recorded client crashed (or exited on its own) here
    std::optional<GapRecord> gap{};           // the recorded client could not record these
    std::uint32_t servingsNotServed = 0;      // repeats beyond what one entry is served for
    std::int64_t microseconds = 0;            // when the recording says it came
    std::int64_t expectedMicroseconds = 0;    // when it says the expected command came
};

// A text field of a record from a file: up to its first NUL within the field.
std::string fieldText(std::span<const char> field) {
    return {field.data(), static_cast<std::size_t>(std::find(field.begin(), field.end(), '\0') - field.begin())};
}

// Where a crash came from, as its 'X' entry says it: the fault's module and
// offset, or an exception's type and where it was thrown; empty when not said.
std::string placeOf(const CrashRecord& crash) {
    std::string place = fieldText(crash.detail);
    if (const std::string thrownAt = fieldText(crash.thrownAt); !thrownAt.empty()) place += ", thrown in " + thrownAt;
    return place;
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

// The build the recording's crash names, read ahead of the replay so that
// its client can be told it (a debugger standing in for it checks the
// program it runs); empty when the recording holds no crash or no build.
// The file is read once more, entry by entry.
std::string buildOfRecordedCrash(const std::string& path) {
    RecordingFileReader recording;
    if (!recording.open(path).empty() || recording.entries().side() != RecordingSide::client) return {};
    for (RecordedEntry entry; recording.entries().next(entry);) {
        if (const auto crash = entry.record<CrashRecord>()) return recordedCrashOf(*crash).build;
    }
    return {};
}

// Where the platform's recording says its client ended before it was told to.
ReplayCrash recordedEndOf(const ClientEndRecord& end) {
    ReplayCrash recorded{end.counter, clientEndInWords(end), false, endedInACrash(end), {}, {}, 0, {}, false, {}};
    recorded.source = end.crashSource;
    recorded.code = end.code;
    return recorded;
}

// Steps made from the recording's entries as the replay goes, with a short
// look-ahead, so that a replay holds a few entries whatever the recording's
// length. The command recorded for a snapshot follows it, but letters may
// stand between: a pause can hold the client between a command's tag and its
// record, and the platform writes 'R' before the record comes.
class StepReader {
public:
    explicit StepReader(RecordingReader& entries) : entries_(entries) {}

    bool next(Step& step) {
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
                if (!recordedEnd_ || recordedEnd_->way != ClientEndWay::onItsOwn) return false;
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

    // How the recorded client's process ended, once the reading has come to
    // the recording's 'Q' entry; none before, or when it holds none.
    const std::optional<ClientEndRecord>& recordedEnd() const { return recordedEnd_; }

private:
    static constexpr std::size_t lettersLookedPast = 16;

    // Each repeat is a request and a snapshot across the pipe, which takes a
    // microsecond at the very least: a repeat entry can stand for no more
    // than the microseconds since the entry before it, and never more than
    // a bound that keeps one entry of a file to seconds of replay, whatever
    // numbers are written in it.
    static std::uint32_t servingsHeldBy(std::int64_t microseconds) {
        constexpr std::int64_t mostServings = 10'000;
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(microseconds, 1, mostServings));
    }

    bool take(RecordedEntry& entry) {
        if (ahead_.empty()) return entries_.next(entry);
        entry = std::move(ahead_.front());
        ahead_.pop_front();
        return true;
    }

    // The command that follows the snapshot just taken, past letters; what
    // else is read on the way waits for the next steps.
    std::optional<CommandRecord> commandAfter(std::int64_t& microseconds) {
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

    RecordingReader& entries_;
    std::deque<RecordedEntry> ahead_;
    StateSnapshot last_{};
    std::int64_t lastServedAt_ = 0;  // the time of the last snapshot or repeat entry
    std::optional<ClientEndRecord> recordedEnd_;
};

struct Replay {
    Session& session;
    ReplayReport& report;
    bool progress = false;
    std::int64_t lastProgressAt = 0;
    std::int64_t snapshotsServed = 0;
    std::optional<CommandRecord> owed{};  // the command recorded for the state last served
    std::int32_t owedCounter = noCounterYet;
    bool requestWaiting = false;      // a request heard while waiting for quiet, for the next step
    bool paused = false;              // 'S' written, 'R' not yet
    bool resumedEarly = false;        // the recorded 'R' already written
    std::int64_t pauseWrittenAt = 0;  // the last 'S', on the monotonic clock
    // At the recorded pace: a state served that the recorded client did not answer.
    std::optional<std::int32_t> servedUnanswered{};
    bool thinking = false;       // the state served last is not yet answered
    bool awaitingCrash = false;  // the state served last is where the recorded client crashed
    bool closedAtCrash = false;  // and this client closed the pipe there
};

std::int64_t timeoutNanoseconds(const Replay& replay) {
    return std::int64_t{replay.session.settings.timeoutMilliseconds} * 1'000'000;
}

os::Deadline timeout(const Replay& replay) {
    return os::Deadline::in(std::chrono::milliseconds{replay.session.settings.timeoutMilliseconds});
}

void differ(Replay& replay, CommandDifference difference) {
    ReplayReport& report = replay.report;
    if (report.differingStates.size() >= differingStatesKept) {
        ++report.differingStatesNotKept;
        if (!report.sawOtherStatesFrom || replay.owedCounter < *report.sawOtherStatesFrom) {
            ++report.notKeptBeforeOtherStates;
        }
        return;
    }
    replay.report.differingStates.push_back(replay.owedCounter);
    if (replay.report.differences.size() < differencesInWords) {
        replay.report.differences.push_back({replay.owedCounter, replay.snapshotsServed, std::move(difference)});
    }
}

// After an interrupt the stand-in has killed the client: what goes wrong from
// then on is its own doing, not the client's.
// Each violation is stated once, however many waits come upon it.
void addViolation(Replay& replay, std::string what) {
    std::vector<std::string>& violations = replay.report.violations;
    if (os::interruption() || std::find(violations.begin(), violations.end(), what) != violations.end()) return;
    violations.push_back(std::move(what));
}

// The first command after a serving ends the strategy's think over it.
std::optional<std::int64_t> noteThink(Replay& replay) {
    if (!std::exchange(replay.thinking, false)) return std::nullopt;
    const std::int64_t think = commandNanoseconds(replay.session);
    // One for each state, however often a client answers its repeats.
    std::vector<std::int32_t>& counters = replay.report.thinkCounters;
    if (counters.empty() || counters.back() != replay.owedCounter) {
        counters.push_back(replay.owedCounter);
        replay.report.thinkNanoseconds.push_back(think);
    }
    return think;
}

// The state asked to be shown: kept whole when served, with what answered it.
void keepShownState(Replay& replay, const StateSnapshot& snapshot, const std::optional<CommandRecord>& expected,
                    std::int64_t microseconds, std::int64_t expectedMicroseconds) {
    if (replay.report.stateAsked != snapshot.counter) return;
    std::optional<ShownState>& shown = replay.report.shownState;
    if (!shown) {
        shown.emplace();
        shown->counter = snapshot.counter;
        shown->snapshot = snapshot;
        shown->snapshotServed = replay.snapshotsServed;
        shown->recordedMicroseconds = microseconds;
    }
    // The recorded command may follow a later repeat of the state.
    if (expected && !shown->recordedCommand) {
        shown->recordedCommand = expected;
        shown->recordedCommandMicroseconds = expectedMicroseconds;
    }
}

void keepShownCommand(Replay& replay, const CommandRecord& command, std::optional<std::int64_t> think) {
    std::optional<ShownState>& shown = replay.report.shownState;
    if (!shown || shown->counter != replay.owedCounter || shown->replayedCommand) return;
    shown->replayedCommand = command;
    shown->replayedThinkNanoseconds = think;
}

void compare(Replay& replay, const CommandRecord& command) {
    keepShownCommand(replay, command, noteThink(replay));
    ++replay.report.commandsCompared;
    if (!replay.owed) {
        differ(replay, {"a command where the recording has none", {}});
        return;
    }
    if (auto difference = differenceBetween(*replay.owed, command)) {
        ReplayReport& report = replay.report;
        const std::optional<std::uint64_t> close = closeInTheLastBits(*replay.owed, command);
        if (close && !report.exact) {
            ++report.commandsClose;
            report.closeUnitsSeen = std::max(report.closeUnitsSeen, *close);
            if (report.closeDifferences.size() < differencesInWords) {
                report.closeDifferences.push_back({replay.owedCounter, replay.snapshotsServed, std::move(*difference)});
            }
        } else {
            differ(replay, std::move(*difference));
        }
    } else {
        ++replay.report.commandsMatching;
    }
    replay.owed.reset();
}

void takeRequest(Replay& replay) {
    if (!replay.owed) return;
    ++replay.report.commandsCompared;
    differ(replay, {"no command where the recording has one", {}});
    replay.owed.reset();
}

// Takes the client's messages until it asks for the next state. False when
// it cannot go on, or, given a short deadline, when it went quiet.
bool awaitRequest(Replay& replay, std::optional<os::Deadline> shortDeadline = std::nullopt) {
    if (std::exchange(replay.requestWaiting, false)) {
        takeRequest(replay);
        return true;
    }
    const os::Deadline deadline = shortDeadline.value_or(timeout(replay));
    for (;;) {
        const Hearing heard = listen(replay.session, deadline);
        switch (heard.what) {
            case Heard::partial: break;
            case Heard::closed:
                // Where the recorded client crashed, this one ending is what the recording says.
                if (!replay.awaitingCrash) addViolation(replay, "the client closed the pipe");
                replay.closedAtCrash = replay.awaitingCrash;
                return false;
            case Heard::quiet:
                if (!shortDeadline) addViolation(replay, "the client stopped asking for states");
                return false;
            case Heard::message:
                if (heard.message.kind == ClientMessageKind::stateRequest) {
                    takeRequest(replay);
                    return true;
                }
                if (heard.message.kind != ClientMessageKind::command) {
                    addViolation(replay, "the client sent a byte that is no message");
                    return false;
                }
                compare(replay, heard.message.command);
                break;
        }
    }
}

// When a wait that should end at `at` (the monotonic clock's nanoseconds) ends.
os::Deadline deadlineAt(std::int64_t at) {
    const std::int64_t left = std::max<std::int64_t>(0, at - os::monotonicNanoseconds());
    return os::Deadline::in(std::chrono::milliseconds{(left + 999'999) / 1'000'000});
}

// The client's watch looks at the block every millisecond: after this long
// it has seen a letter.
constexpr std::int64_t watchLookNanoseconds = 2'000'000;

// When a client held by 'S' has obeyed it, as far as the stand-in can tell:
// its watch has looked, and it has been quiet a while since its last byte.
// A client that asked for a state and waits for it can say nothing more
// either way, so it costs only the look.
std::int64_t obeyedBy(const Replay& replay) {
    const std::int64_t looked = replay.pauseWrittenAt + watchLookNanoseconds;
    if (replay.requestWaiting) return looked;
    return std::max(looked, replay.session.lastArrival + std::int64_t{quietMilliseconds} * 1'000'000);
}

// Until the client held by 'S' has obeyed it, taking the commands it still
// sends; a request is kept for the next step.
void awaitObeyed(Replay& replay) {
    for (;;) {
        const Hearing heard = listen(replay.session, deadlineAt(obeyedBy(replay)));
        if (heard.what == Heard::partial) continue;
        if (heard.what != Heard::message) return;
        if (heard.message.kind == ClientMessageKind::command) {
            compare(replay, heard.message.command);
        } else if (heard.message.kind == ClientMessageKind::stateRequest && !replay.requestWaiting) {
            replay.requestWaiting = true;
        } else {
            addViolation(replay, "the client sent a byte that is no message");
            return;
        }
    }
}

void writePausingLetter(Replay& replay, std::uint8_t letter) {
    replay.paused = letter == pauseLetter;
    sendLetter(replay.session, letter);
    if (replay.paused) replay.pauseWrittenAt = os::monotonicNanoseconds();
}

void replayLetter(Replay& replay, std::uint8_t letter) {
    if (!isControlled(replay.session)) return;
    if (letter == resumeLetter) {
        if (std::exchange(replay.resumedEarly, false)) return;
        // Only a client held by 'S' has a pause to obey; a recording's 'R'
        // without one costs a letter, not a wait.
        if (replay.paused) awaitObeyed(replay);
    }
    writePausingLetter(replay, letter);
}

// The recorded client fetched a few states between 'S' and 'R' before it
// froze; this one may freeze sooner. Once it has obeyed, the 'R' goes out
// early and the rest is served after it.
bool awaitRequestWhilePaused(Replay& replay) {
    if (awaitRequest(replay, deadlineAt(obeyedBy(replay)))) return true;
    if (!replay.report.violations.empty()) return false;
    writePausingLetter(replay, resumeLetter);
    replay.resumedEarly = true;
    return awaitRequest(replay);
}

// One serving of the step's snapshot; the recorded command is owed after the last.
bool serve(Replay& replay, const Step& step, bool lastServing) {
    if (!(replay.paused ? awaitRequestWhilePaused(replay) : awaitRequest(replay))) return false;
    if (const std::string failure = sendSnapshot(replay.session, *step.snapshot); !failure.empty()) {
        addViolation(replay, failure);
        return false;
    }
    ++replay.snapshotsServed;
    replay.owed = lastServing ? step.expected : std::nullopt;
    replay.owedCounter = step.snapshot->counter;
    replay.thinking = true;
    keepShownState(replay, *step.snapshot, lastServing ? step.expected : std::nullopt, step.microseconds,
                   step.expectedMicroseconds);
    return true;
}

// The match ended at 'E': what a recording holds after it was never played,
// so it is counted and said rather than passed over.
void countStatesAfterEnd(Replay& replay, StepReader& steps) {
    std::optional<std::int32_t> counter;
    for (Step step; steps.next(step);) {
        if (!step.snapshot || step.snapshot->counter == counter) continue;
        counter = step.snapshot->counter;
        ++replay.report.statesAfterEnd;
    }
}

// On standard error, as a match's, at most ten times a second.
void showProgress(Replay& replay, bool last) {
    if (!replay.progress) return;
    const std::int64_t now = os::monotonicNanoseconds();
    if (!last && now - replay.lastProgressAt < 100'000'000) return;
    replay.lastProgressAt = now;
    showClientLines(replay.session);
    char line[160];
    std::snprintf(line, sizeof line, "\r  replayed %" PRId64 " states  %" PRId64 " of %" PRId64 " commands match   %s",
                  replay.report.statesReplayed, replay.report.commandsMatching, replay.report.commandsCompared,
                  last ? "\n" : "");
    showOnStandardError(line);
}

// Repeats a step stands for beyond what one entry is served for are counted, not served.
void countRepeatsNotServed(Replay& replay, const Step& step) {
    if (step.servingsNotServed > 0 && replay.report.repeatsNotServed == 0) {
        replay.report.firstRepeatsNotServedAt = step.snapshot->counter;
    }
    replay.report.repeatsNotServed += step.servingsNotServed;
}

void play(Replay& replay, StepReader& steps) {
    const RegistrationHeard registration = awaitRegistration(replay.session);
    if (!registration.violation.empty()) {
        addViolation(replay, registration.violation);
        return;
    }
    for (Step step; !os::interruption() && steps.next(step);) {
        if (step.snapshot) {
            countRepeatsNotServed(replay, step);
            for (std::uint32_t serving = 0; serving < step.servings; ++serving) {
                const bool newState = step.snapshot->counter != replay.owedCounter || replay.snapshotsServed == 0;
                if (!serve(replay, step, serving + 1 == step.servings)) return;
                if (newState) ++replay.report.statesReplayed;
                showProgress(replay, false);
            }
        } else if (step.endsHere) {
            // Does this client crash on the same state, or play on?
            replay.report.recordedCrash = step.endsHere;
            replay.awaitingCrash = true;
            awaitRequest(replay);
            return;
        } else if (step.gap) {
            replay.report.statesMissing += step.gap->statesMissing;
        } else if (step.letter == endLetter) {
            countStatesAfterEnd(replay, steps);
            break;
        } else {
            replayLetter(replay, step.letter);
        }
    }
    // The command owed for the last state served, if the recording has one.
    if (replay.owed) awaitRequest(replay);
}

// ---- At the recorded pace ----------------------------------------------------

// The state current at the recorded pace, and the next step, not yet due.
struct PacedStates {
    std::int64_t startedAt = 0;          // this replay's time of the recording's first step, ns
    std::int64_t firstMicroseconds = 0;  // the recording's time of its first step
    std::int64_t lastMicroseconds = 0;   // the recording's time of the last state or letter taken
    std::int64_t cutMicroseconds = 0;    // taken out of the recording's long waits so far
    std::optional<Step> next;
    std::optional<StateSnapshot> current;
    std::optional<CommandRecord> currentExpected;  // the command recorded for the current state
    std::int64_t currentMicroseconds = 0;          // when the recording says the current state came
    std::int64_t currentExpectedMicroseconds = 0;  // and its command
    bool currentServed = false;
    std::optional<std::int64_t> owedReplacedAt;  // when a newer state replaced the one a command is owed for
    bool ended = false;                          // 'E', a crash, or the recording's end
};

// When a step is due in this replay's time, whatever numbers the recording holds.
std::int64_t dueAt(const PacedStates& paced, const Step& step) {
    const std::int64_t since =
        saturatingDifference(saturatingDifference(step.microseconds, paced.firstMicroseconds), paced.cutMicroseconds);
    return saturatingDifference(paced.startedAt, -saturatingProduct(std::max<std::int64_t>(since, 0), 1000));
}

// The step comes next. A wait before a state or a letter longer than the
// time-out is cut to it, and counted: whatever times a recording states, its
// replay at this pace costs at most the time-out an entry.
void scheduleNext(Replay& replay, PacedStates& paced, const Step& step) {
    paced.next = step;
    if (!step.snapshot && step.letter == 0) return;  // a crash or a gap stands where the entry before it does
    const std::int64_t longest = std::int64_t{replay.session.settings.timeoutMilliseconds} * 1000;
    const std::int64_t wait = saturatingDifference(step.microseconds, paced.lastMicroseconds);
    paced.lastMicroseconds = step.microseconds;
    if (wait <= longest) return;
    const std::int64_t cut = wait - longest;
    paced.cutMicroseconds = saturatingDifference(paced.cutMicroseconds, -cut);
    replay.report.microsecondsCut = saturatingDifference(replay.report.microsecondsCut, -cut);
    ++replay.report.waitsCut;
}

void sawOtherStates(Replay& replay, std::int32_t counter) {
    if (!replay.report.sawOtherStatesFrom) replay.report.sawOtherStatesFrom = counter;
}

// A state never seen joins the run it follows, or starts one.
void noteNeverSeen(ReplayReport& report, std::int32_t counter) {
    auto& runs = report.neverSeenRuns;
    if (!runs.empty() && std::int64_t{counter} - runs.back().second == 1) {
        runs.back().second = counter;
    } else if (runs.size() < statesMarkedMost) {
        runs.emplace_back(counter, counter);
    }
}

// A state that becomes current. The one it replaces was never served if the
// client did not ask while it was current.
void makeCurrent(Replay& replay, PacedStates& paced, const Step& step, std::int64_t now) {
    if (paced.current && paced.current->counter == step.snapshot->counter) {
        if (!paced.currentExpected) {
            paced.currentExpected = step.expected;
            paced.currentExpectedMicroseconds = step.expectedMicroseconds;
        }
        return;
    }
    if (paced.current && !paced.currentServed) {
        ++replay.report.statesNeverSeen;
        noteNeverSeen(replay.report, paced.current->counter);
        if (paced.currentExpected) sawOtherStates(replay, paced.current->counter);
    }
    if (replay.owed && !paced.owedReplacedAt) paced.owedReplacedAt = now;
    paced.current = step.snapshot;
    paced.currentExpected = step.expected;
    paced.currentMicroseconds = step.microseconds;
    paced.currentExpectedMicroseconds = step.expectedMicroseconds;
    paced.currentServed = false;
}

// Takes every step that is due by now: states become current, letters are
// written at their time. False once the replay has come to its end.
bool takeDueSteps(Replay& replay, StepReader& steps, PacedStates& paced) {
    const std::int64_t now = os::monotonicNanoseconds();
    while (paced.next && dueAt(paced, *paced.next) <= now) {
        const Step step = *std::exchange(paced.next, std::nullopt);
        if (step.snapshot) {
            countRepeatsNotServed(replay, step);
            makeCurrent(replay, paced, step, dueAt(paced, step));
        } else if (step.endsHere) {
            replay.report.recordedCrash = step.endsHere;
            replay.awaitingCrash = true;
            paced.ended = true;
            return false;
        } else if (step.gap) {
            replay.report.statesMissing += step.gap->statesMissing;
        } else if (step.letter == endLetter) {
            countStatesAfterEnd(replay, steps);
            paced.ended = true;
            return false;
        } else if (isControlled(replay.session)) {
            replay.paused = step.letter == pauseLetter;
            sendLetter(replay.session, step.letter);
        }
        Step following;
        if (steps.next(following)) scheduleNext(replay, paced, following);
    }
    // The last state is served once it is asked for, as every state before it could be.
    if (!paced.next && (!paced.current || paced.currentServed)) paced.ended = true;
    return !paced.ended;
}

void serveCurrent(Replay& replay, PacedStates& paced) {
    if (const std::string failure = sendSnapshot(replay.session, *paced.current); !failure.empty()) {
        addViolation(replay, failure);
        paced.ended = true;
        return;
    }
    ++replay.snapshotsServed;
    replay.owed = paced.currentServed ? std::nullopt : paced.currentExpected;
    replay.owedCounter = paced.current->counter;
    replay.thinking = true;
    keepShownState(replay, *paced.current, paced.currentExpected, paced.currentMicroseconds,
                   paced.currentExpectedMicroseconds);
    replay.servedUnanswered =
        paced.currentServed || paced.currentExpected ? std::nullopt : std::optional{paced.current->counter};
    paced.owedReplacedAt.reset();
    if (!std::exchange(paced.currentServed, true)) ++replay.report.statesReplayed;
}

// A command that came after a newer state had become current is late, by
// how long after; it is compared with its own state's all the same.
void takePacedCommand(Replay& replay, PacedStates& paced, const CommandRecord& command) {
    if (paced.owedReplacedAt) {
        noteSlow(replay.report.late, os::monotonicNanoseconds() - *paced.owedReplacedAt, replay.owedCounter);
        if (replay.report.lateStates.size() < statesMarkedMost) replay.report.lateStates.push_back(replay.owedCounter);
    }
    paced.owedReplacedAt.reset();
    // An answer to a state the recorded client left unanswered: from here
    // on this client's strategy knows what the recorded one never did.
    if (!replay.owed && replay.servedUnanswered == replay.owedCounter) sawOtherStates(replay, replay.owedCounter);
    replay.servedUnanswered.reset();
    compare(replay, command);
}

// How long to listen: until the next step is due, and never past the
// longest quiet taken from a client that should be asking.
os::Deadline pacedDeadline(const Replay& replay, const PacedStates& paced, std::int64_t lastHeardAt) {
    std::int64_t until = lastHeardAt + std::int64_t{replay.session.settings.timeoutMilliseconds} * 1'000'000;
    if (paced.next) until = std::min(until, dueAt(paced, *paced.next));
    const std::int64_t left = std::max<std::int64_t>(0, until - os::monotonicNanoseconds());
    return os::Deadline::in(std::chrono::milliseconds{(left + 999'999) / 1'000'000});
}

void playAtRecordedPace(Replay& replay, StepReader& steps) {
    const RegistrationHeard registration = awaitRegistration(replay.session);
    if (!registration.violation.empty()) {
        addViolation(replay, registration.violation);
        return;
    }
    PacedStates paced;
    if (Step first; steps.next(first)) {
        paced.firstMicroseconds = paced.lastMicroseconds = first.microseconds;
        scheduleNext(replay, paced, first);
    }
    paced.startedAt = os::monotonicNanoseconds();
    std::int64_t lastHeardAt = paced.startedAt;
    std::int64_t lastRequestAt = paced.startedAt;  // a client that only sends commands is not asking
    bool requestWaiting = false;
    while (!os::interruption() && takeDueSteps(replay, steps, paced)) {
        if (requestWaiting && paced.current) {
            requestWaiting = false;
            serveCurrent(replay, paced);
            showProgress(replay, false);
            continue;
        }
        // A client held by 'S', or waiting for a state, may be quiet as long
        // as the recording says: its quiet counts from when it should ask.
        const bool quietCounts = !replay.paused && !requestWaiting;
        if (!quietCounts) lastHeardAt = lastRequestAt = os::monotonicNanoseconds();
        const Hearing heard = listen(replay.session, pacedDeadline(replay, paced, lastHeardAt));
        // Up to the end of this wait too: the client's quiet counts from the 'R' or the state that ends it.
        if (!quietCounts) lastHeardAt = lastRequestAt = os::monotonicNanoseconds();
        if (heard.what == Heard::partial) continue;
        if (heard.what == Heard::closed) {
            // Where the recorded client crashed next, this one ending is what the recording says,
            // even a little before the crash's recorded time.
            if (paced.next && paced.next->endsHere) {
                replay.report.recordedCrash = paced.next->endsHere;
                replay.closedAtCrash = true;
            } else {
                addViolation(replay, "the client closed the pipe");
            }
            return;
        }
        const std::int64_t now = os::monotonicNanoseconds();
        if (heard.what == Heard::quiet) {
            // A client held by 'S' is quiet by rule; any other should be asking.
            if (quietCounts && now - lastHeardAt >= timeoutNanoseconds(replay)) {
                addViolation(replay, "the client stopped asking for states");
                return;
            }
            continue;
        }
        lastHeardAt = now;
        if (heard.message.kind == ClientMessageKind::command) {
            takePacedCommand(replay, paced, heard.message.command);
            if (quietCounts && now - lastRequestAt >= timeoutNanoseconds(replay)) {
                addViolation(replay, "the client stopped asking for states, though it sent commands");
                return;
            }
        } else if (heard.message.kind == ClientMessageKind::stateRequest) {
            lastRequestAt = now;
            takeRequest(replay);
            requestWaiting = true;  // served above, once a state is current
        } else {
            addViolation(replay, "the client sent a byte that is no message");
            return;
        }
    }
    // The state the recorded client crashed on is served however late it is
    // asked for: whether this client crashes there too is what a replay is for.
    if (replay.awaitingCrash && paced.current && !paced.currentServed && (requestWaiting || awaitRequest(replay))) {
        serveCurrent(replay, paced);
    }
    // The command owed for the last state served, or where the recorded client crashed.
    if (replay.owed || replay.awaitingCrash) awaitRequest(replay);
}

// Reads on to the recording's 'Q' entry, if it has one, noting whether the
// recording holds states past where the replay stopped. What is left is read
// once, entry by entry, so it costs what the file's size does.
void noteRecordedEnd(ReplayReport& report, StepReader& steps) {
    for (Step step; steps.next(step);) {
        if (step.snapshot) report.recordingWentOn = true;
    }
    report.recordedEnd = steps.recordedEnd();
}

// Whether this client ended as the recorded one did where it crashed (or
// exited on its own): it ended there, the same kind of end and, where both
// recordings say it, at the same place. Otherwise, on the same state, says
// how it ended instead.
void judgeRecordedCrash(ReplayCrash& recorded, const os::ProcessEnd& end, const std::optional<RecordedMatch>& own) {
    if (!end.crashed && end.exitStatus == 0) return;  // it did not end there
    // A client's 'X' entry against this client's own, in the same words: the kind and the place.
    if (recorded.inClientsWords && own && own->crash && own->crash->counter == recorded.counter) {
        const CrashRecord& crash = *own->crash;
        const std::string place = placeOf(crash);
        if (crash.source != recorded.source || crash.code != recorded.code ||
            (!recorded.place.empty() && !place.empty() && place != recorded.place)) {
            recorded.otherwise = "it crashed otherwise (" + crashInWords(crash) + ")";
        }
        recorded.reproduced = recorded.otherwise.empty();
        return;
    }
    if (!recorded.crashed) {
        recorded.reproduced = !end.crashed && static_cast<std::uint32_t>(end.exitStatus) == recorded.code;
        if (!recorded.reproduced) {
            recorded.otherwise = end.crashed ? "it crashed (" + os::crashName(end.crashCode) + ")"
                                             : "it exited with status " + std::to_string(end.exitStatus);
        }
        return;
    }
    // The process's end is in the system's words: the platform's recording
    // says its kind in them, so it is compared whole. A client's 'X' entry
    // is compared with it only where the two say the same thing alike.
    const bool differs = recorded.inClientsWords
                             ? end.crashed && end.crashSource == recorded.source && end.crashCode != recorded.code
                             : !end.crashed || end.crashSource != recorded.source || end.crashCode != recorded.code;
    if (differs) {
        recorded.otherwise = end.crashed ? "it crashed otherwise (" + os::crashName(end.crashCode) + ")"
                                         : "it exited with status " + std::to_string(end.exitStatus);
        return;
    }
    recorded.reproduced = true;
}

// QK_RECORD for the client replayed into: its own recording, read back when
// it has ended. One the settings name already is the caller's: it is read
// and left in place. One in the stand-in's own environment is not passed
// on, so that the replayed client never writes over the recording replayed.
struct OwnRecording {
    TemporaryFile made;
    std::string path;
};

void askForOwnRecording(SessionSettings& settings, OwnRecording& own) {
    for (const std::string& variable : settings.client.environment) {
        if (variable.starts_with("QK_RECORD=")) {
            own.path = variable.substr(std::string_view{"QK_RECORD="}.size());
            return;
        }
    }
    if (!makeTemporaryFile("the replayed client's recording", "-replayed.qk", own.made).empty()) return;
    own.path = own.made.path;
    settings.client.environment.push_back("QK_RECORD=" + own.path);
}

std::optional<RecordedMatch> readOwnRecording(OwnRecording& own) {
    std::optional<RecordedMatch> read;
    if (!own.path.empty()) {
        RecordedMatch measured;
        // A client that never wrote it (no qk-client) leaves it empty: no header, no recording.
        if (const std::string failure = measureRecordingFile(own.path, measured);
            failure.empty() || !measured.unreadFrom.empty()) {
            read = std::move(measured);
        }
    }
    removeTemporaryFile(own.made);
    return read;
}

std::string endedOnState(const std::string& how, const std::optional<std::int32_t>& counter) {
    return counter ? how + " on state " + std::to_string(*counter) : how + " before any state";
}

}  // namespace

std::string replayedEndInWords(const ReplayReport& report) {
    if (!report.clientEnd) return {};
    const os::ProcessEnd& end = *report.clientEnd;
    if (report.clientKilled) return "did not end when told, and was killed";
    // A crash is the strategy's, even one that came as the stand-in was telling the client to end.
    if (end.crashed) {
        return endedOnState("crashed", report.lastServedCounter) + " (" + os::crashName(end.crashCode) + ")";
    }
    if (report.clientEndedOnItsOwn) {
        return "exited with status " + std::to_string(end.exitStatus) + endedOnState("", report.lastServedCounter);
    }
    return "ended when told, with status " + std::to_string(end.exitStatus);
}

std::string endComparison(const ReplayReport& report) {
    if (!report.clientEnd || report.recordedCrash) return {};  // a recorded crash is compared where it is said
    const bool endedWell = !report.clientEndedOnItsOwn && !report.clientKilled && !report.clientEnd->crashed &&
                           report.clientEnd->exitStatus == 0;
    const auto& recorded = report.recordedEnd;
    const bool recordedEndedWell =
        !recorded || (recorded->way == ClientEndWay::whenTold && !endedInACrash(*recorded) && recorded->code == 0);
    if (endedWell && recordedEndedWell) return {};
    std::string comparison = "the client " + replayedEndInWords(report);
    if (!recorded) {
        return comparison + (report.recordingWentOn ? ", where the recorded one played on"
                                                    : "; the recording does not say how the recorded one ended");
    }
    const std::string recordedWords =
        recorded->way == ClientEndWay::onItsOwn
            ? endedOnState(endedInACrash(*recorded) ? "crashed" : "ended", recorded->counter) + " (" +
                  clientEndInWords(*recorded) + ")"
            : clientEndInWords(*recorded);
    if (recorded->way != ClientEndWay::onItsOwn && (report.clientEndedOnItsOwn || report.clientEnd->crashed)) {
        return comparison + ", where the recorded one played on and " + recordedWords;
    }
    return comparison + "; the recorded one " + recordedWords;
}

std::string otherBuild(const ReplayReport& report) {
    if (!report.recordedCrash || report.recordedCrash->build.empty() || !report.clientBuild) return {};
    const std::string& recorded = report.recordedCrash->build;
    if (*report.clientBuild == recorded) return {};
    return "the recorded crash came from build " + recorded + ", and the client replayed into " +
           (report.clientBuild->empty() ? std::string{"names no build"} : "is build " + *report.clientBuild) +
           ": another build, so the recorded crash's offsets name other instructions than its own";
}

std::int64_t differencesBeforeOtherStates(const ReplayReport& report) {
    if (!report.sawOtherStatesFrom) return differingCommands(report);
    return report.notKeptBeforeOtherStates +
           std::count_if(report.differingStates.begin(), report.differingStates.end(),
                         [&](std::int32_t state) { return state < *report.sawOtherStatesFrom; });
}

ReplayReport replayRecording(const SessionSettings& settings, const std::string& path, bool progress, ReplayPace pace,
                             std::optional<std::int32_t> stateToShow, bool exact) {
    ReplayReport report;
    report.recording = path;
    report.exact = exact;
    report.stateAsked = stateToShow;
    RecordingFileReader recording;
    report.failure = recording.open(path);
    if (!report.failure.empty()) return report;
    Session session;
    SessionSettings own = settings;
    own.clientLinesThroughFile = own.clientLinesThroughFile || progress;
    report.clientBuild = programBuildOf(own.client.program.empty() ? os::programPath("qk-client") : own.client.program);
    if (const std::string crashed = buildOfRecordedCrash(path); !crashed.empty()) {
        own.client.environment.push_back("QK_RECORDED_BUILD=" + crashed);
    }
    OwnRecording ownRecording;
    askForOwnRecording(own, ownRecording);
    report.failure = openSession(session, std::move(own), os::monotonicNanoseconds());
    if (!report.failure.empty()) {
        removeTemporaryFile(ownRecording.made);
        return report;
    }
    Replay replay{.session = session, .report = report, .progress = progress};
    StepReader steps{recording.entries()};
    report.atRecordedPace = pace == ReplayPace::recorded;
    if (report.atRecordedPace) {
        playAtRecordedPace(replay, steps);
    } else {
        play(replay, steps);
    }
    showProgress(replay, true);
    report.cutShortAt = recording.entries().cutShortAt();
    // A malformation found on the way stops the replay there: the file cannot be used.
    if (std::string failure = recording.failure(); !failure.empty()) report.failure = std::move(failure);
    noteRecordedEnd(report, steps);
    if (replay.snapshotsServed > 0) report.lastServedCounter = replay.owedCounter;
    const ClientEnding ending = endClient(session);
    report.clientEnd = ending.end;
    report.clientEndedOnItsOwn = ending.end && !ending.nanoseconds && !ending.killed;
    report.clientKilled = ending.killed;
    report.ownRecording = readOwnRecording(ownRecording);
    if (report.recordedCrash && replay.closedAtCrash && ending.end && !ending.killed) {
        judgeRecordedCrash(*report.recordedCrash, *ending.end, report.ownRecording);
    }
    report.interruption = os::interruption();
    if (ending.killed && !report.interruption) {
        report.violations.push_back("the client did not end within " + std::to_string(settings.timeoutMilliseconds) +
                                    " ms");
    }
    report.outputFailure = finishOutputs(session);
    return report;
}

}  // namespace qk
