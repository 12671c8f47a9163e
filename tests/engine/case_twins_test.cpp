// Which names of a folder an output folding letter case would make one file: each name's twin
// is the first name before it (in the byte order the walker reads them in) that differs from it
// only in letter case (of any alphabet) or in how an accent is written, among the names the job
// would write or enter.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tamzel {
namespace {

constexpr std::size_t kNone = kNoCaseTwin;

struct TwinCase {
  const char* label;
  std::vector<std::string> names;  // in byte order
  std::vector<bool> makesOutput;   // empty: every name
  std::vector<std::size_t> twins;  // expected; empty: no twins at all
};

const std::vector<TwinCase> kCases = {
    {"NoTwins", {"A001.dng", "A002.dng", "b.wav"}, {}, {}},
    {"FilePair", {"A001.dng", "a001.dng"}, {}, {kNone, 0}},
    {"PairNotNeighbours", {"A001.dng", "B001.dng", "a001.dng"}, {}, {kNone, kNone, 0}},
    {"ThreeWay", {"CLIP.TXT", "Clip.txt", "clip.txt"}, {}, {kNone, 0, 0}},
    {"TwoGroups", {"DAY1", "Day1", "X.WAV", "x.wav"}, {}, {kNone, 0, kNone, 2}},
    {"DigitsAndPunctuationAreNotLetters", {"a-1", "a_1", "a1"}, {}, {}},
    // Letters of every alphabet are folded, as exFAT folds them ("É" and "é", Greek, Cyrillic,
    // the dotless i), and an accent is the same written as one character or as two.
    {"AccentedPair", {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, {}, {kNone, 0}},
    {"GreekAndCyrillic",
     {"\xce\x9b\xce\x97\xce\xa8\xce\x97", "\xd0\x94\xd0\x95\xd0\x9d\xd0\xac",
      "\xd0\xb4\xd0\xb5\xd0\xbd\xd1\x8c", "\xce\xbb\xce\xb7\xcf\x88\xce\xb7"},
     {},
     {kNone, kNone, 1, 0}},
    {"DotlessI", {"FIX.dng", "f\xc4\xb1x.dng"}, {}, {kNone, 0}},
    {"AccentComposedOrNot", {"e\xcc\x81.dng", "\xc3\xa9.dng", "\xc3\x89.DNG"}, {}, {kNone, 0, 0}},
    // Different letters stay apart, however alike they look.
    {"AlikeButDifferent", {"\xc3\xa9.dng", "e.dng", "\xc3\xa8.dng", "\xd0\xb5.dng"}, {}, {}},
    // A name that is not UTF-8 has its ASCII letters folded and its other bytes kept.
    {"NotUtf8", {"\xc9T\xc9.dng", "\xc9t\xc9.DNG", "\xe9t\xe9.dng"}, {}, {kNone, 0, kNone}},
    // A name the job leaves alone (a file not copied, a folder not entered) collides with none.
    {"FirstMakesNoOutput", {"A001.dng", "a001.dng"}, {false, true}, {}},
    {"ThreeWayFirstMakesNoOutput",
     {"CLIP.TXT", "Clip.txt", "clip.txt"},
     {false, true, true},
     {kNone, kNone, 1}},
    {"OnlyUnrelatedMakeNoOutput",
     {"A001.dng", "a001.dng", "b"},
     {true, true, false},
     {kNone, 0, kNone}},
};

void PrintTo(const TwinCase& c, std::ostream* os) {
  *os << c.label;
}

class CaseTwins : public ::testing::TestWithParam<TwinCase> {};

TEST_P(CaseTwins, EachNameNamesTheFirstOfItsKind) {
  const TwinCase& c = GetParam();
  std::vector<std::size_t> asked;
  const std::vector<std::size_t> twins = caseTwinsAmong(c.names, [&](std::size_t i) {
    asked.push_back(i);
    return c.makesOutput.empty() || c.makesOutput[i];
  });
  EXPECT_EQ(twins, c.twins);
  // Names without any twin are never asked about (asking may cost a file-system call).
  const std::vector<std::size_t> all = caseTwinsOf(c.names);
  for (std::size_t i : asked) {
    bool grouped = all[i] != kNoCaseTwin;
    for (std::size_t j = 0; j < all.size(); ++j) grouped = grouped || all[j] == i;
    EXPECT_TRUE(grouped) << c.names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Names, CaseTwins, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TwinCase>& param) {
                           return std::string(param.param.label);
                         });

}  // namespace
}  // namespace tamzel
