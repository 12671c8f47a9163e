// What the frame benchmarks share: an output buffer like the program's pool buffers, and the
// self-check of one recompressed frame over and over.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "platform/platform.h"

namespace tamzel::bench {

// Page-aligned and touched once, so page faults stay out of the timing.

struct OutputBuffer {
  explicit OutputBuffer(std::size_t n)
      : data(static_cast<uint8_t*>(tamzel::platform::allocPageAligned(n))), size(n) {
    if (data) std::memset(data, 0, size);
  }
  ~OutputBuffer() { tamzel::platform::freePageAligned(data); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  uint8_t* data;
  std::size_t size;
};

// The self-check alone of `in` recompressed once (default mode), as input bytes per second.
inline void selfCheckFrames(benchmark::State& state, const std::vector<uint8_t>& in) {
  OutputBuffer out(recompressCapacity(in.size()));
  if (!out.data) {
    state.SkipWithError("out of memory");
    return;
  }
  RecompressWorkspace workspace;
  const RecompressResult result =
      recompressDng(in.data(), in.size(), false, workspace, out.data, out.size);
  SelfCheckWorkspace checkWorkspace;
  std::string reason;
  bool proven = result.length != 0;
  for (auto _ : state) {
    proven = proven && selfCheckRecompressed(in.data(), in.size(), out.data, result.length,
                                             checkWorkspace, reason);
    benchmark::DoNotOptimize(proven);
  }
  if (!proven) {
    const std::string why = "self-check failed: " + reason;
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

}  // namespace tamzel::bench
