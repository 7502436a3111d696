/*
 * Lays out display paths and failure lines in fixed arrays, cutting what is too long instead of
 * growing. sayFileFailure gathers its parts in a Line and writes them out with a single call.
 * shownPath allocates while quoting, so its result is kept for later lines.
 */
#include "client/client_notices.h"

#include <array>
#include <cstring>
#include <string>

#include "text/unicode.h"

namespace qk {
namespace {

struct Line {
    std::array<char, 512> text{};
    std::size_t length = 0;

    void add(std::string_view part) {
        // length never passes 511, so the subtraction cannot wrap and the line end still fits
        // after a full line.
        const std::size_t room = text.size() - 1 - length;  // one place kept for the line end
        const std::size_t taken = part.size() < room ? part.size() : room;
        if (taken == 0) return;
        std::memcpy(text.data() + length, part.data(), taken);
        length += taken;
    }
};

}  // namespace

ShownPath shownPath(std::u16string_view path) {
    const std::string quoted = quotedForDisplay(path);
    ShownPath shown;
    constexpr std::string_view cut = "...\"";
    const bool fits = quoted.size() <= shown.text.size();
    // A longer path keeps 256 - 4 = 252 bytes, and the cut mark then closes the quote.
    const std::size_t kept = fits ? quoted.size() : shown.text.size() - cut.size();
    std::memcpy(shown.text.data(), quoted.data(), kept);
    if (!fits) std::memcpy(shown.text.data() + kept, cut.data(), cut.size());
    shown.length = fits ? quoted.size() : shown.text.size();
    return shown;
}

void sayFileFailure(std::string_view what, std::string_view path, os::Error reason, std::string_view then) {
    Line line;
    line.add("qk-client: ");
    line.add(what);
    if (!path.empty()) {
        line.add(" ");
        line.add(path);
    }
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
