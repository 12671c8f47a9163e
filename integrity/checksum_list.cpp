// The "checksum.tz" list format: parsing with every defect named, formatting sorted by name.

#include "integrity/checksum_list.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace tamzel {

namespace {

// Gives the digit's value 0 to 15 in either letter case and -1 for anything else; both the parser
// and isTemporaryName treat -1 as a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The parser refuses these names as Malformed, and isListableName refuses them too.
bool isUnsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

ParsedChecksumList parseChecksumList(const char* text, std::size_t length) {
  ParsedChecksumList out;
  if (length == 0) {
    out.defect = ListDefect::Empty;
    return out;
  }
  if (length > kMaxChecksumListSize) {
    out.defect = ListDefect::TooLarge;
    return out;
  }
  // A NUL takes precedence over TooShort, because it is checked first: a 5-byte text holding a NUL
  // is reported as ZeroFilled, not TooShort.
  if (const void* nul = std::memchr(text, '\0', length)) {
    // Everything before the first NUL is still read; the list as a whole is damaged.
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    // A line the zeros cut short is not an entry: its name would be only the beginning of one.
    std::size_t wholeLines = at;
    // Backs up to just after the last line end before the NUL. For "0000000A\tx\n00\0" the NUL is
    // at 13 and wholeLines stops at 11, so only the first line is parsed.
    while (wholeLines > 0 && text[wholeLines - 1] != '\n' && text[wholeLines - 1] != '\r') {
      --wholeLines;
    }
    // The prefix holds no NUL, so this call goes only one level deep. An Empty or TooShort result
    // from a short prefix is dropped here in favour of ZeroFilled.
    ParsedChecksumList before = parseChecksumList(text, wholeLines);
    out.entries = std::move(before.entries);
    // A bad line before the zeros is the earlier defect, so it is reported instead.
    if (before.defect == ListDefect::Malformed) {
      out.defect = before.defect;
      out.defectLine = before.defectLine;
      out.defectOffset = before.defectOffset;
      return out;
    }
    out.defect = ListDefect::ZeroFilled;
    out.defectOffset = at;
    out.defectLine = static_cast<std::size_t>(std::count(text, text + at, '\n')) + 1;
    return out;
  }
  if (length < kMinChecksumListSize) {
    out.defect = ListDefect::TooShort;
    return out;
  }

  std::size_t p = 0;
  // The byte order mark is skipped, but its three bytes still count towards the length checks
  // above.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) p = 3;
  std::size_t lineNumber = 1;
  while (p < length) {
    const std::size_t lineStart = p;
    std::size_t lineEnd = p;
    while (lineEnd < length && text[lineEnd] != '\n' && text[lineEnd] != '\r') ++lineEnd;
    // Blank lines (and the LF of a CR LF pair) are passed over.
    if (lineEnd == lineStart) {
      // Only an LF advances lineNumber. After a CR LF line, the CR ends the line and the LF
      // arrives here as an empty line, so the pair counts once.
      if (text[p] == '\n') ++lineNumber;
      ++p;
      continue;
    }
    uint32_t crc = 0;
    // Ten bytes is the shortest possible line: eight digits, a TAB and a one-byte name. Checking
    // this first keeps the indexing below inside the line.
    bool malformed = lineEnd - lineStart < 10;
    for (std::size_t i = 0; i < 8 && !malformed; ++i) {
      const int digit = hexValue(text[lineStart + i]);
      if (digit < 0) malformed = true;
      // Builds the value most significant digit first: "0000001F" yields 0x1F after eight shifts.
      crc = (crc << 4) | static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    std::size_t nameStart = lineStart + 8;
    if (!malformed && text[nameStart] != '\t') malformed = true;
    while (!malformed && nameStart < lineEnd && text[nameStart] == '\t') ++nameStart;
    // A line of only digits and TABs leaves an empty name, which isUnsafeName then refuses.
    std::string_view name(text + nameStart, lineEnd > nameStart ? lineEnd - nameStart : 0);
    if (!malformed && isUnsafeName(name)) malformed = true;
    if (malformed) {
      out.defect = ListDefect::Malformed;
      out.defectLine = lineNumber;
      out.defectOffset = lineStart;
      return out;
    }
    out.entries.push_back({std::string(name), crc});
    // p stops on the line end, so the next pass sees an empty line and steps over that CR or LF.
    p = lineEnd;
  }
  return out;
}

std::string describeListDefect(const ParsedChecksumList& list) {
  switch (list.defect) {
    case ListDefect::None:
      return "is whole";
    case ListDefect::Empty:
      return "is empty";
    case ListDefect::TooShort:
      return "is too short to hold an entry";
    case ListDefect::TooLarge:
      return "is larger than " + std::to_string(kMaxChecksumListSize) + " bytes and was not read";
    case ListDefect::ZeroFilled:
      return "holds zero bytes from line " + std::to_string(list.defectLine) + " on (byte " +
             std::to_string(list.defectOffset) + "); the entries after them are lost";
    case ListDefect::Malformed:
      return "is corrupted at line " + std::to_string(list.defectLine) +
             "; the entries from there on could not be read";
  }
  // Reached only for a value outside the enumeration, since every listed case returns.
  return "is damaged";
}

bool isListableName(std::string_view name) {
  // The parser passes over every TAB after the digits: a leading TAB would not come back.
  if (isUnsafeName(name) || name.front() == '\t') return false;
  // The explicit length puts the NUL into the set; a plain string literal would end before it.
  return name.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string unlistableNameReason(std::string_view name) {
  const bool lineBreak = name.find_first_of("\n\r") != std::string_view::npos;
  return std::string("the name ") + (lineBreak ? "holds a line break" : "begins with a TAB") +
         ", which the checksum list cannot hold";
}

bool isTemporaryName(std::string_view name) {
  // ".tamzel-" + 8 hex digits + ".tmp": short enough to sit beside any 255-byte name.
  if (name.size() == 20 && startsWith(name, ".tamzel-") && endsWith(name, ".tmp")) {
    // Checks the eight characters between the ".tamzel-" prefix (indices 0 to 7) and ".tmp" (16 to
    // 19).
    for (std::size_t i = 8; i < 16; ++i) {
      if (hexValue(name[i]) < 0) return false;
    }
    return true;
  }
  // Any name ending in this suffix counts, whatever its length.
  return endsWith(name, ".tamzel-partial");
}

bool isOwnFileName(std::string_view name) {
  if (name == kChecksumListName || isTemporaryName(name)) return true;
  if (name == "ascmhl") return true;
  if (startsWith(name, "tamzel-report-") && endsWith(name, ".csv")) return true;
  if (name == ".tamzel-shards") return true;  // the shard records of a planned job
  return false;
}

bool isFinderFileName(std::string_view name) {
  constexpr std::string_view kFinder = ".DS_Store";
  // The size is compared first because strncasecmp alone would also accept a longer name that
  // begins with ".DS_Store".
  return name.size() == kFinder.size() &&
         strncasecmp(name.data(), kFinder.data(), kFinder.size()) == 0;
}

bool isOwnFolderName(std::string_view name) {
  return name == "ascmhl" || name == ".tamzel-shards";
}

bool isOwnFolderRecord(std::string_view folder, std::string_view name) {
  if (isTemporaryName(name) || isFinderFileName(name)) return true;
  // In "ascmhl", only the chain file and names ending in ".mhl" are records, besides the temporary
  // and Finder names accepted above.
  if (folder == "ascmhl") return name == "ascmhl_chain.xml" || endsWith(name, ".mhl");
  if (folder != ".tamzel-shards") return false;
  return name == "finished" ||
         (startsWith(name, "shard-") &&
          (endsWith(name, ".lock") || endsWith(name, ".record") || endsWith(name, ".takeover")));
}

std::size_t formatChecksumLine(char* out, const char* name, std::size_t nameLength, uint32_t crc) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Shifts of 28, 24 and so on down to 0 write the most significant nibble first, in upper case,
  // which the parser reads back.
  for (int i = 0; i < 8; ++i) out[i] = kHex[(crc >> (28 - 4 * i)) & 0xF];
  out[8] = '\t';
  std::memcpy(out + 9, name, nameLength);
  out[9 + nameLength] = '\n';
  // The eight digits, the TAB and the LF add 10 bytes to the name.
  return nameLength + 10;
}

std::string formatChecksumList(std::vector<ChecksumEntry> entries,
                               std::vector<std::string>* refused) {
  // Stable, so that of several entries with one name the last given stays last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChecksumEntry& a, const ChecksumEntry& b) { return a.name < b.name; });
  std::string text;
  std::size_t bytes = 0;
  // The reservation also counts duplicate and refused entries, so it is an upper bound on the
  // text's size.
  for (const ChecksumEntry& entry : entries) bytes += entry.name.size() + 10;
  text.reserve(bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ChecksumEntry& entry = entries[i];
    // Skipping all but the last of a run of equal names keeps the last given, since the stable
    // sort left them in input order. Testing listability afterwards means a refused name is
    // reported only once.
    if (i + 1 < entries.size() && entries[i + 1].name == entry.name) continue;
    if (!isListableName(entry.name)) {
      if (refused != nullptr) refused->push_back(entry.name);
      continue;
    }
    const std::size_t at = text.size();
    text.resize(at + entry.name.size() + 10);
    formatChecksumLine(text.data() + at, entry.name.data(), entry.name.size(), entry.crc);
  }
  return text;
}

}  // namespace tamzel
