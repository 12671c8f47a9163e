// Whole-frame recompression (structure, grid, unpacking, analysis, Huffman tables, coding,
// assembly: recompressDng without the self-check) of 4096 x 2160 frames at 12, 14 and 16 bits,
// per encoder path, in the default and the widest-compatibility mode, on two kinds of content:
// the fixture writer's realistic frame and a smooth scene under shot and read noise. The
// self-check's cost is measured beside it on the same frames. Reported as input bytes per
// second on one thread; scripts/bench turns them into ratios.
//
// Arguments: bit depth, content (0 the fixture's realistic frame, 1 shot and read noise), path
// (EncoderPath), widest compatibility (0/1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "dng/dng.h"
#include "dng/encoder_paths.h"
#include "dng/stream_check.h"
#include "integrity/crc32c.h"
#include "platform/platform.h"
#include "support/dng_writer.h"

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 2160;

// A smooth scene under a Bayer-like per-site gain, with shot noise (its deviation the square
// root of the signal in electrons) and read noise, at the given depth.
std::vector<uint16_t> shotNoiseSamples(uint32_t width, uint32_t height, uint16_t bits) {
  const double maxValue = static_cast<double>((1u << bits) - 1);
  // A sensor of 20000 electrons full well, read noise 3 electrons.
  const double electronsPerUnit = 20000.0 / maxValue;
  std::mt19937 rng(7);
  std::normal_distribution<double> unit(0.0, 1.0);
  const double gain[4] = {0.55, 1.0, 1.0, 0.7};
  std::vector<uint16_t> s(std::size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      const double scene =
          0.35 + 0.25 * std::sin(6.0 * fx) * std::cos(4.0 * fy) + 0.15 * std::sin(23.0 * fx * fy);
      const int site = static_cast<int>((y & 1) * 2 + (x & 1));
      const double signal = scene * gain[site] * maxValue;
      const double electrons = signal * electronsPerUnit;
      const double sigma = std::sqrt(electrons + 9.0) / electronsPerUnit;
      const double v = std::clamp(signal + sigma * unit(rng), 0.0, maxValue);
      s[std::size_t{y} * width + x] = static_cast<uint16_t>(std::lround(v));
    }
  }
  return s;
}

const std::vector<uint8_t>& frame(uint16_t bits, int content) {
  static std::map<int, std::vector<uint8_t>> frames;
  const int key = bits * 2 + content;
  auto found = frames.find(key);
  if (found != frames.end()) return found->second;
  tamzel::testing::FixtureOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.bitsPerSample = bits;
  const auto samples = content == 0
                           ? tamzel::testing::makeSamples(kWidth, kHeight, bits,
                                                          tamzel::testing::SamplePattern::Realistic)
                           : shotNoiseSamples(kWidth, kHeight, bits);
  return frames[key] = tamzel::testing::writeFixtureDng(options, samples);
}

using tamzel::bench::OutputBuffer;

void BM_FramePath(benchmark::State& state) {
  const auto bits = static_cast<uint16_t>(state.range(0));
  const auto& in = frame(bits, static_cast<int>(state.range(1)));
  const auto path = static_cast<tamzel::EncoderPath>(state.range(2));
  const bool widest = state.range(3) != 0;
  if (!tamzel::setEncoderPathForTesting(path)) {
    state.SkipWithError("path not supported here");
    return;
  }
  OutputBuffer out(tamzel::recompressCapacity(in.size()));
  tamzel::RecompressWorkspace workspace;
  tamzel::RecompressResult result;
  for (auto _ : state) {
    result =
        tamzel::recompressDng(in.data(), in.size(), false, workspace, out.data, out.size, widest);
    benchmark::DoNotOptimize(result.length);
    benchmark::ClobberMemory();
  }
  tamzel::setEncoderPathForTesting(tamzel::defaultEncoderPath());
  if (result.length == 0) {
    state.SkipWithError("frame not recompressed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void pathArguments(benchmark::internal::Benchmark* b) {
  for (int bits : {12, 14, 16}) {
    for (int content : {0, 1}) {
      for (int path = 0; path <= 3; ++path) {
        for (int widest : {0, 1}) b->Args({bits, content, path, widest});
      }
    }
  }
}
BENCHMARK(BM_FramePath)->Apply(pathArguments)->Unit(benchmark::kMillisecond);

// The self-check alone of one recompressed frame (default path and mode).
void BM_FrameSelfCheck(benchmark::State& state) {
  tamzel::bench::selfCheckFrames(
      state, frame(static_cast<uint16_t>(state.range(0)), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_FrameSelfCheck)->ArgsProduct({{12, 14, 16}, {0, 1}})->Unit(benchmark::kMillisecond);

// The self-check alone of one recompressed frame with realistic content, by the way it checks a
// tile (StreamCheckPath: 0 decoding, 1 the scalar stream check, 2 the AVX-512 one, 3 the AVX2
// one).
void BM_FrameSelfCheckPath(benchmark::State& state) {
  const auto path = static_cast<tamzel::StreamCheckPath>(state.range(1));
  if (!tamzel::setStreamCheckPathForTesting(path)) {
    state.SkipWithError("path not supported here");
    return;
  }
  tamzel::bench::selfCheckFrames(state, frame(static_cast<uint16_t>(state.range(0)), 1));
  tamzel::setStreamCheckPathForTesting(tamzel::defaultStreamCheckPath());
}
BENCHMARK(BM_FrameSelfCheckPath)
    ->ArgsProduct({{12, 14, 16}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// What a worker does for one frame on the default encoder path and mode, by stage, with the
// output's checksum for its list: 0 the recompression alone; 1 with the self-check of its
// samples (the tiles proven as they are written, the checksum from the check); 2 with a restore
// record, unchecked; 3 with a record and the check a job makes by default (the original proven
// to come back from it). Stage 1 over stage 0 is the self-check's cost, stage 3 over stage 1 the
// record's.
void BM_FrameWork(benchmark::State& state) {
  const auto& in = frame(static_cast<uint16_t>(state.range(0)), static_cast<int>(state.range(1)));
  const int stage = static_cast<int>(state.range(2));
  const bool restorable = stage >= 2;
  const bool checked = stage == 1 || stage == 3;
  OutputBuffer out(tamzel::recompressCapacity(in.size()));
  tamzel::RecompressWorkspace workspace;
  tamzel::SelfCheckWorkspace check;
  tamzel::RecompressResult result;
  std::string reason;
  bool proven = true;
  uint32_t crc = 0;
  for (auto _ : state) {
    result = tamzel::recompressDng(
        in.data(), in.size(), false, workspace, out.data, out.size, false, restorable,
        checked ? tamzel::RecordDigest::LeftToSeal : tamzel::RecordDigest::Computed,
        checked ? &check : nullptr);
    if (checked && restorable) {
      proven = proven && tamzel::sealRestorable(in.data(), in.size(), out.data, result.length,
                                                check, reason, &crc);
    } else if (checked) {
      proven = proven && tamzel::selfCheckRecompressed(in.data(), in.size(), out.data,
                                                       result.length, check, reason, &crc);
    } else {
      crc = tamzel::Crc32c(0, out.data, result.length);
    }
    benchmark::DoNotOptimize(proven);
    benchmark::DoNotOptimize(crc);
    benchmark::ClobberMemory();
  }
  if (result.length == 0 || !proven) {
    const std::string why = "frame not recompressed and proven: " + reason;
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_FrameWork)
    ->ArgsProduct({{12, 14, 16}, {1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// A frame's work by stage, each stage timed on its own within every iteration so that the
// machine's drift between benchmarks cancels out, as a job does it: the recompression alone and
// the checksum of its output (an unchecked frame's work); the recompression proving its tiles as
// it writes them and the self-check that takes the proofs over and gives the checksum (a
// checked frame's); the same with a restore record, sealed by the check; and, for comparison,
// the self-check of the plain output on its own (every tile proven again after the assembly).
// Counters: processor time a frame (ms); the self-check's cost (what checking adds to the
// frame's work) over the recompression; the record's (built and proven) over the checked frame
// without one; the stand-alone check's over the recompression.
void frameStageCosts(benchmark::State& state) {
  const auto& in = frame(static_cast<uint16_t>(state.range(0)), static_cast<int>(state.range(1)));
  OutputBuffer out(tamzel::recompressCapacity(in.size()));
  tamzel::RecompressWorkspace workspace;
  tamzel::SelfCheckWorkspace check;
  tamzel::RecompressResult plain, checked, restorable;
  std::string reason;
  bool proven = true;
  uint32_t crc = 0;
  int64_t spent[7] = {};
  for (auto _ : state) {
    int64_t t[8];
    t[0] = tamzel::platform::threadCpuNs();
    plain = tamzel::recompressDng(in.data(), in.size(), false, workspace, out.data, out.size);
    t[1] = tamzel::platform::threadCpuNs();
    crc ^= tamzel::Crc32c(0, out.data, plain.length);
    t[2] = tamzel::platform::threadCpuNs();
    proven = proven && tamzel::selfCheckRecompressed(in.data(), in.size(), out.data, plain.length,
                                                     check, reason);
    t[3] = tamzel::platform::threadCpuNs();
    checked = tamzel::recompressDng(in.data(), in.size(), false, workspace, out.data, out.size,
                                    false, false, tamzel::RecordDigest::Computed, &check);
    t[4] = tamzel::platform::threadCpuNs();
    proven = proven && tamzel::selfCheckRecompressed(in.data(), in.size(), out.data, checked.length,
                                                     check, reason, &crc);
    t[5] = tamzel::platform::threadCpuNs();
    restorable = tamzel::recompressDng(in.data(), in.size(), false, workspace, out.data, out.size,
                                       false, true, tamzel::RecordDigest::LeftToSeal, &check);
    t[6] = tamzel::platform::threadCpuNs();
    proven = proven && tamzel::sealRestorable(in.data(), in.size(), out.data, restorable.length,
                                              check, reason, &crc);
    t[7] = tamzel::platform::threadCpuNs();
    for (int k = 0; k < 7; ++k) spent[k] += t[k + 1] - t[k];
    benchmark::DoNotOptimize(proven);
    benchmark::DoNotOptimize(crc);
    benchmark::ClobberMemory();
  }
  if (plain.length == 0 || checked.length == 0 || restorable.length == 0 || !proven) {
    const std::string why = "frame not recompressed and proven: " + reason;
    state.SkipWithError(why.c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  double ms[7];
  for (int k = 0; k < 7; ++k) ms[k] = static_cast<double>(spent[k]) / n / 1e6;
  const double unchecked = ms[0] + ms[1];
  const double withCheck = ms[3] + ms[4];
  const double withRecord = ms[5] + ms[6];
  state.counters["recompress_ms"] = ms[0];
  state.counters["crc_ms"] = ms[1];
  state.counters["check_ms"] = withCheck - unchecked;
  state.counters["with_record_ms"] = withRecord;
  state.counters["check_cost"] = (withCheck - unchecked) / ms[0];
  // The same over a frame's whole work in a job with the default settings (recompression,
  // restore record, checksum) less the check.
  state.counters["frame_check_cost"] =
      (withCheck - unchecked) / (withRecord - withCheck + unchecked);
  state.counters["record_cost"] = withRecord / withCheck - 1;
  state.counters["separate_check_ms"] = ms[2];
  state.counters["separate_check_cost"] = ms[2] / ms[0];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void BM_FrameStageCosts(benchmark::State& state) {
  frameStageCosts(state);
}
BENCHMARK(BM_FrameStageCosts)->ArgsProduct({{12, 14, 16}, {0, 1}})->Unit(benchmark::kMillisecond);

// The same as on a processor without AVX-512: the encoder and the comparison of the tiles' bits
// on their AVX2 paths.
void BM_FrameStageCostsAvx2(benchmark::State& state) {
  if (!tamzel::setStreamCheckPathForTesting(tamzel::StreamCheckPath::Avx2) ||
      !tamzel::setEncoderPathForTesting(tamzel::EncoderPath::Avx2)) {
    state.SkipWithError("path not supported here");
  } else {
    frameStageCosts(state);
  }
  tamzel::setStreamCheckPathForTesting(tamzel::defaultStreamCheckPath());
  tamzel::setEncoderPathForTesting(tamzel::defaultEncoderPath());
}
BENCHMARK(BM_FrameStageCostsAvx2)
    ->ArgsProduct({{12, 14, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
