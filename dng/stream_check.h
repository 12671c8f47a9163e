// The fast way of the self-check: instead of decoding a tile and comparing the samples, the
// samples the tile must hold (the input's) give the bits its entropy-coded data must hold, and
// those are compared where they stand. A prefix code decodes one way only, so a stream whose
// bits are exactly the codes of the input's differences decodes to the input; anything else
// (another code of the same category, a stream a decoder would still read) is not proven here
// and goes to the decoding check, which gives the reason of a real failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "dng/dng.h"

namespace tamzel {

// One tile stream as its own marker segments describe it: a single scan of two components in
// frame order, without restart intervals or point transform, ended by a marker, with the rest
// of the stream up to EOI well formed.
struct ScanCodes {
  uint32_t width = 0;  // samples per line of each component
  uint32_t height = 0;
  uint32_t precision = 0;
  uint32_t predictor = 0;
  // Per component and category (0..16): the category's code shifted left past its additional
  // bits, and the bits of code and additional bits together; 0 bits where the table has no code
  // for the category.
  uint32_t shiftedCode[2][17] = {};
  uint32_t bitCount[2][17] = {};
  // The scan's entropy-coded bytes without their stuffing, followed by zero bytes of padding.
  const uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

// Reads the stream's marker segments and copies its scan's entropy-coded bytes into `clean`
// with `pad` bytes of zeros after them. False when the stream is not of the shape above or is
// malformed in any way the decoder would refuse; safe on any bytes.
// With `vectorUnstuff` (only where the AVX-512 path is supported) the stuffing is removed 64
// bytes at a time, with the same result.
bool readScanCodes(const uint8_t* data, std::size_t size, std::vector<uint8_t>& clean,
                   std::size_t pad, ScanCodes& codes, bool vectorUnstuff = false);

// Where one tile's samples come from: `rows` rows of the input's packed strips (8-, 10-, 12-,
// 14- or 16-bit), the first at `first`, `stride` bytes apart; the tile's rows below them are
// zeros. The caller has proven every row's tile-width samples lie inside the input.
struct TileSource {
  const uint8_t* first = nullptr;
  uint64_t stride = 0;
  uint32_t rows = 0;
  uint32_t bits = 0;
  bool littleEndian = false;  // 16-bit samples only
  // The first row of the tile checked next and its row count (nullptr, 0: none), fetched into
  // the cache ahead while this tile's last rows are checked.
  const uint8_t* next = nullptr;
  uint32_t nextRows = 0;
};

// The most bits the comparison takes one sample's code to have: a category the tables have no
// code for counts this many, more than any code (16 bits) with its additional bits (16).
constexpr uint32_t kMostBitsPerSample = 64;

// Padding `clean` needs behind the bytes for streamHoldsSamples on tiles of this width: a row
// that starts at the end of the data reads as far as its samples' bits take it, and a block
// of stream bytes from there.
inline std::size_t scanCheckPadding(uint32_t tileWidth) {
  return std::size_t{tileWidth} * kMostBitsPerSample / 8 + 192;
}

enum class StreamCheckPath : uint8_t { Decode, Scalar, Avx512, Avx2 };

bool streamCheckPathSupported(StreamCheckPath path);
StreamCheckPath streamCheckPath();
StreamCheckPath defaultStreamCheckPath();
const char* streamCheckPathName(StreamCheckPath path);
// Tests and benchmarks only; false (nothing changed) when the path is not supported here. Set
// it while no check runs. With Decode the self-check decodes every tile.
bool setStreamCheckPathForTesting(StreamCheckPath path);

// True when the scan's bits are exactly the codes of the differences of `source`'s samples
// (tile width codes.width * 2, codes.height rows) and lie inside its data, by `path` (Scalar,
// Avx2 or Avx512, where supported). `rows` is the check's row buffer, kept from tile to tile.
bool streamHoldsSamples(StreamCheckPath path, const ScanCodes& codes, const TileSource& source,
                        std::vector<uint32_t>& rows);

// A sample's prediction from its neighbours to the left (a), above (b) and above left (c) by
// lossless JPEG predictor 1-7, in the decoder's integer arithmetic.
inline int32_t losslessPrediction(uint32_t predictor, int32_t a, int32_t b, int32_t c) {
  switch (predictor) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return c;
    case 4:
      return a + b - c;
    case 5:
      return a + ((b - c) >> 1);
    case 6:
      return b + ((a - c) >> 1);
    default:
      return (a + b) >> 1;
  }
}

namespace stream_check_detail {

// Eight bytes read most significant first.
inline uint64_t bigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return v;
#else
  return __builtin_bswap64(v);
#endif
}

// Rows of a tile are a whole image row apart, too far for the hardware to guess: while a vector
// path checks row y of a tile of `height` rows, it asks for the bytes of the row kRowsAhead
// later, in the tile's last rows for the next tile's first ones. nullptr: no such row.
constexpr uint32_t kRowsAhead = 32;
inline const uint8_t* rowAhead(const TileSource& source, uint32_t y, uint32_t height) {
  if (y + kRowsAhead < source.rows) return source.first + (y + kRowsAhead) * source.stride;
  if (y + kRowsAhead >= height && y + kRowsAhead - height < source.nextRows) {
    return source.next + (y + kRowsAhead - height) * source.stride;
  }
  return nullptr;
}

// A hint only: the addresses lie inside the proven rows.
inline void prefetchRow(const uint8_t* row, uint64_t bytes) {
  if (row == nullptr) return;
  for (uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at, 0, 3);
}

// The lanes set in `lanes` compared one by one, 64 bits of the stream at a time: lane k's
// `bits[k]` bits from bit `at[k]` must be `expected[k]`; a lane counting more than 32 bits has
// no code for its category.
inline bool lanesMatchOneByOne(uint32_t lanes, const uint32_t* at, const uint32_t* bits,
                               const uint32_t* expected, const uint8_t* stream) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const int k = __builtin_ctz(lanes);
    if (bits[k] - 1 >= 32) return false;
    const uint64_t window = bigEndian64(stream + (at[k] >> 3)) << (at[k] & 7);
    if (static_cast<uint32_t>(window >> (64 - bits[k])) != expected[k]) return false;
  }
  return true;
}

// `check(std::integral_constant<int, P>{})` for the scan's predictor P (1 to 7), so that each
// vector path's loop is built once per predictor.
template <typename Check>
inline bool withPredictor(uint8_t predictor, Check check) {
  switch (predictor) {
    case 1:
      return check(std::integral_constant<int, 1>{});
    case 2:
      return check(std::integral_constant<int, 2>{});
    case 3:
      return check(std::integral_constant<int, 3>{});
    case 4:
      return check(std::integral_constant<int, 4>{});
    case 5:
      return check(std::integral_constant<int, 5>{});
    case 6:
      return check(std::integral_constant<int, 6>{});
    default:
      return check(std::integral_constant<int, 7>{});
  }
}

// The entropy-coded bytes from `pos` up to a marker or the end of the data, without their
// stuffing, into `out` (room for size - pos bytes); their count. `atMarker` and `markerAt` as
// the decoder's own copy sets them.
std::size_t unstuffAvx512(const uint8_t* data, std::size_t size, std::size_t pos, uint8_t* out,
                          bool& atMarker, std::size_t& markerAt);
// rowA and rowB each hold a row's even samples, then from `planeRoom` on its odd ones, with
// room for whole vectors of sixteen.
bool holdsSamplesAvx512(const ScanCodes& codes, const TileSource& source, uint32_t* rowA,
                        uint32_t* rowB, uint32_t planeRoom);
// The same eight pairs at a time, with the same row buffers.
bool holdsSamplesAvx2(const ScanCodes& codes, const TileSource& source, uint32_t* rowA,
                      uint32_t* rowB, uint32_t planeRoom);
}  // namespace stream_check_detail

}  // namespace tamzel
