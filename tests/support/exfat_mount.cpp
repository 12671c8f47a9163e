/*
 * Builds an exFAT image for the tests and mounts it by running external programs in a fixed order.
 * truncate makes the image file, mkfs.exfat formats it, losetup attaches it to a loop device when
 * running as root, and mount.exfat-fuse mounts it. Each step's failure comes back as text naming
 * what is missing, and an empty string means mounted. The destructor unmounts and then detaches
 * the loop device, using the paths the mount stored.
 */
#include "support/exfat_mount.h"

#include <unistd.h>

#include <filesystem>

namespace tamzel::testing {

namespace {

// Drops trailing line ends, so the device name losetup prints can be used as a path and its error
// text reads inside a message.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string ExfatMount::mount(const std::string& folder, const std::string& size) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened";
  for (const char* program : {"truncate", "mkfs.exfat", "mount.exfat-fuse", "umount"}) {
    if (!haveProgram(program)) return std::string(program) + " (exfat-fuse, exfatprogs)";
  }
  image_ = folder + "/exfat.img";
  point_ = folder + "/exfat";
  std::filesystem::create_directories(point_);
  ProcessResult r = runProcess({"truncate", "-s", size, image_});
  if (r.exitStatus != 0) return "truncate: " + r.err;
  r = runProcess({"mkfs.exfat", image_});
  if (r.exitStatus != 0) return "mkfs.exfat: " + r.out + r.err;
  std::string device = image_;
  // Only root gets a loop device; any other user hands exfat-fuse the image file itself.
  if (::geteuid() == 0) {
    if (!haveProgram("losetup")) return "losetup (util-linux)";
    r = runProcess({"losetup", "--find", "--show", image_});
    if (r.exitStatus != 0) return "losetup: no loop device (" + trimmed(r.err) + ")";
    loop_ = trimmed(r.out);
    device = loop_;
  }
  r = runProcess({"mount.exfat-fuse", device, point_});
  if (r.exitStatus != 0) return "mount.exfat-fuse: " + r.out + r.err;
  mounted_ = true;
  return "";
}

ExfatMount::~ExfatMount() {
  if (mounted_) {
    ProcessResult r = runProcess({"umount", point_});
    // When umount refuses a FUSE mount, fusermount -u is tried in its place.
    if (r.exitStatus != 0) runProcess({"fusermount", "-u", point_});
  }
  if (!loop_.empty()) runProcess({"losetup", "-d", loop_});
}

SharedExfat::SharedExfat() {
  missing = exfat.mount(folder.path(), "64M");
}

SharedExfat& sharedExfat() {
  static SharedExfat shared;
  return shared;
}

}  // namespace tamzel::testing
