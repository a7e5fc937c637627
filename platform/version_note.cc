/*
 * Reads a version note from an ELF file. It opens the file and accepts only a 64-bit little-endian
 * header with section headers. It then reads each SHT_NOTE section of at most 1 MiB and scans its
 * notes for one whose name and type match kOwner and kType. That note's descriptor holds two
 * arrays of four 16-bit little-endian numbers, followed by NUL-terminated key/value string pairs.
 */
#include "platform/version_note.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {
namespace {

constexpr char kOwner[] = "VELK";
constexpr uint32_t kType = 1;

bool ReadAt(int fd, uint64_t off, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done,
                      static_cast<off_t>(off + done));
    // A zero return (end of file) fails as well, so a short file cannot loop forever.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool ParseDesc(const unsigned char* d, size_t n, VersionNote* out) {
  if (n < 16) return false;
  for (int i = 0; i < 4; ++i) {
    // Two little-endian bytes per number: bytes 01 00 02 00 give file_version[0] = 1 and [1] = 2.
    out->file_version[i] = static_cast<uint16_t>(d[2 * i] | (d[2 * i + 1] << 8));
    out->product_version[i] = static_cast<uint16_t>(d[8 + 2 * i] | (d[8 + 2 * i + 1] << 8));
  }
  size_t pos = 16;
  // Pairs end at an empty key or at the end of the data.
  while (pos < n && d[pos] != 0) {
    const char* key = reinterpret_cast<const char*>(d + pos);
    size_t klen = strnlen(key, n - pos);
    // A key or value must have its NUL inside the data; otherwise the whole note is rejected.
    if (pos + klen + 1 >= n) return false;
    pos += klen + 1;
    const char* val = reinterpret_cast<const char*>(d + pos);
    size_t vlen = strnlen(val, n - pos);
    if (pos + vlen >= n) return false;
    out->strings[std::string(key, klen)] = std::string(val, vlen);
    pos += vlen + 1;
  }
  return true;
}

bool ScanNotes(const std::vector<unsigned char>& sec, VersionNote* out) {
  size_t pos = 0;
  while (pos + 12 <= sec.size()) {
    uint32_t namesz, descsz, type;
    memcpy(&namesz, &sec[pos], 4);
    memcpy(&descsz, &sec[pos + 4], 4);
    memcpy(&type, &sec[pos + 8], 4);
    pos += 12;
    // Names and descriptors are padded to 4 bytes: a namesz of 5 (kOwner with its NUL) takes 8
    // bytes, and a descsz of 18 takes 20.
    const size_t name_pad = (static_cast<size_t>(namesz) + 3) & ~size_t{3};
    const size_t desc_pad = (static_cast<size_t>(descsz) + 3) & ~size_t{3};
    if (pos + name_pad + descsz > sec.size()) return false;
    const bool ours = namesz == sizeof(kOwner) && type == kType &&
                      memcmp(&sec[pos], kOwner, sizeof(kOwner)) == 0;
    // The first matching note decides the section: if it does not parse, the next section is
    // tried.
    if (ours) return ParseDesc(&sec[pos + name_pad], descsz, out);
    pos += name_pad + desc_pad;
  }
  return false;
}

}  // namespace

std::optional<VersionNote> ReadVersionNote(const std::string& path, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<VersionNote> {
    if (error) *error = why;
    return std::nullopt;
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open file");
  struct Closer {
    int fd;
    // Closes the descriptor on every return below.
    ~Closer() { close(fd); }
  } closer{fd};
  Elf64_Ehdr eh;
  if (!ReadAt(fd, 0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail("unsupported ELF class");
  if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return fail("no section headers");
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    // An unreadable section header ends the scan; an unreadable section is only skipped.
    if (!ReadAt(fd, eh.e_shoff + uint64_t{i} * sizeof sh, &sh, sizeof sh)) break;
    if (sh.sh_type != SHT_NOTE || sh.sh_size == 0 || sh.sh_size > (1u << 20)) continue;
    std::vector<unsigned char> sec(sh.sh_size);
    if (!ReadAt(fd, sh.sh_offset, sec.data(), sec.size())) continue;
    VersionNote note;
    if (ScanNotes(sec, &note)) return note;
  }
  return fail("no version note");
}

bool ReadFixedVersion(const std::string& path, std::array<uint16_t, 4>* file_version,
                      std::array<uint16_t, 4>* product_version) {
  auto note = ReadVersionNote(path);
  if (!note) return false;
  if (file_version) *file_version = note->file_version;
  if (product_version) *product_version = note->product_version;
  return true;
}

std::string VersionToString(const std::array<uint16_t, 4>& v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  return buf;
}

}  // namespace platform
