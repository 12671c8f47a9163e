// A worker's per-frame work in steady state allocates nothing: once a worker has recompressed
// and self-checked one frame of a size, the next frames of that size reuse its scratch planes,
// decoded tiles, entropy-coded copies and packing row, and with restore records its record,
// zlib streams and inflated pieces. Heap allocations are counted by replacing operator new for
// this test program; only the counting thread's allocations are counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "dng/encoder_paths.h"
#include "support/dng_writer.h"

namespace {

thread_local bool counting = false;
thread_local uint64_t allocations = 0;

void* allocate(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tamzel {
namespace {

struct PathGuard {
  ~PathGuard() { setEncoderPathForTesting(defaultEncoderPath()); }
};

TEST(SteadyState, FramesAfterTheFirstAllocateNothing) {
  PathGuard guard;
  for (uint16_t bits : {12, 14, 16}) {
    for (EncoderPath path :
         {EncoderPath::Reference, EncoderPath::Scalar, EncoderPath::Avx2, EncoderPath::Avx512}) {
      if (!setEncoderPathForTesting(path)) continue;
      testing::FixtureOptions options;
      options.width = 960;
      options.height = 725;
      options.bitsPerSample = bits;
      std::vector<std::vector<uint8_t>> frames;
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        frames.push_back(testing::writeFixtureDng(
            options,
            testing::makeSamples(960, 725, bits, testing::SamplePattern::Realistic, seed)));
      }
      // Without and with a restore record (its zlib streams, record and inflated pieces
      // reused as well), the record's digest computed by the recompression or sealed by the
      // check.
      for (const int mode : {0, 1, 2}) {
        const bool restorable = mode != 0;
        const RecordDigest digest = mode == 2 ? RecordDigest::LeftToSeal : RecordDigest::Computed;
        std::vector<uint8_t> out(recompressCapacity(frames[0].size()));
        RecompressWorkspace workspace;
        SelfCheckWorkspace check;
        std::string reason;
        reason.reserve(256);
        for (std::size_t f = 0; f < frames.size(); ++f) {
          allocations = 0;
          counting = f > 0;
          const RecompressResult r =
              recompressDng(frames[f].data(), frames[f].size(), false, workspace, out.data(),
                            out.size(), false, restorable, digest);
          const bool proven =
              r.verdict == DngVerdict::Recompressible &&
              (mode == 2 ? sealRestorable(frames[f].data(), frames[f].size(), out.data(), r.length,
                                          check, reason)
               : mode == 1 ? selfCheckRestorable(frames[f].data(), frames[f].size(), out.data(),
                                                 r.length, check, reason)
                           : selfCheckRecompressed(frames[f].data(), frames[f].size(), out.data(),
                                                   r.length, check, reason));
          counting = false;
          ASSERT_TRUE(proven) << reason;
          if (f > 0) {
            EXPECT_EQ(allocations, 0u) << bits << " bits, " << encoderPathName(path)
                                       << ", record mode " << mode << ", frame " << f;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamzel
