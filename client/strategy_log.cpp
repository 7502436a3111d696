// The strategy's log: rings of bytes that hold each line as a header and
// its text. A thread formats a line on its own stack, copies it in at a
// ring's head and publishes it by moving the head on; the client's writer
// writes out what lies between the ring's tail and its head, then frees it
// by moving the tail on. A line still being copied is simply not published
// yet. Lines take only the bytes they need, so a ring holds a long burst.
//
// The turn thread has a ring of its own, which it alone fills, with no
// lock: the platform may freeze it in the middle of a line, and that holds
// up nobody. Every other thread of the strategy's fills a second ring, one
// thread at a time, so that two lines never share bytes; the client never
// freezes those threads, so none holds that turn for long.
//
// The rings are the one process-wide object of the client besides what run
// control holds: logLine takes no argument to carry them in.
#include "client/strategy_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <thread>

#include "client/decision_policy.h"
#include "client/client_notices.h"

namespace qk {
namespace {

// A mebibyte: of a line a state such as "turn 12345" (18 bytes with its
// header) it holds 58,000, two seconds of a match at the 27,000 states a
// second the benchmark measures, so a writer descheduled on a busy machine
// drops nothing.
constexpr std::size_t turnRingBytes = std::size_t{1} << 20;
constexpr std::size_t otherRingBytes = std::size_t{1} << 18;
constexpr std::size_t lineBytes = 256;  // the longest line, with the terminating NUL vsnprintf needs
constexpr char cutMark[] = "...";

struct LineHeader {
    std::uint32_t droppedBefore;  // lines dropped between the one before and this one, at most what a u32 holds
    std::uint32_t length;         // of the text that follows, with no line end
};
static_assert(sizeof(LineHeader) == 8);

// The filling threads' counts and the writer's each on a cache line of their own.
//
// Drops are counted in all, never reset: a line's header carries those
// since the line before, and at the end the writer says every drop no line
// it wrote out has carried. A count moved into a line's header instead would
// be lost with a line published after the end's last pass.
struct LineRing {
    std::span<char> bytes;
    alignas(cacheLineBytes) std::atomic<std::uint64_t> head{0};  // published by the filling thread, in all
    std::atomic<std::uint64_t> dropped{0};                       // in all, by the filling thread
    std::uint64_t droppedCarried = 0;                            // of those, carried in headers; the filler's
    alignas(cacheLineBytes) std::atomic<std::uint64_t> tail{0};  // freed by the writer, in all
    std::uint64_t droppedRead = 0;  // the writer's: carried by the headers it has read, in all
    std::uint64_t droppedSaid = 0;  // the writer's: said in the log, in all
};

// What the writer says was dropped when drops up to `through` (in all) are
// known: a crash's write-out may already have said some of those a later
// header carries.
std::uint64_t droppedNotYetSaid(LineRing& ring, std::uint64_t through) {
    const std::uint64_t said = ring.droppedSaid;
    ring.droppedSaid = std::max(said, through);
    return ring.droppedSaid - said;
}
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::array<char, turnRingBytes> turnRingStorage;
std::array<char, otherRingBytes> otherRingStorage;

struct StrategyLog {
    LineRing turnLines{turnRingStorage};
    LineRing otherLines{otherRingStorage};
    alignas(cacheLineBytes) std::atomic<os::ThreadId> turnThread{0};
    std::atomic_flag otherLineBeingCopied;  // one thread of the others at a time
    WriterWake writerWake;
};

constinit StrategyLog strategyLog;

void copyIn(LineRing& ring, std::uint64_t at, const void* from, std::size_t count) {
    const std::size_t offset = at % ring.bytes.size();
    const std::size_t first = std::min(count, ring.bytes.size() - offset);
    std::memcpy(ring.bytes.data() + offset, from, first);
    std::memcpy(ring.bytes.data(), static_cast<const char*>(from) + first, count - first);
}

void copyOut(const LineRing& ring, std::uint64_t at, void* to, std::size_t count) {
    const std::size_t offset = at % ring.bytes.size();
    const std::size_t first = std::min(count, ring.bytes.size() - offset);
    std::memcpy(to, ring.bytes.data() + offset, first);
    std::memcpy(static_cast<char*>(to) + first, ring.bytes.data(), count - first);
}

// Copies a line in and publishes it, or counts it dropped when the ring
// has no room. Called by the ring's one filling thread at a time.
void publish(LineRing& ring, std::string_view text) {
    const std::uint64_t head = ring.head.load(std::memory_order_relaxed);
    const std::size_t needed = sizeof(LineHeader) + text.size();
    if (head + needed - ring.tail.load(std::memory_order_acquire) > ring.bytes.size()) {
        ring.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t dropped = ring.dropped.load(std::memory_order_relaxed);
    const std::uint64_t carried = std::min<std::uint64_t>(dropped - ring.droppedCarried, UINT32_MAX);
    ring.droppedCarried += carried;
    const LineHeader header{static_cast<std::uint32_t>(carried), static_cast<std::uint32_t>(text.size())};
    copyIn(ring, head, &header, sizeof header);
    copyIn(ring, head + sizeof header, text.data(), text.size());
    ring.head.store(head + needed, std::memory_order_seq_cst);  // for wakeWriter
}

void flush(LogOutput& output) {
    if (output.batched == 0) return;
    const auto bytes = std::as_bytes(std::span{output.batch}.first(output.batched));
    if (output.off) {
        // nowhere to go
    } else if (output.file != os::FileHandle::invalid) {
        if (const os::Error error = os::writeFile(output.file, bytes); !error.ok()) {
            // Said once; the lines go on to standard error, so nothing more is lost.
            os::closeFile(output.file);
            output.file = os::FileHandle::invalid;
            sayFileFailure("cannot write the log to QK_LOG", output.path.view(), error,
                           "its lines go to standard error from here");
            os::writeStandardError(bytes);
        }
    } else {
        os::writeStandardError(bytes);
    }
    output.batched = 0;
}

void append(LogOutput& output, std::string_view text) {
    while (!text.empty()) {
        if (output.batched == output.batch.size()) flush(output);
        const std::size_t part = std::min(text.size(), output.batch.size() - output.batched);
        std::memcpy(output.batch.data() + output.batched, text.data(), part);
        output.batched += part;
        text.remove_prefix(part);
    }
}

void appendDropped(LogOutput& output, std::uint64_t dropped) {
    if (dropped == 0) return;
    char line[96];
    const int length = std::snprintf(line, sizeof line, "(%llu lines dropped: they came faster than written out)\n",
                                     static_cast<unsigned long long>(dropped));
    append(output, std::string_view{line, static_cast<std::size_t>(length)});
}

// Writes out the ring's lines from its tail to its head. A header whose
// length could not have been written by publish (a ring overwritten by a
// stray store of the strategy's) ends the pass with the ring emptied and
// said, rather than a copy past the line's buffer.
bool writeOutRing(LogOutput& output, LineRing& ring) {
    std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    if (tail == head) return false;
    while (tail != head) {
        LineHeader header;
        copyOut(ring, tail, &header, sizeof header);
        if (header.length >= lineBytes || head - tail < sizeof header + header.length) {
            append(output,
                   "(the log's lines from here to the end of this pass were overwritten in memory; left out)\n");
            tail = head;
            break;
        }
        char text[lineBytes];
        copyOut(ring, tail + sizeof header, text, header.length);
        ring.droppedRead += header.droppedBefore;
        appendDropped(output, droppedNotYetSaid(ring, ring.droppedRead));
        append(output, std::string_view{text, header.length});
        append(output, "\n");
        tail += sizeof header + header.length;
    }
    ring.tail.store(tail, std::memory_order_release);
    return true;
}

}  // namespace

LogOutput openLogOutput() {
    LogOutput output;
    strategyLog.writerWake.handle = os::makeWake().value;
    const auto path = os::environmentVariable(u"QK_LOG");
    if (!path) return output;
    if (*path == u"off") {
        output.off = true;
        return output;
    }
    output.path = shownPath(*path);
    const os::Result<os::FileHandle> file = os::openFileForWriting(*path, os::FileStart::atItsEnd);
    if (file.ok()) {
        output.file = file.value;
    } else {
        sayFileFailure("cannot write the log to QK_LOG", output.path.view(), file.error,
                       "so it goes to standard error");
    }
    return output;
}

void logLine(const char* format, ...) {
    char text[lineBytes];
    va_list arguments;
    va_start(arguments, format);
    const int wanted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::size_t length = wanted < 0 ? 0 : static_cast<std::size_t>(wanted);
    if (length >= sizeof text) {
        length = sizeof text - 1;
        std::memcpy(text + length - (sizeof cutMark - 1), cutMark, sizeof cutMark - 1);
    }
    const std::string_view line{text, length};
    if (os::currentThreadId() == strategyLog.turnThread.load(std::memory_order_relaxed)) {
        publish(strategyLog.turnLines, line);
    } else {
        while (strategyLog.otherLineBeingCopied.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        publish(strategyLog.otherLines, line);
        strategyLog.otherLineBeingCopied.clear(std::memory_order_release);
    }
    wakeWriter(strategyLog.writerWake);
}

void takeTheTurnThreadsLines() { strategyLog.turnThread.store(os::currentThreadId(), std::memory_order_relaxed); }

WriterWake& logWriterWake() { return strategyLog.writerWake; }

bool linesWaiting() {
    const auto waiting = [](const LineRing& ring) {
        return ring.head.load(std::memory_order_seq_cst) != ring.tail.load(std::memory_order_relaxed);
    };
    return waiting(strategyLog.turnLines) || waiting(strategyLog.otherLines);
}

bool writeOutLog(LogOutput& output) {
    const bool turnLines = writeOutRing(output, strategyLog.turnLines);
    const bool otherLines = writeOutRing(output, strategyLog.otherLines);
    if (!turnLines && !otherLines) return false;
    flush(output);
    return true;
}

void writeOutEveryLine(LogOutput& output) {
    writeOutLog(output);
    for (LineRing* ring : {&strategyLog.turnLines, &strategyLog.otherLines}) {
        // Read after the ring's head: every drop before its last line written out is in here.
        appendDropped(output, droppedNotYetSaid(*ring, ring->dropped.load(std::memory_order_acquire)));
    }
    flush(output);
}

void closeLogOutput(LogOutput& output) {
    writeOutEveryLine(output);
    os::closeFile(output.file);
    output.file = os::FileHandle::invalid;
}

}  // namespace qk
