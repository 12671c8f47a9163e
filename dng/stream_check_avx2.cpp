// The stream check 16 samples at a time (AVX2), for processors without AVX-512: the even and
// the odd samples of each 16 of a tile row are unpacked from the input's bytes by one byte
// shuffle each, their differences, categories (from the exponent of the magnitude converted to
// floating point, which is exact below 2^24) and expected codes found in lanes, the codes' bit
// positions by one prefix sum over the pairs, and each lane's 32 bits of the stream fetched by
// one gather, then compared. Only called after the processor said it has these instructions.
#include <algorithm>
#include <cstring>

#include "dng/stream_check.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace tamzel::stream_check_detail {

namespace {

// How 16 samples (8 pairs) come out of the packed bytes that hold them: the first eight
// samples' bytes are loaded into the low half of a vector, the last eight's into the high half,
// and a byte shuffle in each half puts each even sample's bytes into a lane of one vector, each
// odd sample's into a lane of another, most significant first; a shift and a mask leave the
// sample's bits.
struct Unpacker {
  __m256i index[2];  // even, odd samples
  __m256i shift[2];
  __m256i mask;
  uint32_t bits;
};

Unpacker makeUnpacker(uint32_t bits, bool littleEndian) {
  alignas(32) uint8_t index[2][32];
  alignas(32) uint32_t shift[2][8] = {};
  std::memset(index, 0x80, sizeof index);  // a shuffle index with the high bit set gives 0
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t m = 0; m < 4; ++m) {
      for (uint32_t odd = 0; odd < 2; ++odd) {
        const uint32_t j = 2 * m + odd;  // the sample within the half's eight
        uint8_t* const lane = index[odd] + 16 * half + 4 * m;
        switch (bits) {
          case 8:
            lane[0] = static_cast<uint8_t>(j);
            break;
          case 16:
            lane[0] = static_cast<uint8_t>(littleEndian ? 2 * j : 2 * j + 1);
            lane[1] = static_cast<uint8_t>(littleEndian ? 2 * j + 1 : 2 * j);
            break;
          default: {
            const uint32_t at = j * bits;
            lane[0] = static_cast<uint8_t>((at >> 3) + 2);
            lane[1] = static_cast<uint8_t>((at >> 3) + 1);
            lane[2] = static_cast<uint8_t>(at >> 3);
            shift[odd][4 * half + m] = 24 - (at & 7) - bits;
            break;
          }
        }
      }
    }
  }
  Unpacker u;
  for (int odd = 0; odd < 2; ++odd) {
    u.index[odd] = _mm256_load_si256(reinterpret_cast<const __m256i*>(index[odd]));
    u.shift[odd] = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift[odd]));
  }
  u.mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
  u.bits = bits;
  return u;
}

template <uint32_t P>
inline __m256i predict(__m256i a, __m256i b, __m256i c) {
  if constexpr (P == 1) return a;
  if constexpr (P == 2) return b;
  if constexpr (P == 3) return c;
  if constexpr (P == 4) return _mm256_sub_epi32(_mm256_add_epi32(a, b), c);
  if constexpr (P == 5) return _mm256_add_epi32(a, _mm256_srai_epi32(_mm256_sub_epi32(b, c), 1));
  if constexpr (P == 6) return _mm256_add_epi32(b, _mm256_srai_epi32(_mm256_sub_epi32(a, c), 1));
  if constexpr (P == 7) return _mm256_srli_epi32(_mm256_add_epi32(a, b), 1);
}

// Each lane's left neighbour: lane i of the result is lane i - 1 of x, lane 0 the last lane of
// `previous`.
inline __m256i shiftedIn(__m256i x, __m256i previous) {
  const __m256i across = _mm256_permute2x128_si256(previous, x, 0x21);
  return _mm256_alignr_epi8(x, across, 12);
}

// One component's expected codes by category, in two tables of eight (categories 0..7 and
// 8..15) and category 16 on its own: the bits of code and additional bits, and the code shifted
// past the additional bits. A category the table has no code for counts kMissing bits, more than
// any code has, and holds all ones.
constexpr uint32_t kMissing = kMostBitsPerSample;

struct Component {
  __m256i count, countHigh;
  __m256i code, codeHigh;
  __m256i count16, code16;
};

Component component(const ScanCodes& codes, int c) {
  alignas(32) uint32_t count[17], code[17];
  for (uint32_t category = 0; category <= 16; ++category) {
    const bool present = codes.bitCount[c][category] != 0;
    count[category] = present ? codes.bitCount[c][category] : kMissing;
    code[category] = present ? codes.shiftedCode[c][category] : 0xFFFFFFFFu;
  }
  // Category 16 has no additional bits, but the one difference it stands for (-32768 once
  // taken modulo 2^16) leaves 0x7FFF where they would be: its code is stored with those bits
  // flipped, so that adding them in by exclusive or gives the code itself.
  if (codes.bitCount[c][16] != 0) code[16] ^= 0x7FFFu;
  Component k;
  k.count = _mm256_load_si256(reinterpret_cast<const __m256i*>(count));
  k.countHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(count + 8));
  k.code = _mm256_load_si256(reinterpret_cast<const __m256i*>(code));
  k.codeHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(code + 8));
  k.count16 = _mm256_set1_epi32(static_cast<int>(count[16]));
  k.code16 = _mm256_set1_epi32(static_cast<int>(code[16]));
  return k;
}

// The code (and additional bits) a sample's difference from its prediction takes, and its
// length in bits (kMissing where the table has no code for the category). With Wrap (15 and 16
// bits) the difference is taken modulo 2^16, as a decoder adds it. Narrow: samples of at most
// 14 bits, whose differences stay below 2^15 in magnitude (categories 0..15); otherwise
// categories from 16 on are looked at too.
template <bool Wrap, bool Narrow>
inline void expect(const Component& k, __m256i sample, __m256i predicted, __m256i& word,
                   __m256i& count) {
  __m256i difference = _mm256_sub_epi32(sample, predicted);
  // -32768 stands for 32768: category 16 either way.
  if constexpr (Wrap) difference = _mm256_srai_epi32(_mm256_slli_epi32(difference, 16), 16);
  const __m256i magnitude = _mm256_abs_epi32(difference);
  // The biased exponent: 0 for 0, 127 + floor(log2) otherwise; less 126 (saturating in the
  // lane's low half, the high half being zero) it is the category.
  const __m256i exponent =
      _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)), 23);
  const __m256i category = _mm256_subs_epu16(exponent, _mm256_set1_epi32(126));
  // Bit 3 of the category in the sign bit picks the table of categories 8..15.
  const __m256 high = _mm256_castsi256_ps(_mm256_slli_epi32(category, 28));
  count = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(k.count, category)),
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(k.countHigh, category)), high));
  __m256i code = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(k.code, category)),
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(k.codeHigh, category)), high));
  if constexpr (!Narrow) {
    const __m256i is16 = _mm256_cmpeq_epi32(category, _mm256_set1_epi32(16));
    const __m256i over = _mm256_cmpgt_epi32(category, _mm256_set1_epi32(16));
    count = _mm256_blendv_epi8(count, k.count16, is16);
    code = _mm256_blendv_epi8(code, k.code16, is16);
    count = _mm256_blendv_epi8(count, _mm256_set1_epi32(static_cast<int>(kMissing)), over);
    code = _mm256_or_si256(code, over);
  }
  // Additional bits: the difference, less one when negative, in the category's low bits (the
  // code's own bits there are 0, so exclusive or adds them).
  const __m256i extraMask =
      _mm256_srlv_epi32(_mm256_set1_epi32(-1), _mm256_sub_epi32(_mm256_set1_epi32(32), category));
  const __m256i adjusted = _mm256_add_epi32(difference, _mm256_srai_epi32(difference, 31));
  word = _mm256_xor_si256(code, _mm256_and_si256(adjusted, extraMask));
}

// Each lane's `count` bits of the stream from bit `position` (count + position % 8 at most 32):
// four bytes from the position's byte, most significant first.
inline __m256i streamBits(const uint8_t* stream, __m256i position, __m256i count) {
  const __m256i bigEndian = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                            12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m256i bytes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(stream),
                                               _mm256_srli_epi32(position, 3), 1);
  const __m256i window = _mm256_sllv_epi32(_mm256_shuffle_epi8(bytes, bigEndian),
                                           _mm256_and_si256(position, _mm256_set1_epi32(7)));
  return _mm256_srlv_epi32(window, _mm256_sub_epi32(_mm256_set1_epi32(32), count));
}

// The lanes of `lanes` compared one by one.
[[gnu::noinline]] bool lanesMatch(uint32_t lanes, __m256i position, __m256i count, __m256i word,
                                  const uint8_t* stream) {
  alignas(32) uint32_t at[8], bits[8], expected[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), position);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bits), count);
  _mm256_store_si256(reinterpret_cast<__m256i*>(expected), word);
  return lanesMatchOneByOne(lanes, at, bits, expected, stream);
}

inline uint32_t laneMask(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

template <uint32_t P, bool Wrap, bool Narrow>
bool holds(const ScanCodes& codes, const TileSource& source, uint32_t* rowA, uint32_t* rowB,
           uint32_t planeRoom) {
  const Unpacker u = makeUnpacker(source.bits, source.littleEndian);
  const uint32_t pairs = codes.width;
  const uint64_t limit = 8 * uint64_t{codes.length};
  const uint8_t* const stream = codes.bytes;
  const Component even = component(codes, 0), odd = component(codes, 1);
  const __m256i initial = _mm256_set1_epi32(1 << (codes.precision - 1));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i thirtyTwo = _mm256_set1_epi32(32);
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const uint64_t rowBytes = uint64_t{pairs} * 2 * source.bits / 8;
  // A block of 16 samples reads 16 bytes from its first and 16 from its ninth sample's.
  const uint64_t blockReach = u.bits + 16;
  __m256i base = zero;  // the bit position of the next pair of samples, in every lane
  struct Slot {
    __m256i word[2], count[2];
  };
  constexpr uint32_t kChunk = 16;
  Slot slots[kChunk];

  for (uint32_t y = 0; y < codes.height; ++y) {
    // A row starts inside the data; the padding holds whatever the row reads beyond it.
    if (static_cast<uint32_t>(_mm256_cvtsi256_si32(base)) > limit) return false;
    // Each row buffer holds the row's even samples, then (planeRoom on) its odd ones.
    uint32_t* const row = (y & 1) != 0 ? rowB : rowA;
    const uint32_t* const up = (y & 1) != 0 ? rowA : rowB;
    const uint8_t* const bytes = y < source.rows ? source.first + y * source.stride : nullptr;
    prefetchRow(rowAhead(source, y, codes.height), rowBytes);
    __m256i previous[2] = {zero, zero}, previousUp[2] = {zero, zero};
    __m256i differ = zero;  // lanes whose stream bits were not the expected ones
    bool bad = false;
    // The codes of eight pairs from pair k, the first n of them valid.
    auto codesOf = [&](uint32_t k, uint32_t n, Slot & slot) __attribute__((always_inline)) {
      __m256i x[2] = {zero, zero};
      if (bytes != nullptr) {
        const uint64_t offset = uint64_t{k} * u.bits / 4;
        const uint8_t* from = bytes + offset;
        alignas(16) uint8_t tail[48];
        if (offset + blockReach > rowBytes) {
          // The row's last bytes, copied so that nothing beyond them is read.
          std::memset(tail, 0, sizeof tail);
          std::memcpy(tail, from, static_cast<std::size_t>(rowBytes - offset));
          from = tail;
        }
        const __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + u.bits)), 1);
        for (int c = 0; c < 2; ++c) {
          x[c] = _mm256_shuffle_epi8(raw, u.index[c]);
          // 16-bit samples (the only ones that wrap) fill their two bytes exactly.
          if constexpr (!Wrap) x[c] = _mm256_and_si256(_mm256_srlv_epi32(x[c], u.shift[c]), u.mask);
        }
      }
      for (int c = 0; c < 2; ++c) {
        // Predicting from the left, the next row needs its first sample from here only.
        if (P != 1 || k == 0)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + c * planeRoom + k), x[c]);
        const __m256i above =
            y != 0 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + c * planeRoom + k))
                   : zero;
        const __m256i a = shiftedIn(x[c], previous[c]);
        __m256i predicted = y == 0 ? a : predict<P>(a, above, shiftedIn(above, previousUp[c]));
        if (k == 0) predicted = _mm256_blend_epi32(predicted, y == 0 ? initial : above, 0x1);
        previous[c] = x[c];
        previousUp[c] = above;
        __m256i word, count;
        expect<Wrap, Narrow>(c == 0 ? even : odd, x[c], predicted, word, count);
        if (n < 8) {
          count = _mm256_and_si256(
              count, _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), laneIndex));
        }
        slot.word[c] = word;
        slot.count[c] = count;
      }
    };
    // The stream compared with eight pairs' codes, the first n of them valid.
    auto compare = [&](uint32_t n, const Slot& slot) __attribute__((always_inline)) {
      const uint32_t valid = (1u << n) - 1;
      const __m256i validLanes =
          _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), laneIndex);
      const __m256i* const word = slot.word;
      const __m256i* const count = slot.count;
      // Bit positions: the pairs' lengths summed in order, the odd sample after the even one.
      const __m256i pair = _mm256_add_epi32(count[0], count[1]);
      __m256i sum = _mm256_add_epi32(pair, _mm256_slli_si256(pair, 4));
      sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 8));
      const __m256i lowTotal = _mm256_permutevar8x32_epi32(sum, _mm256_set1_epi32(3));
      sum = _mm256_add_epi32(sum, _mm256_blend_epi32(zero, lowTotal, 0xF0));
      __m256i position[2];
      position[0] = _mm256_add_epi32(base, _mm256_sub_epi32(sum, pair));
      position[1] = _mm256_add_epi32(position[0], count[0]);
      const __m256i end =
          _mm256_add_epi32(base, _mm256_permutevar8x32_epi32(sum, _mm256_set1_epi32(7)));
      // When every pair's two codes lie within 32 bits from the even one's first bit, a pair is
      // one comparison: the even code followed by the odd one. A pair with a missing category
      // never fits.
      const __m256i within =
          _mm256_add_epi32(pair, _mm256_and_si256(position[0], _mm256_set1_epi32(7)));
      if ((laneMask(_mm256_cmpgt_epi32(within, thirtyTwo)) & valid) == 0) {
        const __m256i both = _mm256_or_si256(_mm256_sllv_epi32(word[0], count[1]), word[1]);
        const __m256i got = streamBits(stream, position[0], pair);
        differ = _mm256_or_si256(differ, _mm256_and_si256(validLanes, _mm256_xor_si256(got, both)));
      } else {
        for (int c = 0; c < 2; ++c) {
          // Lanes whose code reaches beyond 32 bits from its first byte are compared one by one.
          const __m256i reach =
              _mm256_add_epi32(count[c], _mm256_and_si256(position[c], _mm256_set1_epi32(7)));
          const __m256i longer = _mm256_cmpgt_epi32(reach, thirtyTwo);
          const __m256i got = streamBits(stream, position[c], count[c]);
          differ = _mm256_or_si256(
              differ, _mm256_andnot_si256(
                          longer, _mm256_and_si256(validLanes, _mm256_xor_si256(got, word[c]))));
          const uint32_t longLanes = laneMask(longer) & valid;
          if (longLanes != 0 && !lanesMatch(longLanes, position[c], count[c], word[c], stream))
            bad = true;
        }
      }
      base = end;
    };
    // A few blocks' codes first, then their comparisons: two shorter chains of dependent
    // instructions instead of one long one, more of them in flight at once.
    for (uint32_t k = 0; k < pairs;) {
      uint32_t blocks = 0;
      for (; blocks < kChunk && k + 8 * blocks < pairs; ++blocks) {
        codesOf(k + 8 * blocks, std::min(8u, pairs - (k + 8 * blocks)), slots[blocks]);
      }
      for (uint32_t b = 0; b < blocks; ++b) {
        compare(std::min(8u, pairs - (k + 8 * b)), slots[b]);
      }
      k = std::min(pairs, k + 8 * blocks);
    }
    if (bad || !_mm256_testz_si256(differ, differ)) return false;
  }
  return static_cast<uint32_t>(_mm256_cvtsi256_si32(base)) <= limit;
}

// Chooses the variant for the tile: differences taken modulo 2^16 at 15 and 16 bits, and
// categories 0..15 only for samples of at most 14 bits.
template <uint32_t P>
bool holdsWith(const ScanCodes& codes, const TileSource& source, uint32_t* rowA, uint32_t* rowB,
               uint32_t planeRoom) {
  const bool wrap = codes.precision >= 15;
  // Differences that wrap come with 16-bit samples; anything else is left to decoding.
  if (wrap && source.bits != 16) return false;
  if (wrap) return holds<P, true, false>(codes, source, rowA, rowB, planeRoom);
  if (source.bits <= 14) return holds<P, false, true>(codes, source, rowA, rowB, planeRoom);
  return holds<P, false, false>(codes, source, rowA, rowB, planeRoom);
}

}  // namespace

bool holdsSamplesAvx2(const ScanCodes& codes, const TileSource& source, uint32_t* rowA,
                      uint32_t* rowB, uint32_t planeRoom) {
  return withPredictor(codes.predictor, [&](auto predictor) {
    return holdsWith<decltype(predictor)::value>(codes, source, rowA, rowB, planeRoom);
  });
}

}  // namespace tamzel::stream_check_detail

#else

namespace tamzel::stream_check_detail {

// Built without these instructions: never chosen (the path is reported unsupported).
bool holdsSamplesAvx2(const ScanCodes&, const TileSource&, uint32_t*, uint32_t*, uint32_t) {
  return false;
}

}  // namespace tamzel::stream_check_detail

#endif
