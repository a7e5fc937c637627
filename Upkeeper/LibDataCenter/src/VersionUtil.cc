/*
 * Parses dotted version texts. Split cuts at dots, PartValue and LeadingNumber read the leading
 * digits of a part, and the public functions build codes, three-part forms, orderings and format
 * checks from those parts.
 */
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace VELK::sDataCenter {

namespace {

// With keepEmpty, 1..2 gives 1, empty, 2, and an empty text gives one empty part. Without
// keepEmpty, both drop their empty parts, so an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, bool keepEmpty) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (keepEmpty || !part.empty()) parts.push_back(part);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// Reads leading digits only, so 12a gives 12 and an empty part gives 0. The value is clamped at
// 0xffffffff, so larger parts all compare equal.
uint64_t PartValue(const std::string& part) {
  uint64_t v = 0;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffull) return 0xffffffffull;
  }
  return v;
}

}  // namespace

int32_t LeadingNumber(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // A value outside int32 is cut to its low 32 bits rather than clamped.
  if (v > INT32_MAX || v < INT32_MIN) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int32_t>(v);
}

uint32_t VersionCode(const std::string& version) {
  std::vector<std::string> parts = Split(version, true);
  while (parts.size() < 3) parts.emplace_back("0");
  return static_cast<uint32_t>(LeadingNumber(parts[1])) * 10u + static_cast<uint32_t>(LeadingNumber(parts[2]));
}

std::string ThreePartVersion(const std::string& version) {
  const std::vector<std::string> parts = Split(version, false);
  // Empty parts are skipped before the count, so 1..2.3.4 becomes 1.2.3. A text with three or
  // fewer non-empty parts is returned unchanged, empty parts included.
  if (parts.size() <= 3) return version;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

int CompareVersions(const std::string& a, const std::string& b) {
  const auto pa = Split(a, true);
  const auto pb = Split(b, true);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t va = i < pa.size() ? PartValue(pa[i]) : 0;
    const uint64_t vb = i < pb.size() ? PartValue(pb[i]) : 0;
    // Missing parts count as 0, so 1.2 and 1.2.0 compare equal.
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

bool IsDottedVersion(const std::string& version) {
  const auto parts = Split(version, true);
  if (parts.empty() || parts.size() > 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 9) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace VELK::sDataCenter
