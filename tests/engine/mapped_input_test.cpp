// Input files mapped instead of copied: the bytes are the file's, and a file cut short while it
// is mapped reads as zeros and is marked failed instead of ending the program; a bus error
// anywhere else still ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/decoders.h"
#include "support/dng_writer.h"

namespace tamzel::testing {
namespace {

std::vector<uint8_t> patterned(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(MappedInput, GivesTheFilesBytes) {
  TempDir dir;
  const std::size_t pageBytes = platform::pageSize();
  for (const std::size_t size : {std::size_t{1}, pageBytes - 1, pageBytes, 3 * pageBytes + 5}) {
    SCOPED_TRACE(size);
    const std::string path = dir.file(std::to_string(size) + ".bin");
    const std::vector<uint8_t> bytes = patterned(size);
    writeFile(path, bytes);
    OpenFile file{::open(path.c_str(), O_RDONLY)};
    platform::MappedInput input;
    ASSERT_TRUE(platform::mapInputFile(file.fd, size, input));
    ASSERT_EQ(input.size, size);
    EXPECT_EQ(std::memcmp(input.data, bytes.data(), size), 0);
    EXPECT_FALSE(platform::mappedInputFailed(input));
    EXPECT_EQ(platform::fileEndsAt(file.fd, size), platform::ExactRead::Whole);
    EXPECT_EQ(platform::fileEndsAt(file.fd, size - 1), platform::ExactRead::Longer);
    platform::unmapInputFile(input);
    EXPECT_EQ(input.data, nullptr);
  }
}

TEST(MappedInput, AnEmptyFileIsReadInstead) {
  TempDir dir;
  const std::string path = dir.file("empty");
  writeFile(path, {});
  OpenFile file{::open(path.c_str(), O_RDONLY)};
  platform::MappedInput input;
  EXPECT_FALSE(platform::mapInputFile(file.fd, 0, input));
  EXPECT_EQ(input.data, nullptr);
}

TEST(MappedInput, AFileShorterThanItsSizeIsNotMapped) {
  TempDir dir;
  const std::size_t size = 4 * platform::pageSize();
  const std::string path = dir.file("short");
  writeFile(path, patterned(size / 2));
  OpenFile file{::open(path.c_str(), O_RDONLY)};
  platform::MappedInput input;
  EXPECT_FALSE(platform::mapInputFile(file.fd, size, input));
  EXPECT_EQ(input.data, nullptr);
}

// Another program truncates the file while it is mapped (here: this one, through a second
// descriptor); the pages past the new end read as zeros, the mapping is marked failed, and the
// program goes on. The pages before the end keep their bytes.
TEST(MappedInput, AFileCutShortWhileMappedReadsAsZerosAndIsMarkedFailed) {
  TempDir dir;
  const std::size_t pageBytes = platform::pageSize();
  const std::size_t size = 8 * pageBytes;
  const std::string path = dir.file("cut");
  const std::vector<uint8_t> bytes = patterned(size);
  writeFile(path, bytes);
  OpenFile file{::open(path.c_str(), O_RDONLY)};
  platform::MappedInput input;
  ASSERT_TRUE(platform::mapInputFile(file.fd, size, input));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(2 * pageBytes)), 0);
  // Read from another thread, as a worker does.
  uint64_t sum = 0;
  std::thread reader([&] {
    for (std::size_t i = 0; i < size; ++i) sum += input.data[i];
  });
  reader.join();
  uint64_t kept = 0;
  for (std::size_t i = 0; i < 2 * pageBytes; ++i) kept += bytes[i];
  EXPECT_EQ(sum, kept);
  EXPECT_TRUE(platform::mappedInputFailed(input));
  platform::unmapInputFile(input);

  // The next mapping starts clean.
  OpenFile again{::open(path.c_str(), O_RDONLY)};
  ASSERT_TRUE(platform::mapInputFile(again.fd, 2 * pageBytes, input));
  EXPECT_FALSE(platform::mappedInputFailed(input));
  EXPECT_EQ(std::memcmp(input.data, bytes.data(), 2 * pageBytes), 0);
  platform::unmapInputFile(input);
}

// Killed by the signal, or ended by a sanitizer's runtime reporting it (with an exit code, or by
// aborting); the codes 3 to 6 are the child's own (it could not set up, or it read on after the
// fault).
bool endedByTheBusError(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
         (WEXITSTATUS(status) < 3 || WEXITSTATUS(status) > 6);
}

// A bus error outside every input mapping is not hidden: the program ends with it.
TEST(MappedInputDeathTest, ABusErrorElsewhereStillEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::size_t pageBytes = platform::pageSize();
  const std::string path = dir.file("other");
  writeFile(path, patterned(4 * pageBytes));
  const std::string guarded = dir.file("guarded");
  writeFile(guarded, patterned(pageBytes));
  EXPECT_EXIT(
      {
        OpenFile g{::open(guarded.c_str(), O_RDONLY)};
        platform::MappedInput input;  // installs the handler
        if (!platform::mapInputFile(g.fd, pageBytes, input)) _exit(3);
        const int fd = ::open(path.c_str(), O_RDWR);
        void* at = ::mmap(nullptr, 4 * pageBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED || ::ftruncate(fd, 0) != 0) _exit(4);
        volatile const uint8_t* p = static_cast<const uint8_t*>(at);
        const uint8_t byte = p[2 * pageBytes];
        _exit(byte == 0 ? 5 : 6);
      },
      endedByTheBusError, "");
}

}  // namespace
}  // namespace tamzel::testing
