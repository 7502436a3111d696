// Named pipes. The client's end is synchronous, as the contest platform
// expects; the platform's end is overlapped so that its reads can time out.
#include "platform/win32/win32_handles.h"

namespace qk {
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

bool pipeIsGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_INVALID_HANDLE;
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

// Waits for an overlapped call; on time-out it is cancelled, but what it
// moved before the cancel took effect still counts.
bool finishOverlapped(HANDLE pipe, OVERLAPPED& overlapped, int timeoutMilliseconds, DWORD& moved, bool& timedOut) {
    timedOut = false;
    const DWORD wait = timeoutMilliseconds == waitForever ? INFINITE : static_cast<DWORD>(timeoutMilliseconds);
    if (WaitForSingleObject(overlapped.hEvent, wait) == WAIT_TIMEOUT) {
        CancelIoEx(pipe, &overlapped);
        timedOut = true;
    }
    const BOOL done = GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    if (done || moved > 0) timedOut = false;
    return done;
}

}  // namespace

PipeHandle platformOpenPipe(std::u16string_view pipeName) {
    const std::wstring name = win32::wideOf(pipeName);
    const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return win32::layerHandle<PipeHandle>(pipe);
}

void platformWritePipe(PipeHandle pipe, std::span<const std::byte> message) {
    DWORD written = 0;
    WriteFile(osHandle(pipe), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
}

ReadResult platformReadPipe(PipeHandle pipe, std::span<std::byte> buffer) {
    DWORD received = 0;
    if (ReadFile(osHandle(pipe), buffer.data(), static_cast<DWORD>(buffer.size()), &received, nullptr)) {
        return {received > 0 ? ReadStatus::data : ReadStatus::interrupted, received};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) return {ReadStatus::data, received};
    return {pipeIsGone(error) ? ReadStatus::closed : ReadStatus::interrupted, 0};
}

PipeServerHandle platformCreatePipeServer(std::u16string_view pipeName) {
    const std::wstring name = win32::wideOf(pipeName);
    // First instance only: nobody else may already be serving under our name.
    const HANDLE pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return PipeServerHandle::invalid;
    return static_cast<PipeServerHandle>(reinterpret_cast<std::intptr_t>(new PipeServer{pipe}));
}

// The one pipe instance becomes the connection, so closing the connection
// is what tells the client the platform has gone.
PipeConnection platformAcceptPipe(PipeServerHandle server, int timeoutMilliseconds) {
    PipeServer* state = serverOf(server);
    const HANDLE pipe = state->pipe;
    if (pipe == INVALID_HANDLE_VALUE) return PipeConnection::invalid;
    OVERLAPPED overlapped = freshOverlapped();
    if (!ConnectNamedPipe(pipe, &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            bool timedOut = false;
            if (!finishOverlapped(pipe, overlapped, timeoutMilliseconds, ignored, timedOut)) {
                return PipeConnection::invalid;
            }
        } else if (error != ERROR_PIPE_CONNECTED) {
            return PipeConnection::invalid;
        }
    }
    state->pipe = INVALID_HANDLE_VALUE;
    return win32::layerHandle<PipeConnection>(pipe);
}

void platformClosePipeServer(PipeServerHandle server) {
    if (server == PipeServerHandle::invalid) return;
    PipeServer* state = serverOf(server);
    if (state->pipe != INVALID_HANDLE_VALUE) CloseHandle(state->pipe);
    delete state;
}

ReadResult platformReadConnection(PipeConnection connection, std::span<std::byte> buffer, int timeoutMilliseconds) {
    const HANDLE pipe = osHandle(connection);
    OVERLAPPED overlapped = freshOverlapped();
    DWORD received = 0;
    bool timedOut = false;
    BOOL done = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
    if (done || GetLastError() == ERROR_IO_PENDING) {
        done = finishOverlapped(pipe, overlapped, timeoutMilliseconds, received, timedOut);
    }
    if (received > 0) return {ReadStatus::data, received};
    if (timedOut) return {ReadStatus::timedOut, 0};
    if (done) return {ReadStatus::interrupted, 0};
    return {pipeIsGone(GetLastError()) ? ReadStatus::closed : ReadStatus::interrupted, 0};
}

bool platformWriteConnection(PipeConnection connection, std::span<const std::byte> bytes) {
    const HANDLE pipe = osHandle(connection);
    while (!bytes.empty()) {
        OVERLAPPED overlapped = freshOverlapped();
        DWORD written = 0;
        bool timedOut = false;
        BOOL done = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
        if (done || GetLastError() == ERROR_IO_PENDING) {
            done = finishOverlapped(pipe, overlapped, waitForever, written, timedOut);
        }
        if (!done || written == 0) return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

void platformCloseConnection(PipeConnection connection) {
    if (connection != PipeConnection::invalid) CloseHandle(osHandle(connection));
}

}  // namespace qk
