// The reader matrix shared by the reader tests: the frames (every bit depth, both byte orders,
// both arrangements, both modes, a few frames at the readers' known limits, raw images without
// a Compression tag, 10- and 14-bit widths with grids of their own, and a real sensor's frame),
// how each is made and recompressed, and the one table of refusals that are expected of a
// reader, each with its reason. Any refusal not in the table fails the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing::readers {

enum class Reader { Dcraw, LibRaw, OwnDecoder, DngValidate, Darktable, Ffmpeg };

inline const char* readerName(Reader r) {
  switch (r) {
    case Reader::Dcraw:
      return "dcraw";
    case Reader::LibRaw:
      return "LibRaw";
    case Reader::OwnDecoder:
      return "own decoder";
    case Reader::DngValidate:
      return "dng_validate";
    case Reader::Darktable:
      return "darktable";
    case Reader::Ffmpeg:
      return "FFmpeg";
  }
  return "?";
}

struct Frame {
  std::string name;
  uint16_t bits = 16;
  bool bigEndian = false;
  bool rawInSubIfd = false;
  bool widest = false;
  uint32_t width = 0;
  uint32_t height = 0;
  bool realSample = false;     // the real sensor's frame from the shared samples
  bool compressionTag = true;  // false: no Compression tag, uncompressed by TIFF's default
  bool ownIfds = false;        // the raw SubIFD has Exif and GPS IFDs of its own besides IFD0's
  bool blackCorner = false;    // samples of 0 in the top-left corner, as a fisheye lens leaves
};

// A 16-bit frame whose first tile starts at a sample of 0 needs a lossless JPEG difference of
// 32768 there (the first sample is predicted as 32768): the real sensor's frame has black corners.
inline bool needsDifference32768(const Frame& f) {
  return f.realSample || (f.blackCorner && f.bits == 16);
}

// The widest mode passes a frame that needs a difference of 32768 through unchanged.
inline bool passedThrough(const Frame& f) {
  return f.widest && needsDifference32768(f);
}

inline std::string realSamplePath() {
  return std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/real-sensor-subifd-16bit-digest.dng";
}

// Frames of at least 256 x 256, which darktable renders the same way run after run: 256 wide
// is one tile column of two rows, 720 wide three tile columns of 240.
inline std::vector<Frame> matrixFrames() {
  std::vector<Frame> frames;
  for (bool widest : {false, true}) {
    for (uint16_t bits : {8, 10, 12, 14, 16}) {
      for (bool bigEndian : {false, true}) {
        for (bool sub : {false, true}) {
          Frame f;
          f.bits = bits;
          f.bigEndian = bigEndian;
          f.rawInSubIfd = sub;
          f.widest = widest;
          f.width = sub ? 720 : 256;
          f.height = 256;
          f.name = std::to_string(bits) + "bit_" + (bigEndian ? "MM" : "II") + "_" +
                   (sub ? "SubIfd" : "Ifd0") + (widest ? "_widest" : "_default");
          frames.push_back(f);
        }
      }
    }
  }
  for (bool widest : {false, true}) {
    const std::string mode = widest ? "_widest" : "_default";
    // A width that two tile columns of 256 would split: one column instead, which LibRaw reads.
    frames.push_back({"two_column_width_16bit" + mode, 16, false, false, widest, 512, 256});
    // Fewer rows and columns than dcraw and LibRaw accept.
    frames.push_back({"small_64x16_12bit" + mode, 12, false, false, widest, 64, 16});
    // "nocomp": no Compression tag, uncompressed by TIFF's default, in either arrangement.
    frames.push_back(
        {"nocomp_12bit_Ifd0" + mode, 12, false, false, widest, 256, 256, false, false});
    frames.push_back(
        {"nocomp_16bit_MM_SubIfd" + mode, 16, true, true, widest, 720, 256, false, false});
    // 10 and 14 bits where other depths' tiles would end inside a group of 4 samples: five
    // columns of 300 (not six of 250), one column (not two of 502).
    frames.push_back({"five_cols_1500_10bit" + mode, 10, false, false, widest, 1500, 256});
    frames.push_back({"one_col_1004_14bit_MM" + mode, 14, true, true, widest, 1004, 512});
    // Exif and GPS IFDs of the raw SubIFD's own, joined to IFD0's in the output.
    frames.push_back(
        {"own_ifds_12bit_SubIfd" + mode, 12, false, true, widest, 720, 256, false, true, true});
    // Black corners at 16 bits, and at 12 where every difference is smaller.
    for (uint16_t bits : {16, 12}) {
      Frame corner;
      corner.name = "black_corner_" + std::to_string(bits) + "bit" + mode;
      corner.bits = bits;
      corner.widest = widest;
      corner.width = 720;
      corner.height = 256;
      corner.blackCorner = true;
      frames.push_back(corner);
    }
    Frame real;
    real.name = "real_sensor_16bit" + mode;
    real.widest = widest;
    real.realSample = true;
    real.width = 3104;  // as the sample's README gives it
    real.height = 3000;
    frames.push_back(real);
  }
  return frames;
}

// The refusals that are expected, and why. A reader that refuses a frame not listed here, or
// reads any frame differently from its input, fails the tests.
struct ExpectedRefusal {
  Reader reader;
  bool (*applies)(const Frame&);
  const char* reason;
};

inline const std::vector<ExpectedRefusal>& expectedRefusals() {
  static const std::vector<ExpectedRefusal> table = {
      {Reader::Darktable, [](const Frame& f) { return !f.widest; },
       "rawspeed decodes lossless JPEG predictor 1 only; the default mode uses 4 and 5 too"},
      {Reader::Ffmpeg, [](const Frame& f) { return !f.widest && needsDifference32768(f); },
       "FFmpeg decodes a 16-bit difference of 32768 wrongly; the default mode writes one where "
       "the samples need it, the widest mode passes such a frame through"},
      {Reader::Ffmpeg, [](const Frame& f) { return f.bits == 8; },
       "FFmpeg refuses 8-bit lossless JPEG tiles (\"Invalid data found when processing input\")"},
      {Reader::Dcraw, [](const Frame& f) { return f.height < 22 || f.width < 22; },
       "dcraw takes a raw image of fewer than 22 rows or columns for no raw image"},
      {Reader::LibRaw, [](const Frame& f) { return f.height < 22 || f.width < 22; },
       "LibRaw takes a raw image of fewer than 22 rows or columns for no raw image"},
  };
  return table;
}

// The reason a reader is expected to refuse the frame, or nullptr when it must read it.
inline const char* expectedRefusal(Reader reader, const Frame& frame) {
  for (const ExpectedRefusal& e : expectedRefusals()) {
    if (e.reader == reader && e.applies(frame)) return e.reason;
  }
  return nullptr;
}

// One frame on disk: its input file and its recompressed output (through tamzel-cli, checked
// against the library's bytes).
struct MadeFrame {
  std::string inputPath;
  std::string outputPath;
  std::vector<uint8_t> output;
  std::string error;  // why the frame could not be made or recompressed
  // For a fixture: the same samples, white level and layout as 16-bit little-endian samples,
  // which FFmpeg's reading of the output is compared with instead of its reading of the input.
  // FFmpeg misreads some uncompressed inputs: the bytes of big-endian 16-bit samples swapped,
  // the last column of packed rows that end inside a byte left unscaled.
  std::vector<uint8_t> ffmpegTwin;
};

inline MadeFrame makeFrame(const Frame& f, const TempDir& dir) {
  MadeFrame m;
  m.inputPath = dir.file(f.name + "_in.dng");
  m.outputPath = dir.file(f.name + "_out.dng");
  std::vector<uint8_t> input;
  if (f.realSample) {
    input = readFile(realSamplePath());
    if (input.empty()) {
      m.error = "cannot read " + realSamplePath();
      return m;
    }
  } else {
    FixtureOptions options;
    options.width = f.width;
    options.height = f.height;
    options.bitsPerSample = f.bits;
    options.bigEndian = f.bigEndian;
    options.rawInSubIfd = f.rawInSubIfd;
    options.rowsPerStrip = 16;
    if (!f.compressionTag) options.dropRawIfdTags = {259};
    if (f.ownIfds) {
      options.withGps = true;
      options.rawExifIfdTags = {shortTag(34855, {1600}), asciiTag(42033, "RAWBODY42")};
      options.rawGpsIfdTags = {asciiTag(12, "K"), rationalTag(13, {42, 1})};
    }
    std::vector<uint16_t> samples =
        makeSamples(f.width, f.height, f.bits, SamplePattern::Realistic, 5 + f.bits);
    if (f.blackCorner) {
      for (uint32_t y = 0; y < f.height / 4; ++y) {
        std::fill_n(samples.begin() + std::size_t{y} * f.width, f.width / 4 - y, uint16_t{0});
      }
    }
    input = writeFixtureDng(options, samples);
    FixtureOptions twin = options;
    twin.bitsPerSample = 16;
    twin.bigEndian = false;
    twin.rawIfdTags.push_back({50717, 4, {(uint64_t{1} << f.bits) - 1}, {}, 0});  // WhiteLevel
    m.ffmpegTwin = writeFixtureDng(twin, samples);
  }
  writeFile(m.inputPath, input);
  // The widest mode leaves a frame that needs a difference of 32768 as it is.
  const DngVerdict expected =
      passedThrough(f) ? DngVerdict::LegacyDifference16 : DngVerdict::Recompressible;
  const Recompressed lib = recompressBytes(input, false, f.widest);
  if (lib.result.verdict != expected) {
    m.error = "not " + std::string(passedThrough(f) ? "passed through" : "recompressed") + ": " +
              describeVerdict(lib.result.verdict, lib.result.info);
    return m;
  }
  std::vector<std::string> args = {"recompress", m.inputPath, m.outputPath};
  if (f.widest) args.push_back("--widest-compatibility");
  const ProcessResult cli = runCli(args);
  m.output = readFile(m.outputPath);
  if (cli.exitStatus != 0 || m.output != (passedThrough(f) ? input : lib.bytes)) {
    m.error = "tamzel-cli and recompressDng disagree: " + cli.out + cli.err;
  }
  return m;
}

}  // namespace tamzel::testing::readers
