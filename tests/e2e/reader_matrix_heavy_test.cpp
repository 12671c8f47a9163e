// darktable's column of the reader matrix (reader_matrix.h): darktable-cli renders every
// widest-compatibility output and its input through the same pipeline into PFM files, and the
// pixels must be the same (for an input without a Compression tag, which darktable does not
// read, those of its twin with the tag); one default-mode output shows the refusal the table
// expects. One run of darktable-cli over a folder renders all frames, so its start-up is paid
// once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/reader_matrix.h"

namespace tamzel::testing::readers {
namespace {

// A PFM file: its header line up to the pixels, its size and the pixels (three floats each).
struct Pfm {
  bool ok = false;
  std::string header;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pixels;
};

Pfm readPfm(const std::string& path) {
  Pfm p;
  const std::vector<uint8_t> bytes = readFile(path);
  // "PF\n<width> <height>\n<scale>\n" then the floats.
  std::size_t at = 0;
  for (int line = 0; line < 3; ++line) {
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    if (at == bytes.size()) return p;
    ++at;
  }
  p.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  p.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  unsigned width = 0, height = 0;
  p.ok = p.header.rfind("PF\n", 0) == 0 &&
         std::sscanf(p.header.c_str() + 3, "%u %u", &width, &height) == 2 &&
         p.pixels.size() == std::size_t{width} * height * 12;
  p.width = width;
  p.height = height;
  return p;
}

// darktable 4.2 renders a few pixels of columns 5 to 7 of the real sensor's frame differently
// from run to run, even for one and the same file (measured over repeated runs: never another
// column); those columns of that frame are left out of the comparison, and only those.
uint32_t unstableLeftColumns(const Frame& f) {
  return f.realSample ? 8 : 0;
}

// True when both images have the same size and the same pixels, columns below `skip` aside.
bool samePixels(const Pfm& a, const Pfm& b, uint32_t skip) {
  if (a.header != b.header || a.pixels.size() != b.pixels.size()) return false;
  if (skip == 0) return a.pixels == b.pixels;
  const std::size_t row = std::size_t{a.width} * 12;
  const std::size_t from = std::size_t{skip} * 12;
  for (uint32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.pixels.data() + y * row + from, b.pixels.data() + y * row + from,
                    row - from) != 0) {
      return false;
    }
  }
  return true;
}

// rawspeed (darktable 4.2) finds no image data in a raw IFD without a Compression tag, so such
// a frame's input does not render. Its output is compared with the rendering of its twin: the
// same samples and tags in a file that has the tag, made for this alone.
Frame taggedTwin(const Frame& f) {
  Frame twin = f;
  twin.compressionTag = true;
  twin.name += "_tagged";
  return twin;
}

// The input whose rendering a frame's output must match.
std::string referenceName(const Frame& f) {
  return f.compressionTag ? f.name : taggedTwin(f).name;
}

// The frames darktable is asked to read: every widest-compatibility frame of at least
// 256 x 256 (smaller ones render differently run to run) and one default-mode frame.
std::vector<Frame> darktableFrames() {
  std::vector<Frame> frames;
  for (const Frame& f : matrixFrames()) {
    const bool renderable = f.width >= 256 && f.height >= 256;
    if (renderable && (f.widest || f.name == "12bit_II_SubIfd_default")) frames.push_back(f);
  }
  return frames;
}

TEST(ReaderMatrixDarktable, RendersEveryWidestOutputLikeItsInput) {
  TAMZEL_REQUIRE(haveProgram("darktable-cli"), "darktable-cli not installed");
  TAMZEL_REQUIRE(!readFile(realSamplePath()).empty(), "no sample at " + realSamplePath());

  TempDir files;
  TempDir rendered;
  TempDir home;
  const std::vector<Frame> frames = darktableFrames();
  ASSERT_GE(frames.size(), 22u);
  for (const Frame& f : frames) {
    const MadeFrame made = makeFrame(f, files);
    ASSERT_TRUE(made.error.empty()) << f.name << ": " << made.error;
    if (!f.compressionTag) {
      const MadeFrame twin = makeFrame(taggedTwin(f), files);
      ASSERT_TRUE(twin.error.empty()) << f.name << " (tagged twin): " << twin.error;
    }
  }

  // A fresh home and configuration, an in-memory library, no OpenCL: the same pipeline for
  // every file, and nothing of the machine's own darktable set-up. One thread: on a loaded
  // machine darktable's threads rendered a 1004-wide frame differently from one run to the next.
  const ProcessResult run =
      runProcess({"env", "HOME=" + home.path(), "OMP_NUM_THREADS=1", "darktable-cli", files.path(),
                  rendered.path() + "/$(FILE_NAME)", "--out-ext", "pfm", "--core", "-t", "1",
                  "--disable-opencl", "--configdir", home.file("config"), "--library",
                  ":memory:", "--conf", "write_sidecar_files=never"});
  ASSERT_TRUE(run.started);

  std::printf("\ndarktable (%s): rendered like the input\n", "darktable-cli, PFM");
  int faults = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    const Pfm input = readPfm(rendered.file(referenceName(f) + "_in.pfm"));
    const Pfm output = readPfm(rendered.file(f.name + "_out.pfm"));
    std::string cell;
    if (!input.ok) {
      cell = "FAULT: the input was not rendered";
    } else if (output.ok && samePixels(input, output, unstableLeftColumns(f))) {
      cell = unstableLeftColumns(f) != 0 ? "reads (columns 0-7 left out)"
             : f.compressionTag          ? "reads"
                                         : "reads (like the input with the tag)";
    } else if (expectedRefusal(Reader::Darktable, f) != nullptr && !output.ok) {
      cell = "refuses (expected)";
    } else {
      cell = output.ok ? "FAULT: pixels differ from the input's" : "FAULT: refused";
    }
    if (cell.rfind("FAULT", 0) == 0) {
      ++faults;
      ADD_FAILURE() << f.name << ": " << cell;
    }
    std::printf("%-30s | %s\n", f.name.c_str(), cell.c_str());
  }
  if (faults != 0) std::printf("darktable-cli said:\n%s\n%s\n", run.out.c_str(), run.err.c_str());
}

}  // namespace
}  // namespace tamzel::testing::readers
