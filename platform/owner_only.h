// Whether a file or folder is this user's alone: the check behind every
// private runtime folder and shared-memory block that is trusted.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// A mode's permission bits as four octal digits ("0600").
std::string OctalMode(mode_t mode);

// What kind of file a mode says: "a FIFO", "a folder", "a socket", "a link",
// "a character device", "a block device" or "a regular file".
std::string FileKind(mode_t mode);

// Empty when `st` is owned by the effective user and grants group and
// others nothing; else why not ("owned by uid 1000, not by uid 0", "mode
// 0755 lets group or others in").
std::string NotOursAlone(const struct stat& st);

// Empty when `path` is a real folder (not a link) that is this user's alone;
// else why not ("a link, not a folder", "mode 0755 lets group or others in").
std::string NotOurPrivateFolder(const std::string& path);

// $XDG_RUNTIME_DIR when it is set and is this user's private folder (as
// NotOurPrivateFolder); else empty, and the caller falls back to a checked
// folder. When it is set but not such a folder, `why_not` (optional) gets
// one line naming it and saying why it is not used; nothing is written.
std::string TrustedXdgRuntimeDir(std::string* why_not = nullptr);

// Called first in a program's main, before plug-ins load and threads start:
// an $XDG_RUNTIME_DIR that is not this user's private folder is said once on
// standard error ("XDG_RUNTIME_DIR <path> not used: <why>", as Qt's own
// runtime-folder lookup says it) and removed from the environment. Every
// module of the process (each carries its own copy of this code) and every
// program it starts then finds it unset and takes the fallback folder, the
// same one, without a word.
void DropUntrustedXdgRuntimeDir();

// The private runtime folder to use when $XDG_RUNTIME_DIR is not: for root
// /run/velk-0 (only root can make a folder in /run, so no other user can
// take that name first), for any other user /dev/shm/velk-<uid>. The caller
// makes it and checks it is a real folder of its own alone.
std::string PrivateRuntimeFallback();

}  // namespace platform
