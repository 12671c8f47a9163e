// Feeds arbitrary bytes to the lossless JPEG decoder: it must refuse or decode, never read
// outside the input or allocate beyond its sample limit. Decoding two streams side by side
// must give exactly what decoding each alone gives, into image buffers reused from input to
// input (whose old samples must never show through), for the stream paired with itself and
// with a cut-off copy of itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dng/dng.h"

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
  return 0;
}
