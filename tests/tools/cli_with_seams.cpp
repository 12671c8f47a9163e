// tamzel-cli with test seams, for end-to-end tests only: the very same command-line program,
// started through this entry point, which can damage the encoder's output before the job
// proves it (TAMZEL_TEST_CORRUPT_ENCODER_OUTPUT=1), so the self-check's refusal can be seen
// from outside the process. The shipped tamzel-cli has no such switch.
#include <cstdlib>
#include <cstring>

#include "dng/dng.h"

int tamzelCliMain(int argc, char** argv);

namespace {

void flipAByteInTheMiddle(uint8_t* output, std::size_t length) {
  if (length != 0) output[length / 2] ^= 0x10;
}

}  // namespace

int main(int argc, char** argv) {
  const char* corrupt = std::getenv("TAMZEL_TEST_CORRUPT_ENCODER_OUTPUT");
  if (corrupt != nullptr && std::strcmp(corrupt, "1") == 0) {
    tamzel::setRecompressOutputHookForTesting(flipAByteInTheMiddle);
  }
  return tamzelCliMain(argc, argv);
}
