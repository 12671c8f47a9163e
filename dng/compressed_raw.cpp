// What a raw image stored compressed or in tiles is: its compression, its tile grid and, for
// lossless JPEG, the predictors its scan headers name. Used to describe files that are not
// recompressed (a recompressed file among them); every read goes through the file's ByteView.
#include <string>

#include "dng/dng.h"
#include "dng/dng_tags.h"

namespace tamzel {

namespace {

using namespace dngtags;

// A lossless JPEG stream's markers up to its first scan header are few (SOI, SOF, DHT, perhaps
// DRI or an application segment); past this many the stream is taken as unreadable.
constexpr uint32_t kMaxMarkersBeforeScan = 32;

// Element k of a SHORT or LONG array entry (in the value field when it fits there).
bool arrayValue(const DngStructure& s, uint16_t type, uint32_t count, uint64_t field, uint32_t k,
                uint32_t& out) {
  const uint32_t width = type == kTypeShort ? 2 : 4;
  if (type != kTypeShort && type != kTypeLong) return false;
  if (k >= count) return false;
  const uint64_t bytes = uint64_t{width} * count;
  uint64_t at = field;
  if (bytes > 4) {
    uint32_t pointer = 0;
    if (!s.base.read32(field, s.byteOrder, pointer)) return false;
    at = pointer;
  }
  if (!s.base.contains(at, bytes)) return false;
  if (width == 2) {
    uint16_t v = 0;
    if (!s.base.read16(at + uint64_t{2} * k, s.byteOrder, v)) return false;
    out = v;
    return true;
  }
  return s.base.read32(at + uint64_t{4} * k, s.byteOrder, out);
}

// The predictor (Ss) of the first scan header of the lossless JPEG stream at [offset, +length),
// or 0 when the stream cannot be followed to a scan header inside that range.
uint32_t scanPredictor(const ByteView& file, uint64_t offset, uint64_t length) {
  if (!file.contains(offset, length)) return 0;
  const ByteView stream(file.data() + offset, static_cast<std::size_t>(length));
  uint8_t b0 = 0, b1 = 0;
  if (!stream.readU8(0, b0) || !stream.readU8(1, b1) || b0 != 0xFF || b1 != 0xD8) return 0;
  ByteOrder big;
  big.littleEndian = false;
  uint64_t at = 2;
  for (uint32_t k = 0; k < kMaxMarkersBeforeScan; ++k) {
    uint8_t mark = 0, kind = 0;
    uint16_t segment = 0;
    if (!stream.readU8(at, mark) || !stream.readU8(at + 1, kind) || mark != 0xFF) return 0;
    if (!stream.read16(at + 2, big, segment) || segment < 2) return 0;
    if (kind == 0xDA) {
      // Ls, Ns, Ns x (Cs, Td/Ta), then Ss: the predictor.
      uint8_t components = 0, predictor = 0;
      if (!stream.readU8(at + 4, components)) return 0;
      if (!stream.readU8(at + 5 + uint64_t{2} * components, predictor)) return 0;
      return predictor;
    }
    at += 2 + uint64_t{segment};
  }
  return 0;
}

}  // namespace

std::string compressionName(uint16_t compression) {
  switch (compression) {
    case 1:
      return "uncompressed";
    case 7:
      return "lossless JPEG";
    case 8:
    case 32946:
      return "deflate";
    case 9:
      return "VC-5";
    case 34892:
      return "lossy JPEG";
    default:
      return "compression " + std::to_string(compression);
  }
}

bool readCompressedRaw(const DngStructure& structure, const RawImageInfo& info,
                       CompressedRawInfo& out) {
  out = CompressedRawInfo{};
  const DngStructure& s = structure;
  if (info.rawIfd >= s.ifdCount || info.rawIfd >= kMaxIfds) return false;
  const IfdInfo& raw = s.ifds[info.rawIfd];
  if (!s.base.contains(uint64_t{raw.offset} + 2, uint64_t{12} * raw.entryCount)) return false;

  struct Array {
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t field = 0;
  } offsets, counts, stripOffsets, stripCounts;
  for (uint32_t i = 0; i < raw.entryCount; ++i) {
    const uint64_t at = uint64_t{raw.offset} + 2 + uint64_t{12} * i;
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    s.base.read16(at, s.byteOrder, tag);
    s.base.read16(at + 2, s.byteOrder, type);
    s.base.read32(at + 4, s.byteOrder, count);
    const Array entry{type, count, at + 8};
    uint32_t value = 0;
    switch (tag) {
      case kBitsPerSample:
        out.bitsPerSampleCount = count;
        if (arrayValue(s, type, count, at + 8, 0, value)) out.bitsPerSample = value;
        break;
      case kTileWidth:
      case kTileLength:
        out.tiled = true;
        if (arrayValue(s, type, count, at + 8, 0, value)) {
          (tag == kTileWidth ? out.tileWidth : out.tileLength) = value;
        }
        break;
      case kTileOffsets:
        out.tiled = true;
        offsets = entry;
        break;
      case kTileByteCounts:
        out.tiled = true;
        counts = entry;
        break;
      case kStripOffsets:
        stripOffsets = entry;
        break;
      case kStripByteCounts:
        stripCounts = entry;
        break;
      default:
        break;
    }
  }
  out.tileCount = offsets.count;
  out.stripCount = stripOffsets.count;
  if (out.tileWidth != 0 && out.tileLength != 0) {
    out.tilesAcross =
        static_cast<uint32_t>((uint64_t{info.width} + out.tileWidth - 1) / out.tileWidth);
    out.tilesDown =
        static_cast<uint32_t>((uint64_t{info.height} + out.tileLength - 1) / out.tileLength);
  }
  if (info.compression != 7) return true;

  // Lossless JPEG: the predictor of every tile (or strip).
  const Array& where = out.tiled ? offsets : stripOffsets;
  const Array& sizes = out.tiled ? counts : stripCounts;
  // Each stream takes at least a few bytes of the file, so no honest file holds more streams
  // than bytes; a larger count is not followed.
  if (where.count > s.base.size()) {
    out.scansUnreadable = where.count;
    return true;
  }
  for (uint32_t k = 0; k < where.count; ++k) {
    uint32_t offset = 0, length = 0;
    uint32_t predictor = 0;
    if (arrayValue(s, where.type, where.count, where.field, k, offset) &&
        arrayValue(s, sizes.type, sizes.count, sizes.field, k, length)) {
      predictor = scanPredictor(s.base, offset, length);
    }
    if (predictor >= 1 && predictor <= 7) {
      out.predictorMask = static_cast<uint8_t>(out.predictorMask | (1u << predictor));
      ++out.scansRead;
    } else {
      ++out.scansUnreadable;
    }
  }
  return true;
}

}  // namespace tamzel
