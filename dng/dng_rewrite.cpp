// Assembly of the recompressed DNG: one IFD holding the raw image's entries (plus IFD0's
// metadata when the raw image lived in a SubIFD) and four tile entries (and Compression, when
// the raw IFD had none and was uncompressed by TIFF's default), then every out-of-line value,
// the Exif/GPS/interoperability IFDs, and the lossless JPEG tiles. The IFD follows the header,
// or an Exif maker note that keeps its place there (many find their values by offsets from the
// start of the file).
//
// Every write goes through a bounded writer: when anything would pass the output's capacity the
// assembly gives up and returns 0, and the caller passes the file through unchanged. Reads of
// the input are checked as well, although the structure reader has already proven that
// everything copied here lies inside the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dng/dng.h"
#include "dng/dng_tags.h"

namespace tamzel {

namespace {

using namespace dngtags;

struct Output {
  uint8_t* out;
  std::size_t capacity;
  ByteOrder order;

  bool fits(uint64_t at, uint64_t length) const {
    return at <= capacity && length <= capacity - at;
  }
  bool put16(uint64_t at, uint16_t value) {
    if (!fits(at, 2)) return false;
    const uint16_t v = order.convert16(value);
    std::memcpy(out + at, &v, 2);
    return true;
  }
  bool put32(uint64_t at, uint32_t value) {
    if (!fits(at, 4)) return false;
    const uint32_t v = order.convert32(value);
    std::memcpy(out + at, &v, 4);
    return true;
  }
  // Reads back a number already written (entries copied from the input are in file order).
  uint16_t get16(uint64_t at) const {
    uint16_t v;
    std::memcpy(&v, out + at, 2);
    return order.convert16(v);
  }
  uint32_t get32(uint64_t at) const {
    uint32_t v;
    std::memcpy(&v, out + at, 4);
    return order.convert32(v);
  }
};

// The most zeros put before the maker note to keep it where the input had it, when everything
// else of the metadata ends before that place.
constexpr uint64_t kMakerNoteGap = 65536;

// Where the well-formed pointer entry of `tag` among the `count` entries of the IFD at `ifd` of
// the input points; 0 when there is none (or no IFD).
uint32_t pointerIn(const DngStructure& s, uint32_t ifd, uint32_t count, uint16_t tag) {
  for (uint32_t i = 0; ifd != 0 && i < count; ++i) {
    const uint64_t entry = uint64_t{ifd} + 2 + uint64_t{12} * i;
    uint16_t entryTag = 0, type = 0;
    uint32_t values = 0, value = 0;
    if (s.base.read16(entry, s.byteOrder, entryTag) && entryTag == tag &&
        s.base.read16(entry + 2, s.byteOrder, type) &&
        s.base.read32(entry + 4, s.byteOrder, values) && isWellFormedPointer(type, values) &&
        s.base.read32(entry + 8, s.byteOrder, value)) {
      return value;
    }
  }
  return 0;
}

struct Assembly {
  const DngStructure& in;
  Output o;
  uint64_t cursor = 0;
  // The Exif maker note's place in the input, [noteAt, noteEnd), kept free for it (noteEnd 0:
  // none): many maker notes find their own values by offsets from the start of the file.
  uint64_t noteAt = 0;
  uint64_t noteEnd = 0;
  uint64_t noteEntry = 0;  // the output's maker note entry, once its value is in place

  // Before `size` bytes go to the cursor: when they would reach into the maker note's place,
  // the cursor moves past it, with zeros in the gap.
  bool clearOfMakerNote(uint64_t size) {
    if (noteEnd == 0 || cursor >= noteEnd || cursor + size <= noteAt) return true;
    const uint64_t end = noteEnd + (noteEnd & 1);
    if (!o.fits(cursor, end - cursor)) return false;
    std::memset(o.out + cursor, 0, noteAt - cursor);
    if (end != noteEnd) o.out[noteEnd] = 0;
    cursor = end;
    return true;
  }

  // After the metadata: a maker note kept in place with more than kMakerNoteGap bytes of zeros
  // before it would waste them; it moves to the cursor instead, like any other value.
  bool settleMakerNote() {
    if (noteEnd == 0 || cursor >= noteEnd) return true;
    if (noteEntry != 0 && noteAt - cursor <= kMakerNoteGap) return clearOfMakerNote(noteEnd);
    if (noteEntry != 0) {
      const uint64_t size = noteEnd - noteAt;
      if (cursor > UINT32_MAX || !o.fits(cursor, size + (size & 1))) return false;
      std::memmove(o.out + cursor, o.out + noteAt, size);
      o.put32(noteEntry + 8, static_cast<uint32_t>(cursor));
      cursor += size;
      if (cursor & 1) o.out[cursor++] = 0;
    }
    noteEnd = 0;
    return true;
  }

  // Moves an entry's out-of-line value (5 bytes or more) to the cursor; the Exif maker note stays
  // at its place (kept free). The entry at `at` is already in the output.
  bool applyValueRule(uint64_t at) {
    const uint16_t type = o.get16(at + 2);
    const uint32_t count = o.get32(at + 4);
    if (!valueIsOutOfLine(type, count)) return true;
    const uint64_t size = valueBytes(type, count);
    const uint32_t source = o.get32(at + 8);
    if (noteEnd != 0 && noteEntry == 0 && o.get16(at) == kMakerNote && source == noteAt &&
        size == noteEnd - noteAt && in.base.contains(source, size)) {
      std::memcpy(o.out + noteAt, in.base.data() + source, size);
      noteEntry = at;  // the entry keeps its offset
      return true;
    }
    if (!clearOfMakerNote(size + (size & 1))) return false;
    if (!in.base.contains(source, size) || !o.fits(cursor, size + (size & 1))) return false;
    if (cursor > UINT32_MAX) return false;
    std::memcpy(o.out + cursor, in.base.data() + source, size);
    o.put32(at + 8, static_cast<uint32_t>(cursor));
    cursor += size;
    if (cursor & 1) o.out[cursor++] = 0;
    return true;
  }

  // Copies the IFD an Exif, GPS or interoperability entry points at, with no next IFD, points
  // the entry at the copy and moves the copied entries' values. `nested` relocates the
  // interoperability IFD inside an Exif IFD. `merged` (0: none) is an IFD of the same kind that
  // the raw SubIFD points at besides IFD0's: its entries of tags the first one lacks join the
  // copy, in tag order, so that their values survive while IFD0's win where both hold a tag.
  bool relocateIfd(uint64_t at, bool nested, uint32_t merged) {
    const uint32_t source = o.get32(at + 8);
    uint16_t count = 0, mergedCount = 0;
    if (!in.base.read16(source, in.byteOrder, count)) return false;
    if (merged == source) merged = 0;
    if (merged != 0 && (!in.base.read16(merged, in.byteOrder, mergedCount) ||
                        !in.base.contains(merged + uint64_t{2}, uint64_t{12} * mergedCount))) {
      return false;
    }
    const uint64_t size = 2 + uint64_t{12} * count;
    if (!in.base.contains(source, size)) return false;
    // The merged IFD's entries that join: those of tags the first IFD does not hold.
    uint64_t tags[1024] = {};
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t tag = tagAt(uint64_t{source} + 2 + uint64_t{12} * i);
      tags[tag >> 6] |= uint64_t{1} << (tag & 63);
    }
    std::vector<uint64_t> joining;
    for (uint32_t i = 0; i < mergedCount; ++i) {
      const uint64_t entry = uint64_t{merged} + 2 + uint64_t{12} * i;
      const uint16_t tag = tagAt(entry);
      if (((tags[tag >> 6] >> (tag & 63)) & 1) == 0) joining.push_back(entry);
    }
    const uint64_t total = count + joining.size();
    if (total > 65535) return false;
    const uint64_t ifdSize = 2 + uint64_t{12} * total + 4;
    if (!clearOfMakerNote(ifdSize)) return false;
    if (!o.fits(cursor, ifdSize) || cursor > UINT32_MAX) return false;
    const uint64_t copy = cursor;
    if (joining.empty()) {
      std::memcpy(o.out + copy, in.base.data() + source, size);
    } else {
      // Every entry by (tag, position): a stable sort by tag, IFD0's entries first.
      std::vector<uint64_t> keys;
      for (uint32_t i = 0; i < total; ++i) {
        const uint64_t entry =
            i < count ? uint64_t{source} + 2 + uint64_t{12} * i : joining[i - count];
        keys.push_back((uint64_t{tagAt(entry)} << 32) | i);
      }
      std::sort(keys.begin(), keys.end());
      o.put16(copy, static_cast<uint16_t>(total));
      for (uint32_t j = 0; j < total; ++j) {
        const uint32_t i = static_cast<uint32_t>(keys[j]);
        const uint64_t entry =
            i < count ? uint64_t{source} + 2 + uint64_t{12} * i : joining[i - count];
        std::memcpy(o.out + copy + 2 + uint64_t{12} * j, in.base.data() + entry, 12);
      }
    }
    o.put32(copy + ifdSize - 4, 0);
    o.put32(at + 8, static_cast<uint32_t>(copy));
    cursor += ifdSize;
    for (uint32_t i = 0; i < total; ++i) {
      const uint64_t entry = copy + 2 + uint64_t{12} * i;
      const uint16_t tag = o.get16(entry);
      bool ok;
      if (nested && isExifPointerTag(tag) &&
          isWellFormedPointer(o.get16(entry + 2), o.get32(entry + 4))) {
        ok = relocateIfd(entry, false, pointerIn(in, merged, mergedCount, tag));
      } else {
        ok = applyValueRule(entry);
      }
      if (!ok) return false;
    }
    return true;
  }

  uint16_t tagAt(uint64_t entry) const {
    uint16_t tag = 0;
    in.base.read16(entry, in.byteOrder, tag);
    return tag;
  }
};

uint16_t entryTag(const DngStructure& s, uint64_t at) {
  uint16_t tag = 0;
  s.base.read16(at, s.byteOrder, tag);
  return tag;
}

uint64_t entryAt(const IfdInfo& ifd, uint32_t i) {
  return uint64_t{ifd.offset} + 2 + uint64_t{12} * i;
}

// The maker note of the Exif IFD at `exif` (of the input): `present` when it has a MakerNote
// entry; true with its place when that entry's value lies out of line inside the file.
bool findMakerNote(const DngStructure& s, uint32_t exif, uint64_t& at, uint64_t& end,
                   bool& present) {
  present = false;
  uint16_t entries = 0;
  if (!s.base.read16(exif, s.byteOrder, entries)) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t entry = uint64_t{exif} + 2 + uint64_t{12} * i;
    uint16_t tag = 0, type = 0;
    uint32_t count = 0, value = 0;
    if (!s.base.read16(entry, s.byteOrder, tag) || !s.base.read16(entry + 2, s.byteOrder, type) ||
        !s.base.read32(entry + 4, s.byteOrder, count) ||
        !s.base.read32(entry + 8, s.byteOrder, value)) {
      return false;
    }
    if (tag != kMakerNote) continue;
    present = true;
    if (!valueIsOutOfLine(type, count)) return false;
    const uint64_t size = valueBytes(type, count);
    if (!s.base.contains(value, size)) return false;
    at = value;
    end = value + size;
    return true;
  }
  return false;
}

}  // namespace

std::size_t rewriteDng(const DngStructure& structure, const RawImageInfo& info,
                       const TileLayout& layout, EncoderScratch& scratch, uint8_t* out,
                       std::size_t capacity, ByteView restoreRecord,
                       SelfCheckWorkspace* proveTiles) {
  if (out == nullptr || info.rawIfd >= structure.ifdCount || info.ifd0 >= structure.ifdCount ||
      layout.tileCount == 0 ||
      uint64_t{layout.tilesAcross} * layout.tilesDown != layout.tileCount) {
    return 0;
  }
  const DngStructure& s = structure;
  const IfdInfo& raw = s.ifds[info.rawIfd];
  const IfdInfo& ifd0 = s.ifds[info.ifd0];
  const uint32_t rawCount = raw.entryCount;
  const uint32_t ifd0Count = info.rawIsIfd0 ? 0 : ifd0.entryCount;
  if (!s.base.contains(raw.offset + uint64_t{2}, uint64_t{12} * rawCount) ||
      !s.base.contains(ifd0.offset + uint64_t{2}, uint64_t{12} * ifd0Count)) {
    return 0;
  }

  // Which entries are kept: the raw IFD's and IFD0's (see keptFromRawSubIfd and
  // droppedFromIfd0 for which of the two a tag is taken from when both hold it).
  // With a restore record, an entry of the record's tag in the input is left out: the record
  // holds it, and a second entry of that tag would confuse a restore.
  const bool withRecord = restoreRecord.size() != 0;
  uint64_t ifd0Tags[1024] = {}, rawTags[1024] = {};
  for (uint32_t i = 0; i < ifd0Count; ++i) {
    const uint16_t tag = entryTag(s, entryAt(ifd0, i));
    ifd0Tags[tag >> 6] |= uint64_t{1} << (tag & 63);
  }
  for (uint32_t i = 0; i < rawCount; ++i) {
    const uint16_t tag = entryTag(s, entryAt(raw, i));
    rawTags[tag >> 6] |= uint64_t{1} << (tag & 63);
  }
  auto keptFromRaw = [&](uint16_t tag) {
    const bool inIfd0 = ((ifd0Tags[tag >> 6] >> (tag & 63)) & 1) != 0;
    return keptFromRawSubIfd(tag, inIfd0) && !(withRecord && tag == kRestoreRecordTag);
  };
  auto keptFromIfd0Entry = [&](uint16_t tag) {
    const bool inRaw = ((rawTags[tag >> 6] >> (tag & 63)) & 1) != 0;
    return keptFromIfd0(tag, inRaw) && !(withRecord && tag == kRestoreRecordTag);
  };
  // A raw IFD without a Compression entry is uncompressed by TIFF's default; the tiles need one
  // that says 7. (IFD0's entry, when the raw image lives in a SubIFD, is its preview's and is
  // never kept.)
  const bool addCompression = ((rawTags[kCompression >> 6] >> (kCompression & 63)) & 1) == 0;
  uint16_t newTags[6] = {kTileWidth, kTileLength, kTileOffsets, kTileByteCounts};
  uint32_t newCount = 4;
  if (withRecord) newTags[newCount++] = kRestoreRecordTag;
  if (addCompression) newTags[newCount++] = kCompression;
  uint32_t n = newCount;
  for (uint32_t i = 0; i < rawCount; ++i) {
    if (keptFromRaw(entryTag(s, entryAt(raw, i)))) ++n;
  }
  for (uint32_t i = 0; i < ifd0Count; ++i) {
    if (keptFromIfd0Entry(entryTag(s, entryAt(ifd0, i)))) ++n;
  }
  if (n > 65535) return 0;

  Output o{out, capacity, s.byteOrder};
  // The raw SubIFD's own Exif or GPS IFD besides IFD0's, which joins IFD0's (0: none).
  auto rawOwnIfd = [&](uint16_t tag) {
    return info.rawIsIfd0 ? 0 : pointerIn(s, raw.offset, rawCount, tag);
  };
  // The maker note that keeps its place: the kept Exif IFD's (the raw IFD's when it is kept,
  // else IFD0's); when that IFD has none, the one of the raw SubIFD's own Exif IFD, which joins
  // it.
  const uint32_t keptExif = keptFromRaw(kExifIfd) ? pointerIn(s, raw.offset, rawCount, kExifIfd)
                            : keptFromIfd0Entry(kExifIfd)
                                ? pointerIn(s, ifd0.offset, ifd0Count, kExifIfd)
                                : 0;
  uint64_t noteAt = 0, noteEnd = 0;
  for (const uint32_t exif : {keptExif, rawOwnIfd(kExifIfd)}) {
    bool present = false;
    if (exif == 0) continue;
    if (!findMakerNote(s, exif, noteAt, noteEnd, present)) noteEnd = 0;
    if (present) break;
  }
  // The IFD follows the header, or, when the maker note lies where it would go (a file with its
  // values before its IFDs) with few bytes before it, the maker note; zeros fill what is left
  // in front of them.
  uint64_t ifdAt = 8;
  uint64_t valuesStart = ifdAt + 6 + uint64_t{12} * n;
  if (noteEnd != 0 && noteAt < valuesStart) {
    if (noteAt >= 8 && noteAt - 8 <= kMakerNoteGap && noteEnd < UINT32_MAX) {
      ifdAt = noteEnd + (noteEnd & 1);
      valuesStart = ifdAt + 6 + uint64_t{12} * n;
    } else {
      noteEnd = 0;
    }
  }
  if (!o.fits(0, valuesStart)) return 0;
  if (noteEnd != 0 && !o.fits(noteAt, noteEnd - noteAt + 1)) noteEnd = 0;
  std::memset(out + 8, 0, ifdAt - 8);
  auto entryOut = [ifdAt](uint32_t j) { return ifdAt + 2 + uint64_t{12} * j; };

  // Sort keys (tag, gathering index) in the room the values will later take: sorting by both
  // is a stable sort by tag, without memory of our own.
  const uintptr_t address = reinterpret_cast<uintptr_t>(out + valuesStart);
  const uint64_t keysAt = valuesStart + ((8 - address % 8) % 8);
  if (!o.fits(keysAt, uint64_t{8} * n)) return 0;
  uint64_t* keys = reinterpret_cast<uint64_t*>(out + keysAt);
  const uint32_t newBase = rawCount + ifd0Count;
  uint32_t k = 0;
  for (uint32_t i = 0; i < rawCount; ++i) {
    const uint16_t tag = entryTag(s, entryAt(raw, i));
    if (keptFromRaw(tag)) keys[k++] = (uint64_t{tag} << 32) | i;
  }
  for (uint32_t i = 0; i < ifd0Count; ++i) {
    const uint16_t tag = entryTag(s, entryAt(ifd0, i));
    if (keptFromIfd0Entry(tag)) keys[k++] = (uint64_t{tag} << 32) | (rawCount + i);
  }
  for (uint32_t i = 0; i < newCount; ++i) {
    keys[k++] = (uint64_t{newTags[i]} << 32) | (newBase + i);
  }
  std::sort(keys, keys + n);

  // Header and the sorted entries.
  std::memcpy(out, s.base.data(), 2);
  o.put16(2, 42);
  o.put32(4, static_cast<uint32_t>(ifdAt));
  o.put16(ifdAt, static_cast<uint16_t>(n));
  uint64_t tileOffsetsEntry = 0, tileCountsEntry = 0, recordEntry = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t index = static_cast<uint32_t>(keys[j]);
    const uint64_t at = entryOut(j);
    if (index < newBase) {
      const uint64_t from =
          index < rawCount ? entryAt(raw, index) : entryAt(ifd0, index - rawCount);
      std::memcpy(out + at, s.base.data() + from, 12);
      continue;
    }
    const uint16_t tag = newTags[index - newBase];
    if (tag == kCompression) {
      // One SHORT; its value, 7, is written with the values below like a copied entry's.
      o.put16(at, kCompression);
      o.put16(at + 2, kTypeShort);
      o.put32(at + 4, 1);
      o.put32(at + 8, 0);
      continue;
    }
    if (tag == kRestoreRecordTag) {
      if (restoreRecord.size() > UINT32_MAX) return 0;
      o.put16(at, kRestoreRecordTag);
      o.put16(at + 2, kTypeUndefined);
      o.put32(at + 4, static_cast<uint32_t>(restoreRecord.size()));
      o.put32(at + 8, 0);  // set with the values
      recordEntry = at;
      continue;
    }
    o.put16(at, tag);
    o.put16(at + 2, kTypeLong);
    const bool isArray = tag == kTileOffsets || tag == kTileByteCounts;
    o.put32(at + 4, isArray ? layout.tileCount : 1);
    o.put32(at + 8, tag == kTileWidth    ? layout.tileWidth
                    : tag == kTileLength ? layout.tileLength
                                         : 0);
    if (tag == kTileOffsets) tileOffsetsEntry = at;
    if (tag == kTileByteCounts) tileCountsEntry = at;
  }
  o.put32(entryOut(n), 0);

  // Values, in entry order; the maker note's place is kept free when it lies past the entries.
  Assembly a{s, o, valuesStart};
  a.noteAt = noteAt;
  a.noteEnd = noteEnd;
  uint64_t tileOffsetsArray = 0, tileCountsArray = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint64_t at = entryOut(j);
    const uint16_t tag = o.get16(at);
    bool ok = true;
    if (recordEntry != 0 && at == recordEntry) {
      const uint64_t size = restoreRecord.size();
      if (!a.clearOfMakerNote(size + (size & 1))) return 0;
      if (!o.fits(a.cursor, size + (size & 1)) || a.cursor > UINT32_MAX) return 0;
      std::memcpy(out + a.cursor, restoreRecord.data(), size);
      o.put32(at + 8, static_cast<uint32_t>(a.cursor));
      a.cursor += size;
      if (a.cursor & 1) out[a.cursor++] = 0;
    } else if (at == tileOffsetsEntry || at == tileCountsEntry) {
      if (layout.tileCount > 1) {
        const uint64_t bytes = uint64_t{4} * layout.tileCount;
        if (!a.clearOfMakerNote(bytes)) return 0;
        if (!o.fits(a.cursor, bytes) || a.cursor > UINT32_MAX) return 0;
        (at == tileOffsetsEntry ? tileOffsetsArray : tileCountsArray) = a.cursor;
        o.put32(at + 8, static_cast<uint32_t>(a.cursor));
        a.cursor += bytes;
      }
    } else if (tag == kCompression) {
      // SHORT or LONG, as the reader accepted it (SHORT when the assembly added it).
      if (o.get16(at + 2) == kTypeLong) {
        o.put32(at + 8, 7);
      } else {
        o.put16(at + 8, 7);
        o.put16(at + 10, 0);
      }
    } else if (isImagePointerTag(tag) && isWellFormedPointer(o.get16(at + 2), o.get32(at + 4))) {
      ok = a.relocateIfd(at, tag == kExifIfd, rawOwnIfd(tag));
    } else {
      ok = a.applyValueRule(at);
    }
    if (!ok) return 0;
  }

  if (!a.settleMakerNote()) return 0;

  // Tiles, row by row.
  for (uint32_t r = 0; r < layout.tilesDown; ++r) {
    for (uint32_t c = 0; c < layout.tilesAcross; ++c) {
      if (a.cursor >= capacity) return 0;
      unpackTile(s, info, layout, r, c, scratch);
      const std::size_t length = encodeTile(scratch, info.bitsPerSample, layout, out, capacity,
                                            static_cast<std::size_t>(a.cursor));
      if (length == 0 || a.cursor + length > UINT32_MAX) return 0;
      const uint64_t t = uint64_t{r} * layout.tilesAcross + c;
      if (layout.tileCount == 1) {
        o.put32(tileOffsetsEntry + 8, static_cast<uint32_t>(a.cursor));
        o.put32(tileCountsEntry + 8, static_cast<uint32_t>(length));
      } else {
        o.put32(tileOffsetsArray + 4 * t, static_cast<uint32_t>(a.cursor));
        o.put32(tileCountsArray + 4 * t, static_cast<uint32_t>(length));
      }
      // Proven while the tile's input rows are still in the cache.
      if (proveTiles != nullptr) {
        proveWrittenTile(*proveTiles, static_cast<uint32_t>(t), out, a.cursor,
                         static_cast<uint32_t>(length));
      }
      a.cursor += length;
    }
  }
  return static_cast<std::size_t>(a.cursor);
}

}  // namespace tamzel
