/*
 * Unpacks a ZIP archive through minizip's unzip calls into files under one target folder. Open
 * holds the archive handle and makes the working folder the target; SetTargetDir can replace it.
 * GetEntry moves the single entry cursor (m_current) to an index and reads that header into a
 * ZipEntry. ExtractEntry calls GetEntry, then creates folders or streams the current entry to a
 * file through WriteCurrent. Every write adds to m_written, which all entries of one reader share,
 * so the byte limit covers the whole archive.
 */
#include "Upkeeper/LibUpgrade/src/ZipReader.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "VELKLog/log.h"

namespace VELK::sUpgrade {

namespace {

// Read size of one unzReadCurrentFile call, and so the step at which the byte limit is checked.
constexpr size_t kChunk = 16384;

unzFile Zip(void* p) { return static_cast<unzFile>(p); }

// Creates every missing folder of `path` below `base` (both existing or
// made here). An existing component that is not a real folder fails.
bool MakeDirs(const std::string& base, const std::string& relative) {
  // Builds the path one component at a time, skipping empty ones: base "." and "a//b" gives "./a",
  // then "./a/b".
  std::string path = base;
  size_t pos = 0;
  while (pos <= relative.size()) {
    const size_t next = relative.find('/', pos);
    const std::string part = relative.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty()) {
      path += "/" + part;
      struct stat st {};
      // lstat does not follow links, so a symbolic link where a folder is expected fails the call
      // and is not walked through.
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
      } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return true;
}

uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Extended-timestamp block ("UT") of an extra field.
void ApplyExtendedTimes(const unsigned char* extra, size_t size, ZipEntry* entry) {
  size_t pos = 0;
  // Each block is a 2-byte tag and a 2-byte length, both little-endian, then the body; a block
  // running past `size` ends the scan.
  while (pos + 4 <= size) {
    const uint16_t tag = Le16(extra + pos);
    const uint16_t len = Le16(extra + pos + 2);
    const unsigned char* body = extra + pos + 4;
    if (pos + 4 + len > size) return;
    // Only the first such block is used; flag bits 0, 1 and 2 say whether a modification, access
    // and creation time follow, four bytes each, in that order.
    if (tag == 0x5455 && len >= 1) {
      const uint8_t flags = body[0];
      size_t off = 1;
      time_t* targets[3] = {&entry->modificationTime, &entry->accessTime, &entry->creationTime};
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1 << bit))) continue;
        if (off + 4 > len) break;
        *targets[bit] = static_cast<time_t>(static_cast<int32_t>(Le32(body + off)));
        off += 4;
      }
      return;
    }
    pos += 4 + len;
  }
}

}  // namespace

std::string ZipReader::CleanEntryName(const std::string& raw) {
  // Dropping "." steps can bring a drive prefix to the front ("./C:/f"):
  // clean again until nothing changes, so that a cleaned name stays as it is.
  // Every pass only removes characters (after the first turned backslashes
  // into slashes), so this ends.
  std::string name = raw;
  for (;;) {
    // Example: "./C:/f" becomes "C:/f" on the first pass, "f" on the second, and the third pass
    // returns "f" unchanged.
    std::string clean = CleanEntryNameOnce(name);
    if (clean == name) return clean;
    name = std::move(clean);
  }
}

std::string ZipReader::CleanEntryNameOnce(const std::string& raw) {
  std::string s = raw;
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  // Repeats because removing one prefix can expose another: "/C:/x" loses "/", then "C:", then
  // "/", leaving "x".
  for (bool changed = true; changed;) {
    changed = false;
    if (s.size() >= 2 && s[1] == ':') {
      s.erase(0, 2);
      changed = true;
    }
    if (!s.empty() && s[0] == '/') {
      s.erase(0, 1);
      changed = true;
    }
    const auto parent = s.find("/../");
    if (parent != std::string::npos) {
      // Everything up to the first "/../" goes, not just the step before it: "x/y/../z" becomes
      // "z".
      s.erase(0, parent + 4);
      changed = true;
    }
  }
  // Whatever parent or current-folder steps remain are dropped.
  std::string out;
  size_t pos = 0;
  while (pos <= s.size()) {
    const size_t next = s.find('/', pos);
    const std::string part = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

std::unique_ptr<ZipReader> ZipReader::Open(const std::string& path) {
  unzFile zf = unzOpen64(path.c_str());
  if (!zf) return nullptr;
  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->m_zip = zf;
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd))) reader->m_target = cwd;
  return reader;
}

ZipReader::~ZipReader() { Close(); }

void ZipReader::Close() {
  if (m_zip) {
    unzClose(Zip(m_zip));
    m_zip = nullptr;
  }
  m_current = -1;
}

bool ZipReader::SetTargetDir(const std::string& folder) {
  if (folder.empty()) return false;
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // An absolute folder is built from "" ("/a/b" gives "/a", then "/a/b"), a relative one from ".";
  // when that fails the old target stays.
  if (!MakeDirs(f[0] == '/' ? "" : ".", f[0] == '/' ? f.substr(1) : f)) return false;
  m_target = f;
  return true;
}

uint32_t ZipReader::GoTo(int index) {
  // minizip only steps forward, so a smaller index, or no position yet, rewinds to the first
  // entry: going from 5 to 3 rewinds and then takes three steps.
  if (index < m_current || m_current < 0) {
    if (unzGoToFirstFile(Zip(m_zip)) != UNZ_OK) return kReadFailed;
    m_current = 0;
  }
  while (m_current < index) {
    if (unzGoToNextFile(Zip(m_zip)) != UNZ_OK) return kReadFailed;
    ++m_current;
  }
  return kOk;
}

uint32_t ZipReader::GetEntry(int index, ZipEntry* entry) {
  if (!m_zip || !entry) return kBadArgument;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(Zip(m_zip), &global) != UNZ_OK) return kReadFailed;
  // Index -1 asks only for the entry count, returned in `index` of an otherwise empty entry.
  if (index == -1) {
    *entry = ZipEntry();
    entry->index = static_cast<int32_t>(global.number_entry);
    return kOk;
  }
  if (index < 0 || static_cast<uint64_t>(index) >= global.number_entry) return kBadArgument;
  if (const uint32_t rc = GoTo(index); rc != kOk) return rc;

  unz_file_info64 info{};
  std::vector<char> name(4096);
  std::vector<unsigned char> extra(65536);
  if (unzGetCurrentFileInfo64(Zip(m_zip), &info, name.data(), name.size() - 1, extra.data(), extra.size(), nullptr,
                              0) != UNZ_OK) {
    return kBadHeader;
  }
  // One byte of the buffer is withheld, so a name minizip had to cut reports a length of 4096 or
  // more and is rejected.
  if (info.size_filename >= name.size()) return kBadHeader;
  const std::string rawName(name.data(), info.size_filename);

  ZipEntry e;
  e.index = index;
  e.name = CleanEntryName(rawName);
  // The upper byte of the version-made-by field selects the attribute layout. For the hosts
  // listed, the external attributes are taken as Windows bits; for any other host, their upper 16
  // bits are a Unix mode.
  const unsigned host = info.version >> 8;
  const uint32_t external = static_cast<uint32_t>(info.external_fa);
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    e.attributes = external & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
  } else {
    // Bit 30 is that mode's folder type bit (040000 << 16), and bit 23 its owner-write bit (0200
    // << 16).
    if (external & (1u << 30)) e.attributes |= kAttrDirectory;
    if (!(external & (1u << 23))) e.attributes |= kAttrReadOnly;
    e.attributes |= kAttrArchive;
    e.unixMode = (external >> 16) & 07777;
    e.symlink = ((external >> 16) & S_IFMT) == S_IFLNK;
  }
  if (!rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\')) e.attributes |= kAttrDirectory;
  struct tm tm {};
  // minizip gives the full year and a 0-based month. With tm_isdst -1, mktime reads the time as
  // local and decides daylight time itself.
  tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
  tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
  tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  tm.tm_isdst = -1;
  e.modificationTime = e.accessTime = e.creationTime = mktime(&tm);
  ApplyExtendedTimes(extra.data(), std::min<size_t>(info.size_file_extra, extra.size()), &e);
  e.compressedSize = static_cast<int64_t>(info.compressed_size);
  e.uncompressedSize = static_cast<int64_t>(info.uncompressed_size);
  m_last = e;
  *entry = e;
  return kOk;
}

uint32_t ZipReader::ExtractEntry(int index, const std::string& name) {
  if (!m_zip) return kBadArgument;
  ZipEntry entry;
  if (const uint32_t rc = GetEntry(index, &entry); rc != kOk) return rc;
  const std::string clean = CleanEntryName(name);
  if (entry.attributes & kAttrDirectory) {
    // A folder entry whose name cleans to nothing, such as "../", succeeds without effect; a file
    // entry with no name left fails.
    if (clean.empty()) return kOk;
    return MakeDirs(m_target, clean) ? kOk : kOpenFailed;
  }
  if (clean.empty()) return kOpenFailed;
  if (entry.symlink) {
    LOG(WARNING) << "symbolic link entry not created: " << clean;
    return kOk;
  }
  const auto slash = clean.rfind('/');
  if (slash != std::string::npos && !MakeDirs(m_target, clean.substr(0, slash))) return kOpenFailed;
  return WriteCurrent(m_target + "/" + clean, entry);
}

uint32_t ZipReader::WriteCurrent(const std::string& path, const ZipEntry& entry) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(Zip(m_zip), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return kBadHeader;
  // Bit 0 of the general-purpose flag marks an encrypted entry, which is refused before it is
  // opened.
  if (info.flag & 1) return kPassword;
  if (unzOpenCurrentFile(Zip(m_zip)) != UNZ_OK) return kBadHeader;

  ZipEntry times = entry;
  std::vector<unsigned char> local(65536);
  // Times found in the local header's extra field override those taken from the central header.
  const int localSize = unzGetLocalExtrafield(Zip(m_zip), local.data(), static_cast<unsigned>(local.size()));
  if (localSize > 0) ApplyExtendedTimes(local.data(), static_cast<size_t>(localSize), &times);

  // Only plain permission bits, never set-id or sticky; the owner can always
  // read and replace the file.
  mode_t mode = 0644;
  // Example: 04777 becomes 0755 and 0444 becomes 0644; without Unix bits, a read-only entry gets
  // 0444.
  if (entry.unixMode) {
    mode = (entry.unixMode & 0755) | 0600;
  } else if (entry.attributes & kAttrReadOnly) {
    mode = 0444;
  }
  // O_NOFOLLOW makes open fail when the final path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    unzCloseCurrentFile(Zip(m_zip));
    return kOpenFailed;
  }
  uint32_t rc = kOk;
  std::vector<char> buffer(kChunk);
  int64_t total = 0;
  for (;;) {
    const int n = unzReadCurrentFile(Zip(m_zip), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n == 0) break;
    if (n < 0) {
      rc = kBadData;
      break;
    }
    // The check comes before the chunk is written: with 10 bytes of room left, a 16384-byte chunk
    // fails, and the file keeps only its earlier chunks.
    if (m_written + n > m_maxTotal) {
      LOG(ERROR) << "unpacked size passes the limit of " << m_maxTotal << " bytes: " << path;
      rc = kWriteFailed;
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      // A short write resumes where it stopped and EINTR retries; zero or any other error leaves
      // done short of n.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    if (done != n) {
      rc = kWriteFailed;
      break;
    }
    total += n;
    m_written += n;
  }
  const int closeRc = unzCloseCurrentFile(Zip(m_zip));
  // The entry close reports a CRC mismatch. A failed close or a byte count unlike the header's
  // size only replaces an earlier kOk, so the first error is kept.
  if (rc == kOk && (closeRc == UNZ_CRCERROR || closeRc != UNZ_OK || total != entry.uncompressedSize)) rc = kBadData;
  if (rc == kOk) {
    struct timespec ts[2];
    ts[0].tv_sec = times.accessTime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times.modificationTime;
    ts[1].tv_nsec = 0;
    ::futimens(fd, ts);
  }
  // A close failure counts as a write failure only when nothing else failed.
  if (::close(fd) != 0 && rc == kOk) rc = kWriteFailed;
  return rc;
}

}  // namespace VELK::sUpgrade
