// Crashes on POSIX: one handler for the signals a crash raises, for every
// thread of the process, run on the thread's spare stack where it has one so
// that a stack overflow can be handled too. Once the client's handler has
// returned, the signal's default action is put back. A fault the processor
// raised is left to happen again where it happened, so that a core keeps the
// faulting instruction and address; any other is raised again.
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "os/cxx_crash.h"
#include "os/os.h"

namespace qk::os {
namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// A signal handler takes no argument to carry these in: set once, before any
// thread that may crash starts.
constinit CrashHandler watchingHandler = nullptr;
constinit void* watchingContext = nullptr;
constinit std::atomic<bool> claimed{false};  // the one crash the handler reports

void putBackDefault(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

// A signal another process sent, as opposed to one this process raised:
// abort() and raise() send it from this process's own id.
bool sentFromOutside(const siginfo_t& info) { return info.si_code <= 0 && info.si_pid != getpid(); }

// The processor raised it at an instruction, which runs again once the
// handler returns and raises it anew with the default action in place.
bool raisedByTheProcessor(int signal, const siginfo_t& info) {
    const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
    return fault && info.si_code > 0;
}

// The instruction the signal interrupted, which for a fault is the one
// that faulted; zero where this build does not know the machine's context.
std::uintptr_t interruptedInstruction(const void* context) {
    const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<std::uintptr_t>(machine.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine.pc);
#else
    (void)machine;
    return 0;
#endif
}

std::string_view fileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Each loaded object's span: from its lowest loaded segment to the end of
// its highest. The program itself comes with no name.
int keepLoadedModule(dl_phdr_info* info, std::size_t, void*) {
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[index];
        if (segment.p_type != PT_LOAD) continue;
        start = std::min<std::uintptr_t>(start, info->dlpi_addr + segment.p_vaddr);
        end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
    const char* path =
        info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : program_invocation_short_name;
    keepModule(fileNameOf(path), info->dlpi_addr, start, end);
    return 0;
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!claimed.exchange(true, std::memory_order_acq_rel) && watchingHandler != nullptr) {
        Crash crash{.source = CrashSource::signal,
                    .code = static_cast<std::uint32_t>(signal),
                    .thread = currentThreadId(),
                    .sentFromOutside = sentFromOutside(*info),
                    .sender = 0,
                    .addressKnown = (signal == SIGSEGV || signal == SIGBUS) && info->si_code > 0,
                    .address = 0,
                    .detail = "",
                    .instructionKnown = false,
                    .module = "",
                    .moduleOffset = 0};
        if (crash.sentFromOutside) crash.sender = info->si_pid;
        if (raisedByTheProcessor(signal, *info)) {
            if (const std::uintptr_t instruction = interruptedInstruction(context))
                placeInstruction(instruction, crash);
        }
        if (crash.addressKnown) crash.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const CrashReasonInFlight reason = takeCrashReasonInFlight();
        if (reason.source != CrashSource::signal && signal == SIGABRT) {
            // The runtime said why it aborts, just before it did.
            crash.source = reason.source;
            crash.code = reason.code;
            crash.detail = reason.detail;
        }
        watchingHandler(crash, watchingContext);
    }
    putBackDefault(signal);
    // Held until the handler returns, then delivered with the default action.
    if (!raisedByTheProcessor(signal, *info)) raise(signal);
    errno = savedErrno;
}

// A spare stack the thread already has (a sanitizer's runtime gives each
// thread one, and takes it back itself when the thread ends) is kept.
bool hasSpareStack() {
    constexpr std::size_t enough = 32 * 1024;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= enough;
}

}  // namespace

ThreadId currentThreadId() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

Error watchCrashes(CrashHandler handler, void* context) {
    watchingHandler = handler;
    watchingContext = context;
    dl_iterate_phdr(keepLoadedModule, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    // Every signal held meanwhile: a suspension must not park a thread that
    // is reporting its crash, which would hold up its end.
    sigfillset(&action.sa_mask);
    for (const int signal : crashSignals) {
        if (sigaction(signal, &action, nullptr) != 0) return Error{errno};
    }
    watchRuntimeChecks();
    return {};
}

Error keepRoomForAStackOverflow() {
    if (hasSpareStack()) return {};
    constexpr std::size_t spareBytes = 64 * 1024;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The guard page below stops an overflow of the handler itself from
    // running into whatever lies beneath.
    void* mapped = mmap(nullptr, spareBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return Error{errno};
    if (mprotect(mapped, page, PROT_NONE) != 0) {
        const Error error{errno};
        munmap(mapped, spareBytes + page);
        return error;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<std::byte*>(mapped) + page;
    stack.ss_size = spareBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        const Error error{errno};
        munmap(mapped, spareBytes + page);
        return error;
    }
    return {};
}

}  // namespace qk::os
