// Every call whose contract says "Frozen: safe" (os/os.h, os/cxx_crash.h and
// the client's headers), made while a thread frozen through the os layer
// holds a lock that such a call must never take:
//   allocator     the allocator's (Windows: the C runtime's heap, locked;
//                 elsewhere a thread stopped inside malloc or free until a
//                 second thread's allocation is seen waiting on it)
//   process-heap  the process heap's, locked (Windows)
//   initialiser   a static initialiser's guard, its thread inside the initialiser
//   stream        the C runtime's locks of standard output and error
// Each call runs on a thread of its own, started before the freeze, and is
// said on standard error as "NAME returned" or, past the bound, "NAME held".
// Then, still frozen, the process ends by the ender: "end" (endProcess with
// status 42) or "crash" (endProcessByCrash, by SIGSEGV or an access
// violation's code).
//   qk-frozen-calls --list                  the calls, one a line
//   qk-frozen-calls HOLDER ENDER SCRATCH    SCRATCH: a file it may write
// Exits 77 saying "skipped: WHY" where the holder cannot be made.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/client_recording.h"
#include "client/output_writers.h"
#include "client/writer_wake.h"
#include "os/cxx_crash.h"
#include "os/os.h"
#include "os/platform_side.h"
#include "scripted_platform/scripted_platform.h"
#include "text/unicode.h"

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qk {
namespace {

void say(std::string_view text) { os::writeStandardError(std::as_bytes(std::span{text})); }

// ---- What each call stands on, made before the freeze -------------------------

struct Prepared {
    os::ThreadHandle spare;  // a thread to suspend and resume, which sleeps
    os::PipeHandle pipe;
    os::PeerHandle peer;
    os::BlockHandle block;
    void* view;
    os::BlockHandle blockToClose;
    void* viewToUnmap;
    os::FileHandle file;
    os::FileHandle fileToClose;
    os::WakeHandle wake;
    WriterWake writerWake;
    ClientOutputs* outputs;
    ClientRecording recording;
    CrashReport report;
    os::Crash crash;
};
Prepared* prepared = nullptr;

std::atomic<bool> spareRuns{true};
void sleepAlong(void*) {
    while (spareRuns.load()) os::sleepMilliseconds(1);
}

struct Call {
    const char* name;
    void (*make)(Prepared&);
};

// One a function said safe, in the order the headers say so.
const Call calls[] = {
    {"peerHasGone", [](Prepared& p) { (void)os::peerHasGone(p.pipe, p.peer); }},
    {"suspendThread", [](Prepared& p) { (void)os::suspendThread(p.spare, 2); }},
    {"resumeThread", [](Prepared& p) { (void)os::resumeThread(p.spare); }},
    {"threadFinished", [](Prepared& p) { (void)os::threadFinished(p.spare); }},
    {"currentThreadId", [](Prepared&) { (void)os::currentThreadId(); }},
    {"laterCrashCount", [](Prepared&) { (void)os::laterCrashCount(); }},
    {"programBuild", [](Prepared&) { (void)os::programBuild(); }},
    {"readBlockByte", [](Prepared& p) { (void)os::readBlockByte(p.block, p.view, 0); }},
    {"checkBlockServes", [](Prepared& p) { (void)os::checkBlockServes(p.block); }},
    {"unmapBlock", [](Prepared& p) { os::unmapBlock(p.viewToUnmap); }},
    {"closeBlock", [](Prepared& p) { os::closeBlock(p.blockToClose); }},
    {"writeFile",
     [](Prepared& p) {
         constexpr std::string_view bytes = "written while frozen\n";
         (void)os::writeFile(p.file, std::as_bytes(std::span{bytes}));
     }},
    {"closeFile", [](Prepared& p) { os::closeFile(p.fileToClose); }},
    {"wake", [](Prepared& p) { os::wake(p.wake); }},
    {"sleepMilliseconds", [](Prepared&) { os::sleepMilliseconds(1); }},
    {"monotonicNanoseconds", [](Prepared&) { (void)os::monotonicNanoseconds(); }},
    {"unixSeconds", [](Prepared&) { (void)os::unixSeconds(); }},
    {"writeStandardError", [](Prepared&) { say("written to standard error while frozen\n"); }},
    {"placeInstruction",
     [](Prepared& p) { os::placeInstruction(reinterpret_cast<std::uintptr_t>(&sleepAlong), p.crash); }},
    {"takeCrashReasonInFlight", [](Prepared&) { (void)os::takeCrashReasonInFlight(); }},
    {"decideEnding", [](Prepared& p) { (void)decideEnding(p.report, Ending::asked); }},
    {"wakeWriter", [](Prepared& p) { wakeWriter(p.writerWake); }},
    {"writeOutRecording", [](Prepared& p) { (void)writeOutRecording(p.recording); }},
    {"holdWrites", [](Prepared& p) { holdWrites(*p.outputs, os::monotonicNanoseconds(), 100'000'000); }},
    {"releaseWrites", [](Prepared& p) { releaseWrites(*p.outputs); }},
    {"wakeWriters", [](Prepared& p) { wakeWriters(*p.outputs); }},
    {"finishWriters", [](Prepared& p) { finishWriters(*p.outputs); }},
};
// The enders are marked too, and are said by how the process ends.
const char* const enders[] = {"endProcess", "endProcessByCrash"};

constexpr std::size_t callCount = std::size(calls);

// A thread for each call, waiting for its turn from before the freeze.
struct Caller {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    const Call* call = nullptr;
};
Caller callers[callCount];

void callWhenTold(void* argument) {
    auto& caller = *static_cast<Caller*>(argument);
    while (!caller.go.load()) os::sleepMilliseconds(1);
    caller.call->make(*prepared);
    caller.done.store(true);
}

bool prepare(const std::string& scratch) {
    auto* p = new Prepared{};
    prepared = p;
    p->spare = os::startThread(sleepAlong, nullptr).value;
    const std::u16string pipeName = u"\\\\.\\pipe\\qk-frozen-" + utf8ToUtf16Escaped(std::to_string(os::processId()));
    const os::PipeServerHandle server = os::createPipeServer(pipeName).value;
    p->pipe = os::openPipe(pipeName).value;
    (void)os::acceptPipe(server, os::Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}));
    p->peer = os::watchPeer(p->pipe).value;
    p->block = os::openBlock("").value;
    p->view = os::mapBlock(p->block).value;
    p->blockToClose = os::openBlock("").value;
    p->viewToUnmap = os::mapBlock(p->blockToClose).value;
    p->file = os::openFileForWriting(utf8ToUtf16Escaped(scratch), os::FileStart::empty).value;
    p->fileToClose = os::openFileForWriting(utf8ToUtf16Escaped(scratch), os::FileStart::atItsEnd).value;
    p->wake = os::makeWake().value;
    p->writerWake.handle = os::makeWake().value;
    p->recording = openClientRecording(makeTeamInfo());  // QK_RECORD names the scratch recording
    p->outputs = new ClientOutputs{};
    p->outputs->log = openLogOutput();
    if (p->spare == os::ThreadHandle::invalid || p->pipe == os::PipeHandle::invalid || p->view == nullptr ||
        p->viewToUnmap == nullptr || p->file == os::FileHandle::invalid || p->fileToClose == os::FileHandle::invalid ||
        p->recording.ring == nullptr || !startWriters(*p->outputs)) {
        return false;
    }
    for (std::size_t index = 0; index < callCount; ++index) {
        callers[index].call = &calls[index];
        if (os::startThread(callWhenTold, &callers[index]).value == os::ThreadHandle::invalid) return false;
    }
    return true;
}

// ---- The holders ------------------------------------------------------------

std::atomic<bool> holding{false};

[[noreturn]] void holdForEver() {
    holding.store(true);
    for (;;) os::sleepMilliseconds(1000);
}

void holdTheStreams(void*) {
#if defined(_WIN32)
    _lock_file(stdout);
    _lock_file(stderr);
#else
    flockfile(stdout);
    flockfile(stderr);
#endif
    holdForEver();
}

int initialisedWhileHeld() {
    holdForEver();
    return 0;  // never reached
}

void holdAnInitialiser(void*) {
    static const int held = initialisedWhileHeld();
    (void)held;
}

#if defined(_WIN32)
void holdTheRuntimesHeap(void*) {
    HeapLock(reinterpret_cast<HANDLE>(_get_heap_handle()));
    holdForEver();
}
void holdTheProcessHeap(void*) {
    HeapLock(GetProcessHeap());
    holdForEver();
}
#endif

// Freezes a thread that holds its lock for ever from `body` on; false when
// the thread could not be started.
bool freezeHolding(void (*body)(void*)) {
    const os::ThreadHandle holder = os::startThread(body, nullptr).value;
    if (holder == os::ThreadHandle::invalid) return false;
    while (!holding.load()) os::sleepMilliseconds(1);
    return os::suspendThread(holder, testing::hangBoundMilliseconds).ok();
}

#if !defined(_WIN32)
// A thread inside the allocator, all its threads sharing one arena: it
// allocates and frees blocks beyond the thread's cache, which the arena's
// lock guards, and trims the arena, which holds the lock across system
// calls, for ever.
std::atomic<bool> insideTheAllocator{false};
void allocateForEver(void*) {
    for (std::size_t round = 0;; ++round) {
        insideTheAllocator.store(true);
        void* volatile block = std::malloc(8192 + round % 4096);  // volatile: no pair of them left out
        std::free(block);
        malloc_trim(0);
        insideTheAllocator.store(false);
    }
}

// A second thread that allocates once each time it is asked: whether its
// allocation waits says whether the lock is held.
struct Probe {
    std::atomic<long> thread{0};
    std::atomic<unsigned> asked{0};
    std::atomic<unsigned> done{0};
};
Probe probing;
void probe(void*) {
    probing.thread.store(static_cast<long>(syscall(SYS_gettid)));
    for (unsigned done = 0;; probing.done.store(++done)) {
        while (probing.asked.load() == done) {
        }
        void* volatile block = std::malloc(8192);
        std::free(block);
    }
}

// Whether the thread sleeps, as the system tells it, read without the heap.
bool sleeps(long thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", thread);
    const int descriptor = ::open(path, O_RDONLY);
    if (descriptor < 0) return false;
    char stat[512];
    const ssize_t length = ::read(descriptor, stat, sizeof stat - 1);
    ::close(descriptor);
    if (length <= 0) return false;
    stat[length] = '\0';
    const char* nameEnd = std::strrchr(stat, ')');
    return nameEnd != nullptr && nameEnd[1] == ' ' && nameEnd[2] == 'S';
}

// Suspends the allocating thread inside the allocator until the probe's
// allocation is seen waiting: only then does the frozen thread hold a lock
// every allocation needs. False when no try got there.
bool freezeInsideTheAllocator() {
    mallopt(M_ARENA_MAX, 1);
    const os::ThreadHandle allocating = os::startThread(allocateForEver, nullptr).value;
    const os::ThreadHandle prober = os::startThread(probe, nullptr).value;
    if (allocating == os::ThreadHandle::invalid || prober == os::ThreadHandle::invalid) return false;
    while (probing.thread.load() == 0) {
    }
    for (int attempt = 0; attempt < 1'000'000; ++attempt) {
        if (!os::suspendThread(allocating, testing::hangBoundMilliseconds).ok()) return false;
        if (insideTheAllocator.load()) {
            const unsigned asked = probing.asked.fetch_add(1) + 1;
            for (;;) {
                const bool asleep = sleeps(probing.thread.load());
                if (probing.done.load() == asked) break;
                if (asleep) return true;  // waits on the lock the frozen thread holds: kept so
            }
        }
        if (!os::resumeThread(allocating).ok()) return false;
    }
    return false;
}
#endif

// ---- The run ----------------------------------------------------------------

[[noreturn]] void skipped(const char* why) {
    std::printf("skipped: %s\n", why);
    std::fflush(stdout);
    std::exit(77);
}

// True when the holder is frozen holding its lock.
bool freeze(std::string_view holder) {
    if (holder == "stream") return freezeHolding(holdTheStreams);
    if (holder == "initialiser") return freezeHolding(holdAnInitialiser);
#if defined(_WIN32)
    if (holder == "allocator") return freezeHolding(holdTheRuntimesHeap);
    if (holder == "process-heap") return freezeHolding(holdTheProcessHeap);
#else
    if (holder == "process-heap") skipped("a process heap with a lock of its own is Windows'");
#if defined(__SANITIZE_THREAD__)
    if (holder == "allocator") {
        skipped(
            "ThreadSanitizer delivers a suspension only between its intercepted calls, never inside the "
            "allocator");
    }
#endif
    if (holder == "allocator") return freezeInsideTheAllocator();
#endif
    skipped("no such holder");
}

// How long a call may take before it is said to be held: far longer than
// any of them takes, finishWriters' own two seconds included, since under
// Wine on a busy machine a thread that only compares and swaps has been seen
// to wait ten seconds for a core; the test waits for a few held ones.
constexpr std::int64_t callBoundNanoseconds = std::int64_t{testing::hangBoundMilliseconds} * 1'000'000 / 2;

int run(std::string_view holder, std::string_view ender, const std::string& scratch) {
    if (!prepare(scratch)) {
        std::printf("what the calls stand on could not be made\n");
        return 1;
    }
    if (!freeze(holder)) {
        std::printf("could not freeze a thread holding the lock\n");
        return 1;
    }
    // From here on: nothing that allocates, locks a stream or initialises a static.
    say("frozen\n");
    for (Caller& caller : callers) {
        const std::int64_t start = os::monotonicNanoseconds();
        caller.go.store(true);
        while (!caller.done.load() && os::monotonicNanoseconds() - start < callBoundNanoseconds) {
            os::sleepMilliseconds(1);
        }
        say(caller.call->name);
        say(caller.done.load() ? " returned\n" : " held\n");
    }
    if (ender == "crash") {
        prepared->crash.endsBy =
#if defined(_WIN32)
            0xC0000005;
#else
            SIGSEGV;
#endif
        os::endProcessByCrash(prepared->crash);
    }
    os::endProcess(42);
}

}  // namespace
}  // namespace qk

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view{argv[1]} == "--list") {
        for (const qk::Call& call : qk::calls) std::printf("%s\n", call.name);
        for (const char* ender : qk::enders) std::printf("%s\n", ender);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: qk-frozen-calls --list | HOLDER end|crash SCRATCH\n");
        return 2;
    }
    return qk::run(argv[1], argv[2], argv[3]);
}
