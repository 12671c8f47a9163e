// A page-aligned output buffer like the program's pool buffers, touched once so page faults
// stay out of the timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace tamzel::bench {

struct OutputBuffer {
  explicit OutputBuffer(std::size_t n)
      : data(static_cast<uint8_t*>(tamzel::platform::allocPageAligned(n))), size(n) {
    if (data) std::memset(data, 0, size);
  }
  ~OutputBuffer() { tamzel::platform::freePageAligned(data); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  uint8_t* data;
  std::size_t size;
};

}  // namespace tamzel::bench
