// Feeds arbitrary bytes to the lossless JPEG decoder: it must refuse or decode, never read
// outside the input or allocate beyond its sample limit. Decoding two streams side by side
// must give exactly what decoding each alone gives, into image buffers reused from input to
// input (whose old samples must never show through), for the stream paired with itself and
// with a cut-off copy of itself. Reading a stream for the comparison of its bits must read the
// same with either way of removing the stuffing, and the comparison must never accept samples
// the stream does not decode to: not when it does not decode, not one sample off.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dng/dng.h"
#include "dng/stream_check.h"

namespace {

const std::size_t kLimit = std::size_t{1} << 22;

void expectSame(tamzel::DecodeStatus got, const tamzel::LosslessImage& image,
                tamzel::DecodeStatus want, const tamzel::LosslessImage& alone, const char* what) {
  if (got != want) {
    std::fprintf(stderr, "%s: status %d instead of %d\n", what, static_cast<int>(got),
                 static_cast<int>(want));
    std::abort();
  }
  if (want == tamzel::DecodeStatus::Ok &&
      (image.samples != alone.samples || image.width != alone.width ||
       image.height != alone.height || image.components != alone.components ||
       image.precision != alone.precision || image.predictor != alone.predictor)) {
    std::fprintf(stderr, "%s: other samples than a decode alone\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  tamzel::LosslessImage image;
  const tamzel::DecodeStatus status = tamzel::decodeLosslessJpeg(data, size, image, kLimit);
  if (status == tamzel::DecodeStatus::Ok) {
    const std::size_t expected =
        std::size_t{image.width} * image.height * std::size_t{image.components};
    if (image.samples.size() != expected || expected > kLimit) std::abort();
  }

  static tamzel::LosslessImage reusedA, reusedB;
  tamzel::DecodeStatus a = tamzel::DecodeStatus::Ok, b = tamzel::DecodeStatus::Ok;
  tamzel::decodeLosslessJpegPair(data, size, data, size, reusedA, reusedB, a, b, kLimit);
  expectSame(a, reusedA, status, image, "first of a pair with itself");
  expectSame(b, reusedB, status, image, "second of a pair with itself");

  const std::size_t cut = size - size / 3;
  tamzel::LosslessImage cutImage;
  const tamzel::DecodeStatus cutStatus = tamzel::decodeLosslessJpeg(data, cut, cutImage, kLimit);
  tamzel::decodeLosslessJpegPair(data, cut, data, size, reusedA, reusedB, a, b, kLimit);
  expectSame(a, reusedA, cutStatus, cutImage, "cut-off copy paired with the stream");
  expectSame(b, reusedB, status, image, "stream paired with a cut-off copy");
  // The comparison of bits, against the decoded samples (16-bit little-endian rows) or zeros.
  std::vector<uint8_t> cleanA, cleanB;
  tamzel::ScanCodes codes, vectorCodes;
  const bool vector = tamzel::streamCheckPathSupported(tamzel::StreamCheckPath::Avx512);
  // Padding for tiles up to 128 samples wide.
  const std::size_t pad = tamzel::scanCheckPadding(128);
  const bool read = tamzel::readScanCodes(data, size, cleanA, pad, codes, false);
  if (read != tamzel::readScanCodes(data, size, cleanB, pad, vectorCodes, vector)) std::abort();
  if (!read) return 0;
  if (codes.length != vectorCodes.length ||
      std::memcmp(codes.bytes, vectorCodes.bytes, codes.length) != 0) {
    std::abort();
  }
  const uint64_t samples = uint64_t{codes.width} * 2 * codes.height;
  if (codes.width > 64 || samples > kLimit) return 0;  // within the padding
  std::vector<uint8_t> rows(samples * 2, 0);
  const bool decoded = status == tamzel::DecodeStatus::Ok && image.components == 2 &&
                       image.samples.size() == samples;
  if (decoded) std::memcpy(rows.data(), image.samples.data(), rows.size());
  tamzel::TileSource source;
  source.first = rows.data();
  source.stride = uint64_t{codes.width} * 4;
  source.rows = codes.height;
  source.bits = 16;
  source.littleEndian = true;
  std::vector<uint32_t> buffers;
  for (tamzel::StreamCheckPath path :
       {tamzel::StreamCheckPath::Scalar, tamzel::StreamCheckPath::Avx2,
        tamzel::StreamCheckPath::Avx512}) {
    if (!tamzel::streamCheckPathSupported(path)) continue;
    const bool holds = tamzel::streamHoldsSamples(path, codes, source, buffers);
    if (holds && !decoded) {
      std::fprintf(stderr, "%s accepted a stream that does not decode\n",
                   tamzel::streamCheckPathName(path));
      std::abort();
    }
    if (decoded && samples > 0) {
      std::vector<uint8_t> off(rows);
      off[(size % samples) * 2] ^= 1;  // one sample one off
      tamzel::TileSource other = source;
      other.first = off.data();
      if (tamzel::streamHoldsSamples(path, codes, other, buffers)) {
        std::fprintf(stderr, "%s accepted a sample the stream does not hold\n",
                     tamzel::streamCheckPathName(path));
        std::abort();
      }
    }
  }
  return 0;
}
