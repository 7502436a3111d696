// The client's end of a named pipe: synchronous, as the contest platform expects.
#include <atomic>

#include "os/win32/win32_handles.h"

namespace qk::os {
namespace {

// A synchronous pipe takes one call at a time: a second call, even one that
// only looks, waits for the first, and the first may be a read held by a
// frozen turn thread. So the pipe is looked at only while no call stands in it.
std::atomic<int> callsUnderway{0};

struct CallUnderway {
    CallUnderway() { callsUnderway.fetch_add(1, std::memory_order_acq_rel); }
    ~CallUnderway() { callsUnderway.fetch_sub(1, std::memory_order_acq_rel); }
    CallUnderway(const CallUnderway&) = delete;
    CallUnderway& operator=(const CallUnderway&) = delete;
};

}  // namespace

namespace win32 {

ReadResult readResultOf(bool succeeded, DWORD received, DWORD error) {
    if (succeeded) return {received > 0 ? ReadStatus::data : ReadStatus::interrupted, received, {}};
    if (error == ERROR_MORE_DATA) return {ReadStatus::data, received, {}};
    // Only a cancelled call is worth another try; anything else would fail
    // the same way again and again.
    const ReadStatus status = error == ERROR_OPERATION_ABORTED ? ReadStatus::interrupted : ReadStatus::closed;
    return {status, 0, Error{static_cast<std::int32_t>(error)}};
}

Error writeResultOf(bool succeeded, DWORD written, std::size_t wanted, DWORD error) {
    if (!succeeded) return Error{static_cast<std::int32_t>(error)};
    if (written == 0 && wanted > 0) return Error{ERROR_WRITE_FAULT};
    return {};
}

}  // namespace win32

// A server may learn who the client is, but never act as it: whoever took
// the pipe's name first would otherwise work with the team's rights.
Result<PipeHandle> openPipe(std::u16string_view pipeName) {
    const std::wstring name = win32::wideOf(pipeName);
    return win32::handleResult<PipeHandle>(
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

Error writePipe(PipeHandle pipe, std::span<const std::byte> message) {
    const CallUnderway call;
    DWORD written = 0;
    const bool succeeded =
        WriteFile(win32::osHandle(pipe), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    return win32::writeResultOf(succeeded, written, message.size(), succeeded ? 0 : GetLastError());
}

ReadResult readPipe(PipeHandle pipe, std::span<std::byte> buffer) {
    const CallUnderway call;
    DWORD received = 0;
    const bool succeeded =
        ReadFile(win32::osHandle(pipe), buffer.data(), static_cast<DWORD>(buffer.size()), &received, nullptr);
    return win32::readResultOf(succeeded, received, succeeded ? 0 : GetLastError());
}

// The process is opened only to wait on: no right to touch it.
Result<PeerHandle> watchPeer(PipeHandle pipe) {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(win32::osHandle(pipe), &server)) return {PeerHandle::invalid, win32::lastError()};
    return win32::handleResult<PeerHandle>(OpenProcess(SYNCHRONIZE, FALSE, server));
}

bool peerHasGone(PipeHandle pipe, PeerHandle peer) {
    if (peer != PeerHandle::invalid && WaitForSingleObject(win32::osHandle(peer), 0) == WAIT_OBJECT_0) return true;
    if (callsUnderway.load(std::memory_order_acquire) != 0) return false;
    DWORD available = 0;
    if (PeekNamedPipe(win32::osHandle(pipe), nullptr, 0, nullptr, &available, nullptr)) return false;
    return win32::pipeIsGone(GetLastError());
}

}  // namespace qk::os
