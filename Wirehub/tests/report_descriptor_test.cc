// Report lengths read from report descriptors, including hostile ones.
#include "Wirehub/src/report_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace wirehub {
namespace {

using Bytes = std::vector<unsigned char>;

// A vendor collection with one output report of `count` items of `size`
// bits (4-byte values) under report id 3.
Bytes OutputReport(uint32_t size, uint32_t count, int items = 1) {
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03};
  for (int i = 0; i < items; ++i) {
    // Size and count follow their item prefix as four little-endian bytes, so any 32-bit value up
    // to 0xFFFFFFFF reaches the parser.
    const unsigned char s[] = {0x77, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                               static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    const unsigned char c[] = {0x97, static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                               static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
    d.insert(d.end(), s, s + 5);
    d.insert(d.end(), c, c + 5);
    d.insert(d.end(), {0x91, 0x02});
  }
  d.push_back(0xC0);
  return d;
}

// OutputReport(8, 38) is 38 bytes plus the id byte, giving 39. kMaxReportBytes - 1 data bytes plus
// the id fill the limit exactly, and one more is refused. Two items of 0x3000 bytes are refused
// only by their 0x6000 total. Forty maximal items overflow even a 64-bit sum, which must still be
// refused.
TEST(ReportDescriptor, OutputLengthsUpToTheKernelLimit) {
  const struct {
    const char* what;
    Bytes descriptor;
    bool accepted;
    int length;  // OutputReportLength(3), id byte included
  } cases[] = {
      {"38 bytes", OutputReport(8, 38), true, 39},
      {"the kernel's largest report", OutputReport(8, kMaxReportBytes - 1), true, kMaxReportBytes},
      {"one byte more", OutputReport(8, kMaxReportBytes), false, 0},
      {"size and count at their maximum", OutputReport(0xFFFFFFFF, 0xFFFFFFFF), false, 0},
      {"97 MB", OutputReport(8, 97u << 20), false, 0},
      {"items that only together exceed it", OutputReport(8, 0x3000, 2), false, 0},
      {"many items whose sum would wrap", OutputReport(0xFFFFFFFF, 0xFFFFFFFF, 40), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportLayout layout;
    EXPECT_EQ(ParseReportDescriptor(c.descriptor, &layout), c.accepted);
    EXPECT_EQ(OutputReportLength(layout, 3), c.length);
    // A refused descriptor leaves no collections and a length of 0, so nothing from a partial
    // parse remains in the layout.
    if (!c.accepted) {
      EXPECT_TRUE(layout.collections.empty());
    }
  }
}

}  // namespace
}  // namespace wirehub
