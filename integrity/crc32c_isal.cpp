// CRC-32C through Intel's ISA-L (crc32_iscsi: carry-less multiplication folding with its own
// run-time choice of instructions), where the build found the library. ISA-L's function keeps
// no pre- or post-inversion and takes an int length, so the register is inverted here and long
// buffers go in pieces. Without ISA-L this is the program's own code.

#include <climits>
#include <cstdint>

#include "integrity/crc32c.h"

#if defined(TAMZEL_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace tamzel {

#if defined(TAMZEL_HAVE_ISAL)

const bool Crc32cHaveIsal = true;

uint32_t Crc32cIsal(uint32_t previous, const void* data, uint64_t length) {
  // ISA-L's signature takes a non-const pointer but only reads.
  auto* p = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  uint32_t c = ~previous;
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  while (length != 0) {
    const uint64_t n = length < kPiece ? length : kPiece;
    c = crc32_iscsi(p, static_cast<int>(n), c);
    p += n;
    length -= n;
  }
  return ~c;
}

#else

const bool Crc32cHaveIsal = false;

uint32_t Crc32cIsal(uint32_t previous, const void* data, uint64_t length) {
  return Crc32cUseHardware ? Crc32cHardware(previous, data, length)
                           : Crc32cSoftware(previous, data, length);
}

#endif

}  // namespace tamzel
