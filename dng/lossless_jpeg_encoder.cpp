// Lossless JPEG (T.81 process 14, SOF3) encoding of one tile held as two half-width planes.
//
// Per tile: three predictors are tried on both planes, each costed from its category
// histogram and Huffman code lengths alone; only the cheapest predictor's scan is written. In
// the widest-compatibility mode only predictor 1 is tried and written.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dng/dng.h"
#include "dng/encoder_paths.h"
#include "dng/lossless_jpeg_encoder_internal.h"

namespace tamzel {

namespace {

using encoder_detail::countRow;
using encoder_detail::kReserved;
using encoder_detail::kSymbols;

// The category of a signed difference: 0 for 0, otherwise the bit length of |d| (1..16).
inline uint32_t categoryOf(int32_t d) {
  const int32_t sign = d >> 31;
  const uint32_t magnitude = static_cast<uint32_t>((d ^ sign) - sign);
  // 2m+1 is never 0, and its bit length is one more than that of m.
  return 31u - static_cast<uint32_t>(__builtin_clz(magnitude * 2u + 1u));
}

// The same from |d| without a bit scan, in a form the compiler turns into vector code: a
// magnitude m > 0 converted to float has the exponent field bitLength(m) + 126; 0 has 0.
inline uint32_t categoryOfMagnitude(uint32_t magnitude) {
  const float f = static_cast<float>(static_cast<int32_t>(magnitude));
  uint32_t fields;
  std::memcpy(&fields, &f, sizeof fields);
  const int32_t e = static_cast<int32_t>(fields >> 23) - 126;
  return static_cast<uint32_t>(e & ~(e >> 31));
}

// Differences are (x - prediction) modulo 2^16, read as a signed 16-bit number; a negative one
// is stored less one so its low SSSS bits are the additional bits to write.
inline void codeEntry(uint32_t x, int32_t prediction, uint16_t* differences, uint8_t* categories,
                      uint32_t index) {
  const int32_t d =
      static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(x) - prediction));
  differences[index] = static_cast<uint16_t>(d + (d >> 31));
  categories[index] = static_cast<uint8_t>(categoryOf(d));
}

// Entries first..columns-1 of one row, with the predictor as a functor over (Ra, Rb, Rc). No
// branch and no histogram here, so the loop vectorises; counting follows per row.
template <typename Predict>
inline void predictRow(const uint16_t* __restrict current, const uint16_t* __restrict above,
                       uint32_t first, uint32_t columns, uint16_t* __restrict differences,
                       uint8_t* __restrict categories, Predict predict) {
  for (uint32_t i = first; i < columns; ++i) {
    const int32_t prediction = predict(current[i - 1], above[i], above[i - 1]);
    const int32_t d =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(current[i]) - prediction));
    const int32_t sign = d >> 31;
    differences[i] = static_cast<uint16_t>(d + sign);
    categories[i] =
        static_cast<uint8_t>(categoryOfMagnitude(static_cast<uint32_t>((d ^ sign) - sign)));
  }
}

// One step of the code length search: v2's tree joins v1's (its frequency added, its chain
// appended), and every symbol in either gets one bit longer.
inline void mergeTrees(uint64_t (&frequency)[kSymbols], int (&next)[kSymbols],
                       uint8_t lengths[kSymbols], int v1, int v2) {
  frequency[v1] += frequency[v2];
  frequency[v2] = 0;
  int s = v1;
  for (;;) {
    ++lengths[s];
    if (next[s] < 0) break;
    s = next[s];
  }
  next[s] = v2;
  for (s = v2; s >= 0; s = next[s]) ++lengths[s];
}

// Huffman code lengths by T.81 Annex K.2 (Figure K.1) from an 18-entry histogram whose entry
// 17 is the reserved symbol. Among equal frequencies the highest-numbered symbol is taken.
void codeLengthsFromHistogram(const uint32_t histogram[kSymbols], uint8_t lengths[kSymbols]) {
  uint64_t frequency[kSymbols];
  int next[kSymbols];
  for (int s = 0; s < kSymbols; ++s) {
    frequency[s] = histogram[s];
    next[s] = -1;
    lengths[s] = 0;
  }
  for (;;) {
    int v1 = -1;
    for (int s = 0; s < kSymbols; ++s) {
      if (frequency[s] != 0 && (v1 < 0 || frequency[s] <= frequency[v1])) v1 = s;
    }
    int v2 = -1;
    for (int s = 0; s < kSymbols; ++s) {
      if (s != v1 && frequency[s] != 0 && (v2 < 0 || frequency[s] <= frequency[v2])) v2 = s;
    }
    if (v1 < 0 || v2 < 0) break;
    mergeTrees(frequency, next, lengths, v1, v2);
  }
}

// The same lengths for the fast paths, found with less work: the symbols still in play kept in
// a list in symbol order, both least frequent ones (each the highest symbol among equals, as
// above) found in one pass over it, and the one merged away dropped from it.
void codeLengthsQuickly(const uint32_t histogram[kSymbols], uint8_t lengths[kSymbols]) {
  uint64_t frequency[kSymbols];
  int next[kSymbols];
  int live[kSymbols];
  int count = 0;
  for (int s = 0; s < kSymbols; ++s) {
    frequency[s] = histogram[s];
    next[s] = -1;
    lengths[s] = 0;
    if (histogram[s] != 0) live[count++] = s;
  }
  while (count >= 2) {
    // first: the least frequent, later symbols winning ties; second: the same among the rest.
    int first = -1;
    int second = -1;
    for (int j = 0; j < count; ++j) {
      const uint64_t f = frequency[live[j]];
      if (first < 0 || f <= frequency[live[first]]) {
        second = first;
        first = j;
      } else if (second < 0 || f <= frequency[live[second]]) {
        second = j;
      }
    }
    const int v1 = live[first];
    const int v2 = live[second];
    mergeTrees(frequency, next, lengths, v1, v2);
    for (int j = second; j + 1 < count; ++j) live[j] = live[j + 1];
    --count;
  }
}

inline void putBig16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ComponentAnalysis analyseComponent(const uint16_t* plane, uint32_t columns, uint32_t rows,
                                   int predictor, uint32_t initialPrediction, uint16_t* differences,
                                   uint8_t* categories) {
  uint32_t histograms[4][kSymbols] = {};
  if (columns != 0 && rows != 0) {
    // Row 0: the first entry against the initial prediction, the others against Ra.
    codeEntry(plane[0], static_cast<int32_t>(initialPrediction), differences, categories, 0);
    predictRow(plane, plane, 1, columns, differences, categories,
               [](int32_t a, int32_t, int32_t) { return a; });
    countRow(categories, columns, histograms);
    for (uint32_t y = 1; y < rows; ++y) {
      const std::size_t row = std::size_t{y} * columns;
      const uint16_t* current = plane + row;
      const uint16_t* above = current - columns;
      uint16_t* rowDifferences = differences + row;
      uint8_t* rowCategories = categories + row;
      // Column 0 against Rb.
      codeEntry(current[0], above[0], rowDifferences, rowCategories, 0);
      switch (predictor) {
        case 4:
          predictRow(current, above, 1, columns, rowDifferences, rowCategories,
                     [](int32_t a, int32_t b, int32_t c) { return a + b - c; });
          break;
        case 5:
          predictRow(current, above, 1, columns, rowDifferences, rowCategories,
                     [](int32_t a, int32_t b, int32_t c) { return a + ((b - c) >> 1); });
          break;
        default:
          predictRow(current, above, 1, columns, rowDifferences, rowCategories,
                     [](int32_t a, int32_t, int32_t) { return a; });
          break;
      }
      countRow(rowCategories, columns, histograms);
    }
  }

  uint32_t histogram[kSymbols];
  for (int s = 0; s < kSymbols; ++s) {
    histogram[s] = histograms[0][s] + histograms[1][s] + histograms[2][s] + histograms[3][s];
  }
  return encoder_detail::analysisFromHistogram(histogram);
}

namespace encoder_detail {

ComponentAnalysis analysisFromHistogram(uint32_t histogram[kSymbols], bool quickly) {
  histogram[kReserved] = 1;
  ComponentAnalysis analysis;
  if (quickly) {
    codeLengthsQuickly(histogram, analysis.codeLengths);
  } else {
    codeLengthsFromHistogram(histogram, analysis.codeLengths);
  }
  uint64_t bits = 0;
  for (int s = 0; s <= 16; ++s) {
    bits += uint64_t{histogram[s]} * (uint64_t{analysis.codeLengths[s]} + static_cast<uint64_t>(s));
  }
  const uint64_t bytes = bits / 8;
  analysis.estimate = bytes > std::numeric_limits<uint32_t>::max()
                          ? std::numeric_limits<uint32_t>::max()
                          : static_cast<uint32_t>(bytes);
  return analysis;
}

uint8_t* writeTileHeader(uint8_t* p, uint32_t bitsPerSample, uint32_t rows, uint32_t columns,
                         const HuffmanTable (&tables)[2], int predictor) {
  static constexpr uint8_t kSoiSof[] = {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0E};
  std::memcpy(p, kSoiSof, sizeof kSoiSof);
  p[6] = static_cast<uint8_t>(bitsPerSample);
  putBig16(p + 7, rows);
  putBig16(p + 9, columns);
  static constexpr uint8_t kComponents[] = {0x02, 0x00, 0x11, 0x00, 0x01, 0x11, 0x00};
  std::memcpy(p + 11, kComponents, sizeof kComponents);
  p += 18;
  for (int t = 0; t < 2; ++t) {
    const uint32_t count = tables[t].valueCount;
    p[0] = 0xFF;
    p[1] = 0xC4;
    putBig16(p + 2, 19 + count);
    p[4] = static_cast<uint8_t>(t);
    std::memcpy(p + 5, tables[t].bits, 16);
    std::memcpy(p + 21, tables[t].values, count);
    p += 21 + count;
  }
  static constexpr uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x01, 0x10};
  std::memcpy(p, kSos, sizeof kSos);
  p[9] = static_cast<uint8_t>(predictor);
  p[10] = 0x00;
  p[11] = 0x00;
  return p + 12;
}

}  // namespace encoder_detail

HuffmanTable buildHuffmanTable(const uint8_t codeLengths[18]) {
  // Counts per length; a length may be anything up to 255 on paper, 17 in practice.
  int count[257] = {};
  int longest = 0;
  for (int s = 0; s < kSymbols; ++s) {
    if (codeLengths[s] != 0) {
      ++count[codeLengths[s]];
      longest = std::max(longest, static_cast<int>(codeLengths[s]));
    }
  }

  // Figure K.3: move codes from lengths above 16 up the tree, two at a time.
  for (int i = longest; i > 16; --i) {
    while (count[i] > 0) {
      int j = i - 2;
      while (j > 0 && count[j] == 0) --j;
      if (j == 0 || count[i] < 2) {
        // Not the lengths of a complete code; keep whatever is left at length 16.
        count[16] += count[i];
        count[i] = 0;
        break;
      }
      count[i] -= 2;
      count[i - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  }
  // The reserved symbol's code, the last one of the longest length, is dropped.
  for (int i = 16; i > 0; --i) {
    if (count[i] > 0) {
      --count[i];
      break;
    }
  }

  HuffmanTable table;
  for (int i = 1; i <= 16; ++i) table.bits[i - 1] = static_cast<uint8_t>(count[i]);

  uint32_t n = 0;
  for (int length = 1; length <= longest; ++length) {
    for (int s = 0; s <= 16; ++s) {
      if (codeLengths[s] == length) table.values[n++] = static_cast<uint8_t>(s);
    }
  }
  // Never more codes than the counts hold (only when the lengths were not a complete code).
  uint32_t slots = 0;
  for (int i = 1; i <= 16; ++i) slots += table.bits[i - 1];
  table.valueCount = std::min(n, slots);

  uint32_t code = 0;
  uint32_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int c = 0; c < table.bits[length - 1] && k < table.valueCount; ++c, ++k) {
      table.codes[table.values[k]] = static_cast<uint16_t>(code);
      table.lengths[table.values[k]] = static_cast<uint8_t>(length);
      ++code;
    }
    code <<= 1;
  }
  return table;
}

namespace {

// The reference path: every predictor's difference and category planes stored whole, then the
// chosen one's coded. The fast paths must write exactly its bytes.
std::size_t encodeTileReference(EncoderScratch& scratch, uint32_t bitsPerSample,
                                const TileLayout& layout, uint8_t* out, std::size_t capacity,
                                std::size_t position) {
  if (!encoder_detail::tileAcceptable(scratch, bitsPerSample, layout, capacity, position)) return 0;
  const uint32_t columns = layout.tileWidth / 2;
  const uint32_t rows = layout.tileLength;
  const uint32_t initialPrediction = 1u << (bitsPerSample - 1);
  const int tried = scratch.predictorOneOnly ? 1 : 3;
  ComponentAnalysis analyses[2][3];
  for (int k = 0; k < tried; ++k) {
    for (int p = 0; p < 2; ++p) {
      analyses[p][k] =
          analyseComponent(scratch.samples[p], columns, rows, encoder_detail::kPredictors[k],
                           initialPrediction, scratch.differences[p][k], scratch.categories[p][k]);
    }
  }
  const auto rowAt = [&scratch, columns](uint32_t y, int chosen) {
    const std::size_t row = std::size_t{y} * columns;
    return encoder_detail::ScanRow{
        {scratch.differences[0][chosen] + row, scratch.differences[1][chosen] + row},
        {scratch.categories[0][chosen] + row, scratch.categories[1][chosen] + row}};
  };
  return encoder_detail::finishTile(
      scratch, bitsPerSample, columns, rows, analyses, tried, out, capacity, position,
      [&](int chosen, const encoder_detail::ComponentCoder(&coders)[2], uint8_t* p,
          const uint8_t* end, encoder_detail::BitBuffer& buffer) {
        return encoder_detail::writeScanRows(columns, rows, chosen, coders, p, end, buffer, rowAt);
      });
}

using EncodeFunction = std::size_t (*)(EncoderScratch&, uint32_t, const TileLayout&, uint8_t*,
                                       std::size_t, std::size_t);

EncodeFunction functionFor(EncoderPath path) {
  switch (path) {
    case EncoderPath::Reference:
      return encodeTileReference;
    case EncoderPath::Avx2:
      return encoder_detail::encodeTileAvx2;
    case EncoderPath::Avx512:
      return encoder_detail::encodeTileAvx512;
    default:
      return encoder_detail::encodeTileScalar;
  }
}

// Both set before main() and afterwards only by tests while no encoding runs.
EncoderPath activePath = EncoderPath::Scalar;
EncodeFunction activeEncode = encoder_detail::encodeTileScalar;

[[maybe_unused]] const bool kChosen = [] {
  activePath = defaultEncoderPath();
  activeEncode = functionFor(activePath);
  return true;
}();

}  // namespace

bool encoderPathSupported(EncoderPath path) {
#if defined(__x86_64__)
  __builtin_cpu_init();  // may run before the run-time library's own initialisation
#endif
  switch (path) {
    case EncoderPath::Reference:
    case EncoderPath::Scalar:
      return true;
    case EncoderPath::Avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
      return false;
#endif
    case EncoderPath::Avx512:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
#else
      return false;
#endif
  }
  return false;
}

EncoderPath defaultEncoderPath() {
  // The AVX-512 path, with its scan by pair words, measured 30-45% faster over a whole frame
  // than the AVX2 one on a processor that has both (scripts/bench), so it comes first.
  if (encoderPathSupported(EncoderPath::Avx512)) return EncoderPath::Avx512;
  if (encoderPathSupported(EncoderPath::Avx2)) return EncoderPath::Avx2;
  return EncoderPath::Scalar;
}

EncoderPath encoderPath() {
  return activePath;
}

const char* encoderPathName(EncoderPath path) {
  switch (path) {
    case EncoderPath::Reference:
      return "reference";
    case EncoderPath::Scalar:
      return "scalar";
    case EncoderPath::Avx2:
      return "avx2";
    case EncoderPath::Avx512:
      return "avx512";
  }
  return "?";
}

bool setEncoderPathForTesting(EncoderPath path) {
  if (!encoderPathSupported(path)) return false;
  activePath = path;
  activeEncode = functionFor(path);
  return true;
}

std::size_t encodeTile(EncoderScratch& scratch, uint32_t bitsPerSample, const TileLayout& layout,
                       uint8_t* out, std::size_t capacity, std::size_t position) {
  return activeEncode(scratch, bitsPerSample, layout, out, capacity, position);
}

}  // namespace tamzel
