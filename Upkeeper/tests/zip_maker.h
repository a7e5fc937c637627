// Builds ZIP archives for the tests with minizip's zip layer, with full
// control over entry names, host system and mode bits.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include "tests/peers/update/UpdatePeer.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velk_test {

struct ZipItem {
  std::string name;
  std::string data;
  uint32_t unixMode = 0;  // 0: made on a DOS host, no mode bits
  bool stored = false;    // no compression (the bytes appear as they are)
};

inline bool MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  for (const auto& item : items) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2024;
    info.tmz_date.tm_mon = 4;
    info.tmz_date.tm_mday = 17;
    info.tmz_date.tm_hour = 10;
    uLong madeBy = 20;  // DOS host
    if (item.unixMode) {
      info.external_fa = static_cast<uLong>(item.unixMode) << 16;
      madeBy = (3u << 8) | 20u;  // Unix host
    } else if (!item.name.empty() && item.name.back() == '/') {
      info.external_fa = 0x10;
    } else {
      info.external_fa = 0x20;
    }
    if (zipOpenNewFileInZip4_64(zf, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                item.stored ? 0 : Z_DEFLATED, item.stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, 0, 0) != ZIP_OK) {
      zipClose(zf, nullptr);
      return false;
    }
    if (!item.data.empty()) zipWriteInFileInZip(zf, item.data.data(), static_cast<unsigned>(item.data.size()));
    zipCloseFileInZip(zf);
  }
  return zipClose(zf, nullptr) == ZIP_OK;
}

}  // namespace velk_test
