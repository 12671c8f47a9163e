/*
 * Builds small synthetic DNG files in memory for the end-to-end tests, together with the sample
 * rasters they carry. writeFixtureDng collects each IFD's entries through Builder, applies the
 * caller's extra and dropped tags, sorts them, then lays the file out in three passes: IFD blocks
 * from offset 8, out-of-line values, then strip data with the raw strips last. Entries whose
 * values depend on that layout carry a Fixup and are re-encoded once the offsets are known, and
 * only then is everything written into a zero-filled buffer. writeTiledLosslessJpegDng encodes
 * tiles with the project's encoder and runs writeFixtureDng twice to place them, and
 * writeFile/readFile move the bytes to and from disk.
 */
#include "support/dng_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "dng/dng.h"

namespace tamzel::testing {

namespace {

// What a value field has to be filled with once the file's layout is known.
enum class Fixup : uint8_t {
  None,
  // Filled with the raw SubIFD's offset (when there is one) followed by each preview SubIFD's, in
  // that order.
  SubIfds,
  Pointer,  // the offset of the IFD `target` (an index of the file's IFDs)
  // These two take their values from the IFD's own stripOffsets and stripSizes once the strips are
  // placed.
  StripOffsets,
  StripByteCounts,
};

// One IFD entry before layout; `data` is already in the file's byte order, and a fixup entry's
// data only holds placeholders of the right length.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  // In units of the TIFF type, not bytes: a RATIONAL with 8 data bytes has count 1.
  uint32_t count = 0;
  std::vector<uint8_t> data;  // the value bytes in file order (any length)
  Fixup fixup = Fixup::None;
  std::size_t target = 0;
  // Even offset chosen in the layout pass; unused when the data fits inline in the entry's 4-byte
  // field.
  uint32_t valueOffset = 0;  // where out-of-line data goes (when data.size() > 4)
};

// One IFD and the image strips it owns; `offset` and `stripOffsets` are only known after the
// layout pass.
struct Ifd {
  std::vector<Entry> entries;
  uint32_t offset = 0;
  // Image data of this IFD, split into strips.
  std::vector<uint8_t> pixels;
  std::vector<uint32_t> stripSizes;
  std::vector<uint32_t> stripOffsets;
  // Bytes skipped between consecutive strips (not after the last); the buffer is zero-filled, so
  // the gap reads as zeros.
  uint32_t stripGap = 0;
  // Added to the last strip's size; it has to be set before addStripImage runs, which
  // writeFixtureDng does.
  uint32_t extraBytes = 0;
};

// Byte size of one value of a TIFF field type (BYTE, ASCII, SBYTE, UNDEFINED = 1; SHORT, SSHORT =
// 2; LONG, SLONG, FLOAT = 4; RATIONAL, SRATIONAL, DOUBLE = 8); unknown types are treated as 4.
uint32_t typeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 4;
  }
}

// Writes integers in the file's byte order: `big` selects Motorola ("MM") order, otherwise Intel
// ("II"); each put truncates its value to the field's width.
struct Out {
  bool big = false;
  void put16(std::vector<uint8_t>& v, uint64_t x) const {
    uint16_t n = static_cast<uint16_t>(x);
    if (big) {
      v.push_back(static_cast<uint8_t>(n >> 8));
      v.push_back(static_cast<uint8_t>(n));
    } else {
      v.push_back(static_cast<uint8_t>(n));
      v.push_back(static_cast<uint8_t>(n >> 8));
    }
  }
  void put32(std::vector<uint8_t>& v, uint64_t x) const {
    uint32_t n = static_cast<uint32_t>(x);
    for (int i = 0; i < 4; ++i) {
      int shift = big ? 24 - 8 * i : 8 * i;
      v.push_back(static_cast<uint8_t>(n >> shift));
    }
  }
  void put64(std::vector<uint8_t>& v, uint64_t x) const {
    for (int i = 0; i < 8; ++i) {
      int shift = big ? 56 - 8 * i : 8 * i;
      v.push_back(static_cast<uint8_t>(x >> shift));
    }
  }
  // Overwrites bytes in place, so `at` plus the field width must already lie inside `v`.
  void set16(std::vector<uint8_t>& v, std::size_t at, uint64_t x) const {
    std::vector<uint8_t> t;
    put16(t, x);
    std::copy(t.begin(), t.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void set32(std::vector<uint8_t>& v, std::size_t at, uint64_t x) const {
    std::vector<uint8_t> t;
    put32(t, x);
    std::copy(t.begin(), t.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// Encodes host numbers by type: rationals take two numbers per value.
std::vector<uint8_t> encodeValues(const Out& o, uint16_t type,
                                  const std::vector<uint64_t>& values) {
  // For 8-byte types other than DOUBLE each value is written as 4 bytes, so a RATIONAL or
  // SRATIONAL needs two values (numerator, denominator) per rational; DOUBLE values are written as
  // raw 64-bit patterns.
  std::vector<uint8_t> d;
  for (uint64_t v : values) {
    switch (typeSize(type)) {
      case 1:
        d.push_back(static_cast<uint8_t>(v));
        break;
      case 2:
        o.put16(d, v);
        break;
      case 8:
        if (type == 12) {
          o.put64(d, v);
        } else {
          o.put32(d, v);  // one half of a rational
        }
        break;
      default:
        o.put32(d, v);
        break;
    }
  }
  return d;
}

Entry makeEntry(const Out& o, const ExtraTag& t) {
  Entry e;
  e.tag = t.tag;
  e.type = t.type;
  if (!t.raw.empty()) {
    e.data = t.raw;
    // Count from the byte length, e.g. 16 raw bytes of type 5 give 16 / 8 = 2 rationals; the max
    // guards the division even though typeSize never returns 0.
    e.count = static_cast<uint32_t>(t.raw.size() / std::max<uint32_t>(1, typeSize(t.type)));
  } else {
    e.data = encodeValues(o, t.type, t.values);
    uint32_t n = static_cast<uint32_t>(t.values.size());
    // Rationals take two values each, so {1, 48} gives count 1.
    e.count = (t.type == 5 || t.type == 10) ? n / 2 : n;
  }
  // An explicit count wins over the derived one, so a tag can declare a count that disagrees with
  // its data.
  if (t.count != 0) e.count = t.count;
  return e;
}

// A tag already present is replaced in place (first match only), otherwise appended; the new entry
// has no fixup, so a replaced layout-dependent tag keeps the caller's values instead of the
// computed ones.
void addOrReplace(const Out& o, Ifd& ifd, const std::vector<ExtraTag>& tags) {
  for (const ExtraTag& t : tags) {
    Entry e = makeEntry(o, t);
    auto it = std::find_if(ifd.entries.begin(), ifd.entries.end(),
                           [&](const Entry& x) { return x.tag == t.tag; });
    if (it != ifd.entries.end()) {
      *it = e;
    } else {
      ifd.entries.push_back(e);
    }
  }
}

// Removes every entry with each listed tag; tags that are absent are ignored.
void drop(Ifd& ifd, const std::vector<uint16_t>& tags) {
  for (uint16_t tag : tags) {
    ifd.entries.erase(std::remove_if(ifd.entries.begin(), ifd.entries.end(),
                                     [&](const Entry& x) { return x.tag == tag; }),
                      ifd.entries.end());
  }
}

// TIFF wants entries in ascending tag order; stable so entries with equal tags keep their
// insertion order.
void sortEntries(Ifd& ifd) {
  std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
}

std::vector<uint8_t> asciiBytes(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  // The NUL terminator is counted in the ASCII entry's count, so "123" takes 4 bytes and still
  // fits inline.
  v.push_back(0);
  return v;
}

struct Builder {
  Out o;
  void add(Ifd& ifd, uint16_t tag, uint16_t type, std::vector<uint64_t> values,
           Fixup fixup = Fixup::None) {
    ExtraTag t;
    t.tag = tag;
    t.type = type;
    t.values = std::move(values);
    Entry e = makeEntry(o, t);
    e.fixup = fixup;
    ifd.entries.push_back(e);
  }
  // A LONG entry pointing at the IFD `target`, filled in once the layout is known.
  void addPointer(Ifd& ifd, uint16_t tag, std::size_t target) {
    // A single zero LONG is the placeholder, so the entry's size is fixed before the target's
    // offset is known.
    add(ifd, tag, 4, {0}, Fixup::Pointer);
    ifd.entries.back().target = target;
  }
  void addAscii(Ifd& ifd, uint16_t tag, const std::string& s) {
    Entry e;
    e.tag = tag;
    e.type = 2;
    e.data = asciiBytes(s);
    e.count = static_cast<uint32_t>(e.data.size());
    ifd.entries.push_back(e);
  }

  // Image description tags of a strip image; strips laid out later.
  void addStripImage(Ifd& ifd, uint32_t width, uint32_t height, uint32_t rowBytes,
                     uint32_t rowsPerStrip, bool offsetsShort, bool countsShort) {
    // A rowsPerStrip of 0 or beyond the height means one strip for the whole image, e.g. height 10
    // with rowsPerStrip 4 keeps 4.
    uint32_t rps = rowsPerStrip == 0 || rowsPerStrip > height ? height : rowsPerStrip;
    // Ceiling division: height 10 with 4 rows a strip gives 3 strips of 4, 4 and 2 rows; rps is 0
    // only for an empty image, which still gets one empty strip.
    uint32_t strips = rps == 0 ? 1 : (height + rps - 1) / rps;
    for (uint32_t s = 0; s < strips; ++s) {
      uint32_t rows = std::min(rps, height - s * rps);
      ifd.stripSizes.push_back(rows * rowBytes);
    }
    if (!ifd.stripSizes.empty()) ifd.stripSizes.back() += ifd.extraBytes;
    // Zero placeholders, one per strip; with SHORT type each offset is written in 16 bits when the
    // fixup runs.
    add(ifd, 273, offsetsShort ? 3 : 4, std::vector<uint64_t>(strips, 0), Fixup::StripOffsets);
    add(ifd, 278, 4, {rps});
    add(ifd, 279, countsShort ? 3 : 4, std::vector<uint64_t>(strips, 0), Fixup::StripByteCounts);
    (void)width;
  }
};

void addCfaTags(Builder& b, Ifd& ifd, const FixtureOptions& options) {
  b.add(ifd, 33421, 3, {2, 2});                                        // CFARepeatPatternDim
  b.add(ifd, 33422, 1, {0, 1, 1, 2});                                  // CFAPattern RGGB
  b.add(ifd, 50710, 1, {0, 1, 2});                                     // CFAPlaneColor
  b.add(ifd, 50711, 3, {1});                                           // CFALayout
  b.add(ifd, 50714, 4, {options.blackLevel});                          // BlackLevel
  // All ones for the sample width, e.g. 12 bits gives 4095.
  b.add(ifd, 50717, 4, {(uint64_t{1} << options.bitsPerSample) - 1});  // WhiteLevel
}

void addRawImageTags(Builder& b, Ifd& ifd, const FixtureOptions& options, uint32_t rowBytes) {
  // NewSubfileType 0 marks the main image; Compression 1 (none), PhotometricInterpretation 32803
  // (CFA), one sample per pixel, chunky planar configuration.
  b.add(ifd, 254, 4, {0});
  b.add(ifd, 256, 4, {options.width});
  b.add(ifd, 257, 4, {options.height});
  b.add(ifd, 258, 3, {options.bitsPerSample});
  b.add(ifd, 259, 3, {1});
  b.add(ifd, 262, 3, {32803});
  b.add(ifd, 277, 3, {1});
  b.add(ifd, 284, 3, {1});
  b.addStripImage(ifd, options.width, options.height, rowBytes, options.rowsPerStrip,
                  options.stripOffsetsShort, options.stripByteCountsShort);
  addCfaTags(b, ifd, options);
}

// Camera-wide metadata of IFD0.
void addCameraTags(Builder& b, Ifd& ifd, const FixtureOptions& options) {
  b.addAscii(ifd, 271, options.make);
  b.addAscii(ifd, 272, options.model);
  b.add(ifd, 274, 3, {1});  // Orientation
  b.addAscii(ifd, 305, "Tamzel fixture writer");
  b.addAscii(ifd, 306, "2026:12:11 12:00:00");
  b.add(ifd, 50706, 1, {1, 4, 0, 0});  // DNGVersion
  b.add(ifd, 50707, 1, {1, 1, 0, 0});  // DNGBackwardVersion
  b.addAscii(ifd, 50708, options.make + " " + options.model);
  // ColorMatrix1 (XYZ to camera), a plausible daylight matrix in ten-thousandths.
  std::vector<int32_t> m = {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931};
  std::vector<uint64_t> cm;
  // Each entry becomes a numerator over 10000; a negative numerator is cast to uint32_t, so its
  // low 32 bits hold the two's complement that SRATIONAL reads back as signed.
  for (int32_t x : m) {
    cm.push_back(static_cast<uint32_t>(x));
    cm.push_back(10000);
  }
  b.add(ifd, 50721, 10, cm);
  // Three rationals: 1/2, 1/1 and 2/3.
  b.add(ifd, 50728, 5, {1, 2, 1, 1, 2, 3});  // AsShotNeutral
  b.add(ifd, 50778, 3, {21});                // CalibrationIlluminant1 D65
}

void addPreview(Builder& b, Ifd& ifd, uint32_t pw, uint32_t ph, uint32_t seed) {
  // NewSubfileType 1 marks a reduced-resolution image: 8-bit RGB, uncompressed, one strip covering
  // all rows.
  b.add(ifd, 254, 4, {1});
  b.add(ifd, 256, 4, {pw});
  b.add(ifd, 257, 4, {ph});
  b.add(ifd, 258, 3, {8, 8, 8});
  b.add(ifd, 259, 3, {1});
  b.add(ifd, 262, 3, {2});
  b.add(ifd, 277, 3, {3});
  b.add(ifd, 284, 3, {1});
  ifd.pixels.resize(static_cast<std::size_t>(pw) * ph * 3);
  for (std::size_t i = 0; i < ifd.pixels.size(); ++i) {
    // Bytes wrap modulo 256; the seed term makes each preview's bytes differ from the others'.
    ifd.pixels[i] = static_cast<uint8_t>(i * 7 + seed * 31);
  }
  b.addStripImage(ifd, pw, ph, pw * 3, 0, false, false);
}

}  // namespace

// Uses the raw path, so makeEntry derives the count from the byte length including the NUL.
ExtraTag asciiTag(uint16_t tag, const std::string& text) {
  ExtraTag t;
  t.tag = tag;
  t.type = 2;
  t.raw = asciiBytes(text);
  return t;
}

namespace {

ExtraTag numericTag(uint16_t tag, uint16_t type, std::vector<uint64_t> values) {
  ExtraTag t;
  t.tag = tag;
  t.type = type;
  t.values = std::move(values);
  return t;
}

}  // namespace

ExtraTag shortTag(uint16_t tag, std::vector<uint64_t> values) {
  return numericTag(tag, 3, std::move(values));
}

ExtraTag longTag(uint16_t tag, std::vector<uint64_t> values) {
  return numericTag(tag, 4, std::move(values));
}

ExtraTag rationalTag(uint16_t tag, std::vector<uint64_t> pairs) {
  return numericTag(tag, 5, std::move(pairs));
}

// Deterministic for a given seed: the generator is seeded once and only the Noise and Realistic
// patterns draw from it. bitsPerSample is at most 16, since samples are stored as uint16_t.
std::vector<uint16_t> makeSamples(uint32_t width, uint32_t height, uint16_t bitsPerSample,
                                  SamplePattern pattern, uint32_t seed) {
  const uint32_t maxValue = (uint32_t{1} << bitsPerSample) - 1;
  std::vector<uint16_t> s(static_cast<std::size_t>(width) * height);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v = 0;
      // Position in the 2x2 CFA cell: 0 and 3 for the top-left and bottom-right sites, 1 and 2 for
      // the others (R, G, G, B under the RGGB pattern the fixtures declare).
      const uint32_t site = (y & 1) * 2 + (x & 1);
      switch (pattern) {
        case SamplePattern::Gradient: {
          // Average of a horizontal and a vertical ramp plus a per-site offset, e.g. 12 bits,
          // width 100, x = 50, y = 0: (2047 + 0) / 2 = 1023, site 1 adds 4095 / 16 = 255, giving
          // 1278 + seed, wrapped modulo 4096.
          uint64_t ramp = (static_cast<uint64_t>(x) * maxValue / std::max<uint32_t>(1, width) +
                           static_cast<uint64_t>(y) * maxValue / std::max<uint32_t>(1, height)) /
                          2;
          v = static_cast<uint32_t>((ramp + site * (maxValue / 16) + seed) % (maxValue + 1));
          break;
        }
        case SamplePattern::Noise:
          // maxValue is all ones, so masking keeps the low bits of each draw in range.
          v = rng() & maxValue;
          break;
        case SamplePattern::Constant:
          v = (maxValue / 3 + seed) & maxValue;
          break;
        case SamplePattern::Realistic: {
          double fx = static_cast<double>(x) / std::max<uint32_t>(1, width);
          double fy = static_cast<double>(y) / std::max<uint32_t>(1, height);
          double scene = 0.35 + 0.25 * std::sin(6.0 * fx + seed) * std::cos(4.0 * fy) +
                         0.15 * std::sin(23.0 * fx * fy);
          const double gain[4] = {0.55, 1.0, 1.0, 0.7};
          // Two draws of 0..999 summed and shifted give roughly -1.0 to 1.0, scaled to about 0.5%
          // of full range plus one count.
          double noise =
              (static_cast<double>(rng() % 1000) + static_cast<double>(rng() % 1000) - 1000.0) /
              1000.0;
          double value = scene * gain[site] * maxValue + noise * (maxValue / 200.0 + 1.0);
          // Clamped before rounding so noise or gain can never push a value outside 0..maxValue.
          value = std::clamp(value, 0.0, static_cast<double>(maxValue));
          v = static_cast<uint32_t>(std::lround(value));
          break;
        }
      }
      s[static_cast<std::size_t>(y) * width + x] = static_cast<uint16_t>(v);
    }
  }
  return s;
}

std::vector<uint8_t> packSamples(const std::vector<uint16_t>& samples, uint32_t width,
                                 uint32_t height, uint16_t bitsPerSample, bool bigEndian) {
  std::vector<uint8_t> out;
  // Rows are padded to whole bytes, e.g. 5 samples of 12 bits take (60 + 7) / 8 = 8 bytes.
  const std::size_t rowBytes = (static_cast<std::size_t>(bitsPerSample) * width + 7) / 8;
  out.reserve(rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* row = samples.data() + static_cast<std::size_t>(y) * width;
    if (bitsPerSample == 16) {
      for (uint32_t x = 0; x < width; ++x) {
        uint16_t v = row[x];
        if (bigEndian) {
          out.push_back(static_cast<uint8_t>(v >> 8));
          out.push_back(static_cast<uint8_t>(v));
        } else {
          out.push_back(static_cast<uint8_t>(v));
          out.push_back(static_cast<uint8_t>(v >> 8));
        }
      }
      continue;
    }
    // Most significant bit first; each row starts on a byte boundary.
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t x = 0; x < width; ++x) {
      // Example with 12 bits: 0xABC then 0xDEF push 0xAB (keeping 0xC), then 0xCD and 0xEF, so two
      // samples fill exactly three bytes.
      acc = (acc << bitsPerSample) | (row[x] & ((1u << bitsPerSample) - 1));
      bits += bitsPerSample;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
        bits -= 8;
      }
      // Only the bits not yet written are kept, so the accumulator stays below 8 + 16 bits and
      // cannot overflow.
      acc &= (1u << bits) - 1;
    }
    // A partial last byte is left-justified with zero padding, e.g. leftover 0xC becomes 0xC0.
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
  return out;
}

// Returns the file and fills `layout` with the offsets the tests check. The IFDs are pushed in the
// order they will appear in the file, and the raw image lives in IFD0 or in the first SubIFD
// depending on rawInSubIfd.
std::vector<uint8_t> writeFixtureDng(const FixtureOptions& options,
                                     const std::vector<uint16_t>& samples, FixtureLayout& layout) {
  Builder b;
  b.o.big = options.bigEndian;
  const uint32_t rowBytes =
      static_cast<uint32_t>((static_cast<uint64_t>(options.bitsPerSample) * options.width + 7) / 8);

  // IFD order in the file: IFD0, SubIFDs, Exif, Interop, GPS.
  std::vector<Ifd> ifds;
  // Only a capacity hint; references into ifds are taken only after the last emplace_back, so
  // growth beyond it cannot leave them dangling.
  ifds.reserve(4 + options.previewSubIfds + 1);
  ifds.emplace_back();  // IFD0
  std::size_t rawIndex = 0;
  if (options.rawInSubIfd) {
    ifds.emplace_back();
    rawIndex = 1;
  }
  std::vector<std::size_t> previewIndices;
  for (uint32_t i = 0; i < options.previewSubIfds; ++i) {
    previewIndices.push_back(ifds.size());
    ifds.emplace_back();
  }
  std::size_t exifIndex = SIZE_MAX, interopIndex = SIZE_MAX, gpsIndex = SIZE_MAX;
  if (options.withExif) {
    exifIndex = ifds.size();
    ifds.emplace_back();
    if (options.withInterop) {
      interopIndex = ifds.size();
      ifds.emplace_back();
    }
  }
  if (options.withGps) {
    gpsIndex = ifds.size();
    ifds.emplace_back();
  }
  // The raw SubIFD's own pointer IFDs, filled with their entries alone.
  std::size_t rawExifIndex = SIZE_MAX, rawInteropIndex = SIZE_MAX, rawGpsIndex = SIZE_MAX;
  // The raw SubIFD's own Exif, Interop and GPS IFDs exist only when the raw image is in a SubIFD
  // and tags for them were given; they hold nothing but those tags.
  auto ownIfd = [&](const std::vector<ExtraTag>& tags, std::size_t& index) {
    if (tags.empty() || !options.rawInSubIfd) return;
    index = ifds.size();
    ifds.emplace_back();
    addOrReplace(b.o, ifds.back(), tags);
  };
  ownIfd(options.rawExifIfdTags, rawExifIndex);
  // A raw Interop IFD needs a raw Exif IFD to point at it, so its tags are ignored otherwise.
  if (rawExifIndex != SIZE_MAX) ownIfd(options.rawInteropIfdTags, rawInteropIndex);
  ownIfd(options.rawGpsIfdTags, rawGpsIndex);

  // Points at IFD0 itself when the raw image is not in a SubIFD, so everything added to `raw` then
  // lands in IFD0.
  Ifd& raw = ifds[rawIndex];
  raw.pixels =
      packSamples(samples, options.width, options.height, options.bitsPerSample, options.bigEndian);
  raw.stripGap = options.stripGap;
  raw.extraBytes = options.extraStripBytes;
  raw.pixels.resize(raw.pixels.size() + options.extraStripBytes, 0);
  addRawImageTags(b, raw, options, rowBytes);

  Ifd& ifd0 = ifds[0];
  if (options.rawInSubIfd) {
    // IFD0 then holds a quarter-size RGB preview, at least 1x1.
    addPreview(b, ifd0, std::max<uint32_t>(1, options.width / 4),
               std::max<uint32_t>(1, options.height / 4), 0);
    b.addAscii(ifd0, 50966, "Tamzel");
    b.add(ifd0, 50970, 4, {2});  // PreviewColorSpace sRGB
    b.addAscii(ifd0, 50971, "2026-12-11T12:00:00");
  }
  addCameraTags(b, ifd0, options);
  // The SubIFDs entry's count must equal the number of offsets the fixup writes later, raw first
  // and then previews.
  std::size_t subIfdCount = (options.rawInSubIfd ? 1 : 0) + options.previewSubIfds;
  if (subIfdCount > 0) {
    b.add(ifd0, 330, 4, std::vector<uint64_t>(subIfdCount, 0), Fixup::SubIfds);
  }
  for (std::size_t k = 0; k < previewIndices.size(); ++k) {
    addPreview(b, ifds[previewIndices[k]], 8, 4, static_cast<uint32_t>(k + 1));
    addOrReplace(b.o, ifds[previewIndices[k]], options.previewTags);
    drop(ifds[previewIndices[k]], options.dropPreviewTags);
  }
  if (exifIndex != SIZE_MAX) {
    // With exifInRawIfd the pointer goes into the raw IFD instead of IFD0.
    Ifd& exifOwner = options.exifInRawIfd ? raw : ifd0;
    b.addPointer(exifOwner, 34665, exifIndex);
    Ifd& exif = ifds[exifIndex];
    b.add(exif, 33434, 5, {1, 48});                  // ExposureTime
    b.add(exif, 33437, 5, {28, 10});                 // FNumber
    b.add(exif, 34855, 3, {800});                    // ISO
    b.add(exif, 36864, 7, {'0', '2', '3', '0'});     // ExifVersion
    b.addAscii(exif, 36867, "2026:12:11 12:00:00");  // DateTimeOriginal
    b.addAscii(exif, 37521, "123");                  // SubSecTimeOriginal: exactly 4 bytes
    b.add(exif, 37386, 5, {35, 1});                  // FocalLength
    b.addAscii(exif, 42036, "Fixture Lens 35mm");    // LensModel
    if (interopIndex != SIZE_MAX) {
      b.addPointer(exif, 40965, interopIndex);
      Ifd& interop = ifds[interopIndex];
      b.addAscii(interop, 1, "R98");               // InteroperabilityIndex
      b.add(interop, 2, 7, {'0', '1', '0', '0'});  // InteroperabilityVersion
    }
    addOrReplace(b.o, exif, options.exifTags);
  }
  if (gpsIndex != SIZE_MAX) {
    Ifd& gpsOwner = options.gpsInRawIfd ? raw : ifd0;
    b.addPointer(gpsOwner, 34853, gpsIndex);
    Ifd& gps = ifds[gpsIndex];
    b.add(gps, 0, 1, {2, 3, 0, 0});               // GPSVersionID
    b.addAscii(gps, 1, "N");                      // GPSLatitudeRef
    b.add(gps, 2, 5, {52, 1, 31, 1, 1234, 100});  // GPSLatitude
    b.addAscii(gps, 3, "E");                      // GPSLongitudeRef
    b.add(gps, 4, 5, {13, 1, 24, 1, 5678, 100});  // GPSLongitude
    b.add(gps, 6, 5, {34, 1});                    // GPSAltitude
    b.addAscii(gps, 29, "2026:12:11");            // GPSDateStamp
    addOrReplace(b.o, gps, options.gpsTags);
  }

  // Pointers to the raw IFD's own Exif and GPS IFDs are added after the IFD0-side ones, so the
  // caller's rawIfdTags can still replace either.
  if (rawExifIndex != SIZE_MAX) b.addPointer(raw, 34665, rawExifIndex);
  if (rawInteropIndex != SIZE_MAX) {
    b.addPointer(ifds[rawExifIndex], 40965, rawInteropIndex);
  }
  if (rawGpsIndex != SIZE_MAX) b.addPointer(raw, 34853, rawGpsIndex);
  addOrReplace(b.o, raw, options.rawIfdTags);
  addOrReplace(b.o, ifd0, options.ifd0Tags);
  drop(raw, options.dropRawIfdTags);
  drop(ifd0, options.dropIfd0Tags);
  // Sorting happens after all tag edits so added and replacement tags land in tag order too.
  for (Ifd& ifd : ifds) sortEntries(ifd);
  // Leaves the raw IFD in descending tag order, for tests that need unsorted entries.
  if (options.shuffleTags) std::reverse(raw.entries.begin(), raw.entries.end());

  // Layout: IFDs, then out-of-line values, then pixels.
  uint64_t pos = 8;
  // Each IFD block is 2 bytes of count, 12 per entry and 4 for the next-IFD offset.
  for (Ifd& ifd : ifds) {
    ifd.offset = static_cast<uint32_t>(pos);
    pos += 2 + 12 * ifd.entries.size() + 4;
  }
  for (Ifd& ifd : ifds) {
    for (Entry& e : ifd.entries) {
      if (e.data.size() > 4) {
        // Out-of-line values start on even offsets; a skipped byte stays zero.
        pos += pos & 1;
        e.valueOffset = static_cast<uint32_t>(pos);
        pos += e.data.size();
      }
    }
  }
  // Strip data order: every IFD except the raw one in index order, with IFD0 moved to the front
  // when the raw image is a SubIFD, then the raw strips last. E.g. raw in SubIFD 1 and one preview
  // at 2 gives 0, 2, 1.
  std::vector<std::size_t> imageOrder;
  for (std::size_t i = 1; i < ifds.size(); ++i) {
    if (i != rawIndex) imageOrder.push_back(i);
  }
  if (rawIndex != 0) imageOrder.insert(imageOrder.begin(), 0);
  imageOrder.push_back(rawIndex);  // raw strips last
  for (std::size_t i : imageOrder) {
    Ifd& ifd = ifds[i];
    if (ifd.stripSizes.empty()) continue;
    // Each IFD's first strip starts on an even offset.
    pos += pos & 1;
    for (std::size_t s = 0; s < ifd.stripSizes.size(); ++s) {
      ifd.stripOffsets.push_back(static_cast<uint32_t>(pos));
      pos += ifd.stripSizes[s];
      if (s + 1 < ifd.stripSizes.size()) pos += ifd.stripGap;
    }
  }
  // Offsets are stored as uint32_t, so layouts reaching 4 GiB are outside what this writer
  // supports.
  const uint64_t fileSize = pos;

  // Fill in the values that depend on the layout.
  std::vector<uint64_t> subIfdOffsets;
  if (options.rawInSubIfd) subIfdOffsets.push_back(ifds[rawIndex].offset);
  for (std::size_t i : previewIndices) subIfdOffsets.push_back(ifds[i].offset);
  // Fixup data replaces placeholders of equal length, since each fixup's value count matches the
  // count reserved earlier, so the value offsets chosen above stay valid.
  for (Ifd& ifd : ifds) {
    for (Entry& e : ifd.entries) {
      std::vector<uint64_t> values;
      switch (e.fixup) {
        case Fixup::None:
          continue;
        case Fixup::SubIfds:
          values = subIfdOffsets;
          break;
        case Fixup::Pointer:
          values = {ifds[e.target].offset};
          break;
        case Fixup::StripOffsets:
          values.assign(ifd.stripOffsets.begin(), ifd.stripOffsets.end());
          break;
        case Fixup::StripByteCounts:
          values.assign(ifd.stripSizes.begin(), ifd.stripSizes.end());
          break;
      }
      e.data = encodeValues(b.o, e.type, values);
    }
  }

  // Zero-filled, so padding bytes, strip gaps, unused inline bytes and every next-IFD offset read
  // as 0.
  std::vector<uint8_t> file(fileSize, 0);
  file[0] = file[1] = options.bigEndian ? 'M' : 'I';
  b.o.set16(file, 2, 42);
  // Header: byte-order mark, the TIFF magic 42, then IFD0's offset.
  b.o.set32(file, 4, ifds[0].offset);
  for (Ifd& ifd : ifds) {
    std::size_t p = ifd.offset;
    b.o.set16(file, p, ifd.entries.size());
    p += 2;
    for (Entry& e : ifd.entries) {
      b.o.set16(file, p, e.tag);
      b.o.set16(file, p + 2, e.type);
      b.o.set32(file, p + 4, e.count);
      if (e.data.size() > 4) {
        b.o.set32(file, p + 8, e.valueOffset);
        std::copy(e.data.begin(), e.data.end(), file.begin() + e.valueOffset);
      } else {
        // Values of up to 4 bytes sit left-justified in the entry's value field.
        std::copy(e.data.begin(), e.data.end(), file.begin() + static_cast<std::ptrdiff_t>(p + 8));
      }
      p += 12;
    }
    // next-IFD offset stays 0
    std::size_t src = 0;
    for (std::size_t s = 0; s < ifd.stripSizes.size(); ++s) {
      // Copies at most what is left of `pixels`, so a strip larger than the remaining data keeps
      // zeros at its end.
      std::size_t n = std::min<std::size_t>(ifd.stripSizes[s], ifd.pixels.size() - src);
      std::copy(ifd.pixels.begin() + static_cast<std::ptrdiff_t>(src),
                ifd.pixels.begin() + static_cast<std::ptrdiff_t>(src + n),
                file.begin() + ifd.stripOffsets[s]);
      src += n;
    }
  }

  layout = FixtureLayout{};
  layout.ifd0Offset = ifds[0].offset;
  layout.rawIfdOffset = raw.offset;
  layout.exifOffset = exifIndex != SIZE_MAX ? ifds[exifIndex].offset : 0;
  layout.interopOffset = interopIndex != SIZE_MAX ? ifds[interopIndex].offset : 0;
  layout.gpsOffset = gpsIndex != SIZE_MAX ? ifds[gpsIndex].offset : 0;
  layout.stripOffsets = raw.stripOffsets;
  layout.firstStripOffset = raw.stripOffsets.empty() ? 0 : raw.stripOffsets[0];
  // Includes extraStripBytes, which the last strip's size already carries.
  for (uint32_t s : raw.stripSizes) layout.stripBytes += s;
  return file;
}

std::vector<uint8_t> writeFixtureDng(const FixtureOptions& options,
                                     const std::vector<uint16_t>& samples) {
  FixtureLayout layout;
  return writeFixtureDng(options, samples, layout);
}

std::vector<uint8_t> writeTiledLosslessJpegDng(const FixtureOptions& options,
                                               const std::vector<uint16_t>& samples,
                                               uint32_t tileWidth, uint32_t tileLength) {
  // Tile counts round up, e.g. width 100 with 64-wide tiles gives 2 across; the edge tiles are
  // padded with zeros below.
  const uint32_t across = (options.width + tileWidth - 1) / tileWidth;
  const uint32_t down = (options.height + tileLength - 1) / tileLength;
  const TileLayout tile{1, 1, tileWidth, tileLength, 1};
  EncoderScratch scratch;
  if (!scratch.reserve(tile)) return {};
  scratch.predictorOneOnly = true;
  std::vector<uint8_t> blob;
  std::vector<uint64_t> offsets, counts;
  // Output buffer sized well above a tile's raw size; encodeTile returning 0 makes the whole call
  // return an empty vector.
  std::vector<uint8_t> stream(std::size_t{tileWidth} * tileLength * 8 + 1024);
  for (uint32_t t = 0; t < across * down; ++t) {
    const uint32_t x0 = (t % across) * tileWidth;
    const uint32_t y0 = (t / across) * tileLength;
    // Each tile is split into two components: column x goes to component x % 2 at position x / 2
    // of its row, so tileWidth is expected to be even.
    const uint32_t pairs = tileWidth / 2;
    for (uint32_t y = 0; y < tileLength; ++y) {
      for (uint32_t x = 0; x < tileWidth; ++x) {
        const bool inside = x0 + x < options.width && y0 + y < options.height;
        scratch.samples[x % 2][std::size_t{y} * pairs + x / 2] =
            inside ? samples[std::size_t{y0 + y} * options.width + x0 + x] : 0;
      }
    }
    const std::size_t length =
        encodeTile(scratch, options.bitsPerSample, tile, stream.data(), stream.size(), 0);
    if (length == 0) return {};
    // Offsets are relative to the blob here and become file offsets once the blob's position is
    // known.
    offsets.push_back(blob.size());
    counts.push_back(length);
    blob.insert(blob.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
  }

  // Written twice: the first time to learn where the tiles land, the second with their offsets
  // (the same sizes, so the same places).
  FixtureOptions o = options;
  // The strip tags are removed but the packed strips are still laid out and written, unreferenced,
  // after the values.
  o.dropRawIfdTags.insert(o.dropRawIfdTags.end(), {273, 278, 279});
  ExtraTag tiles;
  // The concatenated tiles ride along as the out-of-line value of an UNDEFINED tag, which makes
  // writeFixtureDng place them in the file.
  tiles.tag = 65000;
  tiles.type = 7;  // UNDEFINED
  tiles.raw = blob;
  const std::size_t base = o.rawIfdTags.size();
  o.rawIfdTags.insert(
      o.rawIfdTags.end(),
      {shortTag(259, {7}), longTag(322, {tileWidth}), longTag(323, {tileLength}),
       longTag(324, std::vector<uint64_t>(offsets.size(), 0)), longTag(325, counts), tiles});
  std::vector<uint8_t> file = writeFixtureDng(o, samples);
  // The first write only serves to find where the blob lands; no match means failure and an empty
  // result.
  const auto at = std::search(file.begin(), file.end(), blob.begin(), blob.end());
  if (at == file.end()) return {};
  const uint64_t start = static_cast<uint64_t>(at - file.begin());
  for (uint64_t& offset : offsets) offset += start;
  // base + 3 is the TileOffsets entry in the list inserted above; only its values change, so the
  // second write has the same layout.
  o.rawIfdTags[base + 3] = longTag(324, offsets);
  file = writeFixtureDng(o, samples);
  // Confirms the blob really sits at `start` in the second file; otherwise an empty vector is
  // returned.
  if (file.size() < start + blob.size() ||
      !std::equal(blob.begin(), blob.end(), file.begin() + static_cast<std::ptrdiff_t>(start))) {
    return {};
  }
  return file;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Failures are reported with ADD_FAILURE, which marks the test failed but lets it continue; an
  // empty `bytes` still creates an empty file.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    ADD_FAILURE() << "cannot write " << path;
  }
  if (std::fclose(f) != 0) ADD_FAILURE() << "cannot close " << path;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A missing or unreadable file gives an empty vector, the same as an empty file.
  if (f == nullptr) return bytes;
  uint8_t buffer[65536];
  std::size_t n;
  // Reads in 64 KiB chunks until fread returns 0, which covers both end of file and a read error.
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

}  // namespace tamzel::testing
