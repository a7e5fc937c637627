/*
 * Removes from the environment each XDG home variable whose folder platform::NotOurFolder gives a
 * reason against. It rewrites the colon-separated system lists to keep only the entries that
 * NotOurFolder accepts with its second argument true. It hands XDG_RUNTIME_DIR to
 * platform::DropUntrustedXdgRuntimeDir last.
 */
#include "PANELHOST/src/UserFolders.h"

#include <cstdio>
#include <cstdlib>

#include "platform/owner_only.h"
#include "platform/trusted_folder.h"

namespace user_folders {
namespace {

// The value of `name` in the environment, or empty.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

void UseOnlyOurXdgFolders() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const std::string value = Env(name);
    if (value.empty()) continue;
    const std::string why = platform::NotOurFolder(value);
    if (why.empty()) continue;
    std::fprintf(stderr, "%s %s not used: %s\n", name, value.c_str(), why.c_str());
    unsetenv(name);
  }
  // System folders: root's or ours.
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const std::string value = Env(name);
    if (value.empty()) continue;
    std::string kept;
    size_t at = 0;
    for (;;) {
      const size_t colon = value.find(':', at);
      // Splits at each colon: "/a::/b" gives "/a", "" and "/b", and the empty middle entry is
      // dropped without a message.
      const std::string entry = value.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (!entry.empty()) {
        if (const std::string why = platform::NotOurFolder(entry, true); why.empty())
          kept += (kept.empty() ? "" : ":") + entry;
        else
          std::fprintf(stderr, "%s entry %s not used: %s\n", name, entry.c_str(), why.c_str());
      }
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    // A list with every entry rejected is unset rather than set empty, and a list with nothing
    // rejected is left untouched.
    if (kept.empty())
      unsetenv(name);
    else if (kept != value)
      setenv(name, kept.c_str(), 1);
  }
  platform::DropUntrustedXdgRuntimeDir();
}

}  // namespace user_folders
