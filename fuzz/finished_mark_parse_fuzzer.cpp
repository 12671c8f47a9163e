// Feeds arbitrary bytes to the parser of a finish's mark ("finished" in the output's shard
// folder), which a user or another finish may have changed. It must never crash; a mark it reads
// names runs only when it says so, and the report it names is one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/shard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tamzel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The plan's identity from the text itself (as a mark of the plan would start), and one that
  // is not in it.
  const std::string planId = text.size() > 5 ? text.substr(5, 16) : std::string();
  for (const std::string& id : {planId, std::string("0123456789abcdef")}) {
    const std::optional<FinishedRuns> runs = parseFinishedRuns(text, id);
    if (!runs) continue;
    if (text.compare(0, 5 + id.size(), "plan " + id) != 0) std::abort();
    if (!runs->named && !runs->runs.empty()) std::abort();
    if (runs->report.find('\n') != std::string::npos) std::abort();
    for (const std::string& run : runs->runs) {
      if (run.empty()) std::abort();
      (void)runs->standsFor(run, runs->ended);
    }
  }
  return 0;
}
