// The way back on arbitrary bytes: the record parser, and restoreDng on the bytes as they come
// and on the restorable recompression of the bytes with one byte of it changed. Whatever the
// bytes, nothing is read outside the input or written outside the output (AddressSanitizer
// watches both, every buffer exactly as long as it claims), and a file restoreDng calls restored
// is the one its record's digest names: restored from an output made here, it is the input
// itself, byte for byte. The restorable output of an input that is recompressed must hold the
// input's samples and pass the self-check (a refusal would pass a good frame through).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "fuzz/roundtrip_check.h"

namespace {

constexpr std::size_t kMaxLength = std::size_t{64} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "restore fuzzer: %s\n", what);
  std::abort();
}

tamzel::RestoreWorkspace& workspace() {
  static tamzel::RestoreWorkspace w;
  return w;
}

// Restores `file` through the two-step room protocol; `restored` holds exactly what was written.
tamzel::RestoreResult restore(const std::vector<uint8_t>& file, std::vector<uint8_t>& restored) {
  restored.clear();
  tamzel::RestoreResult r =
      tamzel::restoreDng(file.data(), file.size(), workspace(), nullptr, 0, kMaxLength);
  if (r.outcome != tamzel::RestoreOutcome::NeedsRoom) {
    if (r.outcome == tamzel::RestoreOutcome::Restored ||
        r.outcome == tamzel::RestoreOutcome::Decompressed) {
      fail("wrote with no room");
    }
    return r;
  }
  if (r.length > kMaxLength) fail("asked for more room than allowed");
  std::vector<uint8_t> out(r.length);
  const std::size_t room = out.size();
  r = tamzel::restoreDng(file.data(), file.size(), workspace(), out.data(), room, kMaxLength);
  if (r.outcome == tamzel::RestoreOutcome::Restored ||
      r.outcome == tamzel::RestoreOutcome::Decompressed) {
    if (r.length > room) fail("wrote past its room");
    out.resize(r.length);
    restored = std::move(out);
  }
  if (r.outcome == tamzel::RestoreOutcome::NeedsRoom) fail("asked for room twice");
  return r;
}

// A restored file matches the digest its record names.
void expectDigest(const std::vector<uint8_t>& file, const std::vector<uint8_t>& restored) {
  uint64_t at = 0, length = 0;
  if (!tamzel::findRestoreRecord(file.data(), file.size(), at, length)) {
    fail("restored without a record");
  }
  tamzel::RestoreRecord record;
  std::string reason;
  if (!tamzel::parseRestoreRecord(file.data() + at, length, record, reason)) {
    fail("restored from a record the parser refuses");
  }
  uint8_t digest[16];
  tamzel::restoreDigest(restored.data(), restored.size(), digest);
  if (std::memcmp(digest, record.digest, 16) != 0) fail("restored file fails its digest");
  if (restored.size() != record.originalSize) fail("restored file of another size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> input(data, data + size);

  // The record parser on the raw bytes.
  tamzel::RestoreRecord record;
  std::string reason;
  if (tamzel::parseRestoreRecord(input.data(), input.size(), record, reason)) {
    if (record.compressed.data() < input.data() ||
        record.compressed.data() + record.compressed.size() > input.data() + input.size()) {
      fail("record's compressed bytes outside the record");
    }
  }

  // The bytes as a file to restore.
  std::vector<uint8_t> restored;
  tamzel::RestoreResult r = restore(input, restored);
  if (r.outcome == tamzel::RestoreOutcome::Restored) expectDigest(input, restored);

  // The bytes as an original: recompressed with a record, restored whole and with one byte
  // changed.
  const std::size_t capacity = tamzel::recompressCapacity(size);
  std::vector<uint8_t> output(capacity);
  static tamzel::RecompressWorkspace recompress;
  const tamzel::RecompressResult made =
      tamzel::recompressDng(input.data(), input.size(), (size & 1) != 0, recompress, output.data(),
                            capacity, false, true);
  if (made.verdict != tamzel::DngVerdict::Recompressible) return 0;
  const auto samples =
      tamzel::fuzzing::readInputSamples(input.data(), size, made.info, input[0] == 'I');
  tamzel::fuzzing::checkRoundTrip(samples, made, output.data(), capacity, input[0]);
  output.resize(made.length);
  static tamzel::SelfCheckWorkspace check;
  if (!tamzel::selfCheckRecompressed(input.data(), input.size(), output.data(), output.size(),
                                     check, reason)) {
    std::fprintf(stderr, "self-check refused: %s\n", reason.c_str());
    fail("the self-check refused a correct restorable output");
  }
  r = restore(output, restored);
  if (r.outcome != tamzel::RestoreOutcome::Restored) fail("own output not restored");
  if (restored != input) fail("own output restored to other bytes");
  if (size >= 4) {
    uint32_t pick = 0;
    std::memcpy(&pick, data, 4);
    std::vector<uint8_t> changed = output;
    changed[pick % changed.size()] ^= static_cast<uint8_t>(1u << (pick >> 29));
    r = restore(changed, restored);
    if (r.outcome == tamzel::RestoreOutcome::Restored) {
      expectDigest(changed, restored);
      if (restored != input) fail("a changed output restored to other bytes");
    }
    // The self-check of a record, which restores nothing, says yes only when restoring does.
    if (tamzel::selfCheckRestorable(input.data(), input.size(), changed.data(), changed.size(),
                                    check, reason) &&
        (r.outcome != tamzel::RestoreOutcome::Restored || restored != input)) {
      fail("a changed output passed the self-check but does not restore its input");
    }
    // The same change to the output as the job makes it, its record left to seal: sealing
    // says yes only when the sealed file restores its input.
    static tamzel::RecompressWorkspace unsealedWorkspace;
    std::vector<uint8_t> unsealed(capacity);
    const tamzel::RecompressResult left = tamzel::recompressDng(
        input.data(), input.size(), (size & 1) != 0, unsealedWorkspace, unsealed.data(), capacity,
        false, true, tamzel::RecordDigest::LeftToSeal);
    if (left.length != made.length) fail("a record left to seal changed the output's length");
    unsealed.resize(left.length);
    unsealed[pick % unsealed.size()] ^= static_cast<uint8_t>(1u << (pick >> 29));
    if (tamzel::sealRestorable(input.data(), input.size(), unsealed.data(), unsealed.size(), check,
                               reason) &&
        (restore(unsealed, restored).outcome != tamzel::RestoreOutcome::Restored ||
         restored != input)) {
      fail("a changed output was sealed but does not restore its input");
    }
  }
  return 0;
}
