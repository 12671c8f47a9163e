// Which implementation of the tile encoder runs. The reference path is the straightforward code
// every fast path is proven byte-identical to; the fast paths analyse all three predictors in
// one pass and recompute only the chosen one's differences while coding. One is chosen once,
// before main(), from what the processor has.
#pragma once

#include <cstdint>

namespace tamzel {

enum class EncoderPath : uint8_t { Reference, Scalar, Avx2, Avx512 };

// True when this processor (and build) can run `path`; Reference and Scalar always can.
bool encoderPathSupported(EncoderPath path);

// The path encodeTile takes now.
EncoderPath encoderPath();

const char* encoderPathName(EncoderPath path);

// Tests and benchmarks only: makes encodeTile take `path`. Returns false (and changes nothing)
// when the path is not supported here. Set it while no encoding runs.
bool setEncoderPathForTesting(EncoderPath path);

// The path chosen at start-up: AVX-512 where the processor has it (measured faster than AVX2
// on processors with both), else AVX2, else the scalar one.
EncoderPath defaultEncoderPath();

}  // namespace tamzel
