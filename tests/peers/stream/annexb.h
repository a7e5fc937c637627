// Annex-B elementary streams (H.264, HEVC) cut into access units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace streampeer {

enum class Codec { kH264, kHevc };

struct AccessUnit {
  std::string bytes;  // start codes included
  bool key = false;   // IDR / IRAP picture (parameter sets precede it)
};

// Splits a whole stream; a new unit begins at the first parameter set, SEI
// or delimiter after a picture, or at the first slice of a new picture.
std::vector<AccessUnit> SplitAccessUnits(const std::string& stream, Codec codec);

bool ReadFile(const std::string& path, std::string& out);

}  // namespace streampeer
