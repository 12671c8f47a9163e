// Helpers of the end-to-end tests: recompressing through the library and through the
// tamzel-cli binary, and the checks that a recompressed file holds the same raw samples and
// metadata as its input when read by decoders nobody on this project wrote.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "support/decoders.h"

namespace tamzel::testing {

// recompressDng with the room the engine gives it (recompressCapacity). Restorable by default,
// as tamzel-cli and the jobs recompress by default.
struct Recompressed {
  RecompressResult result;
  std::vector<uint8_t> bytes;  // the output file when recompressed, else empty
};
Recompressed recompressBytes(const std::vector<uint8_t>& input, bool premiere,
                             bool widestCompatibility = false, bool restorable = true);

// A file's whole contents ("" when it cannot be read), and a path with its links resolved
// (the path itself when it cannot be).
std::string readText(const std::string& path);
std::string realPathOf(const std::string& path);

// The tamzel-cli binary next to the test executables, and a run of it.
std::string cliPath();
ProcessResult runCli(const std::vector<std::string>& args);
// Runs tamzel-cli with `args`, output thrown away; the exit status and the peak resident set
// in bytes (wait4's ru_maxrss, the child's own).
bool runMeasured(const std::vector<std::string>& args, int& status, uint64_t& peakBytes);

// Which independent decoders are expected to read a recompressed file.
struct DecoderSet {
  bool dcraw = true;
  bool libRaw = true;
};

// Checks (with gtest assertions) that dcraw, LibRaw and the project's own tile decoder all read
// `expected` from the output file, and that dcraw and LibRaw read it from the input file too.
void expectSameRawSamples(const std::string& inputPath, const std::string& outputPath,
                          const std::vector<uint16_t>& expected, uint32_t width, uint32_t height,
                          DecoderSet decoders = {});

// Checks with exiftool that the output carries the input's camera metadata (Make, Model, DNG
// version, colour data), all Exif, GPS and interoperability values, and the raw image's
// description; and that it is one tiled IFD with Compression 7, no strips, no SubIFDs and no
// preview. `rawGroup` is the exiftool group of the raw IFD in the input ("IFD0" or "SubIFD").
void expectSameMetadata(const std::string& inputPath, const std::string& outputPath,
                        const std::string& rawGroup);

// Adobe's dng_validate (from the shared tools folder), and the "*** Warning: ... ***" and
// "*** Error: ... ***" messages of `dng_validate -v FILE`, which can start in the middle of a line
// of its hex dumps. A file it does not read at all fails the calling test.
std::string dngValidatePath();
std::multiset<std::string> dngValidateProblems(const std::string& path);
// Checks that dng_validate finds no problem in the output that it does not find in the input.
void expectNoNewDngValidateProblems(const std::string& inputPath, const std::string& outputPath);

// Checks with tiffdump that the output is a single IFD in the given byte order with the four
// tile tags, Compression 7, and neither StripOffsets nor SubIFDs.
void expectSingleTiledIfd(const std::string& outputPath, bool bigEndian);

}  // namespace tamzel::testing
