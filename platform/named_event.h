// Named and unnamed event objects shared between processes.
//
// An event exists while at least one process holds a handle to it. Each
// handle holds a shared flock on "<dir>/<name>.lock", so the kernel drops a
// crashed holder's claim and a restart never finds a stale object. The
// signalled state is a futex word in a small file "<dir>/<name>.state" that
// every holder maps shared.
//
// <dir> is $XDG_RUNTIME_DIR/velk-objects (fallback /dev/shm/velk-<uid>, for
// root /run/velk-0), mode 0700, files 0600; $XDG_RUNTIME_DIR counts only
// when it is a real folder of the process's own user without group or other
// access (else the fallback is used; each program's main says why in one
// line and removes the variable: DropUntrustedXdgRuntimeDir). Names beginning with
// "Global\" live in $VELK_GLOBAL_RUNTIME_DIR (default /dev/shm/velk-global,
// mode 1777, files 0666) so that processes of every user reach them. A
// "Local\" prefix is dropped. Any byte outside [A-Za-z0-9._-] in a name is
// stored as %XX.
//
// A private <dir> is used only when it is a real folder (not a link) of the
// process's own user without group or other access; files are opened
// without following links and must be regular files (in a private folder
// also the user's own). Only a file that this call made (O_EXCL) gets its
// mode set. Anything else is refused and left as it is: the object cannot
// be made or opened, and refused() says which folder or file and why, for
// the caller to log.
//
// The pages of a state file are reserved (posix_fallocate) before it is
// mapped: the folders lie in shared memory, which any user can fill, and a
// write to a page that finds no room would end the process with SIGBUS.
// When they cannot be reserved the object cannot be made or opened, and
// refused() says so ("... cannot be made: No space left on device").
//
// The shared folder is every user's, so anything there may be hostile:
// - a file with more than one link is refused (it may name a file elsewhere
//   that a write through it would change);
// - the state file must have exactly the size this code makes; it is sized
//   only when this call made it, or when it is empty and nobody holds the
//   name (under the name's guard). Any other size is refused: a mapping of
//   a shorter file would fault;
// - a lock held by another process is tried for 50 ms at most, then the
//   object cannot be had (another user may hold it for ever); a thread that
//   serves the network opens with LockWait::kNoWait and tries it only once,
//   so that a flood of names someone holds cannot add up to a standstill;
// - another user may still cut the state file short while it is mapped.
//   The mapping is watched (mapping_guard.h): the fault maps zero pages over
//   it and the event is broken, so Set and Reset return false and Wait
//   returns kWaitFailed from then on. The kernel does not wake a Wait
//   asleep at that moment: it looks again each second, so it returns
//   kWaitFailed within a second (or at an earlier time-out).
//
// Waits return kWaitObject0 (0) when the event was signalled and
// kWaitTimeout (258) when the time ran out; kInfinite waits forever.
// Set, Reset and Wait may be called from several threads at once; Close must
// not race with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ObjectFolder;

class NamedEvent {
 public:
  enum class Kind { kAutoReset, kManualReset };
  static constexpr uint32_t kWaitObject0 = 0;
  static constexpr uint32_t kWaitTimeout = 258;
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  NamedEvent();
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, or opens it when the name is held already (then the
  // kind and state of the existing event stay as they are; see
  // AlreadyExisted). An empty name makes an unnamed, process-local event.
  // Returns false when no handle could be obtained.
  bool Create(const std::string& name, Kind kind, bool initially_signalled);

  // How a lock of the shared folder that another process holds is waited
  // for: kBounded tries it for 50 ms, kNoWait only once.
  enum class LockWait { kBounded, kNoWait };

  // Opens an existing event; false when no process holds that name.
  bool Open(const std::string& name, LockWait wait = LockWait::kBounded);

  // True when some process (this one included, through another handle)
  // holds an event of that name.
  // `refused` (optional) gets the reason when the folder or a file of the
  // name was refused.
  static bool Exists(const std::string& name, std::string* refused = nullptr);

  bool IsOpen() const;
  // After Create: true when the name was held already and got opened.
  bool AlreadyExisted() const { return existed_; }
  const std::string& name() const { return name_; }
  // After a failed Create or Open: one line naming the folder or file of the
  // name that was refused or could not be made and why ("named objects
  // folder /dev/shm/velk-1000 refused: owned by uid 1001, not by uid 1000");
  // empty when nothing was refused (the name was not held, or an ordinary
  // error).
  const std::string& refused() const { return refused_; }

  // False without a handle or when the shared state file was cut short.
  bool Set();
  bool Reset();
  // Milliseconds, or kInfinite. Returns kWaitObject0, kWaitTimeout or
  // kWaitFailed (no handle, or its shared state file was cut short).
  uint32_t Wait(uint32_t milliseconds);
  void Close();

 private:
  struct Shared;
  bool Attach(const ObjectFolder& folder, int lock, bool create, bool held, Kind kind, bool initially_signalled,
              LockWait wait);
  bool Broken() const;

  Shared* shared_ = nullptr;  // mapped state (or heap for unnamed)
  bool mapped_ = false;
  int guard_slot_ = -1;  // a mapping of the shared folder, watched for being cut short
  int lock_fd_ = -1;
  bool existed_ = false;
  std::string refused_;
  std::string name_;
};

// Folder that holds the files of objects with this name (created on demand
// by Create/Open); exposed for tests and diagnostics.
std::string NamedObjectDir(const std::string& name);

// The private folder of this user's named objects (NamedObjectDir of a name
// without "Global\"), made 0700 when missing and opened without following
// links, as Create and Open use it: a real folder of this user's that
// nobody else may enter. Its descriptor (O_CLOEXEC; the caller closes it),
// or -1; `*dir` gets its path, and a refusal one line in `*refused` ("named
// objects folder ... refused: <why>").
int OpenPrivateObjectsFolder(std::string* dir, std::string* refused);

}  // namespace platform
