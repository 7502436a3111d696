// The C++ runtime's ways of ending a program, told apart before it aborts:
// the abort itself reaches the system's crash handling as SIGABRT, which
// alone would not say what happened.
#include "os/cxx_crash.h"

#include <cxxabi.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace qk::os {
namespace {

// One reason at a time: the first thread to abort with one keeps it.
constinit std::atomic<ThreadId> reasonThread{0};
constinit CrashSource reasonSource = CrashSource::signal;
constinit std::uint32_t reasonCode = 0;
constinit std::array<char, 160> reasonDetail{};
constinit std::array<char, 160> reasonThrownAt{};

// Where the latest throw on this thread returns to (zero before any), and
// the type it threw.
struct ThrowSite {
    std::uintptr_t returnsTo;
    const void* type;
};
thread_local ThrowSite latestThrow{0, nullptr};

constinit std::array<char, 17> keptBuild{};

bool claimReason() {
    ThreadId nobody = 0;
    return reasonThread.compare_exchange_strong(nobody, currentThreadId(), std::memory_order_acq_rel);
}

// The exception's what(), or null for one that is no std::exception.
const char* whatOf(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
    }
    return nullptr;
}

// "std::out_of_range: vector::_M_range_check: ...", cut to fit.
void describeException(const std::exception_ptr& exception) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* mangled = type != nullptr ? type->name() : "an unknown type";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const char* what = whatOf(exception);
    const char* name = status == 0 && demangled != nullptr ? demangled : mangled;
    if (what != nullptr) {
        std::snprintf(reasonDetail.data(), reasonDetail.size(), "%s: %s", name, what);
    } else {
        std::snprintf(reasonDetail.data(), reasonDetail.size(), "%s", name);
    }
    std::free(demangled);
}

// The return addresses of the frames outward from the one running, as the
// unwinder finds them.
struct Frames {
    std::array<std::uintptr_t, 64> returnAddresses{};
    std::size_t count = 0;
};

_Unwind_Reason_Code keepFrame(_Unwind_Context* context, void* argument) {
    auto& frames = *static_cast<Frames*>(argument);
    if (frames.count == frames.returnAddresses.size()) return _URC_END_OF_STACK;
    frames.returnAddresses[frames.count++] = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// "MODULE+0xOFFSET" of the call just before a return address.
void placeCall(std::uintptr_t returnAddress, std::span<char> text) {
    Crash placed{};
    placeInstruction(returnAddress - 1, placed);
    if (placed.module[0] != '\0') {
        std::snprintf(text.data(), text.size(), "%s+0x%llx", placed.module,
                      static_cast<unsigned long long>(placed.moduleOffset));
    } else {
        std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(placed.moduleOffset));
    }
}

// Adds `separator` and the place of the call before the return address to
// the throw's text, if the whole of it fits; false when it does not.
bool addPlace(std::size_t& used, const char* separator, std::uintptr_t returnAddress) {
    std::array<char, 64> place{};
    placeCall(returnAddress, place);
    const int length =
        std::snprintf(reasonThrownAt.data() + used, reasonThrownAt.size() - used, "%s%s", separator, place.data());
    if (length < 0 || used + static_cast<std::size_t>(length) >= reasonThrownAt.size()) {
        reasonThrownAt[used] = '\0';
        return false;
    }
    used += static_cast<std::size_t>(length);
    return true;
}

// Where the exception was thrown, and the calls outward from the function
// that threw, as many as fit (three at most): a throw nothing catches
// leaves the stack as it stood at the throw (the runtime unwinds only
// towards a handler), so the frame the throw returns to is still there,
// and those outside it. When the C++ runtime threw (`.at()`'s), the
// strategy's own call is among them, after the library's frames that were
// not inlined.
void describeThrowSite() {
    const std::uintptr_t thrower = latestThrow.returnsTo;
    if (thrower == 0 || latestThrow.type != abi::__cxa_current_exception_type()) return;
    std::size_t used = 0;
    if (!addPlace(used, "", thrower)) return;
    Frames frames;
    _Unwind_Backtrace(keepFrame, &frames);
    constexpr std::size_t callersMost = 3;
    for (std::size_t index = 0; index < frames.count; ++index) {
        if (frames.returnAddresses[index] != thrower) continue;
        // Unwound past it (a noexcept function between) leaves the throw alone.
        for (std::size_t caller = 1; caller <= callersMost && index + caller < frames.count; ++caller) {
            if (!addPlace(used, caller == 1 ? ", called from " : ", from ", frames.returnAddresses[index + caller])) {
                return;
            }
        }
        return;
    }
}

[[noreturn]] void onTerminate() {
    if (claimReason()) {
        if (const std::exception_ptr exception = std::current_exception()) {
            reasonSource = CrashSource::uncaughtException;
            describeThrowSite();  // first: describing the exception rethrows it
            describeException(exception);
        } else {
            reasonSource = CrashSource::runtimeCheck;
            reasonCode = static_cast<std::uint32_t>(RuntimeCheck::terminateCalled);
        }
    }
    std::abort();
}

struct KeptModule {
    std::uintptr_t base, start, end;
    std::array<char, 64> name;
};
constinit std::array<KeptModule, 32> keptModules{};
constinit std::size_t keptModuleCount = 0;

}  // namespace

void keepModule(std::string_view name, std::uintptr_t base, std::uintptr_t start, std::uintptr_t end) {
    if (keptModuleCount == keptModules.size() || start >= end) return;
    KeptModule& kept = keptModules[keptModuleCount++];
    kept = {base, start, end, {}};
    const std::size_t length = std::min(name.size(), kept.name.size() - 1);
    std::memcpy(kept.name.data(), name.data(), length);
}

void placeInstruction(std::uintptr_t instruction, Crash& crash) {
    crash.instructionKnown = true;
    crash.module = "";
    crash.moduleOffset = instruction;
    for (std::size_t index = 0; index < keptModuleCount; ++index) {
        const KeptModule& kept = keptModules[index];
        if (instruction >= kept.start && instruction < kept.end) {
            crash.module = kept.name.data();
            crash.moduleOffset = instruction - kept.base;
            return;
        }
    }
}

void keepThrowSite(std::uintptr_t returnAddress, const void* type) { latestThrow = {returnAddress, type}; }

void keepProgramBuild(std::span<const std::byte> identity) {
    constexpr char digits[] = "0123456789abcdef";
    std::size_t used = 0;
    for (const std::byte byte : identity.first(std::min(identity.size(), (keptBuild.size() - 1) / 2))) {
        keptBuild[used++] = digits[std::to_integer<unsigned>(byte) >> 4];
        keptBuild[used++] = digits[std::to_integer<unsigned>(byte) & 0xf];
    }
    keptBuild[used] = '\0';
}

const char* programBuild() { return keptBuild.data(); }

void keepCrashReasonInFlight(CrashSource source, std::uint32_t code) {
    if (!claimReason()) return;
    reasonSource = source;
    reasonCode = code;
}

CrashReasonInFlight takeCrashReasonInFlight() {
    if (reasonThread.load(std::memory_order_acquire) != currentThreadId()) return {CrashSource::signal, 0, "", ""};
    return {reasonSource, reasonCode, reasonDetail.data(), reasonThrownAt.data()};
}

void watchRuntimeChecks() { std::set_terminate(onTerminate); }

}  // namespace qk::os

// The runtime's own would print a line through the C runtime and terminate;
// this one says what it was first. The program's definition takes the place
// of the runtime's.
extern "C" void __cxa_pure_virtual() {
    qk::os::keepCrashReasonInFlight(qk::os::CrashSource::runtimeCheck,
                                    static_cast<std::uint32_t>(qk::os::RuntimeCheck::pureVirtualCall));
    std::abort();
}
