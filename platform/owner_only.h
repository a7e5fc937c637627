// Whether a file or folder is this user's alone: the check behind every
// private runtime folder and shared-memory block that is trusted.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// A mode's permission bits as four octal digits ("0600").
std::string OctalMode(mode_t mode);

// Empty when `st` is owned by the effective user and grants group and
// others nothing; else why not ("owned by uid 1000, not by uid 0", "mode
// 0755 lets group or others in").
std::string NotOursAlone(const struct stat& st);

}  // namespace platform
