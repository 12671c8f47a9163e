// An exFAT file system for the tests: an image file made with mkfs.exfat and mounted through
// FUSE (exfat-fuse; the test machines have no exFAT kernel module), as the drives DITs carry
// footage on. It folds letter case, keeps no hard links, no permission bits and no symbolic
// links, and keeps file times to the second.
#pragma once

#include <string>

#include "support/decoders.h"

namespace tamzel::testing {

// An exFAT image mounted for the life of the object. As root, exfat-fuse insists on a block
// device: the image is attached to a loop device first.
class ExfatMount {
 public:
  ExfatMount() = default;
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;
  ~ExfatMount();

  // Makes an image of `size` (as truncate takes it) in `folder` and mounts it at folder/exfat.
  // Empty when mounted; otherwise what is missing (a program, /dev/fuse, a loop device).
  std::string mount(const std::string& folder, const std::string& size = "32M");
  const std::string& point() const { return point_; }

 private:
  std::string image_, point_, loop_;
  bool mounted_ = false;
};

// One exFAT image for all the tests of a test program (each test program runs its own),
// unmounted when the program ends.
struct SharedExfat {
  TempDir folder;
  ExfatMount exfat;
  std::string missing;  // empty when mounted
  SharedExfat();
};
SharedExfat& sharedExfat();

// In a test: fails (CI=true) or skips the test when no exFAT image could be mounted.
#define TAMZEL_REQUIRE_EXFAT()                          \
  TAMZEL_REQUIRE(                                       \
      ::tamzel::testing::sharedExfat().missing.empty(), \
      "an exFAT image mounted through FUSE: " + ::tamzel::testing::sharedExfat().missing)

}  // namespace tamzel::testing
