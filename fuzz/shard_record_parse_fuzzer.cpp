// Feeds arbitrary bytes to the shard record parser, as a record in the output a user or another
// run may have changed, and to the report parser the record's last part goes through. Neither may
// crash; what either accepts must format to a text that parses to the same again (a record by
// its text, a report by its rows and summary lines, the rows sorted by path as formatReport
// writes them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/report.h"
#include "engine/shard.h"
#include "text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tamzel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;

  ShardRecord record;
  if (parseShardRecord(text, record, error)) {
    const std::string formatted = formatShardRecord(record);
    ShardRecord again;
    if (!parseShardRecord(formatted, again, error))
      fail("a formatted record does not parse", error);
    if (formatShardRecord(again) != formatted) fail("the record changed on the way", formatted);
    if (shardRunMark(again) != shardRunMark(record)) fail("the run's mark changed", formatted);
  } else if (error.empty()) {
    fail("a record refused without a reason", text);
  }

  const std::optional<ParsedReport> report = parseReport(text, error);
  if (!report) return 0;
  std::vector<ReportRow> rows = report->rows;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ReportRow& a, const ReportRow& b) { return a.path < b.path; });
  const std::string formatted = formatReport(report->rows, report->summary);
  const std::optional<ParsedReport> again = parseReport(formatted, error);
  if (!again) fail("a formatted report does not parse", error);
  if (again->rows != rows) fail("the report's rows changed on the way", formatted);
  if (formatReport(again->rows, again->summary) != formatted)
    fail("the report's text changed on the way", formatted);
  return 0;
}
