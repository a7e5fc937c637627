// Version texts of the updater: codes, three-part forms and ordering.
#pragma once

#include <cstdint>
#include <string>

namespace VELK::sDataCenter {

// value(part 2) * 10 + value(part 3), parts split at every "." (empty parts
// kept, missing ones "0"); value is the leading decimal number of a part.
uint32_t VersionCode(const std::string& version);
// The first three non-empty parts joined with "."; shorter texts unchanged.
std::string ThreePartVersion(const std::string& version);
// Part-by-part numeric comparison (missing parts count as 0): <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);
// A dotted number: 1 to 4 parts of 1 to 9 digits each ("1.1.3", "1.1.2.729").
bool IsDottedVersion(const std::string& version);
// The leading decimal number of a text (blanks and a sign allowed), as the
// C library's atoi reads it; 0 without digits.
int32_t LeadingNumber(const std::string& text);

}  // namespace VELK::sDataCenter
