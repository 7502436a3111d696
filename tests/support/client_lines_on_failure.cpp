// When a test that plays the client fails, the client's own lines are what
// say why: a team's strategy that crashed says so on its standard error, and
// one that hung shows where it stood. At a test's first failure, every client
// standard error this process still holds (those of the clients the test
// has not stopped yet) is shown: its name, the client's own lines and the
// last lines. A test that
// stops early on a failed assertion leaves its files behind, so they are
// removed when the test ends.
//
// Linked into every suite that plays the client; it registers itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "scripted_platform/scripted_platform.h"

namespace qk::testing {
namespace {

constexpr std::uintmax_t tailBytes = std::uintmax_t{1024} * 1024;  // a hung strategy may have logged for a minute
constexpr std::size_t ownLines = 10;
constexpr std::size_t lastLines = 30;

std::vector<std::filesystem::path> clientErrorFiles() {
    std::vector<std::filesystem::path> files;
    const std::string prefix = clientErrorFilePrefix();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{".", error}) {
        if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The file's lines, read from no more than its last tailBytes; bytes a
// terminal would obey are shown as '?'.
std::vector<std::string> tailOf(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return {"(cannot be read: " + error.message() + ")"};
    std::ifstream file{path, std::ios::binary};
    const std::uintmax_t start = size > tailBytes ? size - tailBytes : 0;
    file.seekg(static_cast<std::streamoff>(start));
    std::string text(static_cast<std::size_t>(size - start), '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::vector<std::string> lines;
    std::string line;
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += (code < 0x20 && byte != '\t') || code == 0x7f ? '?' : byte;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The client's own lines ("qk-client: ..."), then its last lines, where a
// system's crash report (Wine's debugger) can follow the client's line.
std::string whatTheClientSaid(const std::filesystem::path& path) {
    const std::vector<std::string> lines = tailOf(path);
    std::vector<std::string> own = clientsOwnLines(lines);
    if (own.size() > ownLines) own.erase(own.begin(), own.end() - ownLines);
    std::string text = "The client's standard error (" + path.filename().string() + "), its own lines:\n";
    for (const std::string& line : own) text += "  " + line + "\n";
    if (own.empty()) text += "  (none)\n";
    text += "and its last lines:\n";
    const std::size_t from = lines.size() > lastLines ? lines.size() - lastLines : 0;
    for (std::size_t index = from; index < lines.size(); ++index) text += "  " + lines[index] + "\n";
    if (lines.empty()) text += "  (nothing)\n";
    return text;
}

class ClientLinesOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { shown_ = false; }

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || shown_) return;
        shown_ = true;
        for (const auto& path : clientErrorFiles()) std::fputs(whatTheClientSaid(path).c_str(), stdout);
        std::fflush(stdout);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ignored;
        for (const auto& path : clientErrorFiles()) std::filesystem::remove(path, ignored);
    }

    bool shown_ = false;
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClientLinesOnFailure);
    return true;
}();

}  // namespace
}  // namespace qk::testing
