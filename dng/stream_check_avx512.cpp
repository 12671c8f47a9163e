// The stream check 32 samples at a time (AVX-512 F, BW, CD, VL, VBMI and VBMI2): the even and the
// odd samples of each 32 of a tile row are unpacked from the input's bytes by one byte permutation
// each, their differences, categories and expected codes found in lanes, the codes' bit
// positions by one prefix sum over the pairs, and each lane's 32 bits of the stream put in place
// by a byte permutation of the 128 bytes from the first code's byte, then compared. Only called
// after the processor said it has these instructions.
#include <algorithm>
#include <cstring>

#include "dng/stream_check.h"

#if defined(__x86_64__) && defined(__AVX512VBMI2__)
#include <immintrin.h>

namespace tamzel::stream_check_detail {

namespace {

// How 32 samples (16 pairs) come out of the packed bytes that hold them: a byte permutation
// puts each even sample's bytes into a lane of one vector, each odd sample's into a lane of
// another, most significant first; a shift and a mask leave the sample's bits.
struct Unpacker {
  __m512i index[2];  // even, odd samples
  __m512i shift[2];
  __m512i mask;
  __mmask64 fill;  // the lane bytes the permutation fills; the others are zero
  uint32_t bits;
};

Unpacker makeUnpacker(uint32_t bits, bool littleEndian) {
  alignas(64) uint8_t index[2][64] = {};
  alignas(64) uint32_t shift[2][16] = {};
  uint64_t fill = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    for (uint32_t odd = 0; odd < 2; ++odd) {
      const uint32_t j = 2 * k + odd;  // the sample
      uint8_t* const lane = index[odd] + 4 * k;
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
          shift[odd][k] = 24 - (at & 7) - bits;
          break;
        }
      }
    }
    fill |= uint64_t{bits == 8 ? 1u : bits == 16 ? 3u : 7u} << (4 * k);
  }
  Unpacker u;
  for (int odd = 0; odd < 2; ++odd) {
    u.index[odd] = _mm512_load_si512(index[odd]);
    u.shift[odd] = _mm512_load_si512(shift[odd]);
  }
  u.mask = _mm512_set1_epi32(static_cast<int>((1u << bits) - 1));
  u.fill = fill;
  u.bits = bits;
  return u;
}

template <uint32_t P>
inline __m512i predict(__m512i a, __m512i b, __m512i c) {
  if constexpr (P == 1) return a;
  if constexpr (P == 2) return b;
  if constexpr (P == 3) return c;
  if constexpr (P == 4) return _mm512_sub_epi32(_mm512_add_epi32(a, b), c);
  if constexpr (P == 5) return _mm512_add_epi32(a, _mm512_srai_epi32(_mm512_sub_epi32(b, c), 1));
  if constexpr (P == 6) return _mm512_add_epi32(b, _mm512_srai_epi32(_mm512_sub_epi32(a, c), 1));
  if constexpr (P == 7) return _mm512_srli_epi32(_mm512_add_epi32(a, b), 1);
}

// One component's expected codes, looked up by the leading zeros of the difference's
// magnitude (32 - category; 32, for category 0, takes entry 0): the bits of code and additional
// bits, and the code shifted past the additional bits. Entries of categories the table has no
// code for count kMissing bits, more than any code has, and hold all ones, which no read of a
// code's bits equals.
constexpr uint32_t kMissing = kMostBitsPerSample;

struct Component {
  __m512i count, countHigh;  // entries 0..15 and 16..31
  __m512i code, codeHigh;
};

// Narrow: samples of at most 14 bits, whose differences from any prediction stay below 2^15 in
// magnitude (16 or more leading zeros plus one), so that the leading zeros' low four bits name
// the category alone: one 16-entry table (entry i for category (16 - i) mod 16) instead of two.
Component component(const ScanCodes& codes, int c, bool narrow) {
  alignas(64) uint32_t count[32], code[32];
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t category = narrow ? (16 - i) & 15 : (32 - i) & 31;  // narrow: 16..31 unused
    const bool present = category <= 16 && codes.bitCount[c][category] != 0;
    count[i] = present ? codes.bitCount[c][category] : kMissing;
    code[i] = present ? codes.shiftedCode[c][category] : 0xFFFFFFFFu;
    // Category 16 has no additional bits, but the one difference it stands for (-32768 once
    // taken modulo 2^16) leaves 0x7FFF where they would be: its code is stored with those bits
    // flipped, so that adding them in by exclusive or gives the code itself.
    if (present && category == 16) code[i] ^= 0x7FFFu;
  }
  Component k;
  k.count = _mm512_load_si512(count);
  k.countHigh = _mm512_load_si512(count + 16);
  k.code = _mm512_load_si512(code);
  k.codeHigh = _mm512_load_si512(code + 16);
  return k;
}

// The code (and additional bits) a sample's difference from its prediction takes, and its
// length in bits (kMissing where the table has no code for the category). With Wrap (15 and 16
// bits) the difference is taken modulo 2^16, as a decoder adds it; below that it never leaves
// -32767..32767. Wrap goes with 16-bit samples only.
template <bool Wrap, bool Narrow>
inline void expect(const Component& k, __m512i sample, __m512i predicted, __m512i& word,
                   __m512i& count) {
  __m512i difference = _mm512_sub_epi32(sample, predicted);
  // -32768 stands for 32768: category 16 either way.
  if constexpr (Wrap) difference = _mm512_srai_epi32(_mm512_slli_epi32(difference, 16), 16);
  const __m512i zeros = _mm512_lzcnt_epi32(_mm512_abs_epi32(difference));
  __m512i code;
  if constexpr (Narrow) {
    count = _mm512_permutexvar_epi32(zeros, k.count);  // the index's low four bits
    code = _mm512_permutexvar_epi32(zeros, k.code);
  } else {
    count = _mm512_permutex2var_epi32(k.count, zeros, k.countHigh);
    code = _mm512_permutex2var_epi32(k.code, zeros, k.codeHigh);
  }
  // Additional bits: the difference, less one when negative, in the category's low bits (the
  // code's own bits there are 0, so exclusive or adds them).
  const __m512i extraMask = _mm512_srlv_epi32(_mm512_set1_epi32(-1), zeros);
  const __m512i adjusted = _mm512_add_epi32(difference, _mm512_srai_epi32(difference, 31));
  word = _mm512_ternarylogic_epi32(code, adjusted, extraMask, 0x78);  // code ^ (adjusted & mask)
}

// Lanes whose bits in the stream differ from `word`; `lo`, `hi` are the 128 stream bytes from
// byte `firstByte`, which hold every lane's four bytes from its position's byte. With Long,
// lanes whose code reaches beyond those 32 bits are left out and set in `longer`; without, the
// caller knows no code is longer than 25 bits.
template <bool Long>
inline __mmask16 differing(__mmask16 valid, __m512i position, __m512i count, __m512i word,
                           __m512i lo, __m512i hi, __m512i firstByte, __mmask16& longer) {
  // Each lane's low byte in all its bytes, plus the offsets that read four bytes from there
  // most significant first.
  const __m512i spreadLowByte = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0);
  const __m512i fourBytesBigEndian = _mm512_set1_epi32(0x00010203);
  const __m512i thirtyTwo = _mm512_set1_epi32(32);
  const __m512i shift = _mm512_and_si512(position, _mm512_set1_epi32(7));
  const __m512i relative = _mm512_sub_epi32(_mm512_srli_epi32(position, 3), firstByte);
  const __m512i byteIndex =
      _mm512_add_epi8(_mm512_shuffle_epi8(relative, spreadLowByte), fourBytesBigEndian);
  const __m512i window = _mm512_sllv_epi32(_mm512_permutex2var_epi8(lo, byteIndex, hi), shift);
  const __m512i got = _mm512_srlv_epi32(window, _mm512_sub_epi32(thirtyTwo, count));
  if constexpr (!Long) {
    longer = 0;
    return _mm512_mask_cmpneq_epi32_mask(valid, got, word);
  }
  longer = _mm512_mask_cmpgt_epu32_mask(valid, _mm512_add_epi32(count, shift), thirtyTwo);
  return _mm512_mask_cmpneq_epi32_mask(valid & static_cast<__mmask16>(~longer), got, word);
}

// The lanes of `lanes` compared one by one.
[[gnu::noinline]] bool lanesMatch(uint32_t lanes, __m512i position, __m512i count, __m512i word,
                                  const uint8_t* stream) {
  alignas(64) uint32_t at[16], bits[16], expected[16];
  _mm512_store_si512(at, position);
  _mm512_store_si512(bits, count);
  _mm512_store_si512(expected, word);
  return lanesMatchOneByOne(lanes, at, bits, expected, stream);
}

template <uint32_t P, bool Wrap, bool Narrow, bool Long>
bool holds(const ScanCodes& codes, const TileSource& source, uint32_t* rowA, uint32_t* rowB,
           uint32_t planeRoom) {
  const Unpacker u = makeUnpacker(source.bits, source.littleEndian);
  const uint32_t pairs = codes.width;
  const uint64_t limit = 8 * uint64_t{codes.length};
  const uint8_t* const stream = codes.bytes;
  const Component even = component(codes, 0, Narrow), odd = component(codes, 1, Narrow);
  const __m512i initial = _mm512_set1_epi32(1 << (codes.precision - 1));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lastLane = _mm512_set1_epi32(15);
  const uint64_t rowBytes = uint64_t{pairs} * 2 * source.bits / 8;
  // The bytes of 32 samples (4 bytes per bit of depth).
  const __mmask64 wholeLoad = u.bits >= 16 ? ~__mmask64{0} : (__mmask64{1} << (4 * u.bits)) - 1;
  __m512i base = zero;  // the bit position of the next pair of samples, in every lane
  struct Slot {
    __m512i word[2], count[2];
  };
  constexpr uint32_t kChunk = 16;
  Slot slots[kChunk];

  for (uint32_t y = 0; y < codes.height; ++y) {
    // A row starts inside the data; the padding holds whatever the row reads beyond it.
    if (static_cast<uint32_t>(_mm512_cvtsi512_si32(base)) > limit) return false;
    // Each row buffer holds the row's even samples, then (planeRoom on) its odd ones.
    uint32_t* const row = (y & 1) != 0 ? rowB : rowA;
    const uint32_t* const up = (y & 1) != 0 ? rowA : rowB;
    const uint8_t* const bytes = y < source.rows ? source.first + y * source.stride : nullptr;
    prefetchRow(rowAhead(source, y, codes.height), rowBytes);
    __m512i previous[2] = {zero, zero}, previousUp[2] = {zero, zero};
    __mmask16 bad = 0;
    // The codes of sixteen pairs from pair k: all of them valid (Whole), or the first n.
    auto codesOf = [&]<bool Whole>(uint32_t k, uint32_t n, Slot & slot)
        __attribute__((always_inline)) {
      const __mmask16 valid = Whole ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
      __m512i x[2] = {zero, zero};
      if (bytes != nullptr) {
        __mmask64 load = wholeLoad;
        if constexpr (!Whole) {
          const uint32_t byteCount = (2 * n * u.bits + 7) / 8;  // the 2n samples' bytes only
          load = (__mmask64{1} << byteCount) - 1;               // n < 16: fewer than 64
        }
        const __m512i raw = _mm512_maskz_loadu_epi8(load, bytes + uint64_t{k} / 16 * 4 * u.bits);
        for (int c = 0; c < 2; ++c) {
          x[c] = _mm512_maskz_permutexvar_epi8(u.fill, u.index[c], raw);
          // 16-bit samples (the only ones that wrap) fill their two bytes exactly.
          if constexpr (!Wrap) x[c] = _mm512_and_si512(_mm512_srlv_epi32(x[c], u.shift[c]), u.mask);
        }
      }
      __m512i word[2], count[2];
      for (int c = 0; c < 2; ++c) {
        // Predicting from the left, the next row needs its first sample from here only.
        if (P != 1 || k == 0) _mm512_storeu_si512(row + c * planeRoom + k, x[c]);
        const __m512i above = y != 0 ? _mm512_loadu_si512(up + c * planeRoom + k) : zero;
        const __m512i a = _mm512_alignr_epi32(x[c], previous[c], 15);
        __m512i predicted =
            y == 0 ? a : predict<P>(a, above, _mm512_alignr_epi32(above, previousUp[c], 15));
        if (k == 0) predicted = _mm512_mask_blend_epi32(0x1, predicted, y == 0 ? initial : above);
        previous[c] = x[c];
        previousUp[c] = above;
        expect<Wrap, Narrow>(c == 0 ? even : odd, x[c], predicted, word[c], count[c]);
        if constexpr (!Whole) count[c] = _mm512_maskz_mov_epi32(valid, count[c]);
        slot.word[c] = word[c];
        slot.count[c] = count[c];
      }
    };
    // The stream compared with sixteen pairs' codes.
    auto compare = [&]<bool Whole>(uint32_t n, const Slot& slot) __attribute__((always_inline)) {
      const __mmask16 valid = Whole ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
      const __m512i word[2] = {slot.word[0], slot.word[1]};
      const __m512i count[2] = {slot.count[0], slot.count[1]};
      // Bit positions: the pairs' lengths summed in order, the odd sample after the even one.
      const __m512i pair = _mm512_add_epi32(count[0], count[1]);
      __m512i sum = pair;
      sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 15));
      sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
      sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
      sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
      __m512i position[2];
      position[0] = _mm512_add_epi32(base, _mm512_sub_epi32(sum, pair));
      position[1] = _mm512_add_epi32(position[0], count[0]);
      const __m512i end = _mm512_add_epi32(base, _mm512_permutexvar_epi32(lastLane, sum));
      // The 32 samples' codes usually lie within 128 bytes from the first one's byte: two
      // vectors of the stream from there, and one byte permutation per lane vector.
      const uint32_t first = static_cast<uint32_t>(_mm512_cvtsi512_si32(base));
      const uint32_t last = static_cast<uint32_t>(_mm512_cvtsi512_si32(end));
      if (last - (first & ~7u) <= 8 * (128 - 4)) [[likely]] {
        const uint8_t* const from = stream + (first >> 3);
        const __m512i lo = _mm512_loadu_si512(from);
        const __m512i hi = _mm512_loadu_si512(from + 64);
        const __m512i firstByte = _mm512_set1_epi32(static_cast<int>(first >> 3));
        bool paired = false;
        {
          // When every pair's two codes lie within 32 bits from the even one's first bit, a
          // pair is one comparison: the even code followed by the odd one. A pair with a
          // missing category never fits.
          const __m512i within =
              _mm512_add_epi32(pair, _mm512_and_si512(position[0], _mm512_set1_epi32(7)));
          if (_mm512_mask_cmpgt_epu32_mask(valid, within, _mm512_set1_epi32(32)) == 0) {
            const __m512i both = _mm512_or_si512(_mm512_sllv_epi32(word[0], count[1]), word[1]);
            __mmask16 longer = 0;
            bad |= differing<false>(valid, position[0], pair, both, lo, hi, firstByte, longer);
            paired = true;
          }
        }
        // Where the table has long codes, the sixteen pairs usually have none: codes of up to
        // 25 bits fit from any bit of the first byte, and need no look beyond 32 bits.
        bool anyLong = false;
        if constexpr (Long) {
          anyLong =
              !paired && _mm512_mask_cmpgt_epu32_mask(valid, _mm512_max_epu32(count[0], count[1]),
                                                      _mm512_set1_epi32(25)) != 0;
        }
        for (int c = 0; c < 2 && !paired; ++c) {
          __mmask16 longer = 0;
          if (!anyLong) {
            bad |=
                differing<false>(valid, position[c], count[c], word[c], lo, hi, firstByte, longer);
            continue;
          }
          bad |= differing<Long>(valid, position[c], count[c], word[c], lo, hi, firstByte, longer);
          if (longer != 0 && !lanesMatch(longer, position[c], count[c], word[c], stream)) bad = 1;
        }
      } else {
        for (int c = 0; c < 2; ++c) {
          if (!lanesMatch(valid, position[c], count[c], word[c], stream)) bad = 1;
        }
      }
      base = end;
    };
    // A few blocks' codes first, then their comparisons: two shorter chains of dependent
    // instructions instead of one long one, more of them in flight at once.
    for (uint32_t k = 0; k < pairs;) {
      uint32_t blocks = 0;
      for (; blocks < kChunk && k + 16 * blocks + 16 <= pairs; ++blocks) {
        codesOf.template operator()<true>(k + 16 * blocks, 16, slots[blocks]);
      }
      const uint32_t rest = blocks < kChunk ? pairs - (k + 16 * blocks) : 0;  // under 16
      if (rest != 0) codesOf.template operator()<false>(k + 16 * blocks, rest, slots[blocks]);
      for (uint32_t b = 0; b < blocks; ++b) compare.template operator()<true>(16, slots[b]);
      if (rest != 0) compare.template operator()<false>(rest, slots[blocks]);
      k += 16 * blocks + rest;
    }
    if (bad != 0) return false;
  }
  return static_cast<uint32_t>(_mm512_cvtsi512_si32(base)) <= limit;
}

// Chooses the variant for the tile: differences taken modulo 2^16 at 15 and 16 bits, one-table
// lookups for samples of at most 14 bits, and a look beyond 32 bits of the stream only when
// some code with its additional bits is longer than 25 bits (25 plus a position within a byte
// still fits).
template <uint32_t P>
bool holdsWith(const ScanCodes& codes, const TileSource& source, uint32_t* rowA, uint32_t* rowB,
               uint32_t planeRoom) {
  uint32_t longest = 0;
  for (int c = 0; c < 2; ++c) {
    for (uint32_t category = 0; category <= 16; ++category) {
      longest = std::max(longest, codes.bitCount[c][category]);
    }
  }
  const bool wrap = codes.precision >= 15;
  // Differences that wrap come with 16-bit samples; anything else is left to decoding.
  if (wrap && source.bits != 16) return false;
  const bool long_ = longest > 25;
  if (wrap) {
    return long_ ? holds<P, true, false, true>(codes, source, rowA, rowB, planeRoom)
                 : holds<P, true, false, false>(codes, source, rowA, rowB, planeRoom);
  }
  if (source.bits <= 14) {
    return long_ ? holds<P, false, true, true>(codes, source, rowA, rowB, planeRoom)
                 : holds<P, false, true, false>(codes, source, rowA, rowB, planeRoom);
  }
  return long_ ? holds<P, false, false, true>(codes, source, rowA, rowB, planeRoom)
               : holds<P, false, false, false>(codes, source, rowA, rowB, planeRoom);
}

}  // namespace

std::size_t unstuffAvx512(const uint8_t* data, std::size_t size, std::size_t pos, uint8_t* out,
                          bool& atMarker, std::size_t& markerAt) {
  atMarker = false;
  markerAt = 0;
  const uint8_t* from = data + pos;
  const uint8_t* const end = data + size;
  uint8_t* to = out;
  const __m512i ff = _mm512_set1_epi8(static_cast<char>(0xFF));
  const __m512i zero = _mm512_setzero_si512();
  // 64 bytes at a time while each 0xFF among them is followed by 0x00: the 0x00s left out by
  // one compression. `carry`: the last byte was a 0xFF, so the next one must be its 0x00.
  uint64_t carry = 0;
  while (end - from >= 64) {
    _mm_prefetch(from + 4096, _MM_HINT_T0);  // a hint only: never faults
    const __m512i v = _mm512_loadu_si512(from);
    const uint64_t ffs = _mm512_cmpeq_epi8_mask(v, ff);
    const uint64_t stuffed = ffs << 1 | carry;
    if ((stuffed & ~_mm512_cmpeq_epi8_mask(v, zero)) != 0) break;  // a marker or a fill byte
    // Within the copy's room: it has as many bytes as the data.
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(~stuffed, v));
    to += 64 - _mm_popcnt_u64(stuffed);
    from += 64;
    carry = ffs >> 63;
  }
  // The byte loop takes a 0xFF that ended the last block again, with what follows it.
  from -= carry;
  to -= carry;
  // The last bytes one by one.
  while (from < end) {
    if (*from != 0xFF) {
      *to++ = *from++;
      continue;
    }
    if (from + 1 >= end) break;
    if (from[1] != 0x00) {
      atMarker = from[1] != 0xFF;
      markerAt = static_cast<std::size_t>(from - data);
      break;
    }
    *to++ = 0xFF;
    from += 2;
  }
  return static_cast<std::size_t>(to - out);
}

bool holdsSamplesAvx512(const ScanCodes& codes, const TileSource& source, uint32_t* rowA,
                        uint32_t* rowB, uint32_t planeRoom) {
  return withPredictor(codes.predictor, [&](auto predictor) {
    return holdsWith<decltype(predictor)::value>(codes, source, rowA, rowB, planeRoom);
  });
}

}  // namespace tamzel::stream_check_detail

#else

namespace tamzel::stream_check_detail {

std::size_t unstuffAvx512(const uint8_t*, std::size_t, std::size_t, uint8_t*, bool& atMarker,
                          std::size_t& markerAt) {
  atMarker = false;
  markerAt = 0;
  return 0;
}

// Built without these instructions: never chosen (the path is reported unsupported).
bool holdsSamplesAvx512(const ScanCodes&, const TileSource&, uint32_t*, uint32_t*, uint32_t) {
  return false;
}

}  // namespace tamzel::stream_check_detail

#endif
