// Reads what the HID layer needs from a report descriptor: the top-level
// collections and the size of every output report.
#pragma once

#include <map>
#include <vector>

namespace wirehub {

struct TopCollection {
  unsigned short usage_page = 0;
  unsigned short usage = 0;
};

struct ReportLayout {
  std::vector<TopCollection> collections;
  // report id (0 when the device uses no ids) -> bytes of data, without the id
  std::map<int, int> output_bytes;
  std::map<int, int> input_bytes;
  bool numbered = false;
};

// The kernel's limit of one report (HID_MAX_BUFFER_SIZE): at most this many
// bytes including the report id; the kernel refuses devices with longer
// reports, and so does the parser.
constexpr int kMaxReportBytes = 16384;

// False (and an empty layout) for a malformed descriptor or one that
// describes a report longer than kMaxReportBytes.
bool ParseReportDescriptor(const std::vector<unsigned char>& desc, ReportLayout* out);

// Length to write for a report starting with report id `id`, report id byte
// included (the length Windows reports as the output report length); 0 when
// the descriptor names no output report.
int OutputReportLength(const ReportLayout& layout, int id);

}  // namespace wirehub
