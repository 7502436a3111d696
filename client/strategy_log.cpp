// The strategy's log: a ring of bytes that holds each line as a header and
// its text. The turn thread formats a line on its own stack, copies it in at
// the head and publishes it by moving the head on; the client's writer
// writes out what lies between its tail and the head, then frees it by
// moving the tail on. A line still being copied is simply not published
// yet, so a turn thread frozen in the middle of a line holds up nobody.
// Lines take only the bytes they need, so the ring holds a long burst.
//
// The ring is the one process-wide object of the client besides what run
// control holds: logLine takes no argument to carry it in.
#include "client/strategy_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "client/decision_policy.h"
#include "client/client_notices.h"

namespace qk {
namespace {

// A mebibyte: of a line a state such as "turn 12345" (18 bytes with its
// header) it holds 58,000, two seconds of a match at the 27,000 states a
// second the benchmark measures, so a writer descheduled on a busy machine
// drops nothing.
constexpr std::size_t ringBytes = std::size_t{1} << 20;
constexpr std::size_t lineBytes = 256;  // the longest line, with the terminating NUL vsnprintf needs
constexpr char cutMark[] = "...";

struct LineHeader {
    std::uint32_t droppedBefore;  // lines dropped between the one before and this one
    std::uint32_t length;         // of the text that follows, with no line end
};
static_assert(sizeof(LineHeader) == 8);

// The turn thread's counts and the writer's each on a cache line of their own.
struct StrategyLog {
    std::array<char, ringBytes> bytes;
    alignas(cacheLineBytes) std::atomic<std::uint64_t> head{0};  // published by the turn thread, in all
    std::atomic<std::uint64_t> dropped{0};                       // since the last line published
    alignas(cacheLineBytes) std::atomic<std::uint64_t> tail{0};  // freed by the writer, in all
    WriterWake writerWake;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

StrategyLog strategyLog;

void copyIn(std::uint64_t at, const void* from, std::size_t count) {
    const std::size_t offset = at % ringBytes;
    const std::size_t first = std::min(count, ringBytes - offset);
    std::memcpy(strategyLog.bytes.data() + offset, from, first);
    std::memcpy(strategyLog.bytes.data(), static_cast<const char*>(from) + first, count - first);
}

void copyOut(std::uint64_t at, void* to, std::size_t count) {
    const std::size_t offset = at % ringBytes;
    const std::size_t first = std::min(count, ringBytes - offset);
    std::memcpy(to, strategyLog.bytes.data() + offset, first);
    std::memcpy(static_cast<char*>(to) + first, strategyLog.bytes.data(), count - first);
}

void flush(LogOutput& output) {
    if (output.batched == 0) return;
    const auto bytes = std::as_bytes(std::span{output.batch}.first(output.batched));
    if (output.off) {
        // nowhere to go
    } else if (output.file != os::FileHandle::invalid) {
        if (const os::Error error = os::writeFile(output.file, bytes)) {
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
    const std::uint64_t head = strategyLog.head.load(std::memory_order_relaxed);
    const std::size_t needed = sizeof(LineHeader) + length;
    if (head + needed - strategyLog.tail.load(std::memory_order_acquire) > ringBytes) {
        strategyLog.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const LineHeader header{static_cast<std::uint32_t>(strategyLog.dropped.exchange(0, std::memory_order_relaxed)),
                            static_cast<std::uint32_t>(length)};
    copyIn(head, &header, sizeof header);
    copyIn(head + sizeof header, text, length);
    strategyLog.head.store(head + needed, std::memory_order_seq_cst);  // for wakeWriter
    wakeWriter(strategyLog.writerWake);
}

WriterWake& logWriterWake() { return strategyLog.writerWake; }

bool linesWaiting() {
    return strategyLog.head.load(std::memory_order_seq_cst) != strategyLog.tail.load(std::memory_order_relaxed);
}

bool writeOutLog(LogOutput& output) {
    std::uint64_t tail = strategyLog.tail.load(std::memory_order_relaxed);
    const std::uint64_t head = strategyLog.head.load(std::memory_order_acquire);
    if (tail == head) return false;
    while (tail != head) {
        LineHeader header;
        copyOut(tail, &header, sizeof header);
        char text[lineBytes];
        copyOut(tail + sizeof header, text, header.length);
        appendDropped(output, header.droppedBefore);
        append(output, std::string_view{text, header.length});
        append(output, "\n");
        tail += sizeof header + header.length;
    }
    strategyLog.tail.store(tail, std::memory_order_release);
    flush(output);
    return true;
}

void writeOutEveryLine(LogOutput& output) {
    writeOutLog(output);
    appendDropped(output, strategyLog.dropped.exchange(0, std::memory_order_relaxed));
    flush(output);
}

void closeLogOutput(LogOutput& output) {
    writeOutEveryLine(output);
    os::closeFile(output.file);
    output.file = os::FileHandle::invalid;
}

}  // namespace qk
