// An ASC MHL history on disk: the "ascmhl" folder at the top of a tree, with the chain file and
// one manifest per generation. Reading it, looking up what it recorded for a file, appending a
// generation (every file complete or absent), hashing a tree into records and checking records
// against the history. The formats themselves are integrity/ascmhl.h.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "integrity/ascmhl.h"
#include "integrity/media_hash.h"

namespace tamzel {

// ---------------------------------------------------------------------------------------------
// Reading

// What the history recorded for a file.
struct MhlRecordedHash {
  MhlHashValue value;
  uint32_t sequenceNumber = 0;  // the generation that recorded it
};
using MhlHashIndex = std::unordered_map<std::string, std::vector<MhlRecordedHash>>;

struct MhlHistoryGeneration {
  MhlChainEntry entry;   // the chain's record of the generation
  MhlManifest manifest;  // empty when `problem` is set
  std::string problem;   // "" when the file was read, parsed and matches the chain's C4 ID
};

struct MhlHistory {
  std::string root;     // the folder the history covers (its "ascmhl" folder inside)
  bool exists = false;  // the chain file was found
  std::vector<MhlHistoryGeneration> generations;  // in sequence order, newest last
  // One line per problem: the chain unreadable or damaged, a generation missing, unreadable,
  // damaged or not matching its C4 ID.
  std::vector<std::string> problems;
  uint32_t lastSequenceNumber = 0;  // the chain's highest number (0 for no history)
  // Gathered from the generations' file records as they are read: for each path, of every
  // format, the newest hash that can be verified against (marked original or verified, never
  // failed), newest generation first, renames recorded with previousPath carrying the older
  // records over to the new path; and every format any of them recorded.
  MhlHashIndex index;
  std::vector<HashFormat> formats;
};

// Reads root/ascmhl/ascmhl_chain.xml and every generation it names. A tree without a history
// gives exists == false and no problems. Generation files in root/ascmhl that the chain does not
// name are problems and their numbers count for lastSequenceNumber; without a chain file they
// make a history that exists, damaged, with no generations (so that none is written over it).
// Without `keepRecords`, each generation's file and directory records are let go once gathered
// into `index` and `formats`: a job needs no more, and a long history of a large tree holds a
// record of every file in every generation.
MhlHistory readMhlHistory(const std::string& root, bool keepRecords = true);

// Clears away what a job stopped hard while appending a generation left in root/ascmhl: its
// temporary files, and a generation of this program that reached its name while the chain
// naming it did not (the one file the chain leaves out, numbered next after the chain's last;
// without a chain, the only generation file, numbered 1). Anything else outside the chain stays,
// for readMhlHistory to name. Returns the paths removed.
std::vector<std::string> clearStoppedMhlAppend(const std::string& root);

// The names of the files in root/ascmhl named as generations are ("0001_..._...Z.mhl"), in
// byte order; empty when there is no such folder.
std::vector<std::string> listMhlGenerationFiles(const std::string& root);

// The formats any generation recorded for files (for hashing what a verification needs).
std::vector<HashFormat> mhlRecordedFormats(const MhlHistory& history);

// The history's `index` entry of one path; empty when the history holds no usable hash of it.
std::vector<MhlRecordedHash> latestMhlHashes(const MhlHistory& history,
                                             std::string_view relativePath);

// ---------------------------------------------------------------------------------------------
// Writing

// The time now in the machine's offset from UTC, and any time in it (whole seconds, as
// modification dates are recorded).
MhlTime mhlTimeNow();
MhlTime mhlLocalTime(int64_t seconds, uint32_t nanoseconds = 0);
// Creator information for a generation written now by this program: the creation date, the
// host name, "Tamzel" and its version.
MhlCreatorInfo tamzelMhlCreatorInfo(const MhlTime& now);

struct MhlGenerationRequest {
  std::string root;  // the tree; its "ascmhl" folder is created when absent
  // Its creation date names the generation file (in UTC); take it when the operation starts.
  MhlCreatorInfo creatorInfo;
  MhlProcess process = MhlProcess::InPlace;
  // Recorded together with the defaults and every pattern the history recorded before.
  std::vector<std::string> ignorePatterns;
  std::vector<MhlFileHash> files;  // every file's path, size, date and hashes with actions
  // Directory and root hashes: only when `files` cover the whole tree. `directories` names the
  // tree's directories (empty ones too).
  bool directoryHashes = false;
  std::vector<std::string> directories;
};

struct MhlWriteResult {
  bool ok = false;
  uint32_t sequenceNumber = 0;
  std::string generationPath;  // the new manifest's path
  std::string problem;         // what went wrong when !ok
  int error = 0;               // errno of a failed file operation (0 for other problems)
};

// Appends a generation: the next number after the chain's last, the manifest written under a
// temporary name, synced, renamed into place and its folder synced, then the chain file
// replaced the same way. When the chain cannot be written the new manifest is removed again,
// so that the history is as it was. A history whose chain cannot be read is not appended to.
MhlWriteResult writeMhlGeneration(const MhlGenerationRequest& request);

// ---------------------------------------------------------------------------------------------
// Hashing a tree and checking it against a history

// The entries of a folder ("." and ".." left out) with their dirent types, names in byte
// order. False with errno set when the folder cannot be read.
using MhlFolderEntries = std::vector<std::pair<std::string, unsigned char>>;
bool listMhlFolder(const std::string& folder, MhlFolderEntries& entries);

struct MhlTree {
  std::vector<MhlFileHash> files;        // in walk order (names in byte order, depth first)
  std::vector<std::string> directories;  // every directory reached, "" (the root) excluded
  std::vector<std::string> problems;     // "path: reason" for what could not be read
};

// Walks `root` and hashes every regular file in every format of `formats` (one read per
// file), leaving out the "ascmhl" folder and whatever the patterns ignore; folders reached
// through links, FIFOs, devices and sockets are passed over. The hashes carry `action`, the
// time they were computed, and the file's size and modification date. Without `recurse`, only
// the files of `root` itself. The folders of `leaveOut` (paths relative to `root`) are not
// entered either.
MhlTree hashMhlTree(const std::string& root, const std::vector<HashFormat>& formats,
                    const std::vector<std::string>& ignorePatterns,
                    HashAction action = HashAction::Original, bool recurse = true,
                    const std::set<std::string>& leaveOut = {});

enum class MhlFileOutcome : uint8_t {
  Verified,      // every hash in a format the history holds matches
  Failed,        // a hash does not match the history's
  New,           // the history holds nothing of the file
  Unverifiable,  // the history holds hashes of it, but in none of the formats computed
  Missing,       // the history holds it, the tree does not
};

struct MhlFileCheck {
  std::string path;
  MhlFileOutcome outcome = MhlFileOutcome::New;
  // For Verified and Failed: the format compared (the first failing one for Failed), the
  // history's value and the value found.
  HashFormat format = HashFormat::Xxh64;
  std::string recorded;
  std::string found;
};

struct MhlVerification {
  std::vector<MhlFileCheck> checks;  // the tree's files in their order, then the missing ones
  // The records for the next generation: the tree's files with their hashes marked verified,
  // failed or original (new files); unverifiable files are left out.
  std::vector<MhlFileHash> records;
  std::size_t verified = 0, failed = 0, added = 0, unverifiable = 0, missing = 0;
  bool ok() const { return failed == 0 && missing == 0 && unverifiable == 0; }
};

// Compares the records of a tree (hashMhlTree) with what the history holds. Files the history
// holds that `tree` lacks are Missing unless `ignorePatterns` ignore them.
MhlVerification verifyMhlRecords(const MhlHistory& history, const std::vector<MhlFileHash>& tree,
                                 const std::vector<std::string>& ignorePatterns);

}  // namespace tamzel
