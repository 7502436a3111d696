// The second channel: a named page of shared memory in which the platform
// writes one letter to pause, resume or end the client.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qk {

struct ControlBlock {
    std::uint8_t runState;
    std::array<std::uint8_t, 4095> unused;
};
static_assert(sizeof(ControlBlock) == 4096);
static_assert(offsetof(ControlBlock, runState) == 0);

inline constexpr std::size_t controlBlockBytes = sizeof(ControlBlock);

// Upper case only: any other value, 's', 'r' and 'e' included, asks for nothing.
inline constexpr std::uint8_t pauseLetter = 'S';
inline constexpr std::uint8_t resumeLetter = 'R';
inline constexpr std::uint8_t endLetter = 'E';

// The other process writes the letter at any time, so each side reads and
// writes it in the shared page itself, never in a copy the compiler kept:
// released by the platform, acquired by the client.
inline std::uint8_t readLetter(ControlBlock& block) {
    return std::atomic_ref<std::uint8_t>{block.runState}.load(std::memory_order_acquire);
}
inline void writeLetter(ControlBlock& block, std::uint8_t letter) {
    std::atomic_ref<std::uint8_t>{block.runState}.store(letter, std::memory_order_release);
}

}  // namespace qk
