// Reading the TIFF/DNG structure of one file: which IFD holds the raw image, and whether that
// image is the one kind we recompress (uncompressed CFA data, one sample per pixel, 8/10/12/14/16
// bits, contiguous strips). Everything the later steps will read or copy is proven here to lie
// inside the file, so the unpacking and the assembly never meet an offset that leaves it.
// The same walk reads a recompressed file back (a tiled lossless JPEG raw image) for the
// self-check, with every tile proven to lie inside the file.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "dng/dng.h"
#include "dng/dng_tags.h"

namespace tamzel {

namespace {

using namespace dngtags;

// SubIFDs of SubIFDs exist in the wild; anything deeper than this is a loop or an attack.
constexpr uint32_t kMaxIfdDepth = 8;
// Real files point at an Exif, a GPS and an interoperability IFD. Many pointers (all perhaps at
// one large IFD) would make checking, and copying, them cost entries times pointers.
constexpr uint32_t kMaxPointerIfds = 32;

struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t field = 0;  // file offset of the 4-byte value field
};

// The caller has proven the 12 bytes at `at` lie inside the file.
Entry readEntry(const DngStructure& s, uint64_t at) {
  Entry e;
  s.base.read16(at, s.byteOrder, e.tag);
  s.base.read16(at + 2, s.byteOrder, e.type);
  s.base.read32(at + 4, s.byteOrder, e.count);
  e.field = at + 8;
  return e;
}

uint32_t fieldU32(const DngStructure& s, const Entry& e) {
  uint32_t v = 0;
  s.base.read32(e.field, s.byteOrder, v);
  return v;
}

uint16_t fieldU16(const DngStructure& s, const Entry& e) {
  uint16_t v = 0;
  s.base.read16(e.field, s.byteOrder, v);
  return v;
}

// A single number whose width follows the entry's type: SHORT is 16-bit, all else 32-bit.
uint32_t fieldByType(const DngStructure& s, const Entry& e) {
  return e.type == kTypeShort ? fieldU16(s, e) : fieldU32(s, e);
}

// Checks that an IFD's entry count and entries lie inside the file.
DngVerdict readIfdHeader(const DngStructure& s, uint64_t offset, uint16_t& count) {
  if (!s.base.read16(offset, s.byteOrder, count)) return DngVerdict::OutOfBounds;
  if (!s.base.contains(offset + 2, uint64_t{12} * count)) return DngVerdict::OutOfBounds;
  return DngVerdict::Recompressible;
}

// Records every IFD with a NewSubfileType entry. That entry decides which IFD is the raw image
// and is carried into the output, so it must be one SHORT or LONG, once per IFD: a value read
// from a field that holds an offset, or two entries of which a reader may take either, could
// make the raw image another kind of image in the output. `wrongType` gets the type of one
// that is neither (verdict TagType).
DngVerdict walkIfd(DngStructure& s, uint32_t offset, uint32_t depth, uint16_t& wrongType) {
  if (depth > kMaxIfdDepth) return DngVerdict::BadIfdTree;
  uint16_t count = 0;
  if (DngVerdict v = readIfdHeader(s, offset, count); v != DngVerdict::Recompressible) return v;
  if (count == 0) return DngVerdict::BadIfdTree;

  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry e = readEntry(s, uint64_t{offset} + 2 + uint64_t{12} * i);
    if (e.tag == kSubIfds) {
      if (e.count == 1) {
        DngVerdict v = walkIfd(s, fieldU32(s, e), depth + 1, wrongType);
        if (v != DngVerdict::Recompressible) return v;
      } else if (e.count > 1) {
        const uint64_t array = fieldU32(s, e);
        if (!s.base.contains(array, uint64_t{4} * e.count)) return DngVerdict::OutOfBounds;
        for (uint32_t k = 0; k < e.count; ++k) {
          uint32_t child = 0;
          s.base.read32(array + uint64_t{4} * k, s.byteOrder, child);
          DngVerdict v = walkIfd(s, child, depth + 1, wrongType);
          if (v != DngVerdict::Recompressible) return v;
        }
      }
    } else if (e.tag == kNewSubfileType) {
      if (e.type != kTypeShort && e.type != kTypeLong) {
        wrongType = e.type;
        return DngVerdict::TagType;
      }
      if (e.count != 1 || found) return DngVerdict::TagCount;
      const uint32_t kind = fieldByType(s, e);
      if (kind != 0 && kind != 1 && kind != 0x10001) return DngVerdict::UnsupportedSubfile;
      if (s.ifdCount >= kMaxIfds) return DngVerdict::BadIfdTree;
      IfdInfo& info = s.ifds[s.ifdCount++];
      info.offset = offset;
      info.newSubfileType = kind;
      info.entryCount = count;
      info.topLevel = depth == 0;
      info.mainImage = kind == 0;
      found = true;
    }
  }
  return found ? DngVerdict::Recompressible : DngVerdict::BadIfdTree;
}

// Reads n strip values (offsets or byte counts) from an entry: 16-bit for SHORT, 32-bit
// otherwise; in the value field itself when they fit in its 4 bytes, as TIFF stores them.
struct StripArray {
  uint64_t at = 0;
  uint32_t width = 4;
};

bool locateStripArray(const DngStructure& s, const Entry& e, StripArray& a) {
  a.width = e.type == kTypeShort ? 2 : 4;
  const uint64_t bytes = uint64_t{a.width} * e.count;
  a.at = bytes <= 4 ? e.field : fieldU32(s, e);
  return s.base.contains(a.at, bytes);
}

uint32_t stripValue(const DngStructure& s, const StripArray& a, uint32_t k) {
  if (a.width == 2) {
    uint16_t v = 0;
    s.base.read16(a.at + uint64_t{2} * k, s.byteOrder, v);
    return v;
  }
  uint32_t v = 0;
  s.base.read32(a.at + uint64_t{4} * k, s.byteOrder, v);
  return v;
}

// The out-of-line value of an entry that will be copied must lie inside the file.
bool valueInside(const DngStructure& s, const Entry& e) {
  if (!valueIsOutOfLine(e.type, e.count)) return true;
  return s.base.contains(fieldU32(s, e), valueBytes(e.type, e.count));
}

// An entry copied as it is (not relocated): its value must lie inside the file and must not
// point at data the recompressed file would not hold (`offsetTag` gets its tag).
DngVerdict checkCopiedValue(const DngStructure& s, const Entry& e, uint16_t& offsetTag) {
  if (holdsUnmovedOffsets(e.tag, e.type)) {
    offsetTag = e.tag;
    return DngVerdict::UnmovedOffsets;
  }
  return valueInside(s, e) ? DngVerdict::Recompressible : DngVerdict::OutOfBounds;
}

// An IFD reached through an Exif, GPS or interoperability pointer: its entries and their
// values must lie inside the file. `nested` allows the interoperability pointer (Exif only).
DngVerdict checkPointerIfd(const DngStructure& s, uint32_t offset, bool nested, uint32_t& budget,
                           uint16_t& offsetTag) {
  if (budget == 0) return DngVerdict::BadIfdTree;
  --budget;
  uint16_t count = 0;
  if (DngVerdict v = readIfdHeader(s, offset, count); v != DngVerdict::Recompressible) return v;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry e = readEntry(s, uint64_t{offset} + 2 + uint64_t{12} * i);
    if (nested && isExifPointerTag(e.tag)) {
      if (!isWellFormedPointer(e.type, e.count)) return DngVerdict::BadIfdTree;
      DngVerdict v = checkPointerIfd(s, fieldU32(s, e), false, budget, offsetTag);
      if (v != DngVerdict::Recompressible) return v;
    } else if (DngVerdict v = checkCopiedValue(s, e, offsetTag); v != DngVerdict::Recompressible) {
      return v;
    }
  }
  return DngVerdict::Recompressible;
}

// The entries of one image IFD that the assembly carries over.
// `ifd0Tags` holds the tags of IFD0 when the raw image lives in a SubIFD (none otherwise),
// `rawTags` those of the raw IFD.
DngVerdict checkCopiedEntries(const DngStructure& s, const IfdInfo& ifd, bool isRaw,
                              const uint64_t* ifd0Tags, const uint64_t* rawTags, uint32_t& budget,
                              uint16_t& offsetTag) {
  for (uint32_t i = 0; i < ifd.entryCount; ++i) {
    const Entry e = readEntry(s, uint64_t{ifd.offset} + 2 + uint64_t{12} * i);
    if (isRaw) {
      const bool inIfd0 = ((ifd0Tags[e.tag >> 6] >> (e.tag & 63)) & 1) != 0;
      // The raw SubIFD's own Exif or GPS IFD joins IFD0's (the assembly's relocateIfd).
      const bool joins = inIfd0 && isImagePointerTag(e.tag) && isWellFormedPointer(e.type, e.count);
      if (!keptFromRawSubIfd(e.tag, inIfd0) && !joins) continue;
    } else if (!keptFromIfd0(e.tag, ((rawTags[e.tag >> 6] >> (e.tag & 63)) & 1) != 0)) {
      continue;
    }
    if (isImagePointerTag(e.tag)) {
      if (!isWellFormedPointer(e.type, e.count)) return DngVerdict::BadIfdTree;
      DngVerdict v = checkPointerIfd(s, fieldU32(s, e), e.tag == kExifIfd, budget, offsetTag);
      if (v != DngVerdict::Recompressible) return v;
    } else if (DngVerdict v = checkCopiedValue(s, e, offsetTag); v != DngVerdict::Recompressible) {
      return v;
    }
  }
  return DngVerdict::Recompressible;
}

const char* tagName(uint16_t tag) {
  switch (tag) {
    case kNewSubfileType:
      return "NewSubfileType";
    case kImageWidth:
      return "ImageWidth";
    case kImageLength:
      return "ImageLength";
    case kBitsPerSample:
      return "BitsPerSample";
    case kCompression:
      return "Compression";
    case kPhotometric:
      return "PhotometricInterpretation";
    case kStripOffsets:
      return "StripOffsets";
    case kSamplesPerPixel:
      return "SamplesPerPixel";
    case kRowsPerStrip:
      return "RowsPerStrip";
    case kStripByteCounts:
      return "StripByteCounts";
    case kTileWidth:
      return "TileWidth";
    case kTileLength:
      return "TileLength";
    case kTileOffsets:
      return "TileOffsets";
    case kTileByteCounts:
      return "TileByteCounts";
    case kFillOrder:
      return "FillOrder";
    case kSampleFormat:
      return "SampleFormat";
    default:
      return "an image tag";
  }
}

// The tags of the file as a whole that change how an image is rendered, which readers take
// from IFD0 or from the raw SubIFD, each its own way, when only the raw SubIFD holds them.
constexpr struct {
  uint16_t tag;
  const char* name;
} kRenderingTags[] = {
    {50721, "ColorMatrix1"},
    {50722, "ColorMatrix2"},
    {50723, "CameraCalibration1"},
    {50724, "CameraCalibration2"},
    {50727, "AnalogBalance"},
    {50728, "AsShotNeutral"},
    {50729, "AsShotWhiteXY"},
    {50730, "BaselineExposure"},
    {50964, "ForwardMatrix1"},
    {50965, "ForwardMatrix2"},
    {50940, "ProfileToneCurve"},
    {51109, "BaselineExposureOffset"},
    {51110, "DefaultBlackRender"},
    {50937, "ProfileHueSatMapDims"},
    {50938, "ProfileHueSatMapData1"},
    {50939, "ProfileHueSatMapData2"},
    {50981, "ProfileLookTableDims"},
    {50982, "ProfileLookTableData"},
    {51107, "ProfileHueSatMapEncoding"},
    {51108, "ProfileLookTableEncoding"},
};

const char* renderingTagName(uint16_t tag) {
  for (const auto& t : kRenderingTags) {
    if (t.tag == tag) return t.name;
  }
  return "a colour or exposure tag";
}

std::string typeName(uint16_t type) {
  static constexpr const char* kNames[] = {nullptr,     "BYTE",  "ASCII",     "SHORT",  "LONG",
                                           "RATIONAL",  "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                                           "SRATIONAL", "FLOAT", "DOUBLE",    "IFD",    nullptr,
                                           nullptr,     "LONG8", "SLONG8",    "IFD8"};
  if (type < sizeof kNames / sizeof kNames[0] && kNames[type] != nullptr) {
    return std::string("type ") + kNames[type];
  }
  return "unknown type " + std::to_string(type);
}

// The byte order, the IFD tree, IFD0 and the main image: the last of each kind in walk order.
DngVerdict readTree(const uint8_t* bytes, std::size_t size, DngStructure& s, uint32_t& ifd0,
                    uint32_t& mainIfd, RawImageInfo& wrong) {
  s = DngStructure{};
  s.base = ByteView(bytes, bytes == nullptr ? 0 : size);
  uint8_t b0 = 0, b1 = 0;
  if (!s.base.readU8(0, b0) || !s.base.readU8(1, b1) || b0 != b1 || (b0 != 'I' && b0 != 'M')) {
    return DngVerdict::NotTiff;
  }
  s.byteOrder.littleEndian = b0 == 'I';
  uint16_t magic = 0;
  uint32_t ifd0Offset = 0;
  if (!s.base.read16(2, s.byteOrder, magic) || magic != 42 ||
      !s.base.read32(4, s.byteOrder, ifd0Offset)) {
    return DngVerdict::NotTiff;
  }
  uint16_t wrongType = 0;
  if (DngVerdict v = walkIfd(s, ifd0Offset, 0, wrongType); v != DngVerdict::Recompressible) {
    if (v == DngVerdict::TagType) {
      wrong.wrongTypeTag = kNewSubfileType;
      wrong.wrongType = wrongType;
    }
    return v;
  }
  if (s.ifdCount == 0) return DngVerdict::BadIfdTree;
  bool haveMain = false;
  for (uint32_t i = 0; i < s.ifdCount; ++i) {
    if (s.ifds[i].topLevel) ifd0 = i;
    if (s.ifds[i].mainImage) {
      mainIfd = i;
      haveMain = true;
    }
  }
  return haveMain ? DngVerdict::Recompressible : DngVerdict::NoMainImage;
}

// The entries of an image IFD that describe the image, its strips and its tiles. The numbers
// (and the first describing tag of a type other than SHORT or LONG) go into `image`.
struct ImageTags {
  RawImageInfo image;
  bool bitsCountBad = false;    // BitsPerSample repeated or with several values
  bool singleValueBad = false;  // another describing tag repeated or with several values
  bool wrongType = false;
  bool haveCompression = false;
  bool haveOffsets = false, haveCounts = false, haveRowsPerStrip = false;
  Entry offsets, counts;  // StripOffsets, StripByteCounts
  uint32_t rowsPerStrip = 0;
  // CFAPattern: an entry of BYTEs (or UNDEFINED) holding two colours at least.
  bool cfaColours = false;
  Entry cfaPattern;
  bool haveCfaPlaneColor = false;
  Entry cfaPlaneColor;
  bool tiled = false;  // any of the four tile tags
  bool tileTagRepeated = false;
  bool haveTile[4] = {};  // TileWidth, TileLength, TileOffsets, TileByteCounts
  Entry tile[4];
};

// Whether a CFAPattern entry names two colours at least. Readers that find no pattern, or one of
// a single colour, take the image for a monochrome one of one sample a pixel; dcraw and LibRaw
// then read the two components of each tile as other samples than the strips hold.
bool holdsTwoColours(const DngStructure& s, const Entry& e) {
  if ((e.type != 1 && e.type != kTypeUndefined) || e.count == 0) return false;
  const uint64_t at = e.count <= 4 ? e.field : fieldU32(s, e);
  uint8_t first = 0;
  if (!s.base.readU8(at, first)) return false;
  for (uint32_t i = 1; i < e.count; ++i) {
    uint8_t colour = 0;
    if (!s.base.readU8(at + i, colour)) return false;
    if (colour != first) return true;
  }
  return false;
}

// Whether every colour of a CFAPattern (one that holdsTwoColours accepted) is one of the plane
// colours CFAPlaneColor lists, or red, green and blue without that tag. Readers map the pattern's
// colours to planes through that list: dcraw takes a colour outside it for a monochrome image, or
// for a plane of memory it never set, and reads the recompressed file's tiles as other samples
// than the input's strips (Adobe's reader refuses such a file).
bool patternColoursArePlanes(const DngStructure& s, const ImageTags& t) {
  bool plane[256] = {};
  if (!t.haveCfaPlaneColor) {
    plane[0] = plane[1] = plane[2] = true;
  } else {
    const Entry& e = t.cfaPlaneColor;
    if ((e.type != 1 && e.type != kTypeUndefined) || e.count == 0) return false;
    const uint64_t at = e.count <= 4 ? e.field : fieldU32(s, e);
    for (uint32_t i = 0; i < e.count; ++i) {
      uint8_t colour = 0;
      if (!s.base.readU8(at + i, colour)) return false;
      plane[colour] = true;
    }
  }
  const Entry& e = t.cfaPattern;
  const uint64_t at = e.count <= 4 ? e.field : fieldU32(s, e);
  for (uint32_t i = 0; i < e.count; ++i) {
    uint8_t colour = 0;
    if (!s.base.readU8(at + i, colour) || !plane[colour]) return false;
  }
  return true;
}

// The IFD's first entry of `tag`, if it has one.
std::optional<Entry> findEntry(const DngStructure& s, const IfdInfo& ifd, uint16_t tag) {
  for (uint32_t i = 0; i < ifd.entryCount; ++i) {
    const Entry e = readEntry(s, uint64_t{ifd.offset} + 2 + uint64_t{12} * i);
    if (e.tag == tag) return e;
  }
  return std::nullopt;
}

// DNGVersion's first two bytes in the IFD, where readers find them (in the entry up to 4 bytes,
// else at its offset). False when the IFD has no such entry of BYTEs.
bool readDngVersion(const DngStructure& s, const IfdInfo& ifd, uint8_t& major, uint8_t& minor) {
  const std::optional<Entry> e = findEntry(s, ifd, kDngVersion);
  if (!e || e->type != 1 || e->count < 2) return false;
  const uint64_t at = e->count <= 4 ? e->field : fieldU32(s, *e);
  return s.base.readU8(at, major) && s.base.readU8(at + 1, minor);
}

// The Orientation an IFD holds: 0 without one, UINT32_MAX when it is not a SHORT or LONG number.
uint32_t orientationOf(const DngStructure& s, const IfdInfo& ifd) {
  const std::optional<Entry> e = findEntry(s, ifd, kOrientation);
  if (!e) return 0;
  const bool number = (e->type == kTypeShort || e->type == kTypeLong) && e->count == 1;
  return number ? fieldByType(s, *e) : UINT32_MAX;
}

// A raw SubIFD's own Orientation is read differently: Adobe's reader takes IFD0's alone (1,
// normal, without one), dcraw and LibRaw take IFD0's unless it is missing or 1, and then the raw
// IFD's. Where the two differ, the output's one IFD could carry only one of them, and the image
// would come out turned in the other readers.
bool readersTurnRawImageApart(const DngStructure& s, const IfdInfo& ifd0, const IfdInfo& raw) {
  const uint32_t own = orientationOf(s, raw);
  if (own == 0) return false;
  uint32_t first = orientationOf(s, ifd0);
  if (first == 0) first = 1;
  const bool firstTurns = first >= 2 && first <= 8;
  return !firstTurns && own != first;
}

// The first colour or exposure tag that the raw SubIFD holds and IFD0 lacks: Adobe's reader
// leaves it out of the input, dcraw and LibRaw read some of them, and the output's one IFD would
// give it to every reader. 0 when there is none.
uint16_t renderingTagOfRawIfdOnly(const DngStructure& s, const IfdInfo& ifd0, const IfdInfo& raw) {
  for (const auto& t : kRenderingTags) {
    if (findEntry(s, raw, t.tag) && !findEntry(s, ifd0, t.tag)) return t.tag;
  }
  return 0;
}

ImageTags readImageTags(const DngStructure& s, const IfdInfo& ifd) {
  ImageTags t;
  // Every entry is carried into the output, so a tag that describes the image must occur once:
  // with two entries a reader taking the first could see another image than the tiles hold.
  uint32_t seen = 0;
  auto repeated = [&seen](uint32_t bit) {
    const bool again = (seen & bit) != 0;
    seen |= bit;
    return again;
  };
  // The tags that describe the image and its strips are numbers: SHORT or LONG, nothing else.
  // Another type would have its value field read as a number it is not (for an 8-byte type the
  // offset of the value), so the first such tag refuses the file.
  auto number = [&](const Entry& e) -> uint32_t {
    if (e.type != kTypeShort && e.type != kTypeLong && !t.wrongType) {
      t.wrongType = true;
      t.image.wrongTypeTag = e.tag;
      t.image.wrongType = e.type;
    }
    return fieldByType(s, e);
  };
  // A 16-bit field given as a LONG beyond 16 bits must not wrap to an accepted value.
  auto narrow = [](uint32_t v) { return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v); };
  for (uint32_t i = 0; i < ifd.entryCount; ++i) {
    const Entry e = readEntry(s, uint64_t{ifd.offset} + 2 + uint64_t{12} * i);
    switch (e.tag) {
      case kImageWidth:
        t.singleValueBad |= repeated(1) || e.count != 1;
        t.image.width = number(e);
        break;
      case kImageLength:
        t.singleValueBad |= repeated(2) || e.count != 1;
        t.image.height = number(e);
        break;
      case kBitsPerSample:
        t.bitsCountBad |= repeated(4) || e.count != 1;
        t.image.bitsPerSample = narrow(number(e));
        break;
      case kCompression:
        t.singleValueBad |= repeated(8) || e.count != 1;
        t.image.compression = narrow(number(e));
        t.haveCompression = true;
        break;
      case kPhotometric:
        t.singleValueBad |= repeated(16) || e.count != 1;
        t.image.photometric = narrow(number(e));
        break;
      case kStripOffsets:
        t.singleValueBad |= repeated(1024);
        number(e);
        t.offsets = e;
        t.haveOffsets = true;
        break;
      case kSamplesPerPixel:
        t.singleValueBad |= repeated(32) || e.count != 1;
        t.image.samplesPerPixel = narrow(number(e));
        break;
      case kFillOrder:
        t.singleValueBad |= repeated(8192) || e.count != 1;
        t.image.fillOrder = narrow(number(e));
        break;
      case kSampleFormat:
        t.singleValueBad |= repeated(16384) || e.count != 1;
        t.image.sampleFormat = narrow(number(e));
        break;
      case kRowsPerStrip:
        t.singleValueBad |= repeated(2048) || e.count != 1;
        t.rowsPerStrip = number(e);
        t.haveRowsPerStrip = true;
        break;
      case kStripByteCounts:
        t.singleValueBad |= repeated(4096);
        number(e);
        t.counts = e;
        t.haveCounts = true;
        break;
      case kCfaPattern:
        t.cfaColours = holdsTwoColours(s, e);
        t.cfaPattern = e;
        break;
      case kCfaPlaneColor:
        t.haveCfaPlaneColor = true;
        t.cfaPlaneColor = e;
        break;
      case kTileWidth:
      case kTileLength:
      case kTileOffsets:
      case kTileByteCounts: {
        const uint32_t k = e.tag - kTileWidth;
        number(e);
        t.tiled = true;
        t.tileTagRepeated |= repeated(64u << k);
        t.haveTile[k] = true;
        t.tile[k] = e;
        break;
      }
      default:
        break;
    }
  }
  // TIFF's default for a missing Compression: 1, uncompressed.
  if (!t.haveCompression) {
    t.image.compression = 1;
    t.image.compressionMissing = true;
  }
  return t;
}

// Colour filter array or LinearRaw data: a raw image.
bool holdsRawData(const ImageTags& tags) {
  return tags.image.photometric == 32803 || tags.image.photometric == 34892;
}

// The IFDs chained to IFD0 by next-IFD offsets (IFD1, IFD2, ...) are not carried into the
// recompressed file. One of them that holds a raw image marked as the main image (a missing
// NewSubfileType is TIFF's default, 0) is a raw image readers may take from the input. The chain
// ends at an offset of 0, at an IFD that does not lie inside the file, or after kMaxIfds IFDs (a
// loop); IFDs of the tree met in it are the ones walked already.
bool chainHoldsAnotherRawImage(const DngStructure& s, const IfdInfo& ifd0) {
  uint64_t link = uint64_t{ifd0.offset} + 2 + uint64_t{12} * ifd0.entryCount;
  for (uint32_t step = 0; step < kMaxIfds; ++step) {
    uint32_t offset = 0;
    uint16_t count = 0;
    if (!s.base.read32(link, s.byteOrder, offset) || offset == 0 ||
        readIfdHeader(s, offset, count) != DngVerdict::Recompressible) {
      return false;
    }
    bool walked = false;
    for (uint32_t i = 0; i < s.ifdCount; ++i) walked |= s.ifds[i].offset == offset;
    if (!walked) {
      IfdInfo chained;
      chained.offset = offset;
      chained.entryCount = count;
      uint32_t kind = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const Entry e = readEntry(s, uint64_t{offset} + 2 + uint64_t{12} * i);
        if (e.tag == kNewSubfileType) kind = fieldByType(s, e);
      }
      if (kind == 0 && holdsRawData(readImageTags(s, chained))) return true;
    }
    link = uint64_t{offset} + 2 + uint64_t{12} * count;
  }
  return false;
}

}  // namespace

DngVerdict readDngStructure(const uint8_t* bytes, std::size_t size, DngStructure& structure,
                            RawImageInfo& info) {
  info = RawImageInfo{};
  DngStructure& s = structure;
  // 1.-3. Byte order, the IFD tree, IFD0 and the raw image.
  if (DngVerdict v = readTree(bytes, size, s, info.ifd0, info.rawIfd, info);
      v != DngVerdict::Recompressible) {
    return v;
  }
  info.rawIsIfd0 = info.rawIfd == info.ifd0;

  // 4. The raw IFD's tags.
  const IfdInfo& raw = s.ifds[info.rawIfd];
  const ImageTags tags = readImageTags(s, raw);
  const RawImageInfo& image = tags.image;
  info.width = image.width;
  info.height = image.height;
  info.bitsPerSample = image.bitsPerSample;
  info.compression = image.compression;
  info.compressionMissing = image.compressionMissing;
  info.photometric = image.photometric;
  info.samplesPerPixel = image.samplesPerPixel;
  info.sampleFormat = image.sampleFormat;
  info.fillOrder = image.fillOrder;
  info.wrongTypeTag = image.wrongTypeTag;
  info.wrongType = image.wrongType;
  const Entry& offsets = tags.offsets;
  const Entry& counts = tags.counts;
  const bool haveOffsets = tags.haveOffsets, haveCounts = tags.haveCounts;

  // What kind of image it is comes first, so the reason given is the most telling one.
  if (tags.tiled) return DngVerdict::AlreadyTiled;
  if (tags.wrongType) return DngVerdict::TagType;
  if (info.compression != 1) return DngVerdict::Compressed;
  if (info.photometric != 32803) return DngVerdict::NotCfa;
  if (info.samplesPerPixel > 1) return DngVerdict::MultipleSamples;
  // The tiles carry unsigned integers read most significant bit first.
  if (info.sampleFormat != 1) return DngVerdict::SampleFormat;
  if (info.fillOrder != 1) return DngVerdict::FillOrder;
  if (tags.bitsCountBad) return DngVerdict::BitsCount;
  if (tags.singleValueBad) return DngVerdict::TagCount;
  if (info.width == 0 || info.height == 0 || info.bitsPerSample == 0) {
    return DngVerdict::EmptyImage;
  }
  const uint16_t bits = info.bitsPerSample;
  if (bits != 8 && bits != 10 && bits != 12 && bits != 14 && bits != 16) {
    return DngVerdict::UnsupportedBits;
  }
  if (info.height < 4) return DngVerdict::TooFewRows;

  // 5. Strips: end to end, one block. Several strips must each hold RowsPerStrip whole rows (the
  // last one the rows left, and perhaps more bytes): a reader finds each strip's rows at its own
  // offset, so a strip with bytes of its own after its rows would shift every row after it.
  const uint32_t stripCount = haveOffsets ? offsets.count : 0;
  const uint32_t countCount = haveCounts ? counts.count : 0;
  if (stripCount != countCount) return DngVerdict::StripsMismatch;
  const uint64_t rowBytes = (uint64_t{info.width} * bits + 7) / 8;
  const uint64_t rowsPerStrip = tags.rowsPerStrip;
  if (stripCount > 1 &&
      (!tags.haveRowsPerStrip || rowsPerStrip == 0 || rowsPerStrip >= info.height ||
       (uint64_t{info.height} + rowsPerStrip - 1) / rowsPerStrip != stripCount ||
       rowBytes > UINT32_MAX / rowsPerStrip)) {  // a strip's 32-bit byte count cannot hold them
    return DngVerdict::StripRows;
  }
  uint64_t stripBytes = 0;
  if (stripCount == 1) {
    info.firstStripOffset = fieldByType(s, offsets);
    stripBytes = fieldByType(s, counts);
  } else if (stripCount > 1) {
    StripArray offsetArray, countArray;
    if (!locateStripArray(s, offsets, offsetArray) || !locateStripArray(s, counts, countArray)) {
      return DngVerdict::OutOfBounds;
    }
    uint64_t previousOffset = stripValue(s, offsetArray, 0);
    uint64_t previousCount = stripValue(s, countArray, 0);
    info.firstStripOffset = static_cast<uint32_t>(previousOffset);
    stripBytes = previousCount;
    for (uint32_t k = 1; k < stripCount; ++k) {
      const uint64_t offset = stripValue(s, offsetArray, k);
      if (offset != previousOffset + previousCount) return DngVerdict::StripsNotContiguous;
      if (previousCount != rowsPerStrip * rowBytes) return DngVerdict::StripRows;
      previousOffset = offset;
      previousCount = stripValue(s, countArray, k);
      stripBytes += previousCount;
    }
  }
  info.stripBytes = stripBytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(stripBytes);

  // 6. Acceptance.
  if (info.firstStripOffset == 0 || stripBytes == 0) return DngVerdict::EmptyImage;
  // width * height < 2^64; beyond 2^40 samples no 32-bit byte count can hold the image.
  const uint64_t samples = uint64_t{info.width} * info.height;
  if (samples > (uint64_t{1} << 40) || stripBytes < samples * bits / 8) {
    return DngVerdict::StripsTooShort;
  }
  if (!s.base.contains(info.firstStripOffset, stripBytes)) return DngVerdict::OutOfBounds;

  // Another IFD marked as the main image that holds raw data as well, in the tree or chained to
  // IFD0: readers may take that one from the input, and the recompressed file, which keeps only
  // the raw IFD, would not hold it.
  for (uint32_t i = 0; i < s.ifdCount; ++i) {
    if (i != info.rawIfd && s.ifds[i].mainImage && holdsRawData(readImageTags(s, s.ifds[i]))) {
      return DngVerdict::SeveralRawImages;
    }
  }
  if (chainHoldsAnotherRawImage(s, s.ifds[info.ifd0])) return DngVerdict::SeveralRawImages;
  if (!tags.cfaColours) return DngVerdict::CfaPattern;
  if (!patternColoursArePlanes(s, tags)) return DngVerdict::CfaPlaneColours;
  // Without a DNGVersion from 1 on, dcraw and LibRaw take the file for a plain TIFF and read
  // tiled lossless JPEG in it otherwise than a DNG's: other samples than the strips hold.
  if (!readDngVersion(s, s.ifds[info.ifd0], info.dngMajor, info.dngMinor) &&
      !readDngVersion(s, raw, info.dngMajor, info.dngMinor)) {
    info.dngMajor = 0;
  }
  if (info.dngMajor == 0) return DngVerdict::NotDng;
  if (!info.rawIsIfd0 && readersTurnRawImageApart(s, s.ifds[info.ifd0], raw)) {
    return DngVerdict::OrientationConflict;
  }
  if (!info.rawIsIfd0) {
    info.offsetTag = renderingTagOfRawIfdOnly(s, s.ifds[info.ifd0], raw);
    if (info.offsetTag != 0) return DngVerdict::RawOnlyRenderingTag;
  }

  // Everything the assembly copies must lie inside the file too.
  uint64_t ifd0Tags[1024] = {}, rawTags[1024] = {};
  for (uint32_t i = 0; i < raw.entryCount; ++i) {
    const Entry e = readEntry(s, uint64_t{raw.offset} + 2 + uint64_t{12} * i);
    rawTags[e.tag >> 6] |= uint64_t{1} << (e.tag & 63);
  }
  if (!info.rawIsIfd0) {
    const IfdInfo& ifd0 = s.ifds[info.ifd0];
    for (uint32_t i = 0; i < ifd0.entryCount; ++i) {
      const Entry e = readEntry(s, uint64_t{ifd0.offset} + 2 + uint64_t{12} * i);
      ifd0Tags[e.tag >> 6] |= uint64_t{1} << (e.tag & 63);
    }
  }
  uint32_t pointerBudget = kMaxPointerIfds;
  if (DngVerdict v =
          checkCopiedEntries(s, raw, true, ifd0Tags, rawTags, pointerBudget, info.offsetTag);
      v != DngVerdict::Recompressible) {
    return v;
  }
  if (!info.rawIsIfd0) {
    DngVerdict v = checkCopiedEntries(s, s.ifds[info.ifd0], false, ifd0Tags, rawTags, pointerBudget,
                                      info.offsetTag);
    if (v != DngVerdict::Recompressible) return v;
  }
  return DngVerdict::Recompressible;
}

std::string describeVerdict(DngVerdict verdict, const RawImageInfo& info) {
  switch (verdict) {
    case DngVerdict::Recompressible:
      return "recompressible";
    case DngVerdict::NotTiff:
      return "not a TIFF file";
    case DngVerdict::BadIfdTree:
      return "image directory tree is malformed";
    case DngVerdict::UnsupportedSubfile:
      return "contains a subfile of an unsupported kind";
    case DngVerdict::NoMainImage:
      return "no full-resolution raw image";
    case DngVerdict::OutOfBounds:
      return "structure points outside the file";
    // A missing Compression tag reads as 1 (TIFF's default); 0 is a value no TIFF compression
    // has, so it names none.
    case DngVerdict::AlreadyTiled:
      if (info.compression == 0) {
        return "raw image is tiled (Compression 0, which names no compression)";
      }
      if (info.compression == 1) return "raw image is tiled (uncompressed)";
      return "already compressed: " + compressionName(info.compression);
    case DngVerdict::Compressed:
      if (info.compression == 0) return "raw image has Compression 0, which names no compression";
      return "already compressed: " + compressionName(info.compression);
    case DngVerdict::NotCfa:
      if (info.photometric == 34892) return "raw image is LinearRaw, not colour filter array data";
      return "raw image is not colour filter array data";
    case DngVerdict::MultipleSamples:
      return "more than one sample per pixel";
    case DngVerdict::BitsCount:
      return "more than one bits-per-sample value";
    case DngVerdict::UnsupportedBits: {
      char text[32];
      std::snprintf(text, sizeof text, "%u bits per sample", unsigned{info.bitsPerSample});
      return text;
    }
    case DngVerdict::EmptyImage:
      return "raw image is empty";
    case DngVerdict::TooFewRows:
      return "raw image has fewer than 4 rows";
    case DngVerdict::StripsMismatch:
      return "strip offsets and byte counts differ in number";
    case DngVerdict::StripsNotContiguous:
      return "strips are not contiguous";
    case DngVerdict::StripsTooShort:
      return "strips hold less data than the image needs";
    case DngVerdict::WidthNotSplittable:
      // The grid chosen always fits a width the rows can have; these are the widths they cannot.
      if (info.width % 2 != 0) {
        return "width " + std::to_string(info.width) + " is odd; tiles need an even width";
      }
      if ((info.bitsPerSample == 10 || info.bitsPerSample == 14) && info.width % 4 != 0) {
        return "width " + std::to_string(info.width) + " is not a multiple of 4; " +
               std::to_string(info.bitsPerSample) + "-bit rows are read in groups of 4 samples";
      }
      return "width cannot be split into tiles";
    case DngVerdict::TooLarge:
      return "tiles too large for a lossless JPEG frame";
    case DngVerdict::OutputTooLarge:
      return "recompressed file would not fit the output buffer";
    case DngVerdict::OutOfMemory:
      return "not enough memory for the tile planes";
    case DngVerdict::TagCount:
      return "an image description tag holds more than one value";
    case DngVerdict::LegacyDifference16:
      return "16-bit data needs a lossless JPEG difference of 32768, which DNG 1.0 readers and "
             "FFmpeg decode wrongly";
    case DngVerdict::TagType:
      return std::string(tagName(info.wrongTypeTag)) + " has " + typeName(info.wrongType) +
             "; only SHORT or LONG is accepted";
    case DngVerdict::StripRows:
      return "strips do not each hold RowsPerStrip whole rows";
    case DngVerdict::SampleFormat:
      if (info.sampleFormat == 3) return "samples are floating point";
      return "samples are not unsigned integers (SampleFormat " +
             std::to_string(info.sampleFormat) + ")";
    case DngVerdict::UnmovedOffsets:
      return "tag " + std::to_string(info.offsetTag) +
             " points at data the recompressed file would not hold";
    case DngVerdict::FillOrder:
      return "bits are stored in reverse order (FillOrder " + std::to_string(info.fillOrder) + ")";
    case DngVerdict::SeveralRawImages:
      return "more than one raw image is marked as the main image";
    case DngVerdict::CfaPattern:
      return "colour filter array image without a CFAPattern of two colours or more";
    case DngVerdict::NotDng:
      return "no DNGVersion of 1.0 or later: not a DNG file";
    case DngVerdict::CfaPlaneColours:
      return "CFAPattern names a colour that CFAPlaneColor does not list";
    case DngVerdict::OrientationConflict:
      return "the raw image's Orientation is not IFD0's: readers turn the image by one or the "
             "other";
    case DngVerdict::RawOnlyRenderingTag:
      return std::string(renderingTagName(info.offsetTag)) +
             " only in the raw image's IFD, not in IFD0: readers take it from there or not at all";
    case DngVerdict::RecordTooLarge:
      return "recompressed file would not fit the output buffer with its restore record (it "
             "would without one)";
  }
  return "unknown reason";
}

bool readTiledRawImage(const uint8_t* bytes, std::size_t size, DngStructure& structure,
                       TiledRawInfo& info, std::string& reason) {
  info = TiledRawInfo{};
  DngStructure& s = structure;
  uint32_t ifd0 = 0;
  RawImageInfo wrong;
  if (DngVerdict v = readTree(bytes, size, s, ifd0, info.rawIfd, wrong);
      v != DngVerdict::Recompressible) {
    reason = describeVerdict(v, wrong);
    return false;
  }
  info.treeRead = true;
  const ImageTags tags = readImageTags(s, s.ifds[info.rawIfd]);
  const RawImageInfo& image = tags.image;
  info.width = image.width;
  info.height = image.height;
  info.bitsPerSample = image.bitsPerSample;
  info.photometric = image.photometric;
  auto fail = [&reason](std::string text) {
    reason = std::move(text);
    return false;
  };
  if (tags.wrongType) return fail(describeVerdict(DngVerdict::TagType, image));
  if (tags.bitsCountBad || tags.singleValueBad || tags.tileTagRepeated) {
    return fail("a tag that describes the image is repeated or holds several values");
  }
  if (image.compression != 7) {
    if (image.compressionMissing) {
      return fail("no Compression tag (uncompressed), not lossless JPEG");
    }
    return fail("compression " + std::to_string(image.compression) + ", not lossless JPEG");
  }
  if (image.photometric != 32803) {
    return fail("photometric interpretation " + std::to_string(image.photometric) + ", not CFA");
  }
  if (image.samplesPerPixel > 1) return fail("more than one sample per pixel");
  if (image.width == 0 || image.height == 0) return fail("raw image is empty");
  if (image.bitsPerSample == 0 || image.bitsPerSample > 16) {
    return fail(std::to_string(image.bitsPerSample) + " bits per sample");
  }
  if (tags.haveOffsets || tags.haveCounts) return fail("raw image has strips as well as tiles");
  for (uint32_t k = 0; k < 4; ++k) {
    if (!tags.haveTile[k]) return fail(std::string(tagName(kTileWidth + k)) + " missing");
  }
  if (tags.tile[0].count != 1 || tags.tile[1].count != 1) {
    return fail("TileWidth or TileLength holds several values");
  }
  TileLayout& layout = info.layout;
  layout.tileWidth = fieldByType(s, tags.tile[0]);
  layout.tileLength = fieldByType(s, tags.tile[1]);
  if (layout.tileWidth == 0 || layout.tileLength == 0) return fail("tile size 0");
  const uint64_t across = (uint64_t{image.width} + layout.tileWidth - 1) / layout.tileWidth;
  const uint64_t down = (uint64_t{image.height} + layout.tileLength - 1) / layout.tileLength;
  const uint64_t tiles = across * down;
  if (tiles > UINT32_MAX) return fail("too many tiles");
  layout.tilesAcross = static_cast<uint32_t>(across);
  layout.tilesDown = static_cast<uint32_t>(down);
  layout.tileCount = static_cast<uint32_t>(tiles);
  if (tags.tile[2].count != tiles || tags.tile[3].count != tiles) {
    return fail(std::to_string(tags.tile[2].count) + " tile offsets and " +
                std::to_string(tags.tile[3].count) + " byte counts for a grid of " +
                std::to_string(tiles) + " tiles");
  }
  StripArray offsets, counts;
  if (!locateStripArray(s, tags.tile[2], offsets) || !locateStripArray(s, tags.tile[3], counts)) {
    return fail("tile offsets or byte counts lie outside the file");
  }
  info.tileOffsetsAt = offsets.at;
  info.tileOffsetsWidth = offsets.width;
  info.tileCountsAt = counts.at;
  info.tileCountsWidth = counts.width;
  for (uint32_t t = 0; t < layout.tileCount; ++t) {
    if (!s.base.contains(stripValue(s, offsets, t), stripValue(s, counts, t))) {
      return fail("tile " + std::to_string(t) + " lies outside the file");
    }
  }
  return true;
}

void tileExtent(const DngStructure& structure, const TiledRawInfo& info, uint32_t index,
                uint32_t& offset, uint32_t& length) {
  offset = stripValue(structure, StripArray{info.tileOffsetsAt, info.tileOffsetsWidth}, index);
  length = stripValue(structure, StripArray{info.tileCountsAt, info.tileCountsWidth}, index);
}

}  // namespace tamzel
