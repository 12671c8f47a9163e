// Job plans: one job over a tree cut into shards, parts that separate processes (on machines
// that never talk to each other) run independently. A shard is a set of folders: every folder
// keeps its own checksum list and every frame is independent, so a folder is the unit. The plan
// is a text file (see README, "Shards"); it names the tree by the input path and a digest of
// the names, sizes and times it planned, and carries the job options every shard runs with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/job_state.h"

namespace tamzel {

constexpr char kPlanHeader[] = "tamzel-plan 1";

struct PlanFolder {
  std::string path;    // relative to the input, "" for the input folder, no trailing "/"
  uint64_t bytes = 0;  // the files of the folder itself the job takes up (not its subfolders')
  uint32_t files = 0;
  uint32_t shard = 0;
};

struct Plan {
  std::string input;                 // absolute, ends in "/"
  std::string output;                // absolute, ends in "/"
  std::vector<std::string> options;  // the job options, as the command line gives them
  uint32_t shards = 1;
  std::string digest;               // of the tree as planned (16 hex digits)
  std::vector<PlanFolder> folders;  // walk order: depth first, names in byte order
};

// What a job with `settings` would take up of the tree at `input` (ending in "/"): its folders
// (subfolders only with Recurse; links never followed; the program's own folders left out) and
// per folder the files it processes (the program's own files and .DS_Store left out, other
// files only with CopyAll). The digest covers every folder's path and every such file's path,
// size and modification time. `error` is set when a folder could not be read.
struct PlanTree {
  std::vector<PlanFolder> folders;
  std::string digest;
  std::string error;
};
PlanTree scanPlanTree(const std::string& input, const JobSettings& settings);

// Assigns the folders to `shards` shards, balanced by bytes: the largest folder first, each to
// the shard with the fewest bytes so far (ties: the lower shard). No shard ends up with more
// than the ideal share (total / shards) plus the largest folder.
void assignShards(std::vector<PlanFolder>& folders, uint32_t shards);

// Bytes per shard.
std::vector<uint64_t> shardLoads(const std::vector<PlanFolder>& folders, uint32_t shards);

// The plan's text, and back. parsePlan is false with `error` set for a text that is not a whole
// plan of this program.
std::string formatPlan(const Plan& plan);
bool parsePlan(const std::string& text, Plan& plan, std::string& error);

// A short identity of a plan (16 hex digits of its text's digest): shard records name the
// plan they were made by.
std::string planIdentity(const std::string& planText);

// Folders whose contents span shards: a folder with a descendant in another shard. Their times
// are set once every shard is done. Indexed like plan.folders.
std::vector<bool> spanningFolders(const Plan& plan);

// A line-safe form of a text (backslash, LF, CR and TAB escaped as \\, \n, \r, \t) and back.
// unescapeLine is false for a text holding another escape.
std::string escapeLine(const std::string& text);
bool unescapeLine(const std::string& text, std::string& out);

// 16 lower-case hex digits.
std::string hex64(uint64_t value);

}  // namespace tamzel
