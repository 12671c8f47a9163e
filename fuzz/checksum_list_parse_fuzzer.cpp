// Feeds arbitrary bytes to the pure checksum list parser: it must never crash nor read outside
// the text, every entry it returns must be a name the format can hold, its defect must be
// describable, and a list without a defect must come back from its formatted text as the same
// entries (sorted by name, the last of several with one name counting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "integrity/checksum_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamzel;
  const ParsedChecksumList list = parseChecksumList(reinterpret_cast<const char*>(data), size);
  for (const ChecksumEntry& entry : list.entries) {
    if (!isListableName(entry.name)) std::abort();
  }
  if (list.defect != ListDefect::None && list.defectOffset > size) std::abort();
  if (describeListDefect(list).empty()) std::abort();
  if (list.defect != ListDefect::None) return 0;

  std::map<std::string, uint32_t> expected;
  for (const ChecksumEntry& entry : list.entries) expected[entry.name] = entry.crc;
  std::vector<std::string> refused;
  const std::string text = formatChecksumList(list.entries, &refused);
  if (!refused.empty()) std::abort();
  const ParsedChecksumList back = parseChecksumList(text.data(), text.size());
  if (expected.empty()) {
    if (back.defect != ListDefect::Empty) std::abort();
    return 0;
  }
  if (back.defect != ListDefect::None || back.entries.size() != expected.size()) std::abort();
  std::size_t i = 0;
  for (const auto& [name, crc] : expected) {
    if (back.entries[i].name != name || back.entries[i].crc != crc) std::abort();
    ++i;
  }
  return 0;
}
