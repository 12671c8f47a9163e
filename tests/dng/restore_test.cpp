// The restore record and the way back: every arrangement of original comes back byte for byte
// from its restorable recompressed form; without a record the result is an uncompressed DNG
// with the same raw samples; a damaged record or tile is caught and nothing is given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "support/arrangements.h"
#include "support/dng_writer.h"
#include "tiff_inspect.h"

namespace tamzel {
namespace {

using testing::FixtureOptions;
using testing::SamplePattern;

using testing::Arrangement;

FixtureOptions base(uint16_t bits, bool big) {
  return testing::frameOptions(480, 250, bits, big);
}

std::vector<Arrangement> originals() {
  return testing::everyArrangement(480, 250, true);
}

std::vector<uint8_t> makeOriginal(const Arrangement& a) {
  return testing::writeArrangement(a, 5);
}

std::vector<uint8_t> recompress(const std::vector<uint8_t>& input, bool premiere, bool restorable,
                                RecompressResult* result = nullptr,
                                RecordDigest digest = RecordDigest::Computed) {
  std::vector<uint8_t> out(recompressCapacity(input.size()));
  RecompressWorkspace ws;
  RecompressResult r = recompressDng(input.data(), input.size(), premiere, ws, out.data(),
                                     out.size(), false, restorable, digest);
  EXPECT_EQ(r.verdict, DngVerdict::Recompressible) << describeVerdict(r.verdict, r.info);
  out.resize(r.length);
  if (result != nullptr) *result = r;
  return out;
}

// Restores exactly sized copies through the two-step room protocol, as the engine does.
RestoreResult restore(const std::vector<uint8_t>& file, std::vector<uint8_t>& out) {
  const std::vector<uint8_t> in(file);
  RestoreWorkspace ws;
  RestoreResult r = restoreDng(in.data(), in.size(), ws, nullptr, 0);
  if (r.outcome != RestoreOutcome::NeedsRoom) return r;
  out.assign(r.length, 0xEE);
  r = restoreDng(in.data(), in.size(), ws, out.data(), out.size());
  out.resize(r.outcome == RestoreOutcome::Restored || r.outcome == RestoreOutcome::Decompressed
                 ? r.length
                 : 0);
  return r;
}

TEST(Restore, EveryOriginalComesBackByteForByte) {
  for (const Arrangement& o : originals()) {
    SCOPED_TRACE(::testing::Message() << o.name << ", " << o.options.bitsPerSample << " bits, big "
                                      << o.options.bigEndian);
    const std::vector<uint8_t> input = makeOriginal(o);
    RecompressResult r;
    const std::vector<uint8_t> output = recompress(input, o.premiere, true, &r);
    ASSERT_GT(r.restoreRecordBytes, kRestoreRecordHeaderBytes);
    std::vector<uint8_t> restored;
    const RestoreResult back = restore(output, restored);
    ASSERT_EQ(back.outcome, RestoreOutcome::Restored) << back.reason;
    EXPECT_TRUE(restored == input);
    SelfCheckWorkspace check;
    std::string reason;
    EXPECT_TRUE(selfCheckRestorable(input.data(), input.size(), output.data(), output.size(), check,
                                    reason))
        << reason;
  }
}

TEST(Restore, TheRealSensorFrameComesBackByteForByte) {
  const std::vector<uint8_t> input = testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) +
                                                       "/real-sensor-subifd-16bit-digest.dng");
  ASSERT_FALSE(input.empty());
  const std::vector<uint8_t> output = recompress(input, false, true);
  std::vector<uint8_t> restored;
  const RestoreResult back = restore(output, restored);
  ASSERT_EQ(back.outcome, RestoreOutcome::Restored) << back.reason;
  EXPECT_TRUE(restored == input);
}

TEST(Restore, WithoutTheSettingTheOutputIsWhatItWasAndCarriesNoRecord) {
  const Arrangement o{"plain", base(12, false)};
  const std::vector<uint8_t> input = makeOriginal(o);
  std::vector<uint8_t> out(recompressCapacity(input.size()));
  RecompressWorkspace ws;
  const RecompressResult r =
      recompressDng(input.data(), input.size(), false, ws, out.data(), out.size());
  out.resize(r.length);
  EXPECT_EQ(r.restoreRecordBytes, 0u);
  EXPECT_TRUE(recompress(input, false, false) == out);
  uint64_t at = 0, length = 0;
  EXPECT_FALSE(findRestoreRecord(out.data(), out.size(), at, length));
  const std::vector<uint8_t> with = recompress(input, false, true);
  EXPECT_TRUE(findRestoreRecord(with.data(), with.size(), at, length));
  EXPECT_GT(with.size(), out.size());
}

TEST(Restore, TheRecordIsTheSameForTheSameInput) {
  const Arrangement o{"metadata", base(14, true)};
  const std::vector<uint8_t> input = makeOriginal(o);
  EXPECT_TRUE(recompress(input, false, true) == recompress(input, false, true));
}

// The raw samples of an uncompressed DNG as the structure reader finds them.
std::vector<uint8_t> packedSamples(const std::vector<uint8_t>& file, RawImageInfo& info) {
  DngStructure s;
  const DngVerdict v = readDngStructure(file.data(), file.size(), s, info);
  EXPECT_EQ(v, DngVerdict::Recompressible) << describeVerdict(v, info);
  if (v != DngVerdict::Recompressible) return {};
  const std::size_t bytes = std::size_t{info.width} * info.height * info.bitsPerSample / 8;
  return std::vector<uint8_t>(file.begin() + info.firstStripOffset,
                              file.begin() + info.firstStripOffset + bytes);
}

TEST(Restore, WithoutARecordEveryFileBecomesAnUncompressedDngOfTheSameSamples) {
  for (const Arrangement& o : originals()) {
    SCOPED_TRACE(::testing::Message() << o.name << ", " << o.options.bitsPerSample << " bits, big "
                                      << o.options.bigEndian);
    const std::vector<uint8_t> input = makeOriginal(o);
    const std::vector<uint8_t> output = recompress(input, o.premiere, false);
    std::vector<uint8_t> uncompressed;
    const RestoreResult back = restore(output, uncompressed);
    ASSERT_EQ(back.outcome, RestoreOutcome::Decompressed) << back.reason;
    RawImageInfo before, after;
    const std::vector<uint8_t> want = packedSamples(input, before);
    const std::vector<uint8_t> got = packedSamples(uncompressed, after);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_EQ(after.bitsPerSample, before.bitsPerSample);
    EXPECT_EQ(after.compression, 1);
    EXPECT_EQ(after.stripBytes, want.size());  // one strip, nothing more
    EXPECT_TRUE(got == want);
    // The tiles were the file's last bytes: they are gone, not left behind.
    EXPECT_LT(uncompressed.size(), output.size() + want.size());
  }
}

TEST(Restore, FilesThatAreNotLosslessJpegCfaDngsAreNotRestorable) {
  const std::vector<uint8_t> uncompressed = makeOriginal(Arrangement{"plain", base(16, false)});
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"an uncompressed DNG", uncompressed},
      {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}},
      {"nothing", {}},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> out;
    const RestoreResult r = restore(bytes, out);
    EXPECT_EQ(r.outcome, RestoreOutcome::NotRestorable);
    EXPECT_NE(r.reason.find("not a lossless-JPEG CFA DNG"), std::string::npos) << r.reason;
  }
  const std::vector<uint8_t> linear =
      testing::readFile(std::string(TAMZEL_SHARED_SAMPLES_DIR) + "/linear-raw-tiled-jpeg.dng");
  ASSERT_FALSE(linear.empty());
  std::vector<uint8_t> out;
  const RestoreResult r = restore(linear, out);
  EXPECT_EQ(r.outcome, RestoreOutcome::NotRestorable);
  EXPECT_NE(r.reason.find("not a lossless-JPEG CFA DNG: "), std::string::npos) << r.reason;
}

// Another writer's tiled lossless-JPEG DNG: the raw image in a SubIFD behind a preview (with a
// second preview), its tiles taken from a recompressed frame of the same samples and appended
// to the file, `trailing` bytes after them.
std::vector<uint8_t> otherWritersTiledDng(uint16_t bits, bool big, uint32_t trailing,
                                          std::vector<uint8_t>& packed) {
  FixtureOptions o = base(bits, big);
  o.rawInSubIfd = true;
  o.previewSubIfds = 1;
  const auto samples = testing::makeSamples(o.width, o.height, bits, SamplePattern::Realistic, 3);
  packed = testing::packSamples(samples, o.width, o.height, bits, big);
  const std::vector<uint8_t> plain = testing::writeFixtureDng(base(bits, big), samples);
  const std::vector<uint8_t> tiled = recompress(plain, false, false);
  DngStructure s;
  TiledRawInfo info;
  std::string why;
  EXPECT_TRUE(readTiledRawImage(tiled.data(), tiled.size(), s, info, why)) << why;
  std::vector<uint64_t> counts;
  for (uint32_t t = 0; t < info.layout.tileCount; ++t) {
    uint32_t offset = 0, length = 0;
    tileExtent(s, info, t, offset, length);
    counts.push_back(length);
  }
  o.dropRawIfdTags = {273, 278, 279};
  o.rawIfdTags = {testing::shortTag(259, {7}), testing::longTag(322, {info.layout.tileWidth}),
                  testing::longTag(323, {info.layout.tileLength}),
                  testing::longTag(324, std::vector<uint64_t>(counts.size(), 0)),
                  testing::longTag(325, counts)};
  testing::FixtureLayout layout;
  std::vector<uint8_t> file = testing::writeFixtureDng(o, samples, layout);
  if (file.size() & 1) file.push_back(0);
  const testing::TiffFile tiff(file);
  const testing::TiffIfd raw = tiff.ifd(layout.rawIfdOffset);
  const testing::TiffEntry* offsets = raw.find(324);
  EXPECT_NE(offsets, nullptr);
  if (offsets == nullptr) return {};
  const uint64_t offsetsAt = offsets->outOfLine ? offsets->field : offsets->at + 8;
  for (uint32_t t = 0; t < info.layout.tileCount; ++t) {
    uint32_t offset = 0, length = 0;
    tileExtent(s, info, t, offset, length);
    testing::patch32(file, offsetsAt + 4 * t, static_cast<uint32_t>(file.size()), big);
    file.insert(file.end(), tiled.begin() + offset, tiled.begin() + offset + length);
  }
  for (uint32_t k = 0; k < trailing; ++k) file.push_back(static_cast<uint8_t>(k));
  return file;
}

TEST(Restore, AnotherWritersSubIfdFileKeepsItsTreeAndPreviewsAndGetsOneStrip) {
  for (uint16_t bits : {12, 16}) {
    for (bool big : {false, true}) {
      for (uint32_t trailing : {0u, 9u}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits, big " << big << ", " << trailing
                                          << " bytes after the tiles");
        std::vector<uint8_t> packed;
        const std::vector<uint8_t> input = otherWritersTiledDng(bits, big, trailing, packed);
        std::vector<uint8_t> out;
        const RestoreResult r = restore(input, out);
        ASSERT_EQ(r.outcome, RestoreOutcome::Decompressed) << r.reason;
        RawImageInfo info;
        EXPECT_TRUE(packedSamples(out, info) == packed);
        EXPECT_FALSE(info.rawIsIfd0) << "the raw image stays in its SubIFD";
        EXPECT_EQ(info.stripBytes, packed.size());
        // Every byte before the tiles is where it was, but the one pointer to the raw IFD.
        DngStructure s;
        TiledRawInfo tiled;
        std::string why;
        ASSERT_TRUE(readTiledRawImage(input.data(), input.size(), s, tiled, why)) << why;
        uint32_t firstTile = 0, length = 0;
        tileExtent(s, tiled, 0, firstTile, length);
        std::size_t changed = 0;
        for (std::size_t k = 0; k < firstTile; ++k) changed += input[k] != out[k];
        EXPECT_GE(changed, 1u);
        EXPECT_LE(changed, 4u);
        // Tiles that end the file are cut off; with bytes after them they stay.
        if (trailing == 0) {
          EXPECT_LT(out.size(), input.size() - length + packed.size());
        } else {
          EXPECT_GT(out.size(), input.size());
        }
        // The IFD0 preview and the second preview are read as before.
        const testing::TiffFile before(input), after(out);
        EXPECT_EQ(after.firstIfd(), before.firstIfd());
        const testing::TiffIfd ifd0Before = before.ifd(before.firstIfd());
        const testing::TiffIfd ifd0After = after.ifd(after.firstIfd());
        EXPECT_EQ(ifd0After.entries.size(), ifd0Before.entries.size());
        const auto subBefore = before.numbers(*ifd0Before.find(330));
        const auto subAfter = after.numbers(*ifd0After.find(330));
        ASSERT_EQ(subAfter.size(), 2u);
        EXPECT_NE(subAfter[0], subBefore[0]) << "points at the new raw IFD";
        EXPECT_EQ(subAfter[1], subBefore[1]) << "the preview SubIFD is where it was";
      }
    }
  }
}

struct Corruption {
  const char* name;
  uint64_t (*where)(const std::vector<uint8_t>& output, uint64_t recordAt, uint64_t recordLength);
  const char* reason;  // part of the reason restore must give
};

uint64_t firstTileMiddle(const std::vector<uint8_t>& output, uint64_t recordAt, uint64_t length) {
  // The tiles follow the record; the middle of what follows lies inside a tile's coded data.
  const uint64_t tilesAt = recordAt + length + (length & 1);
  return tilesAt + (output.size() - tilesAt) / 3;
}

TEST(Restore, ACorruptedRecordOrTileIsCaughtAndNothingIsGivenBack) {
  const Corruption corruptions[] = {
      {"a flipped byte in the stored bytes",
       [](const std::vector<uint8_t>&, uint64_t at, uint64_t length) {
         return at + kRestoreRecordHeaderBytes + (length - kRestoreRecordHeaderBytes) / 2;
       },
       ""},
      {"a flipped byte in the digest",
       [](const std::vector<uint8_t>&, uint64_t at, uint64_t) { return at + 55; }, "digest"},
      {"a flipped byte in the original's size",
       [](const std::vector<uint8_t>&, uint64_t at, uint64_t) { return at + 16; },
       "restore record damaged"},
      {"a flipped byte in the magic",
       [](const std::vector<uint8_t>&, uint64_t at, uint64_t) { return at + 1; },
       "not a restore record"},
      {"a flipped byte in a tile", firstTileMiddle, ""},
  };
  for (const Corruption& c : corruptions) {
    for (uint16_t bits : {12, 16}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << bits << " bits");
      const std::vector<uint8_t> input = makeOriginal(Arrangement{"metadata", base(bits, false)});
      std::vector<uint8_t> output = recompress(input, false, true);
      uint64_t at = 0, length = 0;
      ASSERT_TRUE(findRestoreRecord(output.data(), output.size(), at, length));
      output[c.where(output, at, length)] ^= 0x04;
      std::vector<uint8_t> restored;
      const RestoreResult r = restore(output, restored);
      EXPECT_EQ(r.outcome, RestoreOutcome::Failed);
      EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
      EXPECT_TRUE(restored.empty());
      SelfCheckWorkspace check;
      std::string reason;
      EXPECT_FALSE(selfCheckRestorable(input.data(), input.size(), output.data(), output.size(),
                                       check, reason));
    }
  }
}

// A recompressed frame damaged so that its raw image no longer reads (cut short, as an
// interrupted copy leaves it, or its tile entries changed) still carries its restore record:
// restoring it is a failure, never a file of another writer to copy along unchanged.
TEST(Restore, ADamagedFrameThatStillCarriesItsRecordIsAFailure) {
  struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& file, bool big);
  };
  const Damage damages[] = {
      {"cut 100 bytes short", [](std::vector<uint8_t>& f, bool) { f.resize(f.size() - 100); }},
      {"cut in the middle of its first tile",
       [](std::vector<uint8_t>& f, bool) {
         uint64_t at = 0, length = 0;
         ASSERT_TRUE(findRestoreRecord(f.data(), f.size(), at, length));
         f.resize(firstTileMiddle(f, at, length));
       }},
      {"Compression changed to 1",
       [](std::vector<uint8_t>& f, bool big) {
         const testing::TiffFile tiff(f);
         const testing::TiffIfd raw = tiff.ifd(8);
         const testing::TiffEntry* compression = raw.find(259);
         ASSERT_NE(compression, nullptr);
         testing::patch16(f, compression->at + 8, 1, big);
       }},
      {"TileByteCounts entry removed (its tag changed)",
       [](std::vector<uint8_t>& f, bool big) {
         const testing::TiffFile tiff(f);
         const testing::TiffIfd raw = tiff.ifd(8);
         const testing::TiffEntry* counts = raw.find(325);
         ASSERT_NE(counts, nullptr);
         testing::patch16(f, counts->at, 65000, big);
       }},
  };
  for (const Damage& d : damages) {
    for (const bool big : {false, true}) {
      SCOPED_TRACE(::testing::Message() << d.name << ", big " << big);
      const std::vector<uint8_t> input = makeOriginal(Arrangement{"metadata", base(12, big)});
      std::vector<uint8_t> output = recompress(input, false, true);
      d.apply(output, big);
      std::vector<uint8_t> restored;
      const RestoreResult r = restore(output, restored);
      EXPECT_EQ(r.outcome, RestoreOutcome::Failed) << r.reason;
      EXPECT_NE(r.reason.find("restore record"), std::string::npos) << r.reason;
      EXPECT_TRUE(restored.empty());
    }
  }
}

// Bytes of a restorable output to change one at a time: every byte of the file's start (header
// and IFDs), of the record's header (at `recordAt`) and of the start of its stored bytes, and
// bytes through the rest of the record and the tiles.
std::vector<uint64_t> bytesToFlip(const std::vector<uint8_t>& output, uint64_t recordAt) {
  std::vector<uint64_t> bytes;
  for (uint64_t i = 0; i < output.size(); i += 997) bytes.push_back(i);
  for (uint64_t i = 0; i < 512; ++i) bytes.push_back(i);
  for (uint64_t i = recordAt; i < recordAt + kRestoreRecordHeaderBytes + 64; ++i)
    bytes.push_back(i);
  return bytes;
}

// The self-check of a restorable output says yes exactly when restoring it gives the input
// back, without restoring it: every byte of the file's start (header and IFDs), of the record's
// header and of the start of its stored bytes, and bytes through the rest of the record and the
// tiles, flipped one at a time (both byte orders, 12 and 16 bits).
TEST(Restore, TheSelfCheckOfARecordAgreesWithRestoringIt) {
  for (const bool big : {false, true}) {
    for (const uint16_t bits : {12, 16}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, big " << big);
      const std::vector<uint8_t> input = makeOriginal(Arrangement{"metadata", base(bits, big)});
      const std::vector<uint8_t> output = recompress(input, false, true);
      uint64_t at = 0, length = 0;
      ASSERT_TRUE(findRestoreRecord(output.data(), output.size(), at, length));
      SelfCheckWorkspace check;
      std::string reason;
      ASSERT_TRUE(selfCheckRestorable(input.data(), input.size(), output.data(), output.size(),
                                      check, reason))
          << reason;
      const std::vector<uint64_t> bytes = bytesToFlip(output, at);
      std::vector<uint8_t> changed = output;
      uint32_t refused = 0;
      for (const uint64_t i : bytes) {
        changed[i] ^= 0x41;
        std::vector<uint8_t> restored;
        const bool back =
            restore(changed, restored).outcome == RestoreOutcome::Restored && restored == input;
        const bool proven = selfCheckRestorable(input.data(), input.size(), changed.data(),
                                                changed.size(), check, reason);
        EXPECT_EQ(proven, back) << "byte " << i << ": " << reason;
        refused += proven ? 0 : 1;
        changed[i] ^= 0x41;
      }
      EXPECT_GT(refused, 0u);
    }
  }
}

// A record left to seal is, once sealed, exactly the record the recompression computes itself;
// before that no restore accepts it.
TEST(Restore, ASealedRecordIsTheOneTheRecompressionComputes) {
  for (const Arrangement& o : originals()) {
    SCOPED_TRACE(::testing::Message() << o.name << ", " << o.options.bitsPerSample << " bits, big "
                                      << o.options.bigEndian);
    const std::vector<uint8_t> input = makeOriginal(o);
    const std::vector<uint8_t> computed = recompress(input, o.premiere, true);
    std::vector<uint8_t> output =
        recompress(input, o.premiere, true, nullptr, RecordDigest::LeftToSeal);
    ASSERT_EQ(output.size(), computed.size());
    std::vector<uint8_t> restored;
    EXPECT_EQ(restore(output, restored).outcome, RestoreOutcome::Failed);
    SelfCheckWorkspace check;
    std::string reason;
    EXPECT_FALSE(selfCheckRestorable(input.data(), input.size(), output.data(), output.size(),
                                     check, reason));
    ASSERT_TRUE(
        sealRestorable(input.data(), input.size(), output.data(), output.size(), check, reason))
        << reason;
    EXPECT_TRUE(output == computed);
    ASSERT_EQ(restore(output, restored).outcome, RestoreOutcome::Restored);
    EXPECT_TRUE(restored == input);
  }
}

// A record left to seal by a recompression that proves its tiles as it writes them is sealed
// with the digest taken then, a row of tiles at a time: exactly the record the recompression
// computes itself, for every arrangement of the samples and the bytes around them.
TEST(Restore, TheDigestTakenWhileTheTilesAreProvenIsTheOriginals) {
  for (const Arrangement& o : originals()) {
    SCOPED_TRACE(::testing::Message() << o.name << ", " << o.options.bitsPerSample << " bits, big "
                                      << o.options.bigEndian);
    const std::vector<uint8_t> input = makeOriginal(o);
    const std::vector<uint8_t> computed = recompress(input, o.premiere, true);
    std::vector<uint8_t> output(recompressCapacity(input.size()));
    RecompressWorkspace ws;
    SelfCheckWorkspace check;
    const RecompressResult r =
        recompressDng(input.data(), input.size(), o.premiere, ws, output.data(), output.size(),
                      false, true, RecordDigest::LeftToSeal, &check);
    ASSERT_EQ(r.verdict, DngVerdict::Recompressible);
    output.resize(r.length);  // in place: the proofs are of this buffer
    ASSERT_TRUE(check.written.digestReady);
    uint8_t digest[16];
    restoreDigest(input.data(), input.size(), digest);
    EXPECT_EQ(std::memcmp(check.written.digest, digest, 16), 0);
    std::string reason;
    ASSERT_TRUE(
        sealRestorable(input.data(), input.size(), output.data(), output.size(), check, reason))
        << reason;
    EXPECT_EQ(check.tilesTakenOver, r.layout.tileCount);
    EXPECT_TRUE(output == computed);
    std::vector<uint8_t> restored;
    ASSERT_EQ(restore(output, restored).outcome, RestoreOutcome::Restored);
    EXPECT_TRUE(restored == input);
  }
}

// Sealing says yes exactly when the sealed file gives the input back: bytes of an unsealed
// output flipped one at a time as in the self-check's test above (the digest's own bytes are
// overwritten by the seal), and inputs that differ from the one recompressed, in a sample, in a
// stored byte, or by a byte more or less.
TEST(Restore, SealingAgreesWithRestoringTheSealedFile) {
  for (const bool big : {false, true}) {
    for (const uint16_t bits : {12, 16}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, big " << big);
      const std::vector<uint8_t> input = makeOriginal(Arrangement{"metadata", base(bits, big)});
      const std::vector<uint8_t> output =
          recompress(input, false, true, nullptr, RecordDigest::LeftToSeal);
      uint64_t at = 0, length = 0;
      ASSERT_TRUE(findRestoreRecord(output.data(), output.size(), at, length));
      SelfCheckWorkspace check;
      std::string reason;
      const std::vector<uint64_t> bytes = bytesToFlip(output, at);
      uint32_t refused = 0;
      for (const uint64_t i : bytes) {
        std::vector<uint8_t> changed = output;
        changed[i] ^= 0x41;
        const bool sealed = sealRestorable(input.data(), input.size(), changed.data(),
                                           changed.size(), check, reason);
        std::vector<uint8_t> restored;
        const bool back =
            restore(changed, restored).outcome == RestoreOutcome::Restored && restored == input;
        EXPECT_EQ(sealed, back) << "byte " << i << ": " << reason;
        refused += sealed ? 0 : 1;
      }
      EXPECT_GT(refused, 0u);

      DngStructure structure;
      RawImageInfo info;
      ASSERT_EQ(readDngStructure(input.data(), input.size(), structure, info),
                DngVerdict::Recompressible);
      const std::size_t samplesAt = static_cast<std::size_t>(info.firstStripOffset);
      struct Other {
        const char* name;
        std::vector<uint8_t> bytes;
      };
      std::vector<Other> others = {{"a sample", input},
                                   {"a stored byte", input},
                                   {"a byte more", input},
                                   {"a byte less", input}};
      others[0].bytes[samplesAt + 7] ^= 0x10;
      others[1].bytes[samplesAt - 1] ^= 0x10;
      others[2].bytes.push_back(0);
      others[3].bytes.pop_back();
      for (const Other& other : others) {
        std::vector<uint8_t> changed = output;
        EXPECT_FALSE(sealRestorable(other.bytes.data(), other.bytes.size(), changed.data(),
                                    changed.size(), check, reason))
            << other.name;
      }
    }
  }
}

// A record's fields one by one: every depth from 8 to 16 bits whose rows fill whole bytes is
// read, anything else refused with its reason.
TEST(Restore, TheRecordParserReadsEveryDepthAndRefusesFieldsThatDisagree) {
  const std::vector<uint8_t> input = makeOriginal(Arrangement{"plain", base(12, false)});
  const std::vector<uint8_t> output = recompress(input, false, true);
  uint64_t at = 0, length = 0;
  ASSERT_TRUE(findRestoreRecord(output.data(), output.size(), at, length));
  const std::vector<uint8_t> valid(output.begin() + at, output.begin() + at + length);
  RestoreRecord record;
  std::string reason;
  ASSERT_TRUE(parseRestoreRecord(valid.data(), valid.size(), record, reason)) << reason;
  EXPECT_EQ(record.bitsPerSample, 12);
  EXPECT_EQ(record.originalSize, input.size());

  auto put = [](std::vector<uint8_t>& r, std::size_t offset, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) r[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  // The same record as if its samples had `bits` bits: samples, strips and size follow.
  auto atDepth = [&](uint32_t bits, uint32_t width) {
    std::vector<uint8_t> r = valid;
    const uint64_t samples = uint64_t{width} * record.height * bits / 8;
    r[6] = static_cast<uint8_t>(bits);
    put(r, 8, width, 4);
    put(r, 16, record.storedLength + samples, 8);
    put(r, 32, samples, 8);
    put(r, 40, samples, 8);
    return r;
  };
  for (uint32_t bits = 8; bits <= 16; ++bits) {
    SCOPED_TRACE(bits);
    const std::vector<uint8_t> r = atDepth(bits, 480);
    EXPECT_TRUE(parseRestoreRecord(r.data(), r.size(), record, reason)) << reason;
    EXPECT_EQ(record.bitsPerSample, bits);
  }
  struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<uint8_t> shortRecord(valid.begin(), valid.begin() + 79);
  std::vector<uint8_t> extraByte = valid;
  extraByte.push_back(0);
  std::vector<uint8_t> version = valid;
  version[4] = 2;
  std::vector<uint8_t> flags = valid;
  flags[7] = 2;
  std::vector<uint8_t> stored = valid;
  put(stored, 64, record.storedLength + 1, 8);
  const Refused refused[] = {
      {"shorter than its header", shortRecord, "shorter than its header"},
      {"7 bits", atDepth(7, 480), "7 bits per sample"},
      {"17 bits", atDepth(17, 480), "17 bits per sample"},
      {"10-bit rows of 481 samples", atDepth(10, 481), "rows do not fill whole bytes"},
      {"another version", version, "layout version 2"},
      {"unknown flags", flags, "unknown flags"},
      {"stored length one more", stored, "stored length does not match"},
      {"a byte after the compressed bytes", extraByte, "compressed length does not match"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(parseRestoreRecord(r.bytes.data(), r.bytes.size(), record, reason));
    EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
  }
}

TEST(Restore, ARecordTooSmallForTheRoomAsksForMore) {
  const std::vector<uint8_t> input = makeOriginal(Arrangement{"plain", base(8, false)});
  const std::vector<uint8_t> output = recompress(input, false, true);
  std::vector<uint8_t> small(input.size() - 1);
  RestoreWorkspace ws;
  const RestoreResult r = restoreDng(output.data(), output.size(), ws, small.data(), small.size());
  EXPECT_EQ(r.outcome, RestoreOutcome::NeedsRoom);
  EXPECT_EQ(r.length, input.size());
  const RestoreResult limited =
      restoreDng(output.data(), output.size(), ws, nullptr, 0, input.size() - 1);
  EXPECT_EQ(limited.outcome, RestoreOutcome::Failed);
}

}  // namespace
}  // namespace tamzel
