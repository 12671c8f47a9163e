// The checksum of two pieces joined, from the pieces' own checksums: appending n bytes to a
// message multiplies its register by x^(8n) modulo the polynomial, so the first piece's checksum
// is carried past the second piece by that product, without reading a byte of it. Registers
// are reflected: bit 31 stands for x^0.
#include <array>

#include "integrity/crc32c.h"

namespace tamzel {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// a * b modulo the polynomial.
constexpr uint32_t multiplyModulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t term = 1u << 31; term != 0; term >>= 1) {
    if ((a & term) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, k = 0..63: each the square of the one before.
constexpr std::array<uint32_t, 64> powersOfX() {
  std::array<uint32_t, 64> powers{};
  powers[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < powers.size(); ++k) {
    powers[k] = multiplyModulo(powers[k - 1], powers[k - 1]);
  }
  return powers;
}

constexpr std::array<uint32_t, 64> kPowers = powersOfX();

}  // namespace

uint32_t Crc32cCombine(uint32_t first, uint32_t second, uint64_t secondLength) {
  // x^(8 * secondLength): the bits of the byte count from 2^3 on.
  uint32_t shift = 1u << 31;  // x^0
  for (std::size_t k = 3; secondLength != 0 && k < kPowers.size(); ++k, secondLength >>= 1) {
    if ((secondLength & 1) != 0) shift = multiplyModulo(kPowers[k], shift);
  }
  return multiplyModulo(shift, first) ^ second;
}

}  // namespace tamzel
