// DNGs carrying GPS and interoperability IFDs, with the pointers in IFD0 or in the raw IFD:
// the recompressed file must still be readable by dcraw without complaint (a GPS pointer left
// pointing into the input's layout makes dcraw read past the end of the file) and exiftool must
// read the same GPS, interoperability and Exif values from it. Also: maker notes that find their
// values by offsets from the file start (wherever they lie), and a raw SubIFD's own Exif, GPS
// and interoperability IFDs besides IFD0's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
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

// The 256 x 64 12-bit frame the cases start from.
FixtureOptions smallFrame(bool bigEndian, bool rawInSubIfd) {
  FixtureOptions options;
  options.width = 256;
  options.height = 64;
  options.bitsPerSample = 12;
  options.bigEndian = bigEndian;
  options.rawInSubIfd = rawInSubIfd;
  return options;
}

// `tamzel-cli recompress IN OUT`, which must recompress the file.
void recompressWithCli(const std::string& inPath, const std::string& outPath) {
  ProcessResult cli = runCli({"recompress", inPath, outPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  ASSERT_NE(cli.out.find(": recompressed "), std::string::npos) << cli.out;
}

class GpsAndInterop : public ::testing::TestWithParam<IfdCase> {};

TEST_P(GpsAndInterop, ValuesSurviveAndDcrawReadsTheFileCleanly) {
  const IfdCase& c = GetParam();
  FixtureOptions options = smallFrame(c.bigEndian, c.rawInSubIfd);
  options.withGps = true;
  options.withInterop = true;
  options.gpsInRawIfd = c.gpsInRawIfd;
  options.exifInRawIfd = c.exifInRawIfd;
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 9);
  TempDir dir;
  const std::string inPath = dir.file("gps.dng");
  const std::string outPath = dir.file("gps-out.dng");
  writeFile(inPath, writeFixtureDng(options, samples));

  ASSERT_NO_FATAL_FAILURE(recompressWithCli(inPath, outPath));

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
// Canon's do: two ASCII entries, no next IFD, then the two 32-byte strings. The offsets are
// filled in by pointCanonMakerNote once the note's place in the written file is known.
constexpr uint32_t kCanonStrings = 2 + 2 * 12 + 4;
constexpr std::string_view kOwner = "Jane Q. Photographer";
constexpr std::string_view kFirmware = "Firmware Version 1.2.3";

ExtraTag canonMakerNote() {
  ExtraTag makerNote;
  makerNote.tag = 37500;
  makerNote.type = 7;
  makerNote.raw.assign(kCanonStrings + 64, 0);
  std::copy(kOwner.begin(), kOwner.end(), makerNote.raw.begin() + kCanonStrings);
  std::copy(kFirmware.begin(), kFirmware.end(), makerNote.raw.begin() + kCanonStrings + 32);
  return makerNote;
}

// A number of 2 or 4 bytes in the file's byte order.
void putNumber(std::vector<uint8_t>& file, uint32_t at, uint32_t value, int bytes, bool bigEndian) {
  for (int k = 0; k < bytes; ++k) {
    const int shift = 8 * (bigEndian ? bytes - 1 - k : k);
    file[at + k] = static_cast<uint8_t>(value >> shift);
  }
}

uint32_t getNumber(const std::vector<uint8_t>& file, uint32_t at, int bytes, bool bigEndian) {
  uint32_t value = 0;
  for (int k = 0; k < bytes; ++k) {
    const int shift = 8 * (bigEndian ? bytes - 1 - k : k);
    value |= uint32_t{file[at + k]} << shift;
  }
  return value;
}

void pointCanonMakerNote(std::vector<uint8_t>& file, bool bigEndian) {
  const auto found = std::search(file.begin(), file.end(), kOwner.begin(), kOwner.end());
  ASSERT_NE(found, file.end());
  const uint32_t at = static_cast<uint32_t>(found - file.begin()) - kCanonStrings;
  auto put = [&](uint32_t where, uint32_t value, int bytes) {
    putNumber(file, where, value, bytes, bigEndian);
  };
  put(at, 2, 2);
  const uint32_t entries[2][2] = {{0x7, at + kCanonStrings + 32}, {0x9, at + kCanonStrings}};
  for (uint32_t e = 0; e < 2; ++e) {
    const uint32_t entry = at + 2 + 12 * e;
    put(entry, entries[e][0], 2);
    put(entry + 2, 2, 2);  // ASCII
    put(entry + 4, 32, 4);
    put(entry + 8, entries[e][1], 4);
  }
}

// exiftool reads that maker note's values from the output as from the input.
void expectCanonMakerNoteReadAlike(const std::map<std::string, std::string>& input,
                                   const std::map<std::string, std::string>& output) {
  const auto canon = tagsWithPrefix(input, "Canon:");
  ASSERT_EQ(canon.count("Canon:OwnerName"), 1u);
  ASSERT_EQ(canon.at("Canon:OwnerName"), kOwner);
  EXPECT_EQ(tagsWithPrefix(output, "Canon:"), canon);
}

// What the cases below check last: dcraw, LibRaw and the project's decoder see the input's
// samples in the output, dng_validate finds no problem in it that it does not find in the input,
// and `tamzel-cli restore` gives the input back byte for byte.
void expectReadAlikeAndRestored(const std::string& inPath, const std::string& outPath,
                                const std::vector<uint8_t>& input,
                                const std::vector<uint16_t>& samples,
                                const FixtureOptions& options) {
  expectSameRawSamples(inPath, outPath, samples, options.width, options.height);
  TAMZEL_REQUIRE(::access(dngValidatePath().c_str(), X_OK) == 0,
                 "dng_validate missing: " + dngValidatePath());
  expectNoNewDngValidateProblems(inPath, outPath);
  const std::string backPath = outPath + ".back.dng";
  const ProcessResult cli = runCli({"restore", outPath, backPath});
  ASSERT_EQ(cli.exitStatus, 0) << cli.out << cli.err;
  EXPECT_EQ(readFile(backPath), input);
}

// Recompresses `file` with tamzel-cli: exiftool reads the Canon-like maker note's values from the
// output as from the input, warning about neither, and expectReadAlikeAndRestored holds.
void expectCanonMakerNoteSurvives(const std::vector<uint8_t>& file,
                                  const std::vector<uint16_t>& samples,
                                  const FixtureOptions& options) {
  TempDir dir;
  const std::string inPath = dir.file("maker.dng");
  const std::string outPath = dir.file("maker-out.dng");
  writeFile(inPath, file);
  ASSERT_NO_FATAL_FAILURE(recompressWithCli(inPath, outPath));
  auto tags = readExifTags({inPath, outPath});
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].count("ExifTool:Warning"), 0u) << tags[0]["ExifTool:Warning"];
  expectCanonMakerNoteReadAlike(tags[0], tags[1]);
  EXPECT_EQ(tags[1].count("ExifTool:Warning"), 0u) << tags[1]["ExifTool:Warning"];
  expectReadAlikeAndRestored(inPath, outPath, file, samples, options);
}

// Such a maker note: exiftool must read the same maker-note values from the recompressed file,
// which only holds when the maker note stays where it was. Restored, the file is the original.
TEST_P(GpsAndInterop, AMakerNoteWithOffsetsFromTheFileStartIsReadTheSame) {
  const IfdCase& c = GetParam();
  FixtureOptions options = smallFrame(c.bigEndian, c.rawInSubIfd);
  options.previewSubIfds = c.rawInSubIfd ? 1 : 0;
  options.exifInRawIfd = c.exifInRawIfd;
  options.make = "Canon";
  options.model = "Canon EOS Fixture";
  options.exifTags.push_back(canonMakerNote());
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 5);
  std::vector<uint8_t> file = writeFixtureDng(options, samples);
  ASSERT_NO_FATAL_FAILURE(pointCanonMakerNote(file, c.bigEndian));
  expectCanonMakerNoteSurvives(file, samples, options);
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

  ASSERT_NO_FATAL_FAILURE(recompressWithCli(inPath, outPath));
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

// A maker note with offsets from the file start that lies in front of the IFDs (a file that
// writes its values before its IFDs), where the output's IFD would go: the output's IFD follows
// the note instead, so that exiftool reads the same maker-note values. Restored, the file is the
// original.
struct NoteInFrontCase {
  const char* name;
  bool bigEndian;
  bool rawInSubIfd;
  uint32_t noteAt;
};

void PrintTo(const NoteInFrontCase& c, std::ostream* os) {
  *os << c.name;
}

const NoteInFrontCase kNoteInFrontCases[] = {
    {"CinemaDng", false, false, 8},
    {"SubIfdBigEndianAtAnOddOffset", true, true, 9},
};

class MakerNoteInFrontOfTheIfds : public ::testing::TestWithParam<NoteInFrontCase> {};

TEST_P(MakerNoteInFrontOfTheIfds, KeepsItsPlaceAndIsReadTheSame) {
  const NoteInFrontCase& c = GetParam();
  FixtureOptions options = smallFrame(c.bigEndian, c.rawInSubIfd);
  options.make = "Canon";
  options.exifTags.push_back(canonMakerNote());
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 6);
  FixtureLayout layout;
  std::vector<uint8_t> file = writeFixtureDng(options, samples, layout);
  // IFD0 moves to the end of the file; the maker note takes its place.
  const uint32_t ifd0Size = 2 + 12 * getNumber(file, layout.ifd0Offset, 2, c.bigEndian) + 4;
  const uint32_t ifd0At = static_cast<uint32_t>(file.size() + (file.size() & 1));
  file.resize(ifd0At);
  file.insert(file.end(), file.begin() + layout.ifd0Offset,
              file.begin() + layout.ifd0Offset + ifd0Size);
  putNumber(file, 4, ifd0At, 4, c.bigEndian);
  std::fill(file.begin() + layout.ifd0Offset, file.begin() + layout.ifd0Offset + ifd0Size, 0);
  const ExtraTag note = canonMakerNote();
  ASSERT_LE(c.noteAt + note.raw.size(), layout.ifd0Offset + ifd0Size);
  std::copy(note.raw.begin(), note.raw.end(), file.begin() + c.noteAt);
  const uint32_t exifEntries = getNumber(file, layout.exifOffset, 2, c.bigEndian);
  for (uint32_t i = 0; i < exifEntries; ++i) {
    const uint32_t entry = layout.exifOffset + 2 + 12 * i;
    if (getNumber(file, entry, 2, c.bigEndian) == 37500) {
      putNumber(file, entry + 8, c.noteAt, 4, c.bigEndian);
    }
  }
  ASSERT_NO_FATAL_FAILURE(pointCanonMakerNote(file, c.bigEndian));
  expectCanonMakerNoteSurvives(file, samples, options);
}

INSTANTIATE_TEST_SUITE_P(Places, MakerNoteInFrontOfTheIfds, ::testing::ValuesIn(kNoteInFrontCases),
                         [](const ::testing::TestParamInfo<NoteInFrontCase>& p) {
                           return std::string(p.param.name);
                         });

// A raw SubIFD with Exif, GPS or interoperability IFDs of its own besides IFD0's. The output
// has one IFD of each kind: IFD0's entries, and those of the raw IFD's that IFD0's does not hold;
// where both hold a tag, IFD0's value, the one Adobe's reader takes. The reference is the same
// file without the raw IFD's own IFDs, whose values must all be the output's, and the raw IFD's
// values of its own must come along. Restored, the file is the original; dcraw, LibRaw and
// dng_validate read the output as the input.
struct OwnIfdsCase {
  const char* name;
  bool bigEndian;
  bool exif;
  bool gps;
  bool interop;
  bool makerNote;  // a maker note with offsets from the file start, in the raw IFD's Exif only
};

void PrintTo(const OwnIfdsCase& c, std::ostream* os) {
  *os << c.name;
}

const OwnIfdsCase kOwnIfdsCases[] = {
    {"Exif", false, true, false, false, false},
    {"ExifGpsAndInteropBigEndian", true, true, true, true, false},
    {"Gps", false, false, true, false, false},
    {"ExifWithAMakerNoteOfItsOwn", false, true, false, false, true},
    {"ExifWithAMakerNoteOfItsOwnBigEndian", true, true, true, true, true},
};

class RawSubIfdsOwnIfds : public ::testing::TestWithParam<OwnIfdsCase> {};

TEST_P(RawSubIfdsOwnIfds, ValuesOnlyTheRawIfdHoldsSurviveAndIfd0sWin) {
  const OwnIfdsCase& c = GetParam();
  FixtureOptions reference = smallFrame(c.bigEndian, true);
  reference.withGps = true;
  reference.withInterop = true;
  reference.make = "Canon";
  FixtureOptions options = reference;
  std::map<std::string, std::string> rawOnly;  // what only the raw IFD's own IFDs hold
  if (c.exif) {
    options.rawExifIfdTags = {shortTag(34855, {1600}),           // ISO, IFD0's 800 wins
                              asciiTag(42036, "Raw Lens 50mm"),  // LensModel, IFD0's wins
                              asciiTag(42033, "RAWBODY42")};     // SerialNumber
    rawOnly["ExifIFD:SerialNumber"] = "RAWBODY42";
    if (c.makerNote) options.rawExifIfdTags.push_back(canonMakerNote());
  }
  if (c.exif && c.interop) {
    options.rawInteropIfdTags = {asciiTag(1, "THM"),         // IFD0's "R98" wins
                                 shortTag(0x1001, {4000})};  // RelatedImageWidth
    rawOnly["InteropIFD:RelatedImageWidth"] = "4000";
  }
  if (c.gps) {
    options.rawGpsIfdTags = {rationalTag(2, {10, 1, 20, 1, 30, 1}),  // GPSLatitude, IFD0's wins
                             asciiTag(12, "K"),                      // GPSSpeedRef
                             rationalTag(13, {42, 1})};              // GPSSpeed
    rawOnly["GPS:GPSSpeedRef"] = "K";
    rawOnly["GPS:GPSSpeed"] = "42";
  }
  const auto samples = makeSamples(options.width, options.height, 12, SamplePattern::Realistic, 4);
  std::vector<uint8_t> file = writeFixtureDng(options, samples);
  if (c.makerNote) pointCanonMakerNote(file, c.bigEndian);
  TempDir dir;
  const std::string inPath = dir.file("own.dng");
  const std::string outPath = dir.file("own-out.dng");
  const std::string referencePath = dir.file("reference.dng");
  writeFile(inPath, file);
  writeFile(referencePath, writeFixtureDng(reference, samples));

  ASSERT_NO_FATAL_FAILURE(recompressWithCli(inPath, outPath));

  auto tags = readExifTags({referencePath, outPath, inPath});
  ASSERT_EQ(tags.size(), 3u);
  for (const char* group : {"ExifIFD:", "GPS:", "InteropIFD:"}) {
    auto expected = tagsWithPrefix(tags[0], group);
    for (const auto& [key, value] : tagsWithPrefix(rawOnly, group)) expected[key] = value;
    EXPECT_EQ(tagsWithPrefix(tags[1], group), expected) << group;
  }
  if (c.makerNote) expectCanonMakerNoteReadAlike(tags[2], tags[1]);
  EXPECT_EQ(tags[1].count("ExifTool:Warning"), 0u) << tags[1]["ExifTool:Warning"];
  expectReadAlikeAndRestored(inPath, outPath, file, samples, options);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawSubIfdsOwnIfds, ::testing::ValuesIn(kOwnIfdsCases),
                         [](const ::testing::TestParamInfo<OwnIfdsCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tamzel::testing
