/*
 * Gathers text in memory and writes it in blocks to a staged file, which takes the target's place
 * only in finish. begin must succeed before write has an effect; finish or discard ends the
 * output, and the destructor discards one left open. The first write error is held until finish
 * reports it.
 */
#include "match/engine/output_file.h"

#include <utility>

#include "text/unicode.h"

namespace qk {
namespace {

// Written out in blocks of this size: a trace adds a line at a time.
constexpr std::size_t blockBytes = std::size_t{64} * 1024;

}  // namespace

OutputFile::~OutputFile() { discard(); }

std::string OutputFile::reason(const std::string& why) const {
    return std::string{"cannot write "} + what_ + " " + escapedForDisplay(utf8ToUtf16Escaped(target_)) + ": " + why;
}

std::string OutputFile::begin(const std::string& target, const char* what) {
    discard();
    target_ = target;
    what_ = what;
    os::Result<os::StagedFile> staged = os::createStagedFile(utf8ToUtf16Escaped(target));
    if (!staged.ok()) {
        if (staged.error.code == os::notARegularFileCode) {
            return reason("it is not a regular file (a pipe or a device could block or never end)");
        }
        return reason(os::errorText(staged.error));
    }
    staged_ = std::move(staged.value);
    interruptMark_ = os::removeFileOnInterrupt(staged_.staging);
    return {};
}

void OutputFile::writeOut() {
    if (writeError_.ok()) writeError_ = os::writeFile(staged_.file, std::as_bytes(std::span{pending_}));
    pending_.clear();
}

void OutputFile::write(std::string_view text) {
    if (!*this || !writeError_.ok()) return;
    pending_ += text;
    if (pending_.size() >= blockBytes) writeOut();
}

std::string OutputFile::finish() {
    if (!*this) return {};
    writeOut();
    // A copy, because discard resets writeError_ and the reason is built after it.
    if (const os::Error failed = writeError_; !failed.ok()) {
        discard();
        return reason(os::errorText(failed));
    }
    if (const os::Error error = os::placeStagedFile(staged_); !error.ok()) {
        discard();
        return reason(os::errorText(error));
    }
    // Released only once the file is in place: an interrupt before then still removes the staged
    // one. The -1 left behind keeps the destructor's discard from releasing the same mark again.
    os::keepFileOnInterrupt(std::exchange(interruptMark_, -1));
    return {};
}

void OutputFile::discard() {
    os::discardStagedFile(staged_);
    pending_.clear();
    writeError_ = {};
    os::keepFileOnInterrupt(std::exchange(interruptMark_, -1));
}

}  // namespace qk
