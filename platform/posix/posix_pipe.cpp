// Pipes as Unix-domain stream sockets. Every descriptor is close-on-exec, so
// a client that the platform launches never holds the platform's own end
// open, and a peer that dies is seen as end of file at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_channels.h"
#include "platform/posix/posix_cleanup.h"

namespace qk {
namespace {

struct PipeServer {
    int listeningSocket;
    std::string path;
    int cleanupSlot;
};

int descriptorOf(auto handle) { return static_cast<int>(handle); }

PipeServer* serverOf(PipeServerHandle handle) {
    return reinterpret_cast<PipeServer*>(static_cast<std::intptr_t>(handle));
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// MSG_NOSIGNAL: writing to a peer that has gone must fail, not kill us.
bool writeAll(int socket, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

ReadResult readSome(int socket, std::span<std::byte> buffer) {
    const ssize_t received = recv(socket, buffer.data(), buffer.size(), 0);
    if (received > 0) return {ReadStatus::data, static_cast<std::size_t>(received)};
    if (received < 0 && (errno == EINTR || errno == EAGAIN)) return {ReadStatus::interrupted, 0};
    return {ReadStatus::closed, 0};
}

enum class Readiness { ready, timedOut, interrupted };

Readiness waitReadable(int descriptor, int timeoutMilliseconds) {
    pollfd watched{descriptor, POLLIN, 0};
    const int ready = poll(&watched, 1, timeoutMilliseconds);
    if (ready > 0) return Readiness::ready;
    return ready == 0 ? Readiness::timedOut : Readiness::interrupted;
}

bool ensureSocketDirectory(const std::string& directory) {
    if (posix::socketDirectoryState(directory) == posix::DirectoryState::missing) {
        mkdir(directory.c_str(), 0700);  // losing a race to another of our own runs is fine
    }
    return posix::socketDirectoryState(directory) == posix::DirectoryState::secure;
}

// A socket file left by a platform that crashed would stop bind; anything
// that is not a socket is not ours to remove.
void removeStaleSocket(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) unlink(path.c_str());
}

// A Windows pipe server has one instance, which its client takes: a second
// client then finds the pipe busy. Closing the listener once a client is in
// gives the same, and takes the name off the file system at once.
void stopListening(PipeServer& state) {
    if (state.listeningSocket < 0) return;
    close(state.listeningSocket);
    unlink(state.path.c_str());
    posix::forgetLeftover(state.cleanupSlot);
    state.listeningSocket = -1;
}

}  // namespace

PipeHandle platformOpenPipe(std::u16string_view pipeName) {
    const auto path = posix::socketPathFor(pipeName);
    if (!path || posix::socketDirectoryState(posix::socketDirectory()) != posix::DirectoryState::secure) {
        return PipeHandle::invalid;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return PipeHandle::invalid;
    const sockaddr_un address = socketAddress(*path);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(socket);
        return PipeHandle::invalid;
    }
    return static_cast<PipeHandle>(socket);
}

void platformWritePipe(PipeHandle pipe, std::span<const std::byte> message) { writeAll(descriptorOf(pipe), message); }

ReadResult platformReadPipe(PipeHandle pipe, std::span<std::byte> buffer) {
    return readSome(descriptorOf(pipe), buffer);
}

PipeServerHandle platformCreatePipeServer(std::u16string_view pipeName) {
    const auto path = posix::socketPathFor(pipeName);
    if (!path || !ensureSocketDirectory(posix::socketDirectory())) return PipeServerHandle::invalid;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return PipeServerHandle::invalid;
    removeStaleSocket(*path);
    const sockaddr_un address = socketAddress(*path);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(socket, 1) != 0) {
        close(socket);
        return PipeServerHandle::invalid;
    }
    return static_cast<PipeServerHandle>(reinterpret_cast<std::intptr_t>(
        new PipeServer{socket, *path, posix::rememberLeftover(posix::LeftoverKind::socketPath, path->c_str())}));
}

PipeConnection platformAcceptPipe(PipeServerHandle server, int timeoutMilliseconds) {
    PipeServer* state = serverOf(server);
    if (state->listeningSocket < 0) return PipeConnection::invalid;
    const std::int64_t deadline = platformMonotonicNanoseconds() + std::int64_t{timeoutMilliseconds} * 1'000'000;
    for (;;) {
        int remaining = timeoutMilliseconds;
        if (timeoutMilliseconds != waitForever) {
            remaining = static_cast<int>((deadline - platformMonotonicNanoseconds()) / 1'000'000);
            if (remaining < 0) return PipeConnection::invalid;
        }
        const Readiness readiness = waitReadable(state->listeningSocket, remaining);
        if (readiness == Readiness::timedOut) return PipeConnection::invalid;
        if (readiness == Readiness::interrupted) continue;
        const int connection = accept4(state->listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            stopListening(*state);
            return static_cast<PipeConnection>(connection);
        }
        if (errno != EINTR && errno != ECONNABORTED) return PipeConnection::invalid;
    }
}

void platformClosePipeServer(PipeServerHandle server) {
    if (server == PipeServerHandle::invalid) return;
    PipeServer* state = serverOf(server);
    stopListening(*state);
    delete state;
}

ReadResult platformReadConnection(PipeConnection connection, std::span<std::byte> buffer, int timeoutMilliseconds) {
    switch (waitReadable(descriptorOf(connection), timeoutMilliseconds)) {
        case Readiness::ready: return readSome(descriptorOf(connection), buffer);
        case Readiness::timedOut: return {ReadStatus::timedOut, 0};
        case Readiness::interrupted: return {ReadStatus::interrupted, 0};
    }
    return {ReadStatus::closed, 0};
}

bool platformWriteConnection(PipeConnection connection, std::span<const std::byte> bytes) {
    return writeAll(descriptorOf(connection), bytes);
}

void platformCloseConnection(PipeConnection connection) {
    if (connection != PipeConnection::invalid) close(descriptorOf(connection));
}

}  // namespace qk
