// A file that a program reads by a name it was given (./config.ini of the
// current folder, a CA bundle named in settings): input like a datagram,
// used only when no other user can have made or changed it. The one rule
// for every such file, on trusted_folder.h's walk.
#pragma once

#include <string>

#include "platform/trusted_folder.h"

namespace platform {

// Judges the file at `path` (absolute, or relative to the current folder):
// it passes when it is a regular file (not a link) of the effective user's
// or root's, not writable by group or others, in folders all the way from
// "/" that are ours or root's and writable by nobody else (a sticky folder
// such as /tmp may hold it when it is ours or root's), reached through no
// link that another user could change (links on the way are followed as
// the kernel follows them, every folder of their targets judged too).
// `why` is empty when it passes, else a sentence naming the file by its
// absolute path ("/w/ca.pem is owned by uid 65534, not by uid 0", "/w/ca.pem
// is a link, not a regular file", "/w has mode 0777, which lets group or
// others write", "the current folder's path is longer than 4096 bytes");
// `fd` is then the judged entry (O_PATH), so that what was judged is what is
// read. `*absolute`, when given, receives the absolute path (empty when the
// current folder could not be told).
Reached TrustedFile(const std::string& path, std::string* absolute = nullptr);

// The same check for a CA bundle, which a TLS library opens by its name
// afterwards (folders that only we and root can change keep it as judged):
// empty when it passes, else the line a program logs, naming the setting
// that named it ("cafile", "VELK_UPDATE_CA_FILE"): "<setting> <path> not
// used: <why>; the system's CA bundle is used", the path and the reason
// escaped (printable.h).
std::string CaFileNotUsedLine(const std::string& setting, const std::string& path);

}  // namespace platform
