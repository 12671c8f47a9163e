/*
 * Implements the end-to-end helpers. recompressBytes runs the library in memory, while runCli and
 * runMeasured start the tamzel-cli binary found under TAMZEL_BIN_DIR. The expect* functions
 * compare an input with its recompressed output through dcraw, LibRaw, the project's tile decoder,
 * exiftool, tiffdump and dng_validate. They report through gtest assertions, so they must run
 * inside a test; a failed ASSERT returns only from the helper that raised it, and the calling test
 * carries on.
 */
#include "support/e2e_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/dng_writer.h"

// posix_spawn is handed this process's environment, so the child sees the same variables as the
// test.
extern char** environ;

namespace tamzel::testing {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath writes at most PATH_MAX bytes into `resolved`; when it fails, for example on a path
  // that does not exist, the path is returned as given.
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

Recompressed recompressBytes(const std::vector<uint8_t>& input, bool premiere,
                             bool widestCompatibility, bool restorable) {
  Recompressed r;
  // The buffer gets the room recompressCapacity allows for this input size; it is cut to
  // result.length and moved into `bytes` only on a Recompressible verdict, so every other verdict
  // leaves `bytes` empty.
  std::vector<uint8_t> out(recompressCapacity(input.size()));
  RecompressWorkspace workspace;
  r.result = recompressDng(input.data(), input.size(), premiere, workspace, out.data(), out.size(),
                           widestCompatibility, restorable);
  if (r.result.verdict == DngVerdict::Recompressible) {
    out.resize(r.result.length);
    r.bytes = std::move(out);
  }
  return r;
}

std::string cliPath() {
  return std::string(TAMZEL_BIN_DIR) + "/tamzel-cli";
}

ProcessResult runCli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

bool runMeasured(const std::vector<std::string>& args, int& status, uint64_t& peakBytes) {
  std::vector<std::string> all = {cliPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn takes non-const char pointers; these point into the strings of `all`, which stay
  // alive until the spawn call has returned.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so its output neither mixes into the test log
  // nor blocks the child on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be the full path that cliPath builds.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number rather than setting errno; on false, status and peakBytes
  // are left untouched.
  if (spawned != 0) return false;
  struct rusage usage {};
  // wait4 reports the resource usage of this one child, and `status` is the raw wait status, which
  // still needs WIFEXITED and WEXITSTATUS.
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  // A ru_maxrss of 51200 kilobytes gives 52428800 bytes.
  peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  return true;
}

namespace {

// Compares decoded samples with the expected ones without printing a million values.
void expectSamples(const RawSamples& got, const std::vector<uint16_t>& expected, uint32_t width,
                   uint32_t height, const std::string& what) {
  ASSERT_TRUE(got.ok) << what << ": " << got.error;
  ASSERT_EQ(got.width, width) << what;
  ASSERT_EQ(got.height, height) << what;
  ASSERT_EQ(got.samples.size(), expected.size()) << what;
  std::size_t mismatches = 0, first = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (got.samples[i] != expected[i]) {
      // The post-increment records the index only for the first mismatch; `first` stays 0 when
      // nothing differs, and it is printed only when the expectation fails.
      if (mismatches++ == 0) first = i;
    }
  }
  EXPECT_EQ(mismatches, 0u) << what << ": first difference at row " << first / width << ", column "
                            << first % width << ": " << got.samples[first] << " instead of "
                            << expected[first];
}

}  // namespace

void expectSameRawSamples(const std::string& inputPath, const std::string& outputPath,
                          const std::vector<uint16_t>& expected, uint32_t width, uint32_t height,
                          DecoderSet decoders) {
  // dcraw and LibRaw also read the input, which checks the fixture itself; the own tile decoder
  // reads only the output, because the input holds strips rather than tiles.
  if (decoders.dcraw) {
    expectSamples(decodeWithDcraw(inputPath), expected, width, height, "dcraw, input");
    expectSamples(decodeWithDcraw(outputPath), expected, width, height, "dcraw, output");
  }
  if (decoders.libRaw) {
    expectSamples(decodeWithLibRaw(inputPath), expected, width, height, "LibRaw, input");
    expectSamples(decodeWithLibRaw(outputPath), expected, width, height, "LibRaw, output");
  }
  expectSamples(decodeTiledWithOwnDecoder(readFile(outputPath)), expected, width, height,
                "own tile decoder, output");
}

void expectSameMetadata(const std::string& inputPath, const std::string& outputPath,
                        const std::string& rawGroup) {
  auto tags = readExifTags({inputPath, outputPath});
  ASSERT_EQ(tags.size(), 2u) << "exiftool failed";
  const auto& in = tags[0];
  const auto& out = tags[1];
  // The "<absent>" sentinel lets a tag that is missing from both files compare equal, while a tag
  // that is missing from just one of them shows up in the failure message.
  auto value = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string("<absent>") : it->second;
  };

  // Camera-wide metadata stays in IFD0.
  for (const char* tag :
       {"Make", "Model", "DNGVersion", "DNGBackwardVersion", "UniqueCameraModel", "ColorMatrix1",
        "AsShotNeutral", "CalibrationIlluminant1", "Orientation", "Software", "ModifyDate"}) {
    const std::string key = std::string("IFD0:") + tag;
    EXPECT_NE(value(in, key), "<absent>") << key << " missing from the input";
    EXPECT_EQ(value(out, key), value(in, key)) << key;
  }
  // The raw image's own description moves from its IFD into the output's IFD0.
  for (const char* tag :
       {"SubfileType", "ImageWidth", "ImageHeight", "BitsPerSample", "PhotometricInterpretation",
        "SamplesPerPixel", "CFARepeatPatternDim", "CFAPattern2", "CFAPlaneColor", "CFALayout",
        "BlackLevel", "WhiteLevel"}) {
    // The output's IFD0 is compared with the input's raw group; for example, "IFD0:ImageWidth" is
    // compared with "SubIFD:ImageWidth" when the raw image sat in a SubIFD.
    EXPECT_EQ(value(out, std::string("IFD0:") + tag), value(in, rawGroup + ":" + tag)) << tag;
  }
  EXPECT_EQ(value(out, "File:ExifByteOrder"), value(in, "File:ExifByteOrder"));
  // Exif, GPS and interoperability values, all of them.
  for (const char* group : {"ExifIFD:", "GPS:", "InteropIFD:"}) {
    // Whole groups are compared, so an extra, missing or changed Exif, GPS or interoperability tag
    // all fail.
    EXPECT_EQ(tagsWithPrefix(out, group), tagsWithPrefix(in, group)) << group;
  }
  if (!tagsWithPrefix(in, "ExifIFD:").empty()) {
    for (const char* tag : {"ExposureTime", "FNumber", "ISO", "DateTimeOriginal"}) {
      EXPECT_NE(value(out, std::string("ExifIFD:") + tag), "<absent>") << tag;
    }
  }

  // The output may carry the same exiftool warning as its input, but it must have no error at all.
  EXPECT_EQ(value(out, "ExifTool:Warning"), value(in, "ExifTool:Warning"));
  EXPECT_EQ(value(out, "ExifTool:Error"), "<absent>");

  // The shape of the output: tiled lossless JPEG, no strips, no SubIFDs, no preview.
  EXPECT_EQ(value(out, "IFD0:Compression"), "7");
  for (const char* tag : {"TileWidth", "TileLength", "TileOffsets", "TileByteCounts"}) {
    EXPECT_NE(value(out, std::string("IFD0:") + tag), "<absent>") << tag;
  }
  for (const char* tag : {"StripOffsets", "StripByteCounts", "RowsPerStrip", "SubIFD",
                          "PreviewApplicationName", "PreviewColorSpace", "PreviewDateTime"}) {
    EXPECT_EQ(value(out, std::string("IFD0:") + tag), "<absent>") << tag;
  }
  for (const auto& [key, v] : out) {
    // rfind with position 0 is a prefix test: it returns 0 only when the key starts with "SubIFD"
    // or "IFD1:".
    EXPECT_NE(key.rfind("SubIFD", 0), 0u) << "output has " << key;
    EXPECT_NE(key.rfind("IFD1:", 0), 0u) << "output has " << key;
  }
}

void expectSingleTiledIfd(const std::string& outputPath, bool bigEndian) {
  ProcessResult dump = runTiffdump(outputPath);
  ASSERT_TRUE(dump.started);
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  const std::string& text = dump.out;
  EXPECT_NE(text.find(bigEndian ? "<big-endian>" : "<little-endian>"), std::string::npos) << text;
  std::size_t directories = 0;
  // Each "Directory " heading counts once; the next search starts one character later, so the same
  // match is not counted twice.
  for (std::size_t p = text.find("Directory "); p != std::string::npos;
       p = text.find("Directory ", p + 1)) {
    ++directories;
  }
  EXPECT_EQ(directories, 1u) << text;
  // The single IFD must start at offset 8 and have a next-IFD offset of 0.
  EXPECT_NE(text.find("Directory 0: offset 8 (0x8) next 0 (0)"), std::string::npos) << text;
  for (const char* tag : {"TileWidth (322)", "TileLength (323)", "TileOffsets (324)",
                          "TileByteCounts (325)", "Compression (259) SHORT (3) 1<7>"}) {
    EXPECT_NE(text.find(tag), std::string::npos) << tag << " not in\n" << text;
  }
  for (const char* tag : {"StripOffsets (273)", "StripByteCounts (279)", "SubIFD (330)"}) {
    EXPECT_EQ(text.find(tag), std::string::npos) << tag << " in\n" << text;
  }
}

std::string dngValidatePath() {
  return std::string(TAMZEL_SHARED_TOOLS_DIR) + "/dng_validate/dng_validate";
}

std::multiset<std::string> dngValidateProblems(const std::string& path) {
  ProcessResult r = runProcess({dngValidatePath(), "-v", path});
  EXPECT_TRUE(r.started) << dngValidatePath();
  EXPECT_EQ(r.exitStatus, 0) << path << "\n" << r.err;
  const std::string text = r.out + "\n" + r.err;
  std::multiset<std::string> problems;
  // A match runs from "*** Warning" or "*** Error" to the next "***" and holds no '*' in between,
  // so a message is found even when it starts in the middle of a hex-dump line.
  static const std::regex kProblem(R"(\*\*\* (Warning|Error)[^*]*\*\*\*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kProblem);
       it != std::sregex_iterator(); ++it) {
    problems.insert(it->str());
  }
  return problems;
}

void expectNoNewDngValidateProblems(const std::string& inputPath, const std::string& outputPath) {
  const std::multiset<std::string> before = dngValidateProblems(inputPath);
  for (const std::string& problem : dngValidateProblems(outputPath)) {
    // Each problem reported for the output is looked up among the input's problems.
    EXPECT_EQ(before.count(problem), 1u) << "new in the output: " << problem;
  }
}

}  // namespace tamzel::testing
