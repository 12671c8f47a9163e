// The whole job for one file held in memory: accept it, choose (or reuse) the tile grid, make
// room for a tile, and assemble the recompressed file into the caller's buffer.
#include <atomic>

#include "dng/dng.h"

namespace tamzel {

namespace {

// Set by tests before recompressions start; read by every worker.
std::atomic<RecompressOutputHook> outputHook{nullptr};

// DNG readers decode a lossless JPEG difference of category 16 by the version of the file: from
// 1.1 on it stands alone (32768), before 1.1 it is followed by 16 bits that a standard encoder
// does not write. True when the file declares a version below 1.1 (the structure reader gives
// it, from IFD0 or else the raw IFD, as readers take it). FFmpeg misreads that difference in a
// file of any version, so the widest mode writes it in none.
bool declaresDngBefore11(const RawImageInfo& info) {
  return info.dngMajor < 1 || (info.dngMajor == 1 && info.dngMinor < 1);
}

}  // namespace

void setRecompressOutputHookForTesting(void (*hook)(uint8_t* output, std::size_t length)) {
  outputHook.store(hook, std::memory_order_release);
}

RecompressResult recompressDng(const uint8_t* input, std::size_t inputSize, bool premiereCompat,
                               RecompressWorkspace& workspace, uint8_t* out, std::size_t capacity,
                               bool widestCompatibility, bool restorable, RecordDigest digest,
                               SelfCheckWorkspace* proveTiles) {
  RecompressResult result;
  if (proveTiles != nullptr) proveTiles->written.ready = false;
  DngStructure structure;
  result.verdict = readDngStructure(input, inputSize, structure, result.info);
  if (result.verdict != DngVerdict::Recompressible) return result;
  const RawImageInfo& info = result.info;

  // A sequence of frames of one size and depth computes its grid once.
  if (!workspace.haveLayout || workspace.layoutWidth != info.width ||
      workspace.layoutHeight != info.height || workspace.layoutBits != info.bitsPerSample ||
      workspace.layoutPremiere != premiereCompat) {
    workspace.layout =
        computeTileLayout(info.width, info.height, info.bitsPerSample, premiereCompat);
    workspace.layoutWidth = info.width;
    workspace.layoutHeight = info.height;
    workspace.layoutBits = info.bitsPerSample;
    workspace.layoutPremiere = premiereCompat;
    workspace.haveLayout = true;
    ++workspace.layoutComputations;
  }
  result.layout = workspace.layout;

  result.verdict = checkTileLayout(info, result.layout);
  if (result.verdict != DngVerdict::Recompressible) return result;
  if (!workspace.scratch.reserve(result.layout)) {
    result.verdict = DngVerdict::OutOfMemory;
    return result;
  }
  EncoderScratch& scratch = workspace.scratch;
  scratch.refuseCategory16 =
      info.bitsPerSample == 16 && (widestCompatibility || declaresDngBefore11(info));
  scratch.refusedCategory16 = false;
  scratch.predictorOneOnly = widestCompatibility;
  ByteView record;
  if (restorable) {
    if (!buildRestoreRecord(structure, info, workspace.restoreRecord, workspace.deflater, digest)) {
      result.verdict = DngVerdict::OutOfMemory;
      return result;
    }
    record = ByteView(workspace.restoreRecord.data(), workspace.restoreRecord.size());
  }
  if (proveTiles != nullptr) {
    beginTileProofs(*proveTiles, input, inputSize, info, structure.byteOrder.littleEndian,
                    result.layout, out, restorable && digest == RecordDigest::LeftToSeal);
  }
  result.length =
      rewriteDng(structure, info, result.layout, scratch, out, capacity, record, proveTiles);
  if (proveTiles != nullptr) endTileProofs(*proveTiles, result.length);
  if (result.length != 0) result.restoreRecordBytes = record.size();
  if (result.length == 0) {
    result.verdict =
        scratch.refusedCategory16 ? DngVerdict::LegacyDifference16 : DngVerdict::OutputTooLarge;
    // The record carries the original's bytes besides its samples once more (previews, embedded
    // original raw data...): when the file fits without it, the record is named as the reason,
    // so that the user knows the frame recompresses without one. That file is not kept.
    if (result.verdict == DngVerdict::OutputTooLarge && record.size() != 0 &&
        rewriteDng(structure, info, result.layout, scratch, out, capacity) != 0) {
      result.verdict = DngVerdict::RecordTooLarge;
    }
  }
  scratch.refuseCategory16 = false;
  scratch.predictorOneOnly = false;
  if (result.length != 0) {
    if (RecompressOutputHook hook = outputHook.load(std::memory_order_acquire)) {
      hook(out, result.length);
    }
  }
  return result;
}

}  // namespace tamzel
