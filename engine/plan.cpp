// Job plans: the scan of the input tree, the balanced assignment of folders to shards, and the
// plan's text.
#include "engine/plan.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <utility>

#include "engine/engine.h"
#include "integrity/checksum_list.h"
#include "platform/platform.h"

namespace tamzel {

// Sixteen lowercase hex digits, zero-padded: 255 gives "00000000000000ff". That is the only shape
// parsePlan accepts for a tree line.
std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Makes a value fit on one plan line: each backslash is doubled, and newline, CR and tab become
// \n, \r and \t. A path holding a newline then cannot split its line, and unescapeLine gives the
// exact text back.
std::string escapeLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The inverse of escapeLine. A lone backslash at the end, or any escape other than \\, \n, \r and
// \t (say "\x"), returns false, which parsePlan reports as a damaged line.
bool unescapeLine(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;
    }
  }
  return true;
}

namespace {

// The state of one scan, carried through the recursion. `digest` takes every folder and file in
// visit order, and `error` keeps only the first folder that could not be opened.
struct Scan {
  const JobSettings& settings;
  XXH3_state_t* digest;
  std::vector<PlanFolder> folders;
  std::string error;
};

// Each text is fed with its NUL as a separator, so "ab" then "c" digests unlike "a" then "bc".
void digestText(XXH3_state_t* digest, const std::string& text) {
  XXH3_64bits_update(digest, text.data(), text.size() + 1);  // with its NUL: names cannot hold one
}

// Feeds the value as eight bytes, least significant first, whatever the host's byte order.
void digestNumber(XXH3_state_t* digest, int64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  XXH3_64bits_update(digest, bytes, sizeof bytes);
}

// The walker's rules for what it takes up (engine/folder_walker.cpp).
bool isOwnEntry(const char* name) {
  return strcasecmp(name, kChecksumListName) == 0 || isOwnFileName(name);
}

// The job's own entries and .DS_Store are never counted. Other files count only with CopyAll, and
// otherwise only names isDngName accepts.
bool takesUpFile(const JobSettings& settings, const char* name) {
  if (isOwnEntry(name) || strcasecmp(name, ".DS_Store") == 0) return false;
  return settings.CopyAll || isDngName(name);
}

// Sorts the entries by name, so the digest and the folder order do not depend on readdir's order.
// It records the folder before recursing, so each parent precedes its children in `folders`, and
// the input folder (path "") comes first.
void scanFolder(Scan& scan, const std::string& folder, const std::string& relative) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  DIR* directory = ::opendir(folder.c_str());
  // An unreadable folder gets no PlanFolder, its subtree is left out, and the scan goes on.
  if (directory == nullptr) {
    if (scan.error.empty()) scan.error = folder + ": " + std::strerror(errno);
    return;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
  }
  ::closedir(directory);
  std::sort(entries.begin(), entries.end());

  // The 'D' and 'F' tags keep a folder and a file of the same relative path apart in the digest.
  const std::size_t at = scan.folders.size();
  scan.folders.push_back({relative, 0, 0, 0});
  digestText(scan.digest, "D" + relative);
  std::vector<std::string> subfolders;
  for (const auto& [name, type] : entries) {
    const std::string path = folder + name;
    const platform::EntryKind kind = platform::classifyEntry(path.c_str(), type);
    if (kind == platform::EntryKind::Folder) {
      // Subfolders are only collected here; they are scanned after every file of this folder has
      // been counted.
      if (scan.settings.Recurse && !isOwnEntry(name.c_str())) subfolders.push_back(name);
      continue;
    }
    if (kind != platform::EntryKind::File || !takesUpFile(scan.settings, name.c_str())) continue;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) continue;  // gone: the job will not see it either
    // A file's relative path, size and modification time (seconds and nanoseconds) go into the
    // digest. A change to any of them gives the tree another digest.
    const std::string child = relative.empty() ? name : relative + "/" + name;
    digestText(scan.digest, "F" + child);
    digestNumber(scan.digest, static_cast<int64_t>(info.st_size));
    digestNumber(scan.digest, static_cast<int64_t>(info.st_mtim.tv_sec));
    digestNumber(scan.digest, static_cast<int64_t>(info.st_mtim.tv_nsec));
    scan.folders[at].bytes += static_cast<uint64_t>(info.st_size);
    scan.folders[at].files += 1;
  }
  for (const std::string& name : subfolders) {
    scanFolder(scan, folder + name + "/", relative.empty() ? name : relative + "/" + name);
  }
}

// "a/b/c" gives "a/b"; "a" gives "", the input folder.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// The digest is finished even when `error` is set, in which case `folders` lacks the unreadable
// subtrees. The only early return is a failed allocation of the digest state.
PlanTree scanPlanTree(const std::string& input, const JobSettings& settings) {
  Scan scan{settings, XXH3_createState(), {}, {}};
  PlanTree tree;
  if (scan.digest == nullptr) {
    tree.error = "out of memory";
    return tree;
  }
  XXH3_64bits_reset(scan.digest);
  scanFolder(scan, input, "");
  tree.digest = hex64(XXH3_64bits_digest(scan.digest));
  XXH3_freeState(scan.digest);
  tree.folders = std::move(scan.folders);
  tree.error = std::move(scan.error);
  return tree;
}

// Greedy, largest first. Folders are ordered by bytes, descending; the stable sort keeps scan
// order among equal sizes. Each folder goes to the least-loaded shard. With sizes 5, 4, 3, 3 and
// two shards: 5→0, 4→1, 3→1 (4<5), 3→0 (5<7), giving loads 8 and 7. Zero shards is taken as one.
void assignShards(std::vector<PlanFolder>& folders, uint32_t shards) {
  if (shards == 0) shards = 1;
  std::vector<std::size_t> order(folders.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return folders[a].bytes > folders[b].bytes;
  });
  std::vector<uint64_t> load(shards, 0);
  std::vector<uint32_t> count(shards, 0);
  for (std::size_t index : order) {
    uint32_t best = 0;
    for (uint32_t s = 1; s < shards; ++s) {
      // Fewest bytes first; among equals the shard with fewer folders, so that empty folders
      // spread too.
      if (load[s] < load[best] || (load[s] == load[best] && count[s] < count[best])) best = s;
    }
    folders[index].shard = best;
    load[best] += folders[index].bytes;
    count[best] += 1;
  }
}

// A folder whose shard number is not below `shards` adds to no load instead of indexing past the
// end.
std::vector<uint64_t> shardLoads(const std::vector<PlanFolder>& folders, uint32_t shards) {
  std::vector<uint64_t> load(shards, 0);
  for (const PlanFolder& folder : folders) {
    if (folder.shard < shards) load[folder.shard] += folder.bytes;
  }
  return load;
}

// "end" comes last, so parsePlan can tell a plan cut short. The input folder's empty path is
// written ".", because an empty path would be rejected.
std::string formatPlan(const Plan& plan) {
  std::ostringstream text;
  text << kPlanHeader << "\n";
  text << "input " << escapeLine(plan.input) << "\n";
  text << "output " << escapeLine(plan.output) << "\n";
  for (const std::string& option : plan.options) text << "option " << escapeLine(option) << "\n";
  text << "shards " << plan.shards << "\n";
  text << "tree " << plan.digest << "\n";
  for (const PlanFolder& folder : plan.folders) {
    text << "folder " << folder.shard << " " << folder.bytes << " " << folder.files << " "
         << (folder.path.empty() ? "." : escapeLine(folder.path)) << "\n";
  }
  text << "end\n";
  return text.str();
}

namespace {

// Digits only, at most 20 of them, the length of UINT64_MAX. A sign is rejected by the character
// check, and a 20-digit value above UINT64_MAX fails through strtoull's ERANGE.
bool parseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

bool parsePlan(const std::string& text, Plan& plan, std::string& error) {
  plan = Plan{};
  std::istringstream lines(text);
  std::string line;
  std::size_t number = 0;
  bool ended = false;
  bool haveShards = false;
  std::set<std::string> paths;
  auto bad = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  if (!std::getline(lines, line) || line != kPlanHeader) {
    error = "not a Tamzel plan (the first line is not \"" + std::string(kPlanHeader) + "\")";
    return false;
  }
  number = 1;
  while (std::getline(lines, line)) {
    ++number;
    if (ended) return bad("text after \"end\"");
    // The key runs up to the first space; a line without one has an empty `rest`.
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::string value;
    // A line of one value given twice: a plan formatPlan did not write (a second shards line
    // would leave folders in shards the job does not have).
    if ((key == "input" && !plan.input.empty()) || (key == "output" && !plan.output.empty()) ||
        (key == "shards" && haveShards) || (key == "tree" && !plan.digest.empty())) {
      return bad(key + " given twice");
    }
    if (key == "end") {
      ended = true;
    } else if (key == "input" || key == "output" || key == "option") {
      if (!unescapeLine(rest, value) || value.empty()) return bad("a damaged " + key);
      if (key == "option") {
        plan.options.push_back(value);
      } else {
        // Both paths must be folders given as "/…/", for example "/media/card/".
        if (value.front() != '/' || value.back() != '/') return bad(key + " is not a folder path");
        (key == "input" ? plan.input : plan.output) = value;
      }
    } else if (key == "shards") {
      uint64_t shards = 0;
      if (!parseNumber(rest, shards) || shards == 0 || shards > 100000)
        return bad("shards must be a number from 1 to 100000");
      plan.shards = static_cast<uint32_t>(shards);
      haveShards = true;
    } else if (key == "tree") {
      if (rest.size() != 16 || rest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad("the tree digest is not 16 hex digits");
      plan.digest = rest;
    } else if (key == "folder") {
      std::istringstream fields(rest);
      std::string shard, bytes, files;
      // Shard, bytes and files are the first three fields, separated by spaces. The file count
      // must fit 32 bits, and the shard is below plan.shards (at most 100000), so both casts keep
      // their value.
      fields >> shard >> bytes >> files;
      uint64_t s = 0, b = 0, f = 0;
      if (!parseNumber(shard, s) || !parseNumber(bytes, b) || !parseNumber(files, f) ||
          f > UINT32_MAX)
        return bad("a damaged folder line");
      std::string path;
      // The rest of the line still begins with the single space after the file count. Dropping
      // only that space keeps a name that itself starts with spaces.
      std::getline(fields, path);
      if (path.empty() || path.front() != ' ' || !unescapeLine(path.substr(1), value))
        return bad("a folder line without a path");
      // "." stands for the input folder's empty path, as formatPlan writes it.
      if (value == ".") value.clear();
      // Folder lines must come after the shards line, since the check needs the shard count.
      if (!haveShards || s >= plan.shards) return bad("a folder in a shard the plan does not have");
      // Two shards would process it, on two machines at once.
      if (!paths.insert(value).second) return bad("a folder given twice");
      plan.folders.push_back({value, b, static_cast<uint32_t>(f), static_cast<uint32_t>(s)});
    } else {
      return bad("unknown line \"" + key + "\"");
    }
  }
  if (!ended) {
    error = "the plan ends early (no \"end\" line): it was not written whole";
    return false;
  }
  // The first folder must be the input folder, which formatPlan always writes first.
  if (plan.input.empty() || plan.output.empty() || plan.digest.empty() || !haveShards ||
      plan.folders.empty() || !plan.folders.front().path.empty()) {
    error = "the plan lacks its input, output, shards, tree or folders";
    return false;
  }
  return true;
}

// A hash of the exact text, so any change of a byte, even to the order of options, gives another
// identity.
std::string planIdentity(const std::string& planText) {
  return hex64(XXH3_64bits(planText.data(), planText.size()));
}

// Marks each folder that has a descendant folder in another shard. Example: "a" in shard 0 and
// "a/b" in shard 1 marks "a". Each folder's ancestors are walked up to the input folder; an
// ancestor absent from the plan is passed over.
std::vector<bool> spanningFolders(const Plan& plan) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < plan.folders.size(); ++i) index[plan.folders[i].path] = i;
  std::vector<bool> spanning(plan.folders.size(), false);
  for (const PlanFolder& folder : plan.folders) {
    std::string path = folder.path;
    // The loop stops once the input folder "" has been looked at.
    while (!path.empty()) {
      path = parentOf(path);
      auto found = index.find(path);
      if (found == index.end()) continue;
      if (plan.folders[found->second].shard != folder.shard) spanning[found->second] = true;
    }
  }
  return spanning;
}

}  // namespace tamzel
