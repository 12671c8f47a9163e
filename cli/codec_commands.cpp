// The commands that work on one DNG file with the codec directly: recompress and inspect.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "dng/dng.h"
#include "platform/platform.h"

namespace tamzel::cli {

namespace {

// Finds a command in the table by a linear search on its name; when no name matches, the first
// command in the table is returned.
const Command& commandNamed(const char* name) {
  for (const Command& c : commands()) {
    if (std::string(c.name) == name) return c;
  }
  return commands().front();
}

// The output buffer of one recompression, page-aligned as the engine's pool buffers are.
struct OutputBuffer {
  // Stays null when the page-aligned allocation fails; runRecompress checks it for null before any
  // use.
  uint8_t* data = nullptr;
  explicit OutputBuffer(std::size_t size)
      : data(static_cast<uint8_t*>(platform::allocPageAligned(size))) {}
  ~OutputBuffer() { platform::freePageAligned(data); }
  // Copying is deleted so that the one pointer is handed to freePageAligned by exactly one
  // destructor.
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
};

// Reads the layout's fields in a fixed order: a layout of 4 across, 2 down, 1024 wide and 1080
// long gives "4 x 2 tiles of 1024 x 1080".
std::string gridText(const TileLayout& l) {
  return std::to_string(l.tilesAcross) + " x " + std::to_string(l.tilesDown) + " tiles of " +
         std::to_string(l.tileWidth) + " x " + std::to_string(l.tileLength);
}

}  // namespace

// Reads the input whole, recompresses it into a page-aligned buffer (with a restore record unless
// --no-restorable), proves the result, then writes either the recompressed bytes or the input
// unchanged through writeWholeFile. Returns kExitOk, kExitUsage for a bad command line, and
// kExitFile for read, write and proof failures.
int runRecompress(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  std::string error;
  // Accepts only these three flags and exactly two positionals, so the positionals below can be
  // indexed once this succeeds.
  if (!parseArgs(args, {"--premiere", "--widest-compatibility", "--no-restorable"}, 2, parsed,
                 error)) {
    return usageError("recompress: " + error);
  }
  // Handled before the positionals are used: with -h/--help parseArgs checks nothing else, so
  // their count may be wrong.
  if (parsed.helpAsked) {
    printCommandHelp(commandNamed("recompress"));
    return kExitOk;
  }
  const std::string& in = parsed.positionals[0];
  const std::string& out = parsed.positionals[1];
  const bool premiere = parsed.has("--premiere");
  const bool widest = parsed.has("--widest-compatibility");
  const bool restorable = !parsed.has("--no-restorable");

  FileBytes input = readWholeFile(in);
  if (!input.ok) return fail(kExitFile, input.error);
  // Decided before anything is written: writing the output would change what `in` names.
  const bool inPlace = sameFile(in, out);

  // The output buffer is sized from the input's length alone, before anything is known about the
  // frame.
  const std::size_t capacity = recompressCapacity(input.bytes.size());
  OutputBuffer output(capacity);
  if (output.data == nullptr) {
    return fail(kExitFile, "cannot recompress " + in + ": not enough memory for " +
                               std::to_string(capacity) + " bytes");
  }
  RecompressWorkspace workspace;
  RecompressResult result =
      recompressDng(input.bytes.data(), input.bytes.size(), premiere, workspace, output.data,
                    capacity, widest, restorable, RecordDigest::LeftToSeal);

  // Proven before it is written: the original restored from the record, or the samples decoded
  // again and compared with the input's. A record that does not restore the original is not
  // written: the frame is recompressed again without one, and that is an error.
  std::string mismatch;
  std::string recordFailure;
  bool proven = false;  // samples and record, by the seal
  // Only a result that carries a restore record is sealed; without one, proven stays false and the
  // plain self-check further down runs instead.
  if (result.verdict == DngVerdict::Recompressible && result.restoreRecordBytes != 0) {
    SelfCheckWorkspace check;
    proven = sealRestorable(input.bytes.data(), input.bytes.size(), output.data, result.length,
                            check, recordFailure);
    // When the seal fails but the samples check out, only the record is at fault: the frame is
    // recompressed again without one and recordFailure is kept for the error reported after the
    // write. When the seal succeeds, or the samples fail as well, recordFailure is cleared; in the
    // latter case mismatch is set and the check below fails again.
    if (!proven && selfCheckRecompressed(input.bytes.data(), input.bytes.size(), output.data,
                                         result.length, check, mismatch)) {
      // This second result carries no record and has not been proven, so with proven still false
      // it goes through the self-check below before it can be written.
      result = recompressDng(input.bytes.data(), input.bytes.size(), premiere, workspace,
                             output.data, capacity, widest, false);
    } else {
      recordFailure.clear();
    }
  }
  // No recompression follows, so the workspace's scratch is released before the remaining
  // self-check and the write.
  workspace.scratch.release();
  // Reached with --no-restorable, after the retry without a record, or when recompressDng wrote no
  // record; a frame the seal proved skips this second decode.
  if (result.verdict == DngVerdict::Recompressible && !proven) {
    SelfCheckWorkspace check;
    if (!selfCheckRecompressed(input.bytes.data(), input.bytes.size(), output.data, result.length,
                               check, mismatch)) {
      // Even on this internal error the output holds a valid file: a copy of the input, or the
      // input itself left in place. The exit code is still kExitFile.
      if (!inPlace) {
        std::string written = writeWholeFile(out, input.bytes.data(), input.bytes.size());
        if (!written.empty()) return fail(kExitFile, written);
      }
      return fail(kExitFile, "internal error: the recompressed " + in +
                                 " did not match its input (" + mismatch + "); " +
                                 (inPlace ? "left unchanged" : "written unchanged"));
    }
  }

  if (result.verdict == DngVerdict::Recompressible) {
    std::string written = writeWholeFile(out, output.data, result.length);
    if (!written.empty()) return fail(kExitFile, written);
    // Guards the division for an empty input. For example, 10,000,000 bytes recompressed to
    // 6,000,000 print as 60.0%.
    const double percent = input.bytes.empty() ? 0.0
                                               : 100.0 * static_cast<double>(result.length) /
                                                     static_cast<double>(input.bytes.size());
    std::printf("%s: recompressed %zu -> %zu bytes (%.1f%%), %s%s\n", in.c_str(),
                input.bytes.size(), result.length, percent, gridText(result.layout).c_str(),
                widest ? ", widest compatibility (predictor 1)" : "");
    // This share is taken of the output's length, not the input's.
    if (result.restoreRecordBytes != 0) {
      std::printf("%s: restore record of %zu bytes (%.3f%% of the output)\n", in.c_str(),
                  result.restoreRecordBytes,
                  100.0 * static_cast<double>(result.restoreRecordBytes) /
                      static_cast<double>(result.length));
    }
    // By now the output has already been written, without a record; the command still exits with
    // kExitFile so that the failed record is not mistaken for success.
    if (!recordFailure.empty()) {
      return fail(kExitFile, "internal error: the restore record of " + in +
                                 " did not give the original back (" + recordFailure +
                                 "); written without one");
    }
    return kExitOk;
  }

  // Not recompressible: the output is the input byte for byte. When both are the same file
  // it already is, so nothing is written.
  if (!inPlace) {
    std::string written = writeWholeFile(out, input.bytes.data(), input.bytes.size());
    if (!written.empty()) return fail(kExitFile, written);
  }
  // A pass-through is a success, and exits with kExitOk like a recompression.
  std::printf("%s: passed through unchanged: %s\n", in.c_str(),
              describeVerdict(result.verdict, result.info).c_str());
  return kExitOk;
}

// Calls restoreDng twice: first with no buffer to learn the length it needs (NeedsRoom), then with
// a buffer of exactly that length. A Restored or Decompressed result is written out, NotRestorable
// copies the input unchanged with kExitOk, and Failed writes nothing and exits with kExitFile.
int restoreFile(const std::string& in, const std::string& out) {
  FileBytes input = readWholeFile(in);
  if (!input.ok) return fail(kExitFile, input.error);
  const bool inPlace = sameFile(in, out);
  RestoreWorkspace workspace;
  RestoreResult result = restoreDng(input.bytes.data(), input.bytes.size(), workspace, nullptr, 0);
  std::vector<uint8_t> restored;
  if (result.outcome == RestoreOutcome::NeedsRoom) {
    restored.resize(result.length);
    result = restoreDng(input.bytes.data(), input.bytes.size(), workspace, restored.data(),
                        restored.size());
  }
  switch (result.outcome) {
    case RestoreOutcome::Restored:
    case RestoreOutcome::Decompressed: {
      std::string written = writeWholeFile(out, restored.data(), result.length);
      if (!written.empty()) return fail(kExitFile, written);
      if (result.outcome == RestoreOutcome::Restored) {
        std::printf("%s: restored to the original, %zu bytes, digest matched\n", in.c_str(),
                    result.length);
      } else {
        std::printf("%s: no restore record; written as an uncompressed DNG of %zu bytes\n",
                    in.c_str(), result.length);
      }
      return kExitOk;
    }
    case RestoreOutcome::NotRestorable:
      if (!inPlace) {
        std::string written = writeWholeFile(out, input.bytes.data(), input.bytes.size());
        if (!written.empty()) return fail(kExitFile, written);
      }
      std::printf("%s: copied unchanged: %s\n", in.c_str(), result.reason.c_str());
      return kExitOk;
    case RestoreOutcome::Failed:
    // A NeedsRoom from the second call, after the buffer was sized to the length the first call
    // gave, is handled as a failure.
    case RestoreOutcome::NeedsRoom:
      break;
  }
  return fail(kExitFile, "cannot restore " + in + ": " + result.reason + "; nothing written");
}

namespace {

void printIfds(const DngStructure& structure, const RawImageInfo& info, bool rawKnown) {
  // ifdCount can be larger than the kMaxIfds entries held in ifds; only those entries are printed.
  const uint32_t count = structure.ifdCount < kMaxIfds ? structure.ifdCount : kMaxIfds;
  std::printf("IFDs: %" PRIu32 "\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const IfdInfo& ifd = structure.ifds[i];
    std::string role;
    if (ifd.topLevel) role += ", top level";
    if (ifd.mainImage) role += ", main image";
    // rawKnown is false when the reader stopped early, because rawIfd may then be a value it never
    // set.
    if (rawKnown && i == info.rawIfd) role += ", raw image";
    std::printf(
        "  IFD %" PRIu32 " at offset %" PRIu32 ": NewSubfileType %" PRIu32 ", %u entries%s\n", i,
        ifd.offset, ifd.newSubfileType, static_cast<unsigned>(ifd.entryCount), role.c_str());
  }
}

// The strip line only when the reader got as far as the strips, and the bit depth only when
// BitsPerSample holds one value (`bitsRead`): a value the reader never read is not printed as if
// it were the file's.
void printRawImage(const RawImageInfo& info, bool bitsRead = true) {
  std::printf("Raw image: IFD %" PRIu32 " (%s)\n", info.rawIfd,
              info.rawIsIfd0 ? "IFD0, CinemaDNG arrangement" : "a SubIFD behind IFD0");
  if (bitsRead) {
    std::printf("  width %" PRIu32 ", height %" PRIu32 ", %u bits per sample\n", info.width,
                info.height, static_cast<unsigned>(info.bitsPerSample));
  } else {
    std::printf("  width %" PRIu32 ", height %" PRIu32 ", BitsPerSample not a single value\n",
                info.width, info.height);
  }
  // A raw IFD without the tag is uncompressed by TIFF's default.
  std::printf("  compression %u%s, photometric interpretation %u, samples per pixel %u\n",
              static_cast<unsigned>(info.compression),
              info.compressionMissing ? " (no Compression tag: TIFF's default)" : "",
              static_cast<unsigned>(info.photometric), static_cast<unsigned>(info.samplesPerPixel));
  // Both values stay zero in the value-initialised info when the reader never reached the strips,
  // so this line is left out.
  if (info.firstStripOffset != 0 || info.stripBytes != 0) {
    std::printf("  first strip at offset %" PRIu32 ", %" PRIu32 " strip bytes\n",
                info.firstStripOffset, info.stripBytes);
  }
}

const char* photometricName(uint16_t photometric) {
  switch (photometric) {
    case 32803:
      return "colour filter array";
    case 34892:
      return "LinearRaw";
    default:
      return "other";
  }
}

// Bits 1 to 7 of the mask stand for predictors 1 to 7, and bit 0 is ignored; a mask of 6 (bits 1
// and 2) gives "1, 2".
std::string predictorList(uint8_t mask) {
  std::string list;
  for (unsigned p = 1; p <= 7; ++p) {
    if ((mask >> p) & 1) list += (list.empty() ? "" : ", ") + std::to_string(p);
  }
  return list;
}

// A raw image the reader found whole but of another kind than it recompresses (stored
// compressed or in tiles, not CFA data, another bit depth): what it is, from the values read,
// without the words of a damaged file.
void printOtherRaw(const char* heading, const DngStructure& structure, const RawImageInfo& info) {
  CompressedRawInfo c;
  // When this read fails, only the lines built from `info` are printed and the function returns at
  // the check further down.
  const bool read = readCompressedRaw(structure, info, c);
  std::printf("%s: raw image in IFD %" PRIu32 " (%s)\n", heading, info.rawIfd,
              info.rawIsIfd0 ? "IFD0, CinemaDNG arrangement" : "a SubIFD behind IFD0");
  std::printf("  width %" PRIu32 ", height %" PRIu32 ", %s, %u sample%s per pixel\n", info.width,
              info.height, photometricName(info.photometric),
              static_cast<unsigned>(info.samplesPerPixel), info.samplesPerPixel == 1 ? "" : "s");
  std::printf("  compression %u (%s%s)\n", static_cast<unsigned>(info.compression),
              compressionName(info.compression).c_str(),
              info.compressionMissing ? "; no Compression tag: TIFF's default" : "");
  if (!read) return;
  if (c.bitsPerSample != 0) {
    std::printf("  %" PRIu32 " bits per sample\n", c.bitsPerSample);
  }
  if (c.tiled) {
    // A tilesAcross of zero stands for a tile size the file did not give, so only the number of
    // tile offsets is shown.
    if (c.tilesAcross != 0) {
      std::printf("  tiles: %" PRIu32 " x %" PRIu32 " of %" PRIu32 " x %" PRIu32 ", %" PRIu32
                  " tile offsets\n",
                  c.tilesAcross, c.tilesDown, c.tileWidth, c.tileLength, c.tileCount);
    } else {
      std::printf("  tiles: %" PRIu32 " tile offsets, tile size not given\n", c.tileCount);
    }
  } else {
    std::printf("  strips: %" PRIu32 "\n", c.stripCount);
  }
  // The predictor lines apply only to compression 7, the lossless JPEG the strings below describe.
  if (info.compression != 7) return;
  if (c.scansRead > 0) {
    std::printf("  lossless JPEG predictors used: %s\n", predictorList(c.predictorMask).c_str());
  }
  if (c.scansUnreadable > 0) {
    std::printf("  lossless JPEG streams without a readable scan header: %" PRIu32 "\n",
                c.scansUnreadable);
  }
  // The best-of-predictors mode is only claimed when every scan header was read; if any scan was
  // unreadable, no mode line is printed.
  if (onlyPredictorOne(c)) {
    std::printf("  mode: widest compatibility (predictor 1 in every tile)\n");
  } else if (c.scansRead > 0 && c.scansUnreadable == 0) {
    std::printf(
        "  mode: best of predictors (read by Adobe's readers, dcraw and LibRaw; not by "
        "rawspeed-based programs such as darktable)\n");
  }
}

std::string verdictText(DngVerdict verdict, const RawImageInfo& info) {
  return verdict == DngVerdict::Recompressible
             ? "recompressible"
             : "not recompressible: " + describeVerdict(verdict, info);
}

}  // namespace

// Takes exactly one positional and no flags. Prints the file's size and its byte order from the
// first two bytes, then one of three reports chosen by readDngStructure's verdict: a raw image of
// another kind, a rejected file, or a recompressible one with its two tile grids. Every report
// exits with kExitOk; only usage and read errors do not.
int runInspect(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  std::string error;
  if (!parseArgs(args, {}, 1, parsed, error)) return usageError("inspect: " + error);
  if (parsed.helpAsked) {
    printCommandHelp(commandNamed("inspect"));
    return kExitOk;
  }
  const std::string& path = parsed.positionals[0];
  FileBytes input = readWholeFile(path);
  if (!input.ok) return fail(kExitFile, input.error);
  const std::vector<uint8_t>& bytes = input.bytes;

  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
  ByteView view(bytes.data(), bytes.size());
  uint8_t b0 = 0, b1 = 0;
  // Both bytes must exist and be equal, so a file shorter than two bytes, or one beginning "IM",
  // reports no mark.
  const bool haveMark = view.readU8(0, b0) && view.readU8(1, b1) && b0 == b1;
  if (haveMark && b0 == 'I') {
    std::printf("Byte order: little-endian (II)\n");
  } else if (haveMark && b0 == 'M') {
    std::printf("Byte order: big-endian (MM)\n");
  } else {
    std::printf("Byte order: none (no TIFF byte-order mark)\n");
  }

  // Value-initialised, so that whatever the reader leaves unset reads as zero.
  DngStructure structure{};
  RawImageInfo info{};
  const DngVerdict verdict = readDngStructure(bytes.data(), bytes.size(), structure, info);

  // The reader read the whole tree and the raw image's tags before these verdicts.
  const bool compressed = verdict == DngVerdict::AlreadyTiled || verdict == DngVerdict::Compressed;
  const bool otherKind = verdict == DngVerdict::NotCfa || verdict == DngVerdict::MultipleSamples ||
                         verdict == DngVerdict::UnsupportedBits ||
                         verdict == DngVerdict::TooFewRows;
  if (compressed || otherKind) {
    printIfds(structure, info, true);
    // Compression 1 under a compressed verdict can only come from AlreadyTiled, hence the tiled
    // heading.
    const char* heading = !compressed             ? "Uncompressed DNG"
                          : info.compression == 1 ? "Tiled uncompressed DNG"
                                                  : "Compressed DNG";
    printOtherRaw(heading, structure, info);
    std::printf("Verdict: %s\n", verdictText(verdict, info).c_str());
    return kExitOk;
  }
  if (verdict != DngVerdict::Recompressible) {
    // A rejected file shows what the reader had found when it stopped, which may be only part
    // of the tree and of the raw image's description.
    if (structure.ifdCount > 0) {
      std::printf("Found before the reader stopped (unchecked, may be incomplete):\n");
      printIfds(structure, info, false);
      // (A compression of 1 the reader took as TIFF's default is no value it read.)
      if (info.width != 0 || info.height != 0 ||
          (info.compression != 0 && !info.compressionMissing)) {
        // Under a BitsCount verdict, BitsPerSample held more than one value, so the bit depth is
        // withheld.
        printRawImage(info, verdict != DngVerdict::BitsCount);
      }
    }
    std::printf("Verdict: %s\n", verdictText(verdict, info).c_str());
    return kExitOk;
  }

  printIfds(structure, info, true);
  printRawImage(info);
  // Both layouts are computed and checked, because --premiere can change the grid and with it the
  // verdict; the second verdict is printed only when it differs from the first.
  const TileLayout normal = computeTileLayout(info.width, info.height, info.bitsPerSample, false);
  const TileLayout premiere = computeTileLayout(info.width, info.height, info.bitsPerSample, true);
  const DngVerdict normalVerdict = checkTileLayout(info, normal);
  const DngVerdict premiereVerdict = checkTileLayout(info, premiere);
  std::printf("Tile grid: %s\n", gridText(normal).c_str());
  std::printf("Tile grid with --premiere: %s\n", gridText(premiere).c_str());
  std::printf("Verdict: %s\n", verdictText(normalVerdict, info).c_str());
  if (premiereVerdict != normalVerdict) {
    std::printf("Verdict with --premiere: %s\n", verdictText(premiereVerdict, info).c_str());
  }
  return kExitOk;
}

}  // namespace tamzel::cli
