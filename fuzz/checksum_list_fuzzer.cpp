// Feeds arbitrary bytes as a folder's "checksum.tz" to the verification. The folder holds two
// regular files, a FIFO and a subfolder, so listed names may hit each kind; whatever the list
// says, the verification must end (no hang on the FIFO), stay inside its buffers, account for
// every entry the parser reads exactly once, report every file the list does not mention, and
// record each problem as one line of the issue log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "engine/job_state.h"
#include "engine/verification.h"
#include "integrity/checksum_list.h"

namespace {

std::string Folder;

void removeFolder() {
  for (const char* name : {"a", "b.dng", "pipe", "checksum.tz"}) {
    ::unlink((Folder + name).c_str());
  }
  ::rmdir((Folder + "sub").c_str());
  ::rmdir(Folder.c_str());
}

std::string makeFolder() {
  char pattern[] = "/tmp/tamzel-listfuzz.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) std::abort();
  std::string folder = std::string(made) + "/";
  for (const char* name : {"a", "b.dng"}) {
    std::FILE* f = std::fopen((folder + name).c_str(), "wb");
    if (!f) std::abort();
    std::fputs("abc", f);
    std::fclose(f);
  }
  ::mkfifo((folder + "pipe").c_str(), 0666);
  ::mkdir((folder + "sub").c_str(), 0777);
  Folder = folder;
  std::atexit(removeFolder);
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamzel;
  static const std::string folder = makeFolder();
  static JobState state;
  static IssueLog issues;
  std::FILE* list = std::fopen((folder + "checksum.tz").c_str(), "wb");
  if (!list) std::abort();
  if (size && std::fwrite(data, 1, size, list) != size) std::abort();
  std::fclose(list);

  // No prompt queue: every prompt is answered Abort at once.
  state.PromptQueue = nullptr;
  state.Issues = &issues;
  state.Recurse = 0;
  state.Abort.store(false);
  clearJobCounters(state);
  for (auto& count : state.Problems) count.store(0);
  resetIssueLog(issues);
  TheJobState = &state;

  const bool finished = verifyTree(state, folder.c_str(), nullptr);
  if (finished == state.Abort.load()) std::abort();  // a stop always leaves the job aborted
  const ParsedChecksumList parsed = parseChecksumList(reinterpret_cast<const char*>(data), size);
  const uint32_t accounted = state.FilesOk.load() + state.ChecksumErrors.load() +
                             state.FilesMissing.load() + state.FilesSkipped.load();
  const uint32_t processed = state.FilesProcessed.load();
  // An entry stopped by an Abort answer is counted as processed but has no outcome.
  if (finished ? accounted != processed : accounted + 1 != processed) std::abort();
  // Each distinct entry (name and checksum) once.
  std::set<std::pair<std::string, uint32_t>> distinct;
  for (const ChecksumEntry& entry : parsed.entries) distinct.insert({entry.name, entry.crc});
  if (finished && processed != distinct.size()) std::abort();
  if (state.FoldersProcessed.load() != 1) std::abort();
  if (state.CorruptedLists.load() != (parsed.defect == ListDefect::None ? 0u : 1u)) std::abort();
  if (problemCount(state, ProblemKind::ListDamaged) != state.CorruptedLists.load()) std::abort();
  if (problemCount(state, ProblemKind::NoList) != 0) std::abort();
  if (finished) {
    std::set<std::string> listed;
    for (const ChecksumEntry& entry : parsed.entries) listed.insert(entry.name);
    uint32_t unlisted = 0;
    for (const char* name : {"a", "b.dng", "pipe"}) unlisted += listed.count(name) ? 0 : 1;
    if (state.FilesUnlisted.load() != unlisted) std::abort();
    if (problemCount(state, ProblemKind::FileUnlisted) != unlisted) std::abort();
  }
  // One line per problem: no message may break its line.
  uint32_t lines = 0;
  for (uint32_t i = 0; i < issues.length; ++i) lines += issues.text[i] == '\n' ? 1 : 0;
  if (lines != totalProblems(state) || issues.count != lines) std::abort();
  return 0;
}
