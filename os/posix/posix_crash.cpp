// Crashes on POSIX: one handler for the signals a crash raises, for every
// thread of the process, run on the thread's spare stack where it has one so
// that a stack overflow can be handled too. Once the client's handler has
// returned, the signal's default action is put back. A fault the processor
// raised is left to happen again where it happened, so that a core keeps the
// faulting instruction and address; any other is raised again.
//
// The crash signals stay open inside the handler, the signal handled too:
// a thread that crashes again while it handles its crash comes back into the
// handler and ends the process, where a signal held would have ended it by
// the second crash's kind, and one raised would have waited for ever.
#include <dlfcn.h>
#include <elf.h>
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
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "os/crash_turns.h"
#include "os/cxx_crash.h"
#include "os/os.h"

namespace qk::os {
namespace {

// The signals a crash raises, each with the action it had before the watch
// began: a signal sent from outside that the process ignored is ignored still.
struct HandledSignal {
    int signal;
    struct sigaction before;
};
constinit HandledSignal handledSignals[] = {{SIGSEGV, {}}, {SIGBUS, {}},  {SIGFPE, {}}, {SIGILL, {}},
                                            {SIGABRT, {}}, {SIGTRAP, {}}, {SIGSYS, {}}};

// A signal handler takes no argument to carry these in: set once, before any
// thread that may crash starts.
constinit CrashHandler watchingHandler = nullptr;
constinit void* watchingContext = nullptr;

bool ignoredBefore(int signal) {
    for (const HandledSignal& handled : handledSignals) {
        if (handled.signal == signal) {
            return (handled.before.sa_flags & SA_SIGINFO) == 0 && handled.before.sa_handler == SIG_IGN;
        }
    }
    return false;
}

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

// Whether the system gave the address an invalid access touched. Linux
// gives it with a code that names the page or the access (SEGV_MAPERR,
// SEGV_ACCERR, SEGV_BNDERR, SEGV_PKUERR, BUS_ADRERR, BUS_OBJERR, the machine
// check's two); a general protection fault, such as an access through a
// non-canonical pointer, comes as SI_KERNEL with si_addr zero, and x86's
// alignment check as BUS_ADRALN with none either.
CrashAddress addressOf(int signal, const siginfo_t& info) {
    if ((signal != SIGSEGV && signal != SIGBUS) || info.si_code <= 0) return CrashAddress::none;
    const int code = info.si_code;
    const bool given = signal == SIGSEGV
                           ? code == SEGV_MAPERR || code == SEGV_ACCERR || code == SEGV_BNDERR || code == SEGV_PKUERR
                           : code == BUS_ADRERR || code == BUS_OBJERR || code == BUS_MCEERR_AR || code == BUS_MCEERR_AO
#if !defined(__x86_64__) && !defined(__i386__)
                                 || code == BUS_ADRALN
#endif
        ;
    return given ? CrashAddress::given : CrashAddress::unknown;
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

// The program's GNU build id, from the notes its segments hold.
void keepBuildId(const dl_phdr_info& info) {
    for (int index = 0; index < info.dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[index];
        if (segment.p_type != PT_NOTE) continue;
        const auto* at = reinterpret_cast<const std::byte*>(info.dlpi_addr + segment.p_vaddr);
        const std::byte* const end = at + segment.p_memsz;
        const auto aligned = [](std::size_t size) { return (size + 3) & ~std::size_t{3}; };
        while (end - at >= static_cast<std::ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const std::byte* name = at + sizeof note;
            const std::byte* description = name + aligned(note.n_namesz);
            if (description + note.n_descsz > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                keepProgramBuild({description, note.n_descsz});
                return;
            }
            at = description + aligned(note.n_descsz);
        }
    }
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
    const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    if (program) keepBuildId(*info);
    const char* path = program ? program_invocation_short_name : info->dlpi_name;
    keepModule(fileNameOf(path), info->dlpi_addr, start, end);
    return 0;
}

void report(int signal, siginfo_t* info, void* context, bool outside) {
    Crash crash{.source = CrashSource::signal,
                .code = static_cast<std::uint32_t>(signal),
                .thread = currentThreadId(),
                .sentFromOutside = outside,
                .sender = outside ? info->si_pid : 0,
                .addressKind = addressOf(signal, *info),
                .address = 0,
                .detail = "",
                .instructionKnown = false,
                .module = "",
                .moduleOffset = 0,
                .endsBy = static_cast<std::uint32_t>(signal),
                .thrownAt = ""};
    if (raisedByTheProcessor(signal, *info)) {
        if (const std::uintptr_t instruction = interruptedInstruction(context)) placeInstruction(instruction, crash);
    }
    if (crash.addressKind == CrashAddress::given) crash.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const CrashReasonInFlight reason = takeCrashReasonInFlight();
    if (reason.source != CrashSource::signal && signal == SIGABRT) {
        // The runtime said why it aborts, just before it did.
        crash.source = reason.source;
        crash.code = reason.code;
        crash.detail = reason.detail;
        crash.thrownAt = reason.thrownAt;
    }
    if (watchingHandler != nullptr) watchingHandler(crash, watchingContext);
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const bool outside = sentFromOutside(*info);
    // Nothing went wrong in this process: a crash already handled ends it,
    // and a signal it ignored changes nothing.
    if (outside && (aCrashIsReported() || ignoredBefore(signal))) {
        errno = savedErrno;
        return;
    }
    switch (takeCrashTurn(static_cast<std::uint32_t>(signal))) {
        case CrashTurn::first: report(signal, info, context, outside); break;
        case CrashTurn::again: endByTheFirstCrash();
        case CrashTurn::later: waitForTheFirstCrashToEnd();
    }
    putBackDefault(signal);
    // Delivered at once with the default action, the signal being open here.
    if (!raisedByTheProcessor(signal, *info)) raise(signal);
    errno = savedErrno;
}

// As the compiler declares it, with the thrown type as a plain pointer.
using RuntimeThrow = void (*)(void*, void*, void (*)(void*));
constinit std::atomic<RuntimeThrow> runtimeThrow{nullptr};

RuntimeThrow theRuntimesThrow() {
    RuntimeThrow found = runtimeThrow.load(std::memory_order_acquire);
    if (found == nullptr) {
        found = reinterpret_cast<RuntimeThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
        runtimeThrow.store(found, std::memory_order_release);
    }
    return found;
}

// A spare stack the thread already has (a sanitizer's runtime gives each
// thread one, and takes it back itself when the thread ends) is kept.
bool hasSpareStack() {
    constexpr std::size_t enough = std::size_t{32} * 1024;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= enough;
}

}  // namespace

ThreadId currentThreadId() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

}  // namespace qk::os

// The C++ runtime's throw, taken in front of the runtime's own for every
// throw of the process, the runtime's library's too (a definition in the
// program comes first): it keeps where the throw returns to, then throws.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name is the one to take
extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
    qk::os::keepThrowSite(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), type);
    const qk::os::RuntimeThrow runtimes = qk::os::theRuntimesThrow();
    if (runtimes == nullptr) abort();  // no runtime to throw with: as an uncaught throw ends
    runtimes(thrown, type, destroy);
    __builtin_unreachable();
}

namespace qk::os {

Error watchCrashes(CrashHandler handler, void* context) {
    watchingHandler = handler;
    watchingContext = context;
    dl_iterate_phdr(keepLoadedModule, nullptr);
    theRuntimesThrow();  // looked up now, not in a throw of a thread that may be frozen
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO | SA_NODEFER;
    // Every other signal held meanwhile: a suspension must not park a
    // thread that is reporting its crash, which would hold up its end.
    sigfillset(&action.sa_mask);
    for (const HandledSignal& handled : handledSignals) sigdelset(&action.sa_mask, handled.signal);
    for (HandledSignal& handled : handledSignals) {
        if (sigaction(handled.signal, &action, &handled.before) != 0) return Error{errno};
    }
    watchRuntimeChecks();
    return {};
}

// By the signal with its default action, opened on this thread: a crash
// handler holds the other signals, and a thread of the strategy's own may
// hold any.
void endProcessBy(std::uint32_t endsBy) {
    const int signal = static_cast<int>(endsBy);
    putBackDefault(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // a signal whose default does not end the process: none of the crash signals
}

Error keepRoomForAStackOverflow() {
    if (hasSpareStack()) return {};
    constexpr std::size_t spareBytes = std::size_t{64} * 1024;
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
