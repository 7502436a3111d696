#include "match/engine/client_output.h"

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <system_error>

#include "os/platform_side.h"
#include "text/unicode.h"

namespace qk {
namespace {

// A team's lines are shown as they are, but a control character could move
// the cursor, clear the screen or retitle the terminal: it is shown escaped,
// as all text from outside is, and so is a byte that is no UTF-8. Tabs stay.
std::string escapedLine(std::string_view line) {
    std::string shown;
    for (std::size_t begin = 0;;) {
        const std::size_t tab = line.find('\t', begin);
        shown += escapedForDisplay(utf8ToUtf16Escaped(line.substr(begin, tab - begin)));
        if (tab == std::string_view::npos) return shown;
        shown += '\t';
        begin = tab + 1;
    }
}

}  // namespace

// The folder is the system's for temporary files, which other users share:
// the file is made anew, under a name nobody can guess, readable by its
// owner alone, since what the client writes is the team's.
std::string makeTemporaryFile(std::string_view what, std::string_view ending, TemporaryFile& made) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return "no folder for " + std::string{what} + ": " + error.message();
    const os::Result<std::string> unguessable = os::unguessableName();
    if (!unguessable.ok()) return "no name for " + std::string{what} + ": " + os::errorText(unguessable.error);
    const std::string path = (folder / ("qk-match-" + unguessable.value + std::string{ending})).string();
    const int interruptMark = os::removeFileOnInterrupt(path);
    const os::Result<os::FileHandle> file = os::openFileForWriting(utf8ToUtf16Escaped(path), os::FileStart::empty);
    if (!file.ok()) {
        os::keepFileOnInterrupt(interruptMark);
        return "cannot make a file for " + std::string{what} + " in " + escapedForDisplay(folder.u16string()) + ": " +
               os::errorText(file.error);
    }
    os::closeFile(file.value);
    made = {path, interruptMark};
    return {};
}

void removeTemporaryFile(TemporaryFile& made) {
    if (made.path.empty()) return;
    std::error_code error;
    std::filesystem::remove(made.path, error);
    made.path.clear();
    os::keepFileOnInterrupt(made.interruptMark);
    made.interruptMark = -1;
}

std::string makeClientOutputFile(ClientOutput& output) {
    TemporaryFile made;
    if (std::string failure = makeTemporaryFile("the client's output", "-client-output.txt", made); !failure.empty()) {
        return failure;
    }
    output = {made.path, 0, made.interruptMark};
    return {};
}

namespace {

// What one look at the file reads at most, and the longest line shown whole:
// a client may print anything, so the cost of showing it stays bounded.
constexpr std::size_t chunkBytes = std::size_t{64} * 1024;
constexpr std::size_t longestLineShown = 1024;
// Output the client wrote faster than it can be shown, past this much, is
// left out up to its end and counted instead.
constexpr std::uint64_t mostBehind = std::uint64_t{1024} * 1024;

std::uint64_t fileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

std::string shownLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= longestLineShown) return escapedLine(line) + "\n";
    return escapedLine(line.substr(0, longestLineShown)) + " [" + std::to_string(line.size() - longestLineShown) +
           " more bytes of this line left out]\n";
}

// The rest of a line too long to show, up to its end (or the chunk's).
// Returns where the chunk goes on after it.
std::size_t leaveOutLongLine(ClientOutput& output, std::string_view added, bool atEnd, std::string& text) {
    const std::size_t lineEnd = added.find('\n');
    const std::size_t leftOut = lineEnd == std::string_view::npos ? added.size() : lineEnd;
    output.lineLeftOut += leftOut;
    if (lineEnd == std::string_view::npos && !atEnd) return added.size();
    text += "[" + std::to_string(output.lineLeftOut) + " more bytes of that line left out]\n";
    output.lineLeftOut = 0;
    output.leavingOutLine = false;
    return lineEnd == std::string_view::npos ? added.size() : lineEnd + 1;
}

}  // namespace

namespace {

// Up to `most` bytes more from the file, appended; how many came.
std::size_t readMore(ClientOutput& output, std::string& into, std::size_t most) {
    const std::size_t before = into.size();
    into.resize(before + most);
    std::size_t got = 0;
    while (got < most) {
        const auto read =
            os::readFile(output.reading.get(), std::as_writable_bytes(std::span{into}.subspan(before + got)));
        if (!read.ok() || read.value == 0) break;
        got += read.value;
    }
    into.resize(before + got);
    return got;
}

// The first look opens the file, refused when it is no longer a regular
// file (opening a pipe nobody writes would wait).
bool opened(ClientOutput& output, std::string& text) {
    if (output.reading) return true;
    if (output.lost) return false;
    const auto file = os::openFileForReading(utf8ToUtf16Escaped(output.path));
    if (!file.ok()) {
        output.lost = true;
        text += "[qk-match: the client's output cannot be read (" + os::errorText(file.error) +
                "): its lines are not shown]\n";
        return false;
    }
    output.reading.reset(file.value);
    return true;
}

}  // namespace

bool showClientOutput(ClientOutput& output, bool last) {
    if (output.path.empty()) return false;
    std::string text;
    bool advanced = false;
    if (!opened(output, text)) {
        if (!text.empty()) showOnStandardError("\r\x1b[K" + text);
        return !text.empty();
    }
    // The size by the name: what stands there now, which a pipe has none of.
    const std::uint64_t size = fileSize(output.path);
    if (size > output.shown + mostBehind) {
        // Read past, at most a bounded amount a look, so that one look costs bounded time.
        std::uint64_t leftOut = output.unshown.size();
        output.unshown.clear();
        std::string skipped;
        for (std::uint64_t wanted = size - output.shown - leftOut; wanted > 0 && leftOut < 16 * mostBehind;) {
            skipped.clear();
            const std::size_t got =
                readMore(output, skipped, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, chunkBytes)));
            if (got == 0) break;
            leftOut += got;
            wanted -= got;
        }
        text += "[qk-match: " + std::to_string(leftOut) +
                " bytes of the client's output left out: it writes faster than they can be shown]\n";
        output.shown += leftOut;
        output.leavingOutLine = false;
        output.lineLeftOut = 0;
    }
    std::string added = std::move(output.unshown);
    output.unshown.clear();
    const std::size_t carried = added.size();
    readMore(output, added, chunkBytes - std::min(carried, chunkBytes));
    {
        const std::string_view chunk{added};
        const bool atEnd = last && added.size() < chunkBytes;  // the last look, and all of it is read
        std::size_t begin = output.leavingOutLine ? leaveOutLongLine(output, chunk, atEnd, text) : 0;
        for (std::size_t lineEnd = chunk.find('\n', begin); lineEnd != std::string_view::npos;
             lineEnd = chunk.find('\n', begin)) {
            text += shownLine(chunk.substr(begin, lineEnd - begin));
            begin = lineEnd + 1;
        }
        // A line not ended yet waits for its end, unless it is already too
        // long to show whole: its start is shown now, the rest counted.
        const std::string_view open = chunk.substr(begin);
        if (atEnd && !open.empty()) {
            text += shownLine(open);
            begin = chunk.size();
        } else if (open.size() > longestLineShown) {
            text += escapedLine(open.substr(0, longestLineShown)) + " [...]\n";
            output.leavingOutLine = true;
            output.lineLeftOut = open.size() - longestLineShown;
            begin = chunk.size();
        }
        output.shown += begin;
        output.unshown.assign(chunk.substr(begin));
        advanced = begin > 0;
    }
    if (!text.empty()) showOnStandardError("\r\x1b[K" + text);  // the progress line cleared first
    return advanced || !text.empty();
}

void showOnStandardError(std::string_view text) {
    std::fflush(stderr);
    os::writeStandardError(std::as_bytes(std::span{text}));
}

void finishClientOutput(ClientOutput& output) {
    if (output.path.empty()) return;
    for (int look = 0; look < 32 && showClientOutput(output, true); ++look) {
    }
    output.reading.reset();  // before the file goes: a system may not remove a file open
    output.unshown.clear();
    output.lost = false;
    std::error_code error;
    std::filesystem::remove(output.path, error);
    output.path.clear();
    os::keepFileOnInterrupt(output.interruptMark);
    output.interruptMark = -1;
}

}  // namespace qk
