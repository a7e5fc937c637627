/*
 * Computes MD5 digests. Md5Context collects input into 64-byte blocks and runs Transform on each
 * full block. Final pads the input, appends the bit length and stores the digest, and HexDigest
 * calls Final itself. GetFileMd5 streams a byte range of a file through a context with pread, and
 * Md5Matches compares a supplied hex text with a computed one.
 */
#include "Upkeeper/LibUpgrade/src/Md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace VELK::sUpgrade {

namespace {

// Left-rotation amounts for the 64 steps, one group of four repeated in each of the four rounds.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// One additive constant per step, indexed by the step number in Transform.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n always comes from kShift, ranging from 4 to 23, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The fixed starting state. m_buffer is left unset because Update writes into it before Transform
// ever reads it.
Md5Context::Md5Context() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5Context::Transform(const uint8_t block[64]) {
  uint32_t m[16];
  // Message words are assembled little-endian byte by byte, so the result does not depend on the
  // host's byte order.
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
           (uint32_t(block[i * 4 + 3]) << 24);
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  // Each round uses its own mixing function f and its own order g of message words. For example,
  // step 17 reads word (5*17+1)%16 = 6.
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Rotates the registers: the new b takes in the mixed value, and the others shift along one
    // place.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = t;
  }
  // Adds the block's result onto the running state rather than replacing it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void Md5Context::Update(const void* data, size_t size) {
  if (m_finished) return;
  const auto* p = static_cast<const uint8_t*>(data);
  // The number of bytes already waiting in m_buffer comes from the bit count before this call.
  // After 70 bytes, for example, 6 are waiting.
  size_t used = static_cast<size_t>((m_bitCount / 8) % 64);
  // Counted up front for the whole call. Final reads this total before padding.
  m_bitCount += static_cast<uint64_t>(size) * 8;
  if (used) {
    // Trace with 6 bytes waiting and 100 new: 58 bytes fill the buffer, one block is transformed,
    // and the last 42 bytes are copied to the buffer start.
    const size_t take = std::min(size, 64 - used);
    std::memcpy(m_buffer + used, p, take);
    used += take;
    p += take;
    size -= take;
    // The block is still short, so the bytes stay buffered.
    if (used < 64) return;
    Transform(m_buffer);
  }
  while (size >= 64) {
    // Full blocks are hashed straight from the caller's memory without copying.
    Transform(p);
    p += 64;
    size -= 64;
  }
  if (size) std::memcpy(m_buffer, p, size);
}

void Md5Context::Final() {
  if (m_finished) return;
  // The message length is taken before padding, because the padding Updates below raise
  // m_bitCount.
  const uint64_t bits = m_bitCount;
  const uint8_t pad = 0x80;
  Update(&pad, 1);
  const uint8_t zero = 0;
  while ((m_bitCount / 8) % 64 != 56) Update(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These eight length bytes complete the final block, which triggers its Transform.
  Update(length, 8);
  for (int i = 0; i < 4; ++i) {
    // The state words are written out low byte first.
    for (int j = 0; j < 4; ++j) m_digest[i * 4 + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));
  }
  // Set only after the padding Updates, because Update returns early once this flag is set.
  m_finished = true;
}

std::string Md5Context::HexDigest() {
  Final();
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : m_digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Trace for a 100-byte file: from 0 with to 0 or INT64_MAX hashes bytes 0 to 99. A negative from,
// a from at or past the end, or from equal to to gives an empty text. *size receives the whole
// file's size even when the range is refused.
std::string GetFileMd5(const std::string& path, int64_t* size, int64_t from, int64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  const int64_t fileSize = st.st_size;
  if (size) *size = fileSize;
  const int64_t end = (to == 0 || to > fileSize) ? fileSize : to;
  if (from < 0 || from >= end || to == from) {
    ::close(fd);
    return {};
  }
  Md5Context ctx;
  char block[8192];
  int64_t pos = from;
  while (pos < end) {
    // Reads at most 8 KiB per call, never past end.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(block), end - pos));
    const ssize_t n = ::pread(fd, block, want, pos);
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error stops the loop, and the digest is returned for the bytes read so
    // far.
    if (n <= 0) break;
    ctx.Update(block, static_cast<size_t>(n));
    pos += n;
  }
  ::close(fd);
  return ctx.HexDigest();
}

bool Md5Matches(const std::string& expected, const std::string& computed) {
  // Only expected is checked for hex digits, and computed is compared as given. For example, an
  // expected value of 0123ABCD plus 24 more hex digits matches a computed value that differs from
  // it only in letter case.
  if (expected.size() != 32 || computed.size() != 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(expected[i]))) return false;
    if (std::tolower(static_cast<unsigned char>(expected[i])) !=
        std::tolower(static_cast<unsigned char>(computed[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace VELK::sUpgrade
