// The registry store: a file-backed tree of keys and typed values under
// $VELK_ROOT/registry/. A key is a folder, a value is one file holding its
// type, its name as written and its data. Key and value names compare
// without regard to case. A write replaces the whole value file at once
// (temporary file + rename), so readers never see half a value and writers
// of different values never lose each other's updates.
//
// Hives: HKEY_USERS is the folder users/, one sub-key per user named by the
// user's security id (UserSid). HKEY_CURRENT_USER is always the store of the
// user this process runs as, never another user's. HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT have their own folders. Folders are 0700, files 0600.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

enum class RegHive { kCurrentUser, kLocalMachine, kUsers, kClassesRoot };

// Value types, numbered as the registry numbers them (REG_SZ is 1, ...).
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum class RegStatus {
  kOk = 0,
  kKeyNotFound,    // a key on the path does not exist
  kValueNotFound,  // the key exists, the value does not
  kWrongType,      // typed read of a value of another type or size
  kAccessDenied,   // another user's hive, or the file system refused
  kInvalidName,    // empty or malformed key path / name
  kIoError,        // any other file-system failure (errno kept)
};

// The Windows error number that stands for a status (ERROR_FILE_NOT_FOUND...).
uint32_t RegStatusToWin32(RegStatus status);
const char* RegStatusText(RegStatus status);

struct RegValue {
  std::string name;  // as written by the last writer
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// "S-1-22-1-<uid>": the text id of a local user, as HKEY_USERS names it.
std::string UserSid(uid_t uid);
// The id of the user this process runs as (effective uid).
std::string CurrentUserSid();

// $VELK_ROOT/registry
std::string RegistryRoot();
// The folder of a key (it may not exist). Key paths use '\' between names;
// empty names (leading, doubled or trailing '\') are ignored.
std::string RegistryKeyFolder(RegHive hive, std::string_view key);

bool RegistryKeyExists(RegHive hive, std::string_view key);
// Creates every missing key on the path (like RegCreateKeyEx).
RegStatus RegistryCreateKey(RegHive hive, std::string_view key);

RegStatus RegistryReadValue(RegHive hive, std::string_view key, std::string_view name,
                            RegValue* out);
// Writes one value, creating the key path when `create_key` is set; without
// it a missing key gives kKeyNotFound.
RegStatus RegistryWriteValue(RegHive hive, std::string_view key, std::string_view name,
                             uint32_t type, const void* data, size_t size,
                             bool create_key = true);
RegStatus RegistryDeleteValue(RegHive hive, std::string_view key, std::string_view name);
// Every value of a key, sorted by lower-cased name.
RegStatus RegistryListValues(RegHive hive, std::string_view key, std::vector<RegValue>* out);
// The lower-cased names of the sub-keys of a key, sorted.
RegStatus RegistryListSubKeys(RegHive hive, std::string_view key,
                              std::vector<std::string>* out);

// Typed helpers. Strings are stored as UTF-8; a reader accepts data with or
// without terminating zero bytes. A DWORD read fails with kWrongType unless
// the value is REG_DWORD of exactly 4 bytes.
RegStatus RegistryReadDword(RegHive hive, std::string_view key, std::string_view name,
                            uint32_t* out);
RegStatus RegistryWriteDword(RegHive hive, std::string_view key, std::string_view name,
                             uint32_t value);
RegStatus RegistryReadString(RegHive hive, std::string_view key, std::string_view name,
                             std::string* out);
RegStatus RegistryWriteString(RegHive hive, std::string_view key, std::string_view name,
                              std::string_view value);
// The text of string-typed data: UTF-8 up to the first zero byte.
std::string RegistryDataAsString(const std::vector<uint8_t>& data);

// Change notification on one key (its values and direct sub-keys; the
// subtree below is not watched). The kernel watch stays armed from Open to
// Close, so a change made between one wake-up and the next Wait is still
// reported by that Wait: nothing is lost between "wake" and "re-arm".
class RegistryKeyWatch {
 public:
  enum Result { kChanged = 1, kTimeout = 0, kCancelled = 2, kError = -1 };

  RegistryKeyWatch() = default;
  ~RegistryKeyWatch();
  RegistryKeyWatch(const RegistryKeyWatch&) = delete;
  RegistryKeyWatch& operator=(const RegistryKeyWatch&) = delete;

  // Starts watching an existing key; kKeyNotFound when it does not exist.
  RegStatus Open(RegHive hive, std::string_view key);
  // Waits until at least one change is pending (and consumes every pending
  // one), the time-out passes (-1: no limit), or `cancel_fd` (an eventfd or
  // pipe; -1 for none) becomes readable.
  Result Wait(int timeout_ms, int cancel_fd = -1);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // readable while a change is pending
  // True once the watched key was deleted or moved away: no later change of
  // a key of that name is seen until Open is called again.
  bool lost() const { return lost_; }

 private:
  int fd_ = -1;
  bool lost_ = false;
};

}  // namespace velk::platform
