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

// The client reads the letter at any time, so the platform writes it in the
// shared page itself, never in a copy the compiler kept: released here, and
// acquired by the client's read of the block (os::readBlockByte).
inline void writeLetter(ControlBlock& block, std::uint8_t letter) {
    std::atomic_ref<std::uint8_t>{block.runState}.store(letter, std::memory_order_release);
}

}  // namespace qk
