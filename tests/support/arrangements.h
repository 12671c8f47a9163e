// Originals in every arrangement the fixture writer can make, at every bit depth and in both
// byte orders: for the tests that must give each of them back byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/dng_writer.h"

namespace tamzel::testing {

struct Arrangement {
  std::string name;  // usable as a file name, e.g. "strips_12_mm"
  FixtureOptions options;
  uint32_t trailingBytes = 0;  // appended after the last strip
  bool premiere = false;       // recompress with the Premiere layout
};

// The options of a plain frame of this size, depth and byte order.
FixtureOptions frameOptions(uint32_t width, uint32_t height, uint16_t bits, bool bigEndian);

// One strip; many strips; the raw image in a SubIFD behind a preview, with another preview;
// strip padding and trailing bytes; Exif, GPS and interoperability IFDs with a MakerNote; a raw
// IFD (IFD0, or a SubIFD) without a Compression tag; and, with `withPremiere`, the Premiere
// layout. All of `width` x `height`, 8/12/14/16 bits, II and MM.
std::vector<Arrangement> everyArrangement(uint32_t width, uint32_t height, bool withPremiere);

// The original's bytes; its samples into `samples` when given.
std::vector<uint8_t> writeArrangement(const Arrangement& a, uint32_t seed,
                                      std::vector<uint16_t>* samples = nullptr);

}  // namespace tamzel::testing
