#include "match/client_output.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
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
// owner alone, since the client's lines are the team's.
std::string makeClientOutputFile(ClientOutput& output) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return "no folder for the client's output: " + error.message();
    const os::Result<std::string> unguessable = os::unguessableName();
    if (!unguessable.ok()) return "no name for the client's output: " + os::errorText(unguessable.error);
    const std::string path = (folder / ("qk-match-" + unguessable.value + "-client-output.txt")).string();
    const int interruptMark = os::removeFileOnInterrupt(path);
    const os::Result<os::FileHandle> made = os::openFileForWriting(utf8ToUtf16Escaped(path), os::FileStart::empty);
    if (!made.ok()) {
        os::keepFileOnInterrupt(interruptMark);
        return "cannot make a file for the client's output in " + escapedForDisplay(folder.u16string()) + ": " +
               os::errorText(made.error);
    }
    os::closeFile(made.value);
    output = {path, 0, interruptMark};
    return {};
}

namespace {

// What one look at the file reads at most, and the longest line shown whole:
// a client may print anything, so the cost of showing it stays bounded.
constexpr std::size_t chunkBytes = 64 * 1024;
constexpr std::size_t longestLineShown = 1024;
// Output the client wrote faster than it can be shown, past this much, is
// left out up to its end and counted instead.
constexpr std::uint64_t mostBehind = 1024 * 1024;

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

bool showClientOutput(ClientOutput& output, bool last) {
    if (output.path.empty()) return false;
    std::string text;
    bool advanced = false;
    const std::uint64_t size = fileSize(output.path);
    if (size > output.shown + mostBehind) {
        text += "[qk-match: " + std::to_string(size - output.shown) +
                " bytes of the client's output left out: it writes faster than they can be shown]\n";
        output.shown = size;
        output.leavingOutLine = false;
        output.lineLeftOut = 0;
    }
    std::ifstream file{output.path, std::ios::binary};
    if (file.seekg(static_cast<std::streamoff>(output.shown))) {
        std::string added(chunkBytes, '\0');
        file.read(added.data(), static_cast<std::streamsize>(added.size()));
        added.resize(static_cast<std::size_t>(file.gcount()));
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
    std::error_code error;
    std::filesystem::remove(output.path, error);
    output.path.clear();
    os::keepFileOnInterrupt(output.interruptMark);
    output.interruptMark = -1;
}

}  // namespace qk
