// The reader matrix: every frame of reader_matrix.h is recompressed (default and widest
// compatibility) and its output read by dcraw, LibRaw, the project's own decoder, Adobe's
// dng_validate and FFmpeg, each of which must see the input's raw samples bit for bit unless the
// table of expected refusals names the case. darktable's column is reader_matrix_heavy_test.cpp.
#include "e2e/reader_matrix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace tamzel::testing::readers {
namespace {

// The raw samples of an uncompressed input, read bit by bit from its strips (most significant
// bit first below 16 bits, the file's byte order at 16), independently of the codec's unpacker.
std::vector<uint16_t> samplesFromStrips(const std::vector<uint8_t>& file, uint32_t& width,
                                        uint32_t& height) {
  DngStructure structure;
  RawImageInfo info;
  if (readDngStructure(file.data(), file.size(), structure, info) != DngVerdict::Recompressible) {
    return {};
  }
  width = info.width;
  height = info.height;
  const uint32_t bits = info.bitsPerSample;
  const uint64_t stride = (uint64_t{info.width} * bits + 7) / 8;
  std::vector<uint16_t> samples(uint64_t{info.width} * info.height);
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint8_t* row = file.data() + info.firstStripOffset + stride * y;
    for (uint32_t x = 0; x < info.width; ++x) {
      uint32_t v = 0;
      if (bits == 16) {
        v = structure.byteOrder.littleEndian ? row[2 * x] | (row[2 * x + 1] << 8)
                                             : (row[2 * x] << 8) | row[2 * x + 1];
      } else {
        for (uint32_t k = 0; k < bits; ++k) {
          const uint64_t b = uint64_t{x} * bits + k;
          v = (v << 1) | ((row[b / 8] >> (7 - b % 8)) & 1u);
        }
      }
      samples[uint64_t{y} * info.width + x] = static_cast<uint16_t>(v);
    }
  }
  return samples;
}

// Empty when the decoded samples are the expected ones, else what differs.
std::string compareSamples(const RawSamples& got, const std::vector<uint16_t>& expected,
                           uint32_t width, uint32_t height) {
  if (!got.ok) return "refused: " + got.error.substr(0, 200);
  if (got.width != width || got.height != height) {
    return "size " + std::to_string(got.width) + " x " + std::to_string(got.height);
  }
  const auto mismatch = std::mismatch(got.samples.begin(), got.samples.end(), expected.begin());
  if (got.samples.size() != expected.size() || mismatch.first != got.samples.end()) {
    const std::size_t at = static_cast<std::size_t>(mismatch.first - got.samples.begin());
    return "samples differ from row " + std::to_string(at / width) + ", column " +
           std::to_string(at % width);
  }
  return "";
}

// dng_validate -v -1: the stage-1 image it writes and its "***" lines.
struct Validation {
  bool ok = false;
  std::string error;
  std::string stage1;
  std::set<std::string> problems;
};

Validation validate(const std::string& path, const TempDir& dir, const std::string& stem) {
  Validation v;
  const std::string stage1 = dir.file(stem + "_stage1");
  const ProcessResult p = runProcess({dngValidatePath(), "-v", "-1", stage1, path});
  std::istringstream lines(p.out + p.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("***", 0) == 0) v.problems.insert(line);
  }
  const std::vector<uint8_t> tif = readFile(stage1 + ".tif");
  v.stage1.assign(tif.begin(), tif.end());
  v.ok = p.started && p.exitStatus == 0 && !tif.empty();
  if (!v.ok)
    v.error = "exit " + std::to_string(p.exitStatus) + ": " + (p.out + p.err).substr(0, 300);
  return v;
}

// Empty when dng_validate reads the output as it reads the input, else what differs.
std::string compareValidation(const std::string& inputPath, const std::string& outputPath,
                              const TempDir& dir, const std::string& stem) {
  const Validation in = validate(inputPath, dir, stem + "_in");
  const Validation out = validate(outputPath, dir, stem + "_out");
  if (!in.ok) return "input refused: " + in.error;
  if (!out.ok) return "refused: " + out.error;
  for (const std::string& line : out.problems) {
    if (in.problems.count(line) == 0) return "new problem: " + line;
  }
  if (in.stage1 != out.stage1) return "stage-1 image differs from the input's";
  return "";
}

// Empty when a decoder reads the output as it reads the input. A fixture's input must read as
// its strips hold it; a real camera's frame may be turned by the reader's own handling (dcraw
// applies the file's orientation), so there the reader's reading of the input is the reference.
std::string compareWithInput(RawSamples (*decode)(const std::string&), const MadeFrame& made,
                             const Frame& frame, const std::vector<uint16_t>& strips,
                             uint32_t width, uint32_t height) {
  const RawSamples input = decode(made.inputPath);
  if (!input.ok) return "input refused: " + input.error.substr(0, 200);
  if (!frame.realSample) {
    const std::string inputDifference = compareSamples(input, strips, width, height);
    if (!inputDifference.empty()) return "input: " + inputDifference;
  }
  return compareSamples(decode(made.outputPath), input.samples, input.width, input.height);
}

// Empty when FFmpeg reads the output as it reads the input (a fixture's 16-bit little-endian
// twin). FFmpeg gives samples scaled by the file's levels and white balance, so its reading of
// an uncompressed file is the reference, not the raw values.
std::string compareWithFfmpeg(const MadeFrame& made, const TempDir& dir, const std::string& stem) {
  std::string referencePath = made.inputPath;
  if (!made.ffmpegTwin.empty()) {
    referencePath = dir.file(stem + "_twin.dng");
    writeFile(referencePath, made.ffmpegTwin);
  }
  const RawSamples input = decodeWithFfmpeg(referencePath);
  if (!input.ok) return "input refused: " + input.error.substr(0, 200);
  return compareSamples(decodeWithFfmpeg(made.outputPath), input.samples, input.width,
                        input.height);
}

struct Cell {
  std::string text;  // "reads", "refuses (expected)", or the fault
  bool fault = false;
};

Cell judge(Reader reader, const Frame& frame, const std::string& difference) {
  const char* refusal = expectedRefusal(reader, frame);
  if (difference.empty()) return {"reads", false};
  if (refusal != nullptr) return {"refuses (expected)", false};
  return {"FAULT: " + difference, true};
}

TEST(ReaderMatrix, EveryReaderSeesTheInputsRawSamplesInEveryOutput) {
  TAMZEL_REQUIRE(haveProgram("dcraw"), "dcraw not installed");
  TAMZEL_REQUIRE(haveProgram("unprocessed_raw"), "LibRaw's unprocessed_raw not installed");
  TAMZEL_REQUIRE(::access(dngValidatePath().c_str(), X_OK) == 0,
                 "no dng_validate at " + dngValidatePath());
  TAMZEL_REQUIRE(haveProgram("ffmpeg") && haveProgram("ffprobe"), "FFmpeg not installed");
  TAMZEL_REQUIRE(!readFile(realSamplePath()).empty(), "no sample at " + realSamplePath());

  const Reader columns[] = {Reader::Dcraw, Reader::LibRaw, Reader::OwnDecoder, Reader::DngValidate,
                            Reader::Ffmpeg};
  std::vector<std::pair<std::string, std::vector<Cell>>> rows;
  for (const Frame& frame : matrixFrames()) {
    SCOPED_TRACE(frame.name);
    TempDir dir;
    const MadeFrame made = makeFrame(frame, dir);
    if (!made.error.empty()) {
      ADD_FAILURE() << frame.name << ": " << made.error;
      rows.push_back({frame.name, {{"FAULT: " + made.error, true}}});
      continue;
    }
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> expected =
        samplesFromStrips(readFile(made.inputPath), width, height);
    ASSERT_FALSE(expected.empty());

    if (passedThrough(frame)) {
      // The output is the input, byte for byte (makeFrame checked): every reader reads it alike.
      rows.push_back(
          {frame.name, std::vector<Cell>(std::size(columns), {"passed through", false})});
      continue;
    }
    // The mode is in the file: predictor 1 in every tile's scan header in the widest mode.
    DngStructure structure;
    RawImageInfo info;
    readDngStructure(made.output.data(), made.output.size(), structure, info);
    CompressedRawInfo compressed;
    ASSERT_TRUE(readCompressedRaw(structure, info, compressed));
    EXPECT_EQ(compressed.scansUnreadable, 0u);
    EXPECT_EQ(compressed.scansRead, compressed.tileCount);
    if (frame.widest) {
      EXPECT_TRUE(onlyPredictorOne(compressed));
    }

    std::vector<Cell> cells;
    for (Reader reader : columns) {
      std::string difference;
      switch (reader) {
        case Reader::Dcraw:
          difference = compareWithInput(decodeWithDcraw, made, frame, expected, width, height);
          break;
        case Reader::LibRaw:
          difference = compareWithInput(decodeWithLibRaw, made, frame, expected, width, height);
          break;
        case Reader::OwnDecoder:
          difference =
              compareSamples(decodeTiledWithOwnDecoder(made.output), expected, width, height);
          break;
        case Reader::DngValidate:
          difference = compareValidation(made.inputPath, made.outputPath, dir, frame.name);
          break;
        case Reader::Ffmpeg:
          difference = compareWithFfmpeg(made, dir, frame.name);
          break;
        case Reader::Darktable:
          break;
      }
      cells.push_back(judge(reader, frame, difference));
      EXPECT_FALSE(cells.back().fault) << readerName(reader) << ": " << cells.back().text;
    }
    rows.push_back({frame.name, cells});
  }

  std::printf("\nReader matrix (output read bit for bit like its input):\n%-30s", "frame");
  for (Reader reader : columns) std::printf(" | %-20s", readerName(reader));
  std::printf("\n");
  for (const auto& [name, cells] : rows) {
    std::printf("%-30s", name.c_str());
    for (const Cell& cell : cells) std::printf(" | %-20s", cell.text.substr(0, 60).c_str());
    std::printf("\n");
  }
  std::printf("Expected refusals:\n");
  for (const ExpectedRefusal& e : expectedRefusals()) {
    std::printf("  %s: %s\n", readerName(e.reader), e.reason);
  }
}

}  // namespace
}  // namespace tamzel::testing::readers
