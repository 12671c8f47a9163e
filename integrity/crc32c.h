// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the one checksum of the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamzel {

// Set once before main() from the CPU probe (SSE4.2); only read afterwards.
extern bool Crc32cUseHardware;

// Checksum of everything checksummed so far (`previous`, 0 to start) followed by `data`.
// Pure and thread-safe; any alignment; length 0 returns `previous`.
uint32_t Crc32c(uint32_t previous, const void* data, uint64_t length);

// The checksum of A followed by B from Crc32c(0, A) (`first`), Crc32c(0, B) (`second`) and B's
// length, without reading either: Crc32c(first, B) == Crc32cCombine(first, second, |B|).
uint32_t Crc32cCombine(uint32_t first, uint32_t second, uint64_t secondLength);

// The two implementations, for tests and benchmarks. The hardware one may only be called
// when Crc32cUseHardware is true.
uint32_t Crc32cSoftware(uint32_t previous, const void* data, uint64_t length);
uint32_t Crc32cHardware(uint32_t previous, const void* data, uint64_t length);

// True when the build found Intel's ISA-L; Crc32c then calls Crc32cIsal, which measured 2.5 times
// as fast as Crc32cHardware on 1 MiB buffers (scripts/bench). Without ISA-L, Crc32cIsal is Crc32c's
// own choice of the two above.
extern const bool Crc32cHaveIsal;
uint32_t Crc32cIsal(uint32_t previous, const void* data, uint64_t length);

}  // namespace tamzel
