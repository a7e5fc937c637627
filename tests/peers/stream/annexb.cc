/*
 * Cuts an Annex-B byte stream into access units in two passes. FindNals records, for each 00 00 01
 * start code, where the code begins (one byte earlier for a four-byte code) and where the NAL
 * header follows it. SplitAccessUnits reads each header's type, marks pictures and key pictures,
 * and closes the current unit at a boundary. ReadFile loads a whole file in binary; it returns
 * false only when the file cannot be opened, and leaves `out` untouched then.
 */
#include "tests/peers/stream/annexb.h"

#include <fstream>
#include <sstream>

namespace streampeer {

namespace {

struct Nal {
  size_t start;    // offset of the start code
  size_t header;   // offset of the NAL header
};

std::vector<Nal> FindNals(const std::string& s) {
  std::vector<Nal> nals;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  // Stops when fewer than three bytes remain, so trailing bytes simply stay in the last NAL.
  for (size_t i = 0; i + 3 <= n;) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      size_t start = i;
      if (i > 0 && p[i - 1] == 0) start = i - 1;  // four-byte start code
      if (!nals.empty() && start < nals.back().header) start = i;
      nals.push_back(Nal{start, i + 3});
      // Skips the whole start code, so its 01 byte is never read as the start of another code.
      i += 3;
    } else {
      ++i;
    }
  }
  return nals;
}

}  // namespace

std::vector<AccessUnit> SplitAccessUnits(const std::string& s, Codec codec) {
  std::vector<AccessUnit> units;
  const auto nals = FindNals(s);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  AccessUnit cur;
  bool curHasPicture = false;
  // Bytes before the first start code belong to no unit and are dropped.
  size_t curStart = nals.empty() ? 0 : nals[0].start;
  for (size_t k = 0; k < nals.size(); ++k) {
    const size_t h = nals[k].header;
    // A stream that ends in a bare start code has no header byte to read.
    if (h >= s.size()) break;
    bool vcl = false, firstSlice = false, prefix = false, key = false;
    if (codec == Codec::kH264) {
      const int t = p[h] & 0x1f;
      vcl = t >= 1 && t <= 5;
      // first_mb_in_slice is Exp-Golomb coded, and the value 0 is the single bit 1, so a set top
      // bit marks a new picture.
      firstSlice = vcl && h + 1 < s.size() && (p[h + 1] & 0x80);  // first_mb_in_slice == 0
      prefix = (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
      key = t == 5;
    } else {
      const int t = (p[h] >> 1) & 0x3f;
      vcl = t <= 31;
      firstSlice = vcl && h + 2 < s.size() && (p[h + 2] & 0x80);  // first_slice_segment_in_pic_flag
      prefix = (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44);
      key = t >= 16 && t <= 23;
    }
    // A cut needs a picture in the current unit, so SPS, PPS, IDR slice, then a first slice give
    // two units: SPS+PPS+IDR and the slice.
    const bool boundary = curHasPicture && (prefix || firstSlice);
    if (boundary) {
      cur.bytes = s.substr(curStart, nals[k].start - curStart);
      units.push_back(std::move(cur));
      cur = AccessUnit{};
      curHasPicture = false;
      curStart = nals[k].start;
    }
    if (vcl) curHasPicture = true;
    if (key) cur.key = true;
  }
  // Parameter sets or SEI after the last picture are dropped with the unfinished unit.
  if (curHasPicture) {
    cur.bytes = s.substr(curStart);
    units.push_back(std::move(cur));
  }
  return units;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace streampeer
