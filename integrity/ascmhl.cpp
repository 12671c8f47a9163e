// ASC MHL documents through pugixml: manifests and chain files built and parsed, directory
// hashes, generation file names and ignore patterns.

#include "integrity/ascmhl.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

namespace tamzel {

namespace {

// Written by buildMhl as the xmlns of the hashlist root; parsing compares local names only, so it
// never checks which namespace a document declares.
constexpr char kMhlNamespace[] = "urn:ASC:MHL:v2.0";
// Written by buildMhlChain as the xmlns of the ascmhldirectory root; parseMhlChain does not check
// it.
constexpr char kMhlDirectoryNamespace[] = "urn:ASC:MHL:DIRECTORY:v2.0";

// ---------------------------------------------------------------------------------------------
// Text checks

// Valid UTF-8 holding only characters XML 1.0 allows; `allowTab` / `allowLineFeed` let TAB and
// LF through (every other control character is refused).
bool isWritableText(std::string_view text, bool allowTab, bool allowLineFeed) {
  // Walks bytes as unsigned so lead bytes of 0x80 and up compare as the ranges below expect.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      // Control characters below space are refused unless they are TAB or LF with their flag set;
      // CR is always refused here.
      if (c < 0x20 && !(c == '\t' && allowTab) && !(c == '\n' && allowLineFeed)) return false;
      if (c == 0x7F) return false;
      ++p;
      continue;
    }
    std::size_t extra = 0;
    uint32_t code = 0;
    // Only the lead bytes of well-formed UTF-8 start a sequence: C0, C1 and F5 to FF fall to the
    // refusal below, and so does a stray continuation byte (80 to BF) met as a lead.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end: a lead needing `extra` continuation bytes needs more
    // than `extra` bytes left, counting itself.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Builds the code point six bits at a time; for C3 A9 the lead gives 0x03 and the
      // continuation 0x29, so code becomes 0x03 << 6 | 0x29 = 0xE9.
      code = code << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 decoding to 0 in three bytes, and anything past the
    // Unicode range; two-byte overlongs were already excluded by the C2 lower bound.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    // Surrogates and the two noncharacters XML 1.0 excludes cannot appear in a document.
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (code == 0xFFFE || code == 0xFFFF) return false;
    p += extra + 1;
  }
  return true;
}

// Element text: TAB and LF may appear.
bool isFreeText(std::string_view text) {
  return isWritableText(text, true, true);
}

// Attribute text: no TAB or LF, since pugixml would not give them back as written after attribute
// value normalisation on reading.
bool isAttributeText(std::string_view text) {
  return isWritableText(text, false, false);
}

// Wraps text in double quotes for the problem messages; nothing inside is escaped.
std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// ---------------------------------------------------------------------------------------------
// Dates

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February is the last month and its leap day needs no special case.
  y -= m <= 2;
  // Splits into 400-year eras with division rounding toward minus infinity, so years before zero
  // land in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of daysFromCivil over the same day scale, again working inside one 400-year era so
  // the intermediate values stay unsigned.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1 to 12 and moves January and February into the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  // Expects m in 1 to 12; parseMhlTime checks the month before calling.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads `count` digits at `at`; false when they are not all digits.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  // Refuses a field that runs past the text, so callers may index freely once it returns true.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // An all-whitespace or empty text gives an empty view.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The seconds of the earliest and latest times formatMhlTime can write in any offset.
constexpr int64_t kFirstSecond = -62135596800 + 24 * 3600;  // 0001-01-02T00:00:00Z
// formatMhlTime clamps to these bounds and parseMhlTime refuses anything outside them, so any
// offset up to a day cannot move the written year out of four digits.
constexpr int64_t kLastSecond = 253402300799 - 24 * 3600;   // 9999-12-30T23:59:59Z

// ---------------------------------------------------------------------------------------------
// XML helpers: names compared without their namespace prefix.

std::string_view localName(const char* name) {
  // Strips everything up to the last colon, so "mhl:hash" and "hash" compare alike.
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? std::string_view(colon + 1) : std::string_view(name);
}

// Returns pugixml's null node when nothing matches; calling this or childrenNamed on a null node
// finds nothing, so lookups can be chained without checks.
pugi::xml_node childNamed(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  return {};
}

std::vector<pugi::xml_node> childrenNamed(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name)
      found.push_back(child);
  }
  return found;
}

pugi::xml_attribute attributeNamed(pugi::xml_node node, std::string_view name) {
  // Matches by local name, so a prefixed attribute counts the same as an unprefixed one.
  for (pugi::xml_attribute attribute : node.attributes()) {
    if (localName(attribute.name()) == name) return attribute;
  }
  return {};
}

// The element's own text (its text and CDATA children, joined).
std::string textOf(pugi::xml_node node) {
  // Concatenates every text and CDATA child, so text split by a comment or a CDATA section reads
  // as one string; nested elements contribute nothing.
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

std::string withoutWhitespace(std::string_view text) {
  // Hash values may be wrapped over lines or indented in the document; all such whitespace is
  // dropped before normalising.
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool parseUnsigned(std::string_view text, uint64_t limit, uint64_t& value) {
  text = trimmed(text);
  // Accepts surrounding whitespace and one leading plus sign, but no minus and no empty number.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Refuses before overflowing `limit`: with UINT32_MAX, 429496729 followed by 5 gives
    // 4294967295, while followed by 6 the bound (4294967295 - 6) / 10 = 429496728 is exceeded and
    // the text is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

void addText(pugi::xml_node parent, const char* name, const std::string& text) {
  // Creates the element and its single text child in one go.
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}

std::string saveDocument(const pugi::xml_document& document) {
  std::ostringstream out;
  // Indents with two spaces and writes UTF-8, whatever encoding the document was read in.
  document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_document newDocument() {
  pugi::xml_document document;
  // Adds the XML declaration with version and encoding before any root element is appended.
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  return document;
}

// Parses with whitespace-only text kept (a name of spaces is a name) and finds the root
// element, which must be named `rootName`. Returns "" or what is wrong with the text.
std::string loadRoot(pugi::xml_document& document, const char* text, std::size_t length,
                     std::string_view rootName, const char* kind, pugi::xml_node& root) {
  // The size limit is applied before pugixml allocates anything for the text.
  if (length > kMaxMhlDocumentSize) return "is larger than the documents that are read";
  const pugi::xml_parse_result result = document.load_buffer(
      text, length, pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
  if (!result) {
    // Reports pugixml's description and byte offset so the message points at the broken spot.
    return std::string("is not well-formed XML (") + result.description() + " at byte " +
           std::to_string(result.offset) + ")";
  }
  root = document.document_element();
  // Only the local name is compared, so a prefixed root element is accepted.
  if (localName(root.name()) != rootName)
    return std::string("is not an ASC MHL ") + kind + " (its root element is " +
           quoted(root.name()) + ")";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Manifest checks

std::string checkHashValue(const MhlHashValue& value, bool needsAction, std::string_view where) {
  // The value must already be in its normal form, not merely normalisable, so a manifest built
  // from it writes exactly the stored text.
  if (!normalizeHashText(value.format, value.value) ||
      *normalizeHashText(value.format, value.value) != value.value) {
    return std::string(where) + " has a " + std::string(hashFormatName(value.format)) +
           " value that is not one: " + quoted(value.value);
  }
  // File hashes need an action; directory hashes are checked with needsAction false.
  if (needsAction && value.action == HashAction::None)
    return std::string(where) + " has a hash without an action";
  return "";
}

// At most one value of each format, in the schema's order when `ordered`.
std::string checkHashList(const std::vector<MhlHashValue>& values, bool needsAction,
                          std::string_view where) {
  // An empty list is refused; a duplicate format is caught before its value is checked.
  if (values.empty()) return std::string(where) + " has no hash";
  std::set<HashFormat> seen;
  for (const MhlHashValue& value : values) {
    if (!seen.insert(value.format).second)
      return std::string(where) + " has two " + std::string(hashFormatName(value.format)) +
             " hashes";
    std::string problem = checkHashValue(value, needsAction, where);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string checkDirectoryHashes(const MhlDirectoryHash& directory, std::string_view where) {
  // Each list is checked on its own first, then both must cover the same set of formats, so each
  // content hash has a structure hash of the same format.
  std::string problem = checkHashList(directory.content, false, where);
  if (problem.empty()) problem = checkHashList(directory.structure, false, where);
  if (!problem.empty()) return problem;
  std::set<HashFormat> content;
  std::set<HashFormat> structure;
  for (const MhlHashValue& value : directory.content) content.insert(value.format);
  for (const MhlHashValue& value : directory.structure) structure.insert(value.format);
  if (content != structure)
    return std::string(where) + " has content and structure hashes of different formats";
  return "";
}

bool isEmailAddress(std::string_view text) {
  // The schema's pattern "[^@]+@[^\.]+\..+".
  const std::size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = text.substr(at + 1);
  const std::size_t dot = domain.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 >= domain.size()) return false;
  return domain.substr(0, dot).find('@') == std::string_view::npos;
}

std::vector<MhlHashValue> schemaOrdered(std::vector<MhlHashValue> values) {
  // Stable sort by the HashFormat enumeration's order, which the writing and reading both use as
  // the schema's element order.
  std::stable_sort(values.begin(), values.end(), [](const MhlHashValue& a, const MhlHashValue& b) {
    return a.format < b.format;
  });
  return values;
}

// ---------------------------------------------------------------------------------------------
// Manifest building

void addHashValues(pugi::xml_node parent, const std::vector<MhlHashValue>& values) {
  // Elements are written in schema order whatever order the caller gave, and a None action leaves
  // the action attribute out.
  for (const MhlHashValue& value : schemaOrdered(values)) {
    pugi::xml_node node = parent.append_child(std::string(hashFormatName(value.format)).c_str());
    if (value.action != HashAction::None)
      node.append_attribute("action") = std::string(hashActionName(value.action)).c_str();
    if (value.hashDate) node.append_attribute("hashdate") = formatMhlTime(*value.hashDate).c_str();
    node.append_child(pugi::node_pcdata).set_value(value.value.c_str());
  }
}

void addDirectoryHashes(pugi::xml_node parent, const MhlDirectoryHash& directory) {
  addHashValues(parent.append_child("content"), directory.content);
  addHashValues(parent.append_child("structure"), directory.structure);
}

void addPath(pugi::xml_node parent, const std::string& path, const std::optional<uint64_t>& size,
             const std::optional<MhlTime>& created, const std::optional<MhlTime>& modified) {
  // The size attribute appears only for files, since addDirectory passes no size.
  pugi::xml_node node = parent.append_child("path");
  if (size) node.append_attribute("size") = std::to_string(*size).c_str();
  if (created) node.append_attribute("creationdate") = formatMhlTime(*created).c_str();
  if (modified) node.append_attribute("lastmodificationdate") = formatMhlTime(*modified).c_str();
  node.append_child(pugi::node_pcdata).set_value(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Manifest parsing

std::string readHashValues(pugi::xml_node parent, std::vector<MhlHashValue>& values,
                           std::string_view where) {
  // Goes through every child element; for a file it is the hash element itself, so its path and
  // previousPath children are among those seen.
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::optional<HashFormat> format = hashFormatFromName(localName(child.name()));
    // Unknown formats are skipped silently rather than refused, so documents carrying more formats
    // still read.
    if (!format) continue;  // a format this program does not know
    MhlHashValue value;
    value.format = *format;
    const std::string text = withoutWhitespace(textOf(child));
    std::optional<std::string> normal = normalizeHashText(*format, text);
    // A value normalizeHashText cannot accept fails the whole document, with the whitespace-free
    // text quoted.
    if (!normal) {
      return std::string(where) + " has a " + std::string(hashFormatName(*format)) +
             " value that is not one: " + quoted(text);
    }
    value.value = std::move(*normal);
    if (pugi::xml_attribute action = attributeNamed(child, "action")) {
      // Action names are compared after trimming; a missing attribute leaves the action as
      // MhlHashValue starts it.
      const std::string_view name = trimmed(action.value());
      if (name == "original") {
        value.action = HashAction::Original;
      } else if (name == "verified") {
        value.action = HashAction::Verified;
      } else if (name == "failed") {
        value.action = HashAction::Failed;
      } else {
        return std::string(where) + " has an unknown action " + quoted(action.value());
      }
    }
    if (pugi::xml_attribute date = attributeNamed(child, "hashdate")) {
      value.hashDate = parseMhlTime(date.value());
      if (!value.hashDate)
        return std::string(where) + " has a hash date that is not one: " + quoted(date.value());
    }
    values.push_back(std::move(value));
  }
  // Read values are put in schema order, matching what addHashValues writes.
  values = schemaOrdered(std::move(values));
  return "";
}

std::string readDate(pugi::xml_node node, const char* name, std::optional<MhlTime>& date,
                     std::string_view where) {
  pugi::xml_attribute attribute = attributeNamed(node, name);
  // A missing date attribute is no error; the optional stays unset.
  if (!attribute) return "";
  date = parseMhlTime(attribute.value());
  if (!date)
    return std::string(where) + " has a " + name +
           " that is not a date: " + quoted(attribute.value());
  return "";
}

std::string readDirectory(pugi::xml_node node, MhlDirectoryHash& directory, bool root) {
  // The root hash has no path element, so only the content and structure hashes are read for it.
  std::string where = "the root hash";
  if (!root) {
    pugi::xml_node path = childNamed(node, "path");
    if (!path) return "a directory hash has no path";
    directory.path = textOf(path);
    // Written by some tools with a trailing "/".
    if (directory.path.size() > 1 && directory.path.back() == '/') directory.path.pop_back();
    where = "directory " + quoted(directory.path);
    std::string problem = readDate(path, "creationdate", directory.creationDate, where);
    if (problem.empty())
      problem = readDate(path, "lastmodificationdate", directory.lastModificationDate, where);
    if (!problem.empty()) return problem;
    if (pugi::xml_node previous = childNamed(node, "previousPath"))
      directory.previousPath = textOf(previous);
  }
  pugi::xml_node content = childNamed(node, "content");
  pugi::xml_node structure = childNamed(node, "structure");
  // Both hash groups must be present even when one would be empty; an empty group is then refused
  // by checkMhl.
  if (!content || !structure) return where + " lacks its content or structure hashes";
  std::string problem = readHashValues(content, directory.content, where);
  if (problem.empty()) problem = readHashValues(structure, directory.structure, where);
  return problem;
}

std::string readFile(pugi::xml_node node, MhlFileHash& file) {
  pugi::xml_node path = childNamed(node, "path");
  if (!path) return "a file hash has no path";
  file.path = textOf(path);
  const std::string where = "file " + quoted(file.path);
  // The size is optional; when present it must be a plain unsigned number within 64 bits.
  if (pugi::xml_attribute size = attributeNamed(path, "size")) {
    uint64_t value = 0;
    if (!parseUnsigned(size.value(), UINT64_MAX, value))
      return where + " has a size that is not one: " + quoted(size.value());
    file.size = value;
  }
  std::string problem = readDate(path, "creationdate", file.creationDate, where);
  if (problem.empty())
    problem = readDate(path, "lastmodificationdate", file.lastModificationDate, where);
  // The hash values are read from the hash element's own children, alongside its path.
  if (problem.empty()) problem = readHashValues(node, file.hashes, where);
  if (!problem.empty()) return problem;
  if (pugi::xml_node previous = childNamed(node, "previousPath"))
    file.previousPath = textOf(previous);
  return "";
}

// ---------------------------------------------------------------------------------------------
// Directory hashes

struct TreeNode {
  // Files by name, kept sorted by the map; `directories` holds the names of child directories,
  // whose own nodes sit in the tree map under their full paths.
  std::map<std::string, const MhlFileHash*> files;
  std::set<std::string> directories;
};

std::string parentOf(const std::string& path) {
  // A path without a slash has the root, "", as parent: "a/b/c" gives "a/b", "c" gives "".
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the first value of that format, or nullptr when the list has none.
const MhlHashValue* valueOf(const std::vector<MhlHashValue>& values, HashFormat format) {
  for (const MhlHashValue& value : values) {
    if (value.format == format) return &value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ignore patterns

std::vector<std::string> splitPath(std::string_view path) {
  // Splits at every slash and keeps empty parts: "" gives one empty part, "a//b" gives "a", "",
  // "b", and a trailing slash gives an empty last part, which isMhlPath uses to refuse such paths.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool matchSegments(const std::vector<std::string>& pattern, std::size_t p,
                   const std::vector<std::string>& path, std::size_t c) {
  // The pattern matches only when it consumes every path segment.
  if (p == pattern.size()) return c == path.size();
  if (pattern[p] == "**") {
    // "**" tries every number of segments from zero up to all that remain.
    for (std::size_t k = c; k <= path.size(); ++k) {
      if (matchSegments(pattern, p + 1, path, k)) return true;
    }
    return false;
  }
  if (c == path.size()) return false;
  // Each segment is matched with fnmatch on its own, so a '*' never crosses a slash.
  return ::fnmatch(pattern[p].c_str(), path[c].c_str(), 0) == 0 &&
         matchSegments(pattern, p + 1, path, c + 1);
}

// 1: the pattern ignores the path, -1: it re-includes it, 0: it does not match.
int patternDecision(std::string pattern, const std::vector<std::string>& path, bool isDirectory) {
  // Trailing spaces count only when escaped.
  while (!pattern.empty() && pattern.back() == ' ' &&
         !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
    pattern.pop_back();
  // After stripping unescaped trailing spaces, a blank pattern or a comment decides nothing.
  if (pattern.empty() || pattern[0] == '#') return 0;
  bool negated = false;
  if (pattern[0] == '!') {
    negated = true;
    pattern.erase(0, 1);
  } else if (pattern.size() >= 2 && pattern[0] == '\\' &&
             (pattern[1] == '!' || pattern[1] == '#')) {
    pattern.erase(0, 1);
  }
  bool directoryOnly = false;
  // Trailing slashes mark a pattern that only applies to directories: "build/" never matches a
  // file named build.
  while (!pattern.empty() && pattern.back() == '/') {
    directoryOnly = true;
    pattern.pop_back();
  }
  if (pattern.empty() || (directoryOnly && !isDirectory)) return 0;
  // A slash left in the pattern, leading or inner, anchors it to the top of the tree; without one,
  // the "**" inserted below lets it match at any depth, so "*.tmp" matches "a/b/x.tmp" while
  // "/build" matches only a top-level build.
  const bool anchored = pattern.find('/') != std::string::npos;
  if (pattern[0] == '/') pattern.erase(0, 1);
  std::vector<std::string> segments = splitPath(pattern);
  if (!anchored) segments.insert(segments.begin(), "**");
  // "dir/**" matches what is inside, not the folder itself.
  if (segments.size() >= 2 && segments.back() == "**") segments.push_back("*");
  // Patterns are matched against the whole path, segment by segment.
  if (!matchSegments(segments, 0, path, 0)) return 0;
  return negated ? -1 : 1;
}

bool ignoredItself(const std::vector<std::string>& patterns, const std::vector<std::string>& path,
                   bool isDirectory) {
  // Patterns are applied in order and the last one that matches decides: "*.log" then "!keep.log"
  // leaves keep.log not ignored.
  bool ignored = false;
  for (const std::string& pattern : patterns) {
    const int decision = patternDecision(pattern, path, isDirectory);
    if (decision != 0) ignored = decision > 0;
  }
  return ignored;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates

std::string formatMhlTime(const MhlTime& time) {
  // Without an offset the time is written in UTC with no suffix.
  const int32_t offset = time.hasOffset ? time.offsetMinutes : 0;
  // Clamped to the range whose every offset still gives a four-digit year; the offset is applied
  // to get the local reading.
  const int64_t local = std::clamp(time.seconds, kFirstSecond, kLastSecond) + offset * 60;
  // Floor division, so a second just before the day boundary on a negative count lands in the
  // previous day and inDay stays in 0 to 86399.
  const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t inDay = local - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                    static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600),
                    static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  // With offset +60 minutes and seconds 0, local is 3600, days is 0 and inDay is 3600, giving hour
  // 01 before "+01:00" is appended below.
  std::string out(text, static_cast<std::size_t>(length));
  if (time.nanoseconds != 0) {
    std::snprintf(text, sizeof text, ".%09u", time.nanoseconds % 1000000000u);
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (time.hasOffset) {
    // The sign is written from the offset and the hours and minutes from its magnitude, so -90
    // becomes "-01:30".
    const int32_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    out += text;
  }
  return out;
}

std::optional<MhlTime> parseMhlTime(std::string_view text) {
  text = trimmed(text);
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  // The first 19 characters must be the fixed form: four-digit year, two-digit month and day, 'T',
  // and two-digit hour, minute and second with their separators.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second))
    return std::nullopt;
  // Year 0 and impossible days such as the 30th of February are refused; a leap second of 60 is
  // refused too.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  MhlTime time;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    uint32_t nanoseconds = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Any number of fraction digits is read, but only the first nine count; digits beyond
      // nanoseconds are dropped.
      if (at - start < 9) nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Pads a short fraction to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (std::size_t digits = at - start; digits < 9; ++digits) nanoseconds *= 10;
    time.nanoseconds = nanoseconds;
  }
  if (at == text.size()) {
    time.hasOffset = false;
  } else if (text[at] == 'Z' && at + 1 == text.size()) {
    // 'Z' must end the text; it sets a zero offset.
    time.offsetMinutes = 0;
  } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
    unsigned offsetHours = 0;
    unsigned offsetMinutes = 0;
    if (!readDigits(text, at + 1, 2, offsetHours) || !readDigits(text, at + 4, 2, offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59)
      return std::nullopt;
    const auto magnitude = static_cast<int32_t>(offsetHours * 60 + offsetMinutes);
    // A "-" offset is stored as negative minutes: "+02:00" gives 120 and "-05:30" gives -330.
    time.offsetMinutes = text[at] == '-' ? -magnitude : magnitude;
  } else {
    return std::nullopt;
  }
  const int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The stored seconds are UTC: the local reading minus the offset, so a text with "+02:00" stores
  // two hours earlier than its digits read.
  time.seconds = local - int64_t{time.offsetMinutes} * 60;
  // Kept within the years the text form holds, so that writing it again gives the same time.
  if (time.seconds < kFirstSecond || time.seconds > kLastSecond) return std::nullopt;
  return time;
}

MhlTime mhlTimeUtc(int64_t seconds, uint32_t nanoseconds) {
  MhlTime time;
  time.seconds = seconds;
  time.nanoseconds = nanoseconds;
  return time;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string_view hashActionName(HashAction action) {
  // None maps to an empty name; addHashValues writes no action attribute for it.
  switch (action) {
    case HashAction::None:
      return "";
    case HashAction::Original:
      return "original";
    case HashAction::Verified:
      return "verified";
    case HashAction::Failed:
      return "failed";
  }
  return "";
}

std::string_view mhlProcessName(MhlProcess process) {
  switch (process) {
    case MhlProcess::InPlace:
      return "in-place";
    case MhlProcess::Transfer:
      return "transfer";
    case MhlProcess::Flatten:
      return "flatten";
  }
  return "";
}

bool isMhlPath(std::string_view path) {
  // Path text may hold TAB but no LF, and must not be empty.
  if (path.empty() || !isWritableText(path, true, false)) return false;
  for (const std::string& part : splitPath(path)) {
    // Refuses leading, trailing and doubled slashes (empty parts) and the "." and ".." segments,
    // so every path stays relative and inside its tree.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Manifests

std::string checkMhl(const MhlManifest& manifest) {
  const MhlCreatorInfo& creator = manifest.creatorInfo;
  // Tool version, e-mail, phone and role are written as attributes, so they take the stricter
  // attribute check.
  if (!isFreeText(creator.hostName) || !isFreeText(creator.toolName) ||
      !isAttributeText(creator.toolVersion) || !isFreeText(creator.location) ||
      !isFreeText(creator.comment))
    return "the creator information holds characters a manifest cannot hold";
  for (const MhlAuthor& author : creator.authors) {
    if (!isFreeText(author.name) || !isAttributeText(author.email) ||
        !isAttributeText(author.phone) || !isAttributeText(author.role))
      return "an author holds characters a manifest cannot hold";
    // An empty e-mail is allowed and simply not written.
    if (!author.email.empty() && !isEmailAddress(author.email))
      return "the author e-mail address " + quoted(author.email) + " is not one";
  }
  for (const std::string& pattern : manifest.processInfo.ignorePatterns) {
    // Patterns must be non-empty and without surrounding whitespace, as parseMhl trims each and
    // drops empty ones; anything else would not read back the same.
    if (!isFreeText(pattern) || trimmed(pattern).size() != pattern.size() || pattern.empty())
      return "the ignore pattern " + quoted(pattern) + " cannot be written";
  }
  if (const std::optional<MhlDirectoryHash>& root = manifest.processInfo.rootHash) {
    // The root hash is written with no path element, so none of these fields could survive a round
    // trip.
    if (!root->path.empty() || root->creationDate || root->lastModificationDate ||
        !root->previousPath.empty())
      return "the root hash has a path, dates or a previous path";
    std::string problem = checkDirectoryHashes(*root, "the root hash");
    if (!problem.empty()) return problem;
  }
  // A manifest with no file, directory or reference record is refused.
  if (manifest.files.empty() && manifest.directories.empty() && manifest.references.empty())
    return "the manifest holds no records";
  // One set serves files and directories, so a file and a directory with the same path are refused
  // as duplicates.
  std::set<std::string_view> paths;
  for (const MhlFileHash& file : manifest.files) {
    const std::string where = "file " + quoted(file.path);
    if (!isMhlPath(file.path)) return "the file path " + quoted(file.path) + " cannot be written";
    if (!paths.insert(file.path).second) return "two records have the path " + quoted(file.path);
    if (!file.previousPath.empty() && !isMhlPath(file.previousPath))
      return where + " has a previous path that cannot be written";
    std::string problem = checkHashList(file.hashes, true, where);
    if (!problem.empty()) return problem;
  }
  for (const MhlDirectoryHash& directory : manifest.directories) {
    const std::string where = "directory " + quoted(directory.path);
    if (!isMhlPath(directory.path))
      return "the directory path " + quoted(directory.path) + " cannot be written";
    if (!paths.insert(directory.path).second)
      return "two records have the path " + quoted(directory.path);
    if (!directory.previousPath.empty() && !isMhlPath(directory.previousPath))
      return where + " has a previous path that cannot be written";
    std::string problem = checkDirectoryHashes(directory, where);
    if (!problem.empty()) return problem;
  }
  for (const MhlReference& reference : manifest.references) {
    if (!isMhlPath(reference.path))
      return "the reference path " + quoted(reference.path) + " cannot be written";
    // The C4 ID must already be normalised; comparing the optional with the string also refuses a
    // text that does not normalise at all.
    if (normalizeHashText(HashFormat::C4, reference.c4) != reference.c4)
      return "the reference " + quoted(reference.path) + " has a C4 ID that is not one";
  }
  return "";
}

std::string buildMhl(const MhlManifest& manifest, std::string* problem) {
  // Every manifest is checked first; a refusal returns an empty document and, when asked, the
  // reason.
  std::string refused = checkMhl(manifest);
  if (!refused.empty()) {
    if (problem != nullptr) *problem = std::move(refused);
    return "";
  }
  pugi::xml_document document = newDocument();
  pugi::xml_node hashlist = document.append_child("hashlist");
  hashlist.append_attribute("version") = "2.0";
  // Only the default namespace is declared, so every element written lies in the ASC MHL
  // namespace.
  hashlist.append_attribute("xmlns") = kMhlNamespace;

  const MhlCreatorInfo& creator = manifest.creatorInfo;
  pugi::xml_node creatorInfo = hashlist.append_child("creatorinfo");
  addText(creatorInfo, "creationdate", formatMhlTime(creator.creationDate));
  addText(creatorInfo, "hostname", creator.hostName);
  pugi::xml_node tool = creatorInfo.append_child("tool");
  // The version attribute is left out when empty, and parseMhl reads a missing attribute back as
  // an empty string.
  if (!creator.toolVersion.empty()) tool.append_attribute("version") = creator.toolVersion.c_str();
  tool.append_child(pugi::node_pcdata).set_value(creator.toolName.c_str());
  for (const MhlAuthor& author : creator.authors) {
    pugi::xml_node node = creatorInfo.append_child("author");
    if (!author.email.empty()) node.append_attribute("email") = author.email.c_str();
    if (!author.phone.empty()) node.append_attribute("phone") = author.phone.c_str();
    if (!author.role.empty()) node.append_attribute("role") = author.role.c_str();
    node.append_child(pugi::node_pcdata).set_value(author.name.c_str());
  }
  if (!creator.location.empty()) addText(creatorInfo, "location", creator.location);
  if (!creator.comment.empty()) addText(creatorInfo, "comment", creator.comment);

  const MhlProcessInfo& process = manifest.processInfo;
  pugi::xml_node processInfo = hashlist.append_child("processinfo");
  addText(processInfo, "process", std::string(mhlProcessName(process.process)));
  if (process.rootHash) addDirectoryHashes(processInfo.append_child("roothash"), *process.rootHash);
  if (!process.ignorePatterns.empty()) {
    pugi::xml_node ignore = processInfo.append_child("ignore");
    for (const std::string& pattern : process.ignorePatterns) addText(ignore, "pattern", pattern);
  }

  // The hashes element is written only when there are records for it, files before directories.
  if (!manifest.files.empty() || !manifest.directories.empty()) {
    pugi::xml_node hashes = hashlist.append_child("hashes");
    for (const MhlFileHash& file : manifest.files) {
      pugi::xml_node node = hashes.append_child("hash");
      addPath(node, file.path, file.size, file.creationDate, file.lastModificationDate);
      addHashValues(node, file.hashes);
      if (!file.previousPath.empty()) addText(node, "previousPath", file.previousPath);
    }
    for (const MhlDirectoryHash& directory : manifest.directories) {
      pugi::xml_node node = hashes.append_child("directoryhash");
      addPath(node, directory.path, std::nullopt, directory.creationDate,
              directory.lastModificationDate);
      addDirectoryHashes(node, directory);
      if (!directory.previousPath.empty()) addText(node, "previousPath", directory.previousPath);
    }
  }
  // References get their own element after the hashes.
  if (!manifest.references.empty()) {
    pugi::xml_node references = hashlist.append_child("references");
    for (const MhlReference& reference : manifest.references) {
      pugi::xml_node node = references.append_child("hashlistreference");
      addText(node, "path", reference.path);
      addText(node, "c4", reference.c4);
    }
  }
  return saveDocument(document);
}

ParsedMhl parseMhl(const char* text, std::size_t length) {
  ParsedMhl out;
  pugi::xml_document document;
  pugi::xml_node hashlist;
  out.problem = loadRoot(document, text, length, "hashlist", "manifest", hashlist);
  // A load problem stops here; ok() is true only while the problem text is empty.
  if (!out.ok()) return out;
  // The version attribute is trimmed, so " 2.0 " is accepted; a missing one reads as "" and is
  // refused.
  const std::string_view version = trimmed(attributeNamed(hashlist, "version").value());
  if (version != "2.0") {
    out.problem = "is not an ASC MHL v2 manifest (version " + quoted(version) + ")";
    return out;
  }
  MhlManifest& manifest = out.manifest;

  pugi::xml_node creatorInfo = childNamed(hashlist, "creatorinfo");
  // childNamed on a null creatorinfo yields a null node and an empty text, so the single check
  // below covers all three missing cases.
  pugi::xml_node creationDate = childNamed(creatorInfo, "creationdate");
  std::optional<MhlTime> created = parseMhlTime(textOf(creationDate));
  if (!creatorInfo || !creationDate || !created) {
    out.problem = "has no creator information with a creation date";
    return out;
  }
  MhlCreatorInfo& creator = manifest.creatorInfo;
  creator.creationDate = *created;
  // Optional creator fields read as empty strings when their elements are absent.
  creator.hostName = textOf(childNamed(creatorInfo, "hostname"));
  pugi::xml_node tool = childNamed(creatorInfo, "tool");
  creator.toolName = textOf(tool);
  creator.toolVersion = attributeNamed(tool, "version").value();
  for (pugi::xml_node node : childrenNamed(creatorInfo, "author")) {
    MhlAuthor author;
    author.name = textOf(node);
    author.email = attributeNamed(node, "email").value();
    author.phone = attributeNamed(node, "phone").value();
    author.role = attributeNamed(node, "role").value();
    creator.authors.push_back(std::move(author));
  }
  creator.location = textOf(childNamed(creatorInfo, "location"));
  creator.comment = textOf(childNamed(creatorInfo, "comment"));

  pugi::xml_node processInfo = childNamed(hashlist, "processinfo");
  if (!processInfo) {
    out.problem = "has no process information";
    return out;
  }
  // The process name is trimmed before comparison with the three names mhlProcessName writes.
  const std::string process(trimmed(textOf(childNamed(processInfo, "process"))));
  if (process == "in-place") {
    manifest.processInfo.process = MhlProcess::InPlace;
  } else if (process == "transfer") {
    manifest.processInfo.process = MhlProcess::Transfer;
  } else if (process == "flatten") {
    manifest.processInfo.process = MhlProcess::Flatten;
  } else {
    out.problem = "has an unknown process " + quoted(process);
    return out;
  }
  // The root hash is optional; when present, any problem in it stops the parse.
  if (pugi::xml_node root = childNamed(processInfo, "roothash")) {
    MhlDirectoryHash rootHash;
    out.problem = readDirectory(root, rootHash, true);
    if (!out.ok()) return out;
    manifest.processInfo.rootHash = std::move(rootHash);
  }
  // A missing ignore element gives no patterns; patterns are trimmed and empty ones dropped.
  for (pugi::xml_node pattern : childrenNamed(childNamed(processInfo, "ignore"), "pattern")) {
    const std::string value(trimmed(textOf(pattern)));
    if (!value.empty()) manifest.processInfo.ignorePatterns.push_back(value);
  }

  // Several hashes elements are accepted and read in document order.
  for (pugi::xml_node hashes : childrenNamed(hashlist, "hashes")) {
    for (pugi::xml_node node : hashes.children()) {
      if (node.type() != pugi::node_element) continue;
      const std::string_view name = localName(node.name());
      // Only hash and directoryhash elements are read; other child elements are skipped.
      if (name == "hash") {
        MhlFileHash file;
        out.problem = readFile(node, file);
        manifest.files.push_back(std::move(file));
      } else if (name == "directoryhash") {
        MhlDirectoryHash directory;
        out.problem = readDirectory(node, directory, false);
        manifest.directories.push_back(std::move(directory));
      }
      // The first record with a problem ends the parse, with that record already appended.
      if (!out.ok()) return out;
    }
  }
  for (pugi::xml_node node :
       childrenNamed(childNamed(hashlist, "references"), "hashlistreference")) {
    MhlReference reference;
    reference.path = textOf(childNamed(node, "path"));
    // Whitespace is dropped from the C4 ID; checkMhl then demands its normal form.
    reference.c4 = withoutWhitespace(textOf(childNamed(node, "c4")));
    manifest.references.push_back(std::move(reference));
  }
  // What was read is exactly what buildMhl could write again.
  out.problem = checkMhl(manifest);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Directory hashes

std::string mhlHashOfHashes(HashFormat format, std::vector<std::string> hashTexts) {
  for (std::string& text : hashTexts) {
    std::optional<std::string> normal = normalizeHashText(format, text);
    // Any value that does not normalise makes the result empty.
    if (!normal) return "";
    text = std::move(*normal);
  }
  // Sorting the normalised texts makes the result independent of the order entries were given in.
  std::sort(hashTexts.begin(), hashTexts.end());
  MediaHasher hasher(format);
  for (const std::string& text : hashTexts) {
    // The binary digests, not their texts, are fed to the hasher in sorted order.
    const std::vector<uint8_t> digest = *parseHashText(format, text);
    hasher.update(digest.data(), digest.size());
  }
  return hasher.final();
}

std::string mhlStructureEntryHash(HashFormat format, std::string_view name,
                                  std::string_view hashText) {
  const std::optional<std::vector<uint8_t>> digest = parseHashText(format, hashText);
  if (!digest) return "";
  MediaHasher hasher(format);
  // The entry's name bytes come first, then its binary digest, so renaming an entry changes the
  // structure hash but not the content hash.
  hasher.update(name.data(), name.size());
  hasher.update(digest->data(), digest->size());
  return hasher.final();
}

std::vector<MhlDirectoryHash> computeMhlDirectoryHashes(const std::vector<MhlFileHash>& files,
                                                        const std::vector<std::string>& directories,
                                                        std::string* problem) {
  auto fail = [&](std::string text) {
    if (problem != nullptr) *problem = std::move(text);
    return std::vector<MhlDirectoryHash>{};
  };
  // The formats every file carries.
  std::vector<HashFormat> formats(kHashFormats.begin(), kHashFormats.end());
  for (const MhlFileHash& file : files) {
    std::erase_if(formats,
                  [&](HashFormat format) { return valueOf(file.hashes, format) == nullptr; });
  }
  std::map<std::string, TreeNode> tree;
  // The root directory "" always exists, so recursion up from any path ends there.
  tree[""];
  // Adds a directory and those above it.
  std::function<bool(const std::string&)> addDirectory = [&](const std::string& path) {
    // A path already in the tree, including "", ends the climb; otherwise the path is validated,
    // added, and its parent added before it is linked as a child.
    if (tree.count(path) != 0) return true;
    if (!isMhlPath(path)) return false;
    tree[path];
    const std::string parent = parentOf(path);
    if (!addDirectory(parent)) return false;
    tree[parent].directories.insert(nameOf(path));
    return true;
  };
  for (const std::string& directory : directories) {
    // The empty path means the root, which is already present.
    if (!directory.empty() && !addDirectory(directory))
      return fail("the directory path " + quoted(directory) + " is not one");
  }
  for (const MhlFileHash& file : files) {
    if (!isMhlPath(file.path)) return fail("the file path " + quoted(file.path) + " is not one");
    const std::string parent = parentOf(file.path);
    if (!addDirectory(parent)) return fail("the file path " + quoted(file.path) + " is not one");
    // Two files with the same name in one directory are refused.
    if (!tree[parent].files.emplace(nameOf(file.path), &file).second)
      return fail("two files have the path " + quoted(file.path));
  }
  for (const auto& [path, node] : tree) {
    for (const std::string& name : node.directories) {
      // A name that is both a file and a child directory of the same node is refused.
      if (node.files.count(name) != 0)
        return fail(quoted(path.empty() ? name : path + "/" + name) +
                    " is both a file and a directory");
    }
  }

  std::vector<MhlDirectoryHash> out;
  // Visits children before their parent, so every directory's hashes are ready before it is hashed
  // and the root comes out last.
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    const TreeNode& node = tree[path];
    std::vector<std::size_t> children;
    for (const std::string& name : node.directories) {
      visit(path.empty() ? name : path + "/" + name);
      // After visiting a child its own entry is the last one pushed, so its index is out.size() -
      // 1: for files "a/x" and "b", out[0] is "a" and out[1] is the root.
      children.push_back(out.size() - 1);
    }
    MhlDirectoryHash directory;
    directory.path = path;
    for (HashFormat format : formats) {
      std::vector<std::string> content;
      std::vector<std::string> structure;
      for (const auto& [name, file] : node.files) {
        // Every file has every format in `formats`, so the lookup never comes back empty.
        const std::string& value = valueOf(file->hashes, format)->value;
        content.push_back(value);
        structure.push_back(mhlStructureEntryHash(format, name, value));
      }
      for (std::size_t index : children) {
        const MhlDirectoryHash& child = out[index];
        // A child directory contributes its content hash to the content list and, under its name,
        // its structure hash to the structure list.
        content.push_back(valueOf(child.content, format)->value);
        structure.push_back(mhlStructureEntryHash(format, nameOf(child.path),
                                                  valueOf(child.structure, format)->value));
      }
      // One content and one structure hash per common format, over files and subdirectories
      // together.
      directory.content.push_back({format, mhlHashOfHashes(format, std::move(content))});
      directory.structure.push_back({format, mhlHashOfHashes(format, std::move(structure))});
    }
    out.push_back(std::move(directory));
  };
  visit("");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Chain

std::string buildMhlChain(const MhlChain& chain, std::string* problem) {
  auto fail = [&](std::string text) {
    if (problem != nullptr) *problem = std::move(text);
    return std::string();
  };
  std::set<uint32_t> numbers;
  for (const MhlChainEntry& entry : chain.generations) {
    // Numbers must be positive and unique, paths writable and C4 IDs in normal form.
    if (entry.sequenceNumber == 0) return fail("a generation has the number 0");
    if (!numbers.insert(entry.sequenceNumber).second)
      return fail("two generations have the number " + std::to_string(entry.sequenceNumber));
    if (!isMhlPath(entry.path))
      return fail("the generation path " + quoted(entry.path) + " is not one");
    if (normalizeHashText(HashFormat::C4, entry.c4) != entry.c4)
      return fail("the generation " + quoted(entry.path) + " has a C4 ID that is not one");
  }
  // An empty chain is refused, after the entries themselves pass.
  if (chain.generations.empty()) return fail("the chain has no generations");
  pugi::xml_document document = newDocument();
  pugi::xml_node directory = document.append_child("ascmhldirectory");
  directory.append_attribute("xmlns") = kMhlDirectoryNamespace;
  // Generations are written in the order given.
  for (const MhlChainEntry& entry : chain.generations) {
    pugi::xml_node node = directory.append_child("hashlist");
    node.append_attribute("sequencenr") = std::to_string(entry.sequenceNumber).c_str();
    addText(node, "path", entry.path);
    addText(node, "c4", entry.c4);
  }
  return saveDocument(document);
}

ParsedMhlChain parseMhlChain(const char* text, std::size_t length) {
  ParsedMhlChain out;
  pugi::xml_document document;
  pugi::xml_node root;
  out.problem = loadRoot(document, text, length, "ascmhldirectory", "chain", root);
  if (!out.ok()) return out;
  for (pugi::xml_node node : childrenNamed(root, "hashlist")) {
    MhlChainEntry entry;
    uint64_t number = 0;
    // A sequence number must be a plain unsigned number that fits in 32 bits; a missing attribute
    // reads as "" and is refused.
    if (!parseUnsigned(attributeNamed(node, "sequencenr").value(), UINT32_MAX, number)) {
      out.problem = "has a generation without a sequence number";
      return out;
    }
    entry.sequenceNumber = static_cast<uint32_t>(number);
    entry.path = textOf(childNamed(node, "path"));
    entry.c4 = withoutWhitespace(textOf(childNamed(node, "c4")));
    out.chain.generations.push_back(std::move(entry));
  }
  // Sorted by sequence number; stable, so duplicates keep document order until the check below
  // refuses them.
  std::stable_sort(out.chain.generations.begin(), out.chain.generations.end(),
                   [](const MhlChainEntry& a, const MhlChainEntry& b) {
                     return a.sequenceNumber < b.sequenceNumber;
                   });
  // What was read is exactly what buildMhlChain could write again.
  buildMhlChain(out.chain, &out.problem);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Generation file names

std::string mhlGenerationFileName(uint32_t sequenceNumber, std::string_view folderName,
                                  int64_t utcSeconds) {
  const MhlTime time = mhlTimeUtc(utcSeconds);
  const std::string date = formatMhlTime(time);  // YYYY-MM-DDTHH:MM:SS+00:00
  char number[16];
  // Numbers below 1000 are padded to four digits: 7 becomes "0007"; larger ones take as many
  // digits as they need.
  std::snprintf(number, sizeof number, "%04u", sequenceNumber);
  // The stamp has the form "_YYYY-MM-DD_HHMMSSZ.mhl", cut from the formatted UTC time, 23 bytes in
  // all.
  const std::string stamp = "_" + date.substr(0, 10) + "_" + date.substr(11, 2) +
                            date.substr(14, 2) + date.substr(17, 2) + "Z.mhl";
  // A file name holds 255 bytes on the usual file systems: a longer folder name is cut short,
  // before a letter's first byte.
  constexpr std::size_t kNameMax = 255;
  // Room left for the folder name: with a four-digit number it is 255 - 4 - 1 - 23 = 227 bytes.
  const std::size_t room = kNameMax - std::strlen(number) - 1 - stamp.size();
  if (folderName.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(folderName[cut]) & 0xC0) == 0x80) --cut;
    folderName = folderName.substr(0, cut);
  }
  return std::string(number) + "_" + std::string(folderName) + stamp;
}

std::optional<MhlGenerationFileName> parseMhlGenerationFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".mhl";
  // The ".mhl" suffix is required; a 'Z' before it is optional.
  if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  name.remove_suffix(kSuffix.size());
  if (!name.empty() && name.back() == 'Z') name.remove_suffix(1);
  // "_YYYY-MM-DD_HHMMSS" at the end.
  constexpr std::size_t kStampLength = 18;
  const std::size_t underscore = name.find('_');
  // Needs a non-empty number before the first underscore and at least one byte of folder name
  // before the 18-byte stamp.
  if (underscore == std::string_view::npos || underscore == 0 ||
      name.size() < underscore + 1 + kStampLength + 1)
    return std::nullopt;
  uint64_t number = 0;
  // The number must be digits only, so the space and plus sign parseUnsigned would accept are
  // refused here.
  if (!parseUnsigned(name.substr(0, underscore), UINT32_MAX, number) ||
      name.substr(0, underscore).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // The stamp is taken from the end, so a folder name holding underscores is kept whole.
  const std::string_view stamp = name.substr(name.size() - kStampLength);
  if (stamp[0] != '_' || stamp[11] != '_') return std::nullopt;
  // Rebuilds the stamp as an ISO time in UTC so parseMhlTime checks the date and time fields.
  const std::string iso =
      std::string(stamp.substr(1, 10)) + "T" + std::string(stamp.substr(12, 2)) + ":" +
      std::string(stamp.substr(14, 2)) + ":" + std::string(stamp.substr(16, 2)) + "Z";
  const std::optional<MhlTime> time = parseMhlTime(iso);
  if (!time || stamp.substr(12).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  MhlGenerationFileName out;
  out.sequenceNumber = static_cast<uint32_t>(number);
  out.folderName =
      std::string(name.substr(underscore + 1, name.size() - kStampLength - underscore - 1));
  out.utcSeconds = time->seconds;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Ignore patterns

std::vector<std::string> mhlDefaultIgnorePatterns() {
  // The plain folder name matches a file or directory of that name; the form with '/' matches
  // directories only.
  return {".DS_Store", kMhlFolderName, std::string(kMhlFolderName) + "/"};
}

bool isMhlIgnored(const std::vector<std::string>& patterns, std::string_view relativePath,
                  bool isDirectory) {
  const std::vector<std::string> parts = splitPath(relativePath);
  std::vector<std::string> prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix.push_back(parts[i]);
    const bool last = i + 1 == parts.size();
    // Each ancestor is tested as a directory before the path itself, so anything inside an ignored
    // directory stays ignored: with "logs/" and then "!logs/keep.txt", the prefix "logs" already
    // returns true.
    if (ignoredItself(patterns, prefix, last ? isDirectory : true)) return true;
  }
  return false;
}

std::vector<std::string> mergeMhlIgnorePatterns(std::vector<std::string> patterns,
                                                const std::vector<std::string>& more) {
  for (const std::string& pattern : more) {
    // Keeps the order of `patterns` and appends each pattern of `more` not yet present; duplicates
    // already in `patterns` are left as they are.
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
      patterns.push_back(pattern);
  }
  return patterns;
}

}  // namespace tamzel
