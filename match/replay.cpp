// The recording becomes a list of steps: each recorded snapshot, with the
// command recorded after it (if any), and each control letter in its place.
// The client's bytes are read as the live match reads them: whole messages,
// so a pause that holds the client anywhere never loses the place.
#include "match/replay.h"

#include <algorithm>
#include <utility>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "match/channels.h"
#include "protocol/channel_names.h"
#include "protocol/recording.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

struct Step {
    std::optional<StateSnapshot> snapshot;
    std::optional<CommandRecord> expected;  // the command recorded after that snapshot
    std::uint8_t letter = 0;                // a control letter, when no snapshot
};

std::vector<Step> stepsOf(const Recording& recording) {
    std::vector<Step> steps;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::snapshot) {
            StateSnapshot snapshot;
            std::memcpy(&snapshot, entry.record.data(), sizeof snapshot);
            steps.push_back({snapshot, std::nullopt, 0});
        } else if (entry.kind == EntryKind::command) {
            const auto last = std::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return s.snapshot; });
            if (last != steps.rend() && !last->expected) {
                CommandRecord command;
                std::memcpy(&command, entry.record.data(), sizeof command);
                last->expected = command;
            }
        } else {
            steps.push_back({std::nullopt, std::nullopt, entry.letter});
        }
    }
    return steps;
}

std::string readWholeFile(const std::string& path, std::vector<std::byte>& bytes) {
    std::ifstream file{path, std::ios::binary};
    if (!file) return "cannot read the recording " + path;
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const auto raw = std::as_bytes(std::span{text});
    bytes.assign(raw.begin(), raw.end());
    return {};
}

// What the client has sent and the replay has not yet taken apart.
struct ClientStream {
    os::PipeConnection connection;
    std::vector<std::byte> pending;

    enum class Next { request, command, closed, quiet, garbage };

    // The next whole message, or quiet when nothing whole came before the deadline.
    Next next(const os::Deadline& deadline, CommandRecord& command) {
        for (;;) {
            if (!pending.empty()) {
                if (pending[0] == stateRequestMessage) {
                    pending.erase(pending.begin());
                    return Next::request;
                }
                if (pending[0] != commandTagMessage) return Next::garbage;
                if (pending.size() >= commandMessageBytes) {
                    std::memcpy(&command, pending.data() + 1, sizeof command);
                    pending.erase(pending.begin(), pending.begin() + commandMessageBytes);
                    return Next::command;
                }
            }
            std::array<std::byte, 4096> buffer;
            const os::ReadResult read = os::readConnection(connection, buffer, deadline);
            if (read.status == os::ReadStatus::closed) return Next::closed;
            if (read.status == os::ReadStatus::timedOut) return Next::quiet;
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.count));
        }
    }
};

std::string describeDifference(const CommandRecord& expected, const CommandRecord& actual,
                               std::vector<std::size_t>& offsets) {
    const auto want = recordBytes(expected);
    const auto got = recordBytes(actual);
    for (std::size_t offset = 0; offset < want.size(); ++offset) {
        if (want[offset] != got[offset]) offsets.push_back(offset);
    }
    std::string text;
    const auto touches = [&](std::size_t offset, std::size_t size) {
        return std::any_of(offsets.begin(), offsets.end(),
                           [&](std::size_t o) { return o >= offset && o < offset + size; });
    };
    if (touches(offsetof(CommandRecord, kind), sizeof expected.kind)) {
        text += formatted("kind %" PRId32 " instead of %" PRId32 "; ", actual.kind, expected.kind);
    }
    if (touches(offsetof(CommandRecord, firstReal), sizeof expected.firstReal)) {
        text += formatted("firstReal %.17g instead of %.17g; ", actual.firstReal, expected.firstReal);
    }
    if (touches(offsetof(CommandRecord, secondReal), sizeof expected.secondReal)) {
        text += formatted("secondReal %.17g instead of %.17g; ", actual.secondReal, expected.secondReal);
    }
    text += "bytes";
    for (std::size_t i = 0; i < offsets.size() && i < 16; ++i) text += " " + std::to_string(offsets[i]);
    if (offsets.size() > 16) text += " and " + std::to_string(offsets.size() - 16) + " more";
    return text + " differ";
}

struct Replay {
    const MatchOptions& options;
    MatchChannels& channels;
    ReplayReport& report;
    ClientStream stream;
    std::int64_t snapshotsServed = 0;
    std::optional<CommandRecord> owed;  // the command recorded for the state last served
    std::int32_t owedCounter = noCounterYet;

    os::Deadline timeout() const { return os::Deadline::in(std::chrono::milliseconds{options.timeoutMilliseconds}); }

    void differ(std::string what, std::vector<std::size_t> offsets = {}) {
        if (!report.firstDifference) {
            report.firstDifference = CommandDifference{snapshotsServed - 1, owedCounter, std::move(what), offsets};
        }
    }

    void compare(const CommandRecord& command) {
        ++report.commandsCompared;
        if (!owed) {
            differ("a command where the recording has none");
            return;
        }
        std::vector<std::size_t> offsets;
        const std::string what = describeDifference(*owed, command, offsets);
        if (offsets.empty()) {
            ++report.commandsMatching;
        } else {
            differ(what, offsets);
        }
        owed.reset();
    }

    // Takes the client's messages until it asks for the next state. False
    // when it cannot go on, or, given a short deadline, when it went quiet.
    bool awaitRequest(std::optional<os::Deadline> deadline = std::nullopt) {
        for (;;) {
            CommandRecord command;
            switch (stream.next(deadline.value_or(timeout()), command)) {
                case ClientStream::Next::request:
                    if (owed) {
                        ++report.commandsCompared;
                        differ("no command where the recording has one");
                        owed.reset();
                    }
                    return true;
                case ClientStream::Next::command: compare(command); break;
                case ClientStream::Next::closed: report.problems.push_back("the client closed the pipe"); return false;
                case ClientStream::Next::quiet:
                    if (!deadline) report.problems.push_back("the client stopped asking for states");
                    return false;
                case ClientStream::Next::garbage:
                    report.problems.push_back("the client sent a byte that is no message");
                    return false;
            }
        }
    }

    // Until the client has been quiet a while, taking what it still sends.
    void awaitQuiet() {
        for (;;) {
            CommandRecord command;
            const auto next = stream.next(os::Deadline::in(std::chrono::milliseconds{quietMilliseconds}), command);
            if (next == ClientStream::Next::command) {
                compare(command);
            } else if (next != ClientStream::Next::request) {
                return;
            } else {
                stream.pending.insert(stream.pending.begin(), stateRequestMessage);  // for the next step
                return;
            }
        }
    }

    bool paused = false;        // 'S' written, 'R' not yet
    bool resumedEarly = false;  // the recorded 'R' already written

    void writeLetter(std::uint8_t letter) {
        if (channels.control == nullptr) return;
        if (letter == runStateResume) {
            if (std::exchange(resumedEarly, false)) return;
            awaitQuiet();
        }
        paused = letter == runStatePause;
        writeRunState(*channels.control, letter);
    }

    // The recorded client fetched a few states between 'S' and 'R' before it
    // froze; this one may freeze sooner. Once it is quiet, the 'R' goes out
    // early and the rest is served after it.
    bool awaitRequestWhilePaused() {
        if (awaitRequest(os::Deadline::in(std::chrono::milliseconds{quietMilliseconds}))) return true;
        if (!report.problems.empty()) return false;
        writeRunState(*channels.control, runStateResume);
        paused = false;
        resumedEarly = true;
        return awaitRequest();
    }

    bool serve(const Step& step) {
        if (!(paused ? awaitRequestWhilePaused() : awaitRequest())) return false;
        os::writeConnection(channels.connection.get(), recordBytes(*step.snapshot));
        ++snapshotsServed;
        owed = step.expected;
        owedCounter = step.snapshot->counter;
        return true;
    }
};

bool readRegistration(Replay& replay) {
    const os::Deadline deadline = replay.timeout();
    while (replay.stream.pending.size() < registrationMessageBytes) {
        std::array<std::byte, registrationMessageBytes> buffer;
        const os::ReadResult read = os::readConnection(replay.channels.connection.get(), buffer, deadline);
        if (read.status == os::ReadStatus::closed || read.status == os::ReadStatus::timedOut) {
            replay.report.problems.push_back("the client did not register");
            return false;
        }
        replay.stream.pending.insert(replay.stream.pending.end(), buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(read.count));
    }
    replay.stream.pending.erase(replay.stream.pending.begin(),
                                replay.stream.pending.begin() + static_cast<std::ptrdiff_t>(registrationMessageBytes));
    return true;
}

void endClient(Replay& replay) {
    MatchChannels& channels = replay.channels;
    if (channels.control != nullptr) {
        writeRunState(*channels.control, runStateEnd);
    } else {
        channels.connection.reset();
    }
    replay.report.clientEnd = os::waitProcess(channels.client.get(), replay.timeout());
    if (!replay.report.clientEnd) {
        replay.report.problems.push_back("the client did not end within " +
                                         std::to_string(replay.options.timeoutMilliseconds) + " ms");
        os::killProcess(channels.client.get());
        replay.report.clientEnd = os::waitProcess(channels.client.get(), os::Deadline::never());
    }
}

void play(Replay& replay, const std::vector<Step>& steps) {
    if (!readRegistration(replay)) return;
    for (const Step& step : steps) {
        if (step.snapshot) {
            const bool newState = step.snapshot->counter != replay.owedCounter || replay.snapshotsServed == 0;
            if (!replay.serve(step)) return;
            if (newState) ++replay.report.statesReplayed;
        } else if (step.letter == runStateEnd) {
            break;
        } else {
            replay.writeLetter(step.letter);
        }
    }
    // The command owed for the last state served, if the recording has one.
    if (replay.owed) replay.awaitRequest();
}

}  // namespace

ReplayReport replayRecording(const MatchOptions& options, const std::string& path) {
    ReplayReport report;
    report.recording = path;
    std::vector<std::byte> bytes;
    report.failure = readWholeFile(path, bytes);
    if (!report.failure.empty()) return report;
    const RecordingRead read = parseRecording(bytes);
    if (!read.error.empty()) {
        report.failure = "cannot use the recording " + path + ": " + read.error;
        return report;
    }
    const std::vector<Step> steps = stepsOf(read.recording);
    MatchChannels channels;
    report.failure = openChannels(options, channels);
    if (!report.failure.empty()) return report;
    Replay replay{options, channels, report, {channels.connection.get(), {}}, 0, std::nullopt, noCounterYet};
    play(replay, steps);
    endClient(replay);
    return report;
}

int replayExitStatus(const ReplayReport& report) {
    if (!report.failure.empty()) return 2;
    const bool endedWell = report.clientEnd && !report.clientEnd->crashed && report.clientEnd->exitStatus == 0;
    return !report.firstDifference && report.problems.empty() && endedWell ? 0 : 1;
}

std::string replayLine(const ReplayReport& report) {
    if (!report.failure.empty()) return report.recording + ": not replayed: " + report.failure;
    std::string line = report.recording + ": " + std::to_string(report.statesReplayed) + " states, " +
                       std::to_string(report.commandsMatching) + " of " + std::to_string(report.commandsCompared) +
                       " commands match";
    if (report.firstDifference) {
        line += "; first difference at state " + std::to_string(report.firstDifference->state) + " (counter " +
                std::to_string(report.firstDifference->counter) + "): " + report.firstDifference->what;
    }
    for (const std::string& problem : report.problems) line += "; " + problem;
    return line;
}

std::string replaySummaryText(const ReplayReport& report) { return replayLine(report) + "\n"; }

std::string replayJsonText(const std::vector<ReplayReport>& reports) {
    using Json = nlohmann::ordered_json;
    Json all = Json::array();
    for (const ReplayReport& report : reports) {
        Json json;
        json["recording"] = report.recording;
        json["failure"] = report.failure.empty() ? Json(nullptr) : Json(report.failure);
        json["statesReplayed"] = report.statesReplayed;
        json["commandsCompared"] = report.commandsCompared;
        json["commandsMatching"] = report.commandsMatching;
        json["firstDifference"] = nullptr;
        if (report.firstDifference) {
            json["firstDifference"] = {{"state", report.firstDifference->state},
                                       {"counter", report.firstDifference->counter},
                                       {"offsets", report.firstDifference->offsets},
                                       {"what", report.firstDifference->what}};
        }
        json["problems"] = report.problems;
        json["exitStatus"] = replayExitStatus(report);
        all.push_back(json);
    }
    return all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<ReplayReport> replayFolder(const MatchOptions& options, const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{folder, error}) {
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    std::ranges::sort(paths);
    std::vector<ReplayReport> reports(paths.size());

    // Workers take the next recording until none is left; each plays under
    // channel names of its own.
    struct Work {
        const MatchOptions* options;
        const std::vector<std::string>* paths;
        std::vector<ReplayReport>* reports;
        std::atomic<std::size_t> next{0};
    } work{&options, &paths, &reports};
    const auto worker = [](void* context) {
        auto& shared = *static_cast<Work*>(context);
        for (std::size_t index = shared.next++; index < shared.paths->size(); index = shared.next++) {
            MatchOptions own = *shared.options;
            if (!own.clientArguments.empty()) {
                own.clientArguments[0] += utf8ToUtf16Escaped("r" + std::to_string(index));
            }
            (*shared.reports)[index] = replayRecording(own, (*shared.paths)[index]);
        }
    };
    std::vector<os::ThreadHandle> threads;
    const unsigned count = std::max(1u, std::min(os::processorCount(), static_cast<unsigned>(paths.size())));
    for (unsigned i = 0; i < count; ++i) {
        const os::Result<os::ThreadHandle> thread = os::startThread(worker, &work);
        if (thread.ok()) threads.push_back(thread.value);
    }
    if (threads.empty()) worker(&work);
    for (const os::ThreadHandle thread : threads) {
        while (!os::threadFinished(thread)) os::sleepMilliseconds(5);
        os::closeThread(thread);
    }
    return reports;
}

}  // namespace qk
