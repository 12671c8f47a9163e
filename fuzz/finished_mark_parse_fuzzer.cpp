// Feeds arbitrary bytes to the parser of a finish's mark ("finished" in the output's shard
// folder), which a user or another finish may have changed. It must never crash; a mark it reads
// names runs only when it says so, and the report it names is one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/shard.h"
#include "text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tamzel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The plan's identity from the text itself (as a mark of the plan would start), and one that
  // is not in it.
  const std::string planId = text.size() > 5 ? text.substr(5, 16) : std::string();
  for (const std::string& id : {planId, std::string("0123456789abcdef")}) {
    const std::optional<FinishedRuns> runs = parseFinishedRuns(text, id);
    if (!runs) continue;
    if (text.compare(0, 5 + id.size(), "plan " + id) != 0) fail("another plan's mark read", text);
    if (!runs->named && !runs->runs.empty()) fail("runs read from a mark without them", text);
    if (runs->report.find('\n') != std::string::npos) fail("a report of two lines", text);
    for (const std::string& run : runs->runs) {
      if (run.empty()) fail("an empty run", text);
      (void)runs->standsFor(run, runs->ended);
    }
  }
  return 0;
}
