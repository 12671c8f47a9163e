// tamzel-cli's jobs over trees that are large in the ways users' trees are: deep folder trees
// run under a small limit of open descriptors, and long ASC MHL histories.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/dng_writer.h"
#include "support/e2e_helpers.h"

namespace tamzel::testing {
namespace {

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A tree `depth` folders deep ("d/d/d/..."), a small frame in every folder.
std::vector<std::string> writeDeepTree(const std::string& root, int depth) {
  FixtureOptions options;
  options.width = 32;
  options.height = 8;
  options.bitsPerSample = 12;
  const std::vector<uint8_t> frame =
      writeFixtureDng(options, makeSamples(32, 8, 12, SamplePattern::Realistic, 5));
  std::vector<std::string> files;
  std::string folder = root;
  std::string relative;
  ::mkdir(folder.c_str(), 0777);
  for (int level = 0; level < depth; ++level) {
    folder += "/d";
    relative += "d/";
    ::mkdir(folder.c_str(), 0777);
    writeFile(folder + "/f.dng", frame);
    files.push_back(relative + "f.dng");
  }
  return files;
}

// tamzel-cli run with at most `descriptors` open files.
ProcessResult runCliLimited(int descriptors, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "sh", "-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"", cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each folder a walk is in may be held open while the walk is below it: a tree deeper than
// the descriptors the process may open must still be walked whole, by every job.
TEST(BigTrees, DeepTreeUnderASmallDescriptorLimitIsWalkedWhole) {
  TempDir dir;
  const std::string root = realPath(dir.path());
  const std::string in = root + "/in", out = root + "/out", back = root + "/back";
  const std::string log = root + "/errors.log";
  const std::vector<std::string> files = writeDeepTree(in, 70);
  struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string tree;  // every file of the deep tree is expected there afterwards
  };
  const std::vector<Step> steps = {
      {"compress", {"compress", in, out, "--checksums", "--mhl", "--verify", "--log", log}, out},
      {"compress again, skipping",
       {"compress", in, out, "--checksums", "--mhl", "--log", log},
       out},
      {"verify", {"verify", out, "--log", log}, out},
      {"restore", {"restore", out, back, "--checksums", "--log", log}, back},
      {"compress in place",
       {"compress", back, back, "--in-place", "--overwrite", "--checksums", "--log", log},
       back},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const ProcessResult r = runCliLimited(64, step.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, "Done!")) << r.out.substr(0, 2000);
    EXPECT_FALSE(contains(r.out + r.err, "Too many open files"));
    for (const std::string& file : files) {
      ASSERT_TRUE(isFile(step.tree + "/" + file)) << file;
    }
  }
}

}  // namespace
}  // namespace tamzel::testing
