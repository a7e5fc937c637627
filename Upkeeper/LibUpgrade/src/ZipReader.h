// Reads a ZIP archive (minizip's unzip layer) and turns its entries into
// files under one target folder. Entry names are cleaned so that nothing is
// ever written outside that folder, and no symbolic link is ever created.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace VELK::sUpgrade {

struct ZipEntry {
  int32_t index = -1;           // for index -1: the number of entries
  std::string name;             // cleaned, relative to the target folder, '/' separated
  uint32_t attributes = 0;      // Windows attribute bits (read-only 1, hidden 2, system 4, dir 16, archive 32)
  time_t accessTime = 0;
  time_t creationTime = 0;
  time_t modificationTime = 0;
  int64_t compressedSize = 0;
  int64_t uncompressedSize = 0;
  uint32_t unixMode = 0;        // permission bits the archive carries (0 when none)
  bool symlink = false;         // the entry describes a symbolic link
};

class ZipReader {
 public:
  enum Code : uint32_t {
    kOk = 0,
    kOpenFailed = 512,
    kWriteFailed = 1024,
    kBadHeader = 1792,
    kReadFailed = 2048,
    kPassword = 4096,
    kBadData = 0x5000000,
    kBadArgument = 0x10000,
  };
  static constexpr uint32_t kAttrReadOnly = 0x1;
  static constexpr uint32_t kAttrHidden = 0x2;
  static constexpr uint32_t kAttrSystem = 0x4;
  static constexpr uint32_t kAttrDirectory = 0x10;
  static constexpr uint32_t kAttrArchive = 0x20;
  // Total bytes one reader writes at most (all entries together).
  static constexpr int64_t kDefaultMaxTotalBytes = int64_t(2) << 30;

  static std::unique_ptr<ZipReader> Open(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The folder is created when missing; false when that fails.
  bool SetTargetDir(const std::string& folder);
  void SetMaxTotalBytes(int64_t bytes) { m_maxTotal = bytes; }
  uint32_t GetEntry(int index, ZipEntry* entry);
  // `name` is a name as GetEntry reports it; it is cleaned again here.
  uint32_t ExtractEntry(int index, const std::string& name);
  void Close();

  // The rule that keeps names inside the target folder: backslashes are
  // separators; drive prefixes, leading separators and parent steps are
  // dropped. Empty when nothing is left.
  static std::string CleanEntryName(const std::string& raw);

 private:
  static std::string CleanEntryNameOnce(const std::string& raw);
  ZipReader() = default;
  uint32_t GoTo(int index);
  uint32_t WriteCurrent(const std::string& path, const ZipEntry& entry);

  void* m_zip = nullptr;
  std::string m_target;
  int m_current = -1;
  ZipEntry m_last;
  int64_t m_maxTotal = kDefaultMaxTotalBytes;
  int64_t m_written = 0;
};

}  // namespace VELK::sUpgrade
