// The checksum list format "checksum.tz": one line per file of a folder,
// "XXXXXXXX<TAB>name<LF>" with the file's CRC-32C in upper-case hex, sorted by name (byte
// order). Pure functions over text: reading and writing the files is the engine's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel {

constexpr char kChecksumListName[] = "checksum.tz";
// Larger lists are not read (a folder of a million frames needs about 40 MB).
constexpr uint64_t kMaxChecksumListSize = 300000000;
// The shortest list that can hold an entry: eight digits, a TAB, a one-byte name, LF.
constexpr std::size_t kMinChecksumListSize = 11;

struct ChecksumEntry {
  std::string name;
  uint32_t crc = 0;
};

enum class ListDefect : uint8_t {
  None,
  Empty,       // no bytes at all
  TooShort,    // fewer bytes than one entry needs
  TooLarge,    // over kMaxChecksumListSize bytes
  ZeroFilled,  // a NUL byte (a block of zeros left by a lost write)
  Malformed,   // a line that is not "8 hex digits, TAB, name"
};

struct ParsedChecksumList {
  std::vector<ChecksumEntry> entries;  // in text order, up to the first defect
  ListDefect defect = ListDefect::None;
  std::size_t defectLine = 0;    // 1-based line of the defect (ZeroFilled, Malformed)
  std::size_t defectOffset = 0;  // byte offset of the defect
};

// Parses a list text of `length` bytes. Accepted besides the written form: a UTF-8 byte order
// mark, lower-case digits, several TABs, CR LF line ends, blank lines and a last line without
// LF. A name that is empty, ".", ".." or holds "/" makes its line Malformed. Parsing stops at
// the first defect; the entries before it are kept.
ParsedChecksumList parseChecksumList(const char* text, std::size_t length);

// One line of text telling what is wrong with a list ("is empty", "holds a block of zero
// bytes at line 12", ...), for problem messages.
std::string describeListDefect(const ParsedChecksumList& list);

// A name the format can hold: not empty, not "." or "..", not beginning with a TAB, and
// without "/", LF, CR or NUL.
bool isListableName(std::string_view name);

// Why a list cannot hold a name that isListableName refuses, for the problem that says so:
// "the name holds a line break, which the checksum list cannot hold" (or "begins with a TAB").
std::string unlistableNameReason(std::string_view name);

// True for the names of files the program itself keeps in a tree: the list
// "checksum.tz", its temporary files, its job reports and records (".tamzel-shards"). They are
// never copied, never listed and never reported as unlisted.
bool isOwnFileName(std::string_view name);
// True for ".DS_Store" in any letter case: the Finder's settings of the folder it stands in,
// which the Finder writes into every folder it shows. A job never copies or lists it, and no
// list needs to name it.
bool isFinderFileName(std::string_view name);
// True for the folders the program keeps in a tree: "ascmhl" (the ASC MHL history) and
// ".tamzel-shards" (the records of a planned job). Other own names are names of files.
bool isOwnFolderName(std::string_view name);
// True when `name`, met in the program's folder `folder` (see isOwnFolderName), is one of the
// records kept there: an ASC MHL history's chain and generations, a shard's lock, record or
// takeover and the finish marker, a temporary file, or the Finder's ".DS_Store" (no footage,
// passed over wherever it stands). Anything else there is not the program's.
bool isOwnFolderRecord(std::string_view folder, std::string_view name);
// True for a temporary file name the program creates while writing a file (also the older
// "<name>.tamzel-partial" form).
bool isTemporaryName(std::string_view name);

// The list text for `entries`: sorted by name in byte order, one line per name (of several
// entries with one name the last counts). Entries whose names are not listable are left out
// and their names added to `refused` (when given).
std::string formatChecksumList(std::vector<ChecksumEntry> entries,
                               std::vector<std::string>* refused = nullptr);

// Formats one line into `out` (at least name length + 10 bytes); returns its length.
std::size_t formatChecksumLine(char* out, const char* name, std::size_t nameLength, uint32_t crc);

}  // namespace tamzel
