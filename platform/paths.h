// Where the Windows locations of the system live on Linux.
//
// The system drive root "C:\" is the state root: $VELK_ROOT when set,
// otherwise /var/lib/velk when it is writable (or can be created), otherwise
// $XDG_STATE_HOME/velk (default ~/.local/state/velk); without either of
// those variables, velk-<uid> in the system temporary folder ($TMPDIR, else
// /tmp), made 0700 and used only when it is a real folder of this user's
// that nobody else may enter; otherwise that is refused with one line on
// standard error and the root is a path under which nothing can be made
// (/dev/null/velk). "C:\ProgramData\..."
// lies under it. Folder names are matched case-insensitively against what
// already exists, so "PANELHOST" and "Panelhost" are one folder.
#pragma once

#include <string>
#include <string_view>

namespace platform::paths {

// The folder that stands for "C:\" (no trailing separator).
std::string Root();

// "<root>/ProgramData" (the all-users application-data folder).
std::string ProgramData();

// Maps a path written the Windows way to the Linux path:
//  - "C:\a\b", "c:/a/b", "\\?\C:\a" -> "<root>/a/b" (any drive letter);
//  - other paths get "\" turned into "/" and stay relative or absolute as
//    written (an already-Linux path passes through unchanged).
// A trailing separator is kept. Existing folders under the root are reused
// with their own spelling when a component differs only in case.
std::string FromWindows(std::string_view path);

// Joins a folder and a name with exactly one "/" between them.
std::string Join(std::string_view folder, std::string_view name);

// Full path of the running executable (/proc/self/exe, " (deleted)" removed).
std::string ExecutablePath();
// Folder of the running executable (no trailing separator).
std::string ExecutableDir();

// Full path of the shared object (library or program) that contains the
// given address, found with dladdr; empty when it cannot be found.
std::string ModulePathOf(const void* address);

// Full path of the shared object that contains the caller's code.
// (Inline so that it resolves in the caller's module.)
inline std::string ThisModulePath() {
  static const char marker = 0;
  return ModulePathOf(&marker);
}

// Folder part of a path (text before the last "/"); "" when there is none.
std::string DirName(std::string_view path);

}  // namespace platform::paths
