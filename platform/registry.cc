/*
 * Keeps the registry as folders and files. Each key path is turned by SplitKey, EscapeName and
 * KeyComponents into a chain of folder names that OpenKey opens, and each value is one
 * '='-prefixed file with a 12-byte header that DecodeValueFile checks. Reads open the key without
 * creating it. Writes pass MayWrite first, then build the whole file in memory and rename it into
 * place from a dot-prefixed temporary file. Listings sort entries by their first byte, which the
 * escaping keeps apart, and RegistryKeyWatch puts an inotify watch on one key folder and drains
 * its events in Wait.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/win_types.h"

namespace velk::platform {
namespace {

constexpr char kMagic[4] = {'V', 'R', 'E', 'G'};
// Header layout: the 4 magic bytes, then the type and the name length as little-endian 32-bit
// numbers, so the name starts at byte 12 and the data follows it.
constexpr size_t kHeaderSize = 12;  // magic, type, name length
// Upper bound (64 MiB) on a value file read by ReadAll; a larger file fails as kIoError.
constexpr size_t kMaxValueFile = 64u << 20;

// ASCII-only folding that does not depend on the locale; bytes outside A–Z, UTF-8 bytes included,
// pass unchanged, so names compare without case only for ASCII letters.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One name as it appears on disk: lower case; '/', '%', '=', control bytes
// and a leading '.' escaped as %XX, so that no name collides with another,
// with a value file ("=" prefix) or with a temporary file ("." prefix).
std::string EscapeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // The byte is lowered before the checks, so names that differ only in ASCII case share one
    // file or folder.
    unsigned char c = static_cast<unsigned char>(Lower(name[i]));
    // Example: "A/b" becomes "a%2fb" and ".x" becomes "%2ex", while "x.y" stays as it is because
    // only a first '.' is escaped.
    if (c == '/' || c == '%' || c == '=' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) {
      static const char kHex[] = "0123456789abcdef";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reverses EscapeName for listings; case lost by the escaping is not restored, so sub-key names
// come back lower-cased.
std::string UnescapeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      out += static_cast<char>(std::strtol(std::string(name.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Splits on '\' and drops empty pieces: "\Software\\X\" gives {"Software", "X"}, and an empty key
// gives no pieces. The loop runs while start <= size so that the piece after the last separator is
// taken.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// EscapeName turns '=' into %3d, so no escaped name can begin with '=' and value files never
// collide with sub-key folders.
std::string ValueFileName(std::string_view name) { return "=" + EscapeName(name); }

// Components below the registry root: the hive folder and the key's names.
// HKEY_CURRENT_USER is HKEY_USERS\<own sid>.
std::vector<std::string> KeyComponents(RegHive hive, std::string_view key) {
  // For kCurrentUser the escaped SID of the effective uid is inserted: with euid 1000 a key
  // resolves below users/s-1-22-1-1000.
  std::vector<std::string> comps;
  switch (hive) {
    case RegHive::kCurrentUser:
      comps.push_back("users");
      comps.push_back(EscapeName(CurrentUserSid()));
      break;
    case RegHive::kUsers:
      comps.push_back("users");
      break;
    case RegHive::kLocalMachine:
      comps.push_back("machine");
      break;
    case RegHive::kClassesRoot:
      comps.push_back("classes");
      break;
  }
  // Each key name is escaped, so a '/' inside a name cannot add a path level.
  for (auto& part : SplitKey(key)) comps.push_back(EscapeName(part));
  return comps;
}

// Writes below HKEY_USERS are allowed only into this user's own hive.
bool MayWrite(RegHive hive, std::string_view key) {
  // Writes to the other hives pass this check; only file-system permissions limit them.
  if (hive != RegHive::kUsers) return true;
  auto parts = SplitKey(key);
  // The bare users folder itself (an empty key) may not be written.
  if (parts.empty()) return false;
  // Both sides are escaped, so the SID compares without case: "S-1-22-1-1000\Software" passes for
  // euid 1000.
  return EscapeName(parts[0]) == EscapeName(CurrentUserSid());
}

// Any errno not listed, ELOOP and EEXIST included, becomes kIoError.
RegStatus FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return RegStatus::kKeyNotFound;
    case EACCES:
    case EPERM:
      return RegStatus::kAccessDenied;
    case ENAMETOOLONG:
      return RegStatus::kInvalidName;
    default:
      return RegStatus::kIoError;
  }
}

// Builds a path string only; nothing is opened or checked.
std::string JoinFolder(const std::vector<std::string>& comps) {
  std::string path = RegistryRoot();
  for (auto& c : comps) path += "/" + c;
  return path;
}

// Opens the folder of the key `comps` (an O_PATH descriptor), -1 with errno
// when it cannot. It is reached from the checked state root through real
// folders only (no link followed, paths::OpenFolder); with `make` the
// missing ones are made. Every folder of the registry, its root included,
// is 0700: only the state root's own user reads or writes it.
int OpenKey(const std::vector<std::string>& comps, bool make) {
  const int registry = ::platform::paths::OpenFolder(RegistryRoot(), make);
  if (registry < 0) return -1;
  return ::platform::paths::OpenBelow(registry, comps, make, 0700, 0700);
}

// Closes a descriptor at the end of a scope.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) close(fd);
  }
};

// The key's folder, made when missing; a status on failure. Something
// else in a folder's place (a file, a link) is an i/o error.
RegStatus MakeKey(const std::vector<std::string>& comps, int* fd) {
  *fd = OpenKey(comps, true);
  if (*fd >= 0) return RegStatus::kOk;
  // errno must be read right after OpenKey. ENOTDIR is reported as kIoError here instead of
  // FromErrno's kKeyNotFound, because the key was supposed to be made.
  return errno == ENOTDIR || errno == ELOOP ? RegStatus::kIoError : FromErrno(errno);
}

// Reads to end of file and retries on EINTR. It stops with false once it holds more than
// kMaxValueFile bytes, so the buffer grows at most one 8192-byte chunk past that.
bool ReadAll(int fd, std::vector<uint8_t>* out) {
  out->clear();
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->insert(out->end(), buf, buf + n);
    if (out->size() > kMaxValueFile) return false;
  }
}

// Loops because write may take fewer bytes than asked; EINTR is retried, and any other error
// returns false with errno left for the caller.
bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Little-endian on any host: 0x01020304 is stored as 04 03 02 01, and GetU32 reverses it.
void PutU32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool DecodeValueFile(const std::vector<uint8_t>& bytes, RegValue* out) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  uint32_t type = GetU32(bytes.data() + 4);
  uint32_t name_len = GetU32(bytes.data() + 8);
  // The length is compared with the bytes after the header, so a corrupt length cannot read past
  // the end; the subtraction cannot wrap because the size was checked first.
  if (name_len > bytes.size() - kHeaderSize) return false;
  out->type = type;
  out->name.assign(reinterpret_cast<const char*>(bytes.data() + kHeaderSize), name_len);
  out->data.assign(bytes.begin() + kHeaderSize + name_len, bytes.end());
  return true;
}

// Reads the value file `file` in the key folder `folder`; a link or
// anything but a regular file is not a value.
RegStatus ReadValueFile(int folder, const std::string& file, RegValue* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this name. O_NOFOLLOW makes a link fail
  // with ELOOP, which FromErrno turns into kIoError.
  int fd = openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? RegStatus::kValueNotFound : FromErrno(errno);
  struct stat st;
  // The type is checked on the opened descriptor, so the object checked is the one read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<uint8_t> bytes;
  ok = ok && ReadAll(fd, &bytes);
  close(fd);
  // Oversized, unreadable and malformed files all give kIoError.
  if (!ok || !DecodeValueFile(bytes, out)) return RegStatus::kIoError;
  return RegStatus::kOk;
}

}  // namespace

uint32_t RegStatusToWin32(RegStatus status) {
  switch (status) {
    case RegStatus::kOk:
      return ERROR_SUCCESS;
    case RegStatus::kKeyNotFound:
    case RegStatus::kValueNotFound:
      return ERROR_FILE_NOT_FOUND;
    case RegStatus::kWrongType:
      return ERROR_INVALID_DATA;
    case RegStatus::kAccessDenied:
      return ERROR_ACCESS_DENIED;
    case RegStatus::kInvalidName:
      return ERROR_INVALID_PARAMETER;
    case RegStatus::kIoError:
      return ERROR_INVALID_HANDLE;
  }
  // Reached only for a value outside the listed enumerators.
  return ERROR_INVALID_HANDLE;
}

const char* RegStatusText(RegStatus status) {
  switch (status) {
    case RegStatus::kOk:
      return "ok";
    case RegStatus::kKeyNotFound:
      return "key not found";
    case RegStatus::kValueNotFound:
      return "value not found";
    case RegStatus::kWrongType:
      return "value of another type";
    case RegStatus::kAccessDenied:
      return "access denied";
    case RegStatus::kInvalidName:
      return "invalid name";
    case RegStatus::kIoError:
      return "i/o error";
  }
  return "?";
}

std::string UserSid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }
// Uses the effective uid, so a set-uid process gets the hive of its effective user.
std::string CurrentUserSid() { return UserSid(geteuid()); }

std::string RegistryRoot() { return ::platform::paths::Root() + "/registry"; }

std::string RegistryKeyFolder(RegHive hive, std::string_view key) {
  return JoinFolder(KeyComponents(hive, key));
}

bool RegistryKeyExists(RegHive hive, std::string_view key) {
  // Opened without creating; any failure, refused permission included, reads as absent.
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  return folder.fd >= 0;
}

RegStatus RegistryCreateKey(RegHive hive, std::string_view key) {
  // MayWrite comes before any folder is made, so a denied write leaves no folders behind.
  if (!MayWrite(hive, key)) return RegStatus::kAccessDenied;
  int fd = -1;
  const RegStatus st = MakeKey(KeyComponents(hive, key), &fd);
  const Closer folder{fd};
  return st;
}

RegStatus RegistryReadValue(RegHive hive, std::string_view key, std::string_view name,
                            RegValue* out) {
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  // Every open failure reports kKeyNotFound here, whereas the listings map errno.
  if (folder.fd < 0) return RegStatus::kKeyNotFound;
  RegValue value;
  // The file name is lowered and escaped, so "Path" and "PATH" read one file; the stored name
  // keeps the case its last writer used.
  RegStatus st = ReadValueFile(folder.fd, ValueFileName(name), &value);
  // out may be null to test only whether the value exists; on failure *out is left untouched.
  if (st == RegStatus::kOk && out) *out = std::move(value);
  return st;
}

RegStatus RegistryWriteValue(RegHive hive, std::string_view key, std::string_view name,
                             uint32_t type, const void* data, size_t size, bool create_key) {
  if (!MayWrite(hive, key)) return RegStatus::kAccessDenied;
  auto comps = KeyComponents(hive, key);
  // Opens without creating first, so that create_key=false can report a missing key instead of
  // making it.
  Closer folder{OpenKey(comps, false)};
  if (folder.fd < 0) {
    if (!create_key) return RegStatus::kKeyNotFound;
    RegStatus st = MakeKey(comps, &folder.fd);
    if (st != RegStatus::kOk) return st;
  }
  std::vector<uint8_t> bytes(kMagic, kMagic + 4);
  PutU32(&bytes, type);
  PutU32(&bytes, static_cast<uint32_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  // With size 0 the data pointer is not read, so it may be null and the value gets empty data.
  if (size) bytes.insert(bytes.end(), static_cast<const uint8_t*>(data),
                         static_cast<const uint8_t*>(data) + size);

  // The pid keeps writers in different processes apart and the counter keeps threads apart, so
  // with O_EXCL no two writers share a temporary; the leading '.' keeps it out of listings and out
  // of the watch's changes.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = openat(folder.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FromErrno(errno);
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  // errno is saved before close can overwrite it.
  int err = errno;
  // A close failure also counts as an error, since a write error may only show at close; the first
  // error's errno is the one reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces an existing value file in one step, so readers see either the old or the new
  // contents.
  if (ok && renameat(folder.fd, tmp.c_str(), folder.fd, ValueFileName(name).c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // The temporary is removed on any failure, so no stray '.tmp-' file stays in the key folder.
    unlinkat(folder.fd, tmp.c_str(), 0);
    // ENOENT at this point means the key folder went away in the meantime.
    return err == ENOENT ? RegStatus::kKeyNotFound : FromErrno(err);
  }
  return RegStatus::kOk;
}

RegStatus RegistryDeleteValue(RegHive hive, std::string_view key, std::string_view name) {
  if (!MayWrite(hive, key)) return RegStatus::kAccessDenied;
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  if (folder.fd < 0) return RegStatus::kKeyNotFound;
  if (unlinkat(folder.fd, ValueFileName(name).c_str(), 0) != 0)
    return errno == ENOENT ? RegStatus::kValueNotFound : FromErrno(errno);
  return RegStatus::kOk;
}

RegStatus RegistryListValues(RegHive hive, std::string_view key, std::vector<RegValue>* out) {
  out->clear();
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  // Unlike RegistryReadValue, errno chooses the status, so a refused open gives kAccessDenied.
  if (folder.fd < 0) return FromErrno(errno);
  std::vector<std::string> files;
  for (auto& entry : ::platform::paths::ListFolder(folder.fd, "=*", 0, S_IFREG)) files.push_back(entry.name);
  // Sorting the escaped file names orders the values by lower-cased name.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    RegValue v;
    // A value deleted between listing and reading is simply not listed.
    if (ReadValueFile(folder.fd, f, &v) == RegStatus::kOk) out->push_back(std::move(v));
  }
  return RegStatus::kOk;
}

RegStatus RegistryListSubKeys(RegHive hive, std::string_view key,
                              std::vector<std::string>* out) {
  out->clear();
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  if (folder.fd < 0) return FromErrno(errno);
  // Sub-keys are real folders; value files begin with "=", temporary ones
  // with ".".
  for (auto& entry : ::platform::paths::ListFolder(folder.fd, "[!=.]*", 0, S_IFDIR))
    out->push_back(UnescapeName(entry.name));
  // Sorted after unescaping, so the order follows the names' own bytes.
  std::sort(out->begin(), out->end());
  return RegStatus::kOk;
}

RegStatus RegistryReadDword(RegHive hive, std::string_view key, std::string_view name,
                            uint32_t* out) {
  RegValue v;
  RegStatus st = RegistryReadValue(hive, key, name, &v);
  if (st != RegStatus::kOk) return st;
  // A 4-byte value of another type fails, and so does a REG_DWORD of another length.
  if (v.type != kRegDword || v.data.size() != 4) return RegStatus::kWrongType;
  *out = GetU32(v.data.data());
  return RegStatus::kOk;
}

RegStatus RegistryWriteDword(RegHive hive, std::string_view key, std::string_view name,
                             uint32_t value) {
  std::vector<uint8_t> data;
  PutU32(&data, value);
  return RegistryWriteValue(hive, key, name, kRegDword, data.data(), data.size());
}

std::string RegistryDataAsString(const std::vector<uint8_t>& data) {
  std::string s(data.begin(), data.end());
  // Cuts at the first zero byte: "ab\0\0" gives "ab", and data without a zero is taken whole.
  size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

RegStatus RegistryReadString(RegHive hive, std::string_view key, std::string_view name,
                             std::string* out) {
  RegValue v;
  RegStatus st = RegistryReadValue(hive, key, name, &v);
  if (st != RegStatus::kOk) return st;
  // REG_EXPAND_SZ is returned as stored; nothing is expanded.
  if (v.type != kRegSz && v.type != kRegExpandSz) return RegStatus::kWrongType;
  *out = RegistryDataAsString(v.data);
  return RegStatus::kOk;
}

RegStatus RegistryWriteString(RegHive hive, std::string_view key, std::string_view name,
                              std::string_view value) {
  // Stored without a terminating zero; readers accept data either way.
  return RegistryWriteValue(hive, key, name, kRegSz, value.data(), value.size());
}

// ---- change notification ----

RegistryKeyWatch::~RegistryKeyWatch() { Close(); }

RegStatus RegistryKeyWatch::Open(RegHive hive, std::string_view key) {
  // Closes first, so reopening drops the previous inotify descriptor.
  Close();
  const Closer folder{OpenKey(KeyComponents(hive, key), false)};
  if (folder.fd < 0) return RegStatus::kKeyNotFound;
  // Non-blocking, so Wait can drain events until EAGAIN.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return FromErrno(errno);
  // IN_ONLYDIR makes the watch fail unless the target is a folder. IN_MOVED_TO catches the rename
  // that completes each value write.
  uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // The folder reached without links, by its descriptor.
  const std::string opened = "/proc/self/fd/" + std::to_string(folder.fd);
  // The watch is placed on the folder itself, so it outlives the O_PATH descriptor that is closed
  // when this method returns.
  if (inotify_add_watch(fd, opened.c_str(), mask) < 0) {
    int err = errno;
    close(fd);
    return FromErrno(err);
  }
  fd_ = fd;
  lost_ = false;
  return RegStatus::kOk;
}

void RegistryKeyWatch::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RegistryKeyWatch::Result RegistryKeyWatch::Wait(int timeout_ms, int cancel_fd) {
  // Fails at once when the watch was never opened or has been closed.
  if (fd_ < 0) return kError;
  struct timespec start;
  // A monotonic start bounds the total wait across EINTR and wake-ups that bring no change.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Consume everything pending; temporary files of writers do not count.
    bool changed = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return kError;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // A queue overflow means events were dropped, so a change is assumed.
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) changed = true;
        // IN_IGNORED arrives when the kernel has removed the watch; after it, nothing more is
        // reported.
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          changed = true;
          lost_ = true;
        }
        // Dot-prefixed names are writers' temporary files and are skipped; the finished write
        // shows up under its '=' name.
        if (ev->len > 0 && ev->name[0] != '.') changed = true;
        // Events vary in length: the header plus len bytes of padded name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    // Changes are reported before the cancel descriptor is checked, so pending changes take
    // precedence over cancellation.
    if (changed) return kChanged;

    int wait_ms = -1;
    if (timeout_ms >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      // With timeout_ms 0 this returns right after the drain. With 500 and 120 ms already gone,
      // poll waits 380.
      if (elapsed >= timeout_ms) return kTimeout;
      wait_ms = static_cast<int>(timeout_ms - elapsed);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // With no cancel descriptor only fds[0] is polled, so fds[1] is never looked at.
    int r = poll(fds, cancel_fd >= 0 ? 2 : 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kError;
    }
    // The cancel descriptor is not read here. When only the watch descriptor woke, the loop drains
    // again.
    if (cancel_fd >= 0 && (fds[1].revents & POLLIN)) return kCancelled;
  }
}

}  // namespace velk::platform
