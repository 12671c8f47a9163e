// Decoding of lossless JPEG streams (T.81 process 14, SOF3): any precision 2..16, 1-4
// components at 1x1 sampling, predictors 1-7, point transform, restart intervals.
//
// The stream is untrusted. Marker segments are read through ByteView's range checks; the
// entropy-coded data are read byte by byte, each read checked against the end of the stream.
#include <cstdint>
#include <cstring>

#include "dng/dng.h"
#include "dng/stream_check.h"

namespace tamzel {

namespace {

constexpr uint32_t kFastBits = 9;
// Bits looked at for a whole difference (code and additional bits) in one step.
constexpr uint32_t kFullBits = 11;
// Every code of at most kFastBits bits without additional bits is then in the whole-difference
// table.
static_assert(kFastBits <= kFullBits);
// Bits looked at for a code alone in the side-by-side decoder; at most 15 (4 bits of length).
constexpr uint32_t kCodeBits = 11;

struct DecodeTable {
  bool defined = false;
  // The three lookup tables are filled by buildDecodeTable only when they are asked for (a
  // stream that is checked rather than decoded needs the codes alone), and are left without an
  // initialiser so that a Stream costs nothing to set up.
  // Entries for codes of at most kFastBits bits: (length << 8) | value, 0 for longer codes.
  uint16_t fast[1u << kFastBits];
  // Entries for a code and its additional bits of at most kFullBits bits together:
  // (difference << 8) | bits taken, 0 for anything longer (or a category above 16).
  int32_t full[1u << kFullBits];
  // Entries for codes of at most kCodeBits bits, however many additional bits follow: the
  // code's length (bits 0-3), its additional bits (4-7), bit 8 for category 16 (32768, no
  // bits) and both lengths together (9-13); 0 for longer codes and categories above 16.
  uint16_t code[1u << kCodeBits];
  int32_t minCode[17] = {};
  int32_t maxCode[18] = {};  // -1 when a length has no codes
  int32_t valueIndex[17] = {};
  uint8_t values[256] = {};
};

// The entries of `full` for one code: every pattern of its additional bits (and of the bits
// after them) that fits in kFullBits.
void fillFullEntries(DecodeTable& table, uint32_t code, uint32_t length, uint32_t category) {
  const uint32_t extra = category == 16 ? 0 : category;
  if (category > 16 || length + extra > kFullBits) return;
  const uint32_t rest = kFullBits - length - extra;
  for (uint32_t v = 0; v < (1u << extra); ++v) {
    int32_t difference = 0;
    if (category == 16) {
      difference = 32768;
    } else if (category != 0) {
      const int32_t x = static_cast<int32_t>(v);
      difference = x < (int32_t{1} << (category - 1)) ? x - (int32_t{1} << category) + 1 : x;
    }
    const int32_t entry = difference * 256 + static_cast<int32_t>(length + extra);
    const uint32_t first = ((code << extra) | v) << rest;
    for (uint32_t e = 0; e < (1u << rest); ++e) table.full[first + e] = entry;
  }
}

// Builds the decoding tables of one DHT table (T.81 C.2 and F.2.2.3). Rejects an
// over-subscribed code, which would give two symbols the same bits.
bool buildDecodeTable(const uint8_t bits[16], const uint8_t* values, uint32_t count,
                      DecodeTable& table, bool lookupTables) {
  if (lookupTables) {
    table = DecodeTable{};  // every lookup entry 0 until a code fills it
  } else {
    table.defined = false;
    std::memset(table.values, 0, sizeof table.values);
  }
  std::memcpy(table.values, values, count);
  int32_t code = 0;
  int32_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    const int32_t n = bits[length - 1];
    table.valueIndex[length] = k;
    table.minCode[length] = code;
    if (code + n > (int32_t{1} << length)) return false;
    table.maxCode[length] = n > 0 ? code + n - 1 : -1;
    for (int32_t c = 0; c < n; ++c, ++k) {
      if (!lookupTables) continue;
      if (length <= static_cast<int>(kFastBits)) {
        const uint32_t shift = kFastBits - static_cast<uint32_t>(length);
        const uint32_t first = static_cast<uint32_t>(code + c) << shift;
        for (uint32_t e = 0; e < (1u << shift); ++e) {
          table.fast[first + e] = static_cast<uint16_t>((length << 8) | values[k]);
        }
      }
      fillFullEntries(table, static_cast<uint32_t>(code + c), static_cast<uint32_t>(length),
                      values[k]);
      if (length <= static_cast<int>(kCodeBits) && values[k] <= 16) {
        const uint32_t shift = kCodeBits - static_cast<uint32_t>(length);
        const uint32_t first = static_cast<uint32_t>(code + c) << shift;
        const uint32_t extra = values[k] == 16 ? 0 : values[k];
        const uint32_t entry = static_cast<uint32_t>(length) | extra << 4 |
                               (values[k] == 16 ? 0x100u : 0u) |
                               (static_cast<uint32_t>(length) + extra) << 9;
        for (uint32_t e = 0; e < (1u << shift); ++e) {
          table.code[first + e] = static_cast<uint16_t>(entry);
        }
      }
    }
    code = (code + n) << 1;
  }
  table.maxCode[17] = 0x7FFFFFFF;  // sentinel: never reached with valid lengths
  table.defined = true;
  return true;
}

// Takes four to seven whole bytes into a left-aligned buffer holding `bits` < 57 bits, when the
// eight bytes at `pos` hold no 0xFF (so neither a stuffed byte nor a marker). Returns false,
// taking nothing, otherwise or near the end of the data.
[[gnu::always_inline]] inline bool takeWord(const uint8_t* data, std::size_t size, std::size_t& pos,
                                            uint64_t& acc, int& bits) {
  if (size - pos < 8) return false;
  uint64_t word;
  std::memcpy(&word, data + pos, 8);
  const uint64_t inverted = ~word;  // a 0xFF byte is a zero byte here
  if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0) {
    return false;
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const uint64_t big = word;
#else
  const uint64_t big = __builtin_bswap64(word);
#endif
  const int take = (63 - bits) >> 3;
  acc |= (big & ~(~uint64_t{0} >> (8 * take))) >> bits;
  bits += 8 * take;
  pos += static_cast<std::size_t>(take);
  return true;
}

// Reads the entropy-coded bytes of a scan: removes the 0x00 after each 0xFF and stops in
// front of a marker or at the end of the data, feeding zero bits from there on. Bits fed that
// way are counted, so reading into them is noticed: once the bits held are fewer than the
// padding among them, some were taken that the stream does not have, and that stays so (a
// refill adds as much padding as bits).
struct BitReader {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;  // next byte to take
  uint64_t acc = 0;     // left-aligned
  int bits = 0;
  int padBits = 0;       // the lowest padBits of the `bits` held are not from the stream
  bool stopped = false;  // a marker or the end of the data was met
  bool atMarker = false;

  bool overrun() const { return bits < padBits; }

  // Called with at most 56 bits held.
  void refill() {
    // A reader stops only at a 0xFF or the end of the data, where no word is taken either.
    if (!takeWord(data, size, pos, acc, bits)) refillBytes();
  }

  // Byte by byte, through stuffed bytes, markers and the end of the data.
  [[gnu::noinline]] void refillBytes() {
    while (bits <= 56) {
      uint32_t byte = 0;
      if (!stopped) {
        if (pos >= size) {
          stopped = true;
        } else if (data[pos] != 0xFF) {
          byte = data[pos++];
        } else if (pos + 1 >= size) {
          stopped = true;  // a lone 0xFF at the very end: cut off
        } else if (data[pos + 1] == 0x00) {
          byte = 0xFF;
          pos += 2;
        } else {
          stopped = true;
          atMarker = true;
        }
      }
      if (stopped) padBits += 8;
      acc |= static_cast<uint64_t>(byte) << (56 - bits);
      bits += 8;
    }
  }

  uint32_t peek(int n) const { return static_cast<uint32_t>(acc >> (64 - n)); }

  void consume(int n) {
    acc <<= n;
    bits -= n;
  }

  // Restarts after a marker at `at`, cleared of everything buffered.
  void resetAt(std::size_t at) {
    pos = at;
    acc = 0;
    bits = 0;
    padBits = 0;
    stopped = false;
    atMarker = false;
  }
};

// The difference a code's category stands for, its additional bits (category 1-15) taken by
// take(n); false for a category above 16.
template <typename Take>
bool categoryDifference(uint32_t category, int32_t& difference, Take take) {
  if (category == 0) {
    difference = 0;
  } else if (category < 16) {
    const int32_t v = static_cast<int32_t>(take(category));
    difference = v < (int32_t{1} << (category - 1)) ? v - (int32_t{1} << category) + 1 : v;
  } else if (category == 16) {
    difference = 32768;
  } else {
    return false;
  }
  return true;
}

// A difference whose code and additional bits are longer than kFullBits together: the category
// by the code tables, then the additional bits. Returns false for a code not in the table or a
// category above 16.
[[gnu::noinline]] bool decodeLongDifference(BitReader& reader, const DecodeTable& table,
                                            int32_t& difference) {
  uint32_t category;
  const uint16_t entry = table.fast[reader.peek(kFastBits)];
  if (entry != 0) {
    reader.consume(entry >> 8);
    category = entry & 0xFF;
  } else {
    int length = kFastBits + 1;
    int32_t code = static_cast<int32_t>(reader.peek(length));
    while (length <= 16 && code > table.maxCode[length]) {
      ++length;
      code = static_cast<int32_t>(reader.peek(length));
    }
    if (length > 16) return false;
    reader.consume(length);
    category = table.values[table.valueIndex[length] + code - table.minCode[length]];
  }
  return categoryDifference(category, difference, [&reader](uint32_t n) {
    const uint32_t v = reader.peek(static_cast<int>(n));
    reader.consume(static_cast<int>(n));
    return v;
  });
}

// Decodes one difference. A code with its additional bits takes at most 32 bits.
inline bool decodeDifference(BitReader& reader, const DecodeTable& table, int32_t& difference) {
  if (reader.bits < 32) reader.refill();
  const int32_t whole = table.full[reader.peek(kFullBits)];
  if (whole != 0) {
    reader.consume(whole & 0xFF);
    difference = whole >> 8;
    return true;
  }
  return decodeLongDifference(reader, table, difference);
}

struct FrameComponent {
  uint8_t id = 0;
  bool decoded = false;
};

struct Frame {
  bool present = false;
  uint32_t precision = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t componentCount = 0;
  FrameComponent components[4];
};

struct ScanComponent {
  uint32_t index = 0;  // into the frame's components
  const DecodeTable* table = nullptr;
};

// Finds the next marker at or after `from`: a 0xFF (after any fill 0xFF bytes) followed by a
// byte other than 0x00. Returns false when the data end first.
bool findMarker(const uint8_t* data, std::size_t size, std::size_t from, std::size_t& at) {
  for (std::size_t p = from; p + 1 < size; ++p) {
    if (data[p] == 0xFF && data[p + 1] != 0x00 && data[p + 1] != 0xFF) {
      at = p;
      return true;
    }
  }
  return false;
}

// The bit reader of the hot loop: the buffer, its count and the read position in locals that
// never leave registers, handed to the BitReader only for the rare byte-by-byte refill and long
// codes.
struct HotReader {
  BitReader& reader;
  uint64_t acc;
  int bits;
  std::size_t pos;
  const uint8_t* const data;
  const std::size_t size;

  explicit HotReader(BitReader& r)
      : reader(r), acc(r.acc), bits(r.bits), pos(r.pos), data(r.data), size(r.size) {}
  void store() {
    reader.acc = acc;
    reader.bits = bits;
    reader.pos = pos;
  }
  void load() {
    acc = reader.acc;
    bits = reader.bits;
    pos = reader.pos;
  }

  [[gnu::always_inline]] bool next(const DecodeTable& table, int32_t& difference) {
    // A reader stops only at a 0xFF or the end of the data, where no word is taken either.
    if (bits < 32 && !takeWord(data, size, pos, acc, bits)) {
      store();
      reader.refillBytes();
      load();
    }
    const int32_t whole = table.full[acc >> (64 - kFullBits)];
    if (whole != 0) {
      acc <<= whole & 0xFF;
      bits -= whole & 0xFF;
      difference = whole >> 8;
      return true;
    }
    // A code of at most kFastBits bits whose additional bits make it longer than kFullBits:
    // the code by one table, its bits taken here (a category-0 code of that length is in
    // `full`, so the category is at least 1; 16 takes no bits and goes the long way).
    const uint32_t entry = table.fast[acc >> (64 - kFastBits)];
    const uint32_t category = entry & 0xFF;
    if (entry != 0 && category - 1 < 15) {
      const uint64_t rest = acc << (entry >> 8);
      const int32_t v = static_cast<int32_t>(rest >> (64 - category));
      acc = rest << category;
      bits -= static_cast<int>((entry >> 8) + category);
      difference = v < (int32_t{1} << (category - 1)) ? v - (int32_t{1} << category) + 1 : v;
      return true;
    }
    // Through a local of its own, so that the caller's difference never needs an address.
    int32_t slow = 0;
    store();
    const bool ok = decodeLongDifference(reader, table, slow);
    load();
    difference = slow;
    return ok;
  }
};

// Rows yBegin..yEnd-1 of a scan that holds all C components of the frame in frame order, the
// first of them starting prediction over: the common case, with the predictor and the component
// count fixed at compile time and no per-sample choice between the row's first sample, the
// first row and the rest.
template <uint32_t P, uint32_t C>
bool decodeRows(BitReader& reader, const DecodeTable* const* tables, uint16_t* out, uint32_t width,
                uint32_t yBegin, uint32_t yEnd, int32_t initial) {
  HotReader hot(reader);
  struct StoreAtEnd {
    HotReader& hot;
    ~StoreAtEnd() { hot.store(); }
  } storeAtEnd{hot};
  const DecodeTable* table[C];
  for (uint32_t c = 0; c < C; ++c) table[c] = tables[c];
  const std::size_t line = std::size_t{width} * C;
  for (uint32_t y = yBegin; y < yEnd; ++y) {
    uint16_t* const row = out + y * line;
    const bool first = y == yBegin;
    const uint16_t* const up = first ? row : row - line;
    for (uint32_t c = 0; c < C; ++c) {
      int32_t difference;
      if (!hot.next(*table[c], difference)) return false;
      row[c] = static_cast<uint16_t>((first ? initial : int32_t{up[c]}) + difference);
    }
    if (first) {
      for (std::size_t i = C; i < line; i += C) {
        for (uint32_t c = 0; c < C; ++c) {
          int32_t difference;
          if (!hot.next(*table[c], difference)) return false;
          row[i + c] = static_cast<uint16_t>(row[i + c - C] + difference);
        }
      }
      continue;
    }
    for (std::size_t i = C; i < line; i += C) {
      for (uint32_t c = 0; c < C; ++c) {
        int32_t difference;
        if (!hot.next(*table[c], difference)) return false;
        const int32_t prediction = losslessPrediction(P, row[i + c - C], up[i + c], up[i + c - C]);
        row[i + c] = static_cast<uint16_t>(prediction + difference);
      }
    }
  }
  return true;
}

using RowDecoder = bool (*)(BitReader&, const DecodeTable* const*, uint16_t*, uint32_t, uint32_t,
                            uint32_t, int32_t);

template <uint32_t C>
RowDecoder rowDecoderFor(uint32_t predictor) {
  switch (predictor) {
    case 1:
      return decodeRows<1, C>;
    case 2:
      return decodeRows<2, C>;
    case 3:
      return decodeRows<3, C>;
    case 4:
      return decodeRows<4, C>;
    case 5:
      return decodeRows<5, C>;
    case 6:
      return decodeRows<6, C>;
    default:
      return decodeRows<7, C>;
  }
}

// Rows yBegin..yEnd-1 of any scan: some of the frame's components, in any order.
bool decodeRowsGeneric(BitReader& reader, const ScanComponent* scan, uint32_t scanCount,
                       uint32_t stride, uint32_t predictor, uint16_t* out, uint32_t width,
                       uint32_t yBegin, uint32_t yEnd, int32_t initial) {
  for (uint32_t y = yBegin; y < yEnd; ++y) {
    const bool firstRow = y == yBegin;
    for (uint32_t x = 0; x < width; ++x) {
      const std::size_t here = (std::size_t{y} * width + x) * stride;
      for (uint32_t k = 0; k < scanCount; ++k) {
        const uint32_t c = scan[k].index;
        int32_t difference = 0;
        if (!decodeDifference(reader, *scan[k].table, difference)) return false;
        int32_t prediction;
        if (firstRow) {
          prediction = x == 0 ? initial : out[here - stride + c];
        } else if (x == 0) {
          prediction = out[here - std::size_t{width} * stride + c];
        } else {
          const int32_t a = out[here - stride + c];
          const int32_t b = out[here - std::size_t{width} * stride + c];
          const int32_t cc = out[here - std::size_t{width} * stride - stride + c];
          prediction = losslessPrediction(predictor, a, b, cc);
        }
        out[here + c] = static_cast<uint16_t>(prediction + difference);
      }
    }
  }
  return true;
}

// After the last row of a scan (or of a restart interval): the bits taken must have come from
// the stream, and the next marker is where parsing goes on.
DecodeStatus endOfScan(const BitReader& reader, const uint8_t* data, std::size_t size,
                       std::size_t& pos) {
  if (reader.overrun()) return reader.atMarker ? DecodeStatus::BadData : DecodeStatus::Truncated;
  std::size_t at = 0;
  if (reader.atMarker) {
    at = reader.pos;
  } else if (!findMarker(data, size, reader.pos, at)) {
    return DecodeStatus::Truncated;
  }
  pos = at;
  return DecodeStatus::Ok;
}

// One stream being decoded: what its marker segments have said so far, and the scan that is
// about to be decoded.
struct Stream {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t maxSamples = 0;
  LosslessImage* image = nullptr;
  Frame frame;
  DecodeTable tables[4];
  uint32_t restartInterval = 0;
  bool allocated = false;
  // False: the scan is checked, not decoded, and needs neither samples nor lookup tables.
  bool keepSamples = true;
  std::size_t pos = 2;
  // The scan whose header was read last.
  ScanComponent scan[4];
  uint32_t scanCount = 0;
  uint32_t predictor = 0;
  uint32_t pointTransform = 0;
};

// Starts a stream: the image's description is cleared and SOI checked. The sample buffer keeps
// its room and contents from call to call (decoding tile after tile allocates only when a tile
// is larger than any before); the scans write every sample before reading it.
DecodeStatus beginStream(Stream& st, const uint8_t* data, std::size_t size, LosslessImage& image,
                         std::size_t maxSamples) {
  st.data = data;
  st.size = size;
  st.maxSamples = maxSamples;
  st.image = &image;
  image.width = image.height = image.components = image.precision = image.predictor = 0;
  const ByteView view(data, size);
  if (!view.contains(0, 2)) return DecodeStatus::Truncated;
  if (data[0] != 0xFF || data[1] != 0xD8) return DecodeStatus::BadMarker;
  return DecodeStatus::Ok;
}

// Reads marker segments up to the next scan or the end of the image. Sets `scanReady` when a
// scan's header has been read and its entropy-coded data start at st.pos.
DecodeStatus nextScan(Stream& st, bool& scanReady) {
  scanReady = false;
  const uint8_t* const data = st.data;
  const std::size_t size = st.size;
  const ByteView view(data, size);
  auto byteAt = [&](std::size_t offset) { return data[offset]; };
  auto big16 = [&](std::size_t offset) {
    return static_cast<uint32_t>((data[offset] << 8) | data[offset + 1]);
  };
  Frame& frame = st.frame;
  std::size_t& pos = st.pos;

  for (;;) {
    if (!view.contains(pos, 2)) return DecodeStatus::Truncated;
    if (byteAt(pos) != 0xFF) return DecodeStatus::BadMarker;
    while (view.contains(pos + 1, 1) && byteAt(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (!view.contains(pos, 2)) return DecodeStatus::Truncated;
    const uint8_t marker = byteAt(pos + 1);
    pos += 2;

    if (marker == 0xD9) {  // EOI
      if (!frame.present || !st.allocated) return DecodeStatus::BadData;
      for (uint32_t c = 0; c < frame.componentCount; ++c) {
        if (!frame.components[c].decoded) return DecodeStatus::BadData;
      }
      return DecodeStatus::Ok;
    }
    if (marker == 0x01) continue;                                          // TEM
    if (marker == 0x00 || marker == 0xD8) return DecodeStatus::BadMarker;  // 0xFF00 or SOI
    if (marker >= 0xD0 && marker <= 0xD7) return DecodeStatus::BadMarker;  // RSTn outside a scan
    if (marker < 0xC0) return DecodeStatus::BadMarker;                     // reserved

    // Every other marker starts a segment with a length.
    if (!view.contains(pos, 2)) return DecodeStatus::Truncated;
    const uint32_t length = big16(pos);
    if (length < 2) return DecodeStatus::BadMarker;
    if (!view.contains(pos, length)) return DecodeStatus::Truncated;
    const std::size_t body = pos + 2;
    const std::size_t bodyLength = length - 2;
    const std::size_t after = pos + length;

    switch (marker) {
      case 0xC3: {  // SOF3
        if (frame.present) return DecodeStatus::BadMarker;
        if (bodyLength < 6) return DecodeStatus::BadMarker;
        frame.precision = byteAt(body);
        frame.height = big16(body + 1);
        frame.width = big16(body + 3);
        frame.componentCount = byteAt(body + 5);
        if (frame.precision < 2 || frame.precision > 16) return DecodeStatus::Unsupported;
        if (frame.componentCount == 0) return DecodeStatus::BadData;
        if (frame.componentCount > 4) return DecodeStatus::Unsupported;
        if (bodyLength != 6 + 3 * std::size_t{frame.componentCount}) return DecodeStatus::BadMarker;
        if (frame.height == 0) return DecodeStatus::Unsupported;  // height given later by DNL
        if (frame.width == 0) return DecodeStatus::BadData;
        for (uint32_t c = 0; c < frame.componentCount; ++c) {
          const std::size_t at = body + 6 + 3 * std::size_t{c};
          frame.components[c].id = byteAt(at);
          if (byteAt(at + 1) != 0x11) return DecodeStatus::Unsupported;
          for (uint32_t e = 0; e < c; ++e) {
            if (frame.components[e].id == frame.components[c].id) return DecodeStatus::BadData;
          }
        }
        const uint64_t samples =
            uint64_t{frame.width} * frame.height * uint64_t{frame.componentCount};
        if (samples > st.maxSamples) return DecodeStatus::TooLarge;
        frame.present = true;
        break;
      }
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
      case 0xCC:  // DAC: arithmetic coding
      case 0xDC:  // DNL
      case 0xDE:  // DHP
      case 0xDF:  // EXP
        return DecodeStatus::Unsupported;
      case 0xC4: {  // DHT, one or more tables
        std::size_t at = body;
        while (at < after) {
          if (after - at < 17) return DecodeStatus::BadHuffman;
          const uint8_t classAndId = byteAt(at);
          const uint32_t tableClass = classAndId >> 4;
          const uint32_t id = classAndId & 0x0F;
          if (tableClass > 1 || id > 3) return DecodeStatus::BadHuffman;
          uint8_t bits[16];
          uint32_t count = 0;
          for (int i = 0; i < 16; ++i) {
            bits[i] = byteAt(at + 1 + i);
            count += bits[i];
          }
          if (count > 256 || after - (at + 17) < count) return DecodeStatus::BadHuffman;
          if (tableClass == 0 &&
              !buildDecodeTable(bits, data + at + 17, count, st.tables[id], st.keepSamples)) {
            return DecodeStatus::BadHuffman;
          }
          at += 17 + count;
        }
        break;
      }
      case 0xDD:  // DRI
        if (bodyLength != 2) return DecodeStatus::BadMarker;
        st.restartInterval = big16(body);
        break;
      case 0xDA: {  // SOS
        if (!frame.present) return DecodeStatus::BadMarker;
        if (bodyLength < 1) return DecodeStatus::BadMarker;
        const uint32_t scanCount = byteAt(body);
        if (scanCount == 0 || scanCount > frame.componentCount) return DecodeStatus::BadData;
        if (bodyLength != 4 + 2 * std::size_t{scanCount}) return DecodeStatus::BadMarker;
        ScanComponent* const scan = st.scan;
        for (uint32_t k = 0; k < scanCount; ++k) {
          const uint8_t id = byteAt(body + 1 + 2 * k);
          const uint32_t tableId = byteAt(body + 2 + 2 * k) >> 4;
          uint32_t index = frame.componentCount;
          for (uint32_t c = 0; c < frame.componentCount; ++c) {
            if (frame.components[c].id == id) index = c;
          }
          if (index == frame.componentCount) return DecodeStatus::BadData;
          if (frame.components[index].decoded) return DecodeStatus::BadData;
          for (uint32_t e = 0; e < k; ++e) {
            if (scan[e].index == index) return DecodeStatus::BadData;
          }
          if (tableId > 3 || !st.tables[tableId].defined) return DecodeStatus::BadHuffman;
          scan[k].index = index;
          scan[k].table = &st.tables[tableId];
        }
        const std::size_t params = body + 1 + 2 * std::size_t{scanCount};
        const uint32_t predictor = byteAt(params);
        const uint32_t approximation = byteAt(params + 2);
        const uint32_t pointTransform = approximation & 0x0F;
        if (predictor == 0) return DecodeStatus::Unsupported;
        if (predictor > 7) return DecodeStatus::BadData;
        if ((approximation >> 4) != 0) return DecodeStatus::BadData;
        if (pointTransform >= frame.precision) return DecodeStatus::BadData;
        if (st.restartInterval != 0 && st.restartInterval % frame.width != 0) {
          return DecodeStatus::Unsupported;
        }
        // Every sample takes at least one bit, so a scan longer than the data left is cut off;
        // this also keeps a tiny stream from asking for a huge image.
        const uint64_t scanSamples = uint64_t{frame.width} * frame.height * scanCount;
        if (scanSamples > 8 * uint64_t{size - after}) return DecodeStatus::Truncated;
        if (!st.allocated) {
          if (st.keepSamples) {
            st.image->samples.resize(std::size_t{frame.width} * frame.height *
                                     frame.componentCount);
          }
          st.allocated = true;
        }
        st.scanCount = scanCount;
        st.predictor = predictor;
        st.pointTransform = pointTransform;
        pos = after;
        scanReady = true;
        return DecodeStatus::Ok;
      }
      default:  // APPn, COM, DQT, JPGn: skipped
        break;
    }
    pos = after;
  }
}

// After a scan whose entropy-coded data end at `scanEnd`: its components are decoded.
void finishScan(Stream& st, std::size_t scanEnd) {
  const Frame& frame = st.frame;
  LosslessImage& image = *st.image;
  for (uint32_t k = 0; k < st.scanCount; ++k) {
    st.frame.components[st.scan[k].index].decoded = true;
    if (st.pointTransform != 0) {
      for (std::size_t i = st.scan[k].index; i < image.samples.size(); i += frame.componentCount) {
        image.samples[i] = static_cast<uint16_t>(image.samples[i] << st.pointTransform);
      }
    }
  }
  image.width = frame.width;
  image.height = frame.height;
  image.components = frame.componentCount;
  image.precision = frame.precision;
  image.predictor = st.predictor;
  st.pos = scanEnd;
}

DecodeStatus decodeScan(Stream& st) {
  const Frame& frame = st.frame;
  const uint8_t* const data = st.data;
  const std::size_t size = st.size;
  const ScanComponent* const scan = st.scan;
  const uint32_t scanCount = st.scanCount;
  const uint32_t predictor = st.predictor;
  const uint32_t width = frame.width;
  const uint32_t height = frame.height;
  const uint32_t stride = frame.componentCount;
  const int32_t initial = int32_t{1} << (frame.precision - st.pointTransform - 1);
  uint16_t* const out = st.image->samples.data();

  // A scan of all components in frame order takes the fixed row decoder.
  RowDecoder rows = nullptr;
  const DecodeTable* tables[4] = {};
  bool inOrder = scanCount == stride;
  for (uint32_t k = 0; k < scanCount; ++k) {
    inOrder = inOrder && scan[k].index == k;
    tables[k] = scan[k].table;
  }
  if (inOrder) {
    switch (stride) {
      case 1:
        rows = rowDecoderFor<1>(predictor);
        break;
      case 2:
        rows = rowDecoderFor<2>(predictor);
        break;
      case 3:
        rows = rowDecoderFor<3>(predictor);
        break;
      default:
        rows = rowDecoderFor<4>(predictor);
        break;
    }
  }

  BitReader reader;
  reader.data = data;
  reader.size = size;
  reader.pos = st.pos;
  // Restart intervals are whole rows (checked when the scan header was read).
  const uint32_t rowsPerInterval = st.restartInterval / width;
  const uint32_t step = rowsPerInterval == 0 ? height : rowsPerInterval;
  uint32_t nextRestart = 0;

  for (uint32_t y = 0; y < height; y += step) {
    if (y != 0) {
      // The interval ended: the marker must come next, then prediction starts over.
      std::size_t at = 0;
      if (DecodeStatus s = endOfScan(reader, data, size, at); s != DecodeStatus::Ok) return s;
      while (at + 2 < size && data[at + 1] == 0xFF) ++at;  // fill bytes before the marker
      if (data[at + 1] != 0xD0 + nextRestart) return DecodeStatus::BadMarker;
      nextRestart = (nextRestart + 1) & 7;
      reader.resetAt(at + 2);
    }
    const uint32_t end = height - y < step ? height : y + step;
    const bool ok = rows != nullptr ? rows(reader, tables, out, width, y, end, initial)
                                    : decodeRowsGeneric(reader, scan, scanCount, stride, predictor,
                                                        out, width, y, end, initial);
    if (!ok) return DecodeStatus::BadData;
  }
  std::size_t scanEnd = 0;
  if (DecodeStatus s = endOfScan(reader, data, size, scanEnd); s != DecodeStatus::Ok) return s;
  finishScan(st, scanEnd);
  return DecodeStatus::Ok;
}

// Decodes the rest of a stream: a pending scan first when there is one, then every further
// segment and scan up to EOI.
DecodeStatus finishStream(Stream& st, bool scanPending) {
  for (;;) {
    if (scanPending) {
      if (DecodeStatus s = decodeScan(st); s != DecodeStatus::Ok) return s;
    }
    if (DecodeStatus s = nextScan(st, scanPending); s != DecodeStatus::Ok) return s;
    if (!scanPending) return DecodeStatus::Ok;
  }
}

// The entropy-coded bytes of a scan copied without their stuffing, for the side-by-side
// decoder: `length` bytes up to the marker or the end of the data that ends them, then `pad`
// zero bytes, so that the reader needs no check for 0xFF and none for the end within a row.
struct CleanScan {
  const uint8_t* bytes = nullptr;
  std::size_t length = 0;
  bool atMarker = false;     // ended by a marker code after a single 0xFF
  std::size_t markerAt = 0;  // that 0xFF in the stream
};

CleanScan unstuff(const uint8_t* data, std::size_t size, std::size_t pos,
                  std::vector<uint8_t>& clean, std::size_t pad) {
  CleanScan scan;
  const std::size_t need = (pos < size ? size - pos : 0) + pad;
  if (clean.size() < need) clean.resize(need);
  uint8_t* out = clean.data();
  const uint8_t* from = data + pos;
  const uint8_t* const end = data + size;
  while (from < end) {
    const void* found = std::memchr(from, 0xFF, static_cast<std::size_t>(end - from));
    const uint8_t* ff = found != nullptr ? static_cast<const uint8_t*>(found) : end;
    std::memcpy(out, from, static_cast<std::size_t>(ff - from));
    out += ff - from;
    if (ff + 1 >= end) break;  // the end, or a lone 0xFF at the very end: cut off
    if (ff[1] != 0x00) {
      // Where the single decoder goes on after a 0xFF 0xFF depends on how far its reader read
      // ahead (a fill byte, or a stop without a marker): not taken for a marker here, so the
      // single decoder decides.
      scan.atMarker = ff[1] != 0xFF;
      scan.markerAt = static_cast<std::size_t>(ff - data);
      break;
    }
    *out++ = 0xFF;
    from = ff + 2;
  }
  scan.bytes = clean.data();
  scan.length = static_cast<std::size_t>(out - clean.data());
  std::memset(out, 0, pad);
  return scan;
}

// A bit reader over a CleanScan: left-aligned buffer, refilled without a branch from the next
// eight bytes (the padding keeps them inside the copy).
struct CleanReader {
  uint64_t acc = 0;
  int bits = 0;  // held in acc
  const uint8_t* next = nullptr;
  const uint8_t* start = nullptr;

  // Afterwards at least 56 bits are held.
  [[gnu::always_inline]] void refill() {
    uint64_t word;
    std::memcpy(&word, next, 8);
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    word = __builtin_bswap64(word);
#endif
    acc |= word >> bits;
    next += (63 - bits) >> 3;
    bits |= 56;
  }

  uint64_t consumed() const {
    return 8 * static_cast<uint64_t>(next - start) - bits;
  }
};

// A code longer than kCodeBits, or a shorter one the code table leaves out (its symbol is no
// category): by the code tables from the shortest length on, as only that finds a short code
// where it is, then its bits.
[[gnu::noinline]] bool longSymbol(const DecodeTable& table, CleanReader& r, int32_t& difference) {
  r.refill();  // a code and its bits take at most 31 bits
  int length = 1;
  while (length <= 16 && static_cast<int32_t>(r.acc >> (64 - length)) > table.maxCode[length]) {
    ++length;
  }
  if (length > 16) return false;
  const int32_t code = static_cast<int32_t>(r.acc >> (64 - length));
  const uint32_t category = table.values[table.valueIndex[length] + code - table.minCode[length]];
  r.acc <<= length;
  r.bits -= length;
  return categoryDifference(category, difference, [&r](uint32_t n) {
    const uint32_t v = static_cast<uint32_t>(r.acc >> (64 - n));
    r.acc <<= n;
    r.bits -= static_cast<int>(n);
    return v;
  });
}

// One difference; the reader holds at least 26 bits (a code of at most kCodeBits and at most 15
// additional bits), longer codes refill for themselves. No branch but the one for long codes.
[[gnu::always_inline]] inline bool symbol(const DecodeTable& table, CleanReader& r,
                                          int32_t& difference) {
  // A code with its additional bits within kFullBits: the difference itself.
  const int32_t whole = table.full[r.acc >> (64 - kFullBits)];
  if (whole != 0) {
    r.acc <<= whole & 0xFF;
    r.bits -= whole & 0xFF;
    difference = whole >> 8;
    return true;
  }
  const uint32_t entry = table.code[r.acc >> (64 - kCodeBits)];
  const uint32_t length = entry & 15;
  if (length == 0) [[unlikely]] {
    // Through locals of their own, so that the caller's reader and difference never need an
    // address (and stay in registers).
    CleanReader slowReader = r;
    int32_t slow = 0;
    const bool ok = longSymbol(table, slowReader, slow);
    r = slowReader;
    difference = slow;
    return ok;
  }
  const uint32_t extra = (entry >> 4) & 15;
  const uint32_t total = entry >> 9;
  // The next code's bits after one shift; the difference beside it.
  const int32_t v = static_cast<int32_t>(((r.acc << length) >> 1) >> (63 - extra));  // 0: none
  r.acc <<= total;
  r.bits -= static_cast<int>(total);
  const int32_t span = int32_t{1} << extra;
  difference = (v < (span >> 1) ? v + 1 - span : v) + static_cast<int32_t>((entry & 0x100) << 7);
  return true;
}

// Two scans of the same shape decoded side by side: all of both frames' two components in
// frame order, no restart intervals. The two bit streams are independent, so the processor
// works on both at once where one alone would wait for each table lookup. Each reader is
// refilled once per two differences (2 x 26 bits at most). Before each row the bits taken so
// far must lie inside the data (else false), which bounds what a row can read to its padding.
template <uint32_t PA, uint32_t PB>
bool decodeScanPair(Stream& a, Stream& b, const CleanReader& ra, const CleanReader& rb,
                    uint64_t limitA, uint64_t limitB) {
  const DecodeTable& a0 = *a.scan[0].table;
  const DecodeTable& a1 = *a.scan[1].table;
  const DecodeTable& b0 = *b.scan[0].table;
  const DecodeTable& b1 = *b.scan[1].table;
  const int32_t initialA = int32_t{1} << (a.frame.precision - a.pointTransform - 1);
  const int32_t initialB = int32_t{1} << (b.frame.precision - b.pointTransform - 1);
  const uint32_t height = a.frame.height;
  const std::size_t line = std::size_t{a.frame.width} * 2;
  uint16_t* const outA = a.image->samples.data();
  uint16_t* const outB = b.image->samples.data();
  CleanReader ha = ra, hb = rb;  // locals that stay in registers
  int32_t d[4];
  // Each stream's two differences in order; the streams alternate, and no branch between them.
  auto four = [&]() __attribute__((always_inline)) {
    ha.refill();
    hb.refill();
    bool ok = symbol(a0, ha, d[0]);
    ok &= symbol(b0, hb, d[2]);
    ok &= symbol(a1, ha, d[1]);
    ok &= symbol(b1, hb, d[3]);
    return ok;
  };
  for (uint32_t y = 0; y < height; ++y) {
    if (ha.consumed() > limitA || hb.consumed() > limitB) return false;
    uint16_t* const rowA = outA + y * line;
    uint16_t* const rowB = outB + y * line;
    if (!four()) return false;
    if (y == 0) {
      rowA[0] = static_cast<uint16_t>(initialA + d[0]);
      rowA[1] = static_cast<uint16_t>(initialA + d[1]);
      rowB[0] = static_cast<uint16_t>(initialB + d[2]);
      rowB[1] = static_cast<uint16_t>(initialB + d[3]);
      for (std::size_t i = 2; i < line; i += 2) {
        if (!four()) return false;
        rowA[i] = static_cast<uint16_t>(rowA[i - 2] + d[0]);
        rowA[i + 1] = static_cast<uint16_t>(rowA[i - 1] + d[1]);
        rowB[i] = static_cast<uint16_t>(rowB[i - 2] + d[2]);
        rowB[i + 1] = static_cast<uint16_t>(rowB[i - 1] + d[3]);
      }
      continue;
    }
    const uint16_t* const upA = rowA - line;
    const uint16_t* const upB = rowB - line;
    rowA[0] = static_cast<uint16_t>(upA[0] + d[0]);
    rowA[1] = static_cast<uint16_t>(upA[1] + d[1]);
    rowB[0] = static_cast<uint16_t>(upB[0] + d[2]);
    rowB[1] = static_cast<uint16_t>(upB[1] + d[3]);
    for (std::size_t i = 2; i < line; i += 2) {
      if (!four()) return false;
      rowA[i] =
          static_cast<uint16_t>(losslessPrediction(PA, rowA[i - 2], upA[i], upA[i - 2]) + d[0]);
      rowA[i + 1] =
          static_cast<uint16_t>(losslessPrediction(PA, rowA[i - 1], upA[i + 1], upA[i - 1]) + d[1]);
      rowB[i] =
          static_cast<uint16_t>(losslessPrediction(PB, rowB[i - 2], upB[i], upB[i - 2]) + d[2]);
      rowB[i + 1] =
          static_cast<uint16_t>(losslessPrediction(PB, rowB[i - 1], upB[i + 1], upB[i - 1]) + d[3]);
    }
  }
  return ha.consumed() <= limitA && hb.consumed() <= limitB;
}

using PairDecoder = bool (*)(Stream&, Stream&, const CleanReader&, const CleanReader&, uint64_t,
                             uint64_t);

template <uint32_t PA>
PairDecoder pairDecoderFor(uint32_t predictorB) {
  switch (predictorB) {
    case 1:
      return decodeScanPair<PA, 1>;
    case 2:
      return decodeScanPair<PA, 2>;
    case 3:
      return decodeScanPair<PA, 3>;
    case 4:
      return decodeScanPair<PA, 4>;
    case 5:
      return decodeScanPair<PA, 5>;
    case 6:
      return decodeScanPair<PA, 6>;
    default:
      return decodeScanPair<PA, 7>;
  }
}

PairDecoder pairDecoderFor(uint32_t predictorA, uint32_t predictorB) {
  switch (predictorA) {
    case 1:
      return pairDecoderFor<1>(predictorB);
    case 2:
      return pairDecoderFor<2>(predictorB);
    case 3:
      return pairDecoderFor<3>(predictorB);
    case 4:
      return pairDecoderFor<4>(predictorB);
    case 5:
      return pairDecoderFor<5>(predictorB);
    case 6:
      return pairDecoderFor<6>(predictorB);
    default:
      return pairDecoderFor<7>(predictorB);
  }
}

bool pairable(const Stream& st) {
  return st.frame.componentCount == 2 && st.scanCount == 2 && st.scan[0].index == 0 &&
         st.scan[1].index == 1 && st.restartInterval == 0;
}

}  // namespace

DecodeStatus decodeLosslessJpeg(const uint8_t* data, std::size_t size, LosslessImage& image,
                                std::size_t maxSamples) {
  Stream st;
  DecodeStatus status = beginStream(st, data, size, image, maxSamples);
  if (status == DecodeStatus::Ok) status = finishStream(st, false);
  // Nothing of a failed decode is left to be taken for samples.
  if (status != DecodeStatus::Ok) image.samples.clear();
  return status;
}

void decodeLosslessJpegPair(const uint8_t* dataA, std::size_t sizeA, const uint8_t* dataB,
                            std::size_t sizeB, LosslessImage& imageA, LosslessImage& imageB,
                            DecodeStatus& statusA, DecodeStatus& statusB, std::size_t maxSamples) {
  // Nothing of a failed decode is left to be taken for samples.
  struct ClearFailed {
    LosslessImage& a;
    LosslessImage& b;
    const DecodeStatus& statusA;
    const DecodeStatus& statusB;
    ~ClearFailed() {
      if (statusA != DecodeStatus::Ok) a.samples.clear();
      if (statusB != DecodeStatus::Ok) b.samples.clear();
    }
  } clearFailed{imageA, imageB, statusA, statusB};
  Stream a, b;
  bool scanA = false, scanB = false;
  statusA = beginStream(a, dataA, sizeA, imageA, maxSamples);
  if (statusA == DecodeStatus::Ok) statusA = nextScan(a, scanA);
  statusB = beginStream(b, dataB, sizeB, imageB, maxSamples);
  if (statusB == DecodeStatus::Ok) statusB = nextScan(b, scanB);
  if (statusA == DecodeStatus::Ok && statusB == DecodeStatus::Ok && scanA && scanB && pairable(a) &&
      pairable(b) && a.frame.width == b.frame.width && a.frame.height == b.frame.height) {
    // Each row reads at most 31 bits a difference beyond where it starts, and a row starts
    // only inside the data: that much padding keeps every read inside the copies.
    const std::size_t pad = std::size_t{a.frame.width} * 2 * 4 + 64;
    const CleanScan cleanA = unstuff(dataA, sizeA, a.pos, imageA.entropy, pad);
    const CleanScan cleanB = unstuff(dataB, sizeB, b.pos, imageB.entropy, pad);
    CleanReader ra, rb;
    ra.next = ra.start = cleanA.bytes;
    rb.next = rb.start = cleanB.bytes;
    // Bits taken beyond the data would be the padding's: the single decoder's overrun. The
    // scan must end at a marker (0xFF and a code other than 0x00 and 0xFF), where the single
    // decoder goes on too, wherever its reader stopped.
    if (cleanA.atMarker && cleanB.atMarker &&
        pairDecoderFor(a.predictor, b.predictor)(a, b, ra, rb, 8 * uint64_t{cleanA.length},
                                                 8 * uint64_t{cleanB.length})) {
      finishScan(a, cleanA.markerAt);
      finishScan(b, cleanB.markerAt);
      statusA = finishStream(a, false);
      statusB = finishStream(b, false);
      return;
    }
    // Damaged data: each stream alone gives its own exact reason.
    statusA = decodeLosslessJpeg(dataA, sizeA, imageA, maxSamples);
    statusB = decodeLosslessJpeg(dataB, sizeB, imageB, maxSamples);
    return;
  }
  if (statusA == DecodeStatus::Ok) statusA = finishStream(a, scanA);
  if (statusB == DecodeStatus::Ok) statusB = finishStream(b, scanB);
}

bool readScanCodes(const uint8_t* data, std::size_t size, std::vector<uint8_t>& clean,
                   std::size_t pad, ScanCodes& codes, bool vectorUnstuff) {
  LosslessImage image;  // its description only: no samples are kept
  Stream st;
  st.keepSamples = false;
  bool scanReady = false;
  if (beginStream(st, data, size, image, SIZE_MAX) != DecodeStatus::Ok ||
      nextScan(st, scanReady) != DecodeStatus::Ok || !scanReady || !pairable(st) ||
      st.pointTransform != 0) {
    return false;
  }
  CleanScan scan;
  if (vectorUnstuff) {
    const std::size_t need = (st.pos < size ? size - st.pos : 0) + pad;
    if (clean.size() < need) clean.resize(need);
    scan.bytes = clean.data();
    scan.length = stream_check_detail::unstuffAvx512(data, size, st.pos, clean.data(),
                                                     scan.atMarker, scan.markerAt);
    std::memset(clean.data() + scan.length, 0, pad);
  } else {
    scan = unstuff(data, size, st.pos, clean, pad);
  }
  if (!scan.atMarker) return false;
  codes = ScanCodes{};
  codes.width = st.frame.width;
  codes.height = st.frame.height;
  codes.precision = st.frame.precision;
  codes.predictor = st.predictor;
  codes.bytes = scan.bytes;
  codes.length = scan.length;
  // The canonical codes of each component's table; where a category has more than one code,
  // the shortest is expected (a stream using another is left to the decoding check).
  for (uint32_t k = 0; k < 2; ++k) {
    const DecodeTable& table = *st.scan[k].table;
    for (int length = 1; length <= 16; ++length) {
      for (int32_t code = table.minCode[length]; code <= table.maxCode[length]; ++code) {
        const uint32_t category =
            table.values[table.valueIndex[length] + code - table.minCode[length]];
        if (category > 16 || codes.bitCount[k][category] != 0) continue;
        const uint32_t extra = category & 15;  // category 16 takes no additional bits
        codes.shiftedCode[k][category] = static_cast<uint32_t>(code) << extra;
        codes.bitCount[k][category] = static_cast<uint32_t>(length) + extra;
      }
    }
  }
  // Everything after the scan up to EOI, as the decoder reads it.
  finishScan(st, scan.markerAt);
  return finishStream(st, false) == DecodeStatus::Ok;
}

const char* describeDecodeStatus(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return "decoded";
    case DecodeStatus::Truncated:
      return "stream ends early";
    case DecodeStatus::BadMarker:
      return "malformed marker segment";
    case DecodeStatus::Unsupported:
      return "not a lossless JPEG stream this decoder handles";
    case DecodeStatus::BadHuffman:
      return "invalid Huffman table";
    case DecodeStatus::BadData:
      return "invalid entropy-coded data";
    case DecodeStatus::TooLarge:
      return "image larger than allowed";
  }
  return "unknown decode status";
}

}  // namespace tamzel
