// Names of one folder that an output folding letter case would make one file.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"

namespace tamzel {

namespace {

// A name as an output folding letter case may see it: its accents decomposed and each character
// upper-cased by the one-to-one Unicode mapping ("Émile", "émile" and "e" + combining acute +
// "mile" are one name: exFAT's table folds the case of every alphabet this way, APFS and HFS+
// also take either way of writing an accent for the other). A name that is not UTF-8 has only
// its ASCII letters folded.
std::string foldedCase(const std::string& name) {
  utf8proc_uint8_t* decomposed = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                   static_cast<utf8proc_ssize_t>(name.size()), &decomposed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (length >= 0 && decomposed != nullptr) {
    std::string folded;
    folded.reserve(static_cast<std::size_t>(length));
    for (utf8proc_ssize_t at = 0; at < length;) {
      utf8proc_int32_t c = 0;
      const utf8proc_ssize_t used = utf8proc_iterate(decomposed + at, length - at, &c);
      if (used <= 0) break;  // cannot happen: utf8proc_map's output is valid UTF-8
      at += used;
      utf8proc_uint8_t bytes[4];
      const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(c), bytes);
      folded.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
    std::free(decomposed);
    return folded;
  }
  std::free(decomposed);
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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
