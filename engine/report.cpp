// The job report: rows collected while a job runs, the CSV text, its parser, and writing it.
#include "engine/report.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/pipeline.h"
#include "platform/platform.h"

namespace tamzel {

namespace {

// The order must match ReportAction's enumerators: reportActionName indexes this array by the enum
// value, and reportActionFromName casts an index back to it.
constexpr const char* kActionNames[] = {
    "recompressed", "passed through", "copied",         "skipped", "failed",
    "restored",     "verified",       "checksum error", "missing", "unlisted",
};

// A field is quoted when it holds a comma, a quote, CR or LF, and a first field when it starts
// with "#", so that no row is taken for a summary line.
void appendField(std::string& out, const std::string& field) {
  // Most fields need no quoting and are appended as they are; an empty field is written as
  // nothing.
  if (field.find_first_of(",\"\r\n") == std::string::npos && (field.empty() || field[0] != '#')) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // Quotes are doubled inside a quoted field, so a"b is written "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The length of the UTF-8 character at `p` (1 to 4 bytes), or 0 when the bytes there are not
// one (a stray continuation byte, a cut sequence, an overlong form, a surrogate, or beyond
// U+10FFFF).
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  // ASCII bytes are taken without calling utf8proc; utf8proc_iterate gives a negative length for
  // an invalid sequence, turned into 0 so that the caller escapes a single byte and starts again
  // at the next one.
  if (*p < 0x80) return 1;
  utf8proc_int32_t character = 0;
  const utf8proc_ssize_t length = utf8proc_iterate(p, end - p, &character);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

int hexDigit(char c) {
  // Only upper-case hex digits, as escapeText writes them, so "\x4a" is refused.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Escape {
  Name,     // a backslash too, so that every escape can be undone
  Utf8,     // only what is not UTF-8
  OneLine,  // as Name, and line breaks and control characters
};

// The text is walked one character at a time; a byte that starts no valid character becomes \xHH,
// so the bytes 0xFF 'a' give "\xFFa". Doubling the backslash in Name and OneLine modes keeps a
// literal "\xFF" in a name apart from an escape: it is written "\\xFF".
std::string escapeText(std::string_view text, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto hexByte = [&out](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8Length(p, end);
    if (length == 0) {
      hexByte(*p++);
      continue;
    }
    if (mode == Escape::OneLine) {
      if (*p == '\n' || *p == '\r') {
        out += *p++ == '\n' ? "\\n" : "\\r";
        continue;
      }
      if ((*p < 0x20 && *p != '\t') || *p == 0x7F) {
        hexByte(*p++);
        continue;
      }
      // p[1] can be read here because utf8Length gave a length of at least 2 for a lead byte of
      // 0xC2; both bytes of the character are hex-escaped.
      if (*p == 0xC2 && p[1] <= 0x9F) {  // a C1 control, U+0080 to U+009F
        hexByte(*p++);
        hexByte(*p++);
        continue;
      }
    }
    // In Utf8 mode a backslash stays single, so unescapeName cannot read that output back.
    if (*p == '\\' && mode != Escape::Utf8) out += '\\';
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return out;
}

// An absent value gives an empty field, which parseNumber reads back as nullopt.
std::string number(const std::optional<uint64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

// Splits one CSV record starting at `at`; moves `at` past its line end. False on a malformed
// quoted field.
bool readRecord(const std::string& text, std::size_t& at, std::vector<std::string>& fields) {
  // A quoted field ends at an unpaired quote and must be followed by a comma, a line end or the
  // end of the text (so "ab"c is refused); an unquoted field takes everything up to a comma or
  // line end, quotes included.
  fields.clear();
  std::string field;
  for (;;) {
    if (at < text.size() && text[at] == '"') {
      ++at;
      for (;;) {
        if (at >= text.size()) return false;
        if (text[at] == '"') {
          if (at + 1 < text.size() && text[at + 1] == '"') {
            field += '"';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field += text[at++];
      }
      if (at < text.size() && text[at] != ',' && text[at] != '\n' && text[at] != '\r') {
        return false;
      }
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != '\n' && text[at] != '\r') {
        field += text[at++];
      }
    }
    fields.push_back(std::move(field));
    field.clear();
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    // CR LF, a lone LF and a lone CR each end the record.
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    return true;
  }
}

bool parseNumber(const std::string& text, std::optional<uint64_t>& value) {
  value.reset();
  if (text.empty()) return true;
  // 20 digits is the length of the largest uint64_t value; a larger 20-digit number makes strtoull
  // set ERANGE, which is caught below. Leading zeros are accepted.
  if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  value = n;
  return true;
}

bool parseCrc(const std::string& text, std::optional<uint32_t>& value) {
  value.reset();
  if (text.empty()) return true;
  // Exactly 8 lower-case digits, the form formatReport writes with %08 PRIx32.
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool parseSeconds(const std::string& text, double& value) {
  // At most 12 digits before the point (some 30000 years): formatSeconds writes every such
  // value whole.
  const std::size_t dot = text.find('.');
  // Only digits and a single dot, with 1 to 12 digits before it and exactly 3 after: "1.500"
  // passes, while "1.5", ".500" and "-1.000" fail.
  if (dot == std::string::npos || dot == 0 || dot > 12 || text.size() - dot != 4 ||
      text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.', dot + 1) != std::string::npos) {
    return false;
  }
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

std::string formatSeconds(double seconds) {
  char buffer[48];
  // Negative values and NaN are both written as "0.000".
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds > 0 ? seconds : 0.0);
  return buffer;
}

}  // namespace

std::string escapeName(std::string_view text) {
  return escapeText(text, Escape::Name);
}

std::string utf8Text(std::string_view text) {
  return escapeText(text, Escape::Utf8);
}

std::string oneLineText(std::string_view text) {
  return escapeText(text, Escape::OneLine);
}

bool unescapeName(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    // After a backslash, only "\\" and "\xHH" are accepted; i + 3 must still be inside the text
    // for the two digits to be read.
    if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
    const int high = hexDigit(text[i + 2]);
    const int low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high << 4 | low);
    i += 3;
  }
  // Only what escapeName writes: "\x41" or an escaped half of a valid character is not.
  return escapeName(out) == text;
}

std::string caseTwinReason(const std::string& first, bool known) {
  return "its name differs only in letter case from " + first +
         (known ? ", which the output folder cannot tell apart"
                : ", which the output folder may not tell apart; a dry run cannot find out");
}

const char* reportActionName(ReportAction action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<ReportAction> reportActionFromName(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    if (name == kActionNames[i]) return static_cast<ReportAction>(i);
  }
  return std::nullopt;
}

std::string formatReport(std::vector<ReportRow> rows, const std::vector<std::string>& summary) {
  // std::string compares its chars as unsigned bytes, which gives the byte order of the unescaped
  // paths; the rows are taken by value, so the caller's vector keeps its own order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ReportRow& a, const ReportRow& b) { return a.path < b.path; });
  std::string out = kReportHeader;
  out += '\n';
  for (const ReportRow& row : rows) {
    // Path and reason are escaped first and then CSV-quoted; action names hold no character that
    // needs quoting.
    appendField(out, escapeName(row.path));
    out += ',';
    appendField(out, reportActionName(row.action));
    out += ',';
    appendField(out, escapeName(row.reason));
    out.push_back(',');
    out.append(number(row.bytesBefore));
    out.push_back(',');
    out.append(number(row.bytesAfter));
    out.push_back(',');
    if (row.crc32c) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08" PRIx32, *row.crc32c);
      out += hex;
    }
    out.push_back(',');
    out.append(formatSeconds(row.seconds));
    out.push_back('\n');
  }
  for (const std::string& text : summary) {
    // Each summary text is split at every CR or LF into its own "# " line; "a\r\nb" gives "# a",
    // an empty "# " line and "# b".
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find_first_of("\r\n", start);
      out.append("# ");
      out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
      out.push_back('\n');
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

std::optional<ParsedReport> parseReport(const std::string& text, std::string& error) {
  ParsedReport report;
  std::size_t at = 0;
  std::size_t line = 1;
  std::vector<std::string> fields;
  auto failAt = [&](const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  // The header may end in CR LF; a text without any LF is the header alone and yields a report
  // with no rows.
  const std::size_t headerEnd = text.find('\n');
  std::string header = text.substr(0, headerEnd);
  if (!header.empty() && header.back() == '\r') header.pop_back();
  if (header != kReportHeader) return failAt("not a report header");
  at = headerEnd == std::string::npos ? text.size() : headerEnd + 1;
  bool inSummary = false;
  while (at < text.size()) {
    ++line;
    // Once a "# " line is seen, every later line must be a summary line as well.
    if (text.compare(at, 2, "# ") == 0) {
      inSummary = true;
      std::size_t end = text.find('\n', at);
      std::string comment = text.substr(at + 2, end == std::string::npos ? end : end - at - 2);
      if (!comment.empty() && comment.back() == '\r') comment.pop_back();
      report.summary.push_back(std::move(comment));
      at = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (inSummary) return failAt("a row after the summary");
    const std::size_t startAt = at;
    if (!readRecord(text, at, fields)) return failAt("unterminated quoted field");
    // A quoted field may span lines, so the line number advances by the LFs the record consumed,
    // less the one already counted; a record holding one LF inside quotes and ending in LF moves
    // it on by one more.
    line +=
        static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(startAt),
                                            text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) -
        1;
    // An empty line reads as a single empty field and is refused here.
    if (fields.size() != 7) return failAt("expected 7 fields");
    ReportRow row;
    if (!unescapeName(fields[0], row.path)) return failAt("bad escape in '" + fields[0] + "'");
    const auto action = reportActionFromName(fields[1]);
    if (!action) return failAt("unknown action '" + fields[1] + "'");
    row.action = *action;
    if (!unescapeName(fields[2], row.reason)) return failAt("bad escape in '" + fields[2] + "'");
    if (!parseNumber(fields[3], row.bytesBefore) || !parseNumber(fields[4], row.bytesAfter)) {
      return failAt("bad byte count");
    }
    if (!parseCrc(fields[5], row.crc32c)) return failAt("bad crc32c '" + fields[5] + "'");
    if (!parseSeconds(fields[6], row.seconds)) return failAt("bad seconds '" + fields[6] + "'");
    report.rows.push_back(std::move(row));
  }
  return report;
}

void addReportRow(ReportCollector& collector, const std::string& path, ReportAction action,
                  std::string reason, std::optional<uint64_t> bytesBefore,
                  std::optional<uint64_t> bytesAfter, std::optional<uint32_t> crc32c,
                  double seconds) {
  ReportRow row;
  // The lock is taken before rowsForVerified is read, and the row is added while it is still held,
  // so engine threads never push rows at the same time.
  std::lock_guard<std::mutex> guard(collector.lock);
  if (!collector.rowsForVerified && action == ReportAction::Verified) return;
  const std::string& root = collector.root;
  // The root prefix is stripped: with root "/in/", "/in/a/b.dng" becomes "a/b.dng". Because root
  // ends in "/", "/in2/x" does not match it and is kept whole.
  row.path =
      !root.empty() && path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
  row.action = action;
  row.reason = std::move(reason);
  row.bytesBefore = bytesBefore;
  row.bytesAfter = bytesAfter;
  row.crc32c = crc32c;
  row.seconds = seconds;
  collector.rows.push_back(std::move(row));
}

void addReportRow(JobState& state, const std::string& path, ReportAction action, std::string reason,
                  std::optional<uint64_t> bytesBefore, std::optional<uint64_t> bytesAfter,
                  std::optional<uint32_t> crc32c, double seconds) {
  if (state.Report == nullptr) return;
  addReportRow(*state.Report, path, action, std::move(reason), bytesBefore, bytesAfter, crc32c,
               seconds);
}

double secondsSince(int64_t startNs) {
  return static_cast<double>(steadyNowNs() - startNs) * 1e-9;
}

double itemSeconds(const PipelineItem& item) {
  // The busy time counted before plus the span since startNs.
  return static_cast<double>(item.busyNs + steadyNowNs() - item.startNs) * 1e-9;
}

std::string reportFileName(int64_t when, unsigned attempt) {
  // localtime_r is used so that the local time is formatted without a shared static buffer.
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char name[96];
  // The first attempt has no number: attempt 2 gives "tamzel-report-…-2.csv".
  if (attempt > 1) {
    std::snprintf(name, sizeof name, "tamzel-report-%s-%u.csv", stamp, attempt);
  } else {
    std::snprintf(name, sizeof name, "tamzel-report-%s.csv", stamp);
  }
  return name;
}

std::string freeReportPath(const std::string& folder, int64_t when) {
  // Names are tried in order until one is not taken; this loop only ends once such a name is
  // found.
  for (unsigned attempt = 1;; ++attempt) {
    std::string path = folder + reportFileName(when, attempt);
    platform::FileStatus status;
    // A folder that cannot be looked into gives the first name: writing it says what is wrong.
    if (!platform::lookUpPath(path.c_str(), status) || status.kind == platform::PathKind::Absent) {
      return path;
    }
  }
}

std::string writeReportFile(const std::string& path, const std::string& text) {
  // Paths at or above kPathBufferSize are refused with the text for ENAMETOOLONG before anything
  // is written.
  if (path.size() >= kPathBufferSize) return std::strerror(ENAMETOOLONG);
  // errno is cleared first, so a failure that leaves it unset gives the general message rather
  // than an older reason.
  errno = 0;
  const WriteOutcome outcome = writeWholeFile(
      path.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, false);
  // WrittenUnsynced counts as success here, as Written does.
  if (outcome == WriteOutcome::Written || outcome == WriteOutcome::WrittenUnsynced) return "";
  return errno != 0 ? std::strerror(errno) : "could not be written";
}

void writeJobReport(JobState& state, const std::string& defaultFolder,
                    const std::vector<std::string>& summary) {
  if (state.Report == nullptr) return;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(state.Report->lock);
    text = formatReport(state.Report->rows, summary);
  }
  const std::string path =
      !state.ReportFile.empty()
          ? state.ReportFile
          : freeReportPath(defaultFolder, static_cast<int64_t>(std::time(nullptr)));
  // The chosen path is stored even when the write fails, so a later call writes to the same file
  // instead of picking a new name.
  state.ReportFile = path;
  const std::string error = writeReportFile(path, text);
  if (error.empty()) {
    state.ReportWritten = path;
    return;
  }
  state.ReportError = error;
  // A failure is recorded twice: in ReportError, and as a ReportNotWritten problem whose line
  // includes the path.
  reportProblem(state, ProblemKind::ReportNotWritten,
                "Job report not written (" + error + "): " + path);
}

}  // namespace tamzel
