#include "client/client_notices.h"

#include <array>
#include <cstring>

namespace qk {
namespace {

struct Line {
    std::array<char, 512> text{};
    std::size_t length = 0;

    void add(std::string_view part) {
        const std::size_t room = text.size() - 1 - length;  // one place kept for the line end
        const std::size_t taken = part.size() < room ? part.size() : room;
        if (taken == 0) return;
        std::memcpy(text.data() + length, part.data(), taken);
        length += taken;
    }
};

}  // namespace

void sayFileFailure(std::string_view what, os::Error reason, std::string_view then) {
    Line line;
    line.add("qk-client: ");
    line.add(what);
    line.add(" (");
    std::array<char, 256> words{};
    line.add({words.data(), os::describeError(reason, words)});
    line.add(")");
    if (!then.empty()) {
        line.add("; ");
        line.add(then);
    }
    line.text[line.length++] = '\n';
    os::writeStandardError(std::as_bytes(std::span{line.text}.first(line.length)));
}

}  // namespace qk
