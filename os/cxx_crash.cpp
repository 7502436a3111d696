// The C++ runtime's ways of ending a program, told apart before it aborts:
// the abort itself reaches the system's crash handling as SIGABRT, which
// alone would not say what happened.
#include "os/cxx_crash.h"

#include <cxxabi.h>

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

bool claimReason() {
    ThreadId nobody = 0;
    return reasonThread.compare_exchange_strong(nobody, currentThreadId(), std::memory_order_acq_rel);
}

// "std::out_of_range: vector::_M_range_check: ...", cut to fit.
void describeException(std::exception_ptr exception) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* mangled = type != nullptr ? type->name() : "an unknown type";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const char* name = status == 0 && demangled != nullptr ? demangled : mangled;
    const char* what = nullptr;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& thrown) {
        what = thrown.what();
    } catch (...) {
    }
    if (what != nullptr) {
        std::snprintf(reasonDetail.data(), reasonDetail.size(), "%s: %s", name, what);
    } else {
        std::snprintf(reasonDetail.data(), reasonDetail.size(), "%s", name);
    }
    std::free(demangled);
}

[[noreturn]] void onTerminate() {
    if (claimReason()) {
        if (const std::exception_ptr exception = std::current_exception()) {
            reasonSource = CrashSource::uncaughtException;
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

void keepCrashReasonInFlight(CrashSource source, std::uint32_t code) {
    if (!claimReason()) return;
    reasonSource = source;
    reasonCode = code;
}

CrashReasonInFlight takeCrashReasonInFlight() {
    if (reasonThread.load(std::memory_order_acquire) != currentThreadId()) return {CrashSource::signal, 0, ""};
    return {reasonSource, reasonCode, reasonDetail.data()};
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
