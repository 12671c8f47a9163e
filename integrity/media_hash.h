// The hash formats of ASC MHL manifests: xxh64, xxh3 (64-bit), xxh128, md5, sha1 and c4, computed
// as the bytes stream by and given in the text form manifests record them: lower-case hex of the
// big-endian digest for xxh*, md5 and sha1; the C4 ID (SMPTE ST 2114: the SHA-512 digest as a
// base58 number, padded with "1" to 88 digits, after "c4") for c4. Pure functions over bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel {

// In the order the manifest schema lists the formats inside an entry.
enum class HashFormat : uint8_t { C4, Md5, Sha1, Xxh128, Xxh3, Xxh64 };

constexpr std::array<HashFormat, 6> kHashFormats = {HashFormat::C4,   HashFormat::Md5,
                                                    HashFormat::Sha1, HashFormat::Xxh128,
                                                    HashFormat::Xxh3, HashFormat::Xxh64};

// The element name of a format in a manifest ("xxh64", "c4", ...).
std::string_view hashFormatName(HashFormat format);
// The format of an element name; nullopt for any other name.
std::optional<HashFormat> hashFormatFromName(std::string_view name);
// Length of a digest in bytes (8, 8, 16, 16, 20, 64) and of its text (16, 16, 32, 32, 40, 90).
std::size_t hashDigestSize(HashFormat format);
std::size_t hashTextLength(HashFormat format);

// The text of a digest of hashDigestSize(format) bytes.
std::string formatHashText(HashFormat format, const uint8_t* digest);
// The digest bytes of a hash text; nullopt when the text is not a hash of the format (wrong
// length, a character outside the format's alphabet, a C4 ID without "c4" or too large).
// Hex digits are read in either case.
std::optional<std::vector<uint8_t>> parseHashText(HashFormat format, std::string_view text);
// The canonical text of a hash text (hex in lower case); nullopt when it is not one.
std::optional<std::string> normalizeHashText(HashFormat format, std::string_view text);

// A streaming hasher: update() with the bytes in any pieces, then final() gives the text. After
// final() the hasher starts over (as after reset()).
class MediaHasher {
 public:
  explicit MediaHasher(HashFormat format);
  ~MediaHasher();
  MediaHasher(MediaHasher&& other) noexcept;
  MediaHasher& operator=(MediaHasher&& other) noexcept;
  MediaHasher(const MediaHasher&) = delete;
  MediaHasher& operator=(const MediaHasher&) = delete;

  HashFormat format() const { return format_; }
  void reset();
  void update(const void* data, std::size_t size);
  // The digest bytes (hashDigestSize(format) of them).
  std::vector<uint8_t> finalDigest();
  std::string final();

 private:
  struct State;
  HashFormat format_;
  std::unique_ptr<State> state_;
};

// One pass feeding several formats (each at most once), as a file's bytes go by once.
class MediaHashSet {
 public:
  explicit MediaHashSet(const std::vector<HashFormat>& formats);
  void update(const void* data, std::size_t size);
  // The texts in the order the formats were given; the set starts over.
  std::vector<std::string> final();
  const std::vector<MediaHasher>& hashers() const { return hashers_; }

 private:
  std::vector<MediaHasher> hashers_;
};

// The hash text of `size` bytes in one call.
std::string hashBytes(HashFormat format, const void* data, std::size_t size);

}  // namespace tamzel
