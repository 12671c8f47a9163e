/*
 * Builds the fixture DNG originals that the round-trip tests use. everyArrangement crosses four
 * bit depths with both byte orders. For each pair it derives named variants from one plain
 * frameOptions base by changing a few fields, so every variant differs from "plain" only where it
 * says. writeArrangement renders one arrangement with seeded realistic samples and appends its
 * trailing bytes. Names end in "_<bits>_ii" or "_<bits>_mm", e.g. "strips_12_mm".
 */
#include "support/arrangements.h"

namespace tamzel::testing {

FixtureOptions frameOptions(uint32_t width, uint32_t height, uint16_t bits, bool bigEndian) {
  FixtureOptions o;
  o.width = width;
  o.height = height;
  o.bitsPerSample = bits;
  o.bigEndian = bigEndian;
  return o;
}

std::vector<Arrangement> everyArrangement(uint32_t width, uint32_t height, bool withPremiere) {
  std::vector<Arrangement> all;
  // Each depth and byte order gives seven arrangements, or eight with withPremiere, so 56 or 64 in
  // all.
  for (uint16_t bits : {8, 12, 14, 16}) {
    for (bool big : {false, true}) {
      std::string suffix(1, '_');
      suffix += std::to_string(bits);
      suffix += big ? "_mm" : "_ii";
      const FixtureOptions base = frameOptions(width, height, bits, big);
      all.push_back({"plain" + suffix, base});
      Arrangement strips{"strips" + suffix, base};
      strips.options.rowsPerStrip = 7;
      all.push_back(strips);
      Arrangement sub{"subifd" + suffix, base};
      sub.options.rawInSubIfd = true;
      sub.options.previewSubIfds = 1;
      all.push_back(sub);
      Arrangement padded{"padded" + suffix, base};
      padded.options.extraStripBytes = 37;
      padded.trailingBytes = 1001;
      all.push_back(padded);
      Arrangement metadata{"metadata" + suffix, base};
      metadata.options.withGps = true;
      metadata.options.withInterop = true;
      ExtraTag makerNote;
      // Tag 37500 with type 7 (UNDEFINED) is the Exif MakerNote. Its bytes come from a fixed
      // formula, so every run writes the same file.
      makerNote.tag = 37500;
      makerNote.type = 7;
      // Opens like an empty IFD, as decoders that walk a maker note expect; private bytes follow.
      makerNote.raw = {0, 0};
      for (int k = 2; k < 700; ++k) makerNote.raw.push_back(static_cast<uint8_t>(k * 7 + 3));
      metadata.options.exifTags.push_back(makerNote);
      all.push_back(metadata);
      // No Compression tag: uncompressed by TIFF's default. The output gains one; the original
      // comes back without it.
      Arrangement untagged{"nocompression" + suffix, base};
      // 259 is the TIFF Compression tag; dropping it leaves the raw IFD without one.
      untagged.options.dropRawIfdTags = {259};
      all.push_back(untagged);
      Arrangement untaggedSub{"nocompression_subifd" + suffix, base};
      untaggedSub.options.rawInSubIfd = true;
      untaggedSub.options.dropRawIfdTags = {259};
      all.push_back(untaggedSub);
      if (withPremiere) {
        Arrangement premiere{"premiere" + suffix, base};
        premiere.premiere = true;
        all.push_back(premiere);
      }
    }
  }
  return all;
}

std::vector<uint8_t> writeArrangement(const Arrangement& a, uint32_t seed,
                                      std::vector<uint16_t>* samples) {
  const auto values = makeSamples(a.options.width, a.options.height, a.options.bitsPerSample,
                                  SamplePattern::Realistic, seed);
  std::vector<uint8_t> file = writeFixtureDng(a.options, values);
  // The trailing bytes follow k XOR 0x5A rather than being zeros, so bytes that are lost or
  // changed after the last strip show up in a comparison.
  for (uint32_t k = 0; k < a.trailingBytes; ++k) file.push_back(static_cast<uint8_t>(k ^ 0x5A));
  // The samples are copied out only when asked for; the file bytes are the same either way.
  if (samples != nullptr) *samples = values;
  return file;
}

}  // namespace tamzel::testing
