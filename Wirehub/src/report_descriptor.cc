/*
 * Walks a HID report descriptor item by item, keeping the global state (usage page, report size,
 * report count, report id) with a push/pop stack, and keeping local usages only until the next
 * main item. Each input or output item adds size × count bits to the running total for its report
 * id, and each top-level collection is recorded with its first usage. ParseReportDescriptor clears
 * the layout before and after a failed walk, and OutputReportLength turns the per-id byte counts
 * into a write length that includes the id byte.
 */
#include "Wirehub/src/report_descriptor.h"

#include <algorithm>
#include <cstdint>

namespace wirehub {

namespace {

// Data bits of one report, the id byte excluded.
constexpr uint64_t kMaxReportBits = static_cast<uint64_t>(kMaxReportBytes - 1) * 8;

// Returns false on a truncated item or on a report whose bits pass kMaxReportBits; `out` may then
// already hold collections, which the caller wipes.
bool Parse(const std::vector<unsigned char>& d, ReportLayout* out) {
  struct Globals {
    unsigned usage_page = 0;
    unsigned report_size = 0;
    unsigned report_count = 0;
    int report_id = 0;
  } g;
  std::vector<Globals> stack;
  std::vector<unsigned> usages;
  int depth = 0;
  std::map<int, uint64_t> in_bits, out_bits;
  size_t i = 0;
  while (i < d.size()) {
    unsigned char prefix = d[i];
    // A long item has its data size in byte i+1 and its tag in byte i+2, so it spans 3 + size
    // bytes; a prefix with fewer than two bytes after it counts as truncated.
    if (prefix == 0xFE) {  // long item: skip
      if (i + 2 >= d.size()) return false;
      i += 3 + d[i + 1];
      continue;
    }
    // Short item prefix: the low two bits give the size 0, 1, 2 or 4 (code 3 means 4). For
    // example, 0x75 gives size 1, type 1 (global) and tag 7 (report size).
    unsigned size = prefix & 0x03;
    if (size == 3) size = 4;
    unsigned type = (prefix >> 2) & 0x03;
    unsigned tag = (prefix >> 4) & 0x0F;
    if (i + 1 + size > d.size()) return false;
    unsigned long value = 0;
    for (unsigned k = 0; k < size; ++k) value |= static_cast<unsigned long>(d[i + 1 + k]) << (8 * k);
    i += 1 + size;
    if (type == 0) {  // main
      switch (tag) {
        case 0x8:    // input
        case 0x9: {  // output
          // Both factors are below 2^32, so the product fits; every total
          // stays at or below the limit, so the sum cannot overflow either.
          uint64_t& total = (tag == 0x8 ? in_bits : out_bits)[g.report_id];
          total += static_cast<uint64_t>(g.report_size) * g.report_count;
          if (total > kMaxReportBits) return false;  // the kernel refuses such a device
          break;
        }
        case 0xA:  // collection
          if (depth == 0) {
            TopCollection c;
            c.usage_page = static_cast<unsigned short>(g.usage_page);
            // The collection takes the first usage declared before it. A 4-byte usage such as
            // 0x000C0001 replaces the page with its high half (0x000C) and keeps 0x0001 as the
            // usage.
            unsigned u = usages.empty() ? 0 : usages.front();
            if (u > 0xFFFF) {  // extended usage carries its page
              c.usage_page = static_cast<unsigned short>(u >> 16);
              u &= 0xFFFF;
            }
            c.usage = static_cast<unsigned short>(u);
            out->collections.push_back(c);
          }
          ++depth;
          break;
        case 0xC:  // end collection
          if (depth > 0) --depth;
          break;
        default:
          break;
      }
      // Local items apply only to the next main item, so usages are dropped after every main item
      // of any kind.
      usages.clear();
    } else if (type == 1) {  // global
      switch (tag) {
        case 0x0: g.usage_page = static_cast<unsigned>(value); break;
        case 0x7: g.report_size = static_cast<unsigned>(value); break;
        case 0x8:
          g.report_id = static_cast<int>(value);
          // Any report id item marks the layout as numbered, even one with value 0.
          out->numbered = true;
          break;
        case 0x9: g.report_count = static_cast<unsigned>(value); break;
        // Push saves all four globals; a pop with an empty stack is ignored and keeps the current
        // globals.
        case 0xA: stack.push_back(g); break;
        case 0xB:
          if (!stack.empty()) {
            g = stack.back();
            stack.pop_back();
          }
          break;
        default: break;
      }
    } else if (type == 2) {  // local
      if (tag == 0x0) usages.push_back(static_cast<unsigned>(value));
    }
  }
  // Bits are rounded up to whole bytes, so report size 1 with count 12 gives 12 bits, which is 2
  // bytes.
  for (auto& [id, bits] : out_bits) out->output_bytes[id] = static_cast<int>((bits + 7) / 8);
  for (auto& [id, bits] : in_bits) out->input_bytes[id] = static_cast<int>((bits + 7) / 8);
  return true;
}

}  // namespace

bool ParseReportDescriptor(const std::vector<unsigned char>& d, ReportLayout* out) {
  *out = ReportLayout();
  if (Parse(d, out)) return true;
  *out = ReportLayout();
  return false;
}

// For a known id this returns its bytes plus the id byte, so 63 becomes 64. For an unknown id it
// returns the longest output report plus one, or 0 when there are no output reports.
int OutputReportLength(const ReportLayout& layout, int id) {
  auto it = layout.output_bytes.find(id);
  if (it != layout.output_bytes.end()) return it->second + 1;
  int longest = 0;
  for (auto& [rid, bytes] : layout.output_bytes) longest = std::max(longest, bytes);
  return longest ? longest + 1 : 0;
}

}  // namespace wirehub
