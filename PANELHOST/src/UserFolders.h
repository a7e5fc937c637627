// The XDG folders that Panelhost and Qt take from the environment. A user
// switched with a plain `su` keeps the other user's XDG variables: the
// settings store (which holds the sign-in token), Qt's caches and the
// desktop entries that name programs to start would then be another
// user's. Such folders are not used.
#pragma once

#include <string>

namespace user_folders {

// Run first in main(), before Qt starts (Qt reads these variables at its
// start and later): XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_STATE_HOME that are not our own (platform::NotOurFolder) are removed
// from the environment, so that the defaults under HOME are used, and the
// entries of XDG_DATA_DIRS and XDG_CONFIG_DIRS that are neither root's nor
// ours are left out; one line on standard error for each ("XDG_DATA_HOME <path>
// not used: <why>"). An XDG_RUNTIME_DIR that is not our private folder
// (platform::DropUntrustedXdgRuntimeDir, which says so in one line) is
// removed as well: Qt then makes a private one of its own instead of creating the
// path it names, and the named objects and the instance lock take the
// fallback folder they take for it anyway.
void UseOnlyOurXdgFolders();

}  // namespace user_folders
