// Feeds arbitrary bytes to the plan parser, as a plan file a user may have edited. It must never
// crash; a plan it accepts must be one every shard run and the finish can take whole: each folder
// in a shard the plan has, no folder twice, the input folder first, input and output folder
// paths. Its text must parse back to the same plan, and format to the same text again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "engine/plan.h"
#include "text_fuzz.h"

namespace {

bool samePlan(const tamzel::Plan& a, const tamzel::Plan& b) {
  if (a.input != b.input || a.output != b.output || a.options != b.options ||
      a.shards != b.shards || a.digest != b.digest || a.folders.size() != b.folders.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.folders.size(); ++i) {
    const tamzel::PlanFolder& x = a.folders[i];
    const tamzel::PlanFolder& y = b.folders[i];
    if (x.path != y.path || x.bytes != y.bytes || x.files != y.files || x.shard != y.shard)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tamzel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Plan plan;
  std::string error;
  if (!parsePlan(text, plan, error)) {
    if (error.empty()) fail("a plan refused without a reason", text);
    return 0;
  }
  if (plan.shards == 0) fail("a plan of no shards", text);
  if (plan.input.empty() || plan.input.front() != '/' || plan.input.back() != '/')
    fail("input is not a folder path", plan.input);
  if (plan.output.empty() || plan.output.front() != '/' || plan.output.back() != '/')
    fail("output is not a folder path", plan.output);
  if (plan.folders.empty() || !plan.folders.front().path.empty())
    fail("the input folder is not the plan's first", text);
  std::set<std::string> paths;
  for (const PlanFolder& folder : plan.folders) {
    if (folder.shard >= plan.shards) fail("a folder in a shard the plan does not have", text);
    if (!paths.insert(folder.path).second) fail("a folder twice in the plan", folder.path);
  }
  const std::string formatted = formatPlan(plan);
  Plan again;
  if (!parsePlan(formatted, again, error)) fail("a formatted plan does not parse", error);
  if (!samePlan(plan, again)) fail("the plan changed on the way", formatted);
  if (formatPlan(again) != formatted) fail("the plan's text changed on the way", formatted);
  (void)shardLoads(plan.folders, plan.shards);
  (void)spanningFolders(plan);
  return 0;
}
