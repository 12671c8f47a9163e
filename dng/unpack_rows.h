// The vector unpacking of tile rows (unpack_rows_avx2.cpp). Each function unpacks a prefix of
// the row's `pairs` sample pairs, never reading past the row's packed bytes, and returns how
// many pairs it did.
#pragma once

#include <cstdint>

namespace tamzel::unpack_detail {

uint32_t unpackRow12Avx2(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd);
// pairs is even (14-bit tile widths are multiples of 4).
uint32_t unpackRow14Avx2(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd);
uint32_t unpackRow16Avx2(const uint8_t* p, uint32_t pairs, bool littleEndian, uint16_t* even,
                         uint16_t* odd);
// unpack_rows_avx512.cpp: every pair of the row.
uint32_t unpackRow12Avx512(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd);
// pairs is even.
uint32_t unpackRow14Avx512(const uint8_t* p, uint32_t pairs, uint16_t* even, uint16_t* odd);
uint32_t unpackRow16Avx512(const uint8_t* p, uint32_t pairs, bool littleEndian, uint16_t* even,
                           uint16_t* odd);

}  // namespace tamzel::unpack_detail
