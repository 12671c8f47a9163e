// ASC MHL as pure functions: the six hash formats against published vectors and the values the
// reference tool (ascmhl 1.1) wrote for the same bytes, streaming in odd pieces; the directory
// content and structure hashes of a small tree against the reference tool's values; manifests
// and chains built and read back; generations the reference tool wrote read; dates, generation
// file names and ignore patterns.

#include "integrity/ascmhl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/media_hash.h"

namespace tamzel {
namespace {

std::vector<uint8_t> patternBytes(std::size_t n) {
  std::vector<uint8_t> bytes(n);
  // Each byte is (i * 31 + 7) mod 251, so the pattern repeats every 251 bytes and not on any
  // power-of-two boundary. For example, i = 0 gives 7, i = 1 gives 38, and i = 8 gives 255 mod 251
  // = 4.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  return bytes;
}

std::string readData(const std::string& name) {
  // The data folder is found from TAMZEL_SOURCE_DIR, not the working directory. Binary mode keeps
  // the bytes exact, which matters because a generation file's C4 ID is later compared with its
  // bytes and the chain is rebuilt byte for byte.
  std::ifstream in(std::string(TAMZEL_SOURCE_DIR) + "/tests/integrity/data/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A missing or unreadable file fails the test here, naming the file, and the function returns
  // whatever was read. End of file is accepted alongside good, so reading to the end is not an
  // error.
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

// ---------------------------------------------------------------------------------------------
// Hash formats

struct HashVector {
  // The format whose hash of input must equal text, the lower-case hex or C4 ID as written.
  HashFormat format;
  std::string input;
  std::string text;
};

// "" and "abc": published vectors (RFC 1321, RFC 3174, xxHash's own, the C4 ID of nothing);
// "hello", "world!", "sidecar text\n": the reference tool's values for files holding them.
const std::vector<HashVector> kHashVectors = {
    {HashFormat::Xxh64, "", "ef46db3751d8e999"},
    {HashFormat::Xxh3, "", "2d06800538d394c2"},
    {HashFormat::Xxh128, "", "99aa06d3014798d86001c324468d497f"},
    {HashFormat::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {HashFormat::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {HashFormat::C4, "",
     "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT"},
    {HashFormat::Xxh64, "abc", "44bc2cf5ad770999"},
    {HashFormat::Xxh3, "abc", "78af5f94892f3950"},
    {HashFormat::Xxh128, "abc", "06b05ab6733a618578af5f94892f3950"},
    {HashFormat::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HashFormat::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashFormat::Xxh64, "hello", "26c7827d889f6da3"},
    {HashFormat::Xxh3, "hello", "9555e8555c62dcfd"},
    {HashFormat::Xxh128, "hello", "b5e9c1ad071b3e7fc779cfaa5e523818"},
    {HashFormat::Md5, "hello", "5d41402abc4b2a76b9719d911017c592"},
    {HashFormat::Sha1, "hello", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
    {HashFormat::C4, "hello",
     "c447Fm3BJZQ62765jMZJH4m28hrDM7Szbj9CUmj4F4gnvyDYXYz4WfnK2nYRhFvRgYEectEXYBYWLDpLo6XGNAfKdt"},
    {HashFormat::Xxh64, "world!", "4b9e2ae5ccbb2726"},
    {HashFormat::C4, "world!",
     "c43soGTzoDKCWhJbfeDz5DtknHKod3umt3ZfC6rsGWYBejApesFokcRhdbS8d45we2J9aGDUXFqnPbyRCfi7tL38yh"},
    {HashFormat::C4, "sidecar text\n",
     "c41HL4ekEnjKNZi2vDA1x5DwuG94yDpjAmKwynTeuCb1LK7CuJgLj3kEop69j7dDdpVUaziurFP5FHDMnUdVuX7mrD"},
    {HashFormat::Sha1, "sidecar text\n", "bcccd0b15ddcb4459711c1d28feb0ea99a1f6e94"},
    {HashFormat::Xxh128, "sidecar text\n", "ca128f63706fb62a5585c30d4e7fb14f"},
};

// Each vector checks both the one-shot hash and that the text's length is the fixed width
// hashTextLength reports for its format.
TEST(MediaHash, VectorsOfEveryFormat) {
  for (const HashVector& v : kHashVectors) {
    EXPECT_EQ(hashBytes(v.format, v.input.data(), v.input.size()), v.text)
        << hashFormatName(v.format) << " of \"" << v.input << "\"";
    // This holds for C4 too, so every C4 ID must have the same length whatever its input.
    EXPECT_EQ(v.text.size(), hashTextLength(v.format));
  }
}

// 100003 bytes (past every internal block and buffer of the libraries); values from Python's
// hashlib and xxhash modules.
TEST(MediaHash, LongInputAndOddPiecesEqualOneShot) {
  // 100003 is not a multiple of any piece size below except 1. For example, 100003 = 100 × 1000 +
  // 3, and 100003 = 24 × 4097 + 4675, so each streamed pass ends on a short last piece.
  const std::vector<uint8_t> data = patternBytes(100003);
  const std::vector<std::pair<HashFormat, std::string>> expected = {
      {HashFormat::Xxh64, "bdf8339b6beb233a"},
      {HashFormat::Xxh3, "e449a420f68908db"},
      {HashFormat::Xxh128, "c05363f4601a015fe449a420f68908db"},
      {HashFormat::Md5, "b887867e88139cc54a257d173bc6d7aa"},
      {HashFormat::Sha1, "58b8ef853d91d2e183d152b37b36831b6068decc"},
      {HashFormat::C4,
       "c44PLbBubyn3VZJdFygFYiWnChJ5V4CNKwEqyrUhDUBdi5V31JwJPNH2NR2wvY2VSg4GGGF6McxB33m31Y6Spxa7z"
       "5"},
  };
  for (const auto& [format, text] : expected) {
    EXPECT_EQ(hashBytes(format, data.data(), data.size()), text) << hashFormatName(format);
    // 63, 64 and 65 sit on and to either side of a 64-byte block. The other sizes are spread out
    // so that pieces split the data at many different offsets.
    for (std::size_t piece : {1u, 3u, 7u, 63u, 64u, 65u, 239u, 241u, 1000u, 4097u}) {
      MediaHasher hasher(format);
      // The min trims the last piece so the loop never reads past the end. With piece 1000 that is
      // 100 full pieces and then 3 bytes.
      for (std::size_t at = 0; at < data.size(); at += piece)
        hasher.update(data.data() + at, std::min(piece, data.size() - at));
      EXPECT_EQ(hasher.final(), text) << hashFormatName(format) << " in pieces of " << piece;
      // final() starts the hasher over.
      EXPECT_EQ(hasher.final(), hashBytes(format, nullptr, 0)) << hashFormatName(format);
    }
  }
}

// One MediaHashSet fed the bytes once must give, per format, the same text as a separate one-shot
// hash. Its results come back in the order the formats were given.
TEST(MediaHash, OneSetFeedsEveryFormatInOnePass) {
  const std::vector<uint8_t> data = patternBytes(5000);
  std::vector<HashFormat> formats(kHashFormats.begin(), kHashFormats.end());
  MediaHashSet set(formats);
  // 5000 = 15 × 333 + 5, so the last update carries 5 bytes.
  for (std::size_t at = 0; at < data.size(); at += 333)
    set.update(data.data() + at, std::min<std::size_t>(333, data.size() - at));
  const std::vector<std::string> texts = set.final();
  // ASSERT, not EXPECT, because the loop below indexes texts by the formats' count and must not
  // run past a shorter result.
  ASSERT_EQ(texts.size(), formats.size());
  for (std::size_t i = 0; i < formats.size(); ++i)
    EXPECT_EQ(texts[i], hashBytes(formats[i], data.data(), data.size()));
}

// normalizeHashText gives the written form of a hash text, or nothing when the text cannot be a
// hash of that format. The cases cover case folding, length, characters, format mismatch and the
// C4 upper bound.
TEST(MediaHash, TextsReadBackAndWrongOnesRefused) {
  struct Case {
    HashFormat format;
    std::string text;
    std::string normal;  // "" when refused
  };
  // c4Max is what formatHashText writes for 64 bytes of 0xFF, as the last check shows, so it is
  // the largest value a C4 ID can carry.
  const std::string c4Max =
      "c467rpwLCuS5DGA8KGZXKsVQ7dnPb9goRLoKfgGbLfQg9WoLUgNY77E2jT11fem3coV9nAkguBACzrU1iyZM4B8roQ";
  // Upper-case hex is folded to lower case. Fifteen digits or a "g" is refused. A 32-digit text is
  // accepted as md5 but refused as sha1, whose text is longer.
  const std::vector<Case> cases = {
      {HashFormat::Xxh64, "EF46DB3751D8E999", "ef46db3751d8e999"},
      {HashFormat::Xxh64, "ef46db3751d8e99", ""},
      {HashFormat::Xxh64, "ef46db3751d8e99g", ""},
      {HashFormat::Md5, "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashFormat::Sha1, "d41d8cd98f00b204e9800998ecf8427e", ""},
      {HashFormat::C4, c4Max, c4Max},  // 2^512 - 1
      // One past 2^512 - 1, a character outside base58 ("0"), no prefix.
      {HashFormat::C4,
       "c467rpwLCuS5DGA8KGZXKsVQ7dnPb9goRLoKfgGbLfQg9WoLUgNY77E2jT11fem3coV9nAkguBACzrU1iyZM4B8roR",
       ""},
      {HashFormat::C4,
       "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sF0",
       ""},
      {HashFormat::C4,
       "xx59dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT",
       ""},
  };
  // value_or("") turns a refusal into "", so one comparison checks both accepted and refused
  // cases.
  for (const Case& c : cases) {
    const std::optional<std::string> normal = normalizeHashText(c.format, c.text);
    EXPECT_EQ(normal.value_or(""), c.normal) << hashFormatName(c.format) << " " << c.text;
  }
  // formatHashText takes the raw digest bytes; a C4 ID is formed from 64 of them.
  const std::vector<uint8_t> ones(64, 0xFF);
  EXPECT_EQ(formatHashText(HashFormat::C4, ones.data()), c4Max);
}

// ---------------------------------------------------------------------------------------------
// Directory hashes: the reference tool's values for the tree
//   Clips/A001.mov "hello", Clips/Sub/b.bin "world!", Empty/, Sidecar.txt "sidecar text\n",
//   empty.txt ""

struct TreeHashes {
  // The format the three pairs below belong to.
  HashFormat format;
  std::string sub[2];  // Clips/Sub: content, structure
  // Same layout as sub: index 0 is the content hash and index 1 the structure hash. root is the
  // directory with the empty path.
  std::string clips[2];
  std::string root[2];
};

// One row per format. The Empty directory has no row because its hashes are checked against the
// hash of no bytes instead.
const std::vector<TreeHashes> kTreeHashes = {
    {HashFormat::Xxh64,
     {"1568e08b83201618", "78ba80a0a7d4553f"},
     {"ac5bc107f210c736", "57ff7bb880c7dd87"},
     {"560c72be66d73cf7", "dc0460df7f677162"}},
    {HashFormat::Xxh3,
     {"9d9c419893096e4f", "1ccfff18bcaedb7f"},
     {"cdbcb5d3cd7bdb6e", "bc33886931e97ce4"},
     {"3ec7e464f3d67763", "bcfaf5a5a9819b65"}},
    {HashFormat::Xxh128,
     {"f0eb29e7cb59ee010fb65e69a420e7f9", "5cda5e03d072ea8a2dc15e3fc152fa90"},
     {"18fec6c78e2ed0bf9296e83417797472", "c5ca14f54fa327fa6f24eaea91ba66f7"},
     {"b61c21731c61329eaa6f7b7143da606d", "e58c76664ce3d06023c032a9d4da8575"}},
    {HashFormat::Md5,
     {"345150eb7476cce5329b01166faa84d2", "8eda177109d257ec67e8ffa7aa813794"},
     {"febd4a1f9e522b9975608a91ec590a65", "2ac92920cf36480fd931496ab715ea77"},
     {"0b76fe6d272f19663bc7d68c8e3cfff1", "e0760cd5cefc118e068999b044eda77b"}},
    {HashFormat::Sha1,
     {"b0ad68693d347e58301adce9e78a5f4086dc7494", "3457fdc1f74e0f4e9355e3bf21a5687247eac921"},
     {"c981f8845cabaa40b4d361340f497d91b511fd8f", "21ab51ecc0fba1861b8cba1a082ff51584785fa7"},
     {"c6a6686189c8b4d1dd84a103ce08b7834b8e6893", "0bf8fd8fa047ffbb3efbd340b6ca07a9e7c05cd6"}},
    {HashFormat::C4,
     {"c4311y1HDFGbH1sUvEV9XBqYgELhzSgfYWngTHGmENBJyR3wKm2dXWyfF9LSgkRiVvG8uDvtcBzXPEK2uwsc4mX5sE",
      "c42Mp5WVAVrbAbWTTvLhPdg7GudqqJfUXPQhRX2an7CV6x67RQiAzfznLGLsYKs2rMUsm5KTCr8gCmFbVWf28LPTbc"},
     {"c45ZKs6eD3PeWtFRWqe4ZzoY5V3XPGXxCEeqGpdx5wi7rXkcAdDj9ifvscggngvyYEXwimJ8FKDUtPZx8Q4zQRpHhN",
      "c43hPwTSrS8iqVFdZB2xZXQZzzvGpiTXaGJ2it4SbCwWLhAkgy6WkP3RuJu9HT9ega5FXkRFPAT7GbyiTNnGtxay6x"},
     {"c43LZbyyfKQGr5HCtXWfa16GD6nxEGQqypsNmj1avDc75nRDhey2UvtHmwGqiJVzxbXrtM8TxRwKrjKbJ5iujcVCB5",
      "c44U8AXHAD4fGN3ABhN5gtswTaZ93Kd2MG6FDcGE6LaCF7gn31YXGBsk63m4WDEA7edohXHaAGUPwis3ZeRhoyfAc"
      "W"}},
};

// Builds a file record for a path with its content's size and the content's hash in each given
// format, every hash marked Original. No bytes are read from disk.
MhlFileHash fileOf(const std::string& path, const std::string& content,
                   const std::vector<HashFormat>& formats) {
  MhlFileHash file;
  file.path = path;
  file.size = content.size();
  for (HashFormat format : formats)
    file.hashes.push_back(
        {format, hashBytes(format, content.data(), content.size()), HashAction::Original});
  return file;
}

// Linear search by exact path; nullptr when no directory has that path.
const MhlDirectoryHash* findDirectory(const std::vector<MhlDirectoryHash>& list,
                                      const std::string& path) {
  for (const MhlDirectoryHash& d : list) {
    if (d.path == path) return &d;
  }
  return nullptr;
}

// The directories' content and structure hashes are checked in all six formats against the
// reference tool's values for the same tree.
TEST(MhlDirectoryHash, TreeMatchesTheReferenceToolInEveryFormat) {
  std::vector<HashFormat> formats(kHashFormats.begin(), kHashFormats.end());
  // Given out of order: the result must not depend on it.
  const std::vector<MhlFileHash> files = {
      fileOf("empty.txt", "", formats),
      fileOf("Clips/Sub/b.bin", "world!", formats),
      fileOf("Sidecar.txt", "sidecar text\n", formats),
      fileOf("Clips/A001.mov", "hello", formats),
  };
  std::string problem;
  // The second argument names directories to include. Empty holds no file, so it reaches the
  // result only through this list; Clips is named too though its files would imply it.
  const std::vector<MhlDirectoryHash> dirs =
      computeMhlDirectoryHashes(files, {"Empty", "Clips"}, &problem);
  // An empty problem text means the tree was accepted.
  ASSERT_EQ(problem, "");
  // Children before parents, the root last.
  std::vector<std::string> order;
  for (const MhlDirectoryHash& d : dirs) order.push_back(d.path);
  // Clips/Sub precedes Clips, siblings Clips and Empty follow in name order, and the root's empty
  // path comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"Clips/Sub", "Clips", "Empty", ""}));
  for (const TreeHashes& t : kTreeHashes) {
    SCOPED_TRACE(std::string(hashFormatName(t.format)));
    // Returns marker texts instead of failing, so a missing directory or format shows up as a
    // mismatch naming what was asked for.
    auto value = [&](const std::string& path, bool structure) {
      const MhlDirectoryHash* d = findDirectory(dirs, path);
      if (d == nullptr) return std::string("no directory");
      // structure picks which list is searched; each holds one value per format.
      for (const MhlHashValue& v : structure ? d->structure : d->content) {
        if (v.format == t.format) return v.value;
      }
      return std::string("no value");
    };
    EXPECT_EQ(value("Clips/Sub", false), t.sub[0]);
    EXPECT_EQ(value("Clips/Sub", true), t.sub[1]);
    EXPECT_EQ(value("Clips", false), t.clips[0]);
    EXPECT_EQ(value("Clips", true), t.clips[1]);
    EXPECT_EQ(value("", false), t.root[0]);
    EXPECT_EQ(value("", true), t.root[1]);
    // An empty directory's hashes are the hash of no bytes.
    EXPECT_EQ(value("Empty", false), hashBytes(t.format, nullptr, 0));
    EXPECT_EQ(value("Empty", true), hashBytes(t.format, nullptr, 0));
  }
}

// What changes which hash, as the implementation guidelines describe it.
TEST(MhlDirectoryHash, RenamingChangesStructureOnlyAndContentChangesBoth) {
  const std::vector<HashFormat> formats = {HashFormat::Xxh64};
  // Only xxh64 is hashed, so index 0 is the one value. dirs.back() is the root, since the root
  // comes last.
  auto rootOf = [&](const std::vector<MhlFileHash>& files) {
    const std::vector<MhlDirectoryHash> dirs = computeMhlDirectoryHashes(files, {});
    return std::make_pair(dirs.back().content[0].value, dirs.back().structure[0].value);
  };
  // Each variant differs from the base in one way: a file renamed, the folder renamed, one file's
  // bytes changed, or one file moved to the root.
  const auto base = rootOf({fileOf("A/x", "1", formats), fileOf("A/y", "2", formats)});
  const auto renamedFile = rootOf({fileOf("A/z", "1", formats), fileOf("A/y", "2", formats)});
  const auto renamedFolder = rootOf({fileOf("B/x", "1", formats), fileOf("B/y", "2", formats)});
  const auto changed = rootOf({fileOf("A/x", "3", formats), fileOf("A/y", "2", formats)});
  const auto moved = rootOf({fileOf("x", "1", formats), fileOf("A/y", "2", formats)});
  // A rename keeps the bytes, so content is unchanged while structure, which covers names,
  // differs.
  EXPECT_EQ(renamedFile.first, base.first);
  EXPECT_NE(renamedFile.second, base.second);
  EXPECT_EQ(renamedFolder.first, base.first);
  EXPECT_NE(renamedFolder.second, base.second);
  EXPECT_NE(changed.first, base.first);
  EXPECT_NE(changed.second, base.second);
  // Moving x out of A changes which bytes lie under A, so both of the root's hashes change.
  EXPECT_NE(moved.first, base.first);
  EXPECT_NE(moved.second, base.second);
}

TEST(MhlDirectoryHash, OnlyFormatsEveryFileCarriesAndBadTreesRefused) {
  // a carries xxh64 and md5 and b only md5, so only md5 can be computed for their directory.
  std::vector<MhlFileHash> files = {fileOf("a", "1", {HashFormat::Xxh64, HashFormat::Md5}),
                                    fileOf("b", "2", {HashFormat::Md5})};
  std::vector<MhlDirectoryHash> dirs = computeMhlDirectoryHashes(files, {});
  // No directory paths appear in these file paths, so the root is the only directory.
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_EQ(dirs[0].content.size(), 1u);
  EXPECT_EQ(dirs[0].content[0].format, HashFormat::Md5);

  // The refused trees are: a path that is both a file and a directory, a parent-directory step, an
  // absolute path, and the same path twice.
  const std::vector<std::vector<MhlFileHash>> refused = {
      {fileOf("a", "1", {HashFormat::Md5}), fileOf("a/b", "2", {HashFormat::Md5})},
      {fileOf("../a", "1", {HashFormat::Md5})},
      {fileOf("/a", "1", {HashFormat::Md5})},
      {fileOf("a", "1", {HashFormat::Md5}), fileOf("a", "2", {HashFormat::Md5})},
  };
  for (const std::vector<MhlFileHash>& tree : refused) {
    std::string problem;
    // A refused tree gives no directories at all, together with a reason; the last path labels the
    // case.
    EXPECT_TRUE(computeMhlDirectoryHashes(tree, {}, &problem).empty()) << tree.back().path;
    EXPECT_NE(problem, "") << tree.back().path;
  }
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST(MhlTime, TextsReadAndWritten) {
  // seconds counts from the Unix epoch in UTC, offsetMinutes is the written zone offset, and
  // written is what formatMhlTime gives back.
  struct Case {
    std::string text;
    int64_t seconds;
    uint32_t nanoseconds;
    int32_t offset;
    bool hasOffset;
    std::string written;
  };
  // Z and +00:00 read the same and are written as +00:00. Offsets move the wall time but not
  // seconds, so the same instant reads as +60 and -570 minutes. Fractions become nanoseconds: six
  // digits give 121187000, and only nine digits are kept. Surrounding spaces are trimmed, and a
  // time without an offset stays without one when written. A leap day and the second before the
  // epoch (-1) are also read.
  const std::vector<Case> cases = {
      {"2026-12-12T14:55:15+00:00", 1797087315, 0, 0, true, "2026-12-12T14:55:15+00:00"},
      {"2026-12-12T14:55:15Z", 1797087315, 0, 0, true, "2026-12-12T14:55:15+00:00"},
      {"2026-12-12T15:55:15+01:00", 1797087315, 0, 60, true, "2026-12-12T15:55:15+01:00"},
      {"2026-12-12T05:25:15-09:30", 1797087315, 0, -570, true, "2026-12-12T05:25:15-09:30"},
      {"2026-12-12T14:55:15.121187+00:00", 1797087315, 121187000, 0, true,
       "2026-12-12T14:55:15.121187+00:00"},
      {"2026-12-12T14:55:15.1234567891234Z", 1797087315, 123456789, 0, true,
       "2026-12-12T14:55:15.123456789+00:00"},
      {" 2026-12-12T14:55:15 ", 1797087315, 0, 0, false, "2026-12-12T14:55:15"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, true, "2024-02-29T00:00:00+00:00"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, true, "1969-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    const std::optional<MhlTime> time = parseMhlTime(c.text);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(time->seconds, c.seconds) << c.text;
    EXPECT_EQ(time->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(time->offsetMinutes, c.offset) << c.text;
    EXPECT_EQ(time->hasOffset, c.hasOffset) << c.text;
    EXPECT_EQ(formatMhlTime(*time), c.written) << c.text;
  }
  // Refused: empty text, a date alone, a space in place of T, a leap day in a year without one,
  // month 13, hour 24, an offset without its colon, a dot without digits, trailing text, year
  // zero, and day 32.
  for (const char* bad :
       {"", "2026-12-12", "2026-12-12 14:55:15Z", "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-12-12T24:00:00Z", "2026-12-12T14:55:15+0100", "2026-12-12T14:55:15.Z",
        "2026-12-12T14:55:15+01:00x", "0000-01-01T00:00:00Z", "2026-12-32T00:00:00Z"}) {
    EXPECT_FALSE(parseMhlTime(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Manifests

MhlManifest richManifest() {
  // Fills every field the builder writes, so the round trip below exercises each of them. This
  // includes an author with only a name and a comment holding a line break.
  MhlManifest m;
  m.creatorInfo.creationDate = *parseMhlTime("2026-12-12T15:55:15+01:00");
  m.creatorInfo.hostName = "cart-2.local";
  m.creatorInfo.toolVersion = "0.1.0";
  m.creatorInfo.authors = {{"Liz Foo", "liz@example.com", "+1 234", "DIT"},
                           {"Ben Zed", "", "", ""}};
  m.creatorInfo.location = "Munich, Germany";
  m.creatorInfo.comment = "Backup of /Volumes/A030\nto /Volumes/Travel";
  m.processInfo.process = MhlProcess::Transfer;
  m.processInfo.ignorePatterns = {".DS_Store", "ascmhl", "ascmhl/", "*.RMD"};
  const std::vector<HashFormat> all(kHashFormats.begin(), kHashFormats.end());
  // Hashes are in kHashFormats order, so the indexes below pick formats by that order. They set
  // one hash date and the Verified and Failed actions.
  m.files.push_back(fileOf("Clips/A001.mov", "hello", all));
  m.files.back().lastModificationDate = *parseMhlTime("2026-12-12T14:55:14+00:00");
  m.files.back().creationDate = *parseMhlTime("2026-12-12T14:55:13.5-03:00");
  m.files.back().hashes[0].hashDate = *parseMhlTime("2026-12-12T14:55:15.121187+00:00");
  m.files.back().hashes[2].action = HashAction::Verified;
  m.files.back().hashes[3].action = HashAction::Failed;
  // A name with XML special characters, a tab and a two-byte UTF-8 letter. Its size is removed so
  // that no size attribute is written, and it carries a previous path.
  m.files.push_back(
      fileOf("Clips/renamed & <odd> \"name\"\t\xC3\xA9.dng", "", {HashFormat::Xxh64}));
  m.files.back().size.reset();
  m.files.back().previousPath = "Clips/old name.dng";
  // A path of a single space must survive the round trip unchanged, so paths are not trimmed.
  m.files.push_back(fileOf(" ", "x", {HashFormat::Md5, HashFormat::Xxh64}));
  // The common format of the three files is xxh64. The root, whose path is empty, becomes
  // rootHash, and the other directories go to the directory list.
  const std::vector<MhlDirectoryHash> dirs = computeMhlDirectoryHashes(m.files, {"Empty"});
  for (const MhlDirectoryHash& d : dirs) {
    if (d.path.empty()) {
      m.processInfo.rootHash = d;
    } else {
      m.directories.push_back(d);
    }
  }
  // In child-first, name-ordered output, directories[0] is Clips, ahead of Empty.
  m.directories[0].lastModificationDate = *parseMhlTime("2026-12-12T14:55:14+00:00");
  m.directories[0].content[0].hashDate = *parseMhlTime("2026-12-12T14:55:14.25+00:00");
  // A reference to another generation by path and C4 ID.
  m.references.push_back(
      {"A002R2EC/ascmhl/0002_A002R2EC_2020-01-17_143000Z.mhl", hashBytes(HashFormat::C4, "x", 1)});
  return m;
}

// Building, reading back and building again must reproduce both the same manifest and the same
// text, so writing is stable.
TEST(MhlManifest, BuiltAndReadBackUnchanged) {
  const MhlManifest m = richManifest();
  ASSERT_FALSE(m.directories.empty());
  ASSERT_EQ(m.directories[0].content.size(), 1u);  // xxh64 is the one format every file has
  std::string problem;
  const std::string text = buildMhl(m, &problem);
  ASSERT_EQ(problem, "");
  const ParsedMhl parsed = parseMhl(text.data(), text.size());
  ASSERT_EQ(parsed.problem, "") << text;
  EXPECT_EQ(parsed.manifest, m) << text;
  EXPECT_EQ(buildMhl(parsed.manifest), text);
}

// The generation the reference tool wrote when it verified the tree above a second time with
// md5 added: every file verified in both formats, dates with microseconds, an empty file
// without a size attribute.
TEST(MhlManifest, ReadsWhatTheReferenceToolWrote) {
  // The reference tool's md5 verification pass over the tree above, read and checked field by
  // field.
  const std::string text = readData("reference_generation.mhl");
  const ParsedMhl parsed = parseMhl(text.data(), text.size());
  ASSERT_EQ(parsed.problem, "");
  const MhlManifest& m = parsed.manifest;
  EXPECT_EQ(m.creatorInfo.toolName, "ascmhl");
  EXPECT_EQ(m.creatorInfo.toolVersion, "1.1.0");
  EXPECT_EQ(m.creatorInfo.hostName, "vm");
  EXPECT_EQ(formatMhlTime(m.creatorInfo.creationDate), "2026-12-12T14:56:51+00:00");
  EXPECT_EQ(m.processInfo.process, MhlProcess::InPlace);
  EXPECT_EQ(m.processInfo.ignorePatterns,
            (std::vector<std::string>{".DS_Store", "ascmhl", "ascmhl/"}));
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].path, "Clips/Sub/b.bin");
  // 6 is the length of "world!", the content of b.bin.
  EXPECT_EQ(m.files[0].size, 6u);
  EXPECT_EQ(formatMhlTime(*m.files[0].lastModificationDate), "2026-12-12T14:55:14+00:00");
  ASSERT_EQ(m.files[0].hashes.size(), 2u);
  EXPECT_EQ(m.files[0].hashes[0].format, HashFormat::Md5);
  EXPECT_EQ(m.files[0].hashes[0].value, "08cf82251c975a5e9734699fadf5e9c0");
  EXPECT_EQ(m.files[0].hashes[0].action, HashAction::Verified);
  EXPECT_EQ(formatMhlTime(*m.files[0].hashes[0].hashDate), "2026-12-12T14:56:51.484129+00:00");
  EXPECT_EQ(m.files[3].path, "empty.txt");
  // The empty file was written without a size attribute, so its size is read as absent.
  EXPECT_FALSE(m.files[3].size);
  ASSERT_EQ(m.directories.size(), 3u);
  EXPECT_EQ(m.directories[1].path, "Clips");
  ASSERT_TRUE(m.processInfo.rootHash);
  // Our directory hashes of the recorded file hashes are the recorded directory hashes.
  std::vector<MhlDirectoryHash> ours = computeMhlDirectoryHashes(m.files, {"Empty"});
  ASSERT_EQ(ours.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ours[i].path, m.directories[i].path);
    // Two formats per directory; the comparison by index relies on the recorded and recomputed
    // lists holding the formats in the same order.
    for (std::size_t f = 0; f < 2; ++f) {
      EXPECT_EQ(ours[i].content[f].value, m.directories[i].content[f].value) << ours[i].path;
      EXPECT_EQ(ours[i].structure[f].value, m.directories[i].structure[f].value) << ours[i].path;
    }
  }
  EXPECT_EQ(ours[3].content[1].value, m.processInfo.rootHash->content[1].value);
  EXPECT_EQ(ours[3].structure[1].value, m.processInfo.rootHash->structure[1].value);

  // The reference tool's C4 generation of the same tree; files[1] holds "hello", with Original as
  // its action.
  const std::string c4Text = readData("reference_generation_c4.mhl");
  const ParsedMhl c4 = parseMhl(c4Text.data(), c4Text.size());
  ASSERT_EQ(c4.problem, "");
  ASSERT_EQ(c4.manifest.files.size(), 4u);
  EXPECT_EQ(c4.manifest.files[1].hashes[0].value, hashBytes(HashFormat::C4, "hello", 5));
  EXPECT_EQ(c4.manifest.files[1].hashes[0].action, HashAction::Original);
}

// The ASC's own example layout: a namespace prefix, a directory path with "/", metadata,
// references, upper-case hex split over lines, a hash format this program does not know.
TEST(MhlManifest, ToleratesWhatOtherWritersMayWrite) {
  // Covers namespace prefixes, a process text with spaces around it, hex split over a line break,
  // an unknown blake3 element, metadata elements, and a directory path ending in "/".
  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<m:hashlist version="2.0" xmlns:m="urn:ASC:MHL:v2.0">
  <m:creatorinfo>
    <m:creationdate>2019-10-11T15:56:03+02:00</m:creationdate>
    <m:hostname>donkey.local</m:hostname>
    <m:tool version="0.0.3">ascmhl-tool</m:tool>
    <m:author email="foo@bar.foo.foo.com" phone="+1 234 567 890 88">Liz Foo</m:author>
  </m:creatorinfo>
  <m:processinfo>
    <m:process> in-place </m:process>
  </m:processinfo>
  <m:hashes>
    <m:hash>
      <m:path size="5" lastmodificationdate="2019-10-11T15:56:03+02:00">Clips/A.mov</m:path>
      <m:xxh64 action="original">0EA03B36
        9A463D9D</m:xxh64>
      <m:blake3 action="original">abc</m:blake3>
      <m:metadata bar="Foo"><x/></m:metadata>
    </m:hash>
    <m:directoryhash>
      <m:path lastmodificationdate="2019-10-11T15:56:01+02:00">Clips/</m:path>
      <m:content><m:xxh64>7680e5f98f4a80fd</m:xxh64></m:content>
      <m:structure><m:xxh64>8f4a80fd7680e5f9</m:xxh64></m:structure>
      <m:metadata>test2</m:metadata>
    </m:directoryhash>
  </m:hashes>
  <m:metadata>test</m:metadata>
</m:hashlist>)";
  const ParsedMhl parsed = parseMhl(text.data(), text.size());
  ASSERT_EQ(parsed.problem, "");
  ASSERT_EQ(parsed.manifest.files.size(), 1u);
  ASSERT_EQ(parsed.manifest.files[0].hashes.size(), 1u);
  // The split, upper-case hex is joined and lowered. The unknown blake3 hash is dropped, which
  // leaves one hash.
  EXPECT_EQ(parsed.manifest.files[0].hashes[0].value, "0ea03b369a463d9d");
  ASSERT_EQ(parsed.manifest.directories.size(), 1u);
  // The directory path's trailing "/" is removed.
  EXPECT_EQ(parsed.manifest.directories[0].path, "Clips");
  EXPECT_EQ(parsed.manifest.creatorInfo.authors[0].email, "foo@bar.foo.foo.com");
}

TEST(MhlManifest, DamagedDocumentsRefusedWithAReason) {
  // head is a valid document up to the records, and good is a valid file record. Each case below
  // appends one defect.
  const std::string head =
      R"(<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0"><creatorinfo>)"
      R"(<creationdate>2026-12-12T14:55:15Z</creationdate><hostname>h</hostname>)"
      R"(<tool>t</tool></creatorinfo><processinfo><process>in-place</process></processinfo>)";
  const std::string good = R"(<hash><path size="1">a</path><md5 action="original">)"
                           R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash>)";
  // Each case needs only a non-empty reason; the text of the reason is not checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not XML", "<hashlist"},
      {"another root", "<ascmhldirectory/>"},
      {"version 1", R"(<hashlist version="1.1"><hash/></hashlist>)"},
      {"no creator",
       R"(<hashlist version="2.0"><processinfo><process>in-place</process></processinfo>)"
       R"(<hashes>)" +
           good + "</hashes></hashlist>"},
      {"unknown process",
       R"(<hashlist version="2.0"><creatorinfo><creationdate>2026-12-12T14:55:15Z</creationdate>)"
       R"(</creatorinfo><processinfo><process>copy</process></processinfo><hashes>)" +
           good + "</hashes></hashlist>"},
      {"no records", head + "</hashlist>"},
      {"no path", head + R"(<hashes><hash><md5 action="original">)"
                         R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"no hash", head + R"(<hashes><hash><path>a</path></hash></hashes></hashlist>)"},
      {"short hash", head + R"(<hashes><hash><path>a</path><md5 action="original">)"
                            R"(d41d8cd98f00b204e9800998ecf8427</md5></hash></hashes></hashlist>)"},
      {"no action", head + R"(<hashes><hash><path>a</path><md5>)"
                           R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"unknown action",
       head + R"(<hashes><hash><path>a</path><md5 action="copied">)"
              R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"two of a format",
       head + R"(<hashes><hash><path>a</path><md5 action="original">)"
              R"(d41d8cd98f00b204e9800998ecf8427e</md5><md5 action="original">)"
              R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"bad date", head + R"(<hashes><hash><path lastmodificationdate="yesterday">a</path>)"
                          R"(<md5 action="original">d41d8cd98f00b204e9800998ecf8427e</md5>)"
                          R"(</hash></hashes></hashlist>)"},
      {"bad size", head + R"(<hashes><hash><path size="-1">a</path>)"
                          R"(<md5 action="original">d41d8cd98f00b204e9800998ecf8427e</md5>)"
                          R"(</hash></hashes></hashlist>)"},
      {"parent path", head +
                          R"(<hashes><hash><path>../a</path><md5 action="original">)"
                          R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"absolute path", head +
                            R"(<hashes><hash><path>/a</path><md5 action="original">)"
                            R"(d41d8cd98f00b204e9800998ecf8427e</md5></hash></hashes></hashlist>)"},
      {"two records of a path", head + "<hashes>" + good + good + "</hashes></hashlist>"},
      {"directory formats differ",
       head + "<hashes>" + good +
           R"(<directoryhash><path>d</path><content><md5>d41d8cd98f00b204e9800998ecf8427e</md5>)"
           R"(</content><structure><xxh64>ef46db3751d8e999</xxh64></structure>)"
           R"(</directoryhash></hashes></hashlist>)"},
  };
  for (const auto& [what, text] : cases) {
    const ParsedMhl parsed = parseMhl(text.data(), text.size());
    EXPECT_NE(parsed.problem, "") << what;
  }
  // The head with the good record is whole: the cases fail for their own reason.
  const std::string whole = head + "<hashes>" + good + "</hashes></hashlist>";
  EXPECT_EQ(parseMhl(whole.data(), whole.size()).problem, "");
}

TEST(MhlManifest, UnwritableManifestsRefusedByTheBuilder) {
  // spoil damages one field of an otherwise buildable manifest.
  struct Case {
    std::string what;
    std::function<void(MhlManifest&)> spoil;
  };
  // files[1] carries only xxh64, so its hashes[0] is that xxh64 text. The root-hash case works
  // because richManifest always sets rootHash.
  const std::vector<Case> cases = {
      {"line break in a path", [](MhlManifest& m) { m.files[0].path = std::string("a\nb"); }},
      {"invalid UTF-8", [](MhlManifest& m) { m.files[0].path = std::string("a\xC3"); }},
      {"empty component", [](MhlManifest& m) { m.files[0].path = std::string("Clips//a"); }},
      {"control character in the host name",
       [](MhlManifest& m) { m.creatorInfo.hostName = std::string("\x01"); }},
      {"bad e-mail", [](MhlManifest& m) { m.creatorInfo.authors[0].email = std::string("liz"); }},
      {"file hash without action",
       [](MhlManifest& m) { m.files[0].hashes[0].action = HashAction::None; }},
      {"upper-case hex",
       [](MhlManifest& m) { m.files[1].hashes[0].value = std::string("EF46DB3751D8E999"); }},
      {"no records",
       [](MhlManifest& m) {
         m.files.clear();
         m.directories.clear();
         m.references.clear();
       }},
      {"root hash with a path",
       [](MhlManifest& m) { m.processInfo.rootHash->path = std::string("x"); }},
  };
  for (const Case& c : cases) {
    MhlManifest m = richManifest();
    c.spoil(m);
    std::string problem;
    // A refused build returns "" and sets problem.
    EXPECT_EQ(buildMhl(m, &problem), "") << c.what;
    EXPECT_NE(problem, "") << c.what;
    // checkMhl gives the same reason buildMhl reported, so both apply the same checks.
    EXPECT_EQ(checkMhl(m), problem) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Chains

TEST(MhlChain, ReferenceChainReadAndBuiltBack) {
  const std::string text = readData("reference_chain.xml");
  const ParsedMhlChain parsed = parseMhlChain(text.data(), text.size());
  ASSERT_EQ(parsed.problem, "");
  ASSERT_EQ(parsed.chain.generations.size(), 2u);
  EXPECT_EQ(parsed.chain.generations[1].sequenceNumber, 2u);
  // Generation file names are read as written, and sequence numbers match their positions once the
  // list is ordered.
  EXPECT_EQ(parsed.chain.generations[1].path, "0002_reftree_2026-12-12_145651Z.mhl");
  // The chain's C4 ID of the second generation is the C4 ID of the file's bytes.
  const std::string generation = readData("reference_generation.mhl");
  // A chain entry's C4 is the C4 ID of the generation file's whole bytes.
  EXPECT_EQ(parsed.chain.generations[1].c4,
            hashBytes(HashFormat::C4, generation.data(), generation.size()));
  // Written exactly as the reference tool writes it.
  EXPECT_EQ(buildMhlChain(parsed.chain), text);
}

TEST(MhlChain, OrderedByNumberAndDamageRefused) {
  // Any valid C4 ID works here; that of no bytes is used.
  const std::string c4 = hashBytes(HashFormat::C4, "", 0);
  // The entries are written with number 2 first and a namespace prefix. The parser must order them
  // by number, so a.mhl comes first.
  const std::string unordered = R"(<d:ascmhldirectory xmlns:d="urn:ASC:MHL:DIRECTORY:v2.0">)"
                                R"(<d:hashlist sequencenr="2"><d:path>b.mhl</d:path><d:c4>)" +
                                c4 +
                                R"(</d:c4></d:hashlist><d:hashlist sequencenr="1">)"
                                R"(<d:path>a.mhl</d:path><d:c4>)" +
                                c4 + "</d:c4></d:hashlist></d:ascmhldirectory>";
  const ParsedMhlChain parsed = parseMhlChain(unordered.data(), unordered.size());
  ASSERT_EQ(parsed.problem, "");
  EXPECT_EQ(parsed.chain.generations[0].path, "a.mhl");
  const std::string entry = "<path>a.mhl</path><c4>" + c4 + "</c4>";
  // Refused: broken XML, another root element, no entries, a missing number, number 0, a repeated
  // number, a malformed C4, and a missing path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not XML", "<ascmhldirectory>"},
      {"another root", "<hashlist/>"},
      {"no generations", "<ascmhldirectory/>"},
      {"no number", "<ascmhldirectory><hashlist>" + entry + "</hashlist></ascmhldirectory>"},
      {"number 0",
       R"(<ascmhldirectory><hashlist sequencenr="0">)" + entry + "</hashlist></ascmhldirectory>"},
      {"two of a number", R"(<ascmhldirectory><hashlist sequencenr="1">)" + entry +
                              R"(</hashlist><hashlist sequencenr="1">)" + entry +
                              "</hashlist></ascmhldirectory>"},
      {"bad C4", R"(<ascmhldirectory><hashlist sequencenr="1"><path>a.mhl</path><c4>c4x</c4>)"
                 "</hashlist></ascmhldirectory>"},
      {"no path", R"(<ascmhldirectory><hashlist sequencenr="1"><c4>)" + c4 +
                      "</c4></hashlist></ascmhldirectory>"},
  };
  for (const auto& [what, text] : cases)
    EXPECT_NE(parseMhlChain(text.data(), text.size()).problem, "") << what;
}

// ---------------------------------------------------------------------------------------------
// Generation file names

TEST(MhlNames, GenerationFileNames) {
  // The number is padded to four digits, followed by the folder name and the UTC date and time
  // ending in Z. 12345 needs five digits and is written whole.
  EXPECT_EQ(mhlGenerationFileName(1, "A002R2EC", 1546848148),
            "0001_A002R2EC_2019-01-07_080228Z.mhl");
  EXPECT_EQ(mhlGenerationFileName(12345, "my_card", 1797087315),
            "12345_my_card_2026-12-12_145515Z.mhl");
  struct Case {
    std::string name;
    bool ok;
    uint32_t number;
    std::string folder;
    int64_t seconds;
  };
  // A name without the final Z is still read, as UTC. Refused: an empty folder name, a number with
  // a letter, a wrong extension, a month of 13, a hyphen where the underscore belongs, and the
  // chain file's name.
  const std::vector<Case> cases = {
      {"0001_A002R2EC_2019-01-07_080228Z.mhl", true, 1, "A002R2EC", 1546848148},
      {"0002_TEST01_2019-10-11_155603.mhl", true, 2, "TEST01", 1570809363},
      {"12345_my_card_2026-12-12_145515Z.mhl", true, 12345, "my_card", 1797087315},
      {"0001__2019-01-07_080228Z.mhl", false, 0, "", 0},
      {"A001_x_2019-01-07_080228Z.mhl", false, 0, "", 0},
      {"0001_x_2019-01-07_080228Z.xml", false, 0, "", 0},
      {"0001_x_2019-13-07_080228Z.mhl", false, 0, "", 0},
      {"0001_x_2019-01-07-080228Z.mhl", false, 0, "", 0},
      {"ascmhl_chain.xml", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<MhlGenerationFileName> parsed = parseMhlGenerationFileName(c.name);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->sequenceNumber, c.number) << c.name;
    EXPECT_EQ(parsed->folderName, c.folder) << c.name;
    EXPECT_EQ(parsed->utcSeconds, c.seconds) << c.name;
  }
}

// A folder name too long for the file name (255 bytes at most on the usual file systems) is cut
// short, between letters, and the name still reads back.
TEST(MhlNames, LongFolderNamesCutShortToFitAFileName) {
  // Three folders: 300 ASCII bytes, 150 two-byte letters (300 bytes), and one ASCII byte before
  // them (301 bytes). This puts letter boundaries at both even and odd offsets.
  const std::string e = "\xC3\xA9";  // "é", two bytes
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += e;
  for (const std::string& folder : {std::string(300, 'L'), accents, "x" + accents}) {
    SCOPED_TRACE(folder.size());
    const std::string name = mhlGenerationFileName(7, folder, 1797087315);
    EXPECT_LE(name.size(), 255u);
    const std::optional<MhlGenerationFileName> parsed = parseMhlGenerationFileName(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->sequenceNumber, 7u);
    EXPECT_EQ(parsed->utcSeconds, 1797087315);
    // More than 200 bytes of the folder name must remain, so the cut is not far shorter than the
    // room allows.
    EXPECT_GT(parsed->folderName.size(), 200u);
    // The kept folder name must be a prefix of the original.
    EXPECT_EQ(folder.compare(0, parsed->folderName.size(), parsed->folderName), 0);
    // Not cut inside a letter: what follows the cut starts a letter.
    EXPECT_NE(static_cast<unsigned char>(folder[parsed->folderName.size()]) & 0xC0, 0x80);
  }
}

// ---------------------------------------------------------------------------------------------
// Ignore patterns

TEST(MhlIgnore, PatternsAsGitReadsThem) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool directory;
    bool ignored;
  };
  const std::vector<std::string> defaults = mhlDefaultIgnorePatterns();
  const std::vector<Case> cases = {
      {defaults, ".DS_Store", false, true},
      {defaults, "Clips/.DS_Store", false, true},
      {defaults, "ascmhl", true, true},
      {defaults, "Card/ascmhl/0001_x.mhl", false, true},
      {defaults, "Clips/A001.mov", false, false},
      {{"*.RMD"}, "Clips/A001.RMD", false, true},
      {{"*.RMD"}, "Clips/A001.R3D", false, false},
      {{"/tmp"}, "tmp", true, true},
      {{"/tmp"}, "Clips/tmp", true, false},
      {{"tmp/"}, "Clips/tmp", false, false},
      {{"tmp/"}, "Clips/tmp", true, true},
      {{"tmp/"}, "Clips/tmp/a.txt", false, true},
      {{"doc/frotz/"}, "doc/frotz", true, true},
      {{"doc/frotz/"}, "a/doc/frotz", true, false},
      {{"**/foo"}, "x/y/foo", false, true},
      {{"**/foo/bar"}, "x/foo/bar", false, true},
      {{"abc/**"}, "abc", true, false},
      {{"abc/**"}, "abc/x/y", false, true},
      {{"a/**/b"}, "a/b", false, true},
      {{"a/**/b"}, "a/x/y/b", false, true},
      {{"a?c"}, "abc", false, true},
      {{"a?c"}, "a/c", false, false},
      {{"[A-C]*.mov"}, "B1.mov", false, true},
      {{"[A-C]*.mov"}, "D1.mov", false, false},
      {{"*.log", "!keep.log"}, "keep.log", false, false},
      {{"*.log", "!keep.log"}, "other.log", false, true},
      {{"logs/", "!logs/keep.log"}, "logs/keep.log", false, true},  // a parent is ignored
      {{"\\!important!.txt"}, "!important!.txt", false, true},
      {{"# comment"}, "# comment", false, false},
      {{"name  "}, "name", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMhlIgnored(c.patterns, c.path, c.directory), c.ignored)
        << c.patterns.front() << " on " << c.path;
  }
  // The first list keeps its order; the second's patterns not already present follow in their own
  // order, so no pattern appears twice.
  EXPECT_EQ(mergeMhlIgnorePatterns({"a", "b"}, {"b", "c", "a", "d"}),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace tamzel
