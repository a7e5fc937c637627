#include "platform/owner_only.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NotOursAlone(const struct stat& st) {
  if (st.st_uid != geteuid())
    return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
  if (st.st_mode & 077) return "mode " + OctalMode(st.st_mode) + " lets group or others in";
  return std::string();
}

}  // namespace platform
