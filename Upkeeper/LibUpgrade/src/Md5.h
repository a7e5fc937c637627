// MD5 digest (RFC 1321) of memory blocks and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VELK::sUpgrade {

class Md5Context {
 public:
  Md5Context();
  void Update(const void* data, size_t size);
  // Ends the digest; later Updates are ignored.
  void Final();
  const uint8_t* Digest() const { return m_digest; }
  std::string HexDigest();  // 32 lower-case hexadecimal digits

 private:
  void Transform(const uint8_t block[64]);

  uint32_t m_state[4];
  uint64_t m_bitCount = 0;
  uint8_t m_buffer[64];
  bool m_finished = false;
  uint8_t m_digest[16] = {};
};

// MD5 of bytes [from, end) of a file, end being the file size when `to` is 0
// or beyond it. Empty text when the file cannot be read or the range is empty.
std::string GetFileMd5(const std::string& path, int64_t* size, int64_t from, int64_t to);

// True when `expected` is exactly the 32 hexadecimal digits of `computed`
// (letter case ignored). An empty or malformed text never matches.
bool Md5Matches(const std::string& expected, const std::string& computed);

}  // namespace VELK::sUpgrade
