// The restore record and the way back: a recompressed file with a record becomes its original
// byte for byte (the stored bytes inflated around the packed samples rebuilt from the tiles,
// accepted only when the whole file's digest matches); a tiled lossless-JPEG CFA DNG without
// one becomes a standard uncompressed DNG with every other byte kept where it was.
//
// The record and the file around it are untrusted: every read goes through ByteView or is of a
// range proven to lie inside the bytes first, and every write is checked against the caller's
// capacity before it is made.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dng/dng.h"
#include "dng/dng_tags.h"
#include "platform/xxhash.h"

namespace tamzel {

namespace {

using namespace dngtags;

constexpr uint8_t kMagic[4] = {'T', 'Z', 'R', 'R'};
constexpr uint16_t kRecordVersion = 1;
constexpr std::size_t kDigestAt = 48;  // where the header holds the digest
// zlib's level 6: for an 18 MB frame with a preview, level 9 took twice the time (47 ms against
// 21 ms) for a record 1% smaller.
constexpr int kCompressionLevel = 6;
// zlib cannot expand one byte into more than 1032; a record claiming more is damaged.
constexpr uint64_t kMaxInflation = 1032;

void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t rowBytes(uint32_t bits, uint32_t width) {
  return (uint64_t{width} * bits + 7) / 8;
}

// Packs one row as DNG stores it: 8-bit bytes, 16-bit in the file's byte order, other depths
// most significant bit first with the row's last byte filled with zero bits. Returns the OR of
// the samples, whose bits above the depth must be clear.
uint32_t packRow(const uint16_t* s, uint32_t count, uint32_t bits, bool littleEndian,
                 uint8_t* out) {
  uint32_t all = 0;
  if (bits == 8) {
    for (uint32_t k = 0; k < count; ++k) {
      all |= s[k];
      out[k] = static_cast<uint8_t>(s[k]);
    }
  } else if (bits == 16) {
    for (uint32_t k = 0; k < count; ++k, out += 2) {
      const uint32_t v = s[k];
      out[littleEndian ? 0 : 1] = static_cast<uint8_t>(v);
      out[littleEndian ? 1 : 0] = static_cast<uint8_t>(v >> 8);
    }
  } else {
    const uint32_t mask = (1u << bits) - 1;
    uint32_t held = 0;
    uint32_t have = 0;
    for (uint32_t k = 0; k < count; ++k) {
      all |= s[k];
      held = (held << bits) | (s[k] & mask);
      have += bits;
      while (have >= 8) {
        have -= 8;
        *out++ = static_cast<uint8_t>(held >> have);
      }
      held &= (1u << have) - 1;
    }
    if (have != 0) *out = static_cast<uint8_t>(held << (8 - have));
  }
  return all;
}

void endZlibStream(ZlibStream& holder) {
  if (holder.stream == nullptr) return;
  z_stream* const z = static_cast<z_stream*>(holder.stream);
  if (holder.deflating) {
    deflateEnd(z);
  } else {
    inflateEnd(z);
  }
  delete z;
  holder.stream = nullptr;
}

// The holder's stream, reset for a new use: made the first time (and after a failure), its
// state and window kept from then on. nullptr when zlib cannot start.
z_stream* zlibStream(ZlibStream& holder, bool deflating) {
  if (holder.stream != nullptr && holder.deflating != deflating) endZlibStream(holder);
  z_stream* z = static_cast<z_stream*>(holder.stream);
  if (z != nullptr) {
    if ((deflating ? deflateReset(z) : inflateReset(z)) == Z_OK) return z;
    endZlibStream(holder);
  }
  z = new z_stream{};
  if ((deflating ? deflateInit(z, kCompressionLevel) : inflateInit(z)) != Z_OK) {
    delete z;
    return nullptr;
  }
  holder.stream = z;
  holder.deflating = deflating;
  return z;
}

RestoreResult failed(std::string reason) {
  RestoreResult r;
  r.outcome = RestoreOutcome::Failed;
  r.reason = std::move(reason);
  return r;
}

std::string number(uint64_t v) {
  return std::to_string(v);
}

// The record entry of the raw IFD: `present` when there is an entry of the record's tag;
// `inside` when it is one UNDEFINED value lying inside the file.
struct RecordEntry {
  bool present = false;
  bool inside = false;
  bool repeated = false;
  uint64_t offset = 0;
  uint64_t length = 0;
};

RecordEntry lookUpRecord(const DngStructure& s, const IfdInfo& ifd) {
  RecordEntry r;
  for (uint32_t i = 0; i < ifd.entryCount; ++i) {
    const uint64_t at = uint64_t{ifd.offset} + 2 + uint64_t{12} * i;
    uint16_t tag = 0, type = 0;
    uint32_t count = 0, field = 0;
    if (!s.base.read16(at, s.byteOrder, tag) || !s.base.read16(at + 2, s.byteOrder, type) ||
        !s.base.read32(at + 4, s.byteOrder, count) || !s.base.read32(at + 8, s.byteOrder, field)) {
      break;
    }
    if (tag != kRestoreRecordTag) continue;
    if (r.present) {
      r.repeated = true;
      continue;
    }
    r.present = true;
    if (type != kTypeUndefined || count < kRestoreRecordHeaderBytes) continue;
    if (!s.base.contains(field, count)) continue;
    r.inside = true;
    r.offset = field;
    r.length = count;
  }
  return r;
}

// Decodes every tile into the workspace's plane (width x height samples, row by row).
bool decodeImage(const uint8_t* input, const DngStructure& s, const TiledRawInfo& info,
                 RestoreWorkspace& ws, std::string& reason) {
  const TileLayout& layout = info.layout;
  const uint64_t tileSamples = uint64_t{layout.tileWidth} * layout.tileLength;
  const uint64_t samples = uint64_t{info.width} * info.height;
  if (tileSamples > (uint64_t{1} << 28) || samples > (uint64_t{1} << 31)) {
    reason = "raw image too large";
    return false;
  }
  ws.plane.resize(samples);
  for (uint32_t t = 0; t < layout.tileCount; ++t) {
    uint32_t offset = 0, length = 0;
    tileExtent(s, info, t, offset, length);
    const DecodeStatus status = decodeLosslessJpeg(input + offset, length, ws.tile, tileSamples);
    if (status != DecodeStatus::Ok) {
      reason = "tile " + number(t) + " does not decode: " + describeDecodeStatus(status);
      return false;
    }
    const LosslessImage& image = ws.tile;
    if (uint64_t{image.width} * image.components != layout.tileWidth ||
        image.height != layout.tileLength || image.precision != info.bitsPerSample) {
      reason = "tile " + number(t) + " holds " + number(image.width) + " x " +
               number(image.height) + " samples of " + number(image.components) +
               " components at " + number(image.precision) + " bits, not " +
               number(layout.tileWidth) + " x " + number(layout.tileLength) + " at " +
               number(info.bitsPerSample);
      return false;
    }
    const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
    const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
    const uint32_t rows =
        info.height - row0 < layout.tileLength ? info.height - row0 : layout.tileLength;
    const uint32_t columns =
        info.width - column0 < layout.tileWidth ? info.width - column0 : layout.tileWidth;
    for (uint32_t y = 0; y < rows; ++y) {
      std::memcpy(ws.plane.data() + (uint64_t{row0} + y) * info.width + column0,
                  image.samples.data() + uint64_t{y} * layout.tileWidth,
                  sizeof(uint16_t) * columns);
    }
  }
  return true;
}

// Packs the plane's rows at `out`, `stride` bytes apart.
bool packImage(const RestoreWorkspace& ws, uint32_t width, uint32_t height, uint32_t bits,
               bool littleEndian, uint8_t* out, uint64_t stride, std::string& reason) {
  for (uint32_t y = 0; y < height; ++y) {
    if (packRow(ws.plane.data() + uint64_t{y} * width, width, bits, littleEndian,
                out + uint64_t{y} * stride) >>
            bits !=
        0) {
      reason = "row " + number(y) + " holds a sample beyond " + number(bits) + " bits";
      return false;
    }
  }
  return true;
}

// Inflates into out[0, length) exactly; `ended` is set when the stream ended with its last byte.
bool inflateInto(z_stream& z, uint8_t* out, uint64_t length, bool& ended) {
  z.next_out = out;
  z.avail_out = static_cast<uInt>(length);
  while (z.avail_out > 0) {
    if (ended) return false;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      ended = true;
    } else if (status != Z_OK) {
      return false;
    }
  }
  return true;
}

RestoreResult restoreWithRecord(const uint8_t* input, const DngStructure& s,
                                const TiledRawInfo& info, const RecordEntry& entry,
                                RestoreWorkspace& ws, uint8_t* out, std::size_t capacity,
                                std::size_t maxLength) {
  RestoreRecord record;
  std::string why;
  if (!parseRestoreRecord(input + entry.offset, entry.length, record, why)) {
    return failed("restore record damaged: " + why);
  }
  if (record.width != info.width || record.height != info.height ||
      record.bitsPerSample != info.bitsPerSample) {
    return failed("restore record describes a " + number(record.width) + " x " +
                  number(record.height) + " image at " + number(record.bitsPerSample) +
                  " bits, the tiles a " + number(info.width) + " x " + number(info.height) +
                  " image at " + number(info.bitsPerSample) + " bits");
  }
  if (record.originalSize > maxLength || record.originalSize > UINT32_MAX) {
    return failed("restore record asks for " + number(record.originalSize) + " bytes");
  }
  if (record.originalSize > capacity || out == nullptr) {
    RestoreResult r;
    r.outcome = RestoreOutcome::NeedsRoom;
    r.length = static_cast<std::size_t>(record.originalSize);
    return r;
  }

  // The stored bytes, around the samples.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return failed("zlib could not start");
  z.next_in = const_cast<Bytef*>(record.compressed.data());
  z.avail_in = static_cast<uInt>(record.compressed.size());
  bool ended = false;
  const uint64_t afterSamples = record.blockOffset + record.samplesLength;
  bool ok = inflateInto(z, out, record.blockOffset, ended) &&
            inflateInto(z, out + afterSamples, record.originalSize - afterSamples, ended);
  if (ok && !ended) {
    uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 1;
  }
  ok = ok && z.avail_in == 0;
  inflateEnd(&z);
  if (!ok) return failed("restore record's stored bytes do not inflate to their length");

  // The samples, packed as the original packed them.
  if (!decodeImage(input, s, info, ws, why)) return failed(why);
  if (!packImage(ws, info.width, info.height, info.bitsPerSample, record.littleEndian16,
                 out + record.blockOffset, rowBytes(info.bitsPerSample, info.width), why)) {
    return failed(why);
  }

  uint8_t digest[16];
  restoreDigest(out, static_cast<std::size_t>(record.originalSize), digest);
  if (std::memcmp(digest, record.digest, 16) != 0) {
    return failed("the rebuilt file does not match the original's digest");
  }
  RestoreResult r;
  r.outcome = RestoreOutcome::Restored;
  r.length = static_cast<std::size_t>(record.originalSize);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Without a record: one uncompressed strip

struct Put {
  uint8_t* out;
  ByteOrder order;
  void u16(uint64_t at, uint16_t v) {
    const uint16_t w = order.convert16(v);
    std::memcpy(out + at, &w, 2);
  }
  void u32(uint64_t at, uint32_t v) {
    const uint32_t w = order.convert32(v);
    std::memcpy(out + at, &w, 4);
  }
};

// Every place of the file (below `limit`) that holds the raw IFD's offset: the header, the
// next-IFD links and the SubIFDs entries of the IFDs the reader walked.
std::vector<uint64_t> referencesTo(const DngStructure& s, uint32_t target, uint64_t limit) {
  std::vector<uint64_t> at;
  auto check = [&](uint64_t where) {
    uint32_t v = 0;
    if (where + 4 <= limit && s.base.read32(where, s.byteOrder, v) && v == target) {
      at.push_back(where);
    }
  };
  check(4);
  for (uint32_t i = 0; i < s.ifdCount; ++i) {
    const IfdInfo& ifd = s.ifds[i];
    check(uint64_t{ifd.offset} + 2 + uint64_t{12} * ifd.entryCount);
    for (uint32_t e = 0; e < ifd.entryCount; ++e) {
      const uint64_t entry = uint64_t{ifd.offset} + 2 + uint64_t{12} * e;
      uint16_t tag = 0, type = 0;
      uint32_t count = 0, field = 0;
      if (!s.base.read16(entry, s.byteOrder, tag) || !s.base.read16(entry + 2, s.byteOrder, type) ||
          !s.base.read32(entry + 4, s.byteOrder, count) ||
          !s.base.read32(entry + 8, s.byteOrder, field)) {
        break;
      }
      if (tag != kSubIfds || (type != kTypeLong && type != kTypeIfd) || count == 0) continue;
      if (count == 1) {
        check(entry + 8);
      } else if (s.base.contains(field, uint64_t{4} * count)) {
        for (uint32_t k = 0; k < count; ++k) check(uint64_t{field} + 4 * k);
      }
    }
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

RestoreResult decompress(const uint8_t* input, std::size_t inputSize, const DngStructure& s,
                         const TiledRawInfo& info, RestoreWorkspace& ws, uint8_t* out,
                         std::size_t capacity, std::size_t maxLength) {
  const uint32_t bits = info.bitsPerSample;
  if (bits < 8) {
    RestoreResult r;
    r.reason = number(bits) + " bits per sample cannot be stored uncompressed here";
    return r;
  }
  const IfdInfo& raw = s.ifds[info.rawIfd];

  // The tiles are cut off when they are the file's last bytes, one after the other.
  std::vector<std::pair<uint32_t, uint32_t>> tiles(info.layout.tileCount);
  for (uint32_t t = 0; t < info.layout.tileCount; ++t) {
    tileExtent(s, info, t, tiles[t].first, tiles[t].second);
  }
  std::sort(tiles.begin(), tiles.end());
  uint64_t cut = inputSize;
  if (!tiles.empty()) {
    bool contiguous = true;
    for (std::size_t k = 1; k < tiles.size() && contiguous; ++k) {
      contiguous = uint64_t{tiles[k - 1].first} + tiles[k - 1].second == tiles[k].first;
    }
    if (contiguous && uint64_t{tiles.back().first} + tiles.back().second == inputSize) {
      cut = tiles.front().first;
    }
  }
  // The raw IFD's own entries must stay: never cut into them.
  if (cut < uint64_t{raw.offset} + 6 + uint64_t{12} * raw.entryCount) cut = inputSize;

  // The new raw IFD: its entries less the tile and strip entries, plus one strip.
  std::vector<std::array<uint8_t, 12>> entries;
  std::vector<uint16_t> tags;
  for (uint32_t e = 0; e < raw.entryCount; ++e) {
    const uint64_t at = uint64_t{raw.offset} + 2 + uint64_t{12} * e;
    uint16_t tag = 0;
    if (!s.base.read16(at, s.byteOrder, tag) || !s.base.contains(at, 12)) {
      return failed("raw IFD lies outside the file");
    }
    if (tag == kStripOffsets || tag == kRowsPerStrip || tag == kStripByteCounts ||
        (tag >= kTileWidth && tag <= kTileByteCounts)) {
      continue;
    }
    std::array<uint8_t, 12> copy;
    std::memcpy(copy.data(), input + at, 12);
    entries.push_back(copy);
    tags.push_back(tag);
  }
  const uint64_t stride = rowBytes(bits, info.width);
  const uint64_t stripLength = stride * info.height;
  const uint64_t ifdAt = cut + (cut & 1);
  const uint64_t entryCount = entries.size() + 3;
  const uint64_t stripAt = ifdAt + 2 + 12 * entryCount + 4;
  const uint64_t total = stripAt + stripLength;
  if (entryCount > 65535 || total > UINT32_MAX) {
    return failed("the uncompressed file would be too large for TIFF");
  }
  if (total > maxLength)
    return failed("the uncompressed file would need " + number(total) + " bytes");
  const std::vector<uint64_t> references = referencesTo(s, raw.offset, cut);
  if (references.empty()) return failed("nothing points at the raw image's IFD");
  if (total > capacity || out == nullptr) {
    RestoreResult r;
    r.outcome = RestoreOutcome::NeedsRoom;
    r.length = static_cast<std::size_t>(total);
    return r;
  }
  std::string why;
  if (!decodeImage(input, s, info, ws, why)) return failed(why);

  std::memcpy(out, input, cut);
  std::memset(out + cut, 0, stripAt - cut);
  Put put{out, s.byteOrder};
  uint32_t next = 0;
  s.base.read32(uint64_t{raw.offset} + 2 + uint64_t{12} * raw.entryCount, s.byteOrder, next);

  // Gathered in tag order; the three strip entries take their places among the others.
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (tag, index); index >= entries: new
  for (uint32_t k = 0; k < entries.size(); ++k) order.push_back({tags[k], k});
  const uint32_t base = static_cast<uint32_t>(entries.size());
  order.push_back({kStripOffsets, base});
  order.push_back({kRowsPerStrip, base + 1});
  order.push_back({kStripByteCounts, base + 2});
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  put.u16(ifdAt, static_cast<uint16_t>(entryCount));
  for (uint32_t j = 0; j < order.size(); ++j) {
    const uint64_t at = ifdAt + 2 + uint64_t{12} * j;
    const uint32_t index = order[j].second;
    if (index < base) {
      std::memcpy(out + at, entries[index].data(), 12);
      if (order[j].first == kCompression) {
        uint16_t type = 0;
        std::memcpy(&type, out + at + 2, 2);
        if (s.byteOrder.convert16(type) == kTypeLong) {
          put.u32(at + 8, 1);
        } else {
          put.u16(at + 8, 1);
          put.u16(at + 10, 0);
        }
      }
      continue;
    }
    const uint32_t which = index - base;
    put.u16(at, static_cast<uint16_t>(order[j].first));
    put.u16(at + 2, kTypeLong);
    put.u32(at + 4, 1);
    put.u32(at + 8, which == 0   ? static_cast<uint32_t>(stripAt)
                    : which == 1 ? info.height
                                 : static_cast<uint32_t>(stripLength));
  }
  put.u32(ifdAt + 2 + 12 * entryCount, next);
  for (uint64_t where : references) put.u32(where, static_cast<uint32_t>(ifdAt));

  if (!packImage(ws, info.width, info.height, bits, s.byteOrder.littleEndian, out + stripAt, stride,
                 why)) {
    return failed(why);
  }
  RestoreResult r;
  r.outcome = RestoreOutcome::Decompressed;
  r.length = static_cast<std::size_t>(total);
  return r;
}

// Inflates the next `length` bytes of the stream, comparing them with expected[0, length) a
// piece at a time through `piece`; as inflateInto otherwise.
bool inflateEquals(z_stream& z, const uint8_t* expected, uint64_t length, bool& ended,
                   std::vector<uint8_t>& piece) {
  constexpr std::size_t kPiece = 65536;
  if (piece.size() < kPiece) piece.resize(kPiece);
  while (length > 0) {
    const uint64_t n = length < kPiece ? length : kPiece;
    if (!inflateInto(z, piece.data(), n, ended) || std::memcmp(piece.data(), expected, n) != 0) {
      return false;
    }
    expected += n;
    length -= n;
  }
  return true;
}

// The record part of selfCheckRestorable: everything restoreWithRecord reads, but the tiles.
// The record's digest must be `digest`, or without it the input's.
bool recordGivesInput(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                      std::size_t outputSize, SelfCheckWorkspace& ws, std::string& reason,
                      const uint8_t* digest = nullptr) {
  DngStructure s;
  TiledRawInfo info;
  std::string why;
  if (!readTiledRawImage(output, outputSize, s, info, why)) {
    reason = "output unreadable: " + why;
    return false;
  }
  const RecordEntry entry = lookUpRecord(s, s.ifds[info.rawIfd]);
  if (!entry.inside || entry.repeated) {
    reason = "the output carries no readable restore record";
    return false;
  }
  RestoreRecord record;
  if (!parseRestoreRecord(output + entry.offset, entry.length, record, why)) {
    reason = "restore record damaged: " + why;
    return false;
  }
  DngStructure in;
  RawImageInfo inInfo;
  if (readDngStructure(input, inputSize, in, inInfo) != DngVerdict::Recompressible) {
    reason = "input not recompressible";
    return false;
  }
  // The tiles' image is the input's (the samples' check proves it); the record must describe
  // the same, and place the samples where the input has its strips (16-bit ones in its byte
  // order, the only depth whose packing the flag changes).
  const uint64_t samples = uint64_t{info.width} * info.height;
  if (record.width != info.width || record.height != info.height ||
      record.bitsPerSample != info.bitsPerSample || record.originalSize != inputSize ||
      inputSize > UINT32_MAX || record.blockOffset != inInfo.firstStripOffset ||
      (info.bitsPerSample == 16 && record.littleEndian16 != in.byteOrder.littleEndian) ||
      uint64_t{info.layout.tileWidth} * info.layout.tileLength > (uint64_t{1} << 28) ||
      samples > (uint64_t{1} << 31)) {
    reason = "the restore record does not describe the original";
    return false;
  }
  z_stream* const z = zlibStream(ws.inflater, false);
  if (z == nullptr) {
    reason = "zlib could not start";
    return false;
  }
  z->next_in = const_cast<Bytef*>(record.compressed.data());
  z->avail_in = static_cast<uInt>(record.compressed.size());
  bool ended = false;
  const uint64_t afterSamples = record.blockOffset + record.samplesLength;
  bool ok = inflateEquals(*z, input, record.blockOffset, ended, ws.inflated) &&
            inflateEquals(*z, input + afterSamples, record.originalSize - afterSamples, ended,
                          ws.inflated);
  if (ok && !ended) {
    uint8_t extra = 0;
    z->next_out = &extra;
    z->avail_out = 1;
    ok = inflate(z, Z_FINISH) == Z_STREAM_END && z->avail_out == 1;
  }
  ok = ok && z->avail_in == 0;
  if (!ok) {
    reason = "the restore record's stored bytes are not the original's";
    return false;
  }
  uint8_t inputDigest[16];
  if (digest == nullptr) {
    restoreDigest(input, inputSize, inputDigest);
    digest = inputDigest;
  }
  if (std::memcmp(digest, record.digest, 16) != 0) {
    reason = "the restore record's digest is not the original's";
    return false;
  }
  return true;
}

}  // namespace

ZlibStream::~ZlibStream() {
  endZlibStream(*this);
}

bool selfCheckRestorable(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                         std::size_t outputSize, SelfCheckWorkspace& workspace,
                         std::string& reason) {
  return selfCheckRecompressed(input, inputSize, output, outputSize, workspace, reason) &&
         recordGivesInput(input, inputSize, output, outputSize, workspace, reason);
}

bool sealRestorable(const uint8_t* input, std::size_t inputSize, uint8_t* output,
                    std::size_t outputSize, SelfCheckWorkspace& workspace, std::string& reason,
                    uint32_t* outputCrc) {
  if (input == nullptr || output == nullptr) {
    reason = "nothing to seal";
    return false;
  }
  uint8_t digest[16];
  // Taken by the recompression as it proved the tiles, when it did for this input; the check
  // below takes those proofs over, or proves every tile again against the input as it is.
  const WrittenTileProofs& written = workspace.written;
  if (written.ready && written.digestReady && written.input == input &&
      written.inputSize == inputSize) {
    std::memcpy(digest, written.digest, 16);
  } else {
    restoreDigest(input, inputSize, digest);
  }
  // The digest goes in first, so that everything proven below is proven of the bytes that will
  // be written. A record that cannot be found is refused below, with the reason.
  uint64_t recordAt = 0, recordLength = 0;
  if (findRestoreRecord(output, outputSize, recordAt, recordLength)) {
    std::memcpy(output + recordAt + kDigestAt, digest, 16);  // inside: a header at least
  }
  return selfCheckRecompressed(input, inputSize, output, outputSize, workspace, reason,
                               outputCrc) &&
         recordGivesInput(input, inputSize, output, outputSize, workspace, reason, digest);
}

struct RestoreDigestState {
  XXH3_state_t* state = XXH3_createState();
  ~RestoreDigestState() { XXH3_freeState(state); }
};

void RestoreDigestStateDeleter::operator()(RestoreDigestState* state) const {
  delete state;
}

bool beginRestoreDigest(std::unique_ptr<RestoreDigestState, RestoreDigestStateDeleter>& state) {
  if (!state) state.reset(new (std::nothrow) RestoreDigestState);
  return state && state->state != nullptr && XXH3_128bits_reset(state->state) == XXH_OK;
}

void feedRestoreDigest(RestoreDigestState& state, const uint8_t* bytes, std::size_t size) {
  if (size != 0) XXH3_128bits_update(state.state, bytes, size);
}

void endRestoreDigest(RestoreDigestState& state, uint8_t digest[16]) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.state));
  std::memcpy(digest, canonical.digest, 16);
}

void restoreDigest(const uint8_t* bytes, std::size_t size, uint8_t digest[16]) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes, size));
  std::memcpy(digest, canonical.digest, 16);
}

bool buildRestoreRecord(const DngStructure& structure, const RawImageInfo& info,
                        std::vector<uint8_t>& record, ZlibStream& deflater, RecordDigest digest) {
  const ByteView& base = structure.base;
  const uint32_t bits = info.bitsPerSample;
  if ((uint64_t{info.width} * bits) % 8 != 0) return false;
  const uint64_t samples = rowBytes(bits, info.width) * info.height;
  const uint64_t blockOffset = info.firstStripOffset;
  if (!base.contains(blockOffset, samples) || !base.contains(blockOffset, info.stripBytes) ||
      base.size() > UINT32_MAX) {
    return false;
  }
  const uint64_t size = base.size();
  const uint64_t stored = size - samples;

  z_stream* const stream = zlibStream(deflater, true);
  if (stream == nullptr) return false;
  z_stream& z = *stream;
  record.assign(kRestoreRecordHeaderBytes + deflateBound(&z, static_cast<uLong>(stored)) + 64, 0);
  z.next_out = record.data() + kRestoreRecordHeaderBytes;
  z.avail_out = static_cast<uInt>(record.size() - kRestoreRecordHeaderBytes);
  z.next_in = const_cast<Bytef*>(base.data());
  z.avail_in = static_cast<uInt>(blockOffset);
  int status = deflate(&z, Z_NO_FLUSH);
  if (status == Z_OK && z.avail_in == 0) {
    z.next_in = const_cast<Bytef*>(base.data() + blockOffset + samples);
    z.avail_in = static_cast<uInt>(size - blockOffset - samples);
    status = deflate(&z, Z_FINISH);
  }
  const uint64_t compressed = z.total_out;
  if (status != Z_STREAM_END) {
    endZlibStream(deflater);  // in an unknown state: made again next time
    return false;
  }
  record.resize(kRestoreRecordHeaderBytes + compressed);

  uint8_t* h = record.data();
  std::memcpy(h, kMagic, 4);
  putLe(h + 4, kRecordVersion, 2);
  h[6] = static_cast<uint8_t>(bits);
  h[7] = structure.byteOrder.littleEndian ? 1 : 0;
  putLe(h + 8, info.width, 4);
  putLe(h + 12, info.height, 4);
  putLe(h + 16, size, 8);
  putLe(h + 24, blockOffset, 8);
  putLe(h + 32, info.stripBytes, 8);
  putLe(h + 40, samples, 8);
  if (digest == RecordDigest::Computed) {
    restoreDigest(base.data(), static_cast<std::size_t>(size), h + kDigestAt);
  }  // else left as zeros for sealRestorable
  putLe(h + 64, stored, 8);
  putLe(h + 72, compressed, 8);
  return true;
}

bool parseRestoreRecord(const uint8_t* bytes, std::size_t size, RestoreRecord& record,
                        std::string& reason) {
  record = RestoreRecord{};
  const ByteView view(bytes, size);
  auto fail = [&reason](std::string text) {
    reason = std::move(text);
    return false;
  };
  if (bytes == nullptr || !view.contains(0, kRestoreRecordHeaderBytes)) {
    return fail("shorter than its header");
  }
  if (std::memcmp(bytes, kMagic, 4) != 0) return fail("not a restore record");
  if (getLe(bytes + 4, 2) != kRecordVersion) {
    return fail("layout version " + number(getLe(bytes + 4, 2)) + " is not known");
  }
  record.bitsPerSample = bytes[6];
  const uint32_t bits = record.bitsPerSample;
  if (bits < 8 || bits > 16) return fail(number(bits) + " bits per sample");
  if ((bytes[7] & ~1u) != 0) return fail("unknown flags");
  record.littleEndian16 = (bytes[7] & 1) != 0;
  record.width = static_cast<uint32_t>(getLe(bytes + 8, 4));
  record.height = static_cast<uint32_t>(getLe(bytes + 12, 4));
  record.originalSize = getLe(bytes + 16, 8);
  record.blockOffset = getLe(bytes + 24, 8);
  record.blockLength = getLe(bytes + 32, 8);
  record.samplesLength = getLe(bytes + 40, 8);
  std::memcpy(record.digest, bytes + kDigestAt, 16);
  record.storedLength = getLe(bytes + 64, 8);
  const uint64_t compressed = getLe(bytes + 72, 8);

  if ((uint64_t{record.width} * bits) % 8 != 0) return fail("rows do not fill whole bytes");
  if (record.samplesLength != rowBytes(bits, record.width) * record.height) {
    return fail("samples length does not match the image");
  }
  if (record.samplesLength > record.blockLength) return fail("samples longer than the strips");
  if (record.blockOffset > record.originalSize ||
      record.blockLength > record.originalSize - record.blockOffset) {
    return fail("strips lie outside the original");
  }
  if (record.storedLength != record.originalSize - record.samplesLength) {
    return fail("stored length does not match the original's size");
  }
  if (compressed != size - kRestoreRecordHeaderBytes) {
    return fail("compressed length does not match the record's size");
  }
  if (compressed == 0 || record.storedLength / kMaxInflation > compressed) {
    return fail("stored length beyond what the compressed bytes can hold");
  }
  record.compressed = ByteView(bytes + kRestoreRecordHeaderBytes, compressed);
  return true;
}

bool findRestoreRecord(const uint8_t* bytes, std::size_t size, uint64_t& offset, uint64_t& length) {
  DngStructure s;
  TiledRawInfo info;
  std::string reason;
  if (!readTiledRawImage(bytes, size, s, info, reason)) return false;
  const RecordEntry entry = lookUpRecord(s, s.ifds[info.rawIfd]);
  if (!entry.inside || entry.repeated) return false;
  offset = entry.offset;
  length = entry.length;
  return true;
}

RestoreResult restoreDng(const uint8_t* input, std::size_t inputSize, RestoreWorkspace& workspace,
                         uint8_t* out, std::size_t capacity, std::size_t maxLength) {
  DngStructure s;
  TiledRawInfo info;
  std::string why;
  if (input == nullptr || !readTiledRawImage(input, inputSize, s, info, why)) {
    // A main image carrying a restore record is a recompressed frame, damaged (cut short, say):
    // copying it along as another writer's file would pass its loss off as success.
    if (info.treeRead && lookUpRecord(s, s.ifds[info.rawIfd]).present) {
      return failed("carries a restore record, but its raw image cannot be read (" + why +
                    "); the file is damaged");
    }
    RestoreResult r;
    r.reason = "not a lossless-JPEG CFA DNG: " + why;
    return r;
  }
  const RecordEntry entry = lookUpRecord(s, s.ifds[info.rawIfd]);
  if (entry.present) {
    if (entry.repeated) return failed("restore record entry is repeated");
    if (!entry.inside) return failed("restore record entry is damaged or lies outside the file");
    return restoreWithRecord(input, s, info, entry, workspace, out, capacity, maxLength);
  }
  return decompress(input, inputSize, s, info, workspace, out, capacity, maxLength);
}

}  // namespace tamzel
