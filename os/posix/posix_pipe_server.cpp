// The platform's end of a pipe: a listening Unix-domain socket that takes one
// client, then the connection to it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "os/platform_side.h"
#include "os/posix/posix_channels.h"
#include "os/posix/posix_leftovers.h"
#include "os/posix/posix_socket.h"

namespace qk::os {
namespace {

struct PipeServer {
    int listeningSocket;
    std::string path;
    int cleanupSlot;
};

PipeServer* serverOf(PipeServerHandle handle) {
    return reinterpret_cast<PipeServer*>(static_cast<std::intptr_t>(handle));
}

int descriptorOf(PipeConnection connection) { return static_cast<int>(connection); }

int pollTimeout(const Deadline& deadline) {
    if (deadline.isNever()) return -1;
    return static_cast<int>(std::min<std::int64_t>(deadline.remaining().count(), 1 << 30));
}

enum class Readiness { ready, timedOut, failed };

// Waits until the descriptor is ready for `events` or the deadline passes;
// an interrupted wait goes on with what is left.
Readiness waitReady(int descriptor, short events, const Deadline& deadline, Error& error) {
    for (;;) {
        pollfd watched{descriptor, events, 0};
        const int ready = poll(&watched, 1, pollTimeout(deadline));
        if (ready > 0) return Readiness::ready;
        if (ready == 0) {
            if (deadline.passed()) return Readiness::timedOut;
            continue;  // poll rounds down; the deadline has not quite come
        }
        if (errno != EINTR) {
            error = Error{errno};
            return Readiness::failed;
        }
    }
}

// Anything else at the folder's name (another user's folder, a link, a
// folder of ours open to others) is not this side's to use or remove.
Error ensureSocketDirectory(const std::string& directory) {
    // Losing a race to another of our own runs is fine.
    if (posix::socketDirectoryState(directory) == posix::DirectoryState::missing &&
        mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{errno};
    }
    return posix::socketDirectoryState(directory) == posix::DirectoryState::secure ? Error{}
                                                                                   : Error{channelNameTakenCode};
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

Result<PipeServerHandle> createPipeServer(std::u16string_view pipeName) {
    const Result<std::string> path = posix::socketPathFor(pipeName);
    if (!path.ok()) return {PipeServerHandle::invalid, path.error};
    if (const Error error = ensureSocketDirectory(posix::socketDirectory()); !error.ok())
        return {PipeServerHandle::invalid, error};
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return {PipeServerHandle::invalid, Error{errno}};
    removeStaleSocket(path.value);
    const sockaddr_un address = posix::socketAddress(path.value);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(socket, 1) != 0) {
        const Error error{errno};
        close(socket);
        return {PipeServerHandle::invalid, error};
    }
    const int slot = posix::rememberLeftover(posix::LeftoverKind::socketPath, path.value.c_str());
    auto* server = new PipeServer{socket, path.value, slot};
    return {static_cast<PipeServerHandle>(reinterpret_cast<std::intptr_t>(server)), {}};
}

Result<PipeConnection> acceptPipe(PipeServerHandle server, Deadline deadline) {
    PipeServer* state = serverOf(server);
    if (state->listeningSocket < 0) return {PipeConnection::invalid, Error{EINVAL}};
    for (;;) {
        Error error;
        switch (waitReady(state->listeningSocket, POLLIN, deadline, error)) {
            case Readiness::ready: break;
            case Readiness::timedOut: return {PipeConnection::invalid, Error{ETIMEDOUT}};
            case Readiness::failed: return {PipeConnection::invalid, error};
        }
        const int connection = accept4(state->listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            stopListening(*state);
            return {static_cast<PipeConnection>(connection), {}};
        }
        if (errno != EINTR && errno != ECONNABORTED) return {PipeConnection::invalid, Error{errno}};
    }
}

void closePipeServer(PipeServerHandle server) {
    if (server == PipeServerHandle::invalid) return;
    PipeServer* state = serverOf(server);
    stopListening(*state);
    delete state;
}

ReadResult readConnection(PipeConnection connection, std::span<std::byte> buffer, Deadline deadline) {
    // With no deadline the read itself blocks: no poll before every message.
    if (deadline.isNever()) return posix::readSome(descriptorOf(connection), buffer);
    Error error;
    switch (waitReady(descriptorOf(connection), POLLIN, deadline, error)) {
        case Readiness::ready: return posix::readSome(descriptorOf(connection), buffer);
        case Readiness::timedOut: return {ReadStatus::timedOut, 0, {}};
        case Readiness::failed: return {ReadStatus::closed, 0, error};
    }
    return {ReadStatus::closed, 0, Error{EINVAL}};
}

// Never blocks past the deadline: a client that stops reading cannot hold
// the platform in a write.
Error writeConnection(PipeConnection connection, std::span<const std::byte> bytes, Deadline deadline) {
    const int socket = descriptorOf(connection);
    while (!bytes.empty()) {
        Error error;
        switch (waitReady(socket, POLLOUT, deadline, error)) {
            case Readiness::ready: break;
            case Readiness::timedOut: return Error{ETIMEDOUT};
            case Readiness::failed: return error;
        }
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Error{errno};
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

void closeConnection(PipeConnection connection) {
    if (connection != PipeConnection::invalid) close(descriptorOf(connection));
}

}  // namespace qk::os
