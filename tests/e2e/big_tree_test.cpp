// tamzel-cli's jobs over trees that are large in the ways users' trees are: deep folder trees
// run under a small limit of open descriptors, and long ASC MHL histories.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integrity/ascmhl.h"
#include "integrity/media_hash.h"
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
TEST(BigTrees, HeavyDeepTreeUnderASmallDescriptorLimitIsWalkedWhole) {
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

// A folder of `files` small files and an ASC MHL history of `generations` generations, each
// recording every file (as successive jobs over one output record it); the history's size on
// disk in bytes.
uint64_t writeLongHistory(const std::string& root, int files, int generations) {
  ::mkdir(root.c_str(), 0777);
  MhlManifest manifest;
  manifest.creatorInfo.creationDate = mhlTimeUtc(1800000000);
  manifest.creatorInfo.hostName = "host";
  manifest.creatorInfo.toolVersion = "1";
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(i);
    const std::string content = name;
    name.append(".txt");
    writeFile(root + "/" + name, std::vector<uint8_t>(content.begin(), content.end()));
    MhlFileHash file;
    file.path = name;
    file.size = content.size();
    file.hashes.push_back(
        {HashFormat::Xxh64, hashBytes(HashFormat::Xxh64, content.data(), content.size()),
         i == 0 ? HashAction::Original : HashAction::Verified, mhlTimeUtc(1800000000)});
    manifest.files.push_back(std::move(file));
  }
  const std::string text = buildMhl(manifest);
  const std::string folder = root + "/ascmhl";
  ::mkdir(folder.c_str(), 0777);
  MhlChain chain;
  for (int g = 1; g <= generations; ++g) {
    const std::string name =
        mhlGenerationFileName(static_cast<uint32_t>(g), "history", 1800000000 + g);
    writeFile(folder + "/" + name, std::vector<uint8_t>(text.begin(), text.end()));
    chain.generations.push_back(
        {static_cast<uint32_t>(g), name, hashBytes(HashFormat::C4, text.data(), text.size())});
  }
  const std::string chainText = buildMhlChain(chain);
  writeFile(folder + "/ascmhl_chain.xml", std::vector<uint8_t>(chainText.begin(), chainText.end()));
  return text.size() * static_cast<uint64_t>(generations);
}

// Every job over an output with an ASC MHL history reads all its generations, each recording
// every file: what it keeps of them must be the newest record of each file, not every
// generation's, or a history grown over many jobs takes memory without bound.
TEST(BigTrees, HeavyMemoryOfAJobDoesNotGrowWithTheGenerationsOfItsHistory) {
  TempDir dir;
  const std::string root = realPath(dir.path());
  const int files = 1500;
  const std::string shortHistory = root + "/short", longHistory = root + "/long";
  writeLongHistory(shortHistory, files, 2);
  const uint64_t longBytes = writeLongHistory(longHistory, files, 40);
  struct Job {
    const char* what;
    std::vector<std::string> args;  // the folder is added
  };
  const std::vector<Job> jobs = {
      {"verify", {"verify"}},
      {"compress, the input checked against its history", {"compress", "--mhl"}},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.what);
    uint64_t peak[2] = {};
    const std::string* folders[2] = {&shortHistory, &longHistory};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = job.args;
      args.insert(args.begin() + 1, *folders[i]);
      if (args[0] == "compress") args.insert(args.begin() + 2, *folders[i] + "-out");
      args.push_back("--no-report");
      args.push_back("--log");
      args.push_back(root + "/errors.log");
      int status = -1;
      ASSERT_TRUE(runMeasured(args, status, peak[i]));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << status << ": " << readText(root + "/errors.log").substr(0, 2000);
    }
    // 38 more generations of 1500 records each: about 9 MB of text, several times that parsed.
    EXPECT_LT(peak[1], peak[0] + longBytes / 4)
        << "peak " << peak[0] / 1024 << " KiB with 2 generations, " << peak[1] / 1024
        << " KiB with 40 (" << longBytes / 1024 << " KiB of history)";
  }
}

}  // namespace
}  // namespace tamzel::testing
