// Names of one folder that an output folding letter case would make one file.
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"

namespace tamzel {

namespace {

std::string foldedCase(const std::string& name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::vector<std::size_t> caseTwinsOf(const std::vector<std::string>& names) {
  std::vector<std::size_t> twins(names.size(), kNoCaseTwin);
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [place, isNew] = first.emplace(foldedCase(names[i]), i);
    if (!isNew) twins[i] = place->second;
  }
  return twins;
}

std::vector<std::size_t> caseTwinsAmong(const std::vector<std::string>& names,
                                        const std::function<bool(std::size_t)>& makesOutput) {
  const std::vector<std::size_t> all = caseTwinsOf(names);
  std::vector<bool> grouped(names.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == kNoCaseTwin) continue;
    grouped[i] = true;
    grouped[all[i]] = true;
  }
  if (std::find(grouped.begin(), grouped.end(), true) == grouped.end()) return {};
  std::vector<std::string> kept;
  std::vector<std::size_t> place;  // the index in `names` of each kept name
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!grouped[i] || !makesOutput(i)) continue;
    kept.push_back(names[i]);
    place.push_back(i);
  }
  const std::vector<std::size_t> twinsKept = caseTwinsOf(kept);
  std::vector<std::size_t> twins(names.size(), kNoCaseTwin);
  bool any = false;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (twinsKept[k] == kNoCaseTwin) continue;
    twins[place[k]] = place[twinsKept[k]];
    any = true;
  }
  if (!any) twins.clear();
  return twins;
}

}  // namespace tamzel
