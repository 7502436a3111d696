// The strategy's log: a ring of fixed slots. The turn thread fills the slot
// at its head and publishes it by storing its length; the main thread writes
// out published slots from its tail and frees each by storing zero. A slot
// still being filled is simply not published yet, so a turn thread frozen in
// the middle of a line holds up nobody.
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

constexpr std::size_t slotCount = 512;
constexpr std::size_t slotBytes = 256;  // with the terminating NUL
constexpr char cutMark[] = "...";

struct LogSlot {
    std::atomic<std::uint32_t> published{0};  // the line's length + 1 once filled; 0 while free
    std::uint64_t droppedBefore = 0;          // lines dropped between the one before and this one
    std::array<char, slotBytes> text{};
};

struct StrategyLog {
    std::array<LogSlot, slotCount> slots;
    std::uint64_t head = 0;                 // the turn thread's alone
    std::uint64_t tail = 0;                 // the main thread's alone
    std::atomic<std::uint64_t> dropped{0};  // since the last line published
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

StrategyLog strategyLog;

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
    LogSlot& slot = strategyLog.slots[strategyLog.head % slotCount];
    if (slot.published.load(std::memory_order_acquire) != 0) {
        strategyLog.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    const int wanted = std::vsnprintf(slot.text.data(), slot.text.size(), format, arguments);
    va_end(arguments);
    std::size_t length = wanted < 0 ? 0 : static_cast<std::size_t>(wanted);
    if (length >= slot.text.size()) {
        length = slot.text.size() - 1;
        std::memcpy(slot.text.data() + length - (sizeof cutMark - 1), cutMark, sizeof cutMark - 1);
    }
    slot.droppedBefore = strategyLog.dropped.exchange(0, std::memory_order_relaxed);
    slot.published.store(static_cast<std::uint32_t>(length) + 1, std::memory_order_release);
    ++strategyLog.head;
}

void writeOutLog(LogOutput& output) {
    for (;;) {
        LogSlot& slot = strategyLog.slots[strategyLog.tail % slotCount];
        const std::uint32_t published = slot.published.load(std::memory_order_acquire);
        if (published == 0) break;
        appendDropped(output, slot.droppedBefore);
        append(output, std::string_view{slot.text.data(), published - 1});
        append(output, "\n");
        slot.published.store(0, std::memory_order_release);
        ++strategyLog.tail;
    }
    flush(output);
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
