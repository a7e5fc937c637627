// Whether a folder named by the environment can be trusted: nobody but
// root and this user can change what its path names. The check behind the
// state root and the XDG folders that are used.
#pragma once

#include <string>

namespace platform {

// Empty when `path` can be used as a folder of this user's; else why not.
// The folder is a real folder (not a link), owned by the effective user
// (with `rootToo`, by root as well: a system folder or a state root) and not
// writable by group or others; one that does not exist yet lies in such a
// folder. Nobody else can change the path on the way: every folder that
// holds an entry along it, also along the links it passes through, is
// root's or ours and writable by nobody else, or sticky (like /tmp) with
// that entry root's or ours.
std::string NotOurFolder(const std::string& path, bool rootToo = false);

}  // namespace platform
