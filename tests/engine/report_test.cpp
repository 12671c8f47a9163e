// The job report's text: formatReport and parseReport are exact inverses (names with commas,
// quotes, line breaks and non-ASCII bytes included), rows come out sorted by path, and texts
// that are not reports are refused with the line that is wrong.
#include "engine/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamzel {
namespace {

// Builds a report row. The optional fields default to empty and are written as empty fields, so a
// row can leave its byte counts and crc unset.
ReportRow row(std::string path, ReportAction action, std::string reason = "",
              std::optional<uint64_t> before = {}, std::optional<uint64_t> after = {},
              std::optional<uint32_t> crc = {}, double seconds = 0) {
  ReportRow r;
  r.path = std::move(path);
  r.action = action;
  r.reason = std::move(reason);
  r.bytesBefore = before;
  r.bytesAfter = after;
  r.crc32c = crc;
  r.seconds = seconds;
  return r;
}

// The round trip must give back equal rows and summary, and formatting the parsed rows again must
// reproduce the same text byte for byte, so each report has one written form.
TEST(Report, FormatAndParseAreInverses) {
  const std::vector<ReportRow> rows = {
      row("b/frame.dng", ReportAction::Recompressed, "", 1000, 700, 0x0badf00du, 0.25),
      row("a, \"quoted\" \xC3\xBC.txt", ReportAction::Copied, "", 5, 5, 0u, 0.001),
      row("a/line\nbreak\r.dng", ReportAction::PassedThrough, "10 bits, \"odd\" width", 9, 9,
          0xffffffffu, 12.5),
      row("c/gone.txt", ReportAction::Missing, "listed, not found"),
      row("c/x.dng", ReportAction::Failed, "skipped after an error", 42),
      row("# not a comment", ReportAction::Skipped, "#1"),
  };
  // The summary lines are kept as given and come back in order after the rows.
  const std::vector<std::string> summary = {"Processing finished in 00h : 00m : 1.00s", "Done!"};
  const std::string text = formatReport(rows, summary);
  std::string error;
  const auto parsed = parseReport(text, error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->summary, summary);
  ASSERT_EQ(parsed->rows.size(), rows.size());
  // Sorted by path in byte order.
  EXPECT_EQ(parsed->rows[0], rows[5]);
  EXPECT_EQ(parsed->rows[1], rows[1]);
  EXPECT_EQ(parsed->rows[2], rows[2]);
  EXPECT_EQ(parsed->rows[3], rows[0]);
  EXPECT_EQ(parsed->rows[4], rows[3]);
  EXPECT_EQ(parsed->rows[5], rows[4]);
  EXPECT_EQ(formatReport(parsed->rows, parsed->summary), text);
}

// The report is UTF-8 whatever the names hold: a byte that is not part of a UTF-8 character is
// written "\xHH" and a backslash "\\", so that every path still names one file and comes back
// whole.
TEST(Report, NamesThatAreNotUtf8AreEscapedAndComeBackWhole) {
  // Each byte outside valid UTF-8 is escaped on its own. This covers a lone Latin-1 byte, a
  // cut-short sequence, a surrogate, an overlong form and a code point above U+10FFFF, while valid
  // sequences stay raw. A backslash is doubled, so the literal text "\xE9" is written differently
  // from the byte E9.
  const struct {
    std::string path;
    std::string written;
  } cases[] = {
      {"caf\xE9.dng", "caf\\xE9.dng"},
      {"take\xFF", "take\\xFF"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
      {"cut\xE2\x82.dng", "cut\\xE2\\x82.dng"},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
      {"beyond\xF4\x90\x80\x80", "beyond\\xF4\\x90\\x80\\x80"},
      {"back\\slash", "back\\\\slash"},
      {"caf\\xE9.dng", "caf\\\\xE9.dng"},
      {"d\xE9j\xE0/\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC",
       "d\\xE9j\\xE0/\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"\xC3\xBC, \"\xE6\x97\xA5\"", "\"\xC3\xBC, \"\"\xE6\x97\xA5\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const std::vector<ReportRow> rows = {
        row(c.path, ReportAction::ChecksumError, "listed 0000ABCD in " + c.path, 1, 1, 7u)};
    const std::string text = formatReport(rows, {});
    const std::string header = std::string(kReportHeader) + "\n";
    // The reason embeds the path, so it is escaped and quoted the same way. When the path field is
    // quoted, the expected reason is the written path without its outer quotes, wrapped in quotes
    // of its own.
    const std::string reason =
        c.written.front() == '"' ? c.written.substr(1, c.written.size() - 2) : c.written;
    const bool quoted = c.written.front() == '"';
    EXPECT_EQ(text, header + c.written + ",checksum error," + (quoted ? "\"" : "") +
                        "listed 0000ABCD in " + reason + (quoted ? "\"" : "") +
                        ",1,1,00000007,0.000\n");
    std::string error;
    const auto parsed = parseReport(text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->rows, rows);
  }
}

// An unset byte count becomes an empty field. A crc of 0xabc is written as eight lower-case
// digits, "00000abc". 0.0004 seconds rounds to "0.000". "y,z" is quoted, and a two-line summary
// entry becomes two "# " lines.
TEST(Report, FieldsAsWritten) {
  const std::string text = formatReport({row("x.dng", ReportAction::ChecksumError,
                                             "listed 0000ABCD", std::nullopt, 3, 0xabcu, 0.0004),
                                         row("y,z", ReportAction::Unlisted, "")},
                                        {"two\nlines"});
  EXPECT_EQ(text,
            "path,action,reason,bytes_before,bytes_after,crc32c,seconds\n"
            "x.dng,checksum error,listed 0000ABCD,,3,00000abc,0.000\n"
            "\"y,z\",unlisted,,,,,0.000\n"
            "# two\n"
            "# lines\n");
}

// The action values 0 to 9 map to these names in this order, and reportActionFromName turns each
// name back into its value.
TEST(Report, EveryActionHasItsName) {
  const char* names[] = {"recompressed", "passed through", "copied",         "skipped", "failed",
                         "restored",     "verified",       "checksum error", "missing", "unlisted"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto action = static_cast<ReportAction>(i);
    EXPECT_STREQ(reportActionName(action), names[i]);
    EXPECT_EQ(reportActionFromName(names[i]), action);
  }
}

TEST(Report, TextsThatAreNotReportsAreRefused) {
  const std::string header = std::string(kReportHeader) + "\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 1: not a report header"},
      {"path,action\n", "line 1: not a report header"},
      {header + "a,copied,,1,1,,0.000,extra\n", "line 2: expected 7 fields"},
      {header + "a,moved,,1,1,,0.000\n", "line 2: unknown action 'moved'"},
      {header + "a,copied,,x,1,,0.000\n", "line 2: bad byte count"},
      {header + "a,copied,,1,1,ABCDEF01,0.000\n", "line 2: bad crc32c 'ABCDEF01'"},
      {header + "a,copied,,1,1,,1.5\n", "line 2: bad seconds '1.5'"},
      // More seconds than any job takes: their text would not fit where the report writes it.
      {header + "a,copied,,1,1,," + std::string(48, '6') + ".000\n",
       "line 2: bad seconds '" + std::string(48, '6') + ".000'"},
      {header + "a,copied,,1,1,," + std::string(400, '9') + ".000\n",
       "line 2: bad seconds '" + std::string(400, '9') + ".000'"},
      {header + "\"a,copied,,1,1,,0.000\n", "line 2: unterminated quoted field"},
      {header + "# done\na,copied,,1,1,,0.000\n", "line 3: a row after the summary"},
      // Escapes escapeName never writes: unknown, cut short, lower-case or of a byte it keeps.
      {header + "a\\q,copied,,1,1,,0.000\n", "line 2: bad escape in 'a\\q'"},
      {header + "a\\,copied,,1,1,,0.000\n", "line 2: bad escape in 'a\\'"},
      {header + "a\\x4,copied,,1,1,,0.000\n", "line 2: bad escape in 'a\\x4'"},
      {header + "a\\xe9,copied,,1,1,,0.000\n", "line 2: bad escape in 'a\\xe9'"},
      {header + "a\\x41,copied,,1,1,,0.000\n", "line 2: bad escape in 'a\\x41'"},
      {header + "a,copied,\\xC3\\xBC,1,1,,0.000\n", "line 2: bad escape in '\\xC3\\xBC'"},
  };
  // The error string is fresh for each case and must match the expected message exactly, not just
  // contain it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseReport(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

// The time is local, so only the length and the prefix of the first name are checked. Number 1
// adds no suffix, and a larger number is inserted as "-n" before ".csv", giving "-2" and "-13".
TEST(Report, FileNamesCarryTheLocalTimeAndANumberOnACollision) {
  const int64_t when = 1700000000;
  const std::string first = reportFileName(when, 1);
  ASSERT_EQ(first.size(), std::string("tamzel-report-YYYYMMDD-HHMMSS.csv").size()) << first;
  EXPECT_EQ(first.rfind("tamzel-report-", 0), 0u);
  EXPECT_EQ(reportFileName(when, 2), first.substr(0, first.size() - 4) + "-2.csv");
  EXPECT_EQ(reportFileName(when, 13), first.substr(0, first.size() - 4) + "-13.csv");
}

}  // namespace
}  // namespace tamzel
