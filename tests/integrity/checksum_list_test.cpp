// The "checksum.tz" format as pure functions over text: what the parser accepts and which
// defect it names, the sorted formatting with last-wins duplicates and refused names, and the
// program's own and temporary file names.

#include "integrity/checksum_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tamzel {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;

// Flattens the parsed entries into (name, crc) pairs, so a whole list compares with one EXPECT_EQ
// and gtest prints both sides on a mismatch. Order and duplicates stay as the parser gave them.
Entries entriesOf(const ParsedChecksumList& list) {
  Entries out;
  for (const ChecksumEntry& e : list.entries) out.emplace_back(e.name, e.crc);
  return out;
}

// Passes the string's own size, so texts that hold zero bytes reach the parser whole instead of
// ending at the first NUL.
ParsedChecksumList parse(const std::string& text) {
  return parseChecksumList(text.data(), text.size());
}

TEST(ChecksumListFormat, ParseAcceptsAndRejects) {
  const std::string zeros(4096, '\0');
  struct Case {
    const char* what;
    std::string text;
    Entries entries;
    ListDefect defect;
    std::size_t line;  // of the defect, for ZeroFilled and Malformed
  } cases[] = {
      {"written form",
       "364B3FB7\ta.dng\n0000ABCD\tb.txt\n",
       {{"a.dng", 0x364B3FB7u}, {"b.txt", 0xABCDu}},
       ListDefect::None,
       0},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "364B3FB7\ta.dng\n",
       {{"a.dng", 0x364B3FB7u}},
       ListDefect::None,
       0},
      {"lower-case hex", "364b3fb7\ta.dng\n", {{"a.dng", 0x364B3FB7u}}, ListDefect::None, 0},
      {"CR LF",
       "364B3FB7\ta.dng\r\n0000ABCD\tb.txt\r\n",
       {{"a.dng", 0x364B3FB7u}, {"b.txt", 0xABCDu}},
       ListDefect::None,
       0},
      {"several TABs", "364B3FB7\t\t\ta.dng\n", {{"a.dng", 0x364B3FB7u}}, ListDefect::None, 0},
      {"blank lines",
       "\n\n364B3FB7\ta.dng\n\r\n\n0000ABCD\tb.txt\n\n",
       {{"a.dng", 0x364B3FB7u}, {"b.txt", 0xABCDu}},
       ListDefect::None,
       0},
      {"no LF at the end",
       "364B3FB7\ta.dng\n0000ABCD\tb.txt",
       {{"a.dng", 0x364B3FB7u}, {"b.txt", 0xABCDu}},
       ListDefect::None,
       0},
      {"spaces belong to the name",
       "364B3FB7\t a.dng \n",
       {{" a.dng ", 0x364B3FB7u}},
       ListDefect::None,
       0},
      {"one 11-byte entry", "0000ABCD\tx\n", {{"x", 0xABCDu}}, ListDefect::None, 0},
      {"same name twice kept in order",
       "00000001\ta\n00000002\ta\n",
       {{"a", 1u}, {"a", 2u}},
       ListDefect::None,
       0},
      {"non-ASCII name",
       "00000001\t\xC3\xA9t\xC3\xA9.dng\n",
       {{"\xC3\xA9t\xC3\xA9.dng", 1u}},
       ListDefect::None,
       0},
      {"empty", "", {}, ListDefect::Empty, 0},
      {"1 byte", "0", {}, ListDefect::TooShort, 0},
      {"5 bytes", "0000A", {}, ListDefect::TooShort, 0},
      {"10 bytes", "0000ABCD\tx", {}, ListDefect::TooShort, 0},
      {"only a byte order mark", "\xEF\xBB\xBF", {}, ListDefect::TooShort, 0},
      {"name with a slash",
       "00000001\ta\n00000002\tsub/b\n00000003\tc\n",
       {{"a", 1u}},
       ListDefect::Malformed,
       2},
      {"absolute name", "00000001\t/etc/hostname\n", {}, ListDefect::Malformed, 1},
      {"the folder itself", "00000001\t.\n00000001\tabc\n", {}, ListDefect::Malformed, 1},
      {"the parent folder", "00000001\ta\n00000001\t..\n", {{"a", 1u}}, ListDefect::Malformed, 2},
      {"digits then LF",
       "00000001\ta\n00000002\n00000003\tc\n",
       {{"a", 1u}},
       ListDefect::Malformed,
       2},
      {"digits and TABs only", "00000001\t\t\t\n00000003\tc\n", {}, ListDefect::Malformed, 1},
      {"no TAB", "00000001abc.dng\n", {}, ListDefect::Malformed, 1},
      {"seven digits", "0000001\tabc.dng\n", {}, ListDefect::Malformed, 1},
      {"not hex", "0000000G\tabc.dng\n", {}, ListDefect::Malformed, 1},
      {"spaces only", "            ", {}, ListDefect::Malformed, 1},
      {"line number counts blank lines",
       "00000001\ta\n\n\nbroken line\n",
       {{"a", 1u}},
       ListDefect::Malformed,
       4},
      {"zero block in the middle",
       "00000001\ta\n00000002\tb\n" + zeros + "00000003\tc\n",
       {{"a", 1u}, {"b", 2u}},
       ListDefect::ZeroFilled,
       3},
      {"zeros only", zeros, {}, ListDefect::ZeroFilled, 1},
      // The bytes before the zeros are only the beginning of a name: no entry.
      {"zeros inside a name",
       std::string("00000001\ta\n00000002\tb\0c\n", 24),
       {{"a", 1u}},
       ListDefect::ZeroFilled,
       2},
      {"a short text with a zero byte", std::string("0\0", 2), {}, ListDefect::ZeroFilled, 1},
  };
  // SCOPED_TRACE labels any failure with the case name, since every case shares the same
  // expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedChecksumList list = parse(c.text);
    EXPECT_EQ(entriesOf(list), c.entries);
    EXPECT_EQ(list.defect, c.defect);
    // Only the two defects that name a line have defectLine checked; for None, Empty and TooShort
    // it is not compared.
    if (c.defect == ListDefect::ZeroFilled || c.defect == ListDefect::Malformed) {
      EXPECT_EQ(list.defectLine, c.line);
    }
  }
}

// The length is judged before a byte is read: the pointer is never touched.
TEST(ChecksumListFormat, HugeLengthIsTooLargeWithoutReading) {
  // A non-null address that would fault if read, so passing proves TooLarge is decided from the
  // length alone.
  const char* nowhere = reinterpret_cast<const char*>(16);
  // The lengths are one past kMaxChecksumListSize, 2^40 and the largest size_t; the last catches a
  // size check that wraps when something is added to the length.
  for (std::size_t length : {static_cast<std::size_t>(kMaxChecksumListSize) + 1,
                             static_cast<std::size_t>(1) << 40, ~static_cast<std::size_t>(0)}) {
    ParsedChecksumList list = parseChecksumList(nowhere, length);
    EXPECT_EQ(list.defect, ListDefect::TooLarge);
    EXPECT_TRUE(list.entries.empty());
  }
}

TEST(ChecksumListFormat, DefectsAreDescribed) {
  struct Case {
    std::string text;
    const char* description;
  } cases[] = {
      {"", "is empty"},
      {"00000", "is too short to hold an entry"},
      {"00000001\ta\n" + std::string(20, '\0'),
       "holds zero bytes from line 2 on (byte 11); the entries after them are lost"},
      {"00000001\ta\nbroken\n",
       "is corrupted at line 2; the entries from there on could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(describeListDefect(parse(c.text)), c.description);
  }
  // TooLarge is set by hand, so no text over the limit has to be built; the message states the
  // limit as 300000000 bytes.
  ParsedChecksumList large;
  large.defect = ListDefect::TooLarge;
  EXPECT_EQ(describeListDefect(large), "is larger than 300000000 bytes and was not read");
}

// formatChecksumList sorts names by raw bytes, so 'A' (0x41) comes before 'a' (0x61) and ASCII
// before the UTF-8 lead bytes 0xC3 and 0xE2. It writes eight upper-case hex digits per CRC and
// keeps only the last CRC given for a name. The parser instead keeps duplicates in file order.
TEST(ChecksumListFormat, FormatSortsByByteOrderAndLastEntryWins) {
  struct Case {
    const char* what;
    std::vector<ChecksumEntry> entries;
    std::string text;
  } cases[] = {
      {"nothing", {}, ""},
      {"one entry", {{"x", 0xABCDu}}, "0000ABCD\tx\n"},
      {"upper case before lower case",
       {{"b.dng", 2}, {"a.dng", 1}, {"B.dng", 3}, {"A.dng", 4}},
       "00000004\tA.dng\n00000003\tB.dng\n00000001\ta.dng\n00000002\tb.dng\n"},
      {"non-ASCII after ASCII, by bytes",
       {{"\xC3\xA9", 1}, {"z", 2}, {"\xE2\x82\xAC", 3}, {"e", 4}},
       "00000004\te\n00000002\tz\n00000001\t\xC3\xA9\n00000003\t\xE2\x82\xAC\n"},
      {"prefix first",
       {{"ab", 1}, {"a", 2}, {"a.", 3}},
       "00000002\ta\n00000003\ta.\n00000001\tab\n"},
      {"last of several entries wins",
       {{"a", 1}, {"b", 5}, {"a", 2}, {"a", 3}},
       "00000003\ta\n00000005\tb\n"},
      {"upper-case hex, eight digits",
       {{"f", 0xFFFFFFFFu}, {"g", 0}},
       "FFFFFFFF\tf\n00000000\tg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Passing a vector asks for the refused names; none of these names may be refused.
    std::vector<std::string> refused;
    EXPECT_EQ(formatChecksumList(c.entries, &refused), c.text);
    EXPECT_TRUE(refused.empty());
  }
}

// Names a line cannot hold are left out: empty, ".", "..", a slash, CR, LF or NUL. Refusals come
// back in no guaranteed order, so they are sorted before comparing.
TEST(ChecksumListFormat, NamesTheFormatCannotHoldAreRefused) {
  std::vector<ChecksumEntry> entries = {
      {"ok", 1}, {"line\nbreak", 2}, {"carriage\rret", 3}, {"", 4},
      {".", 5},  {"..", 6},          {"sub/name", 7},      {std::string("n\0ul", 4), 8}};
  std::vector<std::string> refused;
  EXPECT_EQ(formatChecksumList(entries, &refused), "00000001\tok\n");
  // Byte order: "" first, then "." and "..", then letters. The NUL name is built with an explicit
  // length of 4 so the bytes after the NUL are kept.
  std::vector<std::string> expected = {
      "", ".", "..", "carriage\rret", "line\nbreak", std::string("n\0ul", 4), "sub/name"};
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, expected);
  // Without the second argument the refused names are still left out; there is just no list to
  // fill.
  EXPECT_EQ(formatChecksumList(entries), "00000001\tok\n");  // no list of refusals asked for
}

// What is formatted parses back to the same entries.
TEST(ChecksumListFormat, FormattedTextParsesBack) {
  // Leading and trailing spaces, "#", non-ASCII bytes and the CRC extremes 0 and 0xFFFFFFFF must
  // all survive formatting and parsing unchanged.
  std::vector<ChecksumEntry> entries = {{"A001_C002_0001.dng", 0x12345678u},
                                        {"x", 0},
                                        {" spaced name ", 0xFFFFFFFFu},
                                        {"\xC3\xA9t\xC3\xA9", 0xABCDEF01u},
                                        {"#", 7}};
  ParsedChecksumList back = parse(formatChecksumList(entries));
  EXPECT_EQ(back.defect, ListDefect::None);
  // Byte order: ' ' (0x20) < '#' (0x23) < 'A' < 'x' < 0xC3.
  Entries expected = {{" spaced name ", 0xFFFFFFFFu},
                      {"#", 7},
                      {"A001_C002_0001.dng", 0x12345678u},
                      {"x", 0},
                      {"\xC3\xA9t\xC3\xA9", 0xABCDEF01u}};
  EXPECT_EQ(entriesOf(back), expected);
}

// isListableName decides whether a name may appear in the list. isOwnFileName matches the
// program's own names by exact spelling, and isTemporaryName matches the leftovers of an
// interrupted write. Case, suffixes and hex digits all matter. ".tamzel-0123abCD.tmp" matches with
// mixed-case hex, but ".tamzel-0123abc.tmp" has seven digits and "0123abcg" a non-hex letter, so
// neither of those is own.
TEST(ChecksumListFormat, ListableOwnAndTemporaryNames) {
  struct Case {
    std::string name;
    bool listable, own, temporary;
  } cases[] = {
      {"A001_0001.dng", true, false, false},
      {"checksum.tz", true, true, false},
      {"Checksum.tz", true, false, false},
      {"checksum.tz.bak", true, false, false},
      {".tamzel-0123abCD.tmp", true, true, true},
      {".tamzel-0123abcg.tmp", true, false, false},
      {".tamzel-0123abc.tmp", true, false, false},
      {"frame.dng.tamzel-partial", true, true, true},
      {"tamzel-report-2026.csv", true, true, false},
      {"tamzel-report-2026.txt", true, false, false},
      {"tamzel-shard-1", true, false, false},  // no file the program writes
      {".tamzel-shards", true, true, false},
      {".tamzel-shards-old", true, false, false},
      {"ascmhl", true, true, false},
      {"", false, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"a\nb", false, false, false},
      {"a\rb", false, false, false},
      {std::string("a\0b", 3), false, false, false},
      // The parser passes over every TAB after the digits: a name that begins with one would
      // come back without it.
      {"\tleading tab", false, false, false},
      {"trailing tab\t", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isListableName(c.name), c.listable);
    EXPECT_EQ(isOwnFileName(c.name), c.own);
    EXPECT_EQ(isTemporaryName(c.name), c.temporary);
  }
}

// The program's own folders, of all its own names: the others are names of files, and a folder
// so named is footage.
TEST(ChecksumListFormat, OwnFolderNames) {
  // The two folder names are also own names. The loop after this one checks that own file names
  // and near misses in case or suffix are not folders.
  for (const char* name : {"ascmhl", ".tamzel-shards"}) {
    EXPECT_TRUE(isOwnFolderName(name)) << name;
    EXPECT_TRUE(isOwnFileName(name)) << name;
  }
  for (const char* name : {"checksum.tz", "tamzel-report-1.csv", "tamzel-shard-1",
                           ".tamzel-0123abcd.tmp", "ASCMHL", "ascmhl2", "clip"}) {
    EXPECT_FALSE(isOwnFolderName(name)) << name;
  }
}

// formatChecksumLine writes into the caller's buffer and returns the byte count. For the 5-byte
// name that is 8 + 1 + 5 + 1 = 15 bytes.
TEST(ChecksumListFormat, LineIsUpperHexTabNameLf) {
  char out[32];
  const std::size_t n = formatChecksumLine(out, "a.dng", 5, 0x364B3FB7u);
  EXPECT_EQ(std::string(out, n), "364B3FB7\ta.dng\n");
}

}  // namespace
}  // namespace tamzel
