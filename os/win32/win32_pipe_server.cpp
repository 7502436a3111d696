// The platform's end of a named pipe: overlapped, so that its waits can end
// at a deadline.
#include "os/platform_side.h"
#include "os/win32/win32_handles.h"

#include <algorithm>

namespace qk::os {
namespace {

using win32::osHandle;

// The server's one pipe instance, until a client connects and it becomes
// that client's connection.
struct PipeServer {
    HANDLE pipe;
};

PipeServer* serverOf(PipeServerHandle handle) {
    return reinterpret_cast<PipeServer*>(static_cast<std::intptr_t>(handle));
}

// One event per thread serves all of its overlapped calls, which it makes one at a time.
HANDLE threadIoEvent() {
    thread_local const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// A fresh OVERLAPPED on the thread's event, reset for the call about to start.
OVERLAPPED freshOverlapped() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = threadIoEvent();
    ResetEvent(overlapped.hEvent);
    return overlapped;
}

DWORD waitMilliseconds(const Deadline& deadline) {
    if (deadline.isNever()) return INFINITE;
    return static_cast<DWORD>(std::min<std::int64_t>(deadline.remaining().count(), INFINITE - 1));
}

struct Overlapped {
    bool done;
    DWORD moved;
    bool timedOut;
    DWORD error;  // when !done
};

// Waits for an overlapped call; at the deadline it is cancelled, but what it
// moved before the cancel took effect still counts.
Overlapped finishOverlapped(HANDLE pipe, OVERLAPPED& overlapped, const Deadline& deadline) {
    Overlapped result{false, 0, false, 0};
    if (WaitForSingleObject(overlapped.hEvent, waitMilliseconds(deadline)) == WAIT_TIMEOUT) {
        CancelIoEx(pipe, &overlapped);
        result.timedOut = true;
    }
    result.done = GetOverlappedResult(pipe, &overlapped, &result.moved, TRUE) != 0;
    if (!result.done) result.error = GetLastError();
    if (result.done || result.moved > 0) result.timedOut = false;
    return result;
}

Error errorOf(DWORD code) { return Error{static_cast<std::int32_t>(code)}; }

}  // namespace

Result<PipeServerHandle> createPipeServer(std::u16string_view pipeName) {
    const std::wstring name = win32::wideOf(pipeName);
    // First instance only: nobody else may already be serving under our name.
    const HANDLE pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return {PipeServerHandle::invalid, win32::lastError()};
    return {static_cast<PipeServerHandle>(reinterpret_cast<std::intptr_t>(new PipeServer{pipe})), {}};
}

// The one pipe instance becomes the connection, so closing the connection
// is what tells the client the platform has gone.
Result<PipeConnection> acceptPipe(PipeServerHandle server, Deadline deadline) {
    PipeServer* state = serverOf(server);
    const HANDLE pipe = state->pipe;
    if (pipe == INVALID_HANDLE_VALUE) return {PipeConnection::invalid, errorOf(ERROR_INVALID_HANDLE)};
    OVERLAPPED overlapped = freshOverlapped();
    if (!ConnectNamedPipe(pipe, &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            const Overlapped result = finishOverlapped(pipe, overlapped, deadline);
            if (result.timedOut) return {PipeConnection::invalid, errorOf(WAIT_TIMEOUT)};
            if (!result.done) return {PipeConnection::invalid, errorOf(result.error)};
        } else if (error != ERROR_PIPE_CONNECTED) {
            return {PipeConnection::invalid, errorOf(error)};
        }
    }
    state->pipe = INVALID_HANDLE_VALUE;
    return {win32::layerHandle<PipeConnection>(pipe), {}};
}

void closePipeServer(PipeServerHandle server) {
    if (server == PipeServerHandle::invalid) return;
    PipeServer* state = serverOf(server);
    if (state->pipe != INVALID_HANDLE_VALUE) CloseHandle(state->pipe);
    delete state;
}

ReadResult readConnection(PipeConnection connection, std::span<std::byte> buffer, Deadline deadline) {
    const HANDLE pipe = osHandle(connection);
    OVERLAPPED overlapped = freshOverlapped();
    Overlapped result{false, 0, false, 0};
    if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        result = finishOverlapped(pipe, overlapped, deadline);
    } else {
        result.error = GetLastError();
    }
    if (result.moved > 0) return {ReadStatus::data, result.moved, {}};
    if (result.timedOut) return {ReadStatus::timedOut, 0, {}};
    if (result.done) return {ReadStatus::interrupted, 0, {}};
    return {win32::pipeIsGone(result.error) ? ReadStatus::closed : ReadStatus::interrupted, 0, errorOf(result.error)};
}

Error writeConnection(PipeConnection connection, std::span<const std::byte> bytes, Deadline deadline) {
    const HANDLE pipe = osHandle(connection);
    while (!bytes.empty()) {
        OVERLAPPED overlapped = freshOverlapped();
        Overlapped result{false, 0, false, 0};
        if (WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            result = finishOverlapped(pipe, overlapped, deadline);
        } else {
            result.error = GetLastError();
        }
        if (result.timedOut) return errorOf(WAIT_TIMEOUT);
        if (!result.done) return errorOf(result.error);
        if (result.moved == 0) return errorOf(ERROR_NO_DATA);
        bytes = bytes.subspan(result.moved);
    }
    return {};
}

void closeConnection(PipeConnection connection) {
    if (connection != PipeConnection::invalid) CloseHandle(osHandle(connection));
}

}  // namespace qk::os
