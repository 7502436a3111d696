#include "match/client_output.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "os/platform_side.h"
#include "protocol/unicode.h"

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

ClientOutput clientOutputFile() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return {};
    const std::string name = "qk-match-" + std::to_string(os::processId()) + "-" +
                             std::to_string(os::monotonicNanoseconds()) + "-client-output.txt";
    const std::string path = (folder / name).string();
    return {path, 0, os::removeFileOnInterrupt(path)};
}

bool showClientOutput(ClientOutput& output, bool last) {
    if (output.path.empty()) return false;
    std::ifstream file{output.path, std::ios::binary};
    if (!file.seekg(static_cast<std::streamoff>(output.shown))) return false;
    const std::string added{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const std::size_t end = last ? added.size() : added.rfind('\n') + 1;  // npos + 1 is 0: no whole line yet
    if (end == 0) return false;
    std::string text = "\r\x1b[K";  // the progress line, cleared
    for (std::size_t begin = 0; begin < end;) {
        std::size_t lineEnd = added.find('\n', begin);
        if (lineEnd == std::string::npos || lineEnd >= end) lineEnd = end;
        std::string_view line{added.data() + begin, lineEnd - begin};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += escapedLine(line) + "\n";
        begin = lineEnd + 1;
    }
    std::fputs(text.c_str(), stderr);
    output.shown += end;
    return true;
}

void removeClientOutput(ClientOutput& output) {
    if (output.path.empty()) return;
    std::error_code error;
    std::filesystem::remove(output.path, error);
    output.path.clear();
    os::keepFileOnInterrupt(output.interruptMark);
    output.interruptMark = -1;
}

}  // namespace qk
