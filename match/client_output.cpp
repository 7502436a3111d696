#include "match/client_output.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "match/formatting.h"
#include "os/platform_side.h"

namespace qk {
namespace {

// A team's lines are shown as they are, but a control character could move
// the cursor, clear the screen or retitle the terminal: it is shown escaped.
std::string escapedLine(std::string_view line) {
    std::string shown;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\t' || (byte >= 0x20 && byte != 0x7F)) {
            shown += c;
        } else {
            shown += formatted("\\x%02X", byte);
        }
    }
    return shown;
}

}  // namespace

ClientOutput clientOutputFile() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return {};
    const std::string name = "qk-match-" + std::to_string(os::processId()) + "-" +
                             std::to_string(os::monotonicNanoseconds()) + "-client-output.txt";
    return {(folder / name).string(), 0};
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
}

}  // namespace qk
