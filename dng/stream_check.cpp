// The stream check's scalar path and the choice of path. The scalar path is the plain statement
// of the check; the AVX-512 one (stream_check_avx512.cpp) computes the same thing 32 samples at
// a time, the AVX2 one (stream_check_avx2.cpp) 16.
#include "dng/stream_check.h"

#include <algorithm>
#include <cstring>

namespace tamzel {

namespace {

// A tile row of `count` samples (count even; 10- and 14-bit counts a multiple of 4) from its
// packed bytes, reading no byte beyond them.
void unpackRow(const uint8_t* p, uint32_t count, uint32_t bits, bool littleEndian, uint32_t* out) {
  switch (bits) {
    case 8:
      for (uint32_t j = 0; j < count; ++j) out[j] = p[j];
      return;
    case 16:
      for (uint32_t j = 0; j < count; ++j) {
        out[j] = littleEndian ? (p[2 * j] | p[2 * j + 1] << 8) : (p[2 * j] << 8 | p[2 * j + 1]);
      }
      return;
    default: {
      // Most significant bit first: sample j starts at bit j * bits and lies in the three bytes
      // from there (two at the row's end).
      const uint64_t rowBytes = uint64_t{count} * bits / 8;
      const uint32_t mask = (1u << bits) - 1;
      for (uint32_t j = 0; j < count; ++j) {
        const uint64_t at = uint64_t{j} * bits;
        const uint64_t byte = at >> 3;
        const uint32_t third = byte + 2 < rowBytes ? p[byte + 2] : 0;
        const uint32_t window = uint32_t{p[byte]} << 16 | uint32_t{p[byte + 1]} << 8 | third;
        out[j] = window >> (24 - (at & 7) - bits) & mask;
      }
      return;
    }
  }
}

using stream_check_detail::bigEndian64;

bool holdsSamplesScalar(const ScanCodes& codes, const TileSource& source, uint32_t* rowA,
                        uint32_t* rowB) {
  const uint32_t width = codes.width * 2;
  const uint64_t limit = 8 * uint64_t{codes.length};
  const int32_t initial = int32_t{1} << (codes.precision - 1);
  uint64_t pos = 0;
  for (uint32_t y = 0; y < codes.height; ++y) {
    // A row starts inside the data; the padding holds whatever the row reads beyond it.
    if (pos > limit) return false;
    uint32_t* const row = (y & 1) != 0 ? rowB : rowA;
    const uint32_t* const up = (y & 1) != 0 ? rowA : rowB;
    if (y < source.rows) {
      unpackRow(source.first + y * source.stride, width, source.bits, source.littleEndian, row);
    } else {
      std::fill(row, row + width, 0u);
    }
    for (uint32_t i = 0; i < width; ++i) {
      const uint32_t c = i & 1;
      int32_t predicted;
      if (i < 2) {
        predicted = y == 0 ? initial : static_cast<int32_t>(up[i]);
      } else if (y == 0) {
        predicted = static_cast<int32_t>(row[i - 2]);
      } else {
        predicted =
            losslessPrediction(codes.predictor, static_cast<int32_t>(row[i - 2]),
                               static_cast<int32_t>(up[i]), static_cast<int32_t>(up[i - 2]));
      }
      // The difference modulo 2^16, as a decoder adds it: -32767..32768 (32768 is category 16).
      const int32_t difference =
          static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(row[i]) - predicted));
      const uint32_t magnitude = static_cast<uint32_t>(difference < 0 ? -difference : difference);
      const uint32_t category = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
      const uint32_t count = codes.bitCount[c][category];
      if (count == 0) return false;
      const uint32_t extraBits = category & 15;
      const uint32_t extra =
          static_cast<uint32_t>(difference + (difference >> 31)) & ((1u << extraBits) - 1);
      const uint32_t expected = codes.shiftedCode[c][category] | extra;
      const uint64_t window = bigEndian64(codes.bytes + (pos >> 3)) << (pos & 7);
      if (static_cast<uint32_t>(window >> (64 - count)) != expected) return false;
      pos += count;
    }
  }
  return pos <= limit;
}

bool pathSupported(StreamCheckPath path) {
  switch (path) {
    case StreamCheckPath::Decode:
    case StreamCheckPath::Scalar:
      return true;
    case StreamCheckPath::Avx512:
#if defined(__x86_64__)
      __builtin_cpu_init();  // may run before the run-time library's own initialisation
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd") &&
             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
             __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
    case StreamCheckPath::Avx2:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

StreamCheckPath activePath = defaultStreamCheckPath();

}  // namespace

bool streamCheckPathSupported(StreamCheckPath path) {
  return pathSupported(path);
}

StreamCheckPath defaultStreamCheckPath() {
  // The AVX2 comparison measured 2.5 times as fast as decoding (scripts/bench, 12-bit frames),
  // the scalar one slower than decoding two tiles side by side: without either vector path the
  // self-check decodes.
  if (pathSupported(StreamCheckPath::Avx512)) return StreamCheckPath::Avx512;
  if (pathSupported(StreamCheckPath::Avx2)) return StreamCheckPath::Avx2;
  return StreamCheckPath::Decode;
}

StreamCheckPath streamCheckPath() {
  return activePath;
}

const char* streamCheckPathName(StreamCheckPath path) {
  switch (path) {
    case StreamCheckPath::Decode:
      return "decode";
    case StreamCheckPath::Scalar:
      return "scalar";
    case StreamCheckPath::Avx512:
      return "avx512";
    case StreamCheckPath::Avx2:
      return "avx2";
  }
  return "?";
}

bool setStreamCheckPathForTesting(StreamCheckPath path) {
  if (!pathSupported(path)) return false;
  activePath = path;
  return true;
}

bool streamHoldsSamples(StreamCheckPath path, const ScanCodes& codes, const TileSource& source,
                        std::vector<uint32_t>& rows) {
  const uint32_t width = codes.width * 2;
  // Two rows, each with room for whole vectors of sixteen even and sixteen odd samples.
  const std::size_t planeRoom = (std::size_t{codes.width} + 15) / 16 * 16;
  const std::size_t rowRoom = 2 * planeRoom;
  if (rowRoom < width) return false;
  if (rows.size() < 2 * rowRoom) rows.resize(2 * rowRoom);
  uint32_t* const rowA = rows.data();
  uint32_t* const rowB = rowA + rowRoom;
  // Bit positions are held in 32 bits by the vector path.
  if (codes.length >= (std::size_t{1} << 28)) return false;
  if (path == StreamCheckPath::Avx512 && pathSupported(path)) {
    return stream_check_detail::holdsSamplesAvx512(codes, source, rowA, rowB,
                                                   static_cast<uint32_t>(planeRoom));
  }
  if (path == StreamCheckPath::Avx2 && pathSupported(path)) {
    return stream_check_detail::holdsSamplesAvx2(codes, source, rowA, rowB,
                                                 static_cast<uint32_t>(planeRoom));
  }
  return holdsSamplesScalar(codes, source, rowA, rowB);
}

}  // namespace tamzel
