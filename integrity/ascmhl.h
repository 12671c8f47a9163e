// ASC MHL v2 documents (the ASC Media Hash List, format version 2.0): a generation's
// manifest (".mhl", namespace urn:ASC:MHL:v2.0) and the chain file "ascmhl_chain.xml" of an
// "ascmhl" history folder (urn:ASC:MHL:DIRECTORY:v2.0), built from and parsed into plain
// structures; directory content and structure hashes; generation file names; ignore patterns.
// Pure functions over text: reading, writing and walking are the engine's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/media_hash.h"

namespace tamzel {

constexpr char kMhlFolderName[] = "ascmhl";
constexpr char kMhlChainFileName[] = "ascmhl_chain.xml";
constexpr char kMhlToolName[] = "Tamzel";
// Larger documents are not read.
constexpr uint64_t kMaxMhlDocumentSize = 2000000000;

// ---------------------------------------------------------------------------------------------
// Dates: xs:dateTime as the documents write them ("2026-12-12T14:55:15+01:00",
// "2026-12-12T14:55:15.121187+00:00", "...Z").

struct MhlTime {
  int64_t seconds = 0;        // since 1970-01-01T00:00:00Z
  uint32_t nanoseconds = 0;   // the fraction of the second
  int32_t offsetMinutes = 0;  // the local offset from UTC the text is written in
  bool hasOffset = true;      // false for a text without a zone (read as UTC)
  bool operator==(const MhlTime&) const = default;
};

// Years 0001 to 9999; the fraction is written without trailing zeros (none when zero) and the
// offset as "+HH:MM" ("+00:00" for UTC).
std::string formatMhlTime(const MhlTime& time);
// nullopt when the text is not such a date (surrounding whitespace is allowed).
std::optional<MhlTime> parseMhlTime(std::string_view text);
// The time of `seconds` written in UTC.
MhlTime mhlTimeUtc(int64_t seconds, uint32_t nanoseconds = 0);

// ---------------------------------------------------------------------------------------------
// The manifest

enum class HashAction : uint8_t {
  None,      // no action attribute (directory hashes carry none)
  Original,  // the first hash of the file within the history
  Verified,  // computed now and matching the history's earlier record
  Failed,    // computed now and not matching the history's earlier record
};
std::string_view hashActionName(HashAction action);  // "" for None

struct MhlHashValue {
  HashFormat format = HashFormat::Xxh64;
  std::string value;  // the hash text (hex in lower case, or the C4 ID)
  HashAction action = HashAction::None;
  std::optional<MhlTime> hashDate;
  bool operator==(const MhlHashValue&) const = default;
};

// A file's record: its path relative to the manifest's root, "/" between the components.
struct MhlFileHash {
  std::string path;
  std::optional<uint64_t> size;
  std::optional<MhlTime> creationDate;
  std::optional<MhlTime> lastModificationDate;
  std::vector<MhlHashValue> hashes;  // at most one per format
  std::string previousPath;          // the path in the history's earlier records, if renamed
  bool operator==(const MhlFileHash&) const = default;
};

// A directory's content and structure hashes (the same formats in both).
struct MhlDirectoryHash {
  std::string path;  // relative; "" for the root (whose hashes are the manifest's roothash)
  std::optional<MhlTime> creationDate;
  std::optional<MhlTime> lastModificationDate;
  std::vector<MhlHashValue> content;
  std::vector<MhlHashValue> structure;
  std::string previousPath;
  bool operator==(const MhlDirectoryHash&) const = default;
};

struct MhlAuthor {
  std::string name;
  std::string email;
  std::string phone;
  std::string role;
  bool operator==(const MhlAuthor&) const = default;
};

struct MhlCreatorInfo {
  MhlTime creationDate;
  std::string hostName;
  std::string toolName = kMhlToolName;
  std::string toolVersion;
  std::vector<MhlAuthor> authors;
  std::string location;
  std::string comment;
  bool operator==(const MhlCreatorInfo&) const = default;
};

enum class MhlProcess : uint8_t {
  InPlace,   // "in-place": the files were hashed where they stand
  Transfer,  // "transfer": the files were copied (or written) and hashed on the way
  Flatten,   // "flatten": records gathered from a history, nothing hashed
};
std::string_view mhlProcessName(MhlProcess process);

struct MhlProcessInfo {
  MhlProcess process = MhlProcess::InPlace;
  std::optional<MhlDirectoryHash> rootHash;  // path "", content and structure
  std::vector<std::string> ignorePatterns;
  bool operator==(const MhlProcessInfo&) const = default;
};

// A reference to a nested history's generation.
struct MhlReference {
  std::string path;
  std::string c4;
  bool operator==(const MhlReference&) const = default;
};

struct MhlManifest {
  MhlCreatorInfo creatorInfo;
  MhlProcessInfo processInfo;
  std::vector<MhlFileHash> files;
  std::vector<MhlDirectoryHash> directories;
  std::vector<MhlReference> references;
  bool operator==(const MhlManifest&) const = default;
};

// A relative path the documents can hold: not empty, no leading "/", no empty, "." or ".."
// component, valid UTF-8 without control characters other than TAB.
bool isMhlPath(std::string_view path);

// The first reason the manifest cannot be written ("" when it can): a path that isMhlPath
// refuses, two records with one path, a record without hashes or with two of one format, a
// hash text that is not one of its format, a file hash without an action, a directory whose
// content and structure formats differ, text that is not valid UTF-8 or holds control characters.
std::string checkMhl(const MhlManifest& manifest);
// The document text (UTF-8, two-space indent, files then directories in the given order, each
// record's hashes in the schema's format order). "" with `problem` set when checkMhl refuses it.
std::string buildMhl(const MhlManifest& manifest, std::string* problem = nullptr);

struct ParsedMhl {
  MhlManifest manifest;
  std::string problem;  // "" when the document was read; else what is wrong with it
  bool ok() const { return problem.empty(); }
};
// Reads a manifest. Accepted besides what buildMhl writes: any namespace prefix, unknown
// elements and attributes (metadata, future formats) passed over, hash texts with whitespace
// or upper-case hex, directory paths ending in "/", a file path without size. Refused: text
// that is not XML, another root element or version, a record without a path or hashes, an
// unknown action, a hash text or date that does not parse, a path isMhlPath refuses.
ParsedMhl parseMhl(const char* text, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Directory hashes. For a list of hashes, the hash of hashes is the hash of their digests
// written one after the other in the order of their texts. A directory's content hash is the
// hash of hashes of its files' hashes and its subdirectories' content hashes; its structure hash
// is the hash of hashes of, for each child, the hash of the child's name (UTF-8) followed by the
// digest of the file's hash or of the subdirectory's structure hash. An empty directory's hashes
// are the hash of no bytes.

// "" when a text is not a hash of the format.
std::string mhlHashOfHashes(HashFormat format, std::vector<std::string> hashTexts);
std::string mhlStructureEntryHash(HashFormat format, std::string_view name,
                                  std::string_view hashText);

// The content and structure hashes of every directory of a tree, in every format that all of
// `files` carry: `directories` names the tree's directories (empty ones too; those holding files
// or directories are added). Children come before their parents, names in byte order, and the
// root (path "") last. The values carry no action and no date. Empty with `problem` set when a
// path is refused or a file path is also a directory.
std::vector<MhlDirectoryHash> computeMhlDirectoryHashes(const std::vector<MhlFileHash>& files,
                                                        const std::vector<std::string>& directories,
                                                        std::string* problem = nullptr);

// ---------------------------------------------------------------------------------------------
// The chain file

struct MhlChainEntry {
  uint32_t sequenceNumber = 0;
  std::string path;  // the generation's file name, relative to the chain file
  std::string c4;    // the C4 ID of the generation file's bytes
  bool operator==(const MhlChainEntry&) const = default;
};

struct MhlChain {
  std::vector<MhlChainEntry> generations;  // in sequence order
  bool operator==(const MhlChain&) const = default;
};

// "" with `problem` set when an entry has no path, a number 0, a C4 ID that is not one, or two
// entries share a number.
std::string buildMhlChain(const MhlChain& chain, std::string* problem = nullptr);

struct ParsedMhlChain {
  MhlChain chain;
  std::string problem;
  bool ok() const { return problem.empty(); }
};
// Reads a chain file; the generations come out sorted by their numbers.
ParsedMhlChain parseMhlChain(const char* text, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Generation file names: "0001_<folder name>_2026-12-12_145515Z.mhl", the number at least four
// digits, the date and time the UTC start time of the operation. A folder name that would make
// the file name longer than 255 bytes is cut short (between UTF-8 letters).

std::string mhlGenerationFileName(uint32_t sequenceNumber, std::string_view folderName,
                                  int64_t utcSeconds);

struct MhlGenerationFileName {
  uint32_t sequenceNumber = 0;
  std::string folderName;
  int64_t utcSeconds = 0;
};
// Also reads a time without the trailing "Z". nullopt for any other name.
std::optional<MhlGenerationFileName> parseMhlGenerationFileName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Ignore patterns (one .gitignore line each: "*", "?", "[...]" within a component, "**" across
// components, a leading or inner "/" anchors at the root, a trailing "/" matches directories
// only, "!" re-includes; the last matching pattern decides).

// The patterns every history ignores: ".DS_Store" files and the "ascmhl" folder.
std::vector<std::string> mhlDefaultIgnorePatterns();
// True when `relativePath` (or one of the directories above it) is ignored.
bool isMhlIgnored(const std::vector<std::string>& patterns, std::string_view relativePath,
                  bool isDirectory);
// `patterns` followed by those of `more` it does not hold yet.
std::vector<std::string> mergeMhlIgnorePatterns(std::vector<std::string> patterns,
                                                const std::vector<std::string>& more);

}  // namespace tamzel
