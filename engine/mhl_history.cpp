// ASC MHL histories on disk: reading the chain and its generations, appending a generation
// complete or absent, hashing a tree into records and checking them against the history.

#include "engine/mhl_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "engine/pipeline.h"
#include "integrity/checksum_list.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

// One read buffer of 1 MiB, used for every file that hashMhlTree hashes.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// An empty folder gives the name alone, and a folder that already ends in '/' gets no second
// slash: ("a/", "b") and ("a", "b") both give "a/b".
std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// An error of 0 is reported as EIO, so a failure never prints the text for "no error".
std::string errorText(int error) {
  return std::strerror(error != 0 ? error : EIO);
}

// The whole file, or false with errno set (EFBIG when it is larger than `limit`).
bool readWholeFile(const std::string& path, uint64_t limit, std::string& bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device; such a path is then turned away by
  // the type check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  platform::FileStatus status;
  if (!platform::statOpenFile(fd, status) || status.kind != platform::PathKind::RegularFile) {
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    // A failed stat keeps its own errno (EINVAL if it left none); a successful stat of anything
    // that is not a regular file reports EINVAL.
    errno = status.kind == platform::PathKind::RegularFile ? error : EINVAL;
    return false;
  }
  // The size is checked once before reading and again after each chunk, because the file can grow
  // while it is read; both cases report EFBIG.
  if (status.size > limit) {
    ::close(fd);
    errno = EFBIG;
    return false;
  }
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(status.size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      ::close(fd);
      errno = EFBIG;
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Writes `bytes` as `target`, complete or absent. `renamed` tells whether the file reached its
// name (then only the folder sync failed).
bool writeComplete(const std::string& target, const std::string& bytes, const MhlTime& time,
                   int& error, bool& renamed) {
  // Writes through TemporaryOutput: begin, append, complete with the mode and modification time,
  // then publish under the target name. The && chain stops at the first failing step. errno is
  // cleared first, so a failing step that sets no errno is reported as EIO.
  TemporaryOutput out;
  OutputMeta meta;
  // As the lists and the report: what a new file gets under the umask.
  meta.mode = platform::newFileMode();
  meta.modified.seconds = time.seconds;
  errno = 0;
  renamed = false;
  bool ok = beginOutput(target.c_str(), out) && appendOutput(out, bytes.data(), bytes.size()) &&
            completeOutput(out, &meta);
  if (ok) {
    ok = publishOutput(out, target.c_str());
    // An emptied out.path after publishing is taken to mean that the file reached its name,
    // whether or not publishOutput succeeded.
    renamed = out.path[0] == '\0';
  }
  if (!ok) {
    error = errno != 0 ? errno : EIO;
    discardOutput(out);
  }
  return ok;
}

// The last component of the resolved path, or of `root` as given when realpath fails, with
// trailing slashes trimmed first. For example, "/media/card/" gives "card", and "/" leaves an
// empty component, which becomes "root".
std::string rootName(const std::string& root) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(root.c_str(), resolved) != nullptr ? resolved : root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "root" : name;
}

// Only hashes whose action is Original or Verified count as recorded values; a Failed hash is
// never taken as a reference.
bool usable(HashAction action) {
  return action == HashAction::Original || action == HashAction::Verified;
}

void setActions(MhlFileHash& file, HashAction action) {
  for (MhlHashValue& value : file.hashes) value.action = action;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Adds a generation's record of a file to what earlier generations recorded.
void gatherRecord(const MhlFileHash& file, uint32_t sequenceNumber, MhlHashIndex& index) {
  // A file renamed in this generation (previousPath set and different from path) takes over
  // everything gathered under its old path, and the old path leaves the index. Carried hashes only
  // fill formats the new path lacks. For example, gen 1 records a.mov with xxh64, and gen 2
  // records b.mov (previously a.mov) with md5: b.mov ends with xxh64 from seq 1 and md5 from seq
  // 2, and a.mov is gone.
  std::vector<MhlRecordedHash> carried;
  if (!file.previousPath.empty() && file.previousPath != file.path) {
    auto previous = index.find(file.previousPath);
    if (previous != index.end()) {
      carried = std::move(previous->second);
      index.erase(previous);
    }
  }
  // operator[] creates an empty entry even when no hash below is usable; settleIndex removes such
  // entries later.
  std::vector<MhlRecordedHash>& recorded = index[file.path];
  for (MhlRecordedHash& old : carried) {
    const bool have = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
      return r.value.format == old.value.format;
    });
    if (!have) recorded.push_back(std::move(old));
  }
  for (const MhlHashValue& value : file.hashes) {
    if (!usable(value.action)) continue;
    auto same = std::find_if(recorded.begin(), recorded.end(),
                             [&](const auto& r) { return r.value.format == value.format; });
    MhlRecordedHash entry{value, sequenceNumber};
    if (same != recorded.end()) {
      *same = std::move(entry);
    } else {
      // A usable hash in a format already recorded for this path replaces the older one, together
      // with its sequence number. Because generations are gathered in chain order, the later
      // record wins.
      recorded.push_back(std::move(entry));
    }
  }
}

// Paths without a usable hash leave; each path's hashes newest first.
void settleIndex(MhlHashIndex& index) {
  // Runs once after all generations are gathered. stable_sort keeps the insertion order of hashes
  // that share a sequence number.
  for (auto it = index.begin(); it != index.end();) {
    if (it->second.empty()) {
      it = index.erase(it);
      continue;
    }
    std::stable_sort(it->second.begin(), it->second.end(), [](const auto& a, const auto& b) {
      return a.sequenceNumber > b.sequenceNumber;
    });
    ++it;
  }
}

}  // namespace

// Problems are collected as text rather than ending the read. `exists` is set whenever a chain
// file is present or unreadable, or generation files lie in the folder without one. Each
// generation is checked against the C4 ID the chain gives for it before it is parsed into the
// index. With keepRecords false, a generation keeps only its chain entry and process info after
// indexing.
MhlHistory readMhlHistory(const std::string& root, bool keepRecords) {
  MhlHistory history;
  history.root = root;
  const std::string folder = joined(root, kMhlFolderName);
  const std::string chainPath = joined(folder, kMhlChainFileName);
  const std::vector<std::string> files = listMhlGenerationFiles(root);
  std::string text;
  // A missing chain (ENOENT or ENOTDIR) with no generation files means there is no history:
  // `exists` stays false and no problem is recorded.
  if (!readWholeFile(chainPath, kMaxMhlDocumentSize, text)) {
    if (errno != ENOENT && errno != ENOTDIR) {
      history.exists = true;
      history.problems.push_back(chainPath + ": cannot be read (" + errorText(errno) + ")");
    } else if (!files.empty()) {
      history.exists = true;
      std::string names;
      for (const std::string& name : files) {
        names += names.empty() ? "" : ", ";
        names += name;
        // The dereference holds because listMhlGenerationFiles keeps only names that parse. The
        // highest number is still raised here, so a later append numbers past the generations
        // lying in the folder.
        history.lastSequenceNumber =
            std::max(history.lastSequenceNumber, parseMhlGenerationFileName(name)->sequenceNumber);
      }
      history.problems.push_back(chainPath + ": is missing, and the folder holds generations (" +
                                 names + ")");
    }
    return history;
  }
  history.exists = true;
  const ParsedMhlChain chain = parseMhlChain(text.data(), text.size());
  std::set<HashFormat> formats;
  // An unparsable chain leaves `exists` true with no generations, which writeMhlGeneration takes
  // as a reason to refuse an append.
  if (!chain.ok()) {
    history.problems.push_back(chainPath + ": " + chain.problem);
    return history;
  }
  for (const MhlChainEntry& entry : chain.chain.generations) {
    MhlHistoryGeneration generation;
    generation.entry = entry;
    history.lastSequenceNumber = std::max(history.lastSequenceNumber, entry.sequenceNumber);
    const std::string path = joined(folder, entry.path);
    if (!readWholeFile(path, kMaxMhlDocumentSize, text)) {
      generation.problem =
          errno == ENOENT ? "is missing" : "cannot be read (" + errorText(errno) + ")";
    } else if (hashBytes(HashFormat::C4, text.data(), text.size()) != entry.c4) {
      generation.problem = "does not match the C4 ID the chain records for it";
    } else {
      ParsedMhl parsed = parseMhl(text.data(), text.size());
      if (parsed.ok()) {
        generation.manifest = std::move(parsed.manifest);
        for (const MhlFileHash& file : generation.manifest.files) {
          for (const MhlHashValue& value : file.hashes) formats.insert(value.format);
          gatherRecord(file, entry.sequenceNumber, history.index);
        }
        if (!keepRecords) {  // storage and all (clear() would keep the vectors' capacity)
          generation.manifest.files = std::vector<MhlFileHash>();
          generation.manifest.directories = std::vector<MhlDirectoryHash>();
        }
      } else {
        generation.problem = parsed.problem;
      }
    }
    // A generation with a problem is still kept, so that a rewritten chain carries its entry over.
    if (!generation.problem.empty()) history.problems.push_back(path + ": " + generation.problem);
    history.generations.push_back(std::move(generation));
  }
  // Generation files the chain does not name are reported and never indexed. Their numbers still
  // raise lastSequenceNumber, so the next generation's name cannot collide with them.
  for (const std::string& name : files) {
    const bool named = std::any_of(chain.chain.generations.begin(), chain.chain.generations.end(),
                                   [&](const MhlChainEntry& entry) { return entry.path == name; });
    if (named) continue;
    history.lastSequenceNumber =
        std::max(history.lastSequenceNumber, parseMhlGenerationFileName(name)->sequenceNumber);
    history.problems.push_back(joined(folder, name) + ": a generation the chain does not name");
  }
  settleIndex(history.index);
  // The std::set gives each format once, in sorted order. It includes formats of every parsed
  // generation, whatever the action of the hash.
  history.formats.assign(formats.begin(), formats.end());
  return history;
}

// Clears the leftovers of an interrupted append. It removes temporary files that
// platform::removeUnusedTemporaryFile agrees to remove, and at most one generation that the chain
// does not name. The returned paths are those removed; the folder is synced once if any were
// removed.
std::vector<std::string> clearStoppedMhlAppend(const std::string& root) {
  std::vector<std::string> removed;
  const std::string folder = joined(root, kMhlFolderName);
  MhlFolderEntries entries;
  if (!listMhlFolder(folder, entries)) return removed;
  for (const auto& [name, type] : entries) {
    const std::string path = joined(folder, name);
    // Never one another job is still writing.
    if (isTemporaryName(name) &&
        platform::classifyEntry(path.c_str(), type) == platform::EntryKind::File &&
        platform::removeUnusedTemporaryFile(path.c_str())) {
      removed.push_back(path);
    }
  }

  // The generations the chain names (none without a chain); one it cannot read says nothing.
  std::vector<MhlChainEntry> named;
  std::string text;
  const std::string chainPath = joined(folder, kMhlChainFileName);
  // When the chain is unreadable for any reason but ENOENT, or does not parse, only the
  // temporaries are cleared; deciding which generation is stray needs a chain that can be read.
  if (readWholeFile(chainPath, kMaxMhlDocumentSize, text)) {
    const ParsedMhlChain chain = parseMhlChain(text.data(), text.size());
    if (!chain.ok()) return removed;
    named = chain.chain.generations;
  } else if (errno != ENOENT) {
    return removed;
  }
  // Without a chain, `last` is 0, so only a lone generation numbered 1 can qualify. For example,
  // if the chain names 1 to 3, a lone unnamed file numbered 4 is removed, but one numbered 5, or
  // two unnamed files, are left in place.
  uint32_t last = 0;
  for (const MhlChainEntry& entry : named) last = std::max(last, entry.sequenceNumber);
  std::vector<std::string> outside;
  for (const std::string& name : listMhlGenerationFiles(root)) {
    if (std::none_of(named.begin(), named.end(),
                     [&](const MhlChainEntry& entry) { return entry.path == name; }))
      outside.push_back(name);
  }
  // Only the one a stopped append leaves: the next number, a whole manifest of this program.
  if (outside.size() == 1 && parseMhlGenerationFileName(outside[0])->sequenceNumber == last + 1) {
    const std::string path = joined(folder, outside[0]);
    if (readWholeFile(path, kMaxMhlDocumentSize, text)) {
      const ParsedMhl parsed = parseMhl(text.data(), text.size());
      if (parsed.ok() && parsed.manifest.creatorInfo.toolName == kMhlToolName &&
          ::unlink(path.c_str()) == 0) {
        removed.push_back(path);
      }
    }
  }
  if (!removed.empty()) platform::syncFolder(folder.c_str());
  return removed;
}

// Names in the MHL folder that parse as generation file names, sorted as listMhlFolder sorts them;
// an unreadable or missing folder gives none.
std::vector<std::string> listMhlGenerationFiles(const std::string& root) {
  std::vector<std::string> names;
  MhlFolderEntries entries;
  if (!listMhlFolder(joined(root, kMhlFolderName), entries)) return names;
  for (const auto& [name, type] : entries) {
    if (parseMhlGenerationFileName(name)) names.push_back(name);
  }
  return names;
}

std::vector<HashFormat> mhlRecordedFormats(const MhlHistory& history) {
  return history.formats;
}

// A copy of the path's usable hashes, newest generation first, or an empty vector for a path the
// history does not record.
std::vector<MhlRecordedHash> latestMhlHashes(const MhlHistory& history,
                                             std::string_view relativePath) {
  auto found = history.index.find(std::string(relativePath));
  return found != history.index.end() ? found->second : std::vector<MhlRecordedHash>{};
}

// ---------------------------------------------------------------------------------------------
// Writing

MhlTime mhlLocalTime(int64_t seconds, uint32_t nanoseconds) {
  // The UTC time gets the local zone's offset in whole minutes; for example, a tm_gmtoff of 19800
  // s gives +330. When localtime_r fails, the offset stays as mhlTimeUtc set it.
  MhlTime time = mhlTimeUtc(seconds, nanoseconds);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) != nullptr)
    time.offsetMinutes = static_cast<int32_t>(local.tm_gmtoff / 60);
  return time;
}

MhlTime mhlTimeNow() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return mhlLocalTime(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

MhlCreatorInfo tamzelMhlCreatorInfo(const MhlTime& now) {
  MhlCreatorInfo info;
  info.creationDate = now;
  // The creation date carries whole seconds only.
  info.creationDate.nanoseconds = 0;
  char host[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even when a
  // long host name is cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    info.hostName = host;
  } else {
    info.hostName = "unknown";
  }
  info.toolName = kMhlToolName;
  info.toolVersion = TAMZEL_VERSION;
  return info;
}

// Order matters here. The history is read, and the manifest merges ignore patterns from the
// defaults, every generation and the request. Directory hashes are optional. The generation's text
// and the new chain, which carries the C4 ID of that text, are both built before anything is
// written. The generation file is written before the chain, so a chain on disk never names a
// generation that is not there.
MhlWriteResult writeMhlGeneration(const MhlGenerationRequest& request) {
  MhlWriteResult result;
  const MhlHistory history = readMhlHistory(request.root, false);
  // A chain that cannot be read would lose its generations if written anew. (A damaged
  // generation named by a readable chain keeps its record there and does not stop the append.)
  if (history.exists && history.generations.empty()) {
    // This also refuses when a chain parses but names no generations, since that too leaves
    // `exists` true with no generations.
    result.problem =
        history.problems.empty() ? "the history's chain cannot be read" : history.problems.front();
    return result;
  }

  MhlManifest manifest;
  manifest.creatorInfo = request.creatorInfo;
  manifest.processInfo.process = request.process;
  std::vector<std::string> patterns = mhlDefaultIgnorePatterns();
  for (const MhlHistoryGeneration& generation : history.generations)
    patterns = mergeMhlIgnorePatterns(patterns, generation.manifest.processInfo.ignorePatterns);
  manifest.processInfo.ignorePatterns = mergeMhlIgnorePatterns(patterns, request.ignorePatterns);
  manifest.files = request.files;
  if (request.directoryHashes) {
    std::string problem;
    std::vector<MhlDirectoryHash> directories =
        computeMhlDirectoryHashes(request.files, request.directories, &problem);
    if (!problem.empty()) {
      result.problem = problem;
      return result;
    }
    for (MhlDirectoryHash& directory : directories) {
      if (directory.content.empty()) continue;  // no format every file carries
      // The directory with an empty path is the root; its hash goes into the process info, not the
      // directory list.
      if (directory.path.empty()) {
        manifest.processInfo.rootHash = std::move(directory);
      } else {
        manifest.directories.push_back(std::move(directory));
      }
    }
  }
  std::string problem;
  const std::string text = buildMhl(manifest, &problem);
  if (text.empty()) {
    result.problem = "the generation cannot be written: " + problem;
    return result;
  }

  // One past the highest number seen, including generations the chain does not name.
  result.sequenceNumber = history.lastSequenceNumber + 1;
  const std::string folder = joined(request.root, kMhlFolderName);
  const std::string name = mhlGenerationFileName(result.sequenceNumber, rootName(request.root),
                                                 request.creatorInfo.creationDate.seconds);
  result.generationPath = joined(folder, name);

  MhlChain chain;
  for (const MhlHistoryGeneration& generation : history.generations)
    chain.generations.push_back(generation.entry);
  chain.generations.push_back(
      {result.sequenceNumber, name, hashBytes(HashFormat::C4, text.data(), text.size())});
  const std::string chainText = buildMhlChain(chain, &problem);
  if (chainText.empty()) {
    result.problem = "the chain cannot be written: " + problem;
    return result;
  }

  platform::FileStatus status;
  if (!platform::lookUpPath(folder.c_str(), status)) {
    result.error = errno;
    result.problem = folder + ": " + errorText(errno);
    return result;
  }
  if (status.kind == platform::PathKind::Absent) {
    // The root is synced after the MHL folder is made, so the new folder's own entry is on disk
    // before files are written into it.
    if (!platform::makeFolder(folder.c_str()) || !platform::syncFolder(request.root.c_str())) {
      result.error = errno;
      result.problem = folder + ": cannot be created (" + errorText(errno) + ")";
      return result;
    }
  }
  // A failed lookup, like an existing file, is reported as EEXIST; an existing generation is never
  // overwritten.
  if (!platform::lookUpPath(result.generationPath.c_str(), status) ||
      status.kind != platform::PathKind::Absent) {
    result.error = EEXIST;
    result.problem = result.generationPath + ": is in the way";
    return result;
  }
  bool renamed = false;
  if (!writeComplete(result.generationPath, text, request.creatorInfo.creationDate, result.error,
                     renamed)) {
    // When `renamed` is set, only the folder sync failed. The generation is unlinked anyway, so no
    // generation that the chain does not name is left behind.
    if (renamed) {
      ::unlink(result.generationPath.c_str());
      platform::syncFolder(folder.c_str());
    }
    result.problem =
        result.generationPath + ": cannot be written (" + errorText(result.error) + ")";
    return result;
  }
  const std::string chainPath = joined(folder, kMhlChainFileName);
  if (!writeComplete(chainPath, chainText, request.creatorInfo.creationDate, result.error,
                     renamed)) {
    if (!renamed) {
      // The chain is as it was: the generation it does not name goes again.
      ::unlink(result.generationPath.c_str());
      platform::syncFolder(folder.c_str());
    }
    // When the chain was renamed but its folder sync failed, the generation stays in place,
    // because the new chain names it.
    result.problem =
        chainPath +
        (renamed ? ": written, but its folder could not be synced (" : ": cannot be written (") +
        errorText(result.error) + ")";
    return result;
  }
  result.ok = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Hashing a tree

MhlTree hashMhlTree(const std::string& root, const std::vector<HashFormat>& formats,
                    const std::vector<std::string>& ignorePatterns, HashAction action, bool recurse,
                    const std::set<std::string>& leaveOut) {
  // Walks `root` depth-first in the sorted order of listMhlFolder. It skips temporary names, the
  // top-level MHL folder, folders in `leaveOut` and ignored paths. Each file is hashed in
  // `formats` with one buffer and one hasher set shared by every file. Unreadable entries become
  // problems instead of ending the walk.
  MhlTree tree;
  std::vector<std::string> patterns =
      mergeMhlIgnorePatterns(mhlDefaultIgnorePatterns(), ignorePatterns);
  std::vector<uint8_t> buffer(kReadChunk);
  MediaHashSet hashers(formats);

  auto hashFile = [&](const std::string& path, const std::string& relative) {
    std::FILE* file = platform::openInputFile(path.c_str());
    if (file == nullptr) {
      tree.problems.push_back(relative + ": " + errorText(errno));
      return;
    }
    platform::noCacheOpen(file);
    uint64_t size = 0;
    bool failed = false;
    for (;;) {
      // A short read ends the loop, and ferror tells a read error from end of file. errno is saved
      // right after the loop, before stat and close can change it.
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
      if (got != 0) {
        hashers.update(buffer.data(), got);
        size += got;
      }
      if (got < buffer.size()) {
        failed = std::ferror(file) != 0;
        break;
      }
    }
    const int error = errno;
    platform::FileStatus status;
    // The file is stat'ed after the read, so the recorded modification time is the one the file
    // had when reading ended.
    const bool statusOk = platform::statOpenFile(fileno(file), status);
    std::fclose(file);
    // final() is taken on every path, before the failure check below.
    const std::vector<std::string> texts = hashers.final();
    if (failed || !statusOk) {
      tree.problems.push_back(relative + ": " + errorText(error));
      return;
    }
    MhlFileHash record;
    record.path = relative;
    record.size = size;
    record.lastModificationDate = mhlLocalTime(status.modified.seconds);
    const MhlTime now = mhlTimeNow();
    // texts[i] belongs to formats[i]. Each hash carries the caller's action and the time the file
    // was finished.
    for (std::size_t i = 0; i < formats.size(); ++i)
      record.hashes.push_back({formats[i], texts[i], action, now});
    // Hashes are sorted by format, so a record's order does not depend on the order of `formats`.
    std::stable_sort(record.hashes.begin(), record.hashes.end(),
                     [](const auto& a, const auto& b) { return a.format < b.format; });
    tree.files.push_back(std::move(record));
  };

  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& folder, const std::string& relative) {
        MhlFolderEntries entries;
        if (!listMhlFolder(folder, entries)) {
          // A folder that cannot be listed is reported by its relative path, with "." for the
          // root, and the rest of the walk goes on.
          tree.problems.push_back((relative.empty() ? "." : relative) + ": " + errorText(errno));
          return;
        }
        for (const auto& [name, type] : entries) {
          const std::string path = joined(folder, name);
          const std::string child = relative.empty() ? name : relative + "/" + name;
          if (isTemporaryName(name)) continue;
          const platform::EntryKind kind = platform::classifyEntry(path.c_str(), type);
          if (kind == platform::EntryKind::Folder) {
            // With recurse false, no subfolder is entered or listed in `directories`; only the
            // root's files are hashed.
            if ((relative.empty() && name == kMhlFolderName) || !recurse ||
                leaveOut.count(child) != 0 || isMhlIgnored(patterns, child, true))
              continue;
            tree.directories.push_back(child);
            walk(path, child);
          } else if (kind == platform::EntryKind::File) {
            if (!isMhlIgnored(patterns, child, false)) hashFile(path, child);
          } else if (kind == platform::EntryKind::Broken) {
            // A broken entry is reported with the errno that classifyEntry left, unless ignore
            // patterns cover it.
            if (!isMhlIgnored(patterns, child, false))
              tree.problems.push_back(child + ": " + errorText(errno));
          }
        }
      };
  walk(root, "");
  return tree;
}

// Reads every entry except "." and "..", with its d_type, then sorts the pairs by name, then by
// type. A readdir error ends the loop just as the end of the folder does.
bool listMhlFolder(const std::string& folder, MhlFolderEntries& entries) {
  entries.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  return true;
}

// Each tree file without an index entry is New, with its actions set to Original. Otherwise, every
// format the file shares with the record is compared: any difference makes it Failed, and all
// equal makes it Verified. A file sharing no format is Unverifiable and yields no record. Indexed
// paths not seen in the tree, and not ignored, are added afterwards as Missing, in sorted order.
MhlVerification verifyMhlRecords(const MhlHistory& history, const std::vector<MhlFileHash>& tree,
                                 const std::vector<std::string>& ignorePatterns) {
  MhlVerification out;
  const MhlHashIndex& index = history.index;
  // `seen` holds views into `tree`'s paths, which live until the function returns.
  std::set<std::string_view> seen;
  for (const MhlFileHash& file : tree) {
    seen.insert(file.path);
    MhlFileCheck check;
    check.path = file.path;
    MhlFileHash record = file;
    auto found = index.find(file.path);
    if (found == index.end()) {
      check.outcome = MhlFileOutcome::New;
      setActions(record, HashAction::Original);
      ++out.added;
    } else {
      bool compared = false;
      bool mismatch = false;
      for (const MhlHashValue& value : file.hashes) {
        for (const MhlRecordedHash& recorded : found->second) {
          if (recorded.value.format != value.format) continue;
          const bool same = recorded.value.value == value.value;
          // The pair reported is the first one compared, replaced by the first mismatch. For
          // example, if xxh64 matches and md5 differs, the check shows the md5 pair.
          if (!compared || (!same && !mismatch)) {
            check.format = value.format;
            check.recorded = recorded.value.value;
            check.found = value.value;
          }
          compared = true;
          mismatch = mismatch || !same;
        }
      }
      if (!compared) {
        check.outcome = MhlFileOutcome::Unverifiable;
        ++out.unverifiable;
      } else if (mismatch) {
        check.outcome = MhlFileOutcome::Failed;
        setActions(record, HashAction::Failed);
        ++out.failed;
      } else {
        check.outcome = MhlFileOutcome::Verified;
        setActions(record, HashAction::Verified);
        ++out.verified;
      }
    }
    if (check.outcome != MhlFileOutcome::Unverifiable) out.records.push_back(std::move(record));
    out.checks.push_back(std::move(check));
  }
  std::vector<std::string> missing;
  std::vector<std::string> patterns =
      mergeMhlIgnorePatterns(mhlDefaultIgnorePatterns(), ignorePatterns);
  for (const auto& [path, recorded] : index) {
    // Missing paths are judged as files against the default patterns merged with the given ones.
    if (seen.count(path) == 0 && !isMhlIgnored(patterns, path, false)) missing.push_back(path);
  }
  std::sort(missing.begin(), missing.end());
  for (std::string& path : missing) {
    MhlFileCheck check;
    check.path = std::move(path);
    check.outcome = MhlFileOutcome::Missing;
    out.checks.push_back(std::move(check));
    ++out.missing;
  }
  return out;
}

}  // namespace tamzel
