// A device's HID report descriptor (sysfs report_descriptor) as the HID
// layer reads it when it enumerates and opens a device.
#include <cstdint>
#include <vector>

#include "Wirehub/src/report_descriptor.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> desc(data, data + size);
  wirehub::ReportLayout layout;
  if (!wirehub::ParseReportDescriptor(desc, &layout)) return 0;
  // every report fits the kernel's limit, id byte included
  for (const auto& [id, bytes] : layout.output_bytes) {
    FUZZ_EXPECT(bytes >= 0 && bytes < wirehub::kMaxReportBytes);
    const int length = wirehub::OutputReportLength(layout, id);
    FUZZ_EXPECT(length == bytes + 1);
  }
  for (const auto& [id, bytes] : layout.input_bytes) FUZZ_EXPECT(bytes >= 0 && bytes < wirehub::kMaxReportBytes);
  for (int id = 0; id < 256; ++id) {
    const int length = wirehub::OutputReportLength(layout, id);
    FUZZ_EXPECT(length >= 0 && length <= wirehub::kMaxReportBytes);
  }
  return 0;
}
