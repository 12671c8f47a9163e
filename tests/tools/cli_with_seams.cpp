// tamzel-cli with test seams, for end-to-end tests only: the very same command-line program,
// started through this entry point, which can damage the encoder's output before the job
// proves it (TAMZEL_TEST_CORRUPT_ENCODER_OUTPUT=1), so the self-check's refusal can be seen
// from outside the process, or make every recompressed frame take longer
// (TAMZEL_TEST_FRAME_DELAY_MS=N: N milliseconds more), so that a job can be stopped part way at
// a moment a test chooses. The shipped tamzel-cli has no such switch.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dng/dng.h"

int tamzelCliMain(int argc, char** argv);

namespace {

void flipAByteInTheMiddle(uint8_t* output, std::size_t length) {
  if (length != 0) output[length / 2] ^= 0x10;
}

long FrameDelayMs = 0;

void waitAFrameDelay(uint8_t*, std::size_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(FrameDelayMs));
}

}  // namespace

int main(int argc, char** argv) {
  const char* corrupt = std::getenv("TAMZEL_TEST_CORRUPT_ENCODER_OUTPUT");
  if (corrupt != nullptr && std::strcmp(corrupt, "1") == 0) {
    tamzel::setRecompressOutputHookForTesting(flipAByteInTheMiddle);
  }
  const char* delay = std::getenv("TAMZEL_TEST_FRAME_DELAY_MS");
  if (delay != nullptr && std::atol(delay) > 0) {
    FrameDelayMs = std::atol(delay);
    tamzel::setRecompressOutputHookForTesting(waitAFrameDelay);
  }
  return tamzelCliMain(argc, argv);
}
