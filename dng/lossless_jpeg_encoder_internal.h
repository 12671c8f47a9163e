// What the tile encoder's reference path (lossless_jpeg_encoder.cpp) and its per-CPU fast paths
// (lossless_jpeg_encoder_paths.inc, compiled once per instruction set) share: the histogram to
// code lengths step, the marker segments, and the bit writer that codes a scan row by row.
// Both paths write a tile with finishTile, so they can differ only in how the histograms and a
// row's differences are found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dng/dng.h"

namespace tamzel::encoder_detail {

constexpr int kSymbols = 18;  // categories 0..16 plus the reserved symbol 17
constexpr int kReserved = 17;
constexpr int kPredictors[3] = {1, 4, 5};

// Counts a row's (or a batch's) categories, still in the first-level cache, into four histograms,
// so runs of one category do not serialise on a single counter.
inline void countRow(const uint8_t* categories, uint32_t n, uint32_t (*histograms)[kSymbols]) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++histograms[0][categories[i]];
    ++histograms[1][categories[i + 1]];
    ++histograms[2][categories[i + 2]];
    ++histograms[3][categories[i + 3]];
  }
  for (; i < n; ++i) ++histograms[0][categories[i]];
}

// Code lengths and the size estimate from an 18-entry histogram; entry 17 (the reserved
// symbol) is set to 1 here, whatever the caller left in it. `quickly` finds the same lengths
// with less work (the fast paths); without it they come from the reference path's plain loops.
ComponentAnalysis analysisFromHistogram(uint32_t histogram[kSymbols], bool quickly = false);

// The cheapest predictor (index into kPredictors) of `tried` by the two planes' estimates.
inline int choosePredictor(const ComponentAnalysis (&analyses)[2][3], int tried) {
  int chosen = 0;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (int k = 0; k < tried; ++k) {
    const uint64_t sum = uint64_t{analyses[0][k].estimate} + analyses[1][k].estimate;
    if (sum < best) {
      best = sum;
      chosen = k;
    }
  }
  return chosen;
}

// SOI, SOF3, both DHT segments and SOS at `p`; the caller has proven the room (headerSize).
uint8_t* writeTileHeader(uint8_t* p, uint32_t bitsPerSample, uint32_t rows, uint32_t columns,
                         const HuffmanTable (&tables)[2], int predictor);

inline std::size_t tileHeaderSize(const HuffmanTable (&tables)[2]) {
  return 72 + tables[0].valueCount + tables[1].valueCount;
}

// Per symbol of one component: the code already shifted left past the symbol's additional
// bits, the total bit count, and the mask selecting the additional bits of a difference; one
// lookup gives everything a sample needs.
struct SymbolCode {
  uint32_t shiftedCode = 0;
  uint32_t bitCount = 0;
  uint32_t extraMask = 0;
};

struct ComponentCoder {
  SymbolCode symbols[17];
  uint32_t maxBits = 0;  // the longest code plus additional bits of any symbol in the table
};

inline ComponentCoder makeCoder(const HuffmanTable& table) {
  ComponentCoder coder;
  for (uint32_t k = 0; k < table.valueCount; ++k) {
    const uint32_t s = table.values[k];
    const uint32_t extra = s & 15u;  // category 16 carries no additional bits
    SymbolCode& code = coder.symbols[s];
    code.shiftedCode = static_cast<uint32_t>(table.codes[s]) << extra;
    code.bitCount = table.lengths[s] + extra;
    code.extraMask = (1u << extra) - 1u;
    if (code.bitCount > coder.maxBits) coder.maxBits = code.bitCount;
  }
  return coder;
}

// The entropy coder's bit buffer: `bits` pending bits, left-aligned in `acc`. It is emptied of
// whole bytes after every symbol (or pair of symbols), so it never holds more than 7 + 31 bits
// (or 7 + 56 when both components' longest symbols fit in 56 bits).
struct BitBuffer {
  uint64_t acc = 0;
  uint32_t bits = 0;

  void put(uint32_t value, uint32_t count) {
    // count >= 1 for every symbol in a table, so the shift stays below 64.
    acc |= static_cast<uint64_t>(value) << (64u - bits - count);
    bits += count;
  }
};

// Emits the whole bytes of the buffer at p. The caller has proven that p has room for 8 bytes
// plus a stuffed 0x00 per emitted byte. Returns the new write pointer.
inline uint8_t* emitFast(BitBuffer& buffer, uint8_t* p) {
  const uint32_t bytes = buffer.bits >> 3;
  const uint64_t acc = buffer.acc;
  const uint64_t inverted = ~acc;
  // A byte of 0xFF is a zero byte of ~acc; look only at the bytes that leave the buffer.
  const uint64_t leaving = ~(~uint64_t{0} >> (8u * bytes));
  const uint64_t zeroBytes =
      (inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull & leaving;
  if (__builtin_expect(zeroBytes == 0, 1)) {
    const uint64_t big = __builtin_bswap64(acc);
    std::memcpy(p, &big, 8);
    p += bytes;
  } else {
    uint64_t rest = acc;
    for (uint32_t k = 0; k < bytes; ++k) {
      const uint8_t b = static_cast<uint8_t>(rest >> 56);
      *p++ = b;
      if (b == 0xFF) *p++ = 0x00;
      rest <<= 8;
    }
  }
  // bits <= 63, so bytes <= 7 and the shift stays below 64.
  buffer.acc = acc << (8u * bytes);
  buffer.bits -= 8u * bytes;
  return p;
}

// The same, one byte at a time against the end of the room. Returns nullptr when out of room.
inline uint8_t* emitChecked(BitBuffer& buffer, uint8_t* p, const uint8_t* end) {
  while (buffer.bits >= 8) {
    const uint8_t b = static_cast<uint8_t>(buffer.acc >> 56);
    if (p == end) return nullptr;
    *p++ = b;
    if (b == 0xFF) {
      if (p == end) return nullptr;
      *p++ = 0x00;
    }
    buffer.acc <<= 8;
    buffer.bits -= 8;
  }
  return p;
}

inline void putSample(BitBuffer& buffer, const ComponentCoder& coder, uint8_t category,
                      uint16_t difference) {
  const SymbolCode& code = coder.symbols[category];
  buffer.put(code.shiftedCode | (difference & code.extraMask), code.bitCount);
}

// The rows of a tile's scan as the coder reads them: differences (negative ones less one) and
// categories of both planes for one row.
struct ScanRow {
  const uint16_t* differences[2];
  const uint8_t* categories[2];
};

// The scan of a tile row by row from each row's differences and categories: `rowAt(y, chosen)`
// returns row y's coded entries for the chosen predictor (index into kPredictors); rows are asked
// for in order. Leaves the last bits (fewer than 8) in `buffer`; returns the write pointer, or
// nullptr when the room ran out.
template <typename RowAt>
inline uint8_t* writeScanRows(uint32_t columns, uint32_t rows, int chosen,
                              const ComponentCoder (&coders)[2], uint8_t* p, const uint8_t* end,
                              BitBuffer& buffer, RowAt rowAt) {
  // A row is written by the unchecked loop when the room left can take the worst case: every
  // bit of the row's longest codes, every byte stuffed, and the 8-byte stores of the fast
  // emitter reaching past the last byte.
  const uint64_t rowBits = uint64_t{columns} * (coders[0].maxBits + coders[1].maxBits) + 7;
  const std::size_t worstRow = static_cast<std::size_t>(2 * ((rowBits + 7) / 8) + 8);
  // With at most 7 bits left over, a pair of symbols fits the 64-bit buffer when their
  // longest codes plus additional bits come to 56 or fewer; then one emptying serves both.
  const bool pairsFit = coders[0].maxBits + coders[1].maxBits <= 56;
  for (uint32_t y = 0; y < rows; ++y) {
    const ScanRow row = rowAt(y, chosen);
    const uint16_t* const d0 = row.differences[0];
    const uint16_t* const d1 = row.differences[1];
    const uint8_t* const c0 = row.categories[0];
    const uint8_t* const c1 = row.categories[1];
    if (pairsFit && static_cast<std::size_t>(end - p) >= worstRow) {
      for (uint32_t i = 0; i < columns; ++i) {
        putSample(buffer, coders[0], c0[i], d0[i]);
        putSample(buffer, coders[1], c1[i], d1[i]);
        p = emitFast(buffer, p);
      }
    } else if (static_cast<std::size_t>(end - p) >= worstRow) {
      for (uint32_t i = 0; i < columns; ++i) {
        putSample(buffer, coders[0], c0[i], d0[i]);
        p = emitFast(buffer, p);
        putSample(buffer, coders[1], c1[i], d1[i]);
        p = emitFast(buffer, p);
      }
    } else {
      for (uint32_t i = 0; i < columns; ++i) {
        putSample(buffer, coders[0], c0[i], d0[i]);
        p = emitChecked(buffer, p, end);
        if (p == nullptr) return nullptr;
        putSample(buffer, coders[1], c1[i], d1[i]);
        p = emitChecked(buffer, p, end);
        if (p == nullptr) return nullptr;
      }
    }
  }
  return p;
}

// How far past the last byte written a scan writer may store (its stores of whole vectors).
constexpr std::size_t kStorePastEnd = 64;

// Everything after the analysis: predictor choice, the category-16 refusal, Huffman tables,
// marker segments, the scan and EOI. `writeScan(chosen, coders, p, end, buffer)` writes the
// scan's whole bytes at p as writeScanRows does, leaving the last bits in `buffer`, and returns
// the write pointer or nullptr when out of room. Returns the stream length or 0, as encodeTile
// does.
template <typename WriteScan>
inline std::size_t finishTile(EncoderScratch& scratch, uint32_t bitsPerSample, uint32_t columns,
                              uint32_t rows, const ComponentAnalysis (&analyses)[2][3], int tried,
                              uint8_t* out, std::size_t capacity, std::size_t position,
                              WriteScan writeScan) {
  const int chosen = choosePredictor(analyses, tried);
  if (scratch.refuseCategory16 &&
      (analyses[0][chosen].codeLengths[16] != 0 || analyses[1][chosen].codeLengths[16] != 0)) {
    scratch.refusedCategory16 = true;
    return 0;
  }
  const HuffmanTable tables[2] = {buildHuffmanTable(analyses[0][chosen].codeLengths),
                                  buildHuffmanTable(analyses[1][chosen].codeLengths)};

  uint8_t* const start = out + position;
  const uint8_t* const end = out + capacity;
  if (capacity - position < tileHeaderSize(tables)) return 0;
  uint8_t* p = writeTileHeader(start, bitsPerSample, rows, columns, tables, kPredictors[chosen]);

  const ComponentCoder coders[2] = {makeCoder(tables[0]), makeCoder(tables[1])};
  BitBuffer buffer;
  p = writeScan(chosen, coders, p, end, buffer);
  if (p == nullptr) return 0;
  if (buffer.bits > 0) {
    // Complete the last byte with 1 bits.
    buffer.acc |= ~uint64_t{0} >> buffer.bits;
    buffer.bits = 8;
    p = emitChecked(buffer, p, end);
    if (p == nullptr) return 0;
  }

  // EOI and the pad byte.
  const std::size_t length = static_cast<std::size_t>(p - start) + 2;
  const std::size_t total = length + (length & 1);
  if (static_cast<std::size_t>(end - p) < total - (length - 2)) return 0;
  p[0] = 0xFF;
  p[1] = 0xD9;
  if (length & 1) p[2] = 0x00;
  // The paths' stores past their last byte (up to kStorePastEnd bytes) leave different bytes
  // there; zeros in their place make every path's bytes after the stream the same too.
  uint8_t* const after = start + total;
  std::memset(after, 0,
              std::min<std::size_t>(kStorePastEnd, static_cast<std::size_t>(end - after)));
  return total;
}

// The checks every path makes before it touches the scratch: bit depth, plane shape, scratch
// room and the output position. False means encodeTile returns 0.
inline bool tileAcceptable(const EncoderScratch& scratch, uint32_t bitsPerSample,
                           const TileLayout& layout, std::size_t capacity, std::size_t position) {
  const uint32_t columns = layout.tileWidth / 2;
  const uint32_t rows = layout.tileLength;
  if (bitsPerSample < 2 || bitsPerSample > 16) return false;
  if (layout.tileWidth % 2 != 0) return false;  // both planes must be equally wide
  if (columns == 0 || rows == 0 || columns > 0xFFFF || rows > 0xFFFF) return false;
  if (uint64_t{columns} * rows > scratch.capacity) return false;
  if (position > capacity) return false;
  return true;
}

// The fast paths, one per instruction set (each defined in its own file compiled for it).
std::size_t encodeTileScalar(EncoderScratch& scratch, uint32_t bitsPerSample,
                             const TileLayout& layout, uint8_t* out, std::size_t capacity,
                             std::size_t position);
std::size_t encodeTileAvx2(EncoderScratch& scratch, uint32_t bitsPerSample,
                           const TileLayout& layout, uint8_t* out, std::size_t capacity,
                           std::size_t position);
std::size_t encodeTileAvx512(EncoderScratch& scratch, uint32_t bitsPerSample,
                             const TileLayout& layout, uint8_t* out, std::size_t capacity,
                             std::size_t position);

}  // namespace tamzel::encoder_detail
