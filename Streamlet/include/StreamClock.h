// The process clock of the stream pipeline: milliseconds since the first use
// in this process, as a 32-bit count (differences are taken unsigned).
#pragma once

#include <chrono>
#include <cstdint>

namespace streamlet {

inline uint32_t ProcessClockMs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace streamlet
