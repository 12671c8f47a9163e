// Where a job's error log goes when its usual place lies inside one of the job's own folders.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

// Returns the first non-empty entry of `folders` that holds the file's folder, as
// platform::folderWithin judges it, or nullptr when none does; the pointer points into `folders`,
// so it is valid only while that vector lives unchanged.
const std::string* folderHolding(const std::string& file, const std::vector<std::string>& folders) {
  const std::string folder = platform::folderOf(file);
  for (const std::string& root : folders) {
    if (!root.empty() && platform::folderWithin(folder.c_str(), root.c_str())) return &root;
  }
  return nullptr;
}

}  // namespace

std::string temporaryErrorLogPath() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to "/tmp". Trailing slashes are trimmed but a lone "/" is
  // kept, so "/var/tmp//" gives "/var/tmp/TamzelError-<uid>.log" and "/" gives
  // "//TamzelError-<uid>.log".
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/TamzelError-" + std::to_string(::getuid()) + ".log";
}

ErrorLogPlace errorLogOutside(const std::string& usual, const std::vector<std::string>& folders) {
  ErrorLogPlace place;
  const std::string* holder = folderHolding(usual, folders);
  if (holder == nullptr) {
    place.path = usual;
    return place;
  }
  place.moved = true;
  place.holder = *holder;
  const std::string temporary = temporaryErrorLogPath();
  // When the temporary path also lies inside one of the job's folders, `path` is left as
  // ErrorLogPlace starts it, while `moved` and `holder` are still set.
  if (folderHolding(temporary, folders) == nullptr) place.path = temporary;
  return place;
}

}  // namespace tamzel
