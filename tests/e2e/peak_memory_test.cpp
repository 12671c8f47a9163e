// The memory a job takes is bounded by its buffer pool: tamzel-cli compressing several 4K
// frames (with the self-check, restore records and checksum lists, as by default) peaks at no
// more than N x (largest frame + 1 MiB) + 64 MiB, N the pool's buffers for its worker count,
// though a clip larger than that bound is copied along beside the frames (streamed, never held
// whole). The peak is the child process's own (wait4's ru_maxrss), not timed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

TEST(PeakMemory, AJobStaysWithinItsPoolOfBuffers) {
  TempDir root;
  const std::string in = root.file("in");
  ASSERT_EQ(::mkdir(in.c_str(), 0777), 0);
  FixtureOptions options;
  options.width = 4096;
  options.height = 2160;
  uint64_t largest = 0;
  // Frames of two depths, so that the buffers meet frames of more than one size.
  const uint16_t depths[] = {12, 16, 12, 16, 12, 16};
  for (uint32_t i = 0; i < 6; ++i) {
    options.bitsPerSample = depths[i];
    const std::vector<uint8_t> frame = writeFixtureDng(
        options, makeSamples(4096, 2160, depths[i], SamplePattern::Realistic, 1 + i));
    largest = std::max<uint64_t>(largest, frame.size());
    writeFile(in + "/A001_C001_00000" + std::to_string(i) + ".dng", frame);
  }
  // First in walk order, copied while the frames after it are worked on. Sparse: its zeros cost
  // the input's disk nothing.
  const std::string clip = in + "/A001_C001.wav";
  const int fd = ::open(clip.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{320} << 20), 0);
  ASSERT_EQ(::pwrite(fd, "RIFF", 4, 0), 4);
  ::close(fd);
  for (const uint32_t workers : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const std::string out = root.file("out" + std::to_string(workers));
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    int status = 0;
    uint64_t peak = 0;
    ASSERT_TRUE(runMeasured({"compress", in, out, "--quiet", "--workers", std::to_string(workers)},
                            status, peak));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const uint64_t n = pipelineSizesForWorkers(workers).poolSize;
    const uint64_t bound = n * (largest + 1048576) + (uint64_t{64} << 20);
    ASSERT_LT(bound, uint64_t{320} << 20);  // the clip held whole would break it
    EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB, bound " << (bound >> 20)
                           << " MiB for " << n << " buffers";
    struct stat copied {};
    EXPECT_EQ(::stat((out + "/A001_C001.wav").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, off_t{320} << 20);
  }
}

}  // namespace
}  // namespace tamzel::testing
