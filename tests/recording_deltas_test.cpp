// Snapshots stored as what changed since the one before ('D', since version
// 10): the one reader gives every one back whole, the file's form is never
// larger than the whole one, a damaged run is refused with its offset, and
// recordings of version 9 read as they did.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/client_recording.h"
#include "match/figures/snapshot_body.h"
#include "os/platform_side.h"
#include "protocol/recording.h"
#include "tests/support/recording_layout.h"
#include "tests/support/scoped.h"

namespace qk {
namespace {

StateSnapshot standInSnapshot(StateNumber state, SnapshotBodies bodies) {
    StateSnapshot snapshot{};
    snapshot.counter = state;
    fillSnapshotBody(snapshot.body, 7, state, bodies);
    return snapshot;
}

CommandRecord commandFor(StateNumber state) {
    CommandRecord command{};
    command.kind = 1;
    command.firstReal = static_cast<double>(state);
    return command;
}

const char* bodiesInWords(SnapshotBodies bodies) { return bodies == SnapshotBodies::game ? "game" : "random"; }

double heroCoordinate(const StateSnapshot& snapshot, int coordinate) {
    double value;
    std::memcpy(&value, snapshot.body.data() + 8 + coordinate * sizeof value, sizeof value);
    return value;
}

// The stand-in's states change as a game's: every hero moves, a step at a
// time, within the field, and the rest of the body stays as it was; random
// bodies keep the layout, heroes within the field, and change everywhere.
TEST(StandInBodiesTest, GameStatesMoveAStepAndRandomOnesChangeEverywhere) {
    for (StateNumber state = 0; state < 5000; state += 7) {
        const StateSnapshot before = standInSnapshot(state, SnapshotBodies::game);
        const StateSnapshot after = standInSnapshot(state + 1, SnapshotBodies::game);
        for (int coordinate = 0; coordinate < 6; ++coordinate) {
            const double from = heroCoordinate(before, coordinate);
            const double to = heroCoordinate(after, coordinate);
            ASSERT_TRUE(from >= 0 && from < 100) << state << " " << coordinate << " " << from;
            ASSERT_LE(std::abs(to - from), 0.18) << state << " " << coordinate;
            ASSERT_NE(to, from) << state << " " << coordinate;
        }
        ASSERT_EQ(std::memcmp(before.body.data() + 56, after.body.data() + 56, snapshotBodyBytes - 56), 0) << state;
        const StateSnapshot random = standInSnapshot(state, SnapshotBodies::random);
        const StateSnapshot next = standInSnapshot(state + 1, SnapshotBodies::random);
        for (int coordinate = 0; coordinate < 6; ++coordinate) {
            const double at = heroCoordinate(random, coordinate);
            ASSERT_TRUE(at >= 0 && at < 100) << state << " " << coordinate << " " << at;
        }
        std::size_t same = 0;
        for (std::size_t at = 56; at < snapshotBodyBytes; ++at) same += random.body[at] == next.body[at];
        ASSERT_LT(same, (snapshotBodyBytes - 56) / 64) << state;
    }
    // The body's first fields are the state and the seed's, as the example strategies read them.
    const StateSnapshot one = standInSnapshot(1234, SnapshotBodies::game);
    std::uint32_t state = 0;
    std::uint32_t seed = 0;
    std::memcpy(&state, one.body.data(), sizeof state);
    std::memcpy(&seed, one.body.data() + 4, sizeof seed);
    EXPECT_EQ(state, 1234u);
    EXPECT_EQ(seed, 7u);
}

void expectSameEntries(const Recording& read, const Recording& expected) {
    ASSERT_EQ(read.entries.size(), expected.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const RecordedEntry& a = read.entries[i];
        const RecordedEntry& b = expected.entries[i];
        ASSERT_EQ(a.kind, b.kind) << i;
        EXPECT_EQ(a.repeats, b.repeats) << i;
        EXPECT_EQ(a.microseconds, b.microseconds) << i;
        ASSERT_EQ(a.payload, b.payload) << "entry " << i << " does not read back as it was laid out";
    }
}

// A match of the stand-in's states laid out as a writer lays it out, and as
// it writes it to the file: each state asked for `requests` times, then its
// command. Both read back as the same entries; the file's form is never the
// larger, and on the stand-in's own states it stays within 300 bytes a
// state, a whole snapshot at least every snapshotsBetweenWhole.
TEST(RecordingDeltasTest, EverySnapshotReadsBackWholeAndTheFormIsNeverLarger) {
    struct Case {
        SnapshotBodies bodies;
        int requests;
    };
    constexpr int states = 1000;
    for (const Case c : {Case{SnapshotBodies::game, 1}, Case{SnapshotBodies::game, 4}, Case{SnapshotBodies::random, 1},
                         Case{SnapshotBodies::random, 4}}) {
        SCOPED_TRACE(std::string{bodiesInWords(c.bodies)} + ", every " + std::to_string(c.requests) + " requests");
        RecordingLayout whole{RecordingSide::platform};
        RecordingLayout file{RecordingSide::platform};
        std::int64_t microseconds = 0;
        for (StateNumber state = 0; state < states; ++state) {
            const StateSnapshot snapshot = standInSnapshot(state, c.bodies);
            for (int request = 0; request < c.requests; ++request, ++microseconds) {
                batchSnapshot(whole.batch, snapshot, microseconds);
                batchSnapshot(file.batch, snapshot, microseconds);
            }
            batchCommand(whole.batch, commandFor(state), microseconds);
            batchCommand(file.batch, commandFor(state), microseconds);
            whole.take();
            file.takeInFileForm();
        }
        Recording expected;
        Recording read;
        ASSERT_EQ(parseRecording(whole.bytes, expected), "");
        ASSERT_EQ(parseRecording(file.bytes, read), "");
        expectSameEntries(read, expected);
        EXPECT_LE(file.bytes.size(), whole.bytes.size());

        int deltasInARow = 0;
        int deltas = 0;
        for (const RecordingEntry& head : entryHeadsIn(file.bytes)) {
            if (head.kind == EntryKind::snapshot) deltasInARow = 0;
            if (head.kind != EntryKind::delta) continue;
            ++deltas;
            ASSERT_LT(++deltasInARow, static_cast<int>(snapshotsBetweenWhole));
        }
        if (c.bodies == SnapshotBodies::game) {
            EXPECT_GT(deltas, states / 2);
            EXPECT_LE((file.bytes.size() - sizeof(RecordingHeader)) / states, 300u);
        }
    }
}

// A file with one whole snapshot, then one 'D' entry holding `runs` (its
// length said as `length`, when given, in place of theirs).
std::vector<std::byte> fileWithDelta(std::span<const std::byte> runs, bool wholeFirst = true,
                                     std::optional<std::uint32_t> length = std::nullopt) {
    RecordingLayout file{RecordingSide::platform};
    if (wholeFirst) {
        batchSnapshot(file.batch, snapshotWithCounter(1), 1);
        file.take();
    }
    const RecordingEntry head{EntryKind::delta, 0, 0, 0, length.value_or(static_cast<std::uint32_t>(runs.size())), 2};
    const auto headBytes = bytesOf(head);
    file.bytes.insert(file.bytes.end(), headBytes.begin(), headBytes.end());
    file.bytes.insert(file.bytes.end(), runs.begin(), runs.end());
    return file.bytes;
}

struct Runs {
    std::vector<std::byte> bytes;
    Runs& run(std::uint16_t offset, std::uint16_t count, std::uint8_t value = 0x5A) {
        const DeltaRun head{offset, count};
        const auto headBytes = bytesOf(head);
        bytes.insert(bytes.end(), headBytes.begin(), headBytes.end());
        bytes.insert(bytes.end(), count, std::byte{value});
        return *this;
    }
    Runs& raw(std::size_t count) {
        bytes.insert(bytes.end(), count, std::byte{0});
        return *this;
    }
};

// Whatever a damaged 'D' entry says, the reader refuses it with what is
// wrong and where, and never writes outside the snapshot it changes.
TEST(RecordingDeltasTest, ADamagedDeltaIsRefusedWithWhatAndWhere) {
    constexpr std::size_t deltaAt = sizeof(RecordingHeader) + wholeSnapshotEntryBytes;
    constexpr std::size_t firstRunAt = deltaAt + sizeof(RecordingEntry);
    const auto at = [](std::size_t offset, const std::string& what) {
        return "at byte " + std::to_string(offset) + ": " + what;
    };
    struct Case {
        const char* name;
        std::vector<std::byte> file;
        std::string error;
    };
    const Case cases[] = {
        {"a run past the end of the snapshot", fileWithDelta(Runs{}.run(2806, 4).bytes),
         at(firstRunAt, "a delta run past the end of the snapshot (at 2806, 4 bytes)")},
        {"a run at the very end", fileWithDelta(Runs{}.run(0xFFFF, 1).bytes),
         at(firstRunAt, "a delta run past the end of the snapshot (at 65535, 1 bytes)")},
        {"a run longer than its entry", fileWithDelta(Runs{}.run(0, 4).bytes, true, 6),
         at(firstRunAt, "a delta run longer than its entry")},
        {"a run's head cut by its entry's end", fileWithDelta(Runs{}.run(0, 4).raw(2).bytes),
         at(firstRunAt + 8, "a delta run's head runs past its entry")},
        {"a run of no bytes", fileWithDelta(Runs{}.run(8, 0).bytes), at(firstRunAt, "a delta run of no bytes")},
        {"runs out of order", fileWithDelta(Runs{}.run(8, 4).run(0, 4).bytes),
         at(firstRunAt + 8, "a delta run before the end of the run before it")},
        {"runs that overlap", fileWithDelta(Runs{}.run(0, 4).run(2, 4).bytes),
         at(firstRunAt + 8, "a delta run before the end of the run before it")},
        {"a delta as long as a snapshot", fileWithDelta(Runs{}.run(0, 4).bytes, true, sizeof(StateSnapshot)),
         at(deltaAt + offsetof(RecordingEntry, repeats),
            "a delta entry of 2808 bytes, as many as a whole snapshot or more")},
        {"a delta before any whole snapshot", fileWithDelta(Runs{}.run(0, 4).bytes, false),
         at(sizeof(RecordingHeader), "a delta entry before any whole snapshot")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording recording;
        EXPECT_EQ(parseRecording(c.file, recording), c.error);
        EXPECT_FALSE(recording.cutShortAt.has_value());
    }

    // Whole, the same runs read: the snapshot before, changed where they say.
    const std::vector<std::byte> good = fileWithDelta(Runs{}.run(0, 4, 0).run(2804, 4, 0x11).bytes);
    Recording recording;
    ASSERT_EQ(parseRecording(good, recording), "");
    ASSERT_EQ(recording.entries.size(), 2u);
    const StateSnapshot changed = recording.entries[1].record<StateSnapshot>().value();
    EXPECT_EQ(changed.counter, 0);
    StateSnapshot expected = snapshotWithCounter(0);
    std::memset(expected.body.data() + 2800, 0x11, 4);
    EXPECT_EQ(std::memcmp(&changed, &expected, sizeof expected), 0);
    // Cut inside its runs, it is a last entry cut short, not a malformation.
    ASSERT_EQ(parseRecording(std::span{good}.first(good.size() - 1), recording), "");
    EXPECT_EQ(recording.cutShortAt, deltaAt);
    // A version that had no 'D' entries knows no such kind.
    std::vector<std::byte> older = good;
    const std::uint32_t nine = 9;
    std::memcpy(older.data() + offsetof(RecordingHeader, version), &nine, sizeof nine);
    EXPECT_EQ(parseRecording(older, recording), at(deltaAt, "an entry of unknown kind 68"));
}

// Before a crash entry the state it crashed on is whole in the file: when
// it went as runs it is stored again whole, which the reader checks and
// does not give as a state of its own.
TEST(RecordingDeltasTest, TheLastStateIsStoredAgainWholeOnlyWhenItWentAsRuns) {
    RecordingLayout file{RecordingSide::client};
    std::array<std::byte, wholeSnapshotEntryBytes> again;
    batchSnapshot(file.batch, standInSnapshot(0, SnapshotBodies::game), 0);
    file.takeInFileForm();
    EXPECT_TRUE(restatedLastSnapshot(file.deltas, again, 1).empty()) << "the first went whole";
    batchSnapshot(file.batch, standInSnapshot(1, SnapshotBodies::game), 2);
    file.takeInFileForm();
    const std::size_t beforeRestated = file.bytes.size();
    const std::span<const std::byte> restated = restatedLastSnapshot(file.deltas, again, 3);
    ASSERT_EQ(restated.size(), wholeSnapshotEntryBytes);
    file.bytes.insert(file.bytes.end(), restated.begin(), restated.end());
    EXPECT_TRUE(restatedLastSnapshot(file.deltas, again, 4).empty()) << "once whole, it is not stored again";
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(CrashRecord)> crashEntry;
    const CrashRecord crash{CrashSource::signal, 11, 1, CrashedThread::turnThread, 0, CrashAddress::none, {}, {}, {}};
    const auto laid = encodeEntry(crashEntry, EntryKind::crash, 5, bytesOf(crash));
    file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());

    const std::vector<RecordingEntry> heads = entryHeadsIn(file.bytes);
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(heads[1].kind, EntryKind::delta);
    EXPECT_EQ(heads[2].kind, EntryKind::snapshot);
    EXPECT_EQ(heads[2].restated, 1);
    Recording recording;
    ASSERT_EQ(parseRecording(file.bytes, recording), "");
    ASSERT_EQ(recording.entries.size(), 3u);
    EXPECT_EQ(recording.entries[1].record<StateSnapshot>().value().counter, 1);
    EXPECT_EQ(recording.entries[2].kind, EntryKind::crash);

    // Stored again, it must be the one before it.
    std::vector<std::byte> other = file.bytes;
    other[beforeRestated + sizeof(RecordingEntry)] ^= std::byte{1};
    EXPECT_EQ(parseRecording(other, recording),
              "at byte " + std::to_string(beforeRestated) + ": a snapshot stored again that is not the one before it");
}

std::vector<std::byte> fileBytes(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const std::span<const std::byte> held = std::as_bytes(std::span{bytes});
    return {held.begin(), held.end()};
}

// The client's writer puts what the turn thread hands over in the file's
// form as it writes it out, entries over the ring's end included: the
// recording reads back every state whole, in order.
TEST(RecordingDeltasTest, TheClientsWriterStoresWhatChangedAcrossTheRingsEnd) {
    for (const SnapshotBodies bodies : {SnapshotBodies::game, SnapshotBodies::random}) {
        SCOPED_TRACE(bodiesInWords(bodies));
        const testing::ScopedFile path{"qk-test-deltas-" + std::to_string(os::processId()) + ".qk"};
        ClientRecording recording;
        {
            const testing::ScopedVariable record{"QK_RECORD", path.path()};
            recording = openClientRecording(makeTeamInfo());
        }
        ASSERT_NE(recording.ring, nullptr);
        const std::unique_ptr<RecordingRing> ringOwner{recording.ring};  // the client leaves them to the process's end
        const std::unique_ptr<RecordingFileForm> formOwner{recording.form};
        RecordingHandOver handOver;
        handOver.ring = recording.ring;
        // Three times round the ring, written out at a pace that leaves entries over its end.
        const std::int32_t states =
            static_cast<std::int32_t>(3 * RecordingRing::capacity / (wholeSnapshotEntryBytes + 144));
        for (StateNumber state = 0; state < states; ++state) {
            batchSnapshot(handOver.batch, standInSnapshot(state, bodies), state);
            handOverBatch(handOver, state, true, false);
            batchCommand(handOver.batch, commandFor(state), state);
            handOverBatch(handOver, state, false, true);
            if (state % 97 == 0) writeOutRecording(recording);
        }
        EXPECT_EQ(handOver.missing.statesMissing, 0u) << "a state was dropped: the writer was not called often enough";
        closeClientRecording(recording);

        Recording read;
        ASSERT_EQ(parseRecording(fileBytes(path.path()), read), "");
        ASSERT_FALSE(read.cutShortAt.has_value());
        std::int32_t next = 0;
        for (const RecordedEntry& entry : read.entries) {
            if (entry.kind != EntryKind::snapshot) continue;
            const StateSnapshot snapshot = entry.record<StateSnapshot>().value();
            const StateSnapshot expected = standInSnapshot(next, bodies);
            ASSERT_EQ(std::memcmp(&snapshot, &expected, sizeof expected), 0) << "state " << next;
            ++next;
        }
        EXPECT_EQ(next, states);
    }
}

// Recordings the version 9 writers made (the stand-in's and the client's of
// one match, kept as they were written) read as they did: entry after entry
// as laid out, every snapshot whole, with nothing made up or left out.
TEST(RecordingDeltasTest, RecordingsOfVersion9ReadAsTheyWereWritten) {
    for (const char* name : {"version9-platform.qk", "version9-client.qk"}) {
        SCOPED_TRACE(name);
        const std::vector<std::byte> bytes = fileBytes(std::string{QK_SOURCE_DIR} + "/tests/recordings/" + name);
        ASSERT_GT(bytes.size(), sizeof(RecordingHeader));
        std::uint32_t version = 0;
        std::memcpy(&version, bytes.data() + offsetof(RecordingHeader, version), sizeof version);
        ASSERT_EQ(version, 9u);
        Recording read;
        ASSERT_EQ(parseRecording(bytes, read), "");
        ASSERT_FALSE(read.cutShortAt.has_value());
        // Each entry's payload is the bytes that follow its head in the file, in order, up to its end.
        std::size_t at = sizeof(RecordingHeader);
        std::size_t snapshots = 0;
        for (const RecordedEntry& entry : read.entries) {
            ASSERT_EQ(static_cast<EntryKind>(bytes[at]), entry.kind);
            const std::span<const std::byte> payload = std::span{bytes}.subspan(at + sizeof(RecordingEntry));
            ASSERT_GE(payload.size(), entry.payload.size());
            EXPECT_TRUE(std::equal(entry.payload.begin(), entry.payload.end(), payload.begin()));
            at += sizeof(RecordingEntry) + entry.payload.size();
            if (entry.kind == EntryKind::snapshot) ++snapshots;
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(snapshots, 10u);
    }
}

}  // namespace
}  // namespace qk
