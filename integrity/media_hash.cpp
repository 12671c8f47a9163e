// The manifest hash formats through their libraries: xxHash for xxh64, xxh3 and xxh128,
// OpenSSL's EVP digests for md5, sha1 and the SHA-512 under c4.

#include "integrity/media_hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "platform/xxhash.h"

namespace tamzel {

namespace {

// Digit value i is written as kBase58[i]; base58Value maps a character back to that index.
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::size_t kC4Digits = 88;  // 58^88 > 2^512 > 58^87

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strchr also finds the terminating NUL when c is '\0', so that case is ruled out before the
// offset is taken as a digit.
int base58Value(char c) {
  const char* at = std::strchr(kBase58, c);
  return c != '\0' && at != nullptr ? static_cast<int>(at - kBase58) : -1;
}

const EVP_MD* evpDigest(HashFormat format) {
  switch (format) {
    case HashFormat::Md5:
      return EVP_md5();
    case HashFormat::Sha1:
      return EVP_sha1();
    case HashFormat::C4:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The C4 ID of a 64-byte digest: the digest as a big-endian number in base 58.
std::string c4Text(const uint8_t* digest) {
  std::array<uint8_t, 64> number;
  std::memcpy(number.data(), digest, number.size());
  std::string text(2 + kC4Digits, '1');
  text[0] = 'c';
  text[1] = '4';
  for (std::size_t place = 0; place < kC4Digits; ++place) {
    unsigned remainder = 0;
    for (uint8_t& byte : number) {
      // The remainder is below 58, so value stays below 58*256 and value/58 fits a byte again.
      const unsigned value = (remainder << 8) | byte;
      byte = static_cast<uint8_t>(value / 58);
      remainder = value % 58;
    }
    text[text.size() - 1 - place] = kBase58[remainder];
  }
  return text;
}

// Builds number = number*58 + digit for each character. The multiply runs from byte 63 (least
// significant) upwards, and the final carry is whatever would spill past byte 0.
std::optional<std::vector<uint8_t>> c4Digest(std::string_view text) {
  // Only lower-case "c4" and exactly 90 characters are accepted; base58 digits are case-sensitive.
  if (text.size() != 2 + kC4Digits || text[0] != 'c' || text[1] != '4') return std::nullopt;
  std::vector<uint8_t> number(64, 0);
  for (std::size_t i = 2; i < text.size(); ++i) {
    const int digit = base58Value(text[i]);
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (std::size_t b = number.size(); b-- > 0;) {
      const unsigned value = number[b] * 58u + carry;
      number[b] = static_cast<uint8_t>(value & 0xFF);
      carry = value >> 8;
    }
    if (carry != 0) return std::nullopt;  // more than 512 bits
  }
  return number;
}

}  // namespace

std::string_view hashFormatName(HashFormat format) {
  switch (format) {
    case HashFormat::C4:
      return "c4";
    case HashFormat::Md5:
      return "md5";
    case HashFormat::Sha1:
      return "sha1";
    case HashFormat::Xxh128:
      return "xxh128";
    case HashFormat::Xxh3:
      return "xxh3";
    case HashFormat::Xxh64:
      return "xxh64";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Exact, case-sensitive comparison against each name of kHashFormats in turn.
std::optional<HashFormat> hashFormatFromName(std::string_view name) {
  for (HashFormat format : kHashFormats) {
    if (hashFormatName(format) == name) return format;
  }
  return std::nullopt;
}

std::size_t hashDigestSize(HashFormat format) {
  switch (format) {
    case HashFormat::C4:
      return 64;
    case HashFormat::Md5:
      return 16;
    case HashFormat::Sha1:
      return 20;
    case HashFormat::Xxh128:
      return 16;
    case HashFormat::Xxh3:
    case HashFormat::Xxh64:
      return 8;
  }
  return 0;
}

std::size_t hashTextLength(HashFormat format) {
  // C4 text is 2 + 88 = 90 characters; every other format is two hex digits per byte, e.g. sha1 20
  // → 40.
  return format == HashFormat::C4 ? 2 + kC4Digits : 2 * hashDigestSize(format);
}

std::string formatHashText(HashFormat format, const uint8_t* digest) {
  if (format == HashFormat::C4) return c4Text(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t size = hashDigestSize(format);
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so the text reads the bytes in order in lower case.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return text;
}

std::optional<std::vector<uint8_t>> parseHashText(HashFormat format, std::string_view text) {
  if (format == HashFormat::C4) return c4Digest(text);
  const std::size_t size = hashDigestSize(format);
  if (text.size() != 2 * size) return std::nullopt;
  std::vector<uint8_t> digest(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Both cases were accepted above, so "AB" and "ab" give the same byte 0xAB.
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

// Round trip through bytes: upper-case hex comes back lower-case. A C4 ID that parses comes back
// unchanged, since only numbers below 2^512 pass and c4Text writes all 88 digits.
std::optional<std::string> normalizeHashText(HashFormat format, std::string_view text) {
  std::optional<std::vector<uint8_t>> digest = parseHashText(format, text);
  if (!digest) return std::nullopt;
  return formatHashText(format, digest->data());
}

// ---------------------------------------------------------------------------------------------

struct MediaHasher::State {
  // Exactly one of the three pointers is set, chosen by the format in the constructor. xxh3 and
  // xxh128 share the XXH3 state; their reset call picks the width.
  XXH64_state_t* xxh64 = nullptr;
  XXH3_state_t* xxh3 = nullptr;  // xxh3 and xxh128
  EVP_MD_CTX* evp = nullptr;

  ~State() {
    if (xxh64 != nullptr) XXH64_freeState(xxh64);
    if (xxh3 != nullptr) XXH3_freeState(xxh3);
    if (evp != nullptr) EVP_MD_CTX_free(evp);
  }
};

MediaHasher::MediaHasher(HashFormat format) : format_(format), state_(std::make_unique<State>()) {
  switch (format) {
    case HashFormat::Xxh64:
      state_->xxh64 = XXH64_createState();
      break;
    case HashFormat::Xxh3:
    case HashFormat::Xxh128:
      state_->xxh3 = XXH3_createState();
      break;
    default:
      // Md5, Sha1 and C4 all land here and share an EVP context; reset() picks the digest through
      // evpDigest.
      state_->evp = EVP_MD_CTX_new();
      break;
  }
  // The create call for the format returned null, so allocation is reported as bad_alloc. reset()
  // then runs on the state that was created.
  if (state_->xxh64 == nullptr && state_->xxh3 == nullptr && state_->evp == nullptr)
    throw std::bad_alloc();
  reset();
}

MediaHasher::~MediaHasher() = default;
MediaHasher::MediaHasher(MediaHasher&& other) noexcept = default;
MediaHasher& MediaHasher::operator=(MediaHasher&& other) noexcept = default;

void MediaHasher::reset() {
  bool ok = true;
  switch (format_) {
    case HashFormat::Xxh64:
      // xxh64 is seeded with 0.
      ok = XXH64_reset(state_->xxh64, 0) == XXH_OK;
      break;
    case HashFormat::Xxh3:
      ok = XXH3_64bits_reset(state_->xxh3) == XXH_OK;
      break;
    case HashFormat::Xxh128:
      ok = XXH3_128bits_reset(state_->xxh3) == XXH_OK;
      break;
    default:
      ok = EVP_DigestInit_ex(state_->evp, evpDigest(format_), nullptr) == 1;
      break;
  }
  if (!ok) throw std::runtime_error("hash state could not be set up");
}

void MediaHasher::update(const void* data, std::size_t size) {
  // An empty piece returns here, so a zero-size call never reaches the library with its data
  // pointer.
  if (size == 0) return;
  switch (format_) {
    case HashFormat::Xxh64:
      XXH64_update(state_->xxh64, data, size);
      break;
    case HashFormat::Xxh3:
      XXH3_64bits_update(state_->xxh3, data, size);
      break;
    case HashFormat::Xxh128:
      XXH3_128bits_update(state_->xxh3, data, size);
      break;
    default:
      EVP_DigestUpdate(state_->evp, data, size);
      break;
  }
}

std::vector<uint8_t> MediaHasher::finalDigest() {
  std::vector<uint8_t> digest(hashDigestSize(format_));
  switch (format_) {
    case HashFormat::Xxh64: {
      XXH64_canonical_t canonical;
      // The canonical form is the big-endian byte order of the 64-bit result, which formatHashText
      // then writes as hex.
      XXH64_canonicalFromHash(&canonical, XXH64_digest(state_->xxh64));
      std::memcpy(digest.data(), canonical.digest, digest.size());
      break;
    }
    case HashFormat::Xxh3: {
      XXH64_canonical_t canonical;
      XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(state_->xxh3));
      std::memcpy(digest.data(), canonical.digest, digest.size());
      break;
    }
    case HashFormat::Xxh128: {
      XXH128_canonical_t canonical;
      XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh3));
      std::memcpy(digest.data(), canonical.digest, digest.size());
      break;
    }
    default: {
      // The digest vector was already sized by hashDigestSize, which matches each EVP digest's
      // length, so the reported length is not needed.
      unsigned int length = 0;
      EVP_DigestFinal_ex(state_->evp, digest.data(), &length);
      break;
    }
  }
  // Starting over here lets one hasher be reused for the next file without an explicit reset().
  reset();
  return digest;
}

std::string MediaHasher::final() {
  const std::vector<uint8_t> digest = finalDigest();
  return formatHashText(format_, digest.data());
}

MediaHashSet::MediaHashSet(const std::vector<HashFormat>& formats) {
  hashers_.reserve(formats.size());
  // One hasher per entry in the given order; a repeated format gets a second hasher and a second
  // text.
  for (HashFormat format : formats) hashers_.emplace_back(format);
}

void MediaHashSet::update(const void* data, std::size_t size) {
  for (MediaHasher& hasher : hashers_) hasher.update(data, size);
}

std::vector<std::string> MediaHashSet::final() {
  std::vector<std::string> texts;
  texts.reserve(hashers_.size());
  // Each hasher's final() resets it, which is how the whole set starts over.
  for (MediaHasher& hasher : hashers_) texts.push_back(hasher.final());
  return texts;
}

// Equivalent to a fresh MediaHasher given the bytes in one update; zero size yields the digest of
// no input.
std::string hashBytes(HashFormat format, const void* data, std::size_t size) {
  MediaHasher hasher(format);
  hasher.update(data, size);
  return hasher.final();
}

}  // namespace tamzel
