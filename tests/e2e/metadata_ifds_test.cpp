// DNGs carrying GPS and interoperability IFDs, with the pointers in IFD0 or in the raw IFD:
// the recompressed file must still be readable by dcraw without complaint (a GPS pointer left
// pointing into the input's layout makes dcraw read past the end of the file) and exiftool must
// read the same GPS, interoperability and Exif values from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

struct IfdCase {
  const char* name;
  bool bigEndian;
  bool rawInSubIfd;
  bool gpsInRawIfd;
  bool exifInRawIfd;
};

void PrintTo(const IfdCase& c, std::ostream* os) {
  *os << c.name;
}

const IfdCase kCases[] = {
    {"CinemaDngLittleEndian", false, false, false, false},
    {"CinemaDngBigEndian", true, false, false, false},
    {"SubIfdPointersInIfd0", false, true, false, false},
    {"SubIfdPointersInRawIfdBigEndian", true, true, true, true},
};

class GpsAndInterop : public ::testing::TestWithParam<IfdCase> {};

TEST_P(GpsAndInterop, ValuesSurviveAndDcrawReadsTheFileCleanly) {
  const IfdCase& c = GetParam();
  FixtureOptions options;
  options.width = 256;
  options.height = 64;
  options.bitsPerSample = 12;
  options.bigEndian = c.bigEndian;
  options.rawInSubIfd = c.rawInSubIfd;
  options.withGps = true;
  options.withInterop = true;
  options.gpsInRawIfd = c.gpsInRawIfd;
  options.exifInRawIfd = c.exifInRawIfd;
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 9);
  TempDir dir;
  const std::string inPath = dir.file("gps.dng");
  const std::string outPath = dir.file("gps-out.dng");
  writeFile(inPath, writeFixtureDng(options, samples));

  ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;

  // decodeWithDcraw fails on anything dcraw writes to stderr ("Unexpected end of file").
  expectSameRawSamples(inPath, outPath, samples, options.width, options.height);
  expectSameMetadata(inPath, outPath, c.rawInSubIfd ? "SubIFD" : "IFD0");

  auto tags = readExifTags({inPath, outPath});
  ASSERT_EQ(tags.size(), 2u);
  const auto gps = tagsWithPrefix(tags[1], "GPS:");
  EXPECT_EQ(gps.size(), 7u);  // all seven GPS values of the fixture
  EXPECT_EQ(gps.count("GPS:GPSLatitude"), 1u);
  EXPECT_EQ(tagsWithPrefix(tags[1], "InteropIFD:").size(), 2u);
  EXPECT_EQ(tags[1].count("ExifIFD:LensModel"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pointers, GpsAndInterop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IfdCase>& p) {
                           return std::string(p.param.name);
                         });

// A maker note whose entries point at their values by offsets from the start of the file, as
// Canon's do: exiftool must read the same maker-note values from the recompressed file, which
// only holds when the maker note stays where it was. Restored, the file is the original.
TEST_P(GpsAndInterop, AMakerNoteWithOffsetsFromTheFileStartIsReadTheSame) {
  const IfdCase& c = GetParam();
  FixtureOptions options;
  options.width = 256;
  options.height = 64;
  options.bitsPerSample = 12;
  options.bigEndian = c.bigEndian;
  options.rawInSubIfd = c.rawInSubIfd;
  options.previewSubIfds = c.rawInSubIfd ? 1 : 0;
  options.exifInRawIfd = c.exifInRawIfd;
  options.make = "Canon";
  options.model = "Canon EOS Fixture";
  const std::string owner = "Jane Q. Photographer";
  const std::string firmware = "Firmware Version 1.2.3";
  // Two entries, no next IFD, then the two 32-byte strings; offsets filled in once the note's
  // place in the file is known.
  constexpr uint32_t kStrings = 2 + 2 * 12 + 4;
  ExtraTag makerNote;
  makerNote.tag = 37500;
  makerNote.type = 7;
  makerNote.raw.assign(kStrings + 64, 0);
  std::copy(owner.begin(), owner.end(), makerNote.raw.begin() + kStrings);
  std::copy(firmware.begin(), firmware.end(), makerNote.raw.begin() + kStrings + 32);
  options.exifTags.push_back(makerNote);
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 5);
  std::vector<uint8_t> file = writeFixtureDng(options, samples);
  const auto found = std::search(file.begin(), file.end(), owner.begin(), owner.end());
  ASSERT_NE(found, file.end());
  const uint32_t at = static_cast<uint32_t>(found - file.begin()) - kStrings;
  auto put = [&](uint32_t where, uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) {
      const int shift = 8 * (c.bigEndian ? bytes - 1 - k : k);
      file[where + k] = static_cast<uint8_t>(value >> shift);
    }
  };
  put(at, 2, 2);
  const uint32_t entries[2][2] = {{0x7, at + kStrings + 32}, {0x9, at + kStrings}};
  for (uint32_t e = 0; e < 2; ++e) {
    const uint32_t entry = at + 2 + 12 * e;
    put(entry, entries[e][0], 2);
    put(entry + 2, 2, 2);  // ASCII
    put(entry + 4, 32, 4);
    put(entry + 8, entries[e][1], 4);
  }
  TempDir dir;
  const std::string inPath = dir.file("maker.dng");
  const std::string outPath = dir.file("maker-out.dng");
  writeFile(inPath, file);

  ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;
  auto tags = readExifTags({inPath, outPath});
  ASSERT_EQ(tags.size(), 2u);
  const auto canon = tagsWithPrefix(tags[0], "Canon:");
  ASSERT_EQ(canon.count("Canon:OwnerName"), 1u);
  ASSERT_EQ(canon.at("Canon:OwnerName"), owner);
  EXPECT_EQ(tagsWithPrefix(tags[1], "Canon:"), canon);
  EXPECT_EQ(tags[1].count("ExifTool:Warning"), 0u) << tags[1]["ExifTool:Warning"];
  expectSameRawSamples(inPath, outPath, samples, options.width, options.height);

  const std::vector<uint8_t> output = readFile(outPath);
  RestoreWorkspace workspace;
  RestoreResult restored = restoreDng(output.data(), output.size(), workspace, nullptr, 0);
  std::vector<uint8_t> back(restored.length);
  restored = restoreDng(output.data(), output.size(), workspace, back.data(), back.size());
  ASSERT_EQ(restored.outcome, RestoreOutcome::Restored) << restored.reason;
  back.resize(restored.length);
  EXPECT_EQ(back, file);
}

// A maker note far past the rest of the metadata (here after the raw strips) is not kept where
// it was: that would put as many zeros in front of it. It moves like any other value, and the
// file still restores to the original.
TEST(MakerNote, OneFarFromTheMetadataMovesInsteadOfBeingPaddedTo) {
  FixtureOptions options;
  options.width = 768;  // strips of 144 KiB between the metadata and the note
  options.height = 128;
  options.bitsPerSample = 12;
  ExtraTag makerNote;
  makerNote.tag = 37500;
  makerNote.type = 7;
  makerNote.raw.assign(300, 0);
  for (std::size_t k = 2; k < makerNote.raw.size(); ++k) {
    makerNote.raw[k] = static_cast<uint8_t>(k * 11 + 1);
  }
  options.exifTags.push_back(makerNote);
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 3);
  std::vector<uint8_t> file = writeFixtureDng(options, samples);
  // The note's entry points at a copy of it after everything else.
  const auto found =
      std::search(file.begin(), file.end(), makerNote.raw.begin() + 2, makerNote.raw.begin() + 40);
  ASSERT_NE(found, file.end());
  const uint32_t oldAt = static_cast<uint32_t>(found - file.begin()) - 2;
  const uint32_t newAt = static_cast<uint32_t>(file.size() + (file.size() & 1));
  file.resize(newAt);
  file.insert(file.end(), makerNote.raw.begin(), makerNote.raw.end());
  const uint8_t oldBytes[4] = {static_cast<uint8_t>(oldAt), static_cast<uint8_t>(oldAt >> 8),
                               static_cast<uint8_t>(oldAt >> 16),
                               static_cast<uint8_t>(oldAt >> 24)};
  const auto entry = std::search(file.begin(), file.end(), oldBytes, oldBytes + 4);
  ASSERT_NE(entry, file.end());
  for (int k = 0; k < 4; ++k) entry[k] = static_cast<uint8_t>(newAt >> (8 * k));
  TempDir dir;
  const std::string inPath = dir.file("far.dng");
  const std::string outPath = dir.file("far-out.dng");
  writeFile(inPath, file);

  ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;
  const std::vector<uint8_t> output = readFile(outPath);
  EXPECT_LT(output.size(), newAt);
  EXPECT_NE(std::search(output.begin(), output.end(), makerNote.raw.begin(), makerNote.raw.end()),
            output.end());
  expectSameRawSamples(inPath, outPath, samples, options.width, options.height);
  RestoreWorkspace workspace;
  RestoreResult restored = restoreDng(output.data(), output.size(), workspace, nullptr, 0);
  std::vector<uint8_t> back(restored.length);
  restored = restoreDng(output.data(), output.size(), workspace, back.data(), back.size());
  ASSERT_EQ(restored.outcome, RestoreOutcome::Restored) << restored.reason;
  back.resize(restored.length);
  EXPECT_EQ(back, file);
}

}  // namespace
}  // namespace tamzel::testing
